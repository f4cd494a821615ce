// Test harness for plugins: loads a capture-hardware or camera-control plugin by name from the
// executable's directory, builds its configuration records, runs its lifecycle as the node does,
// collects the delivered frames, releases them in scripted orders through the holder-bit rule and
// records every breach of the frame and pool rules it can see from outside:
// - a frame delivered again while it is still lent (its hardware buffer was requeued too early);
// - frame numbers not increasing per camera within one acquisition, a holder mask not 0 on delivery;
// - a data pointer off the pool's alignment, a padded size that is not the frame size rounded up to
//   it, frames in buffer other than 1;
// - a release of a frame that the harness does not hold.
//
// Threads: the plugin's delivery threads run the data-ready callback, which takes the camera slot's
// mutex; the test thread drives the lifecycle and releases frames (also under that mutex). The log
// sink is process-wide (a LOG_FUNCTION has no context) and guarded by its own mutex. Lock order:
// slot mutex, then log mutex (never the other way).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CameraHW.h"
#include "CaptureHardware.h"
#include "ConfigurationRecords.h"

namespace acqtest
{

// Collects the lines that plugins log through the function the harness hands to their factories.
class HarnessLog
{
public:
    struct Line
    {
        LOG_LEVEL level;
        std::string text;
    };
    static LOG_FUNCTION Function();
    static void Clear();
    static std::vector<Line> Lines();
    // Lines containing `text`, at `level` when level >= 0.
    static size_t Count(const std::string& text, LOG_LEVEL level = -1);
    static bool Contains(const std::string& text, LOG_LEVEL level = -1) { return Count(text, level) > 0; }
    // Lines equal to `text`, at `level` when level >= 0.
    static size_t CountLines(const std::string& text, LOG_LEVEL level = -1);
    static bool HasLine(const std::string& text, LOG_LEVEL level = -1) { return CountLines(text, level) > 0; }
    // All lines, one per row, for failure messages.
    static std::string Dump();
};

// "<executable directory>lib<name>.so".
std::string PluginPath(const std::string& name);

// Defined dynamic symbols of a shared object, as `<nm> -D --defined-only` lists them.
std::set<std::string> DefinedDynamicSymbols(const std::string& nmProgram, const std::string& path);

// A plugin library loaded with OS_LoadLibrary; unloaded on destruction.
class PluginLibrary
{
public:
    PluginLibrary() = default;
    ~PluginLibrary() { Unload(); }
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // name without "lib" and ".so", e.g. "grab_simulated" or "camctl_test".
    bool Load(const std::string& name);
    void Unload();
    void* Symbol(const char* symbol) const;
    bool IsLoaded() const { return m_library != nullptr; }
    const std::string& Path() const { return m_path; }
    const std::string& Error() const { return m_error; }

private:
    void* m_library = nullptr;
    std::string m_path;
    std::string m_error;
};

// One camera record of a camera capture-hardware entry.
struct CameraRecordEntry
{
    std::string model = "Test";
    std::string plugin = "camctl_test";  // camera-control plugin name ("lib" + name + ".so")
    std::string patterns;                // comma-separated vendor patterns
    uint64_t mac = 0;
};

// Settings of a camera capture-hardware entry; the records get global IDs first, first + 1, ...
struct CameraHardwareSetup
{
    std::string name = "TestHardware";
    std::string plugin = "grab_test";
    unsigned firstId = 1;
    std::string cti;
    std::string interfaceKind;
    unsigned syncMode = 0;
    unsigned maxDmaBuffers = 0;
    unsigned maxDetectionTime = 0;
    unsigned deviceOptions = 0;
    unsigned linkSpeed = 0;
    std::vector<CameraRecordEntry> cameras{CameraRecordEntry{}};
};

std::unique_ptr<CONFIGURATION__CAPTURE_HARDWARE__CAMERA> MakeCameraHardwareConfig(const CameraHardwareSetup& setup);
// The plain (sensor-form) entry, as the emulator receives it; last = first + count - 1.
std::unique_ptr<CONFIGURATION__CAPTURE_HARDWARE> MakeCaptureHardwareConfig(const std::string& name,
                                                                           const std::string& plugin, unsigned firstId,
                                                                           unsigned count, uint32_t deviceType = 0);

// Drives one capture-hardware plugin as the node does.
class CaptureHarness
{
public:
    // What the harness does with a frame when it arrives: it sets `holdBits` (capture plus whatever
    // parties should keep it) and clears the capture bit at the end of the callback, as the node's
    // device does. With holdBits == FRAME_HOLDER_CAPTURE every frame goes straight back.
    static constexpr uint32_t HOLD_FOR_TEST = FRAME_HOLDER_CAPTURE | FRAME_HOLDER_STORAGE;
    static constexpr uint32_t RETURN_AT_ONCE = FRAME_HOLDER_CAPTURE;

    CaptureHarness();
    ~CaptureHarness();
    CaptureHarness(const CaptureHarness&) = delete;
    CaptureHarness& operator=(const CaptureHarness&) = delete;

    // Loads lib<name>.so and binds its factories; false with Error() set.
    bool Load(const std::string& name);
    // CreateCaptureHardware with the harness's log function; false when it returned null.
    bool Create(CONFIGURATION__CAPTURE_HARDWARE* config, unsigned deviceType = 0, unsigned debugOptions = 0);
    // DestroyCaptureHardware (the factory result must not be used afterwards).
    void Destroy();
    CaptureHardware* Hardware() const { return m_hardware; }
    const std::string& Error() const { return m_error; }
    const PluginLibrary& Library() const { return m_library; }

    // Steps of a camera's life. Prepare: SetFrameAccumulation, AllocateBuffers, data-ready callback.
    struct PrepareResult
    {
        unsigned frameAccumulation = 0;
        unsigned count = 0;
        unsigned alignment = 0;
        unsigned frameSize = 0;
        unsigned paddedFrameSize = 0;
    };
    bool Prepare(unsigned idx, unsigned count, unsigned alignment, unsigned frameAccumulation,
                 PrepareResult* result = nullptr, uint32_t holdBits = HOLD_FOR_TEST);
    bool Start(unsigned idx);
    bool Stop(unsigned idx);

    // Waits until `count` frames of the camera arrived since Prepare (bounded).
    bool WaitForDelivered(unsigned idx, uint64_t count, unsigned timeoutMs = 10000);
    uint64_t Delivered(unsigned idx);
    // The number of the camera's last frame that arrived (0 before the first).
    uint64_t LastFrameNumber(unsigned idx);
    // Frames that arrived and are still held by the test (by holder bits other than capture).
    std::vector<FRAME_DESC*> Held(unsigned idx);
    // Releases `bits` of one frame; the party that leaves the mask 0 returns it to the plugin.
    void Release(unsigned idx, FRAME_DESC* frame, uint32_t bits = FRAME_HOLDER_STORAGE);
    // Releases frames[order[0]], frames[order[1]], ... (all of `frames` when order is empty).
    void ReleaseInOrder(unsigned idx, const std::vector<FRAME_DESC*>& frames, const std::vector<size_t>& order = {});
    void ReleaseAll(unsigned idx);
    // From now on the camera's frames go straight back (holdBits = capture only).
    void ReturnAtOnce(unsigned idx);
    // The data-ready callback of the camera's frame `frameNumber` sleeps `milliseconds` before it
    // returns, once: it stalls the plugin's delivery thread as a loaded machine would.
    void StallOnce(unsigned idx, uint64_t frameNumber, unsigned milliseconds);

    // Breaches seen so far for the camera (empty when none).
    std::vector<std::string> Violations(unsigned idx);

    // The whole life of camera 0 for one hardware entry: Init, DetectDevices(expected),
    // InitializeDevice, Prepare, Start, `frames` frames returned at once, Stop, FreeBuffers,
    // ShutdownDevice, CloseDevice, DeInit. False at the first failing step (Error() names it).
    bool RunLifecycle(unsigned expected, uint64_t frames, unsigned count = 8, unsigned alignment = 4096,
                      unsigned frameAccumulation = 1);

    static constexpr unsigned MAX_CAMERAS = 64;

private:
    struct CameraSlot;
    static void DataReady(void* context, FRAME_DESC* frame);
    CameraSlot& Slot(unsigned idx);
    bool Fail(const std::string& message);

    PluginLibrary m_library;
    CREATE_CAPTURE_HARDWARE_FN m_create = nullptr;
    DESTROY_CAPTURE_HARDWARE_FN m_destroy = nullptr;
    CaptureHardware* m_hardware = nullptr;
    std::string m_error;
    std::unique_ptr<CameraSlot> m_slots[MAX_CAMERAS];
};

}  // namespace acqtest
