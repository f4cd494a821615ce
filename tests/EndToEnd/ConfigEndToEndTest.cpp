// Configuring the cluster end to end: AcqHub and two AcqNode without devices, driven by the real
// acqctl. The configuration lists of both nodes, a setting push that gives each node one emulated
// camera (the nodes restart their service loop over the same connection), and a device name set
// and read back through the merged device information.
#include <gtest/gtest.h>

#include "ClusterFixture.h"

namespace e2e {
namespace {

class ConfigEndToEnd : public ClusterTest
{
protected:
    void SetUp() override { SetUpClusterWithAcqctl(); }

    // The manager serves one client at a time: only acqctl talks to it here.
    bool WaitForStatus(const std::vector<std::string>& parts)
    {
        return WaitUntil(
            [&] {
                const std::string status = Acqctl({"status"});
                for (const std::string& part : parts)
                    if (!Has(status, part))
                        return false;
                return true;
            },
            kClusterWait);
    }
    void StartTwoNodes()
    {
        WriteClusterConfig();
        // The emulator's own settings, for the cameras a push configures.
        WriteConfig("emulator.cfg", "CameraImageFormat = 640, 480, 8, Mono\n");
        StartManager();
        StartNode(1);
        StartNode(2);
        ASSERT_TRUE(WaitForStatus({"node 1: IDLE", "node 2: IDLE"})) << "the cluster did not become IDLE";
    }
};

TEST_F(ConfigEndToEnd, SettingPushGivesEachNodeAnEmulatedCamera)
{
    StartTwoNodes();
    ASSERT_FALSE(HasFatalFailure());
    int code = -1;

    // Each node's list after its NodeID; the emulator plugin lies beside AcqNode.
    std::string out = Acqctl({"config-list"}, &code);
    ASSERT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "node 1 settings:")) << out;
    EXPECT_TRUE(Has(out, "node 2 settings:")) << out;
    EXPECT_EQ(CountOf(out, "    Software Emulator [0x10000]\n"), 2u) << out;
    EXPECT_EQ(CountOf(out, "0x300 = 50\n"), 2u) << out;
    EXPECT_EQ(CountOf(out, "0x10100 = 0\n"), 0u) << "no camera is configured yet\n" << out;

    out = Acqctl({"config-push", "0:", "1:0x10000,0x10100", "2:0x10000,0x10100"}, &code);
    ASSERT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "done\n")) << out;
    for (uint32_t n = 1; n <= 2; n++)
        EXPECT_TRUE(WaitUntil([&] { return CountOf(NodeLog(n), "Loading configuration") == 2; }, 20s)) << NodeLog(n);
    ASSERT_TRUE(WaitForStatus({"state IDLE", "node 1: IDLE", "node 2: IDLE"})) << "the cluster did not come back IDLE";
    out = Acqctl({"config"}, &code);
    EXPECT_TRUE(Has(out, "cameras: 2 in the cluster; node 1: 1, node 2: 1")) << out;
    out = Acqctl({"power", "on"}, &code);
    ASSERT_EQ(code, 0) << out;
    EXPECT_TRUE(WaitForStatus({"; powered", "cameras: 1 idle, 2 idle\n"})) << "one camera per node after power-on";
    EXPECT_EQ(CountOf(ReadConfig("global.cfg"), "ConnectedToNode"), 2u) << ReadConfig("global.cfg");
    EXPECT_TRUE(Has(ReadConfig("global.cfg"), "CamerasConnectedToNode2 = 1")) << ReadConfig("global.cfg");
    EXPECT_TRUE(Has(ReadConfig("local2.cfg"), "[Camera 2]\nCaptureDevice = \"Software Emulator\", \"grab_simulated\""))
        << ReadConfig("local2.cfg");

    // The pushed camera shows in the lists.
    out = Acqctl({"config-list"}, &code);
    ASSERT_EQ(code, 0) << out;
    EXPECT_EQ(CountOf(out, "0x10100 = 0\n"), 2u) << out;

    // Camera 2 lies on node 2; the manager merges both nodes' device information.
    out = Acqctl({"device-info-set", "camera", "2", "Side view", "1.5"}, &code);
    ASSERT_EQ(code, 0) << out;
    out = Acqctl({"device-info"}, &code);
    ASSERT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "device type 0, device 2: \"Side view\"")) << out;
    EXPECT_TRUE(Has(out, "device type 0, device 1: ")) << out;
}

TEST_F(ConfigEndToEnd, RefusedSettingPushLeavesTheFiles)
{
    StartTwoNodes();
    ASSERT_FALSE(HasFatalFailure());
    const std::string local2 = ReadConfig("local2.cfg");
    int code = -1;
    // Node 2's group selects a make the catalogue lacks.
    const std::string out = Acqctl({"config-push", "0:", "1:", "2:0x10200"}, &code);
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(Has(out, "Unknown parameter (interace/device index) in config data (66048)")) << out;
    EXPECT_EQ(ReadConfig("local2.cfg"), local2);
}

}  // namespace
}  // namespace e2e
