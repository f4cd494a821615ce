// Export end to end of recordings that AcqNode made: two nodes with one emulated camera each record
// through acqctl recording-start; acqctl exports the scene through the node's own pipeline and through
// the outside encoder. Every output is judged frame by frame: image files read by libpng and libtiff
// or decoded by ffmpeg, video files counted and timed by ffprobe and decoded by ffmpeg, each picture
// against the frame it must show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "BayerReference.h"
#include "Copied.h"
#include "EncoderToolsSupport.h"
#include "Export/ExportTestSupport.h"
#include "ExportEndToEndSupport.h"
#include "ExportJudge.h"
#include "StandInCameras.h"
#include "YuvReference.h"

namespace
{

using namespace exporte2e;
using exportjudge::Pictures;
using exporttest::Image;
using exporttest::ReadPng;
using exporttest::ReadTiff;

// Gray pictures at half their size, each pixel the mean of its 2 x 2 block (halves rounded up).
Pictures HalfSize(const Pictures& full)
{
    Pictures half{full.pixelFormat, full.width / 2, full.height / 2, {}};
    for (const std::string& frame : full.frames)
    {
        std::string pixels(size_t(half.width) * half.height, '\0');
        const auto at = [&](uint32_t x, uint32_t y) { return unsigned(uint8_t(frame[size_t(y) * full.width + x])); };
        for (uint32_t y = 0; y < half.height; ++y)
            for (uint32_t x = 0; x < half.width; ++x)
                pixels[size_t(y) * half.width + x] = char(
                    (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1) + 2) /
                    4);
        half.frames.push_back(pixels);
    }
    return half;
}

// A TIFF file's compression (tag 259) and every row of its picture, whatever its strips; false when
// libtiff cannot read it.
bool ReadTiffRows(const fs::path& path, uint16_t* compression, std::string* rows)
{
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return false;
    uint32_t height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, compression);
    const tmsize_t size = TIFFScanlineSize(tif);
    std::string row(size_t(size), '\0');
    rows->clear();
    bool read = height > 0 && size > 0;
    for (uint32_t y = 0; read && y < height; ++y)
    {
        read = TIFFReadScanline(tif, row.data(), y) == 1;
        rows->append(row);
    }
    TIFFClose(tif);
    return read;
}

// The recorded frames of a camera as the pictures they are (Mono8: gray), in frame-number order.
Pictures RecordedPictures(const RecordedScene& scene, uint32_t camera, uint32_t width, uint32_t height)
{
    Pictures pictures{"gray", width, height, {}};
    for (const RecordedFrame& frame : scene.Frames(camera))
        pictures.frames.push_back(scene.RawFrame(camera, frame));
    return pictures;
}

// An image sequence read by libpng, one picture per file (gray or RGBA, 8 bits).
Pictures PngPictures(const std::vector<fs::path>& files)
{
    Pictures pictures;
    for (const fs::path& file : files)
    {
        Image image;
        EXPECT_TRUE(ReadPng(file, &image)) << file;
        EXPECT_EQ(image.bits, 8u) << file;
        pictures.pixelFormat = image.samples == 4 ? "rgba" : image.samples == 1 ? "gray" : "?";
        pictures.width = image.width;
        pictures.height = image.height;
        pictures.frames.emplace_back(image.pixels.begin(), image.pixels.end());
    }
    return pictures;
}

// ffmpeg's pictures of an image sequence, one file after the other (`scratch`: a directory for them).
Pictures DecodedFiles(const std::vector<fs::path>& files, const fs::path& scratch, const std::string& pixelFormat,
                      uint32_t width, uint32_t height)
{
    Pictures pictures{pixelFormat, width, height, {}};
    const std::vector<Pictures> decoded = exportjudge::DecodeFiles(files, scratch, pixelFormat, width, height);
    for (size_t i = 0; i < decoded.size(); ++i)
    {
        EXPECT_EQ(decoded[i].frames.size(), 1u) << files[i];
        pictures.frames.insert(pictures.frames.end(), decoded[i].frames.begin(), decoded[i].frames.end());
    }
    return pictures;
}

// What both fixtures judge: the scenes of emulated cameras recording 20 frames, 2 s (two groups of
// pictures of the stream plugin's encoders), one camera per node.
class RecordedFramesExportEndToEnd : public RecordedExportEndToEndFixture
{
protected:
    static constexpr uint32_t kWidth = 400;
    static constexpr uint32_t kHeight = 320;

    size_t RecordedFrames() const override { return 20; }

    void SetUp() override
    {
        RecordedExportEndToEndFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(mp4test::ToolAvailable("ffprobe") && mp4test::ToolAvailable("ffmpeg"))
            << "ffmpeg and ffprobe judge the files; scripts/deps.sh installs them";
        for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
        {
            RecordedCamera recorded;
            ASSERT_TRUE(ReadRecordedCamera(SceneOf(camera).Directory(), camera, &recorded));
            m_TicksPerSecond.push_back(Copied(recorded.header.TicksPerSecond));
            const std::vector<RecordedFrame> frames = SceneOf(camera).Frames(camera);
            // More than one group of pictures, so that the encoders' B-frames are reordered across one.
            ASSERT_GE(frames.size(), 15u) << "camera " << camera;
            // Every camera records at 10 frames per second (the GenTL stand-in at its table's
            // ResultingFrameRate): short recordings keep the run short.
            const double interval = double(frames.back().timestamp - frames.front().timestamp) /
                                    double(frames.size() - 1) / double(recorded.header.TicksPerSecond);
            ASSERT_NEAR(interval, 0.1, 0.01) << "camera " << camera << ": seconds between frames";
            for (size_t i = 0; i < frames.size(); ++i)
                ASSERT_EQ(frames[i].number, i)
                    << "camera " << camera << ": the frames are numbered from 0 without gaps";
            // The emulator's overlays make every frame another picture: a frame shown in another's place
            // would show.
            for (size_t i = 1; i < frames.size(); ++i)
                ASSERT_NE(SceneOf(camera).RawFrame(camera, frames[i]), SceneOf(camera).RawFrame(camera, frames[i - 1]))
                    << "camera " << camera << ", frame " << i << " shows no overlay";
        }
    }

    std::vector<fs::path> SequenceFiles(uint32_t camera, const char* extension) const
    {
        std::vector<fs::path> files;
        for (const std::string& name : RecordedNames(camera, extension))
            files.push_back(Frames(camera) / name);
        return files;
    }

    fs::path VideoFile(uint32_t camera, const char* extension) const
    {
        return Scene() / (DeviceName(camera) + "." + extension);
    }

    // A video file of the camera: every recorded frame at its recorded time, decoded silently, each
    // picture (in ffmpeg's pixel format given) showing its frame of the references.
    void ExpectVideo(uint32_t camera, const char* extension, const char* codec, const Pictures& references,
                     double minimumPsnr)
    {
        const fs::path file = VideoFile(camera, extension);
        SCOPED_TRACE(file.string());
        const std::vector<RecordedFrame> frames = SceneOf(camera).Frames(camera);
        const std::string probe = encodertest::ProbeVideo(file);
        EXPECT_TRUE(Has(probe, encodertest::Shape(codec, references.width, references.height))) << probe;
        EXPECT_TRUE(Has(probe, "nb_read_frames=" + std::to_string(frames.size()))) << probe;
        EXPECT_TRUE(exportjudge::DecodesSilently(file));
        EXPECT_TRUE(exportjudge::ShowsAtRecordedTimes(file, frames, m_TicksPerSecond[camera - 1]));
        const Pictures pictures =
            exportjudge::DecodeFile(file, references.pixelFormat, references.width, references.height);
        EXPECT_TRUE(exportjudge::ShowTheirFrames(pictures, references, minimumPsnr));
    }

    std::vector<uint64_t> m_TicksPerSecond;
};

// Two Mono8 cameras through the node's own pipeline.
class RecordedExportEndToEnd : public RecordedFramesExportEndToEnd
{
protected:
    std::vector<std::string> CameraFormats() const override { return {"400, 320, 8, Mono", "400, 320, 8, Mono"}; }

    // The steps of the test of every output (defined with it); `recorded`: each camera's pictures.
    void ExpectLosslessFiles(const std::vector<Pictures>& recorded);
    void ExpectLossyOutputs(const std::vector<Pictures>& recorded);
    void ExpectRangeEndingBetweenFramesWhole();
    void ExpectFixedRateNearestFrames(const std::vector<Pictures>& recorded);
    void CutCameraOneShort();
    void ExpectExportToEachCamerasEnd(const std::vector<Pictures>& recorded);
};

void RecordedExportEndToEnd::ExpectLosslessFiles(const std::vector<Pictures>& recorded)
{
    // Lossless image files: the recorded frames byte for byte, named after their numbers.
    RunExport({"png"});
    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
    {
        SCOPED_TRACE("png, camera " + std::to_string(camera));
        EXPECT_EQ(FileNames(Frames(camera)), RecordedNames(camera, "png"));
        EXPECT_TRUE(
            exportjudge::ShowTheirFrames(PngPictures(SequenceFiles(camera, "png")), recorded[camera - 1], 99.0));
    }
    RunExport({"tif", "bits=16"});
    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
    {
        SCOPED_TRACE("tif, camera " + std::to_string(camera));
        const std::vector<RecordedFrame> frames = SceneOf(camera).Frames(camera);
        const std::vector<std::string> names = FileNames(Frames(camera));
        const std::vector<std::string> tiffs = RecordedNames(camera, "tif");
        EXPECT_TRUE(std::includes(names.begin(), names.end(), tiffs.begin(), tiffs.end()));
        for (const RecordedFrame& frame : frames)
        {
            const fs::path file = Frames(camera) / tiffs[frame.number];
            Image image;
            ASSERT_TRUE(ReadTiff(file, &image)) << file;
            ASSERT_EQ(image.width, kWidth);
            ASSERT_EQ(image.height, kHeight);
            ASSERT_EQ(image.samples, 1u);
            // 16 bits asked of an 8-bit recording: written 8-bit, the recorded samples unchanged.
            ASSERT_EQ(image.bits, 8u);
            EXPECT_TRUE(std::string(image.pixels.begin(), image.pixels.end()) ==
                        recorded[camera - 1].frames[frame.number])
                << file;
        }
    }
    // TIFF as asked, through the node's own writer and the outside encoder (scale 0.3): LZW files
    // (tag 259 = 5) show the pictures of the uncompressed ones (tag 259 = 1).
    for (const char* scale : {"scale=1", "scale=0.3"})
    {
        std::vector<std::vector<std::string>> plain(m_uiCameras);
        for (const char* compression : {"compression=none", "compression=lzw"})
        {
            RunExport({"tif", scale, compression});
            const bool lzw = std::string(compression) == "compression=lzw";
            for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
            {
                SCOPED_TRACE(std::string("tif ") + scale + " " + compression + ", camera " + std::to_string(camera));
                const std::vector<fs::path> files = SequenceFiles(camera, "tif");
                ASSERT_FALSE(files.empty());
                if (lzw)
                {
                    ASSERT_EQ(files.size(), plain[camera - 1].size());
                }
                for (size_t i = 0; i < files.size(); ++i)
                {
                    uint16_t tag = 0;
                    std::string rows;
                    ASSERT_TRUE(ReadTiffRows(files[i], &tag, &rows)) << files[i];
                    EXPECT_EQ(tag, lzw ? COMPRESSION_LZW : COMPRESSION_NONE) << files[i];
                    if (lzw)
                        EXPECT_TRUE(rows == plain[camera - 1][i]) << files[i];
                    else
                        plain[camera - 1].push_back(rows);
                }
            }
        }
    }
    // Half the size, by the plugin's box scaler (its rounding is its own).
    RunExport({"png", "scale=0.5"});
    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
    {
        SCOPED_TRACE("png at half size, camera " + std::to_string(camera));
        EXPECT_TRUE(exportjudge::ShowTheirFrames(PngPictures(SequenceFiles(camera, "png")),
                                                 HalfSize(recorded[camera - 1]), 50.0));
    }
}

void RecordedExportEndToEnd::ExpectLossyOutputs(const std::vector<Pictures>& recorded)
{
    // Lossy outputs, decoded by ffmpeg.
    RunExport({"jpg", "compression=jpg", "level=medium"});
    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
    {
        SCOPED_TRACE("jpg, camera " + std::to_string(camera));
        const std::vector<std::string> names = FileNames(Frames(camera));
        const std::vector<std::string> jpegs = RecordedNames(camera, "jpg");
        EXPECT_TRUE(std::includes(names.begin(), names.end(), jpegs.begin(), jpegs.end()));
        EXPECT_TRUE(
            Has(encodertest::ProbeVideo(Frames(camera) / jpegs.back()), encodertest::Shape("mjpeg", kWidth, kHeight)));
        const Pictures decoded =
            DecodedFiles(SequenceFiles(camera, "jpg"), NewDirectory("decoded-jpg-" + std::to_string(camera)), "gray",
                         kWidth, kHeight);
        EXPECT_TRUE(exportjudge::ShowTheirFrames(decoded, recorded[camera - 1], 42.0));
    }
    const struct
    {
        const char* compression;
        const char* codec;
        double minimumPsnr;
    } videos[] = {{"jpg", "mjpeg", 42.0}, {"h264", "h264", 42.0}, {"h265", "hevc", 42.0}};
    for (const auto& video : videos)
    {
        SCOPED_TRACE(video.compression);
        RunExport({"mp4", std::string("compression=") + video.compression, "level=medium"});
        for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
            ExpectVideo(camera, "mp4", video.codec, recorded[camera - 1], video.minimumPsnr);
    }
}

// A range that ends between two frames is exported whole: its frames, and 100 % progress.
void RecordedExportEndToEnd::ExpectRangeEndingBetweenFramesWhole()
{
    const std::vector<RecordedFrame> frames = SceneOf(1).Frames(1);
    const uint64_t halfway = (frames[5].timestamp + frames[6].timestamp) / 2 - frames[0].timestamp;
    const fs::path root = NewDirectory("range");
    int code = -1;
    const std::string out = Acqctl({"export", "recording", Id(), root.string(), "0",
                                    std::to_string(halfway * 1000000 / m_TicksPerSecond[0]), "1", "png"},
                                   &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "progress 100.0%")) << out;
    EXPECT_EQ(FileNames(root / "Take" / "Scene" / "Frames" / DeviceName(1)),
              SequenceNames({0, 1, 2, 3, 4, 5}, frames.size(), "png"));
}

// A fixed rate that does not divide the recorded 10 per second: 3 pictures per second, each the
// recorded frame nearest to its time (no picture ties: the frames lie 100 ms apart). The closing
// line counts the files on disk (RunExport); the node's MP4 files hold the same frames once each.
void RecordedExportEndToEnd::ExpectFixedRateNearestFrames(const std::vector<Pictures>& recorded)
{
    // A rate above the recorded one keeps the recorded rate, and acqctl says so before the export.
    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
        fs::remove_all(Frames(camera));
    const std::string above = RunExport({"png", "fps=1000"});
    EXPECT_TRUE(std::regex_search(
        above, std::regex("(^|\n)fps=1000: the recorded [0-9.]+ fps is the highest; the files keep it\n")))
        << above;
    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
        EXPECT_EQ(FileNames(Frames(camera)), RecordedNames(camera, "png")) << "camera " << camera;

    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
        fs::remove_all(Frames(camera));
    RunExport({"png", "fps=3"});
    std::vector<uint64_t> sampled;  // pictures of each camera
    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
    {
        SCOPED_TRACE("png at 3 per second, camera " + std::to_string(camera));
        const std::vector<RecordedFrame> cameraFrames = SceneOf(camera).Frames(camera);
        const auto seconds = [&](const RecordedFrame& frame) {
            return double(frame.timestamp - cameraFrames[0].timestamp) / double(m_TicksPerSecond[camera - 1]);
        };
        Pictures expected{"gray", kWidth, kHeight, {}};
        std::vector<uint64_t> numbers;
        // Grid points up to half a recorded interval after the last frame.
        for (uint64_t j = 0; double(j) / 3.0 < seconds(cameraFrames.back()) + 0.05; ++j)
        {
            const RecordedFrame* nearest = &cameraFrames[0];
            for (const RecordedFrame& frame : cameraFrames)
                if (std::fabs(seconds(frame) - double(j) / 3.0) < std::fabs(seconds(*nearest) - double(j) / 3.0))
                    nearest = &frame;
            expected.frames.push_back(recorded[camera - 1].frames[nearest->number]);
            numbers.push_back(j);
        }
        EXPECT_EQ(FileNames(Frames(camera)), SequenceNames(numbers, cameraFrames.size(), "png"));
        std::vector<fs::path> files;
        for (const std::string& name : SequenceNames(numbers, cameraFrames.size(), "png"))
            files.push_back(Frames(camera) / name);
        EXPECT_TRUE(exportjudge::ShowTheirFrames(PngPictures(files), expected, 99.0));
        sampled.push_back(numbers.size());
    }
    const std::string video = RunExport({"mp4", "compression=jpg", "level=medium", "fps=3"});
    EXPECT_TRUE(Has(video, ": 2 files, " + std::to_string(sampled[0] + sampled[1]) + " frames, ")) << video;
    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
        EXPECT_TRUE(Has(encodertest::ProbeVideo(VideoFile(camera, "mp4")),
                        "nb_read_frames=" + std::to_string(sampled[camera - 1])))
            << "camera " << camera;
}

// Node 1's camera cut to 1.4 s as a node that stopped early leaves it: its timestamp records, metadata
// header and scene duration. The media list then shows node 1's shorter scene.
void RecordedExportEndToEnd::CutCameraOneShort()
{
    const std::vector<RecordedFrame> frames = SceneOf(1).Frames(1);
    constexpr uint64_t kKept = 15;
    const fs::path shorter = SceneOf(1).Directory();
    std::string records = acqtest::ReadFile(shorter / "camera.ts.1");
    std::string kept;
    for (size_t at = 0; at + sizeof(DATA_TS) <= records.size(); at += sizeof(DATA_TS))
    {
        DATA_TS record;
        std::memcpy(&record, records.data() + at, sizeof(record));
        if (record.GetFrameIndex() < kKept)
            kept.append(records, at, sizeof(DATA_TS));
    }
    acqtest::WriteFile(shorter / "camera.ts.1", kept);
    std::string metadata = acqtest::ReadFile(shorter / "camera.meta.1");
    ASSERT_GE(metadata.size(), sizeof(DEVICE_METADATA_HEADER));
    DEVICE_METADATA_HEADER header;
    std::memcpy(&header, metadata.data(), sizeof(header));
    header.Frames = kKept;
    header.LastTimestamp = frames[kKept - 1].timestamp;
    std::memcpy(metadata.data(), &header, sizeof(header));
    acqtest::WriteFile(shorter / "camera.meta.1", metadata);
    std::string sceneMeta = acqtest::ReadFile(shorter / "scene.meta");
    ASSERT_EQ(sceneMeta.size(), sizeof(SCENE_METADATA));
    const uint64_t duration = 1400000;
    std::memcpy(sceneMeta.data() + offsetof(SCENE_METADATA, DurationMicroseconds), &duration, sizeof(duration));
    acqtest::WriteFile(shorter / "scene.meta", sceneMeta);
    ASSERT_EQ(SceneOf(1).Frames(1).size(), kKept);
    ASSERT_GT(SceneOf(2).Frames(2).size(), kKept);
    int code = -1;
    const std::string list = Acqctl({"media-list", "recording"}, &code);
    EXPECT_TRUE(Has(list, "duration 1.400000 s")) << list;
}

// "end" is each camera's own last frame: the export to "end" still writes all of node 2's frames.
void RecordedExportEndToEnd::ExpectExportToEachCamerasEnd(const std::vector<Pictures>& recorded)
{
    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
        fs::remove_all(Frames(camera));
    RunExport({"png"}, "", {}, "end");
    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
    {
        SCOPED_TRACE("png to the end, camera " + std::to_string(camera));
        EXPECT_EQ(FileNames(Frames(camera)), RecordedNames(camera, "png"));
        Pictures held = recorded[camera - 1];
        held.frames.resize(SceneOf(camera).Frames(camera).size());
        EXPECT_TRUE(exportjudge::ShowTheirFrames(PngPictures(SequenceFiles(camera, "png")), held, 99.0));
    }
}

TEST_F(RecordedExportEndToEnd, EveryOutputShowsEachRecordedFrameAtItsTime)
{
    std::vector<Pictures> recorded;
    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
        recorded.push_back(RecordedPictures(SceneOf(camera), camera, kWidth, kHeight));
    ASSERT_NO_FATAL_FAILURE(ExpectLosslessFiles(recorded));
    ExpectLossyOutputs(recorded);
    ExpectRangeEndingBetweenFramesWhole();
    ExpectFixedRateNearestFrames(recorded);
    ASSERT_NO_FATAL_FAILURE(CutCameraOneShort());
    ExpectExportToEachCamerasEnd(recorded);
    EXPECT_TRUE(NodeIdle());
}

// Frames whose PNG files need more than one write buffer, so that a failed write reaches libpng.
class RecordedLargeExportEndToEnd : public RecordedExportEndToEndFixture
{
protected:
    std::vector<std::string> CameraFormats() const override { return {"1024, 768, 8, Mono", "1024, 768, 8, Mono"}; }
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
    const std::string out =
        Acqctl({"export", "recording", Id(), m_Root.string(), "0", std::to_string(m_ullLastUs), "1-2", "png"}, &code);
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
// pipeline. Node 1 sends its H.264 outputs to the encoder (debug option 8); node 2's plugin encodes them.
class RecordedEncoderExportEndToEnd : public RecordedFramesExportEndToEnd
{
protected:
    void SetUp() override
    {
        RecordedFramesExportEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(encodertest::RealEncoderInstalled());
    }

    std::vector<std::string> CameraFormats() const override { return {"400, 320, 8, Mono", "400, 320, 8, BayerRG"}; }

    std::string LocalExtra(uint32_t node) const override { return node == 1 ? "Options = 8\n" : ""; }

    // The references in the pixel format and size the encoder was asked for, converted by ffmpeg as
    // the encoder converts its input.
    Pictures Converted(uint32_t camera, const std::string& pixelFormat, uint32_t width, uint32_t height)
    {
        return exportjudge::Convert(m_References[camera - 1], NewDirectory("convert") / "frames.raw", pixelFormat,
                                    width, height);
    }

    // Each camera's pictures as the node's own pipeline delivers them uncompressed: Mono8 the recorded
    // frames, BayerRG8 the plugin's RGBA de-Bayering. The encoder is fed exactly these.
    std::vector<Pictures> m_References;
};

TEST_F(RecordedEncoderExportEndToEnd, EncoderAndOwnPipelineFilesShowEachRecordedFrameAtItsTime)
{
    RunExport({"png"});
    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
        m_References.push_back(PngPictures(SequenceFiles(camera, "png")));
    ASSERT_EQ(m_References[0].pixelFormat, "gray");
    ASSERT_EQ(m_References[1].pixelFormat, "rgba");
    EXPECT_TRUE(exportjudge::ShowTheirFrames(m_References[0], RecordedPictures(SceneOf(1), 1, kWidth, kHeight), 99.0));

    // Both nodes of this machine run their encoders at once: the second takes another port than the
    // job slot's.
    RunExport({"y4m"});
    const struct
    {
        uint32_t camera;
        const char* colourSpace;
        const char* pixelFormat;
        double minimumPsnr;
    } y4ms[] = {{1, " Cmono", "gray", 99.0}, {2, " C420", "yuv420p", 50.0}};
    for (const auto& y4m : y4ms)
    {
        const std::string header = acqtest::ReadFile(VideoFile(y4m.camera, "y4m")).substr(0, 64);
        EXPECT_EQ(header.rfind("YUV4MPEG2 W400 H320 ", 0), 0u) << header;
        EXPECT_TRUE(Has(header.substr(0, header.find('\n')), y4m.colourSpace)) << header;
        ExpectVideo(y4m.camera, "y4m", "rawvideo", Converted(y4m.camera, y4m.pixelFormat, kWidth, kHeight),
                    y4m.minimumPsnr);
    }
    EXPECT_EQ(NodeChildren(), "");

    // Scaled by the encoder.
    RunExport({"png", "scale=0.3"});
    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
    {
        SCOPED_TRACE("png at 0.3, camera " + std::to_string(camera));
        EXPECT_EQ(FileNames(Frames(camera)), RecordedNames(camera, "png"));
        const Pictures scaled = PngPictures(SequenceFiles(camera, "png"));
        EXPECT_TRUE(exportjudge::ShowTheirFrames(scaled, Converted(camera, scaled.pixelFormat, 120, 96), 45.0));
    }
    EXPECT_EQ(NodeChildren(), "");

    // MJPEG at 0.3 is the encoder's, at scale 1 the plugin's.
    RunExport({"mp4", "compression=jpg", "scale=0.3", "level=medium"});
    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
    {
        EXPECT_TRUE(Has(encodertest::EncoderTag(VideoFile(camera, "mp4")), "Lavf")) << "camera " << camera;
        ExpectVideo(camera, "mp4", "mjpeg", Converted(camera, "yuvj420p", 120, 96), 36.0);
    }
    RunExport({"mp4", "compression=jpg", "level=medium"});
    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
    {
        EXPECT_EQ(encodertest::EncoderTag(VideoFile(camera, "mp4")), "") << "camera " << camera;
        // The plugin's own RGB to YUV conversion differs a little from ffmpeg's.
        ExpectVideo(camera, "mp4", "mjpeg", Converted(camera, "yuvj420p", kWidth, kHeight), 33.0);
    }

    // H.264 at 0.3 is the encoder's: the plugin's box scaler has no scale of 3.33. Its worst picture at
    // Medium lies at 43.5-44.3 dB on 1, 2 and 8 processors alike (libx264 runs at most 3 threads on
    // pictures this small); Low gives 39.5-40.4 dB, so the floor tells the level that was asked for.
    RunExport({"mp4", "compression=h264", "scale=0.3", "level=medium"});
    for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
    {
        EXPECT_TRUE(Has(encodertest::EncoderTag(VideoFile(camera, "mp4")), "Lavf")) << "camera " << camera;
        ExpectVideo(camera, "mp4", "h264", Converted(camera, camera == 1 ? "gray" : "yuv420p", 120, 96), 42.0);
    }
    // At scale 1 camera 1's through the encoder too (debug option 8), camera 2's from the plugin.
    RunExport({"mp4", "compression=h264", "level=medium"});
    EXPECT_TRUE(Has(encodertest::EncoderTag(VideoFile(1, "mp4")), "Lavf"));
    EXPECT_EQ(encodertest::EncoderTag(VideoFile(2, "mp4")), "");
    ExpectVideo(1, "mp4", "h264", Converted(1, "gray", kWidth, kHeight), 28.0);
    ExpectVideo(2, "mp4", "h264", Converted(2, "yuvj420p", kWidth, kHeight), 25.0);

    for (uint32_t node = 1; node <= m_uiNodes; ++node)
        EXPECT_FALSE(Has(NodeLog(node), "FFMPEG")) << Tail(NodeLog(node), 60);
    EXPECT_TRUE(NodeIdle());
    EXPECT_EQ(NodeChildren(), "");
}

// One Mono8 camera whose recording lost frames: once recorded, its timestamp records are edited as a
// camera that dropped frames leaves them (every frame after the drop recorded that many intervals
// later). Every route shows each frame at its recorded time: the node's MP4 files hold the frame before
// the gap longer, the outputs of one constant rate (encoder files, image sequences) repeat it.
class DroppedFramesExportEndToEnd : public RecordedFramesExportEndToEnd
{
protected:
    static constexpr uint64_t kLastBeforeGap = 6;
    static constexpr uint64_t kDropped = 4;

    std::vector<std::string> CameraFormats() const override { return {"400, 320, 8, Mono"}; }
    bool CamerasDroppedFrames() const override { return true; }

    void SetUp() override
    {
        RecordedFramesExportEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(encodertest::RealEncoderInstalled());
        const fs::path scene = SceneOf(1).Directory();
        const std::vector<RecordedFrame> recorded = SceneOf(1).Frames(1);
        m_ullInterval = recorded[1].timestamp - recorded[0].timestamp;
        const uint64_t shift = kDropped * m_ullInterval;

        std::string records = acqtest::ReadFile(scene / "camera.ts.1");
        for (size_t at = 0; at + sizeof(DATA_TS) <= records.size(); at += sizeof(DATA_TS))
        {
            DATA_TS record;
            std::memcpy(&record, records.data() + at, sizeof(record));
            if (record.GetFrameIndex() > kLastBeforeGap)
                record.Timestamp += shift;
            std::memcpy(records.data() + at, &record, sizeof(record));
        }
        acqtest::WriteFile(scene / "camera.ts.1", records);
        std::string metadata = acqtest::ReadFile(scene / "camera.meta.1");
        ASSERT_GE(metadata.size(), sizeof(DEVICE_METADATA_HEADER));
        DEVICE_METADATA_HEADER header;
        std::memcpy(&header, metadata.data(), sizeof(header));
        header.LastTimestamp += shift;
        std::memcpy(metadata.data(), &header, sizeof(header));
        acqtest::WriteFile(scene / "camera.meta.1", metadata);

        m_Frames = SceneOf(1).Frames(1);
        ASSERT_EQ(m_Frames.size(), recorded.size());
        m_References = RecordedPictures(SceneOf(1), 1, kWidth, kHeight);
        // Frame k on the grid of intervals, and the pictures of a constant-rate output: the frame before
        // the gap fills it.
        for (const RecordedFrame& frame : m_Frames)
            m_Slots.push_back((frame.timestamp - m_Frames[0].timestamp + m_ullInterval / 2) / m_ullInterval);
        ASSERT_EQ(m_Slots[kLastBeforeGap + 1], kLastBeforeGap + 1 + kDropped);
        m_Repeated = Pictures{"gray", kWidth, kHeight, {}};
        for (size_t k = 0; k < m_Frames.size(); ++k)
            while (m_Repeated.frames.size() <= m_Slots[k] ||
                   (k + 1 < m_Frames.size() && m_Repeated.frames.size() < m_Slots[k + 1]))
                m_Repeated.frames.push_back(m_References.frames[k]);
    }

    double IntervalSeconds() const { return double(m_ullInterval) / double(m_TicksPerSecond[0]); }

    // Each recorded frame's time after the first, in seconds, times `slower`.
    std::vector<double> RecordedSeconds(double slower = 1.0) const
    {
        std::vector<double> seconds;
        for (const RecordedFrame& frame : m_Frames)
            seconds.push_back(double(frame.timestamp - m_Frames[0].timestamp) / double(m_TicksPerSecond[0]) * slower);
        return seconds;
    }

    // A constant-rate output: grid point n at n intervals.
    std::vector<double> GridSeconds() const
    {
        std::vector<double> seconds;
        for (size_t n = 0; n < m_Repeated.frames.size(); ++n)
            seconds.push_back(double(n) * IntervalSeconds());
        return seconds;
    }

    // The video file: the frames expected, each at its time (within half an interval), decoded
    // silently, each picture its frame.
    void ExpectTimedVideo(const char* extension, const char* codec, const std::vector<double>& times,
                          const Pictures& references, double minimumPsnr, double slower = 1.0)
    {
        const fs::path file = VideoFile(1, extension);
        SCOPED_TRACE(file.string());
        const std::string probe = encodertest::ProbeVideo(file);
        EXPECT_TRUE(Has(probe, encodertest::Shape(codec, references.width, references.height))) << probe;
        EXPECT_TRUE(Has(probe, "nb_read_frames=" + std::to_string(times.size()))) << probe;
        EXPECT_TRUE(exportjudge::DecodesSilently(file));
        EXPECT_TRUE(exportjudge::ShowsNearTimes(file, times, IntervalSeconds() * slower));
        const Pictures pictures =
            exportjudge::DecodeFile(file, references.pixelFormat, references.width, references.height);
        EXPECT_TRUE(exportjudge::ShowTheirFrames(pictures, references, minimumPsnr));
    }

    // The names of an image sequence with a file for every grid point.
    std::vector<std::string> GridNames(const char* extension) const
    {
        std::vector<uint64_t> numbers;
        for (uint64_t n = 0; n < m_Repeated.frames.size(); ++n)
            numbers.push_back(n);
        return SequenceNames(numbers, m_Repeated.frames.size(), extension);
    }

    std::vector<fs::path> GridFiles(const char* extension) const
    {
        std::vector<fs::path> files;
        for (const std::string& name : GridNames(extension))
            files.push_back(Frames(1) / name);
        return files;
    }

    // Node 1's closing report of the last export says how many frames it repeated.
    bool ReportsRepeats(uint64_t repeated)
    {
        const std::string log = NodeLog(1);
        const size_t last = log.rfind("Exported Camera 1: ");
        return last != std::string::npos &&
               log.find(", " + std::to_string(repeated) + " repeated to keep the recorded times", last) <
                   log.find('\n', last);
    }

    uint64_t m_ullInterval = 0;
    std::vector<RecordedFrame> m_Frames;
    std::vector<uint64_t> m_Slots;
    Pictures m_References;  // the recorded frames
    Pictures m_Repeated;    // one per grid point
};

TEST_F(DroppedFramesExportEndToEnd, EveryRouteShowsTheFramesAfterAGapAtTheirTimes)
{
    const std::vector<double> recordedTimes = RecordedSeconds();
    Pictures scaledReferences =
        exportjudge::Convert(m_Repeated, NewDirectory("convert") / "frames.raw", "gray", 120, 96);

    // The node's own MP4 files: every recorded frame once, at its time.
    for (const char* compression : {"jpg", "h264"})
    {
        SCOPED_TRACE(compression);
        RunExport({"mp4", std::string("compression=") + compression, "level=medium"});
        EXPECT_EQ(encodertest::EncoderTag(VideoFile(1, "mp4")), "");
        ExpectTimedVideo("mp4", compression == std::string("jpg") ? "mjpeg" : "h264", recordedTimes, m_References,
                         38.0);
        EXPECT_TRUE(ReportsRepeats(0)) << Tail(NodeLog(1), 20);
    }
    // fps=-5 of a 10 fps recording: every frame at its recorded time, played at half speed.
    RunExport({"mp4", "compression=jpg", "level=medium", "fps=-5"});
    ExpectTimedVideo("mp4", "mjpeg", RecordedSeconds(2.0), m_References, 38.0, 2.0);

    // Outputs of one constant rate: the frame before the gap fills it.
    const uint64_t repeats = kDropped;
    RunExport({"y4m"});
    ExpectTimedVideo("y4m", "rawvideo", GridSeconds(), m_Repeated, 99.0);
    EXPECT_TRUE(ReportsRepeats(repeats)) << Tail(NodeLog(1), 20);
    RunExport({"mp4", "compression=h264", "scale=0.3", "level=medium"});
    EXPECT_TRUE(Has(encodertest::EncoderTag(VideoFile(1, "mp4")), "Lavf"));
    ExpectTimedVideo("mp4", "h264", GridSeconds(), scaledReferences, 38.0);
    EXPECT_TRUE(ReportsRepeats(repeats)) << Tail(NodeLog(1), 20);

    // Image sequences named by grid point: the node's own and the encoder's.
    RunExport({"png"});
    EXPECT_EQ(FileNames(Frames(1)), GridNames("png"));
    EXPECT_TRUE(exportjudge::ShowTheirFrames(PngPictures(GridFiles("png")), m_Repeated, 99.0));
    EXPECT_TRUE(ReportsRepeats(repeats)) << Tail(NodeLog(1), 20);
    fs::remove_all(Frames(1));
    RunExport({"jpg", "compression=jpg", "level=high"});
    EXPECT_EQ(FileNames(Frames(1)), GridNames("jpg"));
    EXPECT_TRUE(exportjudge::ShowTheirFrames(
        DecodedFiles(GridFiles("jpg"), NewDirectory("decoded-jpg"), "gray", kWidth, kHeight), m_Repeated, 40.0));
    EXPECT_TRUE(ReportsRepeats(repeats)) << Tail(NodeLog(1), 20);
    fs::remove_all(Frames(1));
    RunExport({"png", "scale=0.3"});
    EXPECT_EQ(FileNames(Frames(1)), GridNames("png"));
    EXPECT_TRUE(exportjudge::ShowTheirFrames(PngPictures(GridFiles("png")), scaledReferences, 45.0));
    EXPECT_TRUE(ReportsRepeats(repeats)) << Tail(NodeLog(1), 20);

    EXPECT_TRUE(NodeIdle());
    EXPECT_EQ(NodeChildren(), "");
}

// acqctl's closing line counts what the files hold, gaps and all (ffprobe counts the pictures of each
// file): the outside encoder's file holds the repeats of its grid, which acqctl counts beforehand;
// which frames the node's own MP4 file samples at a fixed rate depends on where the gap falls, and
// that count is the node's, read from its log at the end.
TEST_F(DroppedFramesExportEndToEnd, ClosingLinesCountWhatTheFilesHold)
{
    const auto pictures = [&] {
        const std::string probe = encodertest::ProbeVideo(VideoFile(1, "mp4"));
        const size_t at = probe.find("nb_read_frames=");
        return at == std::string::npos
                   ? std::string("?")
                   : probe.substr(at + 15, probe.find_first_not_of("0123456789", at + 15) - at - 15);
    };
    std::string out = RunExport({"mp4", "compression=jpg", "level=medium", "fps=3"});
    EXPECT_EQ(encodertest::EncoderTag(VideoFile(1, "mp4")), "");
    EXPECT_TRUE(Has(out, "export finished in ")) << out;
    EXPECT_FALSE(Has(out, "not counted")) << out;
    EXPECT_TRUE(Has(out, ": 1 files, " + pictures() + " frames, ")) << pictures() << "\n" << out;
    // The whole recording at its own rate: every recorded frame once.
    out = RunExport({"mp4", "compression=jpg", "level=medium"});
    EXPECT_EQ(pictures(), std::to_string(m_Frames.size()));
    EXPECT_TRUE(Has(out, ": 1 files, " + std::to_string(m_Frames.size()) + " frames, ")) << out;
    // Through the outside encoder (scale 0.3), at the recorded rate and at 3 per second.
    for (const char* fps : {"fps=0", "fps=3"})
    {
        SCOPED_TRACE(fps);
        out = RunExport({"mp4", "compression=jpg", "level=medium", "scale=0.3", fps});
        EXPECT_TRUE(Has(encodertest::EncoderTag(VideoFile(1, "mp4")), "Lavf"));
        const std::string held = pictures();
        EXPECT_TRUE(Has(out, ": 1 files, " + held + " frames, ")) << held << "\n" << out;
    }
}

}  // namespace

namespace
{

// 12-bit samples of the packed layout (little-endian bit stream), each at the top of a 16-bit word.
std::vector<unsigned> TopAlignedSamples(const std::string& packed, uint64_t samples)
{
    std::vector<unsigned> words(samples);
    for (uint64_t i = 0; i < samples; ++i)
    {
        const uint64_t bit = i * 12;
        const size_t byte = size_t(bit / 8);
        const uint32_t pair = uint8_t(packed[byte]) | uint32_t(uint8_t(packed[byte + 1])) << 8;
        words[i] = ((pair >> (bit % 8)) & 0xFFF) << 4;
    }
    return words;
}

// Values as 16-bit little-endian words; every fourth after `channels` of them is an opaque alpha
// (channels 3), or none (channels 0).
std::string Little16(const std::vector<unsigned>& values, unsigned channels)
{
    std::string words;
    words.reserve(values.size() * 2 + (channels ? values.size() / channels * 2 : 0));
    for (size_t i = 0; i < values.size(); ++i)
    {
        words += char(values[i] & 0xFF);
        words += char(values[i] >> 8);
        if (channels && (i + 1) % channels == 0)
            words += "\xFF\xFF";
    }
    return words;
}

// The raw layouts the encoder is told of deep recordings: packed 12-bit Mono as "gray16le", each
// sample at the top of its word; packed 12-bit BayerRG as "rgba64le", the stream plugin's bilinear
// de-Bayering (the export's quality, no white balance recorded) of those words.
std::string TopAligned16(const std::string& packed, uint64_t samples)
{
    return Little16(TopAlignedSamples(packed, samples), 0);
}

std::string DebayeredRgba64(const std::string& packed, uint32_t width, uint32_t height)
{
    return Little16(acqtest::DebayerReference(TopAlignedSamples(packed, uint64_t(width) * height), width, height,
                                              PIXEL_FORMAT_BAYER_RG, true, 1024, 1024, 0xFFFF),
                    3);
}

// Little-endian 16-bit words of 12-bit samples right-aligned (GenICam's unpacked RGB12), each at the top.
std::vector<unsigned> TopAlignedWords(const std::string& words)
{
    std::vector<unsigned> samples(words.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = (uint8_t(words[2 * i]) | unsigned(uint8_t(words[2 * i + 1])) << 8) << 4;
    return samples;
}

// Every family of recorded format through the outside encoder, which is told each recorded format's raw
// layout, one camera per node: an RGB8, an RGB12 (16-bit words) and a YUV422_8_UYVY camera of the GenTL
// producer stand-in (through the generic camera), an emulated packed YUV 4:2:2, Mono12, BayerRG12 and
// 12-bit YUV420P camera (the packed layout). Every node sends H.264 to the encoder (debug option 8). The
// node's own PNG and TIFF files of every camera come from one export each: a node with nothing to export
// waits 5 s before it reports its end.
class RecordedRawLayoutExportEndToEnd : public RecordedEncoderExportEndToEnd
{
protected:
    static constexpr uint32_t kRgb12 = 5, kYuv420p12 = 6, kUyvy = 7;

    void SetUp() override
    {
        // The pattern of 12-bit samples changes little in its top bits from one frame to the next: the
        // RGB12 camera sends every 16th pattern, so that its frames differ visibly after H.264 too.
        m_standIns.Add(1, "RGB8=0x02180014");
        m_standIns.Add(kRgb12, "RGB12=0x0230001A", " framestep=16");
        m_standIns.Add(kUyvy, "YUV422_8_UYVY=0x0210001F");
        RecordedEncoderExportEndToEnd::SetUp();
    }

    std::vector<std::string> CameraFormats() const override
    {
        return {"", "400, 320, 8, YUV422", "400, 320, 12, Mono", "400, 320, 12, BayerRG", "", "400, 320, 12, YUV420P",
                ""};
    }

    std::string CaptureSection(uint32_t node) const override
    {
        return m_standIns.Has(node) ? StandInCameras::CaptureSection()
                                    : RecordedEncoderExportEndToEnd::CaptureSection(node);
    }

    void BeforeNodeStarts(uint32_t node) override { m_standIns.BeforeNodeStarts(node); }

    StandInCameras m_standIns;

    std::string LocalExtra(uint32_t) const override { return "Options = 8\n"; }

    static uint64_t Pixels() { return uint64_t(kWidth) * kHeight; }

    // The recorded frames as the encoder reads them.
    Pictures Recorded(uint32_t camera, const std::string& pixelFormat) const
    {
        Pictures pictures{pixelFormat, kWidth, kHeight, {}};
        for (const RecordedFrame& frame : SceneOf(camera).Frames(camera))
        {
            const std::string raw = SceneOf(camera).RawFrame(camera, frame);
            pictures.frames.push_back(pixelFormat == "gray16le"   ? TopAligned16(raw, Pixels())
                                      : pixelFormat == "rgba64le" ? DebayeredRgba64(raw, kWidth, kHeight)
                                      : pixelFormat == "rgb48le"
                                          ? Little16(TopAlignedWords(raw.substr(0, Pixels() * 6)), 0)
                                      : pixelFormat == "yuv420p16le" ? TopAligned16(raw, Pixels() * 3 / 2)
                                                                     : raw);
        }
        return pictures;
    }

    // What the node's own PNG and TIFF files of a recorded frame hold, asked at 16 bits: 1 (gray) or 3
    // (RGB) values a pixel and an opaque alpha, at full size or (half) each 2 x 2 block's mean. Deep
    // cameras give 16-bit words, every bit of each sample at the top of its word (Bayer: the bilinear
    // de-Bayering of those words); 8-bit ones 8-bit values. YUV is converted after the block's mean (a
    // value at most 1 off the reference's: `tolerance`).
    struct ImageValues
    {
        unsigned channels = 3;
        bool words = true;
        unsigned tolerance = 0;
        std::vector<unsigned> values;  // channels values a pixel, no alpha
    };

    ImageValues ImageOf(uint32_t camera, const std::string& raw, bool half) const
    {
        ImageValues image;
        // Each pixel's components before the conversion: samples as top-aligned words (YUV of 8 bits
        // too: the plugin converts words), RGB of 8 bits as bytes.
        std::vector<unsigned> components;
        bool yuv = false;
        const auto yuvAt = [&](const std::function<void(uint32_t, uint32_t, unsigned[3])>& at) {
            yuv = true;
            for (uint32_t y = 0; y < kHeight; ++y)
                for (uint32_t x = 0; x < kWidth; ++x)
                {
                    unsigned pixel[3];
                    at(x, y, pixel);
                    components.insert(components.end(), pixel, pixel + 3);
                }
        };
        switch (camera)
        {
        case 1:
            image.words = false;
            components.assign(raw.begin(), raw.end());
            for (unsigned& value : components)
                value &= 0xFF;
            break;
        case 3:
            image.channels = 1;
            components = TopAlignedSamples(raw, Pixels());
            break;
        case 4:
            components = acqtest::DebayerReference(TopAlignedSamples(raw, Pixels()), kWidth, kHeight,
                                                   PIXEL_FORMAT_BAYER_RG, true, 1024, 1024, 0xFFFF);
            break;
        case kRgb12: components = TopAlignedWords(raw.substr(0, Pixels() * 6)); break;
        case kYuv420p12:
        {
            const std::vector<unsigned> words = TopAlignedSamples(raw, Pixels() * 3 / 2);
            const uint64_t quarter = Pixels() / 4;
            yuvAt([&](uint32_t x, uint32_t y, unsigned yuv[3]) {
                const uint64_t chroma = uint64_t(y / 2) * (kWidth / 2) + x / 2;
                yuv[0] = words[uint64_t(y) * kWidth + x];
                yuv[1] = words[Pixels() + chroma];
                yuv[2] = words[Pixels() + quarter + chroma];
            });
            break;
        }
        default:
        {
            // 8-bit packed 4:2:2: Y0 U Y1 V (camera 2) or U Y0 V Y1 (the UYVY camera).
            image.words = false;
            const bool chromaFirst = camera == kUyvy;
            yuvAt([&](uint32_t x, uint32_t y, unsigned yuv[3]) {
                const size_t pair = (size_t(y) * kWidth + x / 2 * 2) * 2;
                const auto at = [&](size_t i) { return unsigned(uint8_t(raw[i])) << 8; };
                yuv[0] = at(pair + (chromaFirst ? 1 : 0) + (x % 2) * 2);
                yuv[1] = at(pair + (chromaFirst ? 0 : 1));
                yuv[2] = at(pair + (chromaFirst ? 2 : 3));
            });
            break;
        }
        }
        const unsigned n = image.channels, scale = half ? 2 : 1;
        for (uint32_t y = 0; y < kHeight / scale; ++y)
            for (uint32_t x = 0; x < kWidth / scale; ++x)
            {
                unsigned mean[3];
                for (unsigned c = 0; c < n; ++c)
                {
                    unsigned sum = 0;
                    for (unsigned k = 0; k < scale * scale; ++k)
                        sum += components[(size_t(y * scale + k / scale) * kWidth + x * scale + k % scale) * n + c];
                    mean[c] = (sum + scale * scale / 2) / (scale * scale);
                }
                unsigned rgb[3];
                if (yuv)
                {
                    acqtest::YuvToRgbReference(mean[0], mean[1], mean[2], rgb);
                    for (unsigned c = 0; c < 3 && !image.words; ++c)
                        rgb[c] = acqtest::Word8(rgb[c]);
                }
                image.values.insert(image.values.end(), yuv ? rgb : mean, (yuv ? rgb : mean) + n);
            }
        image.tolerance = yuv ? 1 : 0;
        return image;
    }

    std::string PixelFormatOf(uint32_t camera, const char* extension) const
    {
        const std::string probe = encodertest::ProbeVideo(VideoFile(camera, extension));
        const size_t at = probe.find("pix_fmt=");
        return at == std::string::npos ? probe : probe.substr(at + 8, probe.find('|', at) - at - 8);
    }
};

TEST_F(RecordedRawLayoutExportEndToEnd, EveryFormatFamilyExportsThroughTheEncoderAndAsImageFilesFrameByFrame)
{
    // The stand-in's YUV422_8_UYVY camera delivers chroma first, and is recorded so.
    RecordedCamera uyvy;
    ASSERT_TRUE(ReadRecordedCamera(SceneOf(kUyvy).Directory(), kUyvy, &uyvy));
    EXPECT_EQ(uyvy.format.PixelFormat, uint32_t(PIXEL_FORMAT_YUV422_R));
    RecordedCamera rgb12;
    ASSERT_TRUE(ReadRecordedCamera(SceneOf(kRgb12).Directory(), kRgb12, &rgb12));
    EXPECT_EQ(rgb12.format.Bits, 12u);
    EXPECT_EQ(rgb12.format.PixelSize, 48u);

    const struct
    {
        uint32_t camera;
        const char* raw;         // what the encoder is fed
        const char* y4m;         // the Y4M file's pixel format (level medium, 16 bits asked)
        const char* mp4;         // the H.264 file's (this machine's libx264 has no 10-bit gray: ffmpeg
                                 // takes its nearest format for the "gray10le" asked)
        const char* comparedAs;  // the pixel format the MP4 pictures are judged in
        double mp4Psnr;          // the stand-in's pattern changes in every pixel: it compresses worst
    } cameras[] = {
        {1, "rgb24", "yuv422p", "yuv420p", "yuv420p", 30.0},
        {2, "yuyv422", "yuv422p", "yuv420p", "yuv420p", 35.0},
        {3, "gray16le", "gray16le", "yuv420p10le", "gray", 35.0},
        {4, "rgba64le", "yuv422p16le", "yuv420p10le", "yuv420p", 35.0},
        {kRgb12, "rgb48le", "yuv422p16le", "yuv420p10le", "yuv420p", 28.0},
        {kYuv420p12, "yuv420p16le", "yuv422p16le", "yuv420p10le", "yuv420p", 35.0},
        {kUyvy, "uyvy422", "yuv422p", "yuv420p", "yuv420p", 28.0},
    };
    for (const auto& c : cameras)
    {
        SCOPED_TRACE(std::string("camera ") + std::to_string(c.camera) + ", " + c.raw);
        const Pictures recorded = Recorded(c.camera, c.raw);
        const std::string camera = std::to_string(c.camera);
        RunExport({"y4m", "level=medium", "bits=16"}, camera, {c.camera});
        EXPECT_EQ(PixelFormatOf(c.camera, "y4m"), c.y4m);
        // Y4M holds the encoder's conversion of every recorded frame exactly.
        ExpectVideo(c.camera, "y4m", "rawvideo",
                    exportjudge::Convert(recorded, NewDirectory("convert") / "frames.raw", c.y4m, kWidth, kHeight),
                    99.0);

        RunExport({"mp4", "compression=h264", "level=medium", "bits=16"}, camera, {c.camera});
        EXPECT_EQ(PixelFormatOf(c.camera, "mp4"), c.mp4);
        ExpectVideo(
            c.camera, "mp4", "h264",
            exportjudge::Convert(recorded, NewDirectory("convert") / "frames.raw", c.comparedAs, kWidth, kHeight),
            c.mp4Psnr);
        EXPECT_FALSE(Has(NodeLog(c.camera), "FFMPEG")) << Tail(NodeLog(c.camera), 60);
    }

    // The node's own PNG and TIFF files of every camera asked at 16 bits (ImageOf), all cameras at once.
    const struct
    {
        std::vector<std::string> options;
        const char* extension;
        bool half;
    } images[] = {{{"png", "bits=16"}, "png", false}, {{"tif", "bits=16", "scale=0.5"}, "tif", true}};
    for (const auto& image : images)
    {
        fs::remove_all(Scene() / "Frames");
        RunExport(image.options);
        for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
        {
            SCOPED_TRACE(std::string(image.extension) + ", camera " + std::to_string(camera));
            const std::vector<RecordedFrame> frames = SceneOf(camera).Frames(camera);
            const std::vector<fs::path> files = SequenceFiles(camera, image.extension);
            ASSERT_EQ(FileNames(Frames(camera)), RecordedNames(camera, image.extension));
            for (size_t k = 0; k < frames.size(); ++k)
            {
                const ImageValues expected = ImageOf(camera, SceneOf(camera).RawFrame(camera, frames[k]), image.half);
                Image read;
                ASSERT_TRUE(image.half ? ReadTiff(files[k], &read) : ReadPng(files[k], &read)) << files[k];
                EXPECT_EQ(read.width, image.half ? kWidth / 2 : kWidth);
                EXPECT_EQ(read.samples, expected.channels == 1 ? 1u : 4u);
                EXPECT_EQ(read.bits, expected.words ? 16u : 8u);
                const size_t stored = read.samples;
                ASSERT_EQ(read.pixels.size() / (expected.words ? 2 : 1) / stored,
                          expected.values.size() / expected.channels)
                    << files[k];
                size_t wrong = 0;
                for (size_t i = 0; i < read.pixels.size() / (expected.words ? 2 : 1); ++i)
                {
                    const unsigned value =
                        expected.words ? read.pixels[2 * i] | unsigned(read.pixels[2 * i + 1]) << 8 : read.pixels[i];
                    const size_t pixel = i / stored, c = i % stored;
                    const unsigned wanted = c < expected.channels ? expected.values[pixel * expected.channels + c]
                                            : expected.words      ? 0xFFFF
                                                                  : 0xFF;
                    wrong += unsigned(std::abs(int(value) - int(wanted))) > expected.tolerance ? 1 : 0;
                }
                EXPECT_EQ(wrong, 0u) << files[k];
            }
        }
    }
    EXPECT_TRUE(NodeIdle());
    EXPECT_EQ(NodeChildren(), "");
}

}  // namespace
