// KAYA camera parameters: records from the stand-in's feature definitions (selector groups, orphans,
// enumeration values), the merge of change notifications, and the device access.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>

#include "KyfgTestSupport.h"

namespace
{

using acqtest::HarnessLog;
using kyfgtest::CameraFeature;
using kyfgtest::CameraSection;
using kyfgtest::Grabber;
using kyfgtest::KayaCameraTest;
using kyfgtest::Logged;

using KayaCameraParameters = KayaCameraTest;

// Builds the text for one grabber with one camera. The camera reads its features from
// "camera.features", so each test fills that entry of files before it opens the scenario.
// cameraKeys adds settings to the camera's own section, such as a selector rule or a forced
// failure.
std::string Scenario(const std::string& cameraKeys = "")
{
    return Grabber(0x200) + CameraSection("camera.features", cameraKeys);
}

// Both features name Sensitivity as their category, but the selector rule must move them into a
// new group below it. The test checks the links in both directions, parent and children, because a
// record moved on one side only would leave the tree inconsistent.
TEST_F(KayaCameraParameters, SelectorGetsAGroupThatHoldsWhatItGoverns)
{
    files["camera.features"] = kyfgtest::MonoCameraTable(
        "category Sensitivity\n"
        "enum GainSelector category=Sensitivity display=\"Gain Selector\" description=\"Which gain\" "
        "entries=\"All=0,Red=1\"\n"
        "float DigitalGain category=Sensitivity value=1 min=0 max=8\n");
    ASSERT_NE(Open(Scenario("selector = GainSelector: DigitalGain\n")), nullptr);
    std::vector<DEVICE_PARAMETER_DESC>& records = Camera()->Parameters();
    const unsigned category = IdOf(0, "Sensitivity");
    const unsigned selector = IdOf(0, "GainSelector");
    const unsigned governed = IdOf(0, "DigitalGain");
    ASSERT_GT(selector, 0u);
    // The group is expected directly before its selector. It has an empty name, so it is reached
    // by position and not through IdOf. The assertion above keeps this unsigned subtraction from
    // wrapping round at ID 0.
    const unsigned group = selector - 1;

    EXPECT_EQ(records[group].kind, uint32_t(DPK_GROUP));
    // The display name "Gain Selector" is divided between two records: the group keeps "Gain "
    // with its trailing space, and the selector is left with "Selector". The group also takes over
    // the selector's description.
    EXPECT_STREQ(records[group].displayName, "Gain ");
    EXPECT_STREQ(records[group].name, "");
    EXPECT_STREQ(records[group].description, "Which gain");
    EXPECT_EQ(records[group].parent, category);
    // The group is the category's one child. A selector or governed feature still listed here
    // would appear twice in the tree.
    EXPECT_EQ(records[category].children, (std::vector<unsigned>{group}));

    EXPECT_STREQ(records[selector].displayName, "Selector");
    EXPECT_EQ(records[selector].parent, group);
    EXPECT_EQ(records[governed].parent, group);
    EXPECT_EQ(records[group].children, (std::vector<unsigned>{selector, governed}));
    // The selector's entries stay its children; its value is the current entry's ID.
    ASSERT_EQ(records[selector].children.size(), 2u);
    EXPECT_STREQ(records[records[selector].children[0]].name, "All");
    EXPECT_EQ(records[selector].value.AsInt64(), int64_t(records[selector].children[0]));
}

// Checks how each kind of feature definition becomes a record: its type, limits, flags and place
// in the tree.
TEST_F(KayaCameraParameters, RecordsByInterfaceType)
{
    files["camera.features"] =
        kyfgtest::MonoCameraTable("int Address category=DeviceControl access=RO value=0x0A000001 repr=IPV4Address\n"
                                  "bool ReverseX category=ImageFormatControl value=1\n"
                                  "command AcquisitionStart category=AcquisitionControl\n"
                                  "float Unavailable category=AnalogControl access=NA value=2 min=1 max=3\n");
    ASSERT_NE(Open(Scenario()), nullptr);
    const std::vector<DEVICE_PARAMETER_DESC>& records = Camera()->Parameters();
    // Record 0 is the root group, so a feature found by name has an ID above 0.
    EXPECT_EQ(records[0].kind, uint32_t(DPK_GROUP));
    EXPECT_STREQ(records[0].name, "Root");

    const DEVICE_PARAMETER_DESC& width = records[IdOf(0, "Width")];
    EXPECT_EQ(width.type, uint32_t(DPT_INT));
    EXPECT_EQ(width.value.AsInt64(), 640);
    EXPECT_EQ(width.max.AsInt64(), 640);
    EXPECT_EQ(width.increment.AsInt64(), 16);
    EXPECT_EQ(width.parent, IdOf(0, "ImageFormatControl"));

    const DEVICE_PARAMETER_DESC& address = records[IdOf(0, "Address")];
    EXPECT_TRUE(address.flags.Any(DPF_SHOW_HEX));
    EXPECT_TRUE(address.flags.Any(DPF_READ_ONLY));
    const DEVICE_PARAMETER_DESC& reverse = records[IdOf(0, "ReverseX")];
    EXPECT_EQ(reverse.type, uint32_t(DPT_BOOL));
    EXPECT_EQ(reverse.value.AsInt64(), 1);
    EXPECT_EQ(reverse.max.AsInt64(), 1);
    EXPECT_EQ(records[IdOf(0, "AcquisitionStart")].type, uint32_t(DPT_COMMAND));
    const DEVICE_PARAMETER_DESC& vendor = records[IdOf(0, "DeviceVendorName")];
    EXPECT_EQ(vendor.type, uint32_t(DPT_STRING));
    EXPECT_STREQ(vendor.description, "KAYA");
    // A feature with access=NA keeps its record and is only flagged. The next test shows the
    // contrast with access=NI, where the records are left out.
    EXPECT_TRUE(records[IdOf(0, "Unavailable")].flags.Any(DPF_NOT_AVAILABLE));

    const unsigned format = IdOf(0, "PixelFormat");
    ASSERT_EQ(records[format].children.size(), 4u);
    // An entry record holds the hardware number, here 0x0103 for Mono12, while the enumeration
    // record holds the ID of its current entry's record. Code that mixes the two would index the
    // records with a hardware number.
    const DEVICE_PARAMETER_DESC& mono12 = records[records[format].children[2]];
    EXPECT_EQ(mono12.kind, uint32_t(DPK_ENTRY));
    EXPECT_EQ(mono12.value.AsInt64(), 0x0103);
    EXPECT_EQ(records[format].value.AsInt64(), int64_t(records[format].children[0])) << "Mono8 is current";
}

// Two ways to become an orphan: HiddenCount sits in a category that is not implemented, and
// Governed is claimed by a selector that does not exist. Governed is dropped although its own
// category, AnalogControl, is there.
TEST_F(KayaCameraParameters, OrphansAreDroppedAndUnknownCurrentValuesKept)
{
    files["camera.features"] =
        kyfgtest::MonoCameraTable("category Hidden access=NI\n"
                                  "int HiddenCount category=Hidden value=3\n"
                                  "int Governed category=AnalogControl value=1\n"
                                  "enum TestMode category=AnalogControl value=Gone entries=\"Gone=1:NI,Shown=2\"\n");
    ASSERT_NE(Open(Scenario("selector = NoSuchSelector: Governed\n")), nullptr);
    EXPECT_TRUE(Logged("Camera 1: Orphan parameter HiddenCount", LOG_LEVEL_ERROR));
    EXPECT_TRUE(Logged("Camera 1: Orphan parameter Governed", LOG_LEVEL_ERROR));
    EXPECT_EQ(Camera()->FindParameter("HiddenCount"), INVALID_PARAMETER_ID);
    EXPECT_EQ(Camera()->FindParameter("Governed"), INVALID_PARAMETER_ID);

    EXPECT_TRUE(Logged("Camera 1: Parameter TestMode has unknown current value (1)", LOG_LEVEL_ERROR));
    // The current entry, Gone=1, is not implemented and gets no record, so there is no ID to
    // store. The value stays the raw 1 and Shown is the one child. For such a parameter the value
    // must not be taken as a record ID.
    const DEVICE_PARAMETER_DESC& mode = Camera()->Parameters()[IdOf(0, "TestMode")];
    EXPECT_EQ(mode.value.AsInt64(), 1) << "the hardware value stays";
    EXPECT_EQ(mode.children.size(), 1u);
}

// The steps of opening are called one by one here, to show that creation and detection succeed and
// that the failure comes from InitializeDevice. The final state of 0 shows that the camera is not
// left open.
TEST_F(KayaCameraParameters, FailedDefinitionRequestFailsTheCamera)
{
    files["camera.features"] = kyfgtest::MonoCameraTable();
    KayaFG* fg = CreateAndInit(Scenario("fail = definitions\n"));
    ASSERT_NE(fg, nullptr);
    ASSERT_EQ(fg->DetectDevices(1), 1u);
    EXPECT_FALSE(fg->InitializeDevice(0));
    EXPECT_TRUE(Logged("Camera 1: Cannot enumerate parameters", LOG_LEVEL_ERROR));
    EXPECT_EQ(SimKaya_CameraState(0, 0), 0);
}

// The camera changes features by itself: the records follow, except the values the grabber timers own.
TEST_F(KayaCameraParameters, ChangesAreMergedAndTimingDrivenValuesKept)
{
    setup.cameras[0].plugin = "camctl_test";  // a camera-control plugin that leaves records alone
    setup.syncMode = SYNC_IN_GRABBER;
    files["camera.features"] = kyfgtest::MonoCameraTable();
    ASSERT_NE(Open(Scenario()), nullptr);
    ASSERT_EQ(Camera()->TriggerModes(), unsigned(TRIGGER_ALL));
    // Puts 50 in the frame rate record, the value that must survive the camera's own change below.
    ASSERT_TRUE(SetRate(0, 50, 4000));

    // Collects the reported IDs. The callback appends under the mutex and the test reads under it,
    // and context carries the address of this object into the lambda.
    struct Updates
    {
        std::mutex mutex;
        std::vector<unsigned> ids;
    } updates;
    ASSERT_TRUE(hardware->RegisterParameterUpdateCallback(
        0,
        [](void* context, std::vector<unsigned>* ids) {
            auto* self = static_cast<Updates*>(context);
            std::lock_guard<std::mutex> lock(self->mutex);
            self->ids.insert(self->ids.end(), ids->begin(), ids->end());
        },
        &updates));

    const unsigned rate = Id(0, SEMANTIC_FRAME_RATE);
    const unsigned gain = IdOf(0, "Gain");
    // Despite the function's name, the two numbers act as a new value and a new maximum. Gain goes
    // to 7 with a maximum of 48, and the frame rate is offered 30 with a maximum of 500.
    ASSERT_EQ(SimKaya_SetCameraFloatLimits(0, 0, "AcquisitionFrameRate", 30, 500), 1);
    ASSERT_EQ(SimKaya_SetCameraFloatLimits(0, 0, "Gain", 7, 48), 1);
    ASSERT_EQ(SimKaya_WaitIdle(5000), 1);

    const DEVICE_PARAMETER_DESC& rateRecord = Camera()->Parameters()[rate];
    // The merge works field by field: the new maximum of 500 is taken, while the camera's 30 is
    // ignored and 50 stays.
    EXPECT_DOUBLE_EQ(rateRecord.max.AsDouble(), 500);
    EXPECT_DOUBLE_EQ(rateRecord.value.AsDouble(), 50) << "the clock owns the frame rate";
    const DEVICE_PARAMETER_DESC& gainRecord = Camera()->Parameters()[gain];
    EXPECT_DOUBLE_EQ(gainRecord.max.AsDouble(), 48);
    EXPECT_DOUBLE_EQ(gainRecord.value.AsDouble(), 7);
    std::lock_guard<std::mutex> lock(updates.mutex);
    // The frame rate is reported although its value was kept, because its maximum changed. The
    // comparison is exact, so a repeated ID, an extra one or another order fails.
    EXPECT_EQ(updates.ids, (std::vector<unsigned>{rate, gain}));
}

TEST_F(KayaCameraParameters, UnchangedNotificationIsNotReported)
{
    setup.cameras[0].plugin = "camctl_test";
    files["camera.features"] = kyfgtest::MonoCameraTable();
    ASSERT_NE(Open(Scenario()), nullptr);
    unsigned reports = 0;
    // Counts calls of the callback, not IDs. The counter has no lock and is read only after
    // SimKaya_WaitIdle has returned.
    ASSERT_TRUE(hardware->RegisterParameterUpdateCallback(
        0, [](void* context, std::vector<unsigned>*) { ++*static_cast<unsigned*>(context); }, &reports));
    ASSERT_EQ(SimKaya_SetCameraFloatLimits(0, 0, "Gain", 1, 24), 1);  // what the record holds already
    ASSERT_EQ(SimKaya_WaitIdle(5000), 1);
    EXPECT_EQ(reports, 0u);
    // A write through the access object is notified like any change.
    ASSERT_TRUE(Camera()->Access()->SetFloat("Gain", 3.5));
    ASSERT_EQ(SimKaya_WaitIdle(5000), 1);
    EXPECT_EQ(reports, 1u);
    EXPECT_DOUBLE_EQ(Camera()->Parameters()[IdOf(0, "Gain")].value.AsDouble(), 3.5);
}

TEST_F(KayaCameraParameters, DeviceAccess)
{
    files["camera.features"] = kyfgtest::MonoCameraTable("command AcquisitionStart category=AcquisitionControl\n"
                                                         "bool ReverseX category=ImageFormatControl value=0\n");
    ASSERT_NE(Open(Scenario()), nullptr);
    DeviceHWAccess& access = *Camera()->Access();

    double minimum = 0;
    double maximum = 0;
    // A missing feature still overwrites both outputs: the zeros they start with give way to the
    // limits of float.
    access.GetFloatMinMax("NoSuchFeature", &minimum, &maximum);
    EXPECT_EQ(minimum, FLT_MIN);
    EXPECT_EQ(maximum, FLT_MAX);
    access.GetFloatMinMax("gain", &minimum, &maximum);  // names are compared without case
    EXPECT_EQ(minimum, 0.0);
    EXPECT_EQ(maximum, 24.0);
    long intMinimum = 0;
    long intMaximum = 0;
    access.GetIntMinMax("NoSuchFeature", &intMinimum, &intMaximum);
    // Comparing a long with the 64-bit limits works only where long has 64 bits, as on 64-bit
    // Linux.
    EXPECT_EQ(intMinimum, INT64_MIN);
    EXPECT_EQ(intMaximum, INT64_MAX);
    access.GetIntMinMax("Width", &intMinimum, &intMaximum);
    EXPECT_EQ(intMinimum, 16);
    EXPECT_EQ(intMaximum, 640);

    // The time-out of a command is not used.
    EXPECT_TRUE(access.ExecuteCommand("AcquisitionStart", 0));
    EXPECT_TRUE(access.ExecuteCommand("AcquisitionStart", -1));
    EXPECT_FALSE(access.ExecuteCommand("NoSuchFeature", 1000));

    const unsigned format = IdOf(0, "PixelFormat");
    EXPECT_TRUE(access.SetEnum(format, "Mono12"));
    EXPECT_EQ(CameraFeature(0, 0, "PixelFormat"), "Mono12");
    // GetEnum gives the ID of the entry's record, not its hardware number, so it is compared with
    // a lookup by entry name. The lower-case "mono12" shows that this lookup ignores case too.
    EXPECT_EQ(access.GetEnum("PixelFormat"), access.FindParameterEnumID(format, "mono12"));
    EXPECT_EQ(access.GetEnum("NoSuchFeature"), INVALID_PARAMETER_ID);
    EXPECT_FALSE(access.SetEnum(format, "Mono99"));
    // Valid IDs run from 0 to size - 1, so size itself is the first one out of range.
    EXPECT_FALSE(access.SetEnum(unsigned(Camera()->Parameters().size()), "Mono8"));

    EXPECT_TRUE(access.SetBool("ReverseX", true));
    EXPECT_TRUE(access.GetBool("ReverseX"));
    EXPECT_TRUE(access.SetInt("Width", 320));
    EXPECT_EQ(access.GetInt("Width"), 320);
    // Width starts at 16 and moves in steps of 16: 320 is 16 + 19 x 16 and is accepted, while 321
    // lies one past a step and is refused.
    EXPECT_FALSE(access.SetInt("Width", 321)) << "off the increment";
    EXPECT_DOUBLE_EQ(access.GetFloat("ExposureTime"), 5000);

    char text[8];
    // Filling the buffer with 'x' leaves no terminator in it, so the comparisons hold only if
    // GetString writes one itself.
    std::memset(text, 'x', sizeof(text));
    access.GetString("DeviceModelName", text, sizeof(text));
    EXPECT_STREQ(text, "Test");
    // The size includes the terminator: 3 bytes hold "Te" and the closing zero.
    access.GetString("DeviceModelName", text, 3);
    EXPECT_STREQ(text, "Te");
    access.GetString("NoSuchFeature", text, sizeof(text));
    EXPECT_STREQ(text, "") << "the buffer is emptied first";

    EXPECT_EQ(hardware->GetParameterSemantic(0, 100000), SEMANTIC_NONE);
    EXPECT_TRUE(Logged("Camera 1: Invalid parameter ID (GetParameterSemantic)", LOG_LEVEL_ERROR));
    // The ID lies far beyond the records. The same setting serves for the write and the read, and
    // both must report failure instead of indexing with it.
    DEVICE_PARAMETER__SETTING bad{100000, LongDouble(1.0)};
    EXPECT_FALSE(hardware->SetDeviceParameters(0, &bad, 1));
    EXPECT_TRUE(Logged("Camera 1: Invalid parameter ID (SetDeviceParameter)", LOG_LEVEL_ERROR));
    EXPECT_FALSE(hardware->GetDeviceParameter(0, &bad));
}

}  // namespace
