// The emulator's parameter table and setters: what each setting changes, what it refuses, and the
// exact order of the parameter reports it sends.
#include <gtest/gtest.h>

#include <cmath>

#include "Copied.h"
#include "EmulatorTestSupport.h"
#include "Plugins/Simulated/EmulatorParameters.h"
#include "PixelFormat.h"

namespace
{

using acqtest::HarnessLog;
using emutest::EmulatorRig;
using emutest::ReportRecorder;
using Reports = std::vector<std::vector<unsigned>>;

// Builds a setting for a whole-number record. The value goes in through FromInt64, so the tests
// can read it back with AsInt64 and compare it exactly.
DEVICE_PARAMETER__SETTING Int(unsigned id, int64_t value)
{
    return {id, LongDouble::FromInt64(value)};
}
// The same for a floating-point record. The frame-rate rows also use it to pass zero, negative and
// not-a-number values.
DEVICE_PARAMETER__SETTING Float(unsigned id, double value)
{
    return {id, LongDouble(value)};
}

// GoogleTest builds a new fixture for each test, so settings and reports from one test do not
// reach the next. Camera indexes count from 0 while the log counts from 1: index 0 appears there
// as "Camera 1".
class EmulatorParameters : public ::testing::Test
{
protected:
    // The configuration has to be written before the rig starts. The two cameras differ on
    // purpose: one has its format from a record, the other shows the defaults. A failed assertion
    // here keeps the test body from running.
    void SetUp() override
    {
        // Camera 1: Mono 8 bits 1920 x 1080; camera 2: no record (BayerRG 8 bits 1920 x 1080, 30 fps).
        rig.WriteConfig({"CameraImagesPath=/none", "CameraImageFormat=1920,1080,8,Mono", "CameraImage1="});
        ASSERT_TRUE(rig.Start(1, 2)) << HarnessLog::Dump();
        for (unsigned idx = 0; idx < 2; ++idx)
            ASSERT_TRUE(rig.Hardware()->RegisterParameterUpdateCallback(idx, ReportRecorder::Callback, &reports[idx]));
    }

    // Reads the record in the camera's table directly, not through GetDeviceParameter, so a test
    // sees what a setter left in the table.
    int64_t IntValue(unsigned idx, unsigned id) { return rig.Parameters(idx)[id].value.AsInt64(); }
    double FloatValue(unsigned idx, unsigned id) { return rig.Parameters(idx)[id].value.AsDouble(); }

    // Takes the settings by non-const reference because SetDeviceParameters writes the values it
    // applied back into them.
    bool Apply(unsigned idx, std::vector<DEVICE_PARAMETER__SETTING>& settings)
    {
        return rig.Hardware()->SetDeviceParameters(idx, settings.data(), unsigned(settings.size()));
    }

    EmulatorRig rig;
    // One recorder per camera index. Each inner list in it stands for one call of the callback,
    // and an empty list is a call that named no parameter.
    ReportRecorder reports[2];
};

// The node appends its software-feature records to the camera's vector (white balance among them)
// and asks their semantics through the plugin; beyond the vector the answer is none, logged.
TEST_F(EmulatorParameters, SemanticOfRecordsTheNodeAppends)
{
    CaptureHardware* hardware = rig.Hardware();
    // The emulator's own records have the identifiers 0 to 20, so 21 is the first one past the
    // end.
    EXPECT_EQ(hardware->GetParameterSemantic(0, 21), SEMANTIC_NONE);
    EXPECT_EQ(HarnessLog::Count("Camera 1: Invalid parameter ID (GetParameterSemantic)", LOG_LEVEL_ERROR), 1u);

    // This is a reference to the camera's own vector, not a copy, so the records appended below
    // are the ones the plugin looks up.
    std::vector<DEVICE_PARAMETER_DESC>& parameters = rig.Parameters(0);
    for (uint32_t semantic : {SEMANTIC_SW_WB_COLOR_TEMPERATURE, SEMANTIC_SW_WB_37, SEMANTIC_SW_WB_38})
    {
        DEVICE_PARAMETER_DESC record;
        record.kind = DPK_PARAMETER;
        record.semantic = semantic;
        // A record's identifier is its position in the vector: the three records become 21, 22 and
        // 23.
        parameters.push_back(record);
    }
    EXPECT_EQ(hardware->GetParameterSemantic(0, 21), SEMANTIC_SW_WB_COLOR_TEMPERATURE);
    EXPECT_EQ(hardware->GetParameterSemantic(0, 22), SEMANTIC_SW_WB_37);
    EXPECT_EQ(hardware->GetParameterSemantic(0, 23), SEMANTIC_SW_WB_38);
    EXPECT_EQ(hardware->GetParameterSemantic(0, 2), SEMANTIC_WIDTH);
    // Still one message from the first query, so the four lookups that succeeded logged nothing.
    EXPECT_EQ(HarnessLog::Count("Invalid parameter ID (GetParameterSemantic)"), 1u);
    EXPECT_EQ(hardware->GetParameterSemantic(0, 24), SEMANTIC_NONE);
    EXPECT_EQ(HarnessLog::Count("Camera 1: Invalid parameter ID (GetParameterSemantic)", LOG_LEVEL_ERROR), 2u);
    // The other camera's vector is its own.
    EXPECT_EQ(hardware->GetParameterSemantic(1, 21), SEMANTIC_NONE);
    EXPECT_EQ(HarnessLog::Count("Camera 2: Invalid parameter ID (GetParameterSemantic)", LOG_LEVEL_ERROR), 1u);
}

// Checks the table as it stands after the start, then the queries that need no acquisition.
// Identifiers are positions in the vector, so inserting a record would shift the literal numbers
// used here and in the tests below.
TEST_F(EmulatorParameters, TableAndQueries)
{
    CaptureHardware* hardware = rig.Hardware();
    const auto& parameters = rig.Parameters(0);
    ASSERT_EQ(parameters.size(), 21u);
    EXPECT_STREQ(parameters[EP_ROOT].name, "_Root_");
    EXPECT_EQ(parameters[EP_ROOT].children, (std::vector<unsigned>{1, 8, 11, 15, 19, 20}));
    // The pixel-format record holds the identifier of the chosen child as its value, and the
    // child's own value is the actual pixel format. That is why the checks below compare
    // EP_PIXEL_FORMAT with EP_MONO but EP_COLOR with a PIXEL_FORMAT constant.
    EXPECT_EQ(parameters[EP_PIXEL_FORMAT].children, (std::vector<unsigned>{5, 6}));
    // The flags are compared as a whole, so an additional flag fails the check as surely as a
    // missing one.
    EXPECT_EQ(parameters[EP_WIDTH].flags.load(), unsigned(DPF_CLASS_FORMAT | DPF_DEFERRED));
    EXPECT_EQ(parameters[EP_PIXEL_SIZE].flags.load(), unsigned(DPF_CLASS_FORMAT | DPF_HIDDEN | DPF_DEFERRED));
    // The flag describes the record; the plugin's setter still accepts an exposure time, as the
    // "exposure" row further down shows.
    EXPECT_EQ(parameters[EP_EXPOSURE].flags.load(), unsigned(DPF_READ_ONLY));
    EXPECT_STREQ(parameters[EP_VENDOR].description, "Veltrane LLC");
    EXPECT_STREQ(parameters[EP_DEVICE].description, "Software camera emulator");
    // The two escapes are the UTF-8 bytes of the micro sign. A hexadecimal escape runs on over
    // every hex digit that follows, but "s" is not one, so the literal needs no split.
    EXPECT_STREQ(parameters[EP_EXPOSURE].displayName, "Exposure time, \xC2\xB5s");

    // Mono camera: family Mono, the Color entry stands for BayerRG; the camera without a record is BayerRG.
    EXPECT_EQ(IntValue(0, EP_PIXEL_FORMAT), EP_MONO);
    EXPECT_EQ(IntValue(0, EP_COLOR), PIXEL_FORMAT_BAYER_RG);
    EXPECT_EQ(IntValue(1, EP_PIXEL_FORMAT), EP_COLOR);
    EXPECT_EQ(FloatValue(1, EP_FRAME_RATE), 30.0);
    EXPECT_EQ(IntValue(0, EP_OVERLAY_CAMERA_NUMBER), 0);
    EXPECT_EQ(IntValue(0, EP_OVERLAY_TIMECODE), 1);
    EXPECT_EQ(IntValue(0, EP_OVERLAY_LINE), 0);
    // 1920 x 1080 pixels at 8 bits, one byte each, make 2,073,600 bytes.
    EXPECT_EQ(hardware->GetFrameSize(1), 2073600u);
    EXPECT_EQ(rig.Parameters(1)[EP_FRAME_RATE].max.AsDouble(), 1000.0);

    // Pairs a semantic with the identifier expected for it; INVALID_PARAMETER_ID marks those for
    // which the lookup finds nothing.
    struct Semantic
    {
        DEVICE_PARAMETER_SEMANTIC semantic;
        unsigned id;
    };
    for (const Semantic& s :
         {Semantic{SEMANTIC_WIDTH, 2}, Semantic{SEMANTIC_HEIGHT, 3}, Semantic{SEMANTIC_PIXEL_FORMAT, 4},
          Semantic{SEMANTIC_COMPONENT_SIZE, 7}, Semantic{SEMANTIC_PIXEL_SIZE, 20}, Semantic{SEMANTIC_FRAME_RATE, 9},
          Semantic{SEMANTIC_EXPOSURE, 10}, Semantic{SEMANTIC_VENDOR, INVALID_PARAMETER_ID},
          Semantic{SEMANTIC_SERIAL, INVALID_PARAMETER_ID}, Semantic{SEMANTIC_GAIN, INVALID_PARAMETER_ID}})
        EXPECT_EQ(hardware->GetParameterID(0, s.semantic), s.id) << s.semantic;
    // The two lookups are not mirror images: record 14 reports the serial semantic, yet searching
    // for that semantic above gives no identifier.
    EXPECT_EQ(hardware->GetParameterSemantic(0, 14), SEMANTIC_SERIAL);

    // The outputs start with values that differ from the expected ones, so a call that left them
    // untouched would fail the checks.
    unsigned domain = 7, flags = 7;
    uint64_t ticks = 0;
    hardware->GetTimeStampInfo(1, &domain, &ticks, &flags);
    EXPECT_EQ(domain, 0u);
    // A million ticks per second: timestamps count microseconds.
    EXPECT_EQ(ticks, 1000000u);
    EXPECT_EQ(flags, 0u);
    // Equals the 2,073,600 bytes of a full frame times the maximum of 1000 frames per second.
    EXPECT_EQ(hardware->GetMaxDataRate(0), 2073600000u);
    // Starts as a non-null pointer with a non-zero size, to prove that the call clears both.
    void* metadata = &domain;
    unsigned size = 5;
    hardware->GetMetadata(&metadata, &size);
    EXPECT_EQ(metadata, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(hardware->SetPowerState(false));
    EXPECT_TRUE(hardware->RegisterTriggerCallback([](void*) {}, nullptr));
}

// Reads single values through the plugin call. The serial number, the root and an identifier past
// the table are refused.
TEST_F(EmulatorParameters, GetDeviceParameterReadsTheCamera)
{
    struct Case
    {
        unsigned id;
        bool known;
        int64_t intValue;
        double floatValue;
    };
    for (const Case& c :
         {Case{EP_WIDTH, true, 1920, 0}, Case{EP_HEIGHT, true, 1080, 0}, Case{EP_PIXEL_FORMAT, true, EP_MONO, 0},
          Case{EP_BPP, true, 8, 0}, Case{EP_FRAME_RATE, true, 0, 10.0}, Case{EP_EXPOSURE, true, 0, 30000.0},
          Case{EP_OVERLAY_TIMECODE, true, 1, 0}, Case{EP_BURST, true, 0, 0}, Case{EP_PIXEL_SIZE, true, 8, 0},
          Case{EP_SERIAL, false, 0, 0}, Case{EP_ROOT, false, 0, 0}, Case{21, false, 0, 0}})
    {
        SCOPED_TRACE(c.id);
        DEVICE_PARAMETER__SETTING setting{c.id, LongDouble()};
        EXPECT_EQ(rig.Hardware()->GetDeviceParameter(0, &setting), c.known);
        // After a refusal the value is not checked; the zeros in those rows are only fillers.
        if (!c.known)
            continue;
        // These two rows hold their expectation in floatValue, the others in intValue. A new
        // floating-point row must be added to this condition, or it is compared as an integer.
        if (c.id == EP_FRAME_RATE || c.id == EP_EXPOSURE)
        {
            EXPECT_EQ(setting.value.AsDouble(), c.floatValue);
        }
        else
        {
            EXPECT_EQ(setting.value.AsInt64(), c.intValue);
        }
    }
}

// Each row: settings applied to the Mono camera in a fresh state, the result, the reports in order,
// and values afterwards.
TEST_F(EmulatorParameters, SettersAndTheOrderOfTheirReports)
{
    struct Check
    {
        unsigned id;
        double value;  // compared as the record's type says
    };
    struct Case
    {
        const char* what;
        std::vector<DEVICE_PARAMETER__SETTING> settings;
        bool result;
        // An empty outer list means that the callback was not called at all, while {{}} means one
        // call with an empty list.
        Reports reports;
        std::vector<Check> after;
    };
    // Values between steps go down: width 1000 becomes 992, and 14 bits become 12. At 12 bits a
    // frame has 3,110,400 bytes, too many for 1000 per second within the maximum data rate, hence
    // the extra {9} first. In the last row the refused width does not undo the height, which is
    // applied and reported, but the overlay stays at 0 and no empty list closes the reports.
    const Case cases[] = {
        {"width rounded down to the step", {Int(EP_WIDTH, 1000)}, true, {{2}, {}}, {{EP_WIDTH, 992}}},
        {"width below the minimum", {Int(EP_WIDTH, 100)}, false, {}, {{EP_WIDTH, 1920}}},
        {"width above the maximum", {Int(EP_WIDTH, 8200)}, false, {}, {{EP_WIDTH, 1920}}},
        {"same width reports an empty list", {Int(EP_WIDTH, 1920)}, true, {{}}, {}},
        {"height rounded to the step", {Int(EP_HEIGHT, 769)}, true, {{3}, {}}, {{EP_HEIGHT, 768}}},
        {"width and height", {Int(EP_WIDTH, 1024), Int(EP_HEIGHT, 768)}, true, {{2}, {3}, {}}, {{EP_WIDTH, 1024}}},
        {"bits 12: new maximum frame rate, then bits, then pixel size",
         {Int(EP_BPP, 12)},
         true,
         {{9}, {7}, {20}, {}},
         {{EP_BPP, 12}, {EP_PIXEL_SIZE, 12}}},
        {"bits 9 become 8: nothing changes", {Int(EP_BPP, 9)}, true, {{}}, {{EP_BPP, 8}}},
        {"bits 14 become 12", {Int(EP_BPP, 14)}, true, {{9}, {7}, {20}, {}}, {{EP_BPP, 12}}},
        {"colour family", {Int(EP_PIXEL_FORMAT, EP_COLOR)}, true, {{4}, {}}, {{EP_PIXEL_FORMAT, EP_COLOR}}},
        {"a caller's pixel size is ignored", {Int(EP_PIXEL_SIZE, 24)}, true, {{}}, {{EP_PIXEL_SIZE, 8}}},
        {"frame rate", {Float(EP_FRAME_RATE, 200.0)}, true, {{9, 10}, {}}, {{EP_FRAME_RATE, 200.0}}},
        {"same frame rate", {Float(EP_FRAME_RATE, 10.0)}, true, {{}}, {}},
        {"frame rate above the maximum", {Float(EP_FRAME_RATE, 2000.0)}, false, {}, {{EP_FRAME_RATE, 10.0}}},
        {"frame rate below 1", {Float(EP_FRAME_RATE, 0.5)}, false, {}, {{EP_FRAME_RATE, 10.0}}},
        {"frame rate 0", {Float(EP_FRAME_RATE, 0.0)}, false, {}, {{EP_FRAME_RATE, 10.0}}},
        {"negative frame rate", {Float(EP_FRAME_RATE, -5.0)}, false, {}, {{EP_FRAME_RATE, 10.0}}},
        {"frame rate not a number", {Float(EP_FRAME_RATE, std::nan(""))}, false, {}, {{EP_FRAME_RATE, 10.0}}},
        {"frame rate 1 is the minimum", {Float(EP_FRAME_RATE, 1.0)}, true, {{9, 10}, {}}, {{EP_FRAME_RATE, 1.0}}},
        {"exposure", {Float(EP_EXPOSURE, 500.0)}, true, {{10}}, {{EP_EXPOSURE, 500.0}}},
        {"overlays and bursts",
         {Int(16, 1), Int(17, 0), Int(18, 1), Int(19, 1)},
         true,
         {{16, 17, 18, 19}},
         {{16, 1}, {17, 0}, {18, 1}, {19, 1}}},
        {"unknown identifiers only", {Int(14, 5), Int(40, 1)}, false, {}, {}},
        {"no settings", {}, false, {}, {}},
        // A refused setting fails the call: no record takes a value it did not get.
        {"a refused width among good settings",
         {Int(16, 1), Int(EP_WIDTH, 100), Int(EP_HEIGHT, 768)},
         false,
         {{3}},
         {{EP_WIDTH, 1920}, {16, 0}, {EP_HEIGHT, 768}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each row gets its own emulator, because the expected reports depend on which values
        // really change from the starting state.
        EmulatorRig fresh;
        fresh.WriteConfig({"CameraImagesPath=/none", "CameraImageFormat=1920,1080,8,Mono", "CameraImage1="});
        ASSERT_TRUE(fresh.Start(1, 1));
        ReportRecorder recorder;
        fresh.Hardware()->RegisterParameterUpdateCallback(0, ReportRecorder::Callback, &recorder);
        // The row is const and the call writes into its settings, so it works on a copy.
        std::vector<DEVICE_PARAMETER__SETTING> settings = c.settings;
        EXPECT_EQ(fresh.Hardware()->SetDeviceParameters(0, settings.data(), unsigned(settings.size())), c.result);
        EXPECT_EQ(recorder.Take(), c.reports);
        const auto& parameters = fresh.Parameters(0);
        for (const Check& check : c.after)
        {
            // The record's type decides the comparison, so Check can hold both kinds as a double;
            // the whole numbers used are small enough to convert back exactly.
            if (parameters[check.id].type == DPT_FLOAT)
                EXPECT_EQ(parameters[check.id].value.AsDouble(), check.value) << check.id;
            else
                EXPECT_EQ(parameters[check.id].value.AsInt64(), int64_t(check.value)) << check.id;
        }
    }
}

// After the call the caller's list holds what the camera really uses. Eleven bits become 10, and
// the ignored pixel size of 3 is replaced by the 10 bits a Mono pixel now takes.
TEST_F(EmulatorParameters, AppliedValuesAreWrittenBack)
{
    std::vector<DEVICE_PARAMETER__SETTING> settings{Int(EP_WIDTH, 1000), Int(EP_BPP, 11), Int(EP_PIXEL_SIZE, 3)};
    ASSERT_TRUE(Apply(0, settings));
    EXPECT_EQ(settings[0].value.AsInt64(), 992);
    EXPECT_EQ(settings[1].value.AsInt64(), 10);
    EXPECT_EQ(settings[2].value.AsInt64(), 10);
    // A row of 992 pixels at 10 bits is 9920 bits, exactly 1240 bytes, so dividing before
    // multiplying by the height loses nothing.
    EXPECT_EQ(rig.Hardware()->GetFrameSize(0), 992u * 10 / 8 * 1080);
}

// 4096 x 2048 at 12 bits: 12,582,912 bytes, at most 165 frames per second; a rate of 200 set before
// is lowered to 165 with {9, 10}; the exposure range follows the frame rate.
TEST_F(EmulatorParameters, FrameSizeLimitsTheFrameRate)
{
    // At 200 frames per second the period is 5,000 us, which cuts the initial exposure time of
    // 30,000 us.
    std::vector<DEVICE_PARAMETER__SETTING> rate{Float(EP_FRAME_RATE, 200.0)};
    ASSERT_TRUE(Apply(0, rate));
    // Discards the reports of the rate change, so that the final comparison sees only those of the
    // format change.
    reports[0].Take();
    // The bits come first in the list but are applied last, as the order of the reports shows.
    std::vector<DEVICE_PARAMETER__SETTING> format{Int(EP_BPP, 12), Int(EP_WIDTH, 4096), Int(EP_HEIGHT, 2048)};
    ASSERT_TRUE(Apply(0, format));
    EXPECT_EQ(rig.Hardware()->GetFrameSize(0), 12582912u);
    // The maximum data rate of 2,073,600,000 bytes per second allows 468.75 frames at 4096 x 1080
    // and 247.2 at 4096 x 2048, both above 200. Twelve bits bring it to 164.8, rounded to 165, and
    // only then must the rate itself drop.
    EXPECT_EQ(FloatValue(0, EP_FRAME_RATE), 165.0);
    EXPECT_EQ(rig.Parameters(0)[EP_FRAME_RATE].max.AsDouble(), 165.0);
    // About 6,060.6 us has no exact binary form, so this is compared as float with a small
    // tolerance.
    EXPECT_FLOAT_EQ(float(rig.Parameters(0)[EP_EXPOSURE].max.AsDouble()), 1000000.0f / 165.0f);
    // The exposure time keeps the 5,000 us it was cut to at 200 frames per second.
    EXPECT_EQ(FloatValue(0, EP_EXPOSURE), 5000.0);
    // Width and height apply in turn, each with its new maximum (469, then 247 at 8 bits); the format
    // comes after the loop and lowers the rate itself.
    EXPECT_EQ(reports[0].Take(), (Reports{{9}, {2}, {9}, {3}, {9, 10}, {7}, {20}, {}}));
}

// Camera 1 shows what a pool blocks and that freeing it lifts nothing it should keep; camera 2
// then runs through the rounding of buffer counts and of frame sizes.
TEST_F(EmulatorParameters, FrameAccumulationIsRefusedWhileAPoolExists)
{
    // Small frames: up to 256 of them are made.
    std::vector<DEVICE_PARAMETER__SETTING> small{Int(EP_WIDTH, 256), Int(EP_HEIGHT, 256)};
    ASSERT_TRUE(Apply(0, small));
    // 256 x 258 bytes is no multiple of 4,096, so this camera's frames need padding.
    std::vector<DEVICE_PARAMETER__SETTING> odd{Int(EP_WIDTH, 256), Int(EP_HEIGHT, 258)};
    ASSERT_TRUE(Apply(1, odd));
    unsigned frames = 4;
    EXPECT_TRUE(rig.Hardware()->SetFrameAccumulation(0, &frames));
    unsigned count = 300, alignment = 512;
    ASSERT_TRUE(rig.Hardware()->AllocateBuffers(0, &count, &alignment));
    // The count is written back: 300 were asked for and 256 made.
    EXPECT_EQ(count, 256u);
    // 65,536 is already a multiple of 512, so nothing is added.
    EXPECT_EQ(rig.Hardware()->GetPaddedFrameSize(0), 65536u);
    frames = 2;
    EXPECT_FALSE(rig.Hardware()->SetFrameAccumulation(0, &frames));
    EXPECT_TRUE(HarnessLog::Contains("Camera 1: Can't change FA when memory is already allocated", LOG_LEVEL_ERROR));
    // A second allocation is refused and leaves the first pool.
    unsigned again = 8;
    EXPECT_FALSE(rig.Hardware()->AllocateBuffers(0, &again, &alignment));
    EXPECT_TRUE(HarnessLog::Contains("Camera 1: Buffers already allocated", LOG_LEVEL_ERROR));
    EXPECT_TRUE(rig.Hardware()->FreeBuffers(0));
    EXPECT_TRUE(HarnessLog::Contains("Camera 1: Freeing camera buffers", LOG_LEVEL_INFO));
    // Freeing again without a pool succeeds as well.
    EXPECT_TRUE(rig.Hardware()->FreeBuffers(0));

    // The count made is a multiple of the accumulation: 10 at FA 3 gives 9, and 2 at FA 4 is
    // raised to 4. A request for none still makes one buffer, and FA 0 works like 1.
    struct Case
    {
        unsigned fa, request, made;
    };
    for (const Case& c :
         {Case{4, 2, 4}, Case{4, 300, 256}, Case{1, 300, 256}, Case{3, 10, 9}, Case{1, 0, 1}, Case{0, 5, 5}})
    {
        frames = c.fa;
        ASSERT_TRUE(rig.Hardware()->SetFrameAccumulation(1, &frames));
        // Set again for each row, since the previous call overwrote it with the number made.
        count = c.request;
        alignment = 4096;
        ASSERT_TRUE(rig.Hardware()->AllocateBuffers(1, &count, &alignment));
        EXPECT_EQ(count, c.made) << c.fa << " " << c.request;
        EXPECT_EQ(rig.Hardware()->GetPaddedFrameSize(1), 69632u);  // 66,048 rounded up to 4,096
        // Without this the next row's accumulation would be refused, as a pool would still exist.
        EXPECT_TRUE(rig.Hardware()->FreeBuffers(1));
    }
}

// Starting without buffers fails, but stopping a camera that is not running succeeds.
TEST_F(EmulatorParameters, AcquisitionNeedsAPool)
{
    EXPECT_FALSE(rig.Hardware()->SetAcquisitionState(0, true));
    EXPECT_TRUE(rig.Hardware()->SetAcquisitionState(0, false));
    // The clock runs from initialisation and can be stopped and started for every camera.
    EXPECT_TRUE(rig.Hardware()->SetClockState(false));
    EXPECT_TRUE(rig.Hardware()->SetClockState(true));
}

}  // namespace
