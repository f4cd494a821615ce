// libcamctl_basler on its feature-table fixture: marks, the writes of initialisation in sync modes 0
// and 4, the steps that must succeed, and the frame-rate maximum taken from ResultingFrameRate.
#include "MakeTestSupport.h"

namespace
{

using namespace camtest;

using Writes = std::vector<std::string>;

const std::string kPlugin = "camctl_basler";

// The fixture is returned as text, so a test can edit a copy with Replaced before the camera
// starts.
std::string Table()
{
    return FixtureTable("basler");
}

TEST(BaslerCamera, MarksItsFeatures)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(Table(), MakeOptions(kPlugin))) << HarnessLog::Dump();
    ExpectMarks(f, {
                       {"LightSourcePreset", SEMANTIC_NONE, SEMANTIC_GROUP_COLOR, 0, DPF_HIDDEN},
                       {"AcquisitionFrameRate", SEMANTIC_FRAME_RATE, SEMANTIC_GROUP_TIMING, 0x10000001},
                       {"ResultingFrameRate", SEMANTIC_NONE, SEMANTIC_GROUP_NONE},
                       {"TriggerMode", SEMANTIC_TRIGGER_MODE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
                       {"TestPattern", SEMANTIC_TEST_PATTERN, SEMANTIC_GROUP_IMAGE, 0, DPF_CLASS_MASK},
                   });
    // Asks directly with all three bits offered, so the result 0 comes from the plugin's own
    // answer.
    EXPECT_EQ(f.Camera()->NegotiateTriggerMode(7, SYNC_NONE), 0u);  // never triggered by a grabber
}

TEST(BaslerCamera, InitialisationWritesBySyncMode)
{
    // The camera's rate at the shortest exposure and the AcquisitionFrameRate maximum (500) is 87.5.
    const Writes detection{"SetFloat ExposureTime 20", "SetFloat AcquisitionFrameRate 500",
                           "SetFloat AcquisitionFrameRate 87.5", "SetFloat ExposureTime 5000"};
    struct Row
    {
        CAMERA_SYNC_MODE mode;
        Writes trigger;
    };
    // TriggerActivation is written as the integer 0 and not by an entry name, unlike the other
    // trigger writes. Without external sync the plugin only turns the trigger off.
    const Row rows[] = {
        {SYNC_NONE, {"SetEnum TriggerMode Off"}},
        {SYNC_EXTERNAL_CAMERA, {"SetEnum TriggerMode On", "SetEnum TriggerSource Line1", "SetInt TriggerActivation 0"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.mode);
        CameraFixture f;
        ASSERT_TRUE(f.Start(Table(), MakeOptions(kPlugin, row.mode))) << HarnessLog::Dump();
        Writes expected{"SetEnum AcquisitionMode Continuous", "SetEnum ExposureMode Timed",
                        // The current RGB8 is replaced by the first Mono or Bayer format.
                        "SetEnum PixelFormat BayerRG8"};
        // The writes that depend on the sync mode sit between the pixel format and
        // BslImmediateTriggerMode. The trigger is therefore settled before the rate detection,
        // which comes last.
        expected.insert(expected.end(), row.trigger.begin(), row.trigger.end());
        expected.push_back("SetEnum BslImmediateTriggerMode Off");
        expected.insert(expected.end(), detection.begin(), detection.end());
        EXPECT_EQ(f.AllWrites(), expected);
        // The detected 87.5 replaces the feature's own maximum of 500 in the record, so a user is
        // offered only rates the camera can reach.
        EXPECT_DOUBLE_EQ(f.BySemantic(SEMANTIC_FRAME_RATE).max.AsDouble(), 87.5);
    }
}

TEST(BaslerCamera, RequiredStepsFailInitialisation)
{
    // External sync is used because TriggerSource is written only in that mode.
    ExpectRequiredSteps(Table(), MakeOptions(kPlugin, SYNC_EXTERNAL_CAMERA),
                        {
                            {"PixelFormat", "Camera 7: Failed to set non RGB mode"},
                            {"TriggerMode", "Camera 7: Failed to set trigger mode"},
                            {"TriggerSource", "Camera 7: Failed to set trigger source"},
                        });
    // Outside mode 4 the trigger writes decide nothing.
    for (const char* feature : {"TriggerMode", "TriggerSource", "BslImmediateTriggerMode"})
    {
        // Without external sync a refused "TriggerMode Off" is tolerated, and TriggerSource is not
        // written at all, so refusing it changes nothing.
        StartOptions options = MakeOptions(kPlugin);
        options.prepare = [feature](FeatureTable& camera) { camera.SetRefused(feature, true); };
        CameraFixture f;
        EXPECT_TRUE(f.Start(Table(), options)) << feature << HarnessLog::Dump();
    }
}

TEST(BaslerCamera, FormatAndTriggerLineEdges)
{
    struct Row
    {
        const char* what;
        std::string table;
        // The expected result of Start. A row with false must fail, and its message tells that it
        // failed for the right reason.
        bool started;
        Writes contained;  // in this order among the writes
        const char* message;
    };
    const Row rows[] = {
        {"a camera of RGB formats only",
         Replaced(Table(), "RGB8=0x02180014,BayerRG8=0x01080009,BayerRG12=0x01100011,YUV422_8=0x02100032",
                  "RGB8=0x02180014,BGR8=0x02180015"),
         false,
         {},
         "Camera 7: Failed to set non RGB mode"},
        {"a camera already on Bayer",
         Replaced(Table(), "value=RGB8 entries", "value=BayerRG12 entries"),
         true,
         {},
         nullptr},
        {"an older camera naming its line \"Line 1\"",
         Replaced(Table(), "Software=0,Line1=1,Line3=3", "Software=0,Line 1=1,Line 3=3"),
         true,
         {"SetEnum TriggerSource Line1 (refused)", "SetEnum TriggerSource Line 1"},
         nullptr},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        CameraFixture f;
        // An EXPECT and not an ASSERT, since a failed start is a valid outcome here and the log is
        // still checked afterwards.
        EXPECT_EQ(f.Start(row.table, MakeOptions(kPlugin, SYNC_EXTERNAL_CAMERA)), row.started) << HarnessLog::Dump();
        const Writes writes = f.AllWrites();
        auto at = writes.begin();
        for (const std::string& write : row.contained)
        {
            // The search goes on from the last match, so the writes must occur in the listed
            // order, with others allowed between them. Once one is missing, the position stays at
            // the end and the rest of the list fails too.
            at = std::find(at, writes.end(), write);
            EXPECT_NE(at, writes.end()) << write;
        }
        if (row.message)
        {
            EXPECT_TRUE(HarnessLog::Contains(row.message, LOG_LEVEL_ERROR)) << HarnessLog::Dump();
        }
        // The row is recognised by its label, so this text has to stay equal to the one in the
        // table.
        if (row.started && std::string(row.what) == "a camera already on Bayer")
        {
            // No write may mention PixelFormat, refused ones included, since the camera already
            // has a usable format.
            for (const std::string& write : writes)
                EXPECT_EQ(write.find("PixelFormat"), std::string::npos) << write;
        }
    }
}

TEST(BaslerCamera, FrameRateMaximumFollowsResultingFrameRateAfterAWidthChange)
{
    struct Row
    {
        double resulting;
        int64_t width;
    };
    // The start leaves the maximum at 87.5. One row goes below it and one above, which shows that
    // a new image size can lower the limit and raise it.
    for (const Row& row : {Row{55.3, 1920}, Row{120.25, 960}})
    {
        SCOPED_TRACE(row.resulting);
        CameraFixture f;
        ASSERT_TRUE(f.Start(Table(), MakeOptions(kPlugin))) << HarnessLog::Dump();
        // The camera reaches another rate with the new image size.
        f.Table().SetFloatValueAndMax("ResultingFrameRate", row.resulting, row.resulting);
        // Setting the size is what makes the plugin read ResultingFrameRate again and take it as
        // the new maximum.
        std::vector<DEVICE_PARAMETER__SETTING> size{IntSetting(f.Id("Width"), row.width),
                                                    IntSetting(f.Id("Height"), 1200)};
        ASSERT_TRUE(f.Set(size)) << HarnessLog::Dump();
        EXPECT_DOUBLE_EQ(f.BySemantic(SEMANTIC_FRAME_RATE).max.AsDouble(), row.resulting);

        // A frame-rate request is clamped to it.
        std::vector<DEVICE_PARAMETER__SETTING> rate{FloatSetting(f.Id("AcquisitionFrameRate"), 400),
                                                    FloatSetting(f.Id("ExposureTime"), 1000)};
        f.Set(rate);
        // Set puts the value it applied back into the caller's setting, so the 400 asked for reads
        // 55.3 or 120.25 afterwards.
        EXPECT_DOUBLE_EQ(rate[0].value.AsDouble(), row.resulting);
    }
}

TEST(BaslerCamera, ReadsAndUpdatesShowTheRateTheCameraReaches)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(Table(), MakeOptions(kPlugin))) << HarnessLog::Dump();
    const unsigned rate = f.Id("AcquisitionFrameRate");
    f.Table().SetFloatValueAndMax("ResultingFrameRate", 64.5, 64.5);

    // The setting keeps the camera's AcquisitionFrameRate; both records show ResultingFrameRate.
    LongDouble value;
    // Get still returns the 87.5 that initialisation wrote to AcquisitionFrameRate, while the
    // record shows 64.5. The two are different on purpose: one is the setting, the other the rate
    // reached.
    ASSERT_TRUE(f.Get(rate, &value));
    EXPECT_DOUBLE_EQ(value.AsDouble(), 87.5);
    EXPECT_DOUBLE_EQ(f.Record("AcquisitionFrameRate").value.AsDouble(), 64.5);
    EXPECT_DOUBLE_EQ(f.Record("ResultingFrameRate").value.AsDouble(), 64.5);

    // An update of the frame-rate record brings it back to ResultingFrameRate and is reported.
    std::vector<unsigned> reported;
    ListenToUpdates(f, &reported);
    // Taken before the change, so that only reports caused by it are counted.
    const unsigned reports = f.sim->Reports();
    f.Table().SetFloatValueAndMax("AcquisitionFrameRate", 90, 500);
    // The camera now holds 90 as its setting, but the record must go on showing the 64.5 that is
    // reached.
    EXPECT_DOUBLE_EQ(f.Record("AcquisitionFrameRate").value.AsDouble(), 64.5);
    EXPECT_GT(f.sim->Reports(), reports);
}

}  // namespace
