// Compressed recordings through the capture manager: two emulated cameras, the camera stream plugin
// libstream_ref compressing with several workers, and ffprobe judging the MP4 files the nodes wrote.
// JPEG with random per-frame delays keeps the frames in order; H.264 whose encoder hands its frames
// over out of order (the plugin's fake B-frame hook) is stored in presentation order with the
// distances that lead back to the order of the file. Decoded by ffmpeg, the JPEG frames show the
// emulator's picture. An H.264 or H.265 encoder that stalls for 1.5 s (the plugin's stall hook) loses
// no frame while the cameras have capture buffers left, at 2, 10 and 100 fps; one that still stands
// still when the recording stops has its frames counted as lost.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../Container/FfmpegTools.h"
#include "Copied.h"
#include "DeviceRecordingTestSupport.h"
#include "Node/Capture/Capture.h"
#include "Node/Streamer/MTStream.h"
#include "Node/Streamer/Streamer.h"
#include "Plugins/Simulated/EmulatorGlyphs.h"
#include "Plugins/StreamRef/StreamRef.h"
#include "TestPicture.h"

using namespace recordingtest;

namespace
{

constexpr uint32_t Cameras = 2;
constexpr uint32_t Width = 512;
constexpr uint32_t Height = 256;

fs::path EmulatorImages()
{
    return acqtest::SourceDir() / "Plugins/Simulated/config/EmulatorImages";
}

// The emulator's Mono 8 frame of a picture: the picture centred on black, each pixel the mean of its
// three channels.
std::vector<uint8_t> EmulatorMonoFrame(const acqtest::TestCard& card, uint32_t width, uint32_t height)
{
    std::vector<uint8_t> frame(size_t(width) * height, 0);
    const int64_t left = (int64_t(width) - card.width) / 2, top = (int64_t(height) - card.height) / 2;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
        {
            const int64_t cx = x - left, cy = y - top;
            if (cx < 0 || cy < 0 || cx >= card.width || cy >= card.height)
                continue;
            const uint32_t p = card.At(unsigned(cx), unsigned(cy));
            frame[size_t(y) * width + x] = uint8_t((((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3);
        }
    return frame;
}

class CompressedRecording : public RecordingFixture
{
protected:
    void SetUp() override
    {
        RecordingFixture::SetUp();
        if (!mp4test::ToolAvailable("ffprobe"))
            GTEST_SKIP() << "ffprobe is not installed";
        const std::string path = (acqtest::OutputDir() / "libstream_ref.so").string();
        m_library = OS_LoadLibrary(path.c_str());
        ASSERT_NE(m_library, nullptr);
        m_hooks = reinterpret_cast<REF_STREAM_SET_TEST_HOOKS_FN>(
            OS_GetProcAddress(m_library, REF_STREAM_SET_TEST_HOOKS_NAME));
        ASSERT_NE(m_hooks, nullptr);

        WriteConfig("emulator.cfg",
                    "CameraImagesPath = \"" + EmulatorImages().string() +
                        "/\"\nCameraImageFormat = " + std::to_string(Width) + ", " + std::to_string(Height) +
                        ", 8, Mono\nCameraImage1 = \"TestCard.bmp\"\nCameraImage2 = \"TestCard.bmp\"\n");
        ASSERT_TRUE(Configure(Cameras, 0, {{CAM, 1, Cameras, "Emulator", "grab_simulated"}}, false,
                              "RecordingStorage1 = \"" + m_disk->path().string() +
                                  "\"\nCameraStreamPluginName = \"stream_ref\"\n"));
        ASSERT_TRUE(g_Storage.Init());
        ASSERT_TRUE(g_Streamer.Init()) << LastError();
        m_streamer = true;
        ASSERT_TRUE(g_Streamer.IsStreamerReady(CAM, OS_INFINITE));
        ASSERT_TRUE(Start()) << LastError();
        ASSERT_TRUE(g_Capture.SetPowerState(true)) << LastError();
        m_powered = true;
        ClearLastError();
    }
    void TearDown() override
    {
        if (g_pStatus->GetState() == RECORDING)
            g_Capture.StopRecording();
        if (m_powered)
            g_Capture.SetPowerState(false);
        if (m_hooks)
            m_hooks(nullptr);
        if (m_streamer)
            g_Streamer.DeInit();
        if (m_library)
            OS_UnloadLibrary(m_library);
        RecordingFixture::TearDown();
    }

    // Recording `take` of the test (each its own scene): `length` long, and on until every camera
    // stored more than `stored` frames (a busy machine's cameras and encoders fall behind the clock).
    void Record(const MEDIA_FORMAT& format, std::chrono::milliseconds length, uint64_t stored, uint32_t take = 0)
    {
        m_media = storagetest::MakeGuid(1100 + 3 * take);
        m_recording = storagetest::MakeGuid(1101 + 3 * take);
        m_scene = storagetest::MakeGuid(1102 + 3 * take);
        ASSERT_TRUE(g_Capture.StartRecording("Media", &m_media, "Take", &m_recording, "Scene", &m_scene, false, 0, 0,
                                             RECORDING_MODE__STORAGE, &format))
            << LastError();
        ASSERT_TRUE(g_Capture.SetClockState(true));
        std::this_thread::sleep_for(length);
        EXPECT_TRUE(nodetest::WaitUntil([&] { return FewestWritten(Cameras) > stored; }, std::chrono::seconds(30)))
            << FewestWritten(Cameras) << " frames stored";
        EXPECT_TRUE(g_Capture.StopRecording()) << LastError();
        EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__NONE) << LastError();
    }

    // Every camera at `rate` frames per second.
    void SetFrameRate(double rate)
    {
        for (uint32_t i = 0; i < Cameras; ++i)
        {
            Device* camera = g_Capture.GetDevice(CAM, i);
            ASSERT_NE(camera, nullptr);
            DEVICE_PARAMETER__SETTING setting{camera->GetSemanticMap()[SEMANTIC_FRAME_RATE], LongDouble(rate)};
            ASSERT_TRUE(camera->SetDeviceParameter(&setting, true)) << LastError();
        }
        const std::vector<uint64_t> everyDevice(64, ~uint64_t(0));
        ASSERT_TRUE(g_Capture.ApplyDeferredDeviceParameters(CAM, everyDevice.data(), nullptr, nullptr, false))
            << LastError();
        for (uint32_t i = 0; i < Cameras; ++i)
            ASSERT_EQ(static_cast<Camera*>(g_Capture.GetDevice(CAM, i))->GetImageFormat().FrameRate,
                      static_cast<float>(rate));
    }

    // Frames ffprobe decodes from the camera's MP4 file; -1 when it cannot read it.
    int64_t DecodedFrames(uint32_t id)
    {
        const fs::path file = Scene() / ("camera.data." + std::to_string(id) + ".mp4");
        const mp4test::ToolRun run =
            mp4test::RunTool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                              "stream=nb_read_frames", "-of", "default=nokey=1:noprint_wrappers=1", file.string()});
        if (run.exitCode != 0 || !run.err.empty())
        {
            ADD_FAILURE() << "ffprobe " << file << ": " << run.err;
            return -1;
        }
        return std::strtoll(run.out.c_str(), nullptr, 10);
    }

    // The metadata tail: bytes 0-11 zero, 12-15 the compression summary.
    void ExpectSummaryInTail(uint32_t id, uint8_t type, uint8_t groupOfPictures)
    {
        const std::vector<uint8_t> meta = storagetest::ReadBytes(Scene() / ("camera.meta." + std::to_string(id)));
        ASSERT_EQ(meta.size(), sizeof(DEVICE_METADATA_HEADER) + 68);
        const uint8_t* tail = meta.data() + sizeof(DEVICE_METADATA_HEADER);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(tail[i], 0) << "tail byte " << i;
        EXPECT_EQ(tail[12], type);
        EXPECT_EQ(tail[13], groupOfPictures);
        EXPECT_EQ(tail[14], 0);  // Mono output: no colour
        EXPECT_EQ(tail[15], 8);  // bit depth
    }

    acqtest::ScopedEnv m_reducedBenchmark{"ACQ_STREAM_BENCH", acqtest::kReducedBenchmark};
    OS_HANDLE m_library = nullptr;
    REF_STREAM_SET_TEST_HOOKS_FN m_hooks = nullptr;
    bool m_streamer = false;
    bool m_powered = false;
};

MEDIA_FORMAT Mp4(uint8_t type)
{
    MEDIA_FORMAT format{};
    format.container = 5;
    format.compression.type = type;
    format.compression.flags = 2;
    format.compression.level = type == 3 ? 2 : 1;
    return format;
}

}  // namespace

TEST_F(CompressedRecording, JpegWithRandomDelaysKeepsItsFramesInOrder)
{
    REF_STREAM_TEST_HOOKS hooks{};
    hooks.Size = sizeof(hooks);
    hooks.MaxDelayMicroseconds = 20000;
    ASSERT_TRUE(m_hooks(&hooks));
    Record(Mp4(3), std::chrono::milliseconds(1500), 5);
    EXPECT_TRUE(LogShows("Camera 1: Compression will use "));
    const tooltest::ProgramRun run = RecInfo();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    for (uint32_t id = 1; id <= Cameras; ++id)
    {
        SCOPED_TRACE(id);
        const auto header = Header(id);
        EXPECT_GT(Copied(header.Frames), 5u);
        EXPECT_EQ(header.Flags & DEVICE_METADATA_FLAG_COMPRESSED, DEVICE_METADATA_FLAG_COMPRESSED);
        EXPECT_STREQ(header.DataFileSuffix, "mp4");
        const std::vector<DATA_TS> records = Records(id);
        ASSERT_EQ(records.size(), Copied(header.Frames));
        for (size_t i = 1; i < records.size(); ++i)
        {
            ASSERT_GT(Copied(records[i].Timestamp), Copied(records[i - 1].Timestamp)) << i;
            ASSERT_EQ(records[i].ReorderDistance, 1) << i;
        }
        ExpectSummaryInTail(id, 3, 1);
        EXPECT_EQ(DecodedFrames(id), static_cast<int64_t>(header.Frames));
    }
}

// Every recorded JPEG frame decodes to the emulator's picture. The timecode the emulator draws into
// the bottom rows changes from frame to frame and is left out.
TEST_F(CompressedRecording, JpegFramesDecodeToTheEmulatorsPicture)
{
    if (!mp4test::ToolAvailable("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const acqtest::TestCard card = acqtest::ReadTestCard(acqtest::ReadFile(EmulatorImages() / "TestCard.bmp"));
    ASSERT_EQ(card.width, 320u);
    ASSERT_EQ(card.height, 180u);
    const std::vector<uint8_t> expected = EmulatorMonoFrame(card, Width, Height);
    const size_t frameSize = size_t(Width) * Height;
    const size_t compared = size_t(Width) * (Height - EMULATOR_GLYPH_HEIGHT);

    Record(Mp4(3), std::chrono::milliseconds(1000), 3);
    for (uint32_t id = 1; id <= Cameras; ++id)
    {
        SCOPED_TRACE(id);
        const auto header = Header(id);
        ASSERT_GT(Copied(header.Frames), 3u);
        const fs::path file = Scene() / ("camera.data." + std::to_string(id) + ".mp4");
        const mp4test::ToolRun run = mp4test::RunTool(
            {"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "rawvideo", "-pix_fmt", "gray", "-"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        ASSERT_EQ(run.out.size(), header.Frames * frameSize) << run.err;
        double worst = 99.0;
        for (uint64_t frame = 0; frame < header.Frames; ++frame)
            worst = std::min(worst, acqtest::Psnr(reinterpret_cast<const uint8_t*>(run.out.data()) + frame * frameSize,
                                                  expected.data(), compared));
        // A picture shifted by a few pixels or taken from the wrong rows lands far below.
        EXPECT_GT(worst, 40.0);
    }
}

TEST_F(CompressedRecording, H264WithOutOfOrderFramesIsStoredInPresentationOrder)
{
    REF_STREAM_TEST_HOOKS hooks{};
    hooks.Size = sizeof(hooks);
    hooks.ForceSelfThreaded = 1;
    hooks.FakeBFrames = 1;
    ASSERT_TRUE(m_hooks(&hooks));
    Record(Mp4(4), std::chrono::milliseconds(1500), 6);
    EXPECT_TRUE(LogShows("Camera 1: Compression will use the plugin's own threads"));
    for (uint32_t id = 1; id <= Cameras; ++id)
    {
        SCOPED_TRACE(id);
        const auto header = Header(id);
        EXPECT_GT(Copied(header.Frames), 6u);
        EXPECT_EQ(header.Flags & DEVICE_METADATA_FLAG_COMPRESSED, DEVICE_METADATA_FLAG_COMPRESSED);
        const std::vector<DATA_TS> records = Records(id);
        ASSERT_EQ(records.size(), Copied(header.Frames));
        // Presentation order in the file of records; each group of three arrived as a, c, b.
        for (size_t i = 1; i < records.size(); ++i)
            ASSERT_GT(Copied(records[i].Timestamp), Copied(records[i - 1].Timestamp)) << i;
        // Following the distances from the first record walks the frames in the order of the data
        // file: every record once, ending just past the last.
        std::vector<bool> visited(records.size(), false);
        int64_t position = 0;
        size_t backwards = 0;
        for (size_t step = 0; step < records.size(); ++step)
        {
            ASSERT_GE(position, 0) << step;
            ASSERT_LT(position, static_cast<int64_t>(records.size())) << step;
            ASSERT_FALSE(visited[position]) << "record " << position << " visited twice";
            visited[position] = true;
            if (records[position].ReorderDistance < 0)
                ++backwards;
            position += records[position].ReorderDistance;
        }
        EXPECT_EQ(position, static_cast<int64_t>(records.size()));
        EXPECT_GT(backwards, records.size() / 6) << "the encoder's frames came in order";
        uint8_t summary[4];
        const std::vector<uint8_t> meta = storagetest::ReadBytes(Scene() / ("camera.meta." + std::to_string(id)));
        ASSERT_EQ(meta.size(), sizeof(DEVICE_METADATA_HEADER) + 68);
        std::memcpy(summary, meta.data() + sizeof(DEVICE_METADATA_HEADER) + 12, 4);
        EXPECT_EQ(summary[0], 4);
        EXPECT_GT(summary[1], 1);  // a group of pictures
        EXPECT_EQ(DecodedFrames(id), static_cast<int64_t>(header.Frames));
    }
}

// An H.264 or H.265 encoder that stalls for 1.5 s while the cameras deliver: the frames meanwhile wait
// in the compression queue, so every frame delivered is stored, one frame interval after the other,
// none refused or lost, and ffprobe decodes them all. The cases record one after the other. A slow
// build (sanitizers) encodes at a fraction of the speed and could not catch up after the stall at the
// full rate: there each case runs the same frames over a time stretched by the slowdown, so the stall
// still fills the capture buffers as far.
TEST_F(CompressedRecording, StalledEncoderLosesNoFrameWhileACaptureBufferIsFree)
{
    struct Case
    {
        const char* title;
        uint8_t type;  // compression: 4 H.264, 5 H.265
        double frameRate;
        uint32_t stallInput;  // the input at which each encoder stalls, half a second in or less
        std::chrono::milliseconds length;
    };
    constexpr uint32_t kStallMilliseconds = 1500 * acqtest::kSlowdown;
    // 2 fps: the encoder holds no picture back and a queue bounded by time would hold one frame;
    // 100 fps: 150 frames arrive during the stall, fewer than the cameras' capture buffers.
    // (Rates and lengths below are those of a plain build.)
    const Case cases[] = {
        {"H.265 at 2 fps", 5, 2.0, 2, std::chrono::milliseconds(4000)},
        {"H.264 at 10 fps", 4, 10.0, 5, std::chrono::milliseconds(2500)},
        {"H.265 at 10 fps", 5, 10.0, 5, std::chrono::milliseconds(2500)},
        {"H.264 at 100 fps", 4, 100.0, 20, std::chrono::milliseconds(2500)},
    };
    uint32_t take = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        // No slower than the emulated camera's lowest rate, 1 fps (at 2 fps the encoder is never behind).
        const double frameRate = std::max(1.0, c.frameRate / acqtest::kSlowdown);
        SetFrameRate(frameRate);
        ASSERT_FALSE(HasFatalFailure());
        REF_STREAM_TEST_HOOKS hooks{};
        hooks.Size = sizeof(hooks);
        hooks.SlowDownFactor = 1.0f;
        hooks.StallInput = c.stallInput;
        hooks.StallMilliseconds = kStallMilliseconds;
        ASSERT_TRUE(m_hooks(&hooks));
        const size_t logBefore = Log().size();
        const uint64_t framesInStall = static_cast<uint64_t>(frameRate * kStallMilliseconds / 1000.0);
        Record(Mp4(c.type), acqtest::Scaled(c.length), c.stallInput + framesInStall, ++take);
        const std::string stall = ": test stall of " + std::to_string(kStallMilliseconds) + " ms";
        const std::string log = Log().substr(logBefore);
        for (uint32_t id = 1; id <= Cameras; ++id)
        {
            SCOPED_TRACE("camera " + std::to_string(id));
            EXPECT_NE(log.find("Camera stream " + std::to_string(id) + stall), std::string::npos) << log;
            EXPECT_EQ(log.find("CameraStream " + std::to_string(id) + ": Error processing"), std::string::npos) << log;
            uint64_t lost = ~uint64_t(0);
            g_Capture.GetDevice(CAM, id - 1)->GetTelemetry(nullptr, nullptr, &lost, nullptr, nullptr);
            EXPECT_EQ(lost, 0u) << "frames dropped or refused";

            const auto header = Header(id);
            const std::vector<DATA_TS> records = Records(id);
            ASSERT_EQ(records.size(), Copied(header.Frames));
            EXPECT_GT(Copied(header.Frames), c.stallInput + framesInStall) << "the recording goes on past the stall";
            ASSERT_GT(records.size(), 1u);
            // The emulator's timestamps run on over the frames it cannot deliver. Its interval is in
            // whole microseconds taken from its single-precision rate (at 100 / 3 fps 30000, where the
            // nominal one truncates to 29999): the smallest step between two records, within a tick of
            // the nominal interval.
            uint64_t step = ~uint64_t(0);
            for (size_t i = 1; i < records.size(); ++i)
                step = std::min<uint64_t>(step, records[i].Timestamp - records[i - 1].Timestamp);
            ASSERT_NEAR(static_cast<double>(step), static_cast<double>(header.TicksPerSecond) / frameRate, 1.0);
            ASSERT_GT(step, 0u);
            uint64_t missing = 0;
            for (size_t i = 1; i < records.size(); ++i)
            {
                ASSERT_EQ((records[i].Timestamp - records[i - 1].Timestamp) % step, 0u) << "record " << i;
                missing += (records[i].Timestamp - records[i - 1].Timestamp) / step - 1;
            }
            EXPECT_EQ(missing, 0u) << "frames missing between the first and the last";
            EXPECT_EQ(DecodedFrames(id), static_cast<int64_t>(header.Frames));
        }
    }
}

namespace
{

// An H.264 encoder that stands still at the recording's stop: the stop gives up on it once it has made
// no progress for a while, and the frames it took and never gave out are lost, and counted so. Every
// frame the camera numbered is on the disk or among the lost; before, the node said it lost none.
TEST_F(CompressedRecording, FramesAnEncoderStillHoldsWhenTheStopGivesUpAreCountedAsLost)
{
    SetFrameRate(10.0);
    ASSERT_FALSE(HasFatalFailure());
    REF_STREAM_TEST_HOOKS hooks{};
    hooks.Size = sizeof(hooks);
    hooks.SlowDownFactor = 1.0f;
    hooks.StallInput = 4;
    // Longer than the stop waits for a stream that makes no progress, from the stall's start on.
    hooks.StallMilliseconds = MTStream::DeInitStallMilliseconds + 3000;
    ASSERT_TRUE(m_hooks(&hooks));
    const std::string stall = ": test stall of " + std::to_string(hooks.StallMilliseconds) + " ms";

    m_media = storagetest::MakeGuid(1200);
    m_recording = storagetest::MakeGuid(1201);
    m_scene = storagetest::MakeGuid(1202);
    const MEDIA_FORMAT format = Mp4(4);
    ASSERT_TRUE(g_Capture.StartRecording("Media", &m_media, "Take", &m_recording, "Scene", &m_scene, false, 0, 0,
                                         RECORDING_MODE__STORAGE, &format))
        << LastError();
    ASSERT_TRUE(g_Capture.SetClockState(true));
    ASSERT_TRUE(nodetest::WaitUntil(
        [&] {
            const std::string log = Log();
            return log.find("Camera stream 1" + stall) != std::string::npos &&
                   log.find("Camera stream 2" + stall) != std::string::npos;
        },
        std::chrono::seconds(30)))
        << Log();
    EXPECT_TRUE(g_Capture.StopRecording()) << LastError();

    const std::string log = Log();
    uint64_t lostInAll = 0;
    for (uint32_t id = 1; id <= Cameras; ++id)
    {
        SCOPED_TRACE("camera " + std::to_string(id));
        uint64_t frames = 0, lost = 0, written = 0;
        g_Capture.GetDevice(CAM, id - 1)->GetTelemetry(nullptr, &frames, &lost, &written, nullptr);
        EXPECT_EQ(written + lost, frames) << written << " written, " << lost << " lost";
        EXPECT_EQ(Copied(Header(id).Frames), written);
        EXPECT_EQ(DecodedFrames(id), static_cast<int64_t>(written));
        lostInAll += lost;
    }
    // The first camera's stop comes while its encoder stands still; the second's may find it done.
    EXPECT_GT(lostInAll, 0u) << log;
    EXPECT_NE(log.find("CameraStream 1: Not idle after"), std::string::npos) << log;
    EXPECT_NE(log.find("frames the compression stream took gave no output and are lost"), std::string::npos) << log;
}

}  // namespace
