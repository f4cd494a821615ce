// CIS: camera control of CIS CoaXPress cameras (libcamctl_cis). Recognises six models from the model
// name; three of them get the resolution presets "_Resolution_" (each applied by the camera's
// quick-change command, each with its own maximum frame rate). Sets up trigger, sequencer and
// subsampling at initialisation, maps the maker's white-balance, black-level and test-image features,
// and carries out a requested user-set save only when the camera is shut down. Grabber trigger
// capability 1, 2 and pulse width.
//
// Threads and faults: as GenericCamera. The model code and the pending save are used on the control
// thread only.
#pragma once

#include "GenericCamera.h"

class CIS : public GenericCamera
{
public:
    CIS(unsigned globalId, DeviceHWAccess* access, std::vector<DEVICE_PARAMETER_DESC>* parameters,
        CAMERA_INTERFACE_INFO* info)
        : GenericCamera(globalId, access, parameters, info, TRIGGER_ALL)
    {}

    bool GenerateParametersSemantic() override;
    bool InitializeDevice() override;
    bool ShutdownDevice() override;
    bool SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count) override;
    bool GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting) override;
    void ParamUpdateCallback(std::vector<unsigned>* changedIds, bool* reportFlag) override;

    // Preset index of an image size on this model, or -1. Model 1 tells its presets by the height,
    // models 2 and 3 by the width.
    int GetResIDFromWH(uint64_t width, uint64_t height);

    static constexpr unsigned MODEL_COUNT = 7;   // 0 = not recognised, 1 to 6
    static constexpr unsigned PRESET_COUNT = 8;  // at most, per model
    // Maximum frame rate of each preset, by model code and preset index.
    static const float _cis_max_fps[MODEL_COUNT][PRESET_COUNT];

private:
    void DetectModel();
    bool HasPresets() const { return m_model >= 1 && m_model <= 3; }
    void AddResolution();
    // The preset of the camera's current width and height; 0 (logged) when none matches.
    int CurrentPreset();
    bool ApplyPreset(int64_t entry);

    unsigned m_model = 0;
    bool m_userSetSavePending = false;
};
