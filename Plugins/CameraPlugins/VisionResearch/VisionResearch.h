// VisionResearch: camera control of Vision Research CoaXPress cameras (libcamctl_visionresearch). A
// fixed trigger and image-source set-up at initialisation. Grabber trigger capability 1 and 2.
//
// Threads and faults: as GenericCamera.
#pragma once

#include "GenericCamera.h"

class VisionResearch : public GenericCamera
{
public:
    VisionResearch(unsigned globalId, DeviceHWAccess* access, std::vector<DEVICE_PARAMETER_DESC>* parameters,
                   CAMERA_INTERFACE_INFO* info)
        : GenericCamera(globalId, access, parameters, info, TRIGGER_GRABBER_1 | TRIGGER_GRABBER_2)
    {}

    bool InitializeDevice() override;
};
