#include "Node/Export/ExportFrameSlots.h"

void ExportFrameSlots::Reset(size_t capacity, double interval)
{
    const std::lock_guard<std::mutex> lock(m_Lock);
    m_Entries.assign(capacity ? capacity : 1, ENTRY{});
    m_uiNext = 0;
    m_Clock = FrameSlotClock(interval);
}

void ExportFrameSlots::Add(uint64_t frameNumber, uint64_t timestamp, bool hasNext, uint64_t next)
{
    const std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Entries.empty())
        return;
    ENTRY& entry = m_Entries[m_uiNext];
    m_uiNext = (m_uiNext + 1) % m_Entries.size();
    entry.used = true;
    entry.slot.frameNumber = frameNumber;
    entry.slot.slot = m_Clock.Next(timestamp);
    entry.slot.repeats = hasNext ? m_Clock.SlotOf(next) - entry.slot.slot - 1 : 0;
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
