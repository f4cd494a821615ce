#include "KayaCamera.h"

#include "KayaFieldText.h"
#include "PluginGlobals.h"

bool KayaCamera::Init(CONFIGURATION__CAPTURE_DEVICE__CAMERA* record, FGHANDLE grabber, _FG_MODEL model,
                      _STAT_TYPE statType, CAMHANDLE camera, unsigned cameraIndex, unsigned globalId,
                      unsigned offeredTriggerModes, CAMERA_SYNC_MODE syncMode)
{
    m_record = record;
    m_grabber = grabber;
    m_model = model;
    m_statType = statType;
    m_camera = camera;
    m_cameraIndex = cameraIndex;
    m_globalId = globalId;
    m_syncMode = syncMode;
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
    return m_record && m_plugin.LoadCameraDLL(m_record->PluginName, CameraPluginLoadLog::AfterLoad);
}

bool KayaCamera::DeInit()
{
    m_plugin.Unload();
    return true;
}

void KayaCamera::NotAvailable(const char* operation) const
{
    Log(LOG_LEVEL_ERROR, "Camera %u: %s is not available in this version of grab_kyfg", m_globalId, operation);
}

bool KayaCamera::InitializeDevice()
{
    NotAvailable("InitializeDevice");
    return false;
}

bool KayaCamera::ShutdownDevice()
{
    return true;
}

bool KayaCamera::SetAcquisitionState(bool)
{
    NotAvailable("SetAcquisitionState");
    return false;
}

bool KayaCamera::AllocateBuffers(unsigned*, unsigned*)
{
    NotAvailable("AllocateBuffers");
    return false;
}

bool KayaCamera::FreeBuffers()
{
    return true;
}

void KayaCamera::ReleaseCaptureBuffer(FRAME_DESC*)
{
    PluginContractBreak("Camera %u: Frame released although none was delivered", m_globalId);
}

bool KayaCamera::RegisterDataReadyCallback(void (*)(void*, FRAME_DESC*), void*)
{
    NotAvailable("RegisterDataReadyCallback");
    return false;
}

bool KayaCamera::RegisterParameterUpdateCallback(void (*)(void*, std::vector<unsigned>*), void*)
{
    NotAvailable("RegisterParameterUpdateCallback");
    return false;
}

bool KayaCamera::GetCaptureStatistic(uint64_t*, uint64_t*, uint64_t*)
{
    NotAvailable("GetCaptureStatistic");
    return false;
}

bool KayaCamera::QueryDeviceParameters(std::vector<DEVICE_PARAMETER_DESC>**)
{
    NotAvailable("QueryDeviceParameters");
    return false;
}

unsigned KayaCamera::GetParameterID(DEVICE_PARAMETER_SEMANTIC)
{
    NotAvailable("GetParameterID");
    return INVALID_PARAMETER_ID;
}

DEVICE_PARAMETER_SEMANTIC KayaCamera::GetParameterSemantic(unsigned)
{
    NotAvailable("GetParameterSemantic");
    return SEMANTIC_NONE;
}

bool KayaCamera::SetDeviceParameters(DEVICE_PARAMETER__SETTING*, unsigned)
{
    NotAvailable("SetDeviceParameters");
    return false;
}

bool KayaCamera::GetDeviceParameter(DEVICE_PARAMETER__SETTING*)
{
    NotAvailable("GetDeviceParameter");
    return false;
}

bool KayaCamera::SetFrameAccumulation(unsigned*)
{
    NotAvailable("SetFrameAccumulation");
    return false;
}

unsigned KayaCamera::GetFrameSize()
{
    NotAvailable("GetFrameSize");
    return 0;
}

unsigned KayaCamera::GetPaddedFrameSize()
{
    NotAvailable("GetPaddedFrameSize");
    return 0;
}

uint64_t KayaCamera::GetMaxDataRate()
{
    NotAvailable("GetMaxDataRate");
    return 0;
}

void KayaCamera::GetTimeStampInfo(unsigned*, uint64_t* ticksPerSecond, unsigned* flags)
{
    *ticksPerSecond = TICKS_PER_SECOND;
    *flags = 0;
}
