// KAYA camera buffers through the plugin harness: frame accumulation, the buffer layout, the return of
// a hardware buffer at its last frame's release, and the buffers whose frames cannot be delivered.
// The cameras take edge triggers from the clock-in line (sync mode 3), so a frame comes at each pulse
// the test drives into KY_TTL_1 and nothing else moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "KyfgTestSupport.h"

namespace
{

using acqtest::CaptureHarness;
using acqtest::HarnessLog;
using kyfgtest::CameraSection;
using kyfgtest::Grabber;
using kyfgtest::Logged;

constexpr const char* CLOCK_IN = "KY_TTL_1";
const std::string EDGE_CAMERA = "string TestTriggerCapability category=DeviceControl access=RO value=3\n";

class KyfgBuffers : public kyfgtest::KyfgHarnessTest
{
protected:
    void SetUp() override
    {
        KyfgHarnessTest::SetUp();
        setup.syncMode = SYNC_EXTERNAL_GRABBER;
        files["camera.features"] = kyfgtest::MonoCameraTable(EDGE_CAMERA);
    }
    CaptureHardware* OpenOne(const std::string& cameraKeys = "")
    {
        return Open(Grabber(0x200) + CameraSection("camera.features", cameraKeys));
    }
    unsigned Queued() { return SimKaya_WaitIdle(10000) == 1 ? SimKaya_QueuedBuffers(0, 0) : 9999; }
};

TEST_F(KyfgBuffers, AccumulationMakesWholeHardwareBuffers)
{
    CaptureHardware* hw = OpenOne();
    ASSERT_NE(hw, nullptr);
    struct Case
    {
        unsigned requested;
        unsigned frameAccumulation;
        unsigned made;
        unsigned hardwareBuffers;
    };
    const Case cases[] = {
        {10, 4, 8, 2},
        {300, 4, 256, 64},  // at most 256 frames
        {3, 4, 4, 1},       // at least one hardware buffer
        {5, 1, 5, 5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.requested << " frames, FA " << c.frameAccumulation);
        CaptureHarness::PrepareResult result;
        ASSERT_TRUE(harness.Prepare(0, c.requested, 4096, c.frameAccumulation, &result)) << harness.Error();
        EXPECT_EQ(result.frameAccumulation, c.frameAccumulation);
        EXPECT_EQ(result.count, c.made);
        EXPECT_EQ(kyfgtest::CameraGrabberFeature(0, 0, "SegmentsPerBuffer"), std::to_string(c.frameAccumulation));
        ASSERT_TRUE(harness.Start(0));
        EXPECT_EQ(Queued(), c.hardwareBuffers);
        ASSERT_TRUE(harness.Stop(0));
        EXPECT_TRUE(hw->FreeBuffers(0));
        EXPECT_TRUE(Logged("Camera 1: Freeing camera buffers", LOG_LEVEL_INFO));
    }
}

TEST_F(KyfgBuffers, GrabberThatTakesFewerSegmentsGivesItsCount)
{
    CaptureHardware* hw = OpenOne("segments_max = 3\n");
    ASSERT_NE(hw, nullptr);
    unsigned frames = 8;
    EXPECT_TRUE(hw->SetFrameAccumulation(0, &frames));
    EXPECT_EQ(frames, 3u);
    EXPECT_TRUE(Logged("Camera 1: Failed to set frame accumulation to 8 (3000)", LOG_LEVEL_ERROR));
    frames = 0;
    EXPECT_FALSE(hw->SetFrameAccumulation(0, &frames)) << "the grabber refuses 0";
}

TEST_F(KyfgBuffers, PayloadThatIsNoWholeNumberOfFramesIsRefused)
{
    CaptureHardware* hw = OpenOne("payload_extra = 1\n");
    ASSERT_NE(hw, nullptr);
    EXPECT_FALSE(harness.Prepare(0, 9, 4096, 3));
    EXPECT_TRUE(
        Logged("Camera 1: Can't determine accumulated frame buffer structure (307200 * 3 != 921601)", LOG_LEVEL_ERROR));
    // One frame per buffer takes the payload whole.
    CaptureHarness::PrepareResult result;
    ASSERT_TRUE(harness.Prepare(0, 4, 4096, 1, &result)) << harness.Error();
    EXPECT_EQ(result.paddedFrameSize, 307200u);
    EXPECT_TRUE(hw->FreeBuffers(0));
}

TEST_F(KyfgBuffers, AlignmentRules)
{
    CaptureHardware* hw = OpenOne();
    ASSERT_NE(hw, nullptr);
    CaptureHarness::PrepareResult result;
    // 0 asks for no alignment.
    ASSERT_TRUE(harness.Prepare(0, 4, 0, 1, &result)) << harness.Error();
    EXPECT_EQ(result.alignment, 1u);
    EXPECT_EQ(result.paddedFrameSize, 307200u);
    EXPECT_TRUE(hw->FreeBuffers(0));
    // Rounding needs a power of two.
    unsigned count = 4;
    unsigned alignment = 3;
    EXPECT_FALSE(hw->AllocateBuffers(0, &count, &alignment));
    EXPECT_TRUE(Logged("Camera 1: Invalid buffer alignment 3", LOG_LEVEL_ERROR));
    // A frame size rounded up to the alignment with one frame per buffer.
    ASSERT_TRUE(harness.Prepare(0, 4, 65536, 1, &result)) << harness.Error();
    EXPECT_EQ(result.paddedFrameSize, 327680u);
    EXPECT_TRUE(hw->FreeBuffers(0));
    // A second allocation is refused and leaves the first.
    ASSERT_TRUE(harness.Prepare(0, 4, 4096, 1));
    count = 4;
    alignment = 4096;
    EXPECT_FALSE(hw->AllocateBuffers(0, &count, &alignment));
    EXPECT_TRUE(Logged("Camera 1: Buffers already allocated", LOG_LEVEL_ERROR));
    EXPECT_TRUE(hw->FreeBuffers(0));
}

// Accumulated frames lie one frame size apart: none is aligned better than that size allows, whatever
// the buffer's alignment (608 x 480 bytes: 1,024).
TEST_F(KyfgBuffers, AccumulatedFramesReportTheAlignmentTheyHave)
{
    std::string table = kyfgtest::MonoCameraTable(EDGE_CAMERA);
    const std::string width = "int Width category=ImageFormatControl value=640";
    table.replace(table.find(width), width.size(), "int Width category=ImageFormatControl value=608");
    files["camera.features"] = table;
    CaptureHardware* hw = OpenOne("alignment = 4096\n");
    ASSERT_NE(hw, nullptr);
    CaptureHarness::PrepareResult result;
    ASSERT_TRUE(harness.Prepare(0, 8, 4096, 4, &result)) << harness.Error();
    EXPECT_EQ(result.frameSize, 291840u);
    EXPECT_EQ(result.paddedFrameSize, 291840u);
    EXPECT_EQ(result.alignment, 1024u);
    ASSERT_TRUE(harness.Start(0));
    Pulse(0, CLOCK_IN, 8);
    ASSERT_TRUE(WaitFrames(0, 8));
    ASSERT_TRUE(harness.Stop(0));
    harness.ReleaseAll(0);
    EXPECT_TRUE(harness.Violations(0).empty()) << testing::PrintToString(harness.Violations(0));
    EXPECT_TRUE(hw->FreeBuffers(0));
}

TEST_F(KyfgBuffers, BufferIsQueuedOnceAtItsLastRelease)
{
    CaptureHardware* hw = OpenOne();
    ASSERT_NE(hw, nullptr);
    ASSERT_TRUE(harness.Prepare(0, 8, 4096, 4)) << harness.Error();
    ASSERT_TRUE(harness.Start(0));
    ASSERT_EQ(Queued(), 2u);
    const std::vector<std::vector<size_t>> orders = {
        {0, 1, 2, 3}, {3, 2, 1, 0}, {1, 3, 0, 2}, {2, 0, 3, 1}, {3, 0, 1, 2},
    };
    uint64_t delivered = 0;
    for (const std::vector<size_t>& order : orders)
    {
        SCOPED_TRACE(testing::PrintToString(order));
        Pulse(0, CLOCK_IN, 4);
        delivered += 4;
        ASSERT_TRUE(WaitFrames(0, delivered));
        const std::vector<FRAME_DESC*> frames = harness.Held(0);
        ASSERT_EQ(frames.size(), 4u);
        EXPECT_EQ(Queued(), 1u);
        for (size_t i = 0; i < order.size(); ++i)
        {
            harness.Release(0, frames[order[i]]);
            EXPECT_EQ(Queued(), i + 1 < order.size() ? 1u : 2u) << "after release " << i;
        }
        // A release more than delivered is the caller's fault: logged, nothing queued.
        HarnessLog::Clear();
        hw->ReleaseCaptureBuffer(0, frames[order.back()]);
        EXPECT_TRUE(HarnessLog::Contains("released more often than delivered", LOG_LEVEL_ERROR));
        EXPECT_EQ(Queued(), 2u);
    }
    EXPECT_FALSE(HarnessLog::Contains("Failed to release HW capture buffer"));
    ASSERT_TRUE(harness.Stop(0));
    EXPECT_TRUE(harness.Violations(0).empty()) << testing::PrintToString(harness.Violations(0));
    EXPECT_TRUE(hw->FreeBuffers(0));
}

// Buffers whose frames cannot be delivered go back at once, so the pool never drains; each cause is
// logged once per acquisition.
TEST_F(KyfgBuffers, UndeliverableBuffersAreQueuedAgain)
{
    const char* message = "Camera 1: 14-bit samples in 16-bit containers cannot be packed; frames dropped";
    files["camera.features"] = kyfgtest::MonoCameraTable(EDGE_CAMERA, "Mono14");
    CaptureHardware* hw = OpenOne("containers = on\n");
    ASSERT_NE(hw, nullptr);
    ASSERT_TRUE(harness.Prepare(0, 3, 4096, 1)) << harness.Error();
    ASSERT_TRUE(harness.Start(0));
    Pulse(0, CLOCK_IN, 7);
    EXPECT_EQ(Queued(), 3u);
    EXPECT_EQ(harness.Delivered(0), 0u);
    EXPECT_EQ(kyfgtest::CameraGrabberFeature(0, 0, "DropFrameCounter"), "0");
    EXPECT_EQ(kyfgtest::LoggedCount(message), 1u);
    // A new acquisition reports the cause again.
    ASSERT_TRUE(harness.Stop(0));
    ASSERT_TRUE(harness.Start(0));
    Pulse(0, CLOCK_IN, 2);
    EXPECT_EQ(Queued(), 3u);
    EXPECT_EQ(kyfgtest::LoggedCount(message), 2u);
    ASSERT_TRUE(harness.Stop(0));
    EXPECT_TRUE(hw->FreeBuffers(0));
}

// Time stamps that cannot be read at the start fail it; frames whose time stamp cannot be read later are
// dropped, counted as lost, and their buffers are queued again.
TEST_F(KyfgBuffers, UnreadableTimeStampsFailTheStartOrDropTheirFrames)
{
    files["camera.features"] = kyfgtest::MonoCameraTable(EDGE_CAMERA, "Mono8");
    CaptureHardware* hw = OpenOne("fail = timestamp\n");
    ASSERT_NE(hw, nullptr);
    ASSERT_TRUE(harness.Prepare(0, 3, 4096, 1)) << harness.Error();
    EXPECT_FALSE(hw->SetAcquisitionState(0, true));
    EXPECT_EQ(kyfgtest::LoggedCount("Camera 1: Frame time stamps cannot be read (3009)"), 1u) << HarnessLog::Dump();
    EXPECT_EQ(SimKaya_CameraState(0, 0), 1) << "opened, not started";

    SimKaya_SetCameraFailure(0, 0, "timestamp", 0);
    ASSERT_TRUE(harness.Start(0));
    SimKaya_SetCameraFailure(0, 0, "timestamp", 1);
    Pulse(0, CLOCK_IN, 7);
    EXPECT_EQ(Queued(), 3u);
    EXPECT_EQ(harness.Delivered(0), 0u);
    EXPECT_EQ(kyfgtest::LoggedCount("Camera 1: Failed to get TS info at data callback (3009)"), 1u);
    uint64_t frames = 0, lost = 0, errors = 0;
    ASSERT_TRUE(hw->GetCaptureStatistic(0, &frames, &lost, &errors));
    EXPECT_EQ(frames, 7u);
    EXPECT_EQ(lost, 7u) << "the grabber dropped none; the plugin dropped all";

    // Once the time stamps can be read again, frames flow from the same buffers.
    SimKaya_SetCameraFailure(0, 0, "timestamp", 0);
    ASSERT_TRUE(harness.Stop(0));
    harness.ReleaseAll(0);
    ASSERT_TRUE(hw->FreeBuffers(0));
    ASSERT_TRUE(harness.Prepare(0, 3, 4096, 1, nullptr, CaptureHarness::RETURN_AT_ONCE));
    ASSERT_TRUE(harness.Start(0));
    Pulse(0, CLOCK_IN, 5);
    EXPECT_TRUE(WaitFrames(0, 5));
    ASSERT_TRUE(hw->GetCaptureStatistic(0, &frames, &lost, &errors));
    EXPECT_EQ(lost, 0u) << "counted afresh for each acquisition";
    ASSERT_TRUE(harness.Stop(0));
    harness.ReleaseAll(0);
}

// Each stream step the grabber library refuses fails the allocation or the start with the plugin's
// message, and nothing is left started.
TEST_F(KyfgBuffers, RefusedStreamStepsFailWithTheirMessage)
{
    struct Case
    {
        const char* failure;
        bool allocates;
        const char* message;
    };
    const Case cases[] = {
        {"stream", false, "Camera 1: HW stream creating failed (3009)"},
        {"announce", false, "Camera 1: Failed to register HW capture buffer (3009)"},
        {"queue", true, "Camera 1: No capture buffer could be queued"},
        {"start", true, "Camera 1: Failed to enable acquisition state (3009)"},
    };
    files["camera.features"] = kyfgtest::MonoCameraTable(EDGE_CAMERA, "Mono8");
    CaptureHardware* hw = OpenOne();
    ASSERT_NE(hw, nullptr);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.failure);
        HarnessLog::Clear();
        ASSERT_EQ(SimKaya_SetCameraFailure(0, 0, c.failure, 1), 1);
        unsigned count = 3, alignment = 4096;
        EXPECT_EQ(hw->AllocateBuffers(0, &count, &alignment), c.allocates);
        if (c.allocates)
        {
            EXPECT_FALSE(hw->SetAcquisitionState(0, true));
            EXPECT_TRUE(hw->FreeBuffers(0));
        }
        EXPECT_EQ(kyfgtest::LoggedCount(c.message), 1u) << HarnessLog::Dump();
        EXPECT_EQ(SimKaya_CameraState(0, 0), 1) << "opened, not started";
        SimKaya_SetCameraFailure(0, 0, c.failure, 0);
    }
    // The camera still works.
    ASSERT_TRUE(harness.Prepare(0, 3, 4096, 1, nullptr, CaptureHarness::RETURN_AT_ONCE));
    ASSERT_TRUE(harness.Start(0));
    Pulse(0, CLOCK_IN, 3);
    EXPECT_TRUE(WaitFrames(0, 3));
    ASSERT_TRUE(harness.Stop(0));
    harness.ReleaseAll(0);
}

TEST_F(KyfgBuffers, StatisticsFromTheGrabberCounters)
{
    CaptureHardware* hw = Open(Grabber(0x200, "defines = CRCErrorCounter\n") + CameraSection("camera.features"));
    ASSERT_NE(hw, nullptr);
    ASSERT_EQ(SimKaya_SetCameraGrabberFeature(0, 0, "CRCErrorCounter", "5"), 1);
    ASSERT_TRUE(harness.Prepare(0, 2, 4096, 1)) << harness.Error();
    ASSERT_TRUE(harness.Start(0));
    Pulse(0, CLOCK_IN, 5);  // two buffers held by the test: three frames find none
    ASSERT_TRUE(WaitFrames(0, 2));
    ASSERT_EQ(SimKaya_SetCameraGrabberFeature(0, 0, "CRCErrorCounter", "12"), 1);
    uint64_t frames = 0;
    uint64_t lost = 0;
    uint64_t errors = 0;
    ASSERT_TRUE(hw->GetCaptureStatistic(0, &frames, &lost, &errors));
    EXPECT_EQ(frames, 5u);
    EXPECT_EQ(lost, 3u);
    EXPECT_EQ(errors, 7u) << "counted from the acquisition start";
    ASSERT_TRUE(harness.Stop(0));
    harness.ReleaseAll(0);
    EXPECT_TRUE(hw->FreeBuffers(0));
    EXPECT_GT(hw->GetMaxDataRate(0), 0u);
}

TEST_F(KyfgBuffers, CloseIsRetriedOnceWhenAsked)
{
    CaptureHardware* hw = OpenOne("fail = close_retry\n");
    ASSERT_NE(hw, nullptr);
    ASSERT_TRUE(harness.Prepare(0, 2, 4096, 1));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(hw->ShutdownDevice(0));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    EXPECT_EQ(SimKaya_CameraState(0, 0), 0);
    EXPECT_FALSE(HarnessLog::Contains("Cannot close camera"));
    EXPECT_TRUE(Logged("Camera 1: Freeing camera buffers", LOG_LEVEL_INFO));
    // A camera that was shut down is detected anew before it opens again.
    EXPECT_FALSE(hw->InitializeDevice(0));
    EXPECT_TRUE(HarnessLog::Contains("Camera 1: Failed to open", LOG_LEVEL_ERROR));
}

}  // namespace
