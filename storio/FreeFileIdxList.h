// First-in first-out queue of free slot indices: a released index waits behind every index
// released before it, so a stale handle is not handed straight back to the next opener.
#pragma once

#include <cstdint>

#include "storio/storio.h"

class FreeFileIdxList
{
public:
    // Empty; StaticHandlers fills it with 1..511 once its lock exists.
    FreeFileIdxList() = default;

    // Front index, or 0 when empty.
    uint64_t PopFront();
    // Appends index at the back; false (nothing queued) for 0, an index above 511 or one
    // already queued, so the queue never holds an index twice.
    bool PushBack(uint64_t index);

private:
    uint16_t m_indices[STRG_SLOT_COUNT] = {};
    bool m_queued[STRG_SLOT_COUNT] = {};
    uint32_t m_head = 0;
    uint32_t m_count = 0;
};
