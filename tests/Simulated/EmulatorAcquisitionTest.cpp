// Frames from the emulator through the plugin harness, as the node takes them: three cameras (Mono
// 8 bits 1920 x 1080 with a bitmap, BayerRG 12 bits 1024 x 768 with a bitmap, one without a record)
// at 100 frames per second with frame accumulation 1 and 4. Checked: frame numbers and nominal
// timestamps, every sample of the picture, the timecode and scanning-line overlays and the undoing of
// the line at release, lost frames while the node holds every buffer, reallocation after a format
// change, the queueing of buffers across stop and start, bursts and the camera-number overlay.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/resource.h>
#include <thread>

#include "EmulatorTestSupport.h"
#include "Eventually.h"
#include "Plugins/Simulated/EmulatorGlyphs.h"
#include "Plugins/Simulated/EmulatorParameters.h"
#include "Plugins/Simulated/EmulatorTimecode.h"
#include "PixelFormat.h"

namespace
{

using acqtest::CaptureHarness;
using acqtest::HarnessLog;
using emutest::Blue;
using emutest::EmulatorRig;
using emutest::GlyphLit;
using emutest::Green;
using emutest::Pattern;
using emutest::Red;
using emutest::Sample;

void Sleep(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// What a camera's frames must hold.
struct CameraModel
{
    uint32_t format;
    unsigned bits;
    unsigned width, height;
    int imageWidth, imageHeight;  // 0: no image (black)

    int OffsetX() const { return (int(width) - imageWidth) / 2; }
    int OffsetY() const { return (int(height) - imageHeight) / 2; }

    uint32_t Picture(unsigned x, unsigned y) const
    {
        const int ix = int(x) - OffsetX(), iy = int(y) - OffsetY();
        if (imageWidth == 0 || ix < 0 || iy < 0 || ix >= imageWidth || iy >= imageHeight)
            return 0;
        return Pattern(ix, iy);
    }

    // The sample at (x, y) of the prepared image, in the frame's sample size.
    uint32_t ImageSample(unsigned x, unsigned y) const
    {
        const uint32_t p = Picture(x, y);
        unsigned value;
        if (format == PIXEL_FORMAT_MONO)
            value = (Red(p) + Green(p) + Blue(p)) / 3;
        else if ((x + y) % 2 == 1)
            value = Green(p);
        else
            value = y % 2 == 0 ? Red(p) : Blue(p);
        return value << (bits - 8);
    }

    uint32_t Lit(bool lit) const { return lit ? 255u << (bits - 8) : 0; }
};

// Glyph indices of the timecode at 100 frames per second, computed here from the clock.
std::vector<unsigned> Timecode100(uint64_t n)
{
    const uint64_t frames = n % 100, seconds = n / 100 % 60, minutes = n / 6000 % 60, hours = n / 360000;
    return {unsigned(hours / 10 % 10), unsigned(hours % 10),       10,
            unsigned(minutes / 10),    unsigned(minutes % 10),     10,
            unsigned(seconds / 10),    unsigned(seconds % 10),     10,
            unsigned(frames / 100),    unsigned(frames / 10 % 10), unsigned(frames % 10)};
}

struct FrameExpectation
{
    uint64_t frameNumber;
    bool timecode;
    bool lineInverted;
    unsigned cameraNumber = 0;  // the camera's global ID when its number shows, else 0
};

// Compares every sample of a frame with the model; returns the number of differing samples.
size_t Mismatches(const CameraModel& m, const uint8_t* data, const FrameExpectation& e, std::string* first)
{
    const unsigned timecodeLeft = (m.width - 768) / 2 & ~3u;
    const unsigned timecodeTop = m.height - 96;
    const std::vector<unsigned> glyphs = Timecode100(e.frameNumber);
    const unsigned band = 96 + 2 * unsigned(e.frameNumber % ((m.height - 192) / 2));
    const uint32_t mask = (1u << m.bits) - 1;
    size_t mismatches = 0;
    for (unsigned y = 0; y < m.height; ++y)
        for (unsigned x = 0; x < m.width; ++x)
        {
            uint32_t want = m.ImageSample(x, y);
            if (e.cameraNumber && y < 96 && x < 128)
            {
                const unsigned digits[2] = {e.cameraNumber / 10 % 10, e.cameraNumber % 10};
                want = m.Lit(GlyphLit(digits[x / 64], x % 64, y));
            }
            if (e.timecode && y >= timecodeTop && x >= timecodeLeft && x < timecodeLeft + 768)
            {
                const unsigned i = (x - timecodeLeft) / 64;
                want = m.Lit(GlyphLit(glyphs[i], (x - timecodeLeft) % 64, y - timecodeTop));
            }
            if (e.lineInverted && (y == band || y == band + 1))
                want = ~want & mask;
            const uint32_t got = Sample(data, uint64_t(y) * m.width + x, m.bits);
            if (got != want && mismatches++ == 0 && first)
                *first = "(" + std::to_string(x) + ", " + std::to_string(y) + "): " + std::to_string(got) +
                         " instead of " + std::to_string(want);
        }
    return mismatches;
}

class EmulatorAcquisition : public ::testing::TestWithParam<unsigned>
{
protected:
    static constexpr unsigned MONO = 0, BAYER = 1, DEFAULT = 2;

    void SetUp() override
    {
        rig.WriteImage("mono.bmp", emutest::MakeBitmap(640, 480, 24, false, Pattern));
        rig.WriteImage("bayer.bmp", emutest::MakeBitmap(800, 600, 32, true, Pattern));
        rig.WriteConfig({"CameraImagesPath = \"@IMAGES@\"", "CameraImageFormat = 1920, 1080, 8, Mono",
                         "CameraImage1 = mono.bmp", "CameraImageFormat = 1024, 768, 12, BayerRG",
                         "CameraImage2 = bayer.bmp"});
        ASSERT_TRUE(rig.Start(1, 3)) << HarnessLog::Dump();
        for (unsigned idx = 0; idx < 3; ++idx)
            ASSERT_TRUE(rig.SetFloat(idx, EP_FRAME_RATE, 100.0));
    }

    void TearDown() override
    {
        for (unsigned idx = 0; idx < 3; ++idx)
        {
            rig.Hardware()->SetAcquisitionState(idx, false);
            rig.harness.ReleaseAll(idx);
            EXPECT_TRUE(rig.Hardware()->FreeBuffers(idx));
            for (const std::string& violation : rig.harness.Violations(idx))
                ADD_FAILURE() << "camera " << idx << ": " << violation;
        }
    }

    unsigned FA() const { return GetParam(); }

    void Statistic(unsigned idx, uint64_t* frames, uint64_t* lost)
    {
        uint64_t other = 1;
        ASSERT_TRUE(rig.Hardware()->GetCaptureStatistic(idx, frames, lost, &other));
        EXPECT_EQ(other, 0u);
    }

    EmulatorRig rig;
    const CameraModel models[2] = {{PIXEL_FORMAT_MONO, 8, 1920, 1080, 640, 480},
                                   {PIXEL_FORMAT_BAYER_RG, 12, 1024, 768, 800, 600}};
};

TEST_P(EmulatorAcquisition, FramesCarryNumbersTimestampsPictureAndOverlays)
{
    constexpr unsigned FRAMES = 8;
    for (unsigned idx : {MONO, BAYER})
    {
        ASSERT_TRUE(rig.SetInt(idx, EP_OVERLAY_LINE, 1));
        CaptureHarness::PrepareResult prepared;
        ASSERT_TRUE(rig.harness.Prepare(idx, FRAMES, 4096, FA(), &prepared)) << rig.harness.Error();
        EXPECT_EQ(prepared.count, FRAMES);
        EXPECT_EQ(prepared.frameSize, idx == MONO ? 1920u * 1080 : 1024u * 12 / 8 * 768);
    }
    for (unsigned idx : {MONO, BAYER})
        ASSERT_TRUE(rig.harness.Start(idx));
    for (unsigned idx : {MONO, BAYER})
        ASSERT_TRUE(rig.harness.WaitForDelivered(idx, FRAMES));
    for (unsigned idx : {MONO, BAYER})
        ASSERT_TRUE(rig.harness.Stop(idx));

    for (unsigned idx : {MONO, BAYER})
    {
        SCOPED_TRACE(idx == MONO ? "Mono 8" : "BayerRG 12");
        const std::vector<FRAME_DESC*> held = rig.harness.Held(idx);
        ASSERT_EQ(held.size(), FRAMES);
        for (unsigned i = 0; i < FRAMES; ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(held[i]->frameNumber, i);
            EXPECT_EQ(held[i]->timestamp, 10000u * i);  // 1,000,000 / 100 us apart
            std::string first;
            EXPECT_EQ(Mismatches(models[idx], held[i]->data, {i, true, true}, &first), 0u) << first;
        }
        // The release undoes the scanning line; the timecode stays until the slot is filled again.
        rig.harness.ReleaseAll(idx);
        for (unsigned i = 0; i < FRAMES; ++i)
        {
            std::string first;
            EXPECT_EQ(Mismatches(models[idx], held[i]->data, {i, true, false}, &first), 0u) << first;
        }
        // Ticks between the last delivery and the stop found no free buffer.
        uint64_t frames = 0, lost = 0;
        Statistic(idx, &frames, &lost);
        EXPECT_EQ(frames, FRAMES + lost);
        EXPECT_EQ(lost % FA(), 0u);
    }
}

TEST_P(EmulatorAcquisition, LostFramesGrowWhileTheNodeHoldsEveryBuffer)
{
    const unsigned frames = 2 * FA();
    ASSERT_TRUE(rig.harness.Prepare(DEFAULT, frames, 4096, FA()));
    ASSERT_TRUE(rig.harness.Start(DEFAULT));
    ASSERT_TRUE(rig.harness.WaitForDelivered(DEFAULT, frames));
    uint64_t counted = 0, lost = 0;
    acqtest::Eventually(
        [&] {
            Statistic(DEFAULT, &counted, &lost);
            return lost > 0;
        },
        std::chrono::seconds(2));
    ASSERT_GT(lost, 0u);
    EXPECT_EQ(lost % FA(), 0u);
    EXPECT_EQ(counted, frames + lost);
    uint64_t laterLost = lost;
    acqtest::Eventually(
        [&] {
            Statistic(DEFAULT, &counted, &laterLost);
            return laterLost > lost;
        },
        std::chrono::seconds(2));
    EXPECT_GT(laterLost, lost);
    EXPECT_EQ(rig.harness.Delivered(DEFAULT), frames);

    // Once a buffer is back, frames flow again; their numbers jump over the lost ones.
    rig.harness.ReleaseAll(DEFAULT);
    ASSERT_TRUE(rig.harness.WaitForDelivered(DEFAULT, frames + 1));
    ASSERT_TRUE(rig.harness.Stop(DEFAULT));
    const std::vector<FRAME_DESC*> held = rig.harness.Held(DEFAULT);
    ASSERT_FALSE(held.empty());
    EXPECT_GE(held[0]->frameNumber, frames + laterLost);
    EXPECT_EQ((held[0]->frameNumber - frames) % FA(), 0u);
    Statistic(DEFAULT, &counted, &lost);
    EXPECT_EQ(counted, rig.harness.Delivered(DEFAULT) + lost);
}

TEST_P(EmulatorAcquisition, ReallocationAfterAFormatChange)
{
    ASSERT_TRUE(rig.SetInt(MONO, EP_OVERLAY_TIMECODE, 0));
    ASSERT_TRUE(rig.harness.Prepare(MONO, 2 * FA(), 4096, FA()));
    ASSERT_TRUE(rig.harness.Start(MONO));
    ASSERT_TRUE(rig.harness.WaitForDelivered(MONO, 1));
    ASSERT_TRUE(rig.harness.Stop(MONO));
    rig.harness.ReleaseAll(MONO);
    ASSERT_TRUE(rig.Hardware()->FreeBuffers(MONO));

    std::vector<DEVICE_PARAMETER__SETTING> format{{EP_BPP, LongDouble::FromInt64(10)}};
    ASSERT_TRUE(rig.Hardware()->SetDeviceParameters(MONO, format.data(), 1));
    EXPECT_EQ(rig.Hardware()->GetFrameSize(MONO), 1920u * 10 / 8 * 1080);
    CaptureHarness::PrepareResult prepared;
    ASSERT_TRUE(rig.harness.Prepare(MONO, 2 * FA(), 4096, FA(), &prepared));
    EXPECT_EQ(prepared.frameSize, 2592000u);
    EXPECT_EQ(prepared.paddedFrameSize, 2592768u);
    ASSERT_TRUE(rig.harness.Start(MONO));
    ASSERT_TRUE(rig.harness.WaitForDelivered(MONO, 1));
    ASSERT_TRUE(rig.harness.Stop(MONO));
    const std::vector<FRAME_DESC*> held = rig.harness.Held(MONO);
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held[0]->frameSize, 2592000u);
    EXPECT_EQ(held[0]->frameNumber, 0u);
    CameraModel tenBits = models[MONO];
    tenBits.bits = 10;
    std::string first;
    EXPECT_EQ(Mismatches(tenBits, held[0]->data, {0, false, false}, &first), 0u) << first;
}

// The pool is committed when it is allocated (power-on): the first start commits next to no memory.
// Committing the whole pool there made starts on a busy machine outlast the manager's time-out.
TEST_P(EmulatorAcquisition, FirstStartCommitsNoBufferMemory)
{
    const unsigned frames = 64;  // 64 x 2 MB
    ASSERT_TRUE(rig.harness.Prepare(MONO, frames, 4096, FA()));
    const auto minorFaults = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt;
    };
    const long before = minorFaults();
    ASSERT_TRUE(rig.harness.Start(MONO));
    const long faults = minorFaults() - before;
    ASSERT_TRUE(rig.harness.Stop(MONO));
    const long poolPages = long(frames) * 1920 * 1080 / 4096;
    EXPECT_LT(faults, poolPages / 8) << "the start committed the pool (" << poolPages << " pages)";
}

// A start copies nothing into the pool, yet every frame shows what the overlays ask at that start:
// a camera number switched on or off, a timecode switched off, in every slot of the pool.
TEST_P(EmulatorAcquisition, OverlayChangesBetweenStartsShowInEveryFrame)
{
    const unsigned frames = 2 * FA();
    ASSERT_TRUE(rig.harness.Prepare(MONO, frames, 4096, FA()));
    struct Run
    {
        bool cameraNumber;
        bool timecode;
    };
    uint64_t delivered = 0;
    for (const Run run : {Run{false, true}, Run{true, false}, Run{false, true}, Run{true, true}, Run{false, false}})
    {
        SCOPED_TRACE(std::string("camera number ") + (run.cameraNumber ? "on" : "off") + ", timecode " +
                     (run.timecode ? "on" : "off"));
        ASSERT_TRUE(rig.SetInt(MONO, EP_OVERLAY_CAMERA_NUMBER, run.cameraNumber));
        ASSERT_TRUE(rig.SetInt(MONO, EP_OVERLAY_TIMECODE, run.timecode));
        ASSERT_TRUE(rig.harness.Start(MONO));
        ASSERT_TRUE(rig.harness.WaitForDelivered(MONO, delivered + frames));
        ASSERT_TRUE(rig.harness.Stop(MONO));
        delivered = rig.harness.Delivered(MONO);
        const std::vector<FRAME_DESC*> held = rig.harness.Held(MONO);
        ASSERT_EQ(held.size(), frames) << "every slot of the pool once";
        for (FRAME_DESC* frame : held)
        {
            std::string first;
            EXPECT_EQ(Mismatches(models[MONO], frame->data,
                                 {frame->frameNumber, run.timecode, false, run.cameraNumber ? 1u : 0u}, &first),
                      0u)
                << "frame " << frame->frameNumber << " " << first;
        }
        rig.harness.ReleaseAll(MONO);
    }
}

// Frames lent across a stop stay out of the queue at the next start; their last release queues them,
// once, and their next delivery shows the picture as any other.
TEST_P(EmulatorAcquisition, BuffersLentAcrossAStopAreNotHandedOutAgain)
{
    const unsigned buffers = 4;
    ASSERT_TRUE(rig.harness.Prepare(MONO, buffers * FA(), 4096, FA()));
    ASSERT_TRUE(rig.harness.Start(MONO));
    ASSERT_TRUE(rig.harness.WaitForDelivered(MONO, buffers * FA()));
    ASSERT_TRUE(rig.harness.Stop(MONO));
    std::vector<FRAME_DESC*> held = rig.harness.Held(MONO);
    ASSERT_EQ(held.size(), buffers * FA());
    // Keep the first two hardware buffers, return the others.
    const std::vector<FRAME_DESC*> kept(held.begin(), held.begin() + 2 * FA());
    rig.harness.ReleaseInOrder(MONO, std::vector<FRAME_DESC*>(held.begin() + 2 * FA(), held.end()));
    std::vector<std::vector<uint8_t>> keptBytes;
    for (FRAME_DESC* frame : kept)
        keptBytes.emplace_back(frame->data, frame->data + frame->frameSize);

    ASSERT_TRUE(rig.harness.Start(MONO));
    ASSERT_TRUE(rig.harness.WaitForDelivered(MONO, (buffers + 2) * FA()));
    Sleep(100);
    // Only the two returned buffers came round; the kept frames were neither drawn on nor delivered.
    EXPECT_EQ(rig.harness.Delivered(MONO), (buffers + 2) * FA());
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_TRUE(std::equal(keptBytes[i].begin(), keptBytes[i].end(), kept[i]->data)) << i;

    // Returning the first kept buffer queues it: it is delivered next, with its own timecode.
    rig.harness.ReleaseInOrder(MONO, std::vector<FRAME_DESC*>(kept.begin(), kept.begin() + FA()));
    ASSERT_TRUE(rig.harness.WaitForDelivered(MONO, (buffers + 3) * FA()));
    Sleep(100);
    EXPECT_EQ(rig.harness.Delivered(MONO), (buffers + 3) * FA());
    ASSERT_TRUE(rig.harness.Stop(MONO));
    held = rig.harness.Held(MONO);
    ASSERT_GE(held.size(), FA());
    FRAME_DESC* again = held[held.size() - FA()];
    EXPECT_EQ(again, kept[0]);
    std::string first;
    EXPECT_EQ(Mismatches(models[MONO], again->data, {again->frameNumber, true, false}, &first), 0u) << first;
}

// Whatever order the frames of one hardware buffer come back in, the buffer is queued at the last.
TEST_P(EmulatorAcquisition, ReleaseOrderQueuesTheBufferOnce)
{
    ASSERT_TRUE(rig.harness.Prepare(BAYER, 2 * FA(), 4096, FA()));
    ASSERT_TRUE(rig.harness.Start(BAYER));
    ASSERT_TRUE(rig.harness.WaitForDelivered(BAYER, 2 * FA()));
    std::vector<FRAME_DESC*> firstBuffer = rig.harness.Held(BAYER);
    firstBuffer.resize(FA());
    std::vector<size_t> order;
    for (size_t i = FA(); i-- > 0;)
        order.push_back((i * 3) % FA());  // FA 4: 1, 2, 3, 0
    const std::vector<size_t> allButLast(order.begin(), order.end() - 1);
    if (!allButLast.empty())  // an empty order would release them all
        rig.harness.ReleaseInOrder(BAYER, firstBuffer, allButLast);
    Sleep(80);
    EXPECT_EQ(rig.harness.Delivered(BAYER), 2 * FA());
    rig.harness.ReleaseInOrder(BAYER, firstBuffer, {order.back()});
    ASSERT_TRUE(rig.harness.WaitForDelivered(BAYER, 3 * FA()));
    Sleep(80);
    EXPECT_EQ(rig.harness.Delivered(BAYER), 3 * FA());
    ASSERT_TRUE(rig.harness.Stop(BAYER));
}

// The overlays keep to the geometry of the pool when the size changes while it exists.
TEST_P(EmulatorAcquisition, OverlaysUseThePoolGeometry)
{
    ASSERT_TRUE(rig.SetInt(BAYER, EP_OVERLAY_LINE, 1));
    ASSERT_TRUE(rig.harness.Prepare(BAYER, 2 * FA(), 4096, FA()));
    std::vector<DEVICE_PARAMETER__SETTING> larger{{EP_WIDTH, LongDouble::FromInt64(4096)},
                                                  {EP_HEIGHT, LongDouble::FromInt64(2048)}};
    ASSERT_TRUE(rig.Hardware()->SetDeviceParameters(BAYER, larger.data(), 2));
    EXPECT_EQ(rig.Hardware()->GetFrameSize(BAYER), 4096u * 12 / 8 * 2048);
    ASSERT_TRUE(rig.harness.Start(BAYER));
    ASSERT_TRUE(rig.harness.WaitForDelivered(BAYER, FA()));
    ASSERT_TRUE(rig.harness.Stop(BAYER));
    const std::vector<FRAME_DESC*> held = rig.harness.Held(BAYER);
    ASSERT_GE(held.size(), FA());
    for (unsigned i = 0; i < FA(); ++i)
    {
        EXPECT_EQ(held[i]->frameSize, 1024u * 12 / 8 * 768);
        std::string first;
        EXPECT_EQ(Mismatches(models[BAYER], held[i]->data, {held[i]->frameNumber, true, true}, &first), 0u) << first;
    }
}

INSTANTIATE_TEST_SUITE_P(FrameAccumulation, EmulatorAcquisition, ::testing::Values(1u, 4u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return "FA" + std::to_string(info.param);
                         });

TEST(EmulatorLifecycle, WholeLifeAndAgainAfterShutdown)
{
    EmulatorRig rig;
    rig.WriteConfig({});
    ASSERT_TRUE(rig.Create(1, 1));
    // Init, detection, initialisation, 10 frames at 30 fps in buffers of 2, stop, free, shut down, close.
    EXPECT_TRUE(rig.harness.RunLifecycle(1, 10, 8, 4096, 2)) << rig.harness.Error() << "\n" << HarnessLog::Dump();
    EXPECT_TRUE(rig.harness.Violations(0).empty());

    // A camera shut down can be initialised again and delivers again.
    ASSERT_TRUE(rig.Start(1, 1));
    ASSERT_TRUE(rig.Hardware()->ShutdownDevice(0));
    ASSERT_TRUE(rig.Hardware()->InitializeDevice(0));
    ASSERT_TRUE(rig.SetFloat(0, EP_FRAME_RATE, 100.0));
    ASSERT_TRUE(rig.harness.Prepare(0, 4, 4096, 1, nullptr, CaptureHarness::RETURN_AT_ONCE));
    ASSERT_TRUE(rig.harness.Start(0));
    EXPECT_TRUE(rig.harness.WaitForDelivered(0, 5));
    ASSERT_TRUE(rig.harness.Stop(0));
    // Stopped means stopped: no frame arrives afterwards.
    const uint64_t delivered = rig.harness.Delivered(0);
    Sleep(50);
    EXPECT_EQ(rig.harness.Delivered(0), delivered);
    EXPECT_TRUE(rig.Hardware()->FreeBuffers(0));
    rig.Hardware()->CloseDevice(0);
    EXPECT_EQ(rig.Hardware()->InitializeDevice(0), false);
}

// A burst is trunc(frame rate) ticks with frames, then five times as many without.
TEST(EmulatorBursts, OneSecondOfFramesThenSilence)
{
    EmulatorRig rig;
    rig.WriteConfig({});
    ASSERT_TRUE(rig.Start(1, 1));
    std::vector<DEVICE_PARAMETER__SETTING> settings{{EP_WIDTH, LongDouble::FromInt64(256)},
                                                    {EP_HEIGHT, LongDouble::FromInt64(256)},
                                                    {EP_FRAME_RATE, LongDouble(200.0)},
                                                    {EP_BURST, LongDouble::FromInt64(1)}};
    ASSERT_TRUE(rig.Hardware()->SetDeviceParameters(0, settings.data(), unsigned(settings.size())));
    ASSERT_TRUE(rig.harness.Prepare(0, 16, 4096, 1, nullptr, CaptureHarness::RETURN_AT_ONCE));
    ASSERT_TRUE(rig.harness.Start(0));
    ASSERT_TRUE(rig.harness.WaitForDelivered(0, 200, 20000));
    Sleep(300);
    uint64_t frames = 0, lost = 0, other = 0;
    ASSERT_TRUE(rig.Hardware()->GetCaptureStatistic(0, &frames, &lost, &other));
    EXPECT_EQ(rig.harness.Delivered(0), 200u);
    EXPECT_EQ(frames, 200u);
    EXPECT_EQ(lost, 0u);
    ASSERT_TRUE(rig.harness.Stop(0));
    EXPECT_TRUE(rig.Hardware()->FreeBuffers(0));
    EXPECT_TRUE(rig.harness.Violations(0).empty());
}

// The camera number shows its last two digits, also for IDs of 110 and more.
TEST(EmulatorOverlay, CameraNumberShowsTheLastTwoDigits)
{
    for (unsigned id : {7u, 113u})
    {
        SCOPED_TRACE(id);
        EmulatorRig rig;
        rig.WriteConfig({});
        ASSERT_TRUE(rig.Start(id, 1));
        ASSERT_TRUE(rig.SetInt(0, EP_OVERLAY_CAMERA_NUMBER, 1));
        ASSERT_TRUE(rig.SetFloat(0, EP_FRAME_RATE, 100.0));
        ASSERT_TRUE(rig.harness.Prepare(0, 2, 4096, 1));
        ASSERT_TRUE(rig.harness.Start(0));
        ASSERT_TRUE(rig.harness.WaitForDelivered(0, 1));
        ASSERT_TRUE(rig.harness.Stop(0));
        const std::vector<FRAME_DESC*> held = rig.harness.Held(0);
        ASSERT_FALSE(held.empty());
        const unsigned digits[2] = {id / 10 % 10, id % 10};
        size_t mismatches = 0;
        // Default camera: BayerRG 8 bits 1920 x 1080, no image: only the glyphs are lit.
        for (unsigned y = 0; y < 96; ++y)
            for (unsigned x = 0; x < 192; ++x)
            {
                const bool lit = x < 128 && GlyphLit(digits[x / 64], x % 64, y);
                mismatches += held[0]->data[y * 1920 + x] != (lit ? 255 : 0);
            }
        EXPECT_EQ(mismatches, 0u);
        rig.harness.ReleaseAll(0);
        EXPECT_TRUE(rig.Hardware()->FreeBuffers(0));
    }
}

TEST(EmulatorOverlay, TimecodeFields)
{
    struct Case
    {
        uint64_t frameNumber;
        float frameRate;
        std::vector<unsigned> glyphs;
    };
    const Case cases[] = {
        // H = 90,000, M = 1,500, S = 25 frames.
        {90061, 25.0f, {0, 1, 10, 0, 0, 10, 0, 2, 10, 1, 1}},
        {0, 30.0f, {0, 0, 10, 0, 0, 10, 0, 0, 10, 0, 0}},
        {123456, 100.0f, {0, 0, 10, 2, 0, 10, 3, 4, 10, 0, 5, 6}},
        {999, 1000.0f, {0, 0, 10, 0, 0, 10, 0, 0, 10, 9, 9, 9}},
        // 123 hours at 1 frame per second: the hours show their last two digits.
        {123 * 3600 + 61, 1.0f, {2, 3, 10, 0, 1, 10, 0, 1, 10, 0, 0}},
        // 1.75 fps: 105 frames a minute but 1 frame a "second", so the seconds run past 99.
        {104, 1.75f, {0, 0, 10, 0, 0, 10, 0, 4, 10, 0, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.frameNumber);
        unsigned glyphs[EMULATOR_TIMECODE_MAX_GLYPHS];
        const unsigned count = EmulatorTimecodeGlyphs(c.frameNumber, c.frameRate, glyphs);
        EXPECT_EQ(std::vector<unsigned>(glyphs, glyphs + count), c.glyphs);
    }
    unsigned glyphs[EMULATOR_TIMECODE_MAX_GLYPHS];
    EXPECT_EQ(EmulatorTimecodeGlyphs(5, 0.5f, glyphs), 0u);

    unsigned left = 0;
    ASSERT_TRUE(EmulatorTimecodeLeft(1000, 30.0f, &left));
    EXPECT_EQ(left, 148u);
    ASSERT_TRUE(EmulatorTimecodeLeft(1000, 100.0f, &left));
    EXPECT_EQ(left, 116u);
    EXPECT_FALSE(EmulatorTimecodeLeft(736, 100.0f, &left));
    EXPECT_TRUE(EmulatorTimecodeLeft(736, 99.0f, &left));
}

}  // namespace
