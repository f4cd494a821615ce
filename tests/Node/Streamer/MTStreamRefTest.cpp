// MTStream driving the camera stream plugin libstream_ref: delivery order under random processing
// times, synchronous and self-threaded modes, timing, and shutdown of a self-threaded stream.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "Node/Globals.h"
#include "Node/Streamer/MTStream.h"
#include "StreamerTestSupport.h"
#include "TestSupport.h"

namespace streamertest
{
namespace
{

constexpr uint32_t kWidth = 32;
constexpr uint32_t kHeight = 8;

// Shared setup for the tests below: the loaded plugin, a log capture and a small mono picture
// format. Each test builds its own MTStream as a local, so the stream is destroyed before these
// members, the plugin among them.
class MTStreamRef : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_plugin.Loaded()) << "libstream_ref.so is not built next to the tests";
        // Both counts are process-wide and tests overwrite them (the self-threaded test stores 0
        // GPUs), so they are put back in TearDown for the tests that follow.
        m_savedCpuCount = g_uiCPUCount;
        m_savedGpuCount = g_uiGPUCount.load();
        // A fixed count keeps the results from depending on the machine the tests run on.
        g_uiCPUCount = 16;
    }
    void TearDown() override
    {
        g_uiCPUCount = m_savedCpuCount;
        g_uiGPUCount.store(m_savedGpuCount);
    }

    // Tests start from this neutral set and change only the hook they need.
    REF_STREAM_TEST_HOOKS Hooks() const { return RefPlugin::NoHooks(); }

    RefPlugin m_plugin;
    LogCapture m_log;
    IMAGE_FORMAT m_format = MonoFormat(kWidth, kHeight);
    // Built from m_format, so it has to stay declared after it: members are initialised in
    // declaration order.
    CAMERA_STREAM_PARAMETERS m_params = ScaledParams(m_format, 1);
    uint32_t m_savedCpuCount = 0;
    uint32_t m_savedGpuCount = 0;
};

// Submits `numbers` in order through a stream with `workers` workers and random processing times;
// the outputs must come out in the same order and every input come back once.
void ExpectAcceptanceOrder(const RefPlugin& plugin, const std::vector<uint64_t>& numbers, uint32_t workers)
{
    REF_STREAM_TEST_HOOKS hooks = RefPlugin::NoHooks();
    // Random delays let a later frame finish before an earlier one when there are several workers,
    // which is what puts the ordering to the test.
    hooks.MaxDelayMicroseconds = 100;
    plugin.SetHooks(hooks);
    IMAGE_FORMAT format = MonoFormat(kWidth, kHeight);
    CAMERA_STREAM_PARAMETERS params = ScaledParams(format, 1);
    StreamSink sink;
    constexpr uint32_t kQueue = 32;
    MT_STREAM_CONFIGURATION c = sink.Configuration(&format, &params, workers, kQueue, workers + 4);
    MTStream stream(plugin.Factory());
    sink.Attach(&stream);
    ASSERT_TRUE(stream.Init(&c));
    ASSERT_EQ(c.Workers, workers);
    // Enough buffers for a full queue, one frame in each worker and 16 more: 52 with 4 workers.
    InputFrames frames(kQueue + workers + 16, FrameBytes(format));
    // The index i goes along as the submission number, apart from the frame number, so releases
    // can be matched to inputs even when frame numbers are not ascending.
    for (size_t i = 0; i < numbers.size(); ++i)
        ASSERT_TRUE(stream.Process(frames.Next(numbers[i], static_cast<int64_t>(i)), nullptr));
    // Outputs and inputs come back separately, so both are awaited before DeInit; the order check
    // then covers normal running and not what a shutdown flushes.
    ASSERT_TRUE(sink.WaitForOutputs(numbers.size(), 120s));
    ASSERT_TRUE(sink.WaitForReleases(numbers.size(), 120s));
    stream.DeInit();
    EXPECT_EQ(sink.DeliveredNumbers(), numbers);
    const std::map<int64_t, int> releases = sink.ReleasesBySubmission();
    // The size check and the counts work together: the size shows that no input is missing, and a
    // count of 1 that none came back twice.
    EXPECT_EQ(releases.size(), numbers.size());
    for (const auto& [submission, count] : releases)
        ASSERT_EQ(count, 1) << "input " << submission;
    EXPECT_FALSE(sink.DeliveriesOverlapped());
    plugin.ClearHooks();
}

// The test parameter is the number of workers.
class MTStreamRefOrdering : public MTStreamRef, public ::testing::WithParamInterface<uint32_t>
{};

TEST_P(MTStreamRefOrdering, TenThousandFramesWithRandomDelaysComeOutInAcceptanceOrder)
{
    std::vector<uint64_t> numbers(10000);
    for (size_t i = 0; i < numbers.size(); ++i)
        numbers[i] = i;
    ExpectAcceptanceOrder(m_plugin, numbers, GetParam());
}

// One worker is the simple case, as nothing can overtake; the larger values give frames more
// chances to finish out of order.
INSTANTIATE_TEST_SUITE_P(Workers, MTStreamRefOrdering, ::testing::Values(1u, 2u, 3u, 4u, 8u, 16u));

TEST_F(MTStreamRef, FrameNumbersInDecodingOrderComeOutInAcceptanceOrder)
{
    // A group of pictures fed in decoding order: I0 P3 B1 B2, I4 P7 B5 B6, ...
    std::vector<uint64_t> numbers(4000);
    // Offsets within each group of four: i = 5 gives 4 + 3 = 7 and i = 6 gives 4 + 1 = 5. The
    // numbers thus jump back and forth, and a stream that sorted its outputs by frame number would
    // fail here.
    const uint64_t order[4] = {0, 3, 1, 2};
    for (size_t i = 0; i < numbers.size(); ++i)
        numbers[i] = i / 4 * 4 + order[i % 4];
    ExpectAcceptanceOrder(m_plugin, numbers, 4);
}

// ---- Synchronous mode -------------------------------------------------------------------------

TEST_F(MTStreamRef, SynchronousModeReturnsTheOutputAtOnceAndReusesItsFrames)
{
    StreamSink sink;
    CAMERA_STREAM_PARAMETERS params = ScaledParams(m_format, 2);
    // No workers, so Process does the work in the calling thread, and a single output frame, so
    // that a lent output is enough to exhaust the pool.
    MT_STREAM_CONFIGURATION c = sink.Configuration(&m_format, &params, 0, 1, 1, MT_STREAM_NEVER_WAIT, false);
    MTStream stream(m_plugin.Factory());
    ASSERT_TRUE(stream.Init(&c));
    EXPECT_EQ(c.Workers, 0u);
    // Init fills in the function with which a consumer gives outputs back. The test returns one
    // output through it with its context and the other through ReleaseOutput, so both ways are
    // covered.
    EXPECT_EQ(c.OutputRelease, &MTStream::_ReleaseOutput);
    EXPECT_EQ(stream.GetCurrentPerformance(), std::numeric_limits<float>::infinity()) << "no frame yet";

    InputFrames frames(2, FrameBytes(m_format), false);
    FRAME_DESC* input = frames.Next(41, 0);
    // With every input byte at 77, the mean of each 2 x 2 box is 77 too, so the expected output
    // needs no scaling code of its own.
    std::fill(input->data, input->data + input->frameSize, uint8_t(77));
    FRAME_DESC* output = nullptr;
    ASSERT_TRUE(stream.Process(input, &output));
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->frameNumber, 41u);
    // Scaling by 2 halves both sides: 16 x 4 = 64 bytes, one per pixel.
    ASSERT_EQ(output->frameSize, (kWidth / 2) * (kHeight / 2));
    for (uint32_t i = 0; i < output->frameSize; ++i)
        ASSERT_EQ(output->data[i], 77) << "box scaling of a flat picture at byte " << i;

    FRAME_DESC* second = nullptr;
    // Under MT_STREAM_NEVER_WAIT the call has to fail at once; waiting would hang the test, since
    // this same thread holds the output.
    EXPECT_FALSE(stream.Process(frames.Next(42, 1), &second)) << "the only output frame is lent";
    c.OutputRelease(c.OutputReleaseContext, output);
    ASSERT_TRUE(stream.Process(frames.Next(43, 2), &second));
    EXPECT_EQ(second->frameNumber, 43u);
    stream.ReleaseOutput(second);
    stream.WaitForIdle(0);

    const float perFrame = stream.GetCurrentPerformance();
    EXPECT_TRUE(std::isfinite(perFrame) && perFrame > 0.0f) << perFrame;
    EXPECT_EQ(stream.GetCurrentPerformance(), std::numeric_limits<float>::infinity()) << "the query empties the slots";
}

TEST_F(MTStreamRef, SynchronousFailureGivesTheOutputFrameBack)
{
    REF_STREAM_TEST_HOOKS hooks = Hooks();
    // Calls are counted from one: frame 0 succeeds, frame 1 fails and frame 2 succeeds. With only
    // one output frame in the pool, that third call can succeed only if the failed one gave its
    // frame back.
    hooks.FailEveryNth = 2;
    m_plugin.SetHooks(hooks);
    StreamSink sink;
    MT_STREAM_CONFIGURATION c = sink.Configuration(&m_format, &m_params, 0, 1, 1, MT_STREAM_NEVER_WAIT, false);
    MTStream stream(m_plugin.Factory());
    ASSERT_TRUE(stream.Init(&c));
    InputFrames frames(1, FrameBytes(m_format), false);
    FRAME_DESC* output = nullptr;
    ASSERT_TRUE(stream.Process(frames.Next(0, 0), &output));
    stream.ReleaseOutput(output);
    output = nullptr;
    EXPECT_FALSE(stream.Process(frames.Next(1, 1), &output)) << "the second Process fails";
    EXPECT_EQ(output, nullptr);
    ASSERT_TRUE(stream.Process(frames.Next(2, 2), &output)) << "the failed frame's output went back to the pool";
    stream.ReleaseOutput(output);
    EXPECT_EQ(m_log.Count("CameraStream 7: Error processing"), 1u);
}

// ---- Self-threaded mode -----------------------------------------------------------------------

TEST_F(MTStreamRef, SelfThreadedStreamForwardsInputsAndPassesOutputsOn)
{
    REF_STREAM_TEST_HOOKS hooks = Hooks();
    hooks.ForceSelfThreaded = 1;
    m_plugin.SetHooks(hooks);
    g_uiGPUCount.store(0);  // the estimate must not divide by it
    StreamSink sink;
    // Asks for 4 workers on purpose: Init has to bring the number down to 1 when the stream
    // threads itself.
    MT_STREAM_CONFIGURATION c = sink.Configuration(&m_format, &m_params, 4, 8, 4);
    MTStream stream(m_plugin.Factory());
    sink.Attach(&stream);
    ASSERT_TRUE(stream.Init(&c));
    EXPECT_NE(c.Flags & MT_STREAM_SELF_THREADED, 0u);
    EXPECT_EQ(c.Workers, 1u);
    ASSERT_TRUE(stream.IsSelfThreaded());

    // More buffers than the 30 frames submitted, so no buffer has to be used twice.
    InputFrames frames(40, FrameBytes(m_format));
    constexpr size_t kFrames = 30;
    for (uint64_t n = 0; n < kFrames; ++n)
        ASSERT_TRUE(stream.Process(frames.Next(n, static_cast<int64_t>(n)), nullptr));
    FRAME_DESC endOfStream;
    EXPECT_TRUE(stream.Process(&endOfStream, nullptr));
    // Idle is awaited before the performance query below, so that the timing covers finished work.
    stream.WaitForIdle(0);
    ASSERT_TRUE(sink.WaitForOutputs(kFrames));
    ASSERT_TRUE(sink.WaitForReleases(kFrames));
    std::vector<uint64_t> expected(kFrames);
    for (uint64_t n = 0; n < kFrames; ++n)
        expected[n] = n;
    EXPECT_EQ(sink.DeliveredNumbers(), expected);
    for (const auto& [submission, count] : sink.ReleasesBySubmission())
        EXPECT_EQ(count, 1) << "input " << submission;

    const float perFrame = stream.GetCurrentPerformance();
    EXPECT_TRUE(std::isfinite(perFrame) && perFrame > 0.0f)
        << "timing windows closed; GPU count 0 taken as 1: " << perFrame;
    EXPECT_EQ(stream.GetCurrentPerformance(), std::numeric_limits<float>::infinity());
    stream.DeInit();
    // Process was called 31 times, 30 frames and the mark, but only the 30 frames may be released.
    EXPECT_EQ(sink.Releases(), kFrames) << "the end-of-stream mark is not a frame to give back";
}

TEST_F(MTStreamRef, H264EncodingTimesWholeGroupsOfPictures)
{
    StreamSink sink;
    IMAGE_FORMAT format = MonoFormat(64, 64);
    CAMERA_STREAM_PARAMETERS params = ScaledParams(format, 1, STREAM_OUTPUT_H264);
    MT_STREAM_CONFIGURATION c = sink.Configuration(&format, &params, 2, 8, 4);
    MTStream stream(m_plugin.Factory());
    sink.Attach(&stream);
    ASSERT_TRUE(stream.Init(&c));
    ASSERT_TRUE(stream.IsSelfThreaded()) << "the encoder threads itself";
    // Init writes the plugin's period back into the caller's parameters, so params has to stay
    // alive and is read only after Init.
    EXPECT_EQ(params.Compression.KeyFramePeriod, 10) << "the plugin's group of pictures";

    InputFrames frames(24, FrameBytes(format));
    // Twenty frames at a period of 10 make two whole groups of pictures, so the timing has
    // complete groups to measure.
    for (uint64_t n = 0; n < 20; ++n)
        ASSERT_TRUE(stream.Process(frames.Next(n, static_cast<int64_t>(n)), nullptr));
    FRAME_DESC endOfStream;
    EXPECT_TRUE(stream.Process(&endOfStream, nullptr));
    stream.WaitForIdle(0);
    ASSERT_TRUE(sink.WaitForOutputs(20));
    // Encoded sizes depend on the encoder, so only empty outputs are ruled out.
    for (uint32_t size : sink.DeliveredSizes())
        EXPECT_GT(size, 0u);
    const float perFrame = stream.GetCurrentPerformance();
    EXPECT_TRUE(std::isfinite(perFrame) && perFrame > 0.0f) << perFrame;
    stream.DeInit();
}

TEST_F(MTStreamRef, SelfThreadedDeInitGivesUpOnAConsumerThatKeepsItsOutputs)
{
    REF_STREAM_TEST_HOOKS hooks = Hooks();
    hooks.ForceSelfThreaded = 1;
    m_plugin.SetHooks(hooks);
    // This sink keeps the outputs it receives and does not release them, which starves the plugin
    // of output frames.
    StreamSink keeping(true);
    MT_STREAM_CONFIGURATION c = keeping.Configuration(&m_format, &m_params, 1, 8, 2);
    MTStream stream(m_plugin.Factory());
    keeping.Attach(&stream);
    ASSERT_TRUE(stream.Init(&c));
    ASSERT_TRUE(stream.IsSelfThreaded());
    // Two outputs reach the consumer and stay there; the plugin waits for a third with one frame in
    // hand and eight queued.
    InputFrames frames(12, FrameBytes(m_format));
    // Eleven is the exact fill: 2 outputs kept, 1 frame in hand and 8 in the queue.
    for (uint64_t n = 0; n < 11; ++n)
        ASSERT_TRUE(stream.Process(frames.Next(n, static_cast<int64_t>(n)), nullptr));
    // DeInit must start only once the consumer holds both output frames; otherwise the stream
    // could still be making progress.
    ASSERT_TRUE(keeping.WaitForOutputs(2));

    const auto start = std::chrono::steady_clock::now();
    stream.DeInit();
    // The bound is the stall limit plus a margin for slow machines; a DeInit that waited for the
    // kept outputs would never return.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(MTStream::DeInitStallMilliseconds) + acqtest::Scaled(3s));
    EXPECT_TRUE(m_log.Contains("CameraStream 7: Not idle after")) << m_log.Dump();
    // The plugin keeps the buffers of outputs that were never given back (a late release must touch
    // valid memory); they stay reachable from here.
    static auto* neverGivenBack = new std::vector<FRAME_DESC*>;  // not destroyed before the leak check
    for (FRAME_DESC* output : keeping.TakeKept())
        neverGivenBack->push_back(output);
    const std::map<int64_t, int> releases = keeping.ReleasesBySubmission();
    EXPECT_EQ(releases.size(), 11u) << "every input comes back, processed or not";
    for (const auto& [submission, count] : releases)
        EXPECT_EQ(count, 1) << "input " << submission;
}

TEST_F(MTStreamRef, DeInitWaitsForAStreamThatStillMakesProgress)
{
    REF_STREAM_TEST_HOOKS hooks = Hooks();
    // At up to 4 ms a frame, 256 frames on 2 workers take at most about half a second of delay, so
    // DeInit finds plenty of work still queued.
    hooks.MaxDelayMicroseconds = 4000;
    m_plugin.SetHooks(hooks);
    StreamSink sink;
    MT_STREAM_CONFIGURATION c = sink.Configuration(&m_format, &m_params, 2, 256, 2);
    MTStream stream(m_plugin.Factory());
    sink.Attach(&stream);
    ASSERT_TRUE(stream.Init(&c));
    InputFrames frames(300, FrameBytes(m_format));
    // The queue holds 256, so all frames fit however slowly the workers run. DeInit follows with
    // no wait in between, which leaves it to drain the queue itself.
    for (uint64_t n = 0; n < 256; ++n)
        ASSERT_TRUE(stream.Process(frames.Next(n, static_cast<int64_t>(n)), nullptr));
    stream.DeInit();
    EXPECT_EQ(sink.DeliveredNumbers().size(), 256u) << "nothing queued is dropped while the stream progresses";
    // The counterpart of the test above: DeInit gives up on a stream that stands still, not on one
    // that is merely slow.
    EXPECT_FALSE(m_log.Contains("Not idle after"));
}

}  // namespace
}  // namespace streamertest
