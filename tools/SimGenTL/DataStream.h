// DataStream: the one data stream of an open stand-in device. Buffers are announced (or allocated) and
// revoked, queued to the input queue, filled by the frame thread at the device's frame rate with the
// pattern of tools/SimCamera, and handed out through the NEW_BUFFER event (16 bytes: the buffer handle
// and the user pointer). A frame that finds no queued buffer counts as an underrun.
//
// Frame n of an acquisition is due at the start time plus n frame periods; its timestamps are that
// time (nanoseconds of the monotonic clock) and the same in ticks of the scenario's frequency. When
// no buffer is queued the frame thread sleeps until one is, and the periods that passed meanwhile are
// skipped in one step, each counted as an underrun (also while the wait goes on), rather than woken
// through one by one. Buffers the stream allocates start filled with GUARD_BYTE, so that a write
// beyond the frame shows; the scenario's garbage items replace buffer information by values that make
// no sense.
//
// Threads: caller threads (control, streaming, releases) and the frame thread. m_mutex guards the
// buffers, queues, counters and event state; the frame thread fills a buffer outside it (the buffer
// is marked Filling and nobody else touches it then). Lock order: the producer's lock, then m_mutex,
// then the fault lock (taken inside the fault callback).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "GenTLApi.h"
#include "RemoteDevice.h"

namespace simgentl
{

class DataStream
{
public:
    // Answers whether the call named fails now (the scenario's faults) and with which code.
    using FaultCheck = std::function<bool(const char* call, GC_ERROR* code)>;
    static constexpr uint8_t GUARD_BYTE = 0xA5;

    DataStream(std::shared_ptr<RemoteDevice> device, std::string name, FaultCheck faults);
    ~DataStream();
    DataStream(const DataStream&) = delete;
    DataStream& operator=(const DataStream&) = delete;

    const std::string& Name() const { return m_name; }
    // The device's scenario fault of `call` (see FaultCheck).
    bool Fails(const char* call, GC_ERROR* code) const { return m_faults && m_faults(call, code); }
    EVENT_HANDLE EventHandle() { return &m_event; }
    // "#<announcement index>" of a buffer of this stream, "?" for anything else (call log).
    std::string BufferName(BUFFER_HANDLE buffer);

    GC_ERROR Announce(void* base, size_t size, void* user, BUFFER_HANDLE* handle);
    GC_ERROR AllocAndAnnounce(size_t size, void* user, BUFFER_HANDLE* handle);
    GC_ERROR Revoke(BUFFER_HANDLE buffer, void** base, void** user);
    GC_ERROR Queue(BUFFER_HANDLE buffer);
    GC_ERROR Flush(ACQ_QUEUE_TYPE operation);
    GC_ERROR Start(uint64_t framesToAcquire);
    GC_ERROR Stop();
    GC_ERROR Info(STREAM_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size);
    GC_ERROR BufferInfo(BUFFER_HANDLE buffer, BUFFER_INFO_CMD command, INFO_DATATYPE* type, void* out, size_t* size);

    GC_ERROR RegisterEvent(EVENT_HANDLE* event);
    GC_ERROR UnregisterEvent();
    bool EventRegistered();
    GC_ERROR WaitEvent(void* buffer, size_t* size, uint64_t timeoutMs);
    GC_ERROR KillEvent();
    GC_ERROR FlushEvent();
    GC_ERROR EventInfo(EVENT_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size);

    // Stops acquiring, wakes a waiter, frees what the stream allocated.
    void Close();

private:
    enum class BufferState
    {
        Announced,
        Input,
        Filling,
        Output,
        Delivered,
    };
    struct BUFFER
    {
        void* base = nullptr;
        size_t size = 0;
        void* user = nullptr;
        bool owned = false;
        void* allocation = nullptr;  // what the stream allocated for an owned buffer (base may lie past it)
        unsigned index = 0;
        BufferState state = BufferState::Announced;
        uint64_t frameId = 0;
        uint64_t timestampNs = 0;
        size_t filled = 0;
        bool newData = false;
    };
    struct EVENT
    {
        bool registered = false;
        bool killed = false;
        uint64_t fired = 0;
    };

    BUFFER* Find(BUFFER_HANDLE buffer);
    GC_ERROR AddBuffer(std::unique_ptr<BUFFER> buffer, BUFFER_HANDLE* handle);
    void StopThread();
    void FrameThread();
    // Frames due without a buffer since the frame thread began to wait for one (0 when it does not
    // wait); counted as underruns, and as started, while it waits. Called under m_mutex.
    uint64_t SkippedWhileWaiting() const;

    std::shared_ptr<RemoteDevice> m_device;
    const std::string m_name;
    FaultCheck m_faults;

    std::mutex m_controlMutex;  // serialises Start, Stop and Close (taken before m_mutex)
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::condition_variable m_bufferQueued;  // wakes the frame thread waiting for an input buffer
    bool m_waitingForBuffer = false;
    uint64_t m_waitFrom = 0;                        // the frame that found no buffer
    std::chrono::steady_clock::time_point m_start;  // of the frame thread's acquisition
    std::chrono::nanoseconds m_period{1};
    std::vector<std::unique_ptr<BUFFER>> m_buffers;
    std::unordered_set<BUFFER*> m_known;
    unsigned m_nextIndex = 0;
    std::deque<BUFFER*> m_input;
    std::deque<BUFFER*> m_output;
    EVENT m_event;
    bool m_acquiring = false;
    bool m_stop = false;
    uint64_t m_framesToAcquire = GENTL_INFINITE;
    uint64_t m_delivered = 0;
    uint64_t m_underruns = 0;
    uint64_t m_started = 0;
    FRAME_SETUP m_setup;
    std::thread m_thread;
};

}  // namespace simgentl
