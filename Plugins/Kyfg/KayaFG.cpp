/*
 * Builds the hardware object from a scan for KAYA grabbers and holds the small helpers the other
 * methods share: checked feature writes, the camera record lookup and the time stamp domain.
 * Create only scans and constructs; the grabbers are opened later, in InitHardware. A grabber
 * index g counts from 0, but ReportSet logs it from 1.
 */
#include "KayaFG.h"

#include <algorithm>

KayaFG::KayaFG(CONFIGURATION__CAPTURE_HARDWARE__CAMERA* config, const uint32_t* productIds, unsigned count)
    : CaptureHardwareBase(config, MaxDmaBufferRule::RaiseTo, config->MaxDMABuffers), m_configuration(config)
{
    m_detectedCount = std::min(count, MAX_DETECTED_GRABBERS);
    for (unsigned i = 0; i < m_detectedCount; ++i)
    {
        m_detectedProductId[i] = productIds[i];
        m_detectedModel[i] = ModelFromProductID(productIds[i]);
        // An unknown product keeps its slot, because the slot number is also the device index for
        // KYFG_Open; InitHardware skips it.
        if (m_detectedModel[i] == FG_MODEL_UNSUPPORTED)
            Log(LOG_LEVEL_ERROR, "Unknown Frame Grabber (%x)", productIds[i]);
    }
}

KayaFG* KayaFG::Create(CONFIGURATION__CAPTURE_HARDWARE* config)
{
    if (!config || config->DeviceType != CAPTURE_DEVICE_TYPE__CAMERA)
        return nullptr;
    uint32_t productIds[MAX_DETECTED_GRABBERS] = {};
    int count = KYFG_Scan(productIds, static_cast<int>(MAX_DETECTED_GRABBERS));
    // Zero and negative results both end here, so the constructor gets a count of 1 to 5.
    if (count <= 0)
        return nullptr;
    // KYFGLib counts every grabber but fills only the slots it was given.
    if (count > static_cast<int>(MAX_DETECTED_GRABBERS))
    {
        Log(LOG_LEVEL_ERROR, "Too many Frame Grabbers detected");
        count = static_cast<int>(MAX_DETECTED_GRABBERS);
    }
    // The node hands the camera form of the entry for camera hardware.
    return new KayaFG(static_cast<CONFIGURATION__CAPTURE_HARDWARE__CAMERA*>(config), productIds,
                      static_cast<unsigned>(count));
}

KayaFG::~KayaFG()
{
    // Must run while the KayaFG part still exists: a virtual call from the base destructor would
    // no longer reach DeInitHardware.
    DeInit();
}

void KayaFG::GetTimeStampInfo(unsigned idx, unsigned* domain, uint64_t* ticksPerSecond, unsigned* flags)
{
    CaptureHardwareBase::GetTimeStampInfo(idx, domain, ticksPerSecond, flags);
    // The domain is the index of the camera's grabber, so cameras on one grabber share it. A slot
    // without a camera keeps the base's answer.
    if (domain && Camera(idx))
        *domain = m_timeStampDomain[idx];
}

CONFIGURATION__CAPTURE_DEVICE__CAMERA* KayaFG::FindCameraConfig(const char* vendor, const char*) const
{
    return ::FindCameraConfig(m_configuration, vendor, CameraConfigMatch::SingleRecordShortcut);
}

FGSTATUS KayaFG::SetEnum(unsigned g, const char* name, const char* value)
{
    return KYFG_SetGrabberValueEnum_ByValueName(m_grabber[g], name, value);
}

bool KayaFG::ReportSet(unsigned g, const char* name, FGSTATUS status)
{
    if (status == FGSTATUS_OK)
        return true;
    Log(LOG_LEVEL_ERROR, "FG %u: Failed to set %s (%x)", g + 1, name, status);
    return false;
}

bool KayaFG::SetIntLogged(unsigned g, const char* name, int64_t value)
{
    return ReportSet(g, name, KYFG_SetGrabberValueInt(m_grabber[g], name, value));
}

bool KayaFG::SetBoolLogged(unsigned g, const char* name, bool value)
{
    return ReportSet(g, name, KYFG_SetGrabberValueBool(m_grabber[g], name, value));
}
