// FrameSchedule: the emulator's count of due frame ticks, taken from the monotonic clock. The frame
// timer only wakes the frame thread: its expiries merge when the thread is late, so counting wakes
// would lose ticks. At each wake the thread asks how many ticks are due and handles every one of
// them, so frame numbers and nominal timestamps follow the clock, and cameras at the same rate keep
// the same count however late their threads run.
//
// The count is monotonic across restarts: a restart (new frame rate or accumulation) or a stop keeps
// the ticks that fell due before it. Not thread-safe: the camera guards it with its clock lock.
#pragma once

#include <cstdint>

class FrameSchedule
{
public:
    // (Re)starts counting at `nowNs`, one tick every `periodNs` (at least 1), the first one a period
    // after `nowNs`.
    void Start(uint64_t nowNs, uint64_t periodNs);
    // Stops counting; the ticks due so far stay due.
    void Stop(uint64_t nowNs);
    // Ticks due from the first start up to `nowNs`.
    uint64_t Due(uint64_t nowNs) const;
    bool Running() const { return m_running; }

private:
    bool m_running = false;
    uint64_t m_startNs = 0;
    uint64_t m_periodNs = 1;
    uint64_t m_dueBeforeStart = 0;
};
