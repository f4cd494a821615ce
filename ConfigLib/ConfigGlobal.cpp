// global.cfg: cluster-wide settings, and the raw text writes of a client's configuration push.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ConfigLibInternal.h"
#include "ConfigLineReader.h"
#include "ConfigLineScanner.h"
#include "LogLib/Log.h"

using namespace ConfigLib;

// The process-wide record that ConfigLib_Load_Global refills. The pointer handed out below stays
// the same across reloads, while the content behind it changes.
CONFIGURATION__GLOBAL g_GlobalConfig;

CONFIGURATION__GLOBAL* ConfigFile_GetStructPtr_Global()
{
    return &g_GlobalConfig;
}

namespace
{

// Reads a comma-separated list of numbers from 1 to 64 that starts at the scanner. Valid numbers
// are handed to mark; others are logged with the message format and skipped. The list ends at the
// line end or at the first item that is not a number.
template <typename Mark>
unsigned ScanNumberList(ConfigLineScanner& scanner, const char* invalidFormat, Mark mark)
{
    // An invalid number lowers the result but does not end the list: "1,70,3" marks 1 and 3, logs
    // 70 and returns RESULT_WARNING. An empty list is valid.
    unsigned result = RESULT_VALID;
    uint32_t number;
    while (scanner.Unsigned(number))
    {
        if (number >= 1 && number <= CONFIG_MAX_NODES)
            mark(number);
        else
        {
            LogProblem(invalidFormat, number);
            result = RESULT_WARNING;
        }
        // After a trailing comma the next Unsigned finds no number, which ends the loop without a
        // message.
        if (!scanner.Literal(","))
            break;
    }
    return result;
}

// True when the line begins with the key and a number follows; what comes after the number is not
// examined. On false the caller goes on to try its other keys.
bool ScanDecimalKey(const char* line, const char* key, uint32_t& value)
{
    ConfigLineScanner scanner(line);
    return scanner.Literal(key) && scanner.Unsigned(value);
}

// Tries the plural word of each device type in turn, with a fresh scanner because a failed attempt
// may have moved the old one. For example "camerasconnectedtonode3=12" stores 12 at index 3 of the
// camera counts. A rejected line gives only a warning, so the rest of the file still counts.
unsigned ApplyDeviceCountLine(CONFIGURATION__GLOBAL& global, const char* line)
{
    for (uint32_t type = 0; type < CAPTURE_DEVICE_TYPE__COUNT; ++type)
    {
        ConfigLineScanner scanner(line);
        uint32_t node, count;
        if (!scanner.Literal(DeviceTypeWord(type, DEVICE_TYPE_WORD__PLURAL_LOWER)) ||
            !scanner.Literal("connectedtonode") || !scanner.Unsigned(node) || !scanner.Literal("=") ||
            !scanner.Unsigned(count))
            continue;
        const char* word = DeviceTypeWord(type, DEVICE_TYPE_WORD__PLURAL);
        // The node number below is checked against NodeCount, so that key has to come earlier in
        // the file. Zero stands for not yet defined.
        if (global.NodeCount == 0)
        {
            LogProblem("Config: 'NodeCount' should be defined before '%sConnectedToNode%u'", word, node);
            return RESULT_WARNING;
        }
        if (count > CONFIG_MAX_DEVICES)
        {
            LogProblem("Config: '%sConnectedToNode' is too big", word);
            return RESULT_WARNING;
        }
        // Index 0 is refused because ComputeDeviceIDs keeps the cluster total there.
        if (node == 0 || node > global.NodeCount)
        {
            LogProblem("Config: '%sConnectedToNode' refers to incorrect node", word);
            return RESULT_WARNING;
        }
        // A later line for the same type and node replaces the earlier count.
        global.DeviceCount[type][node] = count;
        return RESULT_VALID;
    }
    return RESULT_VALID;
}

// Applies one normalised line of global.cfg; lines matching no key are ignored.
unsigned ApplyGlobalLine(CONFIGURATION__GLOBAL& global, const char* line)
{
    uint32_t value;
    if (ScanDecimalKey(line, "nodecount=", value))
    {
        // Device count lines may already have been checked against the first value, so a second
        // definition fails the whole load instead of replacing it.
        if (global.NodeCount != 0)
        {
            LogProblem("Config: Miltiple definitions of tag 'NodeCount'");
            return RESULT_FAILED;
        }
        // This bound keeps later loops over the nodes inside the per-node arrays and the 64-bit
        // offline mask.
        if (value > CONFIG_MAX_NODES)
        {
            LogProblem("Config: 'NodeCount' is too big");
            return RESULT_FAILED;
        }
        global.NodeCount = value;
        return RESULT_VALID;
    }

    ConfigLineScanner scanner(line);
    // Node n becomes bit n - 1, so node 1 is bit 0 and node 64 is bit 63, which is why the shifted
    // one must be 64 bits wide. Several such lines add up, as bits are only ever set.
    if (scanner.Literal("nodesoffline="))
        return ScanNumberList(scanner, "Config: Invalid node  number in offline list (%u)",
                              [&](uint32_t node) { global.NodesOffline |= 1ull << (node - 1); });

    // Each further key starts again from the beginning of the line, whatever the previous attempt
    // consumed.
    scanner = ConfigLineScanner(line);
    if (scanner.Literal("managermachineip="))
    {
        uint32_t numbers[8] = {};
        bool outOfRange = false;
        uint32_t count = ScanAddressPair(scanner, numbers, outOfRange);
        // Four numbers make one address and eight make two; with 5 to 7 only the first address is
        // stored. With fewer than four, nothing is stored and the line falls through the remaining
        // keys, ending as an ignored one.
        if (count >= 4)
        {
            // A number above 255 would silently turn into another address.
            if (outOfRange)
            {
                LogProblem("Config: Invalid 'ManagerMachineIP' (%s): a number is above 255, value ignored",
                           line + strlen("managermachineip="));
                return RESULT_WARNING;
            }
            global.ManagerMachineIP[0] = PackAddress(numbers);
            if (count == 8)
                global.ManagerMachineIP[1] = PackAddress(numbers + 4);
            return RESULT_VALID;
        }
    }

    std::string text;
    scanner = ConfigLineScanner(line);
    if (scanner.Literal("clustername=") && scanner.Text(text, false))
    {
        // A name that is too long is cut to fit, unlike the storage path below, which is refused.
        CopyCut(global.ClusterName, sizeof(global.ClusterName), text);
        return RESULT_VALID;
    }

    scanner = ConfigLineScanner(line);
    if (scanner.Literal("generalstoragepath=") && scanner.Text(text, false))
    {
        // A path that does not fit with its separator would name another directory: refuse it.
        if (!StorePathWithSeparator(global.GeneralStoragePath, text))
        {
            LogProblem("Config: 'GeneralStoragePath' is too long (%zu characters), value ignored", text.size());
            return RESULT_WARNING;
        }
        return RESULT_VALID;
    }

    if (ScanDecimalKey(line, "loglevelnode=", value))
    {
        global.LogLevelNode = value;
        return RESULT_VALID;
    }
    if (ScanDecimalKey(line, "loglevelmanager=", value))
    {
        global.LogLevelManager = value;
        return RESULT_VALID;
    }
    if (ScanDecimalKey(line, "showallparameters=", value))
    {
        // Any nonzero number switches the option on: 2 is read as true and comes back as 1 when
        // the record is saved. The other switches below work alike.
        global.ShowAllParameters = value != 0;
        return RESULT_VALID;
    }
    if (ScanDecimalKey(line, "allowfaileddevices=", value))
    {
        global.AllowFailedDevices = value != 0;
        return RESULT_VALID;
    }
    if (ScanDecimalKey(line, "allowfailednodes=", value))
    {
        global.AllowFailedNodes = value != 0;
        return RESULT_VALID;
    }
    if (ScanDecimalKey(line, "loadlastusedconfiguration=", value))
    {
        global.LoadLastUsedConfiguration = value != 0;
        return RESULT_VALID;
    }

    // Device count keys come last because their names contain a node number and cannot be compared
    // as fixed text. A line that matches none of them either returns RESULT_VALID.
    return ApplyDeviceCountLine(global, line);
}

// Totals and first device IDs per type; false (record cleared) when a type has more devices
// in the cluster than the system can address.
bool ComputeDeviceIDs(CONFIGURATION__GLOBAL& global)
{
    for (uint32_t type = 0; type < CAPTURE_DEVICE_TYPE__COUNT; ++type)
    {
        uint32_t total = 0;
        // The loop may run past NodeCount: ApplyDeviceCountLine accepts no count for those nodes,
        // so they add zero.
        for (uint32_t node = 1; node <= CONFIG_MAX_NODES; ++node)
            total += global.DeviceCount[type][node];
        if (total > CONFIG_MAX_DEVICES)
        {
            global = CONFIGURATION__GLOBAL{};
            LogProblem("Config: Max %s per node is %u", DeviceTypeWord(type, DEVICE_TYPE_WORD__PLURAL_LOWER),
                       CONFIG_MAX_DEVICES);
            return false;
        }
        global.DeviceCount[type][0] = total;
        // IDs start at 1 and run on from node to node without gaps. Counts of 4, 0 and 3 give
        // first IDs 1, 5 and 5 and a total of 7. A node without devices shares its first ID with
        // the next node, so the ID means something only together with the count.
        global.FirstDeviceID[type][1] = 1;
        // Stopping one short of NodeCount keeps node + 1 within the cluster; entries for nodes
        // beyond it stay 0.
        for (uint32_t node = 1; node < global.NodeCount; ++node)
            global.FirstDeviceID[type][node + 1] = global.FirstDeviceID[type][node] + global.DeviceCount[type][node];
    }
    return true;
}

// The keys ApplyGlobalLine reads.
std::vector<CONFIG_KEY> GlobalKeys()
{
    // Keep this list in step with ApplyGlobalLine: a key handled there but absent here would be
    // passed to NoteUnknownKey without its entry. The flag is true only for the keys that continue
    // with a node number.
    std::vector<CONFIG_KEY> keys = {
        {"nodecount", false},
        {"nodesoffline", false},
        {"managermachineip", false},
        {"clustername", false},
        {"generalstoragepath", false},
        {"loglevelnode", false},
        {"loglevelmanager", false},
        {"showallparameters", false},
        {"allowfaileddevices", false},
        {"allowfailednodes", false},
        {"loadlastusedconfiguration", false},
    };
    for (uint32_t type = 0; type < CAPTURE_DEVICE_TYPE__COUNT; ++type)
        keys.push_back({std::string(DeviceTypeWord(type, DEVICE_TYPE_WORD__PLURAL_LOWER)) + "connectedtonode", true});
    return keys;
}

unsigned SaveRawText(const std::string& target, const std::string& temporary, const char* text)
{
    // Null must be refused before strlen reads it; errno then tells the caller why it got 0.
    if (!text)
    {
        errno = EINVAL;
        return 0;
    }
    return SaveConfigText(target, temporary, text, strlen(text));
}

}  // namespace

// Fills the record from any open reader, so it is not tied to the global instance. The lines are
// applied first, then the mandatory tags are checked, and the device IDs are derived last because
// they need every count and the final NodeCount.
unsigned ConfigLib::LoadGlobalLines(ConfigLineReader& reader, const std::string& name, CONFIGURATION__GLOBAL& global)
{
    global = CONFIGURATION__GLOBAL{};
    unsigned result = RESULT_VALID;
    const std::vector<CONFIG_KEY> keys = GlobalKeys();
    auto applyLine = [&](const char* line) {
        NoteUnknownKey(line, name, reader.LineNumber(), keys.data(), keys.size());
        // The minimum keeps the worst outcome so far, which relies on the result codes rising from
        // failed through warning to valid.
        result = std::min(result, ApplyGlobalLine(global, line));
        // A line with a warning still returns true; only a failed one returns false.
        return result != RESULT_FAILED;
    };
    if (!ReadConfigLines(reader, name, GLOBAL_LINE_MAX, applyLine, [&] { result = std::min(result, RESULT_WARNING); }))
        return RESULT_FAILED;

    // Both tags are checked before giving up, so a single load logs everything that is missing.
    bool complete = true;
    if (global.ClusterName[0] == 0)
    {
        LogProblem("Config: 'ClusterName' is not defined");
        complete = false;
    }
    if (global.NodeCount == 0)
    {
        LogProblem("Config: 'NodeCount' is not defined");
        complete = false;
    }
    if (!complete || !ComputeDeviceIDs(global))
        return RESULT_FAILED;
    return result;
}

unsigned ConfigLib_Load_Global()
{
    CONFIGURATION__GLOBAL& global = g_GlobalConfig;
    // Cleared before the directory and the file are looked up, so that a load failing at either
    // step does not leave the previous settings in force.
    global = CONFIGURATION__GLOBAL{};
    std::string path;
    if (!ConfigDirectory(path))
        return RESULT_FAILED;
    path += "global.cfg";
    ConfigLineReader reader(path, GLOBAL_LINE_MAX);
    if (!reader.IsOpen())
    {
        LogProblem("Config: Cannot open config file '%s' (%u)", path.c_str(),
                   static_cast<unsigned>(reader.OpenError()));
        return RESULT_FAILED;
    }
    return LoadGlobalLines(reader, path, global);
}

// Writes the record in the syntax that ApplyGlobalLine reads back. All checks come before the text
// is cleared, so a refused record leaves the caller's string as it was.
bool ConfigLib::FormatGlobalFile(const CONFIGURATION__GLOBAL& record, std::string& text)
{
    // The loops below index the count arrays and shift the offline mask by node number, so a
    // larger value must not reach them.
    if (record.NodeCount > CONFIG_MAX_NODES)
    {
        LogProblem("Config: Cannot save global config: 'NodeCount' is too big (%u)", record.NodeCount);
        errno = EINVAL;
        return false;
    }
    if (!CheckQuotedValue("'ClusterName'", record.ClusterName, sizeof(record.ClusterName), true) ||
        !CheckQuotedValue("'GeneralStoragePath'", record.GeneralStoragePath, sizeof(record.GeneralStoragePath), true))
        return false;

    text.clear();
    AppendFormat(text, "ClusterName = \"%s\"\n\n", record.ClusterName);
    // NodeCount has to precede the device counts, because the loader rejects a count line while
    // NodeCount is still zero.
    AppendFormat(text, "NodeCount = %u\n\n", record.NodeCount);
    bool first = true;
    for (uint32_t node = 1; node <= record.NodeCount; ++node)
    {
        if (record.NodesOffline & (1ull << (node - 1)))
        {
            // The first node found brings the key and later ones a comma: mask 5 in a cluster of
            // three nodes gives "NodesOffline = 1, 3".
            AppendFormat(text, first ? "NodesOffline = %u" : ", %u", node);
            first = false;
        }
    }
    if (record.NodesOffline != 0)
        text += "\n\n";
    // The total at index 0 is not written; loading computes it again from the node counts.
    for (uint32_t node = 1; node <= record.NodeCount; ++node)
        AppendFormat(text, "CamerasConnectedToNode%u = %u\n", node,
                     record.DeviceCount[CAPTURE_DEVICE_TYPE__CAMERA][node]);
    // Sensor counts are written whenever the cluster has any, so that a save keeps them.
    bool anySensors = false;
    for (uint32_t node = 1; node <= record.NodeCount; ++node)
        anySensors = anySensors || record.DeviceCount[CAPTURE_DEVICE_TYPE__SENSOR][node] != 0;
    if (anySensors)
    {
        for (uint32_t node = 1; node <= record.NodeCount; ++node)
            AppendFormat(text, "SensorsConnectedToNode%u = %u\n", node,
                         record.DeviceCount[CAPTURE_DEVICE_TYPE__SENSOR][node]);
    }
    text += "\n";
    text += "ManagerMachineIP = ";
    AppendAddress(text, record.ManagerMachineIP[0]);
    // Zero means no second address. Leaving it out reads back the same, since the loader starts
    // from a cleared record.
    if (record.ManagerMachineIP[1] != 0)
    {
        text += ", ";
        AppendAddress(text, record.ManagerMachineIP[1]);
    }
    text += "\n\n";
    AppendFormat(text, "GeneralStoragePath = \"%s\"\n\n", record.GeneralStoragePath);
    AppendFormat(text, "LogLevelNode = %u\n\n", record.LogLevelNode);
    AppendFormat(text, "LogLevelManager = %u\n\n", record.LogLevelManager);
    AppendFormat(text, "ShowAllParameters = %u\n\n", record.ShowAllParameters ? 1u : 0u);
    AppendFormat(text, "AllowFailedDevices = %u\n\n", record.AllowFailedDevices ? 1u : 0u);
    AppendFormat(text, "AllowFailedNodes = %u\n\n", record.AllowFailedNodes ? 1u : 0u);
    AppendFormat(text, "LoadLastUsedConfiguration = %u\n\n", record.LoadLastUsedConfiguration ? 1u : 0u);

    return true;
}

unsigned ConfigLib_Save_Global(const CONFIGURATION__GLOBAL* record)
{
    if (g_uiConfigIdx > 1)
        return 1;  // only instance index 0 owns global.cfg
    if (!record)
    {
        errno = EINVAL;
        return 0;
    }
    std::string text;
    // The whole text is built in memory first, so a record that is refused touches no file.
    if (!FormatGlobalFile(*record, text))
        return 0;
    std::string directory;
    if (!ConfigDirectory(directory))
        return 0;
    // The temporary name ends in ".temp", which keeps it apart from the ".tmp" files that
    // ConfigLib_File_Save_Global uses for the same target.
    return SaveRawText(directory + "global.cfg", directory + "global.cfg.temp", text.c_str());
}

unsigned ConfigLib_File_Save_Global(const char* text)
{
    // Every instance on the machine writes the pushed text; each through a temporary file of
    // its own, so that two instances saving at once cannot mix their writes.
    std::string directory;
    if (!ConfigDirectory(directory))
        return 0;
    return SaveRawText(directory + "global.cfg", directory + "global.cfg.tmp" + InstanceSuffix(), text);
}

unsigned ConfigLib_File_Save_Local(const char* text)
{
    std::string directory;
    if (!ConfigDirectory(directory))
        return 0;
    // Here the instance suffix is part of the file name itself, so the temporary name built from
    // it needs no further suffix.
    std::string name = "local" + InstanceSuffix() + ".cfg";
    return SaveRawText(directory + name, directory + name + ".tmp", text);
}
