// Cost of in-order delivery in MTStream: the same pool of workers with outputs delivered in input
// order and with ordering bypassed (outputs delivered as they finish), in alternated pairs whose
// order flips every pair, reported as medians beside the machine's load.
//
// 1. Realistic work: every frame is a 1920 x 1080 picture JPEG-encoded by libjpeg-turbo (quality
//    90, a camera-like picture), the stream configured as a camera's compression stream (queue 64,
//    32 outputs). Goal: ordered >= 0.95 x unordered at 8 workers.
// 2. Empty work: the plugin stage does nothing, so the figure is what ordering itself costs per
//    frame (ordered minus unordered microseconds per frame of the whole stream).
// Beside the rates, the processor time per frame of the stream's own threads (the workers and the
// deliveries they run; the submitting thread left out): workers spin a little before they sleep, and
// spinning that a rate does not show would be taken from the capture threads. Goal: ordered within
// 10 % of unordered at the largest worker count with realistic work.
//
// Usage: mtstream_bench [pairs (>= 1, default 9)] [largest worker count (default 8)]
//                       [output frames (default 32, as a camera's compression stream)]
// Run it on a quiet machine (uptime); the load is printed before and after every table.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "Node/Globals.h"
#include "bench/BenchFigures.h"
#include "Node/Streamer/MTStream.h"
#include "tests/Node/Streamer/CallerThreadStream.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kPictures = 8;  // distinct input pictures, cycled
constexpr int kJpegQuality = 90;
constexpr uint32_t kQueueDepth = 64;
constexpr uint32_t kDefaultOutputs = 32;  // as a camera's compression stream
uint32_t g_outputs = kDefaultOutputs;
constexpr uint32_t kJpegFramesPerWorker = 64;
constexpr uint32_t kEmptyFrames = 200000;
constexpr double kGoal = 0.95;
constexpr double kCpuGoal = 1.10;

double CpuSeconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// ---- Work -----------------------------------------------------------------------------------

std::vector<std::vector<uint8_t>> g_pictures;

// A ramp with a moving bright disc and sensor-like noise of about one grey level.
void MakePictures()
{
    uint32_t noise = 12345;
    g_pictures.assign(kPictures, std::vector<uint8_t>(size_t(kWidth) * kHeight));
    for (uint32_t p = 0; p < kPictures; ++p)
    {
        const int cx = int(200 + 180 * p), cy = int(540), r = 150;
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x)
            {
                noise = noise * 1664525u + 1013904223u;
                const int dx = int(x) - cx, dy = int(y) - cy;
                int value = int((x + y) * 200 / (kWidth + kHeight)) + int(noise >> 30) - 1;
                if (dx * dx + dy * dy < r * r)
                    value += 40;
                g_pictures[p][size_t(y) * kWidth + x] = uint8_t(std::clamp(value, 0, 255));
            }
    }
}

class JpegStream final : public CallerThreadStream
{
public:
    int GetOutputSize() override { return int(kWidth * kHeight); }
    int Process(FRAME_DESC* in, FRAME_DESC* out) override
    {
        jpeg_compress_struct info;
        jpeg_error_mgr error;
        info.err = jpeg_std_error(&error);
        jpeg_create_compress(&info);
        unsigned char* buffer = out->data;
        unsigned long size = kWidth * kHeight;
        jpeg_mem_dest(&info, &buffer, &size);
        info.image_width = kWidth;
        info.image_height = kHeight;
        info.input_components = 1;
        info.in_color_space = JCS_GRAYSCALE;
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, kJpegQuality, TRUE);
        jpeg_start_compress(&info, TRUE);
        while (info.next_scanline < info.image_height)
        {
            JSAMPROW row = in->data + size_t(info.next_scanline) * kWidth;
            jpeg_write_scanlines(&info, &row, 1);
        }
        jpeg_finish_compress(&info);
        jpeg_destroy_compress(&info);
        // A grey 1080p JPEG is far smaller than the buffer; a larger one went to a block of
        // libjpeg's own, which is not kept.
        out->frameSize = buffer == out->data ? uint32_t(size) : 0;
        if (buffer != out->data)
            std::free(buffer);
        out->frameNumber = in->frameNumber;
        return 1;
    }
};

class EmptyStream final : public CallerThreadStream
{
public:
    int GetOutputSize() override { return 64; }
    int Process(FRAME_DESC* in, FRAME_DESC* out) override
    {
        out->frameNumber = in->frameNumber;
        out->frameSize = 64;
        return 1;
    }
};

Stream* CreateJpegStream()
{
    return new JpegStream();
}
Stream* CreateEmptyStream()
{
    return new EmptyStream();
}

// ---- One run --------------------------------------------------------------------------------

struct Run
{
    MTStream* stream = nullptr;
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> released{0};
    // Input descriptors and whether each is in the stream (set by the submitter, cleared on release).
    std::vector<FRAME_DESC> inputs;
    std::unique_ptr<std::atomic<bool>[]> busy;
    std::atomic<bool> outOfOrder{false};
    uint64_t expected = 0;  // next frame number, written by the (serialised) delivery only
};

void OnOutput(void* context, FRAME_DESC* output)
{
    Run* run = static_cast<Run*>(context);
    if (output->frameNumber != run->expected)
        run->outOfOrder.store(true, std::memory_order_relaxed);
    run->expected = output->frameNumber + 1;
    run->delivered.fetch_add(1, std::memory_order_relaxed);
    run->stream->ReleaseOutput(output);
}

void OnInputRelease(void* context, FRAME_DESC* input)
{
    Run* run = static_cast<Run*>(context);
    run->busy[input - run->inputs.data()].store(false, std::memory_order_release);
    run->released.fetch_add(1, std::memory_order_relaxed);
}

struct Result
{
    double framesPerSecond = 0.0;
    double cpuMicrosPerFrame = 0.0;  // of the stream's threads
    bool inOrder = true;
};

// Frames through one stream, from the first submission to the last delivery.
Result Measure(CREATE_STREAM_FN factory, uint32_t workers, uint64_t frames, bool ordered)
{
    IMAGE_FORMAT format{};
    CAMERA_STREAM_PARAMETERS params{};
    Run run;
    MTStream stream(factory);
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
    c.OutputBuffers = std::max(g_outputs, workers);
    c.Workers = workers;
    // The process's processor time counts the workers also after they are joined; the submitting
    // thread's own is taken off.
    const double processCpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double submitterCpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    if (!stream.Init(&c))
        return {};
    // A descriptor is reused only after its release: more of them than can be in flight.
    const size_t count = kQueueDepth + c.OutputBuffers + workers + 1;
    run.inputs.resize(count);
    run.busy = std::make_unique<std::atomic<bool>[]>(count);
    for (size_t i = 0; i < count; ++i)
    {
        run.inputs[i].data = g_pictures[i % kPictures].data();
        run.inputs[i].frameSize = kWidth * kHeight;
    }
    const Clock::time_point start = Clock::now();
    size_t i = 0;
    for (uint64_t n = 0; n < frames; ++n)
    {
        // The next free descriptor: inputs come back in the order they finish, not in turn.
        for (size_t looked = 0; run.busy[i].load(std::memory_order_acquire); i = (i + 1) % count)
            if (++looked % count == 0)
                std::this_thread::yield();
        run.busy[i].store(true, std::memory_order_relaxed);
        run.inputs[i].frameNumber = n;
        stream.Process(&run.inputs[i], nullptr);
        i = (i + 1) % count;
    }
    while (run.delivered.load() < frames || run.released.load() < frames)
        std::this_thread::yield();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stream.DeInit();
    const double streamCpu =
        (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processCpu) - (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - submitterCpu);
    return {double(frames) / seconds, streamCpu * 1e6 / double(frames), !run.outOfOrder.load()};
}

// ---- Pairs and medians ----------------------------------------------------------------------

struct Pairs
{
    double ordered;  // median frames per second
    double unordered;
    double ratio;            // median of the per-pair ratios ordered / unordered
    double lowest, highest;  // of the per-pair ratios
    double costMicros;       // median of the per-pair differences of microseconds per frame
    double orderedCpu;       // median processor microseconds per frame of the stream's threads
    double unorderedCpu;
    double cpuRatio;  // median of the per-pair ratios of processor time per frame ordered / unordered
    bool inOrder;
};

// Ordered and unordered alternate, the first of a pair flipping every pair, so that a change in
// the machine's load meets both alike.
Pairs MeasurePairs(CREATE_STREAM_FN factory, uint32_t workers, uint64_t frames, uint32_t pairs)
{
    std::vector<double> ordered, unordered, ratios, costs, orderedCpu, unorderedCpu, cpuRatios;
    bool inOrder = true;
    for (uint32_t i = 0; i < pairs; ++i)
    {
        Result o, u;
        if (i % 2 == 0)
        {
            o = Measure(factory, workers, frames, true);
            u = Measure(factory, workers, frames, false);
        }
        else
        {
            u = Measure(factory, workers, frames, false);
            o = Measure(factory, workers, frames, true);
        }
        inOrder = inOrder && o.inOrder;
        ordered.push_back(o.framesPerSecond);
        unordered.push_back(u.framesPerSecond);
        ratios.push_back(u.framesPerSecond > 0 ? o.framesPerSecond / u.framesPerSecond : 0.0);
        if (o.framesPerSecond > 0 && u.framesPerSecond > 0)
            costs.push_back(1e6 / o.framesPerSecond - 1e6 / u.framesPerSecond);
        orderedCpu.push_back(o.cpuMicrosPerFrame);
        unorderedCpu.push_back(u.cpuMicrosPerFrame);
        cpuRatios.push_back(u.cpuMicrosPerFrame > 0 ? o.cpuMicrosPerFrame / u.cpuMicrosPerFrame : 0.0);
    }
    return {bench::Median(ordered),
            bench::Median(unordered),
            bench::Median(ratios),
            *std::min_element(ratios.begin(), ratios.end()),
            *std::max_element(ratios.begin(), ratios.end()),
            bench::Median(costs),
            bench::Median(orderedCpu),
            bench::Median(unorderedCpu),
            bench::Median(cpuRatios),
            inOrder};
}

std::vector<uint32_t> WorkerCounts(uint32_t largest)
{
    std::vector<uint32_t> counts;
    for (uint32_t w = 1; w < largest; w *= 2)
        counts.push_back(w);
    counts.push_back(largest);
    return counts;
}

}  // namespace

int main(int argc, char** argv)
{
    const uint32_t pairs = argc > 1 ? uint32_t(std::max(1, std::atoi(argv[1]))) : 9;
    const uint32_t largest = argc > 2 ? uint32_t(std::clamp(std::atoi(argv[2]), 1, int(MTStream::MaxWorkers))) : 8;
    g_outputs = argc > 3 ? uint32_t(std::clamp(std::atoi(argv[3]), 1, 1024)) : kDefaultOutputs;
    const uint32_t processors = std::thread::hardware_concurrency();
    g_uiCPUCount = std::max(processors, largest);
    MakePictures();

    std::printf("MTStream ordered vs unordered delivery: medians of %u alternated pairs (order flipped each pair)\n",
                pairs);
    std::printf("processors %u; queue %u, outputs %u (at least the worker count)\n\n", processors, kQueueDepth,
                g_outputs);

    std::printf("1. Realistic work: 1920 x 1080 grey JPEG encode (quality %d), %u frames per worker per run\n",
                kJpegQuality, kJpegFramesPerWorker);
    std::printf("   load before: %.2f\n", bench::Load());
    std::printf("%8s %14s %14s %14s %14s %12s %12s %10s %8s\n", "workers", "ordered fps", "unordered fps",
                "ordered/unord", "pairs' range", "ord cpu us", "unord cpu us", "cpu o/u", "order");
    double goalRatio = 0.0;
    double cpuRatio = 0.0;
    for (uint32_t workers : WorkerCounts(largest))
    {
        const Pairs p = MeasurePairs(&CreateJpegStream, workers, uint64_t(kJpegFramesPerWorker) * workers, pairs);
        std::printf("%8u %14.1f %14.1f %14.3f   %5.3f-%5.3f %12.1f %12.1f %10.3f %8s\n", workers, p.ordered,
                    p.unordered, p.ratio, p.lowest, p.highest, p.orderedCpu, p.unorderedCpu, p.cpuRatio,
                    p.inOrder ? "kept" : "BROKEN");
        if (workers == largest)
        {
            goalRatio = p.ratio;
            cpuRatio = p.cpuRatio;
        }
    }
    std::printf("   load after:  %.2f\n", bench::Load());
    std::printf("   goal: ordered >= %.2f x unordered at %u workers; measured %.3f (%s)\n", kGoal, largest, goalRatio,
                goalRatio >= kGoal ? "met" : "NOT met");
    std::printf("   goal: processor time per frame ordered <= %.2f x unordered at %u workers; measured %.3f (%s)\n\n",
                kCpuGoal, largest, cpuRatio, cpuRatio > 0 && cpuRatio <= kCpuGoal ? "met" : "NOT met");

    std::printf("2. Empty work: %u frames per run; the cost of ordering per frame of the whole stream\n", kEmptyFrames);
    std::printf("   load before: %.2f\n", bench::Load());
    std::printf("%8s %14s %14s %14s %14s %16s %12s %12s %10s %8s\n", "workers", "ordered fps", "unordered fps",
                "ordered/unord", "pairs' range", "ordering us/frm", "ord cpu us", "unord cpu us", "cpu o/u", "order");
    for (uint32_t workers : WorkerCounts(largest))
    {
        const Pairs p = MeasurePairs(&CreateEmptyStream, workers, kEmptyFrames, pairs);
        std::printf("%8u %14.0f %14.0f %14.3f   %5.3f-%5.3f %16.3f %12.3f %12.3f %10.3f %8s\n", workers, p.ordered,
                    p.unordered, p.ratio, p.lowest, p.highest, p.costMicros, p.orderedCpu, p.unorderedCpu, p.cpuRatio,
                    p.inOrder ? "kept" : "BROKEN");
    }
    std::printf("   load after:  %.2f\n", bench::Load());
    return 0;
}
