// libcamctl_alliedvision on its two fixtures (a CoaXPress camera and an older GigE Vision camera): the
// initialisation of each link, the older feature names, the readout depth by component size and the
// automatic-exposure ceiling by frame rate.
#include "MakeTestSupport.h"

namespace
{

using namespace camtest;

using Writes = std::vector<std::string>;

const std::string kPlugin = "camctl_alliedvision";

// Joins the parts in the order given. An empty part adds nothing, which the USB row further down
// relies on, as it has no link writes of its own.
Writes Concat(std::initializer_list<Writes> parts)
{
    Writes all;
    for (const Writes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Each row starts its own camera and compares the whole write log, so an extra write, a missing
// one or a changed order fails the test.
TEST(AlliedVisionCamera, CoaXPressInitialisation)
{
    // The regions are switched off by selecting them one after another until the camera refuses a
    // selector. Here Region0 to Region3 exist, so the refused Region4 is the last selection and no
    // RegionMode write follows it. Refused writes stay in the log with the suffix "(refused)", so
    // the expected list has to contain them.
    const Writes regions{
        "SetEnum RegionSelector Region0", "SetEnum RegionMode Off",         "SetEnum RegionSelector Region1",
        "SetEnum RegionMode Off",         "SetEnum RegionSelector Region2", "SetEnum RegionMode Off",
        "SetEnum RegionSelector Region3", "SetEnum RegionMode Off",         "SetEnum RegionSelector Region4 (refused)",
        "SetEnum SequencerMode Off",      "SetInt MultipleROIEnable 0",     "SetEnum SequencerConfigurationMode Off"};
    struct Row
    {
        CAMERA_SYNC_MODE mode;
        // Trigger modes the grabber side offers, as bits. The next field holds what the plugin
        // accepts of them: 7 offered gives 3, so bit 4 is dropped.
        unsigned offered;
        unsigned negotiated;
        const char* source;
    };
    // With an external camera as the source nothing is negotiated, even though 3 is offered, and
    // the trigger comes from Line0 instead of the link.
    const Row rows[] = {{SYNC_NONE, 0, 0, "LinkTrigger0"},
                        {SYNC_EXTERNAL_CAMERA, 3, 0, "Line0"},
                        {SYNC_IN_GRABBER, 1, 1, "LinkTrigger0"},
                        {SYNC_IN_GRABBER, 3, 3, "LinkTrigger0"},
                        {SYNC_IN_GRABBER, 7, 3, "LinkTrigger0"}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.mode) + " offered " + std::to_string(row.offered));
        CameraFixture f;
        // Must be an ASSERT: the checks below read the negotiated modes, the log and the records
        // of a started camera.
        ASSERT_TRUE(f.Start(FixtureTable("alliedvision_cxp"),
                            MakeOptions(kPlugin, row.mode, CAMERA_INTERFACE_CXP, row.offered)))
            << HarnessLog::Dump();
        EXPECT_EQ(f.plugin.TriggerModes(), row.negotiated);
        Writes generic{"SetEnum AcquisitionMode Continuous"};
        // Without a negotiated trigger the generic steps write ExposureMode as well, so the log
        // then has "ExposureMode Timed" twice, here and in the trigger list. With a negotiated
        // trigger only the one in the trigger list remains.
        if (row.negotiated == 0)
            generic.push_back("SetEnum ExposureMode Timed");
        // The trigger is set up in each row, SYNC_NONE included. Only the source differs between
        // the rows.
        const Writes trigger{"SetEnum TriggerMode On",
                             "SetEnum ExposureMode Timed",
                             "SetEnum TriggerSelector FrameStart",
                             std::string("SetEnum TriggerSource ") + row.source,
                             "SetEnum TriggerActivation RisingEdge",
                             "SetFloat TriggerDelay 0"};
        EXPECT_EQ(f.AllWrites(), Concat({generic, trigger, regions}));
        // The features the plugin sets for itself must also be hidden from the user, or a later
        // change could undo the initialisation.
        for (const char* name : {"RegionSelector", "SequencerMode", "MultipleROIEnable", "SequencerConfigurationMode"})
            EXPECT_TRUE(f.Record(name).flags.Any(DPF_HIDDEN)) << name;
    }
}

TEST(AlliedVisionCamera, CoaXPressRequiredSteps)
{
    // Each pair is a feature and the error expected when its step fails. These are the writes of
    // the trigger list in the test above.
    ExpectRequiredSteps(FixtureTable("alliedvision_cxp"), MakeOptions(kPlugin, SYNC_NONE, CAMERA_INTERFACE_CXP),
                        {
                            {"TriggerMode", "Camera 7: Failed to set Trigger Mode"},
                            {"ExposureMode", "Camera 7: Failed to set Exposure Mode"},
                            {"TriggerSelector", "Camera 7: Failed to set Trigger Selector"},
                            {"TriggerSource", "Camera 7: Failed to set Trigger Source"},
                            {"TriggerActivation", "Camera 7: Failed to set Trigger Activation"},
                            {"TriggerDelay", "Camera 7: Failed to set Trigger Delay"},
                        });
    // The rest only logs.
    struct Row
    {
        const char* refused;
        const char* message;
        // How often the error is logged. RegionMode gives 4 because each of the regions 0 to 3 is
        // tried, and a failure on one does not end the walk over the others.
        size_t count;
    };
    const Row rows[] = {{"RegionMode", "Camera 7: Failed to set Region Mode", 4},
                        {"SequencerMode", "Camera 7: Failed to set SequencerMode", 1},
                        {"MultipleROIEnable", "Camera 7: Failed to set MultipleROIEnable", 1},
                        {"SequencerConfigurationMode", "Camera 7: Failed to set SequencerConfigurationMode", 1}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.refused);
        StartOptions options = MakeOptions(kPlugin, SYNC_NONE, CAMERA_INTERFACE_CXP);
        const std::string refused = row.refused;
        // The refusal goes in through the prepare hook, because one set after Start would come too
        // late for the writes of initialisation. The lambda holds its own copy of the name.
        options.prepare = [refused](FeatureTable& camera) { camera.SetRefused(refused, true); };
        CameraFixture f;
        // Start has to succeed although a feature is refused. The count below then shows that the
        // failure was still logged.
        EXPECT_TRUE(f.Start(FixtureTable("alliedvision_cxp"), options)) << HarnessLog::Dump();
        EXPECT_EQ(HarnessLog::Count(row.message, LOG_LEVEL_ERROR), row.count) << HarnessLog::Dump();
    }
}

TEST(AlliedVisionCamera, UsbAndGigEInitialisation)
{
    // The white-balance selector is visited by the generic steps (ratio by the older BalanceRatioAbs).
    const Writes balance{"SetEnum BalanceRatioSelector Red", "SetEnum BalanceRatioSelector Blue"};
    const Writes frameRate{"SetBool AcquisitionFrameRateEnable 1", "SetEnum AcquisitionFrameRateMode Basic"};
    struct Row
    {
        uint32_t link;
        CAMERA_SYNC_MODE mode;
        // Writes made for this kind of link only: two for GigE Vision, none for USB.
        Writes linkWrites;
        Writes trigger;
    };
    // All rows use the same GigE fixture, so the USB row differs by the link option alone. Its
    // missing ChunkModeActive and StreamFrameRateConstrain writes are thus a choice by link and
    // not the result of missing features.
    const Row rows[] = {
        {CAMERA_INTERFACE_GEV,
         SYNC_NONE,
         {"SetBool ChunkModeActive 0", "SetBool StreamFrameRateConstrain 0"},
         {"SetEnum TriggerMode Off"}},
        {CAMERA_INTERFACE_GEV,
         SYNC_EXTERNAL_CAMERA,
         {"SetBool ChunkModeActive 0", "SetBool StreamFrameRateConstrain 0"},
         {"SetEnum TriggerMode On", "SetEnum TriggerSource Line1", "SetEnum TriggerActivation RisingEdge",
          "SetFloat TriggerDelay 0"}},
        {CAMERA_INTERFACE_U3V, SYNC_NONE, {}, {"SetEnum TriggerMode Off"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.link) + " mode " + std::to_string(row.mode));
        CameraFixture f;
        // All three trigger bits are offered, so the 0 expected below means that the plugin turned
        // them down, not that there was nothing to accept.
        ASSERT_TRUE(f.Start(FixtureTable("alliedvision_gige"), MakeOptions(kPlugin, row.mode, row.link, 7)))
            << HarnessLog::Dump();
        EXPECT_EQ(f.plugin.TriggerModes(), 0u);  // no grabber trigger off CoaXPress
        // The balance selectors appear twice, before and after the AcquisitionMode and
        // ExposureMode writes. The link writes come before the trigger, and the frame rate is
        // enabled last.
        EXPECT_EQ(f.AllWrites(), Concat({balance,
                                         {"SetEnum AcquisitionMode Continuous", "SetEnum ExposureMode Timed"},
                                         balance,
                                         row.linkWrites,
                                         row.trigger,
                                         frameRate}));
        EXPECT_TRUE(f.Record("TriggerMode").flags.Any(DPF_HIDDEN));
    }

    // Nothing of its own fails initialisation on these links.
    for (const char* refused :
         {"TriggerMode", "TriggerSource", "AcquisitionFrameRateEnable", "AcquisitionFrameRateMode", "ChunkModeActive"})
    {
        SCOPED_TRACE(refused);
        // External sync is needed here: with SYNC_NONE the plugin writes only TriggerMode Off, and
        // refusing TriggerSource would test nothing.
        StartOptions options = MakeOptions(kPlugin, SYNC_EXTERNAL_CAMERA, CAMERA_INTERFACE_GEV);
        options.prepare = [refused](FeatureTable& camera) { camera.SetRefused(refused, true); };
        CameraFixture f;
        EXPECT_TRUE(f.Start(FixtureTable("alliedvision_gige"), options)) << HarnessLog::Dump();
    }
    for (const char* message :
         {"Camera 7: Failed to set TriggerMode", "Camera 7: Failed to set TriggerSource",
          "Camera 7: Failed to set AcquisitionFrameRateEnable", "Camera 7: Failed to set AcquisitionFrameRateMode"})
    {
        SCOPED_TRACE(message);
        // The feature to refuse is cut from the end of the message, so "Camera 7: Failed to set
        // TriggerSource" refuses TriggerSource. A new message in the list must keep this prefix
        // and end in the exact feature name.
        const std::string feature = std::string(message).substr(std::string("Camera 7: Failed to set ").size());
        StartOptions options = MakeOptions(kPlugin, SYNC_EXTERNAL_CAMERA, CAMERA_INTERFACE_GEV);
        options.prepare = [feature](FeatureTable& camera) { camera.SetRefused(feature, true); };
        CameraFixture f;
        ASSERT_TRUE(f.Start(FixtureTable("alliedvision_gige"), options));
        EXPECT_TRUE(HarnessLog::Contains(message, LOG_LEVEL_ERROR)) << HarnessLog::Dump();
    }
}

TEST(AlliedVisionCamera, OlderNamesAndMarks)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(FixtureTable("alliedvision_gige"), MakeOptions(kPlugin, SYNC_NONE, CAMERA_INTERFACE_GEV)))
        << HarnessLog::Dump();
    // The features with "Abs" in their names must carry the same exposure, frame-rate and balance
    // marks that a camera with the newer names gets, as code that looks a record up by its
    // semantic depends on them.
    ExpectMarks(f, {
                       {"ExposureTimeAbs", SEMANTIC_EXPOSURE, SEMANTIC_GROUP_TIMING},
                       {"AcquisitionFrameRateAbs", SEMANTIC_FRAME_RATE, SEMANTIC_GROUP_TIMING},
                       {"BalanceRatioAbs", SEMANTIC_BALANCE_RATIO, SEMANTIC_GROUP_NONE},
                       {"BalanceWhiteAutoRate", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
                       {"BalanceWhiteAutoAdjustTol", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
                       {"Hue", SEMANTIC_NONE, SEMANTIC_GROUP_COLOR, DPF_HIDDEN},
                       {"Saturation", SEMANTIC_NONE, SEMANTIC_GROUP_COLOR, DPF_HIDDEN},
                       {"Color Transformation Control", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
                       {"Trigger", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
                       {"Acquisition", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
                   });
    // No exposure or frame-rate record was synthesised: the older features serve.
    for (const DEVICE_PARAMETER_DESC& record : f.Parameters())
    {
        // EXPECT_STRNE compares the characters. A plain comparison of the pointers would pass
        // whatever the names were.
        EXPECT_STRNE(record.name, "_ExposureTime_");
        EXPECT_STRNE(record.name, "_FrameRate_");
    }
    EXPECT_DOUBLE_EQ(f.Record("AcquisitionFrameRateAbs").max.AsDouble(), 41);

    CameraFixture cxp;
    ASSERT_TRUE(cxp.Start(FixtureTable("alliedvision_cxp"), MakeOptions(kPlugin, SYNC_NONE, CAMERA_INTERFACE_CXP)))
        << HarnessLog::Dump();
    // On the newer camera the exposure mark sits on ExposureTime, where the older one has it on
    // ExposureTimeAbs.
    ExpectMarks(cxp, {
                         {"GainAutoControl", SEMANTIC_NONE, SEMANTIC_GROUP_GAIN_AUTO},
                         {"GainAutoAdjustTol", SEMANTIC_NONE, SEMANTIC_GROUP_GAIN_AUTO},
                         {"LensControl", SEMANTIC_NONE, SEMANTIC_GROUP_LENS},
                         {"ExposureTime", SEMANTIC_EXPOSURE, SEMANTIC_GROUP_TIMING},
                     });
}

// The plugin picks the sensor readout from the bits of the chosen pixel format and writes it
// before the format itself.
TEST(AlliedVisionCamera, ReadoutDepthFollowsTheComponentSize)
{
    struct Row
    {
        unsigned bits;
        const char* readout;  // null: a camera without the feature
    };
    // A 12-bit format still uses the 10-bit readout; only the 14-bit one moves to Readout12Bits.
    // The last row repeats 12 bits on a camera that lacks the feature.
    for (const Row& row :
         {Row{10, "Readout10Bits"}, Row{12, "Readout10Bits"}, Row{14, "Readout12Bits"}, Row{12, nullptr}})
    {
        SCOPED_TRACE(std::to_string(row.bits) + (row.readout ? "" : " without the feature"));
        std::string table = FixtureTable("alliedvision_cxp");
        // Renaming the feature in the table text makes it missing under its real name while the
        // rest of the camera stays the same.
        if (!row.readout)
            table = Replaced(table, "enum SensorReadoutMode", "enum OtherReadoutMode");
        CameraFixture f;
        ASSERT_TRUE(f.Start(table, MakeOptions(kPlugin, SYNC_NONE, CAMERA_INTERFACE_CXP))) << HarnessLog::Dump();
        const Writes writes = ChooseFormat(f, "Mono", row.bits);
        Writes expected;
        if (row.readout)
            expected.push_back(std::string("SetEnum SensorReadoutMode ") + row.readout);
        expected.push_back("SetEnum PixelFormat Mono" + std::to_string(row.bits));
        // Without the feature the format must be the only write, so no attempt at the readout may
        // show up in the log, not even a refused one.
        EXPECT_EQ(writes, expected);
    }
}

// The ceiling is 96 % of the frame period in microseconds, rounded down. At 100 fps the period is
// 10000 and the ceiling 9600; at 7 fps it is 142857.1, and 137142.9 becomes 137142.
TEST(AlliedVisionCamera, AutomaticExposureCeilingFollowsTheFrameRate)
{
    struct Row
    {
        double fps;
        bool withCeiling;
        // With the ceiling feature it is written after the rate and the exposure. Without it, the
        // exposure time itself ends the log.
        const char* write;  // the last write
    };
    const Row rows[] = {{100, true, "SetFloat ExposureAutoMax 9600"},
                        {7, true, "SetFloat ExposureAutoMax 137142"},
                        {100, false, "SetFloat ExposureTime 1000"}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.write);
        std::string table = FixtureTable("alliedvision_cxp");
        if (!row.withCeiling)
            table = Replaced(table, "float ExposureAutoMax", "float OtherMax");
        CameraFixture f;
        ASSERT_TRUE(f.Start(table, MakeOptions(kPlugin, SYNC_NONE, CAMERA_INTERFACE_CXP))) << HarnessLog::Dump();
        // Drops the writes of initialisation, so that the log holds only what the request below
        // causes.
        f.Table().ClearWriteLog();
        std::vector<DEVICE_PARAMETER__SETTING> rate{FloatSetting(f.Id("AcquisitionFrameRate"), row.fps),
                                                    FloatSetting(f.Id("ExposureTime"), 1000)};
        EXPECT_TRUE(f.Set(rate)) << HarnessLog::Dump();
        const Writes writes = f.AllWrites();
        // Calling back() on an empty vector is undefined, so an empty log has to end the test
        // here.
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back(), row.write);
    }
}

}  // namespace
