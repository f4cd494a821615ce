// libcamctl_ximea on its fixture: timing mode, link throughput limit, trigger line, the maker's features
// moved to the top, and the sensor bit depth with unpacked layouts off PCI Express.
#include "MakeTestSupport.h"

namespace
{

using namespace camtest;

using Writes = std::vector<std::string>;

// Starts a camera from the "ximea" feature table and checks what the plugin writes, in which
// order, how it goes on after a refused write, where it puts the maker's features in the parameter
// tree and which pixel layout it picks. Sync mode and link type are the inputs that vary: the
// first decides the trigger writes, the second whether a packed layout is used. Each case runs on
// its own CameraFixture, and a feature is refused or removed before Start so that initialisation
// already meets it.
const std::string kPlugin = "camctl_ximea";

std::string Table()
{
    return FixtureTable("ximea");
}

TEST(XIMEACamera, InitialisationWritesBySyncMode)
{
    // The table's limit is 2400000000, and 0.9 x 2400000000 = 2160000000. That is above
    // 2147483647, the largest signed 32-bit value, so the number has to be carried in a wider type
    // all the way to the camera.
    const Writes before{"SetEnum AcquisitionMode Continuous", "SetEnum AcquisitionTimingMode FrameRateLimit",
                        "SetFloat AcquisitionFrameRate 30", "SetEnum DeviceLinkThroughputLimitMode On",
                        // 90 % of the camera's limit
                        "SetInt DeviceLinkThroughputLimit 2160000000", "SetEnum TriggerOverlap All"};
    struct Row
    {
        CAMERA_SYNC_MODE mode;
        uint32_t link;
        Writes trigger;
    };
    // The trigger is switched off through TriggerActivation itself, without a TriggerMode write.
    // The two rows without a trigger differ only in the link and expect the same writes, so the
    // link must not affect initialisation.
    const Row rows[] = {
        {SYNC_NONE, CAMERA_INTERFACE_U3V, {"SetEnum TriggerActivation Off"}},
        {SYNC_EXTERNAL_CAMERA,
         CAMERA_INTERFACE_U3V,
         {"SetEnum TriggerActivation RisingEdge", "SetEnum TriggerSource Line1", "SetFloat TriggerDelay 0"}},
        {SYNC_NONE, CAMERA_INTERFACE_PCI, {"SetEnum TriggerActivation Off"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.mode) + " link " + std::to_string(row.link));
        CameraFixture f;
        ASSERT_TRUE(f.Start(Table(), MakeOptions(kPlugin, row.mode, row.link, 7))) << HarnessLog::Dump();
        EXPECT_EQ(f.plugin.TriggerModes(), 0u);
        Writes expected = before;
        expected.insert(expected.end(), row.trigger.begin(), row.trigger.end());
        EXPECT_EQ(f.AllWrites(), expected);
        EXPECT_FALSE(HarnessLog::Contains("Failed", LOG_LEVEL_ERROR)) << HarnessLog::Dump();
        for (const char* name : {"AcquisitionTimingMode", "TriggerOverlap"})
            EXPECT_TRUE(f.Record(name).flags.Any(DPF_HIDDEN)) << name;
        // The two throughput features stay visible and are marked as deferred, unlike the hidden
        // ones above.
        for (const char* name : {"DeviceLinkThroughputLimitMode", "DeviceLinkThroughputLimit"})
            EXPECT_TRUE(f.Record(name).flags.Any(DPF_DEFERRED)) << name;
    }

    // Without the frame-rate limit mode the plain frame-rate mode, and no rate is written.
    CameraFixture plain;
    // Dropping one entry from the enumeration is enough to make a camera without that mode; the
    // rest of the table is unchanged.
    ASSERT_TRUE(plain.Start(Replaced(Table(), "FreeRun=0,FrameRate=1,FrameRateLimit=2", "FreeRun=0,FrameRate=1"),
                            MakeOptions(kPlugin)))
        << HarnessLog::Dump();
    // One local copy supplies both iterators of each search, since begin() and end() taken from
    // two separate calls could belong to different vectors.
    const Writes writes = plain.AllWrites();
    EXPECT_NE(std::find(writes.begin(), writes.end(), "SetEnum AcquisitionTimingMode FrameRate"), writes.end());
    EXPECT_EQ(std::find(writes.begin(), writes.end(), "SetFloat AcquisitionFrameRate 30"), writes.end());
}

TEST(XIMEACamera, RefusedWritesAreLoggedAndInitialisationGoesOn)
{
    struct Row
    {
        const char* refused;
        CAMERA_SYNC_MODE mode;
        const char* message;
        // Null means there is no such write to look for.
        const char* absent;  // a write that must not happen
    };
    // The rows with an absent write show where a refusal ends a sequence: the throughput limit is
    // not written once its mode was refused, and the trigger source is not written once the
    // activation was refused.
    const Row rows[] = {
        {"DeviceLinkThroughputLimitMode", SYNC_NONE, "Camera 7: Failed to set 'DeviceLinkThroughputLimitMode'",
         "SetInt DeviceLinkThroughputLimit 2160000000"},
        {"DeviceLinkThroughputLimit", SYNC_NONE, "Camera 7: Failed to set 'DeviceLinkThroughputLimit' to 2160000000",
         nullptr},
        {"TriggerActivation", SYNC_NONE, "Camera 7: Failed to set Trigger Activation parameter", nullptr},
        {"TriggerActivation", SYNC_EXTERNAL_CAMERA, "Camera 7: Failed to set Trigger Activation parameter",
         "SetEnum TriggerSource Line1"},
        {"TriggerDelay", SYNC_EXTERNAL_CAMERA, "Camera 7: Failed to set Trigger Activation parameter", nullptr},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(row.refused) + " mode " + std::to_string(row.mode));
        StartOptions options = MakeOptions(kPlugin, row.mode);
        const std::string refused = row.refused;
        options.prepare = [refused](FeatureTable& camera) { camera.SetRefused(refused, true); };
        CameraFixture f;
        // ASSERT here ends the whole test at the first row that fails to start, so the rows after
        // it are not run.
        ASSERT_TRUE(f.Start(Table(), options)) << HarnessLog::Dump();
        EXPECT_TRUE(HarnessLog::Contains(row.message, LOG_LEVEL_ERROR)) << HarnessLog::Dump();
        if (row.absent)
        {
            const Writes writes = f.Writes();
            EXPECT_EQ(std::find(writes.begin(), writes.end(), row.absent), writes.end());
        }
    }
}

TEST(XIMEACamera, MakerFeaturesMoveToTheTop)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(Table(), MakeOptions(kPlugin))) << HarnessLog::Dump();
    ExpectMarks(f, {
                       {"TestPattern", SEMANTIC_TEST_PATTERN, SEMANTIC_GROUP_IMAGE, 0x20000001},
                       {"SensorShutterMode", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_DEFERRED},
                       {"AEAGEnable", SEMANTIC_NONE, SEMANTIC_GROUP_EXPOSURE_AUTO},
                       {"AEAGExpPrio", SEMANTIC_NONE, SEMANTIC_GROUP_EXPOSURE_AUTO},
                       {"AEAGExpLim", SEMANTIC_NONE, SEMANTIC_GROUP_EXPOSURE_AUTO},
                       {"AEAGGainLim", SEMANTIC_NONE, SEMANTIC_GROUP_EXPOSURE_AUTO},
                       {"AEAGLevel", SEMANTIC_NONE, SEMANTIC_GROUP_EXPOSURE_AUTO},
                   });
    // Record 0 is the root of the tree, and an id is also the index of its record in the list.
    const std::vector<unsigned>& root = f.Parameters()[0].children;
    for (const char* name : {"SensorShutterMode", "BadpixelCorrection", "AEAGEnable", "AEAGExpPrio", "AEAGExpLim",
                             "AEAGGainLim", "AEAGLevel"})
    {
        SCOPED_TRACE(name);
        const unsigned id = f.Id(name);
        EXPECT_EQ(f.Parameters()[id].parent, 0u);
        // The parent link and the parent's list of children must agree. A count of exactly 1 also
        // catches a feature that was added to the root twice.
        EXPECT_EQ(std::count(root.begin(), root.end(), id), 1);
    }
    // Moving means leaving the old place as well: the former group ends up empty, and the shutter
    // mode is no longer a child of AcquisitionControl. Otherwise a feature would be listed in two
    // places.
    EXPECT_TRUE(f.Parameters()[f.Id("AutoExposure")].children.empty());
    const std::vector<unsigned>& acquisition = f.Parameters()[f.Id("AcquisitionControl")].children;
    EXPECT_EQ(std::count(acquisition.begin(), acquisition.end(), f.Id("SensorShutterMode")), 0);
}

TEST(XIMEACamera, SensorBitDepthAndPackedLayoutsByLink)
{
    struct Row
    {
        uint32_t link;
        unsigned bits;
        Writes writes;
    };
    // At 10 bits the link decides: Mono10 over USB3 Vision, the packed Mono10p over PCI Express.
    // At 8 bits PCI Express takes plain Mono8. The sensor's bit depth is written before the pixel
    // format in each row.
    const Row rows[] = {
        {CAMERA_INTERFACE_U3V, 10, {"SetInt SensorBitDepth 10", "SetEnum PixelFormat Mono10"}},
        {CAMERA_INTERFACE_U3V, 12, {"SetInt SensorBitDepth 12", "SetEnum PixelFormat Mono12"}},
        {CAMERA_INTERFACE_PCI, 10, {"SetInt SensorBitDepth 10", "SetEnum PixelFormat Mono10p"}},
        {CAMERA_INTERFACE_PCI, 8, {"SetInt SensorBitDepth 8", "SetEnum PixelFormat Mono8"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.link) + " " + std::to_string(row.bits));
        CameraFixture f;
        ASSERT_TRUE(f.Start(Table(), MakeOptions(kPlugin, SYNC_NONE, row.link))) << HarnessLog::Dump();
        const Writes writes = ChooseFormat(f, "Mono", row.bits);
        EXPECT_EQ(writes, row.writes);
    }
    // A size that is not an entry of the enumeration writes nothing.
    CameraFixture f;
    ASSERT_TRUE(f.Start(Table(), MakeOptions(kPlugin))) << HarnessLog::Dump();
    // Start has already filled the log with its own writes, so it must be emptied for the final
    // comparison with an empty list to mean anything.
    f.Table().ClearWriteLog();
    const unsigned family = f.Id("_PIXEL_FORMAT_");
    // The family half of the request is valid; the size half carries the id of the SensorBitDepth
    // record, which is no entry of the size enumeration. The request must be refused as a whole,
    // without the valid half reaching the camera.
    std::vector<DEVICE_PARAMETER__SETTING> format{IntSetting(family, f.Entry(family, "Mono")),
                                                  IntSetting(f.Id("_COMPONENT_SIZE_"), f.Id("SensorBitDepth"))};
    EXPECT_FALSE(f.Set(format));
    EXPECT_EQ(f.AllWrites(), Writes{});
}

}  // namespace
