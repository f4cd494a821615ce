#include "Manager/ManagerConfig.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ConfigLib/ConfigLib.h"
#include "LogLib/Log.h"
#include "Manager/ClusterStatus.h"
#include "Manager/ManagerGlobals.h"
#include "Protocol/CtrlCodec.h"
#include "sysport/sysport.h"

namespace
{

constexpr uint32_t kGlobalSettingFirst = 4;
constexpr uint32_t kGlobalSettingLast = 8;

std::string g_GlobalConfigurationFault;

// The library's messages stay in the log, one line each, as when it logs them itself.
void LogMessages(const std::string& messages)
{
    for (size_t start = 0; start < messages.size();)
    {
        size_t end = messages.find('\n', start);
        if (end == std::string::npos)
            end = messages.size();
        Log(LOG_LEVEL_ERROR, "%.*s", int(end - start), messages.c_str() + start);
        start = end + 1;
    }
}

void AddLine(std::string* text, const std::string& line)
{
    if (!text || line.empty())
        return;
    if (!text->empty())
        *text += '\n';
    *text += line;
}

// Why a judged text is refused: the library's messages, then the sentence saying what of it.
void Refuse(std::string* reason, const std::string& messages, const std::string& sentence)
{
    Log(LOG_LEVEL_ERROR, "%s", sentence.c_str());
    AddLine(reason, messages);
    AddLine(reason, sentence);
}

// Takes a loaded global configuration: the machine check, the manager's copy, log level, topology,
// cluster status, and what is wrong with it.
void TakeConfiguration(const CONFIGURATION__GLOBAL& global, const GLOBAL_CONFIGURATION_VERDICT& verdict)
{
    // A recorder other than node 1 does not host the manager; a machine without local.cfg may.
    g_bAllowManagerOnThisMachine = true;
    CONFIGURATION__LOCAL local;
    if (ConfigLib_Load_Local_Text(nullptr, &global, &local, nullptr))
        g_bAllowManagerOnThisMachine = local.NodeID == 0 || local.NodeID == 1;
    ApplyGlobalConfiguration(global);

    g_GlobalConfigurationFault.clear();
    if (!verdict.Usable())
    {
        // Taken all the same: the client can then reach the manager and push a sound configuration.
        g_GlobalConfigurationFault = verdict.Reason(false);
    }
    g_ClusterStatus.SetErrorEntry(0, g_GlobalConfigurationFault.empty() ? ERROR_CODE__NONE : ERROR_CODE__CONFIG_FAILURE,
                                  g_GlobalConfigurationFault.c_str());
}

// Loads `text` (global.cfg when null) and takes it.
bool Load(const char* text)
{
    CONFIGURATION__GLOBAL global;
    const GLOBAL_CONFIGURATION_VERDICT verdict = JudgeGlobalConfiguration(text, &global);
    LogMessages(verdict.messages);
    if (!verdict.result)
    {
        SetManagerError(ERROR_CODE__REQUEST_FAILED, "Failed to load global configuration");
        return false;
    }
    if (!verdict.Usable())
        Log(LOG_LEVEL_ERROR, "%s: the nodes will not start with it", verdict.Sentence(false));
    TakeConfiguration(global, verdict);
    return true;
}

// Each node's local text of a text push, judged against the global configuration it would be loaded
// with, by the node's own rule: its one NodeID is the node's, and it loads without warnings. A node
// takes the last entry of its NodeID; nodes the push does not reach are not judged.
bool LocalTextsUsable(const char* body, uint32_t size, const CONFIGURATION__GLOBAL& global, std::string* reason)
{
    CtrlConfigPushText push;
    // A body the nodes cannot read is refused by each of them, with their reason.
    if (CtrlDecodeConfigPushText(body, size, &push) != CTRL_DECODE__OK)
        return true;
    std::map<uint32_t, const std::string*> texts;
    for (const auto& [node, text] : push.localTexts)
    {
        // A text no node of the cluster would take is the client's mistake: refused, not dropped.
        if (node < 1 || node > global.NodeCount || node > 64)
        {
            Refuse(reason, "",
                   "Supplied local config for node " + std::to_string(node) + ": the cluster has nodes 1 to " +
                       std::to_string(global.NodeCount));
            return false;
        }
        if (!((global.NodesOffline >> (node - 1)) & 1))
            texts[node] = &text;
    }
    for (const auto& [node, text] : texts)
    {
        if (text->empty())
            continue;  // no local text: the node keeps its file
        const std::string which = "Supplied local config for node " + std::to_string(node);
        CONFIG_TEXT_VALUES values;
        if (!ConfigLib_Scan_Text(text->c_str(), true, &values) || values.nodeIDs.size() != 1 ||
            values.nodeIDs[0] != node)
        {
            Refuse(reason, "", which + " doesn't have matching NodeID");
            return false;
        }
        CONFIGURATION__LOCAL local;
        std::string messages;
        const unsigned result = ConfigLib_Load_Local_Text(text->c_str(), &global, &local, &messages);
        LogMessages(messages);
        if (!ConfigLib_Result_Usable(result))
        {
            Refuse(reason, messages, which + (result ? " is incorrect" : " cannot be loaded"));
            return false;
        }
    }
    return true;
}

std::string GlobalFilePath()
{
    char location[CONFIG_LOCATION_SIZE];
    ConfigFile_Utils_GetConfigFileLocation(location);
    return std::string(location) + "global.cfg";
}

// A pushed text stored; a stored file that the manager would not take as usable is put back at once.
bool StoreAndReload(const std::function<bool()>& store, std::string* reason)
{
    std::string previous, unread;
    const bool kept = ReadGlobalConfigurationFile(&previous, &unread);
    if (!store())
        return false;
    CONFIGURATION__GLOBAL global;
    const GLOBAL_CONFIGURATION_VERDICT verdict = JudgeGlobalConfiguration(nullptr, &global);
    LogMessages(verdict.messages);
    if (verdict.Usable())
    {
        TakeConfiguration(global, verdict);
        return true;
    }
    Refuse(reason, verdict.messages, verdict.Sentence(true));
    if (kept)
        RestoreGlobalConfiguration(previous, reason);
    return false;
}

}  // namespace

bool GLOBAL_CONFIGURATION_VERDICT::Usable() const
{
    return ConfigLib_Result_Usable(result);
}

const char* GLOBAL_CONFIGURATION_VERDICT::Sentence(bool supplied) const
{
    if (result == 0)
        return supplied ? "Supplied global config cannot be loaded" : "Current global config cannot be loaded";
    return supplied ? "Supplied global config is incorrect" : "Current global config is incorrect";
}

std::string GLOBAL_CONFIGURATION_VERDICT::Reason(bool supplied) const
{
    return messages.empty() ? Sentence(supplied) : messages + "\n" + Sentence(supplied);
}

GLOBAL_CONFIGURATION_VERDICT JudgeGlobalConfiguration(const char* text, CONFIGURATION__GLOBAL* record)
{
    GLOBAL_CONFIGURATION_VERDICT verdict;
    verdict.result = ConfigLib_Load_Global_Text(text, record, &verdict.messages);
    return verdict;
}

const std::string& GlobalConfigurationFault()
{
    return g_GlobalConfigurationFault;
}

void ApplyGlobalConfiguration(const CONFIGURATION__GLOBAL& global)
{
    g_ManagerGlobalConfig = global;
    g_LogLevel = LOG_LEVEL(global.LogLevelManager);

    const uint32_t nodeCount =
        global.NodeCount > ClusterTopology::MaxNodes ? ClusterTopology::MaxNodes : global.NodeCount;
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
    return Load(nullptr) ? 1 : 0;
}

bool ReadGlobalConfigurationFile(std::string* text, std::string* reason)
{
    const std::string path = GlobalFilePath();
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    if (!file || !(content << file.rdbuf()) || file.bad())
    {
        AddLine(reason, "Cannot read " + path + " to keep it for an undo (" + std::strerror(errno) + ")");
        return false;
    }
    *text = content.str();
    if (text->find('\0') != std::string::npos)
    {
        AddLine(reason, path + " holds a NUL byte: a push could not give it back to the nodes");
        return false;
    }
    return true;
}

bool RestoreGlobalConfiguration(const std::string& text, std::string* reason)
{
    const bool written = ConfigLib_File_Save_Global(text.c_str()) != 0;
    const int error = errno;
    Load(text.c_str());
    if (!written)
    {
        Refuse(reason, "", "Failed to restore the previous global configuration (" + std::to_string(error) + ")");
        return false;
    }
    Log(LOG_LEVEL_INFO, "Manager: Previous global configuration restored");
    return true;
}

bool NewConfigText(const char* body, uint32_t size, std::string* reason)
{
    // The global text ends at its NUL, or at the end of the body when it has none.
    const size_t length = body ? strnlen(body, size) : 0;
    if (!length)
        return LocalTextsUsable(body, size, g_ManagerGlobalConfig, reason) && Load(nullptr);
    const std::string line = std::string("ClusterName = \"") + g_ClusterTopology->GetClusterName() + "\"";
    if (!memmem(body, length, line.data(), line.size()))
    {
        Refuse(reason, "", "Supplied global config doesn't have matching ClusterName");
        return false;
    }
    const std::string text(body, length);
    // A text the nodes would not start with is kept out of every file.
    CONFIGURATION__GLOBAL checked;
    const GLOBAL_CONFIGURATION_VERDICT verdict = JudgeGlobalConfiguration(text.c_str(), &checked);
    LogMessages(verdict.messages);
    if (!verdict.Usable())
    {
        Refuse(reason, verdict.messages, verdict.Sentence(true));
        return false;
    }
    if (!LocalTextsUsable(body, size, checked, reason))
        return false;
    return StoreAndReload(
        [&] {
            if (ConfigLib_File_Save_Global(text.c_str()))
                return true;
            Refuse(reason, "", "Failed to save global configuration (" + std::to_string(errno) + ")");
            return false;
        },
        reason);
}

bool NewConfigBin(const char* body, uint32_t size, std::string* reason)
{
    CONFIGURATION__GLOBAL copy = g_ManagerGlobalConfig;
    std::memset(copy.DeviceCount, 0, sizeof(copy.DeviceCount));
    const uint32_t nodeCount = ManagerNodeCount();
    auto refuse = [&](const std::string& sentence) {
        Refuse(reason, "", sentence);
        return false;
    };

    CTRL_PACKET__CONFIG_PUSH__BIN push{};
    if (!body || size < sizeof(push) + sizeof(CTRL_PACKET__CONFIG_PUSH__BIN_GROUP) ||
        (std::memcpy(&push, body, sizeof(push)), push.groupCount == 0))
        return refuse("Incorrect incoming config structure");
    uint64_t offset = sizeof(push);
    int64_t lastNode = -1;
    for (uint32_t group = 0; group < push.groupCount; group++)
    {
        CTRL_PACKET__CONFIG_PUSH__BIN_GROUP head;
        if (size - offset < sizeof(head))
            break;
        std::memcpy(&head, body + offset, sizeof(head));
        offset += sizeof(head);
        if (head.nodeId != group || head.nodeId > nodeCount)
            return refuse("Invalid NodeID in config data (" + std::to_string(head.nodeId) + ")");
        for (uint32_t i = 0; i < head.count && size - offset >= sizeof(DEVICE_PARAMETER__SETTING); i++)
        {
            DEVICE_PARAMETER__SETTING setting;
            std::memcpy(&setting, body + offset, sizeof(setting));
            offset += sizeof(setting);
            uint32_t id;
            uint64_t value;
            std::memcpy(&id, &setting, sizeof(id));
            std::memcpy(&value, reinterpret_cast<const char*>(&setting) + sizeof(id), sizeof(value));
            const uint32_t kind = (id >> 16) & 0xFF, make = (id >> 8) & 0xFF, index = id & 0xFF;
            char hex[16];
            std::snprintf(hex, sizeof(hex), "%x", id);
            if (group == 0)
            {
                if ((id & 0x00FFFF00) || index < kGlobalSettingFirst || index > kGlobalSettingLast)
                    return refuse(std::string("Unknown parameter in global config data (") + hex + ")");
                switch (index)
                {
                case 4: copy.ShowAllParameters = value != 0; break;
                case 5: copy.AllowFailedDevices = value != 0; break;
                case 6: copy.AllowFailedNodes = value != 0; break;
                case 7: copy.NodesOffline = value; break;
                case 8: copy.LoadLastUsedConfiguration = value != 0; break;
                }
                continue;
            }
            if (kind == 0 && (make == 0 || index != 0))
                return refuse(std::string("Unknown parameter in config data (") + hex + ")");
            if (kind != 0 && make != 0 && index == 0)
            {
                // A device entry: one device of its type on this node.
                const uint32_t type = id >> 28;
                if (type >= CAPTURE_DEVICE_TYPE__COUNT)
                    return refuse("Invalid Device Info in config data (" + std::to_string(type) + ")");
                if (copy.DeviceCount[type][0] >= CONFIG_MAX_DEVICES)
                {
                    // The configuration library would refuse the stored file at the next load.
                    return refuse(std::string("Too many ") + g_DeviceTypeName_built_in[type][3] +
                                  " in config data (more than " + std::to_string(CONFIG_MAX_DEVICES) + ")");
                }
                copy.DeviceCount[type][head.nodeId]++;
                copy.DeviceCount[type][0]++;
            }
        }
        lastNode = head.nodeId;
    }
    if (lastNode < 0 || uint64_t(lastNode) != nodeCount)
        return refuse("Incorrect incoming config structure: a setting push holds a group for every node, in "
                      "order: 0 (the cluster) and 1 to " +
                      std::to_string(nodeCount) + " (each with all of its devices)");
    return StoreAndReload(
        [&] {
            if (ConfigLib_Save_Global(&copy))
                return true;
            return refuse("Failed to save global configuration (" + std::to_string(errno) + ")");
        },
        reason);
}
