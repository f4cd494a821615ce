// Frame clock by sync mode, and power over CoaXPress.
#include <gtest/gtest.h>

#include <set>

#include "KyfgTestSupport.h"

namespace
{

using kyfgtest::Feature;
using kyfgtest::Grabber;
using kyfgtest::KayaFGTest;
using kyfgtest::Logged;
using kyfgtest::WriteLogOf;

using KayaFGClock = KayaFGTest;
using KayaFGPower = KayaFGTest;

// Timers of the device whose trigger source is KY_CONTINUOUS.
std::set<unsigned> RunningTimers(unsigned device, unsigned timers = 8)
{
    // Callers must pass the timer count that fits the model. The default of 8 suits the 0x210
    // grabbers in these tests, while checks on a 0x200 grabber pass 4.
    std::set<unsigned> running;
    for (unsigned t = 0; t < timers; ++t)
        if (Feature(device, "TimerTriggerSource", "Timer" + std::to_string(t)) == "KY_CONTINUOUS")
            running.insert(t);
    return running;
}

// Each row builds a new node around one 0x210 grabber with three cameras, switches the clock on,
// reads back which timers run, then switches it off. Off must leave no timer running in any mode,
// and both switches must succeed even where no timer is expected to start.
TEST_F(KayaFGClock, TimersRunBySyncMode)
{
    struct Case
    {
        unsigned syncMode;
        unsigned firstId;
        std::set<unsigned> running;
    };
    // The grabber has timers 0 to 7. Without synchronisation three cameras take timers 0, 1 and 2,
    // and in sync mode 1 the single clock is timer 7. The two SYNC_ACROSS_GRABBERS rows differ in
    // the first ID alone: with 1 timer 7 runs, with 5 none does.
    const Case cases[] = {
        {SYNC_NONE, 1, {0, 1, 2}},                                      // one timer per camera
        {SYNC_IN_GRABBER, 1, {7}},                                      // the last timer clocks every camera
        {SYNC_ACROSS_GRABBERS, 1, {7}}, {SYNC_ACROSS_GRABBERS, 5, {}},  // no master on this node
        {SYNC_EXTERNAL_GRABBER, 1, {}}, {SYNC_EXTERNAL_CAMERA, 1, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "sync mode " << c.syncMode << ", first ID " << c.firstId);
        setup.syncMode = c.syncMode;
        setup.firstId = c.firstId;
        KayaFG* fg = CreateAndInit("[system]\nloopback = on\n" + Grabber(0x210, kyfgtest::SYNC_LINES_210, 3));
        ASSERT_NE(fg, nullptr);
        // Detection has to come before the clock is switched on, because the timers to start
        // depend on the cameras found: in SYNC_NONE it is one for each of the three.
        ASSERT_EQ(fg->DetectDevices(3), 3u);
        EXPECT_TRUE(fg->SetClockState(true));
        EXPECT_EQ(RunningTimers(0), c.running);
        EXPECT_TRUE(fg->SetClockState(false));
        EXPECT_TRUE(RunningTimers(0).empty());
    }
}

// Both grabbers carry two cameras, so having cameras is not enough to run a clock in this mode.
// The master is index 1, the 0x200 model, whose last timer is 3; the eight timers of device 0 stay
// idle.
TEST_F(KayaFGClock, OnlyTheMastersLastTimerRunsAcrossGrabbers)
{
    setup.syncMode = SYNC_ACROSS_GRABBERS;
    KayaFG* fg = CreateAndInit("[system]\nloopback = on\n" + Grabber(0x210, kyfgtest::SYNC_LINES_210, 2) +
                               Grabber(0x200, "", 2));
    ASSERT_NE(fg, nullptr);
    ASSERT_EQ(fg->MasterGrabber(), 1);
    ASSERT_EQ(fg->DetectDevices(4), 4u);
    EXPECT_TRUE(fg->SetClockState(true));
    EXPECT_EQ(RunningTimers(0), std::set<unsigned>{});
    EXPECT_EQ(RunningTimers(1, 4), std::set<unsigned>{3});
    EXPECT_TRUE(fg->SetClockState(false));
    EXPECT_TRUE(RunningTimers(1, 4).empty());
}

// Two reasons to skip a grabber are tried in turn: first cameras but no timers, in two sync modes,
// then timers but no cameras. Skipping still counts as success.
TEST_F(KayaFGClock, GrabbersWithoutCamerasOrTimersAreLeftAlone)
{
    for (unsigned syncMode : {SYNC_NONE, SYNC_IN_GRABBER})
    {
        setup.syncMode = syncMode;
        KayaFG* fg = CreateAndInit(Grabber(0x12345678, "timers = 0\n", 2));
        ASSERT_NE(fg, nullptr);
        ASSERT_EQ(fg->DetectDevices(2), 2u);
        // Clearing the log after detection drops the writes made while opening, so an empty log
        // below shows that the clock switch itself wrote nothing.
        SimKaya_ClearWriteLog();
        EXPECT_TRUE(fg->SetClockState(true)) << syncMode;
        EXPECT_TRUE(WriteLogOf(0).empty()) << testing::PrintToString(WriteLogOf(0));
    }
    // The only camera sits on the first grabber. Its timer 3 starts as the clock, and the second
    // grabber, although it has timers, must not receive a single write.
    setup.syncMode = SYNC_IN_GRABBER;
    KayaFG* fg = CreateAndInit(Grabber(0x200, "", 1) + Grabber(0x200));
    ASSERT_NE(fg, nullptr);
    ASSERT_EQ(fg->DetectDevices(1), 1u);
    SimKaya_ClearWriteLog();
    EXPECT_TRUE(fg->SetClockState(true));
    EXPECT_EQ(RunningTimers(0, 4), std::set<unsigned>{3});
    EXPECT_TRUE(WriteLogOf(1).empty());
}

TEST_F(KayaFGClock, FirstFailureEndsTheSwitch)
{
    struct Case
    {
        const char* failure;
        const char* message;
    };
    // The rows fail at successive steps of starting one timer: selecting timer 3, then, with the
    // selection done, setting its source to KY_CONTINUOUS.
    const Case cases[] = {
        {"set:TimerSelector=Timer3", "FG 1: Failed to set TimerSelector to 3 (3009)"},
        {"set:TimerTriggerSource=KY_CONTINUOUS", "FG 1: Failed to set TimerTriggerSource (3009)"},
    };
    for (const Case& c : cases)
    {
        acqtest::HarnessLog::Clear();
        setup.syncMode = SYNC_IN_GRABBER;
        KayaFG* fg = CreateAndInit(Grabber(0x200, "", 1) + Grabber(0x200, "", 1));
        ASSERT_NE(fg, nullptr);
        ASSERT_EQ(fg->DetectDevices(2), 2u);
        // The failure is set only after detection, so that opening the grabbers and finding the
        // cameras run without it.
        SimKaya_SetFailure(0, c.failure, 1);
        EXPECT_FALSE(fg->SetClockState(true));
        EXPECT_TRUE(Logged(c.message, LOG_LEVEL_ERROR)) << c.message;
        // The second grabber has a camera and would run its timer 3 if the loop went on after the
        // error, so an empty set proves that the switch stopped at the first grabber.
        EXPECT_TRUE(RunningTimers(1, 4).empty()) << "the second grabber is not reached";
    }
}

// Power off writes one PoCXP line per link, here two, and drops the camera objects. They come back
// through DetectDevices after power is on again, so callers have to repeat detection after a power
// cycle.
TEST_F(KayaFGPower, PerLinkSwitchingRemovesCamerasUntilDetectedAgain)
{
    KayaFG* fg = CreateAndInit(Grabber(0x200, "links = 2\n", 2));
    ASSERT_NE(fg, nullptr);
    ASSERT_EQ(fg->DetectDevices(2), 2u);
    SimKaya_ClearWriteLog();

    EXPECT_TRUE(fg->SetPowerState(false));
    EXPECT_EQ(WriteLogOf(0), (std::vector<std::string>{"PoCXP0=#0", "PoCXP1=#0"}));
    EXPECT_EQ(SimKaya_LinkPower(0, 0), 0);
    EXPECT_EQ(SimKaya_LinkPower(0, 1), 0);
    EXPECT_EQ(fg->CameraCount(), 0u);
    EXPECT_EQ(fg->Camera(0), nullptr);
    EXPECT_EQ(fg->DetectDevices(2), 0u) << "unpowered cameras are not found";

    SimKaya_ClearWriteLog();
    EXPECT_TRUE(fg->SetPowerState(true));
    // Power on resets the four timers before it powers the links, and the comparison covers that
    // order. Power off, checked above, writes no timer lines.
    std::vector<std::string> expected = kyfgtest::TimerResetLines(4);
    expected.push_back("PoCXP0=#1");
    expected.push_back("PoCXP1=#1");
    EXPECT_EQ(WriteLogOf(0), expected);
    EXPECT_EQ(SimKaya_LinkPower(0, 1), 1);
    EXPECT_EQ(fg->DetectDevices(2), 2u);
}

TEST_F(KayaFGPower, AutomaticPowerWhenAvailableAndActive)
{
    struct Case
    {
        const char* keys;
        std::vector<std::string> off;
        std::vector<std::string> on;
    };
    // Both rows define PoCXPAutoAvailable, so only pocxp_auto_active decides. When it is on, one
    // selector write covers all links and a command follows; when it is off, each of the four
    // links is written separately.
    const Case cases[] = {
        {"defines = PoCXPAutoAvailable\npocxp_auto_active = on\n",
         {"CxpPoCxpHostConnectionSelector=All", "CxpPoCxpTurnOff()"},
         {"CxpPoCxpHostConnectionSelector=All", "CxpPoCxpAuto()"}},
        {"defines = PoCXPAutoAvailable\npocxp_auto_active = off\n",
         {"PoCXP0=#0", "PoCXP1=#0", "PoCXP2=#0", "PoCXP3=#0"},
         {"PoCXP0=#1", "PoCXP1=#1", "PoCXP2=#1", "PoCXP3=#1"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.keys);
        KayaFG* fg = CreateAndInit(Grabber(0x210, c.keys, 1));
        ASSERT_NE(fg, nullptr);
        SimKaya_ClearWriteLog();
        EXPECT_TRUE(fg->SetPowerState(false));
        EXPECT_EQ(WriteLogOf(0), c.off);
        EXPECT_EQ(SimKaya_LinkPower(0, 3), 0);
        SimKaya_ClearWriteLog();
        EXPECT_TRUE(fg->SetPowerState(true));
        // The timer reset of the 0x210 grabber, with eight timers, comes first on either path, so
        // the table lists just the power commands that follow it.
        std::vector<std::string> on = kyfgtest::TimerResetLines(8);
        on.insert(on.end(), c.on.begin(), c.on.end());
        EXPECT_EQ(WriteLogOf(0), on);
        EXPECT_EQ(SimKaya_LinkPower(0, 3), 1);
    }
}

// The 0x220 grabber gets no write and its link keeps its power, yet the call succeeds and the
// camera count falls to 0. Callers can therefore rely on the cameras being gone whatever the
// model.
TEST_F(KayaFGPower, ModelsWithoutPoCXPSwitchingStillDropTheirCameras)
{
    KayaFG* fg = CreateAndInit(Grabber(0x220, "", 1));
    ASSERT_NE(fg, nullptr);
    ASSERT_EQ(fg->DetectDevices(1), 1u);
    SimKaya_ClearWriteLog();
    EXPECT_TRUE(fg->SetPowerState(false));
    EXPECT_TRUE(WriteLogOf(0).empty());
    EXPECT_EQ(fg->CameraCount(), 0u);
    EXPECT_EQ(SimKaya_LinkPower(0, 0), 1);
}

TEST_F(KayaFGPower, PowerFailuresAreLoggedOnlyTimerFailuresCount)
{
    struct Case
    {
        const char* keys;
        const char* failure;
        bool on;
        bool result;
        const char* message;
    };
    // The first three rows break a power write and still expect true. The last breaks the timer
    // reset that goes with switching on, and that makes SetPowerState return false.
    const Case cases[] = {
        {"", "set:PoCXP1", false, true, "FG 1: Failed to set power state (NA - 3009)"},
        {"defines = PoCXPAutoAvailable\npocxp_auto_active = on\n", "set:CxpPoCxpHostConnectionSelector", true, true,
         "FG 1: Failed to set power state selector (3009)"},
        {"defines = PoCXPAutoAvailable\npocxp_auto_active = on\n", "set:CxpPoCxpAuto", true, true,
         "FG 1: Failed to set power state (3009)"},
        {"", "set:TimerEventMode", true, false, "FG 1: Failed to reset timers"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.failure);
        acqtest::HarnessLog::Clear();
        KayaFG* fg = CreateAndInit(Grabber(0x200, c.keys, 1));
        ASSERT_NE(fg, nullptr);
        ASSERT_EQ(fg->DetectDevices(1), 1u);
        SimKaya_SetFailure(0, c.failure, 1);
        EXPECT_EQ(fg->SetPowerState(c.on), c.result);
        EXPECT_TRUE(Logged(c.message, LOG_LEVEL_ERROR)) << c.message;
    }
    // The harness log is cleared at the start of each pass, so after the loop it still holds the
    // last row's lines. A timer failure logs the feature that failed as well as the summary
    // checked in the loop.
    EXPECT_TRUE(Logged("FG 1: Failed to set TimerEventMode (3009)", LOG_LEVEL_ERROR));
}

// With product 0x999 no grabber opens, but the object is still created. The switches then have no
// device to work on and report success.
TEST_F(KayaFGPower, NothingOpenIsSuccess)
{
    KayaFG* fg = CreateAndInit(Grabber(0x999));
    ASSERT_NE(fg, nullptr);
    EXPECT_TRUE(fg->SetPowerState(true));
    EXPECT_TRUE(fg->SetPowerState(false));
    EXPECT_TRUE(fg->SetClockState(true));
}

}  // namespace
