// The opto-coupled trigger input: registration, which aux-data records reach the node's callback, and
// callbacks racing registration changes and shutdown (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "KyfgTestSupport.h"

namespace
{

using kyfgtest::Feature;
using kyfgtest::Grabber;
using kyfgtest::KayaFGTest;
using kyfgtest::Logged;

using KayaFGTrigger = KayaFGTest;

// Bound for each SimKaya_WaitIdle in these tests. Its return of 1 is asserted before a settled
// counter is read, so no expected count is compared while calls may still be under way.
constexpr unsigned WAIT_MS = 5000;

// The context is the address of the test's own counter, so that counter must outlive the
// registration. It is atomic because a call may come from another thread than the one that reads
// it.
void CountTrigger(void* context)
{
    static_cast<std::atomic<unsigned>*>(context)->fetch_add(1);
}

// Covers two ways to have no open grabber: product 0x999, with which Init still succeeds, and a
// 0x200 that was opened and then closed by DeInit. Registration must return false and log an error
// in both.
TEST_F(KayaFGTrigger, NoGrabberOpen)
{
    std::atomic<unsigned> triggers{0};
    KayaFG* fg = CreateAndInit(Grabber(0x999));
    ASSERT_NE(fg, nullptr);
    EXPECT_FALSE(fg->RegisterTriggerCallback(CountTrigger, &triggers));
    EXPECT_EQ(kyfgtest::LoggedCount("FG 1: No frame grabber open"), 1u);

    fg = CreateAndInit(Grabber(0x200));
    ASSERT_NE(fg, nullptr);
    fg->DeInit();
    EXPECT_FALSE(fg->RegisterTriggerCallback(CountTrigger, &triggers));
    EXPECT_TRUE(Logged("FG 1: No frame grabber open", LOG_LEVEL_ERROR));
    // The log is cleared in SetUp and not by CreateAndInit, so the count carries on from the 1
    // seen above.
    EXPECT_EQ(kyfgtest::LoggedCount("FG 1: No frame grabber open"), 2u);
}

TEST_F(KayaFGTrigger, OnlyActiveIoEventsReachTheCallback)
{
    // The second grabber is there to show that only the first one gets the aux callback: the
    // counts below are 1 and 0.
    KayaFG* fg = CreateAndInit(Grabber(0x210, kyfgtest::SYNC_LINES_210) + Grabber(0x200));
    ASSERT_NE(fg, nullptr);
    std::atomic<unsigned> triggers{0};
    ASSERT_TRUE(fg->RegisterTriggerCallback(CountTrigger, &triggers));
    EXPECT_EQ(Feature(0, "LineMode", "KY_OPTO_IN_0"), "Input");
    EXPECT_EQ(Feature(0, "LineEventMode", "KY_OPTO_IN_0"), "RisingEdge");
    EXPECT_EQ(SimKaya_AuxCallbackCount(0), 1u);
    EXPECT_EQ(SimKaya_AuxCallbackCount(1), 0u);

    struct Case
    {
        uint32_t type;
        uint8_t active;
        unsigned calls;
    };
    // Only type 11 with a non-zero active byte counts. The 0x80 case shows that the whole byte is
    // tested and not just its lowest bit, and type 10 is ignored even when active.
    for (const Case& c : {Case{11, 1, 1}, Case{11, 0, 0}, Case{10, 1, 0}, Case{11, 0x80, 1}})
    {
        triggers = 0;
        ASSERT_EQ(SimKaya_InjectAuxData(0, c.type, c.active), 1);
        ASSERT_EQ(SimKaya_WaitIdle(WAIT_MS), 1);
        // Without the cast the uint8_t would be printed as a character.
        EXPECT_EQ(triggers.load(), c.calls) << "type " << c.type << ", byte 13 " << unsigned(c.active);
    }

    // A rising edge on the opto input, through the line's event mode.
    triggers = 0;
    ASSERT_EQ(SimKaya_SetInputLevel(0, "KY_OPTO_IN_0", 1), 1);
    // The falling edge must add nothing: the line goes up and down once and the total stays 1.
    ASSERT_EQ(SimKaya_SetInputLevel(0, "KY_OPTO_IN_0", 0), 1);
    ASSERT_EQ(SimKaya_WaitIdle(WAIT_MS), 1);
    EXPECT_EQ(triggers.load(), 1u);

    // A null callback is the way to unregister. It succeeds, switches the line's events off and
    // removes the aux callback.
    ASSERT_TRUE(fg->RegisterTriggerCallback(nullptr, nullptr));
    EXPECT_EQ(Feature(0, "LineEventMode", "KY_OPTO_IN_0"), "Disabled");
    EXPECT_EQ(SimKaya_AuxCallbackCount(0), 0u);
    triggers = 0;
    SimKaya_InjectAuxData(0, 11, 1);
    SimKaya_SetInputLevel(0, "KY_OPTO_IN_0", 1);
    ASSERT_EQ(SimKaya_WaitIdle(WAIT_MS), 1);
    EXPECT_EQ(triggers.load(), 0u);
}

// Both failures have to appear in the log, which proves that the failed LineEventMode does not cut
// the registration short. The overall result is still false.
TEST_F(KayaFGTrigger, FailuresAreReportedButTheRestStillRuns)
{
    KayaFG* fg = CreateAndInit(Grabber(0x200, "fail = aux_register, set:LineEventMode\n"));
    ASSERT_NE(fg, nullptr);
    std::atomic<unsigned> triggers{0};
    EXPECT_FALSE(fg->RegisterTriggerCallback(CountTrigger, &triggers));
    EXPECT_TRUE(Logged("FG 1: Failed to set LineEventMode (3009)", LOG_LEVEL_ERROR));
    EXPECT_TRUE(Logged("FG 1: Failed to register callback (3009)", LOG_LEVEL_ERROR));
    EXPECT_EQ(Feature(0, "LineMode", "KY_OPTO_IN_0"), "Input");

    SimKaya_SetFailure(0, "aux_register", 0);
    SimKaya_SetFailure(0, "set:LineEventMode", 0);
    EXPECT_TRUE(fg->RegisterTriggerCallback(CountTrigger, &triggers));
    // Registering again replaces the registration: one call per event.
    EXPECT_TRUE(fg->RegisterTriggerCallback(CountTrigger, &triggers));
    SimKaya_InjectAuxData(0, 11, 1);
    ASSERT_EQ(SimKaya_WaitIdle(WAIT_MS), 1);
    EXPECT_EQ(triggers.load(), 1u);
}

// Events keep arriving while the control thread swaps the callback and finally shuts down: each
// delivered call must see a consistent pair, and none may arrive after DeInit.
TEST_F(KayaFGTrigger, CallbacksRaceRegistrationAndShutdown)
{
    KayaFG* fg = CreateAndInit(Grabber(0x200));
    ASSERT_NE(fg, nullptr);
    std::atomic<unsigned> first{0};
    std::atomic<unsigned> second{0};
    std::atomic<bool> stop{false};
    std::thread injector([&] {
        // The loop ends after 20000 events, when stop is set, or when an injection is refused, so
        // join below cannot wait on an endless loop.
        for (unsigned i = 0; i < 20000 && !stop.load(); ++i)
        {
            if (!SimKaya_InjectAuxData(0, 11, 1))
                break;
            if (i % 64 == 0)
                std::this_thread::yield();
        }
    });
    for (unsigned round = 0; round < 200; ++round)
    {
        // Even rounds count into second and odd rounds into first, so the context changes each
        // time. The last round is 199, and 199 % 7 is 3, so a callback is still registered when
        // DeInit runs.
        fg->RegisterTriggerCallback(CountTrigger, round % 2 ? &first : &second);
        if (round % 7 == 0)
            fg->RegisterTriggerCallback(nullptr, nullptr);
    }
    fg->DeInit();
    // Taken while the injector may still be running. If a call came in after DeInit, the sum read
    // after join and idle would be larger than this one.
    const unsigned afterDeInit = first.load() + second.load();
    stop = true;
    injector.join();
    ASSERT_EQ(SimKaya_WaitIdle(WAIT_MS), 1);
    EXPECT_EQ(first.load() + second.load(), afterDeInit);
    EXPECT_EQ(SimKaya_IsOpen(0), 0);
}

}  // namespace
