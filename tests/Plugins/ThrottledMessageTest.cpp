// Per-frame failure messages: the first at once, then at most one line per interval with the count.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "PluginGlobals.h"
#include "PluginHarness.h"
#include "ThrottledMessage.h"

namespace
{

using acqtest::HarnessLog;

uint64_t g_nowMs = 0;
uint64_t FakeClock()
{
    return g_nowMs;
}

class Throttled : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PluginSetHost(HarnessLog::Function(), 0);
        HarnessLog::Clear();
        g_nowMs = 1000;
    }
};

TEST_F(Throttled, FirstAtOnceThenOneCountedLinePerInterval)
{
    ThrottledMessage message(10000, FakeClock);
    for (int frame = 0; frame < 500; ++frame)
    {
        message.Report("Camera %u: Failed to get TS info at data callback (%d)", 3u, -1011);
        g_nowMs += 10;  // 100 frames per second for 5 s
    }
    EXPECT_EQ(HarnessLog::CountLines("Camera 3: Failed to get TS info at data callback (-1011)", LOG_LEVEL_ERROR), 1u)
        << HarnessLog::Dump();
    EXPECT_EQ(HarnessLog::Count("Camera 3: Failed to get TS info", LOG_LEVEL_ERROR), 1u);

    // The next failure after the interval is logged with every occurrence since the last line.
    g_nowMs += 5000;
    message.Report("Camera %u: Failed to get TS info at data callback (%d)", 3u, -1010);
    EXPECT_TRUE(HarnessLog::HasLine("Camera 3: Failed to get TS info at data callback (-1010) (500 times in 10000 ms)",
                                    LOG_LEVEL_ERROR))
        << HarnessLog::Dump();

    // Flush sums up what is left; the next occurrence is a first again.
    for (int frame = 0; frame < 7; ++frame)
        message.Report("Camera %u: lost", 3u);
    g_nowMs += 250;
    message.Flush();
    EXPECT_TRUE(HarnessLog::HasLine("Camera 3: lost (7 times in 250 ms)", LOG_LEVEL_ERROR)) << HarnessLog::Dump();
    message.Flush();
    EXPECT_EQ(HarnessLog::Count("Camera 3: lost"), 1u) << "nothing left to flush";
    message.Report("Camera %u: again", 3u);
    EXPECT_TRUE(HarnessLog::HasLine("Camera 3: again", LOG_LEVEL_ERROR));
    EXPECT_EQ(message.Total(), 509u);
}

TEST_F(Throttled, ALoneOccurrenceIsFlushedAsItIs)
{
    ThrottledMessage message(10000, FakeClock);
    message.Report("first");
    message.Report("second");
    message.Flush();
    EXPECT_TRUE(HarnessLog::HasLine("first", LOG_LEVEL_ERROR));
    EXPECT_TRUE(HarnessLog::HasLine("second", LOG_LEVEL_ERROR)) << HarnessLog::Dump();
}

// SDK callback threads may report at the same time (ThreadSanitizer judges the locking).
TEST_F(Throttled, ReportsFromSeveralThreadsAreAllCounted)
{
    ThrottledMessage message(10000, FakeClock);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                message.Report("Camera %u: Invalid buffer reference in data callback (%u)", 1u, 99u);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(message.Total(), 4000u);
    EXPECT_EQ(HarnessLog::Count("Invalid buffer reference"), 1u);
}

}  // namespace
