// Raw recording through the node's own capture manager, devices, storage queue and writer, in one
// process. bench/recording/run.sh runs it and sets the figures beside fio's.
//
//   recording_bench writer <directory> <devices> <width> <height> <seconds>
//       libgrab_test cameras in flood mode (each buffer delivered again as soon as it is back), 8-bit
//       frames of width x height padded to the disk's sector size, written with direct I/O. Prints the
//       padded frame size, MiB/s written and the heap allocations per frame after a one-second
//       warm-up (counted by the malloc hook below).
//   recording_bench framepath <directory> <cameras> <fps> <seconds>
//       emulated 1920 x 1080 8-bit cameras (libgrab_simulated) at the given rate. Prints frames
//       delivered, lost and written per camera and the MB/s the rate needs.
//
// Each line of figures starts with "figure:"; failures go to stderr with exit code 1.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "LogLib/Log.h"
#include "Node/Capture/Capture.h"
#include "Node/Capture/Device.h"
#include "Node/Config/Config.h"
#include "tools/TestGrab/TestVendorRecords.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Network/Network.h"
#include "Node/Storage/Storage.h"

// ---- Allocation counting: every malloc, calloc and realloc of the process ----

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);

namespace {
std::atomic<uint64_t> g_allocations{0};
}

extern "C" void* malloc(size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(const std::string& what)
{
    char text[4096] = {};
    CopyLastError(text, sizeof(text), nullptr);
    std::fprintf(stderr, "recording_bench: %s%s%s\n", what.c_str(), text[0] ? ": " : "", text);
    std::exit(1);
}

void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// The node's globals over a fresh program-data directory with one node of `cameras` cameras of the
// plugin, the recording disk `disk`; the capture manager loaded and powered.
class Node
{
public:
    Node(const fs::path& disk, uint32_t cameras, const std::string& plugin, const std::string& model,
         const std::string& emulatorConfig)
    {
        m_programData = disk / "program-data";
        fs::create_directories(m_programData / "Velt/Config/Server");
        fs::create_directories(m_programData / "Velt/Log/Server");
        setenv("ACQ_PROGRAM_DATA", m_programData.c_str(), 1);
        const fs::path config = m_programData / "Velt/Config/Server";
        WriteText(config / "global.cfg", "ClusterName = \"Bench\"\nNodeCount = 1\nCamerasConnectedToNode1 = " +
                                             std::to_string(cameras) + "\nLogLevelNode = 2\n");
        WriteText(config / "local.cfg", "NodeID = 1\nRecordingStorage1 = \"" + (disk / "recordings").string() +
                                            "\"\n[Camera 1-" + std::to_string(cameras) + "]\nCaptureDevice = \"Bench\", \"" +
                                            plugin + "\"\nCameraModel = \"" + model + "\", \"camctl_test\"\n");
        if (!emulatorConfig.empty())
            WriteText(config / "emulator.cfg", emulatorConfig);
        fs::create_directories(disk / "recordings");

        InitGlobals(0);
        OpenLog("/Velt/Log/Server/", 0);
        g_Network.LowerNotificationCounter();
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
        if (!g_Capture.SetPowerState(true))
            Fail("power on failed");
        for (uint32_t i = 0; i < cameras; ++i)
        {
            Device* device = g_Capture.GetDevice(CAPTURE_DEVICE_TYPE__CAMERA, i);
            if (!device)
                Fail("camera " + std::to_string(i + 1) + " not detected");
            devices.push_back(device);
        }
    }
    ~Node()
    {
        g_Capture.SetPowerState(false);
        g_Capture.Deinit();
        g_Network.RaiseNotificationCounter();
        CloseLog();
        DeinitGlobals();
        fs::remove_all(m_programData);
    }

    // Sets the parameters of the semantics on every camera, then reallocates its buffers.
    void SetParameters(const std::vector<std::pair<DEVICE_PARAMETER_SEMANTIC, LongDouble>>& values)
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

    // Creates the recording, prepares and starts every device, then the clock.
    void StartRecording()
    {
        CAPTURE_SHARED& shared = g_Capture.Shared();
        shared.triggered = false;
        shared.recordingFormat[CAPTURE_DEVICE_TYPE__CAMERA] = MEDIA_FORMAT{};
        shared.recordingFormat[CAPTURE_DEVICE_TYPE__CAMERA].compression.type = 1;
        for (uint32_t i = 0; i < 3; ++i)
            OS_CreateGUID(&m_ids[i]);
        if (!g_Storage.Recording_CreateMedia("Bench", &m_ids[0], "Take", &m_ids[1], "Scene", &m_ids[2]))
            Fail("recording not created");
        for (Device* device : devices)
            if (!device->PrepareToStart() || !device->PrepareToRecord(&m_ids[0], &m_ids[1], &m_ids[2]))
                Fail("device not prepared");
        SetState(RECORDING);
        for (Device* device : devices)
            if (!device->Start())
                Fail("device not started");
        g_Capture.SetClockState(true);
    }

    void StopRecording()
    {
        g_Capture.SetClockState(false);
        for (Device* device : devices)
            device->Stop();
        for (Device* device : devices)
        {
            device->WaitForCaptureBuffers(Device::BufferReturnWaitMilliseconds);
            device->FinishRecord();
        }
        SetState(IDLE);
        g_Storage.Media_Delete(MEDIA_LOCATION__RECORDING_STORAGE, &m_ids[0], &m_ids[1], &m_ids[2]);
    }

    uint64_t Written() const
    {
        uint64_t total = 0;
        for (Device* device : devices)
        {
            uint64_t written = 0;
            device->GetTelemetry(nullptr, nullptr, nullptr, &written, nullptr);
            total += written;
        }
        return total;
    }

    std::vector<Device*> devices;

private:
    fs::path m_programData;
    GUID m_ids[3] = {};
};

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Writer(const fs::path& directory, uint32_t devices, uint32_t width, uint32_t height, double seconds)
{
    Node node(directory, devices, "grab_test", "flood", "");
    node.SetParameters({{SEMANTIC_WIDTH, LongDouble::FromInt64(width)}, {SEMANTIC_HEIGHT, LongDouble::FromInt64(height)}});
    const uint32_t padded = node.devices[0]->GetPaddedFrameSize();
    node.StartRecording();

    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t allocationsBefore = g_allocations.load();
    const uint64_t writtenBefore = node.Written();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t written = node.Written() - writtenBefore;
    const uint64_t allocations = g_allocations.load() - allocationsBefore;
    const double elapsed = Seconds(start);
    node.StopRecording();

    std::printf("figure: devices=%u frame=%u frames=%" PRIu64 " seconds=%.2f MiB/s=%.1f allocations/frame=%.4f\n",
                devices, padded, written, elapsed, double(written) * padded / elapsed / 1048576.0,
                written ? double(allocations) / double(written) : 0.0);
    return 0;
}

int FramePath(const fs::path& directory, uint32_t cameras, double fps, double seconds)
{
    const fs::path images = fs::path(__FILE__).parent_path().parent_path().parent_path() /
                            "Plugins/Simulated/config/EmulatorImages";
    std::string emulator = "CameraImagesPath = \"" + images.string() + "/\"\nCameraImageFormat = 1920, 1080, 8, Mono\n";
    for (uint32_t i = 1; i <= cameras; ++i)
        emulator += "CameraImage" + std::to_string(i) + " = \"TestCard.bmp\"\n";
    Node node(directory, cameras, "grab_simulated", "TestVendor", emulator);
    node.SetParameters({{SEMANTIC_FRAME_RATE, LongDouble(fps)}, {SEMANTIC_EXPOSURE, LongDouble(1e6 / fps / 2)}});
    const uint32_t padded = node.devices[0]->GetPaddedFrameSize();
    node.StartRecording();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = Seconds(start);
    node.StopRecording();

    uint64_t totalDelivered = 0, totalLost = 0, totalWritten = 0;
    for (Device* device : node.devices)
    {
        uint64_t frames = 0, lost = 0, written = 0;
        device->GetTelemetry(nullptr, &frames, &lost, &written, nullptr);
        std::printf("figure: camera=%u delivered=%" PRIu64 " lost=%" PRIu64 " written=%" PRIu64 "\n",
                    device->GetGlobalDeviceID(), frames, lost, written);
        totalDelivered += frames;
        totalLost += lost;
        totalWritten += written;
    }
    std::printf("figure: cameras=%u fps=%.0f frame=%u seconds=%.1f delivered=%" PRIu64 " lost=%" PRIu64
                " written=%" PRIu64 " needed-MB/s=%.1f written-MB/s=%.1f\n",
                cameras, fps, padded, elapsed, totalDelivered, totalLost, totalWritten, cameras * fps * padded / 1e6,
                double(totalWritten) * padded / elapsed / 1e6);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "writer" && argc == 7)
        return Writer(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), std::stoul(argv[5]), std::stod(argv[6]));
    if (mode == "framepath" && argc == 6)
        return FramePath(argv[2], std::stoul(argv[3]), std::stod(argv[4]), std::stod(argv[5]));
    std::fprintf(stderr,
                 "usage: %s writer <directory> <devices> <width> <height> <seconds>\n"
                 "       %s framepath <directory> <cameras> <fps> <seconds>\n",
                 argv[0], argv[0]);
    return 2;
}
