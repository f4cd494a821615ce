// Config: the configuration list (reply 210): the settings tree as parameter-list tokens, then the
// current value of every setting this node's configuration defines, as (setting ID, value) pairs.
// Before the tree is written, what is not installed on this machine is marked disabled.
#include <cstring>
#include <map>
#include <new>
#include <strings.h>

#include "Common/crc.h"
#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/Config/ConfigSettingID.h"
#include "Node/Config/ParamBuf.h"
#include "Node/ErrorReport.h"

using namespace ConfigSetting;

namespace
{

// Turns the static settings tree and the loaded configuration into one reply body. GetConfigList
// drives it: it probes plugins and producers, which rewrites flags and captions in the shared
// m_ConfigList, works out the generic provider choices, walks the tree from record 0 through
// PutEntry, and then appends the current values. Probing has to come first because the walk copies
// flags and captions as it finds them. Configured hardware and cameras are stored by name, so the
// helpers below match those names against the catalogue to get back the kind and make numbers that
// form setting IDs. Writers reserve room before they put anything, and the caller's size moves
// only on success.
constexpr const char kNotInstalled[] = " - Not Installed -";
constexpr uint32_t kPairSize = sizeof(uint32_t) + sizeof(LongDouble);

// IDs and option values travel as 32 bits, so the upper half of the 64-bit cell is dropped here.
// Code that must tell a real ID from a larger number checks the range before it calls this.
uint32_t Low32(const DeviceParameterCell& value)
{
    return static_cast<uint32_t>(value.AsInt64());
}

// A kind group's ID has only its kind field set: device type 0 (camera) and the low 16 bits zero.
// The 64-bit range is tested before the casts, since a larger value cut to 32 bits could pass for
// an ID.
bool IsHardwareKindGroup(const DEVICE_PARAMETER_DESC& record)
{
    const int64_t id = record.value.AsInt64();
    return record.kind == DPK_GROUP && id > 0 && id <= 0xFFFFFFFF && Kind(uint32_t(id)) != 0 && (id & 0xFFFF) == 0 &&
           DeviceType(uint32_t(id)) == 0;
}

// CheckThirdPartyModulesExist indexes m_ConfigTable with the kind and make of a matching record
// without another check, so both upper bounds are tested here. Enumerations are left out because
// their ID is in increment, not in value (see PutSetting).
bool IsCameraMakeSetting(const DEVICE_PARAMETER_DESC& record)
{
    const int64_t id = record.value.AsInt64();
    return record.kind == DPK_PARAMETER && record.type != DPT_ENUM && id > 0 && id <= 0xFFFFFFFF &&
           DeviceType(uint32_t(id)) == 0 && Kind(uint32_t(id)) != 0 &&
           Kind(uint32_t(id)) < CONFIG_TABLE_HARDWARE_KINDS && Make(uint32_t(id)) != 0 &&
           Make(uint32_t(id)) < CONFIG_TABLE_MAKES && Index(uint32_t(id)) == 0;
}

// The hardware name of a catalogue kind, "" for a kind without cells.
const char* KindHardwareName(uint32_t kind)
{
    // The first filled cell speaks for the whole kind, so the cells of one kind are expected to
    // share a hardware name.
    for (uint32_t make = 0; make < CONFIG_TABLE_MAKES; ++make)
        if (!Config::m_ConfigTable[CAPTURE_DEVICE_TYPE__CAMERA][kind][make].IsEmpty())
            return Config::m_ConfigTable[CAPTURE_DEVICE_TYPE__CAMERA][kind][make].szHardwareName;
    return "";
}

// The first kind whose hardware name equals `name` ignoring case, or 0.
uint32_t KindOfHardware(const char* name)
{
    // Kind 0 means "not found", so the search starts at 1. The test for an empty name keeps a
    // blank configured name from matching a kind without cells.
    for (uint32_t kind = 1; kind < CONFIG_TABLE_HARDWARE_KINDS; ++kind)
        if (KindHardwareName(kind)[0] && strcasecmp(KindHardwareName(kind), name) == 0)
            return kind;
    return 0;
}

// The first make of `kind` whose name equals `name` ignoring case, or 0.
uint32_t MakeOfCamera(uint32_t kind, const char* name)
{
    // Make 0 likewise means "not found" and is never searched.
    for (uint32_t make = 1; make < CONFIG_TABLE_MAKES; ++make)
    {
        const CONFIG_TABLE_ENTRY& cell = Config::m_ConfigTable[CAPTURE_DEVICE_TYPE__CAMERA][kind][make];
        if (!cell.IsEmpty() && strcasecmp(cell.szMakeName, name) == 0)
            return make;
    }
    return 0;
}

// The file name of a producer path: after the last '/', or after the last '\' when there is no '/'.
const char* ProducerFileName(const char* producer)
{
    // The configuration may hold a full path where the catalogue comparison needs the bare name:
    // "/opt/vendor/a.cti" gives "a.cti", and a string without separators is returned whole. The
    // result points into the argument and lives as long as it does.
    const char* slash = std::strrchr(producer, '/');
    if (!slash)
        slash = std::strrchr(producer, '\\');
    return slash ? slash + 1 : producer;
}

// Keeps an option's flag and caption in step. It may run for every list requested: the suffix is
// looked up first, so it is not appended twice.
void MarkOption(DEVICE_PARAMETER_DESC& option, bool installed)
{
    char* caption = option.displayName;
    char* suffix = std::strstr(caption, kNotInstalled);
    if (installed)
    {
        option.flags &= ~uint32_t(DPF_READ_ONLY);
        // A provider installed since an earlier list is no longer called missing.
        if (suffix)
            *suffix = 0;
        return;
    }
    option.flags |= DPF_READ_ONLY;
    // The limit is the free space less one byte, because strncat writes its terminating zero in
    // addition to the characters it counts.
    if (!suffix)
        std::strncat(caption, kNotInstalled, sizeof(option.displayName) - 1 - std::strlen(caption));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Availability of plugins and producers
// ---------------------------------------------------------------------------------------------------

void Config::CheckThirdPartyModulesExist()
{
    // Each plugin and producer is probed once per list.
    std::map<uint32_t, bool> probed;
    // Probing loads a library or starts a process, so results are cached under a checksum of the
    // plugin name continued over the producer name. Providers and camera makes share this cache.
    auto available = [&](const char* plugin, const char* producer) {
        const uint32_t key = crc32(crc32(0, plugin, static_cast<uint32_t>(std::strlen(plugin))), producer,
                                   static_cast<uint32_t>(std::strlen(producer)));
        auto found = probed.find(key);
        if (found != probed.end())
            return found->second;
        // When a producer is named, it alone is probed; the plugin library is loaded only for
        // entries without one.
        const bool exists =
            producer[0] ? CheckThirdPartyModuleExist(producer, true) : CheckThirdPartyModuleExist(plugin, false);
        probed.emplace(key, exists);
        return exists;
    };

    // Becomes true once any provider of any kind is installed. Makes with the plugin "*" depend on
    // it, so the provider loop must finish before the makes are judged.
    bool genericAvailable = false;
    for (uint32_t kind = 0; kind < CONFIG_TABLE_HARDWARE_KINDS; ++kind)
    {
        for (uint32_t choice = 0; choice < CONFIG_TABLE_GENERIC_CHOICES; ++choice)
        {
            const CONFIG_TABLE_GENERIC_ENTRY& provider = m_ConfigTable_Generic[kind][choice];
            // Unused catalogue slots have no plugin name. The record index is checked because it
            // is used directly on m_ConfigList.
            if (!provider.szPlugin[0] || provider.uiOptionRecord >= m_ConfigList.size())
                continue;
            const bool installed = available(provider.szPlugin, provider.szProducer);
            genericAvailable = genericAvailable || installed;
            MarkOption(m_ConfigList[provider.uiOptionRecord], installed);
        }
    }

    // Camera makes: a kind group stays enabled when one of its makes is available.
    DEVICE_PARAMETER_DESC* group = nullptr;
    bool groupWasDisabled = false;
    for (DEVICE_PARAMETER_DESC& record : m_ConfigList)
    {
        if (IsHardwareKindGroup(record))
        {
            // The group is disabled first and enabled again by its first usable make; fetch_or
            // also returns the earlier flags. With one missing and one installed make, the group
            // ends enabled. With none installed it stays disabled, and the next call sees
            // groupWasDisabled and leaves it so.
            groupWasDisabled = (record.flags.fetch_or(DPF_READ_ONLY) & DPF_READ_ONLY) != 0;
            group = &record;
            continue;
        }
        // A make is credited to the last kind group seen, so m_ConfigList must keep makes behind
        // their own group and ahead of the next. Makes already disabled are skipped, which is why
        // they are not probed again.
        if (!group || !IsCameraMakeSetting(record) || group->flags.Any(DPF_HIDDEN) ||
            record.flags.Any(DPF_READ_ONLY | DPF_HIDDEN))
            continue;
        const uint32_t id = Low32(record.value);
        const CONFIG_TABLE_ENTRY& cell = m_ConfigTable[CAPTURE_DEVICE_TYPE__CAMERA][Kind(id)][Make(id)];
        // The plugin name "*" means that the make works through whichever generic provider is
        // present, so it has no library of its own to probe.
        const bool usable = std::strcmp(cell.szHardwarePlugin, "*") == 0
                                ? genericAvailable
                                : !cell.IsEmpty() && available(cell.szHardwarePlugin, cell.szProducer);
        if (!usable)
        {
            record.flags |= DPF_READ_ONLY;
            continue;
        }
        record.flags &= ~uint32_t(DPF_READ_ONLY);
        if (!groupWasDisabled)
            group->flags &= ~uint32_t(DPF_READ_ONLY);
    }
}

// Matches each Ethernet or USB entry's plugin and producer to a catalogue choice, then looks for a
// camera in it that uses a generic provider. If several entries qualify, the last one wins. The
// outputs are otherwise untouched, so the caller must initialise both.
void Config::WhichGenericProviderUsed(uint32_t* ethernet, uint32_t* usb) const
{
    if (!m_pLocal)
        return;
    for (CONFIGURATION__CAPTURE_HARDWARE* hardware : m_pLocal->CaptureHardware[CAPTURE_DEVICE_TYPE__CAMERA])
    {
        // Entries of the other kinds and of other names show no generic choice.
        const uint32_t kind = KindOfHardware(hardware->Name);
        if (kind != HARDWARE_KIND__ETHERNET && kind != HARDWARE_KIND__USB)
            continue;
        const auto* entry = static_cast<const CONFIGURATION__CAPTURE_HARDWARE__CAMERA*>(hardware);
        const char* producer = ProducerFileName(entry->CTI);
        int matching = -1;
        for (uint32_t choice = 0; choice < CONFIG_TABLE_GENERIC_CHOICES && matching < 0; ++choice)
        {
            const CONFIG_TABLE_GENERIC_ENTRY& provider = m_ConfigTable_Generic[kind][choice];
            // A provider without a producer name accepts any producer. The loop stops at the first
            // match, so the order of choices in the catalogue matters when two share a plugin.
            if (provider.szPlugin[0] && strcasecmp(provider.szPlugin, entry->PluginName) == 0 &&
                (!provider.szProducer[0] || strcasecmp(provider.szProducer, producer) == 0))
                matching = static_cast<int>(choice);
        }
        if (matching < 0)
            continue;
        for (const CONFIGURATION__CAPTURE_DEVICE__CAMERA* camera : entry->Cameras)
        {
            const uint32_t make = MakeOfCamera(kind, camera->Model);
            // A camera whose make has a plugin of its own says nothing about the generic choice,
            // even in an entry that matched a provider.
            if (make && std::strcmp(m_ConfigTable[CAPTURE_DEVICE_TYPE__CAMERA][kind][make].szHardwarePlugin, "*") == 0)
                *(kind == HARDWARE_KIND__ETHERNET ? ethernet : usb) = static_cast<uint32_t>(matching);
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// The token stream
// ---------------------------------------------------------------------------------------------------

bool Config::PutGroup(ParamBuf& writer, const char* caption, const char* description, uint32_t,
                      const DEVICE_PARAMETER_DESC& record)
{
    // The largest possible group token is reserved at once, so the puts below need no checks and a
    // failed reservation leaves no partial token.
    if (!writer.Reserve(ParamBuf::GroupTokenMax))
        return false;
    writer.PutI32(PARAM_TOKEN__GROUP);
    writer.PutU32(record.flags.load());
    writer.PutU32(Low32(record.value));
    writer.PutText(caption, ParamBuf::TextMax);
    writer.PutText(description, ParamBuf::TextMax);
    return true;
}

// An end token names no group; it closes the innermost open one. PutEntry must therefore write all
// children before calling this.
bool Config::EndGroup(ParamBuf& writer)
{
    if (!writer.Reserve(ParamBuf::EndTokenSize))
        return false;
    writer.PutI32(PARAM_TOKEN__END);
    return true;
}

bool Config::PutSetting(ParamBuf& writer, uint32_t, const DEVICE_PARAMETER_DESC& record,
                        const std::vector<DEVICE_PARAMETER_DESC>& tree)
{
    if (!writer.Reserve(ParamBuf::SettingHeaderMax))
        return false;
    const bool enumeration = record.type == DPT_ENUM;
    writer.PutI32(PARAM_TOKEN__SETTING);
    writer.PutU32(record.flags.load());
    // An enumeration keeps its ID in increment, since its value cell is written separately below;
    // every other type keeps the ID in value.
    writer.PutU32(Low32(enumeration ? record.increment : record.value));
    writer.PutText(record.displayName, sizeof(record.displayName));
    writer.PutText(record.description, sizeof(record.description));
    writer.PutU32(record.type);
    writer.PutU32(record.semantic);
    // Relies on the numeric types being ordered up to DPT_FLOAT. A later type that is not an
    // enumeration ends after the header.
    if (record.type <= DPT_FLOAT)
    {
        if (!writer.Reserve(ParamBuf::NumericTailSize))
            return false;
        writer.PutCell(record.value.Load());
        writer.PutCell(record.min.Load());
        writer.PutCell(record.max.Load());
        writer.PutCell(record.increment.Load());
    }
    else if (enumeration)
    {
        // The count is that of the options written: the tree holds no hidden option.
        uint32_t count = 0;
        // This test must stay the exact opposite of the skip in the write loop; a count that
        // differs from the options written would make a reader misplace everything after it.
        for (uint32_t option : record.children)
            count += option < tree.size() && !tree[option].flags.Any(DPF_HIDDEN) ? 1 : 0;
        // Room for the value cell and count (12 bytes) plus, per option, a 4-byte value and up to
        // 256 bytes of text: three options reserve 12 + 3 * 260 = 792 bytes. The 64-bit arithmetic
        // keeps a large count from wrapping.
        if (!writer.Reserve(12 + uint64_t(count) * (4 + 256)))
            return false;
        writer.PutCell(record.value.Load());
        writer.PutU32(count);
        for (uint32_t option : record.children)
        {
            if (option >= tree.size() || tree[option].flags.Any(DPF_HIDDEN))
                continue;
            writer.PutU32(Low32(tree[option].value));
            writer.PutText(tree[option].displayName, sizeof(tree[option].displayName));
        }
    }
    return true;
}

// Walks the tree depth first, calling itself for each child. The first failure is passed straight
// up, leaving open groups without end tokens, so the caller must discard the output.
Config::LIST_WRITE Config::PutEntry(ParamBuf& writer, uint32_t index, const std::vector<DEVICE_PARAMETER_DESC>& tree)
{
    if (index >= tree.size())
        return LIST_WRITE__RANGE;
    const DEVICE_PARAMETER_DESC& record = tree[index];
    // Returning before the children are visited drops a hidden group's whole subtree.
    if (record.flags.Any(DPF_HIDDEN))
        return LIST_WRITE__DONE;
    if (record.kind == DPK_PARAMETER)
    {
        if (!PutSetting(writer, index, record, tree))
            return LIST_WRITE__NO_MEMORY;
        // A setting listed under several groups is written only where the walk meets it first.
        writer.MarkUsed(index);
        return LIST_WRITE__DONE;
    }
    if (record.kind != DPK_GROUP)
        return LIST_WRITE__DONE;
    // The root is not written as a group; its end token closes the whole tree.
    if (index != 0 && !PutGroup(writer, record.displayName, record.description, index, record))
        return LIST_WRITE__NO_MEMORY;
    for (uint32_t child : record.children)
    {
        // The range test only guards the IsUsed lookup; a child index outside the tree still goes
        // into PutEntry, which answers LIST_WRITE__RANGE.
        if (child < tree.size() && writer.IsUsed(child))
            continue;
        const LIST_WRITE result = PutEntry(writer, child, tree);
        if (result != LIST_WRITE__DONE)
            return result;
    }
    return EndGroup(writer) ? LIST_WRITE__DONE : LIST_WRITE__NO_MEMORY;
}

bool Config::PutCurSetting(uint32_t id, LongDouble value, ParamBuf& writer, uint32_t* count)
{
    // ID and value are reserved together, and the count rises only after both are written, so it
    // equals the number of pairs in the buffer.
    if (!writer.Reserve(kPairSize))
        return false;
    writer.PutU32(id);
    writer.PutCell(value);
    ++*count;
    return true;
}

// ---------------------------------------------------------------------------------------------------
// The list
// ---------------------------------------------------------------------------------------------------

Config::LIST_WRITE Config::PutCurrentSettings(ParamBuf& writer, const CONFIG_LIST_ADDRESSES& addresses,
                                              uint32_t ethernetChoice, uint32_t usbChoice, uint32_t* count)
{
    auto put = [&](uint32_t id, int64_t value) {
        return PutCurSetting(id, LongDouble::FromInt64(value), writer, count);
    };
    const CONFIGURATION__GLOBAL* global = m_pGlobal;
    // The chain stops at the first pair that finds no room. Without a global image its settings
    // are sent as 0. Memory use goes out as a percentage in floating point: 0.5 becomes 50.0.
    bool written =
        put(MANAGER_IP, addresses.manager) && put(SHOW_ALL_PARAMETERS, global && global->ShowAllParameters) &&
        put(ALLOW_FAILED_DEVICES, global && global->AllowFailedDevices) &&
        put(ALLOW_FAILED_NODES, global && global->AllowFailedNodes) &&
        put(NODES_OFFLINE, global ? static_cast<int64_t>(global->NodesOffline) : 0) &&
        put(LOAD_LAST_USED_CONFIGURATION, global && global->LoadLastUsedConfiguration) &&
        put(CONTROL_IP, addresses.control) && put(STREAM_IP, addresses.stream) &&
        PutCurSetting(MAX_MEMORY_USE, LongDouble::FromDouble(double(GetMaxMemUseAllowed()) * 100.0), writer, count);
    if (!written)
        return LIST_WRITE__NO_MEMORY;
    if (!m_pLocal)
        return LIST_WRITE__DONE;

    // Several entries may share a kind, for example two Ethernet entries; the kind's own ID is
    // then sent once, while the hardware settings below are repeated for each entry.
    bool kindListed[CONFIG_TABLE_HARDWARE_KINDS] = {};
    for (CONFIGURATION__CAPTURE_HARDWARE* hardware : m_pLocal->CaptureHardware[CAPTURE_DEVICE_TYPE__CAMERA])
    {
        const auto* entry = static_cast<const CONFIGURATION__CAPTURE_HARDWARE__CAMERA*>(hardware);
        const uint32_t kind = KindOfHardware(entry->Name);
        // An entry with an unknown hardware name is logged and skipped together with its cameras;
        // the list itself still succeeds.
        if (kind == 0)
        {
            Log(LOG_LEVEL_ERROR, "Unknown capture hardware in the config");
            continue;
        }
        if (!kindListed[kind] && !put(KindID(kind), 0))
            return LIST_WRITE__NO_MEMORY;
        kindListed[kind] = true;
        if (kind != HARDWARE_KIND__SOFTWARE_EMULATOR)
        {
            written = put(SYNC_MODE, static_cast<int32_t>(entry->SyncMode));
            // The range test depends on the order of the kind constants. The detection time is
            // divided by 1000, so 20000 is sent as 20, and an unset time of 0 is sent as 15.
            if (kind >= HARDWARE_KIND__ACTIVE_SILICON && kind <= HARDWARE_KIND__SILICON_SOFTWARE)
                written = written &&
                          put(MAX_DETECTION_TIME, entry->MaxDetectionTime ? entry->MaxDetectionTime / 1000 : 15) &&
                          put(LINK_SPEED, entry->LinkSpeed);
            if (kind == HARDWARE_KIND__ETHERNET)
                written = written && put(PROVIDER_ETHERNET, ethernetChoice);
            if (kind == HARDWARE_KIND__USB)
                written = written && put(PROVIDER_USB, usbChoice);
            if (!written)
                return LIST_WRITE__NO_MEMORY;
        }
        for (const CONFIGURATION__CAPTURE_DEVICE__CAMERA* camera : entry->Cameras)
        {
            const uint32_t make = MakeOfCamera(kind, camera->Model);
            if (make == 0)
            {
                Log(LOG_LEVEL_ERROR, "Unknown capture device in the config");
                continue;
            }
            // The value 0 carries nothing; the presence of the ID says that this make is
            // configured. An Ethernet camera's MAC follows directly, because CAMERA_MAC is the
            // same ID for every camera and only its position ties it to one.
            if (!put(MakeID(kind, make), 0) ||
                (kind == HARDWARE_KIND__ETHERNET && !put(CAMERA_MAC, static_cast<int64_t>(camera->MAC))))
                return LIST_WRITE__NO_MEMORY;
        }
    }
    // One configured sensor entry fails the whole list, even though the camera pairs are already
    // written.
    return m_pLocal->CaptureHardware[CAPTURE_DEVICE_TYPE__SENSOR].empty() ? LIST_WRITE__DONE : LIST_WRITE__NOT_CAMERA;
}

bool Config::GetConfigList(Buffer& buffer, uint32_t* size, const CONFIG_LIST_ADDRESSES& addresses)
{
    // Without a size there is no offset to write at; this is the one failure that is not reported.
    if (!size)
        return false;
    CheckThirdPartyModulesExist();
    uint32_t ethernetChoice = 0, usbChoice = 0;
    WhichGenericProviderUsed(&ethernetChoice, &usbChoice);

    // One byte per tree record for the writer's used marks. The writer keeps a bare pointer to it,
    // so the vector must outlive the writer and must not be resized.
    std::vector<uint8_t> marks;
    try
    {
        marks.assign(m_ConfigList.size(), 0);
    }
    catch (const std::bad_alloc&)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to generate configuration list (p)");
        return false;
    }
    ParamBuf writer(buffer, *size, marks.data());
    LIST_WRITE result = PutEntry(writer, 0, m_ConfigList);
    // Only lack of memory is reported here. A bad tree index skips the current settings and is
    // reported with the "(c)" message further down.
    if (result == LIST_WRITE__NO_MEMORY)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to generate configuration list (p)");
        return false;
    }
    uint32_t count = 0;
    uint32_t countAt = 0;
    if (result == LIST_WRITE__DONE)
    {
        if (writer.Reserve(sizeof(count)))
        {
            // The number of pairs is not known yet, so a zero holds its place. Its position is
            // kept as an offset because the buffer may move as it grows.
            countAt = writer.Length();
            writer.PutU32(0);
            result = PutCurrentSettings(writer, addresses, ethernetChoice, usbChoice, &count);
        }
        else
            result = LIST_WRITE__NO_MEMORY;
    }
    if (result == LIST_WRITE__NOT_CAMERA)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to generate configuration list (not camera)");
        return false;
    }
    if (result != LIST_WRITE__DONE)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to generate configuration list (c)");
        return false;
    }
    // Fills in the real count through the writer's current start. Only now does the caller's size
    // advance, so after a failure it still marks the end of the caller's own data.
    std::memcpy(writer.begin + countAt, &count, sizeof(count));
    *size += writer.Length();
    return true;
}
