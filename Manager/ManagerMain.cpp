#include "Manager/ManagerMain.h"

#include <clocale>
#include <cstdio>

#include "Common/Socket.h"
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

namespace {

constexpr int kExitNormal = 1;
constexpr int kExitSecondInstance = 10;
constexpr uint32_t kAddressRetryMs = 5000;

}  // namespace

int ManagerMain()
{
    std::setlocale(LC_CTYPE, "en_US.utf8");
    std::printf("AcqHub cluster manager %s\n", "4.2.1");
    std::fflush(stdout);
    // Lock, log and configuration all lie under the program-data path: a path they cannot use ends
    // the start as a configuration that cannot be loaded does.
    if (const char* fault = ConfigLib_ProgramDataPathFault()) {
        std::printf("%s\n", fault);
        std::fflush(stdout);
        return kExitNormal;
    }
    if (!SingleInstanceEnter()) {
        std::printf("Another instance is running\n");
        std::fflush(stdout);
        return kExitSecondInstance;
    }
    InitGlobals();
    if (!OpenLog("/Velt/Log/Manager/", 1)) {
        std::printf("Failed to initialize logging subsystem\n");
        std::fflush(stdout);
    }

    if (LoadConfig()) {
        if (!g_bAllowManagerOnThisMachine) {
            Log(LOG_LEVEL_ERROR, "Don't run AcqHub on this machine");
        } else {
            uint32_t ip;
            while ((ip = Socket::PickAdddress(g_ManagerGlobalConfig.ManagerMachineIP[0],
                                              g_ManagerGlobalConfig.ManagerMachineIP[1])) == MANAGER_IP__NOT_CHOSEN) {
                Log(LOG_LEVEL_ERROR, "Requested IP is not available");
                OS_Sleep(kAddressRetryMs);
            }
            g_ulIP = ip;
            if (!g_EchoDaemon.Init()) {
                Log(LOG_LEVEL_ERROR, "Failed to start dicovery echo daemon");
            } else {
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
