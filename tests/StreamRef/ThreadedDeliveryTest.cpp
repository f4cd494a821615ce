// Self-threaded delivery under load: consumers that keep outputs and give them back from other
// threads, random per-frame delays, a full queue with the never-wait flag, and parameter changes
// while worker threads process. Meant to run under ThreadSanitizer and AddressSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>

#include "PixelFormat.h"
#include "StreamRefTestSupport.h"

namespace
{

using namespace streamtest;
using Bytes = std::vector<uint8_t>;

class ThreadedDelivery : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(plugin.Load()) << plugin.library.Error(); }
    StreamLibrary plugin;
};

// Outputs are kept by the consumer and handed back later from another thread; the stream waits
// for free outputs and every input comes back exactly once.
TEST_F(ThreadedDelivery, ConsumerOnAnotherThreadThrottlesTheStream)
{
    REF_STREAM_TEST_HOOKS hooks = NoHooks();
    hooks.ForceSelfThreaded = 1;
    hooks.MaxDelayMicroseconds = 300;
    ASSERT_TRUE(plugin.SetHooks(hooks));
    const IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_BAYER_RG, 12, 12, 64, 32);
    CAMERA_STREAM_PARAMETERS params = MakeParams(format, 2);
    params.DebayerQuality = 1;
    ThreadedStream stream(plugin, format, params, 3, 0, 4);
    ASSERT_TRUE(stream.selfThreaded);
    ASSERT_TRUE(stream.initialized);
    stream.holdOutputs = true;

    std::atomic<bool> done{false};
    std::thread consumer([&] {
        while (!done.load())
        {
            stream.ReleaseHeld();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const unsigned frames = 60;
    Bytes data(64 * 32 * 12 / 8, 0x5A);
    std::vector<FRAME_DESC> inputs(frames);
    for (unsigned i = 0; i < frames; ++i)
    {
        inputs[i].data = data.data();
        inputs[i].frameSize = static_cast<uint32_t>(data.size());
        inputs[i].frameNumber = i;
        inputs[i].timestamp = 10 * i;
        ASSERT_EQ(stream.Submit(&inputs[i]), STREAM_PROCESS_DONE);
    }
    stream.WaitForIdle();
    done.store(true);
    consumer.join();
    const auto outputs = stream.Outputs();
    ASSERT_EQ(outputs.size(), frames);
    for (unsigned i = 0; i < frames; ++i)
    {
        EXPECT_EQ(outputs[i].frameNumber, i);
        EXPECT_EQ(outputs[i].timestamp, 10 * i);
        EXPECT_EQ(outputs[i].data.size(), 32u * 16 * 4);
    }
    EXPECT_EQ(stream.ReleasedInputs(), frames);
}

// With the never-wait flag a full queue refuses at once; the accepted inputs all come out encoded
// and released, whatever the timing.
TEST_F(ThreadedDelivery, NeverWaitRefusesWhenTheEncoderFallsBehind)
{
    const IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_MONO, 8, 8, 128, 96);
    ThreadedStream stream(plugin, format, MakeParams(format, 1, STREAM_OUTPUT_H264), 4, MT_STREAM_NEVER_WAIT, 2);
    ASSERT_TRUE(stream.initialized);
    stream.holdOutputs = true;  // nothing comes back until the end: the encoder stalls
    std::vector<Bytes> pictures;
    for (unsigned t = 0; t < 40; ++t)
        pictures.push_back(MovingPattern(128, 96, t));
    std::vector<FRAME_DESC> inputs(40);
    unsigned accepted = 0, refused = 0;
    for (unsigned t = 0; t < 40; ++t)
    {
        inputs[t].data = pictures[t].data();
        inputs[t].frameSize = 128 * 96;
        inputs[t].frameNumber = t;
        inputs[t].timestamp = t;
        (stream.Submit(&inputs[t]) == STREAM_PROCESS_DONE ? accepted : refused) += 1;
    }
    EXPECT_GT(refused, 0u);
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        while (!done.load())
        {
            stream.ReleaseHeld();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_EQ(stream.SubmitEnd(), STREAM_PROCESS_DONE);
    stream.WaitForIdle();
    done.store(true);
    consumer.join();
    EXPECT_EQ(stream.Outputs().size(), accepted);
    EXPECT_EQ(stream.ReleasedInputs(), accepted);
}

// Several worker threads, each with its own stream, while another thread changes the white
// balance of every stream, as the node's stream front-end may.
TEST_F(ThreadedDelivery, WorkersProcessWhileParametersChange)
{
    const IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_BAYER_GR, 8, 8, 64, 48);
    const CAMERA_STREAM_PARAMETERS params = MakeParams(format, 1);
    std::vector<std::unique_ptr<SyncStream>> streams;
    for (int i = 0; i < 4; ++i)
    {
        streams.push_back(std::make_unique<SyncStream>(plugin, format, params));
        ASSERT_TRUE(streams.back()->initialized);
    }
    std::atomic<bool> done{false};
    std::atomic<unsigned> failures{0};
    std::vector<std::thread> workers;
    for (auto& stream : streams)
        workers.emplace_back([&, s = stream.get()] {
            // Each worker has its own output buffer (the pool's); SyncStream::Run uses the stream's.
            Bytes input(64 * 48, 120), output;
            for (int frame = 0; frame < 40; ++frame)
                if (!s->Run(input, &output, frame))
                    ++failures;
        });
    std::thread changer([&] {
        CAMERA_STREAM_PARAMETERS changed = params;
        for (int round = 0; !done.load() && round < 200; ++round)
        {
            changed.ColorTemperature = 3000 + 50 * (round % 40);
            for (auto& stream : streams)
                if (stream->stream->CheckParameters(&changed) < 0 || !stream->stream->SetParameters(&changed))
                    ++failures;
            std::this_thread::yield();
        }
    });
    for (auto& worker : workers)
        worker.join();
    done.store(true);
    changer.join();
    EXPECT_EQ(failures.load(), 0u);
}

}  // namespace
