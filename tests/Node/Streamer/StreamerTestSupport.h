// Fixtures of the stream front-end tests: a log capture, input frames, a sink that records what a
// stream hands back, the camera stream plugin libstream_ref loaded as the node loads it, and writers
// of configuration and cache files.
//
// Threads: the sink's callbacks run on the stream's workers or the plugin's threads; the test thread
// waits on the sink (bounded) and reads it. The sink's mutex guards its records; the log capture
// has its own mutex.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Node/Globals.h"
#include "Node/Streamer/MTStream.h"
#include "Node/Streamer/PerformanceTable.h"
#include "Plugins/StreamRef/StreamRef.h"
#include "StreamFormats.h"
#include "StreamProbe.h"
#include "StreamPlugin.h"
#include "sysport/sysport.h"

namespace streamertest
{

using namespace std::chrono_literals;

// Replaces the process's Log function by the plugin harness's collector while it lives.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const;
    // Lines containing `text`, at `level` when level >= 0.
    size_t Count(const std::string& text, LOG_LEVEL level = -1) const;
    bool Contains(const std::string& text, LOG_LEVEL level = -1) const { return Count(text, level) > 0; }
    std::string Dump() const;
    void Clear();

private:
    LOG_FUNCTION m_previous;
};

// Input frames with their own data. pluginHandle2 carries the submission's index. A tracked frame
// is held (holder bit 16) from Next until the sink's input release, and only frames that are back
// are handed out again; synchronous streams give nothing back, so their frames are not tracked.
class InputFrames
{
public:
    InputFrames(size_t count, size_t bytes, bool tracked = true);
    FRAME_DESC* Next(uint64_t frameNumber, int64_t submission);
    size_t Count() const { return m_frames.size(); }

private:
    std::vector<FRAME_DESC> m_frames;
    std::vector<std::vector<uint8_t>> m_data;
    bool m_tracked;
    size_t m_next = 0;
};

// Records what a stream hands back. With keepOutputs the outputs are not given back.
class StreamSink
{
public:
    explicit StreamSink(bool keepOutputs = false) : m_keepOutputs(keepOutputs) {}

    // A configuration with this sink's callbacks (the input release only with workers or
    // self-threading in mind: pass withRelease = false for synchronous mode).
    MT_STREAM_CONFIGURATION Configuration(IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* params, uint32_t workers,
                                          uint32_t queueDepth, uint32_t outputs, uint32_t flags = 0,
                                          bool withRelease = true);
    void Attach(MTStream* stream) { m_stream = stream; }

    bool WaitForOutputs(size_t count, std::chrono::milliseconds timeout = 30s);
    bool WaitForReleases(size_t count, std::chrono::milliseconds timeout = 30s);

    std::vector<uint64_t> DeliveredNumbers();
    std::vector<uint32_t> DeliveredSizes();
    std::map<int64_t, int> ReleasesBySubmission();
    size_t Releases();
    std::vector<FRAME_DESC*> TakeKept();
    bool DeliveriesOverlapped();
    // Inputs released while fewer outputs than releases had been delivered (with one worker, an
    // input released before its own output arrived).
    size_t ReleasesAheadOfOutputs();

    static void OnInputRelease(void* context, FRAME_DESC* input);
    static void OnOutput(void* context, FRAME_DESC* output);

private:
    bool m_keepOutputs;
    MTStream* m_stream = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<uint64_t> m_numbers;
    std::vector<uint32_t> m_sizes;
    std::vector<FRAME_DESC*> m_kept;
    std::map<int64_t, int> m_releases;
    size_t m_releaseCount = 0;
    size_t m_releasesAhead = 0;
    std::atomic<int> m_inDelivery{0};
    bool m_overlap = false;
};

// libstream_ref loaded from the output directory, its streamer created with the node's Log.
class RefPlugin
{
public:
    RefPlugin();
    ~RefPlugin();
    bool Loaded() const { return m_createStream != nullptr; }
    CREATE_STREAM_FN Factory() const { return m_createStream; }
    void SetHooks(const REF_STREAM_TEST_HOOKS& hooks) const { m_setHooks(&hooks); }
    void ClearHooks() const { m_setHooks(nullptr); }
    static REF_STREAM_TEST_HOOKS NoHooks();

private:
    OS_HANDLE m_library = nullptr;
    DESTROY_STREAMER_FN m_destroyStreamer = nullptr;
    CREATE_STREAM_FN m_createStream = nullptr;
    REF_STREAM_SET_TEST_HOOKS_FN m_setHooks = nullptr;
};

// libstream_probe held loaded while it lives (the node's Streamer loads it again by name and shares its
// control block).
class ProbePlugin
{
public:
    ProbePlugin();
    ~ProbePlugin();
    ProbePlugin(const ProbePlugin&) = delete;
    ProbePlugin& operator=(const ProbePlugin&) = delete;
    // Null when the library or its control entry cannot be found.
    STREAM_PROBE_CONTROL* Control() const { return m_control; }

private:
    OS_HANDLE m_library = nullptr;
    STREAM_PROBE_CONTROL* m_control = nullptr;
};

// global.cfg of a one-node cluster with `cameras` cameras on node 1, and local.cfg with the given
// camera stream plugin name (none when empty).
void WriteNodeConfig(const std::filesystem::path& configDir, const std::string& cameraPlugin, uint32_t cameras = 0,
                     const std::string& sensorPlugin = "");

// The cache file as the node writes it: version, identifier, processor count, the table bytes (33,808
// for a whole one, whose revision byte then says this node's revision unless `revision` is false).
std::string CacheBytes(uint32_t version, const uint8_t* identifier, std::string table, bool revision = true,
                       uint32_t cpuCount = g_uiCPUCount);
std::string MachineIdentifier();

}  // namespace streamertest
