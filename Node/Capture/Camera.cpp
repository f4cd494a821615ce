#include "Node/Capture/Camera.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Node/ErrorReport.h"

Camera::Camera(uint32_t localIndex, CaptureHardware* hardware, uint32_t hardwareIndex, CAPTURE_SHARED* shared)
    : Device(CAPTURE_DEVICE_TYPE__CAMERA, localIndex, hardware, hardwareIndex, shared)
{
    m_frameAccumulation = 1;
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

bool Camera::GetParameterList(Buffer&, uint32_t&)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Parameter lists are not available", m_globalDeviceID);
    return false;
}

void Camera::GetSyncParameters(std::vector<DEVICE_PARAMETER__SETTING>*) {}

bool Camera::SetDeviceParameterImm(DEVICE_PARAMETER__SETTING* setting)
{
    return m_captureHardware->SetDeviceParameters(m_hardwareIndex, setting, 1);
}

bool Camera::ApplyDeferredParameters()
{
    return true;
}

bool Camera::IsBufferReallocationRequired()
{
    return false;
}

bool Camera::GetDeviceParameterImm(DEVICE_PARAMETER__SETTING* setting)
{
    return m_captureHardware->GetDeviceParameter(m_hardwareIndex, setting);
}

void Camera::GetMainParameters(void* out)
{
    IMAGE_FORMAT format{};
    double value = 0.0;
    if (ReadSemanticValue(SEMANTIC_PIXEL_FORMAT, &value))
        format.PixelFormat = static_cast<uint32_t>(value);
    if (ReadSemanticValue(SEMANTIC_COMPONENT_SIZE, &value))
        format.Bits = static_cast<uint32_t>(value);
    if (ReadSemanticValue(SEMANTIC_PIXEL_SIZE, &value))
        format.PixelSize = static_cast<uint32_t>(value);
    format.Compression = 1;
    format.KeyFramePeriod = 1;
    format.Quality = 255;
    format.BitDepth = static_cast<uint8_t>(format.Bits);
    if (ReadSemanticValue(SEMANTIC_WIDTH, &value))
        format.Width = static_cast<uint32_t>(value);
    if (ReadSemanticValue(SEMANTIC_HEIGHT, &value))
        format.Height = static_cast<uint32_t>(value);
    if (ReadSemanticValue(SEMANTIC_FRAME_RATE, &value))
        format.FrameRate = static_cast<float>(value);
    if (ReadSemanticValue(SEMANTIC_EXPOSURE, &value))
        format.Exposure = static_cast<float>(value);
    if (ReadSemanticValue(SEMANTIC_GAIN, &value))
        format.Gain = static_cast<float>(value);
    format.Gamma = ReadSemanticValue(SEMANTIC_GAMMA, &value) ? static_cast<float>(value) : 1.0f;
    m_imageFormat = format;
    std::memcpy(out, &format, sizeof(format));
}

void Camera::GetMetadata(void* out)
{
    GetMainParameters(out);
}

uint32_t Camera::GetMetadataSize()
{
    return sizeof(IMAGE_FORMAT);
}

// Raw recording: frame rate (at least 1) x frame size, in 64 bits.
uint64_t Camera::GetCurrentDataRate()
{
    double frameRate = 0.0;
    ReadSemanticValue(SEMANTIC_FRAME_RATE, &frameRate);
    const uint64_t framesPerSecond = std::max<uint64_t>(1, frameRate > 0.0 ? static_cast<uint64_t>(frameRate) : 0);
    return framesPerSecond * GetFrameSize();
}

bool Camera::GenerateMediaContainer()
{
    return true;
}

void Camera::DeliverPreviewStreamOutput(FRAME_DESC* frame)
{
    ReleasePreviewStreamOutputBuffer(frame);
}
