#include "Node/RequestLoop.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "Node/TestHold.h"

namespace
{

// A step that computes uses at least this share of the time between two looks (1/16): a thread
// that waits in a loop of short sleeps uses far less, a parse on a loaded machine far more.
constexpr int64_t kComputingShare = 16;
constexpr uint32_t kWorkLookMs = 100;

// Which begin of a loop a thread belongs to: each begin makes a new one, so that only the thread
// of the latest begin advances the loop.
std::atomic<uint64_t> g_ullLoopGeneration{0};
thread_local uint64_t t_ullLoopGeneration = 0;
std::atomic<int64_t> g_llLoopAdvancedMs{0};
std::atomic<clockid_t> g_LoopClock{CLOCK_THREAD_CPUTIME_ID};  // the loop's thread's processor clock
std::atomic<uint64_t> g_ullWorkReports{0};                    // progress reported on any thread
std::atomic<void (*)()> g_ComputingHook{nullptr};             // called when the watch counts computing

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Processor time of a clock in ns; -1 when it cannot be read.
int64_t ClockNs(clockid_t clock)
{
    timespec used{};
    return clock_gettime(clock, &used) == 0 ? int64_t(used.tv_sec) * 1000000000 + used.tv_nsec : -1;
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
    g_llLoopAdvancedMs.store(SteadyMs());
    t_ullLoopGeneration = g_ullLoopGeneration.fetch_add(1) + 1;
}

void RequestLoopAdvanced()
{
    if (RequestLoopOnLoopThread())
        g_llLoopAdvancedMs.store(SteadyMs());
}

void SetRequestLoopComputingHook(void (*hook)())
{
    g_ComputingHook.store(hook);
}

void RequestLoopWorkReported()
{
    g_ullWorkReports.fetch_add(1);
}

bool RequestLoopOnLoopThread()
{
    return t_ullLoopGeneration != 0 && t_ullLoopGeneration == g_ullLoopGeneration.load();
}

void RequestLoopHoldForTest()
{
    static const char* const hold = std::getenv("ACQ_HOLD_REQUEST_LOOP");
    HoldWhileFileExists(hold, "Ctrl: Request loop");
}

bool ThreadComputing::Look(int64_t cpuNs, int64_t nowMs)
{
    const bool computing = cpuNs >= 0 && m_lastCpuNs >= 0 && nowMs > m_lastLookMs &&
                           (cpuNs - m_lastCpuNs) * kComputingShare >= (nowMs - m_lastLookMs) * 1000000;
    m_lastLookMs = nowMs;
    m_lastCpuNs = cpuNs;
    return computing;
}

void RequestLoopWork::Look(uint64_t figure)
{
    const uint64_t reports = g_ullWorkReports.load();
    // The process's time less the caller's own: its looks and timed waits are no work.
    const int64_t process = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
    const int64_t own = ClockNs(CLOCK_THREAD_CPUTIME_ID);
    const bool computing =
        m_othersCompute && m_computing.Look(process >= 0 && own >= 0 ? process - own : -1, SteadyMs());
    if (m_looked && (figure != m_figure || reports != m_reports || computing))
        RequestLoopAdvanced();
    m_looked = true;
    m_figure = figure;
    m_reports = reports;
}

int RequestLoopJoin(OS_HANDLE thread)
{
    RequestLoopWork work(true);
    for (;;)
    {
        work.Look();
        if (OS_WaitForThreadToFinishWithTimeout(thread, kWorkLookMs))
            return 1;
        if (OS_GetLastError() != ETIMEDOUT)
            return 0;
    }
}

bool RequestLoopWatch::Alive(uint32_t stallMs)
{
    const uint64_t generation = g_ullLoopGeneration.load();
    if (generation == 0)
        return false;
    const int64_t now = SteadyMs();
    if (generation != m_generation)
        m_computing = ThreadComputing();
    // CLOCK_THREAD_CPUTIME_ID would be the watcher's own: only a clock of the loop's thread is read.
    const clockid_t clock = g_LoopClock.load();
    if (m_computing.Look(clock != CLOCK_THREAD_CPUTIME_ID ? ClockNs(clock) : -1, now) && generation == m_generation)
    {
        g_llLoopAdvancedMs.store(now);
        if (void (*const hook)() = g_ComputingHook.load())
            hook();
    }
    m_generation = generation;
    return now - g_llLoopAdvancedMs.load() <= static_cast<int64_t>(stallMs);
}
