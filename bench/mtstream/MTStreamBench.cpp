// Frames per second through an MTStream whose plugin stage does nothing, at 1 to 16 workers
// (g_uiCPUCount = 16), with in-order delivery and beside the same pool with ordering bypassed. The
// ratio is the cost of ordering; the deepest reorder queue shows how far outputs overtook each other.
// More workers than processors oversubscribe the machine: the ratio is what counts there.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "Node/Globals.h"
#include "Node/Streamer/MTStream.h"
#include "tests/Node/Streamer/CallerThreadStream.h"

namespace {

constexpr uint32_t kFrames = 200000;
constexpr uint32_t kQueueDepth = 64;
constexpr uint32_t kRepeats = 5;
constexpr int kOutputBytes = 64;

class NoOpStream final : public CallerThreadStream
{
public:
    int GetOutputSize() override { return kOutputBytes; }
    int Process(FRAME_DESC* in, FRAME_DESC* out) override
    {
        out->frameNumber = in->frameNumber;
        out->frameSize = kOutputBytes;
        return 1;
    }
};

Stream* CreateNoOpStream()
{
    return new NoOpStream();
}

struct Run
{
    MTStream* stream = nullptr;
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> released{0};
};

void OnOutput(void* context, FRAME_DESC* output)
{
    Run* run = static_cast<Run*>(context);
    run->delivered.fetch_add(1, std::memory_order_relaxed);
    run->stream->ReleaseOutput(output);
}

void OnInputRelease(void* context, FRAME_DESC*)
{
    static_cast<Run*>(context)->released.fetch_add(1, std::memory_order_release);
}

struct Result
{
    double framesPerSecond;
    uint32_t deepestReorder;
};

Result Measure(uint32_t workers, bool ordered)
{
    IMAGE_FORMAT format{};
    CAMERA_STREAM_PARAMETERS params{};
    Run run;
    MTStream stream(&CreateNoOpStream);
    run.stream = &stream;
    stream.BypassOrderingForBenchmark(!ordered);
    MT_STREAM_CONFIGURATION c{};
    c.Format = &format;
    c.Parameters = &params;
    c.InputRelease = &OnInputRelease;
    c.InputReleaseContext = &run;
    c.OutputDelivery = &OnOutput;
    c.OutputDeliveryContext = &run;
    c.QueueDepth = kQueueDepth;
    c.OutputBuffers = workers * 2;
    c.Workers = workers;
    if (!stream.Init(&c))
        return {0.0, 0};
    // Each input is reused only after its release: more descriptors than can be in flight.
    std::vector<FRAME_DESC> inputs(kQueueDepth + workers + 1);
    uint8_t byte = 0;
    for (FRAME_DESC& input : inputs)
    {
        input.data = &byte;
        input.frameSize = 1;
    }
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t n = 0; n < kFrames; ++n)
    {
        while (n - run.released.load(std::memory_order_acquire) >= inputs.size())
            std::this_thread::yield();
        FRAME_DESC& input = inputs[n % inputs.size()];
        input.frameNumber = n;
        stream.Process(&input, nullptr);
    }
    while (run.delivered.load() < kFrames || run.released.load() < kFrames)
        std::this_thread::yield();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Result result{kFrames / seconds, stream.DeepestReorderQueue()};
    stream.DeInit();
    return result;
}

// Ordered and unordered runs alternate, so that a change in the machine's load meets both.
void Best(uint32_t workers, Result* ordered, Result* unordered)
{
    *ordered = *unordered = Result{0.0, 0};
    for (uint32_t i = 0; i < kRepeats; ++i)
    {
        for (bool inOrder : {true, false})
        {
            const Result r = Measure(workers, inOrder);
            Result& best = inOrder ? *ordered : *unordered;
            best.framesPerSecond = std::max(best.framesPerSecond, r.framesPerSecond);
            best.deepestReorder = std::max(best.deepestReorder, r.deepestReorder);
        }
    }
}

}  // namespace

int main()
{
    g_uiCPUCount = 16;
    std::printf("MTStream, no-op stage, %u frames, queue %u, outputs 2 x workers, best of %u\n", kFrames, kQueueDepth,
                kRepeats);
    std::printf("%8s %16s %16s %8s %16s\n", "workers", "ordered fps", "unordered fps", "ratio", "deepest reorder");
    for (uint32_t workers : {1u, 2u, 4u, 8u, 16u})
    {
        Result ordered, unordered;
        Best(workers, &ordered, &unordered);
        std::printf("%8u %16.0f %16.0f %8.3f %16u\n", workers, ordered.framesPerSecond, unordered.framesPerSecond,
                    unordered.framesPerSecond > 0 ? ordered.framesPerSecond / unordered.framesPerSecond : 0.0,
                    ordered.deepestReorder);
    }
    std::printf("target: ordered / unordered >= 0.95 at 8 workers\n");
    return 0;
}
