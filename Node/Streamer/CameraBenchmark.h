// CameraBenchmark: measures the camera stream plugin stage by stage and fills a PerformanceTable.
//
// Thirteen stage rows, measured in this order: "BitPacker", "Mono scaling", "YUV Planing",
// "LQ DeBayer", "HQ DeBayer" (processing stages, one cell per concurrency level, scale and depth)
// and "JPEG", "H.264" (Mono, BayerRG, YUV420P at each quality), "H.264" again (the measured format of
// each path of colour at Medium), "H.265" (YUV420P at each quality), then H.264 and H.265 on YUV420P
// at each quality in each way a slower camera's encoder runs ("H.264 one at a time", "H.264 one at a
// time without B-frames", the latter also on Mono, BayerRG and each path of colour at Medium, "H.265
// one at a time") (codec stages, one cell per pixel format, quality and way). The encoders get the
// stream parameters of a camera's compression stream (SetCompressionParameters) and the rate that
// gives the way.
// Every measurement feeds side x side frames, carved from one pre-committed buffer filled once with a
// pattern, to one MTStream in worker mode for a number of rounds at each concurrency level. A video
// encoder's measurement runs twice and its cell keeps the slower: a recording must hold that rate.
//
// Memory: a run may add to the node's resident memory no more than the memory available at its start
// less a margin (BenchmarkMemoryBudget): its input buffer and the measurements' own allocations (the
// plugin's streams, their encoders and pictures, the output buffers) together. Those allocations are
// the plugin's and known only once they are made, so the run measures them: it watches the node's
// resident memory while it measures. The buffer takes what GetBenchmarkBufferBytes allows at the
// start (a run that gets less than it wants measures with fewer frames in flight and logs so); a
// measurement that takes the run beyond its budget is stopped, the buffer gives back twice what the
// measurement had taken of its own, and the measurement runs again. A run whose budget cannot hold
// the smallest buffer that keeps every worker fed (BenchmarkMinimumBufferBytes), beside what a
// measurement takes, measures nothing, or no more, and says so: the estimates then stay as without
// a stream plugin, and the file is not written, so the next start measures again.
//
// Progress: written after every measurement (done / total), and logged as "Benchmark progress: "
// lines at the start, at most every ProgressLogSeconds while measuring, and at the end, so that a
// first start that waits for the run is not silent.
//
// Threads: Run executes on the benchmark thread. The frame pool is shared with the stream's workers
// (input release) through its own lock; progress is written with a full fence and read anywhere;
// the cancel flag is set by another thread to end the run early.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Node/Streamer/MTStream.h"
#include "Node/Streamer/PerformanceTable.h"
#include "TSList.h"

// Rounds per measurement.
extern const uint32_t g_uiCameraBenchIterations;

// The benchmark's constants in one place.
struct CAMERA_BENCHMARK_SETTINGS
{
    uint32_t side;                  // width and height of the input frames: 2,048
    uint32_t rounds;                // g_uiCameraBenchIterations: 32
    uint64_t bufferBytesPerWorker;  // input buffer per worker of the largest level: 256 MiB
    uint32_t encoderMeasurements;   // measurements of a video encoder's cell, the slowest kept: 2
};

// The settings in force: the values above, or reduced ones for tests from the environment variable
// ACQ_STREAM_BENCH = "<side>,<rounds>,<MiB per worker>[,<encoder measurements>]" (side a multiple of
// 32 up to 2,048, 1 to 32 rounds, 1 to 256 MiB, 1 or 2 encoder measurements, 2 when not given);
// other values are ignored with a log line.
CAMERA_BENCHMARK_SETTINGS GetCameraBenchmarkSettings();

// Concurrency levels measured on `cpuCount` processors and the largest worker count; level k runs
// min(2^k, maxWorkers) workers.
struct BENCHMARK_CONCURRENCY
{
    uint32_t levels;
    uint32_t maxWorkers;
};
BENCHMARK_CONCURRENCY GetBenchmarkConcurrency(uint32_t cpuCount);

// The memory a benchmark run may take, read at its start: the machine's total and what is available
// at that moment (OS_GetAvailableMemory).
struct BENCHMARK_MEMORY
{
    uint64_t total;
    uint64_t available;
};
using BenchmarkMemorySource = BENCHMARK_MEMORY (*)();
// Where runs read it; null restores the machine's. A seam for tests, set while no run is going on.
void SetBenchmarkMemorySource(BenchmarkMemorySource source);

// The input buffer of a run that wants `wanted` bytes: at most half the machine's memory and at
// most the run's budget less `reserve`, in whole pages; 0 when nothing is left.
uint64_t GetBenchmarkBufferBytes(uint64_t wanted, const BENCHMARK_MEMORY& memory, uint64_t reserve);
// The margin left of the available memory: a quarter of it, at least 256 MiB.
uint64_t BenchmarkMemoryMargin(uint64_t available);
// What a run may add to the node's memory: the available memory less the margin; 0 when none is left.
uint64_t BenchmarkMemoryBudget(uint64_t available);
// The smallest input buffer of a run: at its largest level every frame the stream can hold (queue and
// workers) and one more for the next submission, of the largest input frame.
uint64_t BenchmarkMinimumBufferBytes(const CAMERA_BENCHMARK_SETTINGS& settings, uint32_t maxWorkers);
// What the budget keeps from the buffer at the start for the measurements' own allocations that the
// node knows of: the largest level's output buffers, one per worker, of the largest picture. The
// plugin's allocations come on top; the run sees them as it measures.
uint64_t BenchmarkOutputReserveBytes(const CAMERA_BENCHMARK_SETTINGS& settings, uint32_t maxWorkers);

struct BENCHMARK_STAGE;  // one row of the stage table
struct BENCHMARK_PASS;   // one measured input: what its levels share

class CameraBenchmark
{
public:
    using StreamFactory = std::function<std::unique_ptr<MTStream>()>;

    CameraBenchmark(PerformanceTable& table, std::atomic<float>& progress, const std::atomic<bool>& cancel);
    CameraBenchmark(const CameraBenchmark&) = delete;
    CameraBenchmark& operator=(const CameraBenchmark&) = delete;

    // Measures every row with a stream from `createStream`, then fills the cells that are not
    // measured. False when nothing was measured (no memory, no stream) or the run was cancelled.
    bool Run(const StreamFactory& createStream, const CAMERA_BENCHMARK_SETTINGS& settings, uint32_t cpuCount);

    // Measurements of a whole run (rows x scales x formats x depths x qualities): 68.
    static uint32_t TotalMeasurements();

    static constexpr uint32_t ProgressLogSeconds = 5;
    static constexpr std::chrono::milliseconds MemoryCheckInterval{1};

private:
    enum class LevelEnd
    {
        Measured,
        Cancelled,
        OverBudget,  // the run's memory went beyond its budget: stopped early, nothing stored
    };

    static void _InputRelease(void* context, FRAME_DESC* input);
    static void _OutputRelease(void* context, FRAME_DESC* output);

    bool MeasureFormat(const BENCHMARK_STAGE& stage, const BENCHMARK_PASS& pass);
    bool MeasureQuality(const BENCHMARK_STAGE& stage, const BENCHMARK_PASS& pass, const IMAGE_FORMAT& format,
                        uint32_t quality);
    LevelEnd MeasureLevel(const BENCHMARK_PASS& pass, IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* params,
                          uint32_t workers, uint64_t* value, bool* selfThreaded, bool* supported);
    // After a level stopped over budget: the buffer gives back room for the measurement, or false when
    // it cannot keep `minimumBytes` (the run stops).
    bool MakeRoom(const BENCHMARK_STAGE& stage, const BENCHMARK_PASS& pass, uint64_t minimumBytes);
    // What the run adds to the node's resident memory now; the peak of the level in hand follows it.
    uint64_t RunMemoryUse();
    // False once the run's memory went beyond its budget in the level in hand (read at most every
    // MemoryCheckInterval).
    bool WithinBudget();
    FRAME_DESC* TakeFrame();
    bool FillPattern(uint8_t* buffer, uint64_t bytes, uint32_t threads) const;
    void StepProgress();
    // Moves the progress on within the measurement in hand after each frame it takes.
    void StepFrameProgress();
    // A progress line when ProgressLogSeconds have passed since the last one, or at once when forced.
    void LogProgress(bool force);

    PerformanceTable& m_table;
    std::atomic<float>& m_progress;
    const std::atomic<bool>& m_cancel;
    TSList<FRAME_DESC> m_pool;
    MTStream* m_stream = nullptr;
    uint32_t m_done = 0;
    uint32_t m_framesInMeasurement = 0;  // frames taken by the measurement in hand
    const char* m_stageName = "";
    // Memory (benchmark thread only): the budget, the resident size before the buffer, the buffer's
    // part still committed and cut into frames, the peak use of the level in hand.
    uint64_t m_budget = 0;
    uint64_t m_residentAtStart = 0;
    uint8_t* m_buffer = nullptr;
    uint64_t m_bufferLimit = 0;
    uint64_t m_levelPeakUse = 0;
    bool m_overBudget = false;
    bool m_stoppedForMemory = false;
    std::chrono::steady_clock::time_point m_lastMemoryCheck;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastProgressLine;
};
