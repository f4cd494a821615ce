// The uEye API stand-in itself: what the scenario file gives the camera list, the refusal of broken
// scenarios and failure forms, its timing model, and the filling of the image sequence.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Eventually.h"
#include "UEyeTestSupport.h"

namespace
{

using ueyetest::Camera;
using ueyetest::ScenarioFile;
using ueyetest::Value;

// These tests call the SDK functions directly, without the plugin or its harness. Each one
// describes its cameras in a ScenarioFile before the first call, and TearDown resets the
// simulation so that no camera or injected failure reaches the next test.
class SimUEyeScenario : public ::testing::Test
{
protected:
    void TearDown() override { SimUEye_Reset(); }

    std::string LoadError()
    {
        // Zero-filled, so the result is an empty string when nothing is written to it.
        char text[512] = {};
        SimUEye_LoadError(text, sizeof(text));
        return text;
    }
    int CameraCount()
    {
        // Starts at -1, so that a failed call cannot be mistaken for an empty camera list.
        int count = -1;
        EXPECT_EQ(is_GetNumberOfCameras(&count), IS_SUCCESS);
        return count;
    }
    HIDS OpenCamera(uint32_t deviceId)
    {
        // The handle is both input and output: it goes in as a device id marked with
        // IS_USE_DEVICE_ID and comes back as the handle for all later calls.
        HIDS handle = deviceId | IS_USE_DEVICE_ID;
        EXPECT_EQ(is_InitCamera(&handle, nullptr), IS_SUCCESS);
        return handle;
    }
};

TEST_F(SimUEyeScenario, BrokenScenariosGiveNoCameraAndAReason)
{
    // Errors in a single line are reported with its number, counted from 1; contradictions between
    // keys are reported with the camera's index, counted from 0. For example, a width of 1000 is
    // 15.625 steps of 64 and is refused.
    const std::pair<std::string, std::string> cases[] = {
        {"[camera]\ninterface = firewire\n", ":2: invalid value 'firewire' for interface"},
        {"[camera]\ncolour = red\n", ":2: unknown key 'colour' in [camera]"},
        {"width = 640\n", ":1: 'width' outside a section"},
        {"[camera]\nconverters = mono8\ncolor_mode = raw8\n", "camera 0: color_mode is not one of the converters"},
        {"[camera]\nwidth = 1000\nwidth_step = 64\n", "camera 0: the sensor size is not a multiple of its steps"},
        {"[camera]\nfail = AOI:x\n", ":2: invalid value 'AOI:x' for fail"},
        {"[camera]\ncolor_temperature = 10000, 2500, 100, 5000\n", ":2: invalid value"},
        {"[camera]\nmac = 00:11:22:33:44\n", ":2: invalid value '00:11:22:33:44' for mac"},
    };
    for (const auto& [text, reason] : cases)
    {
        SCOPED_TRACE(text);
        ScenarioFile scenario(text);
        EXPECT_EQ(CameraCount(), 0);
        // Searched as a part of the message, because other text may stand in front of the line
        // number.
        EXPECT_NE(LoadError().find(reason), std::string::npos) << LoadError();
    }
    // An empty camera section is enough for a camera with default settings. The empty error text
    // also shows that the errors of the broken scenarios do not linger.
    ScenarioFile good("# one camera\n[camera]\n");
    EXPECT_EQ(CameraCount(), 1);
    EXPECT_EQ(LoadError(), "");
}

TEST_F(SimUEyeScenario, CameraListAndDeviceInformation)
{
    ScenarioFile scenario(Camera("serial = 1234\nmodel = UI-1\nfull_model = UI-1-Full\n") +
                          Camera("interface = gige\ndevice_id = 9\ncamera_id = 4\nin_use = on\n") +
                          Camera("interface = gige\nmac = 0a:0b:0c:0d:0e:0f\n"));
    ASSERT_EQ(CameraCount(), 3);
    // The list is a header followed by one entry per camera, so its size is known only at run
    // time. Storage in 64-bit units keeps it aligned, and the added unit covers the remainder of
    // the division.
    std::vector<uint64_t> storage(UEYE_CAMERA_LIST_SIZE(3) / 8 + 1);
    UEYE_CAMERA_LIST* list = reinterpret_cast<UEYE_CAMERA_LIST*>(storage.data());
    // On input, count tells how many entries the caller has room for. Two are too few for three
    // cameras, and the call refuses instead of returning a shortened list.
    list->count = 2;
    EXPECT_EQ(is_GetCameraList(list), IS_INVALID_PARAMETER) << "no room for every camera";
    list->count = 3;
    ASSERT_EQ(is_GetCameraList(list), IS_SUCCESS);
    EXPECT_EQ(list->count, 3u);
    // Without a device_id key the id is the camera's position counted from 1, which is why the
    // third camera is addressed as 3 below.
    EXPECT_EQ(list->info[0].deviceId, 1u);
    EXPECT_EQ(list->info[0].cameraId, 1u);
    EXPECT_STREQ(list->info[0].serialNumber, "1234");
    EXPECT_STREQ(list->info[0].model, "UI-1");
    EXPECT_STREQ(list->info[0].fullModelName, "UI-1-Full");
    EXPECT_EQ(list->info[1].deviceId, 9u);
    EXPECT_EQ(list->info[1].cameraId, 4u);
    EXPECT_EQ(list->info[1].inUse, 1u);
    EXPECT_STREQ(list->info[2].serialNumber, "410300002");
    EXPECT_STREQ(list->info[2].model, "UI-3000");

    // The first camera, not set to gige, reports zero; the second is gige without a mac key and
    // gets a generated address; the third returns the one it was given.
    const std::pair<uint32_t, uint64_t> macs[] = {{1, 0}, {9, 0x000730000002ull}, {3, 0x0A0B0C0D0E0Full}};
    for (const auto& [deviceId, mac] : macs)
    {
        UEYE_DEVICE_INFO info{};
        ASSERT_EQ(is_DeviceInfo(deviceId | IS_USE_DEVICE_ID, IS_DEVICE_INFO_CMD_GET_DEVICE_INFO, &info, sizeof(info)),
                  IS_SUCCESS);
        uint64_t read = 0;
        // Joins the six bytes with the first as the most significant, so 0a:0b:0c:0d:0e:0f becomes
        // 0x0A0B0C0D0E0F.
        for (uint8_t byte : info.mac)
            read = (read << 8) | byte;
        EXPECT_EQ(read, mac) << deviceId;
    }
    UEYE_DEVICE_INFO info{};
    // The size passed has to fit the structure; 100 does not and is refused.
    EXPECT_EQ(is_DeviceInfo(1 | IS_USE_DEVICE_ID, IS_DEVICE_INFO_CMD_GET_DEVICE_INFO, &info, 100),
              IS_INVALID_PARAMETER);

    // A camera opened elsewhere cannot be opened.
    HIDS handle = 9 | IS_USE_DEVICE_ID;
    EXPECT_EQ(is_InitCamera(&handle, nullptr), IS_NO_SUCCESS);
}

TEST_F(SimUEyeScenario, FailureFormsAreChecked)
{
    ScenarioFile scenario(Camera());
    ASSERT_EQ(CameraCount(), 1);
    // A form is a function name without its is_ prefix, optionally followed by a number after a
    // colon, a result code after an equals sign and a call count after an asterisk. The same text
    // with 0 clears it again.
    for (const char* valid : {"AOI", "AOI:16", "InitCamera=184*1", "Exposure:12=125", "GetImageInfo*3"})
    {
        EXPECT_EQ(SimUEye_SetFailure(0, valid, 1), 1) << valid;
        EXPECT_EQ(SimUEye_SetFailure(0, valid, 0), 1) << valid;
    }
    // In order: no name, a name with the prefix, a missing number, a code that is not a number, a
    // count of zero, and a misspelt name with the digit 0 in place of the letter O.
    for (const char* invalid : {"", "is_AOI", "AOI:", "AOI=x", "AOI*0", "A0I"})
        EXPECT_EQ(SimUEye_SetFailure(0, invalid, 1), 0) << invalid;
    EXPECT_EQ(SimUEye_SetFailure(5, "AOI", 1), 0) << "no such camera";

    // A count runs out.
    ASSERT_EQ(SimUEye_SetFailure(0, "GetSensorInfo=7*2", 1), 1);
    const HIDS handle = OpenCamera(1);
    UEYE_SENSOR_INFO sensor{};
    EXPECT_EQ(is_GetSensorInfo(handle, &sensor), 7);
    EXPECT_EQ(is_GetSensorInfo(handle, &sensor), 7);
    EXPECT_EQ(is_GetSensorInfo(handle, &sensor), IS_SUCCESS);
}

TEST_F(SimUEyeScenario, FrameTimeAndExposureFollowSizeAndClock)
{
    // The pixel clock is given as minimum, maximum, step and starting value: 10 to 100 MHz in
    // steps of 10, starting at 50.
    ScenarioFile scenario(Camera("width = 1000\nheight = 1000\npixel_clock = 10, 100, 10, 50\nfps = 40\n"));
    ASSERT_EQ(CameraCount(), 1);
    const HIDS handle = OpenCamera(1);
    double shortest = 0, longest = 0, interval = 0;
    ASSERT_EQ(is_GetFrameTimeRange(handle, &shortest, &longest, &interval), IS_SUCCESS);
    EXPECT_DOUBLE_EQ(shortest, 0.02);  // 1,000,000 pixels at 50 MHz
    EXPECT_DOUBLE_EQ(longest, 1.0);
    // The wanted 40 images a second are below the 50 that a frame time of 0.02 s allows, so they
    // are kept.
    EXPECT_DOUBLE_EQ(Value(0, "fps"), 40.0);

    // A slower clock lowers the fastest rate, and the rate in effect with it.
    uint32_t clock = 20;
    ASSERT_EQ(is_PixelClock(handle, IS_PIXELCLOCK_CMD_SET, &clock, sizeof(clock)), IS_SUCCESS);
    ASSERT_EQ(is_GetFrameTimeRange(handle, &shortest, &longest, &interval), IS_SUCCESS);
    // 1,000,000 pixels at 20 MHz take 0.05 s. That allows 20 images a second at most, so the
    // earlier 40 is lowered to 20.
    EXPECT_DOUBLE_EQ(shortest, 0.05);
    EXPECT_DOUBLE_EQ(Value(0, "fps"), 20.0);
    double exposure[3] = {};
    ASSERT_EQ(is_Exposure(handle, IS_EXPOSURE_CMD_GET_RANGE, exposure, sizeof(exposure)), IS_SUCCESS);
    // The range holds minimum, maximum and step. The maximum is the frame time in milliseconds, 50
    // at 20 images a second.
    EXPECT_DOUBLE_EQ(exposure[1], 50.0);
    clock = 25;
    EXPECT_EQ(is_PixelClock(handle, IS_PIXELCLOCK_CMD_SET, &clock, sizeof(clock)), IS_INVALID_PARAMETER)
        << "off the clock's step";

    // A smaller image lets the rate rise again when asked.
    IS_SIZE_2D size{1000, 250};
    ASSERT_EQ(is_AOI(handle, IS_AOI_IMAGE_SET_SIZE, &size, sizeof(size)), IS_SUCCESS);
    double fps = 0;
    ASSERT_EQ(is_SetFrameRate(handle, 1000.0, &fps), IS_SUCCESS);
    EXPECT_DOUBLE_EQ(fps, 80.0);
    // Used in both directions: 100 ms is requested and the exposure really set is written back.
    double exposureMs = 100.0;
    ASSERT_EQ(is_Exposure(handle, IS_EXPOSURE_CMD_SET, &exposureMs, sizeof(exposureMs)), IS_SUCCESS);
    EXPECT_DOUBLE_EQ(exposureMs, 12.5) << "at most the frame time";
}

TEST_F(SimUEyeScenario, SequenceIsFilledInOrderAndBuffersStayLockedUntilUnlocked)
{
    ScenarioFile scenario(Camera("width = 256\nheight = 256\nfps = 500\n"));
    ASSERT_EQ(CameraCount(), 1);
    const HIDS handle = OpenCamera(1);
    // The SDK is given the raw addresses of these vectors, so they must not be resized or
    // destroyed while the camera may fill them.
    std::vector<std::vector<char>> buffers(3, std::vector<char>(256 * 256));
    int ids[3] = {};
    for (int i = 0; i < 3; ++i)
    {
        // Registration hands out the id that the sequence needs, so it has to come first. The
        // order of adding is the order of filling.
        ASSERT_EQ(is_SetAllocatedImageMem(handle, 256, 256, 8, buffers[i].data(), &ids[i]), IS_SUCCESS);
        ASSERT_EQ(is_AddToSequence(handle, buffers[i].data(), ids[i]), IS_SUCCESS);
    }
    // The queue is created before capture starts, so that image 0 is already waiting in it for the
    // first call below.
    ASSERT_EQ(is_InitImageQueue(handle, 0), IS_SUCCESS);
    ASSERT_EQ(is_CaptureVideo(handle, IS_DONT_WAIT), IS_SUCCESS);
    for (int i = 0; i < 3; ++i)
    {
        char* memory = nullptr;
        int id = 0;
        ASSERT_EQ(is_WaitForNextImage(handle, 1000, &memory, &id), IS_SUCCESS);
        EXPECT_EQ(memory, buffers[i].data());
        EXPECT_EQ(id, ids[i]);
        UEYE_IMAGE_INFO info{};
        ASSERT_EQ(is_GetImageInfo(handle, id, &info, sizeof(info)), IS_SUCCESS);
        EXPECT_EQ(info.frameNumber, uint64_t(i));
        // At 500 images a second they are 2 ms or 20,000 ticks apart, so image 2 carries
        // 10,040,000.
        EXPECT_EQ(info.deviceTimestamp, 10000000u + uint64_t(i) * 20000u);
    }
    // All three are locked: the next images are lost until one comes back.
    acqtest::Eventually([&] { return Value(0, "images") >= 6; }, std::chrono::seconds(5));
    UEYE_CAPTURE_STATUS_INFO status{};
    ASSERT_EQ(is_CaptureStatus(handle, IS_CAPTURE_STATUS_INFO_CMD_GET, &status, sizeof(status)), IS_SUCCESS);
    // Six images with three locked buffers leave at least three without a destination. This also
    // catches the wait above running out, as its result is not used.
    EXPECT_GE(status.detail[IS_CAP_STATUS_API_NO_DEST_MEM], 3u);
    EXPECT_EQ(Value(0, "locked"), 3.0);
    // The middle buffer is released on purpose: the next image has to go to the one that is free,
    // not to the first in the sequence. The buffer is named by its address, with the id ignored.
    ASSERT_EQ(is_UnlockSeqBuf(handle, IS_IGNORE_PARAMETER, buffers[1].data()), IS_SUCCESS);
    char* memory = nullptr;
    int id = 0;
    ASSERT_EQ(is_WaitForNextImage(handle, 1000, &memory, &id), IS_SUCCESS);
    EXPECT_EQ(memory, buffers[1].data());

    ASSERT_EQ(is_StopLiveVideo(handle, IS_WAIT), IS_SUCCESS);
    // With capture stopped, the queue still exists but is empty, so the wait runs out. Once the
    // queue is deleted, the same call fails with another code.
    EXPECT_EQ(is_WaitForNextImage(handle, 50, &memory, &id), IS_TIMED_OUT);
    ASSERT_EQ(is_ExitImageQueue(handle), IS_SUCCESS);
    EXPECT_EQ(is_WaitForNextImage(handle, 50, &memory, &id), IS_NO_SUCCESS);
    ASSERT_EQ(is_ExitCamera(handle), IS_SUCCESS);
    EXPECT_EQ(Value(0, "open"), 0.0);
}

}  // namespace
