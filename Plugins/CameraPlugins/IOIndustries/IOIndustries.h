// IOIndustries: camera control of IO Industries CoaXPress cameras of the Flare and Victorem families
// (libcamctl_ioindustries). These cameras lack the standard region and trigger features: the image
// size goes through the cameras' window features, each family gets its own working settings for
// triggering (applied again at the next start after a link change), integer white-balance multipliers
// are shown as floats (the camera's 4,095 is 1.0), and Victorem cameras get their sensor pixel format.
// Grabber trigger capability 1 and 2.
//
// Threads and faults: as GenericCamera. The pending flag is set by settings and read when acquisition
// starts.
#pragma once

#include <atomic>

#include "GenericCamera.h"

class IOIndustries : public GenericCamera
{
public:
    IOIndustries(unsigned globalId, DeviceHWAccess* access, std::vector<DEVICE_PARAMETER_DESC>* parameters,
                 CAMERA_INTERFACE_INFO* info)
        : GenericCamera(globalId, access, parameters, info, TRIGGER_GRABBER_1 | TRIGGER_GRABBER_2)
    {}

    bool GenerateParametersSemantic() override;
    bool InitializeDevice() override;
    bool SetAcquisitionState(bool on) override;
    bool SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count) override;
    bool GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting) override;
    bool SetWidth(DEVICE_PARAMETER__SETTING* setting) override;
    bool SetHeight(DEVICE_PARAMETER__SETTING* setting) override;
    bool SetFormat(DEVICE_PARAMETER__SETTING* settings, unsigned count) override;

    // The family's working settings; false for an unknown family.
    bool Init();
    bool Init_Flare();
    bool Init_Victorem();

    enum FAMILY : unsigned
    {
        FAMILY_NONE = 0,
        FAMILY_FLARE = 1,
        FAMILY_VICTOREM = 2,
    };

private:
    void AddMultipliers();
    bool SetTriggerSource();
    bool SetWindow(DEVICE_PARAMETER__SETTING* setting, bool horizontal);
    bool IsMultiplier(unsigned id);

    unsigned m_family = FAMILY_NONE;
    std::atomic<bool> m_workingSettingsPending{false};
    bool m_integerMultipliers = false;
};
