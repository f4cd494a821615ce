// EventQueue: the stand-in's event thread. Parameter changes are posted with the parameter array that
// owns them and delivered in order to the registered sinks on this thread, as the SDK calls
// PvGenEventSink::OnParameterUpdate on a thread of its own.
//
// Threads: Post and Purge from any thread; the delivery thread calls the sinks without m_mutex held.
// Purge removes an owner's queued events and waits until none of its events is being delivered, so an
// array may be destroyed (and its sinks forgotten) once Purge returns. It must not be called from a
// sink.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "PvGenParameter.h"

namespace simebus
{

class EventQueue
{
public:
    EventQueue();
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    void Post(const void* owner, PvGenEventSink* sink, PvGenParameter* parameter);
    void Purge(const void* owner);
    // True once nothing is queued or being delivered (waits at most timeoutMs).
    bool WaitIdle(unsigned timeoutMs);
    uint64_t Delivered() const;

private:
    struct EVENT
    {
        const void* owner;
        PvGenEventSink* sink;
        PvGenParameter* parameter;
    };
    void Run();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<EVENT> m_queue;
    const void* m_delivering = nullptr;
    uint64_t m_delivered = 0;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace simebus
