// ExportFrameSlots: where each frame of an export to a constant-rate output goes. Such an output
// (raw video for the outside encoder, an image sequence whose names count the frames) shows picture n
// at n intervals of its grid. The reader's filter, which sees each frame with the one after it, takes
// the frame's place from the export's frame selection (its first grid point and how often it is
// repeated to fill the grid points before the next frame) and notes it here; the writers look the
// frame up by its number.
//
// Threads: Reset before the job's threads start; Add on the thread that positions and reads; Find and
// Take on the writer threads. One lock guards the entries, which are few (the frames between the
// reader and the writers) and allocated once by Reset.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

struct EXPORT_FRAME_SLOT
{
    uint64_t frameNumber = 0;
    uint64_t slot = 0;     // its first grid point (the first frame of the range: 0)
    uint64_t repeats = 0;  // grid points after it that it fills as well
};

class ExportFrameSlots
{
public:
    // `capacity`: at least the frames that can be between the reader and the writers at once.
    void Reset(size_t capacity);
    // Frame `frameNumber` is to be read: its first grid point and its repeats.
    void Add(uint64_t frameNumber, uint64_t slot, uint64_t repeats);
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
};
