// Camera: its software features, the auto-exposure and the white balance. They append their
// parameter records when the camera's table is read, are initialised at each start (a feature that
// cannot work with the camera's format is dropped), sample frames from the frame path and let go of
// them again at each stop.
#include "Node/Capture/AutoExposure.h"
#include "Node/Capture/Camera.h"
#include "Node/Capture/WhiteBalance.h"
#include "Node/Globals.h"
#include "Node/Streamer/MTStream.h"

// Records appended in a fixed order, the auto-exposure's first, before the semantic map is built.
void Camera::AddSoftFeaturesParameters()
{
    m_autoExposure.reset();
    m_whiteBalance.reset();
    m_autoExposure = std::make_unique<AutoExposure>(this);
    m_whiteBalance = std::make_unique<WhiteBalance>(this);
}

bool Camera::PrepareToStart()
{
    if (m_autoExposure && !m_autoExposure->Init())
    {
        // Switched off first, so that the camera's exposure parameter is writable again.
        m_autoExposure->SetMode(AUTOEXPOSURE_MODE__OFF);
        m_autoExposure.reset();
    }
    if (m_whiteBalance && !m_whiteBalance->Init())
        m_whiteBalance.reset();
    m_lastAutoExposureSample = 0;
    return Device::PrepareToStart();
}

void Camera::ProcessCaptureBuffer(FRAME_DESC* frame)
{
    if (m_autoExposure)
    {
        const uint64_t now = m_lastArrivalTime.load();
        const uint64_t frequency = g_ullRDTCSFreq ? g_ullRDTCSFreq : OS_QueryPerformanceFrequency();
        if ((now - m_lastAutoExposureSample) * 1000 / frequency >= m_autoExposureSamplingInterval.load())
        {
            m_lastAutoExposureSample = now;
            m_autoExposure->ProcessFrame(frame);
        }
    }
    if (m_whiteBalance)
        m_whiteBalance->ProcessFrame(frame);
}

void Camera::SetPreviewWhiteBalance(uint32_t temperature, float red, float blue)
{
    OS_EnterGuardedCodeSection(&m_deviceLock);
    m_previewParameters.ColorTemperature = temperature;
    m_previewParameters.RedGain = red;
    m_previewParameters.BlueGain = blue;
    // Preview on is cleared under this lock before the stream goes, so the stream is alive here.
    if (m_previewOn.load() && m_previewStream)
    {
        CAMERA_STREAM_PARAMETERS parameters = m_previewParameters;
        if (!m_previewStream->SetParameters(&parameters))
            m_previewFlag = true;
    }
    OS_LeaveGuardedCodeSection(&m_deviceLock);
}
