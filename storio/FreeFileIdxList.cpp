#include "storio/FreeFileIdxList.h"

uint64_t FreeFileIdxList::PopFront()
{
    if (m_count == 0)
        return 0;
    uint64_t index = m_indices[m_head];
    m_head = (m_head + 1) % STRG_SLOT_COUNT;
    --m_count;
    m_queued[index] = false;
    return index;
}

bool FreeFileIdxList::PushBack(uint64_t index)
{
    if (index == 0 || index >= STRG_SLOT_COUNT || m_queued[index])
        return false;
    // At most 511 distinct indices can be queued, so the ring never overflows.
    m_indices[(m_head + m_count) % STRG_SLOT_COUNT] = static_cast<uint16_t>(index);
    ++m_count;
    m_queued[index] = true;
    return true;
}
