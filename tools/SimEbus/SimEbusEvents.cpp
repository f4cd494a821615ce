/*
 * Passes posted parameter changes, one at a time and in order, to a single delivery thread.
 * m_mutex guards the queue, the count and the m_delivering marker. One condition variable wakes
 * both that thread and the callers waiting in Purge or WaitIdle, hence notify_all throughout.
 */
#include "SimEbusEvents.h"

#include <algorithm>
#include <chrono>

namespace simebus
{

// m_thread is the last member, so the mutex, queue and flags exist before Run uses them.
EventQueue::EventQueue() : m_thread(&EventQueue::Run, this) {}

EventQueue::~EventQueue()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void EventQueue::Post(const void* owner, PvGenEventSink* sink, PvGenParameter* parameter)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(EVENT{owner, sink, parameter});
    }
    m_changed.notify_all();
}

void EventQueue::Purge(const void* owner)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::erase_if(m_queue, [&](const EVENT& event) { return event.owner == owner; });
    m_changed.wait(lock, [&] { return m_delivering != owner; });
}

bool EventQueue::WaitIdle(unsigned timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_queue.empty() && m_delivering == nullptr; });
}

uint64_t EventQueue::Delivered() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_delivered;
}

void EventQueue::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        m_changed.wait(lock, [&] { return m_stop || !m_queue.empty(); });
        // Stopping wins over pending work: events still queued are dropped undelivered.
        if (m_stop)
            return;
        const EVENT event = m_queue.front();
        m_queue.pop_front();
        m_delivering = event.owner;
        // Unlocked so that the sink may write features, which posts again; m_delivering tells
        // Purge whose event is running.
        lock.unlock();
        event.sink->OnParameterUpdate(event.parameter);
        lock.lock();
        m_delivering = nullptr;
        ++m_delivered;
        m_changed.notify_all();
    }
}

}  // namespace simebus
