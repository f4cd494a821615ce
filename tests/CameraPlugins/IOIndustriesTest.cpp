// libcamctl_ioindustries on its two fixtures (a Flare and a Victorem camera): the working settings of
// each family, the window features that set the image size, the integer white-balance multipliers
// scaled by 4,095, the Victorem sensor format and the working settings applied again after a link
// change.
#include <cmath>
#include <limits>

#include "MakeTestSupport.h"

namespace
{

using namespace camtest;

using Writes = std::vector<std::string>;

// Each test starts the plugin on a text table of camera features and then checks what it wrote to
// the camera, what its parameter records hold or which errors it logged. CameraFixture ties these
// together: Start runs initialisation, Set and Get go through the plugin, and Table() reaches the
// simulated camera directly. Writes gather in one log, so a test that compares later writes calls
// ClearWriteLog just before the step it checks. The Flare takes its modes as integers and the
// Victorem mostly as enum entries, so several tests run the same step on both.
const std::string kPlugin = "camctl_ioindustries";

// The defaults mean no synchronisation and no trigger offered, so a plain Options() negotiates no
// grabber trigger and initialisation includes the generic exposure-mode attempt.
StartOptions Options(CAMERA_SYNC_MODE mode = SYNC_NONE, unsigned offered = 0)
{
    return MakeOptions(kPlugin, mode, CAMERA_INTERFACE_CXP, offered);
}

// The whole write log is compared in order, so an extra, missing or swapped write fails the row.
// Refused writes are logged too, which makes the generic attempt visible ahead of the family's own
// exposure mode.
TEST(IOIndustriesCamera, WorkingSettingsByFamilyAndSyncMode)
{
    struct Row
    {
        const char* fixture;
        CAMERA_SYNC_MODE mode;
        unsigned offered;
        // The refused Timed attempt belongs in this list only when no trigger mode was negotiated:
        // the external row offers 3 and still has it, while the in-grabber rows do not.
        Writes writes;
    };
    // No grabber trigger: the generic step asks for a "Timed" exposure mode these cameras do not have.
    const Row rows[] = {
        {"ioindustries_flare",
         SYNC_NONE,
         0,
         {"SetEnum ExposureMode Timed (refused)", "SetInt ExposureMode 1", "SetInt TriggerSource 0",
          "SetInt TriggerActivation 0", "SetInt DelayTrigger 0", "SetInt Zones_1_to_16 0", "SetInt Zones_17_to_32 0"}},
        {"ioindustries_flare",
         SYNC_EXTERNAL_CAMERA,
         3,
         {"SetEnum ExposureMode Timed (refused)", "SetInt ExposureMode 1", "SetInt TriggerSource 1",
          "SetInt TriggerActivation 0", "SetInt DelayTrigger 0", "SetInt Zones_1_to_16 0", "SetInt Zones_17_to_32 0"}},
        {"ioindustries_flare",
         SYNC_IN_GRABBER,
         1,
         {"SetInt ExposureMode 1", "SetInt TriggerSource 0", "SetInt TriggerActivation 0", "SetInt DelayTrigger 0",
          "SetInt Zones_1_to_16 0", "SetInt Zones_17_to_32 0"}},
        {"ioindustries_flare",
         SYNC_ACROSS_GRABBERS,
         3,
         {"SetInt ExposureMode 1", "SetInt TriggerSource 0", "SetInt TriggerActivation 0", "SetInt DelayTrigger 0",
          "SetInt Zones_1_to_16 0", "SetInt Zones_17_to_32 0"}},
        {"ioindustries_flare",
         SYNC_IN_GRABBER,
         7,
         {"SetInt ExposureMode 1", "SetInt TriggerSource 0", "SetInt TriggerActivation 0", "SetInt DelayTrigger 0",
          "SetInt Zones_1_to_16 0", "SetInt Zones_17_to_32 0"}},
        {"ioindustries_victorem",
         SYNC_NONE,
         0,
         {"SetEnum ExposureMode Timed (refused)", "SetEnum ExposureMode Sequential_Edge_Triggered_Programmable",
          "SetInt TriggerSource 0", "SetEnum ShortExposureMode Normal", "SetInt ROI_Window_Count 1",
          "SetEnum Subsample_Binning Normal"}},
        {"ioindustries_victorem",
         SYNC_EXTERNAL_CAMERA,
         0,
         {"SetEnum ExposureMode Timed (refused)", "SetEnum ExposureMode Sequential_Edge_Triggered_Programmable",
          "SetInt TriggerSource 1", "SetEnum ShortExposureMode Normal", "SetInt ROI_Window_Count 1",
          "SetEnum Subsample_Binning Normal"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(row.fixture) + " mode " + std::to_string(row.mode));
        CameraFixture f;
        ASSERT_TRUE(f.Start(FixtureTable(row.fixture), Options(row.mode, row.offered))) << HarnessLog::Dump();
        // External synchronisation takes none of the offered modes, so 3 gives 0. Otherwise only
        // the two low bits are accepted: 7 & 3 = 3, and 1 stays 1.
        EXPECT_EQ(f.plugin.TriggerModes(), row.mode == SYNC_EXTERNAL_CAMERA ? 0 : row.offered & 3);
        EXPECT_EQ(f.AllWrites(), row.writes);
        // The window features set the size: width and height are writable up to the sensor.
        for (const char* name : {"Width", "Height"})
            EXPECT_FALSE(f.Record(name).flags.Any(DPF_READ_ONLY)) << name;
        // The upper limits must come from the sensor size, because the plugin sets the size
        // through the window features. The window tests below rely on Width and Height being
        // settable in this range.
        EXPECT_EQ(f.Record("Width").max.AsInt64(), f.Record("SensorWidth").value.AsInt64());
        EXPECT_EQ(f.Record("Height").max.AsInt64(), f.Record("SensorHeight").value.AsInt64());
    }
}

// The two families need different treatment: the Flare's integer multipliers get extra float
// records that carry the white-balance semantics, while the Victorem's own records carry them
// directly.
TEST(IOIndustriesCamera, MarksAndSynthesisedMultipliers)
{
    CameraFixture flare;
    ASSERT_TRUE(flare.Start(FixtureTable("ioindustries_flare"), Options())) << HarnessLog::Dump();
    ExpectMarks(flare, {
                           {"DigitalGain", SEMANTIC_NONE, SEMANTIC_GROUP_ANALOG, DPF_PRIVATE},
                           {"AWBCalc", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
                           {"AutoExposure", SEMANTIC_NONE, SEMANTIC_GROUP_EXPOSURE_AUTO},
                           {"FramePeriod", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
                           {"Window", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
                           {"Trigger", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
                           {"ImageZones", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
                           {"DelayTrigger", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
                           {"Zones_1_to_16", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
                           {"RedMultiplier", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, 0, DPF_HIDDEN},
                       });
    // Integer multipliers: float records stand for them, at the end of the vector.
    const char* names[] = {"RedMultiplier", "GreenMultiplier", "BlueMultiplier"};
    // Runs parallel to the names above: index 0 is red, 1 green and 2 blue, so both arrays must
    // keep the same order.
    const uint32_t semantics[] = {SEMANTIC_WB_RED, SEMANTIC_WB_GREEN, SEMANTIC_WB_BLUE};
    for (int colour = 0; colour < 3; ++colour)
    {
        SCOPED_TRACE(names[colour]);
        // Two records share each name on the Flare. Lookup by name gives the camera's integer
        // record, which has no semantic and is not hidden; lookup by semantic gives the float
        // record checked here.
        const unsigned id = flare.SemanticId(semantics[colour]);
        // The ID is used as an index into the parameter vector on the next line, so a missing
        // semantic has to stop the test here.
        ASSERT_LT(id, flare.Parameters().size());
        const DEVICE_PARAMETER_DESC& record = flare.Parameters()[id];
        // Added records come after the existing ones. Since IDs are vector indices, inserting them
        // earlier would shift the IDs of the records behind them.
        EXPECT_GT(id, flare.Id("_Height_alignment_"));
        EXPECT_STREQ(record.name, names[colour]);
        EXPECT_STREQ(record.displayName, "");
        EXPECT_EQ(record.type, uint32_t(DPT_FLOAT));
        // An exact comparison: hidden must be the only flag, so a read-only or private bit would
        // fail as well.
        EXPECT_EQ(record.flags.load(), uint32_t(DPF_HIDDEN));
        EXPECT_EQ(record.semanticGroup, 0u);
        EXPECT_DOUBLE_EQ(record.min.AsDouble(), 0);
        // After start the limits and the value are still in the camera's integer units, not
        // factors. The value 4095 stands for a factor of 1, and 16383 for 16383 / 4095, or about
        // 4.0007.
        EXPECT_DOUBLE_EQ(record.max.AsDouble(), 16383);
        EXPECT_DOUBLE_EQ(record.value.AsDouble(), 4095);
        EXPECT_DOUBLE_EQ(record.increment.AsDouble(), 1);
    }

    // Float multipliers are the camera's own records.
    CameraFixture victorem;
    ASSERT_TRUE(victorem.Start(FixtureTable("ioindustries_victorem"), Options())) << HarnessLog::Dump();
    ExpectMarks(victorem, {
                              {"RedMultiplier", SEMANTIC_WB_RED, SEMANTIC_GROUP_COLOR},
                              {"GreenMultiplier", SEMANTIC_WB_GREEN, SEMANTIC_GROUP_COLOR},
                              {"BlueMultiplier", SEMANTIC_WB_BLUE, SEMANTIC_GROUP_COLOR},
                              {"Subsample_Binning", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
                          });
}

// Each row edits one piece of the fixture text, so the camera differs from a working one in a
// single point. Renaming a feature makes it absent under the name the plugin looks for, which is a
// different case from a feature that exists but refuses writes.
TEST(IOIndustriesCamera, ModelAndRequiredSettings)
{
    struct Row
    {
        const char* fixture;
        const char* from;
        const char* to;
        bool started;
        // Null for rows that must start; the log is then not searched.
        const char* message;
    };
    // The model is compared without regard to case: FLARE in capitals is accepted, and the error
    // for the unknown model quotes it in lower case. A missing DelayTrigger stops a Flare, but a
    // Victorem starts without ShortExposureMode.
    const Row rows[] = {
        {"ioindustries_flare", "value=\"Flare 2M360-CX\"", "value=\"FLARE 4M180-CX\"", true, nullptr},
        {"ioindustries_flare", "value=\"Flare 2M360-CX\"", "value=\"Volcano 4K\"", false,
         "Camera 7: Unknown camera model (volcano 4k)"},
        {"ioindustries_flare", "string DeviceModelName", "string OtherName", false,
         "Camera 7: Cannot determine camera model"},
        {"ioindustries_flare", "int DelayTrigger", "int OtherDelay", false, "Camera 7: Failed to set Trigger Delay"},
        {"ioindustries_victorem", "enum ShortExposureMode", "enum OtherMode", true, nullptr},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.to);
        CameraFixture f;
        EXPECT_EQ(f.Start(Replaced(FixtureTable(row.fixture), row.from, row.to), Options()), row.started)
            << HarnessLog::Dump();
        if (row.message)
        {
            EXPECT_TRUE(HarnessLog::Contains(row.message, LOG_LEVEL_ERROR)) << HarnessLog::Dump();
        }
    }
    for (const char* fixture : {"ioindustries_flare", "ioindustries_victorem"})
    {
        SCOPED_TRACE(fixture);
        // TriggerSource is listed twice because one refusal leaves two errors, the specific one
        // and the summary for the whole step. Each entry gets its own start, so both messages are
        // looked for separately.
        ExpectRequiredSteps(FixtureTable(fixture), Options(),
                            {{"ExposureMode", "Camera 7: Failed to set Exposure Mode"},
                             {"TriggerSource", "Camera 7: Failed to set Trigger Source"},
                             {"TriggerSource", "Camera 7: Failed to set working settings"}});
    }
    // Checked on the Flare alone, since the Victorem's working settings contain no DelayTrigger
    // write.
    ExpectRequiredSteps(FixtureTable("ioindustries_flare"), Options(),
                        {{"DelayTrigger", "Camera 7: Failed to set Trigger Delay"}});

    // A zone the camera refuses to clear is logged; the camera initialises.
    StartOptions zoneRefused = Options();
    // The refusal has to be in place before Start, because the zones are cleared during
    // initialisation; setting it on the table afterwards would come too late.
    zoneRefused.prepare = [](FeatureTable& camera) { camera.SetRefused("Zones_1_to_16", true); };
    CameraFixture zone;
    EXPECT_TRUE(zone.Start(FixtureTable("ioindustries_flare"), zoneRefused)) << HarnessLog::Dump();
    EXPECT_TRUE(HarnessLog::Contains("Camera 7: Failed to set Zones_1_to_16", LOG_LEVEL_ERROR));
    // The failed write must not stop the marking either: the zone stays hidden from the user.
    EXPECT_TRUE(zone.Record("Zones_1_to_16").flags.Any(DPF_HIDDEN));
}

// A requested size is first rounded to what the window accepts, then written as a window length
// and a start for each axis. The rounded size goes back into the caller's settings, so the caller
// learns what was really set.
TEST(IOIndustriesCamera, ImageSizeGoesThroughTheWindows)
{
    struct Row
    {
        int64_t widthMax;
        int64_t width, height;
        // Expected size after rounding and the window start for each axis. Starts count from 1, so
        // an offset of 0 is written as 1.
        int64_t setWidth, widthStart, setHeight, heightStart;
    };
    // Row 1: (2048 - 1008) / 2 = 520, down to a multiple of 16 is 512, so the start is 513. Row 2:
    // 1000 goes up to 1008 and 601 to 602. Row 3: 1008 would pass the limit of 1000, so the width
    // drops to 992; (2048 - 992) / 2 = 528 gives 529.
    const Row rows[] = {
        {2048, 1008, 600, 1008, 513, 600, 241},
        {2048, 1000, 601, 1008, 513, 602, 241},
        {1000, 1000, 1088, 992, 529, 1088, 1},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.width);
        CameraFixture f;
        ASSERT_TRUE(f.Start(FixtureTable("ioindustries_flare"), Options())) << HarnessLog::Dump();
        // Lowers only the record's limit, not the sensor size. The start of 529 in the third row
        // shows that centring still uses the sensor's 2048; with the lowered limit as base it
        // would be 1.
        f.Record("Width").max.Store(LongDouble::FromInt64(row.widthMax));
        f.Table().ClearWriteLog();
        std::vector<DEVICE_PARAMETER__SETTING> size{IntSetting(f.Id("Width"), row.width),
                                                    IntSetting(f.Id("Height"), row.height)};
        ASSERT_TRUE(f.Set(size)) << HarnessLog::Dump();
        // Both values written back; the window centred, its start a multiple of 16 counted from 1.
        EXPECT_EQ(size[0].value.AsInt64(), row.setWidth);
        EXPECT_EQ(size[1].value.AsInt64(), row.setHeight);
        // The order is part of the check: exposure goes down to 10 first, then each axis writes
        // its length before its start, and ROI_Set_Windows runs once after each axis.
        const Writes expected{"SetFloat ExposureTime 10",
                              "SetInt ROI_1_HR " + std::to_string(row.setWidth),
                              "SetInt ROI_1_HR_Start " + std::to_string(row.widthStart),
                              "Execute ROI_Set_Windows",
                              "SetInt ROI_1_VR " + std::to_string(row.setHeight),
                              "SetInt ROI_1_VR_Start " + std::to_string(row.heightStart),
                              "Execute ROI_Set_Windows"};
        EXPECT_EQ(f.AllWrites(), expected);
    }

    // The single-window feature of the Victorem.
    CameraFixture victorem;
    // Here the length goes to ROI_HR and ROI_VR, while the start still goes to ROI_1_HR_Start. The
    // value 721 is the offset 720, which is 45 times 16, plus 1.
    ASSERT_TRUE(victorem.Start(FixtureTable("ioindustries_victorem"), Options())) << HarnessLog::Dump();
    victorem.Table().ClearWriteLog();
    std::vector<DEVICE_PARAMETER__SETTING> size{IntSetting(victorem.Id("Width"), 1024),
                                                IntSetting(victorem.Id("Height"), 768)};
    ASSERT_TRUE(victorem.Set(size)) << HarnessLog::Dump();
    // Only the presence of these writes is checked; their order and any further writes are left
    // open.
    const Writes writes = victorem.AllWrites();
    EXPECT_NE(std::find(writes.begin(), writes.end(), "SetInt ROI_HR 1024"), writes.end());
    EXPECT_NE(std::find(writes.begin(), writes.end(), "SetInt ROI_1_HR_Start 721"), writes.end());
    EXPECT_NE(std::find(writes.begin(), writes.end(), "SetInt ROI_VR 768"), writes.end());
}

// A camera with a broken window feature still starts, as the windows are not needed until a size
// is set. The Set call must then return false and name the feature that failed.
TEST(IOIndustriesCamera, WindowFailures)
{
    struct Row
    {
        const char* from;
        const char* to;
        const char* refused;
        const char* message;
    };
    // The word category in the first search text keeps it from matching ROI_1_HR_Start. With
    // ROI_1_HR gone, the error names ROI_HR, the length feature the Victorem uses. The size 1008
    // is 63 times 16, so it reaches the camera unrounded and appears as such in the message.
    const Row rows[] = {
        {"int ROI_1_HR category", "int ROI_2_HR category", nullptr, "Camera 7: Failed to set ROI_HR"},
        {"int ROI_1_HR_Start", "int ROI_2_HR_Start", nullptr, "Camera 7: Failed to set ROI_1_HR_Start"},
        {"", "", "ROI_1_HR", "Camera 7: Failed to set ROI_1_HR to 1008"},
        {"", "", "ROI_Set_Windows", "Camera 7: Failed to set ROI Windows"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.message);
        std::string table = FixtureTable("ioindustries_flare");
        if (*row.from)
            table = Replaced(table, row.from, row.to);
        CameraFixture f;
        // Refusals are set after this line, so a failure can only come from the size request and
        // not from initialisation.
        ASSERT_TRUE(f.Start(table, Options())) << HarnessLog::Dump();
        if (row.refused)
            f.Table().SetRefused(row.refused, true);
        std::vector<DEVICE_PARAMETER__SETTING> size{IntSetting(f.Id("Width"), 1008), IntSetting(f.Id("Height"), 600)};
        EXPECT_FALSE(f.Set(size));
        EXPECT_TRUE(HarnessLog::Contains(row.message, LOG_LEVEL_ERROR)) << HarnessLog::Dump();
    }
}

// Clients work with factors while the camera takes integers, where 4095 means 1.0. Set multiplies
// and Get divides, both through the float records found by semantic.
TEST(IOIndustriesCamera, IntegerMultipliersAreScaledBy4095)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(FixtureTable("ioindustries_flare"), Options())) << HarnessLog::Dump();
    const unsigned red = f.SemanticId(SEMANTIC_WB_RED);
    const unsigned green = f.SemanticId(SEMANTIC_WB_GREEN);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row
    {
        unsigned id;
        double value;
        // The fraction is cut off, not rounded: 0.5 * 4095 = 2047.5 becomes 2047, and 4.0001 *
        // 4095 = 16380.4 becomes 16380. NaN ends at the lower limit 0, so it never reaches the
        // integer conversion, which would be undefined for it.
        const char* write;
    };
    // Values outside the camera's limits are clamped before they become integers.
    const Row rows[] = {
        {red, 1.0, "SetInt RedMultiplier 4095"},    {green, 0.5, "SetInt GreenMultiplier 2047"},
        {red, 1e300, "SetInt RedMultiplier 16383"}, {red, -5.0, "SetInt RedMultiplier 0"},
        {red, nan, "SetInt RedMultiplier 0"},       {green, 4.0001, "SetInt GreenMultiplier 16380"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.write);
        f.Table().ClearWriteLog();
        std::vector<DEVICE_PARAMETER__SETTING> setting{FloatSetting(row.id, row.value)};
        EXPECT_TRUE(f.Set(setting)) << HarnessLog::Dump();
        EXPECT_EQ(f.AllWrites(), Writes{row.write});
    }
    // Written straight to the camera, so the Get below has to fetch and convert a value that did
    // not pass through the plugin's Set. An integer division would give 0 here instead of
    // 0.5001221.
    ASSERT_TRUE(f.Table().SetInt("RedMultiplier", 2048));
    LongDouble value;
    ASSERT_TRUE(f.Get(red, &value));
    EXPECT_DOUBLE_EQ(value.AsDouble(), 2048 / 4095.0);
    EXPECT_NEAR(value.AsDouble(), 0.5001221, 1e-7);

    // Float multipliers are plain writes.
    CameraFixture victorem;
    ASSERT_TRUE(victorem.Start(FixtureTable("ioindustries_victorem"), Options())) << HarnessLog::Dump();
    victorem.Table().ClearWriteLog();
    std::vector<DEVICE_PARAMETER__SETTING> setting{FloatSetting(victorem.SemanticId(SEMANTIC_WB_RED), 1.5)};
    EXPECT_TRUE(victorem.Set(setting));
    EXPECT_EQ(victorem.AllWrites(), Writes{"SetFloat RedMultiplier 1.5"});
}

// The Victorem has a separate sensor format that must be written before PixelFormat and carry the
// same entry name. The Flare row guards against sending that write to a camera of the other
// family.
TEST(IOIndustriesCamera, VictoremSensorFormatFollowsThePixelFormat)
{
    struct Row
    {
        const char* fixture;
        const char* family;
        unsigned bits;
        Writes writes;
    };
    const Row rows[] = {
        {"ioindustries_victorem", "Mono", 10, {"SetEnum ADCPixelFormat Mono10", "SetEnum PixelFormat Mono10"}},
        {"ioindustries_victorem", "Color", 8, {"SetEnum ADCPixelFormat BayerRG8", "SetEnum PixelFormat BayerRG8"}},
        {"ioindustries_flare", "Mono", 10, {"SetEnum PixelFormat Mono10"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(row.fixture) + " " + row.family);
        CameraFixture f;
        ASSERT_TRUE(f.Start(FixtureTable(row.fixture), Options())) << HarnessLog::Dump();
        const Writes writes = ChooseFormat(f, row.family, row.bits);
        EXPECT_EQ(writes, row.writes);
    }
}

// A link change leaves the working settings pending until the next start of acquisition. The
// pending state is cleared only by a successful write, which the refused start in the middle
// checks.
TEST(IOIndustriesCamera, LinkChangeReappliesTheWorkingSettingsAtTheNextStart)
{
    // Shorter than the list at initialisation: the zones are not cleared again, and the generic
    // Timed attempt is not repeated although no grabber trigger is in use.
    const Writes workingSettings{"SetInt ExposureMode 1", "SetInt TriggerSource 0", "SetInt TriggerActivation 0",
                                 "SetInt DelayTrigger 0"};
    CameraFixture f;
    ASSERT_TRUE(f.Start(FixtureTable("ioindustries_flare"), Options())) << HarnessLog::Dump();
    f.Table().ClearWriteLog();
    EXPECT_TRUE(f.Camera()->SetAcquisitionState(true));
    EXPECT_EQ(f.AllWrites(), Writes{});  // nothing pending

    const unsigned link = f.Id("CxpLinkConfiguration");
    std::vector<DEVICE_PARAMETER__SETTING> setting{IntSetting(link, f.Entry(link, "CXP6_X1"))};
    // This request itself writes to the camera, so the log is cleared after it; otherwise the link
    // write would show up among the working settings.
    ASSERT_TRUE(f.Set(setting));
    f.Table().ClearWriteLog();
    // A start that cannot apply them is refused and tries again the next time.
    f.Table().SetRefused("ExposureMode", true);
    EXPECT_FALSE(f.Camera()->SetAcquisitionState(true));
    f.Table().SetRefused("ExposureMode", false);
    // Drops whatever the refused start logged, so the comparison covers the second attempt alone.
    f.Table().ClearWriteLog();
    EXPECT_TRUE(f.Camera()->SetAcquisitionState(true));
    EXPECT_EQ(f.AllWrites(), workingSettings);
    f.Table().ClearWriteLog();
    // A stop and a new start without another link change must write nothing, which shows that the
    // settings are applied once per change.
    EXPECT_TRUE(f.Camera()->SetAcquisitionState(false));
    EXPECT_TRUE(f.Camera()->SetAcquisitionState(true));
    EXPECT_EQ(f.AllWrites(), Writes{});
}

}  // namespace
