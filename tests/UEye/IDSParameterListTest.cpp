// The parameter list a camera builds from the group tables and the SDK's answers, the record lookups
// and the record-only feature access the camera-control plugin gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <map>

#include "IDSDeviceHWAccess.h"
#include "UEyeParameterTables.h"
#include "UEyeTestSupport.h"

namespace
{

using acqtest::HarnessLog;
using ueyetest::CallLogOf;
using ueyetest::Camera;
using ueyetest::Logged;

using IDSParameterList = ueyetest::IDSTest;

// The defaulted comparison lets whole vectors of entries be compared with one EXPECT_EQ, so a
// wrong order fails as well as a wrong name, value or mode.
struct EntryView
{
    std::string name;
    int64_t value;
    int64_t colorMode;
    bool operator==(const EntryView&) const = default;
};

// Follows the child ids of the PixelFormat record in their stored order. The ids are indices into
// the parameter vector, and at() throws on one outside it instead of reading past the end.
std::vector<EntryView> PixelFormatEntries(IDSCamera& camera)
{
    std::vector<DEVICE_PARAMETER_DESC>& parameters = camera.Parameters();
    std::vector<EntryView> entries;
    for (unsigned id : parameters.at(camera.FindParameter("PixelFormat")).children)
    {
        const DEVICE_PARAMETER_DESC& entry = parameters.at(id);
        EXPECT_EQ(entry.kind, uint32_t(DPK_ENTRY));
        // The value is the code a caller looks the format up by, while the auxiliary slot holds
        // the SDK's colour mode for the same format. Both are kept so that a mismatch between the
        // two shows up.
        entries.push_back({entry.name, entry.value.AsInt64(), entry.aux[UEYE_COLOR_MODE_AUX].AsInt64()});
    }
    return entries;
}

// Shared by the cases that offer the full mono set. The order is part of the expectation: 8, 10,
// then 12 bits.
const std::vector<EntryView> MONO_ENTRIES = {
    {"Mono8", 0x01080001, IS_CM_MONO8}, {"Mono10", 0x01100003, IS_CM_MONO10}, {"Mono12", 0x01100005, IS_CM_MONO12}};

// Opens one simulated camera per case and checks which formats are offered, in which order, and
// which of them is current. The offer is what the sensor type allows, cut down to the modes named
// under "converters" where that key is given.
TEST_F(IDSParameterList, PixelFormatsFollowTheSensorAndTheSupportedModes)
{
    struct FormatCase
    {
        std::string keys;
        std::vector<EntryView> entries;
        // Name of the entry the PixelFormat record must point to once the camera is open.
        const char* current;
    };
    // The cases pin how the Bayer start value picks the name: 0 gives RG, 1 gives GB, 2 gives BG
    // and 3 gives GR.
    std::vector<EntryView> bayerBG = {{"BayerBG8", 0x0108000B, IS_CM_SENSOR_RAW8},
                                      {"BayerBG10", 0x0110000F, IS_CM_SENSOR_RAW10},
                                      {"BayerBG12", 0x01100013, IS_CM_SENSOR_RAW12}};
    // A Bayer sensor offers its raw formats first and the mono ones after them, so BayerBG8
    // becomes the first entry.
    bayerBG.insert(bayerBG.end(), MONO_ENTRIES.begin(), MONO_ENTRIES.end());
    const FormatCase cases[] = {
        {"sensor = mono\ncolor_mode = mono10\n", MONO_ENTRIES, "Mono10"},
        {"sensor = bayer\nbayer_start = 2\n", bayerBG, "BayerBG8"},
        {"sensor = bayer\nbayer_start = 2\nconverters = raw8, raw12, mono8\ncolor_mode = mono8\n",
         {{"BayerBG8", 0x0108000B, IS_CM_SENSOR_RAW8},
          {"BayerBG12", 0x01100013, IS_CM_SENSOR_RAW12},
          {"Mono8", 0x01080001, IS_CM_MONO8}},
         "Mono8"},
        {"sensor = bayer\nbayer_start = 0\nconverters = raw10\n",
         {{"BayerRG10", 0x0110000D, IS_CM_SENSOR_RAW10}},
         "BayerRG10"},
        {"sensor = bayer\nbayer_start = 1\nconverters = raw12\n",
         {{"BayerGB12", 0x01100012, IS_CM_SENSOR_RAW12}},
         "BayerGB12"},
        {"sensor = bayer\nbayer_start = 3\nconverters = raw8\n",
         {{"BayerGR8", 0x01080008, IS_CM_SENSOR_RAW8}},
         "BayerGR8"},
        // A mono sensor is offered no Bayer format, whatever the SDK converts.
        {"sensor = mono\nconverters = raw8, mono12\ncolor_mode = raw8\n",
         {{"Mono12", 0x01100005, IS_CM_MONO12}},
         "Mono12"},
    };
    for (const FormatCase& c : cases)
    {
        SCOPED_TRACE(c.keys);
        // Clearing before each open leaves the log with the calls of the last case alone, which
        // the check after the loop relies on.
        SimUEye_ClearCallLog();
        IDSCamera* camera = Open(Camera(c.keys));
        ASSERT_NE(camera, nullptr);
        EXPECT_EQ(PixelFormatEntries(*camera), c.entries);
        const DEVICE_PARAMETER_DESC& pixelFormat = Record("PixelFormat");
        // An enumeration's value is the id of its current entry, not the format code, so the name
        // is found by indexing the parameter vector with it.
        EXPECT_EQ(std::string(camera->Parameters().at(pixelFormat.value.AsInt64()).name), c.current);
        EXPECT_EQ(pixelFormat.semantic, uint32_t(SEMANTIC_HW_PIXEL_FORMAT));
        // Device 0 serves all the cases, so it is closed before the next one opens it with other
        // keys.
        hardware->ShutdownDevice(0);
    }
    // The current mode was not offered: the first entry is selected in the SDK.
    const std::vector<std::string> log = CallLogOf(0);
    // In the last case the camera starts in raw8 but offers Mono12 alone, so opening must switch
    // it to IS_CM_MONO12, which the log shows as 26.
    EXPECT_NE(std::find(log.begin(), log.end(), "is_SetColorMode(26)"), log.end());
}

// Every parameter below Root is listed once by it, every entry only by its enumeration. The
// camera-control plugin's own records (names starting with '_') may refer to others; they are not
// part of the tree the plugin builds.
void ExpectTreeListsEachRecordOnce(const std::vector<DEVICE_PARAMETER_DESC>& parameters)
{
    // Counts how often an id appears in the child lists that are walked. An id missing from the
    // map was not listed at all.
    std::map<unsigned, unsigned> listed;
    for (size_t id = 0; id < parameters.size(); ++id)
    {
        if (parameters[id].name[0] == '_')
            continue;
        for (unsigned child : parameters[id].children)
        {
            // Checks the link in both directions: the child that a record lists must name that
            // record as its parent.
            EXPECT_EQ(parameters.at(child).parent, id) << parameters[child].name;
            ++listed[child];
        }
    }
    // The parent's name tells the plugin's records from the camera-control plugin's.
    for (size_t id = 1; id < parameters.size(); ++id)
    {
        // The loop starts at 1 because Root, at index 0, has no parent that could list it.
        const DEVICE_PARAMETER_DESC& record = parameters[id];
        // The bounds test comes first, since a record's parent may be an id outside the vector and
        // must not be used as an index then.
        if (record.parent < parameters.size() && parameters[record.parent].name[0] != '_' && record.name[0] != '_')
        {
            EXPECT_EQ(listed.count(unsigned(id)), 1u) << record.name << " is not listed by its parent";
        }
    }
    // Catches a record listed twice, be it by two parents or twice by the same one.
    for (const auto& [id, count] : listed)
        EXPECT_EQ(count, 1u) << parameters.at(id).name << " is listed " << count << " times";
}

// A feature the SDK reports as missing gets no record at all, rather than a disabled one, so a
// lookup by name yields INVALID_PARAMETER_ID.
TEST_F(IDSParameterList, AbsentFeaturesHaveNoRecord)
{
    IDSCamera* camera = Open(Camera("master_gain = off\ngamma = off\ntest_images = 0\nexposure = off\n"));
    ASSERT_NE(camera, nullptr);
    for (const char* name : {"TestImage", "Gain", "SensorGamma", "ExposureTime", "ColorTemperature"})
        EXPECT_EQ(camera->FindParameter(name), INVALID_PARAMETER_ID) << name;
    // The plugin's own records, in table order, directly below Root.
    std::vector<std::string> rootNames;
    for (unsigned id : camera->Parameters()[0].children)
        rootNames.push_back(camera->Parameters()[id].name);
    const std::vector<std::string> tableNames = {
        "Width",      "Height",           "PixelFormat",     "PixelClock",        "AcquisitionFrameRate",
        "BlackLevel", "DeviceVendorName", "DeviceModelName", "DeviceSerialNumber"};
    // Must stop the test when it fails: the next check forms an iterator nine places past the
    // beginning, which a shorter list does not have.
    ASSERT_GE(rootNames.size(), tableNames.size());
    // Compares just the first nine names, so further children of Root may follow them without
    // failing the test.
    EXPECT_EQ(std::vector<std::string>(rootNames.begin(), rootNames.begin() + tableNames.size()), tableNames);
    ExpectTreeListsEachRecordOnce(camera->Parameters());
    EXPECT_EQ(std::string(camera->Parameters()[0].name), "Root");
    EXPECT_EQ(camera->Parameters()[0].kind, uint32_t(DPK_GROUP));
}

// Gives the simulated camera distinct numbers for its features and checks that they arrive in the
// records, with the limits and unit changes applied on the way.
TEST_F(IDSParameterList, PresentFeaturesTakeTheirValuesAndRanges)
{
    IDSCamera* camera = Open(Camera("master_gain = on\ngain = 30\ngamma = on\ntest_images = 0x80000005\n"
                                    "color_temperature = 2500, 10000, 100, 5600\nblacklevel = -10, 200, 2, 12\n"
                                    "pixel_clock = 20, 80, 4, 40\nwidth = 1280\nheight = 1024\nwidth_step = 64\n"
                                    "height_step = 2\nfps = 20\n"));
    ASSERT_NE(camera, nullptr);
    ExpectTreeListsEachRecordOnce(camera->Parameters());

    const DEVICE_PARAMETER_DESC& width = Record("Width");
    EXPECT_EQ(width.min.AsInt64(), 256);
    EXPECT_EQ(width.max.AsInt64(), 1280);
    // The larger of 32 and the sensor's own step wins: here 64 against 32.
    EXPECT_EQ(width.increment.AsInt64(), 64) << "the sensor's step when larger than 32";
    EXPECT_EQ(width.value.AsInt64(), 1280);
    // Masks out the two flags under test, so other flags on the record do not matter.
    EXPECT_EQ(width.flags & (DPF_CLASS_FORMAT | DPF_DEFERRED), unsigned(DPF_CLASS_FORMAT | DPF_DEFERRED));
    const DEVICE_PARAMETER_DESC& height = Record("Height");
    EXPECT_EQ(height.min.AsInt64(), 64);
    EXPECT_EQ(height.max.AsInt64(), 1024);
    // The sensor's step of 2 lies below the lower bound, so 8 is used.
    EXPECT_EQ(height.increment.AsInt64(), 8) << "at least 8";

    // Frame time 1280 x 1024 / 40 MHz: at most 30.5 fps; the longest frame time is 1 s.
    const DEVICE_PARAMETER_DESC& rate = Record("AcquisitionFrameRate");
    EXPECT_DOUBLE_EQ(rate.min.AsDouble(), 1.0);
    // 40,000,000 divided by 1,310,720 pixels gives about 30.52 fps. The exact quotient is
    // expected, not a rounded figure.
    EXPECT_DOUBLE_EQ(rate.max.AsDouble(), 40e6 / (1280.0 * 1024.0));
    EXPECT_DOUBLE_EQ(rate.increment.AsDouble(), 1.0);
    EXPECT_DOUBLE_EQ(rate.value.AsDouble(), 20.0);
    const DEVICE_PARAMETER_DESC& exposure = Record("ExposureTime");
    EXPECT_DOUBLE_EQ(exposure.min.AsDouble(), 10.0);
    // One frame at 20 fps lasts 1/20 s, which is 50,000 us. The exposure cannot be longer than the
    // frame.
    EXPECT_DOUBLE_EQ(exposure.max.AsDouble(), 50000.0) << "the frame time at 20 fps, in us";
    EXPECT_DOUBLE_EQ(exposure.increment.AsDouble(), 10.0);
    // The simulated SDK keeps the exposure in milliseconds and the record holds microseconds,
    // hence the factor of 1000.
    EXPECT_DOUBLE_EQ(exposure.value.AsDouble(), 1000.0 * ueyetest::Value(0, "exposure"));

    const DEVICE_PARAMETER_DESC& clock = Record("PixelClock");
    EXPECT_EQ(clock.min.AsInt64(), 20);
    EXPECT_EQ(clock.max.AsInt64(), 80);
    EXPECT_EQ(clock.increment.AsInt64(), 4);
    EXPECT_EQ(clock.value.AsInt64(), 40);
    EXPECT_EQ(Record("Gain").value.AsInt64(), 30);
    const DEVICE_PARAMETER_DESC& black = Record("BlackLevel");
    EXPECT_EQ(black.min.AsInt64(), -10);
    EXPECT_EQ(black.max.AsInt64(), 200);
    EXPECT_EQ(black.increment.AsInt64(), 2);
    EXPECT_EQ(black.value.AsInt64(), 12);
    // The key "gamma = on" makes the feature exist; the value read after opening is still 0.
    EXPECT_EQ(Record("SensorGamma").value.AsInt64(), 0);
    const DEVICE_PARAMETER_DESC& temperature = Record("ColorTemperature");
    EXPECT_EQ(temperature.min.AsInt64(), 2500);
    EXPECT_EQ(temperature.max.AsInt64(), 10000);
    EXPECT_EQ(temperature.increment.AsInt64(), 100);
    EXPECT_EQ(temperature.value.AsInt64(), 5600);
    EXPECT_EQ(temperature.semantic, uint32_t(SEMANTIC_COLOR_TEMPERATURE));
    // Opening a camera with a colour temperature must leave the SDK on the sRGB colour model.
    EXPECT_EQ(ueyetest::Value(0, "rgb_model"), double(IS_RGB_COLOR_MODEL_SRGB));

    // Test images: "Off" first, then one entry per bit of the mask.
    const DEVICE_PARAMETER_DESC& testImage = Record("TestImage");
    // The mask 0x80000005 has bits 0, 2 and 31 set, which makes three images, and "Off" is the
    // fourth entry. The assertion also guards the indexing in the loop below.
    ASSERT_EQ(testImage.children.size(), 4u);
    // An entry's value is the mask bit itself. The shift is done in 64 bits so that bit 31 stays
    // the positive number 2147483648.
    const std::vector<std::pair<std::string, int64_t>> images = {
        {"Off", 0}, {"White", 1}, {"Greyscale (H)", 4}, {"Chess pattern", int64_t(1) << 31}};
    for (size_t i = 0; i < images.size(); ++i)
    {
        const DEVICE_PARAMETER_DESC& entry = camera->Parameters()[testImage.children[i]];
        EXPECT_EQ(entry.displayName, images[i].first);
        EXPECT_EQ(entry.value.AsInt64(), images[i].second);
        // These entries carry a display name and an empty internal name, so they have to be looked
        // up by display name.
        EXPECT_EQ(entry.name[0], 0);
    }
    EXPECT_EQ(testImage.value.AsInt64(), int64_t(testImage.children[0]));
    const std::vector<std::string> log = CallLogOf(0);
    // Opening also turns the test image off in the camera, so that the record's "Off" matches the
    // real state.
    EXPECT_NE(std::find(log.begin(), log.end(), "is_SetSensorTestImage(0, 0)"), log.end());

    EXPECT_EQ(std::string(Record("DeviceVendorName").description), "IDS GmbH");
    EXPECT_EQ(std::string(Record("DeviceModelName").description), "UI-3000");
    // The device's identification texts are kept in the description field of their records, not in
    // the value.
    EXPECT_EQ(std::string(Record("DeviceSerialNumber").description), "410300000");
    EXPECT_TRUE(Record("DeviceSerialNumber").flags & DPF_READ_ONLY);
}

// A camera without an adjustable clock still gets the PixelClock record. The flags are compared as
// a whole, so DPF_HIDDEN must be the single flag set.
TEST_F(IDSParameterList, FixedPixelClockIsHidden)
{
    ASSERT_NE(Open(Camera("pixel_clock = off\n")), nullptr);
    EXPECT_EQ(unsigned(Record("PixelClock").flags), unsigned(DPF_HIDDEN));
}

// Names of parameters and entries are matched without regard to case. A failed search yields
// INVALID_PARAMETER_ID, so callers must check for it before using the result as an index.
TEST_F(IDSParameterList, LookupsByNameEntryAndValue)
{
    IDSCamera* camera = Open(Camera());
    ASSERT_NE(camera, nullptr);
    const unsigned pixelFormat = camera->FindParameter("pixelformat");
    ASSERT_NE(pixelFormat, INVALID_PARAMETER_ID);
    const unsigned mono10 = camera->FindEnum(pixelFormat, "MONO10");
    ASSERT_NE(mono10, INVALID_PARAMETER_ID);
    EXPECT_EQ(camera->FindEnumIDFromHWEnumValue(pixelFormat, 0x01100003), mono10);
    // This code is the one BayerRG10 has, a format this camera does not offer.
    EXPECT_EQ(camera->FindEnumIDFromHWEnumValue(pixelFormat, 0x0110000D), INVALID_PARAMETER_ID);
    EXPECT_EQ(camera->FindEnum(pixelFormat, "Mono16"), INVALID_PARAMETER_ID);
    EXPECT_EQ(camera->FindParameter("NoSuchFeature"), INVALID_PARAMETER_ID);
    EXPECT_EQ(hardware->GetParameterID(0, SEMANTIC_WIDTH), camera->FindParameter("Width"));
    EXPECT_EQ(hardware->GetParameterID(0, SEMANTIC_LINK_CONFIGURATION), INVALID_PARAMETER_ID);
    EXPECT_EQ(hardware->GetParameterSemantic(0, camera->FindParameter("Height")), SEMANTIC_HEIGHT);
    // The size of the vector is the first id that is out of range. It yields SEMANTIC_NONE and an
    // error in the log instead of a read past the end.
    const unsigned beyond = static_cast<unsigned>(camera->Parameters().size());
    EXPECT_EQ(hardware->GetParameterSemantic(0, beyond), SEMANTIC_NONE);
    EXPECT_TRUE(Logged("Camera 1: Invalid parameter ID (GetParameterSemantic)", LOG_LEVEL_ERROR));
}

TEST_F(IDSParameterList, FeatureAccessWorksOnTheRecordsOnly)
{
    IDSCamera* camera = Open(Camera());
    ASSERT_NE(camera, nullptr);
    _DeviceHWAccess access(camera);
    // Drops the calls made while opening, so that the check for an empty log below covers the
    // feature access alone.
    SimUEye_ClearCallLog();

    EXPECT_TRUE(access.SetInt("width", 640));
    EXPECT_EQ(Record("Width").value.AsInt64(), 640);
    EXPECT_EQ(access.GetInt("Width"), 640);
    EXPECT_TRUE(access.SetFloat("AcquisitionFrameRate", 12.5));
    EXPECT_DOUBLE_EQ(access.GetFloat("AcquisitionFrameRate"), 12.5);
    // BlackLevel is a number, yet the bool access works on it too and reads back true.
    EXPECT_TRUE(access.SetBool("BlackLevel", true));
    EXPECT_TRUE(access.GetBool("BlackLevel"));
    // SetEnum takes the entry's name, while GetEnum returns the entry's id. That is why the result
    // is compared with FindEnum.
    EXPECT_TRUE(access.SetEnum("PixelFormat", "Mono12"));
    const unsigned pixelFormat = camera->FindParameter("PixelFormat");
    EXPECT_EQ(access.GetEnum("PixelFormat"), camera->FindEnum(pixelFormat, "Mono12"));
    EXPECT_TRUE(access.SetEnum(pixelFormat, "mono8"));
    EXPECT_EQ(access.GetEnum(pixelFormat), camera->FindEnum(pixelFormat, "Mono8"));
    EXPECT_EQ(access.FindParameterID("PIXELFORMAT"), pixelFormat);
    EXPECT_EQ(access.FindParameterEnumID(pixelFormat, "Mono8"), camera->FindEnum(pixelFormat, "Mono8"));
    EXPECT_TRUE(CallLogOf(0).empty()) << "the access never reaches the SDK";

    // Missing names and entries.
    EXPECT_FALSE(access.SetInt("Missing", 1));
    EXPECT_FALSE(access.SetEnum("PixelFormat", "Mono16"));
    // An id far beyond the vector must be refused, just like an unknown name.
    EXPECT_FALSE(access.SetEnum(9999u, "Mono8"));
    EXPECT_FALSE(access.GetBool("Missing"));
    EXPECT_EQ(access.GetInt("Missing"), -1);
    EXPECT_EQ(access.GetFloat("Missing"), DBL_MIN);
    EXPECT_EQ(access.GetEnum("Missing"), INVALID_PARAMETER_ID);
    EXPECT_EQ(access.GetEnum(9999u), INVALID_PARAMETER_ID);
    EXPECT_FALSE(access.ExecuteCommand("AcquisitionStart", 100));
    // The buffer is filled beforehand, so a terminator in its first place proves that GetString
    // wrote to it. The result is an empty string although the record exists.
    char text[8] = "xxxxxxx";
    access.GetString("DeviceVendorName", text, sizeof(text));
    EXPECT_EQ(text[0], 0);

    // For an unknown name the range falls back to the limits of float, even though the variables
    // are doubles.
    double minimum = 0, maximum = 0;
    access.GetFloatMinMax("Missing", &minimum, &maximum);
    EXPECT_EQ(minimum, FLT_MIN);
    EXPECT_EQ(maximum, FLT_MAX);
    access.GetFloatMinMax("ExposureTime", &minimum, &maximum);
    EXPECT_DOUBLE_EQ(minimum, 10.0);
    // The fallback for integers is the full 64-bit range, so these comparisons need a platform
    // whose long has 64 bits.
    long low = 0, high = 0;
    access.GetIntMinMax("Missing", &low, &high);
    EXPECT_EQ(low, INT64_MIN);
    EXPECT_EQ(high, INT64_MAX);
    access.GetIntMinMax("Width", &low, &high);
    EXPECT_EQ(low, 256);
    // The maximum is still 1280 although the width was set to 640 above: writing a value does not
    // touch the record's range.
    EXPECT_EQ(high, 1280);
}

}  // namespace
