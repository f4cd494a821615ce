/*
 * Thins out a repeated failure to one log line per interval. Report formats the text and raises
 * the counts under the mutex, and WriteLocked, which relies on its caller holding that mutex,
 * prints the text and restarts the count.
 */
#include "ThrottledMessage.h"

#include <cstdarg>
#include <cstdio>

#include "PluginGlobals.h"
#include "sysport/sysport.h"

namespace
{

uint64_t CounterMilliseconds()
{
    const uint64_t frequency = OS_QueryPerformanceFrequency();
    const uint64_t ticks = OS_QueryPerformanceCounter();
    // Whole seconds and the remainder are converted apart so that a large tick count is not
    // multiplied by 1000: 25 ticks at 10 per second give 2 * 1000 + 5 * 1000 / 10 = 2500.
    return frequency ? ticks / frequency * 1000 + ticks % frequency * 1000 / frequency : 0;
}

}  // namespace

ThrottledMessage::ThrottledMessage(uint32_t intervalMs, Clock clock)
    : m_intervalMs(intervalMs), m_clock(clock ? clock : CounterMilliseconds)
{}

void ThrottledMessage::Report(const char* format, ...)
{
    const uint64_t now = m_clock();
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_total;
    ++m_counted;
    va_list args;
    va_start(args, format);
    std::vsnprintf(m_text, sizeof(m_text), format, args);
    va_end(args);
    if (!m_started || now - m_lastLineMs >= m_intervalMs)
        WriteLocked(now);
}

void ThrottledMessage::Flush()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_counted)
        WriteLocked(m_clock());
    m_started = false;
}

uint64_t ThrottledMessage::Total() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_total;
}

void ThrottledMessage::WriteLocked(uint64_t now)
{
    if (!m_started || m_counted == 1)
        Log(LOG_LEVEL_ERROR, "%s", m_text);
    else
        Log(LOG_LEVEL_ERROR, "%s (%llu times in %llu ms)", m_text, static_cast<unsigned long long>(m_counted),
            static_cast<unsigned long long>(now - m_lastLineMs));
    m_started = true;
    m_lastLineMs = now;
    m_counted = 0;
}
