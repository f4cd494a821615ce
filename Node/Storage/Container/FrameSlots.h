// FrameSlots: where recorded frames fall on a grid of whole frame intervals. Outputs that show frames
// at one constant rate (image sequences named by index, raw video for the outside encoder) or whose
// sample durations are whole intervals (MP4 files) place each frame at the grid point nearest its
// recorded time; a frame the camera dropped leaves its grid point empty, so the frame after it keeps
// its time instead of moving up. Jitter below half an interval changes nothing: a recording without
// gaps takes the grid points 0, 1, 2, ...
//
// Threads: a clock belongs to one thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

class FrameSlotClock
{
public:
    // `interval`: recorded ticks per grid point (ticks per second / frame rate).
    explicit FrameSlotClock(double interval) : m_dInterval(interval > 0.0 && std::isfinite(interval) ? interval : 1.0)
    {}

    // The slot of the next frame in time order, recorded at `timestamp`: 0 for the first, else the
    // nearest grid point after the first frame's time, but at least one after the slot before.
    uint64_t Next(uint64_t timestamp)
    {
        m_ullSlot = SlotOf(timestamp);
        if (!m_bStarted)
            m_ullFirst = timestamp;
        m_bStarted = true;
        return m_ullSlot;
    }
    // The slot Next would give, without taking it.
    uint64_t SlotOf(uint64_t timestamp) const
    {
        if (!m_bStarted)
            return 0;
        const double elapsed = timestamp > m_ullFirst ? static_cast<double>(timestamp - m_ullFirst) : 0.0;
        const double nearest = std::floor(elapsed / m_dInterval + 0.5);
        const uint64_t slot = nearest >= 9.0e18 ? uint64_t(9000000000000000000ull) : static_cast<uint64_t>(nearest);
        return std::max(m_ullSlot + 1, slot);
    }

private:
    double m_dInterval;
    uint64_t m_ullFirst = 0;
    uint64_t m_ullSlot = 0;
    bool m_bStarted = false;
};
