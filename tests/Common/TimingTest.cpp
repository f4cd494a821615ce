// Timing: average per sample, empty slots, and concurrent accumulation and reading.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "Common/Timing.h"

namespace
{

TEST(CommonTiming, AveragesTicksPerSample)
{
    // 4 samples of 1 ms each at 1,000,000,000 ticks per second.
    EXPECT_FLOAT_EQ(Timing::AverageMicroseconds(4000000ull | (4ull << 48), 1000000000ull), 1000.0f);
    EXPECT_FLOAT_EQ(Timing::AverageMicroseconds(3000ull | (1ull << 48), 1000000ull), 3000.0f);
}

TEST(CommonTiming, EmptySlotGivesZero)
{
    EXPECT_EQ(Timing::AverageMicroseconds(0, 1000000000ull), 0.0f);
    EXPECT_EQ(Timing::AverageMicroseconds(123456, 1000000000ull), 0.0f);  // ticks without samples

    Timing timing(2);
    float value = timing.QueryAndReset(1);
    EXPECT_FALSE(std::isnan(value));
    EXPECT_EQ(value, 0.0f);
}

TEST(CommonTiming, MeasuresAndEmptiesTheSlot)
{
    Timing timing(3);
    timing.Start(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    timing.StopAndAccumulate(2, 2);
    float perSample = timing.QueryAndReset(2);
    EXPECT_GE(perSample, 19000.0f);    // 40 ms over two samples, at least 20 ms each
    EXPECT_LT(perSample, 1000000.0f);  // generous upper bound on a busy machine
    EXPECT_EQ(timing.QueryAndReset(2), 0.0f);
    EXPECT_EQ(timing.QueryAndReset(0), 0.0f);

    timing.Start(1);
    timing.StopAndAccumulate(1, 5);
    timing.Reset();
    EXPECT_EQ(timing.QueryAndReset(1), 0.0f);
}

TEST(CommonTiming, AccumulatesAndQueriesConcurrentlyWithoutALock)
{
    // The measured activity and the reader run on different threads at the same time (the
    // thread sanitizer runs judge the lock-free slot); every read is a plain number.
    Timing timing(1);
    constexpr unsigned kRounds = 20000;
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!started)
            std::this_thread::yield();
        for (unsigned i = 0; i < kRounds; ++i)
        {
            timing.Start(0);
            timing.StopAndAccumulate(0, 1);
        }
        done = true;
    });
    unsigned reads = 0;
    do
    {
        float value = timing.QueryAndReset(0);
        started = true;
        EXPECT_FALSE(std::isnan(value));
        EXPECT_GE(value, 0.0f);
        ++reads;
    } while (!done);
    writer.join();
    EXPECT_GT(reads, 0u);
}

}  // namespace
