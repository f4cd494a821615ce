// KayaCamera: opening the camera, the camera-control start sequence, the grabber settings of the
// camera with its trigger routing, and the shutdown.
#include "KYFGDefs.h"
#include "KayaCamera.h"
#include "KayaGuard.h"
#include "PluginGlobals.h"

namespace
{

// Waits before a second close when KYFGLib asks for a retry.
constexpr uint32_t CLOSE_RETRY_WAIT_MS = 100;

}  // namespace

// Opens the camera, then starts camera control, then sets up the grabber. The order matters:
// InitFGSettings uses the trigger modes and the frame rate record, which exist only after
// StartCameraControl.
bool KayaCamera::InitializeDevice()
{
    const FGSTATUS status = KYFG_CameraOpen2(m_camera, nullptr);
    if (status != FGSTATUS_OK)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to open (%x)", m_globalId, status);
        return false;
    }
    // Set as soon as the open succeeds, so that ShutdownDevice also closes the camera when one of
    // the next two steps fails.
    m_opened = true;
    if (!StartCameraControl())
        return false;
    return InitFGSettings();
}

// Hands the plugin pointers to this object's own members and two callbacks, which get the camera
// back through the context because their lambdas capture nothing. The plugin builds the parameter
// table through the first and opens it to change notifications through the second.
bool KayaCamera::StartCameraControl()
{
    CameraControlPlugin::StartArguments arguments;
    arguments.globalId = m_globalId;
    arguments.access = &m_access;
    arguments.parameters = &m_parameters;
    arguments.info = &m_interface;
    arguments.syncMode = m_syncMode;
    arguments.context = this;
    // The records exist only once the trigger modes are known and before the semantics are made.
    arguments.enumerateParameters = [](void* context) {
        auto* self = static_cast<KayaCamera*>(context);
        self->m_triggerModes = self->m_plugin.TriggerModes();
        {
            // The guard covers only the switch, not the enumeration: ParameterCallback_Update
            // takes the same guard, and a change arriving meanwhile should be dropped at once
            // rather than wait for the whole table.
            KayaGuardLock lock(&self->m_guard);
            self->m_updatesEnabled = false;
        }
        if (self->EnumParameters())
            return true;
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot enumerate parameters", self->m_globalId);
        return false;
    };
    arguments.enableNotifications = [](void* context) {
        auto* self = static_cast<KayaCamera*>(context);
        // Taking the guard makes the finished table visible to the notification thread together
        // with the flag.
        KayaGuardLock lock(&self->m_guard);
        self->m_updatesEnabled = true;
    };
    return m_plugin.Start(arguments);
}

// Logs a failed setting and passes the outcome on. The caller decides what it means: where the
// result is ignored, the failure is logged and the setup goes on.
bool KayaCamera::ReportSet(const char* name, FGSTATUS status)
{
    if (status == FGSTATUS_OK)
        return true;
    Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s (%x)", m_globalId, name, status);
    return false;
}

// Writes the image format, the colour matrix and the trigger path. A virtual grabber has none of
// these and succeeds at once. Settings the stream cannot do without end the setup when they fail;
// the packed format, the colour matrix and the timer inverter are only logged.
bool KayaCamera::InitFGSettings()
{
    if (m_model == FG_MODEL_VIRTUAL)
        return true;
    // The selector goes first so that the settings after it apply to this camera's index.
    if (!ReportSet(KY_CAMERA_SELECTOR, KYFG_SetGrabberValueInt(m_grabber, KY_CAMERA_SELECTOR, m_cameraIndex)))
        return false;
    FGSTATUS status = KYFG_SetGrabberValueEnum_ByValueName(m_camera, KY_IMAGE_CTRL_PIXEL_FORMAT_PARAM,
                                                           KY_IMAGE_CTRL_PIXEL_FORMAT_NORMAL);
    if (status != FGSTATUS_OK)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set %s mode (%x)", m_globalId, KY_IMAGE_CTRL_PIXEL_FORMAT_PARAM,
            status);
        return false;
    }
    ReportSet(KY_IMAGE_CTRL_PIXEL_FORMAT_PACKED_PARAM,
              KYFG_SetGrabberValueInt(m_camera, KY_IMAGE_CTRL_PIXEL_FORMAT_PACKED_PARAM, 1));
    // Identity colour matrix: RR, GG and BB are 1, the rest 0.
    for (unsigned i = 0; i < KY_CTM_ENTRY_COUNT; ++i)
    {
        // In rows of four entries the diagonal lies five apart, at 0, 5 and 10.
        const double value = i % 5 == 0 ? 1.0 : 0.0;
        status = KYFG_SetGrabberValueFloat(m_camera, KY_IMAGE_CTRL_CTM_PARAM(i), value);
        if (status != FGSTATUS_OK)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set CTM (%x)", m_globalId, status);
            break;
        }
    }
    if (!ReportSet(KY_TRIGGER_MODE_PARAM,
                   KYFG_SetGrabberValueEnum_ByValueName(m_grabber, KY_TRIGGER_MODE_PARAM, KY_OFF)))
        return false;
    const bool hostTrigger = (m_triggerModes & (TRIGGER_GRABBER_1 | TRIGGER_GRABBER_2)) != 0;
    if (!ReportSet(KY_CAM_TRIGGER_MODE_PARAM, KYFG_SetGrabberValueEnum_ByValueName(m_camera, KY_CAM_TRIGGER_MODE_PARAM,
                                                                                   hostTrigger ? KY_ON : KY_OFF)))
        return false;
    // -1 stands for no timer. Both are reset before the early return, so a camera without host
    // trigger keeps no timer from an earlier setup, and RouteTrigger need only set those its mode
    // uses.
    m_clockTimer = -1;
    m_cameraTimer = -1;
    if (!hostTrigger)
    {
        Log(LOG_LEVEL_INFO, "Camera %u: Host trigger is not supported. Camera won't run in sync with other cameras",
            m_globalId);
        return true;
    }

    const char* timerSource = nullptr;
    const char* cameraSource = nullptr;
    // Must come before the timer settings below, which use the timer numbers chosen here.
    if (!RouteTrigger(&timerSource, &cameraSource))
        return false;
    SetTriggeredFrameRate(ParameterValue(SEMANTIC_FRAME_RATE));
    // RouteTrigger gives every mode it accepts a camera timer when exposure goes by pulse width,
    // so the number is not -1 here. The selector is written first, as the timer settings after it
    // act on the selected timer. At 100 frames per second the period is 10000 microseconds and the
    // starting exposure 9600.
    if (m_triggerModes & TRIGGER_PULSE_WIDTH)
    {
        if (!ReportSet(KY_TIMER_SELECTOR_PARAM,
                       KYFG_SetGrabberValueEnum_ByValueName(m_grabber, KY_TIMER_SELECTOR_PARAM,
                                                            KY_TIMER_SELECTOR(m_cameraTimer))) ||
            !ReportSet(KY_TIMER_TRIG_SOURCE_PARAM,
                       KYFG_SetGrabberValueEnum_ByValueName(m_grabber, KY_TIMER_TRIG_SOURCE_PARAM, timerSource)) ||
            !ReportSet(KY_TIMER_ACTIVATION_PARAM,
                       KYFG_SetGrabberValueEnum_ByValueName(m_grabber, KY_TIMER_ACTIVATION_PARAM, KY_EDGE_RISING)))
            return false;
        ReportSet(KY_TIMER_INVERTER_PARAM, KYFG_SetGrabberValueBool(m_grabber, KY_TIMER_INVERTER_PARAM, false));
        if (!ReportSet(KY_TIMER_EVENT_MODE_PARAM,
                       KYFG_SetGrabberValueEnum_ByValueName(m_grabber, KY_TIMER_EVENT_MODE_PARAM, KY_DISABLED)))
            return false;
        // The exposure pulse takes 96 % of the frame period.
        SetTriggeredExposure(960000.0 / ParameterValue(SEMANTIC_FRAME_RATE));
    }
    if (!SetCameraTriggerInput(cameraSource))
        return false;
    Log(LOG_LEVEL_INFO, "Camera %u: Host trigger is supported", m_globalId);
    return true;
}

// Chooses the timers and the signals that start the camera's timer and the camera. Example: in
// SYNC_IN_GRABBER with last timer 7, camera 2 is triggered by timer 7 directly; with pulse width,
// timer 7 starts timer 2 and timer 2 triggers the camera.
bool KayaCamera::RouteTrigger(const char** timerSource, const char** cameraSource)
{
    const int last = LastTimer(m_model);
    const unsigned index = m_cameraIndex;
    const char* clockIn = KY_GPIO_TTL(g_GPIO_SyncPinout[m_model][SYNC_PIN_TTL_IN]);
    const bool pulse = (m_triggerModes & TRIGGER_PULSE_WIDTH) != 0;
    // With exposure by pulse width the camera's own timer shapes the pulse, triggered by the clock.
    switch (m_syncMode)
    {
    // The camera runs alone on the timer of its own index, which nothing triggers. As m_clockTimer
    // stays -1, GetDeviceParameter reads the frame rate from this timer.
    case SYNC_NONE:
        m_cameraTimer = static_cast<int>(index);
        *timerSource = KY_KYDISABLED;
        *cameraSource = KY_TRIGGER_TIMER_ACTIVE(index);
        return true;
    // All cameras of the grabber share the last timer as their clock.
    case SYNC_IN_GRABBER:
        m_clockTimer = last;
        m_cameraTimer = pulse ? static_cast<int>(index) : last;
        *timerSource = KY_TRIGGER_TIMER_ACTIVE(last);
        *cameraSource = KY_TRIGGER_TIMER_ACTIVE(m_cameraTimer);
        return true;
    // A clock timer is assigned here too, but the trigger is taken from the TTL input, so that
    // cameras on different grabbers follow one line.
    case SYNC_ACROSS_GRABBERS:
        m_clockTimer = last;
        m_cameraTimer = pulse ? static_cast<int>(index) : -1;
        *timerSource = clockIn;
        *cameraSource = pulse ? KY_TRIGGER_TIMER_ACTIVE(index) : clockIn;
        return true;
    // The clock comes from outside, so there is no clock timer, and without pulse width no camera
    // timer either.
    case SYNC_EXTERNAL_GRABBER:
        m_cameraTimer = pulse ? static_cast<int>(index) : -1;
        *timerSource = clockIn;
        *cameraSource = pulse ? KY_TRIGGER_TIMER_ACTIVE(index) : clockIn;
        return true;
    default:
        Log(LOG_LEVEL_ERROR, "Camera %u: Trigger cannot be routed in sync mode %u", m_globalId,
            static_cast<unsigned>(m_syncMode));
        return false;
    }
}

// One trigger bit alone selects the rising or the falling edge, both together select any edge. The
// chain stops at the first setting that fails, and ReportSet has logged which one.
bool KayaCamera::SetCameraTriggerInput(const char* cameraSource)
{
    const unsigned edges = m_triggerModes & (TRIGGER_GRABBER_1 | TRIGGER_GRABBER_2);
    const char* activation = edges == TRIGGER_GRABBER_1   ? KY_EDGE_RISING
                             : edges == TRIGGER_GRABBER_2 ? KY_EDGE_FALLING
                                                          : KY_EDGE_ANY;
    return ReportSet(KY_CAM_TRIGGER_SOURCE_PARAM,
                     KYFG_SetGrabberValueEnum_ByValueName(m_camera, KY_CAM_TRIGGER_SOURCE_PARAM, cameraSource)) &&
           ReportSet(KY_CAM_TRIGGER_DELAY_PARAM, KYFG_SetGrabberValueInt(m_camera, KY_CAM_TRIGGER_DELAY_PARAM, 0)) &&
           ReportSet(KY_CAM_TRIGGER_FILTER_PARAM,
                     KYFG_SetGrabberValueFloat(m_camera, KY_CAM_TRIGGER_FILTER_PARAM, 0.0)) &&
           ReportSet(KY_CAM_TRIGGER_ACTIVATION_PARAM,
                     KYFG_SetGrabberValueEnum_ByValueName(m_camera, KY_CAM_TRIGGER_ACTIVATION_PARAM, activation));
}

// Undoes the start in reverse and copes with one that stopped halfway: m_opened tells whether
// there is a camera to close, and a cleared m_camera makes a second call return early. Failures
// are logged, never returned.
bool KayaCamera::ShutdownDevice()
{
    // The buffers go first, while the camera handle is still valid.
    if (m_stream || m_pool.Exists())
        FreeBuffers();
    if (!m_camera)
        return true;
    if (m_opened)
    {
        // After the removal KYFGLib no longer calls back; the guard waits out a change being merged.
        KYFG_SetCameraConfigurationParameterCallback(m_camera, nullptr, nullptr);
        {
            KayaGuardLock lock(&m_guard);
            m_updatesEnabled = false;
        }
    }
    // Stopped only after notifications are shut off, since merging one calls into the camera code,
    // and before the close, while the camera can still be reached.
    m_plugin.Stop();
    if (m_opened)
    {
        FGSTATUS status = KYFG_CameraClose(m_camera);
        if (status == FGSTATUS_RETRY)
        {
            OS_Sleep(CLOSE_RETRY_WAIT_MS);
            status = KYFG_CameraClose(m_camera);
        }
        if (status != FGSTATUS_OK)
            Log(LOG_LEVEL_ERROR, "Camera %u: Cannot close camera (%x)", m_globalId, status);
    }
    // Cleared even when the close failed, so the handle is not used again.
    m_opened = false;
    m_camera = 0;
    return true;
}
