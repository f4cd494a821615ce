// KayaCamera: camera information and plugin loading, callbacks, statistics, sizes and the parameter
// helpers shared by the other parts.
#include "KayaCamera.h"

#include <cmath>

#include "CaptureHardwareBase.h"
#include "KYFGDefs.h"
#include "KayaFieldText.h"
#include "KayaGuard.h"
#include "PluginGlobals.h"

// Sets up one camera and answers what the node asks about it. Init stores the identity, reads the
// camera information and loads the camera-control plugin, on which most answers depend: a semantic
// becomes a parameter ID through the plugin, the ID selects a record in m_parameters, and
// ReadParameter turns its value into an integer for the size calculation. Calls into the plugin go
// through CameraControl, so a missing or throwing plugin yields a fallback value. The statistics
// combine grabber counters with the frames dropped on this side.
KayaCamera::KayaCamera() : m_access(this, m_parameters)
{
    OS_InitializeGuardedCodeSection(&m_guard);
}

// The guard is deleted last because ShutdownDevice takes it to disable updates.
KayaCamera::~KayaCamera()
{
    // Normally done by the node; a camera left open must not be called back once it is gone.
    ShutdownDevice();
    m_plugin.Unload();
    OS_DeleteGuardedCodeSection(&m_guard);
}

bool KayaCamera::Init(CONFIGURATION__CAPTURE_DEVICE__CAMERA* record, FGHANDLE grabber, _FG_MODEL model,
                      _STAT_TYPE statType, CAMHANDLE camera, unsigned cameraIndex, unsigned globalId,
                      unsigned offeredTriggerModes, CAMERA_SYNC_MODE syncMode)
{
    // The identity is stored before the first call that can fail, so the members stay set when
    // Init returns false.
    m_record = record;
    m_grabber = grabber;
    m_model = model;
    m_statType = statType;
    m_camera = camera;
    m_cameraIndex = cameraIndex;
    m_globalId = globalId;
    m_syncMode = syncMode;
    // Only FG_MODEL_222 is presented as GEV; every other model counts as CXP.
    m_interface = {model == FG_MODEL_222 ? CAMERA_INTERFACE_GEV : CAMERA_INTERFACE_CXP, offeredTriggerModes, 0};

    KYFGCAMERA_INFO info{};
    const FGSTATUS status = KYFG_CameraInfo(camera, &info);
    if (status != FGSTATUS_OK)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed info request (%x)", globalId, status);
        return false;
    }
    const FieldText vendor(info.deviceVendorName);
    const FieldText modelName(info.deviceModelName);
    const FieldText serial(info.deviceSerialNumber);
    Log(LOG_LEVEL_ALWAYS, "Camera %u: %s %s SN: %s   [link %d]", globalId, vendor.c_str(), modelName.c_str(),
        serial.c_str(), static_cast<int>(info.masterLink));
    return LoadCameraDLL();
}

bool KayaCamera::LoadCameraDLL()
{
    // Without a configuration record there is no plugin name to load, which fails Init as well.
    return m_record && m_plugin.LoadCameraDLL(m_record->PluginName, CameraPluginLoadLog::AfterLoad);
}

bool KayaCamera::DeInit()
{
    // The destructor unloads again after this, so Unload has to bear a second call.
    m_plugin.Unload();
    return true;
}

bool KayaCamera::RegisterParameterUpdateCallback(PARAMETER_UPDATE_CALLBACK callback, void* context)
{
    // The notification thread uses the callback and its context under the same guard, so it cannot
    // see a new function paired with an old context.
    KayaGuardLock lock(&m_guard);
    return m_parameterUpdate.Register(callback, context);
}

bool KayaCamera::GetCaptureStatistic(uint64_t* frames, uint64_t* lost, uint64_t* errors)
{
    KYFG_SetGrabberValueInt(m_grabber, KY_CAMERA_SELECTOR, m_cameraIndex);
    *frames = static_cast<uint64_t>(KYFG_GetGrabberValueInt(m_camera, KY_STAT_RX_FRAME_COUNTER_PARAM));
    // The grabber's drops, and the frames dropped here (no time stamp, no packer).
    *lost =
        static_cast<uint64_t>(KYFG_GetGrabberValueInt(m_camera, KY_STAT_DROP_FRAME_COUNTER_PARAM)) + m_counters.Lost();
    *errors = 0;
    // Errors are counted from the reading SetAcquisitionState took at the start: a base of 120 and
    // a counter of 125 give 5. Other statistic types report 0.
    if (m_statType == STAT_TYPE_CRC)
        *errors =
            static_cast<uint64_t>(KYFG_GetGrabberValueInt(m_camera, KY_STAT_CRC_ERROR_COUNTER_PARAM)) - m_errorBase;
    else if (m_statType == STAT_TYPE_FEC)
        *errors =
            static_cast<uint64_t>(KYFG_GetGrabberValueInt(m_camera, KY_STAT_FEC_CORRUPTED_PACKETS_PARAM)) - m_errorBase;
    return true;
}

// Hands out the live vector, not a copy: the camera keeps ownership, and values in it change with
// later updates.
bool KayaCamera::QueryDeviceParameters(std::vector<DEVICE_PARAMETER_DESC>** parameters)
{
    *parameters = &m_parameters;
    return true;
}

unsigned KayaCamera::GetParameterID(DEVICE_PARAMETER_SEMANTIC semantic)
{
    return ParameterIDOf(semantic);
}

DEVICE_PARAMETER_SEMANTIC KayaCamera::GetParameterSemantic(unsigned id)
{
    // Answered from the records, whereas the opposite direction, GetParameterID, asks the plugin.
    return ParameterSemanticOf(m_parameters, id, m_globalId);
}

unsigned KayaCamera::GetFrameSize()
{
    int64_t width = 0;
    int64_t height = 0;
    int64_t pixelSize = 0;
    // 0 means that the size is unknown or too large, and DetermineLayout refuses it. As an
    // example, 1920 x 1080 pixels of 12 bits are 24883200 bits, so 3110400 bytes.
    if (!ReadParameter(SEMANTIC_WIDTH, &width) || !ReadParameter(SEMANTIC_HEIGHT, &height) ||
        !ReadParameter(SEMANTIC_PIXEL_SIZE, &pixelSize) || width < 0 || height < 0 || pixelSize < 0)
        return 0;
    // Computed in 64 bits: a product beyond 32 bits is no frame size this system can hold.
    const uint64_t bits = uint64_t(width) * uint64_t(height) * uint64_t(pixelSize);
    if (width > UINT32_MAX || height > UINT32_MAX || pixelSize > 64 || bits / 8 > UINT32_MAX)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Frame of %lld x %lld pixels of %lld bits is too large", m_globalId,
            static_cast<long long>(width), static_cast<long long>(height), static_cast<long long>(pixelSize));
        return 0;
    }
    return static_cast<unsigned>(bits / 8);
}

unsigned KayaCamera::GetPaddedFrameSize()
{
    // 0 until AllocateBuffers has succeeded and again after FreeBuffers.
    return m_frameStride;
}

uint64_t KayaCamera::GetMaxDataRate()
{
    return CameraControl("GetMaxDataRate", uint64_t(0), [](CameraHW& camera) { return camera.GetMaxDataRate(); });
}

void KayaCamera::GetTimeStampInfo(unsigned*, uint64_t* ticksPerSecond, unsigned* flags)
{
    *ticksPerSecond = TICKS_PER_SECOND;
    *flags = 0;
}

unsigned KayaCamera::ParameterIDOf(DEVICE_PARAMETER_SEMANTIC semantic)
{
    return CameraControl("GetParameterID", INVALID_PARAMETER_ID,
                         [semantic](CameraHW& camera) { return camera.GetParameterID(semantic); });
}

bool KayaCamera::ReadParameter(DEVICE_PARAMETER_SEMANTIC semantic, int64_t* value)
{
    // The ID comes from the plugin, so it is checked against the number of records before it is
    // used as an index.
    const unsigned id = ParameterIDOf(semantic);
    if (!ValidID(id))
        return false;
    DEVICE_PARAMETER__SETTING setting{id, LongDouble()};
    if (!GetDeviceParameter(&setting))
        return false;
    if (m_parameters[id].type != DPT_FLOAT)
    {
        *value = setting.value.AsInt64();
        return true;
    }
    // The limit lies just below 2^63 (about 9.22e18), so llround stays within int64_t; NaN and
    // infinity are refused first. 12.5 becomes 13.
    const double real = setting.value.AsDouble();
    if (!std::isfinite(real) || std::fabs(real) > 9.0e18)
        return false;
    *value = std::llround(real);
    return true;
}
