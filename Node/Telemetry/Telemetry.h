// Telemetry (the singleton g_Telemetry): once a second while the node previews or records, the
// machine's processor and memory load and, per device, the acquisition timings and counters go to the
// remote client over the data stream (packet type 1; payloads in include/TelemetryRecords.h). The
// capture side feeds the timings as frames pass (BeginTiming/EndTiming/SetTiming); a timer thread
// builds one packet per second; Stop sends a last packet marked as final. A device's buffer and frame
// counters come from the device source that the capture side registers (SetDeviceSource), so that
// telemetry does not reach up into capture. Exactly two payload buffers
// exist: a packet is never built while both are queued for the data stream, and nothing is allocated
// between Init and DeInit.
//
// Threads and locks:
// - Init, DeInit, Start and Stop run on the main thread (the service loop, the capture side under the
//   start/stop lock). The timer thread (TimerProc) builds and queues the periodic packets; Stop builds
//   the final packet on its caller's thread; the network's stream thread gives buffers back through
//   _StreamBufferRelease.
// - m_lock (recursive) orders Stop against TimedUpdate and guards cancelling the timer and the running
//   flag. The free list has its own lock. Neither is held while the other is taken, except that a
//   packet is queued (free list lock taken and left inside) under m_lock.
// - BeginTiming, EndTiming and SetTiming come from capture, storage and stream threads without a
//   lock: the Timing slots are lock-free accumulators, the values and set marks are atomics.
// - The device source is an atomic, set by the capture side's Init and Deinit on the main thread and
//   called on the thread that builds a packet (the timer thread, or Stop's caller).
// - The previous idle and total of the processor load belong to the timer thread (and to the
//   caller of UpdateSystemStats in tests while no timer thread measures).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "CaptureDeviceType.h"
#include "Common/Timing.h"
#include "CtrlProtocol.h"
#include "FrameDesc.h"
#include "TSList.h"
#include "TelemetryRecords.h"
#include "sysport/sysport.h"

class Telemetry
{
public:
    static constexpr uint32_t DevicesPerType = 64;
    static constexpr uint32_t SlotsPerDevice = TELEMETRY_TIMING__COUNT;
    static constexpr uint32_t SlotsPerType = DevicesPerType * SlotsPerDevice;  // 320
    static constexpr uint32_t SlotCount = 2 * SlotsPerType;                    // 640
    static constexpr uint32_t PacketBufferCount = 2;
    static constexpr uint32_t PeriodMilliseconds = 1000;

    // Where packets go: the data stream (NotifyStream) unless a test sets its own sink.
    typedef void (*PACKET_SINK)(void* context, const NETWORK_STREAM_PACKET_DESC* packet);
    // A device's counters at its local position; the outputs stay as they are (0) when no device is
    // there.
    typedef void (*DEVICE_SOURCE)(CAPTURE_DEVICE_TYPE type, uint32_t localIndex, uint32_t* freeBuffers,
                                  uint64_t* frames, uint64_t* lost, uint64_t* written, uint64_t* other);

    Telemetry();
    ~Telemetry();
    Telemetry(const Telemetry&) = delete;
    Telemetry& operator=(const Telemetry&) = delete;

    // Payload buffers for the devices of this node's configuration, the timer and its thread. False
    // after a fatal error report (code 128).
    bool Init();
    // Ends the timer thread, waits for both buffers to come back, frees them.
    void DeInit();
    // Arms the one-second timer; the values start as NaN. False when not initialised or the timer
    // cannot be set (fatal error report).
    bool Start();
    // Disarms the timer and sends one final packet (none outside PREVIEW, RECORDING, UPLOAD, PROCESS).
    void Stop();

    void BeginTiming(uint32_t type, uint32_t localIndex, uint32_t timing);
    void EndTiming(uint32_t type, uint32_t localIndex, uint32_t timing, uint32_t samples);
    // The value is reported unchanged each second until the next Start or Stop.
    void SetTiming(uint32_t type, uint32_t localIndex, uint32_t timing, float value);
    // The slot's value last reported or set; NaN for none or a slot outside the table.
    float GetTiming(uint32_t type, uint32_t localIndex, uint32_t timing);
    // Resets as Stop does, without the packet.
    void ResetTimings();
    // Sends a final-style packet when running.
    void TimedUpdate();
    // Where the devices' counters come from (Capture registers its own; none: every counter is 0).
    void SetDeviceSource(DEVICE_SOURCE source);

    static void _StreamBufferRelease(void* telemetry, FRAME_DESC* frame);
    void StreamBufferRelease(FRAME_DESC* frame);
    void TimerProc();

    // The processor load from the proc-stat file (since the previous reading; since boot at the
    // first) and the memory load; the other two floats 0. A file without an aggregate line of at
    // least four numbers leaves the processor figure as it was.
    void UpdateSystemStats(TELEMETRY_DATA__SYSTEM* system);

    // ---- Test seams ----
    void SetPacketSink(PACKET_SINK sink, void* context);
    // "/proc/stat" unless set; read at each measurement.
    void SetProcStatPath(const std::string& path);
    int32_t FreeBufferCount() const { return m_freeList.Count(); }
    uint32_t PayloadSize() const { return m_payloadSize; }
    bool IsRunning() const { return m_running.load(); }

    static uint32_t SlotIndex(uint32_t type, uint32_t localIndex, uint32_t timing);

private:
    void ResetValues();
    // Takes a free buffer, fills it for the node's state and queues it; final: NaN system floats and
    // the final free-buffer mark. Nothing when no buffer is free or the state sends nothing.
    void Update(bool final, const TELEMETRY_DATA__SYSTEM* system);
    uint32_t FillAcquisition(uint8_t* payload, bool final, const TELEMETRY_DATA__SYSTEM& system);
    void Queue(FRAME_DESC* buffer, uint32_t kind, uint32_t size);
    void FreeBuffers();

    OS_HANDLE m_timer = nullptr;
    OS_HANDLE m_thread = nullptr;
    pthread_mutex_t m_lock;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_initialised{false};
    Timing m_timing;
    std::atomic<float> m_values[SlotCount];
    std::atomic<uint8_t> m_set[SlotCount];
    FRAME_DESC m_buffers[PacketBufferCount];
    std::unique_ptr<uint8_t[]> m_payloads[PacketBufferCount];  // what each buffer's data points into
    uint32_t m_payloadSize = 0;
    TSList<FRAME_DESC> m_freeList;

    // Processor load: the previous aggregate reading.
    uint64_t m_previousIdle = 0;
    uint64_t m_previousTotal = 0;
    std::string m_procStatPath = "/proc/stat";
    PACKET_SINK m_sink = nullptr;
    void* m_sinkContext = nullptr;
    std::atomic<DEVICE_SOURCE> m_deviceSource{nullptr};
};

extern Telemetry g_Telemetry;
