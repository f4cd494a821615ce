// libgrab_genicam through the plugin harness as the node drives it over a producer with two GigE
// interfaces: detection with a MAC mismatch, a device that is never ready, one of another transport
// layer and a busy one, a camera-control plugin per camera, then every object closed and the
// interfaces, the transport layer and the library released in that order.
#include <gtest/gtest.h>

#include "GenICamHarness.h"
#include "GenTLTestSupport.h"

namespace
{

using acqtest::CameraRecordEntry;
using gentltest::Grabber;
using gentltest::GrabberSetup;
using gentltest::HarnessLog;
using gentltest::Scenario;

const char* const kTwoInterfaces = R"(
interface GEV0 tltype=GEV display="Sim GigE 0"
interface GEV1 tltype=GEV display="Sim GigE 1"
device CAM1 interface=GEV0 vendor=Acme model=Cam1 serial=S1 mac=02:00:00:00:00:01
device CAM2 interface=GEV0 vendor="Mismatch Corp" model=Cam2 serial=S2 mac=02:00:00:00:00:02
device CAM3 interface=GEV0 vendor=Acme model=Cam3 serial=S3 notready=always
device CAM4 interface=GEV1 vendor=Acme model=Cam4 serial=S4 tltype=U3V
device CAM5 interface=GEV1 vendor=Acme model=Cam5 serial=S5 busy=1
device CAM6 interface=GEV1 vendor=Acme model=Cam6 serial=S6
)";

TEST(GenICamLifecycle, DetectsLoadsCameraPluginsAndReleasesEverythingInOrder)
{
    Scenario scenario(kTwoInterfaces);
    GrabberSetup setup;
    setup.interfaceKind = "GEV";
    setup.maxDetectionTime = 2000;
    setup.firstId = 1;
    setup.cameras = {CameraRecordEntry{"Mismatch", "camctl_generic", "mismatch", 0x0200000000AAull},
                     CameraRecordEntry{"Generic", "camctl_generic", "", 0}};
    Grabber grabber(setup);
    HarnessLog::Clear();
    ASSERT_TRUE(grabber.Create()) << HarnessLog::Dump();
    ASSERT_TRUE(grabber->Init()) << HarnessLog::Dump();
    HarnessLog::Clear();
    ASSERT_EQ(grabber->DetectDevices(3), 2u);

    const std::string A = "[2147483647] ", E = "[2] ";
    EXPECT_EQ(gentltest::LogLines(), (std::vector<std::string>{
                                         A + "FG 0 is Sim GigE 0",
                                         A + "Loading camctl_generic camera plugin",
                                         A + "FG 1 - Connection 1 - Camera 1: Acme Cam1 S1 ",
                                         A + "FG 1 - Connection 2 - Camera 0: Mismatch Corp Cam2 S2  - Skipping (MAC)",
                                         A + "FG 1 is Sim GigE 1",
                                         E + "FG 2 / Connection 2: Device is not accessible - skipping",
                                         A + "FG 2 - Connection 1 - Camera 0: Acme Cam4 S4  - Skipping (Count)",
                                         A + "Loading camctl_generic camera plugin",
                                         A + "FG 2 - Connection 3 - Camera 2: Acme Cam6 S6 ",
                                         E + "2 out of 3 cameras detected.",
                                     }));
    // The not-ready device had both attempts of its series; the busy one was tried exclusively.
    EXPECT_EQ(scenario.Count("IFGetDeviceID GEV0 2 -> -1014"), 2u);
    EXPECT_EQ(scenario.Count("IFOpenDevice GEV1 CAM5 4 -> -1004"), 1u);
    EXPECT_EQ(scenario.Count("GCReadPort CAM2.port 0x8 8 -> 0"), 1u);
    EXPECT_EQ(scenario.Count("IFOpenDevice GEV0 CAM1"), 0u) << "a record MAC of 0 reads no MAC";
    // Every camera-control plugin was loaded: no load failed.
    EXPECT_FALSE(HarnessLog::Contains("Cannot load camera hardware plugin"));

    // Unused per-camera operations answer as the plugin object says, without a device opened.
    unsigned domain = 9;
    uint64_t ticks = 1;
    unsigned flags = 1;
    grabber->GetTimeStampInfo(1, &domain, &ticks, &flags);
    EXPECT_EQ(domain, 1u) << "every camera is its own clock domain";
    EXPECT_TRUE(grabber->SetPowerState(true));
    EXPECT_TRUE(grabber->SetClockState(false));
    EXPECT_FALSE(grabber->RegisterTriggerCallback(nullptr, nullptr));
    void* metadata = &domain;
    unsigned size = 5;
    grabber->GetMetadata(&metadata, &size);
    EXPECT_EQ(metadata, nullptr);
    EXPECT_EQ(size, 0u);

    scenario.ClearCalls();
    grabber->CloseDevice(0);
    grabber->CloseDevice(1);
    grabber->DeInit();
    grabber.Destroy();
    EXPECT_EQ(scenario.Calls(),
              gentltest::WithUnload({"IFClose GEV0 -> 0", "IFClose GEV1 -> 0", "TLClose TL -> 0", "GCCloseLib -> 0"}));
}

}  // namespace
