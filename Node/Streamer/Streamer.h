// Streamer: the node's stream-processing front-end (one global instance, g_Streamer). Per device
// type it loads the stream plugin named by the local configuration (lib<name>.so next to the
// executable) and keeps its entry points; it creates processing streams (MTStream) bound to that
// plugin, passes parameter checks through, and estimates the processing time of a configuration
// from the camera performance table, which it loads from the cache file CameraStreamPerf.bin or
// measures on a benchmark thread (CameraBenchmark).
//
// Plugin names come from local.cfg, which a remote configuration push can replace: only names of
// [A-Za-z0-9_.-] that do not begin with '.' are loaded, and only from the executable's directory.
//
// Threads and locks:
// - Init, DeInit and IsStreamerReady run on the main thread (the service loop, capture's power-on).
// - The benchmark thread runs from Init until IsStreamerReady or DeInit consumes its completion
//   event; it writes the table cells (atomic, see PerformanceTable) and the progress (a full fence).
//   Its handle is created, joined and cleared under m_benchmarkThreadLock, since EndBenchmark joins
//   it from whichever thread ends the process.
// - CreateStream, CheckParameters, GetStreamPerformance and GetBenchmarkingProgress may be called from
//   any thread between Init and DeInit; they only read what Init wrote before any of those threads
//   could start; they take no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "CaptureDeviceType.h"
#include "Node/Streamer/CameraBenchmark.h"
#include "Node/Streamer/MTStream.h"
#include "Node/Streamer/PerformanceTable.h"
#include "StreamPlugin.h"
#include "sysport/sysport.h"

class Streamer
{
public:
    static constexpr uint32_t PathSize = 2048;

    Streamer() = default;
    ~Streamer();
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

    // Loads the stream plugins of the start (Node/StartPlugins.h: the rule a push is judged by too; a
    // failure is a fatal error 129: the rest is not loaded) and loads the camera performance table or
    // starts the benchmark.
    bool Init();
    // Ends a running benchmark early, destroys and unloads the plugins, frees the table.
    void DeInit();
    // For a thread that is about to end the process at once: asks a running benchmark to stop and
    // joins its thread, waiting at most `ms`, so that no thread of the node is left unjoined. Frees
    // nothing (the process ends); the completion event is still consumed as usual. Any thread.
    void EndBenchmark(uint32_t ms);

    // A new stream, not initialised, bound to the type's plugin; null (error "Stream plugin module
    // for the Cameras was not loaded", code 2) when the type has none.
    std::unique_ptr<MTStream> CreateStream(uint32_t type);
    bool CheckParameters(uint32_t type, IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* parameters);
    // Seconds per frame of one stream (0 = no estimate); every type is estimated from the camera table.
    float GetStreamPerformance(uint32_t type, IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* parameters,
                               uint32_t streams, bool* gpu);
    float GetStreamPerformance_Camera(IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* parameters, uint32_t streams,
                                      bool* gpu);
    // True at once without a pending benchmark; else waits up to `ms` for it (OS_INFINITE: no limit).
    bool IsStreamerReady(uint32_t type, uint32_t ms);
    float GetBenchmarkingProgress(uint32_t type) const;

    // Accepted plugin names: [A-Za-z0-9_.-]+ without a leading '.'.
    static bool IsSafePluginName(const char* name);
    // <program data>/Velt/Config/Server/CameraStreamPerf.bin
    static std::string CachePath();
    bool IsPluginLoaded(uint32_t type) const { return type < CAPTURE_DEVICE_TYPE__COUNT && m_plugins[type].library; }
    const PerformanceTable* GetPerformanceTable() const { return m_benchmarks[0].table.get(); }

private:
    struct PLUGIN
    {
        OS_HANDLE library = nullptr;
        CREATE_STREAMER_FN createStreamer = nullptr;
        DESTROY_STREAMER_FN destroyStreamer = nullptr;
        CREATE_STREAM_FN createStream = nullptr;
        CHECK_STREAM_PARAMETERS_FN checkParameters = nullptr;
    };
    struct BENCHMARK
    {
        std::unique_ptr<PerformanceTable> table;
        OS_HANDLE event = nullptr;   // auto-reset; set when the benchmark finished
        OS_HANDLE thread = nullptr;  // m_benchmarkThreadLock
        bool threadJoined = false;   // m_benchmarkThreadLock: EndBenchmark joined it
        std::atomic<float> progress{0.0f};
        std::atomic<bool> cancel{false};
    };

    bool LoadPlugin(uint32_t type, const char* name);
    void UnloadPlugin(uint32_t type);
    bool Benchmark_Camera();
    static void* CameraStreamBenchmarkThreadProc(void* streamer);
    void Camera_BenchmarkThreadProc();
    void ConsumeBenchmark(BENCHMARK& benchmark);

    PLUGIN m_plugins[CAPTURE_DEVICE_TYPE__COUNT];
    BENCHMARK m_benchmarks[CAPTURE_DEVICE_TYPE__COUNT];
    std::mutex m_benchmarkThreadLock;
    CAMERA_BENCHMARK_SETTINGS m_benchmarkSettings{};
    uint8_t m_machineIdentifier[PerformanceTable::MachineIdentifierBytes] = {};
    std::string m_cachePath;
};

extern Streamer g_Streamer;
