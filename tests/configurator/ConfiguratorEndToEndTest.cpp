// AcqConfigurator as a real program on a virtual X server (Xvfb), driven with xdotool, looked at
// through Xlib and through screenshots taken with ImageMagick's import (kept under
// <build>/test-output/configurator/).
//
// Apply writes into /etc/xdg/autostart and the drives are mounts under /mnt, so those tests run as
// root in a private mount namespace of the test process (tmpfs over /mnt with /mnt/d1 and /mnt/d2,
// over /etc/xdg/autostart and over /usr/share/applications with a fixture entry); the machine's
// own directories are never touched. Without root or the tools they are skipped with the reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mntent.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ConfigLib/ConfigLib.h"
#include "TestSupport.h"
#include "Throttle.h"

namespace
{

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* WINDOW_TITLE = "Recorder System Configurator";
constexpr const char* AUTOSTART_SOURCE = "/usr/share/applications/StartAcqNode.desktop";
constexpr const char* AUTOSTART_ENTRY = "/etc/xdg/autostart/StartAcqNode.desktop";
constexpr const char* DESKTOP_ENTRY = "[Desktop Entry]\nType=Application\nName=AcqNode\nExec=/opt/acq/AcqNode\n";
constexpr const char* ROBOTO = "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Regular.ttf";

std::filesystem::path ScreenshotDirectory()
{
    std::filesystem::path directory = acqtest::OutputDir().parent_path() / "test-output" / "configurator";
    std::filesystem::create_directories(directory);
    return directory;
}

std::string FindTool(const std::string& name)
{
    for (const char* directory : {"/usr/bin", "/usr/local/bin", "/bin"})
    {
        std::string path = std::string(directory) + "/" + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

// The value of a sanitizer's options variable with one more option.
std::string WithOption(const char* variable, const std::string& option)
{
    const char* old = getenv(variable);
    return (old && *old ? std::string(old) + ":" : std::string()) + option + ":print_suppressions=0";
}

// A child process with its standard output and error in a file (or discarded), killed and reaped
// when the object goes; it also dies with the test process.
class ChildProcess
{
public:
    ChildProcess(std::vector<std::string> argv, const std::string& outputFile = "/dev/null", int keepFd = -1)
    {
        std::vector<char*> pointers;
        for (std::string& argument : argv)
            pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0)
        {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0)
                _exit(127);
            if (keepFd >= 0)
                fcntl(keepFd, F_SETFD, 0);
            execv(pointers[0], pointers.data());
            _exit(127);
        }
    }
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    bool Running() { return m_pid > 0 && !m_exit && !WaitForExit(0ms).has_value(); }
    // Exit status, -2 for a signal; nothing when still running after the time.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout)
    {
        if (m_exit)
            return m_exit;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid)
            {
                m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
                return m_exit;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }
    void Stop()
    {
        if (m_pid <= 0 || m_exit)
            return;
        kill(m_pid, SIGTERM);
        if (!WaitForExit(3s))
        {
            kill(m_pid, SIGKILL);
            WaitForExit(3s);
        }
    }

private:
    pid_t m_pid = -1;
    std::optional<int> m_exit;
};

// Runs a tool to its end (at most 30 s); its exit status or -1.
int RunTool(const std::vector<std::string>& argv)
{
    ChildProcess tool(argv);
    std::optional<int> status = tool.WaitForExit(acqtest::Scaled(30s));
    return status ? *status : -1;
}

// Xvfb on a display number it picks itself (-displayfd), with GLX.
class VirtualDisplay
{
public:
    VirtualDisplay(int width, int height)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        m_server.emplace(std::vector<std::string>{FindTool("Xvfb"), "-displayfd", std::to_string(fds[1]), "-screen",
                                                  "0", screen, "-nolisten", "tcp", "-noreset"},
                         "/dev/null", fds[1]);
        close(fds[1]);
        std::string number;
        pollfd wait = {fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos)
        {
            if (poll(&wait, 1, 200) <= 0)
                continue;
            char chunk[32];
            ssize_t got = read(fds[0], chunk, sizeof(chunk));
            if (got <= 0)
                break;
            number.append(chunk, static_cast<size_t>(got));
        }
        close(fds[0]);
        if (number.find('\n') == std::string::npos)
            return;
        m_name = ":" + number.substr(0, number.find('\n'));
        m_display = XOpenDisplay(m_name.c_str());
    }
    ~VirtualDisplay()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }

    Display* X() const { return m_display; }
    const std::string& Name() const { return m_name; }

    // Ends the X server under its clients (the test's own connection is closed first).
    void StopServer()
    {
        if (m_display)
            XCloseDisplay(m_display);
        m_display = nullptr;
        if (m_server)
            m_server->Stop();
    }

private:
    std::optional<ChildProcess> m_server;
    std::string m_name;
    Display* m_display = nullptr;
};

// The top-level window with the given name, or 0 after the time.
Window FindWindow(Display* display, const char* title, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        Window root = DefaultRootWindow(display);
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (XQueryTree(display, root, &root, &parent, &children, &count))
        {
            for (unsigned i = 0; i < count && !found; ++i)
            {
                char* name = nullptr;
                if (XFetchName(display, children[i], &name) && name)
                {
                    if (std::strcmp(name, title) == 0)
                        found = children[i];
                    XFree(name);
                }
            }
            if (children)
                XFree(children);
        }
        if (found)
            return found;
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

unsigned PixelAt(Display* display, Window window, int x, int y)
{
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return 0xFFFFFFFF;
    unsigned pixel = static_cast<unsigned>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}

bool WaitForPixel(Display* display, Window window, int x, int y, unsigned rgb, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (PixelAt(display, window, x, y) == rgb)
            return true;
        std::this_thread::sleep_for(30ms);
    }
    return PixelAt(display, window, x, y) == rgb;
}

// An RGB picture read back from a screenshot file (through ImageMagick's convert to binary PPM).
struct Picture
{
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;

    unsigned At(int x, int y) const
    {
        size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
        return (unsigned(rgb[i]) << 16) | (unsigned(rgb[i + 1]) << 8) | rgb[i + 2];
    }
};

std::optional<Picture> ReadPicture(const std::filesystem::path& png)
{
    std::filesystem::path ppm = png;
    ppm.replace_extension(".ppm");
    if (RunTool({FindTool("convert"), png.string(), "ppm:" + ppm.string()}) != 0)
        return std::nullopt;
    std::string data = acqtest::ReadFile(ppm);
    std::filesystem::remove(ppm);
    Picture picture;
    int maximum = 0;
    int consumed = 0;
    if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &picture.width, &picture.height, &maximum, &consumed) != 3 ||
        maximum != 255)
        return std::nullopt;
    size_t start = static_cast<size_t>(consumed) + 1;
    size_t size = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 3;
    if (data.size() < start + size)
        return std::nullopt;
    picture.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                       data.begin() + static_cast<std::ptrdiff_t>(start + size));
    return picture;
}

// Makes path a private, empty tmpfs in this mount namespace. A missing directory is made inside an
// overlay of its nearest existing parent, so the real file system stays as it was.
std::string MakePrivateDirectory(const std::filesystem::path& path, const std::filesystem::path& scratch)
{
    std::error_code error;
    if (!std::filesystem::is_directory(path, error))
    {
        std::filesystem::path existing = path.parent_path();
        while (!std::filesystem::is_directory(existing, error))
            existing = existing.parent_path();
        std::filesystem::path layer = scratch / ("overlay" + std::to_string(std::hash<std::string>()(path.string())));
        std::filesystem::create_directories(layer);
        if (mount("none", layer.c_str(), "tmpfs", 0, nullptr) != 0)
            return "tmpfs for the overlay of " + existing.string() + ": " + std::strerror(errno);
        std::filesystem::create_directories(layer / "upper");
        std::filesystem::create_directories(layer / "work");
        std::string options = "lowerdir=" + existing.string() + ",upperdir=" + (layer / "upper").string() +
                              ",workdir=" + (layer / "work").string();
        if (mount("overlay", existing.c_str(), "overlay", 0, options.c_str()) != 0)
            return "overlay over " + existing.string() + ": " + std::strerror(errno);
        std::filesystem::create_directories(path, error);
        if (error)
            return "cannot make " + path.string() + " in the overlay: " + error.message();
    }
    if (mount("none", path.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return "tmpfs over " + path.string() + ": " + std::strerror(errno);
    return {};
}

// Mount directories of this namespace's table that the configurator offers, in table order.
std::vector<std::string> OfferedMounts()
{
    std::vector<std::string> mounts;
    FILE* table = setmntent("/proc/self/mounts", "r");
    if (!table)
        return mounts;
    while (mntent* entry = getmntent(table))
    {
        std::string directory = entry->mnt_dir;
        if (directory.find("/mnt") != std::string::npos || directory.find("/media") != std::string::npos)
            mounts.push_back(directory);
    }
    endmntent(table);
    return mounts;
}

// Window-relative points of the dialog at scale 1 (ImGui's default paddings and spacings around
// the dialog's rows).
struct Point
{
    int x, y;
};
constexpr Point SYSTEM_NAME_FIELD = {350, 55};
constexpr Point SELECT_BUTTON = {618, 219};
constexpr Point GENERAL_STORAGE_FIELD = {400, 253};
constexpr Point RUN_AT_START_CHECKBOX = {234, 345};
constexpr Point APPLY_BUTTON = {177, 415};
constexpr Point DRIVE_POPUP_OK = {265, 354};
constexpr Point DRIVE_POPUP_INSIDE = {520, 70};  // in the popup, an empty cell of row 1.1 without it
constexpr Point ALERT_INSIDE = {120, 70};
Point DriveItem(size_t index)
{
    return {241, 126 + static_cast<int>(index) * 22};
}

constexpr unsigned WINDOW_BACKGROUND = 0x303030;
constexpr unsigned HEADER_BACKGROUND = 0x404040;

class ConfiguratorEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a private mount namespace";
        for (const char* tool : {"Xvfb", "xdotool", "import", "convert"})
        {
            if (FindTool(tool).empty())
                GTEST_SKIP() << tool << " is not installed (scripts/deps.sh lists it)";
        }
        // Everything below happens in this process's own mount namespace only.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "mount namespace refused: " << std::strerror(errno);
        ASSERT_EQ(MakePrivateDirectory("/mnt", m_scratch.path()), "");
        for (const char* drive : {"/mnt/d1", "/mnt/d2"})
        {
            ASSERT_EQ(mkdir(drive, 0755), 0) << drive;
            ASSERT_EQ(mount("none", drive, "tmpfs", 0, "size=64m"), 0) << drive << ": " << std::strerror(errno);
        }
        ASSERT_EQ(MakePrivateDirectory("/etc/xdg/autostart", m_scratch.path()), "");
        ASSERT_EQ(MakePrivateDirectory("/usr/share/applications", m_scratch.path()), "");
        acqtest::WriteFile(AUTOSTART_SOURCE, DESKTOP_ENTRY);
        if (std::filesystem::exists(ROBOTO))
        {
            std::filesystem::create_directories(m_programData.path() / "Velt/Assets/Fonts");
            std::filesystem::copy_file(ROBOTO, m_programData.path() / "Velt/Assets/Fonts/Roboto-Regular.ttf");
        }
    }

    // Xvfb of width x height, the configurator on it (its output in outputName under the screenshot
    // directory) and its window, waited for until the dialog's background shows at `drawn`. Fatal
    // failures on the way.
    void OpenDialog(int width, int height, const std::string& outputName, Point drawn = {20, 440})
    {
        m_display = std::make_unique<VirtualDisplay>(width, height);
        ASSERT_NE(m_display->X(), nullptr) << "Xvfb did not start";
        m_displayName = m_display->Name();
        StartConfigurator(outputName);
        ASSERT_TRUE(m_configurator->Started());
        m_window = FindWindow(X(), WINDOW_TITLE, acqtest::Scaled(30s));
        ASSERT_NE(m_window, 0u) << acqtest::ReadFile(ScreenshotDirectory() / outputName);
        ASSERT_TRUE(WaitForPixel(X(), m_window, drawn.x, drawn.y, WINDOW_BACKGROUND, acqtest::Scaled(30s)))
            << "the dialog was not drawn";
    }
    Display* X() const { return m_display->X(); }

    void StartConfigurator(const std::string& outputName)
    {
        acqtest::ScopedEnv displayVariable("DISPLAY", m_displayName);
        // In sanitizer builds: Mesa's software renderer (not instrumented) leaves a few objects at
        // exit behind modules it has unloaded by then, whose frames show up unknown or misattributed,
        // and its worker threads synchronise in ways ThreadSanitizer cannot see. Reports with a frame
        // of our own still count.
        std::filesystem::path leaks = m_scratch.path() / "lsan-suppressions.txt";
        acqtest::WriteFile(leaks, "leak:libubsan.so\nleak:swrast_dri.so\nleak:libLLVM\nleak:libGLX_mesa.so\n");
        std::filesystem::path races = m_scratch.path() / "tsan-suppressions.txt";
        acqtest::WriteFile(races, "race:swrast_dri.so\nrace:libLLVM\ndeadlock:libGLX.so\ndeadlock:libGLX_mesa.so\n"
                                  "deadlock:swrast_dri.so\n");
        acqtest::ScopedEnv leakOptions("LSAN_OPTIONS", WithOption("LSAN_OPTIONS", "suppressions=" + leaks.string()));
        acqtest::ScopedEnv raceOptions("TSAN_OPTIONS", WithOption("TSAN_OPTIONS", "suppressions=" + races.string()));
        std::vector<std::unique_ptr<acqtest::ScopedEnv>> extra;
        for (const auto& [name, value] : m_environment)
            extra.push_back(std::make_unique<acqtest::ScopedEnv>(name.c_str(), value));
        m_configurator.emplace(std::vector<std::string>{(acqtest::OutputDir() / "AcqConfigurator").string()},
                               (ScreenshotDirectory() / outputName).string());
    }

    int Xdotool(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), FindTool("xdotool"));
        acqtest::ScopedEnv displayVariable("DISPLAY", m_displayName);
        return RunTool(arguments);
    }
    void Click(Window window, Point point)
    {
        ASSERT_EQ(Xdotool({"mousemove", "--window", std::to_string(window), std::to_string(point.x),
                           std::to_string(point.y), "click", "1"}),
                  0);
        std::this_thread::sleep_for(150ms);  // a few frames of the dialog
    }
    std::filesystem::path Screenshot(Window window, const std::string& name)
    {
        std::filesystem::path file = ScreenshotDirectory() / name;
        std::filesystem::remove(file);
        acqtest::ScopedEnv displayVariable("DISPLAY", m_displayName);
        EXPECT_EQ(RunTool({FindTool("import"), "-window", std::to_string(window), file.string()}), 0);
        return file;
    }
    void SendClientMessage(Display* display, Window window, const char* type, const char* protocol)
    {
        XEvent event = {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, type, False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, protocol, False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
    }
    // Selects /mnt/d1 in the drive popup and confirms it.
    void SelectFirstDrive(Display* display, Window window)
    {
        Click(window, SELECT_BUTTON);
        ASSERT_TRUE(WaitForPixel(display, window, DRIVE_POPUP_INSIDE.x, DRIVE_POPUP_INSIDE.y, HEADER_BACKGROUND,
                                 acqtest::Scaled(15s)))
            << "the drive popup did not open";
        std::vector<std::string> offered = OfferedMounts();
        auto d1 = std::find(offered.begin(), offered.end(), "/mnt/d1");
        ASSERT_NE(d1, offered.end());
        Click(window, DriveItem(static_cast<size_t>(d1 - offered.begin())));
        Screenshot(window, "configurator-drive-popup.png");
        Click(window, DRIVE_POPUP_OK);
        ASSERT_TRUE(WaitForPixel(display, window, DRIVE_POPUP_INSIDE.x, DRIVE_POPUP_INSIDE.y, WINDOW_BACKGROUND,
                                 acqtest::Scaled(15s)))
            << "the drive popup did not close";
    }
    // The dialog answers a click with the drive popup; the window manager's close request then ends
    // the program with status 0.
    void OpenDrivePopupAndClose()
    {
        Click(m_window, SELECT_BUTTON);
        EXPECT_TRUE(WaitForPixel(X(), m_window, DRIVE_POPUP_INSIDE.x, DRIVE_POPUP_INSIDE.y, HEADER_BACKGROUND,
                                 acqtest::Scaled(15s)))
            << "the drive popup did not open";
        SendClientMessage(X(), m_window, "WM_PROTOCOLS", "WM_DELETE_WINDOW");
        std::optional<int> status = m_configurator->WaitForExit(acqtest::Scaled(30s));
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0);
    }
    std::string ConfigFile(const char* name) const { return (m_programData.configDir() / name).string(); }

    // More variables for the configurator's environment.
    std::vector<std::pair<std::string, std::string>> m_environment;
    acqtest::TempDir m_scratch{"acq-configurator-e2e"};
    acqtest::TempProgramData m_programData;
    std::string m_displayName;
    // Declared in this order: the configurator ends before its X server.
    std::unique_ptr<VirtualDisplay> m_display;
    std::optional<ChildProcess> m_configurator;
    Window m_window = 0;
};

// Size, place and fixed size of the window, as the X server has them.
void ExpectCentredFixedWindow(Display* display, Window window, int width, int height)
{
    XWindowAttributes attributes = {};
    ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
    EXPECT_EQ(attributes.width, width);
    EXPECT_EQ(attributes.height, height);
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    Screen* screen = DefaultScreenOfDisplay(display);
    EXPECT_EQ(x, (WidthOfScreen(screen) - width) / 2);
    EXPECT_EQ(y, (HeightOfScreen(screen) - height) / 2);
    XSizeHints hints = {};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(display, window, &hints, &supplied));
    EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
    EXPECT_EQ(hints.min_width, width);
    EXPECT_EQ(hints.max_width, width);
    EXPECT_EQ(hints.min_height, height);
    EXPECT_EQ(hints.max_height, height);
}

// Rows of the dialog at scale 1 (window-relative y ranges) that must show text.
struct TextRow
{
    const char* name;
    int top, bottom;
};
constexpr TextRow TEXT_ROWS[] = {
    {"topology header", 9, 32},     {"system name", 40, 70},      {"recorder count", 74, 104},
    {"recorder ID", 108, 138},      {"storage header", 173, 196}, {"recording drives", 204, 234},
    {"general storage", 238, 268},  {"service header", 297, 320}, {"run at start", 328, 363},
    {"Apply and Cancel", 400, 430},
};

void ExpectDialogPicture(const Picture& picture)
{
    ASSERT_EQ(picture.width, 700);
    ASSERT_EQ(picture.height, 450);
    // Background between the groups and below the buttons.
    EXPECT_EQ(picture.At(20, 170), WINDOW_BACKGROUND);
    EXPECT_EQ(picture.At(20, 440), WINDOW_BACKGROUND);
    EXPECT_EQ(picture.At(680, 440), WINDOW_BACKGROUND);
    // Three group headers: bands of the header colour down a column right of their titles.
    int bands = 0;
    int run = 0;
    for (int y = 0; y < picture.height; ++y)
    {
        bool header = picture.At(600, y) == HEADER_BACKGROUND;
        run = header ? run + 1 : 0;
        if (run == 15)
            ++bands;
    }
    EXPECT_EQ(bands, 3);
    for (const TextRow& row : TEXT_ROWS)
    {
        int bright = 0;
        for (int y = row.top; y < row.bottom; ++y)
        {
            for (int x = 10; x < 690; ++x)
            {
                unsigned pixel = picture.At(x, y);
                if (((pixel >> 16) & 0xFF) > 0xB0 && ((pixel >> 8) & 0xFF) > 0xB0 && (pixel & 0xFF) > 0xB0)
                    ++bright;
            }
        }
        EXPECT_GT(bright, 20) << "no text in the row " << row.name;
    }
}

TEST_F(ConfiguratorEndToEndTest, SelectDriveAndApplyWritesBothFilesAndTheAutostartEntry)
{
    ASSERT_NO_FATAL_FAILURE(OpenDialog(1920, 1080, "apply-output.txt"));
    ExpectCentredFixedWindow(X(), m_window, 700, 450);

    std::optional<Picture> picture = ReadPicture(Screenshot(m_window, "configurator-1920x1080.png"));
    ASSERT_TRUE(picture);
    ExpectDialogPicture(*picture);

    SelectFirstDrive(X(), m_window);
    Click(m_window, RUN_AT_START_CHECKBOX);
    Screenshot(m_window, "configurator-before-apply.png");
    Click(m_window, APPLY_BUTTON);
    std::optional<int> status = m_configurator->WaitForExit(acqtest::Scaled(30s));
    ASSERT_TRUE(status) << "Apply did not end the program";
    EXPECT_EQ(*status, 0);
    // Xvfb's GLX makes an OpenGL 3.0 context.
    EXPECT_THAT(acqtest::ReadFile(ScreenshotDirectory() / "apply-output.txt"),
                ::testing::Not(HasSubstr("old-style GLX context")));

    EXPECT_EQ(acqtest::ReadFile(AUTOSTART_ENTRY), DESKTOP_ENTRY);
    ConfigLib_Init(0);
    EXPECT_EQ(ConfigLib_Load_Global(), 2u);
    EXPECT_EQ(ConfigLib_Load_Local(), 2u);
    EXPECT_STREQ(ConfigFile_GetStructPtr_Global()->ClusterName, "The Recorder");
    EXPECT_EQ(ConfigFile_GetStructPtr_Global()->NodeCount, 1u);
    EXPECT_EQ(ConfigFile_GetStructPtr_Local()->NodeID, 1u);
    ASSERT_EQ(ConfigFile_GetStructPtr_Local()->RecordingStorageCount, 1u);
    EXPECT_STREQ(ConfigFile_GetStructPtr_Local()->RecordingStorage[0], "/mnt/d1/");
    ConfigLib_DeInit();

    // The log was closed properly, and nothing is writable by others.
    std::string log = acqtest::ReadFile(m_programData.logDir() / "Log.txt");
    EXPECT_THAT(log, ::testing::Not(HasSubstr("Failed to initialize")));
    struct stat status2;
    ASSERT_EQ(stat((m_programData.logDir() / "Log.txt").c_str(), &status2), 0);
    EXPECT_EQ(status2.st_mode & 022, 0u);
}

TEST_F(ConfiguratorEndToEndTest, GeneralStorageOnASelectedDriveBringsTheAlertAndSavesNothing)
{
    ASSERT_NO_FATAL_FAILURE(OpenDialog(1920, 1080, "alert-output.txt"));

    SelectFirstDrive(X(), m_window);
    Click(m_window, GENERAL_STORAGE_FIELD);
    ASSERT_EQ(Xdotool({"type", "--delay", "30", "/mnt/d1/"}), 0);
    std::this_thread::sleep_for(150ms);
    Click(m_window, APPLY_BUTTON);
    ASSERT_TRUE(WaitForPixel(X(), m_window, ALERT_INSIDE.x, ALERT_INSIDE.y, HEADER_BACKGROUND, acqtest::Scaled(15s)))
        << "no alert";
    Screenshot(m_window, "configurator-alert.png");
    EXPECT_TRUE(m_configurator->Running());
    EXPECT_FALSE(std::filesystem::exists(ConfigFile("global.cfg")));
    EXPECT_FALSE(std::filesystem::exists(ConfigFile("local.cfg")));

    // Another client message leaves the m_window open; the m_window manager's close request ends it.
    SendClientMessage(X(), m_window, "_ACQ_TEST_MESSAGE", "WM_TAKE_FOCUS");
    EXPECT_FALSE(m_configurator->WaitForExit(500ms)) << "a foreign client message closed the m_window";
    SendClientMessage(X(), m_window, "WM_PROTOCOLS", "WM_DELETE_WINDOW");
    std::optional<int> status = m_configurator->WaitForExit(acqtest::Scaled(30s));
    ASSERT_TRUE(status) << "WM_DELETE_WINDOW did not close the m_window";
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(std::filesystem::exists(ConfigFile("global.cfg")));
    EXPECT_FALSE(std::filesystem::exists(ConfigFile("local.cfg")));
    EXPECT_FALSE(std::filesystem::exists(AUTOSTART_ENTRY));
}

// User and system time of a running process, in clock ticks.
long ProcessorTicks(pid_t pid)
{
    std::string stat = acqtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    long user = 0;
    long system = 0;
    if (end == std::string::npos ||
        std::sscanf(stat.c_str() + end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &user, &system) !=
            2)
        return -1;
    return user + system;
}

// Idle, the dialog is not drawn at all: it takes (almost) no processor time, and still answers the
// next click at once.
TEST_F(ConfiguratorEndToEndTest, IdleDialogDrawsNothingAndStillAnswersInput)
{
    ASSERT_NO_FATAL_FAILURE(OpenDialog(1920, 1080, "idle-output.txt"));
    std::this_thread::sleep_for(1s);  // the first frames settle

    // Drawing every frame costs about half a core with the software renderer.
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    const long before = ProcessorTicks(m_configurator->Pid());
    std::this_thread::sleep_for(2s);
    const long after = ProcessorTicks(m_configurator->Pid());
    ASSERT_GE(before, 0);
    EXPECT_LT(after - before, 2 * ticksPerSecond / 10) << "processor ticks in 2 s of idling";

    OpenDrivePopupAndClose();
}

// The X server goes away under the dialog: the program ends as when its window is closed, with its
// log closed (the last line written) and status 0.
TEST_F(ConfiguratorEndToEndTest, LostXServerEndsTheProgramWithItsLogClosed)
{
    ASSERT_NO_FATAL_FAILURE(OpenDialog(1920, 1080, "lost-server-output.txt"));

    m_display->StopServer();
    std::optional<int> status = m_configurator->WaitForExit(acqtest::Scaled(30s));
    ASSERT_TRUE(status) << "the configurator outlived its X server";
    EXPECT_EQ(*status, 0);
    std::string log = acqtest::ReadFile(m_programData.logDir() / "Log.txt");
    EXPECT_THAT(log, HasSubstr("ERROR: Lost the connection to the X server\n"));
    EXPECT_FALSE(std::filesystem::exists(ConfigFile("global.cfg")));
}

// A loaded machine runs the dialog in short slices: the alert that a click opens is still drawn
// whole, though the frames after the click come late.
TEST_F(ConfiguratorEndToEndTest, AlertOpenedOnALoadedMachineIsShown)
{
    ASSERT_NO_FATAL_FAILURE(OpenDialog(1920, 1080, "slow-alert-output.txt"));

    // global.cfg cannot hold a double quote in the system name.
    Click(m_window, SYSTEM_NAME_FIELD);
    ASSERT_EQ(Xdotool({"key", "ctrl+a"}), 0);
    ASSERT_EQ(Xdotool({"type", "--delay", "30", "Lab \"7\""}), 0);
    std::this_thread::sleep_for(150ms);
    bool shown = false;
    {
        acqtest::Throttle slowed(m_configurator->Pid(), 10ms, 300ms);
        Click(m_window, APPLY_BUTTON);
        shown = WaitForPixel(X(), m_window, ALERT_INSIDE.x, ALERT_INSIDE.y, HEADER_BACKGROUND, acqtest::Scaled(20s));
    }
    EXPECT_TRUE(shown) << "no alert";
    Screenshot(m_window, "configurator-slow-alert.png");

    SendClientMessage(X(), m_window, "WM_PROTOCOLS", "WM_DELETE_WINDOW");
    std::optional<int> status = m_configurator->WaitForExit(acqtest::Scaled(30s));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

// A save that fails after the autostart entry was written says so: the entry stays, the alert
// names the file and what was already done (its text is the model's; the screenshot shows it).
TEST_F(ConfiguratorEndToEndTest, FailedSaveAlertsAfterTheAutostartEntryWasWritten)
{
    ASSERT_NO_FATAL_FAILURE(OpenDialog(1920, 1080, "failed-save-output.txt"));

    // global.cfg cannot hold a double quote in the system name.
    Click(m_window, SYSTEM_NAME_FIELD);
    ASSERT_EQ(Xdotool({"key", "ctrl+a"}), 0);
    ASSERT_EQ(Xdotool({"type", "--delay", "30", "Lab \"7\""}), 0);
    std::this_thread::sleep_for(150ms);
    Click(m_window, RUN_AT_START_CHECKBOX);
    Click(m_window, APPLY_BUTTON);
    ASSERT_TRUE(WaitForPixel(X(), m_window, ALERT_INSIDE.x, ALERT_INSIDE.y, HEADER_BACKGROUND, acqtest::Scaled(15s)))
        << "no alert";
    Screenshot(m_window, "configurator-failed-save.png");
    EXPECT_TRUE(m_configurator->Running());
    EXPECT_EQ(acqtest::ReadFile(AUTOSTART_ENTRY), DESKTOP_ENTRY);
    EXPECT_FALSE(std::filesystem::exists(ConfigFile("global.cfg")));
    EXPECT_FALSE(std::filesystem::exists(ConfigFile("local.cfg")));

    SendClientMessage(X(), m_window, "WM_PROTOCOLS", "WM_DELETE_WINDOW");
    std::optional<int> status = m_configurator->WaitForExit(acqtest::Scaled(30s));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_THAT(acqtest::ReadFile(m_programData.logDir() / "Log.txt"),
                HasSubstr("Failed to save " + ConfigFile("global.cfg")));
}

// Without an OpenGL 3.0 context, the old-style one draws the same dialog and answers input; each
// fallback says so on standard output.
TEST_F(ConfiguratorEndToEndTest, OldStyleContextWithoutOpenGl3DrawsTheSameDialog)
{
    const std::string withoutExtension = (acqtest::OutputDir() / "libGlxWithoutCreateContext.so").string();
    struct Case
    {
        const char* what;
        std::vector<std::pair<std::string, std::string>> environment;
        const char* lines;
        const char* notShown;
    };
    const Case cases[] = {
        // The preloaded library comes before the sanitizer's runtime.
        {"no GLX_ARB_create_context",
         {{"LD_PRELOAD", withoutExtension}, {"ASAN_OPTIONS", WithOption("ASAN_OPTIONS", "verify_asan_link_order=0")}},
         "[X11]: glXCreateContextAttribARB() not found...\n[X11]: ... using old-style GLX context\n",
         "Failed to create OpenGL 3.0 context"},
        // Mesa then refuses any context above 2.1.
        {"OpenGL 3.0 refused",
         {{"MESA_GL_VERSION_OVERRIDE", "2.1"}},
         "[X11] Failed to create OpenGL 3.0 context\n[X11] ... using old-style GLX context!\n",
         "not found"},
    };
    int run = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string output = "old-style-output-" + std::to_string(++run) + ".txt";
        m_environment = c.environment;
        ASSERT_NO_FATAL_FAILURE(OpenDialog(1920, 1080, output));
        std::optional<Picture> picture =
            ReadPicture(Screenshot(m_window, "configurator-old-style-" + std::to_string(run) + ".png"));
        ASSERT_TRUE(picture);
        ExpectDialogPicture(*picture);
        ASSERT_NO_FATAL_FAILURE(OpenDrivePopupAndClose());
        const std::string text = acqtest::ReadFile(ScreenshotDirectory() / output);
        EXPECT_THAT(text, HasSubstr(c.lines));
        EXPECT_THAT(text, ::testing::Not(HasSubstr(c.notShown)));
        EXPECT_THAT(acqtest::ReadFile(m_programData.logDir() / "Log.txt"),
                    ::testing::Not(HasSubstr("Failed to initialize")));
        m_configurator.reset();
        m_display.reset();
    }
}

TEST_F(ConfiguratorEndToEndTest, DoublesOnAFourKScreen)
{
    ASSERT_NO_FATAL_FAILURE(OpenDialog(3840, 2160, "4k-output.txt", {40, 880}));
    ExpectCentredFixedWindow(X(), m_window, 1400, 900);
    std::optional<Picture> picture = ReadPicture(Screenshot(m_window, "configurator-3840x2160.png"));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 1400);
    EXPECT_EQ(picture->height, 900);
    EXPECT_EQ(picture->At(40, 330), WINDOW_BACKGROUND);  // between the first two groups
    EXPECT_EQ(picture->At(1200, 30), HEADER_BACKGROUND);

    SendClientMessage(X(), m_window, "WM_PROTOCOLS", "WM_DELETE_WINDOW");
    std::optional<int> status = m_configurator->WaitForExit(acqtest::Scaled(30s));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

// Needs neither root nor a display: the program must log why it could not start and end with 0.
TEST(ConfiguratorWithoutDisplay, LogsTheFailureAndExitsWithZero)
{
    acqtest::TempProgramData programData;
    std::optional<std::string> oldDisplay;
    if (const char* value = getenv("DISPLAY"))
        oldDisplay = value;
    unsetenv("DISPLAY");
    ChildProcess configurator({(acqtest::OutputDir() / "AcqConfigurator").string()});
    std::optional<int> status = configurator.WaitForExit(acqtest::Scaled(30s));
    if (oldDisplay)
        setenv("DISPLAY", oldDisplay->c_str(), 1);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    std::string log = acqtest::ReadFile(programData.logDir() / "Log.txt");
    size_t openFailure = log.find("ERROR: Failed to open X display\n");
    size_t initFailure = log.find("ERROR: Failed to initialize\n");
    ASSERT_NE(openFailure, std::string::npos) << log;
    ASSERT_NE(initFailure, std::string::npos) << log;
    EXPECT_LT(openFailure, initFailure);
}

}  // namespace
