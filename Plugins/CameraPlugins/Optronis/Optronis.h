// Optronis: camera control of Optronis CoaXPress cameras (libcamctl_optronis). A fixed set-up at
// initialisation, and a frame-rate maximum offered 1 frame per second below the camera's own.
// Grabber trigger capability 1 and 2.
//
// Threads and faults: as GenericCamera.
#pragma once

#include "GenericCamera.h"

class Optronis : public GenericCamera
{
public:
    Optronis(unsigned globalId, DeviceHWAccess* access, std::vector<DEVICE_PARAMETER_DESC>* parameters,
             CAMERA_INTERFACE_INFO* info)
        : GenericCamera(globalId, access, parameters, info, TRIGGER_GRABBER_1 | TRIGGER_GRABBER_2)
    {}

    bool InitializeDevice() override;
    void ParamUpdateCallback(std::vector<unsigned>* changedIds, bool* reportFlag) override;

private:
    void LowerFrameRateMax(unsigned id);
};
