// Storage: the node's recording storage (one global instance, g_Storage): the recording storages
// (location 0) and the general storage (location 1), media with their identity, metadata, notes,
// names and deletion, the current recording's scene paths, upload and saved device parameter sets.
//
// Built so far: Init / DeInit at the start and end of every service-loop pass (access test of the
// recording storages, check of the general storage path) and CorrectSlashes. The media, recording,
// upload and parameter-set operations are declared with their final signatures and fail with a
// clear error until the recording storage is built.
//
// Threads: Init, DeInit and UpdateGeneralStoragePath run on the main thread while no recording runs.
// Failures go to the node's error report (error lock). Starting and stopping an upload takes the
// start/stop lock.
#pragma once

#include <cstdint>
#include <vector>

#include "ClusterTopology.h"
#include "Common/Buffer.h"
#include "ConfigurationRecords.h"
#include "CtrlProtocol.h"
#include "DeviceParameter.h"

class Storage
{
public:
    static constexpr uint32_t MaxPaths = CONFIG_RECORDING_STORAGE_SLOTS;

    // Checks the recording storages and the general storage; a fault of the recording storages sets
    // the status flag "recording storage unavailable" instead of failing. Returns true.
    bool Init();
    void DeInit();

    // Rewrites the path in place: '\' and '/' become '/', a run of separators becomes one.
    static void CorrectSlashes(char* path);

    void UpdateStorageFreeSpace(MEDIA_LOCATION location);
    // Takes the general storage path from the configuration and checks it; refuses, and clears in the
    // configuration, a path that is also a recording storage. True when the path is usable.
    bool UpdateGeneralStoragePath();
    void GetGeneralStoragePathList(const char* basePath, Buffer* out, uint32_t* size);

    bool Media_GetList(MEDIA_LOCATION location, uint8_t** out, uint32_t* size);
    bool Media_GetInfo(const MEDIA_ID* id, Buffer** info, uint32_t* size, ClusterTopology** topology);
    void Media_SetNotes(const MEDIA_ID* id, const char* notes);   // notes: 512 bytes
    void Media_Rename(const MEDIA_ID* id, const char* name);      // name: 64 bytes
    bool Media_Delete(MEDIA_LOCATION location, const GUID* media, const GUID* recording, const GUID* scene);
    void Media_StoreDeviceMapInfo(Buffer* block, uint32_t size);

    bool Recording_CreateMedia(const char* mediumName, const GUID* medium, const char* recordingName,
                               const GUID* recording, const char* sceneName, const GUID* scene);
    bool Recording_UpdateMetadata(uint64_t durationMicroseconds);
    // path: 2,048 bytes; empty while the recording storage is unavailable.
    void GetMediaPath_CurrentConfig(char* path, CAPTURE_DEVICE_TYPE type, uint32_t globalID);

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
        char paths[MaxPaths][CONFIG_PATH_SIZE];
    };

    Location m_Locations[2];
    GUID m_CurrentRecording[3];  // media, recording, scene of the recording being made
};

extern Storage g_Storage;
