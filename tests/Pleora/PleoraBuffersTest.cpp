// libgrab_pleora through the plugin harness: how many buffers a camera gets and how large, the
// allocation's failures, the GigE stream set-up, and the time base of the frames (device time stamps,
// nominal times from the frame rate, reception times); two hardware entries sharing the SDK.
#include <algorithm>
#include <chrono>
#include <thread>

#include "Copied.h"
#include "PleoraTestSupport.h"

namespace
{

using acqtest::CaptureHarness;
using acqtest::HarnessLog;
using pleoratest::CameraTable;
using pleoratest::HoldsPattern;

class PleoraBuffers : public pleoratest::PleoraPluginTest
{};

struct CountCase
{
    const char* name;
    unsigned requested;
    // Zero leaves the caller's request in force; the non-zero values used here take its place
    // before the limits are applied.
    unsigned maxDmaBuffers;
    unsigned expected;
};

class PleoraBufferCount : public PleoraBuffers, public ::testing::WithParamInterface<CountCase>
{};

// The count the plugin answers is the count it lends: with every frame held, the stream starves after
// exactly that many.
TEST_P(PleoraBufferCount, CountFollowsTheRequestTheEntryAndTheQueueMaximum)
{
    const CountCase& c = GetParam();
    setup.maxDmaBuffers = c.maxDmaBuffers;
    // At 400 frames per second a period is 2.5 ms, so the pause below is ample for a 65th frame to
    // appear if more than 64 buffers were lent.
    ASSERT_TRUE(Open("queuemax=64", CameraTable("", "Mono8", 64, 48, 400)));
    ASSERT_TRUE(bench->harness().Prepare(0, c.requested, 4096, 1, &prepared)) << bench->harness().Error();
    EXPECT_EQ(prepared.count, c.expected);
    ASSERT_TRUE(bench->harness().Start(0));
    // Two checks pin the count from both sides: this wait proves that at least the expected number
    // arrives, and the equality after the pause proves that no further frame follows while none is
    // released.
    EXPECT_TRUE(bench->harness().WaitForDelivered(0, c.expected));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // 40 frame periods
    EXPECT_EQ(bench->harness().Delivered(0), c.expected);
    ASSERT_TRUE(bench->harness().Stop(0));
    EXPECT_TRUE(bench->harness().Violations(0).empty());
    bench->Close(1);
}

// The cases trace one calculation: take the entry's value or else the request, raise it to at
// least 16, then cut it to the queue's 64. So 4 becomes 16, 100 becomes 64, an entry value of 32
// beats a request of 4, and an entry value of 100 is still cut to 64.
INSTANTIATE_TEST_SUITE_P(Cases, PleoraBufferCount,
                         ::testing::Values(CountCase{"FewRequestedGetTheMinimum", 4, 0, 16},
                                           CountCase{"ManyRequestedAreLimitedByTheQueue", 100, 0, 64},
                                           CountCase{"MaxDmaBuffersReplacesTheRequest", 4, 32, 32},
                                           CountCase{"MaxDmaBuffersIsLimitedByTheQueueToo", 4, 100, 64}),
                         [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

TEST_F(PleoraBuffers, AlignmentRoundsSizesAndMustBeAPowerOfTwo)
{
    struct Case
    {
        unsigned alignment;
        bool allocated;
        unsigned padded;
    };
    // The height of 45 makes the size useful for rounding: 2880 is 45 x 64, so alignments of 0, 1
    // and 64 leave it alone, while 4096 pads it to one full block. Alignments 3 and 6144 (4096 +
    // 2048) are no powers of two and must be refused.
    ASSERT_TRUE(Open("", CameraTable("", "Mono8", 64, 45, 200)));  // 2880 bytes a frame
    for (const Case& c : {Case{0, true, 2880}, Case{1, true, 2880}, Case{64, true, 2880}, Case{4096, true, 4096},
                          Case{3, false, 0}, Case{6144, false, 0}})
    {
        HarnessLog::Clear();
        unsigned count = 16, alignment = c.alignment;
        EXPECT_EQ(bench->hw()->AllocateBuffers(0, &count, &alignment), c.allocated) << c.alignment;
        EXPECT_EQ(alignment, c.alignment) << "the alignment is not changed";
        EXPECT_EQ(bench->hw()->GetPaddedFrameSize(0), c.padded) << c.alignment;
        EXPECT_EQ(HarnessLog::Contains("Camera 1: Invalid buffer alignment (" + std::to_string(c.alignment) + ")",
                                       LOG_LEVEL_ERROR),
                  !c.allocated);
        EXPECT_EQ(SimEbus_IsStreamOpen("CAM"), c.allocated ? 1 : 0);
        // Freeing succeeds after a refused allocation as well, and it must come before the next
        // round, since a second allocation on top of live buffers is refused.
        EXPECT_TRUE(bench->hw()->FreeBuffers(0));
    }
    // Frames in unaligned buffers still arrive whole.
    const std::vector<FRAME_DESC*> frames = Acquire(3, 16, 0);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_TRUE(HoldsPattern(frames[2], PATTERN_FORMAT{64, 45, 1, 8, SampleLayout::Bits8}, 2));
    bench->Close(1);
}

TEST_F(PleoraBuffers, FailedAllocationLeavesNoStreamAndCanBeRepeated)
{
    struct Case
    {
        const char* fault;
        // An empty message marks the fault that lets the allocation pass and shows only when
        // acquisition starts.
        const char* message;
    };
    ASSERT_TRUE(Open("", CameraTable("", "Mono8", 64, 48, 200)));
    for (const Case& c :
         {Case{"payload", "Camera 1: Failed to get stream payload size (0)"},
          Case{"stream", "Camera 1: Failed to open stream (9)"},
          Case{"packetsize", "Camera 1: Failed to config camera ethernet stream (a)"},
          Case{"destination", "Camera 1: Failed to config camera ethernet stream (a)"}, Case{"queue", ""}})
    {
        // Cleared in each round: two faults share one message, and a line left over from the
        // packet size case would otherwise satisfy the destination case.
        HarnessLog::Clear();
        ASSERT_EQ(SimEbus_SetFailure("CAM", c.fault, 1), 1);
        unsigned count = 16, alignment = 4096;
        if (*c.message)
        {
            EXPECT_FALSE(bench->hw()->AllocateBuffers(0, &count, &alignment)) << c.fault;
            EXPECT_TRUE(HarnessLog::Contains(c.message, LOG_LEVEL_ERROR)) << c.fault;
            EXPECT_EQ(SimEbus_IsStreamOpen("CAM"), 0) << c.fault;
            EXPECT_EQ(bench->hw()->GetPaddedFrameSize(0), 0u);
        }
        else
        {
            // Queueing fails only when acquisition starts, and a start without a single buffer queued
            // fails: the first refusal is logged and the others counted.
            ASSERT_TRUE(bench->hw()->AllocateBuffers(0, &count, &alignment));
            ASSERT_TRUE(bench->hw()->RegisterDataReadyCallback(
                0, [](void*, FRAME_DESC*) {}, nullptr));
            EXPECT_FALSE(bench->hw()->SetAcquisitionState(0, true));
            EXPECT_TRUE(HarnessLog::HasLine("Camera 1: No capture buffer could be queued", LOG_LEVEL_ERROR))
                << HarnessLog::Dump();
            EXPECT_TRUE(HarnessLog::HasLine("Camera 1: Failed to release HW capture buffer (a)", LOG_LEVEL_ERROR));
            // All 16 buffers are refused with the same error. The first refusal gets its own line
            // and the remaining 15 are folded into a single line that repeats the text with the
            // count, which makes two matching lines, not 16.
            EXPECT_EQ(HarnessLog::Count("Camera 1: Failed to release HW capture buffer (a)", LOG_LEVEL_ERROR), 2u);
            EXPECT_EQ(HarnessLog::Count("(a) (15 times in ", LOG_LEVEL_ERROR), 1u) << HarnessLog::Dump();
            EXPECT_TRUE(bench->hw()->FreeBuffers(0));
        }
        ASSERT_EQ(SimEbus_SetFailure("CAM", c.fault, 0), 1);
    }
    HarnessLog::Clear();
    unsigned count = 16, alignment = 4096;
    ASSERT_TRUE(bench->hw()->AllocateBuffers(0, &count, &alignment));
    // No FreeBuffers comes between the two calls, so this one meets live buffers. The refusal must
    // not run the clean-up of a failed allocation, because that would close the stream the first
    // call opened.
    EXPECT_FALSE(bench->hw()->AllocateBuffers(0, &count, &alignment));
    EXPECT_TRUE(HarnessLog::Contains("Camera 1: Buffers already allocated", LOG_LEVEL_ERROR));
    EXPECT_EQ(SimEbus_IsStreamOpen("CAM"), 1) << "a refused second allocation keeps the buffers of the first";
    EXPECT_NE(bench->hw()->GetPaddedFrameSize(0), 0u);
    bench->Close(1);
}

TEST_F(PleoraBuffers, PayloadSmallerThanTheFrameIsRefused)
{
    // The device claims 1000 bytes per frame while a 64 x 48 Mono8 image needs 3072. Buffers sized
    // by the claim could not hold a frame, so the allocation is refused and no stream stays open.
    ASSERT_TRUE(Open("payload=1000", CameraTable("", "Mono8", 64, 48, 200)));
    unsigned count = 16, alignment = 4096;
    EXPECT_FALSE(bench->hw()->AllocateBuffers(0, &count, &alignment));
    EXPECT_TRUE(HarnessLog::Contains("Camera 1: Incorrect payload size reported (1000 / 3072)", LOG_LEVEL_ERROR));
    EXPECT_EQ(SimEbus_IsStreamOpen("CAM"), 0);
    bench->Close(1);
}

TEST_F(PleoraBuffers, GigEStreamIsSentToTheAdapterAddressUsbNeedsNoSetUp)
{
    ASSERT_TRUE(Open("", CameraTable("", "Mono8", 64, 48, 200)));
    Acquire(2);
    // The log is compared whole, so the order counts too: the packet size is set up first, then
    // the destination, which carries the adapter's address and not the camera's own.
    EXPECT_EQ(pleoratest::ConfigurationLog("CAM"), "packetsize 0 0\ndestination 10.1.2.3:40001 0\n");
    bench->Close(1);

    ASSERT_TRUE(Open("", CameraTable("", "Mono8", 64, 48, 200), true));
    Acquire(2);
    EXPECT_EQ(pleoratest::ConfigurationLog("CAM"), "");
    bench->Close(1);
}

// ---- time base ----

struct TimeBaseCase
{
    const char* name;
    bool usb;
    const char* deviceKeys;
    bool deviceTimestamps;
};

class PleoraTimeBase : public PleoraBuffers, public ::testing::WithParamInterface<TimeBaseCase>
{};

// At 50 frames per second: device time stamps in ns 20 ms apart, or the nominal 20 ms x frame number
// in ticks of the host counter.
TEST_P(PleoraTimeBase, FramesAreStampedByTheDeviceOrAtTheNominalRate)
{
    const TimeBaseCase& c = GetParam();
    ASSERT_TRUE(Open(c.deviceKeys, CameraTable("", "Mono8", 64, 48, 50), c.usb));
    for (int allocation = 0; allocation < 2; ++allocation)  // the source is chosen on every allocation
    {
        const std::vector<FRAME_DESC*> frames = Acquire(4);
        ASSERT_GE(frames.size(), 4u);
        // Values of 99 cannot be mistaken for the expected 0, so the checks below prove that the
        // call wrote both.
        unsigned domain = 99, flags = 99;
        uint64_t ticks = 0;
        bench->hw()->GetTimeStampInfo(0, &domain, &ticks, &flags);
        EXPECT_EQ(domain, 0u);
        EXPECT_EQ(flags, 0u);
        if (c.deviceTimestamps)
        {
            // A tick rate of 1,000,000,000 per second means stamps in nanoseconds, hence
            // 20,000,000 between neighbours. Only differences are compared, because the device
            // clock's starting value is not known here.
            EXPECT_EQ(ticks, 1000000000u);
            for (size_t i = 1; i < frames.size(); ++i)
                EXPECT_EQ(frames[i]->timestamp - frames[i - 1]->timestamp, 20000000u) << i;
            EXPECT_NE(frames[0]->timestamp, 0u);
        }
        else
        {
            EXPECT_EQ(ticks, OS_QueryPerformanceFrequency());
            // The fraction is cut off before multiplying by the frame number, so the expected
            // stamps are exact multiples of one whole period. With a host counter of 10,000,000
            // ticks per second the period is 200,000 and frame 3 is stamped 600,000.
            const uint64_t period = static_cast<uint64_t>(static_cast<double>(ticks) / 50.0);
            for (size_t i = 0; i < frames.size(); ++i)
                EXPECT_EQ(frames[i]->timestamp, period * i) << i;
        }
        bench->harness().ReleaseAll(0);
        EXPECT_TRUE(bench->hw()->FreeBuffers(0));
    }
    bench->Close(1);
}

// Device stamps are used in just one combination, USB with the stream offering them. Switching
// them off on USB or offering them on GigE both end at nominal times, so the transport and the
// stream's ability decide together.
INSTANTIATE_TEST_SUITE_P(
    Cases, PleoraTimeBase,
    ::testing::Values(TimeBaseCase{"UsbWithDeviceTimestamps", true, "", true},
                      TimeBaseCase{"UsbWithoutThem", true, "hwtimestamps=0", false},
                      TimeBaseCase{"GigE", false, "", false},
                      TimeBaseCase{"GigEEvenWhenItsStreamOffersThem", false, "hwtimestamps=1", false}),
    [](const ::testing::TestParamInfo<TimeBaseCase>& info) { return std::string(info.param.name); });

// Frames the stream drops while the node holds every buffer never reach the plugin: the frames after
// them keep the nominal times of their place in the camera's sequence (the pattern each holds says
// which), on GigE and on USB without device time stamps.
class PleoraDroppedFrameTimes : public PleoraTimeBase
{};

// With its 16 buffers lent and none given back, the stream runs on into drops. A plugin that
// counted only the frames it received would stamp the next one as number 16 and be wrong by at
// least ten periods.
TEST_P(PleoraDroppedFrameTimes, FramesAfterOnesTheStreamDroppedKeepTheirNominalTimes)
{
    const TimeBaseCase& c = GetParam();
    constexpr double kRate = 200.0;
    ASSERT_TRUE(Open(c.deviceKeys, CameraTable("", "Mono8", 64, 48, 200), c.usb));
    const PATTERN_FORMAT format{64, 48, 1, 8, SampleLayout::Bits8};
    ASSERT_TRUE(bench->harness().Prepare(0, 16, 4096, 1, &prepared));
    ASSERT_TRUE(bench->harness().Start(0));
    EXPECT_TRUE(bench->harness().WaitForDelivered(0, 16)) << "every buffer is lent";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (SimEbus_FramesDropped("CAM") < 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(SimEbus_FramesDropped("CAM"), 10u);
    const std::vector<FRAME_DESC*> before = bench->Frames(0);
    const uint64_t period = static_cast<uint64_t>(static_cast<double>(OS_QueryPerformanceFrequency()) / kRate);
    ASSERT_EQ(before.size(), 16u);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(before[i]->timestamp, period * i) << i;
    bench->harness().ReleaseAll(0);
    // The counter runs on across the release: 16 from before plus 8 new ones make 24, which is why
    // at least 8 frames are expected in the second list.
    EXPECT_TRUE(bench->harness().WaitForDelivered(0, 24));
    ASSERT_TRUE(bench->harness().Stop(0));
    const std::vector<FRAME_DESC*> after = bench->Frames(0);
    ASSERT_GE(after.size(), 8u);
    uint64_t last = 15;
    for (const FRAME_DESC* frame : after)
    {
        SCOPED_TRACE("frame number " + std::to_string(frame->frameNumber));
        EXPECT_EQ(frame->timestamp % period, 0u);
        // Dividing turns the stamp back into a place in the sequence. With 10,000,000 ticks per
        // second the period is 50,000, so a stamp of 1,300,000 means place 26, and the image must
        // then hold pattern 26.
        const uint64_t place = frame->timestamp / period;
        EXPECT_GT(place, last) << "the times follow the camera's sequence";
        EXPECT_TRUE(HoldsPattern(frame, format, place));
        last = place;
    }
    // Places 0 to 15 were delivered and at least ten more, 16 to 25, were dropped, so 26 is the
    // earliest place the next frame can have.
    EXPECT_GE(after.front()->timestamp / period, 26u) << "the dropped frames' times are passed over";
    bench->Close(1);
}

INSTANTIATE_TEST_SUITE_P(Cases, PleoraDroppedFrameTimes,
                         ::testing::Values(TimeBaseCase{"UsbWithoutDeviceTimestamps", true, "hwtimestamps=0", false},
                                           TimeBaseCase{"GigE", false, "", false}),
                         [](const ::testing::TestParamInfo<TimeBaseCase>& info) {
                             return std::string(info.param.name);
                         });

// Frames stamped when they arrive: every stamp lies between the start and the stop, in frame order.
void ExpectReceptionTimes(const std::vector<FRAME_DESC*>& frames, uint64_t before, uint64_t after)
{
    // Without frames the loop would check nothing and pass. A fatal failure here leaves only this
    // helper; the calling test goes on.
    ASSERT_FALSE(frames.empty());
    for (size_t i = 0; i < frames.size(); ++i)
    {
        EXPECT_GE(frames[i]->timestamp, before) << i;
        EXPECT_LE(frames[i]->timestamp, after) << i;
        if (i > 0)
        {
            EXPECT_GE(frames[i]->timestamp, frames[i - 1]->timestamp) << i;
        }
    }
}

TEST_F(PleoraBuffers, CameraSyncedFramesCarryTheirReceptionTimeAndNoFrameRate)
{
    // A USB camera with the same default keys gets device stamps in the time base cases; this sync
    // mode alone switches it to reception times.
    setup.syncMode = SYNC_EXTERNAL_CAMERA;
    ASSERT_TRUE(Open("", CameraTable("", "Mono8", 64, 48, 50), true));
    // Read before the acquisition starts; the closing reading is taken in the call below, after
    // Acquire has returned, so the two enclose the arrivals.
    const uint64_t before = OS_QueryPerformanceCounter();
    const std::vector<FRAME_DESC*> frames = Acquire(4);
    ExpectReceptionTimes(frames, before, OS_QueryPerformanceCounter());

    // Preset to 25.0 so that a result of 0.0 can only come from the call itself.
    DEVICE_PARAMETER__SETTING rate{bench->hw()->GetParameterID(0, SEMANTIC_FRAME_RATE), LongDouble(25.0)};
    ASSERT_NE(Copied(rate.id), INVALID_PARAMETER_ID);
    EXPECT_TRUE(bench->hw()->GetDeviceParameter(0, &rate));
    EXPECT_EQ(rate.value.AsDouble(), 0.0);
    bench->Close(1);
}

TEST_F(PleoraBuffers, WithoutAFrameRateFramesCarryTheirReceptionTime)
{
    // The camera runs at the stand-in's default pace while it reports a frame rate of 0.
    const std::string table = CameraTable("", "Mono8", 64, 48, 50);
    std::string zeroRate = table;
    const std::string rateLine = "float AcquisitionFrameRate category=AcquisitionControl value=50 min=1 max=1000";
    // If the table's text ever changes, the test stops here; string::replace with npos as its
    // position would throw instead.
    ASSERT_NE(zeroRate.find(rateLine), std::string::npos);
    zeroRate.replace(zeroRate.find(rateLine), rateLine.size(),
                     "float AcquisitionFrameRate category=AcquisitionControl value=0 min=0 max=1000");
    ASSERT_TRUE(Open("", zeroRate));
    const uint64_t before = OS_QueryPerformanceCounter();
    const std::vector<FRAME_DESC*> frames = Acquire(4);
    ExpectReceptionTimes(frames, before, OS_QueryPerformanceCounter());
    bench->Close(1);
}

TEST_F(PleoraBuffers, FrameRateReadBeforeTheStartSetsTheNominalTimes)
{
    // The node never read the frame rate: the start reads it (100 fps: 10 ms apart).
    ASSERT_TRUE(Open("", CameraTable("", "Mono8", 64, 48, 100)));
    const std::vector<FRAME_DESC*> frames = Acquire(3);
    ASSERT_GE(frames.size(), 3u);
    const uint64_t period = static_cast<uint64_t>(static_cast<double>(OS_QueryPerformanceFrequency()) / 100.0);
    EXPECT_EQ(frames[2]->timestamp, 2 * period);
    bench->Close(1);
}

// The node's set-up of the acceptance run, in one process: a GigE entry with two cameras and a USB
// entry with one, over one scenario, recording together.
TEST(PleoraEntries, GigEAndUsbEntriesRecordTogether)
{
    HarnessLog::Clear();
    const std::string table = CameraTable("", "Mono8", 64, 48, 50);
    pleoratest::ScenarioFile scenario("interface N type=network ip=10.1.2.3\n"
                                      "device G1 interface=N features=cam.features\n"
                                      "device G2 interface=N features=cam.features\n"
                                      "interface U type=usb\n"
                                      "device U1 interface=U features=cam.features\n",
                                      {{"cam.features", table}});
    pleoratest::PluginBench gigeBench(pleoratest::PleoraEntry("GigE", 1)), usbBench(pleoratest::PleoraEntry("USB", 3));
    ASSERT_TRUE(gigeBench.Open(2)) << gigeBench.harness().Error() << HarnessLog::Dump();
    ASSERT_TRUE(usbBench.Open(1)) << usbBench.harness().Error() << HarnessLog::Dump();
    EXPECT_TRUE(HarnessLog::Contains("SimCam   S/N:U1"));

    // An index counts within one entry only, so a camera is named by its bench and index together:
    // index 0 occurs twice here.
    struct Camera
    {
        pleoratest::PluginBench* bench;
        unsigned idx;
    };
    const Camera cameras[] = {{&gigeBench, 0}, {&gigeBench, 1}, {&usbBench, 0}};
    // Separate loops keep the cameras in step: all are prepared before the first starts, and all
    // are running before the first is stopped. A single loop around the four calls would record
    // them one after the other.
    for (const Camera& camera : cameras)
        ASSERT_TRUE(camera.bench->harness().Prepare(camera.idx, 16, 4096, 1));
    for (const Camera& camera : cameras)
        ASSERT_TRUE(camera.bench->harness().Start(camera.idx));
    for (const Camera& camera : cameras)
        EXPECT_TRUE(camera.bench->harness().WaitForDelivered(camera.idx, 10));
    for (const Camera& camera : cameras)
        EXPECT_TRUE(camera.bench->harness().Stop(camera.idx));

    const uint64_t hostTicks = OS_QueryPerformanceFrequency();
    for (const Camera& camera : cameras)
    {
        const bool isUsb = camera.bench == &usbBench;
        unsigned domain = 0, flags = 0;
        uint64_t ticks = 0;
        camera.bench->hw()->GetTimeStampInfo(camera.idx, &domain, &ticks, &flags);
        EXPECT_EQ(ticks, isUsb ? 1000000000u : hostTicks);
        const std::vector<FRAME_DESC*> frames = camera.bench->Frames(camera.idx);
        ASSERT_GE(frames.size(), 10u);
        for (size_t i = 0; i < frames.size(); ++i)
        {
            // Numbers start at 0 for each camera and have no gap, so the index serves as frame
            // number, pattern number and, on GigE, multiplier of the nominal period.
            EXPECT_EQ(frames[i]->frameNumber, i);
            EXPECT_TRUE(HoldsPattern(frames[i], PATTERN_FORMAT{64, 48, 1, 8, SampleLayout::Bits8}, i));
            if (isUsb && i > 0)
            {
                EXPECT_EQ(frames[i]->timestamp - frames[i - 1]->timestamp, 20000000u);
            }
            else if (!isUsb)
            {
                EXPECT_EQ(frames[i]->timestamp, static_cast<uint64_t>(static_cast<double>(hostTicks) / 50.0) * i);
            }
        }
        EXPECT_TRUE(camera.bench->harness().Violations(camera.idx).empty());
    }
    gigeBench.Close(2);
    usbBench.Close(1);
}

}  // namespace
