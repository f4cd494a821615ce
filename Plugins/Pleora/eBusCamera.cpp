// eBusCamera: creation, the camera-control plugin, opening and shutting down the device.
#include "eBusCamera.h"

#include "PluginGlobals.h"

eBusCamera::eBusCamera() : m_access(this, m_parameters) {}

eBusCamera::~eBusCamera()
{
    // Any of the three still being set means that the device was not fully shut down, for example
    // after InitializeDevice connected it but the plugin failed to start.
    if (m_device || m_stream || m_plugin.Camera())
        ShutdownDevice();
    DeInit();
}

bool eBusCamera::Init(CONFIGURATION__CAPTURE_DEVICE__CAMERA* record, unsigned globalId, const PvDeviceInfo* info,
                      const CAMERA_INTERFACE_INFO& interfaceInfo, uint32_t deviceOptions, CAMERA_SYNC_MODE syncMode,
                      uint32_t cameraIp, uint32_t hostIp)
{
    m_record = record;
    m_globalId = globalId;
    m_info = info;
    m_interface = interfaceInfo;
    m_deviceOptions = deviceOptions;
    m_syncMode = syncMode;
    m_cameraIp = cameraIp;
    m_hostIp = hostIp;
    // The arguments are stored even when this fails; a null record ends the test before its
    // PluginName is read.
    return record && m_plugin.LoadCameraDLL(record->PluginName, CameraPluginLoadLog::AfterLoad);
}

bool eBusCamera::DeInit()
{
    // A camera closed without a shutdown still gets change reports: none may reach the plugin's
    // object while it goes.
    EnableUpdates(false);
    m_plugin.Unload();
    return true;
}

bool eBusCamera::UpdatesEnabled()
{
    std::lock_guard<std::mutex> lock(m_updateMutex);
    return m_updatesEnabled;
}

void eBusCamera::EnableUpdates(bool enabled)
{
    // A merge holds this mutex, so the call waits for a running one to end. Calling it from inside
    // a merge would deadlock, as std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(m_updateMutex);
    m_updatesEnabled = enabled;
}

void eBusCamera::AssignAddresses()
{
    // Fills only records that already exist, so it has to run after the parameters were
    // enumerated.
    for (DEVICE_PARAMETER_DESC& record : m_parameters)
        if (record.semantic == SEMANTIC_IP)
            record.value.Store(LongDouble::FromInt64(m_cameraIp));
        else if (record.semantic == SEMANTIC_IP_HOST)
            record.value.Store(LongDouble::FromInt64(m_hostIp));
}

bool eBusCamera::InitializeDevice()
{
    PvResult result;
    // Without device information the pointer stays null and takes the same error path as a failed
    // connection.
    m_device = m_info ? PvDevice::CreateAndConnect(m_info, &result) : nullptr;
    if (!m_device)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot open device", m_globalId);
        return false;
    }
    CameraControlPlugin::StartArguments start;
    start.globalId = m_globalId;
    start.access = &m_access;
    start.parameters = &m_parameters;
    start.info = &m_interface;
    start.negotiate = true;  // nothing is offered: the cameras synchronise themselves
    start.syncMode = m_syncMode;
    start.context = this;
    start.enumerateParameters = [](void* context) {
        auto* camera = static_cast<eBusCamera*>(context);
        // Change reports are kept out while EnumParameters works on the vector that they would
        // update.
        camera->EnableUpdates(false);
        return camera->EnumParameters();
    };
    start.enableNotifications = [](void* context) {
        auto* camera = static_cast<eBusCamera*>(context);
        // The addresses are stored while updates are still off; change reports are let in only
        // once the records are complete.
        camera->AssignAddresses();
        camera->EnableUpdates(true);
    };
    // The device stays connected on failure; ShutdownDevice, or the destructor through it,
    // releases it.
    if (!m_plugin.Start(start))
        return false;
    // Decided by AllocateBuffers.
    m_ticksPerSecond = 0;
    m_hardwareTimestamps = false;
    return true;
}

bool eBusCamera::ShutdownDevice()
{
    // No change report is merged from here on, so the camera-control object may go.
    EnableUpdates(false);
    // The receiving thread uses the frame buffers, so it must have ended before FreeBuffers; the
    // device is disconnected and freed last.
    StopReceiveThread();
    m_plugin.Stop();
    FreeBuffers();
    m_deviceParameters = nullptr;
    if (m_device)
    {
        m_device->Disconnect();
        PvDevice::Free(m_device);
        m_device = nullptr;
    }
    return true;
}

bool eBusCamera::RegisterParameterUpdateCallback(PARAMETER_UPDATE_CALLBACK callback, void* context)
{
    // Replaces callback and context together under the lock, so a merge cannot pair the old
    // function with the new context.
    std::lock_guard<std::mutex> lock(m_updateMutex);
    return m_parameterUpdate.Register(callback, context);
}
