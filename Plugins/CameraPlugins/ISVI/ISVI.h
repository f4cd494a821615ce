// ISVI: camera control of ISVI CoaXPress cameras (libcamctl_isvi). An integer exposure feature is
// shown as a floating-point record (whole microseconds on the camera), the frame-rate step writes the
// rate asked for even when a grabber triggers, and the trigger is set up at initialisation. Grabber
// trigger capability 1 and 2.
//
// Threads and faults: as GenericCamera. The update path reads the integer exposure from the camera.
#pragma once

#include "GenericCamera.h"

class ISVI : public GenericCamera
{
public:
    ISVI(unsigned globalId, DeviceHWAccess* access, std::vector<DEVICE_PARAMETER_DESC>* parameters,
         CAMERA_INTERFACE_INFO* info)
        : GenericCamera(globalId, access, parameters, info, TRIGGER_GRABBER_1 | TRIGGER_GRABBER_2)
    {}

    bool GenerateParametersSemantic() override;
    bool InitializeDevice() override;
    bool SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count) override;
    bool GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting) override;
    void ParamUpdateCallback(std::vector<unsigned>* changedIds, bool* reportFlag) override;
    bool SetFrameRate(DEVICE_PARAMETER__SETTING* settings, unsigned count) override;

private:
    bool IsIntegerExposure(unsigned id);
    // Writes the exposure as the camera takes it (an integer clamped into the record's limits, or a
    // float); true when accepted.
    bool WriteExposure(const DEVICE_PARAMETER_DESC& exposure, double value);
    double ReadExposure(const DEVICE_PARAMETER_DESC& exposure);

    bool m_integerExposure = false;
    double m_exposureIncrement = 0;  // of an integer exposure, as a double
};
