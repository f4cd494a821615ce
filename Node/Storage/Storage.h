// Storage: the node's recording storage (one global instance, g_Storage): the recording disks
// (location 0, up to 15, one group of devices per disk) and the general storage (location 1, one
// directory, local or remote); the GUID tree media / recording / scene with volume.meta, record.meta
// and scene.meta on every disk of a location; the current recording's scene paths; the free-space
// summaries of the node status; the metadata readers of the post-processing host; the media library
// (list, information, renaming, notes, consistency); the repair of recordings that were never finished
// (at the node's start, RecordingRepair per device); the upload of a scene to the general storage;
// export directories; saved device parameter sets.
//
// Paths: every path is built in a buffer of 2,048 bytes; a path that would not fit makes the
// operation fail and is never used cut short.
//
// Threads and locks:
// - Init, RepairUnfinishedRecordings, UpdateGeneralStoragePath, Recording_CreateMedia,
//   Recording_UpdateMetadata and the media operations (with the repairs the consistency test makes)
//   run on the network thread while no recording runs; UpdateStorageFreeSpace runs
//   on the network thread and on the upload thread; the path functions are called by the storage
//   threads of all recording devices at once, and by the upload thread.
// - The upload thread (Upload_Start to the end of its copy) copies files and reports progress. The
//   network thread starts it (under the node's start/stop lock) and joins it in Upload_Abort and
//   DeInit; the thread's end takes the start/stop lock to set the state back to IDLE. The abort flag
//   is an atomic int that libstorio's copy also reads; the upload's other fields are written before
//   the thread starts and read by it alone.
// - m_Lock (recursive) guards the location tables, the current recording GUIDs, the scenes found
//   beyond repair and the disk probe (the data-rate and local-client sources are atomics); every public operation takes it around its use
//   of them, never around a copy or a notification. Order: the start/stop lock before m_Lock, m_Lock before the node's error lock
//   (ReportError may run under it) and before the status record's summary lock; nothing that holds
//   either of those calls into Storage.
// - Saved parameter sets and export paths touch no shared state (files only).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CaptureDeviceType.h"
#include "ClusterTopology.h"
#include "Common/Buffer.h"
#include "ConfigurationRecords.h"
#include "CtrlProtocol.h"
#include "DeviceParameter.h"
#include "MediaRecords.h"
#include "Node/Storage/StorageDiskProbe.h"
#include "sysport/sysport.h"

// Current data rate of a device in bytes per second; 0 when it does not exist or does not record.
typedef uint64_t (*STORAGE_DATA_RATE_SOURCE)(CAPTURE_DEVICE_TYPE type, uint32_t localIndex);
// True when the client of the data stream runs on this machine; it then reaches recorded scenes by
// their local path.
typedef bool (*STORAGE_LOCAL_CLIENT_SOURCE)();
// Sees every upload progress figure sent (on the upload thread), for tests.
typedef void (*STORAGE_PROGRESS_OBSERVER)(void* context, float progress);

class Storage
{
public:
    // How a failure of the media library reaches the client: only the log, as a part left out of the
    // reply (code 1), or as the failure of the request (code 2).
    enum class MediaReport : uint8_t
    {
        Log,
        Tolerated,
        Failure,
    };

    static constexpr uint32_t MaxPaths = CONFIG_RECORDING_STORAGE_SLOTS;         // table size
    static constexpr uint32_t MaxRecordingDisks = CONFIG_RECORDING_STORAGE_MAX;  // RecordingStorage1..15
    static constexpr uint32_t MaxLocalDevices = CONFIG_MAX_DEVICES;
    static constexpr uint32_t PathSize = CONFIG_PATH_SIZE;

    // Tests the recording disks (access, sector size, size), spreads the devices over them, then
    // checks the general storage path. A fault of the recording disks sets the status flag
    // "recording storage unavailable" instead of failing. Returns true.
    bool Init();
    // Stops an upload still running (at the end of every service-loop pass, so that no copy outlives
    // the configuration or the process).
    void DeInit();

    // The disk probe (default: libstorio's queries); null restores the default. The data-rate source
    // of the free-space summaries (Capture registers its GetDataRate; none: every rate is 0). The
    // local-client source of the media library's client paths (NodeMain registers the network's; none:
    // the client is taken to be on another machine).
    void SetDiskProbe(StorageDiskProbe* probe);
    void SetDataRateSource(STORAGE_DATA_RATE_SOURCE source);
    void SetLocalClientSource(STORAGE_LOCAL_CLIENT_SOURCE source);

    // Refreshes the location's STORAGE_SUMMARY in the node status: the smallest free fraction of its
    // disks and, for location 0, the shortest remaining recording time at the current data rates.
    void UpdateStorageFreeSpace(MEDIA_LOCATION location);
    // Takes the general storage path from the configuration and checks it; refuses, and clears in the
    // configuration, a path that is also a recording disk or that cannot be reached. True when usable.
    bool UpdateGeneralStoragePath();
    // Body of the path-list reply: the directories under base (two characters are appended to base
    // in place; it needs room for them), or the mount points of local disks when base is empty or
    // holds nothing; each NUL-terminated, an empty string last. *size: bytes used.
    bool GetGeneralStoragePathList(char* base, Buffer* out, uint32_t* size);

    // ---- Paths (out: PathSize bytes; false with out empty when there is no such path or it would
    //      not fit) ----
    // Location path (disk `disk` of location 0) followed by each GUID given, without a final '/'.
    bool GetMediaPath(char* out, MEDIA_LOCATION location, const GUID* media, const GUID* recording, const GUID* scene,
                      uint32_t disk);
    // Scene directory of the current recording on the device's disk; empty while the recording
    // storage is unavailable.
    bool GetMediaPath_CurrentConfig(char* out, CAPTURE_DEVICE_TYPE type, uint32_t globalID);
    // Scene directory of a stored recording on the disk that holds the device's files. The disk
    // follows the recorded layout spread over today's disks; when the device's metadata file is not
    // there (the disk count changed since), the other disks are looked at, read-only.
    bool GetMediaPath_RecordedConfig(char* out, MEDIA_LOCATION location, const GUID* media, const GUID* recording,
                                     const GUID* scene, CAPTURE_DEVICE_TYPE type, uint32_t globalID,
                                     const ClusterTopology* recorded);
    // Direct-I/O alignment of the first recording disk (0 without one): capture buffers and the
    // timestamp batch are aligned to it.
    uint32_t GetRecordingSectorSize();
    uint32_t GetPathCount(MEDIA_LOCATION location);

    // ---- The recording tree ----
    // Creates (or reuses, when their stored configuration matches) the media and recording levels and
    // a new scene level with their metadata files on every recording disk, and makes the three GUIDs
    // the current recording. On failure everything this call created is removed again.
    bool Recording_CreateMedia(const char* mediaName, const GUID* media, const char* recordingName,
                               const GUID* recording, const char* sceneName, const GUID* scene);
    // Writes the duration into the current scene's scene.meta on every disk.
    bool Recording_UpdateMetadata(uint64_t durationMicroseconds);
    // Stores the device-map blob as DeviceMapInfo.cfgbin in the scene directory on the first disk.
    bool Media_StoreDeviceMapInfo(const GUID* media, const GUID* recording, const GUID* scene, const Buffer* block,
                                  uint32_t size);
    bool Media_StoreDeviceMapInfo(const Buffer* block, uint32_t size);
    // Deletes the scene's files and directory on every disk of the location, then the recording and
    // media levels that hold no scene or recording any more; clears the location's storage-full flag.
    // A location or scene that does not exist is reported (code 2) and nothing is deleted: false.
    bool Media_Delete(MEDIA_LOCATION location, const GUID* media, const GUID* recording, const GUID* scene);

    // ---- Metadata readers of the post-processing host (blocks from malloc, freed by the caller) ----
    // <stem>_hw.meta of the scene on disk 0 of the ID's location; true without a blob when missing.
    bool Process_GetCaptureDeviceMetadata(const MEDIA_ID* id, CAPTURE_DEVICE_TYPE type, void** blob, uint32_t* size);
    // The metadata files of the levels asked for (non-null out-pointers), from disk 0 of the location.
    bool Process_GetRecordMetadata(const MEDIA_ID* id, VOLUME_METADATA** volume, RECORD_METADATA** record,
                                   SCENE_METADATA** scene);
    // out (PathSize bytes) = the canonical form of path (no symbolic link, "." or ".." left) when that
    // names an existing file below a recording disk or the general storage of this node; false, out
    // empty, otherwise.
    bool Process_CanonicalStoragePath(const char* path, char* out);

    // ---- Media library ----
    // The body of the media-list reply of the location (a block from malloc, freed by the caller):
    // the location's free-space summary and its media / recording / scene tree as the first disk
    // holds it. Refused outside IDLE, PREVIEW, PLAYBACK and EXPORT.
    bool Media_GetList(MEDIA_LOCATION location, uint8_t** out, uint32_t* size);
    // The recording's topology and, when info is asked for, the body of the media-information reply:
    // this node's recorded devices with their metadata and client paths, then the device map. The
    // caller deletes both objects. Failures are reported with their reasons: a recording that cannot
    // be read with code 2; a device left out, or a device map that is damaged (the empty block goes
    // instead), with code 1.
    bool Media_GetInfo(const MEDIA_ID* id, Buffer** info, uint32_t* size, ClusterTopology** topology);
    // Writes the name (64-byte field; the name and its NUL, the field's later bytes stay) over the
    // deepest level's metadata file named by the ID, on every disk of its location. Every disk is
    // tried; each one that lacks the file or cannot be written is reported, and the result is false.
    bool Media_Rename(const MEDIA_ID* id, const char* name);
    // The same for the notes (512-byte field, written whole) in the scene's scene.meta.
    bool Media_SetNotes(const MEDIA_ID* id, const char* notes);
    // Whether the scene's levels and its devices' metadata and data files are whole (sizes only). A
    // scene of the recording storage that was never finished is repaired first (RecordingRepair).
    bool Media_CheckConsistency(const MEDIA_ID* id);
    // Repairs every recording of the recording storage that was never finished (its scene has no
    // duration): this node's devices are completed from what reached the disk and the scene gets its
    // duration; each repair is logged once per device, a scene that cannot be repaired stays as it
    // is (listed as damaged). Called at the node's start, while no recording runs.
    void RepairUnfinishedRecordings();
    // GUID from its text form (case-insensitive); all zero unless all 11 fields convert. Returns the
    // fields converted.
    static int GuidFromString(const char* text, GUID* out);

    // ---- Upload of a scene to the general storage ----
    // Starts copying the scene with its media and recording levels on the upload thread and sets the
    // state UPLOAD. Every path sends a status notification, also a failed start (then false).
    bool Upload_Start(const MEDIA_ID* id);
    // Asks the upload to stop (the copy in progress deletes its partial file) and waits for its end,
    // whose status notification answers; without an upload a status notification is sent here.
    void Upload_Abort();
    bool IsUploadAbortRequested() const;
    void SetUploadProgressObserver(STORAGE_PROGRESS_OBSERVER observer, void* context);

    // ---- Export directories ----
    // out (2,048 bytes) = root/<recording name>/<scene name>/[first/][second/], names made safe
    // (RemoveUnsafeCharacters); each directory created. False when a name cannot be read, the path
    // would not fit or a directory cannot be made.
    bool CreateExportPath(const MEDIA_ID* id, const char* root, const char* first, const char* second, char* out);
    // Replaces control characters, bytes 0x80..0xFF and " ' * , . / : ; < > ? \ ^ ` | ~ with '_'.
    static void RemoveUnsafeCharacters(char* text);

    // ---- Saved device parameter sets: <program data>/Velt/Config/Server/SavedSettings ----
    // A set name goes into a file name and a search mask: 1..63 characters, none of them a control
    // character or one of / \ . * ? [ ]. Save, load and delete refuse any other name with the
    // report "Invalid parameter set name".
    static bool IsValidParameterSetName(const char* name);
    bool DeviceParameters_Save(const char* setName, CAPTURE_DEVICE_TYPE type, uint32_t deviceHash, uint32_t listHash,
                               std::vector<DEVICE_PARAMETER__SETTING>* settings);
    // Appends the saved records; false without a report when there is no such set.
    bool DeviceParameters_Load(const char* setName, CAPTURE_DEVICE_TYPE type, uint32_t deviceHash, uint32_t listHash,
                               std::vector<DEVICE_PARAMETER__SETTING>* settings);
    // The names of every saved set of every device type, each once.
    bool DeviceParameters_Enum(CAPTURE_DEVICE_TYPE type,
                               std::vector<CTRL_PACKET__RESPONSE_DEVICE_PARAMETERS_LOAD_LIST>* names);
    bool DeviceParameters_Delete(const char* setName, CAPTURE_DEVICE_TYPE type);

private:
    struct Location
    {
        uint32_t pathCount;
        char paths[MaxPaths][PathSize];  // each ends in '/'
        uint32_t sectorSizes[MaxPaths];
        uint64_t totalSizes[MaxPaths];
        uint32_t deviceDisk[CAPTURE_DEVICE_TYPE__COUNT][MaxLocalDevices];  // location 0 only
        bool isLocal;                                                      // location 1 only
    };

    // Which levels one Recording_CreateMedia made on one disk, so that a failure removes exactly those.
    struct CreatedLevels
    {
        bool media;
        bool volumeMeta;
        bool recording;
        bool recordMeta;
        bool scene;
    };

    StorageDiskProbe& Probe();
    bool TestRecordingDisk(uint32_t disk);
    void AssignDevicesToDisks(Location& location, const uint32_t* deviceCounts);
    bool CreateMediaOnDisk(uint32_t disk, const char* mediaName, const char* recordingName, const char* sceneName,
                           const uint8_t* recordImage, uint32_t recordSize, const SCENE_METADATA& sceneImage,
                           CreatedLevels* created);
    void RemoveCreatedLevels(uint32_t disk, const CreatedLevels& created);
    void DeleteSceneOnDisk(MEDIA_LOCATION location, uint32_t disk, const GUID* media, const GUID* recording,
                           const GUID* scene);
    bool RecordedDeviceDisk(const ClusterTopology* recorded, CAPTURE_DEVICE_TYPE type, uint32_t globalID,
                            uint32_t* disk);

    // The first disk's path of the location without its final '/'; false when it has none.
    bool FirstDiskDirectory(MEDIA_LOCATION location, char* out);
    // Calls visit(guid) for every directory of `directory` whose name is a GUID, in directory order.
    static void ForEachLevel(const char* directory, const std::function<void(const GUID&)>& visit);
    // Writes the duration into the scene's scene.meta on every disk of the recording storage; failures
    // are reported (report) or logged.
    bool WriteSceneDuration(const GUID* media, const GUID* recording, const GUID* scene, uint64_t durationMicroseconds,
                            bool report);

    // Repair of recordings never finished (StorageRepair.cpp). True when the scene is whole now.
    bool RepairScene(const MEDIA_ID* id);

    // Media library (StorageMedia.cpp).
    // The media-list body being built: the levels' records, each followed by the records below it.
    class MediaListBlock;
    // Each appends the record of its level with the records below it, or nothing when no scene is
    // listed under it (false).
    bool ListMedia(MediaListBlock* block, MEDIA_LOCATION location, const GUID& media);
    bool ListRecording(MediaListBlock* block, MEDIA_LOCATION location, const GUID& media, const GUID& recording);
    // A scene is always listed: flagged damaged when its metadata cannot be read or the consistency
    // test fails, and then with the duration of the frames its devices hold.
    void ListScene(MediaListBlock* block, MEDIA_LOCATION location, const GUID& media, const GUID& recording,
                   const GUID& scene);
    bool GetInfo(const MEDIA_ID* id, Buffer** info, uint32_t* size, ClusterTopology** topology, bool report);
    std::unique_ptr<ClusterTopology> ReadRecordedTopology(const MEDIA_ID* id, MediaReport report);
    bool AppendDevices(const MEDIA_ID* id, const ClusterTopology& topology, Buffer* info, uint64_t* used,
                       uint32_t* count, MediaReport parts);
    bool ClientPath(const char* directory, char* out);
    bool WriteLevelField(const MEDIA_ID* id, bool sceneOnly, uint64_t offset, const void* data, uint32_t size);
    // *heldDuration (may be null): the longest time the recording reader finds frames for among the
    // scene's devices (0 when it reads none): what a damaged scene lists as its duration.
    bool CheckConsistency(const MEDIA_ID* id, MediaReport report, uint64_t* heldDuration = nullptr);
    bool CheckDevicesConsistency(const MEDIA_ID* id, const ClusterTopology& topology, MediaReport report,
                                 uint64_t* heldDuration);
    // A device's metadata file whole and its data file there (metadata: the buffer to read into).
    bool CheckDeviceFiles(Buffer* metadata, const char* scene, CAPTURE_DEVICE_TYPE type, uint32_t number,
                          MediaReport report);
    // Calls visit(type, number, scene directory) for each recorded device the information lists:
    // this node's, or every node's for the general storage of a one-node configuration. A directory
    // that cannot be named is passed empty. A visit returning false ends the walk (false).
    bool ForEachListedDevice(const MEDIA_ID* id, const ClusterTopology& topology,
                             const std::function<bool(CAPTURE_DEVICE_TYPE, uint32_t, const char*)>& visit);

    // Upload (StorageUpload.cpp).
    static void* UploadThreadProc(void* storage);
    static void CopyProgress(void* storage, float fraction);
    bool Upload_Main();
    bool CopyFiles(const char* source, const char* target, const char* mask, bool withProgress);
    bool CreateUploadLevel(const char* directory, const char* failure);
    bool CopyLevelFile(const char* source, const char* target, const char* fallback);
    // One file of the upload. A device's file is noted as the upload's own when it was not there
    // before; a level's metadata file never is: another node copying into the same general storage
    // may need it, and only the level walk of RemoveUploadedPart removes it.
    bool CopyUploadFile(const char* source, const char* target, bool withProgress, bool deviceFile);
    // After a failed copy: false after reporting a failure, which ends the upload; true when the source
    // was not there (logged: the recording lacks it) and the upload goes on.
    bool CopyFailed(const char* source, const char* target);
    // A stopped or failed upload: the device files it made on the general storage go, then the levels
    // left holding nothing but their metadata file, whichever node made them, so that no scene without
    // its data stays there; a level holding anything else (another node's part) stays with its file.
    void RemoveUploadedPart();
    void SendUploadProgress(float progress);
    // The upload's end (IDLE, and the status notification); whole: its copy was. Such an upload that a
    // stop (UPLOAD_STOP) reached says in that notification that it had nothing to stop.
    void FinishUpload(bool whole);
    void SetStatusGeneralFull();

    std::recursive_mutex m_Lock;
    Location m_Locations[2];
    GUID m_CurrentRecording[3];  // media, recording, scene of the recording being made
    StorageDiskProbe* m_pProbe = nullptr;
    std::atomic<STORAGE_DATA_RATE_SOURCE> m_DataRateSource{nullptr};
    std::atomic<STORAGE_LOCAL_CLIENT_SOURCE> m_LocalClientSource{nullptr};
    // Scenes found beyond repair since the last Init: their reasons are logged once.
    std::vector<MEDIA_ID> m_UnrepairableScenes;

    // Upload state: written by Upload_Start before the thread starts, then the thread's alone (the
    // handle: the network thread's alone).
    OS_HANDLE m_hUploadThread = nullptr;
    // Non-zero: stop (UploadAbort...); read through std::atomic_ref (libstorio too).
    static constexpr int UploadAbortRequested = 1;  // UPLOAD_STOP
    static constexpr int UploadAbortNodeEnds = 2;   // the node quits or takes another configuration
    int m_iUploadAbort = 0;
    GUID m_Upload[3] = {};  // media, recording, scene being uploaded
    void* m_hFastCopy = nullptr;
    float m_fProgressBase = 0.0f;
    uint32_t m_uiUploadTypeCount = 0;
    uint32_t m_uiUploadDeviceCount = 0;
    std::vector<std::string> m_UploadMadeFiles;  // device files made by this upload (not there before), in order
    std::string m_UploadLevels[3];               // media, recording, scene directories on the general storage
    std::atomic<STORAGE_PROGRESS_OBSERVER> m_ProgressObserver{nullptr};
    std::atomic<void*> m_pProgressContext{nullptr};
};

extern Storage g_Storage;
