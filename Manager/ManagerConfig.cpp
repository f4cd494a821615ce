#include "Manager/ManagerConfig.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ConfigLib/ConfigLib.h"
#include "LogLib/Log.h"
#include "Manager/ClusterStatus.h"
#include "Manager/ManagerGlobals.h"
#include "sysport/sysport.h"

namespace {

constexpr uint32_t kGlobalSettingFirst = 4;
constexpr uint32_t kGlobalSettingLast = 8;

// Steps after the global file was loaded by the library: the manager's copy, the machine check,
// log level, topology and cluster status.
void TakeLoadedConfiguration()
{
    const CONFIGURATION__GLOBAL global = *ConfigFile_GetStructPtr_Global();
    // A recorder other than node 1 does not host the manager; a machine without local.cfg may.
    g_bAllowManagerOnThisMachine = true;
    if (ConfigLib_Load_Local()) {
        const uint32_t nodeId = ConfigFile_GetStructPtr_Local()->NodeID;
        g_bAllowManagerOnThisMachine = nodeId == 0 || nodeId == 1;
    }
    ApplyGlobalConfiguration(global);
}

bool Reload()
{
    if (!ConfigLib_Load_Global()) {
        SetManagerError(ERROR_CODE__REQUEST_FAILED, "Failed to load global configuration");
        return false;
    }
    TakeLoadedConfiguration();
    return true;
}

}  // namespace

void ApplyGlobalConfiguration(const CONFIGURATION__GLOBAL& global)
{
    g_ManagerGlobalConfig = global;
    g_LogLevel = LOG_LEVEL(global.LogLevelManager);

    const uint32_t nodeCount = global.NodeCount > ClusterTopology::MaxNodes ? ClusterTopology::MaxNodes : global.NodeCount;
    auto topology = std::make_unique<ClusterTopology>(nodeCount, global.ClusterName, 2);
    for (uint32_t type = 0; type < CAPTURE_DEVICE_TYPE__COUNT; type++)
        for (uint32_t node = 1; node <= nodeCount; node++)
            topology->SetDeviceCount(type, node, global.DeviceCount[type][node]);
    std::vector<uint32_t> totals;
    for (uint32_t type = 0; type < uint32_t(topology->GetDeviceTypeCount()); type++)
        totals.push_back(topology->GetDeviceCount(type, 0));
    PublishClusterTopology(std::move(topology));
    Log(LOG_LEVEL_INFO, "Configuration loaded");

    g_ClusterStatus.Resize(nodeCount, totals);
    Log(LOG_LEVEL_ALWAYS, "Cluster name: '%s'", global.ClusterName);
    Log(LOG_LEVEL_ALWAYS, "Number of recorders: %u", nodeCount);
}

unsigned LoadConfig()
{
    return Reload() ? 1 : 0;
}

bool NewConfigText(const char* body, uint32_t size)
{
    // The global text ends at its NUL, or at the end of the body when it has none.
    const size_t length = body ? strnlen(body, size) : 0;
    if (length) {
        const std::string line = std::string("ClusterName = \"") + g_ClusterTopology->GetClusterName() + "\"";
        if (!memmem(body, length, line.data(), line.size())) {
            Log(LOG_LEVEL_ERROR, "Supplied global config doesn't have matching ClusterName");
            return false;
        }
        const std::string text(body, length);
        // A text the library would not load as written would leave a global.cfg that a node of this
        // machine would not start with: it is loaded in memory first and judged by the nodes' rule
        // (messages to the log).
        CONFIGURATION__GLOBAL checked;
        const unsigned result = ConfigLib_Load_Global_Text(text.c_str(), &checked, nullptr);
        if (!ConfigLib_Result_Usable(result)) {
            Log(LOG_LEVEL_ERROR, result ? "Supplied global config is incorrect" : "Supplied global config cannot be loaded");
            return false;
        }
        if (!ConfigLib_File_Save_Global(text.c_str())) {
            Log(LOG_LEVEL_ERROR, "Failed to save global configuration");
            return false;
        }
    }
    return Reload();
}

bool NewConfigBin(const char* body, uint32_t size)
{
    CONFIGURATION__GLOBAL copy = g_ManagerGlobalConfig;
    std::memset(copy.DeviceCount, 0, sizeof(copy.DeviceCount));
    const uint32_t nodeCount = ManagerNodeCount();

    uint32_t groupCount = 0;
    if (!body || size < 8 || (std::memcpy(&groupCount, body, 4), groupCount == 0)) {
        Log(LOG_LEVEL_ERROR, "Incorrect incoming config structure");
        return false;
    }
    uint64_t offset = 4;
    int64_t lastNode = -1;
    for (uint32_t group = 0; group < groupCount; group++) {
        CTRL_PACKET__CONFIG_PUSH__BIN_GROUP head;
        if (size - offset < sizeof(head)) break;
        std::memcpy(&head, body + offset, sizeof(head));
        offset += sizeof(head);
        if (head.nodeId != group || head.nodeId > nodeCount) {
            Log(LOG_LEVEL_ERROR, "Invalid NodeID in config data (%u)", head.nodeId);
            return false;
        }
        for (uint32_t i = 0; i < head.count && size - offset >= sizeof(DEVICE_PARAMETER__SETTING); i++) {
            DEVICE_PARAMETER__SETTING setting;
            std::memcpy(&setting, body + offset, sizeof(setting));
            offset += sizeof(setting);
            uint32_t id;
            uint64_t value;
            std::memcpy(&id, &setting, sizeof(id));
            std::memcpy(&value, reinterpret_cast<const char*>(&setting) + sizeof(id), sizeof(value));
            const uint32_t kind = (id >> 16) & 0xFF, make = (id >> 8) & 0xFF, index = id & 0xFF;
            if (group == 0) {
                if ((id & 0x00FFFF00) || index < kGlobalSettingFirst || index > kGlobalSettingLast) {
                    Log(LOG_LEVEL_ERROR, "Unknown parameter in global config data (%x)", id);
                    return false;
                }
                switch (index) {
                case 4: copy.ShowAllParameters = value != 0; break;
                case 5: copy.AllowFailedDevices = value != 0; break;
                case 6: copy.AllowFailedNodes = value != 0; break;
                case 7: copy.NodesOffline = value; break;
                case 8: copy.LoadLastUsedConfiguration = value != 0; break;
                }
                continue;
            }
            bool valid;
            if (kind == 0) valid = make != 0 && index == 0;
            else valid = true;
            if (!valid) {
                Log(LOG_LEVEL_ERROR, "Unknown parameter in config data (%x)", id);
                return false;
            }
            if (kind != 0 && make != 0 && index == 0) {
                // A device entry: one device of its type on this node.
                const uint32_t type = id >> 28;
                if (type >= CAPTURE_DEVICE_TYPE__COUNT) {
                    Log(LOG_LEVEL_ERROR, "Invalid Device Info in config data (%u)", type);
                    return false;
                }
                if (copy.DeviceCount[type][0] >= CONFIG_MAX_DEVICES) {
                    // The configuration library would refuse the stored file at the next load.
                    Log(LOG_LEVEL_ERROR, "Too many %s in config data (more than %u)", g_DeviceTypeName_built_in[type][3],
                        CONFIG_MAX_DEVICES);
                    return false;
                }
                copy.DeviceCount[type][head.nodeId]++;
                copy.DeviceCount[type][0]++;
            }
        }
        lastNode = head.nodeId;
    }
    if (lastNode < 0 || uint64_t(lastNode) != nodeCount) {
        Log(LOG_LEVEL_ERROR, "Incorrect incoming config structure");
        return false;
    }
    if (!ConfigLib_Save_Global(&copy)) {
        Log(LOG_LEVEL_ERROR, "Failed to save global configuration (%d)", int(errno));
        return false;
    }
    return Reload();
}
