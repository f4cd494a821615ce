// Storage: the node's recording storage (one global instance, g_Storage): the recording disks
// (location 0, up to 15, one group of devices per disk) and the general storage (location 1, one
// directory, local or remote); the GUID tree media / recording / scene with volume.meta, record.meta
// and scene.meta on every disk of a location; the current recording's scene paths; the free-space
// summaries of the node status; the metadata readers of the post-processing host.
//
// Built: locations, disk test and device-to-disk groups, general storage path and its directory
// list, free-space summaries, paths, recording creation, duration and device-map updates, deletion
// and the metadata readers. The media library (list, information, notes, renaming), upload and saved
// parameter sets are declared with their final signatures and fail with a clear error until they are
// built.
//
// Paths: every path is built in a buffer of 2,048 bytes; a path that would not fit makes the
// operation fail and is never used cut short.
//
// Threads and locks:
// - Init, UpdateGeneralStoragePath, Recording_CreateMedia, Recording_UpdateMetadata and the
//   media operations run on the network thread while no recording runs; UpdateStorageFreeSpace runs
//   on the network thread and on the upload thread; the path functions are called by the storage
//   threads of all recording devices at once.
// - m_Lock (recursive) guards the location tables, the current recording GUIDs and the probe and
//   data-rate hooks; every public operation takes it around its use of them. Order: m_Lock before
//   the node's error lock (ReportError may run under it) and before the status record's summary
//   lock; nothing that holds either of those calls into Storage.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "CaptureDeviceType.h"
#include "ClusterTopology.h"
#include "Common/Buffer.h"
#include "ConfigurationRecords.h"
#include "CtrlProtocol.h"
#include "DeviceParameter.h"
#include "MediaRecords.h"
#include "Node/Storage/StorageDiskProbe.h"

// Current data rate of a device in bytes per second; 0 when it does not exist or does not record.
typedef uint64_t (*STORAGE_DATA_RATE_SOURCE)(CAPTURE_DEVICE_TYPE type, uint32_t localIndex);

class Storage
{
public:
    static constexpr uint32_t MaxPaths = CONFIG_RECORDING_STORAGE_SLOTS;         // table size
    static constexpr uint32_t MaxRecordingDisks = CONFIG_RECORDING_STORAGE_MAX;  // RecordingStorage1..15
    static constexpr uint32_t MaxLocalDevices = CONFIG_MAX_DEVICES;
    static constexpr uint32_t PathSize = CONFIG_PATH_SIZE;

    // Tests the recording disks (access, sector size, size), spreads the devices over them, then
    // checks the general storage path. A fault of the recording disks sets the status flag
    // "recording storage unavailable" instead of failing. Returns true.
    bool Init();
    void DeInit();

    // The disk probe (default: libstorio's queries); null restores the default. The data-rate source
    // of the free-space summaries (Capture registers its GetDataRate; none: every rate is 0).
    void SetDiskProbe(StorageDiskProbe* probe);
    void SetDataRateSource(STORAGE_DATA_RATE_SOURCE source);

    // Rewrites the path in place: '\' and '/' become '/', a run of separators becomes one.
    static void CorrectSlashes(char* path);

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
    bool Media_Delete(MEDIA_LOCATION location, const GUID* media, const GUID* recording, const GUID* scene);

    // ---- Metadata readers of the post-processing host (blocks from malloc, freed by the caller) ----
    // <stem>_hw.meta of the scene on disk 0 of the ID's location; true without a blob when missing.
    bool Process_GetCaptureDeviceMetadata(const MEDIA_ID* id, CAPTURE_DEVICE_TYPE type, void** blob, uint32_t* size);
    // The metadata files of the levels asked for (non-null out-pointers), from disk 0 of the location.
    bool Process_GetRecordMetadata(const MEDIA_ID* id, VOLUME_METADATA** volume, RECORD_METADATA** record,
                                   SCENE_METADATA** scene);

    // ---- Media library, upload, parameter sets (not built yet) ----
    bool Media_GetList(MEDIA_LOCATION location, uint8_t** out, uint32_t* size);
    bool Media_GetInfo(const MEDIA_ID* id, Buffer** info, uint32_t* size, ClusterTopology** topology);
    void Media_SetNotes(const MEDIA_ID* id, const char* notes);   // notes: 512 bytes
    void Media_Rename(const MEDIA_ID* id, const char* name);      // name: 64 bytes
    bool Upload_Start(const MEDIA_ID* id);
    void Upload_Abort();
    bool DeviceParameters_Save(const char* setName, CAPTURE_DEVICE_TYPE type, uint32_t deviceHash, uint32_t listHash,
                               std::vector<DEVICE_PARAMETER__SETTING>* settings);
    bool DeviceParameters_Load(const char* setName, CAPTURE_DEVICE_TYPE type, uint32_t deviceHash, uint32_t listHash,
                               std::vector<DEVICE_PARAMETER__SETTING>* settings);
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
        bool isLocal;                                                       // location 1 only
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

    std::recursive_mutex m_Lock;
    Location m_Locations[2];
    GUID m_CurrentRecording[3];  // media, recording, scene of the recording being made
    StorageDiskProbe* m_pProbe = nullptr;
    std::atomic<STORAGE_DATA_RATE_SOURCE> m_DataRateSource{nullptr};
};

extern Storage g_Storage;
