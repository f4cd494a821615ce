/*
 * Keeps a camera's identity and answers questions about its parameters, frame size, data rate and
 * timestamps. Init has to come first, because it loads the control plugin that turns a semantic
 * into a parameter ID; with no plugin the lookup gives INVALID_PARAMETER_ID. An ID is an index
 * into m_parameters, whose record tells ReadSemantic how to decode the value that
 * GetDeviceParameter returns. EstimateFrameSize multiplies values read this way, and GetFrameSize
 * falls back on it for cameras without a payload parameter.
 */
#include "GTLCamera.h"

#include <cmath>
#include <cstring>

#include "CaptureHardwareBase.h"
#include "PluginGlobals.h"
#include "sysport/sysport.h"

GTLCamera::GTLCamera(GTL_ENTRY_POINTS* entryPoints) : m_entryPoints(entryPoints)
{
    OS_InitializeGuardedCodeSection(&m_lock);
}

GTLCamera::~GTLCamera()
{
    // A camera deleted without its shutdown still stops its thread and gives its buffers back.
    if (m_streamThread || m_event || m_dataStream || m_device)
        ShutdownDevice();
    m_access.reset();
    m_hwParameters.reset();
    OS_DeleteGuardedCodeSection(&m_lock);
}

bool GTLCamera::Init(CONFIGURATION__CAPTURE_DEVICE__CAMERA* record, void* interfaceHandle, const char* deviceId,
                     unsigned listPosition, unsigned globalId, CAMERA_SYNC_MODE syncMode, CAMERA_INTERFACE_INFO* info,
                     unsigned deviceOptions)
{
    m_record = record;
    m_interface = interfaceHandle;
    // strncpy writes no terminator when the ID fills the space it is given, so the last byte is
    // kept out of the copy and set to zero below.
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

bool GTLCamera::SetFrameAccumulation(unsigned* frames)
{
    *frames = m_frameAccumulation;
    return true;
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
    return ParameterSemanticOf(m_parameters, id, m_globalId);
}

bool GTLCamera::ReadSemantic(DEVICE_PARAMETER_SEMANTIC semantic, double* value)
{
    const unsigned id = GetParameterID(semantic);
    // Covers both a semantic the camera lacks and an ID beyond the records, before the ID is used
    // as an index.
    if (id >= m_parameters.size())
        return false;
    DEVICE_PARAMETER__SETTING setting{};
    setting.id = id;
    if (!GetDeviceParameter(&setting))
        return false;
    const LongDouble cell = setting.value;
    *value = m_parameters[id].type == DPT_FLOAT ? cell.AsDouble() : static_cast<double>(cell.AsInt64());
    return true;
}

// Only a missing payload parameter leads to the estimate; one that exists but cannot be read gives
// 0, which ChooseBufferPayload treats as a failure.
unsigned GTLCamera::GetFrameSize()
{
    const unsigned id = GetParameterID(SEMANTIC_PAYLOAD_SIZE);
    if (id == INVALID_PARAMETER_ID)
        return EstimateFrameSize();
    DEVICE_PARAMETER__SETTING setting{};
    setting.id = id;
    if (!GetDeviceParameter(&setting))
        return 0;
    const LongDouble cell = setting.value;
    return static_cast<uint32_t>(cell.AsInt64());
}

unsigned GTLCamera::EstimateFrameSize()
{
    double width = 0, height = 0, bits = 0;
    if (!ReadSemantic(SEMANTIC_WIDTH, &width) || !ReadSemantic(SEMANTIC_HEIGHT, &height) ||
        !ReadSemantic(SEMANTIC_PIXEL_SIZE, &bits))
        return 0;
    // Written as a negated range so that a NaN, for which every comparison is false, is refused
    // before the conversions to integer.
    if (!(width >= 0 && height >= 0 && bits >= 0 && width <= UINT32_MAX && height <= UINT32_MAX && bits <= 64))
        return 0;
    // For example 1920 x 1080 at 12 bits gives 3,110,400 bytes, the size of the frame with its
    // samples packed.
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * uint64_t(bits) / 8;
    return bytes <= UINT32_MAX ? static_cast<unsigned>(bytes) : 0;
}

unsigned GTLCamera::GetPaddedFrameSize()
{
    return m_paddedFrameSize;
}
