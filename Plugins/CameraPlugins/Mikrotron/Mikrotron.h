// Mikrotron: camera control of Mikrotron CoaXPress cameras (libcamctl_mikrotron). A fixed trigger
// set-up at initialisation in which the exposure follows the trigger pulse width, and the maker's test
// image as the test pattern. Grabber trigger capability 1, 2 and pulse width.
//
// Threads and faults: as GenericCamera.
#pragma once

#include "GenericCamera.h"

class Mikrotron : public GenericCamera
{
public:
    Mikrotron(unsigned globalId, DeviceHWAccess* access, std::vector<DEVICE_PARAMETER_DESC>* parameters,
              CAMERA_INTERFACE_INFO* info)
        : GenericCamera(globalId, access, parameters, info, TRIGGER_ALL)
    {}

    bool GenerateParametersSemantic() override;
    bool InitializeDevice() override;
};
