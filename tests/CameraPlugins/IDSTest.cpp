// libcamctl_ids on its fixture: the test pattern of GV-series cameras needs no new frame buffers, and
// a test pattern reported read-only is made writable and reported.
#include "MakeTestSupport.h"

namespace
{

using namespace camtest;

using Writes = std::vector<std::string>;

const std::string kPlugin = "camctl_ids";

TEST(IDSCamera, TestPatternClassByModel)
{
    struct Row
    {
        const char* model;
        uint32_t classBits;
        CAMERA_SYNC_MODE mode;
    };
    for (const Row& row : {Row{"GV-5860CP-M-GL", DPF_CLASS_NO_REALLOC, SYNC_NONE}, Row{"UI-3240CP-M-GL", 0, SYNC_NONE},
                           Row{"GV-5860CP-M-GL", DPF_CLASS_NO_REALLOC, SYNC_EXTERNAL_CAMERA}})
    {
        SCOPED_TRACE(std::string(row.model) + " mode " + std::to_string(row.mode));
        CameraFixture f;
        ASSERT_TRUE(f.Start(Replaced(FixtureTable("ids"), "GV-5860CP-M-GL", row.model),
                            MakeOptions(kPlugin, row.mode, CAMERA_INTERFACE_GEV, 7)))
            << HarnessLog::Dump();
        EXPECT_EQ(f.plugin.TriggerModes(), 0u);
        EXPECT_EQ(f.Record("TestPattern").flags.load() & DPF_CLASS_MASK, row.classBits);
        EXPECT_EQ(f.Record("TestPattern").flags.Any(DPF_DEFERRED), row.classBits != 0);
        EXPECT_EQ(f.AllWrites(), (Writes{"SetEnum AcquisitionMode Continuous", "SetEnum ExposureMode Timed"}));
    }
}

TEST(IDSCamera, ReadOnlyTestPatternIsReported)
{
    // The generic plugin also clears the bit, but only this one reports the change.
    struct Row
    {
        const char* plugin;
        bool reported;
    };
    for (const Row& row : {Row{"camctl_ids", true}, Row{"camctl_generic", false}})
    {
        SCOPED_TRACE(row.plugin);
        CameraFixture f;
        ASSERT_TRUE(f.Start(FixtureTable("ids"), MakeOptions(row.plugin, SYNC_NONE, CAMERA_INTERFACE_GEV)))
            << HarnessLog::Dump();
        std::vector<unsigned> reported;
        ListenToUpdates(f, &reported);
        f.Table().SetAccess("TestPattern", FeatureAccess::RO);
        EXPECT_FALSE(f.Record("TestPattern").flags.Any(DPF_READ_ONLY));
        EXPECT_EQ(f.sim->Reports(), row.reported ? 1u : 0u);
    }
}

}  // namespace
