// Reading and writing parameters: the camera-control plugin first, then the SDK for the first setting
// or pair; sizes, data rate and statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "PixelFormat.h"
#include "UEyeTestSupport.h"

namespace
{

using acqtest::HarnessLog;
using ueyetest::CallLogOf;
using ueyetest::Camera;
using ueyetest::Logged;
using ueyetest::Value;

// A Bayer camera with the optional features switched on, shared by most tests here. What it leaves
// out falls to the simulator's defaults, which the expected rates below show to be 1280 x 1024
// pixels at a 100 MHz pixel clock.
const std::string FULL_CAMERA =
    Camera("sensor = bayer\nmaster_gain = on\ngain = 10\ngamma = on\ntest_images = 0x3\n"
           "color_temperature = 2500, 10000, 100, 5000\nblacklevel = 0, 255, 1, 7\nfps = 20\n");

// Adds to the common fixture a search in the call log, a collector for update reports and a short
// way to build a setting.
class IDSSettings : public ueyetest::IDSTest
{
protected:
    // For tests in which other SDK calls may surround the expected one. Tests that compare the
    // whole log also pin the number and order of calls.
    bool Contains(const std::vector<std::string>& log, const std::string& line)
    {
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    // The context is the pointer handed over at registration. The ids are copied, so the test can
    // look at a report after the callback has returned, and each call adds one report.
    static void CollectUpdates(void* context, std::vector<unsigned>* ids)
    {
        auto* reports = static_cast<std::vector<std::vector<unsigned>>*>(context);
        reports->push_back(*ids);
    }
    DEVICE_PARAMETER__SETTING S(unsigned id, LongDouble value) { return {id, value}; }
};

// Both sizes must come in one request, since the camera takes them in one call. The test also
// follows the effect on the ranges that depend on the image size.
TEST_F(IDSSettings, WidthAndHeightGoTogetherToTheCamera)
{
    ASSERT_NE(Open(FULL_CAMERA), nullptr);
    std::vector<std::vector<unsigned>> reports;
    ASSERT_TRUE(hardware->RegisterParameterUpdateCallback(0, CollectUpdates, &reports));
    const unsigned width = Id(SEMANTIC_WIDTH), height = Id(SEMANTIC_HEIGHT);
    SimUEye_ClearCallLog();

    EXPECT_TRUE(Set({S(width, LongDouble::FromInt64(640)), S(height, LongDouble::FromInt64(480))}));
    // One call carries both values, so the camera does not pass through a size of 640 x 1024 in
    // between.
    EXPECT_TRUE(Contains(CallLogOf(0), "is_AOI(5, 640, 480)"));
    EXPECT_EQ(Value(0, "width"), 640.0);
    EXPECT_EQ(Value(0, "height"), 480.0);
    EXPECT_EQ(Record("Width").value.AsInt64(), 640);
    EXPECT_EQ(Record("Height").value.AsInt64(), 480);
    // The frame time shrank with the image: the rate's maximum follows and is reported.
    EXPECT_DOUBLE_EQ(Record("AcquisitionFrameRate").max.AsDouble(), 100e6 / (640.0 * 480.0));
    // The two settings lead to a single report. It names the records whose ranges changed, frame
    // rate before exposure, and not the width and height the caller has just set.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (std::vector<unsigned>{Id(SEMANTIC_FRAME_RATE), Id(SEMANTIC_EXPOSURE)}));

    // A width without its height is refused before anything reaches the camera.
    SimUEye_ClearCallLog();
    // The refusal comes from checking the request itself, which is why the call log stays empty
    // and the record keeps 640.
    EXPECT_FALSE(Set({S(width, LongDouble::FromInt64(320))}));
    EXPECT_TRUE(CallLogOf(0).empty());
    EXPECT_EQ(Record("Width").value.AsInt64(), 640);

    // A size the camera refuses leaves both records as they were.
    ASSERT_EQ(SimUEye_SetFailure(0, "AOI:5=125", 1), 1);
    EXPECT_FALSE(Set({S(width, LongDouble::FromInt64(800)), S(height, LongDouble::FromInt64(600))}));
    EXPECT_TRUE(Logged("Camera 1: Cannot set width (125)", LOG_LEVEL_ERROR));
    EXPECT_EQ(Record("Width").value.AsInt64(), 640);
    EXPECT_EQ(Record("Height").value.AsInt64(), 480);
    EXPECT_EQ(Value(0, "width"), 640.0);
}

// The record and the caller use microseconds, the SDK milliseconds: 5000 becomes 5 on the way to
// the camera.
TEST_F(IDSSettings, SingleExposureIsSetInMilliseconds)
{
    ASSERT_NE(Open(FULL_CAMERA), nullptr);
    SimUEye_ClearCallLog();
    EXPECT_TRUE(Set({S(Id(SEMANTIC_EXPOSURE), LongDouble(5000.0))}));
    // Compares the complete log, so a lone exposure must cause exactly one call and must not touch
    // the frame rate.
    EXPECT_EQ(CallLogOf(0), std::vector<std::string>{"is_Exposure(12, 5)"});
    EXPECT_DOUBLE_EQ(Value(0, "exposure"), 5.0);
    EXPECT_DOUBLE_EQ(Record("ExposureTime").value.AsDouble(), 5000.0);

    ASSERT_EQ(SimUEye_SetFailure(0, "Exposure:12", 1), 1);
    EXPECT_FALSE(Set({S(Id(SEMANTIC_EXPOSURE), LongDouble(7000.0))}));
    EXPECT_TRUE(Logged("Camera 1: Cannot set exposure (-1)", LOG_LEVEL_ERROR));
    EXPECT_DOUBLE_EQ(Record("ExposureTime").value.AsDouble(), 5000.0) << "a refused write leaves the record";
}

// A frame rate is accepted together with an exposure and written first. Because the two writes are
// separate SDK calls, a request can fail halfway, and the test checks what the records hold then.
TEST_F(IDSSettings, FrameRateTravelsWithTheExposure)
{
    ASSERT_NE(Open(FULL_CAMERA), nullptr);
    const unsigned rate = Id(SEMANTIC_FRAME_RATE), exposure = Id(SEMANTIC_EXPOSURE);
    SimUEye_ClearCallLog();
    // Kept in a named vector because the call writes back into it: the rate the camera really runs
    // at replaces the one asked for.
    std::vector<DEVICE_PARAMETER__SETTING> settings = {S(rate, LongDouble(10.0)), S(exposure, LongDouble(20000.0))};
    EXPECT_TRUE(hardware->SetDeviceParameters(0, settings.data(), 2));
    // The order matters because the frame time limits the exposure. Lowering the rate first makes
    // room for exposures longer than the old frame time.
    EXPECT_EQ(CallLogOf(0), (std::vector<std::string>{"is_SetFrameRate(10)", "is_Exposure(12, 20)"}));
    EXPECT_DOUBLE_EQ(settings[0].value.AsDouble(), 10.0) << "the rate in effect";
    EXPECT_DOUBLE_EQ(Record("AcquisitionFrameRate").value.AsDouble(), 10.0);
    EXPECT_DOUBLE_EQ(Record("ExposureTime").value.AsDouble(), 20000.0);
    // The limit is one frame time: 1/10 s is 100,000 us, twice the 50,000 us at 20 fps.
    EXPECT_DOUBLE_EQ(Record("ExposureTime").max.AsDouble(), 100000.0) << "the range follows the rate";
    EXPECT_DOUBLE_EQ(Value(0, "fps"), 10.0);

    // The rate alone is refused.
    EXPECT_FALSE(Set({S(rate, LongDouble(15.0))}));
    EXPECT_TRUE(Logged("Camera 1: Invalid SetFrameRate request", LOG_LEVEL_ERROR));
    EXPECT_DOUBLE_EQ(Value(0, "fps"), 10.0);

    // The rate the camera took stays when the exposure after it is refused.
    ASSERT_EQ(SimUEye_SetFailure(0, "Exposure:12", 1), 1);
    // The request as a whole returns false although its first half took effect. The records must
    // show the camera's real state, so the rate becomes 12 while the exposure stays at 20,000.
    EXPECT_FALSE(Set({S(rate, LongDouble(12.0)), S(exposure, LongDouble(30000.0))}));
    EXPECT_TRUE(Logged("Camera 1: Cannot set exposure (-1)", LOG_LEVEL_ERROR));
    EXPECT_DOUBLE_EQ(Record("AcquisitionFrameRate").value.AsDouble(), 12.0);
    EXPECT_DOUBLE_EQ(Record("ExposureTime").value.AsDouble(), 20000.0);

    // The exposure works again from here, so the next refusal can come from the frame rate alone.
    ASSERT_EQ(SimUEye_SetFailure(0, "Exposure:12", 0), 1);
    ASSERT_EQ(SimUEye_SetFailure(0, "SetFrameRate", 1), 1);
    EXPECT_FALSE(Set({S(rate, LongDouble(14.0)), S(exposure, LongDouble(30000.0))}));
    EXPECT_TRUE(Logged("Camera 1: Cannot set frame rate (-1)", LOG_LEVEL_ERROR));
    // The rate is still the 12 left by the half-finished request before, not the 14 just refused.
    EXPECT_DOUBLE_EQ(Record("AcquisitionFrameRate").value.AsDouble(), 12.0);
}

// The caller names a family and a component size, each as an entry of its own enumeration. The
// pair is turned into one SDK colour mode, and the PixelFormat record then follows it.
TEST_F(IDSSettings, PixelFormatFamilyAndComponentSizeChooseTheColorMode)
{
    struct FormatCase
    {
        const char* family;
        const char* size;
        int mode;
        const char* pixelFormat;
        int64_t pixelBits;
    };
    const FormatCase cases[] = {
        {"Mono", "8 bits", IS_CM_MONO8, "Mono8", 8},
        {"Mono", "10 bits", IS_CM_MONO10, "Mono10", 10},
        {"Mono", "12 bits", IS_CM_MONO12, "Mono12", 12},
        {"Color", "8 bits", IS_CM_SENSOR_RAW8, "BayerRG8", 8},
        {"Color", "10 bits", IS_CM_SENSOR_RAW10, "BayerRG10", 10},
        {"Color", "12 bits", IS_CM_SENSOR_RAW12, "BayerRG12", 12},
    };
    // One camera runs through all the cases, so each case starts from the format the one before it
    // left.
    IDSCamera* camera = Open(FULL_CAMERA);
    ASSERT_NE(camera, nullptr);
    const unsigned family = Id(SEMANTIC_PIXEL_FORMAT), size = Id(SEMANTIC_COMPONENT_SIZE);
    for (const FormatCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.family) + " " + c.size);
        // The value of an enumeration setting is the id of the chosen entry, so the display names
        // have to be turned into ids first.
        const unsigned familyEntry = EntryByDisplayName(family, c.family);
        const unsigned sizeEntry = EntryByDisplayName(size, c.size);
        EXPECT_TRUE(Set({S(family, LongDouble::FromInt64(familyEntry)), S(size, LongDouble::FromInt64(sizeEntry))}));
        EXPECT_EQ(Value(0, "color_mode"), double(c.mode));
        // The plugin's own PixelFormat record is not part of the request but has to move along
        // with it. Its value is again an entry id.
        const int64_t current = Record("PixelFormat").value.AsInt64();
        EXPECT_EQ(std::string(camera->Parameters().at(current).name), c.pixelFormat);
        // The size read back counts the significant bits, so Mono10 gives 10 and not the 16 of a
        // two-byte container.
        EXPECT_EQ(Get(Id(SEMANTIC_PIXEL_SIZE)).AsInt64(), c.pixelBits);
    }

    // The camera refuses the mode: the pixel format stays.
    const int64_t before = Record("PixelFormat").value.AsInt64();
    ASSERT_EQ(SimUEye_SetFailure(0, "SetColorMode", 1), 1);
    // The loop ended on Color with 12 bits. Asking for Mono with 8 bits is a real change, so an
    // unchanged format afterwards proves that the refusal left everything alone.
    EXPECT_FALSE(Set({S(family, LongDouble::FromInt64(EntryByDisplayName(family, "Mono"))),
                      S(size, LongDouble::FromInt64(EntryByDisplayName(size, "8 bits")))}));
    EXPECT_TRUE(Logged("Camera 1: Cannot set pixel format (-1)", LOG_LEVEL_ERROR));
    EXPECT_EQ(Record("PixelFormat").value.AsInt64(), before);
    EXPECT_EQ(Value(0, "color_mode"), double(IS_CM_SENSOR_RAW12));
}

TEST_F(IDSSettings, ComponentSizeWithoutAColorModeIsRefused)
{
    // A camera-control plugin that writes whatever it gets: the plugin itself must refuse a component
    // size for which the camera has no colour mode.
    setup.cameras[0].plugin = "camctl_test";
    IDSCamera* camera = Open(FULL_CAMERA);
    ASSERT_NE(camera, nullptr);
    std::vector<DEVICE_PARAMETER_DESC>& parameters = camera->Parameters();
    // Returns the index of the new record, which serves as its id. Ids are used throughout because
    // push_back may move the vector's storage, which would leave references to earlier records
    // dangling.
    auto append = [&](DEVICE_PARAMETER_DESC record) {
        parameters.push_back(record);
        return static_cast<unsigned>(parameters.size() - 1);
    };
    // One descriptor serves as the template for both enumerations. It is copied on append, so
    // changing its name and semantic afterwards does not affect the first record.
    DEVICE_PARAMETER_DESC enumeration;
    enumeration.kind = DPK_PARAMETER;
    enumeration.type = DPT_ENUM;
    std::strcpy(enumeration.name, "_PIXEL_FORMAT_");
    enumeration.semantic = SEMANTIC_PIXEL_FORMAT;
    const unsigned family = append(enumeration);
    std::strcpy(enumeration.name, "_COMPONENT_SIZE_");
    enumeration.semantic = SEMANTIC_COMPONENT_SIZE;
    const unsigned size = append(enumeration);
    DEVICE_PARAMETER_DESC entry;
    entry.kind = DPK_ENTRY;
    entry.type = DPT_ENUM;
    std::strcpy(entry.name, "Mono");
    // The entry's value holds the family constant. A setting refers to the entry by id, and the
    // family is then read from here.
    entry.value = LongDouble::FromInt64(PIXEL_FORMAT_MONO);
    entry.parent = family;
    const unsigned mono = append(entry);
    // The link is needed on both sides: the entry names its parent, and the parent lists the entry
    // among its children.
    parameters[family].children = {mono};
    std::vector<unsigned> sizes;
    // The camera has a mono colour mode for 12 bits but none for 14 or 16, so the first size is
    // the valid one and the other two must be refused.
    for (int bits : {12, 14, 16})
    {
        std::snprintf(entry.name, sizeof(entry.name), "%d bits", bits);
        entry.value = LongDouble::FromInt64(bits);
        entry.parent = size;
        sizes.push_back(append(entry));
    }
    parameters[size].children = sizes;

    // The valid pair goes first. It shows that the hand-made records work, so the refusals below
    // are due to the component size, and it sets a known mode to compare with.
    EXPECT_TRUE(Set({S(family, LongDouble::FromInt64(mono)), S(size, LongDouble::FromInt64(sizes[0]))}));
    EXPECT_EQ(Value(0, "color_mode"), double(IS_CM_MONO12));
    for (unsigned i : {1u, 2u})
    {
        SimUEye_ClearCallLog();
        // Without this, the message from the round before would satisfy the check for the next
        // size.
        HarnessLog::Clear();
        EXPECT_FALSE(Set({S(family, LongDouble::FromInt64(mono)), S(size, LongDouble::FromInt64(sizes[i]))}));
        EXPECT_TRUE(Logged("Camera 1: Invalid SetFormat request", LOG_LEVEL_ERROR));
        EXPECT_TRUE(CallLogOf(0).empty()) << "nothing reaches the camera";
        EXPECT_EQ(Value(0, "color_mode"), double(IS_CM_MONO12));
    }
    // The family without its component size.
    EXPECT_FALSE(Set({S(family, LongDouble::FromInt64(mono))}));
}

// Covers the settings that are written one at a time. Each is first refused by the camera and then
// accepted, so the same row checks the error path and the successful write.
TEST_F(IDSSettings, OtherSettingsByTheirSemanticOrName)
{
    IDSCamera* camera = Open(FULL_CAMERA);
    ASSERT_NE(camera, nullptr);
    const unsigned testImage = camera->FindParameter("TestImage");
    struct WriteCase
    {
        const char* record;
        LongDouble value;
        std::string call;
        const char* state;
        double stateValue;
        // Names the SDK call to fail, with the command number after a colon where one call serves
        // several purposes.
        const char* failure;
        std::string message;
    };
    // In the gain call, -1 leaves the three colour gains as they are. For TestImage the setting
    // and the record hold the entry's id, while the SDK receives that entry's mask bit: "Black" is
    // bit 1 of the mask 0x3, so the call gets 2.
    const WriteCase cases[] = {
        {"Gain", LongDouble::FromInt64(40), "is_SetHardwareGain(40, -1, -1, -1)", "gain", 40, "SetHardwareGain",
         "Camera 1: Cannot set gain (-1)"},
        {"BlackLevel", LongDouble::FromInt64(20), "is_Blacklevel(8, 20)", "blacklevel", 20, "Blacklevel:8",
         "Camera 1: Cannot set blacklevel (-1)"},
        {"PixelClock", LongDouble::FromInt64(60), "is_PixelClock(6, 60)", "pixel_clock", 60, "PixelClock:6",
         "Camera 1: Cannot set pixel clock (-1)"},
        {"SensorGamma", LongDouble::FromInt64(1), "is_SetHardwareGamma(1)", "gamma", 1, "SetHardwareGamma",
         "Camera 1: Cannot set sensor gamma (-1)"},
        {"ColorTemperature", LongDouble::FromInt64(6500), "is_ColorTemperature(0, 6500)", "color_temperature", 6500,
         "ColorTemperature:0", "Camera 1: Cannot set color temperature (-1)"},
        {"TestImage", LongDouble::FromInt64(EntryByDisplayName(testImage, "Black")), "is_SetSensorTestImage(2, 0)",
         "test_image", 2, "SetSensorTestImage", "Camera 1: Cannot set test image (-1)"},
    };
    for (const WriteCase& c : cases)
    {
        SCOPED_TRACE(c.record);
        const unsigned id = camera->FindParameter(c.record);
        const int64_t before = Record(c.record).value.AsInt64();
        // The refusal is tried before the successful write, while the record still holds its old
        // value, so an early update of the record would be noticed.
        ASSERT_EQ(SimUEye_SetFailure(0, c.failure, 1), 1);
        EXPECT_FALSE(Set({S(id, c.value)}));
        EXPECT_TRUE(Logged(c.message, LOG_LEVEL_ERROR));
        EXPECT_EQ(Record(c.record).value.AsInt64(), before) << "a refused write leaves the record";
        ASSERT_EQ(SimUEye_SetFailure(0, c.failure, 0), 1);

        SimUEye_ClearCallLog();
        EXPECT_TRUE(Set({S(id, c.value)}));
        // Looks for the call among others, because a write may be followed by further calls, such
        // as reading ranges that depend on it.
        EXPECT_TRUE(Contains(CallLogOf(0), c.call));
        EXPECT_EQ(Value(0, c.state), c.stateValue);
        EXPECT_EQ(Record(c.record).value.AsInt64(), c.value.AsInt64());
    }
    // A faster pixel clock widens the frame-rate range.
    EXPECT_DOUBLE_EQ(Record("AcquisitionFrameRate").max.AsDouble(), 60e6 / (1280.0 * 1024.0));

    // A record the camera has no write for.
    const unsigned pixelFormat = camera->FindParameter("PixelFormat");
    const int64_t current = Record("PixelFormat").value.AsInt64();
    // The format is chosen through the family and component size pair. Writing the plugin's own
    // PixelFormat record directly is refused, even with a valid entry id.
    EXPECT_FALSE(Set({S(pixelFormat, LongDouble::FromInt64(camera->FindEnum(pixelFormat, "Mono12")))}));
    EXPECT_TRUE(Logged("Camera 1: Failed to set PixelFormat", LOG_LEVEL_ERROR));
    EXPECT_EQ(Record("PixelFormat").value.AsInt64(), current);

    // Identifiers outside the vector and empty requests.
    const unsigned beyond = static_cast<unsigned>(camera->Parameters().size());
    // One bad id makes the whole request fail, even when a valid setting stands before it.
    EXPECT_FALSE(Set({S(Id(SEMANTIC_GAIN), LongDouble::FromInt64(1)), S(beyond, LongDouble::FromInt64(1))}));
    EXPECT_TRUE(HarnessLog::Contains("Invalid parameter ID", LOG_LEVEL_ERROR));
    // A request without settings counts as a failure, not as a success with nothing to do.
    EXPECT_FALSE(Set({}));
    DEVICE_PARAMETER__SETTING outside{beyond, LongDouble()};
    EXPECT_FALSE(hardware->GetDeviceParameter(0, &outside));
}

// A read asks the camera and brings the record up to date with the answer, so the record may be
// out of date until then.
TEST_F(IDSSettings, ReadsTakeTheCamerasValue)
{
    IDSCamera* camera = Open(FULL_CAMERA);
    ASSERT_NE(camera, nullptr);
    struct ReadCase
    {
        const char* record;
        const char* state;
        // Turns the simulator's unit into the record's. It is 1000 for the exposure, from
        // milliseconds to microseconds, and 1 elsewhere.
        double scale;
        bool isFloat;
    };
    const ReadCase cases[] = {
        {"Width", "width", 1, false},
        {"Height", "height", 1, false},
        {"AcquisitionFrameRate", "fps", 1, true},
        {"ExposureTime", "exposure", 1000, true},
        {"Gain", "gain", 1, false},
        {"BlackLevel", "blacklevel", 1, false},
        {"PixelClock", "pixel_clock", 1, false},
        {"SensorGamma", "gamma", 1, false},
        {"ColorTemperature", "color_temperature", 1, false},
    };
    for (const ReadCase& c : cases)
    {
        SCOPED_TRACE(c.record);
        // A reference, so that the last check of the loop sees what the read stored in the record.
        DEVICE_PARAMETER_DESC& record = Record(c.record);
        // A stale value in the record is replaced by what the camera says.
        record.value = c.isFloat ? LongDouble(-3.0) : LongDouble::FromInt64(-3);
        const LongDouble read = Get(camera->FindParameter(c.record));
        const double expected = c.scale * Value(0, c.state);
        EXPECT_DOUBLE_EQ(c.isFloat ? read.AsDouble() : double(read.AsInt64()), expected);
        // The bits are compared, so the stored value must agree with the returned one in its
        // representation and not just after a conversion.
        EXPECT_TRUE(read.SameBits(record.value.Load()));
    }
}

// When the SDK call behind a read fails, the caller gets the value already in the record and the
// error goes to the log.
TEST_F(IDSSettings, FailedReadsKeepTheControlPluginsValue)
{
    IDSCamera* camera = Open(FULL_CAMERA);
    ASSERT_NE(camera, nullptr);
    struct FailedRead
    {
        const char* record;
        const char* failure;
        const char* message;
    };
    // Reading and writing use different command numbers of the same SDK call, for example
    // Exposure:7 here against Exposure:12 for the write. The frame rate has one call for both, so
    // its name carries no number.
    const FailedRead cases[] = {
        {"Width", "AOI:6", "Camera 1: Cannot get current resolution (-1)"},
        {"AcquisitionFrameRate", "SetFrameRate", "Camera 1: Cannot get frame rate (-1)"},
        {"ExposureTime", "Exposure:7", "Camera 1: Cannot get exposure (-1)"},
        {"BlackLevel", "Blacklevel:7", "Camera 1: Cannot get blacklevel (-1)"},
        {"PixelClock", "PixelClock:5", "Camera 1: Cannot get pixel clock (-1)"},
        {"ColorTemperature", "ColorTemperature:3", "Camera 1: Cannot get color temperature (-1)"},
    };
    for (const FailedRead& c : cases)
    {
        SCOPED_TRACE(c.record);
        const LongDouble before = Record(c.record).value.Load();
        ASSERT_EQ(SimUEye_SetFailure(0, c.failure, 1), 1);
        EXPECT_TRUE(Get(camera->FindParameter(c.record)).SameBits(before));
        EXPECT_TRUE(Logged(c.message, LOG_LEVEL_ERROR));
        EXPECT_TRUE(Record(c.record).value.Load().SameBits(before));
        // Lifts the failure again so that the next row fails through its own call alone.
        ASSERT_EQ(SimUEye_SetFailure(0, c.failure, 0), 1);
    }
}

// With synchronisation modes 3 and 4 the rate is reported as 0, although the camera is still set
// to 20 fps. Mode 0 is the counter-check that the camera's own rate comes through.
TEST_F(IDSSettings, ExternalSyncReadsTheFrameRateAsZero)
{
    for (unsigned mode : {0u, 3u, 4u})
    {
        SCOPED_TRACE(mode);
        // The mode belongs to the setup the camera is opened with, so it has to be in place before
        // Open.
        setup.syncMode = mode;
        ASSERT_NE(Open(FULL_CAMERA), nullptr);
        const double rate = Get(Id(SEMANTIC_FRAME_RATE)).AsDouble();
        EXPECT_DOUBLE_EQ(rate, mode == 0 ? 20.0 : 0.0);
    }
}

TEST_F(IDSSettings, FrameSizeDataRateAndStatistics)
{
    ASSERT_NE(Open(Camera("color_mode = mono10\nwidth = 1280\nheight = 1024\n")), nullptr);
    // 1280 x 1024 pixels at 10 bits each, divided by 8, give 1,638,400 bytes: the size follows the
    // significant bits of the format.
    EXPECT_EQ(hardware->GetFrameSize(0), 1638400u);
    const double maxRate = Record("AcquisitionFrameRate").max.AsDouble();
    // The highest frame rate times the bytes per frame. The test cuts the product to an integer,
    // and the result must match to the byte.
    EXPECT_EQ(hardware->GetMaxDataRate(0), uint64_t(maxRate * 1638400.0));
    // The argument is both input and output. A request for 4 succeeds but comes back as 1, so a
    // caller has to read the value again after the call.
    unsigned frameAccumulation = 4;
    EXPECT_TRUE(hardware->SetFrameAccumulation(0, &frameAccumulation));
    EXPECT_EQ(frameAccumulation, 1u);

    ASSERT_EQ(SimUEye_AddCaptureStatus(0, IS_CAP_STATUS_API_NO_DEST_MEM, 2), 1);
    ASSERT_EQ(SimUEye_AddCaptureStatus(0, IS_CAP_STATUS_DRV_OUT_OF_BUFFERS, 3), 1);
    ASSERT_EQ(SimUEye_AddCaptureStatus(0, IS_CAP_STATUS_DEV_FRAME_CAPTURE_FAILED, 4), 1);
    ASSERT_EQ(SimUEye_AddCaptureStatus(0, IS_CAP_STATUS_USB_TRANSFER_FAILED, 5), 1);
    // This status belongs to neither group. Its count of 100 is large enough to stand out if it
    // were added to one of the sums.
    ASSERT_EQ(SimUEye_AddCaptureStatus(0, 0x10, 100), 1);
    // The frame count starts at 99 so that the expected 0 proves it was written.
    uint64_t frames = 99, lost = 0, other = 0;
    EXPECT_TRUE(hardware->GetCaptureStatistic(0, &frames, &lost, &other));
    EXPECT_EQ(frames, 0u);
    // The lost frames add up the first three states, 2 + 3 + 4 = 9. The failed USB transfers are
    // reported apart as the other errors, 5.
    EXPECT_EQ(lost, 9u);
    EXPECT_EQ(other, 5u);
    ASSERT_EQ(SimUEye_SetFailure(0, "CaptureStatus:2", 1), 1);
    EXPECT_FALSE(hardware->GetCaptureStatistic(0, &frames, &lost, &other));

    // A failed SDK read of the size keeps the record's value.
    ASSERT_EQ(SimUEye_SetFailure(0, "AOI:6", 1), 1);
    EXPECT_EQ(hardware->GetFrameSize(0), 1638400u);
}

}  // namespace
