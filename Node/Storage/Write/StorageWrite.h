// StorageWrite: the recording writer of one device (data, timestamp and metadata files of the device
// in the current recording's scene directory). Declared with its final interface; every write fails
// with a clear error until the recording writer is built.
//
// Threads: used by the device's storage thread and by the device's recording start and finish, one
// at a time. Failures go to the node's error report.
#pragma once

#include <cstdint>

#include "CaptureDeviceType.h"
#include "CtrlProtocol.h"
#include "MediaRecords.h"

class StorageWrite
{
public:
    StorageWrite() = default;
    ~StorageWrite();
    StorageWrite(const StorageWrite&) = delete;
    StorageWrite& operator=(const StorageWrite&) = delete;

    // Remembers the recording's identity, the device's global ID and the data-file suffix (at most 7
    // characters).
    void Init(const GUID* media, const GUID* recording, const GUID* scene, CAPTURE_DEVICE_TYPE type,
              uint32_t localIndex, const char* dataFileSuffix);
    bool CreateFiles(uint32_t dataStart, uint32_t metadataSize, bool buffered);
    bool ReserveSpace_Data(uint64_t bytes);
    bool IncreaseReservedSpace_TS(uint64_t bytes);
    bool WriteCaptureDevice_Data(const void* data, uint32_t bytes);
    bool Rewind_Data();
    bool WriteCaptureDevice_TS(const void* records, uint32_t bytes);
    bool CloseTSFile();
    bool CloseDataFile(const void* header, uint32_t headerSize, const void* trailer, uint32_t trailerSize);
    bool CloseMetadataFiles(DEVICE_METADATA_HEADER* header, uint32_t bytes);
    bool TriggeredModeTrim_Data(uint64_t bytes);
    bool TriggeredModeTrim_TS(uint64_t bytes);
    // First u32 0, then the media, recording and scene GUIDs.
    MEDIA_ID GetCurrentMediaID() const;

private:
    GUID m_Media{};
    GUID m_Recording{};
    GUID m_Scene{};
    CAPTURE_DEVICE_TYPE m_Type = CAPTURE_DEVICE_TYPE__CAMERA;
    uint32_t m_uiGlobalID = 0;
    char m_szSuffix[8] = {};
};
