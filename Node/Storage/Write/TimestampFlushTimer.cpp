/*
 * Reads the timer's default clock, which setting the system time does not move.
 */
#include "Node/Storage/Write/TimestampFlushTimer.h"

#include <ctime>

uint64_t TimestampFlushTimer::MonotonicMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Rounds down to whole milliseconds: 2 s and 1999999 ns give 2001.
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}
