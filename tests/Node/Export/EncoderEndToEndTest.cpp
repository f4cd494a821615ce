// Export end to end through the outside encoder: AcqHub and AcqNode in a private network namespace,
// driven by the real acqctl; the node starts the system's FFmpeg (linked beside it by the build).
// Camera 1 recorded Mono8, camera 2 BayerRG8, cameras 3 and 4 NV12 and NV21 (no camera here records
// them: the emulator makes no semi-planar frames and the camera plugins decode no semi-planar pixel
// format, so the recording is written by the test), 160 x 120, one second at 100 frames per second. Y4M
// files, PNG sequences at scale 0.3 and H.264 MP4 files at scale 2 (the stream plugin only reduces)
// come from the encoder; MP4 files of JPEG and H.264 at scale 1, and of H.264 at scale 0.3 (which the
// stream plugin makes), from the node's own pipeline. ffprobe reads every file; the semi-planar
// cameras' Y4M and encoder MP4 files are judged picture by picture against ffmpeg's own conversion of
// their frames (whose chroma pairs differ, so that a swapped order shows).
#include <gtest/gtest.h>

#include <algorithm>

#include "EncoderToolsSupport.h"
#include "Export/ExportTestSupport.h"
#include "ExportEndToEndSupport.h"
#include "ExportJudge.h"
#include "PixelFormat.h"

namespace
{

using namespace exporte2e;

constexpr uint32_t kWidth = 160;
constexpr uint32_t kHeight = 120;

class EncoderExportEndToEnd : public ExportEndToEndFixture
{
protected:
    void SetUp() override
    {
        ExportEndToEndFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(encodertest::RealEncoderInstalled());
    }

    std::vector<DeviceDriver::Settings> RecordedCameras() const override
    {
        DeviceDriver::Settings mono;
        mono.width = kWidth;
        mono.height = kHeight;
        mono.paddedSize = kWidth * kHeight;
        DeviceDriver::Settings bayer = mono;
        bayer.pixelFormat = PIXEL_FORMAT_BAYER_RG;
        DeviceDriver::Settings nv12 = mono;
        nv12.pixelFormat = PIXEL_FORMAT_NV12;
        nv12.pixelSize = 12;
        nv12.paddedSize = kWidth * kHeight * 3 / 2;
        DeviceDriver::Settings nv21 = nv12;
        nv21.pixelFormat = PIXEL_FORMAT_NV21;
        return {mono, bayer, nv12, nv21};
    }

    // The semi-planar camera's frames as the encoder was told they are (ffmpeg's pixel format).
    static exportjudge::Pictures SemiPlanarFrames(const char* pixelFormat)
    {
        exportjudge::Pictures frames{pixelFormat, kWidth, kHeight, {}};
        for (uint64_t f = 0; f < kFrames; ++f)
        {
            const std::vector<uint8_t> frame = exporttest::PatternFrame(f, kWidth * kHeight * 3 / 2);
            frames.frames.emplace_back(frame.begin(), frame.end());
        }
        return frames;
    }

    static constexpr struct
    {
        uint32_t camera;
        const char* pixelFormat;
    } kSemiPlanar[] = {{3, "nv12"}, {4, "nv21"}};
};

TEST_F(EncoderExportEndToEnd, EveryEncoderContainerAndTheOwnPipelineReadBackByFfprobe)
{
    RunExport({"y4m"});
    ExpectVideoFiles("y4m", "rawvideo", kWidth, kHeight);
    EXPECT_EQ(acqtest::ReadFile(Scene() / "Cam1.y4m").rfind("YUV4MPEG2 W160 H120 F100:1 ", 0), 0u);
    EXPECT_TRUE(Has(acqtest::ReadFile(Scene() / "Cam1.y4m").substr(0, 64), " Cmono"));
    EXPECT_TRUE(Has(acqtest::ReadFile(Scene() / "Cam2.y4m").substr(0, 64), " C420"));
    // Each semi-planar camera's Y4M file: ffmpeg's conversion of each recorded frame.
    for (const auto& semiPlanar : kSemiPlanar)
    {
        SCOPED_TRACE(semiPlanar.pixelFormat);
        EXPECT_TRUE(exportjudge::ShowTheirFrames(
            exportjudge::DecodeFile(Scene() / ("Cam" + std::to_string(semiPlanar.camera) + ".y4m"), "yuv420p", kWidth,
                                    kHeight),
            exportjudge::Convert(SemiPlanarFrames(semiPlanar.pixelFormat), NewDirectory("convert") / "frames.raw",
                                 "yuv420p", kWidth, kHeight),
            99.0));
    }
    EXPECT_EQ(NodeChildren(), "");

    RunExport({"png", "scale=0.3"});
    for (uint32_t camera = 1; camera <= 4; ++camera)
    {
        SCOPED_TRACE(camera);
        EXPECT_EQ(FileNames(Frames(camera)), ExpectedNames("png"));
        const std::string probe = encodertest::ProbeVideo(Frames(camera) / "099.png");
        EXPECT_TRUE(Has(probe, encodertest::Shape("png", 48, 36))) << probe;
    }

    RunExport({"mp4", "compression=h264", "scale=2", "level=high"});
    ExpectVideoFiles("mp4", "h264", 320, 240);
    EXPECT_EQ(NodeChildren(), "");
    // The semi-planar cameras' pictures are their frames as ffmpeg converts and scales them. Neighbouring
    // frames differ by 1 in an eighth of their samples, less than H.264 keeps: each is judged by its PSNR
    // alone.
    for (const auto& semiPlanar : kSemiPlanar)
    {
        SCOPED_TRACE(semiPlanar.pixelFormat);
        const exportjudge::Pictures pictures = exportjudge::DecodeFile(
            Scene() / ("Cam" + std::to_string(semiPlanar.camera) + ".mp4"), "yuv420p", 320, 240);
        const exportjudge::Pictures references = exportjudge::Convert(
            SemiPlanarFrames(semiPlanar.pixelFormat), NewDirectory("convert-mp4") / "frames.raw", "yuv420p", 320, 240);
        ASSERT_EQ(pictures.frames.size(), references.frames.size());
        for (size_t k = 0; k < pictures.frames.size(); ++k)
            EXPECT_GE(acqtest::Psnr(reinterpret_cast<const uint8_t*>(pictures.frames[k].data()),
                                    reinterpret_cast<const uint8_t*>(references.frames[k].data()),
                                    std::min(pictures.frames[k].size(), references.frames[k].size())),
                      40.0)
                << "picture " << k;
    }

    // The node's own pipeline.
    RunExport({"mp4", "compression=h264", "scale=0.3"});
    ExpectVideoFiles("mp4", "h264", 48, 36);
    RunExport({"mp4", "compression=jpg", "level=medium"});
    ExpectVideoFiles("mp4", "mjpeg", kWidth, kHeight);
    RunExport({"mp4", "compression=h264"});
    ExpectVideoFiles("mp4", "h264", kWidth, kHeight);

    const std::string log = NodeLog(1);
    EXPECT_EQ(CountOf(log, "Exported Camera 1: 100 frames"), 6u) << Tail(log, 60);
    EXPECT_EQ(CountOf(log, "Exported Camera 2: 100 frames"), 6u) << Tail(log, 60);
    EXPECT_EQ(CountOf(log, "Exported Camera 3: 100 frames"), 6u) << Tail(log, 60);
    EXPECT_EQ(CountOf(log, "Exported Camera 4: 100 frames"), 6u) << Tail(log, 60);
    EXPECT_FALSE(Has(log, "FFMPEG")) << Tail(log, 60);
    EXPECT_TRUE(NodeIdle());
    EXPECT_EQ(NodeChildren(), "");
}

}  // namespace
