// ExportFrameSlots: where each frame of an export to a constant-rate output goes. Such an output
// (raw video for the outside encoder, an image sequence whose names count the frames) shows frame n
// at n intervals; a frame the camera dropped would move every later frame up by one interval. The
// reader, which knows when the next frame was recorded, places each frame it reads on the grid of
// intervals (FrameSlotClock) and notes how often the frame is to be repeated to fill the empty grid
// points before the next one; the writers look the frame up by its number.
//
// Threads: Reset before the job's threads start; Add on the reader thread; Find and Take on the
// writer threads. One lock guards the entries, which are few (the frames between the reader and the
// writers) and allocated once by Reset.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "Node/Storage/Container/FrameSlots.h"

struct EXPORT_FRAME_SLOT
{
    uint64_t frameNumber = 0;
    uint64_t slot = 0;     // grid point of the frame after the first frame read
    uint64_t repeats = 0;  // empty grid points after it, filled with it
};

class ExportFrameSlots
{
public:
    // `capacity`: at least the frames that can be between the reader and the writers at once;
    // `interval`: recorded ticks per grid point.
    void Reset(size_t capacity, double interval);
    // Reader thread: frame `frameNumber` recorded at `timestamp`; the next frame read is recorded at
    // `next` (hasNext false: it is the last one).
    void Add(uint64_t frameNumber, uint64_t timestamp, bool hasNext, uint64_t next);
    // Writers: the frame's place; false when it is unknown (the frame was not added, or its entry was
    // taken or overwritten).
    bool Find(uint64_t frameNumber, EXPORT_FRAME_SLOT* slot) const;
    // The same, and the entry is free again.
    bool Take(uint64_t frameNumber, EXPORT_FRAME_SLOT* slot);

private:
    struct ENTRY
    {
        EXPORT_FRAME_SLOT slot;
        bool used = false;
    };
    mutable std::mutex m_Lock;
    std::vector<ENTRY> m_Entries;
    size_t m_uiNext = 0;  // where the next entry goes
    FrameSlotClock m_Clock{1.0};
};
