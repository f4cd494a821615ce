#include "Node/Capture/Camera.h"

#include "Node/Capture/AutoExposure.h"
#include "Node/Capture/WhiteBalance.h"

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

void Camera::StopCleanup()
{
    Device::StopCleanup();
    if (m_autoExposure)
        m_autoExposure->DeInit();
    if (m_whiteBalance)
        m_whiteBalance->DeInit();
    // A compressed start that failed after the stream was made leaves it behind.
    ReleaseCompressionStream();
    m_reorderTable.reset();
    m_reorderList = nullptr;
}
