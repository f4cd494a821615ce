#include "Node/NodeMain.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "Common/ProgramDataDirectories.h"
#include "Common/StopSignal.h"

#include "ConfigLib/ConfigLib.h"
#include "LogLib/Log.h"
#include "Node/Capture/Capture.h"
#include "Node/CommandLine.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Export/Export.h"
#include "Node/Globals.h"
#include "Node/Network/Network.h"
#include "Node/PluginName.h"
#include "Node/Playback/Playback.h"
#include "Node/Process/Process.h"
#include "Node/SingleInstance.h"
#include "Node/Storage/Storage.h"
#include "Node/Streamer/Streamer.h"
#include "Node/Telemetry/Telemetry.h"
#include "sysport/sysport.h"

namespace
{

constexpr int kExitNormal = 10;
constexpr int kExitHelp = 0;
constexpr int kExitNetworkFailure = 0;
constexpr int kExitBenchmarkDone = 1;

// Clears the flag, then loads and at once unloads the configured post-processing plugin; the flag
// tells the client whether post-processing can be offered.
void ProbePostProcessingPlugin()
{
    g_pStatus->SetFlag(NODE_STATUS_FLAG__POST_PROCESSOR_AVAILABLE, false);
    char name[Config::PathSize];
    g_Config.GetPostProcessingPluginName(name);
    if (!name[0])
        return;
    std::string reason;
    OS_HANDLE library = LoadPostProcessingPlugin(name, &reason);
    if (!library)
    {
        Log(LOG_LEVEL_ERROR, "Failed to load Post Processing plugin '%s': %s", name, reason.c_str());
        return;
    }
    OS_UnloadLibrary(library);
    g_pStatus->SetFlag(NODE_STATUS_FLAG__POST_PROCESSOR_AVAILABLE, true);
}

// A fatal error reported earlier (for example a log that could not be opened) put the node into
// ERROR; entering IDLE over it would show a working node that refuses every request.
bool StatusHoldsFatalError()
{
    ErrorLock lock;
    return g_pStatus->GetErrorCode() != ERROR_CODE__NONE;
}

// Starts the subsystems of one pass. Every Init is called even when an earlier one failed, so that
// each failing one reports its own error.
void StartSubsystems()
{
    g_pStatus->Configure(g_Config.GetClusterTopology(), g_Config.GetLocalNodeID());
    bool started = g_Storage.Init();
    // Recordings cut short by the end of the last run are completed before anyone reads them.
    g_Storage.RepairUnfinishedRecordings();
    started = g_Playback.Init() && started;
    started = g_Export.Init() && started;
    started = g_Process.Init() && started;
    started = g_Telemetry.Init() && started;
    started = g_Capture.Init() && started;
    if (!started)
        return;

    const bool pluginsLoaded = g_Capture.LoadPlugins();
    ProbePostProcessingPlugin();
    if (pluginsLoaded && g_Streamer.Init() && !StatusHoldsFatalError())
        SetState(IDLE);
}

// Stops every subsystem, whatever was started, in reverse order of dependence.
void StopSubsystems()
{
    // The export first, as EXPORT_STOP stops it: its queue starts no further camera while the rest
    // ends (the capture's end may take seconds). Then the upload: its thread reads the cameras' data
    // rates for the free space, and the capture's end destroys the cameras.
    g_Export.DeInit();
    g_Storage.DeInit();
    g_Capture.Deinit();
    g_Telemetry.DeInit();
    g_Process.DeInit();
    g_Playback.DeInit();
    g_Streamer.DeInit();
}

int RunBenchmark()
{
    g_Config.LoadConfig();
    if (!g_Streamer.Init())
    {
        CloseLog();  // keeps the reason in the log file
        SingleInstanceLeave();
        return kExitNetworkFailure;
    }
    if (!g_Streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__CAMERA, 0) ||
        !g_Streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__SENSOR, 0))
    {
        g_Streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__CAMERA, OS_INFINITE);
        g_Streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__SENSOR, OS_INFINITE);
    }
    g_Streamer.DeInit();
    DeinitGlobals();
    Log(LOG_LEVEL_ALWAYS, "Graceful quit");
    CloseLog();
    SingleInstanceLeave();
    return kExitBenchmarkDone;
}

}  // namespace

int NodeMain(int argc, char** argv)
{
    std::setlocale(LC_CTYPE, "en_US.utf8");
    const NODE_COMMAND_LINE commandLine = ParseCommandLine(argc, argv);
    if (commandLine.version)
    {
        std::printf("AcqNode %s\n", ProgramVersion());
        std::fflush(stdout);
        return kExitHelp;
    }
    std::printf("Veltrane AcqNode - recording node v4.2.1\n");
    std::fflush(stdout);
    if (commandLine.help)
    {
        std::printf("%s", NodeUsage());
        std::fflush(stdout);
        return kExitHelp;
    }
    ReportIgnoredArguments(commandLine.arguments);

    if (!CheckCPUSupport())
        return kExitNormal;
    // Lock, log and configuration all lie under the program-data path: a path they cannot use ends
    // the start as a configuration that cannot be loaded does.
    if (const char* fault = ConfigLib_ProgramDataPathFault())
    {
        std::printf("%s\n", fault);
        std::fflush(stdout);
        return kExitNormal;
    }
    std::string fault;
    if (!ProgramDataMakeDirectories({"/Velt/Log/Server", "/Velt/Config/Server"}, &fault))
    {
        std::printf("%s\n", fault.c_str());
        std::fflush(stdout);
        return kExitNormal;
    }
    if (!SingleInstanceEnter(commandLine.instance))
    {
        // Only a lock that another process holds means another instance.
        if (errno == EWOULDBLOCK)
            std::printf("Another instance is running\n");
        else
            std::printf("Cannot open the lock file %s: %s\n", szLockFileFullPath, std::strerror(errno));
        std::fflush(stdout);
        SingleInstanceLeave();
        return kExitNormal;
    }

    InitGlobals(commandLine.instance);
    if (!OpenLog("/Velt/Log/Server/", commandLine.instance))
        ReportError(ERROR_CODE__CONFIG_FAILURE, "Failed to initialize logging subsystem");

    if (commandLine.benchmark)
        return RunBenchmark();
    // From here SIGTERM and SIGINT end the node as QUIT does (the main loop takes them between two
    // requests); before, there is nothing that a stop at once could leave unfinished.
    if (!StopSignalInstall())
        Log(LOG_LEVEL_ERROR, "Cannot handle stop signals (%d): SIGTERM and SIGINT end the node at once", errno);

    // What the network owns reaches the floors below it through their hooks, kept for the whole
    // process: Storage asks whether the stream client is local, Capture hands over the parameter count
    // that bounds a parameter exchange.
    g_Storage.SetLocalClientSource(IsLocalConnection);
    g_Capture.SetParameterCountSink(SetMaxParameterExchangeSize);

    bool networkStarted = false;
    for (;;)
    {
        const int loaded = g_Config.LoadConfig();
        if (loaded == 0)
        {
            // Nothing else is stopped; the network is ended first only so that the log can be closed
            // safely and keeps the reason.
            if (networkStarted)
                g_Network.DeInit();
            CloseLog();
            SingleInstanceLeave();
            return kExitNormal;
        }
        if (!networkStarted)
        {
            if (!g_Network.Init())
            {
                CloseLog();
                SingleInstanceLeave();
                return kExitNetworkFailure;
            }
            networkStarted = true;
        }

        if (loaded == 2)
        {
            if (g_Config.IsOffline())
                SetState(OFFLINE);
            else
                StartSubsystems();
        }

        const int next = g_Network.MainLoop();
        StopSubsystems();
        if (next != 1)
            break;
    }

    g_Network.DeInit();
    DeinitGlobals();
    Log(LOG_LEVEL_ALWAYS, "Graceful quit");
    CloseLog();
    SingleInstanceLeave();
    return kExitNormal;
}
