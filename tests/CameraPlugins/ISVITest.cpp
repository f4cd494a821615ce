// libcamctl_isvi on its fixture (a camera whose exposure time is an integer feature): the float record
// that stands for it, the writes of initialisation, the frame-rate step without the grabber's extra
// frame, and client values clamped before they become integers.
#include <algorithm>
#include <cmath>
#include <limits>

#include "MakeTestSupport.h"

namespace
{

using namespace camtest;

using Writes = std::vector<std::string>;

// The tests run the plugin on a table whose exposure is an integer and follow that value in both
// directions: client doubles are clamped and truncated on the way to the camera, and camera
// integers become doubles in the record. Initialisation is checked through the ordered write log
// and the logged errors, for each synchronisation mode and for refused or differently typed
// features. The longest exposure depends on the frame rate, as 960000 divided by the rate, so the
// exposure and frame-rate tests share that figure. Tests of later writes clear the log after
// Start.
const std::string kPlugin = "camctl_isvi";

StartOptions Options(CAMERA_SYNC_MODE mode = SYNC_NONE, unsigned offered = 0)
{
    return MakeOptions(kPlugin, mode, CAMERA_INTERFACE_CXP, offered);
}

std::string Table()
{
    return FixtureTable("isvi");
}

// Unlike a plain integer feature, the exposure is presented with type, value, minimum and step as
// doubles, while its name stays the camera's own. The second half makes sure that a camera with a
// real float exposure skips this conversion.
TEST(ISVICamera, IntegerExposureIsShownAsAFloatAndMarks)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(Table(), Options())) << HarnessLog::Dump();
    const DEVICE_PARAMETER_DESC& exposure = f.BySemantic(SEMANTIC_EXPOSURE);
    EXPECT_STREQ(exposure.name, "ExposureTime");
    EXPECT_EQ(exposure.type, uint32_t(DPT_FLOAT));
    EXPECT_DOUBLE_EQ(exposure.value.AsDouble(), 5000);
    EXPECT_DOUBLE_EQ(exposure.min.AsDouble(), 10);
    EXPECT_DOUBLE_EQ(exposure.increment.AsDouble(), 1);
    ExpectMarks(f, {
                       {"DigitalGain", SEMANTIC_NONE, SEMANTIC_GROUP_ANALOG},
                       {"WhiteBalanceOnce", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
                       {"WhiteBalanceReset", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
                       {"RatioRed", SEMANTIC_WB_RED, SEMANTIC_GROUP_COLOR},
                       {"RatioGreen", SEMANTIC_WB_GREEN, SEMANTIC_GROUP_COLOR},
                       {"RatioBlue", SEMANTIC_WB_BLUE, SEMANTIC_GROUP_COLOR},
                       {"GammaEn", SEMANTIC_NONE, SEMANTIC_GROUP_ANALOG},
                   });
    EXPECT_STREQ(f.Record("GammaEn").displayName, "Gamma correction");

    // A float exposure stays as it is.
    CameraFixture floating;
    // The replaced text must match the fixture line exactly. The value 5000.5 has a fraction, so
    // any pass through an integer would be seen in the record.
    ASSERT_TRUE(floating.Start(Replaced(Table(), "int ExposureTime category=AcquisitionControl value=5000",
                                        "float ExposureTime category=AcquisitionControl value=5000.5"),
                               Options()))
        << HarnessLog::Dump();
    EXPECT_DOUBLE_EQ(floating.Record("ExposureTime").value.AsDouble(), 5000.5);
    floating.Table().ClearWriteLog();
    std::vector<DEVICE_PARAMETER__SETTING> setting{FloatSetting(floating.Id("ExposureTime"), 1234.7)};
    EXPECT_TRUE(floating.Set(setting));
    // The fraction arrives unchanged; the integer feature would receive 1234.
    EXPECT_EQ(floating.AllWrites(), Writes{"SetFloat ExposureTime 1234.7"});
}

// Covers how the synchronisation mode picks the trigger source and how the negotiated modes decide
// on the generic exposure step.
TEST(ISVICamera, InitialisationWritesBySyncModeAndOfferedTriggers)
{
    struct Row
    {
        CAMERA_SYNC_MODE mode;
        unsigned offered;
        // Only external camera synchronisation selects External; with a grabber trigger the camera
        // keeps Internal.
        const char* source;
    };
    for (const Row& row :
         {Row{SYNC_NONE, 0, "Internal"}, Row{SYNC_EXTERNAL_CAMERA, 3, "External"}, Row{SYNC_IN_GRABBER, 1, "Internal"},
          Row{SYNC_IN_GRABBER, 3, "Internal"}, Row{SYNC_IN_GRABBER, 7, "Internal"}})
    {
        SCOPED_TRACE(std::to_string(row.mode) + " offered " + std::to_string(row.offered));
        CameraFixture f;
        ASSERT_TRUE(f.Start(Table(), Options(row.mode, row.offered))) << HarnessLog::Dump();
        // Same rule as for the other make: nothing is accepted under external synchronisation,
        // otherwise the two low bits, so 7 gives 3.
        const unsigned negotiated = row.mode == SYNC_EXTERNAL_CAMERA ? 0 : row.offered & 3;
        EXPECT_EQ(f.plugin.TriggerModes(), negotiated);
        Writes expected{"SetEnum AcquisitionMode Continuous"};
        // The generic step adds this write only when no grabber trigger is in use. The plugin sets
        // Timed again as its last step, so the entry then appears twice in the log.
        if (negotiated == 0)
            expected.push_back("SetEnum ExposureMode Timed");
        for (const std::string& write :
             {std::string("SetEnum TriggerMode On"), std::string("SetEnum TriggerSource ") + row.source,
              std::string("SetEnum TriggerActivation RisingEdge"), std::string("SetInt TriggerDelayTime 0"),
              std::string("SetEnum TriggerOverlap ReadOut"), std::string("SetEnum ExposureMode Timed")})
            expected.push_back(write);
        EXPECT_EQ(f.AllWrites(), expected);
    }
}

// Separates steps that stop initialisation from steps that only log an error, then checks the
// writes used when a feature has another type or name.
TEST(ISVICamera, RequiredStepsAndFallbacks)
{
    ExpectRequiredSteps(Table(), Options(),
                        {
                            {"TriggerMode", "Camera 7: Failed to set Trigger Mode"},
                            {"TriggerSource", "Camera 7: Failed to set Trigger Source"},
                            {"TriggerOverlap", "Camera 7: Failed to set Trigger Overlap"},
                            {"ExposureMode", "Camera 7: Failed to set Exposure Mode"},
                        });
    // Logged only.
    for (const auto& [refused, message] : {std::pair{"TriggerActivation", "Camera 7: Failed to set Trigger Activation"},
                                           std::pair{"TriggerDelayTime", "Camera 7: Failed to set Trigger Delay"}})
    {
        SCOPED_TRACE(refused);
        StartOptions options = Options();
        // A lambda cannot capture a structured binding before C++20, so the name is copied into a
        // string that the lambda then holds by value.
        const std::string feature = refused;
        options.prepare = [feature](FeatureTable& camera) { camera.SetRefused(feature, true); };
        CameraFixture f;
        EXPECT_TRUE(f.Start(Table(), options)) << HarnessLog::Dump();
        EXPECT_TRUE(HarnessLog::Contains(message, LOG_LEVEL_ERROR)) << HarnessLog::Dump();
    }
    // Integer overlap and exposure mode, and the other delay name.
    std::string table =
        Replaced(Table(), "enum TriggerOverlap category=AcquisitionControl value=Off entries=\"Off=0,ReadOut=1\"",
                 "int TriggerOverlap category=AcquisitionControl value=0 min=0 max=1");
    // As an integer feature it no longer accepts entry names, so the plugin has to fall back to
    // numbers. The fixture's entries give the expected ones: Timed is 0 here, and ReadOut is 1 for
    // the overlap above.
    table = Replaced(table, "enum ExposureMode category=AcquisitionControl value=Width entries=\"Timed=0,Width=1\"",
                     "int ExposureMode category=AcquisitionControl value=1 min=0 max=1");
    table = Replaced(table, "int TriggerDelayTime", "int TriggerDelay");
    CameraFixture f;
    // Offering 3 under in-grabber synchronisation leaves out the generic exposure step, so the log
    // holds just one refused Timed attempt followed by its integer write.
    ASSERT_TRUE(f.Start(table, Options(SYNC_IN_GRABBER, 3))) << HarnessLog::Dump();
    const Writes expected{"SetEnum AcquisitionMode Continuous",
                          "SetEnum TriggerMode On",
                          "SetEnum TriggerSource Internal",
                          "SetEnum TriggerActivation RisingEdge",
                          "SetInt TriggerDelay 0",
                          "SetEnum TriggerOverlap ReadOut (refused)",
                          "SetInt TriggerOverlap 1",
                          "SetEnum ExposureMode Timed (refused)",
                          "SetInt ExposureMode 0"};
    EXPECT_EQ(f.AllWrites(), expected);
}

// The value is clamped as a double first and truncated afterwards. In the other order 1e300 and
// NaN would be converted to an integer out of range, which is undefined in C++.
TEST(ISVICamera, ExposureSettingsBecomeWholeMicroseconds)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row
    {
        double requested;
        // What the caller finds in its setting afterwards. It shows the clamping but not the
        // truncation: 1234.7 stays 1234.7 although the camera received 1234.
        double writtenBack;
        const char* write;
    };
    // The maximum exposure at 100 frames per second is 9600; the camera's minimum is 10.
    const Row rows[] = {{1234.7, 1234.7, "SetInt ExposureTime 1234"},
                        {1e300, 9600, "SetInt ExposureTime 9600"},
                        {-5, 10, "SetInt ExposureTime 10"},
                        {nan, 10, "SetInt ExposureTime 10"}};
    // One camera serves every row, so the last one leaves the exposure at 10, which the read
    // further down expects.
    CameraFixture f;
    ASSERT_TRUE(f.Start(Table(), Options())) << HarnessLog::Dump();
    const unsigned exposure = f.Id("ExposureTime");
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.write);
        f.Table().ClearWriteLog();
        std::vector<DEVICE_PARAMETER__SETTING> setting{FloatSetting(exposure, row.requested)};
        EXPECT_TRUE(f.Set(setting)) << HarnessLog::Dump();
        EXPECT_EQ(f.AllWrites(), Writes{row.write});
        EXPECT_DOUBLE_EQ(setting[0].value.AsDouble(), row.writtenBack);
    }

    // Read back as a double; a value of 1 or less counts as a failed read, the value is delivered.
    LongDouble value;
    EXPECT_TRUE(f.Get(exposure, &value));
    EXPECT_DOUBLE_EQ(value.AsDouble(), 10);
    // The camera's minimum of 10 has to be lowered first, or the value 1 could not be stored.
    f.Table().SetIntLimits("ExposureTime", 0, 1000000);
    ASSERT_TRUE(f.Table().SetInt("ExposureTime", 1));
    // The return value and the output are separate here: the call reports failure, yet the output
    // holds the 1 that was read.
    EXPECT_FALSE(f.Get(exposure, &value));
    EXPECT_DOUBLE_EQ(value.AsDouble(), 1);
}

// The camera reports integers while the record is kept in doubles, so each refresh has to convert
// the value, minimum and step without disturbing the maximum derived from the frame rate.
TEST(ISVICamera, UpdatesKeepTheExposureRecordInDoubles)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(Table(), Options())) << HarnessLog::Dump();
    const unsigned exposure = f.Id("ExposureTime");
    // The camera changes its exposure: the refresh brings integers, the record keeps doubles.
    ASSERT_TRUE(f.Table().SetInt("ExposureTime", 2500));
    // The change made on the camera reaches the record without a Get call.
    EXPECT_DOUBLE_EQ(f.Record("ExposureTime").value.AsDouble(), 2500);
    EXPECT_DOUBLE_EQ(f.Record("ExposureTime").min.AsDouble(), 10);
    EXPECT_DOUBLE_EQ(f.Record("ExposureTime").increment.AsDouble(), 1);
    EXPECT_DOUBLE_EQ(f.Record("ExposureTime").max.AsDouble(), 9600);  // the rate's longest exposure
    // A report after which only the flags were refreshed (the cells still hold doubles) changes nothing.
    for (int report = 0; report < 2; ++report)
    {
        // The callback is called by hand, with no new camera value behind it. Converting cells
        // that already hold doubles as if they were integers would spoil all three numbers, and
        // the second pass would show damage left by the first.
        std::vector<unsigned> ids{exposure};
        bool changed = false;
        f.Camera()->ParamUpdateCallback(&ids, &changed);
        EXPECT_DOUBLE_EQ(f.Record("ExposureTime").value.AsDouble(), 2500);
        EXPECT_DOUBLE_EQ(f.Record("ExposureTime").min.AsDouble(), 10);
        EXPECT_DOUBLE_EQ(f.Record("ExposureTime").increment.AsDouble(), 1);
    }
}

// A rate request carries the exposure with it. If the current exposure is too long for the new
// rate it is lowered first, then the rate is written, and the requested exposure comes last.
TEST(ISVICamera, FrameRateStepWritesTheRateAskedFor)
{
    struct Row
    {
        unsigned offered;
        double fps;
        Writes writes;
        // Expected in the caller's setting and in the record. Here the truncated 1234 is written
        // back, unlike an exposure set alone, which returns 1234.7.
        double exposure;
    };
    // At 50 frames per second the limit is 960000 / 50 = 19200, so the current 5000 may stay. At
    // 250 it is 3840, and at 300, to which 1000 is clamped, it is 3200; both are below 5000 and
    // need the extra write.
    const Row rows[] = {
        // Grabber-triggered: the rate asked for, not one frame per second above.
        {3, 50, {"SetFloat AcquisitionFrameRate 50", "SetInt ExposureTime 1234"}, 1234},
        {0, 50, {"SetFloat AcquisitionFrameRate 50", "SetInt ExposureTime 1234"}, 1234},
        // The current exposure (5000) is above what 250 frames per second leave: lowered first.
        {3, 250, {"SetInt ExposureTime 3840", "SetFloat AcquisitionFrameRate 250", "SetInt ExposureTime 1234"}, 1234},
        // Beyond the camera's maximum (300).
        {0, 1000, {"SetInt ExposureTime 3200", "SetFloat AcquisitionFrameRate 300", "SetInt ExposureTime 1234"}, 1234},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.fps) + " offered " + std::to_string(row.offered));
        CameraFixture f;
        ASSERT_TRUE(f.Start(Table(), Options(row.offered ? SYNC_IN_GRABBER : SYNC_NONE, row.offered)))
            << HarnessLog::Dump();
        f.Table().ClearWriteLog();
        std::vector<DEVICE_PARAMETER__SETTING> rate{FloatSetting(f.Id("AcquisitionFrameRate"), row.fps),
                                                    FloatSetting(f.Id("ExposureTime"), 1234.7)};
        EXPECT_TRUE(f.Set(rate)) << HarnessLog::Dump();
        EXPECT_EQ(f.AllWrites(), row.writes);
        EXPECT_DOUBLE_EQ(rate[1].value.AsDouble(), row.exposure);
        EXPECT_DOUBLE_EQ(f.Record("ExposureTime").value.AsDouble(), row.exposure);
        // The limit follows the rate really set, so the request for 1000 counts as 300 and gives
        // 3200.
        EXPECT_DOUBLE_EQ(f.Record("ExposureTime").max.AsDouble(), std::trunc(960000.0 / std::min(row.fps, 300.0)));
    }
    // A request without its exposure is refused.
    CameraFixture f;
    ASSERT_TRUE(f.Start(Table(), Options())) << HarnessLog::Dump();
    // Leaving out the exposure makes the request incomplete; Set returns false and logs the error.
    std::vector<DEVICE_PARAMETER__SETTING> alone{FloatSetting(f.Id("AcquisitionFrameRate"), 50)};
    EXPECT_FALSE(f.Set(alone));
    EXPECT_TRUE(HarnessLog::Contains("Camera 7: Invalid SetFrameRate request", LOG_LEVEL_ERROR));
}

}  // namespace
