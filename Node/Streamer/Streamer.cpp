/*
 * Loads one stream plugin per device type and hands its entry points to the streams made from it.
 * Init fills the plugin slots first and then deals with the camera performance table: a matching
 * cache file ends the matter, otherwise a thread measures the table through streams of the loaded
 * camera plugin. That thread signals an event as its last step, and whoever takes the signal,
 * IsStreamerReady or DeInit, joins the thread and clears the event. A null event therefore means
 * that no benchmark is pending. DeInit ends the benchmark before it unloads the plugin that the
 * thread runs.
 */
#include "Node/Streamer/Streamer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ConfigLib/ConfigLib.h"
#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/PluginName.h"
#include "Node/StartPlugins.h"

Streamer g_Streamer;

namespace
{

constexpr char kCacheFileName[] = "CameraStreamPerf.bin";
constexpr uint32_t kPluralCapitalised = 2;  // "Cameras", "Sensors"
constexpr uint32_t kSingularCapitalised = 0;

// The type indexes the table unchecked, so callers must pass one below CAPTURE_DEVICE_TYPE__COUNT.
const char* TypeWord(uint32_t type, uint32_t word)
{
    return g_DeviceTypeName[type][word];
}

}  // namespace

Streamer::~Streamer()
{
    DeInit();
}

bool Streamer::IsSafePluginName(const char* name)
{
    // The leading :: selects the free function; without it the method would call itself without
    // end.
    return ::IsSafePluginName(name);
}

std::string Streamer::CachePath()
{
    char directory[CONFIG_LOCATION_SIZE];
    ConfigFile_Utils_GetConfigFileLocation(directory);
    // The file name is appended without a separator, so the directory has to end with one.
    return std::string(directory) + kCacheFileName;
}

// ---- Start and stop ---------------------------------------------------------------------------

bool Streamer::Init()
{
    const std::vector<START_PLUGIN> plugins = g_Config.GetStartPlugins();
    for (uint32_t type = 0; type < CAPTURE_DEVICE_TYPE__COUNT; ++type)
    {
        m_benchmarks[type].progress.store(0.0f);
        const START_PLUGIN* plugin = FindStartPlugin(plugins, START_PLUGIN__STREAM, type);
        if (!plugin)
        {
            // A type without a plugin does not fail the start: it is logged only when the
            // configuration has devices of that type, and its slot stays empty, which CreateStream
            // and CheckParameters test for.
            if (g_Config.GetDeviceCount(type, 0) > 0)
                Log(LOG_LEVEL_ERROR, "Stream plugin module for the %s is not defined in the config file",
                    TypeWord(type, kPluralCapitalised));
            continue;
        }
        if (!LoadPlugin(type, plugin->name))
            return false;
    }
    // Comes after the loop because the benchmark thread creates its streams through the camera
    // plugin's slot.
    if (!Benchmark_Camera())
        return false;
    // Sensors have no benchmark of their own, so their progress is complete at once.
    m_benchmarks[CAPTURE_DEVICE_TYPE__SENSOR].progress.store(1.0f);
    return true;
}

// Fatal on failure: reported with code 129 (state ERROR) unless errors are suppressed.
bool Streamer::LoadPlugin(uint32_t type, const char* name)
{
    Log(LOG_LEVEL_ALWAYS, "Loading %s plugin", name);
    OPENED_START_PLUGIN opened;
    if (!OpenStartPlugin(START_PLUGIN__STREAM, name, &opened))
    {
        ReportStartPluginFailure(ERROR_CODE__CONFIG_FAILURE, START_PLUGIN__STREAM, opened);
        return false;
    }
    PLUGIN& plugin = m_plugins[type];
    plugin.library = opened.library;
    plugin.createStreamer =
        reinterpret_cast<CREATE_STREAMER_FN>(opened.entryPoints[STREAM_ENTRY_POINT__CREATE_STREAMER]);
    plugin.destroyStreamer =
        reinterpret_cast<DESTROY_STREAMER_FN>(opened.entryPoints[STREAM_ENTRY_POINT__DESTROY_STREAMER]);
    plugin.createStream = reinterpret_cast<CREATE_STREAM_FN>(opened.entryPoints[STREAM_ENTRY_POINT__CREATE_STREAM]);
    plugin.checkParameters =
        reinterpret_cast<CHECK_STREAM_PARAMETERS_FN>(opened.entryPoints[STREAM_ENTRY_POINT__CHECK_PARAMETERS]);

    // The plugin allocates this block and the node frees it, so the GPU count is copied out before
    // the free. It may stay null, which free accepts.
    void* info = nullptr;
    const bool created = plugin.createStreamer(Log, &info);
    if (created && info && type == CAPTURE_DEVICE_TYPE__CAMERA)
        g_uiGPUCount.store(static_cast<STREAMER_INFO*>(info)->GPUCount);
    std::free(info);
    if (!created)
    {
        OS_UnloadLibrary(plugin.library);
        // An empty slot keeps UnloadPlugin from destroying a streamer that was never created and
        // from unloading the library twice.
        plugin = PLUGIN{};
        ReportError(ERROR_CODE__CONFIG_FAILURE, "Can't initialize streaming plugin %s", opened.path.c_str());
        return false;
    }
    return true;
}

void Streamer::UnloadPlugin(uint32_t type)
{
    PLUGIN& plugin = m_plugins[type];
    if (plugin.destroyStreamer)
    {
        Log(LOG_LEVEL_ALWAYS, "Unloading streaming plugin for %s devices", TypeWord(type, kSingularCapitalised));
        // Has to run before the library is unloaded, since the function's code lies in it.
        plugin.destroyStreamer();
    }
    if (plugin.library)
        OS_UnloadLibrary(plugin.library);
    // Clearing the slot makes a second DeInit harmless, such as the destructor's after an explicit
    // one.
    plugin = PLUGIN{};
}

void Streamer::DeInit()
{
    for (uint32_t type = 0; type < CAPTURE_DEVICE_TYPE__COUNT; ++type)
    {
        BENCHMARK& benchmark = m_benchmarks[type];
        if (benchmark.event)
        {
            // A whole benchmark can take minutes: a restart or a quit ends it at the next
            // measurement, and the unfinished table is not written.
            benchmark.cancel.store(true);
            // Waits without a limit: the plugin and the table may go only after the thread has
            // stopped using both.
            OS_WaitForEvent(benchmark.event, OS_INFINITE);
            ConsumeBenchmark(benchmark);
        }
        UnloadPlugin(type);
        benchmark.table.reset();
    }
}

// ---- Streams ----------------------------------------------------------------------------------

std::unique_ptr<MTStream> Streamer::CreateStream(uint32_t type)
{
    if (type >= CAPTURE_DEVICE_TYPE__COUNT || !m_plugins[type].createStream)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Stream plugin module for the %s was not loaded",
                    type < CAPTURE_DEVICE_TYPE__COUNT ? TypeWord(type, kPluralCapitalised) : "devices");
        return nullptr;
    }
    return std::unique_ptr<MTStream>(new (std::nothrow) MTStream(m_plugins[type].createStream));
}

bool Streamer::CheckParameters(uint32_t type, IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* parameters)
{
    // False therefore means either that the type has no plugin or that the plugin refused the
    // parameters.
    if (type >= CAPTURE_DEVICE_TYPE__COUNT || !m_plugins[type].checkParameters)
        return false;
    return m_plugins[type].checkParameters(format, parameters);
}

float Streamer::GetStreamPerformance(uint32_t, IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* parameters,
                                     uint32_t streams, bool* gpu)
{
    return GetStreamPerformance_Camera(format, parameters, streams, gpu);
}

float Streamer::GetStreamPerformance_Camera(IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* parameters,
                                            uint32_t streams, bool* gpu)
{
    const PerformanceTable* table = m_benchmarks[CAPTURE_DEVICE_TYPE__CAMERA].table.get();
    // There is no table before Init or after DeInit; 0 tells the caller that there is no estimate.
    // While a benchmark runs, the table exists but is only partly filled.
    if (!table || !format || !parameters)
        return 0.0f;
    return table->Estimate(*format, *parameters, streams, g_uiCPUCount, gpu);
}

// ---- Benchmark --------------------------------------------------------------------------------

bool Streamer::Benchmark_Camera()
{
    BENCHMARK& benchmark = m_benchmarks[CAPTURE_DEVICE_TYPE__CAMERA];
    benchmark.table = std::make_unique<PerformanceTable>();
    if (!benchmark.table->Valid())
    {
        Log(LOG_LEVEL_ERROR, "CameraStream: Out of memory for the performance table");
        return false;
    }
    // The identifier and the path are kept in members because the benchmark thread needs them
    // again to save the table.
    ReadMachineIdentifier(m_machineIdentifier);
    m_cachePath = CachePath();
    if (benchmark.table->Load(m_cachePath, g_uiCurVer, m_machineIdentifier, g_uiCPUCount))
    {
        // The event stays null on this path, so IsStreamerReady answers true without waiting.
        benchmark.progress.store(1.0f);
        return true;
    }

    m_benchmarkSettings = GetCameraBenchmarkSettings();
    // Cleared so that the message below cannot show an error left by an earlier call.
    errno = 0;
    benchmark.event = OS_CreateAutoEvent(0);
    if (!benchmark.event)
    {
        Log(LOG_LEVEL_ERROR, "CameraStream: Failed to create event in benchmarking (%u)", static_cast<unsigned>(errno));
        return false;
    }
    std::lock_guard<std::mutex> lock(m_benchmarkThreadLock);
    // DeInit leaves the flag set after ending a run; without this reset, the benchmark of a later
    // Init would be cancelled from its start.
    benchmark.cancel.store(false);
    benchmark.threadJoined = false;
    benchmark.thread = OS_CreateThread(&Streamer::CameraStreamBenchmarkThreadProc, this);
    if (!benchmark.thread)
    {
        Log(LOG_LEVEL_ERROR, "CameraStream: Failed to create thread in benchmarking (%u)", OS_GetLastError());
        OS_DestroyEvent(benchmark.event);
        // Without a thread nothing would ever set the event, and a DeInit that found it would wait
        // forever.
        benchmark.event = nullptr;
        return false;
    }
    return true;
}

void* Streamer::CameraStreamBenchmarkThreadProc(void* streamer)
{
    static_cast<Streamer*>(streamer)->Camera_BenchmarkThreadProc();
    return nullptr;
}

void Streamer::Camera_BenchmarkThreadProc()
{
    // Nothing here answers a request: a missing plugin must not become the error of one.
    g_bDontSetAnyErrors = true;
    BENCHMARK& benchmark = m_benchmarks[CAPTURE_DEVICE_TYPE__CAMERA];
    CameraBenchmark measurement(*benchmark.table, benchmark.progress, benchmark.cancel);
    const auto createStream = [this] { return std::unique_ptr<MTStream>(CreateStream(CAPTURE_DEVICE_TYPE__CAMERA)); };
    // Save runs only when Run returns true.
    if (measurement.Run(createStream, m_benchmarkSettings, g_uiCPUCount) &&
        !benchmark.table->Save(m_cachePath, g_uiCurVer, m_machineIdentifier, g_uiCPUCount))
        Log(LOG_LEVEL_ERROR, "CameraStream: Failed to write %s (%u)", m_cachePath.c_str(),
            static_cast<unsigned>(errno));
    // Set after a failed or cancelled run too: 1 means that the benchmark has ended, not that the
    // table is complete.
    benchmark.progress.store(1.0f);
    OS_SetEvent(benchmark.event);
}

// Call only after the event's signal was taken: the join has no time limit and holds the lock that
// EndBenchmark needs.
void Streamer::ConsumeBenchmark(BENCHMARK& benchmark)
{
    {
        std::lock_guard<std::mutex> lock(m_benchmarkThreadLock);
        // A thread can be joined only once, so the join is skipped when EndBenchmark has done it;
        // the handle is closed here in either case.
        if (!benchmark.threadJoined)
            OS_WaitForThreadToFinish(benchmark.thread);
        OS_CloseThreadHandle(benchmark.thread);
        benchmark.thread = nullptr;
        benchmark.threadJoined = false;
    }
    OS_DestroyEvent(benchmark.event);
    benchmark.event = nullptr;
}

void Streamer::EndBenchmark(uint32_t ms)
{
    // Held through the wait so that ConsumeBenchmark cannot close the handle meanwhile.
    std::lock_guard<std::mutex> lock(m_benchmarkThreadLock);
    for (BENCHMARK& benchmark : m_benchmarks)
    {
        if (!benchmark.thread || benchmark.threadJoined)
            continue;
        // A finished run is joined at once; a running one stops at its next measurement or frame.
        // The wait is bounded: a plugin that does not come back must not hold up the end.
        benchmark.cancel.store(true);
        // After a timeout threadJoined stays false, so a later ConsumeBenchmark still joins the
        // thread.
        if (OS_WaitForThreadToFinishWithTimeout(benchmark.thread, ms))
            benchmark.threadJoined = true;
        else
            Log(LOG_LEVEL_ERROR, "CameraStream: The benchmark did not stop within %u ms", ms);
    }
}

bool Streamer::IsStreamerReady(uint32_t type, uint32_t ms)
{
    if (type >= CAPTURE_DEVICE_TYPE__COUNT)
        return true;
    BENCHMARK& benchmark = m_benchmarks[type];
    if (!benchmark.event)
        return true;
    if (!OS_WaitForEvent(benchmark.event, ms))
        return false;
    // The wait has used up the auto-reset signal, so the event must go now; a second wait on it
    // would never succeed.
    ConsumeBenchmark(benchmark);
    return true;
}

float Streamer::GetBenchmarkingProgress(uint32_t type) const
{
    // An unknown type reports 0 here, although IsStreamerReady calls it ready.
    return type < CAPTURE_DEVICE_TYPE__COUNT ? m_benchmarks[type].progress.load() : 0.0f;
}
