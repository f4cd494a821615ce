// Counting semaphores over POSIX unnamed semaphores (private to the process).
#include "SysportInternal.h"

#include <new>
#include <semaphore.h>

extern "C"
{
    // The maximum is accepted and not enforced.
    OS_HANDLE OS_CreateSemaphore(uint32_t initialCount, uint32_t)
    {
        sem_t* semaphore = new (std::nothrow) sem_t;
        if (!semaphore)
            return nullptr;
        if (sem_init(semaphore, 0, initialCount) != 0)
        {
            delete semaphore;
            return nullptr;
        }
        return semaphore;
    }

    void OS_ReleaseSemaphore(OS_HANDLE handle, uint32_t count)
    {
        sem_t* semaphore = static_cast<sem_t*>(handle);
        if (!semaphore)
            return;
        for (uint32_t i = 0; i < count; ++i)
        {
            if (sem_post(semaphore) != 0)
                break;  // count at its limit
        }
    }

    // A wait interrupted by a signal returns 0 without taking the count.
    int OS_WaitForSemaphore(OS_HANDLE handle)
    {
        sem_t* semaphore = static_cast<sem_t*>(handle);
        if (!semaphore)
            return 0;
        return sem_wait(semaphore) == 0 ? 1 : 0;
    }

    void OS_DestroySemaphore(OS_HANDLE handle)
    {
        sem_t* semaphore = static_cast<sem_t*>(handle);
        if (!semaphore)
            return;
        sem_destroy(semaphore);
        delete semaphore;
    }

}  // extern "C"
