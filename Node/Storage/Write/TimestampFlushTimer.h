// TimestampFlushTimer: when a storage writer puts the timestamp records of the batch it is still
// filling on the disk. Full batches are written as they fill; between them a record waits at most
// one period, counted from the oldest record that is not on the disk yet, so that a node killed at
// any moment keeps every frame whose data reached the disk more than a period earlier. The period
// (250 ms) leaves room under the second that a recording may lose for the time a frame spends in a
// compression stream.
//
// The clock is a seam: milliseconds of a monotonic clock, CLOCK_MONOTONIC unless a test gives its
// own. The timer only decides; the writer does the writing and tells it.
//
// Threads: a timer belongs to the storage thread of one device (Start runs before that thread
// starts, on the thread that prepares the recording); it takes no lock.
#pragma once

#include <cstdint>

class TimestampFlushTimer
{
public:
    typedef uint64_t (*CLOCK)();
    static constexpr uint32_t DefaultPeriodMilliseconds = 250;
    static constexpr uint32_t Never = 0xFFFFFFFFu;

    static uint64_t MonotonicMilliseconds();

    // A new recording: nothing pending. A null clock is the monotonic clock.
    void Start(CLOCK clock = nullptr, uint32_t periodMilliseconds = DefaultPeriodMilliseconds)
    {
        m_Clock = clock ? clock : &MonotonicMilliseconds;
        m_Period = periodMilliseconds;
        m_Pending = false;
        m_Stopped = false;
    }
    // No more writes between batches for this recording (one failed: the batch reports for itself).
    void Stop() { m_Stopped = true; }

    // A record joined those not on the disk; the first of them starts the period.
    void Kept()
    {
        if (m_Pending)
            return;
        m_Pending = true;
        m_Since = m_Clock();
    }
    // Every record kept so far is on the disk.
    void Written() { m_Pending = false; }

    bool Due() const { return m_Pending && !m_Stopped && m_Clock() - m_Since >= m_Period; }
    // Milliseconds until Due, for the writer's wait; Never when nothing waits.
    uint32_t WaitMilliseconds() const
    {
        if (!m_Pending || m_Stopped)
            return Never;
        const uint64_t waited = m_Clock() - m_Since;
        return waited >= m_Period ? 0 : static_cast<uint32_t>(m_Period - waited);
    }

private:
    CLOCK m_Clock = &MonotonicMilliseconds;
    uint32_t m_Period = DefaultPeriodMilliseconds;
    uint64_t m_Since = 0;
    bool m_Pending = false;
    bool m_Stopped = false;
};
