// Requests the capture side carries out: preview, recording, streams, power, trigger, clock, the
// devices' parameters and their named sets.
#include <cstdlib>
#include <iterator>

#include "Node/Capture/Capture.h"
#include "Node/Config/Config.h"
#include "Node/Network/Network.h"
#include "Node/Network/RequestBodies.h"
#include "Node/Network/Requests/Requests.h"
#include "Node/Storage/Storage.h"

namespace requests
{

// The power check sits in the first condition, so an idle node without power falls through both
// state checks to the last refusal. A repeated start while preview runs is only logged, so sending
// it twice reports no error.
bool StartPreview(const NodeRequest& request)
{
    if (request.state == IDLE && Powered())
    {
        g_Capture.StartPreview();
        return true;
    }
    if (request.state == PREVIEW)
        return Ignore(LOG_LEVEL_DETAIL, "Ignoring - preview is already active");
    if (request.state != IDLE)
        return Refuse("Cannot start preview - node is busy");
    return Refuse("Cannot start preview - capture devices are off");
}

// An idle node counts as already stopped and gets a log line. Any other state than preview,
// recording included, is refused with a reported error and left running.
bool StopPreview(const NodeRequest& request)
{
    if (request.state == PREVIEW)
    {
        g_Capture.StopPreview();
        return true;
    }
    if (request.state == IDLE)
        return Ignore(LOG_LEVEL_DETAIL, "Ignoring - preview is not active");
    return Refuse("Cannot stop recording - not in preview mode");
}

// Power is the one condition checked here; the node's state is not looked at.
bool SetRecordingFormat(const NodeRequest& request)
{
    if (!Powered())
        return Refuse("Cannot set recording format - capture devices are off");
    const MEDIA_FORMAT format = Body<MEDIA_FORMAT>(request.body);
    g_Capture.SetRecordingFormat(&format);
    return true;
}

// The checks run in the order power, storage, state, and the first that fails gives the one reason
// reported.
bool StartRecording(const NodeRequest& request)
{
    const CTRL_PACKET__RECORDING_START start = Body<CTRL_PACKET__RECORDING_START>(request.body);
    if (!Powered())
        return Refuse("Cannot start recording - capture devices are off");
    // Unavailable storage blocks each recording mode except RECORDING_MODE__CAPTURE_PROCESSOR,
    // which goes on to the state check even with the flag set.
    if (g_pStatus->GetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE) &&
        start.recordingMode != RECORDING_MODE__CAPTURE_PROCESSOR)
        return Refuse("Cannot start recording - recording storage is unavailable");
    if (request.state != IDLE)
        return Refuse("Cannot start recording - busy");
    // The identities are copied out of the packed record: pointers to its members could be misaligned.
    const GUID id1 = start.id1, id2 = start.id2, id3 = start.id3;
    // The names, the identities and the format are passed as pointers into this function's locals,
    // which end with the return, so the capture side must not keep them.
    g_Capture.StartRecording(start.name1, &id1, start.name2, &id2, start.name3, &id3, start.triggered != 0,
                             start.ringSeconds, start.postTriggerSeconds,
                             static_cast<RECORDING_MODE>(start.recordingMode), &start.format);
    return true;
}

// Outside a recording nothing is stopped, and the log level tells the cases apart: IDLE gives a
// detail line, while PREVIEW, for example, gives an error line. Neither is reported as the last
// error.
bool StopRecording(const NodeRequest& request)
{
    if (request.state == RECORDING)
    {
        // An active clock is only logged; the recording is stopped all the same.
        if (g_pStatus->GetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE))
            Log(LOG_LEVEL_ERROR, "Clock is still active");
        g_Capture.StopRecording();
        return true;
    }
    return Ignore(request.state == IDLE ? LOG_LEVEL_DETAIL : LOG_LEVEL_ERROR, "Ignoring - not recording");
}

// A recording serves streams as well as a preview does, so both states pass. The type is checked
// first, which means a bad one is refused whatever the state.
bool StartStream(const NodeRequest& request)
{
    const CTRL_PACKET__STREAM_START start = Body<CTRL_PACKET__STREAM_START>(request.body);
    // The type arrives as a plain number. This bound keeps the cast below within the enumeration:
    // the count itself is already refused.
    if (start.deviceType >= CAPTURE_DEVICE_TYPE__COUNT)
        return Refuse("Cannot start stream - invalid device type");
    if (request.state != PREVIEW && request.state != RECORDING)
        return Refuse("Cannot start stream - not in preview state");
    g_Capture.StartStream(static_cast<CAPTURE_DEVICE_TYPE>(start.deviceType), start.deviceId, start.clientStreamId,
                          &start.parameters, start.value);
    return true;
}

// Passes the same two gates as StartStream. The stream is addressed by device type and device id,
// and whether one is running for that device is not checked here.
bool SetStreamParameters(const NodeRequest& request)
{
    const CTRL_PACKET__STREAM_SET_PARAMETERS set = Body<CTRL_PACKET__STREAM_SET_PARAMETERS>(request.body);
    if (set.deviceType >= CAPTURE_DEVICE_TYPE__COUNT)
        return Refuse("Cannot set stream parameters - invalid device type");
    if (request.state != PREVIEW && request.state != RECORDING)
        return Refuse("Cannot set stream parameters - not in preview state");
    g_Capture.SetStreamParameters(static_cast<CAPTURE_DEVICE_TYPE>(set.deviceType), set.deviceId, &set.parameters);
    return true;
}

// Unlike the other two stream requests, a wrong state is ignored rather than refused, so a stop
// that comes after preview has ended reports no error. An invalid type is still refused, as it is
// checked before the state.
bool StopStream(const NodeRequest& request)
{
    const CTRL_PACKET__STREAM_STOP stop = Body<CTRL_PACKET__STREAM_STOP>(request.body);
    if (stop.deviceType >= CAPTURE_DEVICE_TYPE__COUNT)
        return Refuse("Cannot stop stream - invalid device type");
    if (request.state != PREVIEW && request.state != RECORDING)
        return Ignore(LOG_LEVEL_ERROR, "Ignoring - not streaming");
    g_Capture.StopStream(static_cast<CAPTURE_DEVICE_TYPE>(stop.deviceType), stop.deviceId);
    return true;
}

// There is no power check, because this request must also work while the devices are off, or they
// could not be switched on through it. Any non-zero value means on: 1 and 256 do the same.
bool SetPowerState(const NodeRequest& request)
{
    g_Capture.SetPowerState(U32(request.body) != 0);
    return true;
}

// Only the recording state is checked; whether the recording was started as a triggered one is not
// looked at here.
bool SoftwareTrigger(const NodeRequest& request)
{
    if (request.state != RECORDING)
        return Refuse("Cannot trigger - the node is not recording (the trigger ends a triggered recording's wait)");
    g_Capture.TriggerCallback(true);
    return true;
}

// The request body doubles as the reply buffer: the capture side is handed the body itself, and
// the same number of bytes goes back. A get therefore has only the room that the requester sent.
bool ExchangeDeviceParameters(const NodeRequest& request)
{
    const bool set = request.variant == NODE_REQUEST_VARIANT__PARAMETERS_SET;
    if (!Powered())
        return Refuse(set ? "Cannot set device parameters - devices are off"
                          : "Cannot get device parameters - devices are off");
    auto* exchange = static_cast<CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE*>(request.body);
    // The capture side gets the size with the body, so that its walk over the groups stops at the
    // body's end even when the group count announces more groups than the body holds.
    if (CheckDPE(exchange, request.size))
    {
        if (set)
            g_Capture.SetDeviceParameters(exchange, request.size);
        else
            g_Capture.GetDeviceParameters(exchange, request.size);
    }
    // Also after a failed check: the body unchanged, with the error in the entry.
    request.network.Send(RESPONSE__DEVICE_PARAMETERS, request.body, request.size);
    return true;
}

bool ApplyDeferredParameters(const NodeRequest& request)
{
    if (!Powered())
        return Refuse("Cannot apply deferred parameters - devices are off");
    const CTRL_PACKET__DEVICE_PARAMETERS_APPLY_DEFERRED apply =
        Body<CTRL_PACKET__DEVICE_PARAMETERS_APPLY_DEFERRED>(request.body);
    // The packed record holds the mask at offset 4: read as 8-byte words it needs its own copy.
    uint64_t deviceMask[sizeof(apply.deviceMask) / sizeof(uint64_t)];
    std::memcpy(deviceMask, apply.deviceMask, sizeof(deviceMask));
    uint8_t* reply = nullptr;
    uint32_t replySize = 0;
    // The reply comes back as an allocation that this handler then owns. It is released with
    // std::free below, so the capture side must allocate it with malloc or its kin, not with new.
    g_Capture.ApplyDeferredDeviceParameters(static_cast<CAPTURE_DEVICE_TYPE>(apply.deviceType), deviceMask, &reply,
                                            &replySize, false);
    // With no reply produced the pointer is still null, and an empty response goes out instead of
    // a refusal.
    request.network.Send(RESPONSE__DEVICE_PARAMETERS, reply, reply ? replySize : 0);
    std::free(reply);
    return true;
}

bool GetDeviceParameterList(const NodeRequest& request)
{
    // 4u << 20 is 4194304 bytes, or 4 MiB, the size the buffer is first asked for.
    constexpr uint32_t kFirstListSize = 4u << 20;
    if (!Powered())
        return Refuse("Cannot get device parameters list - devices are off");
    Buffer list(kFirstListSize);
    uint32_t listSize = 0;
    // A failed call may already have written a size, and a buffer without memory has nothing to
    // send. Both cases reset the size to 0, so the requester gets an empty list.
    if (!g_Capture.GetDeviceParameterList(static_cast<CAPTURE_DEVICE_TYPE>(U32(request.body)), list, &listSize) ||
        !list.data)
        listSize = 0;
    request.network.Send(RESPONSE__DEVICE_PARAMETERS_LIST, list.data, listSize);
    return true;
}

// Power and name are checked before the variant is looked at, so a delete needs both too, although
// it goes to the storage and not to the capture side.
bool ParameterSet(const NodeRequest& request)
{
    if (!Powered())
        return Refuse("Cannot save parameters - devices are off");
    const CTRL_PACKET__DEVICE_PARAMETERS_SET_NAME named = Body<CTRL_PACKET__DEVICE_PARAMETERS_SET_NAME>(request.body);
    if (!Storage::IsValidParameterSetName(named.name))
        return Refuse("Invalid parameter set name");
    const auto type = static_cast<CAPTURE_DEVICE_TYPE>(named.deviceType);
    // Save and load are matched by name and whatever remains deletes. A new variant routed to this
    // handler needs its own branch ahead of the last one.
    if (request.variant == NODE_REQUEST_VARIANT__SET_SAVE)
        g_Capture.SaveParameters(type, named.name);
    else if (request.variant == NODE_REQUEST_VARIANT__SET_LOAD)
        g_Capture.LoadParameters(type, named.name, false);
    else
        g_Storage.DeviceParameters_Delete(named.name, type);
    return true;
}

bool SetClockState(const NodeRequest& request)
{
    const bool on = U32(request.body) != 0;
    // This comes before the power check, so switching off a clock that is already off is just a
    // detail line, even with the devices off.
    if (on == g_pStatus->GetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE))
        return Ignore(LOG_LEVEL_DETAIL, "Ignoring - same clock state");
    if (!Powered())
        return Refuse("Cannot set clock - devices are off");
    // Only switching on is tied to preview or recording. Switching off passes in any state, so a
    // clock still active after the recording has stopped can be ended.
    if (on && request.state != PREVIEW && request.state != RECORDING)
        return Refuse("Cannot set clock - not in preview or record mode");
    g_Capture.SetClockState(on);
    return true;
}

}  // namespace requests
