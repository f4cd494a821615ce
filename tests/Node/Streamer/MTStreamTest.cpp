// MTStream with a scripted plugin stream: the edge cases of initialisation, ordering, failures,
// refusals and shutdown.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "../NodeTestSupport.h"
#include "FakeStream.h"
#include "Node/Globals.h"
#include "Node/Streamer/MTStream.h"
#include "StreamerTestSupport.h"

namespace streamertest
{
namespace
{

// Looked for in the captured log by the cases whose Init must be refused, including a second Init
// on a stream that already runs.
constexpr char kInvalidInit[] = "MTStream: Invalid parameters in initialization";
// Counted rather than merely looked for: eleven failing frames in two runs must give two of these
// lines.
constexpr char kProcessingError[] = "CameraStream 7: Error processing";

// The members are public because the lambdas of the edge-case table and ExpectInit work on the
// fixture from outside the class.
class MTStreamFake : public ::testing::Test
{
public:
    void SetUp() override
    {
        // Init limits the worker count by this global, so a fixed 16 gives a test the workers it
        // asks for on a small machine too. The old value is put back because the global outlives
        // the test.
        m_savedCpuCount = g_uiCPUCount;
        g_uiCPUCount = 16;
    }
    void TearDown() override
    {
        // The stream goes first, while the script, log, sink and frames it works with still exist.
        m_stream.reset();
        g_uiCPUCount = m_savedCpuCount;
    }

    // A new stream with the fake plugin, initialised with `c`; the result of Init.
    bool Start(MT_STREAM_CONFIGURATION* c)
    {
        m_stream = std::make_unique<MTStream>(&CreateFakeStream);
        // The sink has to know its stream before Init, so that it is ready when the first output
        // arrives.
        m_sink.Attach(m_stream.get());
        return m_stream->Init(c);
    }
    bool StartWorkers(uint32_t workers, uint32_t queueDepth, uint32_t outputs, uint32_t flags = 0)
    {
        // The configuration is kept in a member because Init writes to it: tests read back the
        // workers, callbacks and flags that were really used.
        m_config = m_sink.Configuration(&m_format, &m_params, workers, queueDepth, outputs, flags);
        return Start(&m_config);
    }
    // A stream whose outputs go to a consumer of the test's own.
    bool StartWorkersFor(StreamSink& sink, uint32_t workers, uint32_t queueDepth, uint32_t outputs)
    {
        // A sink local to a test is destroyed before TearDown resets the stream, so such a test
        // must call DeInit itself while its sink is still alive.
        m_config = sink.Configuration(&m_format, &m_params, workers, queueDepth, outputs);
        m_stream = std::make_unique<MTStream>(&CreateFakeStream);
        sink.Attach(m_stream.get());
        return m_stream->Init(&m_config);
    }
    bool Submit(uint64_t frameNumber)
    {
        // The counter rises for refused frames too and is separate from the frame number, which
        // may repeat or fall. Releases can thus be matched to one submission: after accepted
        // submissions 0 and 1, a refused third one is number 2 and must not show up among the
        // releases.
        return m_stream->Process(m_frames.Next(frameNumber, static_cast<int64_t>(m_submissions++)), nullptr);
    }

    IMAGE_FORMAT m_format = MonoFormat(64, 16);
    // Built from m_format, so it has to stay declared after it.
    CAMERA_STREAM_PARAMETERS m_params = ScaledParams(m_format, 1);
    MT_STREAM_CONFIGURATION m_config{};
    FakeScript m_script;
    LogCapture m_log;
    StreamSink m_sink;
    // The size agrees with FrameBytes for the 64 x 16 picture of 8 bits: (64 * 16 * 8 + 7) / 8 =
    // 1024 bytes.
    InputFrames m_frames{64, 64 * 16};
    std::unique_ptr<MTStream> m_stream;
    uint64_t m_submissions = 0;
    uint32_t m_savedCpuCount = 0;
};

// ---- The edge cases, one table --------------------------------------------------------------

struct EdgeCase
{
    // Becomes part of the test's name, so it must be unique in the table and consist of letters,
    // digits and underscores.
    const char* name;
    // Gets the fixture as an argument because the table is built before any fixture exists. A
    // failed ASSERT inside leaves just this function, so nothing that depends on it may follow the
    // call.
    std::function<void(MTStreamFake&)> run;
};

// Adding the parameter interface to the plain fixture lets TEST_F and TEST_P tests share the same
// set-up.
class MTStreamEdgeCase : public MTStreamFake, public ::testing::WithParamInterface<EdgeCase>
{};

// Init with `cpus` processors: the result and, when it succeeded, the worker count and capacity.
void ExpectInit(MTStreamFake& f, uint32_t cpus, uint32_t workers, uint32_t depth, uint32_t outputs, bool succeeds,
                uint32_t expectedWorkers = 0, uint32_t expectedCapacity = 0)
{
    MTStreamFake& t = f;
    // Must be set before StartWorkers, since Init reads it; TearDown restores the real count.
    g_uiCPUCount = cpus;
    EXPECT_EQ(t.StartWorkers(workers, depth, outputs), succeeds);
    if (succeeds)
    {
        EXPECT_EQ(t.m_config.Workers, expectedWorkers) << "the worker count used is written back";
        EXPECT_EQ(t.m_stream->WorkerCount(), expectedWorkers);
        EXPECT_EQ(t.m_stream->QueueCapacity(), expectedCapacity);
        // After a successful Init the caller's structure carries the stream's own callbacks and
        // the stream as release context. A further Init therefore needs a freshly built
        // configuration, as the case that initialises twice does.
        EXPECT_EQ(t.m_config.OutputDelivery, &MTStream::_DeliverOutput);
        EXPECT_EQ(t.m_config.OutputRelease, &MTStream::_ReleaseOutput);
        EXPECT_EQ(t.m_config.OutputReleaseContext, t.m_stream.get());
        EXPECT_EQ(t.m_config.Flags & MT_STREAM_SELF_THREADED, 0u);
    }
    else
    {
        EXPECT_TRUE(t.m_log.Contains(kInvalidInit)) << t.m_log.Dump();
        EXPECT_FALSE(t.m_stream->IsReady());
    }
}

// The worker count is the smallest of the request, the processors and 16: 40 asked on 8 processors
// gives 8, 40 on 64 gives 16, 3 on 8 stays 3. A depth of 5000 is cut to 1024, while a depth or an
// output count below the workers (2 against 3) is refused rather than raised.
const EdgeCase kEdgeCases[] = {
    {"FortyWorkersOnEightProcessorsGetEight", [](MTStreamFake& f) { ExpectInit(f, 8, 40, 64, 64, true, 8, 64); }},
    {"ThreeWorkersOnEightProcessorsGetThree", [](MTStreamFake& f) { ExpectInit(f, 8, 3, 8, 3, true, 3, 8); }},
    {"NeverMoreThanSixteenWorkers", [](MTStreamFake& f) { ExpectInit(f, 64, 40, 64, 64, true, 16, 64); }},
    {"QueueDepthCappedAt1024", [](MTStreamFake& f) { ExpectInit(f, 8, 2, 5000, 2, true, 2, 1024); }},
    {"QueueDepthBelowWorkersRefused", [](MTStreamFake& f) { ExpectInit(f, 8, 3, 2, 3, false); }},
    {"OutputsBelowWorkersRefused", [](MTStreamFake& f) { ExpectInit(f, 8, 3, 3, 2, false); }},
    {"SynchronousModeWithInputReleaseRefused", [](MTStreamFake& f) { ExpectInit(f, 8, 0, 4, 2, false); }},
    {"WorkersWithoutOutputDeliveryRefused",
     [](MTStreamFake& f) {
         MTStreamFake& t = f;
         IMAGE_FORMAT format = MonoFormat(64, 16);
         CAMERA_STREAM_PARAMETERS params = ScaledParams(format, 1);
         t.m_config = t.m_sink.Configuration(&format, &params, 2, 4, 2);
         t.m_config.OutputDelivery = nullptr;
         EXPECT_FALSE(t.Start(&t.m_config));
         EXPECT_TRUE(t.m_log.Contains(kInvalidInit));
     }},
    {"InitialisedTwiceRefused",
     [](MTStreamFake& f) {
         MTStreamFake& t = f;
         ASSERT_TRUE(t.StartWorkers(2, 4, 2));
         // Takes the same format and parameters as the running stream, so that the repeated call
         // is the sole reason for the refusal.
         MT_STREAM_CONFIGURATION again = t.m_sink.Configuration(t.m_config.Format, t.m_config.Parameters, 2, 4, 2);
         EXPECT_FALSE(t.m_stream->Init(&again));
         EXPECT_TRUE(t.m_log.Contains(kInvalidInit));
         EXPECT_TRUE(t.m_stream->IsReady()) << "the running stream is left alone";
     }},
    {"ThreeWorkersFinishing7Then5Then6DeliverIn5_6_7Order",
     [](MTStreamFake& f) {
         MTStreamFake& t = f;
         // Set before any frame is submitted; a worker could otherwise finish one of them before
         // it is held.
         t.m_script.HoldFrames({5, 6, 7});
         ASSERT_TRUE(t.StartWorkers(3, 3, 3));
         for (uint64_t n : {5, 6, 7})
             ASSERT_TRUE(t.Submit(n));
         ASSERT_TRUE(t.m_script.WaitForHeld(3)) << "each worker holds one frame";
         t.m_script.Open(7);
         // The result of the wait is not used: the exact check on the next line fails if the time
         // ran out, and also if more than one output was parked.
         nodetest::WaitUntil([&] { return t.m_stream->DeepestReorderQueue() >= 1; }, 5s);
         EXPECT_EQ(t.m_stream->DeepestReorderQueue(), 1u) << "7 waits for its turn";
         EXPECT_TRUE(t.m_sink.DeliveredNumbers().empty());
         t.m_script.Open(5);
         ASSERT_TRUE(t.m_sink.WaitForOutputs(1));
         // Opening 6 releases two outputs, 6 itself and the parked 7, which is why the count
         // awaited goes from 1 straight to 3.
         t.m_script.Open(6);
         ASSERT_TRUE(t.m_sink.WaitForOutputs(3));
         EXPECT_EQ(t.m_sink.DeliveredNumbers(), (std::vector<uint64_t>{5, 6, 7}));
         EXPECT_TRUE(t.m_sink.WaitForReleases(3));
     }},
    {"SlowFirstFrameWithOutputsBeyondWorkersPlusQueueKeepsOrder",
     [](MTStreamFake& f) {
         // Two workers and a queue of two, but eight outputs: seven finished outputs wait behind
         // frame 0, more than workers + queue.
         MTStreamFake& t = f;
         t.m_script.HoldFrames({0});
         ASSERT_TRUE(t.StartWorkers(2, 2, 8));
         // None of the ten submissions blocks for good: frame 0 is held in one worker, 1 to 7 are
         // finished by the other, and 8 and 9 fit in the queue of two.
         for (uint64_t n = 0; n < 10; ++n)
             ASSERT_TRUE(t.Submit(n));
         // Seven is the most that can pile up here, because frame 0 occupies one of the eight
         // outputs and frame 8 finds none free.
         nodetest::WaitUntil([&] { return t.m_stream->DeepestReorderQueue() >= 7; }, 5s);
         EXPECT_EQ(t.m_stream->DeepestReorderQueue(), 7u);
         t.m_script.Open(0);
         ASSERT_TRUE(t.m_sink.WaitForOutputs(10));
         EXPECT_EQ(t.m_sink.DeliveredNumbers(), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
     }},
    {"OneWorkerDeliversEachOutputBeforeItReleasesItsInput",
     [](MTStreamFake& f) {
         // Playback waits for its decoder by the inputs' releases and then reads the outputs.
         MTStreamFake& t = f;
         ASSERT_TRUE(t.StartWorkers(1, 8, 2));
         for (uint64_t n = 0; n < 40; ++n)
             ASSERT_TRUE(t.Submit(n));
         // Waits for the releases alone, as playback does. Waiting for the outputs as well would
         // hide an input released too early.
         ASSERT_TRUE(t.m_sink.WaitForReleases(40));
         EXPECT_EQ(t.m_sink.ReleasesAheadOfOutputs(), 0u);
     }},
    {"FrameNumbersThatDoNotRiseKeepAcceptanceOrder",
     [](MTStreamFake& f) {
         MTStreamFake& t = f;
         // Holding the first frame lets the other three workers finish later ones before it, so
         // the order has to be restored.
         t.m_script.HoldFrames({9});
         ASSERT_TRUE(t.StartWorkers(4, 8, 4));
         // The duplicate 3 and the falling numbers show that the order comes from acceptance:
         // sorting by frame number would deliver 0 first and 9 last.
         const std::vector<uint64_t> numbers{9, 3, 3, 1, 0, 2};
         for (uint64_t n : numbers)
             ASSERT_TRUE(t.Submit(n));
         ASSERT_TRUE(t.m_script.WaitForHeld(1));
         t.m_script.Open(9);
         ASSERT_TRUE(t.m_sink.WaitForOutputs(numbers.size()));
         EXPECT_EQ(t.m_sink.DeliveredNumbers(), numbers);
     }},
    {"FailingProcessDeliversEmptyOutputInTurnAndLogsOncePerRun",
     [](MTStreamFake& f) {
         MTStreamFake& t = f;
         // Frames 1 to 10 and 12 fail, 0 and 11 succeed. The success of 11 ends the first run, so
         // one line is logged for frame 1 and another for frame 12. A single worker keeps the runs
         // in this sequence.
         std::set<uint64_t> failing{12};
         for (uint64_t n = 1; n <= 10; ++n)
             failing.insert(n);
         t.m_script.FailFrames(failing);
         ASSERT_TRUE(t.StartWorkers(1, 16, 2));
         for (uint64_t n = 0; n <= 12; ++n)
             ASSERT_TRUE(t.Submit(n));
         ASSERT_TRUE(t.m_sink.WaitForOutputs(13));
         ASSERT_TRUE(t.m_sink.WaitForReleases(13));
         std::vector<uint64_t> expected(13);
         for (uint64_t n = 0; n <= 12; ++n)
             expected[n] = n;
         EXPECT_EQ(t.m_sink.DeliveredNumbers(), expected);
         const std::vector<uint32_t> sizes = t.m_sink.DeliveredSizes();
         // A failed frame still gets its place in the order, with size 0; a processed one carries
         // the 8 bytes of the fake plugin.
         for (uint64_t n = 0; n <= 12; ++n)
             EXPECT_EQ(sizes[n], failing.count(n) ? 0u : 8u) << "frame " << n;
         EXPECT_EQ(t.m_log.Count(kProcessingError), 2u) << "ten failures in a row, a success, one more failure\n"
                                                        << t.m_log.Dump();
     }},
    {"NeverWaitRefusesAtOnceWhenTheQueueIsFull",
     [](MTStreamFake& f) {
         MTStreamFake& t = f;
         t.m_script.HoldFrames({0});
         ASSERT_TRUE(t.StartWorkers(1, 1, 1, MT_STREAM_NEVER_WAIT));
         ASSERT_TRUE(t.Submit(0));
         // Frame 0 must have left the queue for the worker first. Otherwise it could still fill
         // the single place and frame 1 would be refused instead of frame 2.
         ASSERT_TRUE(t.m_script.WaitForHeld(1));
         ASSERT_TRUE(t.Submit(1)) << "room for one in the queue";
         EXPECT_FALSE(t.Submit(2));
         t.m_script.Open(0);
         ASSERT_TRUE(t.m_sink.WaitForOutputs(2));
         ASSERT_TRUE(t.m_sink.WaitForReleases(2));
         EXPECT_EQ(t.m_sink.ReleasesBySubmission().count(2), 0u) << "a refused frame stays the caller's";
     }},
    {"NeverWaitForQueueRoomRefusesAtOnceWhenTheQueueIsFull",
     [](MTStreamFake& f) {
         MTStreamFake& t = f;
         t.m_script.HoldFrames({0});
         ASSERT_TRUE(t.StartWorkers(1, 1, 1, MT_STREAM_NEVER_WAIT_FOR_QUEUE));
         ASSERT_TRUE(t.Submit(0));
         ASSERT_TRUE(t.m_script.WaitForHeld(1));
         ASSERT_TRUE(t.Submit(1));
         EXPECT_FALSE(t.Submit(2));
         t.m_script.Open(0);
         ASSERT_TRUE(t.m_sink.WaitForOutputs(2));
     }},
    {"InputWithoutDataIsAcceptedAndReachesNoPlugin",
     [](MTStreamFake& f) {
         MTStreamFake& t = f;
         ASSERT_TRUE(t.StartWorkers(2, 4, 2));
         FRAME_DESC endOfStream;
         EXPECT_TRUE(t.m_stream->Process(&endOfStream, nullptr));
         // Gives a worker time to pick the frame up if it had been queued by mistake; without the
         // wait the zero counts below could pass too early.
         t.m_stream->WaitForIdle(1);
         EXPECT_EQ(t.m_script.ProcessCalls(), 0u);
         EXPECT_EQ(t.m_sink.Releases(), 0u);
     }},
    {"OutputPlaceInWorkerModeIsACallerError",
     [](MTStreamFake& f) {
         MTStreamFake& t = f;
         ASSERT_TRUE(t.StartWorkers(2, 4, 2));
         InputFrames frames(1, 64 * 16, false);
         FRAME_DESC* output = nullptr;
         // Asking for the output in the call itself belongs to synchronous use; with workers the
         // result comes through the delivery callback.
         EXPECT_FALSE(t.m_stream->Process(frames.Next(0, 0), &output));
         EXPECT_TRUE(t.m_log.Contains(
             "CameraStream: Invalid input parameters (bSyncMode / pOutputFrameDesc / pfnInputBufferRelease)"));
     }},
    {"ProcessRefusedBeforeInitAndAfterDeInit",
     [](MTStreamFake& f) {
         MTStreamFake& t = f;
         // Created by hand and without Init, since the Start helpers would initialise it.
         t.m_stream = std::make_unique<MTStream>(&CreateFakeStream);
         EXPECT_FALSE(t.Submit(0));
         t.m_stream.reset();
         ASSERT_TRUE(t.StartWorkers(2, 4, 2));
         t.m_stream->DeInit();
         EXPECT_FALSE(t.Submit(1));
         EXPECT_EQ(t.m_script.ProcessCalls(), 0u);
     }},
    {"DecodingH264ToRawSelfThreadedGetsTheOutputCountAsGroupOfPictures",
     [](MTStreamFake& f) {
         MTStreamFake& t = f;
         // Set before Start, because the stream asks the plugin about its threading during Init.
         t.m_script.selfThreaded = true;
         IMAGE_FORMAT format = MonoFormat(64, 16);
         format.Compression = STREAM_OUTPUT_H264;
         CAMERA_STREAM_PARAMETERS params = ScaledParams(format, 1);
         t.m_config = t.m_sink.Configuration(&format, &params, 4, 8, 6);
         ASSERT_TRUE(t.Start(&t.m_config));
         EXPECT_EQ(t.m_script.GroupOfPicturesSeenAtInit(), 6);
         EXPECT_NE(t.m_config.Flags & MT_STREAM_SELF_THREADED, 0u);
         // Four workers were asked for, but a plugin with threads of its own is fed by one. The
         // count and the flag are both written back.
         EXPECT_EQ(t.m_config.Workers, 1u);
         EXPECT_TRUE(t.m_stream->IsSelfThreaded());
     }},
    {"SelfThreadedPluginWithoutOutputDeliveryRefused",
     [](MTStreamFake& f) {
         MTStreamFake& t = f;
         t.m_script.selfThreaded = true;
         IMAGE_FORMAT format = MonoFormat(64, 16);
         CAMERA_STREAM_PARAMETERS params = ScaledParams(format, 1);
         // No workers are asked for, unlike in the earlier case without delivery: a self-threaded
         // plugin hands out its outputs from its own threads and needs the callback just the same.
         t.m_config = t.m_sink.Configuration(&format, &params, 0, 4, 2, 0, false);
         t.m_config.OutputDelivery = nullptr;
         EXPECT_FALSE(t.Start(&t.m_config));
         EXPECT_TRUE(t.m_log.Contains(kInvalidInit));
     }},
};

TEST_P(MTStreamEdgeCase, Behaves)
{
    GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(Table, MTStreamEdgeCase, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

// ---- Set-up of the plugin streams -------------------------------------------------------------

TEST_F(MTStreamFake, PluginStreamsAreSetUpAtOnceAndOneThatFailsUndoesTheOthers)
{
    struct Case
    {
        // Counted from 1, so 1, 3 and 6 cover the first, a middle and the last of the six set-ups.
        size_t refusedCall;  // 0: none
        bool succeeds;
    };
    for (const Case c : {Case{0, true}, Case{1, false}, Case{3, false}, Case{6, false}})
    {
        SCOPED_TRACE(c.refusedCall);
        FakeScript script;  // the current script from here on, with fresh records
        // Equals the number of workers: set-ups run one after another could never reach six at
        // once.
        script.meetAtInit = 6;
        script.refuseInitCall = c.refusedCall;
        EXPECT_EQ(StartWorkers(6, 12, 6), c.succeeds);
        EXPECT_EQ(script.MostInitsAtOnce(), 6u) << "the six streams' set-ups overlap";
        // A refusal does not stop the other five, which are already under way; they succeed and
        // then have to be undone.
        EXPECT_EQ(script.InitsSucceeded(), c.succeeds ? 6u : 5u);
        if (c.succeeds)
        {
            ASSERT_TRUE(Submit(0));
            ASSERT_TRUE(m_sink.WaitForOutputs(1));
        }
        // The stream must go before the script, which lives for one round. The refused plugin
        // stream is not taken down, so the DeInit calls equal the successful Inits: 6 or 5.
        m_stream.reset();
        EXPECT_EQ(script.DeInitCalls(), script.InitsSucceeded()) << "every stream set up is taken down once";
    }
}

// ---- Shutdown ---------------------------------------------------------------------------------

TEST_F(MTStreamFake, DeInitReturnsEveryQueuedInputAndGivesUpOnAConsumerThatKeepsItsOutputs)
{
    // This sink keeps both outputs of the stream, so the workers run dry after frames 0 and 1 and
    // the other 16 inputs stay unprocessed.
    StreamSink keeping(true);
    ASSERT_TRUE(StartWorkersFor(keeping, 2, 16, 2));
    for (uint64_t n = 0; n < 18; ++n)
        ASSERT_TRUE(m_stream->Process(m_frames.Next(n, static_cast<int64_t>(n)), nullptr));
    ASSERT_TRUE(keeping.WaitForOutputs(2));

    const auto start = std::chrono::steady_clock::now();
    m_stream->DeInit();
    const auto took = std::chrono::steady_clock::now() - start;
    // The bound is the stall limit plus an allowance for slow machines, since DeInit must not wait
    // on for outputs that never return.
    EXPECT_LT(took, std::chrono::milliseconds(MTStream::DeInitStallMilliseconds) + acqtest::Scaled(3s));
    EXPECT_TRUE(m_log.Contains("CameraStream 7: Not idle after")) << m_log.Dump();
    const std::map<int64_t, int> releases = keeping.ReleasesBySubmission();
    ASSERT_EQ(releases.size(), 18u) << "2 processed and 16 queued inputs all come back";
    for (const auto& [submission, count] : releases)
        EXPECT_EQ(count, 1) << "input " << submission;
    EXPECT_EQ(keeping.DeliveredNumbers(), (std::vector<uint64_t>{0, 1}));
}

// An owner that gives up (a cancelled benchmark) has the queued inputs back unprocessed and stops
// waiting for idle when it asks; the frames in work finish, and the stream goes on as before.
TEST_F(MTStreamFake, QueuedInputsDroppedUnprocessedAndAWaitForIdleGivenUp)
{
    ASSERT_TRUE(StartWorkers(2, 16, 2));
    m_script.HoldFrames({0, 1});
    for (uint64_t n = 0; n < 10; ++n)
        ASSERT_TRUE(Submit(n));
    ASSERT_TRUE(m_script.WaitForHeld(2));

    // Already true before the call, so the wait has to end with false although two frames are
    // still in work.
    const std::atomic<bool> giveUp{true};
    EXPECT_FALSE(m_stream->WaitForIdle(1, &giveUp));
    // Ten were submitted and two are held in the workers, which leaves 8 to drop.
    EXPECT_EQ(m_stream->DropQueuedInputs(), 8u);
    EXPECT_EQ(m_sink.ReleasesBySubmission().size(), 8u) << "the queued inputs at once";
    m_script.Open(0);
    m_script.Open(1);
    EXPECT_TRUE(m_stream->WaitForIdle(1));
    EXPECT_EQ(m_script.ProcessCalls(), 2u);

    ASSERT_TRUE(Submit(10));
    ASSERT_TRUE(Submit(11));
    EXPECT_TRUE(m_stream->WaitForIdle(1));
    // Frames 2 to 9 were dropped after they had been accepted, so their places in the order must
    // be given up as well. Otherwise 10 and 11 would wait for them for ever.
    EXPECT_EQ(m_sink.DeliveredNumbers(), (std::vector<uint64_t>{0, 1, 10, 11}));
    const std::map<int64_t, int> releases = m_sink.ReleasesBySubmission();
    ASSERT_EQ(releases.size(), 12u);
    for (const auto& [submission, count] : releases)
        EXPECT_EQ(count, 1) << "input " << submission;
    m_stream->DeInit();
}

// A consumer still reading an output when the stream stops (a send to a slow client): DeInit gives
// up on it, yet its buffer stays readable until it comes back, and goes then.
TEST_F(MTStreamFake, AnOutputStillHeldAtDeInitKeepsItsBufferUntilGivenBack)
{
    StreamSink keeping(true);
    ASSERT_TRUE(StartWorkersFor(keeping, 2, 4, 3));
    // The count belongs to the class, not to this stream, and an earlier test may have left a kept
    // pool behind; the checks therefore compare with this starting value.
    const size_t keptBefore = MTStream::KeptPools();
    for (uint64_t n = 40; n < 42; ++n)
        ASSERT_TRUE(m_stream->Process(m_frames.Next(n, static_cast<int64_t>(n)), nullptr));
    ASSERT_TRUE(keeping.WaitForOutputs(2));
    std::vector<FRAME_DESC*> held = keeping.TakeKept();
    ASSERT_EQ(held.size(), 2u);
    // One of the two outputs goes back in time, so DeInit must report exactly one as missing.
    m_stream->ReleaseOutput(held[0]);

    m_stream->DeInit();
    EXPECT_TRUE(
        m_log.Contains("CameraStream 7: 1 outputs not given back at the end of the stream; their buffers are kept"))
        << m_log.Dump();
    EXPECT_EQ(MTStream::KeptPools(), keptBefore + 1);
    uint64_t number = 0;
    // The output starts with its frame number. Delivery is in order, so held[1] is frame 41, and
    // its bytes must still be intact after DeInit.
    std::memcpy(&number, held[1]->data, sizeof(number));  // what the send goes on reading
    EXPECT_EQ(number, 41u);

    // The stream object still has to recognise its output after DeInit, and to free the pool with
    // it.
    m_stream->ReleaseOutput(held[1]);
    EXPECT_EQ(MTStream::KeptPools(), keptBefore) << "the kept pool goes with its last output";
    EXPECT_FALSE(m_log.Contains("Released output is not one of the stream's output frames")) << m_log.Dump();
    m_stream.reset();
    EXPECT_EQ(MTStream::KeptPools(), keptBefore);
}

TEST_F(MTStreamFake, DeInitRacingSubmissionsReleasesEveryAcceptedInputOnce)
{
    // A submitter that keeps going while the stream is de-initialised: every input that Process
    // accepted comes back exactly once, none after DeInit returned.
    for (int round = 0; round < 20; ++round)
    {
        StreamSink sink;
        IMAGE_FORMAT format = MonoFormat(64, 16);
        CAMERA_STREAM_PARAMETERS params = ScaledParams(format, 1);
        // Never waiting keeps the submitter from blocking on a full queue; refused frames are
        // simply not counted as accepted.
        MT_STREAM_CONFIGURATION c = sink.Configuration(&format, &params, 3, 8, 4, MT_STREAM_NEVER_WAIT);
        MTStream stream(&CreateFakeStream);
        sink.Attach(&stream);
        ASSERT_TRUE(stream.Init(&c));
        std::vector<uint8_t> data(64 * 16, 1);
        // One descriptor for each submission, allocated up front, so that addresses stay valid
        // while workers use them and a double release can be traced to its input.
        std::vector<FRAME_DESC> frames(4000);
        std::atomic<size_t> accepted{0};
        std::atomic<bool> started{false};
        std::thread submitter([&] {
            for (size_t i = 0; i < frames.size(); ++i)
            {
                frames[i].data = data.data();
                frames[i].frameSize = static_cast<uint32_t>(data.size());
                frames[i].frameNumber = i;
                frames[i].pluginHandle2 = static_cast<int64_t>(i);
                // Added before Process, because an accepted frame can be released on another
                // thread before the call returns.
                frames[i].AddHolders(FRAME_HOLDER_COMPRESSION);
                if (stream.Process(&frames[i], nullptr))
                    accepted.fetch_add(1);
                // Set after the first Process call, whatever its result, so that DeInit begins
                // while the loop is still submitting.
                started.store(true);
            }
        });
        while (!started.load())
            std::this_thread::yield();
        stream.DeInit();
        // Read while the submitter may still be running; the comparison after the join reveals a
        // release that came later.
        const size_t releasedAtDeInit = sink.Releases();
        submitter.join();
        EXPECT_EQ(sink.Releases(), releasedAtDeInit) << "nothing comes back after DeInit";
        EXPECT_EQ(sink.Releases(), accepted.load());
        for (const auto& [submission, count] : sink.ReleasesBySubmission())
            ASSERT_EQ(count, 1) << "input " << submission << " in round " << round;
    }
}

// ---- A self-threaded encoder's flush ---------------------------------------------------------

// A self-threaded plugin stream that copies each picture in and hands its input back at once, as an
// encoder does, and gives out every picture it holds only after the end-of-stream mark: one output
// every `interval`, from a thread of its own (or never, for an encoder that stands still).
struct FlushPlan
{
    std::chrono::milliseconds interval{0};
    bool standsStill = false;
};
// A global, because the stream creates its plugin through a function without arguments. It must be
// set before the stream is started.
FlushPlan g_flushPlan;

class FlushingEncoder final : public Stream
{
public:
    bool IsSelfThreaded(IMAGE_FORMAT*, CAMERA_STREAM_PARAMETERS*) override { return true; }
    bool Init(MT_STREAM_CONFIGURATION* c) override
    {
        // Copied because the callbacks are needed later, from Process and from the flush thread.
        m_config = *c;
        for (FRAME_DESC& output : m_outputs)
        {
            output.data = m_bytes.data();
            m_free.push_back(&output);
        }
        return true;
    }
    void DeInit() override
    {
        {
            // The flag changes under the mutex so that a waiting thread cannot miss it between its
            // check and its sleep. The join comes after the lock is gone, since Flush needs the
            // mutex to leave its wait.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_flush.joinable())
            m_flush.join();
    }
    int CheckParameters(CAMERA_STREAM_PARAMETERS*) override { return 0; }
    bool SetParameters(CAMERA_STREAM_PARAMETERS*) override { return true; }
    int GetOutputSize() override { return static_cast<int>(m_bytes.size()); }
    int Process(FRAME_DESC* in, FRAME_DESC*) override
    {
        if (!in->data)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set before the thread starts, so that WaitForIdle cannot see an idle encoder between
            // the mark and the first output. A second mark must not follow, as the thread is
            // joined just in DeInit.
            m_flushing = true;
            m_flush = std::thread([this] { Flush(); });
            return STREAM_PROCESS_DONE;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The number is noted before the input is released; afterwards the frame belongs to
            // its owner again.
            m_held.push_back(in->frameNumber);
        }
        m_config.InputRelease(m_config.InputReleaseContext, in);
        return STREAM_PROCESS_DONE;
    }
    void WaitForIdle(unsigned) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Pictures held before the end mark do not count as work. Once the flush has begun, idle
        // means that it has ended and both outputs are back.
        m_changed.wait(lock, [this] { return m_stop || (!m_flushing && m_free.size() == m_outputs.size()); });
    }
    void ReleaseOutput(FRAME_DESC* out) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_free.push_back(out);
        m_changed.notify_all();
    }

private:
    void Flush()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The mutex is dropped during each delivery, so no picture may be added to m_held once the
        // flush runs: that could invalidate the iteration.
        for (const uint64_t number : m_held)
        {
            if (g_flushPlan.standsStill)
                m_changed.wait(lock, [this] { return m_stop; });
            else
                m_changed.wait_for(lock, g_flushPlan.interval, [this] { return m_stop; });
            m_changed.wait(lock, [this] { return m_stop || !m_free.empty(); });
            if (m_stop)
                return;
            FRAME_DESC* output = m_free.back();
            m_free.pop_back();
            output->frameNumber = number;
            output->frameSize = output->paddedFrameSize = 8;
            // The consumer may return the output from within the delivery, and ReleaseOutput takes
            // this same mutex; keeping it locked would deadlock.
            lock.unlock();
            m_config.OutputDelivery(m_config.OutputDeliveryContext, output);
            lock.lock();
        }
        m_held.clear();
        m_flushing = false;
        m_changed.notify_all();
    }

    MT_STREAM_CONFIGURATION m_config{};
    std::array<uint8_t, 8> m_bytes{};
    // Two outputs for the four pictures of the test, so the flush depends on the consumer giving
    // them back. Both share m_bytes, as the test looks at frame numbers and not at content.
    std::array<FRAME_DESC, 2> m_outputs{};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<FRAME_DESC*> m_free;
    std::vector<uint64_t> m_held;
    bool m_flushing = false;
    bool m_stop = false;
    std::thread m_flush;
};

Stream* CreateFlushingEncoder()
{
    return new FlushingEncoder;
}

// DeInit waits for an encoder's flush as long as outputs keep coming, however long the whole flush
// takes (the consumer gives each output back at once: only the deliveries show the progress), and
// gives up on one that stands still.
TEST_F(MTStreamFake, DeInitWaitsForAFlushThatDeliversAndGivesUpOnOneThatStandsStill)
{
    struct Case
    {
        const char* title;
        FlushPlan plan;
        std::vector<uint64_t> delivered;
    };
    // Four pictures 700 ms apart: the whole flush takes longer than the stall limit, no gap does.
    static_assert(4 * 700 > MTStream::DeInitStallMilliseconds && 700 * 2 < MTStream::DeInitStallMilliseconds);
    // The stall limit lies between 1400 and 2800 ms, so a single gap of 700 ms stays well below
    // it. The interval of the second case has no effect, as that flush waits for the stop alone.
    const Case cases[] = {
        {"a flush that delivers every 700 ms", {std::chrono::milliseconds(700), false}, {0, 1, 2, 3}},
        {"a flush that stands still", {std::chrono::milliseconds(0), true}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        g_flushPlan = c.plan;
        // The log spans both cases, and the first one checks that a message is absent.
        m_log.Clear();
        StreamSink sink;
        m_config = sink.Configuration(&m_format, &m_params, 1, 4, 2);
        m_stream = std::make_unique<MTStream>(&CreateFlushingEncoder);
        sink.Attach(m_stream.get());
        ASSERT_TRUE(m_stream->Init(&m_config));
        ASSERT_TRUE(m_stream->IsSelfThreaded());
        for (uint64_t n = 0; n < 4; ++n)
            ASSERT_TRUE(Submit(n));
        ASSERT_TRUE(sink.WaitForReleases(4)) << "the encoder hands every input back at once";
        FRAME_DESC endOfStream{};
        ASSERT_TRUE(m_stream->Process(&endOfStream, nullptr));

        const auto start = std::chrono::steady_clock::now();
        m_stream->DeInit();
        const auto took = std::chrono::steady_clock::now() - start;
        // The standing encoder is stopped before its first output, so nothing at all may be
        // delivered.
        EXPECT_EQ(sink.DeliveredNumbers(), c.delivered);
        EXPECT_EQ(m_log.Contains("CameraStream 7: Not idle after"), c.plan.standsStill) << m_log.Dump();
        if (c.plan.standsStill)
        {
            // Both counts are zero because the four pictures are inside the encoder: the stream
            // has to notice the stall from the plugin not becoming idle.
            EXPECT_TRUE(m_log.Contains("(0 inputs queued, 0 outputs not given back)")) << m_log.Dump();
            EXPECT_LT(took, std::chrono::milliseconds(MTStream::DeInitStallMilliseconds) + acqtest::Scaled(3s));
        }
        // Destroyed within the round, before the sink it delivers to.
        m_stream.reset();
    }
}

}  // namespace
}  // namespace streamertest
