// Auto- and manual-reset events, and the process-wide registry of named events.
#include "SysportInternal.h"

#include <errno.h>
#include <map>
#include <new>
#include <string>

namespace
{

// Named events by name (byte-wise, case-sensitive); guarded by namedList_mutex, which also
// guards the reference count of every named event.
std::map<std::string, OS_EventStruct*>* namedList = nullptr;
pthread_mutex_t namedList_mutex = PTHREAD_MUTEX_INITIALIZER;

// Built on first use under the lock, so registry users in other modules' static
// initialisers never see it half-constructed; never destroyed, for the same reason at exit.
std::map<std::string, OS_EventStruct*>& Registry()
{
    if (!namedList)
        namedList = new std::map<std::string, OS_EventStruct*>();
    return *namedList;
}

// Takes a reference to the event registered under name. A missing name gets a new manual-reset
// event when create is set (null otherwise); the initial state of a later create is ignored.
OS_EventStruct* ReferenceNamedEvent(const char* name, bool create, int initialState)
{
    if (!name)
        return nullptr;
    OS_EventStruct* result = nullptr;
    pthread_mutex_lock(&namedList_mutex);
    try
    {
        auto& registry = Registry();
        auto found = registry.find(name);
        if (found != registry.end())
        {
            result = found->second;
            ++result->referenceCount;
        }
        else if (create && (result = static_cast<OS_EventStruct*>(createEvent(initialState, false))))
        {
            try
            {
                registry.emplace(name, result);
                result->referenceCount = 1;
            }
            catch (...)
            {
                sysport::FreeEvent(result);
                result = nullptr;
            }
        }
    }
    catch (...)
    {
        result = nullptr;
    }
    pthread_mutex_unlock(&namedList_mutex);
    return result;
}

}  // namespace

namespace sysport
{

void FreeEvent(OS_EventStruct* event)
{
    pthread_cond_destroy(&event->condition);
    pthread_mutex_destroy(&event->mutex);
    delete event;
}

bool DeadlineAfter(clockid_t clock, uint64_t milliseconds, timespec* deadline)
{
    timespec now;
    if (clock_gettime(clock, &now) != 0)
        return false;
    uint64_t nanoseconds = static_cast<uint64_t>(now.tv_nsec) + (milliseconds % 1000) * 1000000ull;
    deadline->tv_sec = now.tv_sec + static_cast<time_t>(milliseconds / 1000 + nanoseconds / 1000000000ull);
    deadline->tv_nsec = static_cast<long>(nanoseconds % 1000000000ull);
    return true;
}

}  // namespace sysport

extern "C"
{
    OS_HANDLE createEvent(int initialState, bool autoReset)
    {
        OS_EventStruct* event = new (std::nothrow) OS_EventStruct;
        if (!event)
            return nullptr;
        event->referenceCount = 0;
        event->autoReset = autoReset;
        event->signalled = initialState != 0;
        if (pthread_mutex_init(&event->mutex, nullptr) != 0)
        {
            delete event;
            return nullptr;
        }
        // Finite waits use a monotonic deadline: a step of the wall clock does not move them.
        pthread_condattr_t attributes;
        bool ok = pthread_condattr_init(&attributes) == 0;
        if (ok)
        {
            ok = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                 pthread_cond_init(&event->condition, &attributes) == 0;
            pthread_condattr_destroy(&attributes);
        }
        if (!ok)
        {
            pthread_mutex_destroy(&event->mutex);
            delete event;
            return nullptr;
        }
        return event;
    }

    OS_HANDLE OS_CreateAutoEvent(int initialState)
    {
        return createEvent(initialState, true);
    }
    OS_HANDLE OS_CreateManualEvent(int initialState)
    {
        return createEvent(initialState, false);
    }

    int OS_SetEvent(OS_HANDLE handle)
    {
        OS_EventStruct* event = static_cast<OS_EventStruct*>(handle);
        if (!event)
            return 0;
        if (pthread_mutex_lock(&event->mutex) != 0)
            return 0;
        int result = 1;
        // A set of a signalled event changes nothing: sets before a wait count as one.
        if (!event->signalled)
        {
            event->signalled = true;
            int woken =
                event->autoReset ? pthread_cond_signal(&event->condition) : pthread_cond_broadcast(&event->condition);
            if (woken != 0)
                result = 0;
        }
        pthread_mutex_unlock(&event->mutex);
        return result;
    }

    int OS_ResetEvent(OS_HANDLE handle)
    {
        OS_EventStruct* event = static_cast<OS_EventStruct*>(handle);
        if (!event)
            return 0;
        pthread_mutex_lock(&event->mutex);
        event->signalled = false;
        pthread_mutex_unlock(&event->mutex);
        return 1;
    }

    int OS_WaitForEvent(OS_HANDLE handle, uint32_t milliseconds)
    {
        OS_EventStruct* event = static_cast<OS_EventStruct*>(handle);
        if (!event)
            return 0;
        timespec deadline{};
        if (milliseconds != OS_INFINITE && !sysport::DeadlineAfter(CLOCK_MONOTONIC, milliseconds, &deadline))
            return 0;
        if (pthread_mutex_lock(&event->mutex) != 0)
            return 0;
        while (!event->signalled)
        {
            if (milliseconds == OS_INFINITE)
            {
                pthread_cond_wait(&event->condition, &event->mutex);
            }
            else if (pthread_cond_timedwait(&event->condition, &event->mutex, &deadline) == ETIMEDOUT &&
                     !event->signalled)
            {
                pthread_mutex_unlock(&event->mutex);
                return 0;
            }
        }
        if (event->autoReset)
            event->signalled = false;  // this waiter consumes the set
        pthread_mutex_unlock(&event->mutex);
        return 1;
    }

    void OS_DestroyEvent(OS_HANDLE handle)
    {
        if (handle)
            sysport::FreeEvent(static_cast<OS_EventStruct*>(handle));
    }

    OS_HANDLE OS_CreateManualNamedEvent(const char* name, int initialState)
    {
        return ReferenceNamedEvent(name, true, initialState);
    }

    OS_HANDLE OS_OpenNamedEvent(const char* name)
    {
        return ReferenceNamedEvent(name, false, 0);
    }

    void OS_CloseNamedEvent(OS_HANDLE handle)
    {
        OS_EventStruct* event = static_cast<OS_EventStruct*>(handle);
        if (!event)
            return;
        pthread_mutex_lock(&namedList_mutex);
        if (namedList)
        {
            // Only an event that is in the registry is touched: a stray close of an unnamed or
            // already freed event must not free anything.
            for (auto entry = namedList->begin(); entry != namedList->end(); ++entry)
            {
                if (entry->second != event)
                    continue;
                if (--event->referenceCount <= 0)
                {
                    namedList->erase(entry);
                    sysport::FreeEvent(event);
                }
                break;
            }
        }
        pthread_mutex_unlock(&namedList_mutex);
    }

}  // extern "C"
