// The manager's merged replies over a real recording: AcqHub and two AcqNode, one emulated camera each,
// in a private network namespace, driven by the real acqctl. Each node records to its own disk.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "ClusterFixture.h"
#include "Process/ProcessEndToEndSupport.h"

namespace e2e
{
namespace
{

using processe2e::FileKind;

class MergedRepliesEndToEnd : public ClusterTest
{
protected:
    void SetUp() override
    {
        SetUpClusterWithAcqctl();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_Disks[0] = NewDirectory("disk1");
        m_Disks[1] = NewDirectory("disk2");
        m_Output = NewDirectory("output");
        WriteConfig("global.cfg", GlobalCfg() + "CamerasConnectedToNode1 = 1\nCamerasConnectedToNode2 = 1\n");
        for (uint32_t node = 1; node <= 2; ++node)
            WriteConfig(node == 1 ? "local.cfg" : "local2.cfg",
                        LocalCfg(node) + "RecordingStorage1 = \"" + m_Disks[node - 1].string() + "\"\n" +
                            processe2e::PluginSetting() +
                            "[Camera]\nCaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
                            "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n");
        WriteConfig("emulator.cfg", processe2e::EmulatorConfig(2));
        StartManager();
        StartNode(1);
        StartNode(2);
        ASSERT_TRUE(NodesReportWithAcqctl("IDLE")) << "the cluster did not become IDLE";
        ASSERT_TRUE(PowerOnWithAcqctl({1, 2}));
        std::string failure;
        m_Ids = RecordWithAcqctl({{1, m_Disks[0]}, {2, m_Disks[1]}}, 10, {}, 2, &failure);
        ASSERT_FALSE(m_Ids.empty()) << failure;
    }

    // The scene directory on a node's disk.
    fs::path SceneOf(uint32_t node) const { return m_Disks[node - 1] / m_Ids; }

    std::string MediaList()
    {
        int code = -1;
        const std::string out = Acqctl({"media-list", "recording"}, &code);
        EXPECT_EQ(code, 0) << out;
        return out;
    }

    fs::path m_Disks[2];
    fs::path m_Output;
    std::string m_Ids;
};

// One media, recording and scene however many nodes hold them; a scene that one node lost is marked.
TEST_F(MergedRepliesEndToEnd, MediaListAndInfoShowOneRecordingOfBothNodes)
{
    std::string out = MediaList();
    EXPECT_EQ(CountOf(out, "media \"Media\""), 1u) << out;
    EXPECT_EQ(CountOf(out, "recording \"Take\", 2 node(s)"), 1u) << out;
    EXPECT_EQ(CountOf(out, "scene \"Scene\""), 1u) << out;
    EXPECT_FALSE(Has(out, "flags 0x8")) << out;
    EXPECT_FALSE(Has(out, "(incomplete or damaged)")) << out;
    EXPECT_TRUE(Has(out, m_Ids)) << out;

    int code = -1;
    out = Acqctl({"media-info", "recording", m_Ids}, &code);
    EXPECT_EQ(code, 0) << out;
    // Each camera once, with the directory its node recorded it in as other machines name it
    // ("//<machine><path>"); one device map for the cluster.
    for (uint32_t camera = 1; camera <= 2; ++camera)
    {
        const std::string head =
            "device type 0, device " + std::to_string(camera) + ": \"Camera " + std::to_string(camera) + "\"";
        ASSERT_EQ(CountOf(out, head), 1u) << head << "\n" << out;
        const size_t start = out.find("path \"//", out.find(head));
        ASSERT_NE(start, std::string::npos) << out;
        const size_t end = out.find('"', start + 6);
        const std::string path = out.substr(start + 6, end - start - 6);
        const std::string scene = SceneOf(camera).string();
        EXPECT_TRUE(path.size() > scene.size() && path.compare(path.size() - scene.size(), scene.size(), scene) == 0 &&
                    path.find('/', 2) == path.size() - scene.size())
            << "camera " << camera << " should be in " << scene << ", not " << path;
    }
    EXPECT_EQ(CountOf(out, "device map:"), 1u) << out;

    ASSERT_TRUE(fs::remove_all(SceneOf(2)) > 0);
    out = MediaList();
    EXPECT_EQ(CountOf(out, "media \"Media\""), 1u) << out;
    EXPECT_EQ(CountOf(out, "recording \"Take\""), 1u) << out;
    EXPECT_EQ(CountOf(out, "scene \"Scene\""), 1u) << out;
    EXPECT_EQ(CountOf(out, "flags 0x8"), 1u) << out;
    EXPECT_EQ(CountOf(out, "(incomplete or damaged)"), 1u) << out;
}

// The manager gives both nodes the device entries of the whole scene: each node's plugin reads its own
// camera where the recording put it and gets the other node's camera as remote, named by the other
// machine's path, which it cannot reach.
TEST_F(MergedRepliesEndToEnd, ProcessThroughTheManagerGivesEachNodeTheOtherNodesCameraAsRemote)
{
    int code = -1;
    const std::string out = Acqctl({"process", "recording", m_Ids, m_Output.string(), "0", "999999"}, &code);
    EXPECT_EQ(code, 0) << out;
    processe2e::ExpectJobRanToItsEnd(out, 2);

    const std::string node1Lines = processe2e::ReadLines(1, false, SceneOf(1)) +
                                   processe2e::UnavailableLine(2, true, FileKind::Data) +
                                   processe2e::UnavailableLine(2, true, FileKind::Timestamps);
    const std::string node2Lines = processe2e::UnavailableLine(1, true, FileKind::Data) +
                                   processe2e::UnavailableLine(1, true, FileKind::Timestamps) +
                                   processe2e::ReadLines(2, false, SceneOf(2));
    const std::string lines[2] = {node1Lines, node2Lines};
    for (uint32_t node = 1; node <= 2; ++node)
    {
        SCOPED_TRACE("node " + std::to_string(node));
        EXPECT_TRUE(NodeLogShows(node, "Post processing started"));
        EXPECT_TRUE(NodeLogShows(node, "Test post processor: 2 device(s), first 0, last 999999"));
        EXPECT_TRUE(NodeLogShows(node, "Post processing stopped"));
        std::string log = NodeLog(node);
        for (size_t at = 0, end; (end = lines[node - 1].find('\n', at)) != std::string::npos; at = end + 1)
        {
            const std::string line = "Test post processor: " + lines[node - 1].substr(at, end - at);
            EXPECT_EQ(CountOf(log, line), 1u) << line;
        }
    }
    // Both nodes wrote to the one output path: the last one's result stays.
    const std::string result = acqtest::ReadFile(m_Output / "crc32.txt");
    EXPECT_EQ(result.rfind("first 0 last 999999 devices 2\n", 0), 0u) << result;
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", 10s * kSlowdown));
    EXPECT_FALSE(Has(ManagerLog(), "Trying to recover nodes to idle"));
}

// Ctrl-C stops what acqctl started and waits for, and says what was kept: a recording of --for, a
// post-processing (the same wait as an export or an upload). A second Ctrl-C leaves at once and names
// the command that stops what may still run.
TEST_F(MergedRepliesEndToEnd, CtrlCStopsTheRecordingAndThePostProcessingAcqctlStarted)
{
    // acqctl started by hand; the next one waits until the manager has let it go.
    const auto run = [&](const std::vector<std::string>& arguments) -> ClusterProcess& {
        std::vector<std::string> line{"--linger-ms", "200", "--timeout-ms", "60000"};
        line.insert(line.end(), arguments.begin(), arguments.end());
        return Start("acqctl", line);
    };
    ClusterProcess& recording = run({"recording-start", "Media", "Take", "Cut", "--for", "60"});
    ASSERT_TRUE(WaitUntil([&] { return Has(recording.Output(), "recording 1."); }, 30s * kSlowdown))
        << recording.Output();
    recording.Signal(SIGINT);
    EXPECT_EQ(recording.WaitForExit(30s * kSlowdown), 130) << recording.Output();
    std::string out = recording.Output();
    EXPECT_TRUE(Has(out, "acqctl: stopping the recording (Ctrl-C again leaves at once)\n")) << out;
    const size_t at = out.find("recorded ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_LT(std::atof(out.c_str() + at + 9), 30.0) << out;
    EXPECT_TRUE(Has(out, " s as Media/Take/Cut (stopped by Ctrl-C)\n")) << out;
    for (const char* camera : {"  camera 1: ", "  camera 2: "})
        EXPECT_TRUE(Has(out, camera)) << out;
    EXPECT_FALSE(Has(out, ": 0 frames recorded")) << out;
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", 30s * kSlowdown));

    // A plugin that waits five seconds before each file: stopped by one Ctrl-C.
    ClusterProcess& slow = run({"process", "recording", m_Ids, m_Output.string(), "0", "999999", "slow"});
    ASSERT_TRUE(NodeLogShows(1, "Post processing started", 30s * kSlowdown)) << slow.Output();
    slow.Signal(SIGINT);
    EXPECT_EQ(slow.WaitForExit(30s * kSlowdown), 130) << slow.Output();
    out = slow.Output();
    EXPECT_TRUE(Has(out, "acqctl: stopping the post-processing (Ctrl-C again leaves at once)\n")) << out;
    EXPECT_TRUE(Has(out, "post-processing stopped after ")) << out;
    EXPECT_TRUE(Has(out, "what the plugin wrote before the stop stays in the output path\n")) << out;
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", 30s * kSlowdown));

    // Two Ctrl-C: acqctl leaves at once and says how to stop what it leaves behind.
    const size_t started = CountOf(NodeLog(1), "Post processing started");
    ClusterProcess& left = run({"process", "recording", m_Ids, m_Output.string(), "0", "999999", "slow"});
    ASSERT_TRUE(WaitUntil([&] { return CountOf(NodeLog(1), "Post processing started") > started; }, 30s * kSlowdown))
        << left.Output();
    left.Signal(SIGINT);
    ASSERT_TRUE(WaitUntil([&] { return Has(left.Output(), "acqctl: stopping the post-processing"); }, 10s * kSlowdown))
        << left.Output();
    left.Signal(SIGINT);
    EXPECT_EQ(left.WaitForExit(10s * kSlowdown), 130) << left.Output();
    EXPECT_TRUE(Has(left.Output(), "acqctl: left at once; the post-processing may still run on the cluster (acqctl "
                                   "status shows it): acqctl process-stop stops it\n"))
        << left.Output();
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", 30s * kSlowdown));
}

}  // namespace
}  // namespace e2e
