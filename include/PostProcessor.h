// PostProcessor: the contract between the node and an outside post-processing plugin, the shared
// library named by the local configuration key PostProcessPluginName. The node loads it for one job
// over a stored recording, describes the recorded devices to it, lends it the callback object NodeCB
// (the recording's files, metadata, progress and the end of the job) and unloads it when the job ends.
//
// Exports (C linkage):
//   PostProcessor* CreatePostProcessor(LOG_FUNCTION log, NodeCB* node);   // null: no job
//   void DestroyPostProcessor(PostProcessor* processor);
//
// Calling order of one job: CreatePostProcessor, Start (false ends the job at once: the plugin
// reports its own reasons through the log function), any number of Stop, then DestroyPostProcessor
// once the plugin has called NodeCB::Done (or Start failed). DestroyPostProcessor must join every
// thread the plugin started: the library is unloaded right after it.
//
// Start sets the work going and returns: the node answers the client at once and runs the factory
// and Start on a thread of the job; when they have not returned within 10 s it reports the plugin
// "not responding" and abandons the job (its library stays loaded; should Start return later, the
// plugin is asked to stop and unloaded after its Done). The plugin runs inside the node's process: a
// plugin that crashes ends the node.
//
// Threads: CreatePostProcessor, Start, Stop and DestroyPostProcessor run on node threads, one at a
// time. The plugin may call the NodeCB operations from any of its threads; Done only signals the
// node, which ends the job on a thread of its own. Stop only asks: the job ends when the plugin calls
// Done. No exception may leave the plugin.
//
// The layouts and the order of the virtual operations are a binary contract: never change them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "CaptureDeviceType.h"
#include "LogLib/Log.h"
#include "MediaRecords.h"
#include "sysport/sysport.h"

// A device's stored metadata: the header of its metadata file and the first 68 bytes of its tail
// (the camera's image format).
struct DEVICE_METADATA
{
    DEVICE_METADATA_HEADER Header;
    uint8_t Tail[68];
};
static_assert(sizeof(DEVICE_METADATA) == 400);

// One recorded device of the job, in the order of the request.
struct POST_PROCESSING__DEVICE_DESC
{
    uint32_t deviceType;    // CAPTURE_DEVICE_TYPE
    uint32_t deviceNumber;  // global device number
    bool remote;            // not one of this node's devices in the recording's layout
};
static_assert(offsetof(POST_PROCESSING__DEVICE_DESC, remote) == 8);

inline constexpr uint32_t POST_PROCESSING_PATH_SIZE = 2048;
inline constexpr uint32_t POST_PROCESSING_PARAMETER_SIZE = 1024;

// The node's side. File handles are libstorio handles that belong to the plugin, which closes them
// with CloseFile; each handle has asynchronous request slots 0..7. A device that is not in the job
// gives 0, false or nothing.
class NodeCB
{
public:
    // The device's frame data file, opened for asynchronous reading; 0 when it cannot be opened.
    virtual void* OpenFileForRead_Data(CAPTURE_DEVICE_TYPE type, uint32_t deviceNumber) = 0;
    // The device's timestamp file (DATA_TS records), opened the same way.
    virtual void* OpenFileForRead_TS(CAPTURE_DEVICE_TYPE type, uint32_t deviceNumber) = 0;
    // Creates (or truncates) a file for asynchronous buffered writing.
    virtual void* OpenFileForWrite_Output(char* path) = 0;
    // Start one transfer on the slot; WaitForFileAsyncIO gives its result (true: every byte moved).
    virtual bool ReadFileAsync(void* handle, uint32_t slot, void* buffer, uint64_t offset, uint32_t size) = 0;
    virtual bool WriteFileAsync(void* handle, uint32_t slot, void* buffer, uint64_t offset, uint32_t size) = 0;
    virtual bool WaitForFileAsyncIO(void* handle, uint32_t slot) = 0;
    // 0 on failure.
    virtual uint64_t GetFileSize(void* handle) = 0;
    virtual void CloseFile(void* handle) = 0;
    // The media, recording and scene GUIDs of the job's recording.
    virtual void GetRecordGUID(GUID* media, GUID* recording, GUID* scene) = 0;
    // The metadata of the levels asked for (non-null pointers), in blocks the caller frees with free().
    virtual bool GetRecordMetadata(VOLUME_METADATA** volume, RECORD_METADATA** record, SCENE_METADATA** scene) = 0;
    // The directory that holds the device's files.
    virtual bool GetRecordPath(CAPTURE_DEVICE_TYPE type, uint32_t deviceNumber,
                               char (*path)[POST_PROCESSING_PATH_SIZE]) = 0;
    virtual bool GetDeviceMetadata(CAPTURE_DEVICE_TYPE type, uint32_t deviceNumber, DEVICE_METADATA* metadata) = 0;
    // The capture hardware's metadata blob of the device type (malloc'ed, the caller frees it); true
    // without a blob when the recording has none.
    virtual bool GetCaptureHWMetadata(CAPTURE_DEVICE_TYPE type, void** blob, uint32_t* size) = 0;
    // Sends a progress notification (0 to 1) to the client.
    virtual void Progress(float fraction) = 0;
    // Ends the job; the text is not used. May be called from any thread, also inside Start.
    virtual void Done(char* errorText) = 0;

protected:
    ~NodeCB() = default;  // never deleted through this interface
};

class PostProcessor
{
public:
    // Slots 1 and 2: complete and deleting destructor.
    virtual ~PostProcessor() {}
    // first, last and the 1,024 parameter bytes are the client's, passed unchanged; their meaning is
    // the plugin's. The vector and the output path stay valid until the job ends.
    virtual bool Start(std::vector<POST_PROCESSING__DEVICE_DESC>* devices, uint64_t first, uint64_t last,
                       char* outputPath, void* parameters, uint32_t parameterSize) = 0;
    // Asks the plugin to end its job; it ends it by calling Done.
    virtual void Stop() = 0;
};

typedef PostProcessor* (*CREATE_POST_PROCESSOR_FN)(LOG_FUNCTION log, NodeCB* node);
typedef void (*DESTROY_POST_PROCESSOR_FN)(PostProcessor* processor);

inline constexpr const char* CREATE_POST_PROCESSOR_NAME = "CreatePostProcessor";
inline constexpr const char* DESTROY_POST_PROCESSOR_NAME = "DestroyPostProcessor";
