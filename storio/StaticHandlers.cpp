/*
 * Keeps the table of slots that handles index, the queue of free indices and the one lock over
 * both. An index leaves the queue through GetFreeFileIdx, becomes a live handle in PublishSlot and
 * comes back through BeginCloseSlot and then ReleaseSlot, or through FreeFileIdx if it was never
 * published. SlotFromHandle takes no lock and relies on the slot's atomic kind instead.
 */
#include "storio/StaticHandlers.h"

#include <cerrno>

#include "storio/FileSlot.h"
#include "storio/FreeFileIdxList.h"
#include "sysport/sysport.h"

// Construction order matters: the table and the free list exist before StaticHandlers fills the list.
FileSlot g_File[STRG_SLOT_COUNT];
static FreeFileIdxList g_FreeFileIdxList;
StaticHandlers g_StaticHandlers;

StaticHandlers::StaticHandlers()
{
    OS_InitializeGuardedCodeSection(&m_section);
    // Index 0 is left out because PopFront returns 0 for an empty queue and a null handle means
    // failure.
    for (uint64_t index = 1; index < STRG_SLOT_COUNT; ++index)
        g_FreeFileIdxList.PushBack(index);
}

StaticHandlers::~StaticHandlers()
{
    OS_DeleteGuardedCodeSection(&m_section);
}

void StaticHandlers::Enter()
{
    OS_EnterGuardedCodeSection(&m_section);
}

void StaticHandlers::Leave()
{
    OS_LeaveGuardedCodeSection(&m_section);
}

uint64_t GetFreeFileIdx()
{
    SlotTableLock lock;
    return g_FreeFileIdxList.PopFront();
}

void FreeFileIdx(uint64_t index)
{
    SlotTableLock lock;
    // A live slot must not be queued: the next opener would share it with its owner.
    if (index == 0 || index >= STRG_SLOT_COUNT)
        return;
    if (g_File[index].kind.load(std::memory_order_relaxed) != SlotKind::Free)
        return;
    g_FreeFileIdxList.PushBack(index);
}

FileSlot* SlotFromHandle(void* handle, SlotKind wanted)
{
    uint64_t index = IndexFromHandle(handle);
    if (index == 0)
        return nullptr;
    if (index >= STRG_SLOT_COUNT || g_File[index].kind.load(std::memory_order_acquire) != wanted)
    {
        OS_SetLastError(EBADF);
        return nullptr;
    }
    return &g_File[index];
}

void PublishSlot(uint64_t index, SlotKind kind, int64_t descriptor)
{
    g_File[index].descriptor = descriptor;
    g_File[index].kind.store(kind, std::memory_order_release);
}

FileSlot* BeginCloseSlot(void* handle, SlotKind wanted)
{
    FileSlot* slot = SlotFromHandle(handle, wanted);
    // descriptor is left intact, since the closing call still needs it to free what the slot
    // holds.
    if (slot)
        slot->kind.store(SlotKind::Closing, std::memory_order_release);
    return slot;
}

void ReleaseSlot(uint64_t index)
{
    g_File[index].kind.store(SlotKind::Free, std::memory_order_release);
    g_File[index].descriptor = 0;
    g_FreeFileIdxList.PushBack(index);
}
