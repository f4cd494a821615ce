// Adimec: camera control of Adimec CoaXPress cameras (libcamctl_adimec). A fixed trigger set-up at
// initialisation, the sensor bit depth following the chosen component size, and the grouping of the
// maker's averaging, white-balance and amplifier features. Grabber trigger capability 1 and 2.
//
// Threads and faults: as GenericCamera.
#pragma once

#include "GenericCamera.h"

class Adimec : public GenericCamera
{
public:
    Adimec(unsigned globalId, DeviceHWAccess* access, std::vector<DEVICE_PARAMETER_DESC>* parameters,
           CAMERA_INTERFACE_INFO* info)
        : GenericCamera(globalId, access, parameters, info, TRIGGER_GRABBER_1 | TRIGGER_GRABBER_2)
    {}

    bool GenerateParametersSemantic() override;
    bool InitializeDevice() override;
    bool SetFormat(DEVICE_PARAMETER__SETTING* settings, unsigned count) override;

private:
    unsigned m_sensorBitDepth = INVALID_PARAMETER_ID;
};
