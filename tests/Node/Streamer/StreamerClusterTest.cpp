// AcqNode with a camera stream plugin under AcqHub: the node reaches IDLE while its benchmark runs,
// a power-on waits for the benchmark and reports its progress (notifications and log lines), and a plugin name that leaves the
// program's directory keeps the node in ERROR with code 129.
#include <algorithm>
#include <cstring>
#include <regex>

#include "ClusterFixture.h"

namespace e2e
{
namespace
{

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
    std::optional<CtrlResponse> packet = m_Client.WaitFor(
        [](const CtrlResponse& r) {
            std::optional<CtrlClusterStatus> status = DecodeStatus(r);
            return status && NodeState(*status, 1) == IDLE && NodeState(*status, 2) == ERROR;
        },
        kClusterWait);
    ASSERT_TRUE(packet) << "node 2 did not report ERROR";
    std::optional<CtrlClusterStatus> status = DecodeStatus(*packet);
    ASSERT_TRUE(status);
    const CtrlErrorEntry* nodeError = FindError(status->errors, 2);
    ASSERT_TRUE(nodeError);
    EXPECT_EQ(nodeError->code, 129u);
    EXPECT_EQ(nodeError->text,
              "Can't load streaming plugin " + (acqtest::OutputDir() / "lib../x.so").string() + " (22)");
    // It stays there.
    std::this_thread::sleep_for(2s);
    std::optional<CtrlClusterStatus> later = m_Client.GetStatus();
    ASSERT_TRUE(later);
    EXPECT_EQ(NodeState(*later, 2), uint32_t(ERROR));
}

// Power-on while the node still measures its stream plugin: the measurement is the first eighth of the
// power-on progress, and the cameras are powered only once the table is written.
TEST_F(StreamPluginCluster, PowerOnWaitsForTheBenchmarkAndReportsItsProgress)
{
    // Constants large enough that the measurement outlasts the node's start by seconds, even on a fast
    // machine with a fast plugin.
    acqtest::ScopedEnv longer("ACQ_STREAM_BENCH", "1024,16,32");
    WriteConfig("global.cfg", GlobalCfg(kClusterName, "127.0.0.1, 0.0.0.0", 1) + "CamerasConnectedToNode1 = 1\n");
    WriteConfig("local.cfg", LocalCfg(1) + "CameraStreamPluginName = \"stream_ref\"\n"
                                           "[Camera]\nCaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
                                           "CameraModel = \"Software Emulator\", \"grab_simulated\"\n");
    WriteConfig("emulator.cfg", "CameraImageFormat = 640, 480, 8, Mono\n");
    StartManagerAndClient();
    StartNode(1);
    ASSERT_TRUE(
        m_Client.WaitForStatus([](const CtrlClusterStatus& s) { return NodeState(s, 1) == IDLE; }, kClusterWait))
        << "node 1 did not become IDLE";
    const fs::path cache = ConfigDir() / "CameraStreamPerf.bin";
    ASSERT_FALSE(fs::exists(cache)) << "the measurement ended before the power-on";

    const uint32_t on = 1;
    const uint32_t id = m_Client.Send(CTRL_REQUEST__SET_POWER_STATE,
                                      std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&on),
                                                           reinterpret_cast<const uint8_t*>(&on) + sizeof(on)));
    // How long the measurement takes is the machine's: the wait follows its progress and gives up only
    // when no figure has moved on for a while (a measurement, or a device step, that stands still).
    constexpr auto kStandstill = 60s * kSlowdown;
    std::vector<float> progress;
    std::optional<CtrlResponse> reply;
    while (!reply)
    {
        const float latest = progress.empty() ? -1.0f : progress.back();
        const std::optional<CtrlResponse> packet = m_Client.WaitFor(
            [&](const CtrlResponse& r) {
                if (r.command == NOTIFICATION__PROGRESS && r.body.size() >= sizeof(float))
                {
                    float value = 0.0f;
                    std::memcpy(&value, r.body.data(), sizeof(value));
                    progress.push_back(value);
                    if (value > latest)
                        return true;
                }
                return r.requestId == id && r.command >= CTRL_RESPONSE__FIRST && r.command <= CTRL_RESPONSE__LAST;
            },
            kStandstill);
        if (!packet)
            break;
        if (packet->command != NOTIFICATION__PROGRESS)
            reply = packet;
    }
    ASSERT_TRUE(reply) << "no reply to power on, and no progress for " << kStandstill.count() << " s at "
                       << (progress.empty() ? 0.0f : progress.back());
    ASSERT_TRUE(fs::exists(cache)) << "the cameras were powered before the measurement ended";
    EXPECT_EQ(fs::file_size(cache), 33832u);
    std::optional<CtrlClusterStatus> status = DecodeStatus(*reply);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->head.powered, 1u);
    const CtrlErrorEntry* node = FindError(status->errors, 1);
    EXPECT_TRUE(!node || node->code == 0) << node->text;

    ASSERT_FALSE(progress.empty());
    EXPECT_LT(progress.front(), 0.125f) << "the first figure is the measurement's";
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](float p) { return p > 0.0f && p < 0.125f; }))
        << "the measurement's own progress was not reported";
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.back(), 0.125f) << "the device steps follow";
    // The last measurement line is logged before the camera gets its buffers.
    ASSERT_TRUE(NodeLogShows(1, "Camera 1: Allocated "));
    const std::string log = NodeLog(1);
    // The node's log tells whoever watches it how far the measurement is, from the first to the last.
    std::smatch first;
    ASSERT_TRUE(std::regex_search(
        log, first, std::regex(R"(Benchmark progress: 0 of ([0-9]+) measurements \(0 %\), measuring BitPacker, )")))
        << log;
    EXPECT_NE(
        log.find("Benchmark progress: " + first[1].str() + " of " + first[1].str() + " measurements (100 %), done in "),
        std::string::npos)
        << log;
    const size_t lastMeasurement = log.rfind("MPix/S");
    ASSERT_NE(lastMeasurement, std::string::npos);
    EXPECT_LT(lastMeasurement, log.find("Camera 1: Allocated "));
}

}  // namespace
}  // namespace e2e
