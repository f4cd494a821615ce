// The emulator's frame pacing: the frame schedule's due count, the frames delivered per second at
// every frame accumulation (whenever it is set: before the clock starts, on a running clock, before a
// frame-rate change), and a frame thread stalled on purpose, after which every due frame is
// delivered or counted lost and the timestamps still follow the frame numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "EmulatorTestSupport.h"
#include "Plugins/Simulated/EmulatorParameters.h"
#include "Plugins/Simulated/FrameSchedule.h"

namespace
{

using acqtest::CaptureHarness;
using acqtest::HarnessLog;
using emutest::EmulatorRig;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(EmulatorFrameSchedule, DueTicksFollowTheClockAcrossRestartsAndStops)
{
    FrameSchedule schedule;
    EXPECT_EQ(schedule.Due(1000), 0u);  // never started
    schedule.Start(100, 10);
    struct Step
    {
        uint64_t now;
        uint64_t due;
    };
    for (const Step& s : {Step{50, 0}, Step{100, 0}, Step{109, 0}, Step{110, 1}, Step{1105, 100}})
        EXPECT_EQ(schedule.Due(s.now), s.due) << s.now;
    // A restart with four times the period keeps the ticks already due and counts on from there.
    schedule.Start(1105, 40);
    for (const Step& s : {Step{1105, 100}, Step{1144, 100}, Step{1145, 101}, Step{1225, 103}})
        EXPECT_EQ(schedule.Due(s.now), s.due) << s.now;
    // Stopped: the count stands still; started again, it goes on from the new start.
    schedule.Stop(1230);
    EXPECT_FALSE(schedule.Running());
    EXPECT_EQ(schedule.Due(5000), 103u);
    schedule.Start(6000, 0);  // a zero period counts as 1
    EXPECT_TRUE(schedule.Running());
    EXPECT_EQ(schedule.Due(6000), 103u);
    EXPECT_EQ(schedule.Due(6005), 108u);
}

class EmulatorPacing : public ::testing::Test
{
protected:
    // Cameras 1 and 2 without a record, made small so that high rates cost little.
    void SetUp() override
    {
        rig.WriteConfig({});
        ASSERT_TRUE(rig.Start(1, 2)) << HarnessLog::Dump();
        for (unsigned idx = 0; idx < 2; ++idx)
        {
            ASSERT_TRUE(rig.SetInt(idx, EP_WIDTH, 256));
            ASSERT_TRUE(rig.SetInt(idx, EP_HEIGHT, 256));
        }
    }

    void TearDown() override
    {
        for (unsigned idx = 0; idx < 2; ++idx)
        {
            rig.Hardware()->SetAcquisitionState(idx, false);
            rig.harness.ReleaseAll(idx);
            EXPECT_TRUE(rig.Hardware()->FreeBuffers(idx));
            for (const std::string& violation : rig.harness.Violations(idx))
                ADD_FAILURE() << "camera " << idx << ": " << violation;
        }
    }

    void Statistic(unsigned idx, uint64_t* frames, uint64_t* lost)
    {
        uint64_t other = 0;
        ASSERT_TRUE(rig.Hardware()->GetCaptureStatistic(idx, frames, lost, &other));
    }

    EmulatorRig rig;
};

struct RateCase
{
    const char* name;
    double frameRate;  // in effect while frames are counted
    unsigned frameAccumulation;
    double rateBefore;           // set before the accumulation; changed to frameRate after it when different
    bool clockStoppedMeanwhile;  // the accumulation is set while the clock is stopped, which starts after
};

// Delivered frames are counted over 2 s by the test's clock: a lower and an upper bound, wide enough
// for a loaded machine (delivery follows the due count, so a late thread catches up), far from the
// FA-fold rate of a timer left at the old period (FA 4 would give 4 times, FA 17 17 times).
TEST_F(EmulatorPacing, DeliveredRateIsTheFrameRateAtEveryAccumulation)
{
    const RateCase cases[] = {
        {"FA 1", 100.0, 1, 100.0, false},
        {"FA 4 set on a running clock", 100.0, 4, 100.0, false},
        {"FA 4 set before the clock starts", 100.0, 4, 100.0, true},
        {"FA 4 set before a frame-rate change", 100.0, 4, 50.0, false},
        {"FA 17 at 1000 fps", 1000.0, 17, 1000.0, false},
    };
    for (const RateCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CaptureHardware* hardware = rig.Hardware();
        ASSERT_TRUE(rig.SetFloat(0, EP_FRAME_RATE, c.rateBefore));
        if (c.clockStoppedMeanwhile)
        {
            ASSERT_TRUE(hardware->SetClockState(false));
        }
        ASSERT_TRUE(rig.harness.Prepare(0, 64, 4096, c.frameAccumulation, nullptr, CaptureHarness::RETURN_AT_ONCE))
            << rig.harness.Error();
        if (c.clockStoppedMeanwhile)
        {
            ASSERT_TRUE(hardware->SetClockState(true));
        }
        if (c.rateBefore != c.frameRate)
        {
            ASSERT_TRUE(rig.SetFloat(0, EP_FRAME_RATE, c.frameRate));
        }
        ASSERT_TRUE(rig.harness.Start(0));
        ASSERT_TRUE(rig.harness.WaitForDelivered(0, 1));

        const Clock::time_point start = Clock::now();
        const uint64_t first = rig.harness.Delivered(0);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const uint64_t delivered = rig.harness.Delivered(0) - first;
        const double expected = c.frameRate * SecondsSince(start);
        ASSERT_TRUE(rig.harness.Stop(0));
        EXPECT_GE(double(delivered), 0.6 * expected - c.frameAccumulation);
        EXPECT_LE(double(delivered), 1.4 * expected + c.frameAccumulation);

        uint64_t frames = 0, lost = 0;
        Statistic(0, &frames, &lost);
        EXPECT_EQ(frames, rig.harness.Delivered(0) + lost);
        EXPECT_TRUE(hardware->FreeBuffers(0));
    }
}

// Camera 1's frame thread sleeps for 50 periods inside one data-ready callback; camera 2 runs
// beside it at the same rate. Afterwards both counts of frames (delivered or lost) agree with the
// clock again, so the two cameras have not drifted apart; every due frame was delivered or counted
// lost, and each timestamp is its frame number times the period.
//
// The machine may be loaded, so a frame thread may run late at any moment: the counts are sampled
// for a while, and each camera must once be within a few ticks of the clock (a tick lost silently
// stays lost: the stalled camera would stay 49 ticks behind) and never ahead of it.
TEST_F(EmulatorPacing, StalledFrameThreadLosesNoTick)
{
    constexpr double FRAME_RATE = 100.0;
    constexpr uint64_t PERIOD_US = 10000;
    constexpr unsigned STALL_MS = 50 * 10;
    constexpr uint64_t STALLED_FRAME = 10;
    for (unsigned idx = 0; idx < 2; ++idx)
    {
        ASSERT_TRUE(rig.SetFloat(idx, EP_FRAME_RATE, FRAME_RATE));
        // Enough buffers to hold every frame of the run, so that the test sees each one.
        ASSERT_TRUE(rig.harness.Prepare(idx, 256, 4096, 1)) << rig.harness.Error();
    }
    rig.harness.StallOnce(0, STALLED_FRAME, STALL_MS);
    // The acquisition starts between the call and its return.
    Clock::time_point called[2], returned[2];
    for (unsigned idx = 0; idx < 2; ++idx)
    {
        called[idx] = Clock::now();
        ASSERT_TRUE(rig.harness.Start(idx));
        returned[idx] = Clock::now();
    }
    // The stall is over once the frame after the stalled one arrived.
    ASSERT_TRUE(rig.harness.WaitForDelivered(0, STALLED_FRAME + 2));

    double closest[2] = {1e9, 1e9};
    const Clock::time_point giveUp = Clock::now() + acqtest::Scaled(std::chrono::seconds(5));
    while (Clock::now() < giveUp && (closest[0] > 3 || closest[1] > 3))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (unsigned idx = 0; idx < 2; ++idx)
        {
            const double dueAtLeast = SecondsSince(returned[idx]) * FRAME_RATE;
            uint64_t frames = 0, lost = 0;
            Statistic(idx, &frames, &lost);
            const double dueAtMost = SecondsSince(called[idx]) * FRAME_RATE + 1;
            EXPECT_LE(double(frames), dueAtMost) << "camera " << idx << " ahead of the clock";
            closest[idx] = std::min(closest[idx], dueAtLeast - double(frames));
        }
    }
    EXPECT_LE(closest[0], 3.0) << "the stalled camera lost ticks silently";
    EXPECT_LE(closest[1], 3.0);

    ASSERT_TRUE(rig.harness.Stop(0));
    ASSERT_TRUE(rig.harness.Stop(1));
    for (unsigned idx = 0; idx < 2; ++idx)
    {
        SCOPED_TRACE(idx);
        uint64_t frames = 0, lost = 0;
        Statistic(idx, &frames, &lost);
        EXPECT_EQ(frames, rig.harness.Delivered(idx) + lost);
        const std::vector<FRAME_DESC*> held = rig.harness.Held(idx);
        ASSERT_EQ(held.size(), rig.harness.Delivered(idx));
        for (FRAME_DESC* frame : held)
            EXPECT_EQ(frame->timestamp, frame->frameNumber * PERIOD_US) << frame->frameNumber;
        // No buffer ran out, so no number was skipped.
        if (lost == 0)
        {
            for (size_t i = 0; i < held.size(); ++i)
                EXPECT_EQ(held[i]->frameNumber, i);
        }
    }
}

}  // namespace
