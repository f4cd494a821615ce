// libcamctl_ptgrey on its fixture: no 16-bit formats, a Mono or Bayer format, the automatic frame rate
// off, the trigger on Line0 in sync mode 4, and the maker's colour features grouped and hidden.
#include "MakeTestSupport.h"

namespace
{

using namespace camtest;

using Writes = std::vector<std::string>;

// Starts a camera from the "ptgrey" feature table with the plugin loaded, then checks the ordered
// list of writes the camera received, the flags on the parameter records and the logged errors.
// Each case has its own CameraFixture, so no writes or flags carry over from one case to the next.
// Cases vary the sync mode, make the camera refuse one feature through `options.prepare`, or edit
// the table's text before Start.
const std::string kPlugin = "camctl_ptgrey";

std::string Table()
{
    return FixtureTable("ptgrey");
}

TEST(PtGreyCamera, InitialisationWritesBySyncMode)
{
    // These writes come first in both sync modes, and the trigger writes of the row are appended
    // to them. The lists are compared whole, so an extra, missing or reordered write fails the
    // test.
    const Writes before{"SetEnum AcquisitionMode Continuous", "SetEnum ExposureMode Timed",
                        "SetEnum PixelFormat BayerRG8", "SetEnum AcquisitionFrameRateAuto Off"};
    struct Row
    {
        CAMERA_SYNC_MODE mode;
        Writes trigger;  // mode 0: TriggerSource is not touched
    };
    const Row rows[] = {
        {SYNC_NONE, {"SetEnum TriggerMode Off"}},
        {SYNC_EXTERNAL_CAMERA,
         {"SetEnum TriggerMode On", "SetEnum TriggerSource Line0", "SetEnum TriggerActivation RisingEdge",
          "SetBool TriggerDelayEnabled 0", "SetFloat TriggerDelay 0"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.mode);
        CameraFixture f;
        ASSERT_TRUE(f.Start(Table(), MakeOptions(kPlugin, row.mode, CAMERA_INTERFACE_U3V, 7))) << HarnessLog::Dump();
        EXPECT_EQ(f.plugin.TriggerModes(), 0u);
        Writes expected = before;
        expected.insert(expected.end(), row.trigger.begin(), row.trigger.end());
        EXPECT_EQ(f.AllWrites(), expected);
        for (const char* name : {"TriggerMode", "AcquisitionFrameRateAuto"})
            EXPECT_TRUE(f.Record(name).flags.Any(DPF_HIDDEN)) << name;
    }
}

TEST(PtGreyCamera, SixteenBitFormatsAreNotOffered)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(Table(), MakeOptions(kPlugin))) << HarnessLog::Dump();
    const unsigned format = f.Id("PixelFormat");
    // The 16-bit entries stay in the enumeration, where they can still be looked up, and are only
    // flagged as not available.
    for (const char* entry : {"BayerRG16", "Mono16"})
        EXPECT_TRUE(f.Parameters()[f.Entry(format, entry)].flags.Any(DPF_NOT_AVAILABLE)) << entry;
    for (const char* entry : {"BayerRG8", "Mono8", "RGB8"})
        EXPECT_FALSE(f.Parameters()[f.Entry(format, entry)].flags.Any(DPF_NOT_AVAILABLE)) << entry;
    // With the 16-bit entries out, 8 bits is the one component size left to choose.
    EXPECT_EQ(f.EntryNames(f.Id("_COMPONENT_SIZE_")), std::vector<std::string>{"8 bits"});
    ExpectMarks(f, {
                       {"BlackLevelAuto", SEMANTIC_NONE, SEMANTIC_GROUP_GAIN_AUTO, 0, DPF_HIDDEN},
                       {"GammaEnabled", SEMANTIC_NONE, SEMANTIC_GROUP_ANALOG, 0, DPF_HIDDEN},
                       {"Hue", SEMANTIC_NONE, SEMANTIC_GROUP_COLOR, DPF_HIDDEN},
                       {"HueEnabled", SEMANTIC_NONE, SEMANTIC_GROUP_COLOR, DPF_HIDDEN},
                       {"HueAuto", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO, DPF_HIDDEN},
                       {"Saturation", SEMANTIC_NONE, SEMANTIC_GROUP_COLOR, DPF_HIDDEN},
                       {"SaturationEnabled", SEMANTIC_NONE, SEMANTIC_GROUP_COLOR, DPF_HIDDEN},
                       {"SaturationAuto", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO, DPF_HIDDEN},
                   });
}

TEST(PtGreyCamera, OnlyTheFormatStepCanFailInitialisation)
{
    ExpectRequiredSteps(Table(), MakeOptions(kPlugin, SYNC_EXTERNAL_CAMERA),
                        {{"PixelFormat", "Camera 7: Failed to set non RGB mode"}});
    struct Row
    {
        const char* refused;
        const char* message;
    };
    for (const Row& row : {Row{"AcquisitionFrameRateAuto", "Camera 7: Failed to set AcquisitionFrameRateAuto"},
                           Row{"TriggerMode", "Camera 7: Failed to set TriggerMode"},
                           Row{"TriggerSource", "Camera 7: Failed to set TriggerSource"}})
    {
        SCOPED_TRACE(row.refused);
        // The external sync mode is needed for the TriggerSource row: without a trigger that
        // feature is not written, so its refusal would never show.
        StartOptions options = MakeOptions(kPlugin, SYNC_EXTERNAL_CAMERA);
        const std::string refused = row.refused;
        // The lambda keeps its own copy of the name, so it does not depend on the loop's row when
        // it is called.
        options.prepare = [refused](FeatureTable& camera) { camera.SetRefused(refused, true); };
        CameraFixture f;
        // EXPECT rather than ASSERT, so a failed start still lets the log check and the remaining
        // rows run.
        EXPECT_TRUE(f.Start(Table(), options)) << HarnessLog::Dump();
        EXPECT_TRUE(HarnessLog::Contains(row.message, LOG_LEVEL_ERROR)) << HarnessLog::Dump();
    }
    // A read-only automatic frame rate is neither written nor hidden.
    CameraFixture readOnly;
    // The replacement rewrites the feature's own line in the table text, so the feature still
    // exists but is declared read-only.
    ASSERT_TRUE(readOnly.Start(Replaced(Table(), "enum AcquisitionFrameRateAuto category=AcquisitionControl",
                                        "enum AcquisitionFrameRateAuto category=AcquisitionControl access=RO"),
                               MakeOptions(kPlugin)))
        << HarnessLog::Dump();
    EXPECT_FALSE(readOnly.Record("AcquisitionFrameRateAuto").flags.Any(DPF_HIDDEN));
    // Searching for the bare feature name catches a write of any value, not just "Off".
    for (const std::string& write : readOnly.AllWrites())
        EXPECT_EQ(write.find("AcquisitionFrameRateAuto"), std::string::npos) << write;
}

}  // namespace
