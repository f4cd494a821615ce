// libcamctl_toshiba on its fixture: the maker's features set and hidden at initialisation, the trigger
// on Line0 in sync mode 4, and the automatic exposure marked as the camera's.
#include "MakeTestSupport.h"

namespace
{

using namespace camtest;

using Writes = std::vector<std::string>;

// Starts a camera from the "toshiba" feature table on a GigE Vision link and checks the sequence
// of writes, the marks on the records and the errors logged when a feature is refused. The tests
// also cover a camera that lacks the maker's features, obtained by renaming them in the table text
// before Start. In all of these cases initialisation must succeed.
const std::string kPlugin = "camctl_toshiba";

// Used in two ways: these records must be hidden after initialisation, and the same names are
// taken out of the table for the camera without them. A feature added here is therefore covered by
// both checks.
const char* const kDriven[] = {"ImageFormatSelector",
                               "ImageBufferMode",
                               "AcquisitionFrameRateControl",
                               "AcquisitionFrameRateEnable",
                               "TriggerMode",
                               "GainControl",
                               "PixelEndian",
                               "BayerProcessingMode"};

TEST(ToshibaCamera, InitialisationWritesBySyncMode)
{
    struct Row
    {
        CAMERA_SYNC_MODE mode;
        Writes trigger;
    };
    const Row rows[] = {
        {SYNC_NONE, {"SetEnum TriggerMode Off"}},
        {SYNC_EXTERNAL_CAMERA,
         {"SetEnum TriggerMode On", "SetEnum TriggerSource Line0", "SetEnum TriggerActivation RisingEdge",
          "SetFloat TriggerDelay 0"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.mode);
        CameraFixture f;
        ASSERT_TRUE(f.Start(FixtureTable("toshiba"), MakeOptions(kPlugin, row.mode, CAMERA_INTERFACE_GEV)))
            << HarnessLog::Dump();
        // The order counts, since the whole list is compared: the maker's image and frame-rate
        // settings come first, the row's trigger writes go in the middle, and gain, pixel order
        // and Bayer processing close the list.
        Writes expected{"SetEnum AcquisitionMode Continuous", "SetEnum ImageFormatSelector Format0",
                        "SetEnum ImageBufferMode Off", "SetEnum AcquisitionFrameRateControl NoSpecify",
                        "SetBool AcquisitionFrameRateEnable 1"};
        expected.insert(expected.end(), row.trigger.begin(), row.trigger.end());
        for (const char* write :
             {"SetEnum GainControl Manual", "SetEnum PixelEndian LittleEndian", "SetEnum BayerProcessingMode Full"})
            expected.push_back(write);
        EXPECT_EQ(f.AllWrites(), expected);
        for (const char* name : kDriven)
            EXPECT_TRUE(f.Record(name).flags.Any(DPF_HIDDEN)) << name;
    }
}

TEST(ToshibaCamera, MarksAndMissingOrRefusedFeatures)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(FixtureTable("toshiba"), MakeOptions(kPlugin, SYNC_NONE, CAMERA_INTERFACE_GEV)))
        << HarnessLog::Dump();
    ExpectMarks(f, {{"ExposureAuto", SEMANTIC_NONE, SEMANTIC_GROUP_EXPOSURE_AUTO, 0, DPF_HIDDEN},
                    {"WhiteBalanceAuto", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO, 0, DPF_HIDDEN}});
    // Only the display name gains the suffix; the record is still found under the feature's own
    // name.
    EXPECT_STREQ(f.Record("ExposureAuto").displayName, "ExposureAuto (Camera)");

    // Nothing fails initialisation; refusals with a message are logged.
    struct Row
    {
        const char* refused;
        // Null means that only the success of the start is checked for this refusal, not the log.
        const char* message;
    };
    for (const Row& row : {Row{"AcquisitionFrameRateControl", "Camera 7: Failed to set AcquisitionFrameRateControl"},
                           Row{"AcquisitionFrameRateEnable", "Camera 7: Failed to set AcquisitionFrameRateEnable"},
                           Row{"TriggerMode", "Camera 7: Failed to set TriggerMode"}, Row{"ImageBufferMode", nullptr}})
    {
        SCOPED_TRACE(row.refused);
        StartOptions options = MakeOptions(kPlugin, SYNC_NONE, CAMERA_INTERFACE_GEV);
        const std::string refused = row.refused;
        // The name is captured by value, so the lambda stays valid whatever happens to the loop's
        // row.
        options.prepare = [refused](FeatureTable& camera) { camera.SetRefused(refused, true); };
        CameraFixture refusing;
        EXPECT_TRUE(refusing.Start(FixtureTable("toshiba"), options)) << HarnessLog::Dump();
        if (row.message)
        {
            EXPECT_TRUE(HarnessLog::Contains(row.message, LOG_LEVEL_ERROR)) << HarnessLog::Dump();
        }
    }

    // A camera with none of the maker's features initialises with the generic writes alone.
    std::string table = FixtureTable("toshiba");
    // Each pass edits the result of the one before. The spaces around the name limit the match to
    // the whole word: " TriggerMode " becomes " OtherTriggerMode ", while a longer name that
    // merely contains it is left alone.
    for (const char* name : kDriven)
        table = Replaced(table, std::string(" ") + name + " ", std::string(" Other") + name + " ");
    CameraFixture plain;
    ASSERT_TRUE(plain.Start(table, MakeOptions(kPlugin, SYNC_NONE, CAMERA_INTERFACE_GEV))) << HarnessLog::Dump();
    // TriggerMode was renamed too, so even the "Off" write expected in this sync mode is gone and
    // a single write remains.
    EXPECT_EQ(plain.AllWrites(), Writes{"SetEnum AcquisitionMode Continuous"});
}

}  // namespace
