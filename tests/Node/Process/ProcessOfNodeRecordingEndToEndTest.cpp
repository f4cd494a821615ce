// Post-processing of a recording made by AcqNode itself: a one-node cluster (AcqHub, AcqNode with two
// emulated cameras, local.cfg naming the test plugin by its path) in a private network namespace
// records one second through acqctl, then acqctl process runs the plugin over that scene.
#include <gtest/gtest.h>

#include "ClusterFixture.h"
#include "Process/ProcessEndToEndSupport.h"

namespace
{

using namespace e2e;

class ProcessOfNodeRecording : public processe2e::OneNodeProcessCluster
{
protected:
    void SetUp() override
    {
        if (!SetUpProcessCluster())
            return;
        WriteConfig("emulator.cfg", processe2e::EmulatorConfig(kCameras));
        StartManager();
        StartNode(1);
        ASSERT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 1)) << "the cluster did not become IDLE";
        ASSERT_TRUE(PowerOnWithAcqctl({kCameras}));
        std::string failure;
        m_Ids = RecordWithAcqctl(CamerasOn(m_Disk, kCameras), 10, {}, 1, &failure);
        ASSERT_FALSE(m_Ids.empty()) << failure;
    }

    fs::path Scene() const { return m_Disk / m_Ids; }

    std::string m_Ids;
};

TEST_F(ProcessOfNodeRecording, PluginReadsEveryRecordedFileOfTheScene)
{
    int code = -1;
    std::string out = Acqctl({"rec-info", Scene().string()}, &code);
    ASSERT_EQ(code, 0) << out;
    ASSERT_TRUE(Has(out, "2 device(s), all checks passed")) << out;
    EXPECT_TRUE(Has(out, "640 x 480")) << out;

    out = Acqctl({"process", "recording", m_Ids, m_Output.string(), "0", "999999"}, &code);
    EXPECT_EQ(code, 0) << out;
    processe2e::ExpectJobRanToItsEnd(out, 1);

    std::string expected = "first 0 last 999999 devices 2\n";
    for (uint32_t camera = 1; camera <= kCameras; ++camera)
        expected += processe2e::ReadLines(camera, false, Scene());
    EXPECT_EQ(acqtest::ReadFile(m_Output / "crc32.txt"), expected);
    EXPECT_TRUE(NodeLogShows(1, "Post processing stopped"));
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", 10s, 1));
}

}  // namespace
