// Client preview streams end to end: AcqHub and two AcqNode with two emulated cameras each and the camera
// stream plugin libstream_ref, driven by the real acqctl. A camera of each node streams to acqctl over
// its node's data stream; JPEG frames are saved and checked, the stream is changed and stopped.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ClusterFixture.h"

namespace e2e
{
namespace
{

std::string CameraSection()
{
    return "CameraStreamPluginName = \"stream_ref\"\n"
           "[Camera]\nCaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
           "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n";
}

std::vector<uint8_t> ReadBytes(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class StreamEndToEnd : public ClusterTest
{
protected:
    void SetUp() override
    {
        SetUpClusterWithAcqctl();
        if (IsSkipped() || HasFatalFailure())
            return;
        WriteConfig("global.cfg", GlobalCfg() + "CamerasConnectedToNode1 = 2\nCamerasConnectedToNode2 = 2\n");
        WriteConfig("local.cfg", LocalCfg(1) + CameraSection());
        WriteConfig("local2.cfg", LocalCfg(2) + CameraSection());
        const fs::path images = acqtest::SourceDir() / "Plugins/Simulated/config/EmulatorImages";
        std::string emulator =
            "CameraImagesPath = \"" + images.string() + "/\"\nCameraImageFormat = 640, 480, 8, Mono\n";
        for (int camera = 1; camera <= 4; ++camera)
            emulator += "CameraImage" + std::to_string(camera) + " = \"TestCard.bmp\"\n";
        WriteConfig("emulator.cfg", emulator);
    }

    void StartPreviewingCluster()
    {
        StartManager();
        StartNode(1);
        StartNode(2);
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::string status = Acqctl({"status"});
                return Has(status, "node 1: IDLE") && Has(status, "node 2: IDLE");
            },
            kClusterWait))
            << "the cluster did not become IDLE";
        int code = 0;
        std::string out = Acqctl({"power", "on"}, &code);
        ASSERT_EQ(code, 0) << out;
        out = Acqctl({"preview-start"}, &code);
        ASSERT_EQ(code, 0) << out;
    }
};

TEST_F(StreamEndToEnd, PreviewStreamsOfBothNodesThroughAcqctl)
{
    StartPreviewingCluster();
    ASSERT_FALSE(HasFatalFailure());
    acqtest::TempDir frames("acq-e2e-frames");

    // Camera 1 on node 1, scale 3 (taken as 2) of a region, as JPEG; five frames saved.
    int code = 0;
    std::string out = Acqctl(
        {"--id", "7", "stream-start", "1", "camera", "1", "3", "320x240+100+50", "jpeg", "5", frames.path().string()},
        &code);
    ASSERT_EQ(code, 0) << out;
    EXPECT_TRUE(NodeLogShows(1, "Camera 1: Unsupported scale requested (3)", 5s * kSlowdown));
    EXPECT_EQ(CountOf(out, "frame type 0 device 1 stream 7 number "), 5u) << out;
    size_t saved = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(frames.path()))
    {
        const std::vector<uint8_t> jpeg = ReadBytes(entry.path());
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(entry.path().extension(), ".jpg");
        ASSERT_GE(jpeg.size(), 4u);
        EXPECT_EQ(jpeg[0], 0xFF);
        EXPECT_EQ(jpeg[1], 0xD8);  // start of image
        EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
        EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);  // end of image
        ++saved;
    }
    EXPECT_EQ(saved, 5u);
    EXPECT_TRUE(Has(Acqctl({"status"}), "cameras: 1 running+streaming,")) << Acqctl({"status"});

    // The whole image at scale 4 as raw pictures: 160 x 120 grey bytes.
    out = Acqctl({"stream-set", "camera", "1", "4", "full", "raw"}, &code);
    EXPECT_EQ(code, 0) << out;
    out = Acqctl({"stream", "1", "10", "10"}, &code);
    EXPECT_TRUE(Has(out, "device 1 stream 7 ")) << out;
    EXPECT_TRUE(Has(out, "160x120 format 0x8000002, 19200 data bytes")) << out;

    // A region at scale 1: the header gives the region's size, as the bytes do.
    out = Acqctl({"stream-set", "camera", "1", "1", "100x50+10+10", "raw"}, &code);
    EXPECT_EQ(code, 0) << out;
    out = Acqctl({"stream", "1", "10", "10"}, &code);
    EXPECT_TRUE(Has(out, "100x50 format 0x8000002, 5000 data bytes")) << out;

    // Changes the stream cannot take are refused with the reason, and the stream stays as it was; so is
    // a trigger outside a recording.
    const struct
    {
        std::vector<std::string> arguments;
        const char* said;
    } refusals[] = {
        {{"stream-set", "camera", "9", "1", "full", "raw"}, "No camera 9 in the cluster (it has 4)"},
        {{"stream-stop", "camera", "9"}, "No camera 9 in the cluster (it has 4)"},
        {{"stream-set", "camera", "2", "1", "full", "raw"}, "Camera 2: Cannot change the stream - it has no stream"},
        {{"stream-set", "camera", "1", "3", "full", "raw"}, "Camera 1: Cannot change the stream - scale 3 is not 1, 2"},
        {{"stream-set", "camera", "1", "32", "full", "raw"}, "Camera 1: Cannot change the stream - scale 32 is not"},
        {{"stream-set", "camera", "1", "1", "100x50+600+10", "raw"},
         "Camera 1: Cannot change the stream - the region 100x50+600+10 is outside the 640x480 picture"},
        {{"trigger"}, "error from node 1: Cannot trigger - the node is not recording"},
    };
    for (const auto& refusal : refusals)
    {
        out = Acqctl(refusal.arguments, &code);
        EXPECT_EQ(code, 1) << refusal.arguments[0] << "\n" << out;
        EXPECT_TRUE(Has(out, refusal.said)) << refusal.said << "\n" << out;
    }
    out = Acqctl({"stream", "1", "3", "10"}, &code);
    EXPECT_TRUE(Has(out, "100x50 format 0x8000002, 5000 data bytes")) << out;
    EXPECT_FALSE(Has(out, "640x480")) << out;

    out = Acqctl({"stream-stop", "camera", "1"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_FALSE(Has(Acqctl({"status"}), "streaming")) << Acqctl({"status"});

    // A camera of node 2 streams on node 2's data stream (the size the node can afford).
    out = Acqctl({"--id", "9", "stream-start", "2", "camera", "3", "2", "full", "raw", "3"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(CountOf(out, "frame type 0 device 3 stream 9 number "), 3u) << out;
    out = Acqctl({"stream-stop", "camera", "3"}, &code);
    EXPECT_EQ(code, 0) << out;
    out = Acqctl({"preview-stop"}, &code);
    EXPECT_EQ(code, 0) << out;
    out = Acqctl({"power", "off"}, &code);
    EXPECT_EQ(code, 0) << out;
}

}  // namespace
}  // namespace e2e
