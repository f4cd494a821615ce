// AcqNode with a camera stream plugin under AcqHub: the node reaches IDLE while its benchmark runs,
// and a plugin name that leaves the program's directory keeps the node in ERROR with code 129.
#include "ClusterFixture.h"

namespace e2e {
namespace {

class StreamPluginCluster : public ClusterTest
{
protected:
    void WriteConfigs(const std::string& plugin1, const std::string& plugin2)
    {
        WriteConfig("global.cfg", GlobalCfg() + "CamerasConnectedToNode1 = 0\nCamerasConnectedToNode2 = 0\n");
        WriteConfig("local.cfg", LocalCfg(1) + "CameraStreamPluginName = \"" + plugin1 + "\"\n");
        WriteConfig("local2.cfg", LocalCfg(2) + "CameraStreamPluginName = \"" + plugin2 + "\"\n");
    }
};

TEST_F(StreamPluginCluster, NodesWithTheStreamPluginReachIdle)
{
    WriteConfigs("stream_ref", "stream_ref");
    StartManagerAndClient();
    StartNode(1);
    StartNode(2);
    ASSERT_TRUE(m_Client.WaitForStatus(ClusterIdleWithNodes, kClusterWait)) << "the cluster did not become IDLE";
    EXPECT_TRUE(NodeLogShows(1, "Loading stream_ref plugin"));
    EXPECT_TRUE(NodeLogShows(2, "Loading stream_ref plugin"));
}

TEST_F(StreamPluginCluster, PluginNameOutsideTheProgramDirectoryKeepsTheNodeInError)
{
    WriteConfigs("stream_ref", "../x");
    StartManagerAndClient();
    StartNode(1);
    StartNode(2);
    std::optional<CtrlResponse> packet = m_Client.WaitFor([](const CtrlResponse& r) {
        std::optional<CtrlClusterStatus> status = DecodeStatus(r);
        return status && NodeState(*status, 1) == IDLE && NodeState(*status, 2) == ERROR;
    }, kClusterWait);
    ASSERT_TRUE(packet) << "node 2 did not report ERROR";
    std::optional<CtrlClusterStatus> status = DecodeStatus(*packet);
    ASSERT_TRUE(status);
    const CtrlErrorEntry* nodeError = FindError(status->errors, 2);
    ASSERT_TRUE(nodeError);
    EXPECT_EQ(nodeError->code, 129u);
    EXPECT_EQ(nodeError->text, "Can't load streaming plugin " + (acqtest::OutputDir() / "lib../x.so").string() + " (22)");
    // It stays there.
    std::this_thread::sleep_for(2s);
    std::optional<CtrlClusterStatus> later = m_Client.GetStatus();
    ASSERT_TRUE(later);
    EXPECT_EQ(NodeState(*later, 2), uint32_t(ERROR));
}

}  // namespace
}  // namespace e2e
