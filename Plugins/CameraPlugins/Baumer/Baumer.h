// Baumer: camera control of Baumer cameras on USB3 Vision and GigE Vision links (libcamctl_baumer).
// Keeps the camera on a Mono or Bayer format, switches the sequencer off, takes the trigger on Line0 in
// sync mode 4, writes the green white-balance value to the camera's second green as well, and hides
// gamma and black level when the camera does not let them be written. No grabber trigger.
//
// Threads and faults: as GenericCamera.
#pragma once

#include "GenericCamera.h"

class Baumer : public GenericCamera
{
public:
    using GenericCamera::GenericCamera;

    bool GenerateParametersSemantic() override;
    bool InitializeDevice() override;
    bool SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count) override;

private:
    bool SetTrigger();

    unsigned m_secondGreen = INVALID_PARAMETER_ID;
};
