#include "configurator/WindowHost.h"

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xutil.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <poll.h>
#include <vector>

#include <backends/imgui_impl_opengl2.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <stb/stb_truetype.h>

#include "LogLib/Log.h"
#include "configurator/ConfiguratorSetup.h"
#include "configurator/Dlg.h"
#include "configurator/GlxExtension.h"
#include "configurator/X11Input.h"

// Set by gl_error_handler; cleared before each attempt to make a context.
int gl_err = 0;

int gl_error_handler(Display*, XErrorEvent*)
{
    gl_err = 1;
    return 0;
}

namespace
{

// Key and button presses and releases, pointer motion (also with buttons 1, 3, 4, 5 and any
// button held), exposure and structure changes.
constexpr long WINDOW_EVENT_MASK = 179535;
// After input or any other event the dialog is drawn about 60 times a second for a while: ImGui
// settles a click within two frames, shows a popup a frame after it is opened and fades a modal
// popup's backdrop in over a sixth of a second. The while is counted in frames: SETTLE_FRAMES after
// the event, then frames for SETTLE_TIME more. On a loaded machine the frames come late, and a
// while of wall time from the event could pass before the popup was drawn at all: it would then
// stay unshown until the next event. Then nothing is drawn until the X server has news, so an idle
// dialog costs no processor time.
constexpr int FRAME_WAIT_MS = 16;
constexpr int SETTLE_FRAMES = 4;
constexpr std::chrono::milliseconds SETTLE_TIME(250);
constexpr float FONT_PIXEL_HEIGHT = 18.0f;
constexpr float BUILT_IN_FONT_PIXEL_HEIGHT = 13.0f;

typedef GLXContext (*CreateContextAttribsFunction)(Display*, GLXFBConfig, GLXContext, Bool, const int*);

void Say(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Reads a TrueType file whole; empty when it cannot be read or stb_truetype cannot parse it
// (ImGui asserts on font data it cannot use, so the data is checked first).
std::vector<unsigned char> ReadUsableFont(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof())
        data.clear();
    if (data.empty())
        return data;
    int offset = stbtt_GetFontOffsetForIndex(data.data(), 0);
    stbtt_fontinfo info;
    if (offset < 0 || !stbtt_InitFont(&info, data.data(), offset))
        data.clear();
    return data;
}

class WindowHost
{
public:
    WindowHost() = default;
    ~WindowHost() { ShutDown(); }
    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

    bool SetUp(const std::string& title, int width, int height, float scale);
    bool InitToolkit(const std::string& fontPath, float scale);
    bool CreateDialog(const ConfiguratorPaths& paths, int width, int height, float scale);
    void Run();

private:
    bool Fail(const char* message)
    {
        Log(LOG_LEVEL_ERROR, "%s", message);
        return false;
    }
    bool ChooseFramebufferConfig();
    bool CreateContext();
    void LoadFont(const std::string& fontPath, float scale);
    void Frame();
    void ShutDown();

    std::unique_ptr<Dlg> m_dialog;  // declared first: destroyed last
    Display* m_display = nullptr;
    Window m_window = 0;
    Colormap m_colormap = 0;
    GLXFBConfig m_framebufferConfig = nullptr;
    GLXContext m_context = nullptr;
    Atom m_wmProtocols = 0;
    Atom m_wmDeleteWindow = 0;
    bool m_openGl3 = false;
    bool m_rendererReady = false;
    ImGuiContext* m_imgui = nullptr;
    std::unique_ptr<X11Input> m_input;
    int m_windowWidth = 0;
    int m_windowHeight = 0;
};

bool WindowHost::SetUp(const std::string& title, int width, int height, float scale)
{
    int w = static_cast<int>(static_cast<float>(width) * scale);
    int h = static_cast<int>(static_cast<float>(height) * scale);

    m_display = XOpenDisplay(nullptr);
    if (!m_display)
        return Fail("Failed to open X display");

    int major = 0;
    int minor = 0;
    if (!glXQueryVersion(m_display, &major, &minor))
        return Fail("[X11]: Error: Failed to query OpenGL version");
    if (major <= 0 || (major == 1 && minor <= 2))
        return Fail("[X11]: Error: Invalid GLX version!");

    if (!ChooseFramebufferConfig())
        return Fail("[X11]: Error: failed to retrieve framebuffer configuration");

    XVisualInfo* visual = glXGetVisualFromFBConfig(m_display, m_framebufferConfig);
    if (!visual)
        return Fail("[X11]: Error: failed to retrieve framebuffer configuration");
    Window root = RootWindow(m_display, visual->screen);
    m_colormap = XCreateColormap(m_display, root, visual->visual, AllocNone);
    XSetWindowAttributes attributes = {};
    attributes.colormap = m_colormap;
    attributes.border_pixel = 0;
    attributes.event_mask = WINDOW_EVENT_MASK;
    m_window =
        XCreateWindow(m_display, root, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, visual->depth,
                      InputOutput, visual->visual, CWBorderPixel | CWColormap | CWEventMask, &attributes);
    XFree(visual);
    if (!m_window)
        return Fail("[X11]: Failed to create window");
    m_windowWidth = w;
    m_windowHeight = h;

    XStoreName(m_display, m_window, title.c_str());
    XMapWindow(m_display, m_window);
    m_wmProtocols = XInternAtom(m_display, "WM_PROTOCOLS", False);
    m_wmDeleteWindow = XInternAtom(m_display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(m_display, m_window, &m_wmDeleteWindow, 1);

    // Equal minimum and maximum sizes: the window cannot be resized.
    if (XSizeHints* hints = XAllocSizeHints())
    {
        hints->flags = PMinSize | PMaxSize;
        hints->min_width = hints->max_width = w;
        hints->min_height = hints->max_height = h;
        XSetWMNormalHints(m_display, m_window, hints);
        XFree(hints);
    }
    Screen* first = ScreenOfDisplay(m_display, 0);
    XMoveWindow(m_display, m_window,
                static_cast<int>((static_cast<float>(WidthOfScreen(first)) - width * scale) * 0.5f),
                static_cast<int>((static_cast<float>(HeightOfScreen(first)) - height * scale) * 0.5f));

    if (!CreateContext())
        return Fail("[X11]: Failed to create an OpenGL context");
    glXMakeCurrent(m_display, m_window, m_context);
    return true;
}

// The first configuration with a visual, replaced by a later one only for more samples.
bool WindowHost::ChooseFramebufferConfig()
{
    static const int attributes[] = {GLX_X_RENDERABLE,
                                     True,
                                     GLX_DRAWABLE_TYPE,
                                     GLX_WINDOW_BIT,
                                     GLX_RENDER_TYPE,
                                     GLX_RGBA_BIT,
                                     GLX_X_VISUAL_TYPE,
                                     GLX_TRUE_COLOR,
                                     GLX_RED_SIZE,
                                     8,
                                     GLX_GREEN_SIZE,
                                     8,
                                     GLX_BLUE_SIZE,
                                     8,
                                     GLX_ALPHA_SIZE,
                                     8,
                                     GLX_DEPTH_SIZE,
                                     24,
                                     GLX_STENCIL_SIZE,
                                     8,
                                     GLX_DOUBLEBUFFER,
                                     True,
                                     None};
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(m_display, DefaultScreen(m_display), attributes, &count);
    if (!configs)
        return false;
    int best = -1;
    int bestSamples = -1;
    for (int i = 0; i < count; ++i)
    {
        XVisualInfo* visual = glXGetVisualFromFBConfig(m_display, configs[i]);
        if (!visual)
            continue;
        int sampleBuffers = 0;
        int samples = 0;
        glXGetFBConfigAttrib(m_display, configs[i], GLX_SAMPLE_BUFFERS, &sampleBuffers);
        glXGetFBConfigAttrib(m_display, configs[i], GLX_SAMPLES, &samples);
        if (best < 0 || (sampleBuffers && samples > bestSamples))
        {
            best = i;
            bestSamples = samples;
        }
        XFree(visual);
    }
    if (best >= 0)
        m_framebufferConfig = configs[best];
    XFree(configs);
    return best >= 0;
}

bool WindowHost::CreateContext()
{
    XErrorHandler previous = XSetErrorHandler(gl_error_handler);
    const char* extensions = glXQueryExtensionsString(m_display, DefaultScreen(m_display));
    auto createContextAttribs = reinterpret_cast<CreateContextAttribsFunction>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
    gl_err = 0;

    if (!HasExtension(extensions, "GLX_ARB_create_context") || !createContextAttribs)
    {
        Say("[X11]: glXCreateContextAttribARB() not found...\n");
        Say("[X11]: ... using old-style GLX context\n");
        m_context = glXCreateNewContext(m_display, m_framebufferConfig, GLX_RGBA_TYPE, nullptr, True);
    }
    else
    {
        static const int version3[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, 3, GLX_CONTEXT_MINOR_VERSION_ARB, 0, None};
        m_context = createContextAttribs(m_display, m_framebufferConfig, nullptr, True, version3);
        XSync(m_display, False);
        m_openGl3 = !gl_err && m_context;
        if (!m_openGl3)
        {
            gl_err = 0;
            Say("[X11] Failed to create OpenGL 3.0 context\n");
            Say("[X11] ... using old-style GLX context!\n");
            static const int version1[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, 1, GLX_CONTEXT_MINOR_VERSION_ARB, 0, None};
            m_context = createContextAttribs(m_display, m_framebufferConfig, nullptr, True, version1);
        }
    }
    XSync(m_display, False);
    XSetErrorHandler(previous);
    return !gl_err && m_context;
}

bool WindowHost::InitToolkit(const std::string& fontPath, float scale)
{
    IMGUI_CHECKVERSION();
    m_imgui = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing is written next to the program
    io.LogFilename = nullptr;
    // A blinking text cursor would need a frame twice a second while the dialog is idle.
    io.ConfigInputTextCursorBlink = false;
    m_input = std::make_unique<X11Input>(m_display, m_window);
    // The OpenGL 3 renderer needs the 3.0 context; the old-style one gets the fixed pipeline.
    m_rendererReady = m_openGl3 ? ImGui_ImplOpenGL3_Init("#version 130") : ImGui_ImplOpenGL2_Init();
    if (!m_rendererReady)
        return Fail("[X11]: Failed to initialize the OpenGL renderer");
    LoadFont(fontPath, scale);
    return true;
}

void WindowHost::LoadFont(const std::string& fontPath, float scale)
{
    ImGuiIO& io = ImGui::GetIO();
    if (!fontPath.empty())
    {
        std::vector<unsigned char> data = ReadUsableFont(fontPath);
        if (!data.empty())
        {
            // The atlas frees the copy with ImGui's allocator.
            void* copy = IM_ALLOC(data.size());
            std::copy(data.begin(), data.end(), static_cast<unsigned char*>(copy));
            if (ImFont* font =
                    io.Fonts->AddFontFromMemoryTTF(copy, static_cast<int>(data.size()), FONT_PIXEL_HEIGHT * scale))
            {
                io.FontDefault = font;
                return;
            }
        }
        Log(LOG_LEVEL_ERROR, "Cannot use the font %s; the built-in font is used", fontPath.c_str());
    }
    ImFontConfig config;
    config.SizePixels = BUILT_IN_FONT_PIXEL_HEIGHT * scale;
    io.FontDefault = io.Fonts->AddFontDefault(&config);
}

bool WindowHost::CreateDialog(const ConfiguratorPaths& paths, int width, int height, float scale)
{
    m_dialog = std::make_unique<Dlg>(paths, width, height, scale);
    return m_dialog->Init();
}

void WindowHost::Run()
{
    const int connection = ConnectionNumber(m_display);
    // Frames drawn since the last news (up to SETTLE_FRAMES), when the last of those was drawn, and
    // whether the dialog has settled (the first frames count as after news).
    int framesSinceNews = 0;
    std::chrono::steady_clock::time_point settleFrom;
    bool settled = false;
    for (;;)
    {
        m_input->BeginEvents();
        if (!XPending(m_display))
        {
            // A held key or button repeats or drags inside ImGui, frame by frame, without events.
            const bool settling = !settled || m_input->AnyHeld();
            pollfd wait = {connection, POLLIN, 0};
            poll(&wait, 1, settling ? FRAME_WAIT_MS : -1);
        }
        bool news = false;
        while (XPending(m_display))
        {
            news = true;
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == ClientMessage)
            {
                // Only the window manager's close request ends the loop.
                if (event.xclient.message_type == m_wmProtocols &&
                    static_cast<Atom>(event.xclient.data.l[0]) == m_wmDeleteWindow)
                    return;
                continue;
            }
            if (XFilterEvent(&event, m_window))
                continue;
            if (event.type == ConfigureNotify)
            {
                m_windowWidth = event.xconfigure.width;
                m_windowHeight = event.xconfigure.height;
            }
            if (m_input->HandleEvent(event))
                break;  // the rest waits for the next frame
        }
        if (news)
        {
            framesSinceNews = 0;
            settled = false;
        }
        else if (settled && !m_input->AnyHeld())
            continue;  // woken without an event (a reply, a partial read): nothing to draw
        Frame();
        const auto drawn = std::chrono::steady_clock::now();
        if (framesSinceNews < SETTLE_FRAMES)
        {
            if (++framesSinceNews == SETTLE_FRAMES)
                settleFrom = drawn;
        }
        else if (drawn - settleFrom >= SETTLE_TIME)
            settled = true;
        if (m_dialog->Finished())
            return;
    }
}

void WindowHost::Frame()
{
    if (m_openGl3)
        ImGui_ImplOpenGL3_NewFrame();
    else
        ImGui_ImplOpenGL2_NewFrame();
    m_input->NewFrame(m_windowWidth, m_windowHeight);
    ImGui::NewFrame();
    m_dialog->ProcessGui();
    ImGui::Render();
    glViewport(0, 0, m_windowWidth, m_windowHeight);
    glClear(GL_COLOR_BUFFER_BIT);
    // Takes effect at the next clear; the dialog covers the whole window anyway.
    glClearColor(0.1f, 0.18f, 0.24f, 1.0f);
    if (m_openGl3)
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    else
        ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    glXSwapBuffers(m_display, m_window);
}

void WindowHost::ShutDown()
{
    if (m_rendererReady)
    {
        if (m_openGl3)
            ImGui_ImplOpenGL3_Shutdown();
        else
            ImGui_ImplOpenGL2_Shutdown();
        m_rendererReady = false;
    }
    m_input.reset();
    if (m_imgui)
    {
        ImGui::DestroyContext(m_imgui);
        m_imgui = nullptr;
    }
    if (!m_display)
        return;
    if (m_context)
    {
        glXMakeCurrent(m_display, None, nullptr);
        glXDestroyContext(m_display, m_context);
    }
    if (m_window)
        XUnmapWindow(m_display, m_window);
    if (m_colormap)
        XFreeColormap(m_display, m_colormap);
    if (m_window)
        XDestroyWindow(m_display, m_window);
    XCloseDisplay(m_display);
    m_display = nullptr;
}

}  // namespace

bool InitializeXWindowGl3(std::string title, int width, int height, float scale, std::string fontPath,
                          const ConfiguratorPaths& paths)
{
    WindowHost host;
    if (!host.SetUp(title, width, height, scale) || !host.InitToolkit(fontPath, scale) ||
        !host.CreateDialog(paths, width, height, scale))
        return false;
    host.Run();
    return true;
}

float GetScaleFactor()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 1.0f;
    int screen = DefaultScreen(display);
    float scale = ScaleForScreen(DisplayWidth(display, screen), DisplayHeight(display, screen));
    XCloseDisplay(display);
    return scale;
}
