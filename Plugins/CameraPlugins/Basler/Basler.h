// Basler: camera control of Basler cameras on USB3 Vision and GigE Vision links (libcamctl_basler).
// Keeps the camera on a Mono or Bayer format, takes the trigger on the camera's first line in sync
// mode 4, and learns the real maximum frame rate from the camera's ResultingFrameRate (at
// initialisation and after every width change). No grabber trigger.
//
// Threads and faults: as GenericCamera.
#pragma once

#include "GenericCamera.h"

class Basler : public GenericCamera
{
public:
    using GenericCamera::GenericCamera;

    bool GenerateParametersSemantic() override;
    bool InitializeDevice() override;
    bool SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count) override;
    bool GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting) override;
    void ParamUpdateCallback(std::vector<unsigned>* changedIds, bool* reportFlag) override;

private:
    void DetectMaxFrameRate();

    unsigned m_resultingFrameRate = INVALID_PARAMETER_ID;
};
