/*
 * Turns X key, button and motion events into ImGui's input state, which lives in the ImGuiIO of
 * the current context. Each frame runs BeginEvents, then HandleEvent per event, then NewFrame
 * before ImGui's own new frame. The flags in m_held link frames: HandleEvent marks a press, defers
 * a release that follows it in the same frame, and the next BeginEvents applies that release.
 * Typed text takes a separate path from key state, through the input context or, without one,
 * XLookupString.
 */
#include "configurator/X11Input.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <imgui.h>

namespace
{

// Keys ImGui's widgets read, by the unshifted keysym. KeysDown is indexed by the ImGuiKey value.
int KeyIndex(KeySym keysym)
{
    // The letters serve ImGui's Ctrl shortcuts, such as copy and undo. A key that gives -1 can
    // still type: XK_b sets no KeysDown entry but reaches the text part of HandleKey.
    switch (keysym)
    {
    case XK_Tab:
    case XK_ISO_Left_Tab: return ImGuiKey_Tab;
    case XK_Left:
    case XK_KP_Left: return ImGuiKey_LeftArrow;
    case XK_Right:
    case XK_KP_Right: return ImGuiKey_RightArrow;
    case XK_Up:
    case XK_KP_Up: return ImGuiKey_UpArrow;
    case XK_Down:
    case XK_KP_Down: return ImGuiKey_DownArrow;
    case XK_Prior: return ImGuiKey_PageUp;
    case XK_Next: return ImGuiKey_PageDown;
    case XK_Home:
    case XK_KP_Home: return ImGuiKey_Home;
    case XK_End:
    case XK_KP_End: return ImGuiKey_End;
    case XK_Insert: return ImGuiKey_Insert;
    case XK_Delete:
    case XK_KP_Delete: return ImGuiKey_Delete;
    case XK_BackSpace: return ImGuiKey_Backspace;
    case XK_space: return ImGuiKey_Space;
    case XK_Return: return ImGuiKey_Enter;
    case XK_Escape: return ImGuiKey_Escape;
    case XK_KP_Enter: return ImGuiKey_KeyPadEnter;
    case XK_a: return ImGuiKey_A;
    case XK_c: return ImGuiKey_C;
    case XK_v: return ImGuiKey_V;
    case XK_x: return ImGuiKey_X;
    case XK_y: return ImGuiKey_Y;
    case XK_z: return ImGuiKey_Z;
    default: return -1;
    }
}

// X buttons 1 (left), 3 (right), 2 (middle) in ImGui's order; -1 for the others.
int MouseIndex(unsigned button)
{
    switch (button)
    {
    case Button1: return 0;
    case Button3: return 1;
    case Button2: return 2;
    default: return -1;
    }
}

}  // namespace

X11Input::X11Input(Display* display, Window window)
{
    ImGuiIO& io = ImGui::GetIO();
    // The identity map lets KeyIndex's result index KeysDown directly.
    for (int key = 0; key < ImGuiKey_COUNT; ++key)
        io.KeyMap[key] = key;

    if (XSupportsLocale())
    {
        // Must precede XOpenIM, which chooses the input method by these modifiers.
        XSetLocaleModifiers("");
        m_inputMethod = XOpenIM(display, nullptr, nullptr, nullptr);
    }
    if (m_inputMethod)
    {
        // This style leaves no pre-edit or status drawing to the window. If creation fails, the
        // null context sends HandleKey to XLookupString.
        m_inputContext = XCreateIC(m_inputMethod, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                                   window, XNFocusWindow, window, nullptr);
        if (m_inputContext)
            XSetICFocus(m_inputContext);
    }
}

X11Input::~X11Input()
{
    // The context belongs to the method, so it goes first; the display must still be open here.
    if (m_inputContext)
        XDestroyIC(m_inputContext);
    if (m_inputMethod)
        XCloseIM(m_inputMethod);
}

void X11Input::BeginEvents()
{
    ImGuiIO& io = ImGui::GetIO();
    for (int i = 0; i < 512; ++i)
    {
        if (m_held.releasePending[i])
            io.KeysDown[i] = false;
        // Clearing the press mark matters too: a key held into a later frame must have its release
        // applied at once, not deferred.
        m_held.releasePending[i] = m_held.pressedThisFrame[i] = false;
    }
    for (int i = 0; i < 5; ++i)
    {
        if (m_held.mouseReleasePending[i])
            io.MouseDown[i] = false;
        m_held.mouseReleasePending[i] = m_held.mousePressedThisFrame[i] = false;
    }
}

bool X11Input::HandleEvent(XEvent& event)
{
    ImGuiIO& io = ImGui::GetIO();
    switch (event.type)
    {
    case MotionNotify:
        io.MousePos = ImVec2(static_cast<float>(event.xmotion.x), static_cast<float>(event.xmotion.y));
        break;
    case ButtonPress:
    case ButtonRelease:
    {
        bool pressed = event.type == ButtonPress;
        io.MousePos = ImVec2(static_cast<float>(event.xbutton.x), static_cast<float>(event.xbutton.y));
        unsigned button = event.xbutton.button;
        // A wheel notch arrives as a button press, so the matching release adds nothing. Buttons 6
        // and 7 are the horizontal wheel, for which Xlib has no names.
        if (pressed && (button == Button4 || button == Button5))
            io.MouseWheel += button == Button4 ? 1.0f : -1.0f;
        else if (pressed && (button == 6 || button == 7))
            io.MouseWheelH += button == 6 ? 1.0f : -1.0f;
        int index = MouseIndex(button);
        if (index < 0)
            break;
        if (pressed)
        {
            io.MouseDown[index] = true;
            m_held.mousePressedThisFrame[index] = true;
        }
        else if (m_held.mousePressedThisFrame[index])
        {
            // MouseDown stays true for the frame about to be drawn; BeginEvents clears it
            // afterwards.
            m_held.mouseReleasePending[index] = true;
            return true;
        }
        else
            io.MouseDown[index] = false;
        break;
    }
    case KeyPress:
    case KeyRelease: return HandleKey(event.xkey, event.type == KeyPress);
    default: break;
    }
    return false;
}

bool X11Input::HandleKey(XKeyEvent& event, bool pressed)
{
    ImGuiIO& io = ImGui::GetIO();
    // Index 0 ignores Shift, so Shift+A still gives XK_a and matches KeyIndex.
    KeySym keysym = XLookupKeysym(&event, 0);
    switch (keysym)
    {
    // An event's state field holds the modifiers from before the event, so a modifier's own press
    // or release must be taken from the event type.
    case XK_Control_L:
    case XK_Control_R: io.KeyCtrl = pressed; return false;
    case XK_Shift_L:
    case XK_Shift_R: io.KeyShift = pressed; return false;
    case XK_Alt_L:
    case XK_Alt_R: io.KeyAlt = pressed; return false;
    case XK_Super_L:
    case XK_Super_R: io.KeySuper = pressed; return false;
    default: break;
    }
    // Resynchronises modifiers whose press or release went to another window.
    io.KeyCtrl = (event.state & ControlMask) != 0;
    io.KeyShift = (event.state & ShiftMask) != 0;
    io.KeyAlt = (event.state & Mod1Mask) != 0;
    io.KeySuper = (event.state & Mod4Mask) != 0;

    int index = KeyIndex(keysym);
    if (index >= 0)
    {
        if (pressed)
        {
            io.KeysDown[index] = true;
            m_held.pressedThisFrame[index] = true;
        }
        else if (m_held.pressedThisFrame[index])
        {
            m_held.releasePending[index] = true;
            return true;
        }
        else
            io.KeysDown[index] = false;
    }
    // Ctrl combinations act through KeysDown; as text they would yield control characters.
    if (!pressed || io.KeyCtrl)
        return false;

    char text[64] = {};
    if (m_inputContext)
    {
        Status status = 0;
        KeySym typed = NoSymbol;
        // The size of 63 leaves room for the terminator written below.
        int length = Xutf8LookupString(m_inputContext, &event, text, sizeof(text) - 1, &typed, &status);
        if ((status == XLookupChars || status == XLookupBoth) && length > 0)
        {
            text[length] = 0;
            // Enter and Backspace also yield characters here, but already act through KeysDown.
            // The cast keeps UTF-8 lead bytes: 0xC3 as a signed char is -61 and would fail the
            // test.
            if (static_cast<unsigned char>(text[0]) >= 0x20 && text[0] != 0x7F)
                io.AddInputCharactersUTF8(text);
        }
        return false;
    }
    int length = XLookupString(&event, text, sizeof(text) - 1, nullptr, nullptr);
    for (int i = 0; i < length; ++i)
    {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7F)
            io.AddInputCharacter(c);  // Latin-1 equals the first Unicode block
    }
    return false;
}

void X11Input::NewFrame(int windowWidth, int windowHeight)
{
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(static_cast<float>(windowWidth), static_cast<float>(windowHeight));
    auto now = std::chrono::steady_clock::now();
    // m_lastFrame holds no real time before the first frame, so a nominal 1/60 s stands in.
    float elapsed = m_firstFrame ? 1.0f / 60.0f : std::chrono::duration<float>(now - m_lastFrame).count();
    // ImGui needs a positive step, even when two calls read the same clock value.
    io.DeltaTime = elapsed > 0.0f ? elapsed : 1.0e-4f;
    m_lastFrame = now;
    m_firstFrame = false;
}

bool X11Input::AnyHeld() const
{
    // A held-back release counts as down because its entry is still true. Modifiers alone do not
    // count, as they have no KeysDown entry here.
    const ImGuiIO& io = ImGui::GetIO();
    for (bool down : io.MouseDown)
        if (down)
            return true;
    for (bool down : io.KeysDown)
        if (down)
            return true;
    return false;
}
