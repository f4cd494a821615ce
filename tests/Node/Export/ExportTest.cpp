// The export: which path a request takes, and image sequences written from small recordings (made
// by the node's storage in this process) through the camera stream plugin, read back with libpng
// and libtiff.
#include <png.h>
#include <tiffio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/ExportFrameSelection.h"
#include "Node/Export/Export.h"
#include "Node/Export/ExportCamera.h"
#include "Node/Export/ExportMp4Writer.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Notify.h"
#include "Node/Streamer/MTStream.h"
#include "Node/Streamer/Streamer.h"
#include "PixelFormat.h"
#include "Capture/RefStreamHooks.h"
#include "Container/FfmpegTools.h"
#include "ExportTestSupport.h"

namespace
{
using namespace exporttest;
using nodetest::StatusCatcher;

IMAGE_FORMAT Recorded(uint8_t compression)
{
    IMAGE_FORMAT f{};
    f.PixelFormat = 1;
    f.Bits = 8;
    f.Compression = compression;
    f.Width = 64;
    f.Height = 64;
    f.FrameRate = 100.0f;
    return f;
}

// An MP4 file of the stream plugin's JPEG pictures at level Medium.
EXPORT_PARAMETERS JpegMp4()
{
    EXPORT_PARAMETERS mp4 = Parameters(EXPORT_CONTAINER_MP4, 1.0f, 3);
    mp4.Compression.flags = 2;
    mp4.Compression.level = 1;
    return mp4;
}

TEST(ExportPathDecision, ChoosesDirectEncoderOrRefusal)
{
    using Path = ExportCamera::Path;
    struct Case
    {
        const char* what;
        uint8_t recorded;
        EXPORT_PARAMETERS parameters;
        uint32_t level;  // 0xFF: no level given
        Path expected;
    };
    const Case cases[] = {
        {"scale 1 png", 1, Parameters(EXPORT_CONTAINER_PNG, 1.0f), 0xFF, Path::Direct},
        {"scale 0.5 direct", 1, Parameters(EXPORT_CONTAINER_PNG, 0.5f), 0xFF, Path::Direct},
        {"scale 0.25 direct", 1, Parameters(EXPORT_CONTAINER_TIF, 0.25f), 0xFF, Path::Direct},
        {"scale 0.3 encoder", 1, Parameters(EXPORT_CONTAINER_PNG, 0.3f), 0xFF, Path::Encoder},
        {"scale 2.0 encoder", 1, Parameters(EXPORT_CONTAINER_PNG, 2.0f), 0xFF, Path::Encoder},
        {"scale 1/32 encoder", 1, Parameters(EXPORT_CONTAINER_PNG, 1.0f / 32), 0xFF, Path::Encoder},
        {"scale 0.5 at High encoder", 1, Parameters(EXPORT_CONTAINER_JPG, 0.5f, 3), 2, Path::Encoder},
        {"scale 1 at High direct", 1, Parameters(EXPORT_CONTAINER_JPG, 1.0f, 3), 2, Path::Direct},
        {"H.264 recording refused", 4, Parameters(EXPORT_CONTAINER_PNG, 1.0f), 0xFF, Path::Refused},
        {"H.265 recording refused", 5, Parameters(EXPORT_CONTAINER_MP4, 1.0f, 3), 0xFF, Path::Refused},
        {"LZW recording at 0.5 encoder", 2, Parameters(EXPORT_CONTAINER_PNG, 0.5f), 0xFF, Path::Encoder},
        {"JPEG recording at 0.5 encoder", 3, Parameters(EXPORT_CONTAINER_TIF, 0.5f), 0xFF, Path::Encoder},
        {"JPEG recording at 1 direct", 3, Parameters(EXPORT_CONTAINER_TIF, 1.0f), 0xFF, Path::Direct},
        {"y4m encoder", 1, Parameters(EXPORT_CONTAINER_Y4M, 1.0f), 0xFF, Path::Encoder},
        {"mkv encoder", 1, Parameters(EXPORT_CONTAINER_MKV, 1.0f, 3), 0xFF, Path::Encoder},
    };
    for (const Case& c : cases)
    {
        EXPORT_PARAMETERS p = c.parameters;
        if (c.level != 0xFF)
        {
            p.Compression.flags = 2;
            p.Compression.level = c.level;
        }
        EXPECT_EQ(ExportCamera::Decide(Recorded(c.recorded), p, false), c.expected) << c.what;
    }
    // An H.264 output goes to the encoder when the stream plugin refuses it, else stays direct.
    EXPORT_PARAMETERS h264 = Parameters(EXPORT_CONTAINER_MP4, 1.0f, 4);
    EXPECT_EQ(ExportCamera::Decide(Recorded(1), h264, true), Path::Encoder);
    EXPECT_EQ(ExportCamera::Decide(Recorded(1), h264, false), Path::Direct);
}

TEST(ExportNames, NumberWidthAndWhiteBalanceFactors)
{
    EXPECT_EQ(ExportCamera::NumberWidth(999), 3u);
    EXPECT_EQ(ExportCamera::NumberWidth(1000), 4u);
    EXPECT_EQ(ExportCamera::NumberWidth(9), 1u);
    EXPECT_FLOAT_EQ(ExportCamera::RatioFactor(127), 1.0f);
    EXPECT_FLOAT_EQ(ExportCamera::RatioFactor(0), 0.0f);
    EXPECT_FLOAT_EQ(ExportCamera::RatioFactor(-127), 1.0f);
    EXPECT_FLOAT_EQ(ExportCamera::RatioFactor(-64), 127.0f / 64.0f);
}

// The recorded frame f: the u64 f repeated over its 4,096 bytes (64 x 64 Mono8).
std::vector<uint8_t> RecordedFrame(uint64_t f)
{
    std::vector<uint8_t> frame(4096);
    for (size_t i = 0; i < frame.size(); i += sizeof(f))
        std::memcpy(frame.data() + i, &f, sizeof(f));
    return frame;
}

TEST(ExportBufferStore, HandsAnEndedJobsBuffersToTheNextOfTheSameSizeAndFreesThemAtTheEnd)
{
    ExportBufferStore store;
    constexpr size_t frame = 4 << 20;
    uint8_t* first = store.Take(frame);
    uint8_t* second = store.Take(frame);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    // Page-aligned, writable to the last byte.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 4096, 0u);
    first[0] = first[frame - 1] = 0x5A;
    store.Give(first, frame);
    store.Give(second, frame);
    EXPECT_EQ(store.Kept(), 2u);

    uint8_t* other = store.Take(frame / 2);  // another size: a buffer of its own
    ASSERT_TRUE(other);
    EXPECT_NE(other, first);
    EXPECT_NE(other, second);
    EXPECT_EQ(store.Kept(), 2u);
    uint8_t* again = store.Take(frame);
    EXPECT_TRUE(again == first || again == second);
    EXPECT_EQ(store.Kept(), 1u);

    store.Give(other, frame / 2);
    store.Give(again, frame);
    store.Give(nullptr, frame);  // a job whose allocation failed
    EXPECT_EQ(store.Kept(), 3u);
    store.Clear();
    EXPECT_EQ(store.Kept(), 0u);
}

TEST_F(ExportFixture, Mono8ToPngAndTiffHoldsEveryRecordedFrame)
{
    Record(12);
    SetState(IDLE);
    RunExport(Parameters(EXPORT_CONTAINER_PNG, 1.0f));
    for (uint64_t f = 0; f < 12; ++f)
    {
        char name[16];
        std::snprintf(name, sizeof(name), "%02llu.png", static_cast<unsigned long long>(f));
        Image image;
        ASSERT_TRUE(ReadPng(Frames() / name, &image)) << name << "\n" << LastErrorText();
        EXPECT_EQ(image.width, 64u);
        EXPECT_EQ(image.height, 64u);
        EXPECT_EQ(image.samples, 1u);
        EXPECT_EQ(image.pixels, RecordedFrame(f)) << name;
    }
    EXPECT_EQ(g_Export.ReadBufferStore()->Kept(), 0u) << "an ended export keeps no read buffer";

    SetState(IDLE);
    RunExport(Parameters(EXPORT_CONTAINER_TIF, 1.0f));
    Image image;
    ASSERT_TRUE(ReadTiff(Frames() / "11.tif", &image)) << LastErrorText();
    EXPECT_EQ(image.samples, 1u);
    EXPECT_EQ(image.bits, 8u);
    EXPECT_FALSE(image.extraSamples);
    EXPECT_EQ(image.pixels, RecordedFrame(11));

    // 16 bits asked of an 8-bit recording: written 8-bit; half size.
    EXPORT_PARAMETERS half = Parameters(EXPORT_CONTAINER_TIF, 0.5f);
    half.Compression.jpegOption = 16;
    SetState(IDLE);
    RunExport(half);
    ASSERT_TRUE(ReadTiff(Frames() / "00.tif", &image)) << LastErrorText();
    EXPECT_EQ(image.width, 32u);
    EXPECT_EQ(image.height, 32u);
    EXPECT_EQ(image.bits, 8u);
}

// The stream plugin's own conversion of one frame to an uncompressed picture of a PNG or TIFF file
// (synchronous stream, the export's stream parameters for such an output at this scale).
std::vector<uint8_t> PluginPicture(const IMAGE_FORMAT& format, float scale, std::vector<uint8_t> frame)
{
    CAMERA_STREAM_PARAMETERS parameters{};
    parameters.OutputWidth = static_cast<uint32_t>(std::lround(format.Width * scale));
    parameters.OutputHeight = static_cast<uint32_t>(std::lround(format.Height * scale));
    parameters.RegionWidth = format.Width;
    parameters.RegionHeight = format.Height;
    parameters.Compression.Type = STREAM_OUTPUT_UNCOMPRESSED;
    parameters.Compression.Option = 8;
    parameters.DebayerQuality = 1;
    parameters.RedGain = parameters.BlueGain = 1.0f;
    parameters.ExportOutput = STREAM_EXPORT_IMAGE_FILE;
    IMAGE_FORMAT copy = format;
    std::unique_ptr<MTStream> stream = SynchronousStream(&copy, &parameters);
    if (!stream)
        return {};
    FRAME_DESC input;
    input.data = frame.data();
    input.frameSize = input.paddedFrameSize = static_cast<uint32_t>(frame.size());
    input.framesInBuffer = 1;
    FRAME_DESC* output = nullptr;
    std::vector<uint8_t> picture;
    if (stream->Process(&input, &output) && output)
    {
        picture.assign(output->data, output->data + output->frameSize);
        stream->ReleaseOutput(output);
    }
    MTStream::Destroy(stream);
    return picture;
}

TEST_F(ExportFixture, PngAndTiffHoldThePluginsConversionOfEachFormat)
{
    struct Case
    {
        const char* what;
        uint32_t pixelFormat, bits, pixelSize;
        float scale;
        uint32_t samples;
    };
    const Case cases[] = {
        {"Mono8", PIXEL_FORMAT_MONO, 8, 8, 1.0f, 1},
        {"Mono8 half", PIXEL_FORMAT_MONO, 8, 8, 0.5f, 1},
        {"Mono12", PIXEL_FORMAT_MONO, 12, 16, 1.0f, 1},
        {"Mono12 half", PIXEL_FORMAT_MONO, 12, 16, 0.5f, 1},
        {"BayerRG8", PIXEL_FORMAT_BAYER_RG, 8, 8, 1.0f, 4},
        {"BayerRG8 half", PIXEL_FORMAT_BAYER_RG, 8, 8, 0.5f, 4},
        // YUV as RGBA: packed 4:2:2 chroma first, and packed 4:1:1 and 4:4:4, which the encoder takes not.
        {"YUV422_R", PIXEL_FORMAT_YUV422_R, 8, 16, 1.0f, 4},
        {"YUV411 half", PIXEL_FORMAT_YUV411, 8, 12, 0.5f, 4},
        {"YUV444", PIXEL_FORMAT_YUV444, 8, 24, 1.0f, 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        DeviceDriver::Settings settings;
        settings.pixelFormat = c.pixelFormat;
        settings.bits = c.bits;
        settings.pixelSize = c.pixelSize;
        settings.paddedSize = 64 * 64 * c.pixelSize / 8;
        Record(3, settings);
        IMAGE_FORMAT format = DeviceDriver(settings).Metadata(0).tail;
        const uint32_t side = static_cast<uint32_t>(64 * c.scale);
        // 16 bits asked: 8-bit recordings are written 8-bit, the plugin's picture; Mono12 is written
        // 16-bit, every sample at the top of its word (words beyond 12 bits held at 4095), the mean of
        // each 2 x 2 block at half size.
        const bool deep = c.bits > 8;
        std::vector<uint8_t> expected;
        if (!deep)
            expected = PluginPicture(format, c.scale, PatternFrame(2, settings.paddedSize));
        else
        {
            const std::vector<uint8_t> frame = PatternFrame(2, settings.paddedSize);
            const auto word = [&](uint32_t x, uint32_t y) {
                const size_t at = (size_t(y) * 64 + x) * 2;
                return std::min(unsigned(frame[at] | frame[at + 1] << 8), 4095u) << 4;
            };
            const uint32_t s = 64 / side;
            for (uint32_t y = 0; y < side; ++y)
                for (uint32_t x = 0; x < side; ++x)
                {
                    unsigned sum = 0;
                    for (uint32_t k = 0; k < s * s; ++k)
                        sum += word(x * s + k % s, y * s + k / s);
                    const unsigned mean = (sum + s * s / 2) / (s * s);
                    expected.insert(expected.end(), {uint8_t(mean), uint8_t(mean >> 8)});
                }
        }
        ASSERT_EQ(expected.size(), size_t(side) * side * c.samples * (deep ? 2 : 1)) << "the expected picture";
        for (uint32_t container : {uint32_t(EXPORT_CONTAINER_PNG), uint32_t(EXPORT_CONTAINER_TIF)})
        {
            EXPORT_PARAMETERS parameters = Parameters(container, c.scale);
            parameters.Compression.jpegOption = 16;
            SetState(IDLE);
            RunExport(parameters);
            Image image;
            if (container == EXPORT_CONTAINER_PNG)
                ASSERT_TRUE(ReadPng(Frames() / "2.png", &image)) << LastErrorText();
            else
            {
                ASSERT_TRUE(ReadTiff(Frames() / "2.tif", &image)) << LastErrorText();
                EXPECT_EQ(image.extraSamples, c.samples == 4);
            }
            EXPECT_EQ(image.width, side);
            EXPECT_EQ(image.height, side);
            EXPECT_EQ(image.samples, c.samples);
            EXPECT_EQ(image.bits, deep ? 16u : 8u);
            const auto differ =
                std::mismatch(image.pixels.begin(), image.pixels.end(), expected.begin(), expected.end());
            EXPECT_TRUE(image.pixels == expected)
                << ExportContainerName(container) << ": first difference at byte "
                << (differ.first - image.pixels.begin()) << " of " << image.pixels.size();
        }
    }
}

// ffprobe's view of the first video stream: codec, size, frames read, time base.
std::string Probe(const fs::path& file)
{
    const mp4test::ToolRun run = mp4test::RunTool(
        {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,nb_read_frames,time_base", "-of", "compact=p=0", file.string()});
    return run.exitCode == 0 ? run.out : "failed: " + run.err;
}

TEST_F(ExportFixture, JpegFilesAndMp4FileComeFromTheStreamEncoder)
{
    ASSERT_TRUE(mp4test::ToolAvailable("ffprobe")) << "ffprobe judges these files; scripts/deps.sh installs it";
    Record(12);
    EXPORT_PARAMETERS jpeg = Parameters(EXPORT_CONTAINER_JPG, 1.0f, 3);
    jpeg.Compression.flags = 2;
    jpeg.Compression.level = 1;
    SetState(IDLE);
    RunExport(jpeg);
    const std::string still = Probe(m_Export / "Take" / "Scene" / "Frames" / "Cam" / "07.jpg");
    EXPECT_NE(still.find("codec_name=mjpeg"), std::string::npos) << still;
    EXPECT_NE(still.find("width=64|height=64"), std::string::npos) << still;

    EXPORT_PARAMETERS mp4 = jpeg;
    mp4.Container = EXPORT_CONTAINER_MP4;
    SetState(IDLE);
    RunExport(mp4);
    const std::string video = Probe(Scene() / "Cam.mp4");
    EXPECT_NE(video.find("codec_name=mjpeg"), std::string::npos) << video;
    EXPECT_NE(video.find("nb_read_frames=12"), std::string::npos) << video;

    // -10 fps of a 100 fps recording keeps the recorded timing (step 1 tick): every frame, with the
    // time scale ticks per second / 10.
    mp4.FrameRate = -10.0f;
    SetState(IDLE);
    RunExport(mp4);
    const std::string tenth = Probe(Scene() / "Cam.mp4");
    EXPECT_NE(tenth.find("nb_read_frames=12"), std::string::npos) << tenth;
    EXPECT_NE(tenth.find("time_base=1/100000"), std::string::npos) << tenth;

    // H.264 from the plugin's encoder, every frame in the file.
    EXPORT_PARAMETERS h264 = Parameters(EXPORT_CONTAINER_MP4, 1.0f, 4);
    SetState(IDLE);
    RunExport(h264);
    const std::string coded = Probe(Scene() / "Cam.mp4");
    EXPECT_NE(coded.find("codec_name=h264"), std::string::npos) << coded;
    EXPECT_NE(coded.find("nb_read_frames=12"), std::string::npos) << coded;
}

TEST_F(ExportFixture, OneFrameRangeExportsThatFrameAndReportsItsEnd)
{
    Record(12);
    // Frames lie 10 us apart from the first: 50 us after it is frame 5, alone in the range.
    StartExport(Parameters(EXPORT_CONTAINER_PNG, 1.0f), 1, 50, 50);
    ASSERT_TRUE(g_Export.WaitForJobThread(60000));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Frames()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"05.png"});
    EXPECT_FLOAT_EQ(g_Export.MeanProgress(), 1.0f) << "a range without length counts as done";
}

// A plugin that fails every third frame of each of its streams: no file stands for a failed frame
// (an empty output once made an empty JPEG file and stopped a PNG export), every file written is
// whole, and the frames left out are told: the export is not reported whole.
TEST_F(ExportFixture, FramesTheStreamFailsOnAreLeftOutAndTold)
{
    Record(12);
    // One stream, so that every third frame of the recording fails whatever the timing: spread over
    // many streams, a busy machine can give none of them a third frame.
    CpuCount cores(1);
    capturetest::RefHooks hooks;
    ASSERT_TRUE(hooks.SetFailEveryNth(3));
    for (const uint32_t container : {uint32_t(EXPORT_CONTAINER_PNG), uint32_t(EXPORT_CONTAINER_JPG)})
    {
        SCOPED_TRACE(ExportContainerName(container));
        fs::remove_all(Frames());
        SetState(IDLE);
        EXPORT_PARAMETERS parameters = Parameters(container, 1.0f, container == EXPORT_CONTAINER_JPG ? 3 : 1);
        if (container == EXPORT_CONTAINER_JPG)
        {
            parameters.Compression.flags = 2;
            parameters.Compression.level = 1;
        }
        RunExport(parameters);
        const std::string log = LogSoFar();
        EXPECT_EQ(log.find("Error writing output file"), std::string::npos) << log;
        const std::string told = "Camera 1: ";
        const size_t line = log.rfind(" frames the stream could not process are missing from the export");
        ASSERT_NE(line, std::string::npos) << log;
        const size_t start = log.rfind(told, line);
        ASSERT_NE(start, std::string::npos) << log;
        const uint64_t missing = std::stoull(log.substr(start + told.size(), line - start - told.size()));
        EXPECT_GT(missing, 0u);
        uint64_t files = 0;
        std::string names;
        for (const auto& entry : fs::directory_iterator(Frames()))
        {
            ++files;
            names += entry.path().filename().string() + " ";
            EXPECT_GT(fs::file_size(entry.path()), 0u) << entry.path();
            if (container != EXPORT_CONTAINER_PNG)
                continue;
            Image image;
            ASSERT_TRUE(ReadPng(entry.path(), &image)) << entry.path() << "\n" << LastErrorText();
            EXPECT_EQ(image.pixels, RecordedFrame(std::stoull(entry.path().stem().string()))) << entry.path();
        }
        EXPECT_EQ(files + missing, 12u) << names;
        EXPECT_LT(g_Export.MeanProgress(), 1.0f) << "an export with frames missing is not reported whole";
    }
}

// Open file descriptors of this process.
size_t OpenDescriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// A camera that dropped frames 5-7 of 15 at 100 frames per second: the image sequence repeats frame 4
// under the numbers of the dropped frames and the MP4 file shows it three intervals longer, so every
// later frame keeps its recorded time.
TEST_F(ExportFixture, FramesAfterDroppedFramesKeepTheirTimes)
{
    ASSERT_TRUE(mp4test::ToolAvailable("ffprobe")) << "ffprobe judges these files; scripts/deps.sh installs it";
    DeviceDriver::Settings settings;
    settings.interval = 10000;
    settings.dropAt = 5;
    settings.dropCount = 3;
    Record(12, settings);
    // Camera frame c at grid point c: 0-4 and 8-14 recorded, 5-7 showing frame 4.
    const auto shown = [](uint64_t c) { return c >= 5 && c <= 7 ? 4 : c; };
    for (const uint32_t cores : {1u, 4u})
    {
        SCOPED_TRACE(cores);
        CpuCount cpus(cores);
        fs::remove_all(Frames());
        RunExport(Parameters(EXPORT_CONTAINER_PNG, 1.0f));
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Frames()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        ASSERT_EQ(names.size(), 15u);
        for (uint64_t c = 0; c < 15; ++c)
        {
            char name[16];
            std::snprintf(name, sizeof(name), "%02llu.png", static_cast<unsigned long long>(c));
            EXPECT_EQ(names[c], name);
            Image image;
            ASSERT_TRUE(ReadPng(Frames() / name, &image)) << name;
            EXPECT_EQ(image.pixels, RecordedFrame(shown(c))) << name;
        }
        const std::string log = LogSoFar();
        EXPECT_NE(log.find("Exported Camera 1: 12 frames (0), 3 repeated"), std::string::npos) << log;
    }

    EXPORT_PARAMETERS mp4 = Parameters(EXPORT_CONTAINER_MP4, 1.0f, 3);
    mp4.Compression.flags = 2;
    mp4.Compression.level = 1;
    RunExport(mp4);
    const mp4test::ToolRun times = mp4test::RunTool({"ffprobe", "-v", "error", "-show_entries", "frame=pts_time", "-of",
                                                     "csv=p=0", (Scene() / "Cam.mp4").string()});
    EXPECT_EQ(times.out, "0.000000\n0.010000\n0.020000\n0.030000\n0.040000\n0.080000\n0.090000\n0.100000\n"
                         "0.110000\n0.120000\n0.130000\n0.140000\n")
        << times.err;
}

// 100 frames at 100 per second exported at 30 and at 7 per second, neither dividing the recorded rate:
// each file shows the recorded frame nearest to its time, none is a repeat, there are as many files as
// a client counts from the recording's header, and the MP4 file holds the same frames once each.
TEST_F(ExportFixture, FixedRateFilesShowTheFrameNearestToTheirTime)
{
    ASSERT_TRUE(mp4test::ToolAvailable("ffprobe")) << "ffprobe judges these files; scripts/deps.sh installs it";
    DeviceDriver::Settings settings;
    settings.interval = 10000;
    Record(100, settings);
    const EXPORT_SELECTION_RECORDING header{settings.firstTimestamp, settings.firstTimestamp + 99 * settings.interval,
                                            1000000, 100, 100.0f};
    for (const float fps : {30.0f, 7.0f})
    {
        SCOPED_TRACE(fps);
        fs::remove_all(Frames());
        EXPORT_PARAMETERS png = Parameters(EXPORT_CONTAINER_PNG, 1.0f);
        png.FrameRate = fps;
        RunExport(png);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Frames()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        const uint64_t counted =
            ExportFrameSelection(header, EXPORT_SELECTION_REQUEST{0, EXPORT_RANGE_TO_END, fps, true})
                .CountOnGrid()
                .outputs;
        ASSERT_EQ(names.size(), counted);
        ASSERT_EQ(names.size(), fps == 30.0f ? 30u : 7u);
        for (uint64_t j = 0; j < names.size(); ++j)
        {
            char name[32];
            std::snprintf(name, sizeof(name), "%03llu.png", static_cast<unsigned long long>(j));
            EXPECT_EQ(names[j], name);
            Image image;
            ASSERT_TRUE(ReadPng(Frames() / name, &image)) << name;
            const uint64_t nearest = static_cast<uint64_t>(std::lround(double(j) * 100.0 / fps));
            EXPECT_EQ(image.pixels, RecordedFrame(nearest)) << name;
        }
        const std::string log = LogSoFar();
        EXPECT_NE(log.find("Exported Camera 1: " + std::to_string(counted) + " frames (0), 0 repeated"),
                  std::string::npos)
            << log;

        EXPORT_PARAMETERS mp4 = Parameters(EXPORT_CONTAINER_MP4, 1.0f, 3);
        mp4.Compression.flags = 2;
        mp4.Compression.level = 1;
        mp4.FrameRate = fps;
        RunExport(mp4);
        const std::string video = Probe(Scene() / "Cam.mp4");
        EXPECT_NE(video.find("nb_read_frames=" + std::to_string(counted)), std::string::npos) << video;
    }
}

TEST_F(ExportFixture, OutputThatCannotBeOpenedStopsTheExportAfterFourAttempts)
{
    Record(30);
    // A directory where the first frame's file belongs: every attempt to open it fails. One core:
    // one writer, which meets that frame first.
    fs::create_directories(Frames() / "00.png");
    CpuCount cores(1);
    SetState(IDLE);
    const auto started = std::chrono::steady_clock::now();
    RunExport(Parameters(EXPORT_CONTAINER_PNG, 1.0f));
    const auto waited = std::chrono::steady_clock::now() - started;
    const std::string log = LogSoFar();
    EXPECT_NE(log.find("Camera 1: Error opening output file"), std::string::npos) << log;
    EXPECT_NE(log.find("Exported Camera 1: 0 frames"), std::string::npos) << log;
    EXPECT_GE(waited, std::chrono::milliseconds(3 * ExportDevice::OpenRetryMilliseconds)) << "four attempts, 1 s apart";
    EXPECT_FALSE(fs::exists(Frames() / "01.png")) << "the export went on after the failure";
}

// A file where the export's directory belongs fails the camera's start at once, naming the path,
// instead of every frame failing to open later: nothing is written and the file stays as it was.
TEST_F(ExportFixture, FileWhereAnExportDirectoryBelongsFailsTheStartByName)
{
    Record(12);
    const EXPORT_PARAMETERS mp4 = JpegMp4();
    struct Case
    {
        const char* what;
        EXPORT_PARAMETERS parameters;
        fs::path blocked;
    };
    const Case cases[] = {
        {"png sequence, the device's directory", Parameters(EXPORT_CONTAINER_PNG, 1.0f), Frames()},
        {"mp4 file, the scene's directory", mp4, Scene()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_Export);
        fs::create_directories(c.blocked.parent_path());
        acqtest::WriteFile(c.blocked, "kept");
        static StatusCatcher catcher;  // a sink must outlive every thread that may be inside it
        SetNotifySink(&catcher);
        SetState(IDLE);
        RunExport(c.parameters);
        SetNotifySink(nullptr);
        // The client hears why, with the path.
        const std::pair<ERROR_CODE, std::string> reason{ERROR_CODE__REQUEST_FAILED,
                                                        "Cannot create export directory " + c.blocked.string() +
                                                            ": a file of that name is in the way"};
        const auto statuses = catcher.Statuses();
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), reason), statuses.end()) << reason.second;
        const std::string log = LogSoFar();
        EXPECT_NE(log.find("Exporting cameras 1 failed"), std::string::npos) << log;
        EXPECT_EQ(log.find("Error opening output file"), std::string::npos) << log;
        EXPECT_EQ(acqtest::ReadFile(c.blocked), "kept");
        for (const auto& entry : fs::recursive_directory_iterator(m_Export))
            EXPECT_TRUE(entry.is_directory() || entry.path() == c.blocked) << entry.path();
    }
}

// A range after the recording's last frame, or one that ends before it begins, holds nothing: the
// export refuses it by name, in the microseconds the request gave, and writes nothing.
TEST_F(ExportFixture, RangeOutsideTheRecordingIsRefusedInTheRequestsMicroseconds)
{
    Record(12);  // 10 us apart: the last frame 110 us after the first
    struct Case
    {
        uint64_t first, last;
        const char* reason;
    };
    const Case cases[] = {
        {200, EXPORT_RANGE_TO_END,
         "Camera 1: Cannot export from 200 us to the end: the recording's last frame is at 110 us"},
        {200, 300, "Camera 1: Cannot export from 200 us to 300 us: the recording's last frame is at 110 us"},
        {50, 20, "Camera 1: Cannot export from 50 us to 20 us: the range ends before it begins"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        fs::remove_all(m_Export);
        static StatusCatcher catcher;  // a sink must outlive every thread that may be inside it
        SetNotifySink(&catcher);
        StartExport(Parameters(EXPORT_CONTAINER_PNG, 1.0f), 1, c.last, c.first);
        ASSERT_TRUE(g_Export.WaitForJobThread(60000));
        SetNotifySink(nullptr);
        const auto statuses = catcher.Statuses();
        const std::pair<ERROR_CODE, std::string> reason{ERROR_CODE__REQUEST_FAILED, c.reason};
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), reason), statuses.end());
        const std::string log = LogSoFar();
        EXPECT_EQ(log.find("Invalid playback request range"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(Frames()) && !fs::is_empty(Frames()));
    }
}

// Sensors are not exported: each selected one is named in the log and skipped, and the cameras
// selected after it are exported all the same.
class ExportWithSensors : public ExportFixture
{
protected:
    ExportWithSensors() { m_uiSensors = 2; }
};

TEST_F(ExportWithSensors, SelectedSensorsAreLoggedAndSkippedAndTheCamerasAfterThemExported)
{
    constexpr uint32_t frames = 12;
    ASSERT_TRUE(CreateRecording(m_uiSeed++)) << LastErrorText();
    for (const uint32_t index : {0u, 2u})
    {
        DeviceDriver::Settings settings;
        settings.localIndex = index;
        settings.numberedName = true;
        ASSERT_NO_FATAL_FAILURE(RecordDevice(frames, settings));
    }
    ASSERT_TRUE(g_Storage.Recording_UpdateMetadata(frames * 10));

    // Camera 1, then both sensors, then camera 3: selected in this order.
    const struct
    {
        int32_t type;
        uint64_t mask;
    } selection[] = {{0, 0x1}, {1, 0x3}, {0, 0x4}};
    EXPORT_DEVICES_DESC descs[3]{};
    const EXPORT_PARAMETERS png = Parameters(EXPORT_CONTAINER_PNG, 1.0f);
    for (size_t i = 0; i < 3; ++i)
    {
        descs[i].deviceType = selection[i].type;
        std::memcpy(descs[i].deviceMask, &selection[i].mask, sizeof(selection[i].mask));  // the record is packed
        std::memcpy(descs[i].exportParameters, &png, sizeof(png));
    }
    const MEDIA_ID id{MEDIA_LOCATION__RECORDING_STORAGE, m_Media, m_Recording, m_Scene};
    static StatusCatcher catcher;  // a sink must outlive every thread that may be inside it
    ClearLastError();
    SetNotifySink(&catcher);
    SetState(IDLE);
    ASSERT_TRUE(g_Export.Start(&id, 0, 0xFFFFFFFFFFFFull, m_Export.c_str(), 0, descs, 3));
    EXPECT_EQ(g_pStatus->GetState(), EXPORT);
    EXPECT_EQ(g_Export.SelectedDevices(), 4u);
    const bool ended = g_Export.WaitForJobThread(60000);
    SetNotifySink(nullptr);
    ASSERT_TRUE(ended);
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    // A skipped sensor is no error: every status the client heard was clean.
    const auto statuses = catcher.Statuses();
    EXPECT_GE(statuses.size(), 2u);
    for (const auto& [code, text] : statuses)
        EXPECT_EQ(code, ERROR_CODE__NONE) << text;

    for (const char* camera : {"Cam1", "Cam3"})
    {
        SCOPED_TRACE(camera);
        for (uint64_t f = 0; f < frames; ++f)
        {
            char name[16];
            std::snprintf(name, sizeof(name), "%02llu.png", static_cast<unsigned long long>(f));
            Image image;
            ASSERT_TRUE(ReadPng(Scene() / "Frames" / camera / name, &image)) << name;
            EXPECT_EQ(image.pixels, RecordedFrame(f)) << name;
        }
    }
    EXPECT_FALSE(fs::exists(Scene() / "Frames" / "Cam2"));

    const std::string log = LogSoFar();
    const std::string skipped = "Export to sensors is not supported";
    const size_t first = log.find(skipped);
    ASSERT_NE(first, std::string::npos) << log;
    const size_t second = log.find(skipped, first + 1);
    ASSERT_NE(second, std::string::npos) << "one line per selected sensor\n" << log;
    EXPECT_EQ(log.find(skipped, second + 1), std::string::npos) << log;
    EXPECT_LT(log.find("Exporting cameras 1 ["), first) << log;
    EXPECT_GT(log.find("Exporting cameras 3 ["), second) << log;
    EXPECT_NE(log.find("Exported Camera 3: 12 frames (0)"), std::string::npos) << log;
    EXPECT_NE(log.find("Export finished"), std::string::npos) << log;
    for (const char* failed : {"Exporting cameras 1 failed", "Exporting cameras 3 failed", "Exporting sensors"})
        EXPECT_EQ(log.find(failed), std::string::npos) << failed << "\n" << log;
    // The progress is the mean over every selected device: the sensors were not exported.
    EXPECT_FLOAT_EQ(g_Export.MeanProgress(), 0.5f);
}

TEST_F(ExportFixture, VideoFileOfAFailedWriterIsClosed)
{
    Record(40);
    const EXPORT_PARAMETERS mp4 = JpegMp4();
    // The export root fills up after a few frames: a frame's write fails.
    PrivateTmpfs full(m_Export, "size=8k");
    if (!full.Mounted())
        GTEST_SKIP() << full.Reason();
    const size_t before = OpenDescriptors();
    SetState(IDLE);
    RunExport(mp4);
    const std::string log = LogSoFar();
    EXPECT_NE(log.find("Camera 1: Error writing output file (28): No space left on device"), std::string::npos) << log;
    EXPECT_EQ(OpenDescriptors(), before) << "a file of the failed export stayed open";
    // A video cut short is no video: nothing of it is left.
    for (const auto& entry : fs::recursive_directory_iterator(m_Export))
        EXPECT_NE(entry.path().extension(), ".mp4") << entry.path();
}

// The node's MP4 writer alone, given frames in the order an encoder delivers them, each with the time
// of the picture it shows. An order the container's frame-order records describe is finished; where
// they cannot (the first frame stored is not the first shown, a frame shown more than 127 places from
// the one stored after it), the finish fails with the reason and leaves no file.
TEST_F(ExportFixture, Mp4FinishFailsWithTheReasonWhereTheFrameOrderCannotBeDescribed)
{
    std::vector<uint64_t> farApart{0, 1290};  // the second frame stored is shown last of 130
    for (uint64_t f = 2; f < 130; ++f)
        farApart.push_back((f - 1) * 10);
    struct Case
    {
        const char* what;
        std::vector<uint64_t> timestamps;  // in file order
        const char* reason;                // null: finished
    };
    const Case cases[] = {
        {"B-frames after their reference", {0, 30, 10, 20, 60, 40, 50}, nullptr},
        {"first frame stored shown second",
         {10, 0, 20, 30},
         "Camera 1: MP4 - The first frame in the file is shown as frame 1"},
        {"frame shown 129 places away", farApart,
         "Camera 1: MP4 - Frame 0 is shown 129 frames away from the next one in the file"},
    };
    const EXPORT_PARAMETERS request = JpegMp4();
    IMAGE_FORMAT recorded = Recorded(1);
    fs::create_directories(Scene());
    const std::atomic<bool> stop{false};
    std::vector<uint8_t> picture(100, 0x5A);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ClearLastError();
        EXPORT_WRITER_FORMAT format;
        format.DeviceNumber = 1;
        format.Request = &request;
        format.Recorded = &recorded;
        format.Width = format.Height = 64;
        format.FrameCount = c.timestamps.size();
        format.Duration = 10 * c.timestamps.size();
        format.TicksPerSecond = 1000000;
        const std::string directory = Scene().string();
        format.Directory = directory.c_str();
        format.DeviceFileName = "Order";
        format.Stop = &stop;
        CAMERA_STREAM_PARAMETERS stream{};
        ExportMp4Writer writer;
        ASSERT_TRUE(writer.Open(format, &stream)) << LastErrorText();
        for (const uint64_t timestamp : c.timestamps)
        {
            FRAME_DESC frame;
            frame.data = picture.data();
            frame.frameSize = static_cast<uint32_t>(picture.size());
            frame.timestamp = timestamp;
            void* output = writer.OpenFrame(0, frame);
            ASSERT_NE(output, nullptr);
            ASSERT_TRUE(writer.WriteFrame(output, frame));
            ASSERT_TRUE(writer.CloseFrame(output));
        }
        const bool finished = writer.Finish();
        EXPECT_EQ(finished, c.reason == nullptr) << LastErrorText();
        EXPECT_EQ(fs::exists(Scene() / "Order.mp4"), c.reason == nullptr);
        if (!c.reason)
            continue;
        EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
        EXPECT_TRUE(ErrorTextHas(c.reason)) << LastErrorText();
        EXPECT_TRUE(ErrorTextHas("Camera 1: Error generating media container data")) << LastErrorText();
    }
    ClearLastError();
}

// A close that fails, injected into a real camera job: the close of the third picture file, or the
// finish of the video file (which, as the MP4 writer does when it cannot finish its file, removes it).
enum class CloseFault
{
    Picture,
    Finish,
};
CloseFault g_CloseFault = CloseFault::Picture;

class CloseFailingCamera : public ExportCamera
{
public:
    using ExportCamera::ExportCamera;
    bool CloseOutputFile(void* handle) override
    {
        const bool closed = ExportCamera::CloseOutputFile(handle);
        if (g_CloseFault != CloseFault::Picture || ++m_Closes != 3)
            return closed;
        errno = EIO;
        return false;
    }
    bool CloseOutputVideoFile() override
    {
        if (g_CloseFault != CloseFault::Finish)
            return ExportCamera::CloseOutputVideoFile();
        DiscardOutputFile(nullptr);
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: The video file could not be finished", DeviceNumber());
        return false;
    }

private:
    std::atomic<uint32_t> m_Closes{0};
};

ExportDevice* MakeCloseFailingCamera(Export* owner, uint32_t slot, uint32_t type, uint32_t number)
{
    return new CloseFailingCamera(owner, slot, type, number);
}

// Every close's result is read: a close that fails fails the camera's export with its reason (the
// client hears it, the progress never reaches the whole), and the job's closing line counts what is
// on disk.
TEST_F(ExportFixture, FailedCloseFailsTheCamerasExportAndTheCountSaysWhatIsOnDisk)
{
    Record(40);
    struct Case
    {
        const char* what;
        CloseFault fault;
        EXPORT_PARAMETERS parameters;
        const char* reason;
        const char* count;  // the job's closing line
        uint64_t files;
    };
    const Case cases[] = {
        {"a picture file's close", CloseFault::Picture, Parameters(EXPORT_CONTAINER_PNG, 1.0f),
         "Camera 1: Error closing output file (5): Input/output error", "Exported Camera 1: 2 frames (", 2},
        {"the video file's finish", CloseFault::Finish, JpegMp4(), "Camera 1: The video file could not be finished",
         "Exported Camera 1: 0 frames (0), 0 repeated to keep the recorded times; 40 written were removed", 0},
    };
    CpuCount cores(1);  // one writer: the third close is the third picture's
    g_Export.SetJobFactory(MakeCloseFailingCamera);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        g_CloseFault = c.fault;
        fs::remove_all(m_Export);
        fs::create_directories(m_Export);
        static StatusCatcher catcher;  // a sink must outlive every thread that may be inside it
        SetNotifySink(&catcher);
        RunExport(c.parameters);
        SetNotifySink(nullptr);
        const auto statuses = catcher.Statuses();
        EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [&](const auto& status) {
            return status.first == ERROR_CODE__REQUEST_FAILED && status.second.find(c.reason) != std::string::npos;
        })) << c.reason;
        EXPECT_LT(g_Export.MeanProgress(), 1.0f) << "a camera whose close failed is not whole";
        EXPECT_TRUE(g_Export.IsAborted());
        const std::string log = LogSoFar();
        EXPECT_NE(log.find(c.count), std::string::npos) << log;
        uint64_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(m_Export))
        {
            if (!entry.is_regular_file())
                continue;
            ++files;
            Image image;
            EXPECT_TRUE(ReadPng(entry.path(), &image)) << entry.path();
        }
        EXPECT_EQ(files, c.files);
    }
    g_Export.SetJobFactory(nullptr);
}

// The top-level boxes of an MP4 file: where the index (moov) begins, and the file's size.
bool IndexOffset(const fs::path& file, uint64_t* index, uint64_t* size)
{
    std::ifstream in(file, std::ios::binary);
    *size = fs::file_size(file);
    for (uint64_t at = 0; at + 8 <= *size;)
    {
        uint8_t head[16];
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(reinterpret_cast<char*>(head), 8))
            return false;
        uint64_t length = uint64_t(head[0]) << 24 | uint64_t(head[1]) << 16 | uint64_t(head[2]) << 8 | head[3];
        if (length == 1 && in.read(reinterpret_cast<char*>(head + 8), 8))
        {
            length = 0;
            for (int i = 8; i < 16; ++i)
                length = length << 8 | head[i];
        }
        if (std::memcmp(head + 4, "moov", 4) == 0)
        {
            *index = at;
            return true;
        }
        if (length < 8)
            return false;
        at += length;
    }
    return false;
}

// A disk that fills exactly at the index: every frame of the MP4 file fits, its index does not. The
// finish fails with the system's reason, the file that holds frames without an index is removed, and
// the count says so.
TEST_F(ExportFixture, DiskThatFillsAtTheIndexFailsTheVideoAndLeavesNoFile)
{
    Record(40);
    const EXPORT_PARAMETERS mp4 = JpegMp4();
    constexpr uint64_t kPage = 4096;  // what a tmpfs allocates files in
    // A range whose index begins in one page and ends in the next: a disk of the pages before holds
    // the frames and not the index.
    uint64_t frames = 0, pages = 0;
    for (uint64_t n = 40; n >= 1 && frames == 0; --n)
    {
        StartExport(mp4, 1, n * 10 - 1);  // frames 10 us apart, the end left out
        ASSERT_TRUE(g_Export.WaitForJobThread(60000));
        uint64_t index = 0, size = 0;
        ASSERT_TRUE(IndexOffset(Scene() / "Cam.mp4", &index, &size)) << n;
        if ((index + kPage - 1) / kPage < (size + kPage - 1) / kPage)
        {
            frames = n;
            pages = (index + kPage - 1) / kPage;
        }
    }
    ASSERT_GT(frames, 0u) << "no range whose index crosses a page";
    LogSoFar();
    const std::string size = "size=" + std::to_string(pages * kPage);
    PrivateTmpfs full(m_Export, size.c_str());
    if (!full.Mounted())
        GTEST_SKIP() << full.Reason();
    static StatusCatcher catcher;  // a sink must outlive every thread that may be inside it
    SetNotifySink(&catcher);
    StartExport(mp4, 1, frames * 10 - 1);
    const bool ended = g_Export.WaitForJobThread(60000);
    SetNotifySink(nullptr);
    ASSERT_TRUE(ended);
    const std::string log = LogSoFar();
    const std::string reason = "Camera 1: Failed to update media container (28): No space left on device";
    const auto statuses = catcher.Statuses();
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [&](const auto& status) {
        return status.first == ERROR_CODE__REQUEST_FAILED && status.second.find(reason) != std::string::npos;
    })) << log;
    EXPECT_EQ(log.find("Error writing output file"), std::string::npos) << "every frame fitted\n" << log;
    EXPECT_NE(log.find("Exported Camera 1: 0 frames (0), 0 repeated to keep the recorded times; " +
                       std::to_string(frames) + " written were removed"),
              std::string::npos)
        << log;
    EXPECT_LT(g_Export.MeanProgress(), 1.0f);
    EXPECT_FALSE(fs::exists(Scene() / "Cam.mp4"));
}

TEST_F(ExportFixture, FullDiskFailsTheImageWriteInsteadOfCuttingTheFile)
{
    Record(12);
    CpuCount cores(1);
    for (const uint32_t container : {uint32_t(EXPORT_CONTAINER_PNG), uint32_t(EXPORT_CONTAINER_TIF)})
    {
        SCOPED_TRACE(ExportContainerName(container));
        // One page for the whole export: the first file that does not fit fails its write.
        PrivateTmpfs full(m_Export, "size=4k");
        if (!full.Mounted())
            GTEST_SKIP() << full.Reason();
        RunExport(Parameters(container, 1.0f));
        const std::string log = LogSoFar();
        EXPECT_NE(log.find("Camera 1: Error writing output file (28): No space left on device"), std::string::npos)
            << log;
        // The picture that did not fit is not left behind in part: every file there is whole.
        for (const auto& entry : fs::directory_iterator(Frames()))
        {
            Image image;
            EXPECT_TRUE(container == EXPORT_CONTAINER_PNG ? ReadPng(entry.path(), &image)
                                                          : ReadTiff(entry.path(), &image))
                << entry.path();
        }
    }
}

TEST_F(ExportFixture, StopMidExportEndsTheJobAndLeavesWholeFiles)
{
    Record(400);
    StartExport(Parameters(EXPORT_CONTAINER_PNG, 1.0f));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(Frames() / "005.png") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_Export.Stop();
    EXPECT_TRUE(g_Export.WaitForJobThread(0)) << "Stop returned before the job thread ended";
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    // Every file written is a whole picture.
    for (const auto& entry : fs::directory_iterator(Frames()))
    {
        Image image;
        EXPECT_TRUE(ReadPng(entry.path(), &image)) << entry.path();
    }
}

// A job that only occupies its slot: it declares the usage it is given, runs for a while (or until
// stopped) on a thread of its own and ends like a real job. While `hold` is set it keeps its slot,
// so that how many jobs run at once does not depend on how fast a loaded machine starts them.
struct FakeJobSettings
{
    _EXPORT_HW_RES_USAGE usage{};
    uint32_t milliseconds = 100;
    std::atomic<bool> hold{false};
    std::atomic<uint32_t> running{0};
    std::atomic<uint32_t> peak{0};
    std::atomic<uint32_t> started{0};
    uint32_t failing = 0;  // the device whose job fails at its end; 0: none
};
FakeJobSettings g_FakeJobs;

class FakeJob : public ExportDevice
{
public:
    using ExportDevice::ExportDevice;
    ~FakeJob() override { FakeJob::DeInit(); }
    bool Init(const MEDIA_ID*, const ClusterTopology*, uint64_t, uint64_t, const EXPORT_PARAMETERS*,
              _EXPORT_HW_RES_USAGE* usage) override
    {
        *usage = g_FakeJobs.usage;
        return true;
    }
    bool Start() override
    {
        m_bRunning = true;
        ++g_FakeJobs.started;
        const uint32_t now = ++g_FakeJobs.running;
        uint32_t peak = g_FakeJobs.peak.load();
        while (now > peak && !g_FakeJobs.peak.compare_exchange_weak(peak, now))
        {}
        m_Thread = std::thread([this] {
            for (uint32_t waited = 0; (waited < g_FakeJobs.milliseconds || g_FakeJobs.hold) && !m_bStop; waited += 5)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --g_FakeJobs.running;
            if (DeviceNumber() == g_FakeJobs.failing)
                m_pOwner->Abort(DeviceNumber());
            m_bRunning = false;
            m_pOwner->JobEnded();
        });
        return true;
    }
    void DeInit() override
    {
        m_bStop = true;
        if (m_Thread.joinable())
            m_Thread.join();
    }
    void* OpenOutputFile(FRAME_DESC*) override { return nullptr; }
    bool WriteOutputFile(void*, FRAME_DESC*) override { return false; }
    bool CloseOutputFile(void*) override { return true; }
    bool CloseOutputVideoFile() override { return true; }
    bool TerminateExtTool() override { return true; }

private:
    std::thread m_Thread;
};

ExportDevice* MakeFakeJob(Export* owner, uint32_t slot, uint32_t type, uint32_t number)
{
    return new FakeJob(owner, slot, type, number);
}

class ExportScheduler : public ExportFixture
{
protected:
    void SetUp() override
    {
        ExportFixture::SetUp();
        g_Export.SetJobFactory(MakeFakeJob);
        g_FakeJobs.running = 0;
        g_FakeJobs.peak = 0;
        g_FakeJobs.started = 0;
    }
    void TearDown() override
    {
        g_FakeJobs.hold = false;
        g_FakeJobs.failing = 0;
        g_Export.SetJobFactory(nullptr);
        g_Export.SetBudgetForTest(0xFFFFFFFF, 0xFFFFFFFF);
        ExportFixture::TearDown();
    }
    // Starts an export of cameras 1-10 (all on this node) without waiting.
    void StartAllCameras()
    {
        StartExport(Parameters(EXPORT_CONTAINER_PNG, 1.0f), 0x3FF, 1000);
        EXPECT_EQ(g_Export.SelectedDevices(), 10u);
    }
};

TEST_F(ExportScheduler, RunsAtMostEightJobsAndKeepsTheBudget)
{
    Record(2);
    struct Case
    {
        const char* what;
        _EXPORT_HW_RES_USAGE usage;
        uint32_t budgetCPU, budgetGPU;
        uint32_t expectedPeak;
    };
    const Case cases[] = {
        {"no usage: eight slots", {0, 0}, 4, 0, 8},
        {"all cores each: one after the other", {4, 0}, 4, 0, 1},
        {"half the cores each: two at once", {2, 0}, 4, 0, 2},
        {"a GPU on a node without one: alone", {0, 1}, 4, 0, 1},
    };
    for (const Case& c : cases)
    {
        g_FakeJobs.usage = c.usage;
        g_FakeJobs.milliseconds = 60;
        g_FakeJobs.peak = 0;
        g_FakeJobs.started = 0;
        g_FakeJobs.hold = true;
        g_Export.SetBudgetForTest(c.budgetCPU, c.budgetGPU);
        StartAllCameras();
        // The jobs that may run at once all start while the first ones hold their slots; a start
        // beyond them would show within the settling time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (g_FakeJobs.started.load() < c.expectedPeak && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(g_FakeJobs.running.load(), c.expectedPeak) << c.what;
        g_FakeJobs.hold = false;
        ASSERT_TRUE(g_Export.WaitForJobThread(60000)) << c.what;
        EXPECT_EQ(g_FakeJobs.started.load(), 10u) << c.what;
        EXPECT_EQ(g_FakeJobs.peak.load(), c.expectedPeak) << c.what;
        EXPECT_EQ(g_pStatus->GetState(), IDLE) << c.what;
    }
}

TEST_F(ExportScheduler, StopEndsRunningJobsAndReturnsToIdle)
{
    Record(2);
    g_FakeJobs.usage = {0, 0};
    g_FakeJobs.milliseconds = 60000;
    StartAllCameras();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_FakeJobs.running.load() < 8 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(g_pStatus->GetState(), EXPORT);
    g_Export.Stop();
    EXPECT_TRUE(g_Export.WaitForJobThread(0));
    EXPECT_EQ(g_FakeJobs.running.load(), 0u);
    EXPECT_EQ(g_FakeJobs.started.load(), 8u) << "no job starts after the stop";
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
}
// A job that fails stops the export before the jobs still queued behind it: each of those cameras is
// named once, with the camera whose failure stopped it, and no job starts for it.
TEST_F(ExportScheduler, CamerasGivenUpAfterAFailureAreEachNamedOnce)
{
    Record(2);
    g_FakeJobs.usage = {4, 0};  // one job at a time
    g_FakeJobs.milliseconds = 10;
    g_FakeJobs.failing = 3;
    g_Export.SetBudgetForTest(4, 0);
    static StatusCatcher catcher;  // a sink must outlive every thread that may be inside it
    SetNotifySink(&catcher);
    StartAllCameras();
    const bool ended = g_Export.WaitForJobThread(60000);
    SetNotifySink(nullptr);
    ASSERT_TRUE(ended);
    EXPECT_EQ(g_FakeJobs.started.load(), 3u);
    const std::string log = LogSoFar();
    for (uint32_t camera = 1; camera <= 10; ++camera)
    {
        const std::string named =
            "Camera " + std::to_string(camera) + ": Not exported: the export stopped when camera 3 failed";
        size_t times = 0;
        for (size_t at = log.find(named); at != std::string::npos; at = log.find(named, at + 1))
            ++times;
        EXPECT_EQ(times, camera > 3 ? 1u : 0u) << named << "\n" << log;
    }
    const auto statuses = catcher.Statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().first, ERROR_CODE__REQUEST_FAILED);
    EXPECT_NE(statuses.back().second.find("Camera 10: Not exported"), std::string::npos) << statuses.back().second;
}
}  // namespace
