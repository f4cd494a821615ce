/*
 * Keeps frame places in a ring of fixed size under one lock: Add fills the positions in turn,
 * while Find and Take search by frame number.
 */
#include "Node/Export/ExportFrameSlots.h"

void ExportFrameSlots::Reset(size_t capacity)
{
    const std::lock_guard<std::mutex> lock(m_Lock);
    // A capacity of 0 still gives one entry, so a frame can be noted after any Reset.
    m_Entries.assign(capacity ? capacity : 1, ENTRY{});
    m_uiNext = 0;
}

void ExportFrameSlots::Add(uint64_t frameNumber, uint64_t slot, uint64_t repeats)
{
    const std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Entries.empty())
        return;
    ENTRY& entry = m_Entries[m_uiNext];
    // With 3 entries the index runs 0, 1, 2, 0: the fourth Add replaces the first frame's entry,
    // taken or not.
    m_uiNext = (m_uiNext + 1) % m_Entries.size();
    entry.used = true;
    entry.slot = {frameNumber, slot, repeats};
}

bool ExportFrameSlots::Find(uint64_t frameNumber, EXPORT_FRAME_SLOT* slot) const
{
    const std::lock_guard<std::mutex> lock(m_Lock);
    for (const ENTRY& entry : m_Entries)
        if (entry.used && entry.slot.frameNumber == frameNumber)
        {
            *slot = entry.slot;
            return true;
        }
    return false;
}

bool ExportFrameSlots::Take(uint64_t frameNumber, EXPORT_FRAME_SLOT* slot)
{
    const std::lock_guard<std::mutex> lock(m_Lock);
    for (ENTRY& entry : m_Entries)
        if (entry.used && entry.slot.frameNumber == frameNumber)
        {
            *slot = entry.slot;
            entry.used = false;
            return true;
        }
    return false;
}
