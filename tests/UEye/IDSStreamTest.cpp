// Buffers, acquisition and frame delivery of libgrab_ueye, driven through the plugin harness as the
// node drives it: pool sizes, frames packed in place against the scalar packer, timestamps, the
// return of buffers to the SDK, connection loss and the failures of acquisition start and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "Common/bitpack/BitPackReference.h"
#include "PatternGenerator.h"
#include "Eventually.h"
#include "UEyeTestSupport.h"

namespace
{

using acqtest::CaptureHarness;
using acqtest::HarnessLog;
using ueyetest::Camera;
using ueyetest::Logged;
using ueyetest::Value;

// Tests here share one sequence: open a simulated camera, prepare a buffer pool, start, wait for a
// number of deliveries, stop, then look at the frames still held. A held frame keeps its buffer
// locked in the SDK until ReleaseAll, so frame contents have to be compared before that call.
class UEyeStream : public ueyetest::HarnessTest
{
protected:
    // Waits (bounded) until the stand-in's value reaches `least`.
    bool WaitForValue(const char* name, double least)
    {
        // Gives up after ten seconds and returns false, so callers have to assert the result. The
        // value is read from camera 0 on every poll.
        return acqtest::Eventually([&] { return Value(0, name) >= least; }, std::chrono::seconds(10));
    }
};

// A small, fast camera: 256 x 256 pixels, one image every 5 ms.
std::string FastCamera(const std::string& keys = "")
{
    // The extra keys are appended as whole scenario lines, so each one has to end with its own
    // newline.
    return Camera("width = 256\nheight = 256\nfps = 200\n" + keys);
}

// Each case opens a new camera, allocates once, tries to allocate again and then frees, watching
// the number of buffers registered with the SDK at each step.
TEST_F(UEyeStream, BufferCountsAreKeptWithinTheirLimits)
{
    struct CountCase
    {
        unsigned maxDmaBuffers;
        unsigned requested;
        unsigned made;
    };
    // With no configured limit, a request of 4 is raised to 16, 100 is taken as it is and 1000 is
    // cut to 256. A configured 32 acts as a floor, not a ceiling: 16 becomes 32, while 100 stays
    // 100.
    const CountCase cases[] = {{0, 4, 16}, {0, 16, 16}, {0, 100, 100}, {0, 1000, 256}, {32, 16, 32}, {32, 100, 100}};
    for (const CountCase& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.maxDmaBuffers) + " " + std::to_string(c.requested));
        harness.Destroy();
        // Set between Destroy and Open, so that the case runs on a newly opened camera with its
        // own limit.
        setup.maxDmaBuffers = c.maxDmaBuffers;
        CaptureHardware* hardware = Open(FastCamera());
        ASSERT_NE(hardware, nullptr);
        CaptureHarness::PrepareResult result;
        ASSERT_TRUE(harness.Prepare(0, c.requested, 4096, 1, &result)) << harness.Error();
        EXPECT_EQ(result.count, c.made);
        EXPECT_EQ(Value(0, "registered"), double(c.made));
        // These values are acceptable in themselves, so the refusal below can only come from the
        // pool that already exists. That pool must survive the refused call.
        unsigned count = 16, alignment = 4096;
        EXPECT_FALSE(hardware->AllocateBuffers(0, &count, &alignment));
        EXPECT_TRUE(Logged("Camera 1: Buffers already allocated", LOG_LEVEL_ERROR));
        EXPECT_EQ(Value(0, "registered"), double(c.made)) << "the first pool stays";
        EXPECT_TRUE(hardware->FreeBuffers(0));
        EXPECT_EQ(Value(0, "registered"), 0.0);
        hardware->ShutdownDevice(0);
    }
}

// One colour mode with the bit depth it is delivered in and the packer that computes the expected
// bytes. Mono and raw modes of the same depth share a packer.
struct PackCase
{
    const char* colorMode;
    unsigned bits;
    // Packs a buffer in place, given its unpacked size in bytes. It is null for 8-bit modes, where
    // the samples are compared as the camera wrote them.
    void (*reference)(void*, unsigned);
};

TEST_F(UEyeStream, FramesArePackedInPlaceAsTheScalarPackerPacksThem)
{
    const PackCase cases[] = {
        {"mono8", 8, nullptr},
        {"mono10", 10, BitPackReference_16to10},
        {"mono12", 12, BitPackReference_16to12},
        {"raw10", 10, BitPackReference_16to10},
        {"raw12", 12, BitPackReference_16to12},
    };
    for (const PackCase& c : cases)
    {
        SCOPED_TRACE(c.colorMode);
        harness.Destroy();
        CaptureHardware* hardware = Open(FastCamera(std::string("sensor = bayer\ncolor_mode = ") + c.colorMode + "\n"));
        ASSERT_NE(hardware, nullptr);
        CaptureHarness::PrepareResult prepared;
        ASSERT_TRUE(harness.Prepare(0, 16, 4096, 1, &prepared)) << harness.Error();
        // Gives 65,536 bytes at 8 bits, 81,920 at 10 and 98,304 at 12. All three are multiples of
        // the 4096 alignment, which is why the padded size below equals the plain one.
        const unsigned frameSize = 256 * 256 * c.bits / 8;
        EXPECT_EQ(prepared.frameSize, frameSize);
        EXPECT_EQ(prepared.paddedFrameSize, frameSize);
        ASSERT_TRUE(harness.Start(0));
        ASSERT_TRUE(harness.WaitForDelivered(0, 8));
        ASSERT_TRUE(harness.Stop(0));
        // No frame has been returned yet, so this holds at least the 8 awaited frames and at most
        // the 16 of the pool.
        const std::vector<FRAME_DESC*> held = harness.Held(0);
        ASSERT_GE(held.size(), 8u);

        PATTERN_FORMAT format;
        format.width = 256;
        format.height = 256;
        format.bits = c.bits;
        format.layout = c.bits == 8 ? SampleLayout::Bits8 : SampleLayout::Container16;
        // Samples of 10 and 12 bits start out in 16-bit containers, 131,072 bytes a frame. The
        // expected buffer needs that full size although fewer bytes are compared after packing.
        const unsigned unpackedBytes = 256 * 256 * (c.bits == 8 ? 1 : 2);
        std::vector<uint8_t> expected(unpackedBytes);
        uint64_t previousCameraFrame = 0;
        for (size_t i = 0; i < held.size(); ++i)
        {
            const FRAME_DESC& frame = *held[i];
            // The plugin numbers its deliveries from 0 without gaps. The camera's own image number
            // may skip when an image is lost, so further down it is only required to rise.
            EXPECT_EQ(frame.frameNumber, i);
            EXPECT_EQ(frame.frameSize, frameSize);
            uint64_t cameraFrame = 0;
            // Looks up which camera image was written to this buffer. The pattern depends on that
            // number, so the delivery index would give wrong expected bytes after a lost image.
            ASSERT_EQ(SimUEye_FrameOfBuffer(0, frame.data, &cameraFrame), 1);
            if (i > 0)
            {
                EXPECT_GT(cameraFrame, previousCameraFrame);
            }
            previousCameraFrame = cameraFrame;
            // The whole unpacked pattern is written again for each frame, because the packer
            // overwrote the buffer in place in the previous round.
            FillPattern(format, cameraFrame, expected.data(), expected.size());
            if (c.reference)
                c.reference(expected.data(), unpackedBytes);
            // Only the packed bytes are compared; what in-place packing leaves behind them is not
            // part of the frame.
            ASSERT_EQ(std::memcmp(frame.data, expected.data(), frameSize), 0) << "frame " << i;
        }
        EXPECT_TRUE(harness.Violations(0).empty());
        harness.ReleaseAll(0);
        EXPECT_EQ(Value(0, "locked"), 0.0) << "every release unlocks its buffer in the SDK";
        hardware->FreeBuffers(0);
        hardware->ShutdownDevice(0);
    }
}

TEST_F(UEyeStream, TimestampsAreTheCamerasIn100NanosecondUnits)
{
    CaptureHardware* hardware = Open(Camera("width = 640\nheight = 480\nfps = 50\n"));
    ASSERT_NE(hardware, nullptr);
    // Domain and flags start at 9, so the zeros expected below show that the call really wrote
    // them.
    unsigned domain = 9;
    uint64_t ticks = 0;
    unsigned flags = 9;
    hardware->GetTimeStampInfo(0, &domain, &ticks, &flags);
    EXPECT_EQ(domain, 0u);
    // Ten million ticks a second makes one tick 100 ns.
    EXPECT_EQ(ticks, 10000000u);
    EXPECT_EQ(flags, 0u);

    ASSERT_TRUE(harness.Prepare(0, 16, 512, 1)) << harness.Error();
    ASSERT_TRUE(harness.Start(0));
    ASSERT_TRUE(harness.WaitForDelivered(0, 6));
    ASSERT_TRUE(harness.Stop(0));
    const std::vector<FRAME_DESC*> held = harness.Held(0);
    ASSERT_GE(held.size(), 6u);
    // One image every 20 ms: 200,000 ticks of 100 ns apart, from the camera's clock.
    for (size_t i = 0; i < held.size(); ++i)
    {
        uint64_t cameraFrame = 0;
        ASSERT_EQ(SimUEye_FrameOfBuffer(0, held[i]->data, &cameraFrame), 1);
        EXPECT_EQ(cameraFrame, i) << "no image was lost";
        // The simulated clock reads 10,000,000 ticks at image 0, so image 3 has to carry
        // 10,600,000.
        EXPECT_EQ(held[i]->timestamp, 10000000u + cameraFrame * 200000u);
        if (i > 0)
        {
            EXPECT_EQ(held[i]->timestamp - held[i - 1]->timestamp, 200000u);
        }
    }
    harness.ReleaseAll(0);
    uint64_t frames = 0, lost = 0, other = 0;
    EXPECT_TRUE(hardware->GetCaptureStatistic(0, &frames, &lost, &other));
    // The two counts can be compared exactly because acquisition has stopped and no image arrives
    // between the two reads.
    EXPECT_EQ(frames, uint64_t(Value(0, "images")));
    // The stop follows the sixth delivery, while the pool of 16 still has free buffers, so no
    // image should be without a destination.
    EXPECT_EQ(lost, 0u);
}

TEST_F(UEyeStream, TenBitFramesOfAFullSensor)
{
    // 1280 x 1024 at 10 bits: 1,638,400 bytes a frame in buffers of 2,621,440 bytes.
    CaptureHardware* hardware = Open(Camera("color_mode = mono10\nwidth = 1280\nheight = 1024\nfps = 30\n"));
    ASSERT_NE(hardware, nullptr);
    CaptureHarness::PrepareResult prepared;
    ASSERT_TRUE(harness.Prepare(0, 16, 4096, 1, &prepared)) << harness.Error();
    EXPECT_EQ(prepared.frameSize, 1638400u);
    EXPECT_EQ(prepared.paddedFrameSize, 1638400u);
    const std::vector<std::string> log = ueyetest::CallLogOf(0);
    // Each buffer is registered at 16 bits a pixel although 10-bit frames are reported. The camera
    // writes unpacked samples there before the plugin packs them, so a buffer sized for the packed
    // frame would be overrun.
    EXPECT_EQ(std::count(log.begin(), log.end(), "is_SetAllocatedImageMem(1280, 1024, 16)"), 16);
    ASSERT_TRUE(harness.Start(0));
    ASSERT_TRUE(harness.WaitForDelivered(0, 2));
    ASSERT_TRUE(harness.Stop(0));
    // The wait above ensures at least two frames here, so the loop cannot pass by having nothing
    // to compare.
    for (FRAME_DESC* frame : harness.Held(0))
    {
        uint64_t cameraFrame = 0;
        ASSERT_EQ(SimUEye_FrameOfBuffer(0, frame->data, &cameraFrame), 1);
        PATTERN_FORMAT format;
        format.width = 1280;
        format.height = 1024;
        format.bits = 10;
        format.layout = SampleLayout::Container16;
        std::vector<uint8_t> expected(2621440);
        FillPattern(format, cameraFrame, expected.data(), expected.size());
        BitPackReference_16to10(expected.data(), 2621440);
        EXPECT_EQ(std::memcmp(frame->data, expected.data(), 1638400), 0);
    }
    harness.ReleaseAll(0);
    EXPECT_TRUE(harness.Violations(0).empty());
}

TEST_F(UEyeStream, LostConnectionEndsTheStreamWithAMessage)
{
    CaptureHardware* hardware = Open(FastCamera("lose_connection_after = 5\n"));
    ASSERT_NE(hardware, nullptr);
    // Frames go back as soon as they are delivered, so the pool never runs dry and only the lost
    // connection can end the stream.
    ASSERT_TRUE(harness.Prepare(0, 16, 4096, 1, nullptr, CaptureHarness::RETURN_AT_ONCE));
    ASSERT_TRUE(harness.Start(0));
    ASSERT_TRUE(harness.WaitForDelivered(0, 5));
    // The result of this wait is not used; if the message never comes, the expectation on the next
    // line fails.
    acqtest::Eventually([] { return HarnessLog::Contains("Camera connection lost"); }, std::chrono::seconds(5));
    EXPECT_TRUE(Logged("Camera 1: Camera connection lost (1)", LOG_LEVEL_ERROR));
    // Exact, because the connection is lost after five images: all of them arrive and none follows
    // the message.
    EXPECT_EQ(harness.Delivered(0), 5u);
    // Acquisition has to be stopped and started again; the stop still works.
    EXPECT_TRUE(harness.Stop(0));
    // The stop has to remove the image queue even though the stream had already ended by itself.
    EXPECT_EQ(Value(0, "queue"), 0.0);
    EXPECT_TRUE(harness.Violations(0).empty());
}

TEST_F(UEyeStream, PassingWaitResultsDoNotEndTheStream)
{
    CaptureHardware* hardware = Open(FastCamera());
    ASSERT_NE(hardware, nullptr);
    ASSERT_TRUE(harness.Prepare(0, 16, 4096, 1, nullptr, CaptureHarness::RETURN_AT_ONCE));
    ASSERT_TRUE(harness.Start(0));
    uint64_t delivered = 0;
    // A time-out, a lost answer without a device status and any other failure: the thread waits again.
    for (int result : {IS_TIMED_OUT, IS_CANT_COMMUNICATE, IS_NO_SUCCESS})
    {
        SCOPED_TRACE(result);
        // Two more deliveries show that the stream is running before the next result is injected.
        ASSERT_TRUE(harness.WaitForDelivered(0, delivered + 2));
        ASSERT_EQ(SimUEye_InjectWaitResult(0, result), 1);
        // The baseline is read after the injection and three more deliveries are demanded, so one
        // frame already on its way cannot satisfy the wait.
        delivered = harness.Delivered(0);
        ASSERT_TRUE(harness.WaitForDelivered(0, delivered + 3));
    }
    // IS_CANT_COMMUNICATE was among the injected results, so that code alone must not be taken for
    // a lost connection.
    EXPECT_FALSE(HarnessLog::Contains("Camera connection lost"));
    ASSERT_TRUE(harness.Stop(0));
    EXPECT_TRUE(harness.Violations(0).empty());
}

TEST_F(UEyeStream, FrameWithoutTimestampIsReturnedAtOnce)
{
    CaptureHardware* hardware = Open(FastCamera());
    ASSERT_NE(hardware, nullptr);
    // The suffix *1 makes a single call fail. Set before the start, it hits the first image of the
    // stream.
    ASSERT_EQ(SimUEye_SetFailure(0, "GetImageInfo*1", 1), 1);
    ASSERT_TRUE(harness.Prepare(0, 16, 4096, 1));
    ASSERT_TRUE(harness.Start(0));
    ASSERT_TRUE(harness.WaitForDelivered(0, 4));
    ASSERT_TRUE(harness.Stop(0));
    EXPECT_TRUE(Logged("Camera 1: Failed to get timestamp from the camera (-1)", LOG_LEVEL_ERROR));
    const std::vector<FRAME_DESC*> held = harness.Held(0);
    ASSERT_GE(held.size(), 4u);
    // The image without a timestamp was not delivered, and its buffer is not locked.
    EXPECT_EQ(Value(0, "locked"), double(held.size()));
    for (size_t i = 0; i < held.size(); ++i)
        EXPECT_EQ(held[i]->frameNumber, i);
    uint64_t first = 0;
    ASSERT_EQ(SimUEye_FrameOfBuffer(0, held[0]->data, &first), 1);
    EXPECT_GE(first, 1u) << "the camera's first image was the one dropped";
    harness.ReleaseAll(0);
    EXPECT_EQ(Value(0, "locked"), 0.0);
}

TEST_F(UEyeStream, BuffersInUseAreCountedLost)
{
    CaptureHardware* hardware = Open(FastCamera());
    ASSERT_NE(hardware, nullptr);
    ASSERT_TRUE(harness.Prepare(0, 16, 4096, 1));
    ASSERT_TRUE(harness.Start(0));
    ASSERT_TRUE(harness.WaitForDelivered(0, 16));
    // Every buffer is held: the camera's next images find none free.
    ASSERT_TRUE(WaitForValue("images", 20));
    uint64_t frames = 0, lost = 0, other = 0;
    EXPECT_TRUE(hardware->GetCaptureStatistic(0, &frames, &lost, &other));
    EXPECT_GE(lost, 1u);
    EXPECT_GE(frames, 20u);
    // Delivery has to stand still at the pool size while nothing is released.
    EXPECT_EQ(harness.Delivered(0), 16u);
    // Released buffers are filled again.
    harness.ReleaseAll(0);
    // The total is counted from the start, so 20 needs four more frames than the pool holds, and
    // these can only come from released buffers.
    ASSERT_TRUE(harness.WaitForDelivered(0, 20));
    ASSERT_TRUE(harness.Stop(0));
    // Returns the frames delivered since the first release.
    harness.ReleaseAll(0);
    EXPECT_TRUE(harness.Violations(0).empty());
}

TEST_F(UEyeStream, ReleaseTheSdkRefusesIsLogged)
{
    CaptureHardware* hardware = Open(FastCamera());
    ASSERT_NE(hardware, nullptr);
    ASSERT_TRUE(harness.Prepare(0, 16, 4096, 1));
    ASSERT_TRUE(harness.Start(0));
    ASSERT_TRUE(harness.WaitForDelivered(0, 2));
    ASSERT_TRUE(harness.Stop(0));
    // Set after the stop, so that the one refused unlock belongs to the release below.
    ASSERT_EQ(SimUEye_SetFailure(0, "UnlockSeqBuf*1", 1), 1);
    harness.ReleaseAll(0);
    EXPECT_TRUE(Logged("Camera 1: Failed to release capture buffer (-1)", LOG_LEVEL_ERROR));
}

TEST_F(UEyeStream, AcquisitionStartFailuresLeaveNothingRunning)
{
    struct StartFailure
    {
        const char* failure;
        const char* message;
    };
    // These forms carry no count, so each failure lasts until it is cleared at the end of its
    // round. Left set, it would also break the rounds after it.
    const StartFailure cases[] = {
        {"AddToSequence", "Camera 1: Failed to add buffer to image sequence (-1)"},
        {"InitImageQueue", "Camera 1: Failed to create image queue (-1)"},
        {"CaptureVideo", "Camera 1: Failed to enable acquisition state (-1)"},
    };
    CaptureHardware* hardware = Open(FastCamera());
    ASSERT_NE(hardware, nullptr);
    ASSERT_TRUE(harness.Prepare(0, 16, 4096, 1, nullptr, CaptureHarness::RETURN_AT_ONCE));
    for (const StartFailure& c : cases)
    {
        SCOPED_TRACE(c.failure);
        ASSERT_EQ(SimUEye_SetFailure(0, c.failure, 1), 1);
        EXPECT_FALSE(hardware->SetAcquisitionState(0, true));
        EXPECT_TRUE(Logged(c.message, LOG_LEVEL_ERROR));
        // A failed start has to undo the steps it had already taken: no image queue may remain and
        // the camera may not be capturing.
        EXPECT_EQ(Value(0, "queue"), 0.0);
        EXPECT_EQ(Value(0, "capturing"), 0.0);
        ASSERT_EQ(SimUEye_SetFailure(0, c.failure, 0), 1);
    }
    // Nothing was left behind: acquisition starts, and a second start is refused.
    ASSERT_TRUE(harness.Start(0));
    // The refused second start must not disturb the running stream, which the wait on the next
    // line confirms.
    EXPECT_FALSE(hardware->SetAcquisitionState(0, true));
    ASSERT_TRUE(harness.WaitForDelivered(0, 3));
    // Failures of the stop are logged; the stop still ends delivery.
    ASSERT_EQ(SimUEye_SetFailure(0, "StopLiveVideo*1", 1), 1);
    EXPECT_TRUE(harness.Stop(0));
    EXPECT_TRUE(Logged("Camera 1: Can't disable acquisition state (-1)", LOG_LEVEL_ERROR));
    ASSERT_TRUE(harness.Start(0));
    // The target is relative to the current count, so deliveries of the first run cannot satisfy
    // it.
    ASSERT_TRUE(harness.WaitForDelivered(0, harness.Delivered(0) + 2));
    ASSERT_EQ(SimUEye_SetFailure(0, "ExitImageQueue*1", 1), 1);
    EXPECT_TRUE(harness.Stop(0));
    EXPECT_TRUE(Logged("Camera 1: Failed to delete image queue (-1)", LOG_LEVEL_ERROR));
    EXPECT_TRUE(harness.Violations(0).empty());
}

TEST_F(UEyeStream, BufferRegistrationAndAlignment)
{
    CaptureHardware* hardware = Open(Camera("width = 320\nheight = 256\ncolor_mode = mono12\n"));
    ASSERT_NE(hardware, nullptr);
    // Only the first registration fails, yet the whole allocation has to be refused and no buffer
    // may stay registered.
    ASSERT_EQ(SimUEye_SetFailure(0, "SetAllocatedImageMem*1", 1), 1);
    unsigned count = 16, alignment = 4096;
    EXPECT_FALSE(hardware->AllocateBuffers(0, &count, &alignment));
    EXPECT_TRUE(Logged("Camera 1: Failed to register capture buffer (-1)", LOG_LEVEL_ERROR));
    EXPECT_EQ(Value(0, "registered"), 0.0);

    // An alignment that is not a power of two is refused; 0 counts as 1.
    count = 16;
    // Both arguments are set again because AllocateBuffers receives their addresses and may have
    // changed them in the failed call.
    alignment = 3000;
    EXPECT_FALSE(hardware->AllocateBuffers(0, &count, &alignment));
    EXPECT_TRUE(Logged("Camera 1: Invalid buffer alignment (3000)", LOG_LEVEL_ERROR));
    CaptureHarness::PrepareResult prepared;
    ASSERT_TRUE(harness.Prepare(0, 16, 0, 1, &prepared)) << harness.Error();
    EXPECT_EQ(prepared.frameSize, 320u * 256u * 12u / 8u);
    EXPECT_EQ(prepared.paddedFrameSize, prepared.frameSize);
    // The pool has to go before the next Prepare, since allocating over an existing pool is
    // refused.
    hardware->FreeBuffers(0);

    // Frames of 320 x 256 x 12 bits (122,880 bytes) are 122,880 apart at 4,096 but 131,072 at 65,536.
    ASSERT_TRUE(harness.Prepare(0, 16, 65536, 1, &prepared)) << harness.Error();
    // 122,880 bytes fill 1.875 blocks of 65,536, which is rounded up to two blocks and leaves
    // 8,192 bytes of padding behind each frame.
    EXPECT_EQ(prepared.paddedFrameSize, 131072u);
    ASSERT_TRUE(harness.Start(0));
    ASSERT_TRUE(harness.WaitForDelivered(0, 2));
    ASSERT_TRUE(harness.Stop(0));
    harness.ReleaseAll(0);
    EXPECT_TRUE(harness.Violations(0).empty());
}

}  // namespace
