// The README's walkthrough, run as it stands against a real cluster: AcqHub and two AcqNode with two
// emulated cameras each (704 pixels wide, so that every frame carries its timecode) and the camera
// stream plugin, the commands' demo-output/ replaced by a directory of the test. What a newcomer
// would look at is judged: the preview JPEGs, what each camera recorded, the played-back JPEGs of the
// H.264 scene, the exported PNG files and the H.264 MP4 files (by ffprobe), and that quit and the
// recovery datagram end the programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "ClusterFixture.h"
#include "Container/FfmpegTools.h"
#include "ReadmeWalkthrough.h"

namespace e2e
{
namespace
{

class WalkthroughEndToEnd : public ClusterTest
{
protected:
    void SetUp() override
    {
        SetUpClusterWithAcqctl();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!mp4test::ToolAvailable("ffprobe"))
            GTEST_SKIP() << "ffprobe judges the exported videos; scripts/deps.sh installs it";
        WriteConfig("global.cfg", GlobalCfg() + "CamerasConnectedToNode1 = 2\nCamerasConnectedToNode2 = 2\n");
        for (uint32_t node = 1; node <= 2; ++node)
            WriteConfig(node == 1 ? "local.cfg" : "local2.cfg",
                        LocalCfg(node) + "IP = 127.0.0.1\nRecordingStorage1 = \"" +
                            NewDirectory("disk" + std::to_string(node)).string() +
                            "\"\nCameraStreamPluginName = \"stream_ref\"\n[Camera]\n"
                            "CaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
                            "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n");
        const fs::path images = acqtest::SourceDir() / "Plugins/Simulated/config/EmulatorImages";
        WriteConfig("emulator.cfg", "CameraImagesPath = \"" + images.string() +
                                        "/\"\nCameraImageFormat = 704, 480, 8, BayerRG\n"
                                        "CameraImage1 = \"TestCard.bmp\"\nCameraImage2 = \"TestCard.bmp\"\n"
                                        "CameraImageFormat = 704, 480, 8, Mono\n"
                                        "CameraImage3 = \"TestCard.bmp\"\nCameraImage4 = \"TestCard.bmp\"\n");
        m_Output = NewDirectory("demo-output");
    }

    // The command's words, its demo-output/ paths in the test's directory.
    std::vector<std::string> Arguments(const std::string& command) const
    {
        std::vector<std::string> words = acqtest::Words(command);
        words.erase(words.begin());
        for (std::string& word : words)
            if (word.rfind("demo-output", 0) == 0)
                word = m_Output.string() + word.substr(std::string("demo-output").size());
        return words;
    }

    static std::vector<fs::path> Files(const fs::path& directory, const std::string& extension)
    {
        std::vector<fs::path> files;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(directory, error))
            if (entry.path().extension() == extension)
                files.push_back(entry.path());
        return files;
    }

    static bool Starts(const fs::path& file, const std::string& magic)
    {
        return acqtest::ReadFile(file).rfind(magic, 0) == 0;
    }

    fs::path m_Output;
};

TEST_F(WalkthroughEndToEnd, TheReadmesCommandsRecordPlayBackAndExport)
{
    const std::vector<std::string> commands =
        acqtest::WalkthroughCommands(acqtest::ReadFile(acqtest::SourceDir() / "README.md"));
    ASSERT_FALSE(commands.empty());
    ClusterProcess& manager = StartManager();
    ClusterProcess& node1 = StartNode(1);
    ClusterProcess& node2 = StartNode(2);
    ASSERT_TRUE(NodesReportWithAcqctl("IDLE")) << "the cluster did not become IDLE";
    // The README's configuration leaves out only optional files: no node starts with an error.
    for (uint32_t node = 1; node <= 2; ++node)
        EXPECT_FALSE(Has(NodeLog(node), "ERROR")) << Tail(NodeLog(node), 30);

    std::map<std::string, std::string> outputs;  // by the command's first two words
    for (const std::string& command : commands)
    {
        SCOPED_TRACE(command);
        int code = -1;
        const std::string out = Acqctl(Arguments(command), &code, 120000);
        ASSERT_EQ(code, 0) << out;
        const std::vector<std::string> words = acqtest::Words(command);
        outputs[words[1] + (words.size() > 2 ? " " + words[2] : "")] += out;
    }
    EXPECT_EQ(node1.WaitForExit(30s * kSlowdown), 10) << node1.Output();
    EXPECT_EQ(node2.WaitForExit(30s * kSlowdown), 10) << node2.Output();
    EXPECT_EQ(manager.WaitForExit(30s * kSlowdown), 1) << manager.Output();

    // Five preview pictures of camera 1.
    const std::vector<fs::path> preview = Files(m_Output / "preview", ".jpg");
    EXPECT_EQ(preview.size(), 5u);
    for (const fs::path& picture : preview)
        EXPECT_TRUE(Starts(picture, "\xFF\xD8")) << picture;

    // Each camera of both recordings, with the elapsed time on the way.
    const std::string recorded = outputs["recording-start Demo"];
    // About 3 s each: the stop is sent once the time has passed.
    for (const char* scene : {"Raw", "H264"})
    {
        const std::string line = std::string(" s as Demo/Take/") + scene + "\n";
        const size_t at = recorded.find(line);
        ASSERT_NE(at, std::string::npos) << scene << "\n" << recorded;
        EXPECT_EQ(recorded.substr(recorded.rfind('\n', at) + 1, 11), "recorded 3.") << recorded;
    }
    EXPECT_TRUE(Has(recorded, "recording 2.")) << recorded;
    for (uint32_t camera = 1; camera <= 4; ++camera)
        EXPECT_EQ(CountOf(recorded, "  camera " + std::to_string(camera) + ": "), 2u) << recorded;
    EXPECT_FALSE(Has(recorded, ": 0 frames recorded")) << recorded;
    EXPECT_TRUE(Has(outputs["media-info recording"], "device type 0, device 4: \"Camera 4\""))
        << outputs["media-info recording"];

    // A JPEG picture every half second of cameras 1 and 3, decoded from the H.264 scene.
    for (const char* prefix : {"0-1-1-", "0-3-2-"})
    {
        size_t pictures = 0;
        for (const fs::path& picture : Files(m_Output / "playback", ".jpg"))
            if (picture.filename().string().rfind(prefix, 0) == 0)
            {
                ++pictures;
                EXPECT_TRUE(Starts(picture, "\xFF\xD8")) << picture;
            }
        EXPECT_GE(pictures, 5u) << prefix;
    }

    // The raw scene's first second as PNG files and the whole of it as H.264 MP4 files, per camera.
    const fs::path scene = m_Output / "Take" / "Raw";
    for (uint32_t camera = 1; camera <= 4; ++camera)
    {
        const std::string name = "Camera " + std::to_string(camera);
        const std::vector<fs::path> frames = Files(scene / "Frames" / name, ".png");
        EXPECT_GE(frames.size(), 9u) << name;
        for (const fs::path& frame : frames)
            EXPECT_TRUE(Starts(frame, "\x89PNG")) << frame;
        const mp4test::ToolRun probe =
            mp4test::RunTool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                              "stream=codec_name,width,height,nb_read_frames", "-of", "compact=p=0",
                              "file:" + (scene / (name + ".mp4")).string()});
        EXPECT_EQ(probe.exitCode, 0) << probe.err;
        EXPECT_TRUE(Has(probe.out, "codec_name=h264|width=704|height=480|nb_read_frames=")) << probe.out;
    }
}

}  // namespace
}  // namespace e2e
