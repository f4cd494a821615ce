// The frame-rate maximum follows the image size both ways, through the capture plugins as the node
// drives them: a feature-table camera of libgrab_test and a camera of the GenTL producer stand-in
// opened by libgrab_genicam, each with the generic and the Basler camera-control plugins. Full size,
// small, full size, small: the listed maximum is what the camera reaches at each size, the rate is
// lowered to it but never raised by itself, and a camera that reports no new maximum keeps the one
// it had.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FeatureTables.h"
#include "GenICamHarness.h"
#include "PluginHarness.h"
#include "TestSupport.h"

namespace
{

using acqtest::HarnessLog;

constexpr double TABLE_MAX_RATE = 1000;  // the AcquisitionFrameRate range of the camera's table
constexpr double START_RATE = 300;

// Mono8 with a 2048 x 1536 sensor on a link of 314.5728 MB/s: 100 fps at full size, 400 fps at
// 1024 x 768. `limit` is the coupling's limit: "rate" (the AcquisitionFrameRate range follows the
// size) or "resulting" (only ResultingFrameRate shows the bound, the range stays the table's).
std::string Camera(const std::string& limit)
{
    return camtest::WithLine(camtest::MonoTable("coupling bandwidth=314572800 limit=" + limit + "\n"),
                             "value=100 min=1 max=400", "value=100 min=1 max=1000");
}

struct CameraCase
{
    const char* plugin;
    const char* limit;
    bool followsSize;  // the camera's own maximum (its report or the make's detection) reaches the record
};

const CameraCase kCameras[] = {
    {"camctl_generic", "rate", true},
    // The frame-rate range never changes: no report, the known maximum stays.
    {"camctl_generic", "resulting", false},
    // The make measures the maximum through ResultingFrameRate, whichever feature shows the bound.
    {"camctl_basler", "rate", true},
    {"camctl_basler", "resulting", true},
};

struct Step
{
    int64_t width;
    int64_t height;
    double request;     // a frame rate asked for after the resize; 0: none
    double sizeMax;     // what the camera reaches at this size
    double value;       // the record's rate when the maximum follows the size
    double fixedValue;  // ... when it does not
};

const Step kSteps[] = {
    {2048, 1536, 0, 100, 100, START_RATE},
    {1024, 768, 350, 400, 350, 350},
    {2048, 1536, 0, 100, 100, 350},
    {1024, 768, 0, 400, 100, 350},
};

DEVICE_PARAMETER__SETTING Setting(unsigned id, LongDouble value)
{
    return DEVICE_PARAMETER__SETTING{id, value};
}

bool SetRate(CaptureHardware* hardware, double fps)
{
    DEVICE_PARAMETER__SETTING settings[2] = {
        Setting(hardware->GetParameterID(0, SEMANTIC_FRAME_RATE), LongDouble(fps)),
        Setting(hardware->GetParameterID(0, SEMANTIC_EXPOSURE), LongDouble(1000.0))};
    return hardware->SetDeviceParameters(0, settings, 2);
}

// The steps on camera 0 of an initialised plugin object.
void RunSteps(CaptureHardware* hardware, const CameraCase& camera)
{
    std::vector<DEVICE_PARAMETER_DESC>* records = nullptr;
    ASSERT_TRUE(hardware->QueryDeviceParameters(0, &records) && records);
    const unsigned rate = hardware->GetParameterID(0, SEMANTIC_FRAME_RATE);
    ASSERT_LT(rate, records->size());
    ASSERT_TRUE(SetRate(hardware, START_RATE)) << HarnessLog::Dump();
    ASSERT_DOUBLE_EQ((*records)[rate].value.AsDouble(), START_RATE);
    for (const Step& step : kSteps)
    {
        SCOPED_TRACE(std::to_string(step.width) + " x " + std::to_string(step.height));
        DEVICE_PARAMETER__SETTING size[2] = {
            Setting(hardware->GetParameterID(0, SEMANTIC_WIDTH), LongDouble::FromInt64(step.width)),
            Setting(hardware->GetParameterID(0, SEMANTIC_HEIGHT), LongDouble::FromInt64(step.height))};
        ASSERT_TRUE(hardware->SetDeviceParameters(0, size, 2)) << HarnessLog::Dump();
        const double expectedMax = camera.followsSize ? step.sizeMax : TABLE_MAX_RATE;
        if (step.request > 0)
        {
            ASSERT_TRUE(SetRate(hardware, step.request)) << HarnessLog::Dump();
        }
        const DEVICE_PARAMETER_DESC& record = (*records)[rate];
        EXPECT_DOUBLE_EQ(record.max.AsDouble(), expectedMax);
        EXPECT_DOUBLE_EQ(record.value.AsDouble(), camera.followsSize ? step.value : step.fixedValue);
        EXPECT_LE(record.value.AsDouble(), record.max.AsDouble());
        // A request above the maximum is answered with it.
        DEVICE_PARAMETER__SETTING read{rate, LongDouble()};
        ASSERT_TRUE(hardware->GetDeviceParameter(0, &read));
        EXPECT_LE(read.value.AsDouble(), expectedMax);
    }
}

// libgrab_test with a camera of <config>/TestCameras/<make>.features.
TEST(ResizeFrameRate, FeatureTableCameraOfTheTestPlugin)
{
    for (const CameraCase& camera : kCameras)
    {
        SCOPED_TRACE(std::string(camera.plugin) + " limit=" + camera.limit);
        acqtest::TempProgramData programData;
        const std::filesystem::path directory = programData.configDir() / "TestCameras";
        std::filesystem::create_directories(directory);
        acqtest::WriteFile(directory / "Resize_camera.features", Camera(camera.limit));
        HarnessLog::Clear();
        acqtest::CaptureHarness harness;
        ASSERT_TRUE(harness.Load("grab_test")) << harness.Error();
        acqtest::CameraHardwareSetup setup;
        setup.cameras[0].model = "Resize camera";
        setup.cameras[0].plugin = camera.plugin;
        auto config = acqtest::MakeCameraHardwareConfig(setup);
        ASSERT_TRUE(harness.Create(config.get())) << harness.Error();
        CaptureHardware* hardware = harness.Hardware();
        ASSERT_TRUE(hardware->Init());
        ASSERT_EQ(hardware->DetectDevices(1), 1u);
        ASSERT_TRUE(hardware->InitializeDevice(0)) << HarnessLog::Dump();
        RunSteps(hardware, camera);
        EXPECT_TRUE(hardware->ShutdownDevice(0));
        hardware->CloseDevice(0);
        hardware->DeInit();
        harness.Destroy();
    }
}

// libgrab_genicam on the producer stand-in: the frame-rate range reaches the plugin through the
// camera's GenICam description and the feature model's change callbacks.
TEST(ResizeFrameRate, CameraOfTheGenTLProducerStandIn)
{
    for (const CameraCase& camera : kCameras)
    {
        SCOPED_TRACE(std::string(camera.plugin) + " limit=" + camera.limit);
        gentltest::CameraProfile profile;
        profile.table = Camera(camera.limit);
        profile.plugin = camera.plugin;
        gentltest::OpenedCamera opened;
        ASSERT_TRUE(opened.Open(profile));
        RunSteps(opened.grabber->Hardware(), camera);
    }
}

}  // namespace
