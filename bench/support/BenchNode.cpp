/*
 * Runs a capture node inside a benchmark process: the constructor writes a configuration, brings
 * up the global subsystems, powers the cameras on and collects their devices, and the destructor
 * takes it all down. A recording is made either by driving the devices directly (StartDevices,
 * StopDevices) or through g_Capture (StartRecording, StopRecording). Both ways draw fresh ids into
 * m_ids, which DeleteRecording needs afterwards. Setup errors end the process through Fail. The
 * subsystems are process-wide globals, so two nodes cannot live side by side.
 */
#include "BenchNode.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "LogLib/Log.h"
#include "MediaRecords.h"
#include "Node/Capture/Capture.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Storage/Storage.h"
#include "Node/Streamer/Streamer.h"
#include "Protocol/CtrlCodec.h"
#include "tools/TestGrab/TestVendorRecords.h"

namespace bench
{

namespace
{

// Replaced, not extended, by each Node. It is global because Fail has no Node at hand.
std::vector<fs::path> g_madeDirectories;

}  // namespace

void RemoveMadeDirectories()
{
    std::error_code ignored;
    for (const fs::path& directory : g_madeDirectories)
        fs::remove_all(directory, ignored);
}

// std::exit does not unwind the stack, so a Node under construction or on the caller's stack is
// not destroyed; the directories are therefore removed here. The last error is copied first,
// before the removal can disturb it.
void Fail(const std::string& what)
{
    char text[4096] = {};
    CopyLastError(text, sizeof(text), nullptr);
    std::fprintf(stderr, "%s: %s%s%s\n", program_invocation_short_name, what.c_str(), text[0] ? ": " : "", text);
    RemoveMadeDirectories();
    std::exit(1);
}

void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream(path) << text;
}

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

Node::Node(const fs::path& disk, const BENCH_NODE_SETUP& setup)
{
    m_recordings = disk / "recordings";
    m_programData = setup.programData.empty() ? disk / "program-data" : setup.programData;
    // Listed before anything is created, so that a Fail at any later step cleans up. A program
    // data directory given by the caller stays off the list and survives the run.
    g_madeDirectories = {m_recordings};
    if (setup.programData.empty())
        g_madeDirectories.push_back(m_programData);
    const fs::path config = m_programData / "Velt/Config/Server";
    fs::create_directories(config);
    fs::create_directories(m_programData / "Velt/Log/Server");
    setenv("ACQ_PROGRAM_DATA", m_programData.c_str(), 1);
    const std::string cameras = std::to_string(setup.cameras);
    WriteText(config / "global.cfg",
              "ClusterName = \"Bench\"\nNodeCount = 1\nCamerasConnectedToNode1 = " + cameras + "\nLogLevelNode = 2\n");
    std::string local = "NodeID = 1\nRecordingStorage1 = \"" + m_recordings.string() + "\"\n";
    if (!setup.streamPlugin.empty())
        local += "CameraStreamPluginName = \"" + setup.streamPlugin + "\"\n";
    // Cameras are numbered from 1 here: four of them give the section "[Camera 1-4]". GetDevice
    // below counts from 0, hence the i + 1 in its message.
    local += "[Camera 1-" + cameras + "]\nCaptureDevice = \"Bench\", \"" + setup.plugin + "\"\nCameraModel = \"" +
             setup.model + "\", \"camctl_test\"\n";
    WriteText(config / "local.cfg", local);
    // Written last, so an entry named global.cfg or local.cfg replaces the text generated above.
    // Names may contain subdirectories.
    for (const auto& [name, text] : setup.configFiles)
    {
        fs::create_directories((config / name).parent_path());
        WriteText(config / name, text);
    }
    fs::create_directories(m_recordings);

    InitGlobals(0);
    OpenLog("/Velt/Log/Server/", 0);
    m_notificationHold.emplace();
    if (g_Config.LoadConfig() != 2)
        Fail("configuration not loaded");
    GiveCameraRecordsTestVendorPattern(g_Config);
    g_pStatus->Configure(g_Config.GetClusterTopology(), g_Config.GetLocalNodeID());
    SetState(IDLE);
    g_Storage.Init();
    if (g_pStatus->GetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE))
        Fail("recording disk unavailable");
    if (!g_Capture.Init() || !g_Capture.LoadPlugins())
        Fail("capture plugins not loaded");
    if (!setup.streamPlugin.empty())
    {
        if (!g_Streamer.Init())
            Fail("stream plugin not loaded");
        // Set only once Init has succeeded; the destructor calls DeInit by it.
        m_streamer = true;
    }
    // Power-on waits for the stream plugin's benchmark.
    if (!g_Capture.SetPowerState(true))
        Fail("power on failed");
    for (uint32_t i = 0; i < setup.cameras; ++i)
    {
        Device* device = g_Capture.GetDevice(CAPTURE_DEVICE_TYPE__CAMERA, i);
        if (!device)
            Fail("camera " + std::to_string(i + 1) + " not detected");
        devices.push_back(device);
    }
}

// Takes down in roughly the reverse order of the constructor. The notification hold goes before
// the log and the globals, which were there before it, and the directories go last, once the log
// is closed.
Node::~Node()
{
    g_Capture.SetPowerState(false);
    g_Capture.Deinit();
    if (m_streamer)
        g_Streamer.DeInit();
    m_notificationHold.reset();
    CloseLog();
    DeinitGlobals();
    RemoveMadeDirectories();
}

// Each device gives up its buffers before its settings change and gets the same number back
// afterwards, so they are allocated under the new values. The count has to be read before
// FreeBuffers.
void Node::SetPluginParameters(const std::vector<std::pair<DEVICE_PARAMETER_SEMANTIC, LongDouble>>& values)
{
    for (Device* device : devices)
    {
        CaptureHardware* hardware = g_Capture.GetHardware(CAPTURE_DEVICE_TYPE__CAMERA, device->GetLocalIndex());
        const uint32_t buffers = device->GetBufferCount();
        device->FreeBuffers();
        std::vector<DEVICE_PARAMETER__SETTING> settings;
        for (const auto& [semantic, value] : values)
            settings.push_back({hardware->GetParameterID(device->GetHardwareIndex(), semantic), value});
        if (!hardware->SetDeviceParameters(device->GetHardwareIndex(), settings.data(),
                                           static_cast<unsigned>(settings.size())))
            Fail("parameters refused");
        if (!device->AllocateBuffers(buffers))
            Fail("buffers not allocated");
    }
}

// Takes the path of a control packet: the exchange is encoded to bytes, handed over, and then
// applied as a deferred change. The parameter id is looked up on the first camera and used for all
// devices, so there must be at least one.
void Node::ApplyFrameRate(double fps)
{
    CaptureHardware* hardware = g_Capture.GetHardware(CAPTURE_DEVICE_TYPE__CAMERA, 0);
    CtrlParameterExchange exchange;
    exchange.deviceType = CAPTURE_DEVICE_TYPE__CAMERA;
    CtrlParameterGroup group;
    group.deviceId = CTRL_ALL_DEVICES;
    group.settings.push_back(
        {hardware->GetParameterID(devices[0]->GetHardwareIndex(), SEMANTIC_FRAME_RATE), LongDouble(fps)});
    exchange.groups.push_back(group);
    std::vector<uint8_t> body;
    if (!CtrlEncodeParameterExchange(exchange, &body) ||
        !g_Capture.SetDeviceParameters(reinterpret_cast<CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE*>(body.data()),
                                       static_cast<uint32_t>(body.size())))
        Fail("frame rate refused");
    // 64 words of 64 set bits, 4,096 in all, so that the mask leaves no camera out.
    const std::vector<uint64_t> mask(64, ~uint64_t(0));
    if (!g_Capture.ApplyDeferredDeviceParameters(CAPTURE_DEVICE_TYPE__CAMERA, mask.data(), nullptr, nullptr, false))
        Fail("frame rate not applied");
}

void Node::StartDevices()
{
    CAPTURE_SHARED& shared = g_Capture.Shared();
    shared.triggered = false;
    shared.recordingFormat[CAPTURE_DEVICE_TYPE__CAMERA] = MEDIA_FORMAT{};
    shared.recordingFormat[CAPTURE_DEVICE_TYPE__CAMERA].compression.type = 1;
    NewIds();
    if (!g_Storage.Recording_CreateMedia("Bench", &m_ids[0], "Take", &m_ids[1], "Scene", &m_ids[2]))
        Fail("recording not created");
    for (Device* device : devices)
        if (!device->PrepareToStart() || !device->PrepareToRecord(&m_ids[0], &m_ids[1], &m_ids[2]))
            Fail("device not prepared");
    // Entered once every device is prepared and before the first one starts. The clock comes last,
    // when all of them are running.
    SetState(RECORDING);
    for (Device* device : devices)
        if (!device->Start())
            Fail("device not started");
    g_Capture.SetClockState(true);
}

void Node::StopDevices()
{
    g_Capture.SetClockState(false);
    for (Device* device : devices)
        device->Stop();
    // A second loop, so that all devices have been told to stop before the first wait. Each gets
    // its buffers' wait before its record is finished.
    for (Device* device : devices)
    {
        device->WaitForCaptureBuffers(Device::BufferReturnWaitMilliseconds);
        device->FinishRecord();
    }
    SetState(IDLE);
    DeleteRecording();
}

void Node::StartRecording(const MEDIA_FORMAT& format)
{
    NewIds();
    if (!g_Capture.StartRecording("Bench", &m_ids[0], "Take", &m_ids[1], "Scene", &m_ids[2], false, 0.0f, 0.0f,
                                  RECORDING_MODE__STORAGE, &format))
        Fail("recording not started");
}

// Returns false, without stopping anything, if the node has already left RECORDING. The recording
// stays on disk until DeleteRecording, unlike with StopDevices.
bool Node::StopRecording()
{
    if (g_pStatus->GetState() != RECORDING)
        return false;
    if (!g_Capture.StopRecording())
        Fail("recording not stopped");
    return true;
}

// Reaches only the latest recording, since NewIds overwrites the ids of the one before.
void Node::DeleteRecording()
{
    g_Storage.Media_Delete(MEDIA_LOCATION__RECORDING_STORAGE, &m_ids[0], &m_ids[1], &m_ids[2]);
}

std::map<uint32_t, fs::path> Node::TimestampFiles() const
{
    std::map<uint32_t, fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(m_recordings))
    {
        const std::string name = entry.path().filename().string();
        // The prefix is 10 characters long, so "camera.ts.12" is stored under key 12. If several
        // recordings are on disk, a number found twice keeps the file visited last.
        if (entry.is_regular_file() && name.rfind("camera.ts.", 0) == 0)
            files[static_cast<uint32_t>(std::stoul(name.substr(10)))] = entry.path();
    }
    return files;
}

uint64_t Node::Written() const
{
    uint64_t total = 0;
    for (Device* device : devices)
    {
        // Starts at zero so that a device which reports nothing adds nothing.
        uint64_t written = 0;
        device->GetTelemetry(nullptr, nullptr, nullptr, &written, nullptr);
        total += written;
    }
    return total;
}

void Node::NewIds()
{
    for (GUID& id : m_ids)
        OS_CreateGUID(&id);
}

}  // namespace bench
