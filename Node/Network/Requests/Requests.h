// The request handlers the node's request table (Node/Network/RequestTable.h) names, one file per
// subsystem they drive, and the small readers and answers they share. A handler runs on the
// network's main thread after the dispatcher has checked the body against the protocol's bounds of
// its code, so the fixed records it reads are there.
#pragma once

#include <cstdint>
#include <cstring>

#include "CtrlProtocol.h"
#include "LogLib/Log.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Protocol/CtrlCodec.h"

class Network;

// Which of its requests a handler that serves several is given (the row's variant column), so that
// no handler looks at the request code.
enum NODE_REQUEST_VARIANT : uint8_t
{
    NODE_REQUEST_VARIANT__NONE,
    NODE_REQUEST_VARIANT__PARAMETERS_SET,  // ExchangeDeviceParameters
    NODE_REQUEST_VARIANT__PARAMETERS_GET,
    NODE_REQUEST_VARIANT__SET_SAVE,  // ParameterSet
    NODE_REQUEST_VARIANT__SET_LOAD,
    NODE_REQUEST_VARIANT__SET_DELETE,
    NODE_REQUEST_VARIANT__PUSH_TEXT,  // PushConfig
    NODE_REQUEST_VARIANT__PUSH_BIN,
};

// What a handler is given. The body holds `size` bytes within the bounds of its code.
struct NodeRequest
{
    Network& network;  // data replies go out through it
    const CTRL_REQUEST__PACKET_HEADER& header;
    void* body;
    uint32_t size;
    GENERAL_STATE state;  // the node's state when the request was taken
    NODE_REQUEST_VARIANT variant;
};

// True: served, answered as the row says. False: refused (the reason reported as the last error) or
// ignored (a log line), answered with a 200.
using NodeRequestHandler = bool (*)(const NodeRequest& request);

namespace requests
{

// A fixed-size body, its strings terminated.
template <typename T>
T Body(const void* body)
{
    T record;
    std::memset(static_cast<void*>(&record), 0, sizeof(T));
    std::memcpy(static_cast<void*>(&record), body, sizeof(T));
    CtrlTerminateStrings(record);
    return record;
}

inline uint32_t U32(const void* body, uint32_t offset = 0)
{
    uint32_t value;
    std::memcpy(&value, static_cast<const uint8_t*>(body) + offset, sizeof(value));
    return value;
}

inline bool Powered()
{
    return g_pStatus->GetFlag(NODE_STATUS_FLAG__POWERED);
}

inline ERROR_CODE StatusErrorCode()
{
    ErrorLock lock;
    return g_pStatus->GetErrorCode();
}

// A refusal: an error report with code 2, answered by the 200 that follows.
inline bool Refuse(const char* text)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "%s", text);
    return false;
}

// An outcome that changes nothing: a log line and a 200 without an error.
inline bool Ignore(LOG_LEVEL level, const char* text)
{
    Log(level, "%s", text);
    return false;
}

// ---- The node itself (NodeRequests.cpp) ----
bool GetStatus(const NodeRequest& request);
bool GetLog(const NodeRequest& request);
bool SetDebugParameters(const NodeRequest& request);
bool Quit(const NodeRequest& request);

// ---- Configuration (ConfigRequests.cpp) ----
bool GetConfig(const NodeRequest& request);
bool PushConfig(const NodeRequest& request);  // text and binary
bool GetConfigList(const NodeRequest& request);
bool SetDeviceInfo(const NodeRequest& request);
bool GetDeviceInfo(const NodeRequest& request);

// ---- Capture (CaptureRequests.cpp) ----
bool StartPreview(const NodeRequest& request);
bool StopPreview(const NodeRequest& request);
bool SetRecordingFormat(const NodeRequest& request);
bool StartRecording(const NodeRequest& request);
bool StopRecording(const NodeRequest& request);
bool StartStream(const NodeRequest& request);
bool SetStreamParameters(const NodeRequest& request);
bool StopStream(const NodeRequest& request);
bool SetPowerState(const NodeRequest& request);
bool SoftwareTrigger(const NodeRequest& request);
bool ExchangeDeviceParameters(const NodeRequest& request);  // set and get
bool ApplyDeferredParameters(const NodeRequest& request);
bool GetDeviceParameterList(const NodeRequest& request);
bool ParameterSet(const NodeRequest& request);  // save, load and delete a named set
bool SetClockState(const NodeRequest& request);

// ---- Playback (PlaybackRequests.cpp) ----
bool StartPlayback(const NodeRequest& request);
bool GetPlaybackData(const NodeRequest& request);
bool StopPlayback(const NodeRequest& request);

// ---- Storage (StorageRequests.cpp) ----
bool GetMediaList(const NodeRequest& request);
bool GetMediaInfo(const NodeRequest& request);
bool SetMediaNotes(const NodeRequest& request);
bool RenameMedia(const NodeRequest& request);
bool DeleteMedia(const NodeRequest& request);
bool StartUpload(const NodeRequest& request);
bool StopUpload(const NodeRequest& request);
bool GetParameterSetList(const NodeRequest& request);
bool SetGeneralStoragePath(const NodeRequest& request);
bool GetGeneralStoragePath(const NodeRequest& request);
bool GetGeneralStoragePathList(const NodeRequest& request);

// ---- Export (ExportRequests.cpp) ----
bool StartExport(const NodeRequest& request);
bool StopExport(const NodeRequest& request);

// ---- Processing (ProcessRequests.cpp) ----
bool StartProcess(const NodeRequest& request);
bool StopProcess(const NodeRequest& request);

}  // namespace requests
