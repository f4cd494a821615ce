// libcamctl_baumer on its fixture: sequencer off, the trigger on Line0 in sync mode 4, the second green
// balance ratio, and gamma or black level hidden when the camera does not let them be written.
#include "MakeTestSupport.h"

namespace
{

using namespace camtest;

using Writes = std::vector<std::string>;

const std::string kPlugin = "camctl_baumer";

std::string Table()
{
    return FixtureTable("baumer");
}

TEST(BaumerCamera, InitialisationWritesBySyncMode)
{
    // The generic steps read each balance ratio (the entry "Green2" by the colour word) and select
    // the colours again at initialisation.
    const Writes semantics{"SetEnum BalanceRatioSelector Red", "SetEnum BalanceRatioSelector Green",
                           "SetEnum BalanceRatioSelector Green", "SetEnum BalanceRatioSelector Blue"};
    // In this second pass Green is selected once, whereas the first pass selects it twice, the
    // second time for the entry "Green2".
    const Writes generic{"SetEnum AcquisitionMode Continuous", "SetEnum ExposureMode Timed",
                         "SetEnum BalanceRatioSelector Red", "SetEnum BalanceRatioSelector Green",
                         "SetEnum BalanceRatioSelector Blue"};
    struct Row
    {
        CAMERA_SYNC_MODE mode;
        Writes trigger;
    };
    // External sync uses Line0 and sets selector, activation, overlap and delay as well. Otherwise
    // a single write turns the trigger off.
    const Row rows[] = {
        {SYNC_NONE, {"SetEnum TriggerMode Off"}},
        {SYNC_EXTERNAL_CAMERA,
         {"SetEnum TriggerMode On", "SetEnum TriggerSource Line0", "SetEnum TriggerSelector FrameStart",
          "SetEnum TriggerActivation RisingEdge", "SetEnum TriggerOverlap ReadOut", "SetFloat TriggerDelay 0"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.mode);
        CameraFixture f;
        ASSERT_TRUE(f.Start(Table(), MakeOptions(kPlugin, row.mode, CAMERA_INTERFACE_GEV, 7))) << HarnessLog::Dump();
        // All three trigger bits are offered on this GigE link, and none may be accepted.
        EXPECT_EQ(f.plugin.TriggerModes(), 0u);
        Writes expected = semantics;
        expected.insert(expected.end(), generic.begin(), generic.end());
        expected.push_back("SetEnum SequencerMode Off");
        expected.insert(expected.end(), row.trigger.begin(), row.trigger.end());
        // The frame rate is enabled last in both modes, after the trigger.
        expected.push_back("SetBool AcquisitionFrameRateEnable 1");
        EXPECT_EQ(f.AllWrites(), expected);
    }
}

TEST(BaumerCamera, RequiredStepsFailInitialisation)
{
    // TriggerSelector shares its message with TriggerSource, so this text in a log does not tell
    // which of the two steps failed.
    ExpectRequiredSteps(Table(), MakeOptions(kPlugin, SYNC_EXTERNAL_CAMERA),
                        {
                            {"TriggerMode", "Camera 7: Failed to set trigger mode"},
                            {"TriggerSource", "Camera 7: Failed to set trigger source"},
                            {"TriggerSelector", "Camera 7: Failed to set trigger source"},
                        });
    // A camera on RGB must move to Mono or Bayer.
    const std::string rgb = Replaced(Table(), "value=BayerRG8 entries", "value=RGB8 entries");
    ExpectRequiredSteps(rgb, MakeOptions(kPlugin), {{"PixelFormat", "Camera 7: Failed to set non RGB mode"}});
    // The same RGB table without a refusal: the camera starts and is moved to BayerRG8. This shows
    // that the failure above comes from the refused write and not from the table.
    CameraFixture f;
    ASSERT_TRUE(f.Start(rgb, MakeOptions(kPlugin))) << HarnessLog::Dump();
    const Writes writes = f.AllWrites();
    EXPECT_NE(std::find(writes.begin(), writes.end(), "SetEnum PixelFormat BayerRG8"), writes.end());
    // Outside mode 4 the trigger decides nothing.
    StartOptions options = MakeOptions(kPlugin);
    // TriggerMode Off is still written in this mode, but its refusal must not stop the camera from
    // starting.
    options.prepare = [](FeatureTable& camera) { camera.SetRefused("TriggerMode", true); };
    CameraFixture off;
    EXPECT_TRUE(off.Start(Table(), options));
}

TEST(BaumerCamera, SecondGreenAndHiddenReadOnlyAnalogFeatures)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(Table(), MakeOptions(kPlugin, SYNC_NONE, CAMERA_INTERFACE_GEV))) << HarnessLog::Dump();
    EXPECT_TRUE(f.Record("Gamma").flags.Any(DPF_HIDDEN));  // read-only
    EXPECT_FALSE(f.Record("BlackLevel").flags.Any(DPF_HIDDEN));
    const unsigned selector = f.Id("BalanceRatioSelector");
    const unsigned green = f.SemanticId(SEMANTIC_WB_GREEN);
    // The semantic belongs to the entry "Green" and not to "Green2", although both contain the
    // colour word.
    EXPECT_EQ(green, f.Entry(selector, "Green"));

    struct Row
    {
        uint32_t semantic;
        // Whether the camera refuses BalanceRatio itself, which is the write that decides the
        // result.
        bool ratioRefused;
        bool result;
        Writes writes;
    };
    // Refusing the extra Green2 write does not fail the request, as the first row still returns
    // true. When BalanceRatio is refused the request fails and Green2 is not tried. Red has no
    // second entry and so no extra write.
    const Row rows[] = {
        // The value goes to the feature the second green entry names as well.
        {SEMANTIC_WB_GREEN,
         false,
         true,
         {"SetEnum BalanceRatioSelector Green", "SetFloat BalanceRatio 1.5", "SetFloat Green2 1.5 (refused)"}},
        {SEMANTIC_WB_RED, false, true, {"SetEnum BalanceRatioSelector Red", "SetFloat BalanceRatio 1.5"}},
        {SEMANTIC_WB_GREEN, true, false, {"SetEnum BalanceRatioSelector Green", "SetFloat BalanceRatio 1.5 (refused)"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.semantic);
        // One camera serves all rows, so the refusal is set or lifted each time and the log is
        // emptied before the request.
        f.Table().SetRefused("BalanceRatio", row.ratioRefused);
        f.Table().ClearWriteLog();
        // The id is that of a selector entry. The plugin turns it into two steps, selecting the
        // colour and then writing the ratio, and the order matters because BalanceRatio acts on
        // the selected colour.
        std::vector<DEVICE_PARAMETER__SETTING> setting{FloatSetting(f.SemanticId(row.semantic), 1.5)};
        EXPECT_EQ(f.Set(setting), row.result);
        EXPECT_EQ(f.AllWrites(), row.writes);
    }
}

}  // namespace
