// CAPTURE_SHARED: the capture manager's state block that every device reads (one, a member of
// Capture; each Device holds a pointer to it), and CAPTURE_SHARED_TS, one clock domain of it.
//
// Threads: the control thread writes every field under the start/stop lock. The devices' capture
// threads read the recording flags, the capture processor and the recording mode and change the
// pending mask, so those are atomics; the clock-domain list changes only while no device runs
// (detection, device initialisation, destruction).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "CaptureProcessor.h"
#include "CtrlProtocol.h"
#include "sysport/sysport.h"

// One clock domain: the timestamps of one capture hardware (or of the devices of one plugin clock).
struct CAPTURE_SHARED_TS
{
    uint64_t firstTimestamp = ~uint64_t(0);  // earliest first timestamp of the recording; all ones until set
    uint64_t lastTimestamp = 0;
    uint64_t ticksPerSecond = 0;  // 0 = not yet known
    uint64_t startTime = 0;       // wall clock at the recording start, ns since 1970 UTC
    uint32_t clockDomain = 0;     // the plugin's domain number
    uint32_t deviceType = 0;
    uint32_t hardwareIndex = 0;  // index of the capture-hardware entry in its type's list
};

// One bit for each of the first `positions` positions: 2^n - 1, all ones from 64 on (a shift by 64
// would be undefined).
constexpr uint64_t PositionMask(uint32_t positions)
{
    return positions >= 64 ? ~uint64_t(0) : (uint64_t(1) << positions) - 1;
}

struct CAPTURE_SHARED
{
    OS_HANDLE abortEvent = nullptr;      // manual-reset: makes the abort thread stop the recording
    std::atomic<bool> triggered{false};  // the running or last recording is a loop recording
    float ringSeconds = 0.0f;
    float postTriggerSeconds = 0.0f;
    std::atomic<uint64_t> pendingMask{0};  // bit p: the camera at position p still expects post-trigger frames
    std::atomic<bool> triggerReceived{false};
    uint32_t parameterTotal = 0;  // sum of (parameter count - 1) over the devices
    std::vector<CAPTURE_SHARED_TS> clockDomains;
    std::atomic<uint64_t> startCounter{0};  // performance counter at the recording's start; 0 = none
    std::atomic<float> elapsed{0.0f};       // milliseconds since the start counter
    std::atomic<CaptureProcessor*> captureProcessor{nullptr};
    std::atomic<uint32_t> recordingMode{RECORDING_MODE__STORAGE};
    MEDIA_FORMAT recordingFormat[CAPTURE_DEVICE_TYPE__COUNT] = {};
};
