// libcamctl_cis on its feature-table fixture (a 5CXP3 camera whose quick-change commands set the image
// size of their preset): model detection, the resolution presets with their frame-rate limits, the
// trigger set-up by negotiated trigger and sync mode, the deferred user-set save, and the rule that a
// resolution value runs only the command of one of the presets.
#include "MakeTestSupport.h"

namespace
{

using namespace camtest;

using Writes = std::vector<std::string>;

const std::string kPlugin = "camctl_cis";

// Puts another model name into the fixture. With the default the text stays as it is. The features
// remain those of the same fixture, so only the name can make a difference between models.
std::string Table(const std::string& model = "VCC-5CXP3R")
{
    return Replaced(FixtureTable("cis"), "value=\"VCC-5CXP3R\"", "value=\"" + model + "\"");
}

StartOptions Options(CAMERA_SYNC_MODE mode = SYNC_NONE, unsigned offered = 0)
{
    return MakeOptions(kPlugin, mode, CAMERA_INTERFACE_CXP, offered);
}

// One resolution preset: the text shown to the user, the image size its command sets and the
// frame-rate limit that goes with it.
struct PRESET
{
    const char* displayName;
    int64_t width, height;
    double maxFps;
};
// The position in this list is the preset number used throughout the tests, so the order must
// match the plugin's. Number 0 runs ROIQuickChangeOff and number n runs ROIQuickChangePattern
// followed by n; for example 1920 x 1200 is preset 2 and runs ROIQuickChangePattern2.
const std::vector<PRESET> kModel3Presets = {
    {"2592 x 2048", 2592, 2048, 85},  {"2048 x 2048", 2048, 2048, 101}, {"1920 x 1200", 1920, 1200, 179},
    {"1600 x 1200", 1600, 1200, 204}, {"1280 x 1024", 1280, 1024, 274}, {"1024 x 1024", 1024, 1024, 313},
    {"800 x 600", 800, 600, 585},     {"640 x 480", 640, 480, 799},
};

TEST(CISCamera, ResolutionRecordAndMarks)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(Table(), Options())) << HarnessLog::Dump();
    // An id is also the index of its record in Parameters(), which the next line and the entry
    // checks use.
    const unsigned resolution = f.Id("_Resolution_");
    const DEVICE_PARAMETER_DESC& record = f.Parameters()[resolution];
    EXPECT_EQ(record.kind, uint32_t(DPK_PARAMETER));
    EXPECT_EQ(record.type, uint32_t(DPT_ENUM));
    EXPECT_STREQ(record.displayName, "Resolution");
    EXPECT_STREQ(record.description, "Resolution");
    // The flags are compared as a whole and not bit by bit, so an added flag such as hidden or
    // read-only fails too.
    EXPECT_EQ(record.flags.load(), uint32_t(DPF_CLASS_FORMAT | DPF_DEFERRED));
    EXPECT_EQ(record.parent, 0u);
    // Appended last, its entries right after it, in preset order.
    EXPECT_EQ(resolution + 1 + kModel3Presets.size(), f.Parameters().size());
    // Has to stop the test on a mismatch, as the loop below indexes the children by preset number.
    ASSERT_EQ(record.children.size(), kModel3Presets.size());
    for (unsigned preset = 0; preset < kModel3Presets.size(); ++preset)
    {
        SCOPED_TRACE(preset);
        const DEVICE_PARAMETER_DESC& entry = f.Parameters()[record.children[preset]];
        // The entries have consecutive ids, so preset n has the id resolution + 1 + n. The other
        // tests choose presets by this sum.
        EXPECT_EQ(record.children[preset], resolution + 1 + preset);
        EXPECT_EQ(entry.kind, uint32_t(DPK_ENTRY));
        EXPECT_EQ(entry.type, uint32_t(DPT_COMMAND));
        EXPECT_EQ(entry.parent, resolution);
        // An entry carries the name of the camera command it runs, while its display name is the
        // size shown to the user.
        EXPECT_EQ(std::string(entry.name),
                  preset == 0 ? std::string("ROIQuickChangeOff") : "ROIQuickChangePattern" + std::to_string(preset));
        EXPECT_STREQ(entry.displayName, kModel3Presets[preset].displayName);
    }
    // The value of the record is the id of the current entry, not the preset number.
    EXPECT_EQ(record.value.AsInt64(), resolution + 1);  // 2592 x 2048 is preset 0

    ExpectMarks(f, {
                       {"_Resolution_", SEMANTIC_RESOLUTION, SEMANTIC_GROUP_IMAGE},
                       {"BalanceWhiteControl", SEMANTIC_NONE, SEMANTIC_GROUP_COLOR},
                       {"BalanceWhiteOnePush", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
                       {"BalanceWhiteGainRed", SEMANTIC_WB_RED, SEMANTIC_GROUP_NONE},
                       {"BalanceWhiteGainBlue", SEMANTIC_WB_BLUE, SEMANTIC_GROUP_NONE},
                       {"BlackOffset", SEMANTIC_BLACK_LEVEL, SEMANTIC_GROUP_NONE},
                       {"TestImageMode", SEMANTIC_TEST_PATTERN, SEMANTIC_GROUP_IMAGE},
                       {"UserSetSave", SEMANTIC_USER_SET_SAVE, SEMANTIC_GROUP_NONE, 0, DPF_HIDDEN},
                       {"TriggerSelectorAndActivation", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
                       {"SequencerActivation", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
                       {"SubsamplingMode", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
                   });
    // The camera's own quick-change features are hidden: the presets apply them.
    for (const char* name : {"ROIQuickChange", "ROIQuickChangeOff", "ROIQuickChangePattern1", "ROIQuickChangePattern7",
                             "ROIQuickChangePattern8", "ROIQuickChange1920x1080"})
        EXPECT_TRUE(f.Record(name).flags.Any(DPF_HIDDEN)) << name;

    // The frame rate is limited by the current preset.
    const DEVICE_PARAMETER_DESC& rate = f.Record("AcquisitionFrameRate");
    EXPECT_DOUBLE_EQ(rate.min.AsDouble(), 1.0);
    EXPECT_DOUBLE_EQ(rate.value.AsDouble(), 30.0);
    // The limit of preset 0 replaces the feature's own maximum of 1000. The current rate of 30
    // lies below it and is left alone.
    EXPECT_DOUBLE_EQ(rate.max.AsDouble(), 85.0);
}

TEST(CISCamera, TriggerSetUpByNegotiatedModesAndSyncMode)
{
    struct Row
    {
        CAMERA_SYNC_MODE mode;
        unsigned offered;
        const char* trigger;
        const char* source;
        // Whether the ExposureTime record must be writable in spite of the read-only mark in the
        // table.
        bool exposureWritable;  // a camera that marks its exposure read-only
    };
    // Offering 1 or 3 gives a rising-edge trigger. With 7, which adds the pulse-width bit 4 to
    // them, the trigger becomes level high, so the pulse length can carry the exposure. The bit 4
    // alone leaves the selector at AcquisitionMode. External sync is the one case that uses Line0.
    const Row rows[] = {
        {SYNC_NONE, 0, "AcquisitionMode", "LinkTrigger0", false},
        {SYNC_EXTERNAL_CAMERA, 7, "FrameStartRisingEdge", "Line0", false},
        {SYNC_IN_GRABBER, 1, "FrameStartRisingEdge", "LinkTrigger0", true},
        {SYNC_IN_GRABBER, 3, "FrameStartRisingEdge", "LinkTrigger0", true},
        {SYNC_ACROSS_GRABBERS, 7, "FrameStartLevelHigh", "LinkTrigger0", true},
        // Pulse width alone: no grabber trigger, but the pulse sets the exposure, which stays writable.
        {SYNC_IN_GRABBER, 4, "AcquisitionMode", "LinkTrigger0", true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.mode) + " offered " + std::to_string(row.offered));
        CameraFixture f;
        // The exposure is made read-only in the table, so a writable record can only come from the
        // plugin lifting the mark.
        const std::string table = Replaced(Table(), "float ExposureTime category=AcquisitionControl value=5000",
                                           "float ExposureTime category=AcquisitionControl access=RO value=5000");
        ASSERT_TRUE(f.Start(table, Options(row.mode, row.offered))) << HarnessLog::Dump();
        // All offered bits are accepted on this camera, except with external sync, where the
        // grabber does not trigger and the result is 0.
        EXPECT_EQ(f.plugin.TriggerModes(), row.mode == SYNC_EXTERNAL_CAMERA ? 0 : row.offered);
        // The same writes in the same order for all rows; only the trigger and its source vary.
        const Writes expected{"SetEnum AcquisitionMode Continuous",
                              std::string("SetEnum TriggerSelectorAndActivation ") + row.trigger,
                              std::string("SetEnum TriggerSource ") + row.source, "SetEnum SequencerActivation Off",
                              "SetEnum SubsamplingMode Subsampling_Off"};
        EXPECT_EQ(f.AllWrites(), expected);
        EXPECT_EQ(f.Record("ExposureTime").flags.Any(DPF_READ_ONLY), !row.exposureWritable);
    }
}

TEST(CISCamera, RequiredStepsFailInitialisation)
{
    // A refused TriggerSource fails the start here, whereas the table below shows that a camera
    // without this feature still starts.
    ExpectRequiredSteps(Table(), Options(),
                        {
                            {"TriggerSelectorAndActivation", "Camera 7: Failed to set TriggerSelectorAndActivation"},
                            {"TriggerSource", "Camera 7: Failed to set Trigger Source"},
                            {"SequencerActivation", "Camera 7: Failed to set SequencerActivation"},
                        });
    // Missing features fail the same way; a trigger source may be missing.
    struct Row
    {
        // Text to replace in the fixture and its replacement. Renaming a feature makes it missing
        // for the plugin.
        const char* from;
        const char* to;
        bool started;
        const char* message;
    };
    // The row with ON and OFF checks that entries in capitals are accepted too. Its pattern
    // includes the following category line, which ties the replacement to the enum directly before
    // that line and leaves other On/Off enums as they are.
    const Row rows[] = {
        {"enum TriggerSelectorAndActivation", "enum OtherSelector", false,
         "Camera 7: Failed to set TriggerSelectorAndActivation"},
        {"enum SequencerActivation", "enum OtherActivation", false, "Camera 7: Failed to set SequencerActivation"},
        {"enum TriggerSource", "enum OtherSource", true, nullptr},
        {"value=On entries=\"Off=0,On=1\"\ncategory AnalogControl",
         "value=ON entries=\"OFF=0,ON=1\"\ncategory AnalogControl", true, nullptr},
        {"enum SubsamplingMode", "enum OtherMode", true, nullptr},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.from);
        CameraFixture f;
        EXPECT_EQ(f.Start(Replaced(Table(), row.from, row.to), Options()), row.started) << HarnessLog::Dump();
        if (row.message)
        {
            EXPECT_TRUE(HarnessLog::Contains(row.message, LOG_LEVEL_ERROR)) << HarnessLog::Dump();
        }
    }
}

TEST(CISCamera, ModelIsDetectedFromTheName)
{
    const std::vector<std::string> model1{"1280 x 1024", "1280 x 960", "1024 x 1024",
                                          "1024 x 768",  "800 x 600",  "640 x 480"};
    const std::vector<std::string> model2{"1984 x 1264", "1600 x 1200", "1280 x 1024",
                                          "1024 x 1024", "800 x 600",   "640 x 480"};
    // Built from the shared preset list, so the names for this model are kept in one place.
    std::vector<std::string> model3;
    for (const PRESET& preset : kModel3Presets)
        model3.push_back(preset.displayName);
    struct Row
    {
        const char* model;
        std::vector<std::string> presets;  // empty: no _Resolution_
        bool known;
    };
    // The larger models are known but have no presets, so they must give no warning and no
    // _Resolution_ record. The name with both "SXCXP3" and "5CXP3" in it gets the presets of model
    // 1, which shows that the order of the tests in the plugin matters.
    const Row rows[] = {
        {"VCC-SXCXP3", model1, true},
        {"VCC-2CXP2", model2, true},
        {"VCC-5CXP3R", model3, true},
        {"VCC-12CXP1", {}, true},
        {"VCC-25CXP1", {}, true},
        {"VCC-120CXP1", {}, true},
        {"VCC-SXCXP3-5CXP3", model1, true},  // the first test that matches wins
        {"VCC-G20", {}, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.model);
        CameraFixture f;
        ASSERT_TRUE(f.Start(Table(row.model), Options())) << HarnessLog::Dump();
        // Checks both directions: the message must be there for an unknown model and absent for a
        // known one.
        EXPECT_EQ(HarnessLog::Contains(std::string("Camera 7: Unknown model (") + row.model +
                                           ") - plugin may not work correctly",
                                       LOG_LEVEL_ERROR),
                  !row.known);
        // Looked up by semantic, because for models without presets there is no such record and
        // the result is INVALID_PARAMETER_ID.
        const unsigned resolution = f.SemanticId(SEMANTIC_RESOLUTION);
        if (row.presets.empty())
        {
            EXPECT_EQ(resolution, INVALID_PARAMETER_ID);
            // Without presets the current one is never found; initialisation still succeeds.
            EXPECT_TRUE(HarnessLog::Contains("Camera 7: Failed to get current resolution", LOG_LEVEL_ERROR));
            // Without a preset there is no limit to apply, so the feature keeps its own maximum of
            // 1000.
            EXPECT_DOUBLE_EQ(f.Record("AcquisitionFrameRate").max.AsDouble(), 1000);
            continue;
        }
        std::vector<std::string> displayNames;
        for (unsigned entry : f.Parameters().at(resolution).children)
            displayNames.push_back(f.Parameters()[entry].displayName);
        EXPECT_EQ(displayNames, row.presets);
    }
    // A camera without a model name is an unknown model.
    CameraFixture nameless;
    ASSERT_TRUE(nameless.Start(Replaced(Table(), "string DeviceModelName", "string OtherName"), Options()));
    // The missing name is shown as "?" in the message, and the camera still starts.
    EXPECT_TRUE(HarnessLog::Contains("Camera 7: Unknown model (?) - plugin may not work correctly", LOG_LEVEL_ERROR));
}

TEST(CISCamera, CurrentPresetFollowsTheImageSize)
{
    struct Row
    {
        const char* model;
        int64_t width, height;
        int preset;  // -1: none matches (read as preset 0, logged)
    };
    // The size need not equal a preset. On VCC-SXCXP3 1024 x 960 counts as preset 1 (1280 x 960),
    // on VCC-2CXP2 1280 x 720 counts as preset 2 (1280 x 1024), and on VCC-5CXP3R 640 x 2048
    // counts as preset 7 (640 x 480). In the last row neither 1008 nor 1000 occurs in a preset of
    // the model.
    const Row rows[] = {
        {"VCC-SXCXP3", 1024, 1024, 2}, {"VCC-SXCXP3", 1280, 1024, 0}, {"VCC-SXCXP3", 1024, 960, 1},
        {"VCC-SXCXP3", 640, 480, 5},   {"VCC-2CXP2", 1280, 720, 2},   {"VCC-2CXP2", 1984, 1264, 0},
        {"VCC-5CXP3R", 1600, 1200, 3}, {"VCC-5CXP3R", 640, 2048, 7},  {"VCC-5CXP3R", 1008, 1000, -1},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(row.model) + " " + std::to_string(row.width) + " x " + std::to_string(row.height));
        CameraFixture f;
        ASSERT_TRUE(f.Start(Table(row.model), Options())) << HarnessLog::Dump();
        const unsigned resolution = f.Id("_Resolution_");
        // Kept for the row without a match, where the update must leave the record at its old
        // value.
        const int64_t before = f.Parameters()[resolution].value.AsInt64();
        // The camera changes its size by itself: the update path brings _Resolution_ in line.
        HarnessLog::Clear();
        // Width and height change one after the other, so the plugin also sees the size in
        // between. The checks look only at the state after both.
        ASSERT_TRUE(f.Table().SetInt("Width", row.width));
        ASSERT_TRUE(f.Table().SetInt("Height", row.height));
        EXPECT_EQ(f.Parameters()[resolution].value.AsInt64(), row.preset < 0 ? before : resolution + 1 + row.preset);

        LongDouble value;
        ASSERT_TRUE(f.Get(resolution, &value));
        // Reading the value differs from the update path when nothing matches: the update keeps
        // the old entry, while Get falls back to preset 0. For -1 the max gives 0, hence the id
        // resolution + 1.
        EXPECT_EQ(value.AsInt64(), resolution + 1 + std::max(row.preset, 0));
        EXPECT_EQ(HarnessLog::Contains("Camera 7: Failed to get current resolution", LOG_LEVEL_ERROR), row.preset < 0);
    }
}

TEST(CISCamera, PresetSetsTheImageSizeAndLimitsTheFrameRate)
{
    for (unsigned preset = 0; preset < kModel3Presets.size(); ++preset)
    {
        const PRESET& expected = kModel3Presets[preset];
        SCOPED_TRACE(expected.displayName);
        CameraFixture f;
        ASSERT_TRUE(f.Start(Table(), Options(SYNC_NONE, 3))) << HarnessLog::Dump();
        std::vector<unsigned> reported;
        ListenToUpdates(f, &reported);
        const unsigned resolution = f.Id("_Resolution_");
        f.Table().ClearWriteLog();
        // A preset is chosen by the id of its entry, so preset 2 is asked for as resolution + 3.
        std::vector<DEVICE_PARAMETER__SETTING> choice{IntSetting(resolution, resolution + 1 + preset)};
        ASSERT_TRUE(f.Set(choice)) << HarnessLog::Dump();
        const std::string command =
            preset == 0 ? std::string("ROIQuickChangeOff") : "ROIQuickChangePattern" + std::to_string(preset);
        // Subsampling is switched off before the command runs, for preset 0 as well. These two
        // writes must be the only ones; the image size comes from the command and is not written
        // separately.
        EXPECT_EQ(f.AllWrites(), (Writes{"SetEnum SubsamplingMode Subsampling_Off", "Execute " + command}));
        EXPECT_EQ(f.Record("Width").value.AsInt64(), expected.width);
        EXPECT_EQ(f.Record("Height").value.AsInt64(), expected.height);
        EXPECT_EQ(f.Parameters()[resolution].value.AsInt64(), resolution + 1 + preset);
        // The listener must hear of the resolution record itself, or a display of the current
        // preset would stay out of date.
        EXPECT_NE(std::find(reported.begin(), reported.end(), resolution), reported.end());
        EXPECT_DOUBLE_EQ(f.Record("AcquisitionFrameRate").max.AsDouble(), expected.maxFps);

        // Every later rate is clamped to the preset's limit.
        std::vector<DEVICE_PARAMETER__SETTING> rate{FloatSetting(f.Id("AcquisitionFrameRate"), expected.maxFps + 46),
                                                    FloatSetting(f.Id("ExposureTime"), 1000)};
        EXPECT_TRUE(f.Set(rate)) << HarnessLog::Dump();
        // The request lies 46 above the limit, for example 131 for preset 0, and comes back as 85.
        // Set returns true all the same, since clamping is not a failure.
        EXPECT_DOUBLE_EQ(rate[0].value.AsDouble(), expected.maxFps);
    }
}

// The preset's limit replaces the maximum both ways: a smaller preset raises it again. The rate comes
// down to a lower limit and stays there when the limit rises.
TEST(CISCamera, PresetLimitRisesAndFallsWithThePreset)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(Table(), Options(SYNC_NONE, 3))) << HarnessLog::Dump();
    const unsigned resolution = f.Id("_Resolution_");
    // The reference is kept over all steps, so each check sees the record as it stands at that
    // moment.
    const DEVICE_PARAMETER_DESC& rate = f.Record("AcquisitionFrameRate");
    struct Step
    {
        unsigned preset;
        // A rate to ask for after the preset is chosen. With 0 the rate is left to what the preset
        // change makes of it.
        double request;  // 0: none
        double value;
    };
    // Preset 5 allows 313, so 300 is accepted. Preset 0 brings it down to 85, and it stays there
    // under the limits 313 and 204 of the next two steps. The last step asks for 250 under preset
    // 3 and gets 204.
    for (const Step& step : {Step{5, 300, 300}, Step{0, 0, 85}, Step{5, 0, 85}, Step{3, 0, 85}, Step{3, 250, 204}})
    {
        const PRESET& expected = kModel3Presets[step.preset];
        SCOPED_TRACE(expected.displayName);
        std::vector<DEVICE_PARAMETER__SETTING> choice{IntSetting(resolution, resolution + 1 + step.preset)};
        ASSERT_TRUE(f.Set(choice)) << HarnessLog::Dump();
        if (step.request > 0)
        {
            std::vector<DEVICE_PARAMETER__SETTING> request{FloatSetting(f.Id("AcquisitionFrameRate"), step.request),
                                                           FloatSetting(f.Id("ExposureTime"), 1000)};
            ASSERT_TRUE(f.Set(request)) << HarnessLog::Dump();
        }
        EXPECT_DOUBLE_EQ(rate.max.AsDouble(), expected.maxFps);
        EXPECT_DOUBLE_EQ(rate.value.AsDouble(), step.value);
    }
}

TEST(CISCamera, ResolutionRunsOnlyThePresetCommands)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(Table(), Options())) << HarnessLog::Dump();
    const unsigned resolution = f.Id("_Resolution_");
    // Ids that exist but are no preset, such as DeviceReset, must be turned down just like the
    // record's own id, the id one past the last entry and a negative number. The last value does
    // not fit in 32 bits: cut to that width it would become 0, so it has to be checked before any
    // narrowing.
    const int64_t values[] = {f.Id("DeviceReset"),
                              f.Id("UserSetSave"),
                              f.Id("ROIQuickChangePattern8"),  // a camera command that is no preset of the model
                              f.Id("ROIQuickChange1920x1080"),
                              resolution,
                              resolution + 1 + int64_t(kModel3Presets.size()),
                              -1,
                              int64_t(1) << 40};
    for (int64_t value : values)
    {
        SCOPED_TRACE(value);
        HarnessLog::Clear();
        f.Table().ClearWriteLog();
        std::vector<DEVICE_PARAMETER__SETTING> choice{IntSetting(resolution, value)};
        EXPECT_FALSE(f.Set(choice));
        EXPECT_TRUE(HarnessLog::Contains("Camera 7: Invalid value for '_Resolution_'", LOG_LEVEL_ERROR))
            << HarnessLog::Dump();
        // The value is checked before anything is sent, so not even the SubsamplingMode write that
        // precedes a valid preset may appear.
        EXPECT_EQ(f.AllWrites(), Writes{});
        EXPECT_DOUBLE_EQ(f.Record("AcquisitionFrameRate").max.AsDouble(), 85);
    }

    // A preset the camera refuses fails and leaves the limit as it was.
    f.Table().SetRefused("ROIQuickChangePattern3", true);
    // The id resolution + 4 is preset 3, whose command is the one refused above.
    std::vector<DEVICE_PARAMETER__SETTING> refused{IntSetting(resolution, resolution + 4)};
    EXPECT_FALSE(f.Set(refused));
    EXPECT_TRUE(HarnessLog::Contains("Camera 7: Failed to execute 'ROIQuickChangePattern3'", LOG_LEVEL_ERROR));
    // The limit may change only after the command has succeeded. Otherwise the maximum would be
    // 204 while the camera still delivers the 2592 x 2048 image of preset 0.
    EXPECT_DOUBLE_EQ(f.Record("AcquisitionFrameRate").max.AsDouble(), 85);
    EXPECT_EQ(f.Record("Width").value.AsInt64(), 2592);
}

TEST(CISCamera, UserSetIsSavedOnceAtShutdown)
{
    // No request, one and several, to show that saves are neither invented nor repeated.
    for (int requests : {0, 1, 3})
    {
        SCOPED_TRACE(requests);
        CameraFixture f;
        ASSERT_TRUE(f.Start(Table(), Options())) << HarnessLog::Dump();
        f.Table().ClearWriteLog();
        for (int request = 0; request < requests; ++request)
        {
            std::vector<DEVICE_PARAMETER__SETTING> save{IntSetting(f.Id("UserSetSave"), 0)};
            // The request is accepted at once although the save itself is put off, so the caller
            // gets true before anything has been stored.
            EXPECT_TRUE(f.Set(save));
        }
        EXPECT_EQ(f.AllWrites(), Writes{});  // nothing reaches the camera during operation
        // Stopping the camera carries out the save that was put off. Three requests still give one
        // command, and without a request there is none.
        f.Stop();
        EXPECT_EQ(f.AllWrites(), requests ? Writes{"Execute UserSetSave"} : Writes{});
    }
}

TEST(CISCamera, LinkExposureAndUserSetStayWritable)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(Table(), Options())) << HarnessLog::Dump();
    std::vector<unsigned> reported;
    ListenToUpdates(f, &reported);
    for (const char* name : {"ExposureTime", "CxpLinkConfiguration"})
    {
        SCOPED_TRACE(name);
        const unsigned reports = f.sim->Reports();
        // A change of access on the camera starts the plugin's update of that record, which must
        // drop the read-only mark again.
        f.Table().SetAccess(name, FeatureAccess::RO);
        EXPECT_FALSE(f.Record(name).flags.Any(DPF_READ_ONLY));
        // Exactly one report for one change. A higher count would mean that lifting the mark sets
        // off a second update.
        EXPECT_EQ(f.sim->Reports(), reports + 1);
    }
    // A command record is refreshed by flags only; it is made writable again and reported.
    f.Record("UserSetSave").flags |= DPF_READ_ONLY;
    // The callback is called directly, with a list holding just this record.
    std::vector<unsigned> ids{f.Id("UserSetSave")};
    // Starts as false, so a true afterwards can only come from the callback.
    bool report = false;
    f.Camera()->ParamUpdateCallback(&ids, &report);
    EXPECT_TRUE(report);
    EXPECT_FALSE(f.Record("UserSetSave").flags.Any(DPF_READ_ONLY));
    // The list comes back unchanged: making the record writable adds no other record to the
    // update.
    EXPECT_EQ(ids, std::vector<unsigned>{f.Id("UserSetSave")});
}

}  // namespace
