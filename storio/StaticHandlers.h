// The library's lock, created with the free list when the library is loaded.
#pragma once

#include <pthread.h>

class StaticHandlers
{
public:
    // Creates the recursive section and fills g_FreeFileIdxList with 1..511 in ascending order.
    StaticHandlers();
    ~StaticHandlers();
    StaticHandlers(const StaticHandlers&) = delete;
    StaticHandlers& operator=(const StaticHandlers&) = delete;

    void Enter();
    void Leave();

private:
    pthread_mutex_t m_section;
};

extern StaticHandlers g_StaticHandlers;

// Holds g_StaticHandlers for a scope.
class SlotTableLock
{
public:
    SlotTableLock() { g_StaticHandlers.Enter(); }
    ~SlotTableLock() { g_StaticHandlers.Leave(); }
    SlotTableLock(const SlotTableLock&) = delete;
    SlotTableLock& operator=(const SlotTableLock&) = delete;
};
