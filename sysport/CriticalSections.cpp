// Critical sections: recursive mutexes in storage owned by the caller.
#include "SysportInternal.h"

extern "C"
{
    void OS_InitializeGuardedCodeSection(pthread_mutex_t* section)
    {
        if (!section)
            return;
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(section, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }

    int OS_EnterGuardedCodeSection(pthread_mutex_t* section)
    {
        return section && pthread_mutex_lock(section) == 0 ? 1 : 0;
    }

    int OS_TryEnterGuardedCodeSection(pthread_mutex_t* section)
    {
        return section && pthread_mutex_trylock(section) == 0 ? 1 : 0;
    }

    int OS_LeaveGuardedCodeSection(pthread_mutex_t* section)
    {
        return section && pthread_mutex_unlock(section) == 0 ? 1 : 0;
    }

    // Nothing was allocated; the storage may be initialised again later.
    void OS_DeleteGuardedCodeSection(pthread_mutex_t*) {}

}  // extern "C"
