// BenchNode: the node's globals over a program-data directory, with one node of cameras of a capture
// plugin recording to a disk, for the benchmarks that record as a node records, in their own process.
// The capture manager is loaded and powered; with a camera stream plugin the stream front-end runs
// too (its processing benchmark measured, or its cache file read, before the cameras are powered).
//
// Threads: the benchmark's main thread drives the node; the node's own threads run as in AcqNode.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CtrlProtocol.h"
#include "Node/Capture/Device.h"
#include "Node/Notify.h"
#include "sysport/sysport.h"

namespace bench
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Removes the directories the benchmark made (recordings, program data), so that a failed run never
// leaves gigabytes on a shared disk.
void RemoveMadeDirectories();
// Prints "<program>: <what>: <the node's last error>" to stderr, removes the directories made and ends
// the process with 1.
[[noreturn]] void Fail(const std::string& what);
void WriteText(const fs::path& path, const std::string& text);
double Seconds(Clock::time_point since);

struct BENCH_NODE_SETUP
{
    uint32_t cameras = 1;
    std::string plugin;        // capture-hardware plugin (libgrab_<plugin>.so)
    std::string model;         // the cameras' make; camera-control plugin camctl_test
    std::string streamPlugin;  // camera stream plugin; none when empty
    // Files written into the configuration directory before the node starts (emulator.cfg,
    // TestCameras/<make>.features), by their path under it.
    std::map<std::string, std::string> configFiles;
    // The program-data directory: kept when given (a cache file in it serves later runs), else made
    // under the disk and removed.
    fs::path programData;
};

class Node
{
public:
    // Records to <disk>/recordings.
    Node(const fs::path& disk, const BENCH_NODE_SETUP& setup);
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Sets the parameters of the semantics on every camera's plugin directly, then reallocates its
    // buffers (frame accumulation stays as it is).
    void SetPluginParameters(const std::vector<std::pair<DEVICE_PARAMETER_SEMANTIC, LongDouble>>& values);
    // The frame rate as a client sets it: a deferred change to every camera, then the apply, which
    // chooses the frame accumulation, allocates the pool again and recomputes the compression
    // capabilities.
    void ApplyFrameRate(double fps);
    // Prepares and starts every device on its own, then the clock (raw; the writer benchmark's cameras).
    void StartDevices();
    void StopDevices();
    // A recording started and stopped as the node's RECORDING_START and RECORDING_STOP do.
    void StartRecording(const MEDIA_FORMAT& format);
    // False when the recording had stopped itself before (a failed write asks for that).
    bool StopRecording();
    void DeleteRecording();
    // The timestamp files of the last recording, by global device ID.
    std::map<uint32_t, fs::path> TimestampFiles() const;
    // Frames written by every camera so far.
    uint64_t Written() const;

    std::vector<Device*> devices;

private:
    void NewIds();

    fs::path m_programData;
    fs::path m_recordings;
    bool m_streamer = false;
    GUID m_ids[3] = {};
    std::optional<NotificationHold> m_notificationHold;
};

}  // namespace bench
