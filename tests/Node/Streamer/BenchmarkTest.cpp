// The processing benchmark: concurrency levels, the reduced test settings, a whole run through
// libstream_ref with its log lines, fill rules and cache file, cache validation, cancellation, and
// the input pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "../NodeTestSupport.h"
#include "Common/CompressionPacing.h"
#include "Node/Config/Config.h"
#include "Node/Globals.h"
#include "Node/Streamer/CameraBenchmark.h"
#include "Node/Streamer/Streamer.h"
#include "PixelFormat.h"
#include "StreamProbe.h"
#include "StreamerTestSupport.h"
#include "sysport/sysport.h"

namespace streamertest
{
namespace
{

constexpr const char* kReduced = acqtest::kReducedBenchmark;
// The reduced constants with the real benchmark's two measurements of each video encoder cell.
constexpr char kEncodersTwice[] = "64,2,1,2";
constexpr char kBenchmarking[] = "Benchmarking image processing performance...";
constexpr uint32_t kAllStages = 0x7FF;

TEST(BenchmarkConcurrency, LevelsAndWorkersFollowTheProcessorCount)
{
    const struct
    {
        uint32_t cpus, levels, maxWorkers;
    } cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 3, 4}, {6, 4, 6}, {8, 4, 8}, {12, 4, 8}, {64, 4, 8}};
    for (const auto& c : cases)
    {
        const BENCHMARK_CONCURRENCY concurrency = GetBenchmarkConcurrency(c.cpus);
        EXPECT_EQ(concurrency.levels, c.levels) << c.cpus << " processors";
        EXPECT_EQ(concurrency.maxWorkers, c.maxWorkers) << c.cpus << " processors";
    }
    EXPECT_EQ(CameraBenchmark::TotalMeasurements(), 78u);
}

TEST(BenchmarkSettings, TheTestSettingReducesTheConstantsAndBadValuesAreIgnored)
{
    LogCapture log;
    const CAMERA_BENCHMARK_SETTINGS defaults{2048, 32, 256ull << 20, 2};
    const struct
    {
        const char* text;
        CAMERA_BENCHMARK_SETTINGS expected;
        bool complains;
    } cases[] = {
        {"", defaults, false},
        {"64,2,1", {64, 2, 1ull << 20, 2}, false},
        {"2048,32,256", defaults, false},
        {"63,2,1", defaults, true},
        {"4096,2,1", defaults, true},
        {"64,0,1", defaults, true},
        {"64,33,1", defaults, true},
        {"64,2,0", defaults, true},
        {"64,2,257", defaults, true},
        {"64,2", defaults, true},
        {"64,2,1x", defaults, true},
        {"-64,2,1", defaults, true},
        {"64,2,1,1", {64, 2, 1ull << 20, 1}, false},
        {"64,2,1,2", {64, 2, 1ull << 20, 2}, false},
        {"2048,32,256,2", defaults, false},
        {"64,2,1,0", defaults, true},
        {"64,2,1,3", defaults, true},
        {"64,2,1,", defaults, true},
        {"64,2,1,-1", defaults, true},
        {"64,2,1,1x", defaults, true},
        {"64,2,1,1,1", defaults, true},
        {"64,2,1, 1", defaults, true},
    };
    for (const auto& c : cases)
    {
        log.Clear();
        acqtest::ScopedEnv setting("ACQ_STREAM_BENCH", c.text);
        const CAMERA_BENCHMARK_SETTINGS settings = GetCameraBenchmarkSettings();
        EXPECT_EQ(settings.side, c.expected.side) << c.text;
        EXPECT_EQ(settings.rounds, c.expected.rounds) << c.text;
        EXPECT_EQ(settings.bufferBytesPerWorker, c.expected.bufferBytesPerWorker) << c.text;
        EXPECT_EQ(settings.encoderMeasurements, c.expected.encoderMeasurements) << c.text;
        EXPECT_EQ(log.Contains(std::string("ACQ_STREAM_BENCH = '") + c.text + "' ignored"), c.complains) << c.text;
    }
}

// The buffer takes what is wanted, at most half the machine and at most what is available less the
// margin and the reserve; the edges of each bound.
TEST(BenchmarkMemory, TheBufferLeavesAMarginOfWhatIsAvailable)
{
    constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
    const struct
    {
        const char* title;
        uint64_t wanted, total, available, reserve, expected;
    } cases[] = {
        {"plenty", 2 * GiB, 64 * GiB, 32 * GiB, 128 * MiB, 2 * GiB},
        {"half of the machine", 2 * GiB, 2 * GiB, 2 * GiB, 0, 1 * GiB},
        {"a quarter of what is available stays", 4 * GiB, 16 * GiB, 4 * GiB, 0, 3 * GiB},
        {"and the reserve", 4 * GiB, 16 * GiB, 4 * GiB, 128 * MiB, 3 * GiB - 128 * MiB},
        {"at least 256 MiB stay", 2 * GiB, 8 * GiB, 1 * GiB, 0, 768 * MiB},
        {"one page above the margin", 2 * GiB, 8 * GiB, 256 * MiB + 4096 + 1, 0, 4096},
        {"one page above margin and reserve", 2 * GiB, 8 * GiB, 256 * MiB + 4096 + 8192, 8192, 4096},
        {"available is the margin", 2 * GiB, 8 * GiB, 256 * MiB, 0, 0},
        {"the reserve takes the rest", 2 * GiB, 8 * GiB, 300 * MiB, 44 * MiB, 0},
        {"less than the margin", 2 * GiB, 8 * GiB, 100 * MiB, 0, 0},
        {"nothing available", 2 * GiB, 8 * GiB, 0, 0, 0},
        {"whole pages", 10 * MiB + 5, 8 * GiB, 8 * GiB, 0, 10 * MiB},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(GetBenchmarkBufferBytes(c.wanted, {c.total, c.available}, c.reserve), c.expected);
    }
    EXPECT_EQ(BenchmarkMemoryBudget(1 * GiB), 768 * MiB);
    EXPECT_EQ(BenchmarkMemoryBudget(100 * MiB), 0u);
    EXPECT_EQ(BenchmarkMemoryMargin(0), 256 * MiB);
    EXPECT_EQ(BenchmarkMemoryMargin(4 * GiB), 1 * GiB);
}

class Benchmark : public nodetest::NodeFixture
{
protected:
    void SetUp() override
    {
        NodeFixture::SetUp();
        ASSERT_TRUE(m_plugin.Loaded());
        m_savedCpuCount = g_uiCPUCount;
        m_setting = std::make_unique<acqtest::ScopedEnv>("ACQ_STREAM_BENCH", kReduced);
    }
    void TearDown() override
    {
        m_streamer.DeInit();
        SetBenchmarkMemorySource(nullptr);
        g_uiCPUCount = m_savedCpuCount;
        m_plugin.ClearHooks();
        NodeFixture::TearDown();
    }

    void Configure(const std::string& plugin = "stream_ref")
    {
        WriteNodeConfig(ConfigDir(), plugin, 1);
        ASSERT_EQ(g_Config.LoadConfig(), 2);
    }
    // Every stage refused but those in `allowed`.
    void AllowOnly(uint32_t allowed)
    {
        REF_STREAM_TEST_HOOKS hooks = RefPlugin::NoHooks();
        hooks.RefusedStages = kAllStages & ~allowed;
        m_plugin.SetHooks(hooks);
    }
    // Every frame waits up to 50 ms in the plugin: a run measures for seconds.
    void UseSlowPlugin()
    {
        REF_STREAM_TEST_HOOKS hooks = RefPlugin::NoHooks();
        hooks.MaxDelayMicroseconds = 50000;
        m_plugin.SetHooks(hooks);
    }
    std::filesystem::path CacheFile() const { return ConfigDir() / "CameraStreamPerf.bin"; }
    std::string Cache() const { return acqtest::ReadFile(CacheFile()); }
    void RunToEnd()
    {
        ASSERT_TRUE(m_streamer.Init());
        EXPECT_TRUE(m_streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__CAMERA, OS_INFINITE));
        EXPECT_TRUE(m_streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__CAMERA, 0)) << "consumed: ready at once";
        EXPECT_EQ(m_streamer.GetBenchmarkingProgress(CAPTURE_DEVICE_TYPE__CAMERA), 1.0f);
    }
    // The measurement lines in log order (the lines that end in "MPix/S" or "Not supported").
    std::vector<std::string> StageLines() const
    {
        std::vector<std::string> lines;
        for (const std::string& line : m_log.Lines())
            if (line.find("MPix/S") != std::string::npos || line.find(": Not supported") != std::string::npos)
                lines.push_back(line);
        return lines;
    }
    static size_t NumbersIn(const std::string& line)
    {
        const size_t colon = line.rfind(':');
        std::istringstream words(line.substr(colon + 1));
        size_t count = 0;
        for (std::string word; words >> word;)
            count += word != "MPix/S" ? 1 : 0;
        return count;
    }
    uint64_t Cell(const std::string& cache, uint32_t subTable, uint32_t cell) const
    {
        uint64_t value = 0;
        std::memcpy(&value, cache.data() + 24 + (subTable * PerformanceTable::EntriesPerSubTable + cell) * 8, 8);
        return value;
    }

    // The steps of checking a whole run (defined with that test).
    void ExpectProgressFromStartToEnd() const;
    void ExpectStageLines(const std::vector<std::string>& expected) const;
    void ExpectCacheHead(const std::string& cache) const;
    void ExpectProcessingRates(const std::string& cache) const;
    void ExpectCodecRates(const std::string& cache, uint32_t type, uint32_t quality) const;

    RefPlugin m_plugin;
    LogCapture m_log;
    Streamer m_streamer;
    std::unique_ptr<acqtest::ScopedEnv> m_setting;
    uint32_t m_savedCpuCount = 0;
};

// The first words of every measurement line of a whole run, in log order.
std::vector<std::string> WholeRunStageLines()
{
    std::vector<std::string> expected;
    for (const char* depth : {"10", "12", "16"})
        expected.push_back(std::string("BitPacker s1 b") + depth + ": ");
    for (const char* scale : {"2", "4", "8", "16"})
        expected.push_back(std::string("Mono scaling s") + scale + " b8: ");
    for (const char* scale : {"1", "2", "4"})
        expected.push_back(std::string("YUV Planing s") + scale + " b8: ");
    for (const char* scale : {"1", "2", "4", "8", "16"})
        expected.push_back(std::string("LQ DeBayer s") + scale + " b8: ");
    expected.push_back("HQ DeBayer s1 b8: ");
    for (const char* format : {"Mono", "RGBX", "YUV444P", "YUV422P", "YUV420P"})
        expected.push_back(std::string("JPEG ") + format + " b8 : ");
    for (const char* format : {"Mono", "BayerRG", "YUV420P"})
        for (const char* quality : {"Low", "Medium", "High"})
            expected.push_back(std::string("H.264 ") + format + " b8 Q=" + quality + " : ");
    for (const char* quality : {"Low", "Medium"})
        for (const char* format : {"RGB", "RGBX", "YUV411", "YUV422", "YUV444", "YUV422P", "YUV444P", "NV12"})
            expected.push_back(std::string("H.264 ") + format + " b8 Q=" + quality + " : ");
    for (const char* quality : {"Low", "Medium", "High"})
        expected.push_back(std::string("H.265 YUV420P b8 Q=") + quality + " : ");
    for (const char* row : {"H.264 one at a time", "H.264 one at a time without B-frames"})
        for (const char* quality : {"Low", "Medium", "High"})
            expected.push_back(std::string(row) + " YUV420P b8 Q=" + quality + " : ");
    // Each codec measures Mono, BayerRG and each path of colour one picture at a time.
    const char* const pathsOneAtATime[] = {"Mono",   "BayerRG", "RGB",     "RGBX",    "YUV411",
                                           "YUV422", "YUV444",  "YUV422P", "YUV444P", "NV12"};
    for (const char* format : pathsOneAtATime)
        expected.push_back(std::string("H.264 one at a time without B-frames ") + format + " b8 Q=Medium : ");
    for (const char* quality : {"Low", "Medium", "High"})
        expected.push_back(std::string("H.265 one at a time YUV420P b8 Q=") + quality + " : ");
    for (const char* format : pathsOneAtATime)
        expected.push_back(std::string("H.265 one at a time ") + format + " b8 Q=Medium : ");
    return expected;
}

// Whoever waits for the run sees it start and end, and the count never falls in between.
void Benchmark::ExpectProgressFromStartToEnd() const
{
    std::vector<std::string> progress;
    for (const std::string& line : m_log.Lines())
        if (line.rfind("Benchmark progress: ", 0) == 0)
            progress.push_back(line);
    ASSERT_GE(progress.size(), 2u) << m_log.Dump();
    EXPECT_EQ(progress.front().rfind("Benchmark progress: 0 of 78 measurements (0 %), measuring BitPacker, ", 0), 0u)
        << progress.front();
    EXPECT_TRUE(std::regex_match(
        progress.back(), std::regex(R"(Benchmark progress: 78 of 78 measurements \(100 %\), done in [0-9]+ s)")))
        << progress.back();
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_LE(std::stoul(progress[i - 1].substr(20)), std::stoul(progress[i].substr(20))) << progress[i];
}

void Benchmark::ExpectStageLines(const std::vector<std::string>& expected) const
{
    const std::vector<std::string> lines = StageLines();
    ASSERT_EQ(lines.size(), expected.size()) << m_log.Dump();
    for (size_t i = 0; i < lines.size(); ++i)
    {
        EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(".*: ([0-9]+ )+MPix/S"))) << lines[i];
        // Processing stages and JPEG run on node workers at every level; the encoders thread themselves
        // and are measured once.
        const bool selfThreaded = lines[i].rfind("H.26", 0) == 0;
        EXPECT_EQ(NumbersIn(lines[i]), selfThreaded ? 1u : 3u) << lines[i];
    }
}

// Version, machine, the flags of the codecs measured and the table's revision.
void Benchmark::ExpectCacheHead(const std::string& cache) const
{
    uint32_t version = 0;
    std::memcpy(&version, cache.data(), 4);
    EXPECT_EQ(version, g_uiCurVer);
    EXPECT_EQ(cache.substr(4, 16), MachineIdentifier());
    uint32_t processors = 0;
    std::memcpy(&processors, cache.data() + 20, 4);
    EXPECT_EQ(processors, g_uiCPUCount) << "the processors it was measured on";
    const size_t flags = 24 + PerformanceTable::Entries * 8;
    EXPECT_EQ(cache[flags + STREAM_OUTPUT_UNCOMPRESSED], 0);
    EXPECT_EQ(cache[flags + STREAM_OUTPUT_JPEG], 0);
    EXPECT_EQ(cache[flags + STREAM_OUTPUT_H264], 1);
    EXPECT_EQ(cache[flags + STREAM_OUTPUT_H265], 1);
    EXPECT_EQ(cache[flags + PerformanceTable::RevisionFlag], PerformanceTable::Revision);
}

// The processing stages at each of the three levels, and JPEG.
void Benchmark::ExpectProcessingRates(const std::string& cache) const
{
    using PT = PerformanceTable;
    for (uint32_t level = 0; level < 3; ++level)
    {
        EXPECT_GT(Cell(cache, PT::Unpacking, PT::UnpackingCell(level, 1)), 0u) << "10-bit unpacking, level " << level;
        EXPECT_GT(Cell(cache, PT::MonoScaling, PT::ProcessingCell(level, 4, 0)), 0u);
        const uint64_t highQuality = Cell(cache, PT::DebayerHigh, PT::ProcessingCell(level, 0, 0));
        EXPECT_GT(highQuality, 0u);
        EXPECT_EQ(Cell(cache, PT::DebayerHigh, PT::ProcessingCell(level, 0, 4)), highQuality);
        for (uint32_t scale = 1; scale < 5; ++scale)
        {
            EXPECT_EQ(Cell(cache, PT::DebayerHigh, PT::ProcessingCell(level, scale, 0)), highQuality);
            EXPECT_EQ(Cell(cache, PT::DebayerHigh, PT::ProcessingCell(level, scale, 4)), highQuality);
        }
    }
    EXPECT_EQ(Cell(cache, PT::Unpacking, PT::UnpackingCell(3, 1)), 0u) << "level 3 is not measured on 4 processors";
    const uint32_t jpeg = PT::CodecBase + STREAM_OUTPUT_JPEG;
    EXPECT_GT(Cell(cache, jpeg, PT::CodecCell(PIXEL_FORMAT_YUV444P, 0)), 0u);
    EXPECT_EQ(Cell(cache, jpeg, PT::CodecCell(PIXEL_FORMAT_BAYER_GB, 0)),
              Cell(cache, jpeg, PT::CodecCell(PIXEL_FORMAT_YUV444P, 0)));
    EXPECT_EQ(Cell(cache, jpeg, PT::CodecCell(PIXEL_FORMAT_BGR, 0)),
              Cell(cache, jpeg, PT::CodecCell(PIXEL_FORMAT_RGBX, 0)));
}

// An encoder at one quality: Bayer and YUV420P measured, every other format derived from them.
void Benchmark::ExpectCodecRates(const std::string& cache, uint32_t type, uint32_t quality) const
{
    using PT = PerformanceTable;
    const uint64_t bayer = Cell(cache, PT::CodecBase + type, PT::CodecCell(PIXEL_FORMAT_BAYER_RG, quality));
    EXPECT_GT(bayer, 0u);
    EXPECT_EQ(Cell(cache, PT::CodecBase + type, PT::CodecCell(PIXEL_FORMAT_BAYER_GR, quality)), bayer);
    EXPECT_EQ(Cell(cache, PT::CodecBase + type, PT::CodecCell(PIXEL_FORMAT_BAYER_GB, quality)), bayer);
    const uint64_t yuv = Cell(cache, PT::CodecBase + type, PT::CodecCell(PIXEL_FORMAT_YUV420P, quality));
    EXPECT_GT(yuv, 0u);
    // One picture at a time too, in each way a slower camera gets, for every format that has a rate in
    // the pipeline, never faster.
    for (uint32_t way : {COMPRESSION_WAY_ONE_AT_A_TIME_WITH_B_FRAMES, COMPRESSION_WAY_ONE_AT_A_TIME})
        for (uint32_t format :
             {PIXEL_FORMAT_YUV420P, PIXEL_FORMAT_MONO, PIXEL_FORMAT_BAYER_GB, PIXEL_FORMAT_RGBX, PIXEL_FORMAT_NV21})
        {
            const uint64_t oneAtATime = Cell(cache, PT::CodecBase + type, PT::CodecCell(format, quality, way));
            const bool given = type == STREAM_OUTPUT_H264 || way == COMPRESSION_WAY_ONE_AT_A_TIME;
            EXPECT_EQ(oneAtATime > 0u, given) << PixelFormatName(format) << ", way " << way;
            EXPECT_LE(oneAtATime, Cell(cache, PT::CodecBase + type, PT::CodecCell(format, quality)))
                << PixelFormatName(format);
        }
    // Every path has its rate, its twin the same, and none is faster than YUV420P where it was not
    // measured itself.
    if (type == STREAM_OUTPUT_H265)
    {
        EXPECT_GT(Cell(cache, PT::CodecBase + type, PT::CodecCell(PIXEL_FORMAT_MONO, quality)), 0u);
        EXPECT_LE(bayer, yuv);
    }
    for (const PT::COLOUR_PATH& path : PT::ColourPaths)
    {
        SCOPED_TRACE(PixelFormatName(path.measured));
        const uint64_t rate = Cell(cache, PT::CodecBase + type, PT::CodecCell(path.measured, quality));
        EXPECT_GT(rate, 0u);
        EXPECT_LE(rate, yuv);
        if (path.twin != 0)
        {
            EXPECT_EQ(Cell(cache, PT::CodecBase + type, PT::CodecCell(path.twin, quality)), rate);
        }
    }
    EXPECT_EQ(Cell(cache, PT::CodecBase + type, PT::CodecCell(PIXEL_FORMAT_YUV420P_R, quality)), 0u)
        << "the plugin refuses it and nothing measured stands for it";
}

TEST_F(Benchmark, WholeRunLogsEveryStageFillsTheTableAndWritesTheCache)
{
    g_uiCPUCount = 4;  // three levels: 1, 2 and 4 workers
    Configure();
    RunToEnd();

    EXPECT_TRUE(m_log.Contains(kBenchmarking));
    ASSERT_NO_FATAL_FAILURE(ExpectProgressFromStartToEnd());
    ASSERT_NO_FATAL_FAILURE(ExpectStageLines(WholeRunStageLines()));

    const std::string cache = Cache();
    ASSERT_EQ(cache.size(), 33832u);
    ExpectCacheHead(cache);
    ExpectProcessingRates(cache);
    for (uint32_t type : {STREAM_OUTPUT_H264, STREAM_OUTPUT_H265})
        for (uint32_t quality = 0; quality < 3; ++quality)
            ExpectCodecRates(cache, type, quality);
    EXPECT_EQ(std::memcmp(cache.data() + 24, m_streamer.GetPerformanceTable()->Bytes(), PerformanceTable::TableBytes),
              0)
        << "the file holds the table as in memory";
}

// A machine whose memory is mostly taken: the run measures with the smaller buffer it may have and says so.
TEST_F(Benchmark, ARunTakesNoMoreThanTheAvailableMemoryLeaves)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "ThreadSanitizer's shadow memory counts in the resident memory the run measures, a multiple of what it writes";
#endif
    // 4 workers of 256 MiB wanted; the budget leaves room for the encoders' own memory (and for what
    // a sanitizer's allocator keeps of freed blocks).
    g_uiCPUCount = 4;
    acqtest::ScopedEnv largerBuffer("ACQ_STREAM_BENCH", "64,2,256,1");
    SetBenchmarkMemorySource([] { return BENCHMARK_MEMORY{64ull << 30, 768ull << 20}; });
    Configure();
    RunToEnd();
    EXPECT_TRUE(m_log.Contains("Benchmark input buffer: 511 of 1024 MiB, limited by the memory available (768 MiB)"))
        << m_log.Dump();
    EXPECT_EQ(StageLines().size(), CameraBenchmark::TotalMeasurements()) << m_log.Dump();
    EXPECT_EQ(Cache().size(), 33832u);

    // With nothing to spare it measures nothing rather than take what others need, and says so.
    m_streamer.DeInit();
    std::filesystem::remove(CacheFile());
    m_log.Clear();
    SetBenchmarkMemorySource([] { return BENCHMARK_MEMORY{64ull << 30, 200ull << 20}; });
    ASSERT_TRUE(m_streamer.Init());
    m_streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__CAMERA, OS_INFINITE);
    EXPECT_TRUE(m_log.Contains("Benchmark not run: 200 MiB of memory available, the run needs 1 MiB for its smallest "
                               "input buffer and 256 MiB to spare"))
        << m_log.Dump();
    EXPECT_TRUE(StageLines().empty());
    EXPECT_FALSE(std::filesystem::exists(CacheFile()));
}

// The smallest buffer keeps every frame that the largest level's stream can hold, of the largest
// input frame (RGBX), and one more.
TEST(BenchmarkMemory, TheSmallestBufferFeedsEveryWorkerOfTheLargestLevel)
{
    EXPECT_EQ(BenchmarkMinimumBufferBytes({2048, 32, 256ull << 20, 2}, 8), 25ull * 2048 * 2048 * 4);
    EXPECT_EQ(BenchmarkMinimumBufferBytes({64, 2, 1ull << 20, 1}, 1), 4ull * 64 * 64 * 4);
    EXPECT_EQ(BenchmarkMinimumBufferBytes({32, 2, 1ull << 20, 1}, 1), 16384u) << "whole pages";
    EXPECT_EQ(BenchmarkOutputReserveBytes({2048, 32, 256ull << 20, 2}, 8), 8ull * 2048 * 2048 * 4);
}

// What the node's resident memory grew by at its peak since Reset: the kernel's high-water mark, set
// back to the present size.
class ResidentPeak
{
public:
    ResidentPeak() { Reset(); }
    void Reset()
    {
        std::ofstream("/proc/self/clear_refs") << "5";
        m_start = Read("VmRSS:");
    }
    uint64_t Growth() const
    {
        const uint64_t peak = Read("VmHWM:");
        return peak > m_start ? peak - m_start : 0;
    }
    bool Usable() const { return m_start > 0 && Read("VmHWM:") > 0; }

private:
    static uint64_t Read(const std::string& key)
    {
        std::ifstream status("/proc/self/status");
        for (std::string word; status >> word;)
            if (word == key)
            {
                uint64_t kilobytes = 0;
                status >> kilobytes;
                return kilobytes << 10;
            }
        return 0;
    }
    uint64_t m_start = 0;
};

// The measurements' own allocations count: each stream of the plugin holds 160 MiB, 320 MiB at the
// level of 2 workers, beside a buffer that takes the whole budget (512 MiB of 768 MiB available).
// The buffer gives way level by level, the run completes, and the node's memory never grew by more
// than was available.
TEST_F(Benchmark, TheBufferGivesWayToWhatTheMeasurementsTakeThemselves)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "ThreadSanitizer's shadow memory counts in the resident memory the run measures, a multiple of what it writes";
#endif
    constexpr uint64_t MiB = 1ull << 20;
    constexpr uint64_t kAvailable = 768 * MiB;
    g_uiCPUCount = 2;
    acqtest::ScopedEnv bigBuffer("ACQ_STREAM_BENCH", "64,2,256,1");
    SetBenchmarkMemorySource([] { return BENCHMARK_MEMORY{64ull << 30, kAvailable}; });
    REF_STREAM_TEST_HOOKS hooks = RefPlugin::NoHooks();
    hooks.HeldMebibytes = 160;
    hooks.RefusedStages = kAllStages & ~REF_STREAM_STAGE_DEBAYER_HIGH;  // one measurement: HQ DeBayer
    m_plugin.SetHooks(hooks);
    Configure();
    ResidentPeak peak;
    ASSERT_TRUE(peak.Usable());
    RunToEnd();
    const uint64_t growth = peak.Growth();
    EXPECT_TRUE(m_log.Contains("MiB left, HQ DeBayer BayerRG b8 takes ")) << m_log.Dump();
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // A sanitizer's shadow memory grows with every byte the run writes: the peak is judged without one.
    EXPECT_LE(growth, kAvailable) << m_log.Dump();
#endif
    EXPECT_GT(growth, 320 * MiB) << "the streams' memory was there";
    const std::vector<std::string> lines = StageLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("MPix/S") != std::string::npos; }),
              1)
        << m_log.Dump();
    EXPECT_EQ(Cache().size(), 33832u);
}

// A measurement that cannot fit beside the smallest buffer stops the run: it says so and leaves no
// file, as a run without a stream plugin.
TEST_F(Benchmark, AMeasurementThatCannotFitStopsTheRunAndSaysSo)
{
    g_uiCPUCount = 1;
    SetBenchmarkMemorySource([] { return BENCHMARK_MEMORY{64ull << 30, 320ull << 20}; });  // 64 MiB to take
    REF_STREAM_TEST_HOOKS hooks = RefPlugin::NoHooks();
    hooks.HeldMebibytes = 80;
    m_plugin.SetHooks(hooks);
    Configure();
    RunToEnd();
    EXPECT_TRUE(m_log.Contains("Benchmark stopped: BitPacker Mono b10 takes ")) << m_log.Dump();
    EXPECT_TRUE(StageLines().empty()) << m_log.Dump();
    EXPECT_FALSE(std::filesystem::exists(CacheFile()));
}

class BenchmarkLevels : public Benchmark, public ::testing::WithParamInterface<std::pair<uint32_t, size_t>>
{};

TEST_P(BenchmarkLevels, EachProcessingLineHasOneFigurePerLevel)
{
    g_uiCPUCount = GetParam().first;
    AllowOnly(REF_STREAM_STAGE_UNPACK | REF_STREAM_STAGE_SCALE);
    Configure();
    RunToEnd();
    const std::vector<std::string> lines = StageLines();
    size_t measured = 0;
    for (const std::string& line : lines)
    {
        if (line.rfind("BitPacker", 0) == 0 || line.rfind("Mono scaling", 0) == 0)
        {
            EXPECT_EQ(NumbersIn(line), GetParam().second) << line;
            ++measured;
        }
    }
    EXPECT_EQ(measured, 7u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "YUV Planing YUV422 b8: Not supported"), 3);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "JPEG Mono b8: Not supported"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "H.264 BayerRG b8: Not supported"), 1)
        << "a refused quality ends the quality loop";
    EXPECT_EQ(Cache().size(), 33832u);
}

INSTANTIATE_TEST_SUITE_P(Processors, BenchmarkLevels,
                         ::testing::Values(std::make_pair(1u, size_t(1)), std::make_pair(4u, size_t(3)),
                                           std::make_pair(6u, size_t(4)), std::make_pair(8u, size_t(4))));

struct CacheCase
{
    const char* name;
    std::function<std::string(uint32_t version, const uint8_t* identifier)> contents;
};

class BenchmarkCache : public Benchmark, public ::testing::WithParamInterface<CacheCase>
{};

TEST_P(BenchmarkCache, AnUnusableCacheIsMeasuredAgainAndRewritten)
{
    AllowOnly(0);  // every stage refused: a quick run
    const std::string identifier = MachineIdentifier();
    const std::string old = GetParam().contents(g_uiCurVer, reinterpret_cast<const uint8_t*>(identifier.data()));
    if (!old.empty())
        acqtest::WriteFile(CacheFile(), old);
    Configure();
    RunToEnd();
    EXPECT_TRUE(m_log.Contains(kBenchmarking));
    const std::string cache = Cache();
    ASSERT_EQ(cache.size(), 33832u);
    uint32_t version = 0;
    std::memcpy(&version, cache.data(), 4);
    EXPECT_EQ(version, g_uiCurVer);
    EXPECT_EQ(cache.substr(4, 16), identifier);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BenchmarkCache,
    ::testing::Values(CacheCase{"Missing", [](uint32_t, const uint8_t*) { return std::string(); }},
                      CacheCase{"HundredBytesOfTable",
                                [](uint32_t version, const uint8_t* id) {
                                    return CacheBytes(version, id, std::string(100, '\1'));
                                }},
                      CacheCase{"ForeignVersion",
                                [](uint32_t version, const uint8_t* id) {
                                    return CacheBytes(version + 1, id, std::string(PerformanceTable::TableBytes, '\1'));
                                }},
                      CacheCase{"ForeignIdentifier",
                                [](uint32_t version, const uint8_t* id) {
                                    uint8_t other[PerformanceTable::MachineIdentifierBytes];
                                    for (uint32_t i = 0; i < sizeof(other); ++i)
                                        other[i] = static_cast<uint8_t>(~id[i]);
                                    return CacheBytes(version, other, std::string(PerformanceTable::TableBytes, '\1'));
                                }},
                      // Measured on another number of processors: its encoders' rates are not this node's.
                      CacheCase{"OtherProcessorCount",
                                [](uint32_t version, const uint8_t* id) {
                                    return CacheBytes(version, id, std::string(PerformanceTable::TableBytes, '\1'),
                                                      true, g_uiCPUCount + 1);
                                }},
                      // A table of a node that measured less (the video encoders not on YUV420P): its revision byte 0.
                      CacheCase{"EarlierRevision",
                                [](uint32_t version, const uint8_t* id) {
                                    std::string table(PerformanceTable::TableBytes, '\1');
                                    table[PerformanceTable::Entries * 8 + PerformanceTable::RevisionFlag] = 0;
                                    return CacheBytes(version, id, table, false);
                                }}),
    [](const ::testing::TestParamInfo<CacheCase>& info) { return std::string(info.param.name); });

TEST_F(Benchmark, AValidCacheIsLoadedWithoutMeasuring)
{
    // Mono scaling at level 0, scale index 1 (scale 2), 8 bits: 2^20 pixels per second.
    std::string table(PerformanceTable::TableBytes, '\0');
    const uint64_t rate = 1u << 20;
    std::memcpy(&table[(PerformanceTable::MonoScaling * PerformanceTable::EntriesPerSubTable +
                        PerformanceTable::ProcessingCell(0, 1, 0)) *
                       8],
                &rate, sizeof(rate));
    const std::string identifier = MachineIdentifier();
    acqtest::WriteFile(CacheFile(), CacheBytes(g_uiCurVer, reinterpret_cast<const uint8_t*>(identifier.data()), table));
    Configure();
    ASSERT_TRUE(m_streamer.Init());
    EXPECT_TRUE(m_streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__CAMERA, 0));
    EXPECT_FALSE(m_log.Contains(kBenchmarking));

    g_uiCPUCount = 1;
    IMAGE_FORMAT format = MonoFormat(2048, 2048);
    CAMERA_STREAM_PARAMETERS params = ScaledParams(format, 2);
    bool gpu = true;
    EXPECT_FLOAT_EQ(m_streamer.GetStreamPerformance(CAPTURE_DEVICE_TYPE__SENSOR, &format, &params, 1, &gpu), 4.0f)
        << "2048 x 2048 pixels at 2^20 per second; every device type uses the camera table";
    EXPECT_FALSE(gpu);
}

TEST_F(Benchmark, WithoutAStreamPluginTheRunEndsAtOnceAndWritesNothing)
{
    Configure("");
    RunToEnd();
    EXPECT_TRUE(m_log.Contains(kBenchmarking));
    EXPECT_FALSE(std::filesystem::exists(CacheFile()));
    EXPECT_FALSE(m_log.Contains("Stream plugin module for the Cameras was not loaded"))
        << "the benchmark's own probe is not a request's error";
}

TEST_F(Benchmark, DeInitEndsARunningBenchmarkWithoutWritingTheCache)
{
    UseSlowPlugin();
    Configure();
    ASSERT_TRUE(m_streamer.Init());
    EXPECT_FALSE(m_streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__CAMERA, 0)) << "still measuring";
    EXPECT_LT(m_streamer.GetBenchmarkingProgress(CAPTURE_DEVICE_TYPE__CAMERA), 1.0f);
    EXPECT_TRUE(m_streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__SENSOR, 0)) << "there is no sensor benchmark";
    const auto start = std::chrono::steady_clock::now();
    m_streamer.DeInit();
    EXPECT_LT(std::chrono::steady_clock::now() - start, acqtest::Scaled(10s));
    EXPECT_TRUE(m_streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__CAMERA, 0));
    EXPECT_FALSE(std::filesystem::exists(CacheFile()));
}

// A thread that ends the process at once (the recovery thread) stops the run and joins its thread
// first; the unfinished table is not written, and the pass still ends as usual afterwards.
TEST_F(Benchmark, EndBenchmarkStopsARunningRunAndJoinsItsThread)
{
    UseSlowPlugin();
    Configure();
    ASSERT_TRUE(m_streamer.Init());
    ASSERT_FALSE(m_streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__CAMERA, 0)) << "still measuring";
    const auto start = std::chrono::steady_clock::now();
    std::thread ending([&] { m_streamer.EndBenchmark(30000); });
    ending.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, acqtest::Scaled(10s));
    EXPECT_FALSE(m_log.Contains("The benchmark did not stop")) << m_log.Dump();
    EXPECT_FALSE(std::filesystem::exists(CacheFile()));
    EXPECT_TRUE(m_streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__CAMERA, 0)) << "its completion is still consumed";
    m_streamer.EndBenchmark(30000);  // nothing left to join
    m_streamer.DeInit();
    EXPECT_TRUE(m_log.Contains("Unloading streaming plugin for Camera devices"));
}

// A run that finished but whose thread nobody joined yet (no power-on came) is joined at once, and
// what it measured stays written.
TEST_F(Benchmark, EndBenchmarkJoinsAFinishedRunAtOnce)
{
    Configure();
    ASSERT_TRUE(m_streamer.Init());
    ASSERT_TRUE(nodetest::WaitUntil(
        [&] {
            return std::filesystem::exists(CacheFile()) &&
                   m_streamer.GetBenchmarkingProgress(CAPTURE_DEVICE_TYPE__CAMERA) == 1.0f;
        },
        120s));
    const auto start = std::chrono::steady_clock::now();
    m_streamer.EndBenchmark(30000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, acqtest::Scaled(5s));
    EXPECT_FALSE(m_log.Contains("The benchmark did not stop"));
    EXPECT_EQ(std::filesystem::file_size(CacheFile()), 33832u);
    EXPECT_TRUE(m_streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__CAMERA, 0));
}

// A plugin that does not come back within the wait does not hold up the end: EndBenchmark returns
// after its wait and says so, and the end of the pass still stops and joins the run.
TEST_F(Benchmark, EndBenchmarkWaitsNoLongerThanItIsGiven)
{
    REF_STREAM_TEST_HOOKS hooks = RefPlugin::NoHooks();
    hooks.ForceSelfThreaded = 1;
    hooks.StallInput = 1;  // of every stream: each measurement stands still for a while
    hooks.StallMilliseconds = 4000;
    m_plugin.SetHooks(hooks);
    Configure();
    ASSERT_TRUE(m_streamer.Init());
    ASSERT_TRUE(nodetest::WaitUntil([&] { return m_log.Contains("test stall of 4000 ms"); }, 10s)) << m_log.Dump();
    const auto start = std::chrono::steady_clock::now();
    m_streamer.EndBenchmark(200);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 200ms);
    // Below the plugin's 4 s stall, however slow the machine.
    EXPECT_LT(waited, std::min<std::chrono::milliseconds>(acqtest::Scaled(3000ms), 3800ms));
    EXPECT_TRUE(m_log.Contains("CameraStream: The benchmark did not stop within 200 ms", LOG_LEVEL_ERROR))
        << m_log.Dump();
    m_streamer.DeInit();
    EXPECT_TRUE(m_streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__CAMERA, 0));
    EXPECT_FALSE(std::filesystem::exists(CacheFile()));
}

// The recovery thread may end the benchmark while the main thread ends the pass: each joins the
// thread at most once, whichever comes first.
TEST_F(Benchmark, EndBenchmarkWhileThePassEnds)
{
    UseSlowPlugin();
    Configure();
    for (int round = 0; round < 3; ++round)
    {
        ASSERT_TRUE(m_streamer.Init());
        std::thread ending([&] { m_streamer.EndBenchmark(30000); });
        m_streamer.DeInit();
        ending.join();
        EXPECT_TRUE(m_streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__CAMERA, 0));
    }
    EXPECT_FALSE(m_log.Contains("The benchmark did not stop"));
    EXPECT_FALSE(std::filesystem::exists(CacheFile()));
}

// Power-on passes the progress to the manager, which gives up on a node whose progress stands still:
// a measurement that takes long moves the progress on with each frame, short of the next one.
TEST_F(Benchmark, ProgressMovesOnWithinAMeasurement)
{
    REF_STREAM_TEST_HOOKS hooks = RefPlugin::NoHooks();
    hooks.MaxDelayMicroseconds = 50000;
    m_plugin.SetHooks(hooks);
    g_uiCPUCount = 4;
    Configure();
    ASSERT_TRUE(m_streamer.Init());
    const float total = static_cast<float>(CameraBenchmark::TotalMeasurements());
    std::vector<float> seen;    // distinct values, in order
    std::vector<float> within;  // those between two whole measurements
    const auto deadline = std::chrono::steady_clock::now() + acqtest::Scaled(20s);
    while (within.size() < 3 && !m_streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__CAMERA, 1) &&
           std::chrono::steady_clock::now() < deadline)
    {
        const float progress = m_streamer.GetBenchmarkingProgress(CAPTURE_DEVICE_TYPE__CAMERA);
        if (!seen.empty() && seen.back() == progress)
            continue;
        seen.push_back(progress);
        const float measurements = progress * total;
        if (measurements - std::floor(measurements) > 0.01f && measurements - std::floor(measurements) < 0.99f)
            within.push_back(progress);
    }
    EXPECT_GE(within.size(), 3u) << ::testing::PrintToString(seen);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
}

// The encoders are measured with the parameters a camera's compression stream gets at each level (the
// recording's high-quality debayering too), and on YUV420P in each way a camera's rate can give, the
// library's pipeline and one picture at a time: the estimate of a recording is the rate of its
// stream, at a fast camera's rate and a slow one's.
TEST_F(Benchmark, EncodersAreMeasuredWithTheParametersOfACamerasCompressionStream)
{
    const ProbePlugin probe;
    STREAM_PROBE_CONTROL* control = probe.Control();
    ASSERT_NE(control, nullptr);
    control->compressedInits.store(0);
    g_uiCPUCount = 1;
    acqtest::ScopedEnv twice("ACQ_STREAM_BENCH", kEncodersTwice);
    Configure("stream_probe");
    RunToEnd();
    m_streamer.DeInit();
    const uint32_t inits = std::min(control->compressedInits.load(), STREAM_PROBE_COMPRESSED_INITS);
    std::set<std::pair<uint32_t, uint32_t>> bayerLevels;                           // (type, level) of BayerRG
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> yuvWays;                    // (type, level, way) of YUV420P
    std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> pathsOneAtATime;  // and of the other formats
    uint32_t video = 0;
    for (uint32_t i = 0; i < inits; ++i)
    {
        const STREAM_PROBE_COMPRESSED_INIT& init = control->compressedInit[i];
        const CAMERA_STREAM_COMPRESSION& compression = init.parameters.Compression;
        if (compression.Type != STREAM_OUTPUT_H264 && compression.Type != STREAM_OUTPUT_H265)
            continue;
        SCOPED_TRACE(::testing::Message() << "type " << int(compression.Type) << ", "
                                          << PixelFormatName(init.pixelFormat) << ", level " << compression.Level);
        ++video;
        EXPECT_EQ(init.parameters.DebayerQuality, 1u);
        EXPECT_EQ(compression.Flags, 2u) << "quality level given";
        EXPECT_LE(compression.Level, 2u);
        EXPECT_EQ(compression.QualityClass, 1u);
        EXPECT_EQ(compression.Option, 8u);
        EXPECT_EQ(compression.BitRate, 0u);
        if (init.pixelFormat == PIXEL_FORMAT_BAYER_RG)
            bayerLevels.insert({compression.Type, compression.Level});
        // The plugin decides the way from the rate on the processors of the affinity mask, as a camera's
        // stream.
        const uint32_t way = PerformanceTable::CodecWay(compression.Type, init.frameRate, OS_GetCPUCount());
        if (init.pixelFormat == PIXEL_FORMAT_YUV420P)
            yuvWays.insert({compression.Type, compression.Level, way});
        else if (way != COMPRESSION_WAY_LIBRARY_PIPELINE)
            pathsOneAtATime.insert({compression.Type, compression.Level, way, init.pixelFormat});
    }
    EXPECT_EQ(video, 2u * (9u + 16u + 3u + 9u + 10u + 10u)) << "each measurement of the encoders, twice";
    // Each path one picture at a time once with each codec: without B-frames at Medium.
    EXPECT_EQ(pathsOneAtATime.size(), 20u);
    std::set<uint32_t> types;
    for (const auto& [type, level, way, pixelFormat] : pathsOneAtATime)
    {
        types.insert(type);
        EXPECT_EQ(level, PerformanceTable::ColourQuality) << PixelFormatName(pixelFormat);
        EXPECT_EQ(way, uint32_t(COMPRESSION_WAY_ONE_AT_A_TIME)) << PixelFormatName(pixelFormat);
    }
    EXPECT_EQ(types, (std::set<uint32_t>{STREAM_OUTPUT_H264, STREAM_OUTPUT_H265}));
    EXPECT_EQ(bayerLevels.size(), 3u + 1u) << "with H.264 at each level, with H.265 one picture at a time";
    EXPECT_EQ(yuvWays.size(), 3u * 3u + 2u * 3u) << "each level of H.264 in three ways, of H.265 in two";
}

// A video encoder's cell is measured twice and keeps the slower: whichever of the two the machine
// slowed (here the plugin, 10 ms a frame), the cell is no faster than the slowed measurement. The
// faster is kept beside it for the margins of the paths (their spread).
TEST_F(Benchmark, AnEncoderCellKeepsTheSlowerOfItsTwoMeasurements)
{
    const ProbePlugin probe;
    STREAM_PROBE_CONTROL* control = probe.Control();
    ASSERT_NE(control, nullptr);
    constexpr uint32_t kSlowMicroseconds = 10000;
    control->slowVideoMicroseconds.store(kSlowMicroseconds);
    g_uiCPUCount = 1;
    acqtest::ScopedEnv twice("ACQ_STREAM_BENCH", kEncodersTwice);
    Configure("stream_probe");
    // 64 x 64 pixels a frame, one frame at a time.
    constexpr uint64_t kSlowRate = 64 * 64 * 1000000ull / kSlowMicroseconds;
    using PT = PerformanceTable;
    for (const STREAM_PROBE_SLOW slowed : {STREAM_PROBE_SLOW_EVEN, STREAM_PROBE_SLOW_ODD})
    {
        SCOPED_TRACE(slowed == STREAM_PROBE_SLOW_EVEN ? "the first measurement slowed" : "the second slowed");
        std::filesystem::remove(CacheFile());
        control->videoInits.store(0);
        control->slowVideos.store(slowed);
        RunToEnd();
        const PerformanceTable* table = m_streamer.GetPerformanceTable();
        ASSERT_NE(table, nullptr);
        const std::string cache = Cache();
        ASSERT_EQ(cache.size(), 33832u);
        for (const uint32_t type : {STREAM_OUTPUT_H264, STREAM_OUTPUT_H265})
            for (uint32_t quality = 0; quality < 3; ++quality)
                for (const uint32_t way : {COMPRESSION_WAY_LIBRARY_PIPELINE,
                                           COMPRESSION_WAY_ONE_AT_A_TIME_WITH_B_FRAMES, COMPRESSION_WAY_ONE_AT_A_TIME})
                {
                    if (type == STREAM_OUTPUT_H265 && way == COMPRESSION_WAY_ONE_AT_A_TIME_WITH_B_FRAMES)
                        continue;
                    const uint64_t rate =
                        Cell(cache, PT::CodecBase + type, PT::CodecCell(PIXEL_FORMAT_YUV420P, quality, way));
                    EXPECT_GT(rate, 0u);
                    EXPECT_LE(rate, kSlowRate) << "type " << type << ", quality " << quality << ", way " << way;
                    EXPECT_GT(table->Fastest(PT::CodecBase + type, PT::CodecCell(PIXEL_FORMAT_YUV420P, quality, way)),
                              kSlowRate)
                        << "type " << type << ", quality " << quality << ", way " << way;
                }
        m_streamer.DeInit();
    }
    control->slowVideos.store(STREAM_PROBE_SLOW_NONE);
}

TEST_F(Benchmark, InputFramesHoldAPatternNotZeros)
{
    const ProbePlugin probe;
    STREAM_PROBE_CONTROL* control = probe.Control();
    ASSERT_NE(control, nullptr);
    control->framesSeen.store(0);
    control->zeroFrames.store(0);
    g_uiCPUCount = 2;
    Configure("stream_probe");
    RunToEnd();
    EXPECT_GT(control->framesSeen.load(), 100u);
    EXPECT_EQ(control->zeroFrames.load(), 0u);
    m_streamer.DeInit();
}

}  // namespace
}  // namespace streamertest
