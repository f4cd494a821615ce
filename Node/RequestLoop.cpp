#include "Node/RequestLoop.h"

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Common/StopSignal.h"
#include "LogLib/Log.h"

namespace
{

// A step that computes uses at least this share of the time between two looks (1/16): a thread
// that waits in a loop of short sleeps uses far less, a parse on a loaded machine far more.
constexpr int64_t kComputingShare = 16;
constexpr uint32_t kHoldLookMs = 100;

// Which begin of a loop a thread belongs to: each begin makes a new one, so that only the thread
// of the latest begin advances the loop.
std::atomic<uint64_t> g_ullLoopGeneration{0};
thread_local uint64_t t_ullLoopGeneration = 0;
std::atomic<int64_t> g_llLoopAdvancedMs{0};
std::atomic<clockid_t> g_LoopClock{CLOCK_THREAD_CPUTIME_ID};  // the loop's thread's processor clock
std::atomic<pid_t> g_LoopThread{0};                           // its thread id (0: none known)

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The start of /proc/self/task/<thread>/<name> in text (at most size - 1 bytes), NUL-terminated;
// false when it cannot be read.
bool ReadTaskFile(pid_t thread, const char* name, char* text, size_t size)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/%s", static_cast<int>(thread), name);
    FILE* file = std::fopen(path, "re");
    if (!file)
        return false;
    const size_t length = std::fread(text, 1, size - 1, file);
    std::fclose(file);
    text[length] = 0;
    return length > 0;
}

// Nanoseconds the thread computed or was ready to compute: its processor time and its time waiting
// for a processor, from the scheduler's statistics. A parse on a machine loaded far beyond its
// processors mostly waits in the run queue; that is computing too, which the processor time alone
// would not show. -1 when the statistics cannot be read.
int64_t ScheduledNs(pid_t thread)
{
    char text[128];
    unsigned long long running = 0, waiting = 0;
    if (!ReadTaskFile(thread, "schedstat", text, sizeof(text)) ||
        std::sscanf(text, "%llu %llu", &running, &waiting) != 2)
        return -1;
    return static_cast<int64_t>(running + waiting);
}

// Whether the thread is running or ready to run at this moment. The time a thread waits for a
// processor is counted only once it runs again: one of the lowest priority beside a busy thread may
// wait for seconds, ready to compute all along.
bool Runnable(pid_t thread)
{
    char text[512];
    if (!ReadTaskFile(thread, "stat", text, sizeof(text)))
        return false;
    // "<id> (<name>) <state> ...": the name may hold spaces and parentheses, the state follows the last.
    const char* end = std::strrchr(text, ')');
    return end && end[1] == ' ' && end[2] == 'R';
}

}  // namespace

void RequestLoopBegin()
{
    clockid_t clock;
    // A clock id that names the thread itself, read from any thread; one of a thread that has ended
    // fails to be read (it names no live thread), which counts as no progress.
    if (pthread_getcpuclockid(pthread_self(), &clock) != 0)
        clock = CLOCK_THREAD_CPUTIME_ID;
    g_LoopClock.store(clock);
    g_LoopThread.store(gettid());
    g_llLoopAdvancedMs.store(SteadyMs());
    t_ullLoopGeneration = g_ullLoopGeneration.fetch_add(1) + 1;
}

void RequestLoopAdvanced()
{
    if (t_ullLoopGeneration != 0 && t_ullLoopGeneration == g_ullLoopGeneration.load())
        g_llLoopAdvancedMs.store(SteadyMs());
}

void RequestLoopHoldForTest()
{
    static const char* const hold = std::getenv("ACQ_HOLD_REQUEST_LOOP");
    struct stat status;
    if (!hold || !*hold || stat(hold, &status) != 0)
        return;
    Log(LOG_LEVEL_INFO, "Ctrl: Request loop held while %s exists", hold);
    while (stat(hold, &status) == 0 && !StopSignalWait(kHoldLookMs))
    {}
    Log(LOG_LEVEL_INFO, "Ctrl: Request loop no longer held");
}

bool RequestLoopWatch::Alive(uint32_t stallMs)
{
    const uint64_t generation = g_ullLoopGeneration.load();
    if (generation == 0)
        return false;
    const int64_t now = SteadyMs();
    // The scheduler's statistics where they can be read, else the thread's processor clock; two
    // looks are compared only when both read the same.
    const pid_t thread = g_LoopThread.load();
    int64_t busyNs = ScheduledNs(thread);
    const bool scheduled = busyNs >= 0;
    // CLOCK_THREAD_CPUTIME_ID would be the watcher's own: only a clock of the loop's thread is read.
    const clockid_t clock = g_LoopClock.load();
    timespec used{};
    if (!scheduled && clock != CLOCK_THREAD_CPUTIME_ID && clock_gettime(clock, &used) == 0)
        busyNs = int64_t(used.tv_sec) * 1000000000 + used.tv_nsec;
    const bool computed = busyNs >= 0 && m_lastBusyNs >= 0 && scheduled == m_lastScheduled && now > m_lastLookMs &&
                          (busyNs - m_lastBusyNs) * kComputingShare >= (now - m_lastLookMs) * 1000000;
    if (generation == m_generation && (computed || (thread > 0 && Runnable(thread))))
        g_llLoopAdvancedMs.store(now);
    m_generation = generation;
    m_lastLookMs = now;
    m_lastBusyNs = busyNs;
    m_lastScheduled = scheduled;
    return now - g_llLoopAdvancedMs.load() <= static_cast<int64_t>(stallMs);
}
