// AlliedVision: camera control of Allied Vision cameras on CoaXPress, USB3 Vision and GigE Vision links
// (libcamctl_alliedvision). Understands the older feature names (ExposureTimeAbs,
// AcquisitionFrameRateAbs, BalanceRatioAbs), initialises each link its own way, ties the sensor readout
// depth to the chosen component size and the automatic-exposure ceiling to the frame rate. Grabber
// trigger capability 1 and 2 on CoaXPress, none on other links.
//
// Threads and faults: as GenericCamera.
#pragma once

#include "GenericCamera.h"

class AlliedVision : public GenericCamera
{
public:
    AlliedVision(unsigned globalId, DeviceHWAccess* access, std::vector<DEVICE_PARAMETER_DESC>* parameters,
                 CAMERA_INTERFACE_INFO* info);

    bool GenerateParametersSemantic() override;
    bool InitializeDevice() override;
    bool SetFormat(DEVICE_PARAMETER__SETTING* settings, unsigned count) override;
    bool SetFrameRate(DEVICE_PARAMETER__SETTING* settings, unsigned count) override;

    bool InitializeDevice_CXP();
    bool InitializeDevice_USB_GigE();

private:
    void SeedOlderNames();

    unsigned m_sensorReadoutMode = INVALID_PARAMETER_ID;
    unsigned m_exposureAutoMax = INVALID_PARAMETER_ID;
};
