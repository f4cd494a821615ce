#include "Node/Streamer/CameraBenchmark.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <vector>

#include "CaptureDeviceType.h"
#include "Common/CompressionPacing.h"
#include "Common/PicturePattern.h"
#include "Common/Timing.h"
#include "CtrlProtocol.h"
#include "LogLib/Log.h"
#include "Node/Streamer/CompressionParameters.h"
#include "PixelFormat.h"
#include "sysport/sysport.h"

const uint32_t g_uiCameraBenchIterations = 32;

namespace
{

// A video encoder's cell is the rate a recording at that level must keep for as long as it lasts: of
// this many measurements the slowest is kept (one alone varies with the machine by some per cent,
// which a recording at exactly that rate loses as a growing backlog).
constexpr uint32_t kEncoderMeasurements = 2;
constexpr CAMERA_BENCHMARK_SETTINGS kDefaultSettings{2048, g_uiCameraBenchIterations, 256ull << 20,
                                                     kEncoderMeasurements};
constexpr char kSettingsVariable[] = "ACQ_STREAM_BENCH";
constexpr uint32_t kSideStep = 32;  // the largest scale (16) still leaves an even output
constexpr uint64_t kMebibyte = 1ull << 20;
constexpr unsigned long kPageBytes = 4096;
constexpr uint32_t kMaxRetries = 4;
constexpr uint32_t kLevelBasedFlag = 2;  // flags bit 1: measured once per quality level
constexpr uint32_t kQualityLevels = 3;
constexpr uint32_t kEveryQuality = ~0u;
constexpr uint32_t kMaxStageFormats = 10;
static_assert(PerformanceTable::ColourPathCount + 2 <= kMaxStageFormats);
constexpr uint32_t kMeasurementTextBytes = 256;
constexpr uint32_t kMaxPoolFrames = 1024;  // reduced frame sizes would otherwise make huge pools
constexpr const char* kQualityNames[kQualityLevels] = {"Low", "Medium", "High"};
// Rates at which an encoder codes one picture at a time (GetCompressionPacing): libx264 with its
// B-frames from 8 fps on, and without any below 4 fps; libx265 without.
constexpr float kOneAtATimeWithBFramesRate = 16.0f;
constexpr float kOneAtATimeRate = 1.0f;

// Twice the bits per pixel of `format` at `bits` per component (4:2:0 and 4:1:1 have 1.5 per component).
uint32_t DoubledBitsPerPixel(uint32_t format, uint32_t bits)
{
    switch (format)
    {
    case PIXEL_FORMAT_YUV422:
    case PIXEL_FORMAT_YUV422_R:
    case PIXEL_FORMAT_YUV422P: return 4 * bits;
    case PIXEL_FORMAT_RGB:
    case PIXEL_FORMAT_BGR:
    case PIXEL_FORMAT_YUV444:
    case PIXEL_FORMAT_YUV444P: return 6 * bits;
    case PIXEL_FORMAT_RGBX:
    case PIXEL_FORMAT_BGRX: return 8 * bits;
    case PIXEL_FORMAT_YUV420:
    case PIXEL_FORMAT_YUV411:
    case PIXEL_FORMAT_YUV411_R:
    case PIXEL_FORMAT_YUV420P:
    case PIXEL_FORMAT_YUV420P_R:
    case PIXEL_FORMAT_YUV411P:
    case PIXEL_FORMAT_YUV411P_R:
    case PIXEL_FORMAT_NV12:
    case PIXEL_FORMAT_NV21: return 3 * bits;
    default:  // Mono and Bayer
        return 2 * bits;
    }
}

bool ParseSettings(const char* text, CAMERA_BENCHMARK_SETTINGS* settings)
{
    unsigned side = 0, rounds = 0, mebibytes = 0, measurements = kDefaultSettings.encoderMeasurements;
    int consumed = 0;
    if (std::sscanf(text, "%u,%u,%u%n", &side, &rounds, &mebibytes, &consumed) != 3 || text[0] == '-')
        return false;
    if (text[consumed] == ',')
    {
        const char* rest = text + consumed + 1;
        consumed = 0;
        if (rest[0] < '0' || rest[0] > '9' || std::sscanf(rest, "%u%n", &measurements, &consumed) != 1)
            return false;
        text = rest;
    }
    if (text[consumed] != 0)
        return false;
    if (side < kSideStep || side > kDefaultSettings.side || side % kSideStep != 0 || rounds < 1 ||
        rounds > kDefaultSettings.rounds || mebibytes < 1 ||
        mebibytes > kDefaultSettings.bufferBytesPerWorker / kMebibyte || measurements < 1 ||
        measurements > kDefaultSettings.encoderMeasurements)
        return false;
    *settings = {side, rounds, mebibytes * kMebibyte, measurements};
    return true;
}

}  // namespace

// One row of the stage table. Lists end at their count.
struct BENCHMARK_STAGE
{
    const char* name;
    uint32_t scales[5];
    uint32_t scaleCount;
    uint32_t depths[3];
    uint32_t depthCount;
    uint32_t formats[kMaxStageFormats];
    uint32_t formatCount;
    uint8_t outputType;
    uint8_t qualityClass;
    uint8_t option;
    uint32_t flags;
    float jpegQuality;
    uint32_t subTable;
    // Level-based codecs: the one quality level measured, or kEveryQuality.
    uint32_t onlyQuality = kEveryQuality;
    // The camera rate a video encoder is measured at: it decides the way the encoder runs, and so the
    // cell (GetCompressionWay). A level's constant quantiser codes every rate alike.
    float frameRate = COMPRESSION_THROUGHPUT_FRAME_RATE;

    // A compressed output: results go to the codec cells.
    bool IsCodec() const { return outputType != STREAM_OUTPUT_UNCOMPRESSED; }
    bool IsLevelBased() const { return (flags & kLevelBasedFlag) != 0; }
    uint32_t Qualities() const { return IsLevelBased() && onlyQuality == kEveryQuality ? kQualityLevels : 1; }
    // The quality of the i-th measurement of a format.
    uint32_t Quality(uint32_t i) const { return IsLevelBased() && onlyQuality != kEveryQuality ? onlyQuality : i; }
};

// What one measured input (scale, pixel format, depth) shares with its levels.
struct BENCHMARK_PASS
{
    CAMERA_BENCHMARK_SETTINGS settings;
    BENCHMARK_CONCURRENCY concurrency;
    uint8_t* buffer;
    uint64_t bufferBytes;
    uint32_t scale;
    uint32_t pixelFormat;
    uint32_t bits;
    uint32_t cpuCount;
};

namespace
{

using PT = PerformanceTable;

// The row of an encoder on the measured format of each path of colour, at `quality`.
constexpr BENCHMARK_STAGE ColourPathsRow(const char* name, uint8_t outputType, uint32_t quality = PT::ColourQuality)
{
    BENCHMARK_STAGE row{
        name, {1}, 1, {8}, 1, {}, PT::ColourPathCount, outputType, 1, 8, 2, 0.0f, PT::CodecBase + outputType};
    for (uint32_t i = 0; i < PT::ColourPathCount; ++i)
        row.formats[i] = PT::ColourPaths[i].measured;
    row.onlyQuality = quality;
    return row;
}

// The row of an encoder one picture at a time without B-frames on Mono, BayerRG and the measured
// format of each path of colour, at PT::ColourQuality: one picture at a time a path's own work and the
// encoder's follow each other, so its time beyond YUV420P's here is what it adds in every such way of
// that codec (libx265's work beside it makes a path cost more than with libx264).
constexpr BENCHMARK_STAGE OneAtATimePathsRow(const char* name, uint8_t outputType)
{
    BENCHMARK_STAGE row = ColourPathsRow(name, outputType);
    for (uint32_t i = row.formatCount; i > 0; --i)
        row.formats[i + 1] = row.formats[i - 1];
    row.formats[0] = PIXEL_FORMAT_MONO;
    row.formats[1] = PIXEL_FORMAT_BAYER_RG;
    row.formatCount += 2;
    row.frameRate = kOneAtATimeRate;
    return row;
}

constexpr BENCHMARK_STAGE kStages[] = {
    {"BitPacker",
     {1},
     1,
     {10, 12, 16},
     3,
     {PIXEL_FORMAT_MONO},
     1,
     STREAM_OUTPUT_UNCOMPRESSED,
     255,
     8,
     0,
     0.0f,
     PT::Unpacking},
    {"Mono scaling",
     {2, 4, 8, 16},
     4,
     {8},
     1,
     {PIXEL_FORMAT_MONO},
     1,
     STREAM_OUTPUT_UNCOMPRESSED,
     255,
     8,
     0,
     0.0f,
     PT::MonoScaling},
    {"YUV Planing",
     {1, 2, 4},
     3,
     {8},
     1,
     {PIXEL_FORMAT_YUV422},
     1,
     STREAM_OUTPUT_UNCOMPRESSED,
     255,
     8,
     0,
     0.0f,
     PT::YuvPlaning},
    {"LQ DeBayer",
     {1, 2, 4, 8, 16},
     5,
     {8},
     1,
     {PIXEL_FORMAT_BAYER_RG},
     1,
     STREAM_OUTPUT_UNCOMPRESSED,
     255,
     8,
     0,
     0.0f,
     PT::DebayerLow},
    {"HQ DeBayer",
     {1},
     1,
     {8},
     1,
     {PIXEL_FORMAT_BAYER_RG},
     1,
     STREAM_OUTPUT_UNCOMPRESSED,
     255,
     8,
     1,
     0.0f,
     PT::DebayerHigh},
    {"JPEG",
     {1},
     1,
     {8},
     1,
     {PIXEL_FORMAT_MONO, PIXEL_FORMAT_RGBX, PIXEL_FORMAT_YUV444P, PIXEL_FORMAT_YUV422P, PIXEL_FORMAT_YUV420P},
     5,
     STREAM_OUTPUT_JPEG,
     1,
     8,
     1,
     0.9f,
     PT::CodecBase + STREAM_OUTPUT_JPEG},
    // The encoders are measured as a camera's compression stream runs them (SetCompressionParameters).
    // H.264 on Mono, Bayer and YUV420P (its own input) at each quality, and on each path of colour at
    // PT::ColourLevels; H.265, whose coding takes several times longer, on YUV420P: every other cell
    // of the pipeline adds the path's own time beyond YUV420P's, from H.264 (FillUnmeasured).
    {"H.264",
     {1},
     1,
     {8},
     1,
     {PIXEL_FORMAT_MONO, PIXEL_FORMAT_BAYER_RG, PIXEL_FORMAT_YUV420P},
     3,
     STREAM_OUTPUT_H264,
     1,
     8,
     2,
     0.0f,
     PT::CodecBase + STREAM_OUTPUT_H264},
    ColourPathsRow("H.264", STREAM_OUTPUT_H264, PT::ColourLevels[0]),
    ColourPathsRow("H.264", STREAM_OUTPUT_H264, PT::ColourLevels[1]),
    {"H.265",
     {1},
     1,
     {8},
     1,
     {PIXEL_FORMAT_YUV420P},
     1,
     STREAM_OUTPUT_H265,
     1,
     8,
     2,
     0.0f,
     PT::CodecBase + STREAM_OUTPUT_H265},
    // Both again one picture at a time, each way a slower camera gets, on YUV420P at each quality; the
    // other formats add their path's time one picture at a time with the same codec to it
    // (FillUnmeasured).
    {"H.264 one at a time",
     {1},
     1,
     {8},
     1,
     {PIXEL_FORMAT_YUV420P},
     1,
     STREAM_OUTPUT_H264,
     1,
     8,
     2,
     0.0f,
     PT::CodecBase + STREAM_OUTPUT_H264,
     kEveryQuality,
     kOneAtATimeWithBFramesRate},
    {"H.264 one at a time without B-frames",
     {1},
     1,
     {8},
     1,
     {PIXEL_FORMAT_YUV420P},
     1,
     STREAM_OUTPUT_H264,
     1,
     8,
     2,
     0.0f,
     PT::CodecBase + STREAM_OUTPUT_H264,
     kEveryQuality,
     kOneAtATimeRate},
    OneAtATimePathsRow("H.264 one at a time without B-frames", STREAM_OUTPUT_H264),
    {"H.265 one at a time",
     {1},
     1,
     {8},
     1,
     {PIXEL_FORMAT_YUV420P},
     1,
     STREAM_OUTPUT_H265,
     1,
     8,
     2,
     0.0f,
     PT::CodecBase + STREAM_OUTPUT_H265,
     kEveryQuality,
     kOneAtATimeRate},
    OneAtATimePathsRow("H.265 one at a time", STREAM_OUTPUT_H265),
};

}  // namespace

CAMERA_BENCHMARK_SETTINGS GetCameraBenchmarkSettings()
{
    CAMERA_BENCHMARK_SETTINGS settings = kDefaultSettings;
    const char* text = std::getenv(kSettingsVariable);
    if (!text || !text[0])
        return settings;
    if (!ParseSettings(text, &settings))
    {
        Log(LOG_LEVEL_ERROR,
            "%s = '%s' ignored: expected <side>,<rounds>,<MiB per worker>[,<encoder measurements>] (side a "
            "multiple of %u up to %u, rounds 1 to %u, 1 to %" PRIu64 " MiB, 1 to %u encoder measurements)",
            kSettingsVariable, text, kSideStep, kDefaultSettings.side, kDefaultSettings.rounds,
            kDefaultSettings.bufferBytesPerWorker / kMebibyte, kDefaultSettings.encoderMeasurements);
        return kDefaultSettings;
    }
    return settings;
}

BENCHMARK_CONCURRENCY GetBenchmarkConcurrency(uint32_t cpuCount)
{
    const uint32_t cpus = std::max(cpuCount, 1u);
    const uint32_t e = RoundedLog2(cpus) + 1;
    BENCHMARK_CONCURRENCY concurrency = e > 3 ? BENCHMARK_CONCURRENCY{4, 8} : BENCHMARK_CONCURRENCY{e, 1u << (e - 1)};
    concurrency.maxWorkers = std::min(concurrency.maxWorkers, cpus);
    return concurrency;
}

uint32_t CameraBenchmark::TotalMeasurements()
{
    uint32_t total = 0;
    for (const BENCHMARK_STAGE& stage : kStages)
        total += stage.scaleCount * stage.formatCount * stage.depthCount * stage.Qualities();
    return total;
}

CameraBenchmark::CameraBenchmark(PerformanceTable& table, std::atomic<float>& progress, const std::atomic<bool>& cancel)
    : m_table(table), m_progress(progress), m_cancel(cancel), m_pool("Benchmark", this)
{}

void CameraBenchmark::_InputRelease(void* context, FRAME_DESC* input)
{
    static_cast<CameraBenchmark*>(context)->m_pool.PushBack(input);
}

void CameraBenchmark::_OutputRelease(void* context, FRAME_DESC* output)
{
    static_cast<CameraBenchmark*>(context)->m_stream->ReleaseOutput(output);
}

void CameraBenchmark::StepProgress()
{
    ++m_done;
    m_framesInMeasurement = 0;
    m_progress.store(static_cast<float>(m_done) / static_cast<float>(TotalMeasurements()));
    if (m_done < TotalMeasurements())  // the last line comes once the table is whole
        LogProgress(false);
}

void CameraBenchmark::StepFrameProgress()
{
    // Power-on reports this fraction, and the manager gives up on a node whose progress stands still
    // for its time-out: one measurement on a loaded machine can take minutes, one frame does not.
    // The share of the measurement in hand approaches one and never reaches it (the frames of a
    // measurement are not known beforehand); its steps stay above a float's resolution for many times
    // the frames of one level.
    constexpr float kFramesForHalf = 256.0f;
    ++m_framesInMeasurement;
    const float frames = static_cast<float>(m_framesInMeasurement);
    const float share = frames / (frames + kFramesForHalf);
    m_progress.store((static_cast<float>(m_done) + share) / static_cast<float>(TotalMeasurements()));
}

void CameraBenchmark::LogProgress(bool force)
{
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - m_lastProgressLine < std::chrono::seconds(ProgressLogSeconds))
        return;
    m_lastProgressLine = now;
    const uint32_t total = TotalMeasurements();
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - m_start).count();
    if (m_done < total)
        Log(LOG_LEVEL_ALWAYS, "Benchmark progress: %u of %u measurements (%u %%), measuring %s, %lld s", m_done, total,
            m_done * 100 / total, m_stageName, static_cast<long long>(elapsed));
    else
        Log(LOG_LEVEL_ALWAYS, "Benchmark progress: %u of %u measurements (100 %%), done in %lld s", m_done, total,
            static_cast<long long>(elapsed));
}

namespace
{

std::atomic<BenchmarkMemorySource> g_benchmarkMemorySource{nullptr};

BENCHMARK_MEMORY MachineMemory()
{
    unsigned long total = 0;
    OS_GetPhysicalMemoryInfo(&total, nullptr);
    return {total, OS_GetAvailableMemory()};
}

}  // namespace

void SetBenchmarkMemorySource(BenchmarkMemorySource source)
{
    g_benchmarkMemorySource.store(source);
}

uint64_t BenchmarkMemoryMargin(uint64_t available)
{
    // The kernel's estimate is rough, other programs go on allocating, and the node's own frame
    // buffers come after the run: a run that took it all would invite the out-of-memory killer.
    return std::max<uint64_t>(available / 4, 256 * kMebibyte);
}

uint64_t BenchmarkMemoryBudget(uint64_t available)
{
    const uint64_t margin = BenchmarkMemoryMargin(available);
    return available > margin ? available - margin : 0;
}

uint64_t GetBenchmarkBufferBytes(uint64_t wanted, const BENCHMARK_MEMORY& memory, uint64_t reserve)
{
    const uint64_t budget = BenchmarkMemoryBudget(memory.available);
    const uint64_t bytes = std::min({wanted, memory.total / 2, budget > reserve ? budget - reserve : 0});
    return bytes - bytes % kPageBytes;
}

namespace
{

// What is needed, in whole MiB.
uint64_t MebibytesUp(uint64_t bytes)
{
    return (bytes + kMebibyte - 1) / kMebibyte;
}

uint64_t FrameBytes(uint32_t side, uint32_t pixelFormat, uint32_t bits)
{
    return uint64_t(side) * side * DoubledBitsPerPixel(pixelFormat, bits) / 16;
}

// Every frame a stream of `workers` can hold (its queue of 2 x workers and one in each worker), and
// one more that the run submits next.
uint64_t MinimumFrames(uint32_t workers)
{
    return 3ull * workers + 1;
}

// The largest input frame of `first` and the stage rows after it.
uint64_t LargestFrameBytes(uint32_t side, const BENCHMARK_STAGE* first = kStages)
{
    uint64_t largest = 0;
    for (const BENCHMARK_STAGE* stage = first; stage != std::end(kStages); ++stage)
        for (uint32_t f = 0; f < stage->formatCount; ++f)
            for (uint32_t d = 0; d < stage->depthCount; ++d)
                largest = std::max(largest, FrameBytes(side, stage->formats[f], stage->depths[d]));
    return largest;
}

uint64_t WholePages(uint64_t bytes)
{
    return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
}

// The smallest buffer that the rows from `first` on need: the buffer never grows again.
uint64_t MinimumBufferFrom(const BENCHMARK_STAGE* first, uint32_t side, uint32_t maxWorkers)
{
    return WholePages(MinimumFrames(maxWorkers) * LargestFrameBytes(side, first));
}

}  // namespace

uint64_t BenchmarkMinimumBufferBytes(const CAMERA_BENCHMARK_SETTINGS& settings, uint32_t maxWorkers)
{
    return MinimumBufferFrom(kStages, settings.side, maxWorkers);
}

uint64_t BenchmarkOutputReserveBytes(const CAMERA_BENCHMARK_SETTINGS& settings, uint32_t maxWorkers)
{
    return WholePages(uint64_t(maxWorkers) * LargestFrameBytes(settings.side));
}

uint64_t CameraBenchmark::RunMemoryUse()
{
    const uint64_t resident = OS_GetResidentMemory();
    const uint64_t use = resident > m_residentAtStart ? resident - m_residentAtStart : 0;
    m_levelPeakUse = std::max(m_levelPeakUse, use);
    m_lastMemoryCheck = std::chrono::steady_clock::now();
    return use;
}

bool CameraBenchmark::WithinBudget()
{
    // A read of the resident size costs microseconds: once a millisecond keeps it out of the
    // figures, and a measurement grows by a few pictures at most in that time, which the margin holds.
    if (!m_overBudget && std::chrono::steady_clock::now() - m_lastMemoryCheck >= MemoryCheckInterval)
        m_overBudget = RunMemoryUse() > m_budget;
    return !m_overBudget;
}

bool CameraBenchmark::MakeRoom(const BENCHMARK_STAGE& stage, const BENCHMARK_PASS& pass, uint64_t minimumBytes)
{
    // The buffer is committed up to its limit, so the rest of the peak is the measurement's own. It
    // was stopped early and may still grow (an encoder's pictures come with its frames): it gets room
    // for twice that where the smallest buffer allows, and a measurement that needs still more is
    // stopped again; the buffer gives back at least what went beyond each time.
    const uint64_t own = m_levelPeakUse > m_bufferLimit ? m_levelPeakUse - m_bufferLimit : m_levelPeakUse;
    const uint64_t beyond = m_levelPeakUse > m_budget ? m_levelPeakUse - m_budget : 0;
    const uint64_t roomy = m_budget > 2 * own ? m_budget - 2 * own : 0;
    const uint64_t tight = m_budget > own ? m_budget - own : 0;
    const uint64_t progress = m_bufferLimit > beyond ? m_bufferLimit - beyond : 0;
    uint64_t limit = std::min(std::max(roomy, std::min(minimumBytes, tight)), progress);
    limit -= limit % kPageBytes;
    if (limit < minimumBytes)
    {
        Log(LOG_LEVEL_ERROR,
            "Benchmark stopped: %s %s b%u takes %" PRIu64 " MiB of its own, and the memory available leaves the run "
            "%" PRIu64 " MiB, no room for it beside the smallest input buffer (%" PRIu64 " MiB); the estimates stay as "
            "measured so far, the next start measures again",
            stage.name, PixelFormatName(pass.pixelFormat), pass.bits, MebibytesUp(own), m_budget / kMebibyte,
            MebibytesUp(minimumBytes));
        m_stoppedForMemory = true;
        return false;
    }
    // Every frame is back in the pool once the stream is de-initialised: those that reach beyond the
    // new limit leave it, and the pages beyond go back to the system.
    std::vector<FRAME_DESC*> kept;
    while (FRAME_DESC* frame = m_pool.PopFront())
        if (uint64_t(frame->data - m_buffer) + frame->frameSize <= limit)
            kept.push_back(frame);
    for (FRAME_DESC* frame : kept)
        m_pool.PushBack(frame);
    madvise(m_buffer + limit, m_bufferLimit - limit, MADV_DONTNEED);
    Log(LOG_LEVEL_ALWAYS,
        "Benchmark input buffer: %" PRIu64 " of %" PRIu64 " MiB left, %s %s b%u takes %" PRIu64 " MiB of its own",
        limit / kMebibyte, m_bufferLimit / kMebibyte, stage.name, PixelFormatName(pass.pixelFormat), pass.bits,
        MebibytesUp(own));
    m_bufferLimit = limit;
    return true;
}

bool CameraBenchmark::Run(const StreamFactory& createStream, const CAMERA_BENCHMARK_SETTINGS& settings,
                          uint32_t cpuCount)
{
    Log(LOG_LEVEL_INFO, "Benchmarking image processing performance...");
    m_done = 0;
    m_stageName = kStages[0].name;
    m_start = std::chrono::steady_clock::now();
    BENCHMARK_PASS pass{};
    pass.settings = settings;
    pass.concurrency = GetBenchmarkConcurrency(cpuCount);
    pass.cpuCount = cpuCount;

    // The stream first: without a plugin nothing is measured, and the buffer (gigabytes) is not made.
    std::unique_ptr<MTStream> stream = createStream();
    if (!stream)
        return false;
    const BenchmarkMemorySource source = g_benchmarkMemorySource.load();
    const BENCHMARK_MEMORY memory = source ? source() : MachineMemory();
    const uint64_t wanted = uint64_t(pass.concurrency.maxWorkers) * settings.bufferBytesPerWorker;
    m_budget = BenchmarkMemoryBudget(memory.available);
    const uint64_t reserve = BenchmarkOutputReserveBytes(settings, pass.concurrency.maxWorkers);
    pass.bufferBytes = GetBenchmarkBufferBytes(wanted, memory, reserve);
    const uint64_t minimum = std::min(BenchmarkMinimumBufferBytes(settings, pass.concurrency.maxWorkers), wanted);
    if (pass.bufferBytes < minimum)
    {
        Log(LOG_LEVEL_ERROR,
            "Benchmark not run: %" PRIu64 " MiB of memory available, the run needs %" PRIu64
            " MiB for its smallest input "
            "buffer and %" PRIu64
            " MiB to spare; the estimates stay as without a stream plugin, the next start measures "
            "again",
            memory.available / kMebibyte, MebibytesUp(minimum), BenchmarkMemoryMargin(memory.available) / kMebibyte);
        return false;
    }
    if (pass.bufferBytes < wanted)
        Log(LOG_LEVEL_ALWAYS,
            "Benchmark input buffer: %" PRIu64 " of %" PRIu64 " MiB, limited by the memory available (%" PRIu64 " MiB)",
            pass.bufferBytes / kMebibyte, wanted / kMebibyte, memory.available / kMebibyte);
    // Mapped rather than allocated: the pages that a measurement needs for itself go back to the
    // system (MakeRoom).
    m_residentAtStart = OS_GetResidentMemory();
    void* mapped = mmap(nullptr, pass.bufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
    {
        Log(LOG_LEVEL_ERROR, "Out of memory in benchmarking");
        return false;
    }
    pass.buffer = static_cast<uint8_t*>(mapped);
    m_buffer = pass.buffer;
    m_bufferLimit = pass.bufferBytes;
    m_stoppedForMemory = false;

    LogProgress(true);
    // Written once: every page is committed and the frames hold a pattern.
    bool completed = FillPattern(pass.buffer, pass.bufferBytes, pass.concurrency.maxWorkers);
    m_stream = stream.get();
    for (const BENCHMARK_STAGE& stage : kStages)
    {
        m_stageName = stage.name;
        for (uint32_t s = 0; completed && s < stage.scaleCount; ++s)
            for (uint32_t f = 0; completed && f < stage.formatCount; ++f)
                for (uint32_t d = 0; completed && d < stage.depthCount; ++d)
                {
                    pass.scale = stage.scales[s];
                    pass.pixelFormat = stage.formats[f];
                    pass.bits = stage.depths[d];
                    completed = MeasureFormat(stage, pass);
                }
    }
    if (completed)
    {
        m_table.FillUnmeasured();
        LogProgress(true);
    }
    stream.reset();
    m_stream = nullptr;
    munmap(pass.buffer, pass.bufferBytes);
    m_buffer = nullptr;
    return completed && !m_stoppedForMemory;
}

// Picture-like content (PicturePattern): codecs see what a camera delivers, not all-zero frames that
// compress far faster. Chunks of the pattern's noise are written by `threads` threads (gigabytes take
// a second per thread); false when the run was cancelled.
bool CameraBenchmark::FillPattern(uint8_t* buffer, uint64_t bytes, uint32_t threads) const
{
    constexpr uint64_t kChunk = PicturePattern::ChunkBytes;
    // The cancel flag is looked at every MiB: a chunk takes seconds on a slow or instrumented build,
    // and a node that ends waits for the run.
    constexpr uint64_t kCancelCheckBytes = 1ull << 20;
    std::atomic<uint64_t> nextChunk{0};
    const auto fill = [&] {
        for (uint64_t chunk = nextChunk.fetch_add(1); chunk * kChunk < bytes && !m_cancel.load();
             chunk = nextChunk.fetch_add(1))
        {
            PicturePattern pattern(chunk * kChunk);
            const uint64_t end = std::min(bytes, (chunk + 1) * kChunk);
            for (uint64_t i = chunk * kChunk; i < end; i += kCancelCheckBytes)
            {
                if (m_cancel.load())
                    return;
                pattern.Fill(buffer + i, std::min(kCancelCheckBytes, end - i));
            }
        }
    };
    std::vector<std::thread> helpers;
    for (uint32_t i = 1; i < threads; ++i)
    {
        try
        {
            helpers.emplace_back(fill);
        }
        catch (const std::system_error&)
        {
            break;  // fewer helpers: the same pattern, later
        }
    }
    fill();
    for (std::thread& helper : helpers)
        helper.join();
    return !m_cancel.load();
}

// Cuts the buffer into frames of this input and measures each quality. False: stop the whole run.
bool CameraBenchmark::MeasureFormat(const BENCHMARK_STAGE& stage, const BENCHMARK_PASS& pass)
{
    const uint32_t side = pass.settings.side;
    IMAGE_FORMAT format{};
    format.PixelFormat = pass.pixelFormat;
    format.Bits = pass.bits;
    format.PixelSize = DoubledBitsPerPixel(pass.pixelFormat, pass.bits) / 2;
    format.Compression = STREAM_OUTPUT_UNCOMPRESSED;
    format.KeyFramePeriod = 1;
    format.Quality = 255;
    format.BitDepth = static_cast<uint8_t>(pass.bits);
    format.Width = format.Height = side;
    format.Gamma = 1.0f;
    // Encoders choose their way from the rate: the library's pipeline that the fast cameras record
    // with, or one picture at a time as slower cameras get.
    format.FrameRate = stage.frameRate;

    const uint64_t frameBytes = FrameBytes(side, pass.pixelFormat, pass.bits);
    const uint64_t frames = std::min<uint64_t>(m_bufferLimit / frameBytes, kMaxPoolFrames);
    if (frames == 0)
    {
        Log(LOG_LEVEL_ERROR, "Out of memory in benchmarking");
        return false;
    }
    std::unique_ptr<FRAME_DESC[]> descriptors(new (std::nothrow) FRAME_DESC[frames]);
    if (!descriptors)
    {
        Log(LOG_LEVEL_ERROR, "Out of memory in benchmarking");
        return false;
    }
    for (uint64_t i = 0; i < frames; ++i)
    {
        descriptors[i].data = pass.buffer + i * frameBytes;
        descriptors[i].frameSize = descriptors[i].paddedFrameSize = static_cast<uint32_t>(frameBytes);
        descriptors[i].pluginHandle1 = static_cast<int64_t>(i);
        m_pool.PushBack(&descriptors[i]);
    }
    bool goOn = true;
    for (uint32_t i = 0; goOn && i < stage.Qualities(); ++i)
        goOn = MeasureQuality(stage, pass, format, stage.Quality(i));
    m_pool.clear();
    return !m_cancel.load() && !m_stoppedForMemory;
}

namespace
{

// The stream parameters of a stage's measurement at one quality.
CAMERA_STREAM_PARAMETERS QualityParameters(const BENCHMARK_STAGE& stage, const BENCHMARK_PASS& pass, uint32_t quality)
{
    const uint32_t side = pass.settings.side;
    CAMERA_STREAM_PARAMETERS params{};
    params.OutputWidth = params.OutputHeight = side / pass.scale;
    params.RegionWidth = params.RegionHeight = side;
    params.RedGain = params.BlueGain = 1.0f;
    if (stage.IsLevelBased())
    {
        // What a recording at this level asks of the plugin (the debayering with it): the estimate of
        // a camera's compression is this measurement.
        COMPRESSION_SETTINGS settings{};
        settings.type = stage.outputType;
        settings.flags = stage.flags;
        settings.level = quality;
        SetCompressionParameters(settings, &params);
    }
    else
    {
        params.Compression.Type = stage.outputType;
        params.Compression.QualityClass = stage.qualityClass;
        params.Compression.Option = stage.option;
        params.Compression.Flags = stage.flags;
        params.Compression.Quality = stage.jpegQuality;
    }
    return params;
}

// The line of a quality's figures, one per concurrency level measured (`text`).
void LogQuality(const BENCHMARK_STAGE& stage, const BENCHMARK_PASS& pass, uint32_t quality, const char* text)
{
    if (stage.IsLevelBased())
        Log(LOG_LEVEL_ALWAYS, "%s %s b%u Q=%s : %sMPix/S", stage.name, PixelFormatName(pass.pixelFormat), pass.bits,
            kQualityNames[quality], text);
    else if (stage.IsCodec())
        Log(LOG_LEVEL_ALWAYS, "%s %s b%u : %sMPix/S", stage.name, PixelFormatName(pass.pixelFormat), pass.bits, text);
    else
        Log(LOG_LEVEL_ALWAYS, "%s s%u b%u: %sMPix/S", stage.name, pass.scale, pass.bits, text);
}

}  // namespace

// All concurrency levels of one quality. False when a refusal (or a cancel) ends the quality loop.
bool CameraBenchmark::MeasureQuality(const BENCHMARK_STAGE& stage, const BENCHMARK_PASS& pass,
                                     const IMAGE_FORMAT& inputFormat, uint32_t quality)
{
    const CAMERA_STREAM_PARAMETERS params = QualityParameters(stage, pass, quality);
    const uint32_t scaleIndex = static_cast<uint32_t>(__builtin_ctz(pass.scale));
    const uint32_t depthIndex = (pass.bits - 8) / 2;
    auto cellOf = [&](uint32_t level) {
        return stage.IsCodec() ? PerformanceTable::CodecCell(
                                     pass.pixelFormat, quality,
                                     PerformanceTable::CodecWay(stage.outputType, stage.frameRate, pass.cpuCount))
                               : PerformanceTable::ProcessingCell(level, scaleIndex, depthIndex);
    };

    char text[kMeasurementTextBytes] = "";
    uint32_t retries = 0;
    uint32_t memoryRetries = 0;
    uint32_t encoderMeasurements = 0;
    uint64_t slowest = UINT64_MAX, fastest = 0;
    bool supported = true;
    const uint64_t minimumBytes = MinimumBufferFrom(&stage, pass.settings.side, pass.concurrency.maxWorkers);
    for (int level = 0; level < static_cast<int>(pass.concurrency.levels); ++level)
    {
        if (m_cancel.load())
            return false;
        CAMERA_STREAM_PARAMETERS levelParams = params;
        IMAGE_FORMAT format = inputFormat;
        const uint32_t workers = std::min(1u << level, pass.concurrency.maxWorkers);
        uint64_t value = 0;
        bool selfThreaded = false;
        const LevelEnd end = MeasureLevel(pass, &format, &levelParams, workers, &value, &selfThreaded, &supported);
        if (end == LevelEnd::Cancelled)
            return false;
        if (end == LevelEnd::OverBudget)
        {
            // The same level again, with the room the measurement showed it needs.
            if (++memoryRetries > kMaxRetries)
            {
                Log(LOG_LEVEL_ERROR,
                    "Benchmark stopped: %s %s b%u still went beyond the memory available after %u tries; the "
                    "estimates stay as measured so far, the next start measures again",
                    stage.name, PixelFormatName(pass.pixelFormat), pass.bits, kMaxRetries);
                m_stoppedForMemory = true;
            }
            if (m_stoppedForMemory || !MakeRoom(stage, pass, minimumBytes))
                return false;
            --level;
            continue;
        }
        memoryRetries = 0;
        if (!supported)
        {
            Log(LOG_LEVEL_INFO, "%s %s b%u: Not supported", stage.name, PixelFormatName(pass.pixelFormat), pass.bits);
            break;
        }
        if (stage.IsLevelBased())
        {
            slowest = std::min(slowest, value);
            fastest = std::max(fastest, value);
            if (++encoderMeasurements < pass.settings.encoderMeasurements)
            {
                --level;
                continue;
            }
            // The spread of the measurements sizes the margin of a path's time (FillUnmeasured).
            m_table.SetFastest(stage.subTable, cellOf(static_cast<uint32_t>(level)), fastest);
            value = slowest;
            encoderMeasurements = 0;
            slowest = UINT64_MAX;
            fastest = 0;
        }
        m_table.Set(stage.subTable, cellOf(static_cast<uint32_t>(level)), value);
        const size_t used = std::strlen(text);
        std::snprintf(text + used, sizeof(text) - used, "%llu ", static_cast<unsigned long long>(value >> 20));

        // One worker of several cannot be faster than a worker alone: the machine was disturbed.
        if (!stage.IsCodec() && level >= 1 && value > m_table.Get(stage.subTable, cellOf(level - 1)) &&
            retries < kMaxRetries)
        {
            ++retries;
            text[0] = 0;
            level = -1;
            continue;
        }
        if (selfThreaded)
        {
            m_table.SetGpuFlag(stage.outputType);
            break;
        }
    }

    if (supported)
        LogQuality(stage, pass, quality, text);
    StepProgress();
    return supported;
}

// Yields while every frame is in the stream; null when the run is cancelled or over its budget.
FRAME_DESC* CameraBenchmark::TakeFrame()
{
    for (;;)
    {
        if (m_cancel.load() || !WithinBudget())
            return nullptr;
        if (FRAME_DESC* frame = m_pool.PopFront())
            return frame;
        OS_Yield();
    }
}

// One measurement: rounds of one frame per worker, then the end of the stream. *supported is false
// when the stream refused the input and output.
CameraBenchmark::LevelEnd CameraBenchmark::MeasureLevel(const BENCHMARK_PASS& pass, IMAGE_FORMAT* format,
                                                        CAMERA_STREAM_PARAMETERS* params, uint32_t workers,
                                                        uint64_t* value, bool* selfThreaded, bool* supported)
{
    MT_STREAM_CONFIGURATION configuration{};
    configuration.DeviceType = CAPTURE_DEVICE_TYPE__CAMERA;
    configuration.DeviceNumber = 1;
    configuration.Format = format;
    configuration.Parameters = params;
    configuration.InputRelease = &CameraBenchmark::_InputRelease;
    configuration.InputReleaseContext = this;
    configuration.OutputDelivery = &CameraBenchmark::_OutputRelease;
    configuration.OutputDeliveryContext = this;
    configuration.QueueDepth = 2 * workers;
    configuration.OutputBuffers = workers;
    configuration.Workers = workers;
    m_overBudget = false;
    m_levelPeakUse = 0;
    RunMemoryUse();
    if (!m_stream->Init(&configuration))
    {
        *supported = false;
        return LevelEnd::Measured;
    }
    *selfThreaded = (configuration.Flags & MT_STREAM_SELF_THREADED) != 0;
    const uint32_t groupOfPictures = std::max<uint32_t>(params->Compression.KeyFramePeriod, 1);
    const uint32_t rounds = (pass.settings.rounds + groupOfPictures - 1) / groupOfPictures * groupOfPictures;
    const uint32_t used = std::max(configuration.Workers, 1u);

    Timing timing(1);
    timing.Start(0);
    uint64_t frameNumber = 0;
    bool cancelled = false;
    for (uint32_t round = 0; round < rounds && !cancelled; ++round)
    {
        for (uint32_t i = 0; i < used && !cancelled; ++i)
        {
            LogProgress(false);
            FRAME_DESC* frame = TakeFrame();
            cancelled = frame == nullptr;
            if (!frame)
                break;
            frame->frameNumber = frameNumber++;
            if (!m_stream->Process(frame, nullptr))
                m_pool.PushBack(frame);  // not accepted: the stream never releases it
            StepFrameProgress();
        }
    }
    if (!cancelled)
    {
        FRAME_DESC endOfStream;
        endOfStream.frameNumber = frameNumber;
        m_stream->Process(&endOfStream, nullptr);
        m_stream->WaitForIdle(0, &m_cancel);
    }
    timing.StopAndAccumulate(0, 1);
    const uint64_t microseconds = static_cast<uint64_t>(timing.QueryAndReset(0));
    const uint64_t pixels = uint64_t(pass.settings.side) * pass.settings.side;
    *value = pixels * 1000000ull * rounds / std::max<uint64_t>(1, microseconds);
    RunMemoryUse();
    // A cancelled run waits for the frames in work only, not for the ones still queued.
    if (m_cancel.load())
        m_stream->DropQueuedInputs();
    m_stream->DeInit();
    // What the plugin's streams freed goes back to the system, so that the next measurement's use is
    // its own and not the allocator's leftovers.
    malloc_trim(0);
    if (m_cancel.load())
        return LevelEnd::Cancelled;
    return cancelled ? LevelEnd::OverBudget : LevelEnd::Measured;
}
