// KAYA frame delivery through the plugin harness: the pixels in the packed layout (against the scalar
// packers), nanosecond time stamps of the grabber clock shared by the cameras it triggers, the
// virtual grabber's nominal times, and delivery racing releases.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "Common/bitpack/BitPackReference.h"
#include "KyfgTestSupport.h"
#include "PatternGenerator.h"

namespace
{

using acqtest::CaptureHarness;
using kyfgtest::CameraSection;
using kyfgtest::Grabber;

constexpr const char* CLOCK_IN = "KY_TTL_1";
constexpr unsigned WIDTH = 640;
constexpr unsigned HEIGHT = 480;

std::string Capability(unsigned capability)
{
    return "string TestTriggerCapability category=DeviceControl access=RO value=" + std::to_string(capability) + "\n";
}

// Frame n of camera `seed` as the plugin must deliver it: the stand-in's samples in the packed layout,
// made from 16-bit containers by the scalar packers where the grabber sends containers.
std::vector<uint8_t> ExpectedFrame(unsigned bits, bool containers, unsigned seed, uint64_t frame)
{
    PATTERN_FORMAT pattern;
    pattern.width = WIDTH;
    pattern.height = HEIGHT;
    pattern.bits = bits;
    pattern.layout = bits == 8 ? SampleLayout::Bits8 : containers ? SampleLayout::Container16 : SampleLayout::Packed;
    pattern.seed = seed;
    std::vector<uint8_t> data(PatternFrameBytes(pattern));
    FillPattern(pattern, frame, data.data(), data.size());
    if (containers && bits == 12)
        BitPackReference_16to12(data.data(), static_cast<unsigned>(data.size()));
    else if (containers && bits == 10)
        BitPackReference_16to10(data.data(), static_cast<unsigned>(data.size()));
    data.resize(uint64_t(WIDTH) * HEIGHT * bits / 8);
    return data;
}

uint64_t HostNanoseconds()
{
    const unsigned __int128 counter = OS_QueryPerformanceCounter();
    return static_cast<uint64_t>(counter * 1000000000u / OS_QueryPerformanceFrequency());
}

using KyfgDelivery = kyfgtest::KyfgHarnessTest;

TEST_F(KyfgDelivery, PixelsInThePackedLayout)
{
    struct Case
    {
        const char* format;
        unsigned bits;
        bool containers;
        unsigned frameAccumulation;
    };
    const Case cases[] = {
        {"Mono12", 12, true, 1}, {"Mono12", 12, true, 4},
        {"Mono10", 10, true, 2}, {"Mono12", 12, false, 2},  // packed by the grabber: delivered as they come
        {"Mono8", 8, false, 1},
    };
    setup.syncMode = SYNC_EXTERNAL_GRABBER;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.format << (c.containers ? " in containers" : " packed") << ", FA "
                                        << c.frameAccumulation);
        files["camera.features"] = kyfgtest::MonoCameraTable(Capability(3), c.format);
        CaptureHardware* hw =
            Open(Grabber(0x200) + CameraSection("camera.features", c.containers ? "containers = on\n" : ""));
        ASSERT_NE(hw, nullptr);
        CaptureHarness::PrepareResult result;
        ASSERT_TRUE(harness.Prepare(0, 8, 4096, c.frameAccumulation, &result)) << harness.Error();
        const unsigned frameSize = WIDTH * HEIGHT * c.bits / 8;
        EXPECT_EQ(result.frameSize, frameSize);
        ASSERT_TRUE(harness.Start(0));
        const unsigned frames = 2 * c.frameAccumulation;
        Pulse(0, CLOCK_IN, frames);
        ASSERT_TRUE(WaitFrames(0, frames));
        const std::vector<FRAME_DESC*> held = harness.Held(0);
        ASSERT_EQ(held.size(), frames);
        for (const FRAME_DESC* frame : held)
        {
            const std::vector<uint8_t> expected = ExpectedFrame(c.bits, c.containers, 0, frame->frameNumber);
            EXPECT_EQ(frame->frameSize, frameSize);
            EXPECT_EQ(std::memcmp(frame->data, expected.data(), expected.size()), 0) << "frame " << frame->frameNumber;
        }
        ASSERT_TRUE(harness.Stop(0));
        harness.ReleaseAll(0);
        EXPECT_TRUE(harness.Violations(0).empty()) << testing::PrintToString(harness.Violations(0));
        EXPECT_TRUE(hw->FreeBuffers(0));
    }
}

// Sync mode 1: the grabber's last timer clocks both cameras; frame n of each has the time of the
// same tick, and ticks are one frame period apart. Within a buffer of FA frames the times are
// spread by the frame period.
TEST_F(KyfgDelivery, CamerasOfOneGrabberShareEachTick)
{
    setup.syncMode = SYNC_IN_GRABBER;
    setup.cameras.assign(2, acqtest::CameraRecordEntry{"KAYA", "camctl_kyfgtest", "kaya"});
    files["camera.features"] = kyfgtest::MonoCameraTable(Capability(3));
    CaptureHardware* hw = Open(Grabber(0x200) + CameraSection("camera.features", "link = 0\n") +
                                   CameraSection("camera.features", "link = 1\n"),
                               2);
    ASSERT_NE(hw, nullptr);
    ASSERT_TRUE(hw->SetPowerState(true));
    for (unsigned idx = 0; idx < 2; ++idx)
    {
        ASSERT_TRUE(SetRate(idx, 100, 2000));
        ASSERT_TRUE(harness.Prepare(idx, 16, 4096, 2)) << harness.Error();
        ASSERT_TRUE(harness.Start(idx));
    }
    EXPECT_EQ(kyfgtest::TimerValue(0, 3, "TimerDelay"), 5000);
    ASSERT_TRUE(hw->SetClockState(true));
    ASSERT_TRUE(harness.WaitForDelivered(0, 12));
    ASSERT_TRUE(harness.WaitForDelivered(1, 12));
    ASSERT_TRUE(hw->SetClockState(false));
    for (unsigned idx = 0; idx < 2; ++idx)
        ASSERT_TRUE(harness.Stop(idx));

    const std::vector<FRAME_DESC*> first = harness.Held(0);
    const std::vector<FRAME_DESC*> second = harness.Held(1);
    ASSERT_GE(first.size(), 12u);
    ASSERT_GE(second.size(), 12u);
    for (size_t n = 0; n < 12; ++n)
    {
        EXPECT_EQ(first[n]->frameNumber, n);
        EXPECT_EQ(second[n]->frameNumber, n);
        EXPECT_EQ(first[n]->timestamp, second[n]->timestamp) << "frame " << n;
        if (n > 0)
        {
            EXPECT_EQ(first[n]->timestamp - first[n - 1]->timestamp, 10000000u) << "frame " << n;
        }
    }
    uint64_t frames = 0;
    uint64_t lost = 0;
    uint64_t errors = 0;
    ASSERT_TRUE(hw->GetCaptureStatistic(0, &frames, &lost, &errors));
    EXPECT_GE(frames, 12u);
    for (unsigned idx = 0; idx < 2; ++idx)
    {
        harness.ReleaseAll(idx);
        EXPECT_TRUE(harness.Violations(idx).empty()) << testing::PrintToString(harness.Violations(idx));
        EXPECT_TRUE(hw->FreeBuffers(idx));
    }
}

// Sync mode 2: the master grabber's clock reaches the other grabber through the synchronisation
// module, so cameras on different grabbers share each tick too.
TEST_F(KyfgDelivery, CamerasAcrossGrabbersShareEachTick)
{
    setup.syncMode = SYNC_ACROSS_GRABBERS;
    setup.cameras.assign(2, acqtest::CameraRecordEntry{"KAYA", "camctl_kyfgtest", "kaya"});
    files["camera.features"] = kyfgtest::MonoCameraTable(Capability(3));
    CaptureHardware* hw = Open("[system]\nloopback = on\n" + Grabber(0x200) + CameraSection("camera.features") +
                                   Grabber(0x200) + CameraSection("camera.features"),
                               2);
    ASSERT_NE(hw, nullptr);
    for (unsigned idx = 0; idx < 2; ++idx)
    {
        ASSERT_TRUE(SetRate(idx, 50, 2000));
        ASSERT_TRUE(harness.Prepare(idx, 8, 4096, 1)) << harness.Error();
        ASSERT_TRUE(harness.Start(idx));
    }
    ASSERT_TRUE(hw->SetClockState(true));
    ASSERT_TRUE(harness.WaitForDelivered(0, 5));
    ASSERT_TRUE(harness.WaitForDelivered(1, 5));
    ASSERT_TRUE(hw->SetClockState(false));
    for (unsigned idx = 0; idx < 2; ++idx)
        ASSERT_TRUE(harness.Stop(idx));
    const std::vector<FRAME_DESC*> first = harness.Held(0);
    const std::vector<FRAME_DESC*> second = harness.Held(1);
    for (size_t n = 0; n < 5; ++n)
    {
        EXPECT_EQ(first[n]->timestamp, second[n]->timestamp) << "frame " << n;
        if (n > 0)
        {
            EXPECT_EQ(first[n]->timestamp - first[n - 1]->timestamp, 20000000u) << "frame " << n;
        }
    }
    unsigned domain0 = 9;
    unsigned domain1 = 9;
    hw->GetTimeStampInfo(0, &domain0, nullptr, nullptr);
    hw->GetTimeStampInfo(1, &domain1, nullptr, nullptr);
    EXPECT_NE(domain0, domain1);
    for (unsigned idx = 0; idx < 2; ++idx)
    {
        harness.ReleaseAll(idx);
        EXPECT_TRUE(hw->FreeBuffers(idx));
    }
}

// The virtual grabber has no clock of its time stamps: they are frame number x the frame period, and
// the host's counter when the frame rate gives no period.
TEST_F(KyfgDelivery, VirtualGrabberTimeStamps)
{
    files["camera.features"] = kyfgtest::MonoCameraTable();
    CaptureHardware* hw = Open(Grabber(0x12345678, "timers = 0\n") + CameraSection("camera.features"));
    ASSERT_NE(hw, nullptr);
    ASSERT_TRUE(SetRate(0, 100, 2000));
    CaptureHarness::PrepareResult result;
    ASSERT_TRUE(harness.Prepare(0, 8, 4096, 4, &result)) << harness.Error();
    EXPECT_EQ(result.frameAccumulation, 1u);
    ASSERT_TRUE(harness.Start(0));
    ASSERT_TRUE(harness.WaitForDelivered(0, 4));
    ASSERT_TRUE(harness.Stop(0));
    for (const FRAME_DESC* frame : harness.Held(0))
    {
        EXPECT_EQ(frame->timestamp, frame->frameNumber * 10000000u);
    }
    harness.ReleaseAll(0);

    std::vector<DEVICE_PARAMETER_DESC>* records = nullptr;
    ASSERT_TRUE(hw->QueryDeviceParameters(0, &records));
    records->at(Id(0, SEMANTIC_FRAME_RATE)).value.Store(LongDouble(0.0));
    const uint64_t delivered = harness.Delivered(0);
    const uint64_t before = HostNanoseconds();
    ASSERT_TRUE(harness.Start(0));
    ASSERT_TRUE(harness.WaitForDelivered(0, delivered + 3));
    ASSERT_TRUE(harness.Stop(0));
    const uint64_t after = HostNanoseconds();
    const std::vector<FRAME_DESC*> frames = harness.Held(0);
    ASSERT_GE(frames.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_GE(frames[i]->timestamp, before);
        EXPECT_LE(frames[i]->timestamp, after);
        if (i > 0)
        {
            EXPECT_GT(frames[i]->timestamp, frames[i - 1]->timestamp);
        }
    }
    harness.ReleaseAll(0);
    EXPECT_TRUE(hw->FreeBuffers(0));
}

// A free-running camera at 1000 fps, two frames per buffer, while another thread releases the frames
// in reverse order: every buffer comes back exactly once and no frame arrives while still lent.
TEST_F(KyfgDelivery, ReleaseRacesDelivery)
{
    files["camera.features"] = kyfgtest::MonoCameraTable(Capability(0));
    CaptureHardware* hw = Open(Grabber(0x200) + CameraSection("camera.features"));
    ASSERT_NE(hw, nullptr);
    ASSERT_TRUE(SetRate(0, 1000, 500));
    ASSERT_TRUE(harness.Prepare(0, 16, 4096, 2)) << harness.Error();
    std::atomic<bool> stop{false};
    std::thread releaser([&] {
        while (!stop.load())
        {
            std::vector<FRAME_DESC*> frames = harness.Held(0);
            for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame)
                harness.Release(0, *frame);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    ASSERT_TRUE(harness.Start(0));
    const bool arrived = harness.WaitForDelivered(0, 400, 30000);
    ASSERT_TRUE(harness.Stop(0));
    stop.store(true);
    releaser.join();
    EXPECT_TRUE(arrived);
    harness.ReleaseAll(0);
    EXPECT_TRUE(harness.Violations(0).empty()) << testing::PrintToString(harness.Violations(0));
    EXPECT_EQ(SimKaya_WaitIdle(10000), 1);
    EXPECT_EQ(SimKaya_QueuedBuffers(0, 0), 8u) << "every buffer is back in the queue";
    EXPECT_TRUE(hw->FreeBuffers(0));
}

}  // namespace
