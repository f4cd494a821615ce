// One libgrab_genicam plugin object driven through the plugin harness, on a camera hardware entry
// that names a producer file and an interface type; and one opened camera of it on a scenario of the
// producer stand-in.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GenTLTestSupport.h"
#include "PluginHarness.h"

namespace gentltest
{

using acqtest::HarnessLog;

struct GrabberSetup
{
    std::string cti = "libsimgentl.cti";
    std::string interfaceKind = "GEV";
    unsigned maxDetectionTime = 0;
    unsigned deviceOptions = 0;
    unsigned syncMode = 0;
    unsigned maxDmaBuffers = 0;
    unsigned firstId = 1;
    std::vector<acqtest::CameraRecordEntry> cameras{acqtest::CameraRecordEntry{"Generic", "camctl_generic", "", 0}};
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
        hardware.syncMode = setup.syncMode;
        hardware.maxDmaBuffers = setup.maxDmaBuffers;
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

// Camera 1 (local index 0) of a scenario with one interface and the device CAM1, detected and opened
// through the plugin as the node does it.
struct CameraProfile
{
    std::string table;                  // the device's feature table
    std::string keys;                   // further keys of the scenario's device line
    std::string interfaceType = "GEV";  // of the interface and of the hardware entry
    unsigned deviceOptions = 0;
    unsigned syncMode = 0;
    unsigned maxDmaBuffers = 0;
    std::string plugin = "camctl_generic";
    std::string cti = "libsimgentl.cti";
};

class OpenedCamera
{
public:
    // Creates, initialises and detects; InitializeDevice when `initialize`. False with a gtest failure.
    bool Open(const CameraProfile& profile, bool initialize = true)
    {
        scenario = std::make_unique<Scenario>("interface IF0 tltype=" + profile.interfaceType +
                                              "\ndevice CAM1 interface=IF0 features=cam.txt " + profile.keys + "\n");
        scenario->AddFile("cam.txt", profile.table);
        GrabberSetup setup;
        setup.cti = profile.cti;
        setup.interfaceKind = profile.interfaceType;
        setup.deviceOptions = profile.deviceOptions;
        setup.syncMode = profile.syncMode;
        setup.maxDmaBuffers = profile.maxDmaBuffers;
        setup.cameras = {acqtest::CameraRecordEntry{"Camera", profile.plugin, "", 0}};
        grabber = std::make_unique<Grabber>(setup);
        HarnessLog::Clear();
        EXPECT_TRUE(grabber->Create()) << HarnessLog::Dump();
        if (!grabber->Hardware())
            return false;
        EXPECT_TRUE((*grabber)->Init()) << HarnessLog::Dump();
        EXPECT_EQ((*grabber)->DetectDevices(1), 1u) << HarnessLog::Dump();
        if (!initialize)
            return true;
        const bool opened = (*grabber)->InitializeDevice(0);
        EXPECT_TRUE(opened) << HarnessLog::Dump();
        return opened;
    }
    ~OpenedCamera()
    {
        if (grabber && grabber->Hardware())
        {
            // The shut-down stops a streaming thread that a failed test left running.
            harness().ReleaseAll(0);
            (*grabber)->FreeBuffers(0);
            (*grabber)->ShutdownDevice(0);
            (*grabber)->CloseDevice(0);
            (*grabber)->DeInit();
        }
        grabber.reset();
    }

    CaptureHardware* operator->() const { return grabber->Hardware(); }
    acqtest::CaptureHarness& harness() { return grabber->Harness(); }
    std::vector<DEVICE_PARAMETER_DESC>& Parameters()
    {
        static std::vector<DEVICE_PARAMETER_DESC> none;
        std::vector<DEVICE_PARAMETER_DESC>* parameters = nullptr;
        return (*this)->QueryDeviceParameters(0, &parameters) && parameters ? *parameters : none;
    }
    // The record ID of a feature name, or INVALID_PARAMETER_ID.
    unsigned Id(const char* name)
    {
        const auto& parameters = Parameters();
        for (unsigned id = 0; id < parameters.size(); ++id)
            if (std::string(parameters[id].name) == name)
                return id;
        return INVALID_PARAMETER_ID;
    }

    std::unique_ptr<Scenario> scenario;
    std::unique_ptr<Grabber> grabber;
};

}  // namespace gentltest
