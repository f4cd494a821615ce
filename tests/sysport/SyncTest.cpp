// Last error, critical sections, events (unnamed and named) and semaphores.
#include "sysport/sysport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls until the condition holds or about five seconds have passed.
template <typename Condition>
bool Eventually(Condition condition)
{
    // The condition is tested before the clock, so one that already holds returns at once, without
    // a sleep.
    auto giveUp = Clock::now() + std::chrono::seconds(5);
    while (!condition())
    {
        if (Clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Two threads take turns: the other one reads its initial value, stores 5 and spins; the main
// thread then causes a real failure and lets it read again. Each must still see its own value.
TEST(SysportLastError, IsPerThreadAndHoldsTheFailuresErrno)
{
    // 99 is a marker for "not written yet". No step of the test produces it as a last error, so a
    // change away from it shows that the other thread has run.
    std::atomic<uint32_t> otherThreadInitial{99}, otherThreadAfter{99};
    std::atomic<bool> mainFailed{false};
    OS_SetLastError(0);
    std::thread other([&] {
        otherThreadInitial = OS_GetLastError();
        OS_SetLastError(5);
        // The second read must come after the main thread's failure, or it could not show a leak.
        // The flag holds the thread back until then.
        while (!mainFailed)
            std::this_thread::yield();
        otherThreadAfter = OS_GetLastError();
    });
    ASSERT_TRUE(Eventually([&] { return otherThreadInitial != 99; }));
    EXPECT_EQ(OS_GetLastError(), 0u) << "another thread's value showed here";

    // The directory does not exist, so the deletion fails with 2, ENOENT, and that number must
    // land in the calling thread's store.
    EXPECT_EQ(OS_DeleteFile("/nonexistent-dir-of-sysport-test/file"), 0);
    EXPECT_EQ(OS_GetLastError(), 2u);
    mainFailed = true;
    other.join();
    EXPECT_EQ(otherThreadInitial.load(), 0u);
    EXPECT_EQ(otherThreadAfter.load(), 5u) << "a failure in another thread leaked into this one";

    // The os_error functions work on the same store that OS_GetLastError reads.
    os_error_reset();
    EXPECT_EQ(OS_GetLastError(), 0u);
    os_error_set(22);
    EXPECT_EQ(OS_GetLastError(), 22u);
    OS_SetLastError(0);
}

TEST(SysportLastError, NetErrorIsErrnoNow)
{
    // On Linux 104 is ECONNRESET, but the number only has to be passed through. Both net-error
    // functions must return errno as it stands at the call.
    errno = 104;
    EXPECT_EQ(OS_GetLastNetError(), 104u);
    EXPECT_EQ(OS_GetNIXNetError(), 104u);
    // Nothing in this test clears the store, so it has to be 0 on entry, as the tests above leave
    // it.
    EXPECT_EQ(OS_GetLastError(), 0u) << "the net error is not the last-error store";
}

// Follows the nesting depth from 2 to 0 and asks at each step whether another thread can get in.
// Only at depth 0 may it succeed.
TEST(SysportCriticalSection, IsRecursiveAndTryEnterNeverBlocks)
{
    pthread_mutex_t section;
    OS_InitializeGuardedCodeSection(&section);
    OS_EnterGuardedCodeSection(&section);
    EXPECT_EQ(OS_TryEnterGuardedCodeSection(&section), 1) << "the holder may enter again";

    // The attempt needs a thread of its own, since the section is recursive and the holder would
    // always be let in. The thread is joined before result is read, and the elapsed time shows
    // that a refused attempt did not block.
    auto otherTryEnter = [&] {
        int result = -1;
        auto start = Clock::now();
        std::thread([&] {
            result = OS_TryEnterGuardedCodeSection(&section);
            // A successful attempt must be undone by the same thread that entered. Otherwise the
            // section would stay held by a thread that has ended.
            if (result)
                OS_LeaveGuardedCodeSection(&section);
        }).join();
        EXPECT_LT(MillisecondsSince(start), 2000);
        return result;
    };
    EXPECT_EQ(otherTryEnter(), 0);
    OS_LeaveGuardedCodeSection(&section);
    EXPECT_EQ(otherTryEnter(), 0) << "entered twice, left once: still held";
    OS_LeaveGuardedCodeSection(&section);
    EXPECT_EQ(otherTryEnter(), 1);
    OS_DeleteGuardedCodeSection(&section);

    // The storage may be initialised again after a delete.
    OS_InitializeGuardedCodeSection(&section);
    EXPECT_EQ(OS_TryEnterGuardedCodeSection(&section), 1);
    OS_LeaveGuardedCodeSection(&section);
    OS_DeleteGuardedCodeSection(&section);
}

// The expected results of two zero time-out waits in a row. The second result is what separates
// the kinds of event: an auto-reset one gives 1 then 0, a manual-reset one 1 then 1.
struct ZeroWaitCase
{
    const char* name;
    bool autoReset;
    int initialState;
    int firstWait;
    int secondWait;
};

// A zero time-out turns the wait into a test of the state, but on an auto-reset event a successful
// test also clears it. An initial state of 7 means simply "signalled": it lets one wait through,
// not seven.
TEST(SysportEvent, ZeroTimeoutTestsAndConsumesAutoResetSets)
{
    const ZeroWaitCase cases[] = {
        {"auto, signalled: consumed by the first wait", true, 1, 1, 0},
        {"manual, signalled: stays signalled", false, 1, 1, 1},
        {"auto, not signalled", true, 0, 0, 0},
        {"manual, not signalled", false, 0, 0, 0},
        {"auto, any non-zero initial state counts", true, 7, 1, 0},
    };
    for (const ZeroWaitCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        OS_HANDLE event = c.autoReset ? OS_CreateAutoEvent(c.initialState) : OS_CreateManualEvent(c.initialState);
        ASSERT_NE(event, nullptr);
        auto start = Clock::now();
        EXPECT_EQ(OS_WaitForEvent(event, 0), c.firstWait);
        EXPECT_EQ(OS_WaitForEvent(event, 0), c.secondWait);
        EXPECT_LT(MillisecondsSince(start), 1000) << "a zero time-out must not sleep";
        OS_DestroyEvent(event);
    }
}

// An event holds a state and not a count. Two sets with no wait between them leave it signalled
// once, so the first wait passes and the second one finds nothing.
TEST(SysportEvent, SetsBeforeAWaitCountAsOneAndResetClears)
{
    OS_HANDLE event = OS_CreateAutoEvent(0);
    EXPECT_EQ(OS_SetEvent(event), 1);
    EXPECT_EQ(OS_SetEvent(event), 1);
    EXPECT_EQ(OS_WaitForEvent(event, 0), 1);
    EXPECT_EQ(OS_WaitForEvent(event, 0), 0) << "two sets released two waits";

    // The event is created signalled, so the failing wait can only come from the reset.
    OS_HANDLE manual = OS_CreateManualEvent(1);
    EXPECT_EQ(OS_ResetEvent(manual), 1);
    EXPECT_EQ(OS_WaitForEvent(manual, 0), 0);
    OS_DestroyEvent(event);
    OS_DestroyEvent(manual);
}

TEST(SysportEvent, TimedWaitExpiresAfterTheTimeout)
{
    OS_HANDLE event = OS_CreateManualEvent(0);
    auto start = Clock::now();
    EXPECT_EQ(OS_WaitForEvent(event, 150), 0);
    long long elapsed = MillisecondsSince(start);
    // Ten milliseconds below the requested 150 are tolerated; a wait that returned at once would
    // still be caught.
    EXPECT_GE(elapsed, 140);
    EXPECT_LT(elapsed, 5000);
    OS_DestroyEvent(event);
}

// Four threads wait on one event. A manual-reset event has to free all four with a single set; an
// auto-reset event needs one set for each of them.
TEST(SysportEvent, ManualSetReleasesEveryWaiterAutoSetReleasesOne)
{
    for (bool autoReset : {false, true})
    {
        SCOPED_TRACE(autoReset ? "auto-reset" : "manual-reset");
        OS_HANDLE event = autoReset ? OS_CreateAutoEvent(0) : OS_CreateManualEvent(0);
        // waiting is raised just before the wait call and released only after a successful one, so
        // a waiter that times out is not counted as released.
        std::atomic<int> waiting{0}, released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 4; ++i)
        {
            waiters.emplace_back([&] {
                ++waiting;
                if (OS_WaitForEvent(event, 10000) == 1)
                    ++released;
            });
        }
        ASSERT_TRUE(Eventually([&] { return waiting == 4; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let them reach the wait
        // Guards against waits that return without any set, which would make the later counts
        // meaningless.
        EXPECT_EQ(released.load(), 0);
        OS_SetEvent(event);
        if (autoReset)
        {
            ASSERT_TRUE(Eventually([&] { return released >= 1; }));
            // The pause gives wrongly released waiters time to show up before the count is
            // checked.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(released.load(), 1) << "one set of an auto-reset event released several waiters";
            // Each set waits for the previous one to release a thread. Sets made back to back
            // could merge into one and leave a waiter stuck. With the first set this makes 1 + 3 =
            // 4 releases.
            for (int i = 0; i < 3; ++i)
            {
                int before = released;
                OS_SetEvent(event);
                ASSERT_TRUE(Eventually([&] { return released > before; }));
            }
        }
        // The waits are limited to ten seconds, so the joins end even if a set was lost. The count
        // below then falls short of 4 and reports it.
        for (std::thread& waiter : waiters)
            waiter.join();
        EXPECT_EQ(released.load(), 4);
        OS_DestroyEvent(event);
    }
}

TEST(SysportEvent, NullHandleFailsWithoutTouchingTheLastError)
{
    // 77 is a marker that must survive the whole series: a null handle is refused or ignored
    // without being recorded as an error.
    OS_SetLastError(77);
    EXPECT_EQ(OS_SetEvent(nullptr), 0);
    EXPECT_EQ(OS_ResetEvent(nullptr), 0);
    EXPECT_EQ(OS_WaitForEvent(nullptr, 0), 0);
    // Even with no time-out a null handle has to be refused, for there is nothing that could ever
    // end such a wait.
    EXPECT_EQ(OS_WaitForEvent(nullptr, OS_INFINITE), 0);
    OS_DestroyEvent(nullptr);
    OS_CloseNamedEvent(nullptr);
    EXPECT_EQ(OS_GetLastError(), 77u);
    OS_SetLastError(0);
}

// Each create or open of a name adds a reference, and each close drops one. The test brings the
// count to 2, up and down again through another thread, and then to 0, where the name must
// disappear.
TEST(SysportNamedEvent, SharedByNameUntilTheLastClose)
{
    char name[] = "SysportTest.Named";
    OS_HANDLE first = OS_CreateManualNamedEvent(name, 0);
    ASSERT_NE(first, nullptr);
    OS_HANDLE second = OS_CreateManualNamedEvent(name, 1);
    // Creating an existing name hands back the same event, so comparing handles is enough to show
    // the sharing.
    EXPECT_EQ(second, first);
    EXPECT_EQ(OS_WaitForEvent(first, 0), 0) << "the second create's initial state must be ignored";

    // Opening only finds events and never creates one; an unknown spelling gives null.
    EXPECT_EQ(OS_OpenNamedEvent("sysporttest.named"), nullptr) << "names are case-sensitive";
    EXPECT_EQ(OS_OpenNamedEvent("SysportTest.Unknown"), nullptr);

    // Another thread finds the event by its name and sets it.
    std::thread setter([] {
        // The thread takes a reference of its own and gives it back after the set. The two
        // references held by the main thread keep the event alive meanwhile.
        OS_HANDLE opened = OS_OpenNamedEvent("SysportTest.Named");
        ASSERT_NE(opened, nullptr);
        OS_SetEvent(opened);
        OS_CloseNamedEvent(opened);
    });
    EXPECT_EQ(OS_WaitForEvent(first, 10000), 1);
    setter.join();
    EXPECT_EQ(OS_WaitForEvent(first, 0), 1) << "a named event is manual-reset";

    // Count the references here: first and second make 2, this close leaves 1, reopening makes 2,
    // and the next two closes bring it to 0.
    OS_CloseNamedEvent(second);
    OS_HANDLE reopened = OS_OpenNamedEvent(name);
    EXPECT_EQ(reopened, first) << "one close of two references removed the event";
    OS_CloseNamedEvent(reopened);
    OS_CloseNamedEvent(first);
    EXPECT_EQ(OS_OpenNamedEvent(name), nullptr) << "the last close must remove the name";

    // The name can be created afresh, with the new initial state.
    OS_HANDLE fresh = OS_CreateManualNamedEvent(name, 1);
    // The initial state 1 counts this time because the name was free. The earlier create with 1
    // met an existing event and had no such effect.
    EXPECT_EQ(OS_WaitForEvent(fresh, 0), 1);
    OS_CloseNamedEvent(fresh);
}

TEST(SysportNamedEvent, CloseOfAnUnnamedEventFreesNothing)
{
    OS_HANDLE unnamed = OS_CreateManualEvent(1);
    // The event must remain usable after this call, so its owner still has to release it with
    // OS_DestroyEvent.
    OS_CloseNamedEvent(unnamed);
    EXPECT_EQ(OS_WaitForEvent(unnamed, 0), 1);
    OS_DestroyEvent(unnamed);
}

// Unlike an event, a semaphore counts. From 0, a release of 3 and one of 0 leave a count of 3;
// three waits use it up, and a fourth has to block until one more release.
TEST(SysportSemaphore, ReleaseOfNLetsNWaitsPass)
{
    OS_HANDLE semaphore = OS_CreateSemaphore(0, 10);
    ASSERT_NE(semaphore, nullptr);
    OS_ReleaseSemaphore(semaphore, 3);
    OS_ReleaseSemaphore(semaphore, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(OS_WaitForSemaphore(semaphore), 1);

    std::atomic<int> passed{0};
    // The fourth wait is expected to block, so it runs in its own thread while the main thread
    // stays free to release it.
    std::thread waiter([&] {
        if (OS_WaitForSemaphore(semaphore) == 1)
            ++passed;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(passed.load(), 0) << "a fourth wait passed after three releases";
    OS_ReleaseSemaphore(semaphore, 1);
    waiter.join();
    EXPECT_EQ(passed.load(), 1);
    OS_DestroySemaphore(semaphore);

    // An initial count of 2 lets two waits pass without any release.
    OS_HANDLE counted = OS_CreateSemaphore(2, 2);
    EXPECT_EQ(OS_WaitForSemaphore(counted), 1);
    EXPECT_EQ(OS_WaitForSemaphore(counted), 1);
    OS_DestroySemaphore(counted);
}

TEST(SysportSemaphore, NullHandleDoesNothing)
{
    // 7 is a marker: null handles must leave the last error as it was.
    OS_SetLastError(7);
    EXPECT_EQ(OS_WaitForSemaphore(nullptr), 0);
    OS_ReleaseSemaphore(nullptr, 3);
    OS_DestroySemaphore(nullptr);
    EXPECT_EQ(OS_GetLastError(), 7u);
    OS_SetLastError(0);
}

}  // namespace
