// Config: the setting push. A body of setting IDs from the settings tree (one group per node, group 0
// cluster-wide) becomes a new global.cfg and local.cfg; the running configuration is not touched.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/Config/ConfigSettingID.h"
#include "Node/ErrorReport.h"

using namespace ConfigSetting;

// The new images a push builds, and what its current group still has to apply.
struct ConfigPushWork
{
    // Both images live only in this object until SaveNewConfig() writes them, so a push refused at
    // any earlier step just drops them.
    std::unique_ptr<CONFIGURATION__GLOBAL> global;
    std::unique_ptr<CONFIGURATION__LOCAL> local;
    // The indices point at entries that no flush has reached yet. They stay valid because entries
    // are only appended while the groups are read; the merge that erases some runs after the last
    // group.
    std::vector<uint32_t> pendingEntries;  // indices into the entry list of pendingType
    uint32_t pendingType = 0;
    // Settings wait here until their block ends, since each one goes to every entry the block
    // selected, whichever of the two came first in the body.
    std::vector<DEVICE_PARAMETER__SETTING> pendingSettings;
};

namespace
{

constexpr const char* kIncorrectStructure = "Incorrect incoming config structure";
constexpr const char* kOrphanDeviceSetting = "Incorrect incoming config structure. Orphan capture device setting";

// The field always ends in a zero: at most size - 1 bytes are copied over a cleared field, so a
// longer text is cut. The size must be at least 1, as size - 1 would wrap at 0.
void CopyText(char* field, size_t size, const char* text)
{
    std::memset(field, 0, size);
    std::memcpy(field, text, strnlen(text, size - 1));
}

// The cast checks nothing. Callers either test DeviceType first or take the entry from the camera
// list, where AddSelectedHardware() puts camera objects only.
CONFIGURATION__CAPTURE_HARDWARE__CAMERA* AsCamera(CONFIGURATION__CAPTURE_HARDWARE* entry)
{
    return static_cast<CONFIGURATION__CAPTURE_HARDWARE__CAMERA*>(entry);
}

// A setting value as an unsigned 32-bit field: larger values saturate, so that no bits of a wrong
// value are silently dropped into a valid one.
uint32_t SaturatedU32(const LongDouble& value)
{
    // For example, -5 gives 0, and 4294967296 gives 4294967295, where a plain cast would have
    // given 0.
    const int64_t number = value.AsInt64();
    if (number < 0)
        return 0;
    return number > int64_t(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(number);
}

// The working images: the global one a copy of the current one without device counts, the local
// one only what a push cannot set.
void StartWork(ConfigPushWork& work, const CONFIGURATION__GLOBAL& global, const CONFIGURATION__LOCAL& local)
{
    work.global = std::make_unique<CONFIGURATION__GLOBAL>(global);
    // ApplyNodeGroup() counts the devices again from the body. Counts left over from the current
    // configuration would be added to the new ones and shift the device IDs.
    std::memset(work.global->DeviceCount, 0, sizeof(work.global->DeviceCount));
    // Fields that are not copied below, such as the memory limit, the offline devices and the
    // capture hardware, start from the defaults of the struct, so a push that does not mention
    // them does not carry over their current values.
    work.local = std::make_unique<CONFIGURATION__LOCAL>();
    CONFIGURATION__LOCAL& fresh = *work.local;
    fresh.NodeID = local.NodeID;
    std::memcpy(fresh.IP, local.IP, sizeof(fresh.IP));
    fresh.Options = local.Options;
    std::memcpy(fresh.RecordingStorage, local.RecordingStorage, sizeof(fresh.RecordingStorage));
    fresh.RecordingStorageCount = local.RecordingStorageCount;
    std::memcpy(fresh.StreamPluginName, local.StreamPluginName, sizeof(fresh.StreamPluginName));
    std::memcpy(fresh.CaptureProcessPluginName, local.CaptureProcessPluginName, sizeof(fresh.CaptureProcessPluginName));
    std::memcpy(fresh.PostProcessPluginName, local.PostProcessPluginName, sizeof(fresh.PostProcessPluginName));
}

// Every group header and setting that the counts announce lies in the body, and no group names a
// node beyond the per-node tables. Sizes in 64 bits.
bool BodyIsWhole(const uint8_t* body, uint32_t size)
{
    uint32_t groups = 0;
    if (size < sizeof(groups))
        return false;
    // The body is read through memcpy throughout, so it needs no particular alignment.
    std::memcpy(&groups, body, sizeof(groups));
    if (groups == 0)
        return false;
    uint64_t offset = sizeof(groups);
    // A huge group count cannot make this loop run long: each round needs another header inside
    // the body, so it stops at the latest when the size is used up.
    for (uint32_t g = 0; g < groups; ++g)
    {
        CTRL_PACKET__CONFIG_PUSH__BIN_GROUP head;
        if (offset + sizeof(head) > size)
            return false;
        std::memcpy(&head, body + offset, sizeof(head));
        if (head.nodeId > CONFIG_MAX_NODES)
            return false;
        // The product is taken in 64 bits because a large count could wrap in 32 bits and make a
        // short body look whole.
        offset += sizeof(head) + uint64_t(head.count) * sizeof(DEVICE_PARAMETER__SETTING);
        if (offset > size)
            return false;
    }
    return true;
}

}  // namespace

// Applies the settings of one finished block to the entries that block selected, then empties both
// lists for the next block. An unknown ID refuses the push even when no entry is pending; known
// settings without a pending entry have no effect.
bool Config::ParseCaptureHardwareSettings(std::vector<CONFIGURATION__CAPTURE_HARDWARE*>& entries,
                                          std::vector<uint32_t>& pendingEntries,
                                          std::vector<DEVICE_PARAMETER__SETTING>& pendingSettings)
{
    for (const DEVICE_PARAMETER__SETTING& setting : pendingSettings)
    {
        // The top four bits are left out of the comparison with the setting constants; the message
        // below still shows the full ID.
        const uint32_t id = setting.id & 0x0FFFFFFF;
        // The switch below leans on this range check: its default branch takes whatever is left in
        // the range as PROVIDER_USB. A new constant between SYNC_MODE and PROVIDER_USB needs its
        // own case, or its value would land in ProviderUSB.
        if (id < SYNC_MODE || id > PROVIDER_USB)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Unknown parameter in config data (capture hardware settings, %x)",
                        setting.id);
            pendingEntries.clear();
            pendingSettings.clear();
            return false;
        }
        const LongDouble value = setting.value;
        for (uint32_t index : pendingEntries)
        {
            // Hardware settings change camera entries only.
            if (index >= entries.size() || entries[index]->DeviceType != CAPTURE_DEVICE_TYPE__CAMERA)
                continue;
            CONFIGURATION__CAPTURE_HARDWARE__CAMERA& entry = *AsCamera(entries[index]);
            switch (id)
            {
            case SYNC_MODE: entry.SyncMode = static_cast<uint32_t>(value.AsInt64()); break;
            case MAX_DETECTION_TIME:
            {
                // Seconds; the catalogue's default stays when it is longer.
                const uint32_t seconds = SaturatedU32(value);
                // The field holds milliseconds. 30 seconds become 30000, which a default of 60000
                // would override in the next line. The largest value that still multiplies without
                // overflow is 4294967 seconds; anything above it saturates.
                const uint32_t milliseconds = seconds > UINT32_MAX / 1000 ? UINT32_MAX : seconds * 1000;
                entry.MaxDetectionTime = std::max(milliseconds, entry.MaxDetectionTime);
                break;
            }
            case LINK_SPEED: entry.LinkSpeed = static_cast<uint32_t>(value.AsInt64()); break;
            // Saturation matters here because the value later serves as a table index: an
            // oversized choice stays oversized and is refused by ResolveGenericProviders() instead
            // of wrapping to a valid one.
            case PROVIDER_ETHERNET: entry.ProviderEthernet = SaturatedU32(value); break;
            default: entry.ProviderUSB = SaturatedU32(value); break;
            }
        }
    }
    pendingEntries.clear();
    pendingSettings.clear();
    return true;
}

bool Config::PushNewConfig_Bin(const CTRL_PACKET__CONFIG_PUSH__BIN* body, uint32_t size, uint32_t pushId)
{
    try
    {
        // PushKeepingFiles() supplies the keep callback, which PushSettings() must call after its
        // last check and before it writes a file. The body may be null; PushSettings() refuses it.
        return PushKeepingFiles(pushId, [&](const KeepUndo& keep) {
            return PushSettings(reinterpret_cast<const uint8_t*>(body), size, keep);
        });
    }
    catch (const std::bad_alloc&)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Out of memory in PushNewConfig_Bin()");
        return false;
    }
}

bool Config::PushSettings(const uint8_t* body, uint32_t size, const KeepUndo& keep)
{
    // The images start from the loaded configuration if there is one, otherwise from the
    // structures that the config file functions hand out.
    const CONFIGURATION__GLOBAL* current = m_pGlobal ? m_pGlobal : ConfigFile_GetStructPtr_Global();
    const CONFIGURATION__LOCAL* currentLocal = m_pLocal ? m_pLocal : ConfigFile_GetStructPtr_Local();
    if (!body || !current || !currentLocal || !BodyIsWhole(body, size))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s", kIncorrectStructure);
        return false;
    }
    ConfigPushWork work;
    StartWork(work, *current, *currentLocal);
    const uint32_t thisNode = work.local->NodeID;

    uint32_t groups;
    std::memcpy(&groups, body, sizeof(groups));
    uint64_t offset = sizeof(groups);
    // Groups may come in any order, because device IDs are assigned only after the last one. The
    // groups of other nodes must be read too, as their device counts decide where the IDs of this
    // node begin.
    for (uint32_t g = 0; g < groups; ++g)
    {
        CTRL_PACKET__CONFIG_PUSH__BIN_GROUP head;
        std::memcpy(&head, body + offset, sizeof(head));
        offset += sizeof(head);
        const uint8_t* settings = body + offset;
        offset += uint64_t(head.count) * sizeof(DEVICE_PARAMETER__SETTING);
        // Group 0 must not reach ApplyNodeGroup(), where element 0 of the device counts is the
        // cluster total.
        const bool applied = head.nodeId == 0
                                 ? ApplyGlobalGroup(*work.global, settings, head.count)
                                 : ApplyNodeGroup(work, head.nodeId, head.nodeId == thisNode, settings, head.count);
        if (!applied)
            return false;
    }
    // The order matters: AssignDeviceIDs() merges entries by plugin and producer name, and those
    // of a generic entry are only known once ResolveGenericProviders() has filled them in.
    if (!ResolveGenericProviders(*work.local) || !AssignDeviceIDs(*work.global, *work.local))
        return false;
    // The catalogue offers hardware whose plugin this machine may lack (the list marks it); the
    // local image is judged as it will be written, producer paths included, before either file is.
    AddThirdPartyModulePath(work.local.get());
    // The short circuit keeps the order: the plugins are judged first, then the undo is stored,
    // then the files are written. If keep() fails, nothing is saved.
    return PushedPluginsLoad(*work.global, *work.local, true) && keep() && SaveNewConfig(*work.global, *work.local);
}

// Changes only the fields the group names; the others keep their current values, as the image
// began as a copy. IDs are compared whole here, without the mask the device settings use.
bool Config::ApplyGlobalGroup(CONFIGURATION__GLOBAL& global, const uint8_t* settings, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        DEVICE_PARAMETER__SETTING setting;
        std::memcpy(&setting, settings + uint64_t(i) * sizeof(setting), sizeof(setting));
        const bool flag = setting.value.AsInt64() != 0;
        switch (setting.id)
        {
        case SHOW_ALL_PARAMETERS: global.ShowAllParameters = flag; break;
        case ALLOW_FAILED_DEVICES: global.AllowFailedDevices = flag; break;
        case ALLOW_FAILED_NODES: global.AllowFailedNodes = flag; break;
        case NODES_OFFLINE: global.NodesOffline = static_cast<uint64_t>(setting.value.AsInt64()); break;
        case LOAD_LAST_USED_CONFIGURATION: global.LoadLastUsedConfiguration = flag; break;
        default:
            ReportError(ERROR_CODE__REQUEST_FAILED, "Unknown parameter in global config data (%x)", setting.id);
            return false;
        }
    }
    return true;
}

// Reads one node's group as a sequence of blocks. The parts of an ID decide its role: kind and
// make without index select a device, with index they set one; kind alone ends a block, kind with
// index is a hardware setting; make alone is a recorder setting. Other combinations are skipped.
// For a foreign node only the selections count.
bool Config::ApplyNodeGroup(ConfigPushWork& work, uint32_t node, bool own, const uint8_t* settings, uint32_t count)
{
    CONFIGURATION__GLOBAL& global = *work.global;
    CONFIGURATION__LOCAL& local = *work.local;
    // Uses pendingType as it stands at the call, so it has to run before that changes. In a
    // foreign node's group both lists stay empty and it does nothing.
    auto flush = [&] {
        return ParseCaptureHardwareSettings(local.CaptureHardware[work.pendingType], work.pendingEntries,
                                            work.pendingSettings);
    };
    work.pendingEntries.clear();
    work.pendingSettings.clear();
    bool first = true;
    for (uint32_t i = 0; i < count; ++i)
    {
        DEVICE_PARAMETER__SETTING setting;
        std::memcpy(&setting, settings + uint64_t(i) * sizeof(setting), sizeof(setting));
        const uint32_t id = setting.id;
        const uint32_t type = DeviceType(id);
        if (type >= CAPTURE_DEVICE_TYPE__COUNT)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Invalid Device Info in config data (%u))", type);
            return false;
        }
        // A block ends where the device type changes: its settings go to the entries of its type.
        if (!first && type != work.pendingType && !flush())
            return false;
        first = false;
        work.pendingType = type;

        const uint32_t kind = Kind(id), make = Make(id), index = Index(id);
        if (kind != 0 && make != 0 && index == 0)
        {
            // Every node's group counts its devices: the device IDs of this node follow from them.
            ++global.DeviceCount[type][node];
            // The limit holds for one device type over the whole cluster, not per node. Each
            // selection adds one count here and, for cameras of this node, one camera to the
            // image, which keeps the ID ranges of the nodes apart.
            if (++global.DeviceCount[type][0] > CONFIG_MAX_DEVICES)
            {
                ReportError(ERROR_CODE__REQUEST_FAILED, "%s", kIncorrectStructure);
                return false;
            }
            if (own && !AddSelectedHardware(work, type, kind, make, id))
                return false;
            continue;
        }
        // Selections were handled above; nothing else in a foreign group affects this node. Its
        // settings are therefore not checked for unknown IDs, only for a valid device type.
        if (!own)
            continue;
        if (kind != 0 && make != 0)
        {
            if (!ApplyDeviceSetting(work, type, setting))
                return false;
        }
        else if (kind != 0 && index == 0)
        {
            if (!flush())
                return false;
        }
        else if (kind != 0)
            work.pendingSettings.push_back(setting);
        else if (make != 0 && index == 0)
        {
            if (!ApplyRecorderSetting(local, type, setting))
                return false;
        }
    }
    // No header follows the last block, so its settings are applied here.
    return flush();
}

// Turns a catalogue cell into a new entry at the end of the type's list and marks it pending. Each
// selected camera gets an entry of its own at first; AssignDeviceIDs() joins those that share a
// plugin.
bool Config::AddSelectedHardware(ConfigPushWork& work, uint32_t type, uint32_t kind, uint32_t make, uint32_t id)
{
    // A camera make the catalogue does not know would leave an entry without plugin, which the next
    // load refuses.
    if (kind >= CONFIG_TABLE_HARDWARE_KINDS || make >= CONFIG_TABLE_MAKES ||
        (type == CAPTURE_DEVICE_TYPE__CAMERA && m_ConfigTable[type][kind][make].IsEmpty()))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Unknown parameter (interace/device index) in config data (%u)", id);
        return false;
    }
    const CONFIG_TABLE_ENTRY& cell = m_ConfigTable[type][kind][make];
    std::vector<CONFIGURATION__CAPTURE_HARDWARE*>& entries = work.local->CaptureHardware[type];
    if (type == CAPTURE_DEVICE_TYPE__CAMERA)
    {
        auto entry = std::make_unique<CONFIGURATION__CAPTURE_HARDWARE__CAMERA>();
        CopyText(entry->Name, sizeof(entry->Name), cell.szHardwareName);
        CopyText(entry->PluginName, sizeof(entry->PluginName), cell.szHardwarePlugin);
        CopyText(entry->CTI, sizeof(entry->CTI), cell.szProducer);
        CopyText(entry->Interface, sizeof(entry->Interface), cell.szInterface);
        entry->MaxDMABuffers = cell.uiMaxDMABuffers;
        entry->MaxDetectionTime = cell.uiMaxDetectionTime;
        entry->DeviceOptions = cell.uiDeviceOptions;
        // Kept for ResolveGenericProviders(), which finds the provider by this kind when the
        // plugin name starts with an asterisk.
        entry->HardwareKind = kind;
        auto camera = std::make_unique<CONFIGURATION__CAPTURE_DEVICE__CAMERA>();
        CopyText(camera->Model, sizeof(camera->Model), cell.szMakeName);
        CopyText(camera->PluginName, sizeof(camera->PluginName), cell.szCameraPlugin);
        // The lists hold raw pointers, so release() hands the object over to the list.
        entry->Cameras.push_back(camera.release());
        entries.push_back(entry.release());
    }
    else
    {
        auto entry = std::make_unique<CONFIGURATION__CAPTURE_HARDWARE>(type);
        CopyText(entry->Name, sizeof(entry->Name), cell.szHardwareName);
        CopyText(entry->PluginName, sizeof(entry->PluginName), cell.szHardwarePlugin);
        entries.push_back(entry.release());
    }
    work.pendingEntries.push_back(static_cast<uint32_t>(entries.size() - 1));
    return true;
}

// Unlike hardware settings, a device setting takes effect at once and only on the camera selected
// last. It must follow its selection within the same block, since a flush empties the pending
// entries and makes it an orphan.
bool Config::ApplyDeviceSetting(ConfigPushWork& work, uint32_t type, const DEVICE_PARAMETER__SETTING& setting)
{
    if (work.pendingEntries.empty())
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s", kOrphanDeviceSetting);
        return false;
    }
    if ((setting.id & 0x0FFFFFFF) != CAMERA_MAC)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Unknown parameter in config data (capture device settings, %x)",
                    setting.id);
        return false;
    }
    if (type != CAPTURE_DEVICE_TYPE__CAMERA)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Incorrect incoming config structure. Device / Setting type mismatch");
        return false;
    }
    std::vector<CONFIGURATION__CAPTURE_HARDWARE*>& entries = work.local->CaptureHardware[type];
    CONFIGURATION__CAPTURE_HARDWARE__CAMERA* entry = entries.empty() ? nullptr : AsCamera(entries.back());
    if (!entry || entry->Cameras.empty())
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s", kOrphanDeviceSetting);
        return false;
    }
    entry->Cameras.back()->MAC = static_cast<uint64_t>(setting.value.AsInt64());
    return true;
}

bool Config::ApplyRecorderSetting(CONFIGURATION__LOCAL& local, uint32_t type, const DEVICE_PARAMETER__SETTING& setting)
{
    switch (setting.id & 0x0FFFFFFF)
    {
    case MAX_MEMORY_USE:
        // Percent in the push, a fraction in the file.
        local.MaxMemUseAllowed = static_cast<float>(setting.value.AsDouble() / 100.0);
        return true;
    case OFFLINE_DEVICES:
    {
        // Bit n - 1 is device n, the numbering of the offline lists of local.cfg.
        const uint64_t mask = static_cast<uint64_t>(setting.value.AsInt64());
        // A mask of 5 marks devices 1 and 3 offline and the rest online, as clear bits are written
        // too. The shift requires CONFIG_MAX_DEVICES to be at most 64.
        for (uint32_t n = 1; n <= CONFIG_MAX_DEVICES; ++n)
            local.DeviceOffline[type][n] = (mask >> (n - 1)) & 1;
        return true;
    }
    default:
        ReportError(ERROR_CODE__REQUEST_FAILED, "Unknown parameter in config data (capture hardware settings, %x)",
                    setting.id);
        return false;
    }
}

// Replaces the placeholder plugin of generic camera entries by the provider chosen in the push. It
// has to run after all groups, because the choice arrives as a hardware setting that is applied
// only when its block is flushed.
bool Config::ResolveGenericProviders(CONFIGURATION__LOCAL& local)
{
    for (CONFIGURATION__CAPTURE_HARDWARE* hardware : local.CaptureHardware[CAPTURE_DEVICE_TYPE__CAMERA])
    {
        CONFIGURATION__CAPTURE_HARDWARE__CAMERA& entry = *AsCamera(hardware);
        if (entry.PluginName[0] != '*')
            continue;
        // The first letter of the hardware name selects which choice counts: E takes the Ethernet
        // one, any other letter the USB one.
        const uint32_t choice = entry.Name[0] == 'E' ? entry.ProviderEthernet : entry.ProviderUSB;
        // A choice the table does not fill would leave the entry without plugin.
        if (entry.HardwareKind >= CONFIG_TABLE_HARDWARE_KINDS || choice >= CONFIG_TABLE_GENERIC_CHOICES ||
            !m_ConfigTable_Generic[entry.HardwareKind][choice].szPlugin[0])
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s", kIncorrectStructure);
            return false;
        }
        const CONFIG_TABLE_GENERIC_ENTRY& provider = m_ConfigTable_Generic[entry.HardwareKind][choice];
        CopyText(entry.PluginName, sizeof(entry.PluginName), provider.szPlugin);
        CopyText(entry.CTI, sizeof(entry.CTI), provider.szProducer);
    }
    return true;
}

// Numbers the cameras of this node, starting after those of all lower nodes. If nodes 1 and 2 have
// 2 and 3 cameras, the first camera of node 3 gets ID 6.
bool Config::AssignDeviceIDs(const CONFIGURATION__GLOBAL& global, CONFIGURATION__LOCAL& local)
{
    for (uint32_t type = 0; type < CAPTURE_DEVICE_TYPE__COUNT; ++type)
    {
        uint32_t running = 1;
        for (uint32_t node = 1; node < local.NodeID && node <= CONFIG_MAX_NODES; ++node)
            running += global.DeviceCount[type][node];
        std::vector<CONFIGURATION__CAPTURE_HARDWARE*>& entries = local.CaptureHardware[type];
        if (type != CAPTURE_DEVICE_TYPE__CAMERA)
        {
            for (CONFIGURATION__CAPTURE_HARDWARE* entry : entries)
            {
                // The last ID lies one below the first, which makes an empty range: these entries
                // carry no devices of their own, and running does not advance.
                entry->FirstDeviceID = running;
                entry->LastDeviceID = running - 1;
            }
            continue;
        }
        for (size_t i = 0; i < entries.size(); ++i)
        {
            CONFIGURATION__CAPTURE_HARDWARE__CAMERA& entry = *AsCamera(entries[i]);
            // Later entries served by the same plugin (and producer) join this one: one plugin
            // instance serves all their cameras.
            for (size_t j = i + 1; j < entries.size();)
            {
                CONFIGURATION__CAPTURE_HARDWARE__CAMERA* other = AsCamera(entries[j]);
                // An entry without a producer joins on the plugin name alone. With one, producer
                // and interface must match as well. Case is ignored throughout.
                const bool same = strcasecmp(other->PluginName, entry.PluginName) == 0 &&
                                  (!other->CTI[0] || (strcasecmp(other->CTI, entry.CTI) == 0 &&
                                                      strcasecmp(other->Interface, entry.Interface) == 0));
                if (!same)
                {
                    ++j;
                    continue;
                }
                // The cameras move with their model and MAC, while hardware settings of the joined
                // entry are dropped and those of the first stand. The old list is cleared before
                // the delete so that the entry no longer refers to cameras it has given away.
                entry.Cameras.insert(entry.Cameras.end(), other->Cameras.begin(), other->Cameras.end());
                other->Cameras.clear();
                delete other;
                // The next entry slides into position j, so j is not advanced.
                entries.erase(entries.begin() + static_cast<long>(j));
            }
            // IDs follow the merged order. With entries A, B, A of one camera each and running at
            // 4, A gets 4 to 5 and B gets 6.
            entry.FirstDeviceID = running;
            for (CONFIGURATION__CAPTURE_DEVICE__CAMERA* camera : entry.Cameras)
                camera->GlobalID = running++;
            entry.LastDeviceID = running - 1;
        }
    }
    return true;
}

bool Config::SaveNewConfig(const CONFIGURATION__GLOBAL& global, const CONFIGURATION__LOCAL& local)
{
    CONFIG_SAVE_FAILURE failure = CONFIG_SAVE_FAILURE__NONE;
    if (ConfigLib_Save_GlobalAndLocal(&global, &local, &failure))
        return true;
    // errno is copied first, since the reporting below could change it.
    const int error = errno;
    if (failure == CONFIG_SAVE_FAILURE__GLOBAL)
        ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to save global configuration (%d)", error);
    else
        ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to save local configuration (%d)", error);
    return false;
}
