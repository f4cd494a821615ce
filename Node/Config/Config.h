// Config: the node's view of its configuration (one global instance, g_Config).
//
// Config::LoadConfig has the configuration library read global.cfg, local[N].cfg, the device
// information files and the device map, then builds the cluster topology, fills the configured
// cameras' vendor patterns from the capture catalogue, decides per device type whether this node runs
// on the software emulator and prepares one device record and identity hash per device of this node.
// Every subsystem then asks Config for counts, IDs, plugin names, storage paths, addresses and options.
//
// Threads: Config has no lock. LoadConfig runs on the main thread while no other subsystem of the node
// runs; the device-record operations (SetDeviceModelNameAndSerialNumber, SetDeviceNames) run during
// capture's power-up under the start/stop lock. Everything else only reads data that changes in those
// phases and may be called from any thread. Failures are reported through the node's error report
// (error lock, Node/ErrorReport.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ClusterTopology.h"
#include "Common/Buffer.h"
#include "ConfigLib/ConfigLib.h"
#include "CtrlProtocol.h"
#include "Node/Config/ConfigTable.h"

class Config
{
public:
    static constexpr uint32_t Version = 0x04020100;
    static constexpr uint32_t NoID = 0xFFFFFFFF;
    static constexpr uint32_t PathSize = CONFIG_PATH_SIZE;

    constexpr Config() = default;
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;
    ~Config();

    // 2 loaded and valid; 1 loaded with errors; 0 not loaded. 1 and 0 report a configuration failure
    // (code 129, state ERROR) unless errors are suppressed on this thread.
    int LoadConfig();

    // ---- Cluster and node ----
    void GetClusterName(char* out) const; // out: 64 bytes; "Unknown" without a topology
    uint32_t GetNodeCount() const;
    uint32_t GetLocalNodeID() const { return m_uiNodeID; }
    const ClusterTopology* GetClusterTopology() const { return m_pTopology.get(); }
    bool IsOffline() const;

    // ---- Devices (type: CAPTURE_DEVICE_TYPE; node 0 = this node; index: local index) ----
    uint32_t GetDeviceCount(uint32_t type, uint32_t node) const;
    bool IsDeviceOnThisNode(uint32_t type, uint32_t globalID) const;
    uint32_t GetLocalDeviceID(uint32_t type, uint32_t globalID) const;
    uint32_t GetGlobalDeviceID(uint32_t type, uint32_t localIndex) const;
    void GetDeviceInfo(uint32_t type, uint32_t localIndex, CAPTURE_DEVICE_INFO* out) const;
    uint32_t GetDeviceIDHash(uint32_t type, uint32_t localIndex) const;
    void SetDeviceModelNameAndSerialNumber(uint32_t type, uint32_t localIndex, const char* model, const char* serial);
    void SetDeviceNames(uint32_t type);
    void DeviceInfo_SaveToConfig();
    bool GetDeviceMapInfo(Buffer& buffer, uint32_t* size) const;

    // Identity hash of a device: CRC-32 over the 64-byte model field continued over the 64-byte
    // serial field, both zero-padded.
    static uint32_t ComputeDeviceIDHash(const CAPTURE_DEVICE_INFO& info);

    // ---- Plugins and capture hardware ----
    std::vector<CONFIGURATION__CAPTURE_HARDWARE*>* GetCaptureConfig(uint32_t type) const;
    void GetStreamPluginName(uint32_t type, char* out) const;     // out: PathSize bytes
    void GetCaptureProcessingPluginName(char* out) const;         // out: PathSize bytes
    void GetPostProcessingPluginName(char* out) const;            // out: PathSize bytes
    bool IsEmulator(uint32_t type) const { return type < 2 && m_bEmulator[type]; }

    // ---- Storage (location: MEDIA_LOCATION) ----
    void GetStoragePath(uint32_t location, uint32_t index, char* out) const; // out: PathSize bytes
    uint32_t GetStorageCount(uint32_t location) const;
    void GeneralStoragePath_Set(const char* path);

    // ---- Configuration pushes and device information (ConfigPush.cpp, ConfigPushStandIn.cpp) ----
    // The pushes only write files; the new configuration takes effect at the next LoadConfig.
    // Failures are reported with code 2. Main thread.
    bool PushNewConfig_Text(const char* globalText, const char* localText);
    bool PushNewConfig_Bin(const CTRL_PACKET__CONFIG_PUSH__BIN* body, uint32_t size);
    // STAND-IN marker: false while PushNewConfig_Bin is the stand-in of ConfigPushStandIn.cpp. The
    // dispatcher then refuses the setting push with a clear error (code 2) instead of treating it as
    // a failed push (configuration failure, state ERROR). Set to true with the real operation.
    static constexpr bool SettingPushAvailable = false;
    bool SetDevicesInfo(const void* body, uint32_t size);
    bool GetAllDevicesInfo(Buffer& buffer, uint32_t* size);
    // Reply 210 after its NodeID: size in: offset to write at; out: advanced by the bytes written.
    bool GetConfigList(Buffer& buffer, uint32_t* size);
    // Saves the general storage path (set by GeneralStoragePath_Set) into global.cfg.
    void GeneralStoragePath_SaveToConfig();

    // ---- Network ----
    void GetManagerMachineIP(uint32_t* address, uint32_t* mask) const;
    void GetThisNodeStreamingIP(uint32_t* address, uint32_t* mask) const;
    uint32_t GetNodeIP(uint32_t node) const;
    void SetNodeIP(uint32_t node, uint32_t address);

    // ---- Options ----
    bool ShowAllParameters() const;
    bool IsFailedDevicesAllowed() const;
    bool CanLoadLastUsedConfig() const;
    float GetMaxMemUseAllowed() const;
    bool IsDebugOption(uint32_t bits) const { return (GetDebugOptions() & bits) != 0; }
    uint32_t GetDebugOptions() const;
    uint32_t GetVersion() const { return Version; }

    // Capture catalogue [device type][hardware kind][make] and generic providers [kind][choice].
    static const CONFIG_TABLE m_ConfigTable;
    static const CONFIG_TABLE_GENERIC m_ConfigTable_Generic;

private:
    void ResetForLoad();
    void ReleaseDeviceMap();
    void BuildTopology();
    void FillVendorPatterns();
    void LoadDeviceFiles();
    bool IsNodeInTopology() const;
    uint32_t ThisNodeFirstDeviceID(uint32_t type) const;

    std::unique_ptr<ClusterTopology> m_pTopology;
    uint32_t m_uiNodeID = NoID;
    std::vector<CAPTURE_DEVICE_INFO> m_DeviceInfo[2];
    std::vector<uint32_t> m_DeviceIDHash[2];
    CAPTURE_DEVICE_INFO_MAP* m_pDeviceInfoMap[2] = {nullptr, nullptr};
    void* m_pDeviceMap = nullptr;         // the library's block, our own (m_bDeviceMapAllocated) or the stub
    uint32_t m_uiDeviceMapSize = 0;
    bool m_bDeviceMapAllocated = false;
    bool m_bEmulator[2] = {false, false};
    bool m_bDeviceMapEmulator = false;
    uint32_t m_uiNodeIP[ClusterTopology::NodeSlots] = {};
    uint32_t m_uiRecordingStorageCount = 0;
    uint32_t m_uiGeneralStorageCount = 0;
    char m_szRecordingStoragePath[CONFIG_RECORDING_STORAGE_SLOTS][CONFIG_PATH_SIZE] = {};
    char m_szGeneralStoragePath[CONFIG_PATH_SIZE] = {};
    CONFIGURATION__GLOBAL* m_pGlobal = nullptr;
    CONFIGURATION__LOCAL* m_pLocal = nullptr;
};

extern Config g_Config;
