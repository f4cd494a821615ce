// Throughput of libstream_ref's stages and codecs, each beside memcpy of the same input bytes in
// the same run, the encoders with the pipeline that fast cameras record with (the processing
// benchmark's). Then the encoders at the camera rates 2, 10, 30 and 1,000 fps with the pipeline each
// rate gets: pictures held back (and how long that is at the rate) and throughput beside the
// throughput rate's pipeline, median of alternated pairs. Last the encoders on each format of colour
// beside YUV420P (the processing benchmark adds a path's time beyond YUV420P's, measured with H.264,
// to YUV420P's), median of alternated pairs. Prints MPix/s (input pixels per second, one stream).
// Usage:
//   streamref_bench [width [frames]]     (default 1024 x 1024, 16 frames per measurement)
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/CompressionPacing.h"
#include "PixelFormat.h"
#include "StreamPlugin.h"
#include "bench/BenchFigures.h"
#include "sysport/sysport.h"

namespace
{

using Clock = std::chrono::steady_clock;

struct Plugin
{
    CREATE_STREAMER_FN createStreamer = nullptr;
    DESTROY_STREAMER_FN destroyStreamer = nullptr;
    CREATE_STREAM_FN createStream = nullptr;
};

bool LoadPlugin(Plugin* plugin)
{
    const auto path = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libstream_ref.so";
    void* library = dlopen(path.c_str(), RTLD_NOW);
    if (!library)
    {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        return false;
    }
    plugin->createStreamer = reinterpret_cast<CREATE_STREAMER_FN>(dlsym(library, CREATE_STREAMER_NAME));
    plugin->destroyStreamer = reinterpret_cast<DESTROY_STREAMER_FN>(dlsym(library, DESTROY_STREAMER_NAME));
    plugin->createStream = reinterpret_cast<CREATE_STREAM_FN>(dlsym(library, CREATE_STREAM_NAME));
    return plugin->createStreamer && plugin->destroyStreamer && plugin->createStream;
}

void PrintErrors(LOG_LEVEL level, const char* format, ...)
{
    if (level < LOG_LEVEL_ERROR)
        return;
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
}

struct Row
{
    const char* stage;
    uint32_t pixelFormat;
    unsigned bits;       // bits per component
    unsigned pixelSize;  // stored bits per pixel
    unsigned scale;
    uint8_t type;
    uint32_t debayer;
    unsigned level;
};

uint64_t InputBytes(const Row& row, unsigned width)
{
    return uint64_t(width) * width * row.pixelSize / 8;
}

// Self-threaded streams: outputs are counted and handed straight back.
struct Sink
{
    Stream* stream = nullptr;
    std::atomic<uint64_t> delivered{0};
    static void Output(void* context, FRAME_DESC* frame)
    {
        Sink* sink = static_cast<Sink*>(context);
        ++sink->delivered;
        sink->stream->ReleaseOutput(frame);
    }
};

// frameRate: the camera's, from which the encoders choose their pipeline. heldPictures (self-threaded
// streams, when given): the most pictures submitted and not yet given out, each frame handled before
// the next is submitted, as at a camera's pace.
double MeasureStream(const Plugin& plugin, const Row& row, unsigned width, unsigned frames, std::vector<uint8_t>& input,
                     float frameRate = COMPRESSION_THROUGHPUT_FRAME_RATE, uint64_t* heldPictures = nullptr)
{
    IMAGE_FORMAT format{};
    format.PixelFormat = row.pixelFormat;
    format.Bits = row.bits;
    format.PixelSize = row.pixelSize;
    format.Compression = STREAM_OUTPUT_UNCOMPRESSED;
    format.Width = format.Height = width;
    format.FrameRate = frameRate;
    CAMERA_STREAM_PARAMETERS params;
    std::memset(&params, 0, sizeof(params));
    params.RegionWidth = params.RegionHeight = width;
    params.OutputWidth = params.OutputHeight = width / row.scale;
    params.Compression.Type = row.type;
    params.Compression.QualityClass = 1;
    params.Compression.Option = 8;
    params.Compression.Quality = 0.9f;
    params.Compression.Level = row.level;
    params.DebayerQuality = row.debayer;
    params.RedGain = params.BlueGain = 1.0f;

    Stream* stream = plugin.createStream();
    Sink sink{stream};
    MT_STREAM_CONFIGURATION configuration{};
    configuration.Format = &format;
    configuration.Parameters = &params;
    configuration.OutputDelivery = Sink::Output;
    configuration.OutputDeliveryContext = &sink;
    configuration.QueueDepth = heldPictures ? 1 : 4;
    configuration.OutputBuffers = 4;
    const bool threaded = stream->IsSelfThreaded(&format, &params);
    if (!stream->Init(&configuration))
    {
        delete stream;
        return -1;
    }
    std::vector<uint8_t> output(static_cast<size_t>(std::max(stream->GetOutputSize(), 1)));
    std::vector<FRAME_DESC> inputs(frames);
    FRAME_DESC out;
    out.data = output.data();
    if (!threaded)
    {
        // One frame first, so that the measurement does not include first-touch page faults.
        FRAME_DESC warmUp;
        warmUp.data = input.data();
        warmUp.frameSize = static_cast<uint32_t>(input.size());
        stream->Process(&warmUp, &out);
    }
    const Clock::time_point start = Clock::now();
    for (unsigned i = 0; i < frames; ++i)
    {
        inputs[i].data = input.data();
        inputs[i].frameSize = static_cast<uint32_t>(input.size());
        inputs[i].frameNumber = i;
        stream->Process(&inputs[i], threaded ? nullptr : &out);
        if (threaded && heldPictures)
        {
            stream->WaitForIdle(0);
            *heldPictures = std::max<uint64_t>(*heldPictures, i + 1 - sink.delivered.load());
        }
    }
    if (threaded)
    {
        FRAME_DESC end;
        stream->Process(&end, nullptr);
        stream->WaitForIdle(0);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stream->DeInit();
    delete stream;
    return 1e-6 * double(width) * width * frames / seconds;
}

double MeasureMemcpy(const std::vector<uint8_t>& input, unsigned width, unsigned frames)
{
    std::vector<uint8_t> target(input.size());
    std::memcpy(target.data(), input.data(), input.size());  // pages committed before timing
    const Clock::time_point start = Clock::now();
    for (unsigned i = 0; i < frames; ++i)
    {
        std::memcpy(target.data(), input.data(), input.size());
        asm volatile("" : : "r"(target.data()) : "memory");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return 1e-6 * double(width) * width * frames / seconds;
}

// Input bytes of a row, with a pattern that is not all alike.
std::vector<uint8_t> PatternInput(const Row& row, unsigned width)
{
    std::vector<uint8_t> input(InputBytes(row, width));
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<uint8_t>((i * 7 + i / width) & 0xFF);
    return input;
}

constexpr unsigned kPairs = 5;

// The medians of kPairs alternated pairs of `subject` and `base` measurements, the base first in
// every other pair.
template <typename Subject, typename Base>
std::pair<double, double> AlternatedMedians(const Subject& subject, const Base& base)
{
    std::vector<double> measured, baseline;
    for (unsigned pair = 0; pair < kPairs; ++pair)
    {
        const bool baseFirst = pair % 2 == 1;
        if (baseFirst)
            baseline.push_back(base());
        measured.push_back(subject());
        if (!baseFirst)
            baseline.push_back(base());
    }
    return {bench::Median(measured), bench::Median(baseline)};
}

// Each stage and codec beside memcpy of the same input.
void PrintStages(const Plugin& plugin, unsigned width, unsigned frames)
{
    const Row rows[] = {
        {"BitPacker", PIXEL_FORMAT_MONO, 10, 10, 1, 1, 0, 0},
        {"BitPacker", PIXEL_FORMAT_MONO, 12, 12, 1, 1, 0, 0},
        {"BitPacker", PIXEL_FORMAT_MONO, 16, 16, 1, 1, 0, 0},
        {"Mono scaling", PIXEL_FORMAT_MONO, 8, 8, 2, 1, 0, 0},
        {"Mono scaling", PIXEL_FORMAT_MONO, 8, 8, 4, 1, 0, 0},
        {"YUV Planing", PIXEL_FORMAT_YUV422, 8, 16, 1, 1, 0, 0},
        {"YUV Planing", PIXEL_FORMAT_YUV422, 8, 16, 2, 1, 0, 0},
        {"LQ DeBayer", PIXEL_FORMAT_BAYER_RG, 8, 8, 1, 1, 0, 0},
        {"LQ DeBayer", PIXEL_FORMAT_BAYER_RG, 8, 8, 2, 1, 0, 0},
        {"HQ DeBayer", PIXEL_FORMAT_BAYER_RG, 8, 8, 1, 1, 1, 0},
        {"JPEG", PIXEL_FORMAT_MONO, 8, 8, 1, 3, 0, 0},
        {"JPEG", PIXEL_FORMAT_RGBX, 8, 32, 1, 3, 0, 0},
        {"JPEG", PIXEL_FORMAT_YUV420P, 8, 12, 1, 3, 0, 0},
        {"H.264 Low", PIXEL_FORMAT_MONO, 8, 8, 1, 4, 0, 0},
        {"H.264 Medium", PIXEL_FORMAT_MONO, 8, 8, 1, 4, 0, 1},
        {"H.264 High", PIXEL_FORMAT_BAYER_RG, 8, 8, 1, 4, 0, 2},
        {"H.265 Low", PIXEL_FORMAT_MONO, 8, 8, 1, 5, 0, 0},
        {"H.265 Medium", PIXEL_FORMAT_MONO, 8, 8, 1, 5, 0, 1},
        {"H.265 High", PIXEL_FORMAT_BAYER_RG, 8, 8, 1, 5, 0, 2},
    };
    std::printf("%u x %u, %u frames per measurement, one stream\n", width, width, frames);
    std::printf("%-14s %-8s %5s %5s %12s %14s %10s\n", "stage", "format", "bits", "scale", "MPix/s", "memcpy MPix/s",
                "ratio");
    for (const Row& row : rows)
    {
        std::vector<uint8_t> input = PatternInput(row, width);
        const double stage = MeasureStream(plugin, row, width, frames, input);
        const double copy = MeasureMemcpy(input, width, frames);
        if (stage < 0)
            std::printf("%-14s %-8s %5u %5u %12s\n", row.stage, PixelFormatName(row.pixelFormat), row.bits, row.scale,
                        "refused");
        else
            std::printf("%-14s %-8s %5u %5u %12.1f %14.1f %10.4f\n", row.stage, PixelFormatName(row.pixelFormat),
                        row.bits, row.scale, stage, copy, stage / copy);
    }
}

// The encoders at the camera rates' pipelines, each beside the throughput rate's in the same run.
void PrintEncodersByRate(const Plugin& plugin, unsigned width, unsigned frames)
{
    constexpr float kRates[] = {2.0f, 10.0f, 30.0f, COMPRESSION_THROUGHPUT_FRAME_RATE};
    const Row encoders[] = {
        {"H.264 Medium", PIXEL_FORMAT_MONO, 8, 8, 1, STREAM_OUTPUT_H264, 0, 1},
        {"H.265 Medium", PIXEL_FORMAT_MONO, 8, 8, 1, STREAM_OUTPUT_H265, 0, 1},
    };
    const unsigned processors = OS_GetCPUCount();  // the plugin's count: the affinity mask
    std::printf("\nEncoders by camera rate, %u processors; MPix/s median of %u pairs alternated with the pipeline of "
                "%.0f fps (ratio = rate's / that)\n",
                processors, kPairs, double(COMPRESSION_THROUGHPUT_FRAME_RATE));
    std::printf("%-14s %7s %8s %3s %6s %8s %8s %10s %8s %6s\n", "stage", "fps", "pipeline", "B", "held", "held ms",
                "MPix/s", "base MPix/s", "ratio", "load");
    for (const Row& row : encoders)
    {
        std::vector<uint8_t> input = PatternInput(row, width);
        for (float rate : kRates)
        {
            const CompressionPacing pacing = GetCompressionPacing(row.type, rate, processors);
            uint64_t held = 0;
            MeasureStream(plugin, row, width, frames, input, rate, &held);
            const auto [subject, baseline] =
                AlternatedMedians([&] { return MeasureStream(plugin, row, width, frames, input, rate); },
                                  [&] { return MeasureStream(plugin, row, width, frames, input); });
            std::printf("%-14s %7.0f %8s %3u %6llu %8.0f %8.1f %10.1f %8.3f %6.2f\n", row.stage, double(rate),
                        pacing.libraryPipeline ? "library" : "picture", pacing.bFrames,
                        static_cast<unsigned long long>(held), 1000.0 * double(held) / double(rate), subject, baseline,
                        subject / baseline, bench::Load());
        }
    }
}

// The encoders on each format of colour beside YUV420P, their own input: what the conversion on the
// way costs (the processing benchmark adds it, measured with H.264, to YUV420P's time).
void PrintEncodersByFormat(const Plugin& plugin, unsigned width, unsigned frames)
{
    const Row formats[] = {
        {"H.264 Medium", PIXEL_FORMAT_RGBX, 8, 32, 1, STREAM_OUTPUT_H264, 0, 1},
        {"H.264 Medium", PIXEL_FORMAT_RGB, 8, 24, 1, STREAM_OUTPUT_H264, 0, 1},
        {"H.264 Medium", PIXEL_FORMAT_YUV422P, 8, 16, 1, STREAM_OUTPUT_H264, 0, 1},
        {"H.264 Medium", PIXEL_FORMAT_YUV444P, 8, 24, 1, STREAM_OUTPUT_H264, 0, 1},
        {"H.264 Medium", PIXEL_FORMAT_NV12, 8, 12, 1, STREAM_OUTPUT_H264, 0, 1},
        {"H.265 Medium", PIXEL_FORMAT_RGBX, 8, 32, 1, STREAM_OUTPUT_H265, 0, 1},
        {"H.265 Medium", PIXEL_FORMAT_YUV444P, 8, 24, 1, STREAM_OUTPUT_H265, 0, 1},
    };
    std::printf("\nEncoders by input format at %.0f fps; MPix/s median of %u pairs alternated with YUV420P's (ratio = "
                "format's / YUV420P's)\n",
                double(COMPRESSION_THROUGHPUT_FRAME_RATE), kPairs);
    std::printf("%-14s %-8s %8s %12s %8s %6s\n", "stage", "format", "MPix/s", "YUV420P", "ratio", "load");
    for (const Row& row : formats)
    {
        const Row yuv420{row.stage, PIXEL_FORMAT_YUV420P, 8, 12, 1, row.type, 0, row.level};
        std::vector<uint8_t> input = PatternInput(row, width), yuvInput = PatternInput(yuv420, width);
        const auto [subject, baseline] =
            AlternatedMedians([&] { return MeasureStream(plugin, row, width, frames, input); },
                              [&] { return MeasureStream(plugin, yuv420, width, frames, yuvInput); });
        std::printf("%-14s %-8s %8.1f %12.1f %8.3f %6.2f\n", row.stage, PixelFormatName(row.pixelFormat), subject,
                    baseline, subject / baseline, bench::Load());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const unsigned width = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) & ~15u : 1024;
    const unsigned frames = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 16;
    Plugin plugin;
    void* info = nullptr;
    if (width < 64 || frames == 0 || !LoadPlugin(&plugin) || !plugin.createStreamer(PrintErrors, &info))
        return 1;
    std::free(info);

    PrintStages(plugin, width, frames);
    PrintEncodersByRate(plugin, width, frames);
    PrintEncodersByFormat(plugin, width, frames);
    plugin.destroyStreamer();
    return 0;
}
