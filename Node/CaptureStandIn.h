// STAND-IN for the capture manager (Node/Capture/, not built yet): starts with no devices. Init,
// LoadPlugins and Deinit succeed and load nothing. The operations that the request dispatcher calls
// have their final signatures; each reports "Capture is not available" (code 2) and fails, and those
// that answer with a status notification send it, so that every request still gets its answer.
// Replace by Node/Capture/Capture.h.
#pragma once

#include <cstdint>

#include "CaptureDeviceType.h"
#include "Common/Buffer.h"
#include "CtrlProtocol.h"

class Capture
{
public:
    bool Init();
    void Deinit();
    // Loads the capture-hardware plugins named by the configuration; here none.
    bool LoadPlugins();

    // Answered by a status notification.
    bool SetPowerState(bool on);
    bool SetClockState(bool on);
    bool StartPreview();
    bool StopPreview();
    bool StartRecording(const char* mediaName, const GUID* media, const char* recordingName, const GUID* recording,
                        const char* sceneName, const GUID* scene, bool triggered, float ringSeconds,
                        float postTriggerSeconds, RECORDING_MODE mode, const MEDIA_FORMAT* format);
    bool StopRecording();
    bool StartStream(CAPTURE_DEVICE_TYPE type, uint32_t globalID, uint64_t clientStreamID,
                     const PREVIEW_STREAM_PARAMETERS* parameters, uint32_t value);
    bool StopStream(CAPTURE_DEVICE_TYPE type, uint32_t globalID);

    // Answered by the request's reply.
    bool SetRecordingFormat(const MEDIA_FORMAT* format);
    bool SetStreamParameters(CAPTURE_DEVICE_TYPE type, uint32_t globalID, const PREVIEW_STREAM_PARAMETERS* parameters);
    void TriggerCallback(bool fromRequest);
    // The body's size travels with it: a walk over the groups stops at the body's end whatever the
    // group count says.
    bool GetDeviceParameters(CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE* body, uint32_t size);
    bool SetDeviceParameters(CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE* body, uint32_t size);
    bool GetDeviceParameterList(CAPTURE_DEVICE_TYPE type, Buffer& buffer, uint32_t* size);
    // The reply body is allocated with malloc and freed by the caller.
    bool ApplyDeferredDeviceParameters(CAPTURE_DEVICE_TYPE type, const uint64_t* deviceMask, uint8_t** body,
                                       uint32_t* size, bool initial);
    bool SaveParameters(CAPTURE_DEVICE_TYPE type, const char* setName);
    bool LoadParameters(CAPTURE_DEVICE_TYPE type, const char* setName, bool quiet);
};

extern Capture g_Capture;
