// The CoaXPress makes whose adaptation is a fixed initialisation sequence (libcamctl_adimec,
// libcamctl_mikrotron, libcamctl_optronis, libcamctl_vieworks, libcamctl_visionresearch,
// libcamctl_kaya), each on its fixture: the writes of initialisation by sync mode and offered trigger
// modes, the steps that must succeed, the feature marks and each make's own edge cases.
#include "MakeTestSupport.h"

namespace
{

using namespace camtest;

using Writes = std::vector<std::string>;

// One make's expected behaviour as data, so a new make is a new row of kMakes rather than a new
// test. The two write lists are compared in order and in full, so a step inserted, dropped or
// moved in a plugin has to be mirrored here.
struct SEQUENCE_MAKE
{
    const char* plugin;
    const char* fixture;
    // Bit mask of trigger modes the make can take. It is ANDed with the modes the grabber offers,
    // so 1 offered against a capability of 3 gives 1, and 7 offered gives 3.
    unsigned capability;
    Writes external;  // the make's steps in sync mode 4
    Writes other;     // in every other mode
    // Pairs a feature with the exact error text for it. Steps that appear in the write lists but
    // have no row here, such as RegionMode or Granularity, are the ones a start can survive
    // without.
    std::vector<REFUSAL_ROW> required;
};

// Within a make the two lists name the same features in the same order and differ only in the
// TriggerSource value; optronis writes no TriggerSource, so its lists are equal. The "Camera 7" in
// the messages is CameraFixture::CAMERA_ID, and changing that constant breaks each of these texts.
const SEQUENCE_MAKE kMakes[] = {
    {"camctl_adimec",
     "adimec",
     3,
     {"SetEnum ExposureMode TimedTriggerControl", "SetEnum TriggerSource IO_Connector",
      "SetEnum TriggerActivation RisingEdge", "SetInt TriggerDeglitchTime 0", "SetEnum ReadOutMode AreaScan",
      "SetEnum GainSelector All"},
     {"SetEnum ExposureMode TimedTriggerControl", "SetEnum TriggerSource Trigger",
      "SetEnum TriggerActivation RisingEdge", "SetInt TriggerDeglitchTime 0", "SetEnum ReadOutMode AreaScan",
      "SetEnum GainSelector All"},
     {{"ExposureMode", "Camera 7: Failed to set Exposure Mode"},
      {"TriggerSource", "Camera 7: Failed to set Trigger"},
      {"TriggerActivation", "Camera 7: Failed to set Trigger Activation"}}},
    {"camctl_mikrotron",
     "mikrotron",
     7,
     {"SetEnum TriggerMode On", "SetEnum TriggerSelector FrameStart", "SetEnum TriggerSource Line0",
      "SetEnum TriggerActivation RisingEdge", "SetEnum ExposureMode TriggerWidth", "SetEnum RegionMode Off"},
     {"SetEnum TriggerMode On", "SetEnum TriggerSelector FrameStart", "SetEnum TriggerSource CXPTrigger",
      "SetEnum TriggerActivation RisingEdge", "SetEnum ExposureMode TriggerWidth", "SetEnum RegionMode Off"},
     {{"TriggerMode", "Camera 7: Failed to set Trigger Mode"},
      {"TriggerSelector", "Camera 7: Failed to set Trigger Selector"},
      {"TriggerSource", "Camera 7: Failed to set Trigger Source"},
      {"TriggerActivation", "Camera 7: Failed to set Trigger Activation"},
      {"ExposureMode", "Camera 7: Failed to set Exposure Mode"}}},
    {"camctl_optronis",
     "optronis",
     3,
     {"SetEnum ExposureMode Timed", "SetEnum Granularity On", "SetEnum AcquisitionMode CoaxPress"},
     {"SetEnum ExposureMode Timed", "SetEnum Granularity On", "SetEnum AcquisitionMode CoaxPress"},
     {{"ExposureMode", "Camera 7: Failed to set Exposure Mode"},
      {"AcquisitionMode", "Camera 7: Failed to set AcquisitionsMode"}}},
    {"camctl_vieworks",
     "vieworks",
     3,
     {"SetEnum ExposureMode Timed", "SetEnum TriggerMode On", "SetEnum TriggerSelector ExposureStart",
      "SetEnum TriggerSource LineIn0", "SetEnum TriggerActivation RisingEdge"},
     {"SetEnum ExposureMode Timed", "SetEnum TriggerMode On", "SetEnum TriggerSelector ExposureStart",
      "SetEnum TriggerSource CXPin", "SetEnum TriggerActivation RisingEdge"},
     {{"ExposureMode", "Camera 7: Failed to set Exposure Mode"},
      {"TriggerMode", "Camera 7: Failed to set Trigger Mode"},
      {"TriggerSelector", "Camera 7: Failed to set Trigger Selector"},
      {"TriggerSource", "Camera 7: Failed to set Trigger Source"},
      {"TriggerActivation", "Camera 7: Failed to set Trigger Activation"}}},
    {"camctl_visionresearch",
     "visionresearch",
     3,
     {"SetEnum TriggerMode TriggerModeOn", "SetEnum TriggerSource GPIO0", "SetEnum ImageSource imgsrc0"},
     {"SetEnum TriggerMode TriggerModeOn", "SetEnum TriggerSource SWTRIGGER", "SetEnum ImageSource imgsrc0"},
     {{"TriggerMode", "Camera 7: Failed to set Trigger Mode"}, {"TriggerSource", "Camera 7: Failed to set Trigger"}}},
    {"camctl_kaya",
     "kaya",
     1,
     {"SetEnum ExposureMode TriggerTimed", "SetEnum TriggerSource Line1"},
     {"SetEnum ExposureMode TriggerTimed", "SetEnum TriggerSource LinkTrigger0"},
     {{"ExposureMode", "Camera 7: Failed to set TriggerTimed"},
      {"TriggerSource", "Camera 7: Failed to set TriggerSource"}}},
};

// Runs each make through each start, 6 by 6, and compares the complete write log. The expectation
// is rebuilt from two parts: the generic steps, which depend on the negotiated trigger modes, and
// the make's own steps, which depend on the sync mode alone.
TEST(CoaXPressMakes, InitialisationWritesBySyncModeAndOfferedTriggers)
{
    struct Start
    {
        CAMERA_SYNC_MODE mode;
        unsigned offered;
    };
    // The offers are chosen to hit the mask from several sides: nothing offered, one bit, two bits
    // and all three. SYNC_IN_GRABBER appears twice so that the same mode is seen with a narrow and
    // a wider offer.
    const Start starts[] = {{SYNC_NONE, 0},       {SYNC_EXTERNAL_CAMERA, 7}, {SYNC_IN_GRABBER, 1},
                            {SYNC_IN_GRABBER, 3}, {SYNC_ACROSS_GRABBERS, 7}, {SYNC_EXTERNAL_GRABBER, 3}};
    for (const SEQUENCE_MAKE& make : kMakes)
        for (const Start& start : starts)
        {
            // Names the row and start in a failure message, since all 36 runs share the same
            // assertion lines.
            SCOPED_TRACE(std::string(make.plugin) + " mode " + std::to_string(start.mode) + " offered " +
                         std::to_string(start.offered));
            // A new fixture for each run gives a new simulated camera with an empty history, and
            // its destructor stops the plugin before the next one is loaded.
            CameraFixture f;
            ASSERT_TRUE(f.Start(FixtureTable(make.fixture),
                                MakeOptions(make.plugin, start.mode, CAMERA_INTERFACE_CXP, start.offered)))
                << HarnessLog::Dump();
            // An externally triggered camera negotiates nothing whatever is offered, so 7 offered
            // still gives 0. Otherwise only the common bits remain: 3 offered to kaya (capability
            // 1) gives 1, and 7 offered to mikrotron (capability 7) gives 7.
            const unsigned negotiated = start.mode == SYNC_EXTERNAL_CAMERA ? 0 : start.offered & make.capability;
            EXPECT_EQ(f.plugin.TriggerModes(), negotiated);
            // The generic steps first: continuous acquisition, and a timed exposure when no grabber triggers.
            Writes expected{"SetEnum AcquisitionMode Continuous"};
            // This write comes before the make's steps, which may then override it. For kaya in
            // SYNC_NONE the log reads AcquisitionMode Continuous, ExposureMode Timed, ExposureMode
            // TriggerTimed, TriggerSource LinkTrigger0. For optronis ExposureMode Timed is
            // expected twice in a row.
            if (negotiated == 0)
                expected.push_back("SetEnum ExposureMode Timed");
            // Only SYNC_EXTERNAL_CAMERA selects the external list. SYNC_EXTERNAL_GRABBER uses the
            // other one, because there the camera is still triggered through the grabber link.
            const Writes& sequence = start.mode == SYNC_EXTERNAL_CAMERA ? make.external : make.other;
            expected.insert(expected.end(), sequence.begin(), sequence.end());
            // AllWrites marks refused writes with a suffix, so this equality also proves that the
            // camera accepted every step at the first attempt.
            EXPECT_EQ(f.AllWrites(), expected);
        }
}

TEST(CoaXPressMakes, RequiredStepsFailInitialisation)
{
    for (const SEQUENCE_MAKE& make : kMakes)
    {
        SCOPED_TRACE(make.plugin);
        // Runs in SYNC_NONE, thus with the `other` steps. That covers the external case by feature
        // name too, since both lists of a make write the same features.
        ExpectRequiredSteps(FixtureTable(make.fixture), MakeOptions(make.plugin, SYNC_NONE, CAMERA_INTERFACE_CXP),
                            make.required);
    }
}

TEST(CoaXPressMakes, MarksOfAdimecAndMikrotron)
{
    CameraFixture adimec;
    ASSERT_TRUE(adimec.Start(FixtureTable("adimec"), MakeOptions("camctl_adimec", SYNC_NONE, CAMERA_INTERFACE_CXP)))
        << HarnessLog::Dump();
    ExpectMarks(adimec, {
                            {"SensorBitDepth", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
                            {"TestImageSelector", SEMANTIC_TEST_PATTERN, SEMANTIC_GROUP_IMAGE},
                            {"FrameAverage", SEMANTIC_NONE, SEMANTIC_GROUP_IMAGE, 0x20000001},
                            {"InterfaceUtilization", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_DEFERRED},
                            {"Band", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
                            {"ProgrammableGainAmplifier", SEMANTIC_NONE, SEMANTIC_GROUP_ANALOG},
                            {"WhiteBalanceWidth", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
                            {"WhiteBalanceHeight", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
                            {"WhiteBalanceOffsetX", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
                            {"WhiteBalanceOffsetY", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
                            {"WhiteBalanceCalibrate", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
                            {"WhiteBalanceStatus", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
                            {"ReadOutMode", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
                            {"GainSelector", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, 0, DPF_HIDDEN},
                        });
    CameraFixture mikrotron;
    ASSERT_TRUE(
        mikrotron.Start(FixtureTable("mikrotron"), MakeOptions("camctl_mikrotron", SYNC_NONE, CAMERA_INTERFACE_CXP)))
        << HarnessLog::Dump();
    ExpectMarks(mikrotron, {{"TestImageSelector", SEMANTIC_TEST_PATTERN, SEMANTIC_GROUP_IMAGE}});
}

// Choosing a pixel format must set the matching sensor depth first and the format second. When no
// depth entry matches, or the camera has no such feature, the format is still written alone.
TEST(CoaXPressMakes, AdimecSensorBitDepthFollowsTheComponentSize)
{
    struct Row
    {
        const char* what;
        bool withBitDepth;
        unsigned bits;
        Writes writes;
    };
    const Row rows[] = {
        {"10 bits", true, 10, {"SetEnum SensorBitDepth Resolution_10_Bit", "SetEnum PixelFormat Mono10"}},
        {"12 bits", true, 12, {"SetEnum SensorBitDepth Resolution_12_Bit", "SetEnum PixelFormat Mono12"}},
        {"14 bits: no such depth", true, 14, {"SetEnum PixelFormat Mono14"}},
        {"a camera without the feature", false, 10, {"SetEnum PixelFormat Mono10"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        std::string table = FixtureTable("adimec");
        // Renaming the feature in the table makes it missing under its known name while the table
        // stays well formed. The "enum " prefix ties the match to the declaration, and Replaced
        // fails the test if the fixture no longer holds it.
        if (!row.withBitDepth)
            table = Replaced(table, "enum SensorBitDepth", "enum OtherBitDepth");
        CameraFixture f;
        ASSERT_TRUE(f.Start(table, MakeOptions("camctl_adimec", SYNC_NONE, CAMERA_INTERFACE_CXP)))
            << HarnessLog::Dump();
        const Writes writes = ChooseFormat(f, "Mono", row.bits);
        EXPECT_EQ(writes, row.writes);
    }
}

TEST(CoaXPressMakes, MikrotronRegionModeAndUpperCaseEntries)
{
    // Without a region mode: logged, and the camera still initialises.
    CameraFixture without;
    EXPECT_TRUE(without.Start(Replaced(FixtureTable("mikrotron"), "enum RegionMode", "enum OtherMode"),
                              MakeOptions("camctl_mikrotron", SYNC_NONE, CAMERA_INTERFACE_CXP)))
        << HarnessLog::Dump();
    // The log is shared by all fixtures but cleared in Start, so this finds only messages of the
    // start just above. A check moved below the next Start would look at the wrong camera.
    EXPECT_TRUE(HarnessLog::Contains("Camera 7: Failed to set Region Mode", LOG_LEVEL_ERROR));

    // A refused region mode is logged the same way.
    StartOptions refusing = MakeOptions("camctl_mikrotron", SYNC_NONE, CAMERA_INTERFACE_CXP);
    // Here the feature exists and only its write is refused, unlike the missing feature above. The
    // refusal is set before the plugin loads, so it already applies to the first initialisation
    // write.
    refusing.prepare = [](FeatureTable& camera) { camera.SetRefused("RegionMode", true); };
    CameraFixture refused;
    EXPECT_TRUE(refused.Start(FixtureTable("mikrotron"), refusing)) << HarnessLog::Dump();
    EXPECT_TRUE(HarnessLog::Contains("Camera 7: Failed to set Region Mode", LOG_LEVEL_ERROR));

    // Cameras spelling the entries in capitals get them after the usual spelling is refused.
    CameraFixture upper;
    // The current value and the entry names change together so that the value still names an
    // entry; the numbers 0 and 1 stay. The searched text must match the fixture line exactly,
    // including its category and value.
    std::string table = Replaced(FixtureTable("mikrotron"),
                                 "enum RegionMode category=ImageFormatControl value=On entries=\"Off=0,On=1\"",
                                 "enum RegionMode category=ImageFormatControl value=ON entries=\"OFF=0,ON=1\"");
    table = Replaced(table, "enum TriggerMode category=AcquisitionControl value=Off entries=\"Off=0,On=1\"",
                     "enum TriggerMode category=AcquisitionControl value=OFF entries=\"OFF=0,ON=1\"");
    ASSERT_TRUE(upper.Start(table, MakeOptions("camctl_mikrotron", SYNC_NONE, CAMERA_INTERFACE_CXP)))
        << HarnessLog::Dump();
    // AllWrites is needed here instead of Writes, because the refused first attempt is itself part
    // of what is expected.
    const Writes writes = upper.AllWrites();
    for (const char* write : {"SetEnum TriggerMode On (refused)", "SetEnum TriggerMode ON",
                              "SetEnum RegionMode Off (refused)", "SetEnum RegionMode OFF"})
        EXPECT_NE(std::find(writes.begin(), writes.end(), write), writes.end()) << write;
}

TEST(CoaXPressMakes, OptronisOffersOneFramePerSecondBelowTheCamera)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(FixtureTable("optronis"), MakeOptions("camctl_optronis", SYNC_NONE, CAMERA_INTERFACE_CXP)))
        << HarnessLog::Dump();
    // One less than the 2000 that the loop below sets as the camera's maximum.
    EXPECT_DOUBLE_EQ(f.Record("AcquisitionFrameRate").max.AsDouble(), 1999);
    EXPECT_TRUE(f.Record("Granularity").flags.Any(DPF_HIDDEN));

    // Every update of the frame-rate record lowers the maximum it then holds and is reported.
    std::vector<unsigned> reported;
    ListenToUpdates(f, &reported);
    for (int update = 0; update < 2; ++update)
    {
        // Taken inside the loop so that reports from the start or the previous pass do not count.
        const unsigned reports = f.sim->Reports();
        // Each pass gives the table a maximum of 2000 again, and the record must end at 2000 - 1 =
        // 1999. A reduction applied twice would show as 1998, and one skipped on later updates as
        // 2000.
        f.Table().SetFloatValueAndMax("AcquisitionFrameRate", 400 + update, 2000);
        EXPECT_DOUBLE_EQ(f.Record("AcquisitionFrameRate").max.AsDouble(), 1999);
        // Exactly one report per update: lowering the maximum must not raise a second one.
        EXPECT_EQ(f.sim->Reports(), reports + 1);
    }

    // A camera that refuses the granularity logs it and initialises.
    StartOptions refusing = MakeOptions("camctl_optronis", SYNC_NONE, CAMERA_INTERFACE_CXP);
    refusing.prepare = [](FeatureTable& camera) { camera.SetRefused("Granularity", true); };
    CameraFixture refused;
    EXPECT_TRUE(refused.Start(FixtureTable("optronis"), refusing));
    EXPECT_TRUE(HarnessLog::Contains("Camera 7: Failed to set Granularity", LOG_LEVEL_ERROR)) << HarnessLog::Dump();
}

TEST(CoaXPressMakes, OptionalFeaturesMayBeMissing)
{
    struct Row
    {
        const char* plugin;
        const char* fixture;
        const char* from;
        const char* to;
    };
    // Each row removes one feature that its make writes in kMakes but does not list as required.
    // Only one is removed at a time, so a failure points to that feature.
    const Row rows[] = {
        {"camctl_visionresearch", "visionresearch", "enum ImageSource", "enum OtherSource"},
        {"camctl_optronis", "optronis", "enum Granularity", "enum OtherGranularity"},
        {"camctl_adimec", "adimec", "enum ReadOutMode", "enum OtherMode"},
        {"camctl_adimec", "adimec", "int TriggerDeglitchTime", "int OtherTime"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.from);
        CameraFixture f;
        EXPECT_TRUE(f.Start(Replaced(FixtureTable(row.fixture), row.from, row.to),
                            MakeOptions(row.plugin, SYNC_NONE, CAMERA_INTERFACE_CXP)))
            << HarnessLog::Dump();
    }
    // A required feature that is missing fails like a refused one.
    CameraFixture kaya;
    EXPECT_FALSE(kaya.Start(Replaced(FixtureTable("kaya"), "enum TriggerSource", "enum OtherSource"),
                            MakeOptions("camctl_kaya", SYNC_NONE, CAMERA_INTERFACE_CXP)));
    // Ties the failed start to the missing feature, using the same text as kaya's TriggerSource
    // row in kMakes.
    EXPECT_TRUE(HarnessLog::Contains("Camera 7: Failed to set TriggerSource", LOG_LEVEL_ERROR));
}

}  // namespace
