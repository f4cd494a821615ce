// Periodic and one-shot timers over POSIX timers on the monotonic clock.
//
// Each expiry makes timer_function set the timer's auto-reset event; expiries not yet waited
// for therefore merge into one. The expiries of all timers are delivered as a real-time signal
// directed (SIGEV_THREAD_ID) at one notification thread of the library, which blocks every
// signal and takes them with sigwaitinfo. This thread is started by pthread_create, so the
// sanitizers see it (the system's own notification threads of SIGEV_THREAD are invisible to
// ThreadSanitizer), and an expiry costs no thread creation. It runs while at least one timer
// exists and is stopped and joined when the last one is deleted.
//
// The notification carries a key rather than the event's address: an expiry still on its way
// when its timer is deleted finds no key in the registry and touches no freed memory.
#include "SysportInternal.h"

#include <atomic>
#include <errno.h>
#include <new>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

namespace
{

struct TimerRecord
{
    timer_t timer;
    sigevent notification;
    OS_EventStruct* event;
    uint64_t key;
};

// Live timers by key; guarded by g_timerRegistryLock, which is held while timer_function sets
// an event (lock order: registry lock, then the event's own mutex).
std::unordered_map<uint64_t, OS_EventStruct*>* g_timerRegistry = nullptr;
pthread_mutex_t g_timerRegistryLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<uint64_t> g_nextTimerKey{1};

// The notification thread. g_notifierLock serialises timer creation and deletion with its
// start and stop and guards g_timerCount, g_notifier and g_notifierThreadId; it is never taken
// by the notification thread itself, so deletion may join that thread while holding it.
pthread_mutex_t g_notifierLock = PTHREAD_MUTEX_INITIALIZER;
uint64_t g_timerCount = 0;
pthread_t g_notifier;
pid_t g_notifierThreadId = 0;
std::atomic<bool> g_notifierStop{false};

int ExpirySignal()
{
    return SIGRTMAX - 1;
}

struct NotifierStart
{
    sem_t started;
    pid_t threadId;
};

void* NotifierThread(void* argument)
{
    NotifierStart* start = static_cast<NotifierStart*>(argument);
    start->threadId = static_cast<pid_t>(syscall(SYS_gettid));
    sem_post(&start->started);  // start is gone after this

    sigset_t expiry;
    sigemptyset(&expiry);
    sigaddset(&expiry, ExpirySignal());
    for (;;)
    {
        siginfo_t info;
        if (sigwaitinfo(&expiry, &info) < 0)
            continue;  // EINTR
        if (info.si_code == SI_TIMER)
            timer_function(info.si_value);
        else if (g_notifierStop.load())
            break;  // the wake-up of StopNotifier
    }
    return nullptr;
}

// Called under g_notifierLock. The thread starts with every signal blocked, so a directed
// expiry signal waits for its sigwaitinfo and never reaches a handler.
bool StartNotifier()
{
    NotifierStart start{};
    if (sem_init(&start.started, 0, 0) != 0)
        return false;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    g_notifierStop = false;
    int error = pthread_create(&g_notifier, nullptr, NotifierThread, &start);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0)
    {
        sem_destroy(&start.started);
        errno = error;
        return false;
    }
    while (sem_wait(&start.started) != 0)
    {}
    sem_destroy(&start.started);
    g_notifierThreadId = start.threadId;
    return true;
}

// Called under g_notifierLock once no timer is left.
void StopNotifier()
{
    g_notifierStop = true;
    pthread_kill(g_notifier, ExpirySignal());
    pthread_join(g_notifier, nullptr);
    g_notifierThreadId = 0;
}

bool Register(uint64_t key, OS_EventStruct* event)
{
    bool ok = true;
    pthread_mutex_lock(&g_timerRegistryLock);
    try
    {
        if (!g_timerRegistry)
            g_timerRegistry = new std::unordered_map<uint64_t, OS_EventStruct*>();
        g_timerRegistry->emplace(key, event);
    }
    catch (...)
    {
        ok = false;
    }
    pthread_mutex_unlock(&g_timerRegistryLock);
    return ok;
}

void Unregister(uint64_t key)
{
    pthread_mutex_lock(&g_timerRegistryLock);
    if (g_timerRegistry)
        g_timerRegistry->erase(key);
    pthread_mutex_unlock(&g_timerRegistryLock);
}

int Arm(OS_HANDLE handle, uint64_t milliseconds, bool periodic)
{
    TimerRecord* record = static_cast<TimerRecord*>(handle);
    if (!record)
        return 0;
    itimerspec setting{};
    setting.it_value.tv_sec = static_cast<time_t>(milliseconds / 1000);
    setting.it_value.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000ull);
    if (periodic)
        setting.it_interval = setting.it_value;
    // An all-zero value disarms.
    if (timer_settime(record->timer, 0, &setting, nullptr) != 0)
    {
        os_error_set(static_cast<uint32_t>(errno));
        return 0;
    }
    return 1;
}

// Creates the POSIX timer of a record whose key is registered; errno on failure.
bool CreatePosixTimer(TimerRecord* record)
{
    pthread_mutex_lock(&g_notifierLock);
    bool ok = g_timerCount > 0 || StartNotifier();
    if (ok)
    {
        record->notification.sigev_notify = SIGEV_THREAD_ID;
        record->notification.sigev_signo = ExpirySignal();
        record->notification.sigev_value.sival_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(record->key));
        record->notification._sigev_un._tid = g_notifierThreadId;  // sigev_notify_thread_id
        ok = timer_create(CLOCK_MONOTONIC, &record->notification, &record->timer) == 0;
        if (ok)
        {
            ++g_timerCount;
        }
        else if (g_timerCount == 0)
        {
            int error = errno;
            StopNotifier();
            errno = error;
        }
    }
    pthread_mutex_unlock(&g_notifierLock);
    return ok;
}

}  // namespace

extern "C"
{
    void timer_function(union sigval value)
    {
        uint64_t key = reinterpret_cast<uintptr_t>(value.sival_ptr);
        pthread_mutex_lock(&g_timerRegistryLock);
        if (g_timerRegistry)
        {
            auto found = g_timerRegistry->find(key);
            if (found != g_timerRegistry->end())
                OS_SetEvent(found->second);
        }
        pthread_mutex_unlock(&g_timerRegistryLock);
    }

    OS_HANDLE OS_CreateTimer(void)
    {
        os_error_reset();
        TimerRecord* record = new (std::nothrow) TimerRecord{};
        if (!record)
            return nullptr;
        record->event = static_cast<OS_EventStruct*>(createEvent(0, true));
        if (!record->event)
        {
            delete record;
            return nullptr;
        }
        record->key = g_nextTimerKey.fetch_add(1, std::memory_order_relaxed);
        if (!Register(record->key, record->event))
        {
            sysport::FreeEvent(record->event);
            delete record;
            return nullptr;
        }
        if (!CreatePosixTimer(record))
        {
            os_error_set(static_cast<uint32_t>(errno));
            Unregister(record->key);
            sysport::FreeEvent(record->event);
            delete record;
            return nullptr;
        }
        return record;
    }

    int OS_SetTimerPeriod(OS_HANDLE timer, uint64_t milliseconds)
    {
        return Arm(timer, milliseconds, true);
    }
    int OS_SetTimerDue(OS_HANDLE timer, uint64_t milliseconds)
    {
        return Arm(timer, milliseconds, false);
    }

    // An expiry that nobody waited for stays pending.
    int OS_CancelTimer(OS_HANDLE timer)
    {
        return OS_SetTimerPeriod(timer, 0);
    }

    int OS_WaitForTimer(OS_HANDLE timer)
    {
        TimerRecord* record = static_cast<TimerRecord*>(timer);
        if (!record)
            return 0;
        OS_WaitForEvent(record->event, OS_INFINITE);
        return 1;
    }

    int OS_DeleteTimer(OS_HANDLE timer)
    {
        TimerRecord* record = static_cast<TimerRecord*>(timer);
        if (!record)
            return 0;
        int result = 1;
        pthread_mutex_lock(&g_notifierLock);
        if (timer_delete(record->timer) != 0)
        {
            os_error_set(static_cast<uint32_t>(errno));
            result = 0;
        }
        if (--g_timerCount == 0)
            StopNotifier();
        pthread_mutex_unlock(&g_notifierLock);
        Unregister(record->key);
        sysport::FreeEvent(record->event);
        delete record;
        return result;
    }

}  // extern "C"
