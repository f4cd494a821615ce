// Configuring the cluster end to end: AcqHub and two AcqNode without devices, driven by the real
// acqctl. The configuration lists of both nodes, a setting push that gives each node one emulated
// camera (the nodes restart their service loop over the same connection), and a device name set
// and read back through the merged device information. Setting pushes and text pushes that one node
// refuses leave every file of the manager and of both nodes as it was, and the cluster starts again.
#include <gtest/gtest.h>

#include "ClusterFixture.h"

namespace e2e
{
namespace
{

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
        EXPECT_TRUE(WaitUntil([&] { return CountOf(NodeLog(n), "Loading configuration") == 2; }, 20s * kSlowdown))
            << NodeLog(n);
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
    const auto files = [&] {
        return ReadConfig("global.cfg") + "|" + ReadConfig("local.cfg") + "|" + ReadConfig("local2.cfg");
    };
    const std::string before = files();
    const struct
    {
        const char* title;
        const char* selection;  // node 2's group
        std::string reasons;    // node 2's entry of the reply
    } cases[] = {
        {"make the catalogue lacks", "2:0x10200", "Unknown parameter (interace/device index) in config data (66048)\n"},
        {"frame grabber whose plugin is not installed", "2:0x40300",
         "Can't load Plugin module " + (acqtest::OutputDir() / "libEuresys.so").string() +
             " (2)\n    Supplied local config names a plugin that cannot be loaded\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        int code = -1;
        const std::string out = Acqctl({"config-push", "0:", "1:", c.selection}, &code);
        EXPECT_EQ(code, 1) << out;
        EXPECT_TRUE(Has(out, "Refused by node 2\n")) << out;
        EXPECT_TRUE(Has(out, "  error from node 2: " + c.reasons + "    Failed to update configudation\n")) << out;
        // Node 1 took the push and was given its files back.
        EXPECT_EQ(files(), before);
        ASSERT_TRUE(WaitForStatus({"state IDLE", "node 1: IDLE", "node 2: IDLE"}));
    }
}

// The manager and each node on a machine of its own. Node 1 has two emulated cameras; a global text
// that gives it three, without a local text, is refused by node 1 and taken by node 2; then a push
// with a local text for each node, node 1's naming a plugin that is not there. The client learns who
// refused and why; the manager's global.cfg is put back and node 2 puts back what it took, local2.cfg
// included, so every file is as before, byte for byte, and the cluster starts on them.
TEST_F(ConfigEndToEnd, TextPushThatOneNodeRefusesLeavesEveryFileAndTheClusterStarts)
{
    const std::string emulator = "CaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
                                 "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n";
    const std::string global = GlobalCfg() + "CamerasConnectedToNode1 = 2\n";
    WriteConfig("global.cfg", global);
    const fs::path machines[] = {OtherMachine(), OtherMachine()};
    const auto file = [&](uint32_t node, const std::string& name) {
        return acqtest::ReadFile(machines[node - 1] / "Velt/Config/Server" / name);
    };
    const auto log = [&](uint32_t node) {
        return acqtest::ReadFile(machines[node - 1] / "Velt/Log/Server" / (node == 1 ? "Log.txt" : "Log2.txt"));
    };
    WriteConfig("global.cfg", global, machines[0] / "Velt/Config/Server");
    WriteConfig("local.cfg", LocalCfg(1) + "[Camera 1-2]\n" + emulator, machines[0] / "Velt/Config/Server");
    WriteConfig("emulator.cfg", "CameraImageFormat = 640, 480, 8, Mono\n", machines[0] / "Velt/Config/Server");
    WriteConfig("global.cfg", global, machines[1] / "Velt/Config/Server");
    WriteConfig("local2.cfg", LocalCfg(2), machines[1] / "Velt/Config/Server");
    const auto files = [&] {
        return std::vector<std::string>{ReadConfig("global.cfg"), file(1, "global.cfg"), file(1, "local.cfg"),
                                        file(2, "global.cfg"), file(2, "local2.cfg")};
    };
    const std::vector<std::string> before = files();
    const auto startCluster = [&] {
        StartManager();
        StartNode(1, machines[0].string());
        StartNode(2, machines[1].string());
        return WaitForStatus({"state IDLE", "node 1: IDLE", "node 2: IDLE"});
    };
    ASSERT_TRUE(startCluster()) << "the cluster did not become IDLE";

    const fs::path pushed = NewDirectory("texts") / "global.cfg";
    acqtest::WriteFile(pushed, GlobalCfg() + "CamerasConnectedToNode1 = 3\n");
    int code = -1;
    const std::string out = Acqctl({"config-push-text", pushed.string()}, &code);
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(Has(out, "error from node 1: Config: Not all [Camera] are defined")) << out;
    EXPECT_TRUE(Has(out, "Failed to set new configuration\n    Refused by node 1\n    Restored the previous global "
                         "configuration on the manager\n    Undone on node 2\n"))
        << out;
    EXPECT_TRUE(WaitUntil([&] { return CountOf(log(2), "Loading configuration") == 3; }, 20s * kSlowdown))
        << "the push, then its undo";
    EXPECT_EQ(CountOf(log(1), "Loading configuration"), 1u) << "node 1 took nothing";
    EXPECT_EQ(files(), before);
    ASSERT_TRUE(WaitForStatus({"state IDLE", "node 1: IDLE", "node 2: IDLE"}));

    // A global text with a local text for each node: node 2 takes both, node 1 refuses its own (a stream
    // plugin that is not there, which only the node can judge). Node 2 puts back both of its files, the
    // local one that the manager never held included.
    const fs::path texts = NewDirectory("texts2");
    acqtest::WriteFile(texts / "global.cfg", global + "AllowFailedNodes = 1\n");
    acqtest::WriteFile(texts / "local1.cfg",
                       LocalCfg(1) + "CameraStreamPluginName = \"stream_nothere\"\n[Camera 1-2]\n" + emulator);
    acqtest::WriteFile(texts / "local2.cfg", LocalCfg(2) + "MaxMemUseAllowed = 40%\n");
    const std::string both = Acqctl({"config-push-text", (texts / "global.cfg").string(),
                                     "1:" + (texts / "local1.cfg").string(), "2:" + (texts / "local2.cfg").string()},
                                    &code);
    EXPECT_EQ(code, 1) << both;
    EXPECT_TRUE(Has(both, "error from node 1: Can't load streaming plugin")) << both;
    EXPECT_TRUE(Has(both, "Refused by node 1\n    Restored the previous global configuration on the manager\n"
                          "    Undone on node 2\n"))
        << both;
    EXPECT_TRUE(WaitUntil([&] { return CountOf(log(2), "Loading configuration") == 5; }, 20s * kSlowdown))
        << "the push, then its undo";
    EXPECT_TRUE(Has(log(2), "Configuration files put back as they were before the push")) << log(2);
    EXPECT_EQ(CountOf(log(1), "Loading configuration"), 1u) << "node 1 took nothing";
    EXPECT_EQ(files(), before);
    ASSERT_TRUE(WaitForStatus({"state IDLE", "node 1: IDLE", "node 2: IDLE"}));

    // A text for a node outside the cluster, and a setting push without every node's group: refused
    // with the reason before anything changes (no node restarts).
    acqtest::WriteFile(texts / "local3.cfg", LocalCfg(3));
    const size_t loads[2] = {CountOf(log(1), "Loading configuration"), CountOf(log(2), "Loading configuration")};
    const struct
    {
        std::vector<std::string> arguments;
        const char* said;
    } refusals[] = {
        {{"config-push-text", "-", "3:" + (texts / "local3.cfg").string()},
         "Supplied local config for node 3: the cluster has nodes 1 to 2"},
        {{"config-push", "0:4=1"},
         "a setting push holds a group for every node, in order: 0 (the cluster) and 1 to 2 (each with all of its "
         "devices)"},
    };
    for (const auto& refusal : refusals)
    {
        const std::string refused = Acqctl(refusal.arguments, &code);
        EXPECT_EQ(code, 1) << refused;
        EXPECT_TRUE(Has(refused, refusal.said)) << refusal.said << "\n" << refused;
    }
    EXPECT_EQ(CountOf(log(1), "Loading configuration"), loads[0]);
    EXPECT_EQ(CountOf(log(2), "Loading configuration"), loads[1]);
    EXPECT_EQ(files(), before);
    ASSERT_TRUE(WaitForStatus({"state IDLE", "node 1: IDLE", "node 2: IDLE"}));

    // The next start of every program, on these files, leaves the cluster IDLE.
    int quit = -1;
    Acqctl({"quit"}, &quit);
    EXPECT_EQ(quit, 0);
    // With every node gone no flag of theirs is shown, nor their cameras.
    ASSERT_TRUE(WaitForStatus({"state OFFLINE", "node 1: OFFLINE", "node 2: OFFLINE"}));
    const std::string offline = Acqctl({"status"});
    for (const char* flag : {"waiting for trigger", "capture processor loaded", "post processor available", "cameras:"})
        EXPECT_FALSE(Has(offline, flag)) << flag << "\n" << offline;
    SendRecovery("127.0.0.1", CTRL_PORT__MANAGER_RECOVERY, 1);
    for (const auto& process : m_Processes)
    {
        if (process->Name() == "acqctl")
            continue;
        EXPECT_GE(process->WaitForExit(kExitWait), 0) << process->Name();
    }
    const size_t handshakes = CountOf(ManagerLog(), "Handshake wasn't completed");
    ASSERT_TRUE(startCluster()) << "the cluster did not start again";
    EXPECT_EQ(CountOf(ManagerLog(), "Handshake wasn't completed"), handshakes);
    EXPECT_EQ(files(), before);
}

}  // namespace
}  // namespace e2e
