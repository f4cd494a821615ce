// AcqConfigurator: edits the recorder's place in the cluster and its storage (global.cfg,
// local.cfg) and the autostart entry of the node program. No command line; the exit status is
// always 0.
#include <X11/Xlib.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "CaptureDeviceType.h"
#include "ConfigLib/ConfigLib.h"
#include "LogLib/Log.h"
#include "configurator/ConfiguratorPaths.h"
#include "configurator/ConfiguratorSetup.h"
#include "configurator/WindowHost.h"

namespace {

constexpr const char* WINDOW_TITLE = "Recorder System Configurator";
constexpr int LOGICAL_WIDTH = 700;
constexpr int LOGICAL_HEIGHT = 450;
constexpr unsigned LOG_INSTANCE = 1;
constexpr unsigned CONFIG_INSTANCE = 0;

// The configurator's last steps, at every end.
void EndProgram()
{
    ConfigLib_DeInit();
    CloseLog();
}

// The X server went away (it was stopped, the session ended). Xlib ends the process once this
// returns, so the program ends here as when its window is closed: nothing saved, the log closed,
// status 0.
int OnLostXServer(Display*)
{
    Log(LOG_LEVEL_ERROR, "Lost the connection to the X server");
    EndProgram();
    std::exit(0);
}

}  // namespace

int main()
{
    std::setlocale(LC_CTYPE, "");  // the input method works in the user's character set
    const ConfiguratorPaths paths = ConfiguratorPaths::ForProgramData();
    const bool asRoot = geteuid() == 0;

    PrepareDirectories(paths, asRoot);
    // A link in place of Log.txt could point the log (written as root) at any file.
    if (LogFileIsLink(paths))
        std::printf("%s is a symbolic link: the log is not opened\n", paths.LogFile().c_str());
    else
        OpenLog(CONFIGURATOR_LOG_SUBDIRECTORY, LOG_INSTANCE);
    SetPermissionsToLogFile(paths, asRoot);

    // Missing or faulty files are logged by the library; the dialog shows what the records hold.
    ConfigLib_Init(CONFIG_INSTANCE);
    ConfigLib_Load_Global();
    ConfigLib_Load_Local();
    ConfigLib_Load_DeviceInfo(CAPTURE_DEVICE_TYPE__CAMERA, false);

    const std::string fontPath = FontPathIfPresent(paths);
    XSetIOErrorHandler(OnLostXServer);
    const float scale = GetScaleFactor();
    bool ran = false;
    try
    {
        ran = InitializeXWindowGl3(WINDOW_TITLE, LOGICAL_WIDTH, LOGICAL_HEIGHT, scale, fontPath, paths);
    }
    catch (...)
    {
        ran = false;
    }
    if (!ran)
        Log(LOG_LEVEL_ERROR, "Failed to initialize");

    EndProgram();
    return 0;
}
