// _NodeCB: the node's side of the post-processing contract (NodeCB in PostProcessor.h), lent to the
// plugin of one job (ProcessJob). Devices are looked up by type and number in the order of the
// request's entries; the first match counts.
//
// Threads: any of the plugin's threads. The job's device records are read without a lock: they are
// written before the plugin is created and emptied only after it was destroyed (never for a job that
// was abandoned).
#pragma once

#include "PostProcessor.h"

struct PROCESS_DEVICE;
struct ProcessJob;

class _NodeCB : public NodeCB
{
public:
    explicit _NodeCB(ProcessJob* job) : m_pJob(job) {}

    void* OpenFileForRead_Data(CAPTURE_DEVICE_TYPE type, uint32_t deviceNumber) override;
    void* OpenFileForRead_TS(CAPTURE_DEVICE_TYPE type, uint32_t deviceNumber) override;
    void* OpenFileForWrite_Output(char* path) override;
    bool ReadFileAsync(void* handle, uint32_t slot, void* buffer, uint64_t offset, uint32_t size) override;
    bool WriteFileAsync(void* handle, uint32_t slot, void* buffer, uint64_t offset, uint32_t size) override;
    bool WaitForFileAsyncIO(void* handle, uint32_t slot) override;
    uint64_t GetFileSize(void* handle) override;
    void CloseFile(void* handle) override;
    void GetRecordGUID(GUID* media, GUID* recording, GUID* scene) override;
    bool GetRecordMetadata(VOLUME_METADATA** volume, RECORD_METADATA** record, SCENE_METADATA** scene) override;
    bool GetRecordPath(CAPTURE_DEVICE_TYPE type, uint32_t deviceNumber,
                       char (*path)[POST_PROCESSING_PATH_SIZE]) override;
    bool GetDeviceMetadata(CAPTURE_DEVICE_TYPE type, uint32_t deviceNumber, DEVICE_METADATA* metadata) override;
    bool GetCaptureHWMetadata(CAPTURE_DEVICE_TYPE type, void** blob, uint32_t* size) override;
    void Progress(float fraction) override;
    void Done(char* errorText) override;

    // The job's record of the device, or null when it is not in the job.
    const PROCESS_DEVICE* GetDeviceDesc(CAPTURE_DEVICE_TYPE type, uint32_t deviceNumber) const;

private:
    // Opens one of the device's files: only a file that lies below this node's storage.
    void* OpenDeviceFile(CAPTURE_DEVICE_TYPE type, uint32_t deviceNumber, bool data);

    ProcessJob* m_pJob;
};
