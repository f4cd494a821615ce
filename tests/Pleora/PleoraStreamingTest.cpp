// libgrab_pleora through the plugin harness as the node drives it: frames with the stand-in's pattern,
// sample conversion, the stop with its two tries and the drain, the receiving thread's handling of
// failed retrievals.
#include <algorithm>
#include <chrono>
#include <thread>

#include "Eventually.h"
#include "PatternGenerator.h"
#include "PleoraTestSupport.h"

namespace
{

using acqtest::CaptureHarness;
using acqtest::HarnessLog;
using pleoratest::CameraTable;
using pleoratest::HoldsPattern;

// Shared fixture of the streaming tests: its base supplies Open, Acquire, bench, setup and
// prepared, and the parameterized fixtures below add a case to it. A test opens a camera, has
// buffers prepared, starts, waits for frames or retrievals, stops, reads counters and log, and
// closes. Closing comes last because the simulated camera, with its counters and write log, goes
// away with it.
class PleoraStreaming : public pleoratest::PleoraPluginTest
{};

TEST_F(PleoraStreaming, Mono8FramesHoldThePatternInOrder)
{
    ASSERT_TRUE(Open("", CameraTable("", "Mono8", 64, 48, 200)));
    const std::vector<FRAME_DESC*> frames = Acquire(10);
    ASSERT_GE(frames.size(), 10u);
    // The plugin reports back what it prepared: 16 buffers, each with a frame of 64 * 48 = 3072
    // bytes padded up to 4096.
    EXPECT_EQ(prepared.count, 16u);
    EXPECT_EQ(prepared.frameSize, 64u * 48u);
    EXPECT_EQ(prepared.paddedFrameSize, 4096u);
    for (size_t i = 0; i < frames.size(); ++i)
    {
        // Frame number and pattern index are both compared with i, so a frame that was lost,
        // repeated or swapped since the start fails here.
        EXPECT_EQ(frames[i]->frameNumber, i);
        EXPECT_EQ(frames[i]->frameSize, 64u * 48u);
        EXPECT_EQ(frames[i]->framesInBuffer, 1u);
        EXPECT_TRUE(HoldsPattern(frames[i], PATTERN_FORMAT{64, 48, 1, 8, SampleLayout::Bits8}, i));
    }
    // errors starts at 7 so that the zero expected below has to be written by the call.
    uint64_t delivered = 0, lost = 0, errors = 7;
    EXPECT_TRUE(bench->hw()->GetCaptureStatistic(0, &delivered, &lost, &errors));
    EXPECT_EQ(delivered, bench->harness().Delivered(0));
    EXPECT_EQ(lost, 0u) << "frames dropped after the last one received leave no gap";
    EXPECT_EQ(errors, 0u);
    // The request for 5 is overwritten through the pointer: the call succeeds but answers 1,
    // matching the one frame per buffer seen above.
    unsigned fa = 5;
    EXPECT_TRUE(bench->hw()->SetFrameAccumulation(0, &fa));
    EXPECT_EQ(fa, 1u);
    bench->Close(1);
    EXPECT_EQ(SimEbus_IsStreamOpen("CAM"), -1) << "the world is gone with the last system";
    EXPECT_TRUE(HarnessLog::Contains("Camera 1: Freeing camera buffers", LOG_LEVEL_INFO));
}

struct ConversionCase
{
    const char* name;
    const char* pixelFormat;
    bool usb;
    // Stored in setup before the camera is opened. For Mono10Packed, 8 gives the Packed layout and
    // 0 leaves the frames GigEPacked.
    unsigned deviceOptions;
    PATTERN_FORMAT delivered;  // what the node receives
};

class PleoraConversion : public PleoraStreaming, public ::testing::WithParamInterface<ConversionCase>
{};

TEST_P(PleoraConversion, FramesArriveInThePackedLayout)
{
    const ConversionCase& c = GetParam();
    setup.deviceOptions = c.deviceOptions;
    ASSERT_TRUE(Open("", CameraTable("", c.pixelFormat, 64, 48, 200), c.usb));
    const std::vector<FRAME_DESC*> frames = Acquire(4);
    ASSERT_GE(frames.size(), 4u);
    // The pattern is looked up by the number the frame carries, so this loop tests the sample
    // layout and leaves the order of frames to the Mono8 test.
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_TRUE(HoldsPattern(frames[i], c.delivered, frames[i]->frameNumber));
    bench->Close(1);
}

// The cases separate repacking from passing through. Mono12 arrives as 16-bit words, 64 * 48 * 2 =
// 6144 bytes, and is delivered as 64 * 48 * 12 / 8 = 4608; Mono10 shrinks to 3840. Mono10Packed as
// sent uses three bytes for two samples, so it keeps 4608 bytes unless conversion is requested.
INSTANTIATE_TEST_SUITE_P(
    Cases, PleoraConversion,
    ::testing::Values(
        ConversionCase{"Mono12InWordsIsPacked", "Mono12", true, 0, {64, 48, 1, 12, SampleLayout::Packed}},
        ConversionCase{"Mono10InWordsIsPacked", "Mono10", false, 0, {64, 48, 1, 10, SampleLayout::Packed}},
        ConversionCase{
            "Mono12PackedIsConvertedOnRequest", "Mono12Packed", false, 8, {64, 48, 1, 12, SampleLayout::Packed}},
        ConversionCase{
            "Mono10PackedIsConvertedOnRequest", "Mono10Packed", false, 8, {64, 48, 1, 10, SampleLayout::Packed}},
        ConversionCase{"Mono10PackedStaysAsSentWithoutTheOption",
                       "Mono10Packed",
                       false,
                       0,
                       {64, 48, 1, 10, SampleLayout::GigEPacked}},
        ConversionCase{"Mono12pArrivesPacked", "Mono12p", true, 8, {64, 48, 1, 12, SampleLayout::Packed}}),
    [](const ::testing::TestParamInfo<ConversionCase>& info) { return std::string(info.param.name); });

TEST_F(PleoraStreaming, UnconvertibleFramesGiveTheirBufferBackWithOneMessage)
{
    // The camera opens and starts with a format the plugin cannot convert; the refusal comes per
    // frame, while streaming, and not as a failed Open or Start.
    ASSERT_TRUE(Open("", CameraTable("", "Mono14", 64, 48, 500), true));
    ASSERT_TRUE(bench->harness().Prepare(0, 16, 4096, 1, &prepared));
    ASSERT_TRUE(bench->harness().Start(0));
    // Far more frames than buffers pass through the stream.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls the stream's own retrieval counter because no frame reaches the harness to wait for.
    // The deadline turns a stalled stream into a failed check instead of an endless loop.
    while (SimEbus_RetrieveCalls("CAM") < 60 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(SimEbus_RetrieveCalls("CAM"), 60u) << "buffers came back to the stream";
    ASSERT_TRUE(bench->harness().Stop(0));
    EXPECT_EQ(bench->harness().Delivered(0), 0u);
    // The message is counted after the stop, when no further frame can add one. A single line is
    // expected however many frames were turned away.
    EXPECT_EQ(HarnessLog::Count("Camera 1: Frames of 14-bit samples cannot be converted and are not delivered",
                                LOG_LEVEL_ERROR),
              1u);
    bench->Close(1);
}

TEST_F(PleoraStreaming, ImageErrorsAreCountedAndTheirBuffersReused)
{
    ASSERT_TRUE(Open("imageerror=3", CameraTable("", "Mono8", 64, 48, 500)));
    // Frames go back as soon as they are delivered, so 16 buffers can carry the 60 frames awaited
    // below. A buffer kept after each incomplete image would soon use up the supply.
    ASSERT_TRUE(bench->harness().Prepare(0, 16, 4096, 1, &prepared, CaptureHarness::RETURN_AT_ONCE));
    ASSERT_TRUE(bench->harness().Start(0));
    EXPECT_TRUE(bench->harness().WaitForDelivered(0, 60)) << "more frames than buffers arrive";
    ASSERT_TRUE(bench->harness().Stop(0));
    uint64_t frames = 0, lost = 0, errors = 0;
    EXPECT_TRUE(bench->hw()->GetCaptureStatistic(0, &frames, &lost, &errors));
    // With every third image incomplete, the 60th whole frame is the 89th sent, and 29 errors come
    // before it. The bound of 25 leaves some room below that.
    EXPECT_GE(errors, 25u);
    EXPECT_GE(frames, 60u);
    bench->Close(1);
}

struct LossCase
{
    const char* name;
    // The last frame must arrive because a gap in the block IDs shows only when a later frame
    // follows it. Frame 30 is a multiple of neither 4 nor 7, so it is whole in each case.
    const char* deviceKeys;  // 30 frames; the last one arrives whole
    // These repeat the drop and imageerror values of deviceKeys, from which the test computes what
    // to expect, so the two must be changed together. 0 means no loss of that kind.
    uint64_t dropEvery, imageErrorEvery;
};

class PleoraLosses : public PleoraStreaming, public ::testing::WithParamInterface<LossCase>
{};

// Frames the link loses (gaps in the block IDs) and incomplete images count as lost, once each; the
// frames delivered are the others, in order and timed by their place in the device's sequence.
TEST_P(PleoraLosses, FramesTheStreamDidNotDeliverCountAsLost)
{
    const LossCase& c = GetParam();
    constexpr uint64_t kFrames = 30;
    ASSERT_TRUE(Open(c.deviceKeys, CameraTable("", "Mono8", 64, 48, 200)));
    // More buffers than frames: none is dropped for want of one, and every frame delivered stays here.
    ASSERT_TRUE(bench->harness().Prepare(0, 32, 4096, 1, &prepared));
    // Up to 30 frames are held until the end, so the test depends on getting all 32 buffers; a
    // smaller grant could add losses that the case does not list.
    ASSERT_EQ(prepared.count, 32u);
    ASSERT_TRUE(bench->harness().Start(0));
    uint64_t frames = 0, lost = 0, errors = 0;
    EXPECT_TRUE(acqtest::Eventually(
        [&] {
            // The statistic call comes first because it refreshes lost for the comparison after
            // it. The wait ends once the 30 frames are all accounted for as delivered or lost.
            return bench->hw()->GetCaptureStatistic(0, &frames, &lost, &errors) &&
                   bench->harness().Delivered(0) + lost == kFrames;
        },
        std::chrono::seconds(10)))
        << bench->harness().Delivered(0) << " delivered, " << lost << " lost";
    ASSERT_TRUE(bench->harness().Stop(0));
    EXPECT_TRUE(bench->hw()->GetCaptureStatistic(0, &frames, &lost, &errors));

    std::vector<uint64_t> expected;  // the stand-in's frame indices that arrive whole
    uint64_t dropped = 0, incomplete = 0;
    // A dropped frame never arrives, so the drop test goes first and no frame counts twice. With
    // drop=4 and imageerror=7, frames 4, 8 to 28 are dropped (7), and 7, 14 and 21 are incomplete
    // (3), since 28 is already dropped. That gives 10 lost and 20 delivered.
    for (uint64_t f = 0; f < kFrames; ++f)
        if (c.dropEvery && (f + 1) % c.dropEvery == 0)
            ++dropped;
        else if (c.imageErrorEvery && (f + 1) % c.imageErrorEvery == 0)
            ++incomplete;
        else
            expected.push_back(f);
    EXPECT_EQ(SimEbus_FramesDropped("CAM"), dropped);
    EXPECT_EQ(errors, incomplete);
    EXPECT_EQ(lost, dropped + incomplete);
    EXPECT_EQ(frames, expected.size());

    const std::vector<FRAME_DESC*> delivered = bench->Frames(0);
    ASSERT_EQ(delivered.size(), expected.size());
    ASSERT_GE(expected.size(), 2u);
    // The device's frame interval, taken from the second frame delivered. expected is ascending,
    // so expected[1] is at least 1 and the division is defined; the size check above guards the
    // access.
    const uint64_t period = delivered[1]->timestamp / expected[1];
    for (size_t i = 0; i < delivered.size(); ++i)
    {
        // Frame numbers close up over losses, while pattern and timestamp keep the device's index.
        // With drop=4, delivered[3] is numbered 3 but holds pattern 4 and is stamped 4 * period.
        EXPECT_EQ(delivered[i]->frameNumber, i);
        EXPECT_TRUE(HoldsPattern(delivered[i], PATTERN_FORMAT{64, 48, 1, 8, SampleLayout::Bits8}, expected[i]));
        EXPECT_EQ(delivered[i]->timestamp, period * expected[i]) << "frame " << i;
    }
    bench->Close(1);
}

INSTANTIATE_TEST_SUITE_P(Cases, PleoraLosses,
                         ::testing::Values(LossCase{"NoneLost", "frames=30", 0, 0},
                                           LossCase{"LinkDropsEveryFourth", "frames=30 drop=4", 4, 0},
                                           LossCase{"EverySeventhIncomplete", "frames=30 imageerror=7", 0, 7},
                                           LossCase{"DroppedAndIncomplete", "frames=30 drop=4 imageerror=7", 4, 7}),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

TEST_F(PleoraStreaming, FramesReturnedAfterAStopAreQueuedAgainAtTheNextStart)
{
    ASSERT_TRUE(Open("", CameraTable("", "Mono8", 64, 48, 200)));
    std::vector<FRAME_DESC*> frames = Acquire(16);
    EXPECT_EQ(frames.size(), 16u) << "every buffer is lent";
    bench->harness().ReleaseAll(0);  // after the stop, as the node's writers finish

    HarnessLog::Clear();
    ASSERT_TRUE(bench->harness().Start(0));
    // The delivered count runs on across starts: 16 from the first acquisition plus 10 from the
    // second. With all 16 buffers lent out before, the 10 can come only from buffers queued again.
    EXPECT_TRUE(bench->harness().WaitForDelivered(0, 26)) << "the second acquisition got buffers";
    ASSERT_TRUE(bench->harness().Stop(0));
    frames = bench->Frames(0);
    ASSERT_GE(frames.size(), 10u);
    EXPECT_EQ(frames[0]->frameNumber, 0u) << "numbers count from each start";
    EXPECT_FALSE(HarnessLog::Contains("Failed to release HW capture buffer"));
    EXPECT_TRUE(bench->harness().Violations(0).empty());
    bench->Close(1);
}

TEST_F(PleoraStreaming, StopTriesTwiceToDisableTheStream)
{
    struct Case
    {
        const char* failure;
        bool stopped;
        // Counts the failed tries, each of which logs one message: "disable*1" fails once and then
        // succeeds, "disable*2" fails both times.
        size_t retries;
        bool gaveUp;
    };
    for (const Case& c : {Case{"disable*1", true, 1, false}, Case{"disable*2", false, 2, true}})
    {
        // The message counts below are exact, so each pass starts with an empty log.
        HarnessLog::Clear();
        ASSERT_TRUE(Open("", CameraTable("", "Mono8", 64, 48, 200)));
        ASSERT_TRUE(bench->harness().Prepare(0, 16, 4096, 1, &prepared, CaptureHarness::RETURN_AT_ONCE));
        ASSERT_TRUE(bench->harness().Start(0));
        ASSERT_TRUE(bench->harness().WaitForDelivered(0, 3));
        // Set once frames are flowing, so the failure meets the stop of a running stream.
        SimEbus_SetFailure("CAM", c.failure, 1);
        const auto start = std::chrono::steady_clock::now();
        // Called on the plugin directly because its return value is under test, and false is the
        // right answer in the second case.
        EXPECT_EQ(bench->hw()->SetAcquisitionState(0, false), c.stopped) << c.failure;
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << "a pause between tries";
        EXPECT_EQ(HarnessLog::Count("Camera 1: Can't disable acquisition state (a)", LOG_LEVEL_ERROR), c.retries);
        EXPECT_EQ(HarnessLog::Contains("Camera 1: Failed to disable acquisition state", LOG_LEVEL_ERROR), c.gaveUp);
        const std::vector<std::string> log = pleoratest::WriteLog("CAM");
        // The camera gets AcquisitionStop with each try, whether or not disabling the stream
        // works. Both cases come to two: 1 failed + 1 successful, or 2 failed + 0.
        EXPECT_EQ(std::count(log.begin(), log.end(), "Execute AcquisitionStop"), long(c.retries + (c.stopped ? 1 : 0)));
        // The failure is lifted before Close, so that the shutdown can disable the stream, which
        // the second case leaves undone.
        SimEbus_SetFailure("CAM", "disable", 0);
        bench->Close(1);
    }
}

TEST_F(PleoraStreaming, FailedStartStopsTheReceivingThread)
{
    ASSERT_TRUE(Open("fail=enable", CameraTable("", "Mono8", 64, 48, 200)));
    ASSERT_TRUE(bench->harness().Prepare(0, 16, 4096, 1, &prepared));
    EXPECT_FALSE(bench->hw()->SetAcquisitionState(0, true));
    EXPECT_TRUE(HarnessLog::Contains("Camera 1: Failed to set acquisition state (a)", LOG_LEVEL_ERROR));
    SimEbus_SetFailure("CAM", "enable", 0);
    // Starts again on the same buffers, without another Prepare, so the failed start must have
    // left the capture ready to run.
    EXPECT_TRUE(bench->harness().Start(0)) << "a later start works";
    EXPECT_TRUE(bench->harness().WaitForDelivered(0, 3));
    EXPECT_TRUE(bench->harness().Stop(0));
    bench->Close(1);
}

// A stream that retrieves nothing from the start fails the start: it would answer success and record
// nothing. One failed retrieval alone does not.
TEST_F(PleoraStreaming, AStartWhoseStreamRetrievesNothingFails)
{
    ASSERT_TRUE(Open("", CameraTable("", "Mono8", 64, 48, 200)));
    ASSERT_TRUE(bench->harness().Prepare(0, 16, 4096, 1, &prepared, CaptureHarness::RETURN_AT_ONCE));
    // Without a count the failure lasts until it is set to 0, so the start never sees a successful
    // retrieval.
    SimEbus_SetFailure("CAM", "retrieve", 1);
    EXPECT_FALSE(bench->hw()->SetAcquisitionState(0, true));
    EXPECT_TRUE(HarnessLog::HasLine("Camera 1: No frame can be retrieved from the stream (a)", LOG_LEVEL_ERROR))
        << HarnessLog::Dump();
    SimEbus_SetFailure("CAM", "retrieve", 0);
    // One pass starts with no failure set, to show that the failed start left nothing behind. The
    // other lets a single retrieval fail, which the start has to survive.
    for (const char* failure : {"", "retrieve*1"})
    {
        SCOPED_TRACE(failure);
        if (*failure)
            SimEbus_SetFailure("CAM", failure, 1);
        // The delivered count is not reset between starts, so each pass waits for three frames
        // beyond its own baseline.
        const uint64_t delivered = bench->harness().Delivered(0);
        ASSERT_TRUE(bench->harness().Start(0)) << HarnessLog::Dump();
        EXPECT_TRUE(bench->harness().WaitForDelivered(0, delivered + 3));
        EXPECT_TRUE(bench->harness().Stop(0));
    }
    bench->Close(1);
}

TEST_F(PleoraStreaming, RetrievalsThatFailAtOnceAreReportedOnceAndSlowedDown)
{
    ASSERT_TRUE(Open("", CameraTable("", "Mono8", 64, 48, 200)));
    ASSERT_TRUE(bench->harness().Prepare(0, 16, 4096, 1, &prepared, CaptureHarness::RETURN_AT_ONCE));
    ASSERT_TRUE(bench->harness().Start(0));
    ASSERT_TRUE(bench->harness().WaitForDelivered(0, 1));
    // Set after a frame has been delivered, so the failures reach the running receive loop and not
    // the check made at the start.
    SimEbus_SetFailure("CAM", "retrieve", 1);
    const uint64_t before = SimEbus_RetrieveCalls("CAM");
    const auto since = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        acqtest::Eventually([&] { return SimEbus_RetrieveCalls("CAM") - before >= 10; }, std::chrono::seconds(5)));
    // The calls are read before the clock, so time passing between the two reads can only loosen
    // the limit.
    const uint64_t calls = SimEbus_RetrieveCalls("CAM") - before;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
    // A late thread makes fewer tries, never more: a loop without the pause makes thousands.
    EXPECT_LE(double(calls), ms / 7.5 + 2) << "about one try per 10 ms: " << calls << " in " << ms << " ms";
    // The message may come later than the tenth try, so it is awaited first; the exact count after
    // it then shows that it was not repeated.
    EXPECT_TRUE(acqtest::Eventually(
        [] { return HarnessLog::Count("Camera 1: Stream retrieval keeps failing (a)", LOG_LEVEL_ERROR) >= 1; },
        std::chrono::seconds(2)));
    EXPECT_EQ(HarnessLog::Count("Camera 1: Stream retrieval keeps failing (a)", LOG_LEVEL_ERROR), 1u);
    SimEbus_SetFailure("CAM", "retrieve", 0);
    EXPECT_TRUE(bench->harness().WaitForDelivered(0, 3)) << "frames flow again once the stream recovers";
    EXPECT_TRUE(bench->harness().Stop(0));
    bench->Close(1);
}

}  // namespace
