// The colours of YUV recordings on every route that compresses them, end to end: emulated cameras, one
// per node, film colour bars over a grey ramp (levels over the whole of each range; no overlays, so
// every frame is the same picture) and record through acqctl; the node's own PNG export of the raw
// recording is the reference, itself judged against the bars and against ffmpeg's conversion of the
// recorded bytes. JPEG files, MJPEG and H.264 MP4 files, preview and playback JPEG pictures (of raw and
// of compressed recordings) and the cameras' own MJPEG, H.264 and H.265 recordings are decoded by
// ffmpeg and compared with it by PSNR over the bars' insides and the ramp: at the wrong range or
// saturation they stand at about 25 dB. YUV cameras and an RGB camera (the GenTL producer stand-in's)
// record H.264 and H.265 and play them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "EncoderToolsSupport.h"
#include "Export/ExportTestSupport.h"
#include "ExportEndToEndSupport.h"
#include "ExportJudge.h"
#include "Node/Globals.h"
#include "Node/Streamer/PerformanceTable.h"
#include "PixelFormat.h"
#include "StandInCameras.h"
#include "TestPicture.h"

namespace
{

using namespace exporte2e;
using exportjudge::Pictures;

constexpr uint32_t kSide = 256;  // the emulator's smallest frame
// Compressed pictures of the bars against the PNG file; at the wrong range or saturation about 26 dB.
constexpr double kMinimumPsnr = 35.0;
// The RGB camera's played JPEG pictures against ffmpeg's pictures of its recording, by 8 x 8 block
// means: about 47 dB; at the wrong range 42.
constexpr double kMinimumLevelsPsnr = 45.0;

// The played or previewed files of a directory by camera and frame number (acqctl's names: the
// camera after the type, the zero-padded frame number last).
std::map<uint32_t, std::map<uint64_t, fs::path>> SavedFiles(const fs::path& directory)
{
    std::map<uint32_t, std::map<uint64_t, fs::path>> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error))
    {
        unsigned type = 0, camera = 0;
        unsigned long long request = 0, frame = 0;
        const std::string name = entry.path().stem().string();
        if (std::sscanf(name.c_str(), "%u-%u-%llu-%llu", &type, &camera, &request, &frame) == 4)
            files[camera][frame] = entry.path();
    }
    return files;
}

// The mean of each 8 x 8 block of an RGBA picture, red, green and blue: its levels without the detail a
// codec loses (the GenTL stand-in's pattern changes in every pixel).
std::vector<uint8_t> BlockMeans(const std::string& rgba, uint32_t width, uint32_t height)
{
    std::vector<uint8_t> means;
    for (uint32_t by = 0; by + 8 <= height; by += 8)
        for (uint32_t bx = 0; bx + 8 <= width; bx += 8)
            for (uint32_t c = 0; c < 3; ++c)
            {
                unsigned sum = 0;
                for (uint32_t y = by; y < by + 8; ++y)
                    for (uint32_t x = bx; x < bx + 8; ++x)
                        sum += uint8_t(rgba[(size_t(y) * width + x) * 4 + c]);
                means.push_back(static_cast<uint8_t>((sum + 32) / 64));
            }
    return means;
}

// ffprobe's colour range and matrix of the first video stream ("tv|smpte170m").
std::string ColourOf(const fs::path& file)
{
    const mp4test::ToolRun run =
        mp4test::RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=color_range,color_space", "-of", "compact=p=0:nk=1", "file:" + file.string()});
    const std::vector<std::string> lines = mp4test::Lines(run.out);
    return lines.empty() ? "failed: " + run.err : lines.front();
}

class ColourEndToEnd : public RecordedExportEndToEndFixture
{
protected:
    void SetUp() override
    {
        RecordedExportEndToEndFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(encodertest::RealEncoderInstalled());
    }

    fs::path EmulatorImage() override
    {
        const fs::path image = NewDirectory("images") / "Bars.bmp";
        acqtest::WriteFile(image, acqtest::BitmapOf(m_Bars, kSide, kSide));
        return image;
    }
    bool EmulatorOverlays() const override { return false; }

    // Each emulated camera's reference: the PNG file of the first frame of the raw recording, which shows
    // the bars, and shows what ffmpeg makes of the recorded bytes where it reads their layout (8 bits).
    void ReadReferences(const std::vector<uint32_t>& cameras)
    {
        RunExport({"png"});
        for (const uint32_t camera : cameras)
        {
            SCOPED_TRACE("camera " + std::to_string(camera));
            const std::vector<std::string> names = FileNames(Frames(camera));
            ASSERT_FALSE(names.empty());
            exporttest::Image png;
            ASSERT_TRUE(exporttest::ReadPng(Frames(camera) / names.front(), &png));
            ASSERT_EQ(png.width, kSide);
            ASSERT_EQ(png.height, kSide);
            ASSERT_EQ(png.samples, 4u);
            m_References[camera] = png.pixels;
            EXPECT_GT(acqtest::BarsPsnr(png.pixels.data(), 4, m_Bars.data(), 3, kSide, kSide), 40.0)
                << "the PNG shows the bars";

            RecordedCamera recorded;
            ASSERT_TRUE(ReadRecordedCamera(SceneOf(camera).Directory(), camera, &recorded));
            const uint32_t pixelFormat = recorded.format.PixelFormat;
            const char* ffmpegFormat = pixelFormat == PIXEL_FORMAT_YUV420P   ? "yuv420p"
                                       : pixelFormat == PIXEL_FORMAT_YUV444P ? "yuv444p"
                                       : pixelFormat == PIXEL_FORMAT_YUV422  ? "yuyv422"
                                                                             : nullptr;
            if (recorded.format.Bits != 8 || !ffmpegFormat)
                continue;
            const std::vector<RecordedFrame> frames = SceneOf(camera).Frames(camera);
            ASSERT_FALSE(frames.empty());
            const Pictures converted = exportjudge::Convert(
                Pictures{ffmpegFormat, kSide, kSide, {SceneOf(camera).RawFrame(camera, frames.front())}},
                NewDirectory("convert-" + std::to_string(camera)) / "frame.raw", "rgba", kSide, kSide);
            ASSERT_EQ(converted.frames.size(), 1u);
            EXPECT_GT(acqtest::BarsPsnr(png.pixels.data(), 4,
                                        reinterpret_cast<const uint8_t*>(converted.frames[0].data()), 4, kSide, kSide),
                      40.0)
                << "the PNG shows ffmpeg's conversion of the recorded bytes";
        }
    }

    static std::string JoinedCameras(const std::vector<uint32_t>& cameras)
    {
        std::string list;
        for (const uint32_t camera : cameras)
            list += (list.empty() ? "" : ",") + std::to_string(camera);
        return list;
    }

    // Every picture shows the camera's reference (RGBA pictures of kSide x kSide).
    void ExpectReference(uint32_t camera, const Pictures& pictures, const std::string& route)
    {
        SCOPED_TRACE(route + ", camera " + std::to_string(camera));
        ASSERT_FALSE(pictures.frames.empty());
        const std::vector<uint8_t>& reference = m_References.at(camera);
        for (size_t k = 0; k < pictures.frames.size(); ++k)
        {
            ASSERT_EQ(pictures.frames[k].size(), reference.size()) << "picture " << k;
            EXPECT_GT(acqtest::BarsPsnr(reinterpret_cast<const uint8_t*>(pictures.frames[k].data()), 4,
                                        reference.data(), 4, kSide, kSide),
                      kMinimumPsnr)
                << "picture " << k;
        }
    }

    // ffmpeg's RGBA pictures of JPEG files.
    Pictures DecodedJpegs(const std::vector<fs::path>& files, const std::string& scratch, uint32_t width = kSide,
                          uint32_t height = kSide)
    {
        Pictures pictures{"rgba", width, height, {}};
        for (const Pictures& one : exportjudge::DecodeFiles(files, NewDirectory(scratch), "rgba", width, height))
            pictures.frames.insert(pictures.frames.end(), one.frames.begin(), one.frames.end());
        EXPECT_EQ(pictures.frames.size(), files.size());
        return pictures;
    }

    // acqctl playback of the whole scene of each camera, every frame, saved to a new directory: JPEG
    // pictures or the plugin's uncompressed ones.
    std::map<uint32_t, std::map<uint64_t, fs::path>> Play(const std::string& scene,
                                                          const std::vector<uint32_t>& cameras, bool jpeg,
                                                          const std::string& directory)
    {
        int code = -1;
        std::string out = Acqctl({"playback-start", "recording", scene}, &code);
        EXPECT_EQ(code, 0) << out;
        const fs::path saved = NewDirectory(directory);
        std::vector<std::string> arguments{"playback", "--save", saved.string()};
        if (jpeg)
            arguments.push_back("--jpeg");
        for (const uint32_t camera : cameras)
            arguments.push_back(std::to_string(camera) + ",0,-,0");
        out = Acqctl(arguments, &code);
        EXPECT_EQ(code, 0) << out;
        out = Acqctl({"playback-stop"}, &code);
        EXPECT_EQ(code, 0) << out;
        return SavedFiles(saved);
    }

    std::vector<uint8_t> m_Bars = acqtest::ColourBars(kSide, kSide);
    std::map<uint32_t, std::vector<uint8_t>> m_References;
};

// Cameras of every YUV layout the emulator records, at 12 bits (4:2:0 and 4:2:2 planar) and 8 bits
// (4:4:4 planar, packed 4:2:2), recorded raw: every route that compresses their pictures.
class YuvRecordingColourEndToEnd : public ColourEndToEnd
{
protected:
    std::vector<std::string> CameraFormats() const override
    {
        return {"256, 256, 12, YUV420P", "256, 256, 12, YUV422P", "256, 256, 8, YUV444P", "256, 256, 8, YUV422"};
    }

    // The nodes find the stream plugin's benchmark of a fast machine instead of measuring their own. A
    // preview or playback picture is made smaller when the node's benchmark says that the full size
    // cannot keep up with the camera, and a node that measures on a busy machine (ThreadSanitizer, two
    // cores) sends pictures of 16 x 16 pixels, which no longer show the bars. Those choices are the
    // preview's and playback's own tests' matter; these pictures are judged for their colours, at full
    // size. (The preview still halves its size after a second of frames slower than the camera: its
    // few pictures come well before that, and half or a quarter of the size still shows the bars.)
    void BeforeNodeStarts(uint32_t node) override
    {
        if (node != 1)
            return;  // one configuration directory for every node
        PerformanceTable table;
        ASSERT_TRUE(table.Valid());
        constexpr uint64_t kPixelsPerSecond = 1ull << 40;
        for (uint32_t subTable = 0; subTable < PerformanceTable::SubTables; ++subTable)
            for (uint32_t cell = 0; cell < PerformanceTable::EntriesPerSubTable; ++cell)
                table.Set(subTable, cell, kPixelsPerSecond);
        uint8_t identifier[PerformanceTable::MachineIdentifierBytes];
        ReadMachineIdentifier(identifier);
        // The node counts the processors of the mask it takes from the test.
        ASSERT_TRUE(table.Save((ConfigDir() / "CameraStreamPerf.bin").string(), GetNodeVersion(), identifier,
                               OS_GetCPUCount()));
    }
};

TEST_F(YuvRecordingColourEndToEnd, EveryCompressedPictureShowsTheRecordedColours)
{
    const std::vector<uint32_t> cameras{1, 2, 3, 4};
    ReadReferences(cameras);
    ASSERT_FALSE(HasFatalFailure());

    // JPEG files (4:2:0) and MJPEG and H.264 MP4 files (4:4:4, and High) of the node's own pipeline.
    RunExport({"jpg", "compression=jpg", "level=medium"});
    for (const uint32_t camera : cameras)
    {
        std::vector<fs::path> files;
        for (const std::string& name : RecordedNames(camera, "jpg"))
            files.push_back(Frames(camera) / name);
        ExpectReference(camera, DecodedJpegs(files, "decoded-jpg-" + std::to_string(camera)), "JPEG files");
    }
    const struct
    {
        const char* compression;
        const char* codec;
    } videos[] = {{"jpg", "mjpeg"}, {"h264", "h264"}};
    for (const auto& video : videos)
    {
        RunExport({"mp4", std::string("compression=") + video.compression, "level=high"});
        for (const uint32_t camera : cameras)
        {
            const fs::path file = Scene() / (DeviceName(camera) + ".mp4");
            const std::string probe = encodertest::ProbeVideo(file);
            EXPECT_TRUE(Has(probe, encodertest::Shape(video.codec, kSide, kSide))) << probe;
            // The plugin's own encoders made them (the outside encoder's muxer names itself).
            EXPECT_EQ(encodertest::EncoderTag(file), "") << file;
            if (video.codec == std::string("h264"))
            {
                EXPECT_EQ(ColourOf(file), "tv|smpte170m") << file;
            }
            ExpectReference(camera, exportjudge::DecodeFile(file, "rgba", kSide, kSide),
                            std::string(video.codec) + " MP4");
        }
    }

    // The preview's JPEG pictures, as the client receives them (4:2:0).
    int code = -1;
    std::string out = Acqctl({"preview-start"}, &code);
    ASSERT_EQ(code, 0) << out;
    for (const uint32_t camera : cameras)
    {
        const fs::path saved = NewDirectory("preview-" + std::to_string(camera));
        const std::string number = std::to_string(camera);
        out = Acqctl({"stream-start", number, "camera", number, "1", "full", "jpeg", "3", saved.string()}, &code);
        EXPECT_EQ(code, 0) << out;
        out = Acqctl({"stream-stop", "camera", number}, &code);
        EXPECT_EQ(code, 0) << out;
        std::vector<fs::path> files;
        for (const std::string& name : FileNames(saved))
            files.push_back(saved / name);
        EXPECT_EQ(files.size(), 3u);
        ExpectReference(camera, DecodedJpegs(files, "decoded-preview-" + number), "preview");
    }
    out = Acqctl({"preview-stop"}, &code);
    EXPECT_EQ(code, 0) << out;

    // Playback's JPEG pictures of the raw recording: every frame.
    const auto played = Play(Id(), cameras, true, "played");
    for (const uint32_t camera : cameras)
    {
        std::vector<fs::path> files;
        for (const auto& [frame, file] : played.count(camera) ? played.at(camera) : std::map<uint64_t, fs::path>{})
            files.push_back(file);
        EXPECT_EQ(files.size(), SceneOf(camera).Frames(camera).size()) << "camera " << camera;
        ExpectReference(camera, DecodedJpegs(files, "decoded-played-" + std::to_string(camera)), "playback");
    }
    EXPECT_TRUE(NodeIdle());
}

// A YUV420P and a packed YUV 4:2:2 camera of the emulator and an RGB8 camera of the GenTL producer
// stand-in record MJPEG, H.264 and H.265, and play the recordings back.
class CompressedRecordingColourEndToEnd : public ColourEndToEnd
{
protected:
    static constexpr uint32_t kRgb = 3;

    void SetUp() override
    {
        m_standIns.Add(kRgb, "RGB8=0x02180014");
        ColourEndToEnd::SetUp();
    }
    std::vector<std::string> CameraFormats() const override
    {
        return {"256, 256, 8, YUV420P", "256, 256, 8, YUV422", ""};
    }
    std::string CaptureSection(uint32_t node) const override
    {
        return m_standIns.Has(node) ? StandInCameras::CaptureSection() : ColourEndToEnd::CaptureSection(node);
    }
    void BeforeNodeStarts(uint32_t node) override { m_standIns.BeforeNodeStarts(node); }

    StandInCameras m_standIns;
};

TEST_F(CompressedRecordingColourEndToEnd, YuvAndRgbCamerasRecordEveryCodecAndPlayItBackInTheirColours)
{
    const std::vector<uint32_t> emulated{1, 2}, cameras{1, 2, kRgb};
    ReadReferences(emulated);
    ASSERT_FALSE(HasFatalFailure());

    const struct
    {
        const char* compression;
        const char* codec;
    } recordings[] = {{"jpeg", "mjpeg"}, {"h264", "h264"}, {"h265", "hevc"}};
    for (const auto& recording : recordings)
    {
        SCOPED_TRACE(recording.compression);
        std::string failure;
        const std::string scene = RecordWithAcqctl(
            RecordedCameras(), 20, {"--compression", recording.compression, "--container", "mp4", "--level", "high"},
            m_uiNodes, &failure);
        ASSERT_FALSE(scene.empty()) << failure;
        std::map<uint32_t, Pictures> decoded;  // ffmpeg's pictures of each camera's MP4 file, RGBA
        for (const uint32_t camera : cameras)
        {
            SCOPED_TRACE("camera " + std::to_string(camera));
            const RecordedScene recorded(m_Disks[camera - 1] / scene);
            const fs::path file = recorded.DataFile(camera);
            const std::vector<RecordedFrame> frames = recorded.Frames(camera);
            const uint32_t width = camera == kRgb ? 400 : kSide, height = camera == kRgb ? 320 : kSide;
            const std::string probe = encodertest::ProbeVideo(file);
            EXPECT_TRUE(Has(probe, encodertest::Shape(recording.codec, width, height))) << probe;
            EXPECT_TRUE(Has(probe, "nb_read_frames=" + std::to_string(frames.size()))) << probe;
            if (recording.codec != std::string("mjpeg"))
            {
                EXPECT_EQ(ColourOf(file), "tv|smpte170m") << file;
            }
            EXPECT_TRUE(exportjudge::DecodesSilently(file));
            decoded[camera] = exportjudge::DecodeFile(file, "rgba", width, height);
            EXPECT_EQ(decoded[camera].frames.size(), frames.size());
            if (camera != kRgb)
                ExpectReference(camera, decoded[camera], std::string("recorded ") + recording.codec);
        }

        // Played as JPEG: the emulated cameras show their reference, the RGB camera's pictures the levels
        // of its recorded frames as ffmpeg decodes them.
        const auto played = Play(scene, cameras, true, std::string("played-") + recording.compression);
        for (const uint32_t camera : cameras)
        {
            SCOPED_TRACE("played, camera " + std::to_string(camera));
            ASSERT_TRUE(played.count(camera));
            std::vector<fs::path> files;
            for (const auto& [frame, file] : played.at(camera))
                files.push_back(file);
            EXPECT_EQ(files.size(), decoded[camera].frames.size());
            if (camera != kRgb)
            {
                ExpectReference(camera, DecodedJpegs(files, std::string("decoded-") + recording.compression),
                                "playback");
                continue;
            }
            const Pictures pictures =
                DecodedJpegs(files, std::string("decoded-rgb-") + recording.compression, 400, 320);
            size_t k = 0;
            for (const auto& [frame, file] : played.at(camera))
            {
                ASSERT_LT(frame, decoded[camera].frames.size());
                ASSERT_LT(k, pictures.frames.size());
                const std::vector<uint8_t> shown = BlockMeans(pictures.frames[k++], 400, 320);
                const std::vector<uint8_t> recorded = BlockMeans(decoded[camera].frames[frame], 400, 320);
                EXPECT_GT(acqtest::Psnr(shown.data(), recorded.data(), shown.size()), kMinimumLevelsPsnr)
                    << "frame " << frame;
            }
        }
        if (recording.codec == std::string("mjpeg"))
            continue;
        // Played as the plugin's pictures: the decoded YUV420P planes, as ffmpeg decodes them.
        const auto pictures = Play(scene, cameras, false, std::string("pictures-") + recording.compression);
        for (const uint32_t camera : cameras)
        {
            SCOPED_TRACE("pictures, camera " + std::to_string(camera));
            const uint32_t width = camera == kRgb ? 400 : kSide, height = camera == kRgb ? 320 : kSide;
            const Pictures planes = exportjudge::DecodeFile(RecordedScene(m_Disks[camera - 1] / scene).DataFile(camera),
                                                            "yuv420p", width, height);
            ASSERT_TRUE(pictures.count(camera));
            EXPECT_EQ(pictures.at(camera).size(), planes.frames.size());
            for (const auto& [frame, file] : pictures.at(camera))
            {
                ASSERT_LT(frame, planes.frames.size());
                EXPECT_TRUE(acqtest::ReadFile(file) == planes.frames[frame]) << "frame " << frame;
            }
        }
    }
    EXPECT_TRUE(NodeIdle());
}

}  // namespace
