// KayaCamera: the grabber timers that clock the camera and shape its exposure. Times are in
// microseconds, the unit of TimerDelay and TimerDuration; a timer's period is delay + duration.
#include <algorithm>
#include <cmath>

#include "KYFGDefs.h"
#include "KayaCamera.h"
#include "PluginGlobals.h"

namespace
{

constexpr double MICROSECONDS_PER_SECOND = 1000000.0;
// The exposure pulse takes at most 96 % of the frame period.
constexpr double PULSE_SHARE = 0.96;
// After a clock edge the camera timer waits 6 % of the shortest frame period, at least 250 us.
constexpr double CLOCK_TO_PULSE_SHARE = 0.06;
constexpr double CLOCK_TO_PULSE_MIN_US = 250.0;

// Rates and times that may divide or be written: positive (or not negative) finite numbers.
bool UsableRate(double fps)
{
    return fps > 0.0 && std::isfinite(fps);
}

bool UsableTime(double microseconds)
{
    return microseconds >= 0.0 && std::isfinite(microseconds);
}

// Duration and delay of one frame period with a pulse of at most 96 % of it.
void PulseInPeriod(double period, double exposure, double* delay, double* duration)
{
    *duration = std::clamp(UsableTime(exposure) ? exposure : 0.0, 0.0, period * PULSE_SHARE);
    *delay = period - *duration;
}

}  // namespace

bool KayaCamera::SelectTimer(int timer)
{
    return ReportSet(KY_TIMER_SELECTOR_PARAM,
                     KYFG_SetGrabberValueEnum_ByValueName(m_grabber, KY_TIMER_SELECTOR_PARAM,
                                                          KY_TIMER_SELECTOR(static_cast<unsigned>(timer))));
}

bool KayaCamera::WriteTimer(int timer, double delay, double duration)
{
    if (!SelectTimer(timer))
        return false;
    const bool delaySet =
        ReportSet(KY_TIMER_DELAY_PARAM, KYFG_SetGrabberValueFloat(m_grabber, KY_TIMER_DELAY_PARAM, delay));
    const bool durationSet =
        ReportSet(KY_TIMER_DURATION_PARAM, KYFG_SetGrabberValueFloat(m_grabber, KY_TIMER_DURATION_PARAM, duration));
    return delaySet && durationSet;
}

bool KayaCamera::ReadTimer(int timer, double* delay, double* duration)
{
    if (!SelectTimer(timer))
        return false;
    *delay = KYFG_GetGrabberValueFloat(m_grabber, KY_TIMER_DELAY_PARAM);
    *duration = KYFG_GetGrabberValueFloat(m_grabber, KY_TIMER_DURATION_PARAM);
    return true;
}

bool KayaCamera::SetTriggeredFrameRate(double fps)
{
    if (!UsableRate(fps))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Invalid frame rate %g", m_globalId, fps);
        return false;
    }
    // A camera without a timer (edge triggers from the clock-in line, the virtual grabber) keeps
    // what the camera-control plugin set.
    const int timer = m_clockTimer >= 0 ? m_clockTimer : m_cameraTimer;
    if (timer < 0)
        return true;
    double delay = 0;
    double duration = 0;
    if (m_triggerModes & TRIGGER_PULSE_WIDTH)
        PulseInPeriod(MICROSECONDS_PER_SECOND / fps, ParameterValue(SEMANTIC_EXPOSURE), &delay, &duration);
    else
        delay = duration = MICROSECONDS_PER_SECOND / 2 / fps;  // square wave
    if (!WriteTimer(timer, delay, duration))
        return false;
    StoreParameterValue(SEMANTIC_FRAME_RATE, fps);
    return true;
}

bool KayaCamera::SetTriggeredExposure(double exposure)
{
    if (!UsableTime(exposure))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Invalid exposure %g", m_globalId, exposure);
        return false;
    }
    if (m_cameraTimer < 0)
        return true;
    double delay = 0;
    double duration = exposure;
    if (m_clockTimer < 0)
    {
        // The camera's own timer is its clock: the pulse sits in its period.
        const double fps = ParameterValue(SEMANTIC_FRAME_RATE);
        if (!UsableRate(fps))
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Invalid frame rate %g", m_globalId, fps);
            return false;
        }
        PulseInPeriod(MICROSECONDS_PER_SECOND / fps, exposure, &delay, &duration);
    }
    else
    {
        const double maxRate = ParameterValue(SEMANTIC_FRAME_RATE, true);
        delay = UsableRate(maxRate)
                    ? std::max(CLOCK_TO_PULSE_SHARE * MICROSECONDS_PER_SECOND / maxRate, CLOCK_TO_PULSE_MIN_US)
                    : CLOCK_TO_PULSE_MIN_US;
    }
    if (!WriteTimer(m_cameraTimer, delay, duration))
        return false;
    StoreParameterValue(SEMANTIC_EXPOSURE, exposure);
    return true;
}
