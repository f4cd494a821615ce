// The test capture plugin with a feature-table camera and libcamctl_generic, driven through the plugin
// harness as the node drives a capture plugin: the parameter list, image size, pixel format and the
// frames that follow them.
#include <filesystem>
#include <fstream>

#include "CameraFixture.h"
#include "Common/PicturePattern.h"
#include "Eventually.h"
#include "TestSupport.h"

namespace
{

using acqtest::CameraHardwareSetup;
using acqtest::CaptureHarness;
using acqtest::HarnessLog;
using acqtest::MakeCameraHardwareConfig;

// Drives a camera whose features come from a text table in a temporary program data directory, and
// checks the parameters, frame sizes and frames that the capture hardware gives back. A test
// writes the table, calls Open to load the plugin and detect the camera, then InitializeDevice,
// where a bad make or table is refused. Capture runs through Prepare, Start and Stop on the
// harness, and CheckAndClose ends it once the camera has stopped. The tests share no state,
// because each gets its own directory, configuration and harness.
class FeatureTableGrab : public ::testing::Test
{
protected:
    // The file is named after the make. The stream is a temporary, so the text is flushed and
    // closed when the statement ends, before a camera can read it.
    void WriteTable(const std::string& make, const std::string& text)
    {
        const std::filesystem::path directory = programData.configDir() / "TestCameras";
        std::filesystem::create_directories(directory);
        std::ofstream(directory / (make + ".features")) << text;
    }

    // Stops short of InitializeDevice, so that a test can expect that call to succeed or to fail.
    // The log is cleared first, so later searches see messages of this run alone.
    bool Open(const std::string& model, const std::string& plugin = "camctl_generic")
    {
        HarnessLog::Clear();
        if (!harness.Load("grab_test"))
            return false;
        CameraHardwareSetup setup;
        setup.cameras[0].model = model;
        setup.cameras[0].plugin = plugin;
        config = MakeCameraHardwareConfig(setup);
        // The chain stops at the first step that fails, so detection runs only on created and
        // initialised hardware, and it must find exactly the one camera.
        return harness.Create(config.get()) && harness.Hardware()->Init() && harness.Hardware()->DetectDevices(1) == 1;
    }

    // After the camera stopped: no breach of the frame rules, and the camera closed step by step.
    void CheckAndClose()
    {
        CaptureHardware* hardware = harness.Hardware();
        // Violations are added as failures without leaving the function, and the steps below use
        // EXPECT, so the device is still closed after a failed check.
        for (const std::string& violation : harness.Violations(0))
            ADD_FAILURE() << violation;
        EXPECT_TRUE(hardware->FreeBuffers(0));
        EXPECT_TRUE(hardware->ShutdownDevice(0));
        hardware->CloseDevice(0);
        hardware->DeInit();
    }

    // The index in the vector is the parameter ID. Enumeration entries sit in the same vector, so
    // they are skipped; otherwise an entry could be taken for a feature of the same name.
    unsigned Find(std::vector<DEVICE_PARAMETER_DESC>& records, const char* name)
    {
        for (size_t id = 0; id < records.size(); ++id)
            if (records[id].kind != DPK_ENTRY && std::strcmp(records[id].name, name) == 0)
                return static_cast<unsigned>(id);
        return INVALID_PARAMETER_ID;
    }

    // Looks only among the parent's children, since entries of different enumerations may share a
    // name. Using at() makes a parent beyond the vector throw instead of reading outside it.
    unsigned Entry(std::vector<DEVICE_PARAMETER_DESC>& records, unsigned parent, const char* name)
    {
        for (unsigned child : records.at(parent).children)
            if (std::strcmp(records[child].name, name) == 0 || std::strcmp(records[child].displayName, name) == 0)
                return child;
        return INVALID_PARAMETER_ID;
    }

    // Members are destroyed in reverse order: the harness goes first, then the configuration it
    // was given as a raw pointer, and last the directory with the table.
    acqtest::TempProgramData programData;
    std::unique_ptr<CONFIGURATION__CAPTURE_HARDWARE__CAMERA> config;
    CaptureHarness harness;
};

TEST_F(FeatureTableGrab, GenericCameraSizesFramesByItsFeatures)
{
    // The file name has an underscore where the model opened next, "Generic camera", has a space.
    WriteTable("Generic_camera", camtest::MonoTable("coupling bandwidth=2000000000\n"));
    ASSERT_TRUE(Open("Generic camera")) << harness.Error() << HarnessLog::Dump();
    CaptureHardware* hardware = harness.Hardware();
    ASSERT_TRUE(hardware->InitializeDevice(0)) << HarnessLog::Dump();
    EXPECT_TRUE(HarnessLog::Contains("Loading camctl_generic camera plugin"));

    std::vector<DEVICE_PARAMETER_DESC>* records = nullptr;
    ASSERT_TRUE(hardware->QueryDeviceParameters(0, &records));
    const unsigned family = Find(*records, "_PIXEL_FORMAT_");
    const unsigned size = Find(*records, "_COMPONENT_SIZE_");
    ASSERT_NE(family, INVALID_PARAMETER_ID);
    ASSERT_NE(size, INVALID_PARAMETER_ID);
    EXPECT_TRUE((*records)[family].flags.Any(DPF_HIDDEN));
    EXPECT_FALSE((*records)[size].flags.Any(DPF_HIDDEN));
    EXPECT_NE(Entry(*records, size, "8 bits"), INVALID_PARAMETER_ID);
    EXPECT_NE(Entry(*records, size, "12 bits"), INVALID_PARAMETER_ID);
    EXPECT_EQ(hardware->GetParameterID(0, SEMANTIC_WIDTH), Find(*records, "Width"));

    // The array is both input and output: the requested width of 1000 comes back as 1008, the
    // value in force. At 8 bits a pixel the frame is then 1008 x 600 = 604800 bytes.
    DEVICE_PARAMETER__SETTING image[2] = {{hardware->GetParameterID(0, SEMANTIC_WIDTH), LongDouble::FromInt64(1000)},
                                          {hardware->GetParameterID(0, SEMANTIC_HEIGHT), LongDouble::FromInt64(600)}};
    ASSERT_TRUE(hardware->SetDeviceParameters(0, image, 2)) << HarnessLog::Dump();
    EXPECT_EQ(image[0].value.AsInt64(), 1008);
    EXPECT_EQ(hardware->GetFrameSize(0), 1008u * 600u);

    // An enumeration is set by the record ID of an entry, not by the entry's own value. Twelve
    // packed bits turn 604800 bytes into 907200.
    DEVICE_PARAMETER__SETTING format[2] = {{family, LongDouble::FromInt64(Entry(*records, family, "Mono"))},
                                           {size, LongDouble::FromInt64(Entry(*records, size, "12 bits"))}};
    ASSERT_TRUE(hardware->SetDeviceParameters(0, format, 2)) << HarnessLog::Dump();
    EXPECT_EQ(hardware->GetFrameSize(0), 1008u * 600u * 3 / 2);  // packed 12 bits

    CaptureHarness::PrepareResult prepared;
    // Buffers go back as soon as they are delivered, so 8 of them are enough for the 20 frames
    // awaited below.
    ASSERT_TRUE(harness.Prepare(0, 8, 4096, 1, &prepared, CaptureHarness::RETURN_AT_ONCE));
    EXPECT_EQ(prepared.frameSize, 1008u * 600u * 3 / 2);
    ASSERT_TRUE(harness.Start(0));
    EXPECT_TRUE(harness.WaitForDelivered(0, 20)) << HarnessLog::Dump();
    ASSERT_TRUE(harness.Stop(0));
    CheckAndClose();
}

// The "steady" camera (benchmarks) goes on on its clock while the test holds every buffer: each frame
// that found none is counted lost and its number left out, so every number up to the last is either
// delivered or lost. Its frames hold the processing benchmark's picture content after their number.
TEST_F(FeatureTableGrab, SteadyCameraLosesTheFramesNoBufferWasFreeForAndHoldsThePictureContent)
{
    // These must agree with the table text below, whose PayloadSize of 3072 is 64 x 48 and is not
    // computed, as the table has no coupling.
    constexpr unsigned kWidth = 64, kHeight = 48, kBuffers = 4;
    WriteTable("steady", "category Root\n"
                         "string DeviceVendorName category=Root access=RO value=\"TestVendor Inc\"\n"
                         "int Width category=Root access=RO value=64\n"
                         "int Height category=Root access=RO value=48\n"
                         "int PayloadSize category=Root access=RO value=3072\n"
                         "int _PIXEL_FORMAT_ category=Root access=RO value=1\n"
                         "int _PIXEL_SIZE_ category=Root access=RO value=8\n"
                         "int _COMPONENT_SIZE_ category=Root access=RO value=8\n"
                         "float AcquisitionFrameRate category=Root value=500 min=1 max=1000\n"
                         "float ExposureTime category=Root value=100 min=1 max=1000\n");
    ASSERT_TRUE(Open("steady", "camctl_test")) << harness.Error() << HarnessLog::Dump();
    CaptureHardware* hardware = harness.Hardware();
    ASSERT_TRUE(hardware->InitializeDevice(0)) << HarnessLog::Dump();
    CaptureHarness::PrepareResult prepared;
    ASSERT_TRUE(harness.Prepare(0, kBuffers, 4096, 1, &prepared));
    ASSERT_EQ(prepared.frameSize, kWidth * kHeight);
    ASSERT_TRUE(harness.Start(0));
    // With all four buffers delivered and held, the camera has none left to fill, so the frames
    // that follow can only be lost.
    ASSERT_TRUE(harness.WaitForDelivered(0, kBuffers)) << HarnessLog::Dump();
    uint64_t frames = 0, lost = 0, other = 0;
    // At 500 frames per second ten losses take about 20 ms; the ten seconds are only the limit for
    // a slow machine.
    ASSERT_TRUE(acqtest::Eventually(
        [&] {
            hardware->GetCaptureStatistic(0, &frames, &lost, &other);
            return lost >= 10;
        },
        std::chrono::milliseconds(10000)))
        << "lost " << lost;
    std::vector<FRAME_DESC*> held = harness.Held(0);
    ASSERT_EQ(held.size(), kBuffers);
    for (FRAME_DESC* frame : held)
    {
        SCOPED_TRACE(frame->frameNumber);
        // The first four frames take the four buffers, so their numbers are 0 to 3; a higher one
        // would mean a loss while buffers were still free.
        EXPECT_LT(frame->frameNumber, kBuffers);
        std::vector<uint8_t> expected(frame->frameSize);
        // The pattern starts at the frame's offset in a continuous stream, for example 2 x 3072 =
        // 6144 for frame 2. The comparison skips the first 8 bytes, where the frame number
        // overwrites the pattern.
        PicturePattern(frame->frameNumber * frame->frameSize).Fill(expected.data(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin() + 8, expected.end(), frame->data + 8))
            << "the pattern after the number";
    }
    // The mode changes before the held buffers are released. In the other order, new frames could
    // be held again and delivery could stall at 8, short of the 9 awaited.
    harness.ReturnAtOnce(0);
    harness.ReleaseAll(0);
    ASSERT_TRUE(harness.WaitForDelivered(0, kBuffers + 5)) << HarnessLog::Dump();
    ASSERT_TRUE(harness.Stop(0));
    // Read again after the stop, so that the counts belong to the same finished run as the
    // harness's own.
    hardware->GetCaptureStatistic(0, &frames, &lost, &other);
    EXPECT_EQ(frames, harness.Delivered(0));
    EXPECT_GE(lost, 10u);
    // Numbers start at 0, so the last one plus one is the count of numbers used: 9 delivered and
    // 12 lost would end at number 20.
    EXPECT_EQ(harness.LastFrameNumber(0) + 1, frames + lost) << "every number is delivered or lost";
    CheckAndClose();
}

TEST_F(FeatureTableGrab, MakesThatCannotNameAFileAreRefused)
{
    // Path separators, a semicolon and a tab are refused, while a plain space is accepted, as
    // "Generic camera" shows. Open still succeeds for these makes; the refusal comes from
    // InitializeDevice.
    for (const char* make : {"../Generic camera", "a/b", "semi;colon", "tab\tname"})
    {
        SCOPED_TRACE(make);
        ASSERT_TRUE(Open(make)) << harness.Error();
        EXPECT_FALSE(harness.Hardware()->InitializeDevice(0));
        EXPECT_TRUE(HarnessLog::Contains(std::string("Camera 1: Make '") + make + "' cannot name a feature table",
                                         LOG_LEVEL_ERROR))
            << HarnessLog::Dump();
        // The device was never initialised, so there is nothing to shut down or close. Destroying
        // the hardware lets the next make start with a fresh Open.
        harness.Hardware()->DeInit();
        harness.Destroy();
    }
}

TEST_F(FeatureTableGrab, BrokenTableIsReportedAndRefused)
{
    // The bad value is on the second line of the file. The log must hold both the general message
    // and the parser's own text with that position.
    WriteTable("Broken", "category Root\nint Width value=abc\n");
    ASSERT_TRUE(Open("Broken")) << harness.Error();
    EXPECT_FALSE(harness.Hardware()->InitializeDevice(0));
    EXPECT_TRUE(HarnessLog::Contains("Cannot read feature table", LOG_LEVEL_ERROR)) << HarnessLog::Dump();
    EXPECT_TRUE(HarnessLog::Contains("line 2: bad value 'abc' for 'value'", LOG_LEVEL_ERROR));
}

}  // namespace
