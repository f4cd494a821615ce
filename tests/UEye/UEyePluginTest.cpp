// libgrab_ueye as the node loads it, through the plugin harness, over the uEye API stand-in and with
// libcamctl_ids as the camera-control plugin.
#include <gtest/gtest.h>

#include <cstring>

#include "Common/bitpack/BitPackReference.h"
#include "PatternGenerator.h"
#include "UEyeTestSupport.h"

namespace
{

using acqtest::CaptureHarness;
using ueyetest::Camera;
using ueyetest::Logged;

// These tests take the plugin through the calls a client makes, from creating it to closing its
// cameras, and read the simulated SDK's values to check that nothing stays open or registered.
class UEyePlugin : public ueyetest::HarnessTest
{
protected:
    // The enumeration entry of `id` with that display name (as a client picks it from the list).
    static unsigned Entry(std::vector<DEVICE_PARAMETER_DESC>& parameters, unsigned id, const char* displayName)
    {
        // Children are ids that index the same parameter list. The first match is returned as an
        // id, which is the value an enumeration parameter is set to.
        for (unsigned child : parameters.at(id).children)
            if (std::strcmp(parameters.at(child).displayName, displayName) == 0)
                return child;
        return INVALID_PARAMETER_ID;
    }
};

TEST_F(UEyePlugin, RunsTheWholeLifeOfACamera)
{
    ASSERT_TRUE(Create(Camera("width = 512\nheight = 256\nfps = 100\n")));
    EXPECT_TRUE(harness.RunLifecycle(1, 10)) << harness.Error();
    EXPECT_TRUE(harness.Violations(0).empty());
    // Once the lifecycle has ended, the camera has to be closed and its buffers unregistered in
    // the SDK as well.
    EXPECT_EQ(ueyetest::Value(0, "open"), 0.0);
    EXPECT_EQ(ueyetest::Value(0, "registered"), 0.0);
}

TEST_F(UEyePlugin, OnlyCameraEntriesGetAnObject)
{
    // A sensor entry names the same plugin but has the wrong device type, so creation has to fail.
    auto sensorEntry = acqtest::MakeCaptureHardwareConfig("USB", "grab_ueye", 1, 1, CAPTURE_DEVICE_TYPE__SENSOR);
    EXPECT_FALSE(harness.Create(sensorEntry.get()));
    // An empty scenario lists no camera. Creation and Init still succeed, and only detection
    // reports zero devices.
    EXPECT_TRUE(Create(""));
    EXPECT_TRUE(harness.Hardware()->Init());
    EXPECT_EQ(harness.Hardware()->DetectDevices(1), 0u) << "no uEye camera on this machine";
    // Trigger callbacks are refused, while setting the clock state reports success; neither needs
    // a camera.
    EXPECT_FALSE(harness.Hardware()->RegisterTriggerCallback(nullptr, nullptr));
    EXPECT_TRUE(harness.Hardware()->SetClockState(true));
    // Pointer and size start with non-zero values, so the null and zero expected below prove that
    // the call overwrote them.
    void* metadata = &metadata;
    unsigned size = 7;
    harness.Hardware()->GetMetadata(&metadata, &size);
    EXPECT_EQ(metadata, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(UEyePlugin, TwoCamerasStreamAtOnce)
{
    // The cameras differ in width, rate and bit depth, with frames of 98,304 and 102,400 bytes, so
    // a mix-up of their settings would not go unnoticed.
    ASSERT_TRUE(Create(Camera("width = 256\nheight = 256\nfps = 300\ncolor_mode = mono12\n") +
                       Camera("width = 320\nheight = 256\nfps = 250\nsensor = bayer\ncolor_mode = raw10\n")));
    CaptureHardware* hardware = harness.Hardware();
    ASSERT_TRUE(hardware->Init());
    ASSERT_EQ(hardware->DetectDevices(2), 2u);
    for (unsigned idx = 0; idx < 2; ++idx)
    {
        ASSERT_TRUE(hardware->InitializeDevice(idx));
        // Each camera has to deliver 40 frames from a pool of 16, which works only when frames are
        // returned at once.
        ASSERT_TRUE(harness.Prepare(idx, 16, 4096, 1, nullptr, CaptureHarness::RETURN_AT_ONCE));
    }
    // Both cameras are prepared before either is started, so that their streams overlap.
    for (unsigned idx = 0; idx < 2; ++idx)
        ASSERT_TRUE(harness.Start(idx));
    // An expectation, not an assertion, so that both cameras are still stopped and closed below if
    // one delivers too little.
    for (unsigned idx = 0; idx < 2; ++idx)
        EXPECT_TRUE(harness.WaitForDelivered(idx, 40));
    for (unsigned idx = 0; idx < 2; ++idx)
    {
        EXPECT_TRUE(harness.Stop(idx));
        EXPECT_TRUE(hardware->FreeBuffers(idx));
        EXPECT_TRUE(hardware->ShutdownDevice(idx));
        hardware->CloseDevice(idx);
        EXPECT_TRUE(harness.Violations(idx).empty());
    }
}

// What a recording of one USB Bayer camera asks of the plugin: the GigE camera beside it is skipped,
// the client chooses colour at 10 bits and 50 frames a second, and one second of frames arrives
// packed, with the camera's timestamps.
TEST_F(UEyePlugin, ColorTenBitRecordingOfAUsbBayerCamera)
{
    // Detection stops at the expected count: the GigE camera is listed only when it comes first.
    ASSERT_TRUE(
        Create(Camera("interface = gige\nfull_model = GV-5280CP-C\n") +
               Camera("sensor = bayer\nbayer_start = 0\nfull_model = UI-3080CP-C-HQ\nwidth = 640\nheight = 480\n")));
    CaptureHardware* hardware = harness.Hardware();
    ASSERT_TRUE(hardware->Init());
    ASSERT_EQ(hardware->DetectDevices(1), 1u);
    EXPECT_TRUE(Logged("Connection 1 - Camera 0: GV-5280CP-C  - Skipping", LOG_LEVEL_ALWAYS));
    EXPECT_TRUE(Logged("Connection 2 - Camera 1: UI-3080CP-C-HQ ", LOG_LEVEL_ALWAYS));
    // The plugin numbers only the cameras it accepted, so the USB camera is its device 0 although
    // it stands second in the scenario.
    ASSERT_TRUE(hardware->InitializeDevice(0));

    std::vector<DEVICE_PARAMETER_DESC>* parameters = nullptr;
    ASSERT_TRUE(hardware->QueryDeviceParameters(0, &parameters));
    // Parameters are looked up by meaning, because their ids are not fixed numbers a client could
    // rely on.
    const unsigned family = hardware->GetParameterID(0, SEMANTIC_PIXEL_FORMAT);
    const unsigned size = hardware->GetParameterID(0, SEMANTIC_COMPONENT_SIZE);
    // Both settings go in with one call, and each value is the id of the chosen entry, not the
    // number of bits.
    DEVICE_PARAMETER__SETTING format[2] = {{family, LongDouble::FromInt64(Entry(*parameters, family, "Color"))},
                                           {size, LongDouble::FromInt64(Entry(*parameters, size, "10 bits"))}};
    ASSERT_TRUE(hardware->SetDeviceParameters(0, format, 2));
    DEVICE_PARAMETER__SETTING timing[2] = {{hardware->GetParameterID(0, SEMANTIC_FRAME_RATE), LongDouble(50.0)},
                                           {hardware->GetParameterID(0, SEMANTIC_EXPOSURE), LongDouble(10000.0)}};
    ASSERT_TRUE(hardware->SetDeviceParameters(0, timing, 2));
    const unsigned pixelFormat = hardware->GetParameterID(0, SEMANTIC_HW_PIXEL_FORMAT);
    // The value of the pixel format is itself the id of an entry, hence the two lookups. It was
    // never set directly: it follows from the colour family, the component size and the sensor's
    // Bayer order.
    const DEVICE_PARAMETER_DESC& chosen = parameters->at(parameters->at(pixelFormat).value.AsInt64());
    EXPECT_STREQ(chosen.name, "BayerRG10");
    DEVICE_PARAMETER__SETTING pixelSize{hardware->GetParameterID(0, SEMANTIC_PIXEL_SIZE), LongDouble()};
    ASSERT_TRUE(hardware->GetDeviceParameter(0, &pixelSize));
    EXPECT_EQ(pixelSize.value.AsInt64(), 10);

    CaptureHarness::PrepareResult prepared;
    // The frames are held until the end of the test, so the pool has to be larger than the 50
    // awaited.
    ASSERT_TRUE(harness.Prepare(0, 64, 4096, 1, &prepared)) << harness.Error();
    // 384,000 bytes, which is not a multiple of 4096, so this unpadded size is the one used for
    // the comparison below.
    EXPECT_EQ(prepared.frameSize, 640u * 480u * 10u / 8u);
    ASSERT_TRUE(harness.Start(0));
    // Bounded generously: sanitizer builds fill and pack frames many times slower than the camera.
    ASSERT_TRUE(harness.WaitForDelivered(0, 50, 60000));
    ASSERT_TRUE(harness.Stop(0));
    const std::vector<FRAME_DESC*> held = harness.Held(0);
    ASSERT_GE(held.size(), 50u);

    PATTERN_FORMAT layout;
    layout.width = 640;
    layout.height = 480;
    layout.bits = 10;
    layout.layout = SampleLayout::Container16;
    std::vector<uint8_t> expected(640 * 480 * 2);
    for (size_t i = 0; i < held.size(); ++i)
    {
        uint64_t cameraFrame = 0;
        // The simulation counts cameras by their place in the scenario, including the skipped one,
        // so the plugin's device 0 is camera 1 here.
        ASSERT_EQ(SimUEye_FrameOfBuffer(1, held[i]->data, &cameraFrame), 1);
        FillPattern(layout, cameraFrame, expected.data(), expected.size());
        BitPackReference_16to10(expected.data(), static_cast<unsigned>(expected.size()));
        ASSERT_EQ(std::memcmp(held[i]->data, expected.data(), prepared.frameSize), 0) << "frame " << i;
        EXPECT_EQ(held[i]->frameNumber, i);
        if (i > 0)
        {
            // 200,000 ticks are 20 ms, so the 50 images a second chosen through the parameters
            // took effect in the camera and no image was lost in between.
            EXPECT_EQ(held[i]->timestamp - held[i - 1]->timestamp, 200000u);
        }
    }
    harness.ReleaseAll(0);
    EXPECT_TRUE(harness.Violations(0).empty());
    EXPECT_TRUE(hardware->FreeBuffers(0));
    EXPECT_TRUE(hardware->ShutdownDevice(0));
}

}  // namespace
