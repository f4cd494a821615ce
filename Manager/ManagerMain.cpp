/*
 * Runs the manager process from its start to its exit code. The program-data path, the
 * directories, the single-instance lock, the globals, the log and the stop signals come before
 * LoadConfig, whose result also decides whether this machine may run a manager. Then a bind
 * address is chosen, the discovery echo starts and Manager::MainLoop keeps the main thread until
 * it returns. Shutdown goes backwards: manager, echo, globals, log, lock. Faults found before the
 * log is opened are printed on the standard output.
 */
#include "Manager/ManagerMain.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "Common/ProgramDataDirectories.h"

#include "Common/Socket.h"
#include "Common/StopSignal.h"
#include "ConfigLib/ConfigLib.h"
#include "LogLib/Log.h"
#include "Manager/Echo.h"
#include "Manager/Manager.h"
#include "Manager/ManagerConfig.h"
#include "Manager/ManagerGlobals.h"
#include "Manager/SingleInstance.h"
#include "sysport/sysport.h"

Echo g_EchoDaemon;
Manager g_Manager;

namespace
{

constexpr int kExitNormal = 1;
constexpr int kExitSecondInstance = 10;
constexpr uint32_t kAddressRetryMs = 5000;

// g_ulIP from the configured manager address, tried every 5 s while no adapter has it. False when a
// stop signal ended the wait.
bool PickBindAddress()
{
    uint32_t ip;
    while ((ip = Socket::PickAdddress(g_ManagerGlobalConfig.ManagerMachineIP[0],
                                      g_ManagerGlobalConfig.ManagerMachineIP[1])) == MANAGER_IP__NOT_CHOSEN)
    {
        Log(LOG_LEVEL_ERROR, "Requested IP is not available");
        // Both conditions are needed to give up: a wait that ends early without a stop request for
        // the manager leads to another try at the address.
        if (StopSignalWait(kAddressRetryMs) && ManagerStopRequested())
            return false;
    }
    g_ulIP = ip;
    return true;
}

}  // namespace

const char* ManagerUsage()
{
    return "usage: AcqHub\n"
           "The cluster manager: the nodes find it by UDP broadcast (port 5556) or at the configured address and\n"
           "connect on TCP port 5555; one remote client (or acqctl) sends its requests there, and it drives all\n"
           "nodes as one cluster. It takes no arguments; -h or --help prints this help, --version the version;\n"
           "any other argument is ignored and named on the standard error.\n"
           "Files under the program-data path ($ACQ_PROGRAM_DATA, else /etc); missing directories are created:\n"
           "  Velt/Config/Server/global.cfg   cluster name, node count, cameras per node, manager address\n"
           "  Velt/Log/Manager/Log.txt        the log, moved to Log.old at 4 MiB\n"
           "  Velt/node_manager_lock          the single-instance lock\n"
           "It runs until a recovery datagram (UDP 5559, codes 1 to 4; acqctl recover manager 1), SIGTERM or\n"
           "SIGINT ends it (a second signal ends it at once).\n"
           "Exit codes: 1 ended, or could not start (unusable program-data directory, configuration not\n"
           "loadable); 10 another instance is running.\n";
}

int ManagerMain()
{
    // Only the character category changes, so number formatting and parsing keep the C locale's
    // decimal point.
    std::setlocale(LC_CTYPE, "en_US.utf8");
    std::printf("AcqHub cluster manager %s\n", "4.2.1");
    // Output to a pipe or file is buffered in full, so without the flush the line could stay
    // unseen while the manager runs.
    std::fflush(stdout);
    // Lock, log and configuration all lie under the program-data path: a path they cannot use ends
    // the start as a configuration that cannot be loaded does.
    if (const char* fault = ConfigLib_ProgramDataPathFault())
    {
        std::printf("%s\n", fault);
        std::fflush(stdout);
        return kExitNormal;
    }
    std::string fault;
    if (!ProgramDataMakeDirectories({"/Velt/Log/Manager", "/Velt/Config/Server"}, &fault))
    {
        std::printf("%s\n", fault.c_str());
        std::fflush(stdout);
        return kExitNormal;
    }
    // The errno left by a failed call picks the exit code, so nothing that may change it can come
    // in between: EWOULDBLOCK gives 10, another error gives 1.
    if (!SingleInstanceEnter())
    {
        // Only a lock that another process holds means another instance.
        if (errno == EWOULDBLOCK)
        {
            std::printf("Another instance is running\n");
            std::fflush(stdout);
            return kExitSecondInstance;
        }
        std::printf("Cannot open the lock file %s: %s\n", g_szLockFileFullPath, std::strerror(errno));
        std::fflush(stdout);
        return kExitNormal;
    }
    // Must come before LoadConfig: it starts the configuration library, and it clears the
    // manager's error entry, which would wipe an error set by the load.
    InitGlobals();
    // A log that cannot be opened is reported, but does not end the start.
    if (!OpenLog("/Velt/Log/Manager/", 1))
    {
        std::printf("Failed to initialize logging subsystem\n");
        std::fflush(stdout);
    }
    // SIGTERM and SIGINT end the manager as a recovery request does.
    if (!StopSignalInstall())
        Log(LOG_LEVEL_ERROR, "Cannot handle stop signals (%d): SIGTERM and SIGINT end the manager at once", errno);

    if (LoadConfig())
    {
        if (!g_bAllowManagerOnThisMachine)
        {
            Log(LOG_LEVEL_ERROR, "Don't run AcqHub on this machine");
        }
        else if (PickBindAddress())
        {
            // Started after PickBindAddress because the echo thread reads g_ulIP, which must be
            // final by then.
            if (!g_EchoDaemon.Init())
            {
                Log(LOG_LEVEL_ERROR, "Failed to start dicovery echo daemon");
            }
            else
            {
                g_Manager.Init();
                g_Manager.MainLoop();
                g_Manager.DeInit();
                g_EchoDaemon.DeInit();
                DeinitGlobals();
            }
        }
    }
    CloseLog();
    SingleInstanceLeave();
    return kExitNormal;
}
