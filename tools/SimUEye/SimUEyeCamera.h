// One simulated uEye camera: its scenario, the state that opening gives it (image size, colour mode,
// timing, analogue settings), the memory the application registered, the image sequence, the image
// queue, the capture counters and the frame thread that fills the sequence while capturing.
//
// Threads: the API calls come from any thread and take `mutex` for everything they read or change;
// the frame thread takes it for each image it makes. Waiters on the image queue sleep on `imageReady`,
// the frame thread on `frameClock` between images. The frame thread is joined without the mutex held.
// A Camera object lives until the process ends (the table only grows), so a pointer to it stays valid
// after the table's lock is released.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SimUEyeScenario.h"

namespace simueye
{

inline constexpr uint64_t TIMESTAMP_START = 10000000;  // 1 s in units of 100 ns
inline constexpr double LONGEST_FRAME_TIME = 1.0;      // s
inline constexpr double FRAME_TIME_STEP = 1e-6;        // s
inline constexpr double SHORTEST_EXPOSURE_MS = 0.01;
inline constexpr double EXPOSURE_STEP_MS = 0.01;
inline constexpr int64_t FIXED_PIXEL_CLOCK = 100;  // MHz, a camera without a clock range
inline constexpr uint32_t STATUS_CONNECTION_LOST = 1;

// Memory the application registered.
struct Memory
{
    char* data = nullptr;
    int id = 0;
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
    bool locked = false;
    bool written = false;
    uint64_t frame = 0;      // the camera's image counter of the last image written
    uint64_t timestamp = 0;  // its device timestamp

    uint64_t Bytes() const { return uint64_t(width) * uint64_t(height) * uint64_t(bitsPerPixel / 8); }
};

class Camera
{
public:
    explicit Camera(unsigned index) : index(index) {}
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    const unsigned index;

    // Guarded by `mutex`.
    std::mutex mutex;
    std::condition_variable imageReady;
    std::condition_variable frameClock;
    bool present = false;  // part of the current scenario
    CameraProfile profile;
    bool open = false;
    int32_t width = 0, height = 0, x = 0, y = 0;
    int colorMode = 0;
    int64_t pixelClock = 0;
    double fps = 0;
    double exposureMs = 0;
    int gain = 0;
    int64_t blackLevel = 0;
    bool gammaOn = false;
    int64_t temperature = 0;
    unsigned rgbModel = 0;
    int testImage = 0;
    int trigger = 0;
    int triggerDelay = 0;
    std::vector<Memory> memories;
    int nextMemoryId = 1;
    std::vector<int> sequence;  // memory IDs in fill order
    size_t cursor = 0;          // position in the sequence of the next buffer to try
    bool queueUp = false;
    std::deque<int> queue;  // memory IDs of filled images not yet taken
    bool capturing = false;
    bool lost = false;
    uint32_t deviceStatus = 0;
    uint64_t images = 0;  // images made since opening, lost ones included
    uint64_t clock = TIMESTAMP_START;
    uint32_t detail[256] = {};
    std::optional<int> injectedWait;
    FailureTable failures;

    // State of a freshly opened camera, from the scenario.
    void ResetForOpen();
    // Takes a failure of the call (key "<call>:<command>" first, then "<call>"); command < 0: none.
    bool TakeFailure(const std::string& call, int command, int* code);

    double ShortestFrameTime() const;  // s, from the image size and pixel clock
    // Frame rate and exposure into the ranges that size and clock allow.
    void FollowTiming();
    double LongestExposureMs() const { return 1000.0 / fps; }

    Memory* FindMemory(const char* data);
    Memory* FindMemoryId(int id);
    // Unlocks what the queue holds and closes it; waiters wake.
    void CloseQueue();
    // Starts the frame thread (mutex held).
    void StartCapture();
    // Stops the frame thread; releases `lock` while joining and takes it again.
    void StopCapture(std::unique_lock<std::mutex>& lock);
    // Everything is let go: capture, queue, memory; the camera is closed.
    void Close(std::unique_lock<std::mutex>& lock);

private:
    void FrameThread();
    // One image into the next free buffer of the sequence (mutex held).
    void MakeImage();

    std::thread m_frameThread;
};

}  // namespace simueye
