// KayaCamera: parameter settings and reads, with the frame rate and exposure taken from the grabber
// timers where they drive them, and the frame accumulation (the grabber's segments per buffer).
#include <cmath>

#include "CaptureHardwareBase.h"
#include "KYFGDefs.h"
#include "KayaCamera.h"
#include "KayaGuard.h"
#include "PluginGlobals.h"

namespace
{

// The timers count in microseconds, the frame rate in frames per second.
constexpr double MICROSECONDS_PER_SECOND = 1000000.0;
constexpr unsigned EDGE_TRIGGERS = TRIGGER_GRABBER_1 | TRIGGER_GRABBER_2;

// Only float records hold a double in their cells; the others hold an integer, which for an
// enumeration is the entry's ID.
double NumericCell(const DEVICE_PARAMETER_DESC& record, const LongDouble& cell)
{
    return record.type == DPT_FLOAT ? cell.AsDouble() : static_cast<double>(cell.AsInt64());
}

// The reverse of NumericCell. Integer records take the nearest whole number: 29.97 is stored as
// 30.
LongDouble CellFor(const DEVICE_PARAMETER_DESC& record, double value)
{
    return record.type == DPT_FLOAT ? LongDouble(value) : LongDouble::FromInt64(std::llround(value));
}

}  // namespace

// Returns 0 when the camera has no parameter with this meaning, so callers that divide by the
// result must allow for it, as FramePeriod does.
double KayaCamera::ParameterValue(DEVICE_PARAMETER_SEMANTIC semantic, bool maximum)
{
    const unsigned id = ParameterIDOf(semantic);
    if (!ValidID(id))
        return 0.0;
    const DEVICE_PARAMETER_DESC& record = m_parameters[id];
    return NumericCell(record, (maximum ? record.max : record.value).Load());
}

void KayaCamera::StoreParameterValue(DEVICE_PARAMETER_SEMANTIC semantic, double value)
{
    const unsigned id = ParameterIDOf(semantic);
    if (ValidID(id))
        m_parameters[id].value.Store(CellFor(m_parameters[id], value));
}

// Takes the same guard as ParameterCallback_Update, so the host never gets two reports at once
// from these two paths.
void KayaCamera::ReportParameterUpdate(std::vector<unsigned>* ids)
{
    KayaGuardLock lock(&m_guard);
    if (m_parameterUpdate)
        m_parameterUpdate(ids);
}

// The camera gets the settings first and the timers follow only if it accepted them. The IDs are
// checked before anything else because they index the table directly below.
bool KayaCamera::SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    if (!SettingIdsValid(m_parameters, settings, count, m_globalId))
        return false;
    if (!CameraControl("SetDeviceParameters", false,
                       [&](CameraHW& camera) { return camera.SetDeviceParameters(settings, count); }))
        return false;
    if (count == 0)
        return true;
    // The first setting decides: frame rate and exposure also go to the timers that drive them.
    const DEVICE_PARAMETER_DESC& first = m_parameters[settings[0].id];
    const double value = NumericCell(first, settings[0].value);
    if (first.semantic == SEMANTIC_FRAME_RATE)
    {
        if ((m_triggerModes & EDGE_TRIGGERS) && !SetTriggeredFrameRate(value))
            return false;
        // Reported after the timer has taken the new rate, so a host that reads back at once gets
        // the new timing.
        std::vector<unsigned> ids{ParameterIDOf(SEMANTIC_FRAME_RATE), ParameterIDOf(SEMANTIC_EXPOSURE)};
        ReportParameterUpdate(&ids);
    }
    else if (first.semantic == SEMANTIC_EXPOSURE && (m_triggerModes & TRIGGER_PULSE_WIDTH))
        return SetTriggeredExposure(value);
    return true;
}

// Answers from the timer where one drives the value, and otherwise asks the camera code.
bool KayaCamera::GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting)
{
    if (!ValidID(setting->id))
        return false;
    const DEVICE_PARAMETER_DESC& record = m_parameters[setting->id];
    if (record.semantic == SEMANTIC_FRAME_RATE)
    {
        // An outside signal sets the pace: no rate to report.
        if (SyncModeIsExternal(m_syncMode))
        {
            setting->value = CellFor(record, 0.0);
            return true;
        }
        if ((m_triggerModes & EDGE_TRIGGERS) && HasTimer())
        {
            double delay = 0;
            double duration = 0;
            // The shared clock sets the pace if there is one; otherwise the camera's own timer
            // does.
            if (!ReadTimer(m_clockTimer >= 0 ? m_clockTimer : m_cameraTimer, &delay, &duration))
                return false;
            // One timer cycle is the delay plus the pulse: 2000 + 8000 microseconds make 10000,
            // that is, 100 frames per second.
            const double period = delay + duration;
            // A stopped or unreadable timer gives no rate; the test also keeps the division below
            // from a zero period.
            if (!(period > 0.0) || !std::isfinite(period))
                return false;
            setting->value = CellFor(record, MICROSECONDS_PER_SECOND / period);
            return true;
        }
    }
    else if (record.semantic == SEMANTIC_EXPOSURE && (m_triggerModes & TRIGGER_PULSE_WIDTH) && m_cameraTimer >= 0)
    {
        // The duration read next is that of the selected timer, so the selection must succeed
        // first.
        if (!SelectTimer(m_cameraTimer))
            return false;
        setting->value = CellFor(record, KYFG_GetGrabberValueFloat(m_grabber, KY_TIMER_DURATION_PARAM));
        return true;
    }
    return CameraControl("GetDeviceParameter", false,
                         [&](CameraHW& camera) { return camera.GetDeviceParameter(setting); });
}

// Takes the wanted number of frames per buffer and returns the number in use through the same
// pointer; callers must go on with the returned one.
bool KayaCamera::SetFrameAccumulation(unsigned* frames)
{
    if (m_model == FG_MODEL_VIRTUAL)
    {
        *frames = 1;
        return true;
    }
    if (!ReportSet(KY_CAMERA_SELECTOR, KYFG_SetGrabberValueInt(m_grabber, KY_CAMERA_SELECTOR, m_cameraIndex)) ||
        !ReportSet(KY_IMAGE_CTRL_SEGMENTS_PER_BUFFER_PARAM,
                   KYFG_SetGrabberValueInt(m_camera, KY_IMAGE_CTRL_SEGMENTS_PER_BUFFER_PARAM, *frames)))
        return false;
    // The grabber may settle on another number, so it is read back. Asked for 8 and answering 4,
    // it causes a log entry, and 4 is stored and returned as a success.
    const int64_t taken = KYFG_GetGrabberValueInt(m_camera, KY_IMAGE_CTRL_SEGMENTS_PER_BUFFER_PARAM);
    if (taken != int64_t(*frames))
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set frame accumulation to %u (%x)", m_globalId, *frames,
            FGSTATUS_OK);
    // Rejected before anything is stored, so m_frameAccumulation and the caller's number stay as
    // they were.
    if (taken < 1 || taken > UINT32_MAX)
        return false;
    m_frameAccumulation = *frames = static_cast<unsigned>(taken);
    return true;
}
