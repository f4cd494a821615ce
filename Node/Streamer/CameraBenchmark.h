// CameraBenchmark: measures the camera stream plugin stage by stage and fills a PerformanceTable.
//
// Eight stage rows, measured in this order: "BitPacker", "Mono scaling", "YUV Planing",
// "LQ DeBayer", "HQ DeBayer" (processing stages, one cell per concurrency level, scale and depth)
// and "JPEG", "H.264", "H.265" (codec stages, one cell per pixel format and quality). Every
// measurement feeds side x side frames, carved from one pre-committed buffer filled once with a
// pattern, to one MTStream in worker mode for a number of rounds at each concurrency level.
//
// Memory: the buffer takes what GetBenchmarkBufferBytes allows at the start of the run; a run that
// gets less than it wants measures with the smaller buffer (fewer frames in flight) and logs so.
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
};

// The settings in force: the values above, or reduced ones for tests from the environment variable
// ACQ_STREAM_BENCH = "<side>,<rounds>,<MiB per worker>" (side a multiple of 32 up to 2,048, 1 to
// 32 rounds, 1 to 256 MiB); other values are ignored with a log line.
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
// most what is available less a margin (BenchmarkMemoryMargin), in whole pages; 0 when nothing is left.
uint64_t GetBenchmarkBufferBytes(uint64_t wanted, const BENCHMARK_MEMORY& memory);
// The margin left of the available memory: a quarter of it, at least 256 MiB.
uint64_t BenchmarkMemoryMargin(uint64_t available);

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

    // Measurements of a whole run (rows x scales x formats x depths x qualities): 33.
    static uint32_t TotalMeasurements();

    static constexpr uint32_t ProgressLogSeconds = 5;

private:
    static void _InputRelease(void* context, FRAME_DESC* input);
    static void _OutputRelease(void* context, FRAME_DESC* output);

    bool MeasureFormat(const BENCHMARK_STAGE& stage, const BENCHMARK_PASS& pass);
    bool MeasureQuality(const BENCHMARK_STAGE& stage, const BENCHMARK_PASS& pass, const IMAGE_FORMAT& format, uint32_t quality);
    bool MeasureLevel(const BENCHMARK_PASS& pass, IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* params, uint32_t workers,
                      uint64_t* value, bool* selfThreaded, bool* supported);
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
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastProgressLine;
};
