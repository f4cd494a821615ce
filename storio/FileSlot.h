// One record of the slot table and the lookups that turn a handle back into its record.
#pragma once

#include <aio.h>
#include <atomic>
#include <cstdint>

#include "storio/storio.h"

// What a slot currently holds. Written under g_StaticHandlers, read without it by the I/O calls.
// Closing: taken out of use by the closing call and not yet queued, so a second close of the same
// handle fails with EBADF instead of closing whatever descriptor number was reused meanwhile.
enum class SlotKind : uint8_t
{
    Free = 0,
    File = 1,
    Search = 2,
    FastCopy = 3,
    Closing = 4
};

struct FileSlot
{
    // File: the descriptor; search: the _FSSearch pointer; fast copy: -1; 0 after release.
    int64_t descriptor = 0;
    bool isWrite = false;
    bool isAsync = false;
    aiocb requests[STRG_MAX_ASYNC_REQUESTS] = {};
    // Published with release ordering after the fields above are set, so a handle that reads
    // a live kind sees its descriptor. The descriptor alone cannot mark a free slot: 0 is a valid
    // file descriptor when the process runs with standard input closed.
    std::atomic<SlotKind> kind{SlotKind::Free};
};

extern FileSlot g_File[STRG_SLOT_COUNT];

// The slot behind a handle when it holds the wanted kind. A zero handle gives null without a last
// error; any other handle that is out of range, free or of another kind gives null with EBADF.
FileSlot* SlotFromHandle(void* handle, SlotKind wanted);

inline void* HandleFromIndex(uint64_t index)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(index));
}
inline uint64_t IndexFromHandle(void* handle)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

// Publishes a slot taken with GetFreeFileIdx as kind with its descriptor (caller holds g_StaticHandlers).
void PublishSlot(uint64_t index, SlotKind kind, int64_t descriptor);
// Under g_StaticHandlers: marks a live slot of kind wanted as Closing and returns it; null (EBADF
// for a non-zero handle) otherwise. The caller finishes with ReleaseSlot under the lock.
FileSlot* BeginCloseSlot(void* handle, SlotKind wanted);
// Marks a live slot free and queues its index at the back of the free list (caller holds
// g_StaticHandlers and has checked the slot's kind under it).
void ReleaseSlot(uint64_t index);
