#include "Node/RequestLoop.h"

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

// Which begin of a loop a thread belongs to: each begin makes a new one, so that only the thread
// of the latest begin advances the loop.
std::atomic<uint64_t> g_ullLoopGeneration{0};
thread_local uint64_t t_ullLoopGeneration = 0;
std::atomic<int64_t> g_llLoopAdvancedMs{0};
std::atomic<clockid_t> g_LoopClock{CLOCK_THREAD_CPUTIME_ID};  // the loop's thread's processor clock

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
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
    if (t_ullLoopGeneration != 0 && t_ullLoopGeneration == g_ullLoopGeneration.load())
        g_llLoopAdvancedMs.store(SteadyMs());
}

void RequestLoopHoldForTest()
{
    static const char* const hold = std::getenv("ACQ_HOLD_REQUEST_LOOP");
    HoldWhileFileExists(hold, "Ctrl: Request loop");
}

bool RequestLoopWatch::Alive(uint32_t stallMs)
{
    const uint64_t generation = g_ullLoopGeneration.load();
    if (generation == 0)
        return false;
    const int64_t now = SteadyMs();
    // CLOCK_THREAD_CPUTIME_ID would be the watcher's own: only a clock of the loop's thread is read.
    const clockid_t clock = g_LoopClock.load();
    timespec used{};
    const int64_t cpuNs = clock != CLOCK_THREAD_CPUTIME_ID && clock_gettime(clock, &used) == 0
                              ? int64_t(used.tv_sec) * 1000000000 + used.tv_nsec
                              : -1;
    if (generation == m_generation && cpuNs >= 0 && m_lastCpuNs >= 0 && now > m_lastLookMs &&
        (cpuNs - m_lastCpuNs) * kComputingShare >= (now - m_lastLookMs) * 1000000)
        g_llLoopAdvancedMs.store(now);
    m_generation = generation;
    m_lastLookMs = now;
    m_lastCpuNs = cpuNs;
    return now - g_llLoopAdvancedMs.load() <= static_cast<int64_t>(stallMs);
}
