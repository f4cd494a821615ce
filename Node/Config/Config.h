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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ClusterTopology.h"
#include "Common/Buffer.h"
#include "ConfigLib/ConfigLib.h"
#include "CtrlProtocol.h"
#include "DeviceParameter.h"
#include "Node/Config/ConfigPushUndo.h"
#include "Node/Config/ConfigTable.h"
#include "Node/StartPlugins.h"

class ParamBuf;
struct ConfigPushWork;

// The network side's addresses that the configuration list reports, in network byte order (0 = not
// known). The network owns them; its request passes them in.
struct CONFIG_LIST_ADDRESSES
{
    uint32_t manager = 0;  // the cluster manager
    uint32_t control = 0;  // this machine's end of the control connection
    uint32_t stream = 0;   // bind address of the data stream; 0 = every address
};

// What Config::UndoPush did. Every outcome but RESTORED is reported with its reason, and none of
// them changes a file.
enum CONFIG_UNDO : uint32_t
{
    // No undo of that push is kept (none at all, or the undo of another push): code 2.
    CONFIG_UNDO__NOT_KEPT = 0,
    CONFIG_UNDO__RESTORED = 1,
    // The files could not be put back, or the kept undo cannot be read or is damaged, so the node may
    // stay on a push the cluster refused: code 129, which puts the reason into the node's status.
    CONFIG_UNDO__FAILED = 2,
    // The undo of that push holds no file: the node changed none when it took it. Nothing is put back
    // (code 1, CTRL_UNDO_NOTHING_CHANGED); the node starts again on its files as they stand, which
    // the manager may have put back.
    CONFIG_UNDO__UNCHANGED = 3,
};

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

    // 2 loaded and valid (ConfigLib_Result_Usable for both files); 1 loaded with errors; 0 not loaded. 1 and 0 report a configuration failure
    // (code 129, state ERROR) unless errors are suppressed on this thread.
    int LoadConfig();

    // ---- Cluster and node ----
    void GetClusterName(char* out) const;  // out: 64 bytes; "Unknown" without a topology
    uint32_t GetNodeCount() const;
    uint32_t GetLocalNodeID() const { return m_uiNodeID; }
    const ClusterTopology* GetClusterTopology() const { return m_pTopology.get(); }
    bool IsOffline() const;
    // The global image marks node `nodeID` offline: its start runs no subsystem.
    static bool IsNodeOffline(const CONFIGURATION__GLOBAL& global, uint32_t nodeID);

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
    // The plugins the start loads and fails without (StartPlugins of the local image; none without one).
    std::vector<START_PLUGIN> GetStartPlugins() const;
    void GetStreamPluginName(uint32_t type, char* out) const;  // out: PathSize bytes
    void GetCaptureProcessingPluginName(char* out) const;      // out: PathSize bytes
    void GetPostProcessingPluginName(char* out) const;         // out: PathSize bytes
    bool IsEmulator(uint32_t type) const { return type < 2 && m_bEmulator[type]; }

    // ---- Storage (location: MEDIA_LOCATION) ----
    void GetStoragePath(uint32_t location, uint32_t index, char* out) const;  // out: PathSize bytes
    uint32_t GetStorageCount(uint32_t location) const;
    void GeneralStoragePath_Set(const char* path);

    // ---- Configuration pushes and device information (ConfigPush*.cpp, ConfigDeviceInfo.cpp) ----
    // The pushes only write files; the new configuration takes effect at the next LoadConfig. A
    // refused push writes nothing. Failures are reported with code 2. Main thread.
    // A push that writes keeps, until the next push that writes, each file it changed as it stood
    // before, byte for byte, under `pushId` (the request's id), for UndoPush: in memory and in a
    // record on disk that outlives the node (ConfigPushUndo.h). A push whose undo cannot be kept so
    // (files that cannot be read, a record that cannot be written) is refused, since it could not be
    // taken back. A refused push leaves what an earlier one kept.
    bool PushNewConfig_Text(const char* globalText, const char* localText, uint32_t pushId);
    bool PushNewConfig_Bin(const CTRL_PACKET__CONFIG_PUSH__BIN* body, uint32_t size, uint32_t pushId);
    // Puts back the files that the last push, of id `pushId`, kept, and then drops them: the manager
    // undoes a push that another node refused, and only the node holds its own files as they were.
    // After a restart the record on disk is read. Only the undo of that push is ever put back: an
    // undo of another is NOT_KEPT, never taken as a push. FAILED keeps what was kept for another try.
    CONFIG_UNDO UndoPush(uint32_t pushId);
    // Names and stored values of this node's devices and the device map (request 141): the whole body
    // is checked first, a refused body changes nothing; then the device files are saved.
    bool SetDevicesInfo(const void* body, uint32_t size);
    // Reply 211 from offset 0; size = bytes written.
    bool GetAllDevicesInfo(Buffer& buffer, uint32_t* size);
    // Saves the general storage path (set by GeneralStoragePath_Set) into global.cfg.
    void GeneralStoragePath_SaveToConfig();
    // Producer file names of the camera entries become the full paths found in the producer
    // directories of the environment (ConfigThirdParty.cpp); a producer not found stays as it is.
    static void AddThirdPartyModulePath(CONFIGURATION__LOCAL* local);

    // ---- Configuration list (ConfigList.cpp, ConfigThirdParty.cpp) ----
    // Reply 210 after its NodeID: size in: offset to write at; out: advanced by the bytes written
    // (only on success). The current settings report the addresses given.
    bool GetConfigList(Buffer& buffer, uint32_t* size, const CONFIG_LIST_ADDRESSES& addresses);
    // Marks the generic providers, camera makes and hardware kinds that are not installed on this
    // machine disabled (flag 0x2 of m_ConfigList); a make once found missing stays disabled.
    static void CheckThirdPartyModulesExist();
    // A capture-hardware plugin loads as the start loads it ("lib" + name + ".so" beside the program
    // with its entry points; loaded and unloaded), or the GenTL plugin would load a producer file
    // with its entry points (ProducerCheck, in a process of its own).
    static bool CheckThirdPartyModuleExist(const char* name, bool producer);
    // The generic-provider choices that the configured generic cameras show; each is set only when
    // one shows it.
    void WhichGenericProviderUsed(uint32_t* ethernet, uint32_t* usb) const;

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
    // The settings tree (ConfigTree.cpp): 350 records at fixed indices, record 0 the root. Built
    // before main; only the flag words change afterwards, atomically (CheckThirdPartyModulesExist).
    static std::vector<DEVICE_PARAMETER_DESC> m_ConfigList;
    // The settings tree that offers the makes of `catalogue` (m_ConfigList is built from m_ConfigTable).
    static std::vector<DEVICE_PARAMETER_DESC> BuildConfigList(const CONFIG_TABLE& catalogue);

private:
    // ---- Text push (ConfigPush.cpp) ----
    // Null: that text is not pushed. `keep` (PushKeepingFiles) runs once every check has passed,
    // right before either file is written; false refuses the push.
    using KeepUndo = std::function<bool()>;
    bool PushTexts(const char* globalText, const char* localText, const KeepUndo& keep);
    // The files as the push would leave them load as the node's start needs them
    // (ConfigLib_Result_Usable); else the library's messages and the refusal are reported. Notes of a
    // usable load (unknown keys) are reported as tolerated failures (code 1).
    static bool PushedTextsLoad(const char* globalText, const char* localText);
    // Every plugin that the start with these images needs loads as the start loads it (StartPlugins),
    // with its producer; else each failure (the start's message) and the refusal are reported. Both
    // pushes judge by it. `localPushed`: the local image is the push's (a pushed text, or the one a
    // setting push builds), not the current file's.
    static bool PushedPluginsLoad(const CONFIGURATION__GLOBAL& global, CONFIGURATION__LOCAL& local, bool localPushed);

    // Runs the push (false: refused, nothing written) and keeps what its undo needs, in memory and
    // on disk (ConfigPushUndo.h): the push calls the KeepUndo it is given before it writes a file.
    bool PushKeepingFiles(uint32_t pushId, const std::function<bool(const KeepUndo&)>& push);
    // Drops what the last push kept, in memory and on disk.
    void ForgetKeptFiles();
    // What a push kept on disk (nothing when there is no record); false with the reason when the
    // record cannot be read or is damaged.
    static bool ReadKeptFiles(std::optional<CONFIG_PUSH_UNDO>* kept, std::string* reason);

    // ---- Setting push (ConfigPushBin.cpp) ----
    bool PushSettings(const uint8_t* body, uint32_t size, const KeepUndo& keep);
    static bool ApplyGlobalGroup(CONFIGURATION__GLOBAL& global, const uint8_t* settings, uint32_t count);
    bool ApplyNodeGroup(ConfigPushWork& work, uint32_t node, bool own, const uint8_t* settings, uint32_t count);
    bool AddSelectedHardware(ConfigPushWork& work, uint32_t type, uint32_t kind, uint32_t make, uint32_t id);
    static bool ApplyDeviceSetting(ConfigPushWork& work, uint32_t type, const DEVICE_PARAMETER__SETTING& setting);
    static bool ApplyRecorderSetting(CONFIGURATION__LOCAL& local, uint32_t type,
                                     const DEVICE_PARAMETER__SETTING& setting);
    // Applies every pending hardware setting, in order, to every pending camera entry, then empties
    // both lists. False (reported) for a setting that is not a hardware setting.
    static bool ParseCaptureHardwareSettings(std::vector<CONFIGURATION__CAPTURE_HARDWARE*>& entries,
                                             std::vector<uint32_t>& pendingEntries,
                                             std::vector<DEVICE_PARAMETER__SETTING>& pendingSettings);
    static bool ResolveGenericProviders(CONFIGURATION__LOCAL& local);
    static bool AssignDeviceIDs(const CONFIGURATION__GLOBAL& global, CONFIGURATION__LOCAL& local);
    static bool SaveNewConfig(const CONFIGURATION__GLOBAL& global, const CONFIGURATION__LOCAL& local);
    // The first producer directory's file `name` (see ConfigThirdParty.cpp); `caller` names the
    // operation in the out-of-memory message.
    static bool FindProducerFile(const char* name, std::string* path, const char* caller);

    // ---- Configuration list writer (ConfigList.cpp) ----
    enum LIST_WRITE
    {
        LIST_WRITE__DONE,
        LIST_WRITE__NO_MEMORY,   // the buffer did not grow
        LIST_WRITE__RANGE,       // a tree index outside the tree
        LIST_WRITE__NOT_CAMERA,  // sensor hardware is configured
    };
    static LIST_WRITE PutEntry(ParamBuf& writer, uint32_t index, const std::vector<DEVICE_PARAMETER_DESC>& tree);
    static bool PutSetting(ParamBuf& writer, uint32_t index, const DEVICE_PARAMETER_DESC& record,
                           const std::vector<DEVICE_PARAMETER_DESC>& tree);
    static bool PutGroup(ParamBuf& writer, const char* caption, const char* description, uint32_t index,
                         const DEVICE_PARAMETER_DESC& record);
    static bool EndGroup(ParamBuf& writer);
    static bool PutCurSetting(uint32_t id, LongDouble value, ParamBuf& writer, uint32_t* count);
    LIST_WRITE PutCurrentSettings(ParamBuf& writer, const CONFIG_LIST_ADDRESSES& addresses, uint32_t ethernetChoice,
                                  uint32_t usbChoice, uint32_t* count);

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
    void* m_pDeviceMap = nullptr;  // the library's block, our own (m_bDeviceMapAllocated) or the stub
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
    // What the last push that wrote kept for its undo; reloads leave it. Empty after a restart of
    // the node until UndoPush reads the record on disk.
    std::optional<CONFIG_PUSH_UNDO> m_FilesBeforePush;
};

extern Config g_Config;
