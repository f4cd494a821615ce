// Threads, processor count, sleeping and timers.
#include "sysport/sysport.h"
#include "sysport/AffinityCount.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Keeps a thread alive until the test sets the event passed as its argument. The event must
// outlive the thread, so tests join first and destroy the event afterwards.
void* WaitForEventThread(void* event)
{
    OS_WaitForEvent(event, OS_INFINITE);
    return nullptr;
}

// Blocks in a cancellation point; no locals, so the cancellation unwinds no instrumented frame
// (AddressSanitizer keeps stale stack poison of frames unwound by a cancellation).
void* PauseForeverThread(void*)
{
    // pause returns after a signal handler has run, hence the loop. The thread has no normal way
    // out and ends only by being cancelled.
    for (;;)
        pause();
    return nullptr;
}

// A join that times out must not use up the thread: after two expired waits the third still has to
// join it. The event keeps the thread running until the test chooses to let it end.
TEST(SysportThread, TimedJoinTimesOutAndLeavesTheThreadJoinable)
{
    OS_HANDLE release = OS_CreateManualEvent(0);
    OS_HANDLE thread = OS_CreateThread(WaitForEventThread, release);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(OS_GetLastError(), 0u);

    auto start = Clock::now();
    EXPECT_EQ(OS_WaitForThreadToFinishWithTimeout(thread, 0), 0);
    // 110 is ETIMEDOUT on Linux, which lets a caller tell an expired wait from a bad handle.
    EXPECT_EQ(OS_GetLastError(), 110u);
    EXPECT_LT(MillisecondsSince(start), 1000) << "a zero time-out must not wait";

    start = Clock::now();
    EXPECT_EQ(OS_WaitForThreadToFinishWithTimeout(thread, 200), 0);
    EXPECT_EQ(OS_GetLastError(), 110u);
    long long elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 200) << "the wait is measured on the monotonic clock, never short";
    EXPECT_LT(elapsed, 5000);

    // The event has to be set before the last join, since the thread would otherwise outlast the
    // time-out.
    OS_SetEvent(release);
    EXPECT_EQ(OS_WaitForThreadToFinishWithTimeout(thread, 10000), 1);
    EXPECT_EQ(OS_GetLastError(), 0u);
    EXPECT_EQ(OS_CloseThreadHandle(thread), 1);
    // Only after the successful join is it certain that the thread no longer uses the event.
    OS_DestroyEvent(release);
}

TEST(SysportThread, PlainJoinAndTermination)
{
    // Created signalled, so the thread's wait passes at once and the join without a time-out can
    // finish.
    OS_HANDLE release = OS_CreateManualEvent(1);
    OS_HANDLE finished = OS_CreateThread(WaitForEventThread, release);
    EXPECT_EQ(OS_WaitForThreadToFinish(finished), 1);
    OS_DestroyEvent(release);

    OS_HANDLE sleeper = OS_CreateThread(PauseForeverThread, nullptr);
    ASSERT_NE(sleeper, nullptr);
    // Termination only asks for the end of the thread. The timed join that follows checks that it
    // really ended and also collects it.
    EXPECT_EQ(OS_TerminateThread(sleeper), 1);
    EXPECT_EQ(OS_WaitForThreadToFinishWithTimeout(sleeper, 10000), 1) << "the cancelled thread did not end";
    // A priority request reports success even for a null handle, so its result tells nothing about
    // whether the handle is valid.
    EXPECT_EQ(OS_SetThreadPriority(nullptr, 5), 1);
}

// Only thread creation is held to a particular number, 22 (EINVAL). For the other calls it is
// enough that some error is left behind.
TEST(SysportThread, NullHandlesAndFunctionsFail)
{
    EXPECT_EQ(OS_CreateThread(nullptr, nullptr), nullptr);
    EXPECT_EQ(OS_GetLastError(), 22u);
    EXPECT_EQ(OS_WaitForThreadToFinish(nullptr), 0);
    EXPECT_NE(OS_GetLastError(), 0u);
    EXPECT_EQ(OS_WaitForThreadToFinishWithTimeout(nullptr, 10), 0);
    EXPECT_NE(OS_GetLastError(), 0u);
    EXPECT_EQ(OS_TerminateThread(nullptr), 0);
    EXPECT_NE(OS_GetLastError(), 0u);
}

// Runs in its own thread so that its affinity change stays there.
uint32_t CountWithAffinity(const std::vector<int>& processors)
{
    uint32_t count = 0;
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int processor : processors)
            CPU_SET(processor, &set);
        // The id 0 means the calling thread, so the test's own thread keeps its set. If the call
        // is refused, the assertion leaves only the lambda, and count stays 0, which none of the
        // callers expects.
        ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
        count = OS_GetCPUCount();
    }).join();
    return count;
}

// Builds the expected number from the kernel's own answer, then narrows the set to the highest
// processors. A count that looked only at low processor numbers would miss those.
TEST(SysportThread, CpuCountIsTheWholeAffinitySet)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    std::vector<int> processors;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed))
            processors.push_back(i);

    uint32_t count = OS_GetCPUCount();
    EXPECT_EQ(OS_GetLastError(), 0u);
    EXPECT_EQ(count, processors.size()) << "processors above 7 or a cap of 8 must not change the count";
    EXPECT_GE(count, 1u);

    EXPECT_EQ(CountWithAffinity({processors.back()}), 1u) << "the highest allowed processor alone";
    // A machine or container that allows a single processor cannot show a count of 2, so this step
    // is left out there.
    if (processors.size() >= 2)
    {
        EXPECT_EQ(CountWithAffinity({processors[processors.size() - 2], processors.back()}), 2u);
    }
}

// A synthetic kernel with `machine` processors that allows `allowed`: like sched_getaffinity it
// refuses (EINVAL) a set too small to hold its processors.
struct SyntheticAffinity
{
    SyntheticAffinity(int processors, std::vector<int> allowedSet, int error = 0)
        : machine(processors), allowed(std::move(allowedSet)), refusal(error)
    {}

    int machine;
    std::vector<int> allowed;
    int refusal;  // an error other than EINVAL, returned for every size
    // Every call is recorded here, refused ones included, so a test can see how often the set was
    // asked for. It is mutable because the call operator is const.
    mutable std::vector<size_t> sizes;

    int operator()(size_t size, cpu_set_t* set) const
    {
        sizes.push_back(size);
        // A fixed refusal comes before the size check, so a larger set does not help: it stands
        // for an error that repeating the query cannot cure.
        if (refusal)
            return refusal;
        // The size is in bytes with eight processors to a byte. A machine of 4096 needs 512 bytes;
        // the 128 bytes of a plain cpu_set_t cover 1,024 and are refused.
        if (size * 8 < size_t(machine))
            return EINVAL;
        // This only adds bits and clears none, so the set handed in has to be empty already.
        for (int processor : allowed)
            CPU_SET_S(processor, size, set);
        return 0;
    }
};

TEST(SysportThread, CpuCountTakesEveryProcessorOfTheAffinitySet)
{
    struct Case
    {
        const char* title;
        SyntheticAffinity affinity;
        uint32_t count;
        int error;
        // The number of calls expected. A set that starts at 1,024 processors and doubles is
        // refused at 1,024 and 2,048 and accepted at 4,096, which makes the three queries of the
        // large machine.
        size_t queries;
    };
    std::vector<int> all64(64);
    for (int i = 0; i < 64; ++i)
        all64[i] = i;
    // The rows place processors on both sides of likely limits: 7 and 8, 63, and 1023 and 1024.
    // The last row expects the error to be passed on after a single query, with a count of 0.
    const Case cases[] = {
        {"16 processors all allowed", {16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}, 16, 0, 1},
        {"only processors above 7", {32, {8, 9, 31}}, 3, 0, 1},
        {"processors 0 to 63", {64, all64}, 64, 0, 1},
        {"a machine beyond 1,024 processors", {4096, {0, 7, 8, 1023, 1024, 4095}}, 6, 0, 3},
        {"a refused query", {16, {0}, EPERM}, 0, EPERM, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        // The starting value -1 shows that the error is written on success too, where it must
        // become 0.
        int error = -1;
        EXPECT_EQ(sysport::CountAffinityProcessors(c.affinity, &error), c.count);
        EXPECT_EQ(error, c.error);
        // The sizes are read back from the object in the table, so the function must call that
        // very object and not a copy of it.
        EXPECT_EQ(c.affinity.sizes.size(), c.queries);
    }
}

TEST(SysportSleep, SleepsTheWholeTimeDespiteSignals)
{
    struct sigaction action
    {
    }, previous{};
    // The handler does nothing, but it has to exist: the default action of SIGUSR1 would end the
    // process.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: nanosleep returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    std::atomic<bool> done{false};
    // Taken in the thread that is going to sleep, so that the signals reach it and not the
    // interrupter.
    pthread_t sleeper = pthread_self();
    std::thread interrupter([&] {
        // The signals come about 40 ms apart, the fifth at roughly 200 ms, so all of them normally
        // fall inside the 300 ms sleep. A sleep that did not resume after an interruption would
        // end near 40 ms.
        for (int i = 0; i < 5 && !done; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            if (!done)
                pthread_kill(sleeper, SIGUSR1);
        }
    });
    auto start = Clock::now();
    OS_Sleep(300);
    long long elapsed = MillisecondsSince(start);
    done = true;
    interrupter.join();
    // The old action may return only after the join. A signal sent later would otherwise meet the
    // default action.
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(elapsed, 295) << "a signal cut the sleep short";
    EXPECT_LT(elapsed, 5000);
}

TEST(SysportSleep, DelaysBeyond32BitMicrosecondsAreNotCut)
{
    // Above 4,294,967 ms the delay no longer fits 32-bit microseconds. The sleeper is a child
    // process, so that it can simply be killed afterwards.
    pid_t sleeper = fork();
    ASSERT_GE(sleeper, 0);
    if (sleeper == 0)
    {
        // 4,294,968 ms are 4,294,968,000 microseconds, 704 more than 32 bits can hold. A cut value
        // would sleep for 704 microseconds, and the child would be gone long before the parent
        // looks.
        OS_Sleep(4294968u);
        // Leaves the child without running the exit handlers and stream flushes it inherited from
        // the test process.
        _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // With WNOHANG a result of 0 means that the child exists and has not ended, which here means
    // it is still asleep.
    EXPECT_EQ(waitpid(sleeper, nullptr, WNOHANG), 0) << "the long sleep returned at once";
    kill(sleeper, SIGKILL);
    EXPECT_EQ(waitpid(sleeper, nullptr, 0), sleeper);
}

// One call arms the timer and three waits must each get an expiry of their own. Three periods of
// 100 ms put the last one at about 300 ms, with 10 ms of slack below.
TEST(SysportTimer, PeriodicTimerExpiresRepeatedly)
{
    OS_HANDLE timer = OS_CreateTimer();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(OS_GetLastError(), 0u);
    auto start = Clock::now();
    ASSERT_EQ(OS_SetTimerPeriod(timer, 100), 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(OS_WaitForTimer(timer), 1);
    long long elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 290);
    EXPECT_LT(elapsed, 5000);
    EXPECT_EQ(OS_CancelTimer(timer), 1);
    EXPECT_EQ(OS_DeleteTimer(timer), 1);
}

// Starts a thread that waits on the timer and reports whether it returned.
struct TimerWaiter
{
    explicit TimerWaiter(OS_HANDLE timer)
        : thread([this, timer] {
              OS_WaitForTimer(timer);
              returned = true;
          })
    {}
    // The join blocks until the timer expires, so a test must arm the timer again before the
    // waiter goes out of scope, or it would hang here.
    ~TimerWaiter() { thread.join(); }
    // Declared before the thread because members are initialised in this order: the flag must
    // exist before the thread can write to it.
    std::atomic<bool> returned{false};
    std::thread thread;
};

// Polls the flag, returning as soon as it is set. Tests use it both ways: false after the full
// time shows that a wait is still blocked, true shows that it was released.
bool ReturnsWithin(const std::atomic<bool>& flag, int milliseconds)
{
    auto giveUp = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (!flag && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return flag;
}

// Expiries at about 100, 200 and 300 ms with nobody waiting must leave exactly one pending. The
// first wait after the cancel takes it at once, and the second has to block.
TEST(SysportTimer, UnwaitedExpiriesMergeAndSurviveCancel)
{
    OS_HANDLE timer = OS_CreateTimer();
    ASSERT_EQ(OS_SetTimerPeriod(timer, 100), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));  // three expiries nobody waits for
    ASSERT_EQ(OS_CancelTimer(timer), 1);

    auto start = Clock::now();
    EXPECT_EQ(OS_WaitForTimer(timer), 1);
    EXPECT_LT(MillisecondsSince(start), 1000) << "the pending expiry must survive the cancel";
    {
        TimerWaiter waiter(timer);
        EXPECT_FALSE(ReturnsWithin(waiter.returned, 400)) << "several expiries were kept instead of one";
        // A cancelled timer can be armed again; without this expiry the waiter's destructor would
        // never finish its join.
        ASSERT_EQ(OS_SetTimerDue(timer, 10), 1);  // release the waiter
        EXPECT_TRUE(ReturnsWithin(waiter.returned, acqtest::Scaled(5000)));
    }
    EXPECT_EQ(OS_DeleteTimer(timer), 1);
}

TEST(SysportTimer, OneShotExpiresOnceAndZeroDisarms)
{
    OS_HANDLE timer = OS_CreateTimer();
    auto start = Clock::now();
    ASSERT_EQ(OS_SetTimerDue(timer, 150), 1);
    EXPECT_EQ(OS_WaitForTimer(timer), 1);
    EXPECT_GE(MillisecondsSince(start), 140);
    {
        TimerWaiter waiter(timer);
        EXPECT_FALSE(ReturnsWithin(waiter.returned, 400)) << "a one-shot timer expired twice";
        ASSERT_EQ(OS_SetTimerDue(timer, 10), 1);
        EXPECT_TRUE(ReturnsWithin(waiter.returned, acqtest::Scaled(5000)));
    }

    ASSERT_EQ(OS_SetTimerDue(timer, 100), 1);
    // A due time of 0 does not mean "expire now": it stops the timer and drops the 100 ms request
    // made just before.
    ASSERT_EQ(OS_SetTimerDue(timer, 0), 1);  // disarm before the expiry
    {
        TimerWaiter waiter(timer);
        EXPECT_FALSE(ReturnsWithin(waiter.returned, 400)) << "a disarmed timer expired";
        // The waiter is released through a period this time, which also shows that a disarmed
        // one-shot timer can be started as a periodic one.
        ASSERT_EQ(OS_SetTimerPeriod(timer, 10), 1);
        EXPECT_TRUE(ReturnsWithin(waiter.returned, acqtest::Scaled(5000)));
    }
    EXPECT_EQ(OS_DeleteTimer(timer), 1);
}

TEST(SysportTimer, ExpiriesReachOnlyTheirOwnTimer)
{
    OS_HANDLE busy = OS_CreateTimer();
    OS_HANDLE idle = OS_CreateTimer();
    ASSERT_NE(busy, nullptr);
    ASSERT_NE(idle, nullptr);
    {
        TimerWaiter waiter(idle);
        ASSERT_EQ(OS_SetTimerPeriod(busy, 20), 1);
        // Ten expiries of 20 ms keep the busy timer active for about 200 ms, ample time for a
        // misdirected one to wake the waiter on the idle timer.
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(OS_WaitForTimer(busy), 1);
        EXPECT_FALSE(waiter.returned.load()) << "another timer's expiry woke this one";
        ASSERT_EQ(OS_SetTimerDue(idle, 10), 1);
        EXPECT_TRUE(ReturnsWithin(waiter.returned, acqtest::Scaled(5000)));
    }
    EXPECT_EQ(OS_DeleteTimer(busy), 1);
    EXPECT_EQ(OS_DeleteTimer(idle), 1);
}

TEST(SysportTimer, DeleteWhileExpiriesAreUnderWay)
{
    // Expiries every millisecond: notifications are in flight when the timer is deleted and
    // must not touch the freed timer (the sanitizer builds check this).
    for (int round = 0; round < 20; ++round)
    {
        OS_HANDLE timer = OS_CreateTimer();
        ASSERT_NE(timer, nullptr);
        ASSERT_EQ(OS_SetTimerPeriod(timer, 1), 1);
        OS_WaitForTimer(timer);
        // The pause runs through 0, 1, 2 and 3 ms, so the deletion meets the 1 ms expiries at
        // different moments over the twenty rounds.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
        EXPECT_EQ(OS_DeleteTimer(timer), 1);
    }
    // Keeps the process going a little longer, so that a late notification still runs while it can
    // be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Timer calls refuse a null handle by returning 0 alone. The thread functions differ here, since
// they also leave an error number.
TEST(SysportTimer, NullHandleFailsWithoutError)
{
    OS_SetLastError(0);
    EXPECT_EQ(OS_SetTimerPeriod(nullptr, 10), 0);
    EXPECT_EQ(OS_SetTimerDue(nullptr, 10), 0);
    EXPECT_EQ(OS_CancelTimer(nullptr), 0);
    EXPECT_EQ(OS_WaitForTimer(nullptr), 0);
    EXPECT_EQ(OS_DeleteTimer(nullptr), 0);
    EXPECT_EQ(OS_GetLastError(), 0u);
}

}  // namespace
