// The cluster the manager's tests configure: its global configuration applied as a push would, the
// cluster status and the manager's error made fresh.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "Manager/ClusterStatus.h"
#include "Manager/ManagerConfig.h"
#include "Manager/ManagerGlobals.h"

namespace mgrtest
{

// A cluster of `cameras.size()` nodes with these camera counts, all marked online unless `offline`,
// none connected.
inline void ApplyTestCluster(const std::vector<uint32_t>& cameras, uint64_t offline, const char* name)
{
    CONFIGURATION__GLOBAL global{};
    std::strncpy(global.ClusterName, name, sizeof(global.ClusterName) - 1);
    global.NodeCount = uint32_t(cameras.size());
    for (size_t n = 0; n < cameras.size(); n++)
    {
        global.DeviceCount[0][n + 1] = cameras[n];
        global.DeviceCount[0][0] += cameras[n];
    }
    global.NodesOffline = offline;
    global.LogLevelManager = 0;
    ApplyGlobalConfiguration(global);
    g_ClusterStatus.state = OFFLINE;
    g_ullConnectedNodesMask = 0;
    ClearManagerError();
}

}  // namespace mgrtest
