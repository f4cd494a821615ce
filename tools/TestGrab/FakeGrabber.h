// FakeGrabber: the hardware object of the fake capture-hardware plugin libgrab_test.so, a stand-in for
// real capture hardware in tests of the framework and the node. Its devices are made up: the entry's
// DeviceOptions low byte gives their number (0: one per camera record); device i is a GigE device with
// the vendor name "TestVendor Inc" and the MAC 02:00:00:00:00:<i+1>. Detection applies the allow-list
// MAC filter and the single-record FindCameraConfig, then loads each camera's camera-control plugin.
//
// Threads: see CaptureHardwareBase (control thread) and FakeCamera (streaming thread).
#pragma once

#include "FakeCamera.h"
#include "PluginFramework.h"

class FakeGrabber : public CaptureHardwareBase<FakeCamera>
{
public:
    static constexpr const char* VENDOR_NAME = "TestVendor Inc";
    static constexpr uint64_t FIRST_MAC = 0x020000000001ull;

    explicit FakeGrabber(CONFIGURATION__CAPTURE_HARDWARE__CAMERA* config);
    ~FakeGrabber() override;

protected:
    bool InitHardware() override;
    void DeInitHardware() override;
    unsigned DetectCameras(unsigned expected) override;

private:
    CONFIGURATION__CAPTURE_HARDWARE__CAMERA* m_cameraConfig;
};
