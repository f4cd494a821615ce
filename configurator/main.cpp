// AcqConfigurator: edits the recorder's place in the cluster and its storage (global.cfg,
// local.cfg) and the autostart entry of the node program. Its command line holds only -h/--help and
// --version, which answer without touching the program-data directory; the exit status is always 0.
#include <X11/Xlib.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "CaptureDeviceType.h"
#include "Common/ProgramArguments.h"
#include "ConfigLib/ConfigLib.h"
#include "LogLib/Log.h"
#include "configurator/ConfiguratorPaths.h"
#include "configurator/ConfiguratorSetup.h"
#include "configurator/WindowHost.h"

namespace
{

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

const char* const USAGE =
    "usage: AcqConfigurator\n"
    "The recorder's configurator: a window that edits this machine's place in the cluster and its storage,\n"
    "and writes global.cfg, local.cfg and the autostart entry of AcqNode. It needs an X display.\n"
    "  -h, --help  this help\n"
    "  --version   the version\n"
    "Other arguments are ignored, each named on the standard error.\n"
    "Files under the program-data path ($ACQ_PROGRAM_DATA, else /etc): Velt/Config/Server/ and the log\n"
    "Velt/Log/Server/Log.txt; missing directories are created when it starts. Exit status: always 0.\n";

}  // namespace

int main(int argc, char** argv)
{
    const PROGRAM_ARGUMENTS arguments = ReadProgramArguments(argc, argv, nullptr);
    if (arguments.version)
    {
        std::printf("AcqConfigurator %s\n", ProgramVersion());
        return 0;
    }
    if (arguments.help)
    {
        std::printf("%s", USAGE);
        return 0;
    }
    ReportIgnoredArguments(arguments);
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
