#include "Node/Capture/Camera.h"

#include "Node/Capture/AutoExposure.h"
#include "Node/Capture/WhiteBalance.h"
#include "Node/ErrorReport.h"

Camera::Camera(uint32_t localIndex, CaptureHardware* hardware, uint32_t hardwareIndex, CAPTURE_SHARED* shared)
    : Device(CAPTURE_DEVICE_TYPE__CAMERA, localIndex, hardware, hardwareIndex, shared)
{
    m_frameAccumulation = 1;
    m_previewParameters.RedGain = 1.0f;
    m_previewParameters.BlueGain = 1.0f;
}

// The features' threads end before the device goes.
Camera::~Camera()
{
    m_autoExposure.reset();
    m_whiteBalance.reset();
}

bool Camera::SetRecordingFormat()
{
    return true;
}

bool Camera::InitStream(const PREVIEW_STREAM_PARAMETERS*, uint32_t)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Preview streams are not available", m_globalDeviceID);
    return false;
}

bool Camera::SetStreamParameters(const PREVIEW_STREAM_PARAMETERS*)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Preview streams are not available", m_globalDeviceID);
    return false;
}

bool Camera::GenerateMediaContainer()
{
    return true;
}

void Camera::DeliverPreviewStreamOutput(FRAME_DESC* frame)
{
    ReleasePreviewStreamOutputBuffer(frame);
}
