// The framework end to end: the fake capture-hardware plugin and the fake camera-control plugin driven
// through the plugin harness as the node drives real plugins.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "Copied.h"
#include "PluginHarness.h"

namespace
{

using acqtest::CameraHardwareSetup;
using acqtest::CameraRecordEntry;
using acqtest::CaptureHarness;
using acqtest::HarnessLog;
using acqtest::MakeCameraHardwareConfig;

// Every test starts from a fresh fixture with grab_test loaded and the shared log emptied. A test
// describes its devices in a CameraHardwareSetup, turns that into a configuration, creates the
// hardware from it and takes the cameras as far through detection, initialization, buffer
// preparation, capture and shutdown as it needs. Results are judged by return values, by the lines
// HarnessLog collected and by the frames the harness still holds. Tests that loop over several
// setups must deinitialize and destroy the hardware before they create the next one.
class PluginFakeGrabber : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The log is shared by the whole process, so lines left by an earlier test would satisfy
        // this test's Contains checks.
        HarnessLog::Clear();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // plugin that did not load.
        ASSERT_TRUE(harness.Load("grab_test")) << harness.Error();
    }

    // Stops short of detection, because the tests differ in how many devices they expect. Init is
    // not reached when creation fails, so false covers both failures.
    bool CreateWith(const CameraHardwareSetup& setup)
    {
        config = MakeCameraHardwareConfig(setup);
        return harness.Create(config.get()) && harness.Hardware()->Init();
    }

    void ExpectNoViolations(unsigned idx = 0)
    {
        // Every violation becomes its own non-fatal failure, so one run reports the complete list.
        for (const std::string& violation : harness.Violations(idx))
            ADD_FAILURE() << violation;
    }

    // Declared before the harness and therefore destroyed after it: the hardware is created from a
    // raw pointer to this object. Assigning a new configuration frees the old one, which is why
    // the hardware has to be destroyed first.
    std::unique_ptr<CONFIGURATION__CAPTURE_HARDWARE__CAMERA> config;
    CaptureHarness harness;
};

TEST_F(PluginFakeGrabber, WholeLifecycleDeliversFrames)
{
    CameraHardwareSetup setup;
    config = MakeCameraHardwareConfig(setup);
    // Create is called directly instead of CreateWith, so the test makes no Init call of its own
    // before RunLifecycle.
    ASSERT_TRUE(harness.Create(config.get()));
    EXPECT_TRUE(harness.RunLifecycle(1, 200, 8, 4096, 1)) << harness.Error() << "\n" << HarnessLog::Dump();
    ExpectNoViolations();
    EXPECT_TRUE(HarnessLog::Contains("Loading camctl_test camera plugin", LOG_LEVEL_ALWAYS));
    EXPECT_TRUE(HarnessLog::Contains("Camera 1: Camera plugin - device initialized"));
}

TEST_F(PluginFakeGrabber, DetectionHonoursTheExpectedCount)
{
    struct Case
    {
        // Handed to the fake plugin as its device option.
        unsigned devices;
        unsigned expected;
        unsigned found;
        bool shortfallLogged;
    };
    // Three devices with two expected stop at two; one device with two expected gives one and logs
    // the shortfall; an expected count of zero finds nothing although two devices exist, and is no
    // error.
    for (const Case& c : {Case{3, 2, 2, false}, Case{1, 2, 1, true}, Case{2, 0, 0, false}})
    {
        HarnessLog::Clear();
        CameraHardwareSetup setup;
        setup.deviceOptions = c.devices;
        ASSERT_TRUE(CreateWith(setup));
        EXPECT_EQ(harness.Hardware()->DetectDevices(c.expected), c.found);
        // The text is fixed to the second case, so for the other two this checks that the line is
        // absent.
        EXPECT_EQ(HarnessLog::Contains("1 out of 2 cameras detected.", LOG_LEVEL_ERROR), c.shortfallLogged);
        harness.Hardware()->DeInit();
        harness.Destroy();
    }
}

TEST_F(PluginFakeGrabber, MacAllowListSkipsOtherDevices)
{
    CameraHardwareSetup setup;
    setup.deviceOptions = 3;
    setup.firstId = 5;
    // Both records match all devices by pattern, but only one carries a MAC. That single address
    // is enough to turn away devices with other addresses, even though the record without one
    // matches them too.
    CameraRecordEntry any, listed;
    any.patterns = listed.patterns = "testvendor";  // two records: found by pattern
    listed.mac = 0x020000000002;                    // the second device
    setup.cameras = {any, listed};
    ASSERT_TRUE(CreateWith(setup));
    EXPECT_EQ(harness.Hardware()->DetectDevices(2), 1u);
    EXPECT_EQ(HarnessLog::Count(" - Skipping (MAC)"), 2u);
    // The second device gets number 5, the first ID: the device skipped before it did not use up a
    // number.
    EXPECT_TRUE(HarnessLog::Contains("Camera 5: TestVendor Inc 02:00:00:00:00:02"));
}

TEST_F(PluginFakeGrabber, CameraWithoutItsControlPluginIsNotCreated)
{
    CameraHardwareSetup setup;
    setup.cameras[0].plugin = "camctl_missing";
    ASSERT_TRUE(CreateWith(setup));
    // The device itself is present, but without a control plugin it does not count as detected,
    // and index 0 stays without a camera.
    EXPECT_EQ(harness.Hardware()->DetectDevices(1), 0u);
    EXPECT_TRUE(
        HarnessLog::Contains("Cannot load camera hardware plugin for '" + acqtest::PluginPath("camctl_missing")));
    EXPECT_FALSE(harness.Hardware()->InitializeDevice(0));
}

TEST_F(PluginFakeGrabber, RefusedOrFailingCameraIsShutDown)
{
    // The model name selects how the fake camera fails. Detection still succeeds each time; the
    // failure only shows in InitializeDevice, which must answer false even for the model that
    // throws.
    for (const char* model : {"refuse", "throw", "fail-open"})
    {
        CameraHardwareSetup setup;
        setup.cameras[0].model = model;
        ASSERT_TRUE(CreateWith(setup));
        ASSERT_EQ(harness.Hardware()->DetectDevices(1), 1u);
        EXPECT_FALSE(harness.Hardware()->InitializeDevice(0)) << model;
        // Shut down: no pool can be made, a second shutdown finds nothing to do.
        unsigned count = 4, alignment = 64;
        EXPECT_FALSE(harness.Hardware()->AllocateBuffers(0, &count, &alignment)) << model;
        EXPECT_TRUE(harness.Hardware()->ShutdownDevice(0));
        harness.Hardware()->CloseDevice(0);
        harness.Hardware()->DeInit();
        harness.Destroy();
    }
}

TEST_F(PluginFakeGrabber, ParametersThroughTheCameraControlPlugin)
{
    CameraHardwareSetup setup;
    setup.syncMode = SYNC_EXTERNAL_CAMERA;
    ASSERT_TRUE(CreateWith(setup));
    ASSERT_EQ(harness.Hardware()->DetectDevices(1), 1u);
    ASSERT_TRUE(harness.Hardware()->InitializeDevice(0));
    CaptureHardware* hardware = harness.Hardware();

    std::vector<unsigned> updates;
    // A lambda without captures converts to a plain function pointer, so the vector travels
    // through the context argument. IDs are appended, which keeps those of all calls in order.
    hardware->RegisterParameterUpdateCallback(
        0,
        [](void* context, std::vector<unsigned>* ids) {
            auto* seen = static_cast<std::vector<unsigned>*>(context);
            seen->insert(seen->end(), ids->begin(), ids->end());
        },
        &updates);

    const unsigned width = hardware->GetParameterID(0, SEMANTIC_WIDTH);
    const unsigned height = hardware->GetParameterID(0, SEMANTIC_HEIGHT);
    const unsigned rate = hardware->GetParameterID(0, SEMANTIC_FRAME_RATE);
    ASSERT_NE(width, INVALID_PARAMETER_ID);
    ASSERT_NE(height, INVALID_PARAMETER_ID);
    EXPECT_EQ(hardware->GetParameterID(0, SEMANTIC_LINK_CONFIGURATION), INVALID_PARAMETER_ID);
    EXPECT_EQ(hardware->GetParameterSemantic(0, width), SEMANTIC_WIDTH);
    // An ID outside the parameter list answers SEMANTIC_NONE and leaves an error line, checked
    // next.
    EXPECT_EQ(hardware->GetParameterSemantic(0, 10000), SEMANTIC_NONE);
    EXPECT_TRUE(HarnessLog::Contains("Camera 1: Invalid parameter ID (GetParameterSemantic)", LOG_LEVEL_ERROR));

    DEVICE_PARAMETER__SETTING onlyWidth[] = {{width, LongDouble::FromInt64(128)}};
    EXPECT_FALSE(hardware->SetDeviceParameters(0, onlyWidth, 1));  // the height must follow
    DEVICE_PARAMETER__SETTING size[] = {{width, LongDouble::FromInt64(128)}, {height, LongDouble::FromInt64(32)}};
    EXPECT_TRUE(hardware->SetDeviceParameters(0, size, 2));
    // Each ID exactly once, width first. Had the refused call also reported its width, there would
    // be a third entry.
    EXPECT_EQ(updates, (std::vector<unsigned>{width, height}));
    // 128 x 32 = 4096 bytes, so the fake camera's pixels take one byte each.
    EXPECT_EQ(hardware->GetFrameSize(0), 128u * 32u);

    DEVICE_PARAMETER__SETTING read{width, {}};
    EXPECT_TRUE(hardware->GetDeviceParameter(0, &read));
    // The setting is a packed record with its 64-bit value at offset 4, and EXPECT_EQ takes its
    // arguments by reference, so the value is passed through Copied.
    EXPECT_EQ(Copied(read.value.ll), 128);
    DEVICE_PARAMETER__SETTING rateRead{rate, {}};
    EXPECT_TRUE(hardware->GetDeviceParameter(0, &rateRead));
    EXPECT_EQ(Copied(rateRead.value.d), 0.0);  // dictated by an outside signal
    DEVICE_PARAMETER__SETTING outside{INVALID_PARAMETER_ID, {}};
    EXPECT_FALSE(hardware->GetDeviceParameter(0, &outside));
    DEVICE_PARAMETER__SETTING badSet[] = {{9999, LongDouble(1)}};
    EXPECT_FALSE(hardware->SetDeviceParameters(0, badSet, 1));

    std::vector<DEVICE_PARAMETER_DESC>* parameters = nullptr;
    ASSERT_TRUE(hardware->QueryDeviceParameters(0, &parameters));
    // A parameter ID is also the index of its record in the list.
    EXPECT_STREQ((*parameters)[width].name, "Width");

    // Per-camera operations on an index without a camera answer with their failure values.
    EXPECT_EQ(hardware->GetParameterID(5, SEMANTIC_WIDTH), INVALID_PARAMETER_ID);
    EXPECT_FALSE(hardware->QueryDeviceParameters(5, &parameters));
    EXPECT_EQ(hardware->GetFrameSize(70), 0u);
    // Unlike the calls above, shutdown answers true here: having no camera to shut down counts as
    // success.
    EXPECT_TRUE(hardware->ShutdownDevice(70));
    // Both start out non-zero, so the checks below prove that the call really cleared them.
    void* metadata = &updates;
    unsigned metadataSize = 1;
    hardware->GetMetadata(&metadata, &metadataSize);
    EXPECT_EQ(metadata, nullptr);
    EXPECT_EQ(metadataSize, 0u);
}

TEST_F(PluginFakeGrabber, MaxDmaBuffersRaisesTheRequest)
{
    CameraHardwareSetup setup;
    setup.maxDmaBuffers = 12;
    ASSERT_TRUE(CreateWith(setup));
    ASSERT_EQ(harness.Hardware()->DetectDevices(1), 1u);
    ASSERT_TRUE(harness.Hardware()->InitializeDevice(0));
    CaptureHarness::PrepareResult result;
    ASSERT_TRUE(harness.Prepare(0, 4, 0, 1, &result));
    // Four buffers were requested; the configured 12 wins because it is larger.
    EXPECT_EQ(result.count, 12u);
    EXPECT_EQ(result.alignment, 1u);  // alignment 0 counts as 1
    EXPECT_EQ(result.paddedFrameSize, result.frameSize);
    unsigned count = 4, alignment = 64;
    // A second pool is refused while the first one exists.
    EXPECT_FALSE(harness.Hardware()->AllocateBuffers(0, &count, &alignment));
    EXPECT_TRUE(HarnessLog::Contains("Camera 1: Buffers already allocated", LOG_LEVEL_ERROR));
}

// FA = 4: a hardware buffer is filled again only after the last of its four frames came back, in any
// order. Holding frames back starves the camera; the harness flags any frame delivered while lent.
TEST_F(PluginFakeGrabber, AccumulatedBufferReturnsOnlyAtItsLastRelease)
{
    CameraHardwareSetup setup;
    ASSERT_TRUE(CreateWith(setup));
    ASSERT_EQ(harness.Hardware()->DetectDevices(1), 1u);
    ASSERT_TRUE(harness.Hardware()->InitializeDevice(0));
    CaptureHarness::PrepareResult result;
    ASSERT_TRUE(harness.Prepare(0, 8, 512, 4, &result));
    ASSERT_EQ(result.frameAccumulation, 4u);
    // 8 frames at 4 per hardware buffer make 2 buffers.
    ASSERT_EQ(result.count, 8u);  // two hardware buffers
    // Rounds up to the next multiple of 512: a frame of 4097 bytes would give 4608 / 512 = 9
    // blocks, so 4608 bytes.
    EXPECT_EQ(result.paddedFrameSize, (result.frameSize + 511) / 512 * 512);
    ASSERT_TRUE(harness.Start(0));

    ASSERT_TRUE(harness.WaitForDelivered(0, 8));
    // The steps below rely on delivery order: entries 0 to 3 share the first hardware buffer, 4 to
    // 7 the second.
    std::vector<FRAME_DESC*> first = harness.Held(0);
    ASSERT_EQ(first.size(), 8u);
    // Both buffers are out: nothing more can arrive however long we wait.
    uint64_t statistic[3];
    EXPECT_FALSE(harness.WaitForDelivered(0, 9, 200));
    harness.Hardware()->GetCaptureStatistic(0, &statistic[0], &statistic[1], &statistic[2]);
    EXPECT_EQ(statistic[0], 8u);
    // The second counter must have risen while the camera had no buffer to fill.
    EXPECT_GT(statistic[1], 0u);

    // Three of the first buffer's frames back (in a scrambled order): still nothing new.
    harness.ReleaseInOrder(0, first, {2, 0, 3});
    // Entry 1 is still out, and one missing frame is enough to keep its whole buffer from being
    // filled.
    EXPECT_FALSE(harness.WaitForDelivered(0, 9, 200));
    // The fourth brings exactly one buffer (four frames) back.
    harness.Release(0, first[1]);
    ASSERT_TRUE(harness.WaitForDelivered(0, 12));
    // The refilled buffer raised the total from 8 to 12 and is held again, while the second one is
    // still out, so a thirteenth frame cannot come.
    EXPECT_FALSE(harness.WaitForDelivered(0, 13, 200));
    // The second buffer's frames in reverse order.
    harness.ReleaseInOrder(0, first, {7, 6, 5, 4});
    ASSERT_TRUE(harness.WaitForDelivered(0, 16));

    harness.ReturnAtOnce(0);
    // 200 frames are 25 rounds through the 8-frame pool, so both buffers have to keep coming back.
    ASSERT_TRUE(harness.WaitForDelivered(0, 200));
    EXPECT_TRUE(harness.Stop(0));
    // Frames go back after capture has stopped and before the pool they live in is freed.
    harness.ReleaseAll(0);
    ExpectNoViolations();
    EXPECT_TRUE(harness.Hardware()->FreeBuffers(0));
    EXPECT_TRUE(harness.Hardware()->ShutdownDevice(0));
}

TEST_F(PluginFakeGrabber, CallerFaultsAreLoggedNotFatal)
{
#ifndef NDEBUG
    GTEST_SKIP() << "debug builds break into the debugger on caller faults";
#endif
    CameraHardwareSetup setup;
    ASSERT_TRUE(CreateWith(setup));
    ASSERT_EQ(harness.Hardware()->DetectDevices(1), 1u);
    ASSERT_TRUE(harness.Hardware()->InitializeDevice(0));
    ASSERT_TRUE(harness.Prepare(0, 4, 64, 1));
    ASSERT_TRUE(harness.Start(0));
    ASSERT_TRUE(harness.WaitForDelivered(0, 4));
    EXPECT_TRUE(harness.Stop(0));
    // A copy of the frame pointers, taken before ReleaseAll. The descriptors stay valid afterwards
    // because the pool has not been freed.
    std::vector<FRAME_DESC*> held = harness.Held(0);
    harness.ReleaseAll(0);
    // The same frame again: a release below zero, logged and ignored.
    harness.Hardware()->ReleaseCaptureBuffer(0, held[0]);
    EXPECT_TRUE(HarnessLog::Contains("released more often than delivered", LOG_LEVEL_ERROR));
    // The frame is a real one; only the camera index is wrong.
    harness.Hardware()->ReleaseCaptureBuffer(9, held[0]);
    EXPECT_TRUE(HarnessLog::Contains("Frame released to a camera that does not exist", LOG_LEVEL_ERROR));
    auto destroy =
        reinterpret_cast<DESTROY_CAPTURE_HARDWARE_FN>(harness.Library().Symbol(DESTROY_CAPTURE_HARDWARE_NAME));
    // Calls the exported function directly with null, leaving the harness's own hardware object
    // untouched.
    destroy(nullptr);
    EXPECT_TRUE(HarnessLog::Contains("DestroyCaptureHardware called without an object", LOG_LEVEL_ERROR));
}

}  // namespace
