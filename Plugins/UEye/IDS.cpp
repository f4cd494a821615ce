/*
 * Makes the hardware object for camera entries and, at power-off, shuts every camera slot down
 * before deleting the cameras.
 */
#include "IDS.h"

IDS::IDS(CONFIGURATION__CAPTURE_HARDWARE__CAMERA* config)
    : CaptureHardwareBase(config, MaxDmaBufferRule::RaiseTo, config->MaxDMABuffers), m_configuration(config)
{}

IDS* IDS::Create(CONFIGURATION__CAPTURE_HARDWARE* config)
{
    if (!config || config->DeviceType != CAPTURE_DEVICE_TYPE__CAMERA)
        return nullptr;
    // The node hands the camera form of the entry for camera hardware.
    return new IDS(static_cast<CONFIGURATION__CAPTURE_HARDWARE__CAMERA*>(config));
}

IDS::~IDS()
{
    // Runs here because calls from the base destructor no longer reach this class's overrides.
    DeInit();
}

bool IDS::SwitchPower(bool on)
{
    if (on)
        return true;
    for (unsigned idx = 0; idx < CAMERA_TABLE_SIZE; ++idx)
        ShutdownDevice(idx);
    DeleteAllCameras();
    return true;
}
