// IDSCamera: detection-time set-up, opening and closing of the camera.
#include "IDSCamera.h"

#include <strings.h>

#include "IDSDeviceHWAccess.h"

IDSCamera::IDSCamera() = default;

IDSCamera::~IDSCamera()
{
    // The node shuts a camera down before closing it; one deleted while open is not left running.
    if (m_handle.load() != 0 || m_streamThread || m_pool.Exists())
        ShutdownDevice();
}

bool IDSCamera::Init(CONFIGURATION__CAPTURE_HARDWARE__CAMERA* record, const UEYE_CAMERA_INFO& info, unsigned globalId,
                     CAMERA_SYNC_MODE syncMode)
{
    m_record = record;
    m_info = info;
    m_globalId = globalId;
    m_syncMode = syncMode;
    // A null record counts as not GigE here; it is refused only after the fields are set, so they
    // hold their new values even when Init returns false.
    const bool gige = record && strcasecmp(record->Interface, "GEV") == 0;
    m_interface = {gige ? CAMERA_INTERFACE_GEV : CAMERA_INTERFACE_U3V, 0, 0};
    m_timestampFrequency = TIMESTAMP_FREQUENCY;
    m_useCameraTimestamps = true;

    if (!record || record->Cameras.empty() || !record->Cameras.front())
    {
        Log(LOG_LEVEL_ERROR, "Camera plugin is not defined");
        return false;
    }
    return m_plugin.LoadCameraDLL(record->Cameras.front()->PluginName);
}

void IDSCamera::DeInit()
{
    m_plugin.Unload();
}

// Opens the camera by device ID, builds the parameter list, then starts the control plugin, which
// gets pointers to the list, the interface information and the access object. A failure after the
// open leaves the handle stored, so the camera stays open until ShutdownDevice or the destructor
// closes it.
bool IDSCamera::InitializeDevice()
{
    HIDS handle = m_info.deviceId | IS_USE_DEVICE_ID;
    int result = is_InitCamera(&handle, nullptr);
    if (result == IS_FIRMWARE_UPLOAD_NEEDED)
    {
        // The handle is both input and output of is_InitCamera, so the request is built anew, this
        // time allowing the firmware upload.
        handle = m_info.deviceId | IS_USE_DEVICE_ID | IS_ALLOW_FIRMWARE_UPLOAD;
        result = is_InitCamera(&handle, nullptr);
    }
    if (result != IS_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot open camera (%d)", m_globalId, result);
        return false;
    }
    m_handle.store(handle);

    if (!EnumParameters())
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot enumerate parameters", m_globalId);
        return false;
    }

    m_access = std::make_unique<_DeviceHWAccess>(this);
    CameraControlPlugin::StartArguments start;
    start.globalId = m_globalId;
    start.access = m_access.get();
    start.parameters = &m_parameters;
    start.info = &m_interface;
    start.negotiate = false;
    start.syncMode = m_syncMode;
    // The SDK set-up comes between the control object's creation and semantic generation.
    start.enumerateParameters = [](void* context) { return static_cast<IDSCamera*>(context)->ApplyDeviceSettings(); };
    start.context = this;
    return m_plugin.Start(start);
}

// Only a refused external trigger makes this return false; every sync mode other than
// SYNC_EXTERNAL_CAMERA turns the trigger off.
bool IDSCamera::ApplyDeviceSettings()
{
    const HIDS handle = m_handle.load();
    is_EnableAutoExit(handle, IS_DISABLE_AUTO_EXIT);
    if (m_syncMode == SYNC_EXTERNAL_CAMERA)
    {
        const int result = is_SetExternalTrigger(handle, IS_SET_TRIGGER_EXTERNAL);
        if (result != IS_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set external triggering mode (%d)", m_globalId, result);
            return false;
        }
        is_SetTriggerDelay(handle, 0);
    }
    else
        is_SetExternalTrigger(handle, IS_SET_TRIGGER_OFF);

    // DIB mode has the SDK put images into system memory, where the streaming thread picks them
    // up.
    is_SetDisplayMode(handle, IS_SET_DM_DIB);
    is_SetBinning(handle, IS_BINNING_DISABLE);
    is_AutoParameter(handle, IS_AUTOPARAMETER_DISABLE_ALL, nullptr, 0);
    IS_POINT_2D position{0, 0};
    is_AOI(handle, IS_AOI_IMAGE_SET_POS, &position, sizeof(position));
    return true;
}

bool IDSCamera::ShutdownDevice()
{
    m_updatesOn.store(false);
    if (m_streamThread)
        SetAcquisitionState(false);
    // The streaming thread works in these buffers, so it has to be stopped before they go.
    FreeBuffers();
    m_plugin.Stop();
    // The plugin was started with raw pointers to the access object and the parameter list, so
    // both are dropped only after Stop.
    m_access.reset();
    m_parameters.clear();
    CloseCamera();
    return true;
}

void IDSCamera::CloseCamera()
{
    // The exchange takes the handle out once, so a repeated call finds 0 and does nothing.
    const HIDS handle = m_handle.exchange(0);
    if (handle == 0)
        return;
    is_CameraStatus(handle, IS_CAMERA_STATUS_STANDBY, 1);
    const int result = is_ExitCamera(handle);
    if (result != IS_SUCCESS)
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot close camera (%d)", m_globalId, result);
}

bool IDSCamera::SetFrameAccumulation(unsigned* frames)
{
    *frames = 1;
    return true;
}

void IDSCamera::GetTimeStampInfo(unsigned*, uint64_t* ticksPerSecond, unsigned* flags)
{
    *ticksPerSecond = m_timestampFrequency;
    *flags = 0;
}

// Hands out the live list, not a copy; ShutdownDevice empties it.
bool IDSCamera::QueryDeviceParameters(std::vector<DEVICE_PARAMETER_DESC>** parameters)
{
    *parameters = &m_parameters;
    return true;
}
