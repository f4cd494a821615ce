// Export end to end of recordings that AcqNode made: two nodes with one emulated camera each record
// one second through acqctl recording-start; acqctl exports the scene through the node's own pipeline
// and through the outside encoder. Image files are decoded by libpng and libtiff and compared with the
// recorded frames, video files read by ffprobe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "EncoderToolsSupport.h"
#include "Export/ExportTestSupport.h"
#include "ExportEndToEndSupport.h"

namespace {

using namespace exporte2e;
using exporttest::Image;
using exporttest::ReadPng;
using exporttest::ReadTiff;

// Mean and largest absolute difference of a half-size picture to the 2 x 2 means of the frame.
struct Difference
{
    double mean = 1e9;
    int largest = 255;
};

Difference HalfSizeDifference(const std::vector<uint8_t>& half, const std::string& frame, uint32_t width, uint32_t height)
{
    Difference difference;
    if (half.size() != size_t(width / 2) * (height / 2) || frame.size() != size_t(width) * height)
        return difference;
    uint64_t sum = 0;
    difference.largest = 0;
    for (uint32_t y = 0; y < height / 2; ++y)
        for (uint32_t x = 0; x < width / 2; ++x)
        {
            const auto at = [&](uint32_t dx, uint32_t dy) { return int(uint8_t(frame[(2 * y + dy) * width + 2 * x + dx])); };
            const double mean = (at(0, 0) + at(1, 0) + at(0, 1) + at(1, 1)) / 4.0;
            const int d = int(std::lround(std::fabs(half[y * (width / 2) + x] - mean)));
            sum += uint64_t(d);
            difference.largest = std::max(difference.largest, d);
        }
    difference.mean = double(sum) / double(half.size());
    return difference;
}

// Two Mono8 cameras through the node's own pipeline.
class RecordedExportEndToEnd : public RecordedExportEndToEndFixture
{
protected:
    static constexpr uint32_t kWidth = 400;
    static constexpr uint32_t kHeight = 320;

    std::vector<std::string> CameraFormats() const override
    {
        return {"400, 320, 8, Mono", "400, 320, 8, Mono"};
    }
};

TEST_F(RecordedExportEndToEnd, PngTiffJpegAndMp4HoldTheRecordedFrames)
{
    ASSERT_TRUE(mp4test::ToolAvailable("ffprobe")) << "ffprobe judges the video files; scripts/deps.sh installs it";
    RunExport({"png", "scale=0.5"});
    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
    {
        SCOPED_TRACE("camera " + std::to_string(camera));
        const RecordedScene scene = SceneOf(camera);
        const std::vector<RecordedFrame> frames = scene.Frames(camera);
        ASSERT_GE(frames.size(), 8u);
        EXPECT_EQ(FileNames(Frames(camera)), RecordedNames(camera, "png"));
        for (const RecordedFrame& frame : {frames.front(), frames[frames.size() / 2], frames.back()})
        {
            const fs::path file = Frames(camera) / SequenceNames({frame.number}, frames.size(), "png")[0];
            Image image;
            ASSERT_TRUE(ReadPng(file, &image)) << file;
            EXPECT_EQ(image.width, kWidth / 2);
            EXPECT_EQ(image.height, kHeight / 2);
            EXPECT_EQ(image.samples, 1u);
            EXPECT_EQ(image.bits, 8u);
            const Difference difference = HalfSizeDifference(image.pixels, scene.RawFrame(camera, frame), kWidth, kHeight);
            EXPECT_LT(difference.mean, 1.0) << file;
            EXPECT_LE(difference.largest, 2) << file;
        }
    }

    RunExport({"tif", "bits=16"});
    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
    {
        SCOPED_TRACE("camera " + std::to_string(camera));
        const RecordedScene scene = SceneOf(camera);
        const std::vector<RecordedFrame> frames = scene.Frames(camera);
        const std::vector<std::string> names = FileNames(Frames(camera));
        const std::vector<std::string> tiffs = RecordedNames(camera, "tif");
        EXPECT_TRUE(std::includes(names.begin(), names.end(), tiffs.begin(), tiffs.end()));
        for (const RecordedFrame& frame : frames)
        {
            const fs::path file = Frames(camera) / SequenceNames({frame.number}, frames.size(), "tif")[0];
            Image image;
            ASSERT_TRUE(ReadTiff(file, &image)) << file;
            ASSERT_EQ(image.width, kWidth);
            ASSERT_EQ(image.height, kHeight);
            ASSERT_EQ(image.samples, 1u);
            // 16 bits asked of an 8-bit recording: written 8-bit, the recorded samples unchanged.
            ASSERT_EQ(image.bits, 8u);
            const std::string recorded = scene.RawFrame(camera, frame);
            EXPECT_TRUE(std::string(image.pixels.begin(), image.pixels.end()) == recorded) << file;
        }
    }

    RunExport({"jpg", "compression=jpg", "level=medium"});
    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
    {
        SCOPED_TRACE("camera " + std::to_string(camera));
        const std::vector<std::string> names = FileNames(Frames(camera));
        const std::vector<std::string> jpegs = RecordedNames(camera, "jpg");
        EXPECT_TRUE(std::includes(names.begin(), names.end(), jpegs.begin(), jpegs.end()));
        for (const std::string& name : {jpegs.front(), jpegs.back()})
        {
            const std::string probe = encodertest::ProbeVideo(Frames(camera) / name);
            EXPECT_TRUE(Has(probe, encodertest::Shape("mjpeg", kWidth, kHeight))) << name << ": " << probe;
        }
    }

    const struct
    {
        const char* compression;
        const char* codec;
    } videos[] = {{"jpg", "mjpeg"}, {"h264", "h264"}};
    for (const auto& video : videos)
    {
        SCOPED_TRACE(video.compression);
        RunExport({"mp4", std::string("compression=") + video.compression, "level=medium"});
        for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
        {
            const fs::path file = Scene() / (DeviceName(camera) + ".mp4");
            const std::string probe = encodertest::ProbeVideo(file);
            EXPECT_TRUE(Has(probe, encodertest::Shape(video.codec, kWidth, kHeight))) << file << ": " << probe;
            EXPECT_TRUE(Has(probe, "nb_read_frames=" + std::to_string(SceneOf(camera).Frames(camera).size())))
                << file << ": " << probe;
        }
    }
    EXPECT_TRUE(NodeIdle());
}

// Frames whose PNG files need more than one write buffer, so that a failed write reaches libpng.
class RecordedLargeExportEndToEnd : public RecordedExportEndToEndFixture
{
protected:
    std::vector<std::string> CameraFormats() const override
    {
        return {"1024, 768, 8, Mono", "1024, 768, 8, Mono"};
    }
};

// A PNG file that cannot be written (its name leads to a full device): libpng reports the write error
// through its error callback, that camera's export fails with the message, the other camera's files
// are whole PNG files and the nodes are back in IDLE.
TEST_F(RecordedLargeExportEndToEnd, PngWriteErrorFailsThatCameraCleanly)
{
    const std::string first = RecordedNames(1, "png").front();
    fs::create_directories(Frames(1));
    fs::create_symlink("/dev/full", Frames(1) / first);
    int code = -1;
    const std::string out = Acqctl({"export", "recording", Id(), m_Root.string(), "0", std::to_string(m_ullLastUs), "1-2",
                                    "png"},
                                   &code);
    EXPECT_NE(code, 0) << out;
    EXPECT_TRUE(Has(out, "error from node 1: PNGLib: Write Error")) << out;
    EXPECT_TRUE(NodeLogShows(1, "PNGLib: Write Error"));
    EXPECT_TRUE(Has(out, "Camera 1: Error writing output file")) << out;
    // The failure may stop the other node's export before its end; what it wrote is whole.
    for (const std::string& name : FileNames(Frames(2)))
    {
        Image image;
        EXPECT_TRUE(ReadPng(Frames(2) / name, &image)) << name;
    }
    EXPECT_TRUE(NodeIdle());
}

// A Mono8 and a BayerRG8 camera, exported through the outside encoder and through the node's own
// pipeline.
class RecordedEncoderExportEndToEnd : public RecordedExportEndToEndFixture
{
protected:
    static constexpr uint32_t kWidth = 400;
    static constexpr uint32_t kHeight = 320;

    void SetUp() override
    {
        RecordedExportEndToEndFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(encodertest::RealEncoderInstalled());
    }

    std::vector<std::string> CameraFormats() const override
    {
        return {"400, 320, 8, Mono", "400, 320, 8, BayerRG"};
    }

    // The encoder's port is 5560 + the job's slot on every node, so two nodes of one machine must not
    // run encoders at once: each camera (one per node) is exported on its own.
    void RunEachCamerasExport(const std::vector<std::string>& options)
    {
        for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
            RunExport(options, std::to_string(camera), {camera});
    }
};

TEST_F(RecordedEncoderExportEndToEnd, EncoderAndOwnPipelineFilesReadBackByFfprobe)
{
    RunEachCamerasExport({"y4m"});
    ExpectVideoFiles("y4m", "rawvideo", kWidth, kHeight);
    const struct
    {
        uint32_t camera;
        const char* colourSpace;
    } y4ms[] = {{1, " Cmono"}, {2, " C420"}};
    for (const auto& y4m : y4ms)
    {
        const std::string header = acqtest::ReadFile(Scene() / (DeviceName(y4m.camera) + ".y4m")).substr(0, 64);
        EXPECT_EQ(header.rfind("YUV4MPEG2 W400 H320 ", 0), 0u) << header;
        EXPECT_TRUE(Has(header.substr(0, header.find('\n')), y4m.colourSpace)) << header;
    }
    EXPECT_EQ(NodeChildren(), "");

    RunEachCamerasExport({"png", "scale=0.3"});
    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
    {
        SCOPED_TRACE("camera " + std::to_string(camera));
        const std::vector<std::string> names = RecordedNames(camera, "png");
        EXPECT_EQ(FileNames(Frames(camera)), names);
        const std::string probe = encodertest::ProbeVideo(Frames(camera) / names.back());
        EXPECT_TRUE(Has(probe, encodertest::Shape("png", 120, 96))) << probe;
    }
    EXPECT_EQ(NodeChildren(), "");

    // MJPEG at 0.3 is the encoder's; H.264 at 0.3 and both at scale 1 the stream plugin's.
    RunEachCamerasExport({"mp4", "compression=jpg", "scale=0.3", "level=medium"});
    ExpectVideoFiles("mp4", "mjpeg", 120, 96);
    RunExport({"mp4", "compression=h264", "scale=0.3"});
    ExpectVideoFiles("mp4", "h264", 120, 96);
    RunExport({"mp4", "compression=jpg", "level=medium"});
    ExpectVideoFiles("mp4", "mjpeg", kWidth, kHeight);
    RunExport({"mp4", "compression=h264"});
    ExpectVideoFiles("mp4", "h264", kWidth, kHeight);

    for (uint32_t node = 1; node <= m_uiNodes; ++node)
        EXPECT_FALSE(Has(NodeLog(node), "FFMPEG")) << Tail(NodeLog(node), 60);
    EXPECT_TRUE(NodeIdle());
    EXPECT_EQ(NodeChildren(), "");
}

}  // namespace
