#include "Node/Capture/Camera.h"

Camera::Camera(uint32_t localIndex, CaptureHardware* hardware, uint32_t hardwareIndex, CAPTURE_SHARED* shared)
    : Device(CAPTURE_DEVICE_TYPE__CAMERA, localIndex, hardware, hardwareIndex, shared)
{
    m_frameAccumulation = 1;
}
