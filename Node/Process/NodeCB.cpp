/*
 * Answers the calls a plugin makes while it works on one job: device questions from the job's
 * records, recording metadata from g_Storage, file work through the storio functions. Reads of a
 * device's files go through OpenDeviceFile, which finds the record, builds the path and has the
 * storage confirm it before opening; the handle it returns then serves the read, wait, size and
 * close calls. Done ends the exchange: it sets a flag and wakes the job's control thread, which
 * tears the plugin down.
 */
#include "Node/Process/NodeCB.h"

#include <cstring>

#include "Node/Notify.h"
#include "Node/Process/ProcessJob.h"
#include "Node/Storage/Storage.h"
#include "Node/Storage/StoragePaths.h"
#include "storio/storio.h"

// The pointer leads into the job's vector, so it holds only until EndJob empties that.
const PROCESS_DEVICE* _NodeCB::GetDeviceDesc(CAPTURE_DEVICE_TYPE type, uint32_t deviceNumber) const
{
    for (const PROCESS_DEVICE& device : m_pJob->records)
        if (device.deviceType == static_cast<uint32_t>(type) && device.deviceNumber == deviceNumber)
            return &device;
    return nullptr;
}

void* _NodeCB::OpenDeviceFile(CAPTURE_DEVICE_TYPE type, uint32_t deviceNumber, bool data)
{
    const PROCESS_DEVICE* device = GetDeviceDesc(type, deviceNumber);
    if (!device || type >= CAPTURE_DEVICE_TYPE__COUNT)
        return nullptr;
    const char* suffix = device->metadata.Header.DataFileSuffix;
    // The suffix may fill its whole field without a NUL, so it is copied into a zeroed array one
    // byte longer.
    char terminated[sizeof(device->metadata.Header.DataFileSuffix) + 1] = {};
    std::memcpy(terminated, suffix, sizeof(device->metadata.Header.DataFileSuffix));
    char path[Storage::PathSize];
    char canonical[Storage::PathSize];
    // The request names the directory of another node's device and the suffix of every device: the
    // node opens only what lies below its own storage, as it would find nothing elsewhere.
    if (!StoragePaths::DeviceFile(path, device->path.c_str(),
                                  data ? StoragePaths::DEVICE_FILE__DATA : StoragePaths::DEVICE_FILE__TIMESTAMPS, type,
                                  deviceNumber, data ? terminated : nullptr) ||
        !g_Storage.Process_CanonicalStoragePath(path, canonical))
        return nullptr;
    return strgOpenFileForReadAsync(canonical, true);
}

void* _NodeCB::OpenFileForRead_Data(CAPTURE_DEVICE_TYPE type, uint32_t deviceNumber)
{
    return OpenDeviceFile(type, deviceNumber, true);
}

void* _NodeCB::OpenFileForRead_TS(CAPTURE_DEVICE_TYPE type, uint32_t deviceNumber)
{
    return OpenDeviceFile(type, deviceNumber, false);
}

void* _NodeCB::OpenFileForWrite_Output(char* path)
{
    return strgOpenFileForWriteAsync(path, STRG_CREATE_ALWAYS, false);
}

bool _NodeCB::ReadFileAsync(void* handle, uint32_t slot, void* buffer, uint64_t offset, uint32_t size)
{
    return strgReadFileAsync(handle, slot, buffer, offset, size);
}

bool _NodeCB::WriteFileAsync(void* handle, uint32_t slot, void* buffer, uint64_t offset, uint32_t size)
{
    return strgWriteFileAsync(handle, slot, buffer, offset, size);
}

bool _NodeCB::WaitForFileAsyncIO(void* handle, uint32_t slot)
{
    return strgWaitAsyncFileOp(handle, slot);
}

// 0 stands for a failed query as well as for an empty file.
uint64_t _NodeCB::GetFileSize(void* handle)
{
    uint64_t size = 0;
    return strgGetFileSize(handle, &size) ? size : 0;
}

void _NodeCB::CloseFile(void* handle)
{
    strgCloseFile(handle, false);
}

void _NodeCB::GetRecordGUID(GUID* media, GUID* recording, GUID* scene)
{
    const MEDIA_ID& id = m_pJob->id;
    if (media)
        *media = id.media;
    if (recording)
        *recording = id.recording;
    if (scene)
        *scene = id.scene;
}

// DescribeDevices releases the record it gets from the same storage call with std::free, and tests
// it for null even after success; a caller here has to reckon with both.
bool _NodeCB::GetRecordMetadata(VOLUME_METADATA** volume, RECORD_METADATA** record, SCENE_METADATA** scene)
{
    return g_Storage.Process_GetRecordMetadata(&m_pJob->id, volume, record, scene);
}

// The copy takes the NUL along; when the result is false, nothing has been written to *path.
bool _NodeCB::GetRecordPath(CAPTURE_DEVICE_TYPE type, uint32_t deviceNumber, char (*path)[POST_PROCESSING_PATH_SIZE])
{
    const PROCESS_DEVICE* device = GetDeviceDesc(type, deviceNumber);
    if (!device || !path)
        return false;
    // Shorter than 2,048 characters: the request's paths are checked, the storage's are built so.
    std::memcpy(*path, device->path.c_str(), device->path.size() + 1);
    return true;
}

bool _NodeCB::GetDeviceMetadata(CAPTURE_DEVICE_TYPE type, uint32_t deviceNumber, DEVICE_METADATA* metadata)
{
    const PROCESS_DEVICE* device = GetDeviceDesc(type, deviceNumber);
    if (!device || !metadata)
        return false;
    *metadata = device->metadata;
    return true;
}

bool _NodeCB::GetCaptureHWMetadata(CAPTURE_DEVICE_TYPE type, void** blob, uint32_t* size)
{
    if (type >= CAPTURE_DEVICE_TYPE__COUNT)
        return false;
    return g_Storage.Process_GetCaptureDeviceMetadata(&m_pJob->id, type, blob, size);
}

void _NodeCB::Progress(float fraction)
{
    // The client follows the node's job; an abandoned one is not it.
    if (!m_pJob->abandoned)
        NotifyProgress(fraction);
}

void _NodeCB::Done(char*)
{
    // The flag is set before the event: the control thread tests it before waiting, so a Done that
    // comes before Start has returned is not lost. Destroying the plugin here instead would unload
    // the library under the thread that is calling.
    m_pJob->done = true;
    OS_SetEvent(m_pJob->wakeEvent);
}
