// TestCamera: a fake camera-control object for tests (libcamctl_test.so), standing in for the real
// camera-control plugins. It maps a few standard feature names to semantics, writes settings through
// the DeviceHWAccess it was given and reads values back from it. Test hooks, by record name:
// "_TestThrowOnCreate_" makes construction throw, "_TestRefuseCamera_" makes semantic generation
// refuse the camera. Not for production use.
//
// Threads: as any CameraHW (control thread and the capture plugin's update path); no lock of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "CameraHW.h"

class TestCamera : public CameraHW
{
public:
    static constexpr unsigned TRIGGER_CAPABILITY = TRIGGER_ALL;

    TestCamera(unsigned globalId, DeviceHWAccess* access, std::vector<DEVICE_PARAMETER_DESC>* parameters,
               CAMERA_INTERFACE_INFO* info);

    unsigned NegotiateTriggerMode(unsigned requestedMask, CAMERA_SYNC_MODE mode) override;
    bool GenerateParametersSemantic() override;
    bool InitializeDevice() override;
    bool ShutdownDevice() override;
    bool SetAcquisitionState(bool on) override;
    bool SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count) override;
    bool GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting) override;
    unsigned GetParameterID(DEVICE_PARAMETER_SEMANTIC semantic) override;
    void ParamUpdateCallback(std::vector<unsigned>* changedIds, bool* reportFlag) override;
    uint64_t GetMaxDataRate() override;

private:
    unsigned FindByName(const char* name) const;
    bool WriteSetting(const DEVICE_PARAMETER__SETTING& setting);
    double NumericValue(unsigned semantic) const;

    unsigned m_cameraId;
    CAMERA_INTERFACE_INFO m_interface;
    unsigned m_triggerMask = TRIGGER_CAPABILITY;
    unsigned m_syncMode = SYNC_NONE;
    DeviceHWAccess* m_access;
    std::vector<DEVICE_PARAMETER_DESC>* m_parameters;
    unsigned m_semanticMap[SEMANTIC_COUNT];
};
