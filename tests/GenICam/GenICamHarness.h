// One libgrab_genicam plugin object driven through the plugin harness, on a camera hardware entry
// that names a producer file and an interface type.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "PluginHarness.h"

namespace gentltest {

using acqtest::HarnessLog;

struct GrabberSetup
{
    std::string cti = "libsimgentl.cti";
    std::string interfaceKind = "GEV";
    unsigned maxDetectionTime = 0;
    unsigned deviceOptions = 0;
    unsigned firstId = 1;
    std::vector<acqtest::CameraRecordSpec> cameras{acqtest::CameraRecordSpec{"Generic", "camctl_generic", "", 0}};
};

class Grabber
{
public:
    explicit Grabber(const GrabberSetup& setup = {})
    {
        acqtest::CameraHardwareSetup hardware;
        hardware.name = "GenTL";
        hardware.plugin = "grab_genicam";
        hardware.cti = setup.cti;
        hardware.interfaceKind = setup.interfaceKind;
        hardware.maxDetectionTime = setup.maxDetectionTime;
        hardware.deviceOptions = setup.deviceOptions;
        hardware.firstId = setup.firstId;
        hardware.linkSpeed = 1000;
        hardware.cameras = setup.cameras;
        m_config = acqtest::MakeCameraHardwareConfig(hardware);
        m_harness = std::make_unique<acqtest::CaptureHarness>();
        m_loaded = m_harness->Load("grab_genicam");
    }
    // The plugin object is destroyed before the entry it borrows.
    ~Grabber() { m_harness.reset(); }

    // CreateCaptureHardware; false when it returned null.
    bool Create() { return m_loaded && m_harness->Create(m_config.get()); }
    void Destroy() { m_harness->Destroy(); }
    CaptureHardware* operator->() const { return m_harness->Hardware(); }
    CaptureHardware* Hardware() const { return m_harness->Hardware(); }
    acqtest::CaptureHarness& Harness() { return *m_harness; }
    CONFIGURATION__CAPTURE_HARDWARE__CAMERA& Config() { return *m_config; }

private:
    std::unique_ptr<CONFIGURATION__CAPTURE_HARDWARE__CAMERA> m_config;
    std::unique_ptr<acqtest::CaptureHarness> m_harness;
    bool m_loaded = false;
};

// The harness's log lines, "[level] text", from `first` on.
inline std::vector<std::string> LogLines(size_t first = 0)
{
    std::vector<std::string> lines;
    const auto all = HarnessLog::Lines();
    for (size_t i = first; i < all.size(); ++i)
        lines.push_back("[" + std::to_string(all[i].level) + "] " + all[i].text);
    return lines;
}

}  // namespace gentltest
