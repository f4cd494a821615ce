/*
 * Loads the node's configuration through ConfigLib and answers queries about the cluster, devices,
 * plugins, storage and options. LoadConfig resets the state, reads the global part and builds the
 * topology from it, then reads the local part, which gives the node ID needed to find this node's
 * devices and their files. Afterwards SetDeviceModelNameAndSerialNumber gives each device an
 * identity hash, and SetDeviceNames uses these hashes to find stored names, so the identities must
 * be set first. Devices are addressed by type (0 or 1) and by local index or cluster-wide global
 * ID.
 */
#include "Node/Config/Config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Common/crc.h"
#include "LogLib/Log.h"
#include "Node/Config/CorrectSlashes.h"
#include "Node/ErrorReport.h"

// constinit guarantees that the object is initialised at compile time, so the constructors of
// other globals can refer to it whatever their order.
constinit Config g_Config;

namespace
{

// Capture-hardware plugin that emulates every device of a type; no sensor emulator plugin is delivered.
constexpr const char* kEmulatorPluginName[2] = {"grab_simulated", "SensorEmulator"};

// Copies a text into a fixed field of `size` bytes, cut to size - 1 characters and zero-padded.
void CopyField(char* field, size_t size, const char* text)
{
    // The whole field is cleared, not just terminated: ComputeDeviceIDHash runs over complete
    // fields, so leftover bytes would change a device's identity. A null text leaves the field
    // empty. The size must be at least 1.
    std::memset(field, 0, size);
    if (text)
        std::memcpy(field, text, strnlen(text, size - 1));
}

// Suffix of the k-th de-duplication round: "(a)" .. "(z)", then "(26)", "(27)" ... so that the
// suffix always stays printable however many devices share a name.
void FormatNameSuffix(uint32_t round, char* out, size_t size)
{
    if (round < 26)
        std::snprintf(out, size, "(%c)", static_cast<char>('a' + round));
    else
        std::snprintf(out, size, "(%u)", round);
}

// Device name with the suffix, cut to the 63 characters of a name field by shortening the base: a cut
// suffix could make the name equal to another device's again.
void ComposeSuffixedName(const char* base, const char* suffix, char* out)
{
    // Example: a 63-character base with "(b)" keeps its first 60 characters. The suffix must be
    // shorter than the field or maxBase wraps, and out must not be the base itself, since it is
    // cleared before the base is copied.
    const size_t suffixLength = std::strlen(suffix);
    const size_t maxBase = CONFIG_NAME_SIZE - 1 - suffixLength;
    const size_t baseLength = std::min(std::strlen(base), maxBase);
    std::memset(out, 0, CONFIG_NAME_SIZE);
    std::memcpy(out, base, baseLength);
    std::memcpy(out + baseLength, suffix, suffixLength);
}

// True when a device other than `self` among the first `limit` devices is named `name` (ignoring case).
bool NameTakenByOther(const std::vector<CAPTURE_DEVICE_INFO>& devices, uint32_t count, uint32_t self, const char* name,
                      uint32_t limit)
{
    // A limit equal to self looks at earlier devices only; a limit equal to count looks at all the
    // others.
    for (uint32_t j = 0; j < count && j < limit; ++j)
        if (j != self && strcasecmp(devices[j].Name, name) == 0)
            return true;
    return false;
}

}  // namespace

Config::~Config()
{
    ReleaseDeviceMap();
}

// ---------------------------------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------------------------------

void Config::ReleaseDeviceMap()
{
    // Only a block marked as allocated is freed here. The stub and a block owned by the library
    // are just let go, and the pointer falls back to the stub, never to null.
    if (m_bDeviceMapAllocated)
        std::free(m_pDeviceMap);
    m_bDeviceMapAllocated = false;
    m_pDeviceMap = g_MapInfoStub;
    m_uiDeviceMapSize = CONFIG_MAP_INFO_STUB_SIZE;
}

void Config::ResetForLoad()
{
    // These point into library data of the previous load, so they are dropped before anything is
    // read again.
    m_pDeviceInfoMap[0] = m_pDeviceInfoMap[1] = nullptr;
    m_uiRecordingStorageCount = 0;
    m_uiGeneralStorageCount = 0;
    m_uiNodeID = NoID;
    for (uint32_t t = 0; t < 2; ++t)
    {
        m_DeviceInfo[t].clear();
        m_DeviceIDHash[t].clear();
    }
    // The library frees its device-map block when it reloads the file, even when the new file turns
    // out empty or unreadable: never keep a pointer into it across loads. The emulator decisions are
    // remade from this load's entries only.
    ReleaseDeviceMap();
    m_bEmulator[0] = m_bEmulator[1] = false;
    m_bDeviceMapEmulator = false;
}

void Config::BuildTopology()
{
    // Nodes count from 1. The loop runs to the count that the finished topology reports, and the
    // member is set only once all device counts are in.
    m_pTopology.reset();
    auto topology = std::make_unique<ClusterTopology>(m_pGlobal->NodeCount, m_pGlobal->ClusterName, 2);
    for (uint32_t t = 0; t < 2; ++t)
        for (uint32_t n = 1; n <= topology->GetNodeCount(); ++n)
            topology->SetDeviceCount(t, n, m_pGlobal->DeviceCount[t][n]);
    m_pTopology = std::move(topology);
}

// Looks up each configured camera in the built-in table by the pair of hardware name and camera
// plugin name, ignoring case, and copies the vendor patterns of the first match. A camera without
// a match keeps the patterns it has.
void Config::FillVendorPatterns()
{
    for (CONFIGURATION__CAPTURE_HARDWARE* entry : m_pLocal->CaptureHardware[CAPTURE_DEVICE_TYPE__CAMERA])
    {
        // The type is checked before the downcast, because static_cast would accept any entry.
        if (!entry || entry->DeviceType != CAPTURE_DEVICE_TYPE__CAMERA)
            continue;
        auto* cameraEntry = static_cast<CONFIGURATION__CAPTURE_HARDWARE__CAMERA*>(entry);
        for (CONFIGURATION__CAPTURE_DEVICE__CAMERA* camera : cameraEntry->Cameras)
        {
            if (!camera)
                continue;
            bool found = false;
            // Kind 0 and make 0 are not searched. Both loops test found, so the first match ends
            // the whole search.
            for (uint32_t kind = 1; kind < CONFIG_TABLE_HARDWARE_KINDS && !found; ++kind)
            {
                for (uint32_t make = 1; make < CONFIG_TABLE_MAKES && !found; ++make)
                {
                    const CONFIG_TABLE_ENTRY& cell = m_ConfigTable[CAPTURE_DEVICE_TYPE__CAMERA][kind][make];
                    if (cell.IsEmpty())
                        continue;
                    if (strcasecmp(cell.szHardwareName, entry->Name) == 0 &&
                        strcasecmp(cell.szCameraPlugin, camera->PluginName) == 0)
                    {
                        CopyField(camera->VendorPatterns, sizeof(camera->VendorPatterns), cell.szVendorPatterns);
                        found = true;
                    }
                }
            }
        }
    }
}

// Guards the topology lookups made with this node's ID: the ID comes from the local configuration
// and the node count from the global one, so the two need not agree.
bool Config::IsNodeInTopology() const
{
    return m_pTopology && m_uiNodeID >= 1 && m_uiNodeID <= m_pTopology->GetNodeCount();
}

void Config::LoadDeviceFiles()
{
    for (uint32_t t = 0; t < 2; ++t)
    {
        if (!IsNodeInTopology() || m_pTopology->GetDeviceCount(t, m_uiNodeID) == 0)
            continue;
        // Emulated means that every hardware entry of the type uses the emulator plugin. One other
        // plugin or a null entry makes it false; an empty list leaves it true.
        bool emulator = true;
        for (CONFIGURATION__CAPTURE_HARDWARE* entry : m_pLocal->CaptureHardware[t])
            if (!entry || strcasecmp(entry->PluginName, kEmulatorPluginName[t]) != 0)
                emulator = false;
        m_bEmulator[t] = emulator;
        // Overwritten in each round, so the last type with devices on this node decides for the
        // device map.
        m_bDeviceMapEmulator = emulator;
        // Neither a failed load (0) nor a missing file (1) stops the loading; both are only
        // logged.
        const unsigned loaded = ConfigLib_Load_DeviceInfo(static_cast<CAPTURE_DEVICE_TYPE>(t), emulator);
        if (loaded == 0)
            Log(LOG_LEVEL_ERROR, "Cannot load %s device info configuration", g_DeviceTypeName[t][1]);
        else if (loaded == 1)
            Log(LOG_LEVEL_INFO, "No %s device info file (optional): the devices have no stored names",
                g_DeviceTypeName[t][1]);
        m_pDeviceInfoMap[t] = ConfigFile_GetStructPtr_DeviceInfo(static_cast<CAPTURE_DEVICE_TYPE>(t));
    }

    // Sizes the lists to the topology's device counts, with empty entries and hash 0. The device
    // getters and setters use these sizes as their range check, so a device is unknown to them
    // before this point.
    for (uint32_t t = 0; t < 2; ++t)
    {
        if (!IsNodeInTopology())
            continue;
        const uint32_t count = m_pTopology->GetDeviceCount(t, m_uiNodeID);
        m_DeviceInfo[t].assign(count, CAPTURE_DEVICE_INFO{});
        m_DeviceIDHash[t].assign(count, 0);
    }

    const unsigned map = ConfigLib_Load_DeviceMap(m_bDeviceMapEmulator);
    if (map == 1)
        Log(LOG_LEVEL_INFO, "No device map file (optional): recordings carry an empty device map");
    // Any other result keeps the stub set by ResetForLoad. The block stays the library's property,
    // so m_bDeviceMapAllocated remains false and ReleaseDeviceMap will not free it.
    if (map == 2)
    {
        void* block = nullptr;
        unsigned size = 0;
        ConfigFile_GetStructPtr_DeviceMapInfo(&block, &size);
        if (block && size)
        {
            m_pDeviceMap = block;
            m_uiDeviceMapSize = size;
        }
    }
}

// Returns 0 when the global or local part cannot be loaded, 1 when both were read but at least one
// is not usable, and 2 on success. With 1 the values read stay in place and can be queried.
int Config::LoadConfig()
{
    Log(LOG_LEVEL_INFO, "Loading configuration");
    ResetForLoad();

    const unsigned globalResult = ConfigLib_Load_Global();
    if (globalResult == 0)
    {
        // The local pointer from an earlier load is dropped too, so the getters answer with their
        // defaults instead of mixing old and new values.
        m_pGlobal = nullptr;
        m_pLocal = nullptr;
        ReportError(ERROR_CODE__CONFIG_FAILURE, "Cannot load global configuration");
        return 0;
    }
    m_pGlobal = ConfigFile_GetStructPtr_Global();
    g_LogLevel = static_cast<LOG_LEVEL>(m_pGlobal->LogLevelNode);
    GeneralStoragePath_Set(m_pGlobal->GeneralStoragePath);
    // Only a usable global part may define a topology, since its node and device counts drive the
    // lookups that follow.
    if (ConfigLib_Result_Usable(globalResult))
        BuildTopology();

    const unsigned localResult = ConfigLib_Load_Local();
    if (localResult == 0)
    {
        m_pLocal = nullptr;
        ReportError(ERROR_CODE__CONFIG_FAILURE, "Cannot load configuration");
        return 0;
    }
    m_pLocal = ConfigFile_GetStructPtr_Local();
    m_uiNodeID = m_pLocal->NodeID;
    // Limited to the number of slots, so that a count from the file cannot lead past the path
    // array.
    m_uiRecordingStorageCount = std::min(m_pLocal->RecordingStorageCount, CONFIG_RECORDING_STORAGE_SLOTS);
    std::memcpy(m_szRecordingStoragePath, m_pLocal->RecordingStorage, sizeof(m_szRecordingStoragePath));
    for (auto& path : m_szRecordingStoragePath)
    {
        // The paths are copied as raw bytes, so the terminator is forced before CorrectSlashes
        // treats them as text.
        path[CONFIG_PATH_SIZE - 1] = 0;
        CorrectSlashes(path);
    }

    // Writes into the local configuration, so it has to follow the assignment of m_pLocal.
    // LoadDeviceFiles in turn needs the topology and m_uiNodeID.
    FillVendorPatterns();
    if (m_pTopology)
        LoadDeviceFiles();

    // The push of a text applies the same rule before it stores anything (ConfigPush.cpp).
    if (ConfigLib_Result_Usable(globalResult) && ConfigLib_Result_Usable(localResult))
        return 2;
    ReportError(ERROR_CODE__CONFIG_FAILURE, "Configuration is incorrect");
    return 1;
}

// ---------------------------------------------------------------------------------------------------
// Cluster and devices
// ---------------------------------------------------------------------------------------------------

void Config::GetClusterName(char* out) const
{
    // out must hold CONFIG_NAME_SIZE bytes, because CopyField clears that many.
    CopyField(out, CONFIG_NAME_SIZE, m_pTopology ? m_pTopology->GetClusterName() : "Unknown");
}

uint32_t Config::GetNodeCount() const
{
    return m_pTopology ? m_pTopology->GetNodeCount() : 0;
}

bool Config::IsOffline() const
{
    return m_pGlobal && IsNodeOffline(*m_pGlobal, m_uiNodeID);
}

bool Config::IsNodeOffline(const CONFIGURATION__GLOBAL& global, uint32_t nodeID)
{
    // Node n is bit n - 1, so node 3 tests bit 2. The range check also keeps ID 0 from producing a
    // wrapped shift count.
    if (nodeID < 1 || nodeID > CONFIG_MAX_NODES)
        return false;
    return (global.NodesOffline >> (nodeID - 1)) & 1;
}

uint32_t Config::GetDeviceCount(uint32_t type, uint32_t node) const
{
    if (!m_pTopology)
        return 0;
    // Node 0 stands for this node. The range is checked after the replacement because this node's
    // own ID may lie outside the topology as well.
    if (node == 0)
        node = m_uiNodeID;
    if (node == 0 || node > m_pTopology->GetNodeCount())
        return 0;
    return m_pTopology->GetDeviceCount(type, node);
}

uint32_t Config::ThisNodeFirstDeviceID(uint32_t type) const
{
    if (!IsNodeInTopology())
        return NoID;
    return m_pTopology->GetFirstDeviceID(type, m_uiNodeID);
}

bool Config::IsDeviceOnThisNode(uint32_t type, uint32_t globalID) const
{
    const uint32_t first = ThisNodeFirstDeviceID(type);
    if (first == NoID)
        return false;
    // The sum is made in 64 bits so that it cannot wrap. With first ID 5 and 3 devices, the IDs 5,
    // 6 and 7 belong to this node.
    const uint64_t end = static_cast<uint64_t>(first) + GetDeviceCount(type, 0);
    return globalID >= first && globalID < end;
}

uint32_t Config::GetLocalDeviceID(uint32_t type, uint32_t globalID) const
{
    // With first ID 5, global ID 7 is local index 2. The range is not checked: an ID below the
    // first wraps to a huge index, so ask IsDeviceOnThisNode beforehand when the ID may belong to
    // another node.
    const uint32_t first = ThisNodeFirstDeviceID(type);
    return first == NoID ? NoID : globalID - first;
}

uint32_t Config::GetGlobalDeviceID(uint32_t type, uint32_t localIndex) const
{
    const uint32_t first = ThisNodeFirstDeviceID(type);
    return first == NoID ? NoID : first + localIndex;
}

void Config::GetDeviceInfo(uint32_t type, uint32_t localIndex, CAPTURE_DEVICE_INFO* out) const
{
    if (!out)
        return;
    // out is filled even for an unknown device, with an empty entry, so the caller never reads
    // stale data.
    if (type >= 2 || localIndex >= m_DeviceInfo[type].size())
    {
        *out = CAPTURE_DEVICE_INFO{};
        return;
    }
    *out = m_DeviceInfo[type][localIndex];
}

uint32_t Config::GetDeviceIDHash(uint32_t type, uint32_t localIndex) const
{
    if (type >= 2 || localIndex >= m_DeviceIDHash[type].size())
        return 0;
    return m_DeviceIDHash[type][localIndex];
}

uint32_t Config::ComputeDeviceIDHash(const CAPTURE_DEVICE_INFO& info)
{
    // The CRC of the model is the start value for the serial number, giving one hash over both.
    // The fields are hashed in full, padding included, so they must be zero-padded as CopyField
    // leaves them.
    const uint32_t model = crc32(0, info.Model, sizeof(info.Model));
    return crc32(model, info.SerialNumber, sizeof(info.SerialNumber));
}

void Config::SetDeviceModelNameAndSerialNumber(uint32_t type, uint32_t localIndex, const char* model,
                                               const char* serial)
{
    if (type >= 2 || localIndex >= m_DeviceInfo[type].size())
    {
        Log(LOG_LEVEL_ERROR, "Config: Invalid device index %u", localIndex);
        return;
    }
    CAPTURE_DEVICE_INFO& info = m_DeviceInfo[type][localIndex];
    CopyField(info.Model, sizeof(info.Model), model);
    CopyField(info.SerialNumber, sizeof(info.SerialNumber), serial);
    uint32_t hash = ComputeDeviceIDHash(info);

    // Two devices reporting the same model and serial number would share saved names and parameter sets:
    // give the later one a serial number of its own.
    for (uint32_t i = 0; i < localIndex; ++i)
    {
        // Only lower indexes are compared, so identities should be set in ascending order. The
        // replacement uses node and global ID, for example "Node=2_ID=5", and the hash is
        // recomputed because it is the key for stored names.
        if (m_DeviceIDHash[type][i] == hash)
        {
            char unique[CONFIG_NAME_SIZE];
            std::snprintf(unique, sizeof(unique), "Node=%u_ID=%u", m_uiNodeID, GetGlobalDeviceID(type, localIndex));
            CopyField(info.SerialNumber, sizeof(info.SerialNumber), unique);
            hash = ComputeDeviceIDHash(info);
            break;
        }
    }
    m_DeviceIDHash[type][localIndex] = hash;
}

void Config::SetDeviceNames(uint32_t type)
{
    // Checked before m_DeviceInfo is indexed with the type.
    if (!IsNodeInTopology() || type >= static_cast<uint32_t>(m_pTopology->GetDeviceTypeCount()))
        return;
    const uint32_t count = std::min<uint32_t>(m_pTopology->GetDeviceCount(type, m_uiNodeID),
                                              static_cast<uint32_t>(m_DeviceInfo[type].size()));
    std::vector<CAPTURE_DEVICE_INFO>& devices = m_DeviceInfo[type];

    // Names and stored values from the device-information file, keyed by identity hash.
    bool changed = false;
    for (uint32_t i = 0; i < count; ++i)
    {
        const CAPTURE_DEVICE_INFO_MAP* map = m_pDeviceInfoMap[type];
        // Without a map the iterator is only a placeholder; the condition below tests map first,
        // so it is never compared.
        auto found = map ? map->find(m_DeviceIDHash[type][i]) : CAPTURE_DEVICE_INFO_MAP::const_iterator{};
        if (map && found != map->end())
        {
            std::memcpy(devices[i].Name, found->second.Name, sizeof(devices[i].Name));
            devices[i].Name[CONFIG_NAME_SIZE - 1] = 0;
            std::memcpy(devices[i].Values, found->second.Values, sizeof(devices[i].Values));
        }
        else
        {
            char name[CONFIG_NAME_SIZE];
            // The global ID makes default names differ between devices of the same type across the
            // nodes.
            std::snprintf(name, sizeof(name), "%s %u", g_DeviceTypeName[type][0], GetGlobalDeviceID(type, i));
            CopyField(devices[i].Name, sizeof(devices[i].Name), name);
            changed = true;
        }
    }

    // Distinct names: a name shared with another device gets a letter suffix, advancing until free.
    for (uint32_t i = 0; i < count; ++i)
    {
        char candidate[CONFIG_NAME_SIZE];
        std::memcpy(candidate, devices[i].Name, sizeof(candidate));
        candidate[CONFIG_NAME_SIZE - 1] = 0;
        uint32_t round = 0;
        // The last device found holding the candidate; it is this device, not device i, that gets
        // the final name. With Top and Top, i = 0 finds device 1, tries Top(a), finds it free and
        // renames device 1.
        int64_t remembered = -1;
        for (uint32_t j = 0; j < count; ++j)
        {
            if (j == i || strcasecmp(devices[j].Name, candidate) != 0)
                continue;
            char suffix[16];
            FormatNameSuffix(round++, suffix, sizeof(suffix));
            // Built from the unchanged name of device i each time, so suffixes do not pile up:
            // Top(a) is followed by Top(b), not Top(a)(b).
            ComposeSuffixedName(devices[i].Name, suffix, candidate);
            remembered = j;
            // The loop's increment wraps this to 0. The new candidate may equal a name already
            // passed, so the scan has to start over.
            j = static_cast<uint32_t>(-1);  // scan again from the first device
        }
        if (remembered >= 0)
            std::memcpy(devices[remembered].Name, candidate, sizeof(candidate));
    }

    // The rounds above can leave three or more equal names (Top, Top, Top ends as Top, Top(b), Top):
    // give each device whose name an earlier device already holds the first suffix that is free.
    for (uint32_t i = 1; i < count; ++i)
    {
        // Compares with earlier devices only, so the first holder keeps its name and the names
        // before i are already distinct.
        if (!NameTakenByOther(devices, count, i, devices[i].Name, i))
            continue;
        char candidate[CONFIG_NAME_SIZE];
        for (uint32_t round = 0;; ++round)
        {
            char suffix[16];
            FormatNameSuffix(round, suffix, sizeof(suffix));
            ComposeSuffixedName(devices[i].Name, suffix, candidate);
            // The candidate is checked against all devices, later ones included. In the example
            // above device 2 becomes Top(a). The loop ends because each round gives a different
            // name and the devices are finite in number.
            if (!NameTakenByOther(devices, count, i, candidate, count))
                break;
        }
        std::memcpy(devices[i].Name, candidate, sizeof(candidate));
    }

    // Written only when some device had no stored entry and got a default name. Emulated devices
    // are never written, so they cannot replace stored entries of real ones.
    if (changed && !m_bEmulator[type])
    {
        if (!ConfigLib_Save_DeviceInfo(static_cast<CAPTURE_DEVICE_TYPE>(type), m_DeviceInfo[type],
                                       m_DeviceIDHash[type]))
            Log(LOG_LEVEL_ERROR, "Failed to store %s info config", g_DeviceTypeName[type][1]);
    }
}

void Config::DeviceInfo_SaveToConfig()
{
    for (uint32_t t = 0; t < 2; ++t)
    {
        if (m_bEmulator[t])
            continue;
        if (!ConfigLib_Save_DeviceInfo(static_cast<CAPTURE_DEVICE_TYPE>(t), m_DeviceInfo[t], m_DeviceIDHash[t]))
            Log(LOG_LEVEL_ERROR, "Failed to store %s info config", g_DeviceTypeName[t][1]);
    }
    if (!m_bDeviceMapEmulator && !ConfigLib_Save_DeviceMap(m_pDeviceMap, m_uiDeviceMapSize))
        Log(LOG_LEVEL_ERROR, "Failed to store device map info config");
}

bool Config::GetDeviceMapInfo(Buffer& buffer, uint32_t* size) const
{
    // Falls back to the stub when no map is set, so the caller still gets a block. On failure size
    // is left untouched.
    const void* block = m_pDeviceMap ? m_pDeviceMap : g_MapInfoStub;
    const uint32_t bytes = m_pDeviceMap ? m_uiDeviceMapSize : CONFIG_MAP_INFO_STUB_SIZE;
    if (!buffer.Grow(bytes) || !buffer.data)
        return false;
    std::memcpy(buffer.data, block, bytes);
    if (size)
        *size = bytes;
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Plugins, storage, network, options
// ---------------------------------------------------------------------------------------------------

std::vector<CONFIGURATION__CAPTURE_HARDWARE*>* Config::GetCaptureConfig(uint32_t type) const
{
    // Hands out the loaded list itself, not a copy: changes made through the pointer alter the
    // configuration.
    if (!m_pLocal || type >= 2)
        return nullptr;
    return &m_pLocal->CaptureHardware[type];
}

std::vector<START_PLUGIN> Config::GetStartPlugins() const
{
    return m_pLocal ? StartPlugins(*m_pLocal) : std::vector<START_PLUGIN>{};
}

void Config::GetStreamPluginName(uint32_t type, char* out) const
{
    // out must hold PathSize bytes. An unknown type or an unloaded configuration gives an empty
    // name.
    CopyField(out, PathSize, m_pLocal && type < 2 ? m_pLocal->StreamPluginName[type] : "");
}

void Config::GetCaptureProcessingPluginName(char* out) const
{
    CopyField(out, PathSize, m_pLocal ? m_pLocal->CaptureProcessPluginName : "");
}

void Config::GetPostProcessingPluginName(char* out) const
{
    CopyField(out, PathSize, m_pLocal ? m_pLocal->PostProcessPluginName : "");
}

void Config::GetStoragePath(uint32_t location, uint32_t index, char* out) const
{
    // Location 0 means the recording disks, chosen by index; any other value means the single
    // general path, for which index is ignored.
    if (location == 0)
        CopyField(out, PathSize, index < CONFIG_RECORDING_STORAGE_SLOTS ? m_szRecordingStoragePath[index] : "");
    else
        CopyField(out, PathSize, m_szGeneralStoragePath);
}

uint32_t Config::GetStorageCount(uint32_t location) const
{
    return location == 0 ? m_uiRecordingStorageCount : m_uiGeneralStorageCount;
}

void Config::GeneralStoragePath_Set(const char* path)
{
    char copy[CONFIG_PATH_SIZE];
    CopyField(copy, sizeof(copy), path);
    size_t length = std::strlen(copy);
    // "/data" becomes "/data/", while a lone "/" or an empty path stays as it is. Both kinds of
    // slash count as a separator because CorrectSlashes runs only at the end.
    if (length >= 2 && copy[length - 1] != '/' && copy[length - 1] != '\\')
    {
        // The separator and the terminator need two bytes after the text, so the longest path that
        // can still be extended has CONFIG_PATH_SIZE - 2 characters.
        if (length + 1 >= CONFIG_PATH_SIZE)
        {
            // No room for the closing separator: a cut path would name another directory.
            Log(LOG_LEVEL_ERROR, "General storage path is too long");
            copy[0] = 0;
            length = 0;
        }
        else
        {
            copy[length++] = '/';
            copy[length] = 0;
        }
    }
    std::memcpy(m_szGeneralStoragePath, copy, sizeof(copy));
    // An empty path, including one rejected as too long, counts as no general storage.
    m_uiGeneralStorageCount = length ? 1 : 0;
    CorrectSlashes(m_szGeneralStoragePath);
}

void Config::GetManagerMachineIP(uint32_t* address, uint32_t* mask) const
{
    // Either output may be null; before a successful load both read 0.
    if (address)
        *address = m_pGlobal ? m_pGlobal->ManagerMachineIP[0] : 0;
    if (mask)
        *mask = m_pGlobal ? m_pGlobal->ManagerMachineIP[1] : 0;
}

void Config::GetThisNodeStreamingIP(uint32_t* address, uint32_t* mask) const
{
    if (address)
        *address = m_pLocal ? m_pLocal->IP[0] : 0;
    if (mask)
        *mask = m_pLocal ? m_pLocal->IP[1] : 0;
}

uint32_t Config::GetNodeIP(uint32_t node) const
{
    // Node 0 stands for this node, as in GetDeviceCount. SetNodeIP makes no such replacement and
    // writes slot 0 itself.
    if (node == 0)
        node = m_uiNodeID;
    return node < ClusterTopology::NodeSlots ? m_uiNodeIP[node] : 0;
}

void Config::SetNodeIP(uint32_t node, uint32_t address)
{
    if (node < ClusterTopology::NodeSlots)
        m_uiNodeIP[node] = address;
}

bool Config::ShowAllParameters() const
{
    // Like the two options below, this reads as false while no global configuration is loaded.
    return m_pGlobal && m_pGlobal->ShowAllParameters;
}

bool Config::IsFailedDevicesAllowed() const
{
    return m_pGlobal && m_pGlobal->AllowFailedDevices;
}

bool Config::CanLoadLastUsedConfig() const
{
    return m_pGlobal && m_pGlobal->LoadLastUsedConfiguration;
}

float Config::GetMaxMemUseAllowed() const
{
    const float share = m_pLocal ? m_pLocal->MaxMemUseAllowed : 0.0f;
    // Exactly 0 means not set and gives one half. Other values are held between 0.2 and 0.8: 0.1
    // becomes 0.2 and 0.95 becomes 0.8.
    if (share == 0.0f)
        return 0.5f;
    return std::clamp(share, 0.2f, 0.8f);
}

uint32_t Config::GetDebugOptions() const
{
    return m_pLocal ? m_pLocal->Options : 0;
}
