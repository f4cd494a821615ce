// KayaCam: camera control of KAYA CoaXPress cameras (libcamctl_kaya). A fixed trigger set-up at
// initialisation. Grabber trigger capability 1 only.
//
// Threads and faults: as GenericCamera.
#pragma once

#include "GenericCamera.h"

class KayaCam : public GenericCamera
{
public:
    KayaCam(unsigned globalId, DeviceHWAccess* access, std::vector<DEVICE_PARAMETER_DESC>* parameters,
            CAMERA_INTERFACE_INFO* info)
        : GenericCamera(globalId, access, parameters, info, TRIGGER_GRABBER_1)
    {}

    bool GenerateParametersSemantic() override;
    bool InitializeDevice() override;
};
