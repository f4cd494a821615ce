#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "Node/RequestLoop.h"
#include "TestSupport.h"

namespace
{

// Keeps the calling thread busy until `stop`.
void Compute(const std::atomic<bool>& stop)
{
    volatile uint64_t sum = 0;
    while (!stop.load())
        for (uint32_t i = 0; i < 100000; ++i)
            sum = sum + i;
}

// A request loop that computes on a processor it gets almost none of (its thread of the lowest
// priority beside a busy one, both on one processor: as on a machine loaded many times beyond its
// processors) is alive throughout: waiting for the processor is computing too. The watch looks
// every 100 ms with a bound of 1 s, ten times its looks.
TEST(RequestLoop, ALoopThatComputesWithoutAProcessorOfItsOwnIsAlive)
{
    if (!std::ifstream("/proc/self/schedstat"))
        GTEST_SKIP() << "the kernel keeps no scheduler statistics";
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int processor = 0;
    while (processor < CPU_SETSIZE && !CPU_ISSET(processor, &allowed))
        ++processor;
    ASSERT_LT(processor, CPU_SETSIZE);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);

    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::thread competitor([&] {
        pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
        ++ready;
        Compute(stop);
    });
    std::thread loop([&] {
        pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
        const sched_param lowest{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest);
        RequestLoopBegin();
        ++ready;
        Compute(stop);
    });
    while (ready.load() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    RequestLoopWatch watch;
    int dead = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
    while (std::chrono::steady_clock::now() < end)
    {
        if (!watch.Alive(1000))
            ++dead;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    loop.join();
    competitor.join();
    EXPECT_EQ(dead, 0) << "looks that found the computing loop stalled";
}

}  // namespace
