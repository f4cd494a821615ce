// ThrottledMessage: a failure message that a streaming thread may meet on every frame ("Failed to get
// TS info at data callback", a bad buffer reference). Logged once per frame it would flood the log
// and slow the very thread that is already failing; instead the first occurrence is logged as it is,
// and later ones are counted and logged at most once per interval, as the latest text with the number
// of occurrences since the last line. Flush logs what is still counted (at the end of an acquisition).
//
// Threads: Report may come from any thread (an SDK's callback threads included); the count, the time
// of the last line and the text are guarded by one mutex, which only failing frames take. Nothing is
// allocated after construction.
#pragma once

#include <cstdint>
#include <mutex>

class ThrottledMessage
{
public:
    static constexpr uint32_t DEFAULT_INTERVAL_MS = 10000;
    static constexpr size_t TEXT_SIZE = 256;
    // Milliseconds of a monotonic clock.
    using Clock = uint64_t (*)();

    explicit ThrottledMessage(uint32_t intervalMs = DEFAULT_INTERVAL_MS, Clock clock = nullptr);
    ThrottledMessage(const ThrottledMessage&) = delete;
    ThrottledMessage& operator=(const ThrottledMessage&) = delete;

    // Logs at level 2 at once when this is the first occurrence (since construction or the last
    // Flush) or the interval has passed since the last line; otherwise counts it.
    void Report(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Logs the occurrences counted since the last line, if any, and makes the next one a first.
    void Flush();
    // Occurrences since construction.
    uint64_t Total() const;

private:
    void WriteLocked(uint64_t now);

    const uint32_t m_intervalMs;
    const Clock m_clock;
    mutable std::mutex m_mutex;
    bool m_started = false;
    uint64_t m_lastLineMs = 0;
    uint64_t m_counted = 0;  // occurrences since the last line
    uint64_t m_total = 0;
    char m_text[TEXT_SIZE] = {};
};
