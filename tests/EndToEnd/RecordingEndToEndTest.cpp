// Preview and recording end to end: AcqHub and two AcqNode with two emulated cameras each and the
// camera stream plugin libstream_ref, driven by the real acqctl; acqctl rec-info judges what each
// node wrote on its own recording disk.
#include <gtest/gtest.h>

#include <cstring>

#include "ClusterFixture.h"
#include "MediaRecords.h"

namespace e2e
{
namespace
{

std::string CameraSection(const fs::path& disk)
{
    return "RecordingStorage1 = \"" + disk.string() +
           "\"\nCameraStreamPluginName = \"stream_ref\"\n"
           "[Camera]\nCaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
           "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n";
}

class RecordingEndToEnd : public ClusterTest
{
protected:
    void SetUp() override
    {
        SetUpClusterWithAcqctl();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (uint32_t node = 1; node <= 2; ++node)
        {
            m_disks.push_back(std::make_unique<acqtest::TempDir>("acq-e2e-disk"));
            fs::permissions(m_disks.back()->path(), fs::perms::all, fs::perm_options::add);
        }
        WriteConfig("global.cfg", GlobalCfg() + "CamerasConnectedToNode1 = 2\nCamerasConnectedToNode2 = 2\n");
        WriteConfig("local.cfg", LocalCfg(1) + CameraSection(m_disks[0]->path()));
        WriteConfig("local2.cfg", LocalCfg(2) + CameraSection(m_disks[1]->path()));
        WriteEmulator("640, 480, 8, Mono");
    }
    void TearDown() override
    {
        ClusterTest::TearDown();
        m_disks.clear();
    }

    // The second camera of each node gets `secondFormat`.
    void WriteEmulator(const std::string& secondFormat)
    {
        const fs::path images = acqtest::SourceDir() / "Plugins/Simulated/config/EmulatorImages";
        std::string text = "CameraImagesPath = \"" + images.string() + "/\"\n";
        for (uint32_t camera = 1; camera <= 4; ++camera)
            text += "CameraImageFormat = " + std::string(camera % 2 ? "640, 480, 8, Mono" : secondFormat) +
                    "\nCameraImage" + std::to_string(camera) + " = \"TestCard.bmp\"\n";
        WriteConfig("emulator.cfg", text);
    }

    void StartPoweredCluster()
    {
        StartManager();
        StartNode(1);
        StartNode(2);
        ASSERT_TRUE(NodesReportWithAcqctl("IDLE")) << "the cluster did not become IDLE";
        ASSERT_TRUE(PowerOnWithAcqctl({2, 4}));
    }

    std::string StartRecording(const std::vector<std::string>& options, int* code, std::string* out)
    {
        return StartRecordingWithAcqctl(options, code, out);
    }
    fs::path SceneOf(uint32_t node, const std::string& ids) const { return m_disks[node - 1]->path() / ids; }

    bool ClusterIdle() { return NodesReportWithAcqctl("IDLE", 30s * kSlowdown); }

    std::string RecInfo(uint32_t node, const std::string& ids, int* code)
    {
        return Acqctl({"rec-info", SceneOf(node, ids).string()}, code);
    }

    uint64_t SceneDurationMicroseconds(uint32_t node, const std::string& ids) const
    {
        const std::string bytes = acqtest::ReadFile(SceneOf(node, ids) / "scene.meta");
        if (bytes.size() != sizeof(SCENE_METADATA))
            return 0;
        alignas(8) SCENE_METADATA scene;
        std::memcpy(&scene, bytes.data(), sizeof(scene));
        return scene.DurationMicroseconds;
    }

    std::vector<std::unique_ptr<acqtest::TempDir>> m_disks;
};

}  // namespace

TEST_F(RecordingEndToEnd, PreviewThenRawAndJpegRecordings)
{
    StartPoweredCluster();
    int code = 0;
    std::string out = Acqctl({"preview-start"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(NodeLogShows(1, "Preview started"));
    EXPECT_TRUE(Has(Acqctl({"status"}), "node 2: PREVIEW"));
    out = Acqctl({"preview-stop"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(NodeLogShows(2, "Preview stopped"));
    ASSERT_TRUE(ClusterIdle());

    // 3 s raw. The scene lasts from the node's start to its stop, both inside the acqctl runs that
    // ask for them; those take longer on a loaded machine or in a sanitizer build.
    const auto asked = Clock::now();
    const std::string raw = StartRecording({}, &code, &out);
    ASSERT_EQ(code, 0) << out;
    ASSERT_FALSE(raw.empty()) << out;
    EXPECT_TRUE(Has(Acqctl({"status"}), "node 1: RECORDING"));
    std::this_thread::sleep_for(3s);
    out = Acqctl({"recording-stop"}, &code);
    EXPECT_EQ(code, 0) << out;
    const double asking = std::chrono::duration<double>(Clock::now() - asked).count();
    ASSERT_TRUE(ClusterIdle());
    for (uint32_t node = 1; node <= 2; ++node)
    {
        SCOPED_TRACE("node " + std::to_string(node));
        out = RecInfo(node, raw, &code);
        EXPECT_EQ(code, 0) << out;
        EXPECT_TRUE(Has(out, "2 device(s), all checks passed")) << out;
        EXPECT_TRUE(Has(out, "640 x 480")) << out;
        const double seconds = static_cast<double>(SceneDurationMicroseconds(node, raw)) / 1e6;
        EXPECT_GT(seconds, 2.7);
        EXPECT_LT(seconds, asking);
        EXPECT_TRUE(fs::exists(SceneOf(node, raw) / "DeviceMapInfo.cfgbin"));
    }

    // JPEG in MP4 files; the recording is started as a user would, with the compression alone: a JPEG
    // level and the MP4 container are acqctl's defaults for it.
    out = Acqctl({"recording-format", "--compression", "jpeg", "--level", "medium", "--container", "mp4"}, &code);
    EXPECT_EQ(code, 0) << out;
    const std::string jpeg = StartRecording({"--compression", "jpeg"}, &code, &out);
    ASSERT_EQ(code, 0) << out;
    ASSERT_FALSE(jpeg.empty()) << out;
    std::this_thread::sleep_for(2s);
    out = Acqctl({"recording-stop"}, &code);
    EXPECT_EQ(code, 0) << out;
    ASSERT_TRUE(ClusterIdle());
    EXPECT_TRUE(NodeLogShows(1, "Recording compression = JPEG"));
    EXPECT_TRUE(NodeLogShows(1, "Camera 1: Compression will use "));
    for (uint32_t node = 1; node <= 2; ++node)
    {
        SCOPED_TRACE("node " + std::to_string(node));
        out = RecInfo(node, jpeg, &code);
        EXPECT_EQ(code, 0) << out;
        EXPECT_TRUE(Has(out, "2 device(s), all checks passed")) << out;
        for (uint32_t camera = node * 2 - 1; camera <= node * 2; ++camera)
        {
            const std::string data =
                acqtest::ReadFile(SceneOf(node, jpeg) / ("camera.data." + std::to_string(camera) + ".mp4"));
            ASSERT_GT(data.size(), 1000u) << camera;
            EXPECT_EQ(data.substr(4, 4), "ftyp") << camera;
        }
    }
}

// Ring 1 s, 0.5 s after the trigger: the triggered node stops itself once its cameras have their
// frames.
// The manager drops the client (recovery datagram 0) during a --for recording: acqctl connects again,
// stops the recording at its time and says what each camera recorded; the cluster is IDLE after it.
TEST_F(RecordingEndToEnd, TimedRecordingEndsAtItsTimeWhenTheManagerDropsTheClient)
{
    StartPoweredCluster();
    ASSERT_FALSE(HasFatalFailure());
    ClusterProcess& run = StartAcqctl({"recording-start", "Media", "Take", "Dropped", "--for", "6"});
    ASSERT_TRUE(WaitUntil([&] { return Has(run.Output(), "recording 1."); }, 60s * kSlowdown)) << run.Output();
    int code = -1;
    const std::string recover = Acqctl({"recover", "manager", "0"}, &code);
    EXPECT_EQ(code, 0) << recover;
    const int exitCode = run.WaitForExit(60s * kSlowdown);
    const std::string out = run.Output();
    EXPECT_EQ(exitCode, 0) << out;
    EXPECT_TRUE(SaidInOrder(out, {"acqctl: connection to the manager lost while recording: connecting again to stop "
                                  "the recording at its time\n",
                                  "acqctl: connected to the manager again\n", "recorded 6.",
                                  " s as Media/Take/Dropped\n", "  camera 1: ", " frames recorded", "  camera 4: "}));
    EXPECT_TRUE(ClusterIdle()) << Acqctl({"status"});
}

TEST_F(RecordingEndToEnd, TriggeredLoopStopsItself)
{
    StartPoweredCluster();
    int code = 0;
    std::string out;
    // A compressed loop recording is refused by every node.
    StartRecording({"--compression", "jpeg", "--level", "low", "--triggered", "1", "0.5"}, &code, &out);
    EXPECT_NE(code, 0) << out;
    EXPECT_TRUE(Has(out, "error from node 1: Compression is not supported in loop recording mode")) << out;
    ASSERT_TRUE(ClusterIdle());

    const std::string loop = StartRecording({"--triggered", "1", "0.5"}, &code, &out);
    ASSERT_EQ(code, 0) << out;
    ASSERT_FALSE(loop.empty()) << out;
    std::this_thread::sleep_for(2s);
    out = Acqctl({"trigger"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(NodeLogShows(1, "Trigger signal received"));
    ASSERT_TRUE(NodeLogShows(1, "Self stopping...", 20s * kSlowdown));
    // The manager hands the software trigger to node 1 only: node 2 still waits for its trigger and
    // ends with the client's stop.
    out = Acqctl({"recording-stop"}, &code);
    EXPECT_EQ(code, 0) << out;
    ASSERT_TRUE(ClusterIdle());
    for (uint32_t node = 1; node <= 2; ++node)
    {
        SCOPED_TRACE("node " + std::to_string(node));
        out = RecInfo(node, loop, &code);
        EXPECT_EQ(code, 0) << out;
        EXPECT_TRUE(Has(out, "2 device(s), all checks passed")) << out;
    }
}

// Cameras of one model take the first one's settings at power-on, so every camera of a node runs the
// same format: 12-bit frames that JPEG cannot compress. Every node goes back to IDLE and its one answer
// carries the message of its first camera.
TEST_F(RecordingEndToEnd, FailedStartCarriesTheCamerasError)
{
    const fs::path images = acqtest::SourceDir() / "Plugins/Simulated/config/EmulatorImages";
    std::string text = "CameraImagesPath = \"" + images.string() + "/\"\n";
    for (uint32_t camera = 1; camera <= 4; ++camera)
        text +=
            "CameraImageFormat = 640, 480, 12, Mono\nCameraImage" + std::to_string(camera) + " = \"TestCard.bmp\"\n";
    WriteConfig("emulator.cfg", text);
    StartPoweredCluster();
    int code = 0;
    std::string out;
    StartRecording({"--compression", "jpeg", "--level", "high", "--container", "mp4"}, &code, &out);
    EXPECT_NE(code, 0) << out;
    EXPECT_EQ(CountOf(out, "Camera 1: Compression is not supported with given parameters"), 1u) << out;
    EXPECT_EQ(CountOf(out, "Camera 3: Compression is not supported with given parameters"), 1u) << out;
    EXPECT_TRUE(Has(out, "error from node 1: Camera 1: Compression is not supported")) << out;
    ASSERT_TRUE(ClusterIdle());
    EXPECT_TRUE(NodeLogShows(1, "Failed to start recording"));
    EXPECT_TRUE(NodeLogShows(2, "Recording stopped"));
}

}  // namespace e2e
