// libgrab_kyfg as the node loads it, through the plugin harness, over the KYFGLib stand-in.
#include <gtest/gtest.h>

#include <atomic>

#include "KyfgTestSupport.h"

namespace
{

using acqtest::CameraHardwareSetup;
using acqtest::CameraRecordEntry;
using acqtest::CaptureHarness;
using acqtest::HarnessLog;
using kyfgtest::Feature;
using kyfgtest::Grabber;
using kyfgtest::Logged;
using kyfgtest::ScenarioFile;

// SetUp only loads the plugin. Each test then sets its scenario, builds config from setup and
// calls harness.Create, in that order, because the scenario has to be in place when the hardware
// is created. The harness is declared last and so is destroyed before the config it was given a
// pointer to.
class KyfgPlugin : public ::testing::Test
{
protected:
    void SetUp() override
    {
        HarnessLog::Clear();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // the plugin.
        ASSERT_TRUE(harness.Load("grab_kyfg")) << harness.Error();
        setup.plugin = "grab_kyfg";
    }
    void TearDown() override
    {
        // Destroying first lets the dump below include what is logged while the hardware goes
        // away.
        harness.Destroy();
        if (HasFailure())
            std::printf("Log:\n%s", HarnessLog::Dump().c_str());
    }

    CameraHardwareSetup setup;
    std::unique_ptr<CONFIGURATION__CAPTURE_HARDWARE__CAMERA> config;
    CaptureHarness harness;
};

void CountTrigger(void* context)
{
    static_cast<std::atomic<unsigned>*>(context)->fetch_add(1);
}

std::string TimerSource(unsigned device, unsigned timer)
{
    return Feature(device, "TimerTriggerSource", "Timer" + std::to_string(timer));
}

TEST_F(KyfgPlugin, NoGrabberNoObject)
{
    config = acqtest::MakeCameraHardwareConfig(setup);
    {
        // The inner block restores the variable before ScenarioFile sets the same one below.
        acqtest::ScopedEnv none("ACQ_SIMKAYA_SCENARIO", "");
        EXPECT_FALSE(harness.Create(config.get()));
    }
    // The bad value stands on the third line of this text, hence the "scenario.txt:3" in the
    // expected reason.
    ScenarioFile broken("[grabber]\nproduct = 0x200\nlinks = many\n");
    EXPECT_FALSE(harness.Create(config.get()));
    char reason[256] = {};
    SimKaya_LoadError(reason, sizeof(reason));
    EXPECT_NE(std::string(reason).find("scenario.txt:3: invalid value 'many' for links"), std::string::npos) << reason;
}

// Two grabbers joined by the synchronisation module on the node of camera 1, four cameras.
TEST_F(KyfgPlugin, TwoGrabbersInSyncAcrossGrabbers)
{
    // Two cameras per grabber: camera indexes 0 and 1 belong to grabber 0, and 2 and 3 to grabber
    // 1. The checks below use idx / 2 for the grabber and idx % 2 for the link.
    ScenarioFile scenario("[system]\nloopback = on\n" + Grabber(0x200, "name = Komodo\n", 2) +
                          Grabber(0x210, "name = Komodo II\n" + kyfgtest::SYNC_LINES_210, 2));
    setup.syncMode = SYNC_ACROSS_GRABBERS;
    setup.firstId = 1;
    setup.cameras.assign(4, CameraRecordEntry{"KAYA", "camctl_test", "kaya"});
    config = acqtest::MakeCameraHardwareConfig(setup);
    ASSERT_TRUE(harness.Create(config.get())) << harness.Error();
    CaptureHardware* hw = harness.Hardware();

    ASSERT_TRUE(hw->Init());
    EXPECT_TRUE(Logged("Frame grabber 0: Komodo (pid = 200) S/N = 1000", LOG_LEVEL_ALWAYS));
    EXPECT_TRUE(Logged("Frame grabber 1: Komodo II (pid = 210) S/N = 1001", LOG_LEVEL_ALWAYS));
    // Each grabber finds the module; the last one probed holds the clock and drives the module.
    EXPECT_TRUE(Logged("FG 1: Is the master clock device", LOG_LEVEL_ALWAYS));
    EXPECT_TRUE(Logged("FG 2: Is the master clock device", LOG_LEVEL_ALWAYS));
    // Each grabber puts its last timer on the clock line: timer 3 of 4 on the 0x200 and timer 7 of
    // 8 on the 0x210.
    EXPECT_EQ(Feature(0, "LineSource", "KY_TTL_3"), "KY_TIMER_ACTIVE_3");
    EXPECT_EQ(Feature(1, "LineSource", "KY_TTL_7"), "KY_TIMER_ACTIVE_7");
    EXPECT_EQ(Feature(0, "LineSource", "KY_OPTO_OUT_1"), "KY_USER_OUT_0");
    EXPECT_EQ(Feature(1, "LineSource", "KY_OPTO_OUT_5"), "KY_USER_OUT_0");

    ASSERT_EQ(hw->DetectDevices(4), 4u);
    for (unsigned idx = 0; idx < 4; ++idx)
    {
        // The outputs start from values that are not expected, so a call that leaves them
        // untouched fails the checks.
        unsigned domain = 99;
        uint64_t ticks = 0;
        unsigned flags = 99;
        hw->GetTimeStampInfo(idx, &domain, &ticks, &flags);
        EXPECT_EQ(domain, idx / 2) << idx;
        EXPECT_EQ(ticks, 1000000000u);
        EXPECT_EQ(flags, 0u);
        // Index 3, for example, must be logged as camera 4 with serial SN1-1 on link 1. Camera
        // numbers start at firstId, which is 1.
        EXPECT_TRUE(Logged("Camera " + std::to_string(idx + 1) + ": KAYA Camera SN: SN" + std::to_string(idx / 2) +
                               "-" + std::to_string(idx % 2) + "   [link " + std::to_string(idx % 2) + "]",
                           LOG_LEVEL_ALWAYS));
    }
    EXPECT_EQ(HarnessLog::Count("Loading camctl_test camera plugin", LOG_LEVEL_ALWAYS), 4u);

    // Power on resets every timer and powers the links.
    SimKaya_SetFeature(0, "TimerTriggerSource", "Timer1", "KY_CONTINUOUS");
    EXPECT_TRUE(hw->SetPowerState(true));
    // Timer1 was set to KY_CONTINUOUS just before power-on, so KY_DISABLED here proves that the
    // reset took place.
    EXPECT_EQ(TimerSource(0, 1), "KY_DISABLED");
    for (unsigned device = 0; device < 2; ++device)
        for (unsigned link = 0; link < 4; ++link)
            EXPECT_EQ(SimKaya_LinkPower(device, link), 1);

    // Only the master's last timer runs; the other grabber takes the clock through the module.
    EXPECT_TRUE(hw->SetClockState(true));
    // The 0x210 was probed last and is the master, so of all timers on both grabbers only its
    // timer 7 may run.
    for (unsigned t = 0; t < 8; ++t)
        EXPECT_EQ(TimerSource(1, t), t == 7 ? "KY_CONTINUOUS" : "KY_DISABLED") << t;
    for (unsigned t = 0; t < 4; ++t)
        EXPECT_EQ(TimerSource(0, t), "KY_DISABLED") << t;
    EXPECT_TRUE(hw->SetClockState(false));
    EXPECT_EQ(TimerSource(1, 7), "KY_DISABLED");

    std::atomic<unsigned> triggers{0};
    ASSERT_TRUE(hw->RegisterTriggerCallback(CountTrigger, &triggers));
    // The event is injected on grabber 0, which is not the clock master: the trigger input is
    // taken from the first grabber.
    ASSERT_EQ(SimKaya_InjectAuxData(0, KYFG_AUX_DATA_TYPE_IO, 1), 1);
    ASSERT_EQ(SimKaya_WaitIdle(5000), 1);
    EXPECT_EQ(triggers.load(), 1u);

    EXPECT_TRUE(hw->SetPowerState(false));
    EXPECT_EQ(SimKaya_LinkPower(0, 0), 0);
    EXPECT_EQ(SimKaya_LinkPower(1, 1), 0);
    unsigned domain = 99;
    uint64_t ticks = 99;
    // ticks has to change from 99 to 0. The flags pointer is null here, so the call must accept an
    // output that is not wanted.
    hw->GetTimeStampInfo(0, &domain, &ticks, nullptr);
    EXPECT_EQ(ticks, 0u) << "the cameras are gone after power-off";

    // DeInit has to release the outputs that Init connected, close both grabbers and drop the
    // trigger registration. The checks that follow cover each of these.
    hw->DeInit();
    struct SyncLines
    {
        unsigned device;
        const char* clockOut;
        const char* optoOut;
    };
    for (const SyncLines& lines :
         {SyncLines{0, "KY_TTL_3", "KY_OPTO_OUT_1"}, SyncLines{1, "KY_TTL_7", "KY_OPTO_OUT_5"}})
    {
        EXPECT_EQ(Feature(lines.device, "LineSource", lines.clockOut), "KY_DISABLED");
        EXPECT_EQ(Feature(lines.device, "LineSource", lines.optoOut), "KY_DISABLED");
        EXPECT_EQ(SimKaya_IsOpen(lines.device), 0);
    }
    EXPECT_EQ(SimKaya_AuxCallbackCount(0), 0u);
    EXPECT_FALSE(hw->RegisterTriggerCallback(CountTrigger, &triggers));
    EXPECT_TRUE(Logged("FG 1: No frame grabber open", LOG_LEVEL_ERROR));
}

// The node's whole use of one camera, with the generic camera-control plugin and the stand-in's
// built-in camera (a make without grabber triggers: the camera runs at its own frame rate).
TEST_F(KyfgPlugin, CameraLifecycleWithTheGenericPlugin)
{
    ScenarioFile scenario(Grabber(0x200, "", 1));
    setup.cameras = {CameraRecordEntry{"Generic", "camctl_generic", ""}};
    config = acqtest::MakeCameraHardwareConfig(setup);
    ASSERT_TRUE(harness.Create(config.get())) << harness.Error();
    // Both runs use the same hardware object. The camera state and the open flag must be back at 0
    // after the first, or the second would not start from a closed grabber.
    for (unsigned frameAccumulation : {1u, 4u})
    {
        ASSERT_TRUE(harness.RunLifecycle(1, 12, 8, 4096, frameAccumulation)) << harness.Error();
        EXPECT_TRUE(harness.Violations(0).empty()) << testing::PrintToString(harness.Violations(0));
        EXPECT_EQ(SimKaya_CameraState(0, 0), 0);
        EXPECT_EQ(SimKaya_IsOpen(0), 0);
    }
    EXPECT_TRUE(
        Logged("Camera 1: Host trigger is not supported. Camera won't run in sync with other cameras", LOG_LEVEL_INFO));
    // The log is not cleared between the runs, so this covers both.
    EXPECT_FALSE(HarnessLog::Contains("Failed", LOG_LEVEL_ERROR)) << HarnessLog::Dump();
}

}  // namespace
