// The request loop's join of a thread that finishes work: the loop (here a thread of the test, as the
// main thread is in the node) speaks while the joined work advances, by computing or by reporting
// progress, and falls silent while that work stands still, so that the node is still named. A step of
// a power-on that computes on the loop (a plugin's parse) reports progress within the step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <thread>

#include "Eventually.h"
#include "Node/Notify.h"
#include "Node/Progress.h"
#include "Node/RequestLoop.h"
#include "sysport/sysport.h"

namespace
{

using namespace std::chrono_literals;

// A stall bound well above the watch's looks, short enough for a quick test.
const uint32_t kStallMs = 800 * acqtest::kSlowdown;
// How long the joined work runs: several stall bounds.
const auto kWorkTime = std::chrono::milliseconds(4 * kStallMs);

enum class Work
{
    Computes,         // a parse, a muxer's last frames: processor time
    ReportsAndWaits,  // a copy that waits for its disk between the blocks it reports
    StandsStill,      // blocked on a lock: nothing advances
};

struct Worker
{
    Work work = Work::Computes;
    std::atomic<bool> release{false};
    std::mutex lock;
    std::condition_variable changed;
};

void* RunWork(void* argument)
{
    auto* worker = static_cast<Worker*>(argument);
    const auto end = std::chrono::steady_clock::now() + kWorkTime;
    volatile uint64_t sum = 0;
    switch (worker->work)
    {
    case Work::Computes:
        while (std::chrono::steady_clock::now() < end)
            for (uint32_t i = 0; i < 100000; ++i)
                sum = sum + i;
        break;
    case Work::ReportsAndWaits:
        for (float done = 0.0f; std::chrono::steady_clock::now() < end; done += 0.01f)
        {
            NotifyProgress(done);
            std::this_thread::sleep_for(std::chrono::milliseconds(kStallMs / 4));
        }
        break;
    case Work::StandsStill:
    {
        std::unique_lock<std::mutex> held(worker->lock);
        worker->changed.wait(held, [&] { return worker->release.load(); });
        break;
    }
    }
    return nullptr;
}

// Whether the watch found the loop stalled at any look while the loop joined the worker.
bool StalledDuringJoin(Work work)
{
    Worker worker;
    worker.work = work;
    std::atomic<bool> begun{false}, joined{false}, stalled{false};
    std::thread loop([&] {
        RequestLoopBegin();
        begun = true;
        OS_HANDLE thread = OS_CreateThread(RunWork, &worker);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(RequestLoopJoin(thread), 1);
        OS_CloseThreadHandle(thread);
        joined = true;
    });
    while (!begun.load())
        std::this_thread::sleep_for(1ms);
    RequestLoopWatch watch;
    const auto stallSeen = std::chrono::steady_clock::now() + kWorkTime;
    while (!joined.load())
    {
        if (!watch.Alive(kStallMs))
        {
            stalled = true;
            // Work that stands still is let go once the stall was seen; other work ends by itself.
            if (work == Work::StandsStill)
            {
                {
                    const std::lock_guard<std::mutex> guard(worker.lock);
                    worker.release = true;
                }
                worker.changed.notify_all();
            }
        }
        if (work == Work::StandsStill && std::chrono::steady_clock::now() > stallSeen + kWorkTime)
        {
            ADD_FAILURE() << "the loop joining work that stands still was never taken for stalled";
            const std::lock_guard<std::mutex> guard(worker.lock);
            worker.release = true;
            worker.changed.notify_all();
        }
        std::this_thread::sleep_for(50ms);
    }
    loop.join();
    return stalled.load();
}

TEST(RequestLoopJoin, SpeaksForTheLoopWhileTheJoinedWorkComputes)
{
    EXPECT_FALSE(StalledDuringJoin(Work::Computes));
}

TEST(RequestLoopJoin, SpeaksForTheLoopWhileTheJoinedWorkReportsProgress)
{
    EXPECT_FALSE(StalledDuringJoin(Work::ReportsAndWaits));
}

TEST(RequestLoopJoin, FallsSilentWhileTheJoinedWorkStandsStill)
{
    EXPECT_TRUE(StalledDuringJoin(Work::StandsStill));
}

// Keeps the progress fractions it is sent.
class ProgressSink : public NotifySink
{
public:
    ProgressSink() { SetNotifySink(this); }
    ~ProgressSink() { SetNotifySink(nullptr); }
    void SendStatus() override {}
    void SendProgress(float fraction) override
    {
        const std::lock_guard<std::mutex> guard(lock);
        fractions.push_back(fraction);
    }
    void SendParameterUpdate(const void*, uint32_t) override {}
    void SendStream(const NETWORK_STREAM_PACKET_DESC*) override {}
    std::vector<float> Fractions()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return fractions;
    }

private:
    std::mutex lock;
    std::vector<float> fractions;
};

// The loop computes inside the second of four steps (a camera's description parsed by its plugin):
// while the watch sees it compute, the step reports fractions beyond the last, each below the step's
// end, so that the manager's bound on the action follows them; the step's end goes on from there.
TEST(RequestLoopComputing, StepThatComputesReportsProgressWithinTheStep)
{
    ProgressSink sink;
    ProgressInit(4);
    ProgressStep(1);
    SetRequestLoopComputingHook(ProgressWhileComputing);
    std::atomic<bool> begun{false}, stop{false};
    std::thread loop([&] {
        RequestLoopBegin();
        begun = true;
        volatile uint64_t sum = 0;
        while (!stop.load())
            for (uint32_t i = 0; i < 100000; ++i)
                sum = sum + i;
    });
    while (!begun.load())
        std::this_thread::sleep_for(1ms);
    RequestLoopWatch watch;
    const bool reported = acqtest::Eventually(
        [&] {
            EXPECT_TRUE(watch.Alive(kStallMs));
            std::this_thread::sleep_for(100ms);
            return sink.Fractions().size() >= 4;
        },
        20s);
    stop = true;
    loop.join();
    SetRequestLoopComputingHook(nullptr);
    ProgressStep(1);
    const std::vector<float> fractions = sink.Fractions();
    ASSERT_TRUE(reported) << fractions.size() << " fractions";
    EXPECT_EQ(fractions.front(), 0.25f);
    for (size_t i = 1; i + 1 < fractions.size(); ++i)
    {
        EXPECT_GT(fractions[i], fractions[i - 1]) << i;
        EXPECT_LT(fractions[i], 0.5f) << i;
    }
    EXPECT_EQ(fractions.back(), 0.5f);
}

}  // namespace
