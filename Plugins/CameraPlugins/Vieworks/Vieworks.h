// Vieworks: camera control of Vieworks CoaXPress cameras (libcamctl_vieworks). The generic feature
// mapping and a fixed trigger set-up at initialisation. Grabber trigger capability 1 and 2.
//
// Threads and faults: as GenericCamera.
#pragma once

#include "GenericCamera.h"

class Vieworks : public GenericCamera
{
public:
    Vieworks(unsigned globalId, DeviceHWAccess* access, std::vector<DEVICE_PARAMETER_DESC>* parameters,
             CAMERA_INTERFACE_INFO* info)
        : GenericCamera(globalId, access, parameters, info, TRIGGER_GRABBER_1 | TRIGGER_GRABBER_2)
    {}

    bool GenerateParametersSemantic() override;
    bool InitializeDevice() override;
};
