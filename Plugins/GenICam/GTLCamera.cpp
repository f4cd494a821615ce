#include "GTLCamera.h"

#include <cstring>

#include "PluginGlobals.h"

GTLCamera::GTLCamera(GTL_ENTRY_POINTS* entryPoints) : m_entryPoints(entryPoints) {}

GTLCamera::~GTLCamera() = default;

bool GTLCamera::Init(CONFIGURATION__CAPTURE_DEVICE__CAMERA* record, void* interfaceHandle, const char* deviceId,
                     unsigned listPosition, unsigned globalId, CAMERA_SYNC_MODE syncMode, CAMERA_INTERFACE_INFO* info,
                     unsigned deviceOptions)
{
    m_record = record;
    m_interface = interfaceHandle;
    std::strncpy(m_deviceId, deviceId ? deviceId : "", sizeof(m_deviceId) - 1);
    m_deviceId[sizeof(m_deviceId) - 1] = 0;
    m_listPosition = listPosition;
    m_globalId = globalId;
    if (info)
        m_interfaceInfo = *info;
    m_syncMode = syncMode;
    m_deviceOptions = deviceOptions;
    return m_cameraPlugin.LoadCameraDLL(record ? record->PluginName : nullptr, CameraPluginLoadLog::BeforeLoad);
}

bool GTLCamera::DeInit()
{
    m_cameraPlugin.Unload();
    return true;
}

void GTLCamera::NotAvailable(const char* operation) const
{
    Log(LOG_LEVEL_ERROR, "Camera %u: %s is not available: GenTL device access is not built yet", m_globalId, operation);
}

bool GTLCamera::InitializeDevice()
{
    NotAvailable("InitializeDevice");
    return false;
}

bool GTLCamera::ShutdownDevice()
{
    return true;
}

bool GTLCamera::AllocateBuffers(unsigned*, unsigned*)
{
    NotAvailable("AllocateBuffers");
    return false;
}

bool GTLCamera::FreeBuffers()
{
    return true;
}

void GTLCamera::ReleaseCaptureBuffer(FRAME_DESC*)
{
    NotAvailable("ReleaseCaptureBuffer");
}

bool GTLCamera::RegisterDataReadyCallback(DATA_READY_CALLBACK callback, void* context)
{
    m_dataReady = callback;
    m_dataReadyContext = context;
    return true;
}

bool GTLCamera::RegisterParameterUpdateCallback(PARAMETER_UPDATE_CALLBACK callback, void* context)
{
    m_parameterUpdate = callback;
    m_parameterUpdateContext = context;
    return true;
}

bool GTLCamera::SetAcquisitionState(bool)
{
    NotAvailable("SetAcquisitionState");
    return false;
}

bool GTLCamera::SetFrameAccumulation(unsigned* frames)
{
    *frames = m_frameAccumulation;
    return true;
}

bool GTLCamera::SetDeviceParameters(DEVICE_PARAMETER__SETTING*, unsigned)
{
    NotAvailable("SetDeviceParameters");
    return false;
}

bool GTLCamera::GetDeviceParameter(DEVICE_PARAMETER__SETTING*)
{
    return false;
}

uint64_t GTLCamera::GetMaxDataRate()
{
    CameraHW* camera = m_cameraPlugin.Camera();
    return camera ? camera->GetMaxDataRate() : 0;
}

void GTLCamera::GetTimeStampInfo(unsigned*, uint64_t* ticksPerSecond, unsigned* flags)
{
    *ticksPerSecond = m_timestampFrequency;
    *flags = 0;
}

bool GTLCamera::GetCaptureStatistic(uint64_t* frames, uint64_t* lost, uint64_t* other)
{
    *frames = 0;
    *lost = 0;
    *other = 0;
    return true;
}

bool GTLCamera::QueryDeviceParameters(std::vector<DEVICE_PARAMETER_DESC>** parameters)
{
    *parameters = &m_parameters;
    return true;
}

unsigned GTLCamera::GetParameterID(DEVICE_PARAMETER_SEMANTIC semantic)
{
    CameraHW* camera = m_cameraPlugin.Camera();
    return camera ? camera->GetParameterID(semantic) : INVALID_PARAMETER_ID;
}

DEVICE_PARAMETER_SEMANTIC GTLCamera::GetParameterSemantic(unsigned id)
{
    if (id >= m_parameters.size())
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Invalid parameter ID (GetParameterSemantic)", m_globalId);
        return SEMANTIC_NONE;
    }
    return static_cast<DEVICE_PARAMETER_SEMANTIC>(m_parameters[id].semantic);
}

unsigned GTLCamera::GetFrameSize()
{
    return 0;
}

unsigned GTLCamera::GetPaddedFrameSize()
{
    return m_paddedFrameSize;
}
