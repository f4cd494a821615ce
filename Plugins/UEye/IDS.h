// IDS: the hardware object of libgrab_ueye for one capture-hardware entry. It finds the entry's uEye
// cameras in the SDK's camera list (USB cameras for an entry named "USB", GigE cameras that pass the
// MAC allow-list for any other), makes an IDSCamera for each and forwards the per-camera operations
// (CaptureHardwareBase). Switching the power off shuts every camera down and deletes it.
//
// Threads: the node's control thread calls every operation (ReleaseCaptureBuffer, forwarded to the
// camera, excepted); no lock of its own.
#pragma once

#include "IDSCamera.h"
#include "PluginFramework.h"

class IDS : public CaptureHardwareBase<IDSCamera>
{
public:
    // Suffixes of the device lines of detection.
    static constexpr const char* SKIP_SUFFIX = " - Skipping";

    // The factory's object; null when the entry is not a camera entry.
    static IDS* Create(CONFIGURATION__CAPTURE_HARDWARE* config);

    explicit IDS(CONFIGURATION__CAPTURE_HARDWARE__CAMERA* config);
    ~IDS() override;

protected:
    bool InitHardware() override { return true; }
    void DeInitHardware() override {}
    unsigned DetectCameras(unsigned expected) override;
    bool SwitchPower(bool on) override;

private:
    // "Connection %u - Camera %u: %s %s" at level 0x7FFFFFFF.
    void LogDevice(unsigned connection, unsigned globalId, const UEYE_CAMERA_INFO& info, const char* suffix) const;

    CONFIGURATION__CAPTURE_HARDWARE__CAMERA* m_configuration;
};
