// Threads (the handle is the POSIX thread identity) and the processor count.
#include "SysportInternal.h"
#include "AffinityCount.h"

#include <errno.h>
#include <sched.h>

namespace
{

pthread_t ThreadOf(OS_HANDLE handle)
{
    return reinterpret_cast<pthread_t>(handle);
}

// The null handle of a failed creation: the thread functions of glibc would dereference it.
int NoThread()
{
    os_error_set(ESRCH);
    return 0;
}

}  // namespace

extern "C"
{
    OS_HANDLE OS_CreateThread(OS_THREAD_FUNCTION function, void* argument)
    {
        os_error_reset();
        if (!function)
        {
            os_error_set(EINVAL);
            return nullptr;
        }
        pthread_t thread;
        int error = pthread_create(&thread, nullptr, function, argument);
        if (error != 0)
        {
            os_error_set(static_cast<uint32_t>(error));
            return nullptr;
        }
        return reinterpret_cast<OS_HANDLE>(thread);
    }

    int OS_WaitForThreadToFinish(OS_HANDLE thread)
    {
        os_error_reset();
        if (!thread)
            return NoThread();
        int error = pthread_join(ThreadOf(thread), nullptr);
        if (error != 0)
        {
            os_error_set(static_cast<uint32_t>(error));
            return 0;
        }
        return 1;
    }

    int OS_WaitForThreadToFinishWithTimeout(OS_HANDLE thread, uint32_t milliseconds)
    {
        os_error_reset();
        if (!thread)
            return NoThread();
        if (milliseconds == OS_INFINITE)
            return OS_WaitForThreadToFinish(thread);
        // The wait is measured on the monotonic clock: the timed join's deadline is on the real-time
        // clock, which a time service may set forward (the wait would end early) or back (it would
        // last as much longer). The thread is tried every millisecond until the deadline.
        timespec deadline;
        if (!sysport::DeadlineAfter(CLOCK_MONOTONIC, milliseconds, &deadline))
        {
            os_error_set(static_cast<uint32_t>(errno));
            return 0;
        }
        int error;
        while ((error = pthread_tryjoin_np(ThreadOf(thread), nullptr)) == EBUSY)
        {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
            {
                error = ETIMEDOUT;
                break;
            }
            const timespec step = {0, 1000000};
            clock_nanosleep(CLOCK_MONOTONIC, 0, &step, nullptr);
        }
        if (error != 0)
        {
            os_error_set(static_cast<uint32_t>(error));  // 110 at the deadline; still joinable
            return 0;
        }
        return 1;
    }

    int OS_TerminateThread(OS_HANDLE thread)
    {
        os_error_reset();
        if (!thread)
            return NoThread();
        int error = pthread_cancel(ThreadOf(thread));
        if (error != 0)
        {
            os_error_set(static_cast<uint32_t>(error));
            return 0;
        }
        return 1;
    }

    int OS_CloseThreadHandle(OS_HANDLE)
    {
        os_error_reset();
        return 1;
    }

    // All threads keep the default priority.
    int OS_SetThreadPriority(OS_HANDLE, int)
    {
        os_error_reset();
        return 1;
    }

    // Every processor in the calling thread's affinity set counts; callers apply their own caps.
    uint32_t OS_GetCPUCount(void)
    {
        os_error_reset();
        int error = 0;
        const uint32_t count = sysport::CountAffinityProcessors(
            [](size_t size, cpu_set_t* set) { return sched_getaffinity(0, size, set) == 0 ? 0 : errno; }, &error);
        if (error)
            os_error_set(static_cast<uint32_t>(error));
        return count;
    }

}  // extern "C"
