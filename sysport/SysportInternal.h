// Private to libsysport: the event record and small helpers shared by the source units.
#pragma once

#include "sysport/sysport.h"

#include <pthread.h>
#include <stdint.h>
#include <time.h>

// Event record. The reference count is used only by named events (changed under
// namedList_mutex); the flags and the condition variable are guarded by mutex.
struct OS_EventStruct
{
    int32_t referenceCount;
    bool autoReset;
    bool signalled;
    pthread_cond_t condition;
    pthread_mutex_t mutex;
};

namespace sysport
{

// Frees an event record (no thread may wait on it any more).
void FreeEvent(OS_EventStruct* event);

// Absolute deadline `milliseconds` from now on `clock`; false when the clock cannot be read.
bool DeadlineAfter(clockid_t clock, uint64_t milliseconds, timespec* deadline);

}  // namespace sysport
