// A node that goes silent without going away, driven by the real acqctl on two real nodes with one
// emulated camera each: its process stopped (SIGSTOP, its connection open), or its machine's cable
// pulled (node 1 runs in a network namespace of its own, joined to the cluster's by a veth pair whose
// link is set down: no reset reaches either end). A recording of --for is stopped meanwhile: node 2 is
// stopped and its take kept, the reply names node 1 within the manager's silence bound, and acqctl
// names node 1 where the recording may still run. Node 1, once it runs or is reached again, connects
// again and is brought back to IDLE by the manager. Last, a node whose request loop hangs while its
// other threads run falls silent too, and is shown "Not responding" between actions and while it
// records; one whose recording's stop drains its frames to a slow disk for longer than the manager's
// bound is not taken for silent, unless its drain stands still.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "ClusterFixture.h"
#include "Node/RequestLoop.h"
#include "Protocol/CtrlLiveness.h"
#include "RecordedScene.h"

namespace
{

using namespace e2e;

constexpr auto kSilenceBound = std::chrono::milliseconds(CTRL_SILENCE_BOUND_MS);
constexpr char kManagerAddress[] = "10.77.0.1";
constexpr char kNode1Address[] = "10.77.0.2";
// Node 1's slowed recording disk: its camera's frames of a 3 s recording (about 30 of 80 KB; its
// buffers hold 256) take longer than the manager's silence bound to drain.
constexpr char kSlowDiskBytesPerSecond[] = "60000";

// Two nodes with one emulated camera each, each recording to its own disk.
class TwoCameraCluster : public ClusterTest
{
protected:
    void WriteTwoCameraCluster(const std::string& manager = "127.0.0.1, 0.0.0.0")
    {
        WriteConfig("global.cfg",
                    GlobalCfg(kClusterName, manager) + "CamerasConnectedToNode1 = 1\nCamerasConnectedToNode2 = 1\n");
        for (uint32_t node = 1; node <= 2; ++node)
        {
            m_Disks[node] = NewDirectory("disk" + std::to_string(node));
            WriteConfig(node == 1 ? "local.cfg" : "local2.cfg",
                        LocalCfg(node) + "RecordingStorage1 = \"" + m_Disks[node].string() + "\"\n" +
                            "[Camera]\nCaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
                            "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n");
        }
        WriteConfig("emulator.cfg", EmulatorCfg(2, "320, 256, 8, Mono"));
    }

    // The scene directory of the recording that acqctl's output names ("media M/R/S").
    static std::string SceneOf(const std::string& out)
    {
        const size_t ids = out.find("media ");
        return ids == std::string::npos ? std::string() : out.substr(ids + 6, 3 * 36 + 2);
    }

    fs::path m_Disks[3];
};

enum class Silence
{
    Stopped,    // SIGSTOP: the process hangs behind its open connection
    Unplugged,  // node 1's link set down: its machine is gone, without a reset
};

class SilentNodeEndToEnd : public TwoCameraCluster, public ::testing::WithParamInterface<Silence>
{
protected:
    void SetUp() override
    {
        const bool apart = GetParam() == Silence::Unplugged;
        if (apart)
            SetUpCluster({{"vmanager", std::string(kManagerAddress) + "/24", "vnode1", ""}});
        else
            SetUpCluster();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!fs::exists(acqtest::OutputDir() / "acqctl"))
            GTEST_SKIP() << "acqctl is not built";
        std::string manager = "127.0.0.1, 0.0.0.0";
        if (apart)
        {
            // Node 1's machine: its own network, joined to the manager's by the veth pair.
            m_Node1Network = std::make_unique<acqtest::NetNamespace>();
            ASSERT_TRUE(m_Node1Network->ok()) << m_Node1Network->error();
            ASSERT_TRUE(m_Namespace->MoveLinkTo("vnode1", *m_Node1Network, std::string(kNode1Address) + "/24"))
                << m_Namespace->error();
            manager = std::string(kManagerAddress) + ", 0.0.0.0";
            m_AcqctlOptions = {"--host", kManagerAddress};
        }
        WriteTwoCameraCluster(manager);
        StartManager();
        m_Node1 = &Start("AcqNode", {"i1"}, "", apart ? m_Node1Network.get() : nullptr);
        StartNode(2);
        ASSERT_TRUE(NodesReportWithAcqctl("IDLE")) << "the cluster did not become IDLE";
        ASSERT_TRUE(PowerOnWithAcqctl({1, 2}));
    }

    void TearDown() override
    {
        ClusterTest::TearDown();
        m_Node1Network.reset();
    }

    // Makes node 1 silent, or lets it speak again.
    void Silent(bool silent)
    {
        if (GetParam() == Silence::Stopped)
            m_Node1->Signal(silent ? SIGSTOP : SIGCONT);
        else
            EXPECT_TRUE(m_Node1Network->SetLinkUp("vnode1", !silent)) << m_Node1Network->error();
    }

    std::unique_ptr<acqtest::NetNamespace> m_Node1Network;
    ClusterProcess* m_Node1 = nullptr;
};

TEST_P(SilentNodeEndToEnd, RecordingStopReachesTheOtherNodeAndNamesTheSilentOne)
{
    const size_t gone = CountOf(ManagerLog(), "Client: Lost connection");
    std::vector<std::string> arguments = m_AcqctlOptions;
    arguments.insert(arguments.end(),
                     {"--linger-ms", "200", "recording-start", "Media", "Take", "Silent", "--for", "4"});
    ClusterProcess& run = Start("acqctl", arguments);
    ASSERT_TRUE(WaitUntil([&] { return Has(run.Output(), "recording 1."); }, 60s * kSlowdown)) << run.Output();
    Silent(true);
    const Clock::time_point silenced = Clock::now();
    // The stop comes at 4 s; the manager answers it once node 1 has been silent for its bound.
    const int code = run.WaitForExit(kSilenceBound + 4s + 60s * kSlowdown);
    const auto answeredAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - silenced);
    const std::string out = run.Output();
    ASSERT_NE(code, -1) << "acqctl did not end while node 1 was silent:\n" << out;
    EXPECT_LT(answeredAfter, kSilenceBound + 4s + 20s * kSlowdown) << out;
    EXPECT_EQ(code, ACQCTL_EXIT__REQUEST_FAILED) << out;
    EXPECT_TRUE(
        SaidInOrder(out, {"error from node 1: Not responding\n", "recorded 4.", " s as Media/Take/Silent on node 2\n",
                          "acqctl: the recording failed (node 1); node 1 was lost after ",
                          "acqctl: the recording may still run on node 1 (acqctl status shows it): acqctl "
                          "recording-stop stops it\n"}));
    EXPECT_FALSE(Has(out, "on the cluster")) << out;
    EXPECT_FALSE(Has(out, "did not stop")) << out;
    WaitUntil([&] { return CountOf(ManagerLog(), "Client: Lost connection") > gone; }, 10s * kSlowdown);
    EXPECT_TRUE(ManagerLogShows("Node 1: Not responding: nothing came for 20 s")) << ManagerLog();

    // Node 2 got its stop while node 1 was still silent: its take is whole and it is IDLE.
    const std::string scene = SceneOf(out);
    ASSERT_FALSE(scene.empty()) << out;
    EXPECT_GT(RecordedScene(m_Disks[2] / scene).Frames(2).size(), 30u) << "node 2 recorded the time";
    const std::string status = Acqctl({"status"});
    EXPECT_TRUE(Has(status, "node 2: IDLE")) << status;
    EXPECT_TRUE(Has(status, "node 1: OFFLINE")) << status;

    // Node 1 speaks again: it connects again, and the manager stops what it was left doing.
    Silent(false);
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait + kSilenceBound)) << Acqctl({"status"});
    EXPECT_TRUE(ManagerLogShows("Node 1: State is inconsistent with the Cluster - trying to recover")) << ManagerLog();
    EXPECT_GT(RecordedScene(m_Disks[1] / scene).Frames(1).size(), 5u) << "node 1 kept what it recorded";
}

// A node whose request loop hangs while its other threads run (held by the node's test hook between
// two requests, as a deadlock would hold it): between actions, acqctl status shows it "Not responding"
// within the stall bound and the manager's silence bound, never IDLE meanwhile once the manager let it
// go; the other node stays IDLE. Let go, it connects again and is IDLE.
TEST_F(ClusterTest, NodeWhoseRequestLoopHangsIsShownNotResponding)
{
    if (!fs::exists(acqtest::OutputDir() / "acqctl"))
        GTEST_SKIP() << "acqctl is not built";
    WriteClusterConfig();
    const fs::path hold = NewDirectory("hold") / "request-loop";
    StartManager();
    {
        const acqtest::ScopedEnv held("ACQ_HOLD_REQUEST_LOOP", hold.string());
        StartNode(1);
    }
    StartNode(2);
    ASSERT_TRUE(NodesReportWithAcqctl("IDLE")) << "the cluster did not become IDLE";

    acqtest::WriteFile(hold, "");
    const Clock::time_point heldAt = Clock::now();
    ASSERT_TRUE(NodeLogShows(1, "Ctrl: Request loop held while"));
    std::string status;
    const bool shown = WaitUntil(
        [&] {
            status = Acqctl({"status"});
            return Has(status, "node 1: OFFLINE") && Has(status, "node 1: Not responding");
        },
        kSilenceBound + 60s * kSlowdown);
    const auto shownAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - heldAt);
    ASSERT_TRUE(shown) << status;
    EXPECT_LT(shownAfter, kSilenceBound + std::chrono::milliseconds(REQUEST_LOOP_STALL_MS) + 10s * kSlowdown) << status;
    EXPECT_TRUE(Has(status, "node 2: IDLE")) << status;
    EXPECT_TRUE(NodeLogShows(1, "Ctrl: The request loop has not advanced for 5 s: no sign of life is sent"))
        << NodeLog(1);
    EXPECT_TRUE(ManagerLogShows("Node 1: Not responding: nothing came for 20 s")) << ManagerLog();

    fs::remove(hold);
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait + kSilenceBound)) << Acqctl({"status"});
}

// Two nodes recording to disks of their own, node 1 started with settings of its environment: a
// recording disk that writes slowly or hangs (SlowWrites.cpp, preloaded), or a request loop held.
class StoppingNodeEndToEnd : public TwoCameraCluster
{
protected:
    using Settings = std::vector<std::pair<const char*, std::string>>;

    void SetUp() override
    {
        SetUpClusterWithAcqctl();
        if (!IsSkipped() && !HasFatalFailure())
            WriteTwoCameraCluster();
    }

    void StartCluster(const Settings& node1)
    {
        StartManager();
        {
            std::vector<std::unique_ptr<acqtest::ScopedEnv>> settings;
            for (const auto& [name, value] : node1)
                settings.push_back(std::make_unique<acqtest::ScopedEnv>(name, value));
            StartNode(1);
        }
        StartNode(2);
        ASSERT_TRUE(NodesReportWithAcqctl("IDLE")) << "the cluster did not become IDLE";
        ASSERT_TRUE(PowerOnWithAcqctl({1, 2}));
    }

    // Node 1's recording disk writes `bytesPerSecond` (none: at full speed) and hangs while `hold` exists.
    Settings SlowDisk(const std::string& bytesPerSecond, const fs::path& hold)
    {
        const char* asan = std::getenv("ASAN_OPTIONS");
        // AddressSanitizer wants its own library first in a program's list; the preloaded one comes first.
        return {
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && asan[0] ? ":" : "") + "verify_asan_link_order=0"},
            {"LD_PRELOAD", (acqtest::OutputDir() / "libslow_writes.so").string()},
            {"ACQ_SLOW_WRITES_UNDER", m_Disks[1].string()},
            {"ACQ_SLOW_WRITES_BYTES_PER_S", bytesPerSecond},
            {"ACQ_HOLD_WRITES", hold.string()}};
    }

    // acqctl recording-start --for `seconds`, waited for until the recording runs (its first second).
    ClusterProcess& RecordFor(const std::string& scene, const std::string& seconds)
    {
        ClusterProcess& run =
            StartAcqctl({"recording-start", "Media", "Take", scene, "--for", seconds}, 120000 * kSlowdown);
        EXPECT_TRUE(WaitUntil([&] { return Has(run.Output(), "recording 1."); }, 60s * kSlowdown)) << run.Output();
        return run;
    }
};

// Node 1's recording disk writes slowly: at the stop it drains its frames for longer than the manager's
// silence bound. The frames it writes speak for its request loop: it is not taken for lost, the stop
// says it waits for node 1, acqctl ends with 0, and each camera's line counts what its disk holds.
TEST_F(StoppingNodeEndToEnd, SlowDiskDrainingPastTheSilenceBoundEndsWithTheTrueCounts)
{
    StartCluster(SlowDisk(kSlowDiskBytesPerSecond, {}));
    if (HasFatalFailure())
        return;
    const Clock::time_point started = Clock::now();
    ClusterProcess& run = RecordFor("Slow", "3");
    const int code = run.WaitForExit(kSilenceBound + 60s + 60s * kSlowdown);
    const auto took = Clock::now() - started;
    const std::string out = run.Output();
    ASSERT_NE(code, -1) << "acqctl did not end while node 1 drained:\n" << out;
    EXPECT_EQ(code, ACQCTL_EXIT__OK) << out;
    // The drain outlasted the manager's bound on a silent node, or the case was not shown.
    EXPECT_GT(took, 3s + kSilenceBound + std::chrono::milliseconds(REQUEST_LOOP_STALL_MS)) << out;
    const std::string scene = SceneOf(out);
    ASSERT_FALSE(scene.empty()) << out;
    const size_t frames1 = RecordedScene(m_Disks[1] / scene).Frames(1).size();
    const size_t frames2 = RecordedScene(m_Disks[2] / scene).Frames(2).size();
    EXPECT_GT(frames1, 0u);
    EXPECT_TRUE(
        SaidInOrder(out, {"acqctl: the stop waits for node 1 to end the recording\n", "recorded 3.",
                          " s as Media/Take/Slow\n", "  camera 1: " + std::to_string(frames1) + " frames recorded",
                          "  camera 2: " + std::to_string(frames2) + " frames recorded"}));
    EXPECT_FALSE(Has(out, "Not responding")) << out;
    EXPECT_FALSE(Has(NodeLog(1), "The request loop has not advanced")) << NodeLog(1);
}

// Node 1's recording disk hangs during the recording: its drain at the stop stands still and speaks
// for nothing. The manager names node 1 within its silence bound of the stall; let go, it is IDLE again.
TEST_F(StoppingNodeEndToEnd, DrainThatStandsStillIsNamed)
{
    const fs::path hold = NewDirectory("hold") / "writes";
    StartCluster(SlowDisk("", hold));
    if (HasFatalFailure())
        return;
    ClusterProcess& run = RecordFor("Held", "2");
    acqtest::WriteFile(hold, "");
    const Clock::time_point held = Clock::now();
    const int code = run.WaitForExit(2s + kSilenceBound + 60s * kSlowdown);
    const auto answeredAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - held);
    const std::string out = run.Output();
    ASSERT_NE(code, -1) << "acqctl did not end while node 1's drain stood still:\n" << out;
    EXPECT_EQ(code, ACQCTL_EXIT__REQUEST_FAILED) << out;
    EXPECT_LT(answeredAfter, 2s + kSilenceBound + std::chrono::milliseconds(REQUEST_LOOP_STALL_MS) + 20s * kSlowdown)
        << out;
    EXPECT_TRUE(SaidInOrder(out, {"acqctl: the stop waits for node 1 to end the recording\n",
                                  "error from node 1: Not responding\n",
                                  "acqctl: the recording failed (node 1); node 1 was lost after "}));
    EXPECT_TRUE(NodeLogShows(1, "Ctrl: The request loop has not advanced for 5 s: no sign of life is sent"))
        << NodeLog(1);

    fs::remove(hold);
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait + kSilenceBound)) << Acqctl({"status"});
}

// Node 1's request loop hangs while it records (held by its test hook); the recording's own threads
// run on, and their packets would keep it heard. It falls silent as a whole: the stop that waits for it
// says so, and the manager names it within its silence bound of the stall, not at the stop's time-out.
// Let go, it is IDLE again.
TEST_F(StoppingNodeEndToEnd, NodeWhoseRequestLoopHangsWhileItRecordsIsNamed)
{
    const fs::path hold = NewDirectory("hold") / "request-loop";
    StartCluster({{"ACQ_HOLD_REQUEST_LOOP", hold.string()}});
    if (HasFatalFailure())
        return;
    ClusterProcess& run = RecordFor("Hung", "3");
    acqtest::WriteFile(hold, "");
    const Clock::time_point held = Clock::now();
    ASSERT_TRUE(NodeLogShows(1, "Ctrl: Request loop held while"));
    const int code = run.WaitForExit(3s + kSilenceBound + 60s * kSlowdown);
    const auto answeredAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - held);
    const std::string out = run.Output();
    ASSERT_NE(code, -1) << "acqctl did not end while node 1's loop hung:\n" << out;
    EXPECT_EQ(code, ACQCTL_EXIT__REQUEST_FAILED) << out;
    EXPECT_LT(answeredAfter, kSilenceBound + std::chrono::milliseconds(REQUEST_LOOP_STALL_MS) + 10s * kSlowdown) << out;
    // Node 2 gets its stop once node 1 answered the stop's first step or was let go: until then
    // neither has ended its recording, and the stop names both.
    EXPECT_TRUE(std::regex_search(out, std::regex("acqctl: the stop waits for nodes? 1(, 2)? to end the recording\n")))
        << out;
    EXPECT_TRUE(SaidInOrder(out, {"acqctl: the stop waits for node", "error from node 1: Not responding\n",
                                  "recorded 3.", " s as Media/Take/Hung on node 2\n",
                                  "acqctl: the recording failed (node 1); node 1 was lost after "}));
    EXPECT_TRUE(ManagerLogShows("Node 1: Not responding: nothing came for 20 s")) << ManagerLog();

    fs::remove(hold);
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait + kSilenceBound)) << Acqctl({"status"});
}

INSTANTIATE_TEST_SUITE_P(Ways, SilentNodeEndToEnd, ::testing::Values(Silence::Stopped, Silence::Unplugged),
                         [](const ::testing::TestParamInfo<Silence>& info) {
                             return info.param == Silence::Stopped ? std::string("ProcessStopped")
                                                                   : std::string("LinkDown");
                         });

}  // namespace
