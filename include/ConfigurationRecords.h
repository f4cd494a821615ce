// In-memory records of the configuration files (global.cfg, local[N].cfg, camera[N].cfg and
// sensor[N].cfg). The configuration library owns the loaded images; the capture-hardware entry
// of a device type is handed to the capture-hardware plugin that serves it and stays valid until
// that plugin is destroyed (the node reloads the configuration only after destroying its plugins).
//
// Threads: none of their own. The records are written only while a program loads or builds its
// configuration, on one thread; readers run after the load has finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "CaptureDeviceType.h"

// Size limits shared by the files and their records.
constexpr uint32_t CONFIG_MAX_NODES = 64;     // nodes of a cluster
constexpr uint32_t CONFIG_MAX_DEVICES = 64;   // devices of one type in the whole cluster
constexpr size_t CONFIG_NAME_SIZE = 64;       // names: cluster, hardware, device, model
constexpr size_t CONFIG_PATH_SIZE = 2048;     // paths and plugin names
constexpr size_t CONFIG_INTERFACE_SIZE = 32;  // interface kind text of a GenTL producer
constexpr uint32_t CONFIG_RECORDING_STORAGE_SLOTS = 16;
constexpr uint32_t CONFIG_RECORDING_STORAGE_MAX = 15;  // RecordingStorage1 .. RecordingStorage15
constexpr uint32_t CONFIG_DEVICE_INFO_VALUES = 7;

// Image of global.cfg: cluster-wide settings.
struct CONFIGURATION__GLOBAL
{
    char ClusterName[CONFIG_NAME_SIZE]{};  // NUL-terminated, at most 63 characters
    uint32_t NodeCount{};                  // 1 to 64 once loaded
    // [type][n], n = 1..64: devices of the type on node n; [type][0]: the cluster total.
    uint32_t DeviceCount[CAPTURE_DEVICE_TYPE__COUNT][CONFIG_MAX_NODES + 1]{};
    // [type][n]: global ID of the first device of node n (IDs start at 1, node 1 first);
    // 0 for nodes above NodeCount; [type][0] unused.
    uint32_t FirstDeviceID[CAPTURE_DEVICE_TYPE__COUNT][CONFIG_MAX_NODES + 1]{};
    uint64_t NodesOffline{};  // bit n-1 set: node n is offline
    // Address and network mask, IPv4 in network byte order (first dotted number in the lowest
    // byte); mask 0 when none was given.
    uint32_t ManagerMachineIP[2]{};
    uint32_t LogLevelNode{};
    uint32_t LogLevelManager{};
    bool ShowAllParameters{};
    bool AllowFailedDevices{};
    bool AllowFailedNodes{};
    bool LoadLastUsedConfiguration{};
    char GeneralStoragePath[CONFIG_PATH_SIZE]{};  // ends in a separator once loaded
};

// One device's descriptive record (220 bytes; also the wire form inside device-info packets).
struct CAPTURE_DEVICE_INFO
{
    char Name[CONFIG_NAME_SIZE]{};              // given by the client
    char Model[CONFIG_NAME_SIZE]{};             // reported by the camera
    char SerialNumber[CONFIG_NAME_SIZE]{};      // reported by the camera
    float Values[CONFIG_DEVICE_INFO_VALUES]{};  // position values set by the client
};
static_assert(sizeof(CAPTURE_DEVICE_INFO) == 220, "CAPTURE_DEVICE_INFO is a 220-byte file and wire record");

// One configured camera of a camera capture-hardware entry.
struct CONFIGURATION__CAPTURE_DEVICE__CAMERA
{
    char Model[CONFIG_NAME_SIZE]{};           // camera make as named in the configuration
    char PluginName[CONFIG_PATH_SIZE]{};      // camera-control plugin: "lib" + name + ".so"
    char VendorPatterns[CONFIG_NAME_SIZE]{};  // comma-separated; filled from the capture catalogue
    uint32_t GlobalID = 0;
    uint64_t MAC = 0;  // 48-bit, first written byte most significant; 0 = any camera
};

// One capture-hardware entry (the sensor form). Entries are owned by whoever built them (the
// library for the loaded image) and deleted through this type, hence the virtual destructor.
struct CONFIGURATION__CAPTURE_HARDWARE
{
    uint32_t DeviceType = CAPTURE_DEVICE_TYPE__CAMERA;
    char Name[CONFIG_NAME_SIZE]{};        // hardware name, key into the capture catalogue
    char PluginName[CONFIG_PATH_SIZE]{};  // capture-hardware plugin: "lib" + name + ".so"
    uint32_t FirstDeviceID = 0;           // first global device ID served
    uint32_t LastDeviceID = 0;            // last global device ID served

    CONFIGURATION__CAPTURE_HARDWARE() = default;
    explicit CONFIGURATION__CAPTURE_HARDWARE(uint32_t type) : DeviceType(type) {}
    virtual ~CONFIGURATION__CAPTURE_HARDWARE() = default;
    CONFIGURATION__CAPTURE_HARDWARE(const CONFIGURATION__CAPTURE_HARDWARE&) = delete;
    CONFIGURATION__CAPTURE_HARDWARE& operator=(const CONFIGURATION__CAPTURE_HARDWARE&) = delete;
};

// The camera form of a capture-hardware entry; what the node hands to every camera plugin.
struct CONFIGURATION__CAPTURE_HARDWARE__CAMERA : CONFIGURATION__CAPTURE_HARDWARE
{
    char CTI[CONFIG_PATH_SIZE]{};             // GenTL producer file, empty when none
    char Interface[CONFIG_INTERFACE_SIZE]{};  // "GEV", "U3V", "CXP", "PCI", "Custom", "Mixed"
    uint32_t SyncMode = 0;                    // CAMERA_SYNC_MODE, 0 to 4
    uint32_t MaxDMABuffers = 0;               // 0 = the plugin's default
    uint32_t MaxDetectionTime = 0;            // milliseconds, 0 = default
    uint32_t DeviceOptions = 0;
    uint32_t LinkSpeed = 0;  // 0 = not set
    // Owned by the entry; deleted with it. Code that moves records to another entry empties
    // this vector first.
    std::vector<CONFIGURATION__CAPTURE_DEVICE__CAMERA*> Cameras;
    // Filled only by a configuration push; 0 in entries read from the file.
    uint32_t HardwareKind = 0;      // index of the hardware kind in the capture catalogue
    uint32_t ProviderEthernet = 0;  // generic-provider choice for Ethernet hardware
    uint32_t ProviderUSB = 0;       // generic-provider choice for USB hardware

    CONFIGURATION__CAPTURE_HARDWARE__CAMERA() : CONFIGURATION__CAPTURE_HARDWARE(CAPTURE_DEVICE_TYPE__CAMERA) {}
    ~CONFIGURATION__CAPTURE_HARDWARE__CAMERA() override
    {
        for (CONFIGURATION__CAPTURE_DEVICE__CAMERA* camera : Cameras)
            delete camera;
    }
};

// Image of local.cfg / localN.cfg: this node's settings and its capture-hardware entries.
// Large (about 45 KiB): keep instances static or on the heap. Not copyable, since it owns
// its entries; a working copy takes the fields it needs one by one.
struct CONFIGURATION__LOCAL
{
    uint32_t NodeID = 0;  // 1 to the global NodeCount
    uint32_t IP[2]{};     // address and mask as in CONFIGURATION__GLOBAL::ManagerMachineIP
    char RecordingStorage[CONFIG_RECORDING_STORAGE_SLOTS][CONFIG_PATH_SIZE]{};  // slot k-1: drive k
    uint32_t RecordingStorageCount = 0;
    char StreamPluginName[CAPTURE_DEVICE_TYPE__COUNT][CONFIG_PATH_SIZE]{};
    char CaptureProcessPluginName[CONFIG_PATH_SIZE]{};
    char PostProcessPluginName[CONFIG_PATH_SIZE]{};
    float MaxMemUseAllowed = 0.0f;  // share of physical memory, 0 to 1 (0 = not set)
    uint32_t Options = 0;           // debug options handed to the plugins
    // Per device type, in file order; for cameras each entry is a
    // CONFIGURATION__CAPTURE_HARDWARE__CAMERA. Owned by the record.
    std::vector<CONFIGURATION__CAPTURE_HARDWARE*> CaptureHardware[CAPTURE_DEVICE_TYPE__COUNT];
    // [type][n], n = 1..64: device n of the type is offline; [type][0] unused.
    bool DeviceOffline[CAPTURE_DEVICE_TYPE__COUNT][CONFIG_MAX_NODES + 1]{};

    CONFIGURATION__LOCAL() = default;
    ~CONFIGURATION__LOCAL() { FreeCaptureHardware(); }
    CONFIGURATION__LOCAL(const CONFIGURATION__LOCAL&) = delete;
    CONFIGURATION__LOCAL& operator=(const CONFIGURATION__LOCAL&) = delete;

    // Deletes every capture-hardware entry (and with camera entries their camera records).
    void FreeCaptureHardware()
    {
        for (auto& entries : CaptureHardware)
        {
            for (CONFIGURATION__CAPTURE_HARDWARE* entry : entries)
                delete entry;
            entries.clear();
        }
    }
};
