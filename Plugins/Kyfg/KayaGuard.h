// Scoped hold of a guarded section (a recursive mutex of libsysport) for libgrab_kyfg.
#pragma once

#include <pthread.h>

#include "sysport/sysport.h"

class KayaGuardLock
{
public:
    explicit KayaGuardLock(pthread_mutex_t* guard) : m_guard(guard) { OS_EnterGuardedCodeSection(m_guard); }
    ~KayaGuardLock() { OS_LeaveGuardedCodeSection(m_guard); }
    KayaGuardLock(const KayaGuardLock&) = delete;
    KayaGuardLock& operator=(const KayaGuardLock&) = delete;

private:
    pthread_mutex_t* m_guard;
};
