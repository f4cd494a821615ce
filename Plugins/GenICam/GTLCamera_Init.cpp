// GTLCamera: opening the device, its feature model and its camera-control plugin, and the shutdown.
#include <cstdio>
#include <exception>

#include "GTLCamera.h"
#include "PluginGlobals.h"
#include "sysport/sysport.h"

bool GTLCamera::InitializeDevice()
{
    // OpenDevice can fail with the device open and the feature model or access object already
    // built. ShutdownDevice tests each of these before using it, so one cleanup path serves every
    // stage of failure.
    if (OpenDevice())
        return true;
    // Whatever was opened is closed again.
    ShutdownDevice();
    return false;
}

// Builds in order of dependence: device handle, port, node map over that port, timestamp source,
// access object, plugin. A failure or exception returns false and leaves what was built to the
// caller, InitializeDevice, to undo.
bool GTLCamera::OpenDevice()
{
    try
    {
        // A handle that is already set is reused, and only the port and what lies above it are set
        // up again.
        if (!m_device)
        {
            const GC_ERROR error =
                m_entryPoints->IFOpenDevice(m_interface, m_deviceId, DEVICE_ACCESS_EXCLUSIVE, &m_device);
            if (error != GC_ERR_SUCCESS)
            {
                m_device = nullptr;
                Log(LOG_LEVEL_ERROR, "Camera %u: Unable to open device %s (%d)", m_globalId, m_deviceId, error);
                return false;
            }
        }
        const GC_ERROR error = m_entryPoints->DevGetPort(m_device, &m_port);
        if (error != GC_ERR_SUCCESS)
        {
            m_port = nullptr;
            Log(LOG_LEVEL_ERROR, "Camera %u: Unable to open device port (%d)", m_globalId, error);
            return false;
        }
        Log(LOG_LEVEL_INFO, "Camera %u: GTL device %s opened", m_globalId, m_deviceId);

        // The records of an earlier opening describe a node map that is gone.
        m_parameters.clear();
        char name[AccessPort::OWNER_NAME_SIZE];
        std::snprintf(name, sizeof(name), "Camera %u", m_globalId);
        // The model keeps filling m_parameters and reports changes through _HWParamUpdateProc,
        // which casts the last argument back to this camera.
        m_hwParameters =
            std::make_unique<HWParameters>(m_entryPoints, m_port, name, &m_parameters, _HWParamUpdateProc, this);
        // Updates stay off while the records are built and the plugin is not yet started; the
        // enableNotifications callback below turns them on.
        m_hwParameters->EnableParametersUpdate(false);
        if (!m_hwParameters->LoadXML())
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: XML was not loaded", m_globalId);
            return false;
        }
        Log(LOG_LEVEL_INFO, "Camera %u: XML loaded ok", m_globalId);

        ChooseTimestampSource();

        if (m_access)
            m_access->Detach();
        m_access = std::make_unique<_DeviceHWAccess>(m_hwParameters.get());

        CameraControlPlugin::StartArguments start;
        start.globalId = m_globalId;
        start.access = m_access.get();
        start.parameters = &m_parameters;
        start.info = &m_interfaceInfo;
        start.negotiate = true;
        start.syncMode = m_syncMode;
        start.context = this;
        // The lambda captures nothing, so the camera reaches it through start.context.
        start.enableNotifications = [](void* context) {
            auto* camera = static_cast<GTLCamera*>(context);
            Log(LOG_LEVEL_INFO, "Camera %u: Parameters semantic is generated", camera->m_globalId);
            camera->m_hwParameters->EnableParametersUpdate(true);
        };
        if (!m_cameraPlugin.Start(start))
            return false;
        Log(LOG_LEVEL_INFO, "Camera %u: Camera plugin - device initialized", m_globalId);
        return true;
    }
    catch (const std::exception& error)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: InitializeDevice failed (%s)", m_globalId, error.what());
    }
    catch (...)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: InitializeDevice failed", m_globalId);
    }
    return false;
}

// Sets m_timestampFrequency and m_producerTimestamps as a pair: StampFrame picks its clock by the
// flag, and the frequency must belong to that clock.
void GTLCamera::ChooseTimestampSource()
{
    m_nsTimestamps = false;
    m_producerTimestamps = false;
    if (!(m_deviceOptions & GTL_OPTION_HOST_TIMESTAMPS))
    {
        uint64_t frequency = 0;
        size_t size = sizeof(frequency);
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        GC_ERROR error = m_entryPoints->IFGetDeviceInfo(m_interface, m_deviceId, DEVICE_INFO_TIMESTAMP_FREQUENCY, &type,
                                                        &frequency, &size);
        if (error != GC_ERR_SUCCESS)
        {
            // The size is both input and output, so it is set again after the failed query may
            // have changed it.
            size = sizeof(frequency);
            error = m_entryPoints->DevGetInfo(m_device, DEVICE_INFO_TIMESTAMP_FREQUENCY, &type, &frequency, &size);
        }
        if (error == GC_ERR_SUCCESS)
        {
            m_timestampFrequency = frequency;
            m_producerTimestamps = true;
            return;
        }
    }
    m_timestampFrequency = OS_QueryPerformanceFrequency();
}

// The order matters: streaming ends before its buffers are freed, the plugin stops before its
// access object is detached, and the feature model goes before the device whose port it uses.
bool GTLCamera::ShutdownDevice()
{
    if (m_hwParameters)
        m_hwParameters->EnableParametersUpdate(false);
    if (m_event || m_streamThread)
        StopSequence();
    if (m_dataStream)
        FreeBuffers();
    m_cameraPlugin.Stop();
    // The access object stays until the camera is deleted, but nothing it could reach remains.
    if (m_access)
        m_access->Detach();
    m_hwParameters.reset();
    if (m_device)
        m_entryPoints->DevClose(m_device);
    // Cleared handles let a second call skip DevClose and make the next OpenDevice open the device
    // afresh.
    m_device = nullptr;
    m_port = nullptr;
    return true;
}
