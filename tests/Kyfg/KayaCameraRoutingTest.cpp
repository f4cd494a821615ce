// Trigger routing of KAYA cameras by sync mode, and the grabber timers that the frame rate and the
// exposure program, read back from the KYFGLib stand-in.
#include <gtest/gtest.h>

#include <cmath>

#include "KyfgTestSupport.h"

namespace
{

using kyfgtest::CameraGrabberFeature;
using kyfgtest::CameraSection;
using kyfgtest::CameraWriteLog;
using kyfgtest::Feature;
using kyfgtest::Grabber;
using kyfgtest::KayaCameraTest;
using kyfgtest::Logged;
using kyfgtest::TimerValue;

using KayaCameraRouting = KayaCameraTest;
using KayaCameraTimers = KayaCameraTest;

constexpr unsigned PULSE = TRIGGER_ALL;
constexpr unsigned EDGE = TRIGGER_GRABBER_1 | TRIGGER_GRABBER_2;

// A 0x200 grabber (4 timers, clock in on KY_TTL_1) with `cameras` cameras whose make grants
// `capability`, behind the synchronisation module.
std::string Scenario(unsigned cameras, const std::string& cameraKeys = "")
{
    std::string text = "[system]\nloopback = on\n" + Grabber(0x200);
    for (unsigned i = 0; i < cameras; ++i)
        text += CameraSection("camera.features", "link = " + std::to_string(i) + "\n" + cameraKeys);
    return text;
}

std::string Capability(unsigned capability)
{
    return "string TestTriggerCapability category=DeviceControl access=RO value=" + std::to_string(capability) + "\n";
}

std::string TimerSource(unsigned timer)
{
    return Feature(0, "TimerTriggerSource", "Timer" + std::to_string(timer));
}

TEST_F(KayaCameraRouting, TableBySyncModeAndTriggerKind)
{
    struct Case
    {
        unsigned syncMode;
        unsigned capability;
        int clockTimer;
        // Per camera i (0, 1): its timer (-1: none, -2: camera i's own), the timer's source, the camera's source.
        int cameraTimer;
        const char* timerSource;   // "" when the timer keeps its reset source
        const char* cameraSource;  // "%" stands for the camera index
    };
    const Case cases[] = {
        {SYNC_NONE, PULSE, -1, -2, "KY_DISABLED", "KY_TIMER_ACTIVE_%"},
        {SYNC_NONE, EDGE, -1, -2, "", "KY_TIMER_ACTIVE_%"},
        {SYNC_IN_GRABBER, PULSE, 3, -2, "KY_TIMER_ACTIVE_3", "KY_TIMER_ACTIVE_%"},
        {SYNC_IN_GRABBER, EDGE, 3, 3, "", "KY_TIMER_ACTIVE_3"},
        {SYNC_ACROSS_GRABBERS, PULSE, 3, -2, "KY_TTL_1", "KY_TIMER_ACTIVE_%"},
        {SYNC_ACROSS_GRABBERS, EDGE, 3, -1, "", "KY_TTL_1"},
        {SYNC_EXTERNAL_GRABBER, PULSE, -1, -2, "KY_TTL_1", "KY_TIMER_ACTIVE_%"},
        {SYNC_EXTERNAL_GRABBER, EDGE, -1, -1, "", "KY_TTL_1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "sync mode " << c.syncMode << ", capability " << c.capability);
        acqtest::HarnessLog::Clear();
        setup.syncMode = c.syncMode;
        files["camera.features"] = kyfgtest::MonoCameraTable(Capability(c.capability));
        KayaFG* fg = Open(Scenario(2), 2);
        ASSERT_NE(fg, nullptr);
        for (unsigned i = 0; i < 2; ++i)
        {
            SCOPED_TRACE(testing::Message() << "camera " << i);
            const KayaCamera& camera = *Camera(i);
            EXPECT_EQ(camera.TriggerModes(), c.capability);
            EXPECT_EQ(camera.ClockTimer(), c.clockTimer);
            const int timer = c.cameraTimer == -2 ? int(i) : c.cameraTimer;
            EXPECT_EQ(camera.CameraTimer(), timer);
            std::string source = c.cameraSource;
            if (source.back() == '%')
                source.back() = char('0' + i);
            EXPECT_EQ(CameraGrabberFeature(0, i, "CameraTriggerMode"), "On");
            EXPECT_EQ(CameraGrabberFeature(0, i, "CameraTriggerSource"), source);
            EXPECT_EQ(CameraGrabberFeature(0, i, "CameraTriggerActivation"), "AnyEdge");
            if (c.capability == PULSE)
            {
                EXPECT_EQ(TimerSource(unsigned(timer)), c.timerSource);
                EXPECT_EQ(Feature(0, "TimerActivation", "Timer" + std::to_string(timer)), "RisingEdge");
                EXPECT_EQ(Feature(0, "TimerEventMode", "Timer" + std::to_string(timer)), "Disabled");
                EXPECT_EQ(Feature(0, "TimerOutputInverter", "Timer" + std::to_string(timer)), "false");
            }
            EXPECT_TRUE(Logged("Camera " + std::to_string(i + 1) + ": Host trigger is supported", LOG_LEVEL_INFO));
        }
        if (c.capability == EDGE)
        {
            for (unsigned t = 0; t < 4; ++t)
                EXPECT_EQ(TimerSource(t), "KY_DISABLED") << "edge triggers leave timer " << t << " to the clock";
        }
    }
}

// The grabber side of one camera, in order; sync mode 1 with pulse width.
TEST_F(KayaCameraRouting, GrabberSettingsOfOneCamera)
{
    setup.syncMode = SYNC_IN_GRABBER;
    files["camera.features"] = kyfgtest::MonoCameraTable();
    ASSERT_NE(Open(Scenario(2), 2), nullptr);
    const std::vector<std::string> expected = {
        "PixelFormat=Normal",
        "PackedDataMode=1",
        "ColorTransformationRR=1",
        "ColorTransformationRG=0",
        "ColorTransformationRB=0",
        "ColorTransformationR0=0",
        "ColorTransformationGR=0",
        "ColorTransformationGG=1",
        "ColorTransformationGB=0",
        "ColorTransformationG0=0",
        "ColorTransformationBR=0",
        "ColorTransformationBG=0",
        "ColorTransformationBB=1",
        "ColorTransformationB0=0",
        "CameraTriggerMode=On",
        "CameraTriggerSource=KY_TIMER_ACTIVE_1",
        "CameraTriggerDelay=0",
        "CameraTriggerFilter=0",
        "CameraTriggerActivation=AnyEdge",
    };
    EXPECT_EQ(CameraWriteLog(0, 1), expected);
}

TEST_F(KayaCameraRouting, NoHostTriggerLeavesTheCameraFreeRunning)
{
    struct Case
    {
        unsigned syncMode;
        unsigned capability;
    };
    // Sync mode 4: each camera takes the outside signal itself; a make without triggers in any mode.
    for (const Case& c : {Case{SYNC_EXTERNAL_CAMERA, PULSE}, Case{SYNC_IN_GRABBER, 0}})
    {
        acqtest::HarnessLog::Clear();
        setup.syncMode = c.syncMode;
        files["camera.features"] = kyfgtest::MonoCameraTable(Capability(c.capability));
        ASSERT_NE(Open(Scenario(1)), nullptr);
        EXPECT_EQ(Camera()->TriggerModes(), 0u);
        EXPECT_EQ(CameraGrabberFeature(0, 0, "CameraTriggerMode"), "Off");
        EXPECT_EQ(Camera()->ClockTimer(), -1);
        EXPECT_EQ(Camera()->CameraTimer(), -1);
        EXPECT_TRUE(Logged("Camera 1: Host trigger is not supported. Camera won't run in sync with other cameras",
                           LOG_LEVEL_INFO));
    }
}

TEST_F(KayaCameraRouting, FailedGrabberSettingFailsTheCamera)
{
    struct Case
    {
        const char* failure;
        const char* message;
        bool opens;
        size_t times;  // lines of the message
    };
    const Case cases[] = {
        {"set:PixelFormat=Normal", "Camera 1: Failed to set PixelFormat mode (3009)", false, 1},
        {"set:CameraTriggerSource", "Camera 1: Failed to set CameraTriggerSource (3009)", false, 1},
        // The timer programming of the frame rate fails first (its result does not count), then the
        // routing of the pulse.
        {"set:TimerSelector=Timer0", "Camera 1: Failed to set TimerSelector (3009)", false, 2},
        // Packed data, the colour matrix (at its first entry that fails) and the output inverter are
        // only logged.
        {"set:PackedDataMode", "Camera 1: Failed to set PackedDataMode (3009)", true, 1},
        {"set:ColorTransformationRG", "Camera 1: Failed to set CTM (3009)", true, 1},
        {"set:TimerOutputInverter", "Camera 1: Failed to set TimerOutputInverter (3009)", true, 1},
    };
    setup.syncMode = SYNC_NONE;
    files["camera.features"] = kyfgtest::MonoCameraTable();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.failure);
        acqtest::HarnessLog::Clear();
        KayaFG* fg = CreateAndInit(Scenario(1));
        ASSERT_NE(fg, nullptr);
        ASSERT_EQ(fg->DetectDevices(1), 1u);
        ASSERT_EQ(SimKaya_SetFailure(0, c.failure, 1), 1);
        EXPECT_EQ(fg->InitializeDevice(0), c.opens);
        EXPECT_TRUE(Logged(c.message, LOG_LEVEL_ERROR)) << acqtest::HarnessLog::Dump();
        EXPECT_EQ(kyfgtest::LoggedCount(c.message), c.times);
        // A failed camera is shut down and closed.
        EXPECT_EQ(SimKaya_CameraState(0, 0), c.opens ? 1 : 0);
    }
}

TEST_F(KayaCameraTimers, SquareWaveAtTheFrameRate)
{
    setup.syncMode = SYNC_IN_GRABBER;
    files["camera.features"] = kyfgtest::MonoCameraTable(Capability(EDGE));
    ASSERT_NE(Open(Scenario(2), 2), nullptr);
    ASSERT_TRUE(SetRate(0, 100, 2000));
    EXPECT_EQ(TimerValue(0, 3, "TimerDelay"), 5000);
    EXPECT_EQ(TimerValue(0, 3, "TimerDuration"), 5000);
    EXPECT_DOUBLE_EQ(Get(0, SEMANTIC_FRAME_RATE), 100);
    EXPECT_DOUBLE_EQ(Get(1, SEMANTIC_FRAME_RATE), 100) << "both cameras read the one clock";
    EXPECT_DOUBLE_EQ(Record(0, SEMANTIC_FRAME_RATE).value.AsDouble(), 100);

    // The node hears that frame rate and exposure changed.
    struct Updates
    {
        std::vector<unsigned> ids;
    } updates;
    ASSERT_TRUE(hardware->RegisterParameterUpdateCallback(
        0, [](void* context, std::vector<unsigned>* ids) { static_cast<Updates*>(context)->ids = *ids; }, &updates));
    ASSERT_TRUE(SetRate(0, 50, 2000));
    EXPECT_EQ(TimerValue(0, 3, "TimerDelay"), 10000);
    EXPECT_EQ(TimerValue(0, 3, "TimerDuration"), 10000);
    EXPECT_EQ(updates.ids, (std::vector<unsigned>{Id(0, SEMANTIC_FRAME_RATE), Id(0, SEMANTIC_EXPOSURE)}));
}

TEST_F(KayaCameraTimers, PulseInTheCamerasOwnTimer)
{
    // Sync mode 0: the camera's timer is its clock and shapes the exposure: 96 % of 20,000 us at most.
    setup.syncMode = SYNC_NONE;
    files["camera.features"] = kyfgtest::MonoCameraTable();
    ASSERT_NE(Open(Scenario(1)), nullptr);
    ASSERT_TRUE(SetRate(0, 50, 10000));
    ASSERT_TRUE(SetExposure(0, 30000));
    EXPECT_EQ(TimerValue(0, 0, "TimerDuration"), 19200);
    EXPECT_EQ(TimerValue(0, 0, "TimerDelay"), 800);
    EXPECT_DOUBLE_EQ(Get(0, SEMANTIC_EXPOSURE), 19200) << "the exposure is the pulse";
    EXPECT_DOUBLE_EQ(Get(0, SEMANTIC_FRAME_RATE), 50);
    ASSERT_TRUE(SetExposure(0, 4000));
    EXPECT_EQ(TimerValue(0, 0, "TimerDuration"), 4000);
    EXPECT_EQ(TimerValue(0, 0, "TimerDelay"), 16000);
}

TEST_F(KayaCameraTimers, PulseAfterTheClockEdge)
{
    // The camera timer fires 6 % of the shortest frame period after the clock edge, at least 250 us:
    // at a maximum of 1000 fps that is 60 us, raised to 250.
    setup.syncMode = SYNC_IN_GRABBER;
    files["camera.features"] = kyfgtest::MonoCameraTable();
    ASSERT_NE(Open(Scenario(2), 2), nullptr);
    ASSERT_DOUBLE_EQ(Record(0, SEMANTIC_FRAME_RATE).max.AsDouble(), 1000);
    ASSERT_TRUE(SetRate(0, 100, 5000));
    ASSERT_TRUE(SetExposure(0, 3000));
    for (unsigned timer : {0u})
    {
        EXPECT_EQ(TimerValue(0, timer, "TimerDelay"), 250);
        EXPECT_EQ(TimerValue(0, timer, "TimerDuration"), 3000);
    }
    EXPECT_DOUBLE_EQ(Get(0, SEMANTIC_EXPOSURE), 3000);
    // The clock's period is the frame period.
    EXPECT_DOUBLE_EQ(TimerValue(0, 3, "TimerDelay") + TimerValue(0, 3, "TimerDuration"), 10000);

    // A lower maximum rate moves the pulse later.
    Record(0, SEMANTIC_FRAME_RATE).max.Store(LongDouble(100.0));
    ASSERT_TRUE(SetExposure(0, 3000));
    EXPECT_EQ(TimerValue(0, 0, "TimerDelay"), 600);
}

TEST_F(KayaCameraTimers, OutsideSignalReportsNoFrameRate)
{
    for (unsigned syncMode : {SYNC_EXTERNAL_GRABBER, SYNC_EXTERNAL_CAMERA})
    {
        setup.syncMode = syncMode;
        files["camera.features"] = kyfgtest::MonoCameraTable();
        ASSERT_NE(Open(Scenario(1)), nullptr);
        EXPECT_EQ(Get(0, SEMANTIC_FRAME_RATE), 0.0) << syncMode;
    }
}

// Edge triggers from the clock-in line and the virtual grabber have no timer: the timers are left
// alone and the camera-control plugin's result stands.
TEST_F(KayaCameraTimers, CameraWithoutTimerLeavesTheTimersAlone)
{
    struct Case
    {
        const char* name;
        uint32_t product;
        unsigned syncMode;
    };
    for (const Case& c : {Case{"clock-in line", 0x200, SYNC_EXTERNAL_GRABBER}, Case{"virtual", 0x12345678, SYNC_NONE}})
    {
        SCOPED_TRACE(c.name);
        acqtest::HarnessLog::Clear();
        setup.syncMode = c.syncMode;
        files["camera.features"] = kyfgtest::MonoCameraTable(Capability(EDGE));
        ASSERT_NE(Open(Grabber(c.product) + CameraSection("camera.features")), nullptr);
        EXPECT_EQ(Camera()->ClockTimer(), -1);
        EXPECT_EQ(Camera()->CameraTimer(), -1);
        SimKaya_ClearWriteLog();
        EXPECT_TRUE(SetRate(0, 40, 1000));
        EXPECT_TRUE(SetExposure(0, 1000));
        for (const std::string& line : kyfgtest::WriteLogOf(0))
        {
            EXPECT_EQ(line.find("Timer"), std::string::npos) << line;
        }
        EXPECT_FALSE(acqtest::HarnessLog::Contains("Failed to set TimerSelector"));
    }
    // The virtual grabber's camera reads its rate from the camera-control plugin.
    EXPECT_GT(Get(0, SEMANTIC_FRAME_RATE), 0.0);
}

TEST_F(KayaCameraTimers, FrameRateThatDividesNothingIsRefused)
{
    setup.syncMode = SYNC_IN_GRABBER;
    files["camera.features"] = kyfgtest::MonoCameraTable(Capability(EDGE));
    ASSERT_NE(Open(Scenario(1)), nullptr);
    ASSERT_TRUE(SetRate(0, 100, 2000));
    SimKaya_ClearWriteLog();
    for (double fps : {0.0, -5.0, std::nan("")})
    {
        acqtest::HarnessLog::Clear();
        EXPECT_FALSE(Camera()->SetTriggeredFrameRate(fps)) << fps;
        EXPECT_TRUE(acqtest::HarnessLog::Contains("Camera 1: Invalid frame rate", LOG_LEVEL_ERROR));
    }
    EXPECT_TRUE(kyfgtest::WriteLogOf(0).empty()) << "no timer is touched";
    EXPECT_EQ(TimerValue(0, 3, "TimerDelay"), 5000);
    EXPECT_DOUBLE_EQ(Record(0, SEMANTIC_FRAME_RATE).value.AsDouble(), 100);
}

}  // namespace
