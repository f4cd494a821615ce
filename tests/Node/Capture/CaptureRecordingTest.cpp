// Recording through the capture manager, in process: two emulated cameras on a recording disk of the
// build tree, started and stopped by g_Capture as the recording requests do. Raw recordings, a start
// that fails at the second camera, triggered loop recordings (also triggered by the plugin), the
// capture-processing plugin's modes and the duration of the scene.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <thread>
#include <vector>

#include "CapProcTestControl.h"
#include "Copied.h"
#include "DeviceRecordingTestSupport.h"
#include "EmulatorTimecodeReader.h"
#include "Node/Capture/Capture.h"
#include "Node/Config/Config.h"
#include "Node/Streamer/Streamer.h"
#include "ScriptedGrab.h"

using namespace recordingtest;

namespace
{

constexpr uint32_t Cameras = 2;
constexpr float FrameRate = 100.0f;

MEDIA_FORMAT Format(uint8_t compression, uint32_t container = 0)
{
    MEDIA_FORMAT format{};
    format.container = container;
    format.compression.type = compression;
    format.compression.flags = 2;  // level given: medium
    format.compression.level = 1;
    return format;
}

class CaptureRecording : public RecordingFixture
{
protected:
    void TearDown() override
    {
        if (g_pStatus->GetState() == RECORDING)
            g_Capture.StopRecording();
        if (m_powered)
            g_Capture.SetPowerState(false);
        if (m_streamer)
            g_Streamer.DeInit();
        RecordingFixture::TearDown();
    }

    // The camera stream plugin libstream_ref, for compressed recordings.
    void StartStreamer()
    {
        ASSERT_TRUE(g_Streamer.Init()) << LastError();
        m_streamer = true;
        ASSERT_TRUE(g_Streamer.IsStreamerReady(CAM, OS_INFINITE));
    }

    // Two emulated cameras at 100 fps; `secondFormat` replaces the second camera's image format.
    void PowerOn(const std::string& localExtra = "", const std::string& secondFormat = "512, 256, 8, Mono",
                 bool streams = false, const std::string& firstFormat = "512, 256, 8, Mono")
    {
        const fs::path images = acqtest::SourceDir() / "Plugins/Simulated/config/EmulatorImages";
        WriteConfig("emulator.cfg", "CameraImagesPath = \"" + images.string() +
                                        "/\"\nCameraImageFormat = " + firstFormat +
                                        "\nCameraImage1 = \"TestCard.bmp\"\n"
                                        "CameraImageFormat = " +
                                        secondFormat + "\nCameraImage2 = \"TestCard.bmp\"\n");
        ASSERT_TRUE(Configure(Cameras, 0, {{CAM, 1, Cameras, "Emulator", "grab_simulated"}}, false,
                              "RecordingStorage1 = \"" + m_disk->path().string() + "\"\n" + localExtra +
                                  (streams ? "CameraStreamPluginName = \"stream_ref\"\n" : "")));
        ASSERT_TRUE(g_Storage.Init());
        if (streams)
            StartStreamer();
        ASSERT_TRUE(Start()) << LastError();
        ASSERT_TRUE(g_Capture.SetPowerState(true)) << LastError();
        m_powered = true;
        for (uint32_t i = 0; i < Cameras; ++i)
        {
            Device* device = g_Capture.GetDevice(CAM, i);
            ASSERT_NE(device, nullptr);
            CaptureHardware* hardware = g_Capture.GetHardware(CAM, i);
            const unsigned index = device->GetHardwareIndex();
            DEVICE_PARAMETER__SETTING timing[2] = {
                {hardware->GetParameterID(index, SEMANTIC_FRAME_RATE), LongDouble(double(FrameRate))},
                {hardware->GetParameterID(index, SEMANTIC_EXPOSURE), LongDouble(500.0)}};
            ASSERT_TRUE(hardware->SetDeviceParameters(index, timing, 2));
            // The camera's image format (the ring's size) follows the rate set behind its back.
            static_cast<Camera*>(device)->ReadMainParameters();
        }
        ClearLastError();
    }

    // The recording request, then the manager's clock step.
    bool StartRecording(const MEDIA_FORMAT& format, bool triggered = false, float ring = 0.0f, float post = 0.0f,
                        RECORDING_MODE mode = RECORDING_MODE__STORAGE)
    {
        m_media = storagetest::MakeGuid(800 + m_takes);
        m_recording = storagetest::MakeGuid(900 + m_takes);
        m_scene = storagetest::MakeGuid(1000 + m_takes);
        ++m_takes;
        if (!g_Capture.StartRecording("Media", &m_media, "Take", &m_recording, "Scene", &m_scene, triggered, ring, post,
                                      mode, &format))
            return false;
        return g_Capture.SetClockState(true);
    }

    uint64_t SceneDuration()
    {
        const std::vector<uint8_t> bytes = storagetest::ReadBytes(Scene() / "scene.meta");
        if (bytes.size() != sizeof(SCENE_METADATA))
            return 0;
        alignas(8) SCENE_METADATA scene;
        std::memcpy(&scene, bytes.data(), sizeof(scene));
        return scene.DurationMicroseconds;
    }

    // The fewest frames a camera has handed out so far.
    static uint64_t HandedOutByEveryCamera()
    {
        uint64_t fewest = ~uint64_t(0);
        for (uint32_t i = 0; i < Cameras; ++i)
        {
            uint64_t frames = 0, lost = 0, other = 0;
            g_Capture.GetHardware(CAM, i)->GetCaptureStatistic(g_Capture.GetDevice(CAM, i)->GetHardwareIndex(), &frames,
                                                               &lost, &other);
            fewest = std::min(fewest, frames);
        }
        return fewest;
    }
    // Waits (bounded) until every camera has handed out `frames` frames: a busy machine's emulator falls
    // behind the clock, so a recording's span is counted in frames, not in time.
    static void WaitForFramesHandedOut(uint64_t frames)
    {
        EXPECT_TRUE(nodetest::WaitUntil([frames] { return HandedOutByEveryCamera() >= frames; },
                                        std::chrono::milliseconds(20000)))
            << HandedOutByEveryCamera() << " of " << frames << " frames handed out";
    }

    bool WaitForState(GENERAL_STATE state, std::chrono::seconds timeout)
    {
        return nodetest::WaitUntil([&] { return g_pStatus->GetState() == state; }, timeout);
    }

    acqtest::ScopedEnv m_reducedBenchmark{"ACQ_STREAM_BENCH", acqtest::kReducedBenchmark};
    bool m_powered = false;
    bool m_streamer = false;
    uint32_t m_takes = 0;
};

// Loop recordings of two cameras wide enough (768 x 256 Mono8) for the timecode of 100 frames per
// second, with the emulator's timecode overlay on. The emulator stamps frame n with n x 10 ms.
class LoopRecording : public CaptureRecording
{
protected:
    static constexpr unsigned Width = 768;
    static constexpr unsigned Height = 256;

    void PowerOnWithTimecode()
    {
        const std::string format = std::to_string(Width) + ", " + std::to_string(Height) + ", 8, Mono";
        PowerOn("", format, false, format);
        for (uint32_t i = 0; i < Cameras; ++i)
        {
            Device* device = g_Capture.GetDevice(CAM, i);
            DEVICE_PARAMETER__SETTING overlay{17, LongDouble::FromInt64(1)};  // the timecode
            ASSERT_TRUE(g_Capture.GetHardware(CAM, i)->SetDeviceParameters(device->GetHardwareIndex(), &overlay, 1));
        }
    }

    // The frame rate applied as a client applies it, so that each camera fills its hardware buffers
    // with `accumulation` frames (at 100 frames per second: two).
    void ApplyFrameRate(uint32_t accumulation)
    {
        for (uint32_t i = 0; i < Cameras; ++i)
        {
            auto* camera = static_cast<Camera*>(g_Capture.GetDevice(CAM, i));
            DEVICE_PARAMETER__SETTING rate{camera->GetSemanticMap()[SEMANTIC_FRAME_RATE],
                                           LongDouble(double(FrameRate))};
            ASSERT_TRUE(camera->SetDeviceParameter(&rate, true)) << LastError();
        }
        const std::vector<uint64_t> everyDevice(64, ~uint64_t(0));
        ASSERT_TRUE(g_Capture.ApplyDeferredDeviceParameters(CAM, everyDevice.data(), nullptr, nullptr, false))
            << LastError();
        for (uint32_t i = 0; i < Cameras; ++i)
            ASSERT_EQ(static_cast<Camera*>(g_Capture.GetDevice(CAM, i))->GetFrameAccumulation(), accumulation);
        ClearLastError();
    }

    // Frame numbers handed out by each camera so far.
    std::vector<uint64_t> FramesHandedOut()
    {
        std::vector<uint64_t> counts;
        for (uint32_t i = 0; i < Cameras; ++i)
        {
            uint64_t frames = 0, lost = 0, other = 0;
            EXPECT_TRUE(g_Capture.GetHardware(CAM, i)->GetCaptureStatistic(
                g_Capture.GetDevice(CAM, i)->GetHardwareIndex(), &frames, &lost, &other));
            EXPECT_EQ(lost, 0u) << "camera " << i + 1;
            counts.push_back(frames);
        }
        return counts;
    }

    // The trigger, with the frame numbers each camera had handed out just before and just after it.
    void Trigger(std::vector<uint64_t>* before, std::vector<uint64_t>* after)
    {
        *before = FramesHandedOut();
        g_Capture.TriggerCallback(true);
        *after = FramesHandedOut();
    }

    // The records of a stopped loop recording, oldest first: each names a frame by its timestamp, the
    // frames follow each other without a gap, the data at each record's offset shows the timecode of
    // the frame it names, and the last one lies `postFrames` frames after the trigger, which came
    // after frame before - 1 and before frame after was handed out (so the last record lies the
    // post-trigger span after the trigger, give or take one frame period). The first frame's number.
    uint64_t ExpectLoopRecords(uint32_t id, uint64_t postFrames, uint64_t before, uint64_t after)
    {
        SCOPED_TRACE("camera " + std::to_string(id));
        const auto header = Header(id);
        const std::vector<DATA_TS> records = Records(id);
        const std::vector<uint8_t> data = Data(id);
        EXPECT_EQ(Copied(header.FrameSize), Width * Height);
        EXPECT_EQ(Copied(header.Frames), records.size());
        EXPECT_EQ(data.size(), records.size() * uint64_t(header.FrameSize));
        const uint64_t ticksPerFrame = header.TicksPerSecond / uint64_t(FrameRate);
        if (records.empty() || ticksPerFrame == 0)
        {
            ADD_FAILURE() << "no records, or " << Copied(header.TicksPerSecond) << " ticks per second";
            return 0;
        }
        const uint64_t first = records.front().Timestamp / ticksPerFrame;
        for (size_t i = 0; i < records.size(); ++i)
        {
            const DATA_TS& record = records[i];
            EXPECT_EQ(Copied(record.Timestamp), (first + i) * ticksPerFrame) << "record " << i;
            const uint64_t offset = record.GetDataOffset();
            if (record.FrameBytes != header.FrameSize || offset + header.FrameSize > data.size())
            {
                ADD_FAILURE() << "record " << i << ": " << Copied(record.FrameBytes) << " bytes at " << offset;
                continue;
            }
            const uint64_t named = record.Timestamp / ticksPerFrame;
            EXPECT_EQ(acqtest::ShownEmulatorTimecode(data.data() + offset, Width, Height, FrameRate),
                      acqtest::EmulatorTimecode(named, FrameRate))
                << "record " << i << " names frame " << named;
        }
        const uint64_t last = records.back().Timestamp / ticksPerFrame;
        EXPECT_GE(last + 1, before + postFrames - 1) << "the last record comes too early";
        EXPECT_LE(last + 1, after + postFrames) << "the last record comes too late";
        return first;
    }
};

class PluginTrigger : public capturetest::CaptureFixture
{};

}  // namespace

TEST_F(CaptureRecording, RawRecordingWithDurationDeviceMapAndStatistics)
{
    PowerOn();
    ASSERT_TRUE(StartRecording(Format(1))) << LastError();
    EXPECT_EQ(g_pStatus->GetState(), RECORDING);
    EXPECT_TRUE(LogShows("Recording compression = Uncomressed"));
    EXPECT_TRUE(LogShows("Recording started"));
    const auto started = std::chrono::steady_clock::now();
    // At least 1.5 s, and until each camera has written its frames of them (a busy machine's emulator
    // falls behind the clock).
    constexpr uint64_t MinimumFrames = 140;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(
        nodetest::WaitUntil([] { return FewestWritten(Cameras) >= MinimumFrames; }, std::chrono::milliseconds(20000)))
        << FewestWritten(Cameras) << " frames written";
    EXPECT_TRUE(g_Capture.StopRecording()) << LastError();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    EXPECT_FALSE(g_pStatus->GetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE));
    EXPECT_EQ(LastError(), "");

    const tooltest::ProgramRun run = RecInfo();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("2 device(s), all checks passed"), std::string::npos) << run.output;
    // The scene lasts from the earliest first frame to the latest last frame of the clock domain.
    uint64_t first = ~uint64_t(0), last = 0, ticks = 0;
    for (uint32_t id = 1; id <= Cameras; ++id)
    {
        const auto header = Header(id);
        first = std::min<uint64_t>(first, Copied(header.FirstTimestamp));
        last = std::max<uint64_t>(last, Copied(header.LastTimestamp));
        ticks = header.TicksPerSecond;
    }
    ASSERT_GT(ticks, 0u);
    EXPECT_EQ(SceneDuration(), (last - first) * 1000000 / ticks);
    EXPECT_GT(SceneDuration(), 1'000'000u);
    EXPECT_GT(seconds, 1.5);
    EXPECT_TRUE(fs::exists(Scene() / "DeviceMapInfo.cfgbin"));
    EXPECT_TRUE(LogShows("Statistic (Captured / Dropped / Stored / Transmission issues):"));
    for (uint32_t id = 1; id <= Cameras; ++id)
    {
        const auto header = Header(id);
        EXPECT_GE(Copied(header.Frames), MinimumFrames) << id;
        EXPECT_TRUE(LogShows("Camera " + std::to_string(id) + ": " + std::to_string(header.Frames) + "/0/" +
                             std::to_string(header.Frames) + "/"))
            << id;
    }
    EXPECT_TRUE(LogShows("Recording stopped"));
    // Not recording: nothing to stop.
    EXPECT_FALSE(g_Capture.StopRecording());
}

// Cameras of one model take the first one's settings at power-on, so both run 12-bit frames, which
// JPEG cannot compress: the start fails at the first camera, the stop cleans up, and the reply carries
// the camera's own text and code.
TEST_F(CaptureRecording, FailedStartReturnsToIdleWithTheDevicesError)
{
    PowerOn("", "512, 256, 12, Mono", true, "512, 256, 12, Mono");
    EXPECT_FALSE(StartRecording(Format(3, 5)));
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    EXPECT_EQ(LastError(), "Camera 1: Compression is not supported with given parameters");
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
    EXPECT_TRUE(LogShows("Failed to start recording"));
    EXPECT_TRUE(LogShows("Recording stopped"));
    for (uint32_t i = 0; i < Cameras; ++i)
    {
        Device* device = g_Capture.GetDevice(CAM, i);
        EXPECT_EQ(device->GetBuffersWithPlugin(), static_cast<int32_t>(device->GetBufferCount()));
    }
    EXPECT_FALSE(g_pStatus->GetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE));

    // Raw frames of 12 bits are recorded.
    ClearLastError();
    ASSERT_TRUE(StartRecording(Format(1))) << LastError();
    WaitForFramesHandedOut(30);
    EXPECT_TRUE(g_Capture.StopRecording());
    EXPECT_EQ(RecInfo().exitCode, 0) << RecInfo().output;
}

// Loop times that would divide by zero, convert undefined values or overwrite the ring are refused
// before anything changes.
TEST_F(CaptureRecording, LoopTimesOutsideTheRingAreRefused)
{
    PowerOn();
    struct Case
    {
        float ring;
        float post;
    };
    const Case cases[] = {{0.0f, 0.0f}, {-1.0f, 0.0f}, {1.0f, -0.5f},    {1.0f, 1.5f},
                          {NAN, 0.5f},  {1.0f, NAN},   {INFINITY, 0.5f}, {1.0f, INFINITY}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.ring) + " / " + std::to_string(c.post));
        EXPECT_FALSE(StartRecording(Format(1), true, c.ring, c.post));
        EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
        EXPECT_NE(LastError().find("Invalid loop recording times"), std::string::npos) << LastError();
        EXPECT_EQ(g_pStatus->GetState(), IDLE);
        EXPECT_FALSE(fs::exists(Scene()));
        ClearLastError();
    }
    // A compressed loop recording is refused before its medium exists: the previous recording's scene
    // keeps its duration and device map.
    ASSERT_TRUE(StartRecording(Format(1))) << LastError();
    WaitForFramesHandedOut(30);
    EXPECT_TRUE(g_Capture.StopRecording());
    const fs::path previous = Scene();
    const uint64_t duration = SceneDuration();
    EXPECT_GT(duration, 0u);
    fs::remove(previous / "DeviceMapInfo.cfgbin");
    EXPECT_FALSE(StartRecording(Format(3, 5), true, 1.0f, 0.5f));
    m_media = storagetest::MakeGuid(800 + m_takes - 2);
    m_recording = storagetest::MakeGuid(900 + m_takes - 2);
    m_scene = storagetest::MakeGuid(1000 + m_takes - 2);
    EXPECT_EQ(Scene(), previous);
    EXPECT_EQ(SceneDuration(), duration);
    EXPECT_FALSE(fs::exists(previous / "DeviceMapInfo.cfgbin"));
    EXPECT_EQ(LastError(), "Compression is not supported in loop recording mode");
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    EXPECT_TRUE(LogShows("Recording compression = JPEG"));
}

// Ring 1 s, post-trigger 0.5 s, trigger at 2 s: the loop stops itself once both cameras have their
// post-trigger frames, and each keeps one ring of frames, oldest first, each record's data the frame it
// names although the ring has wrapped.
TEST_F(LoopRecording, TriggeredLoopStopsItselfWithOneRingOldestFirst)
{
    PowerOnWithTimecode();
    ASSERT_TRUE(StartRecording(Format(1), true, 1.0f, 0.5f)) << LastError();
    EXPECT_TRUE(g_pStatus->GetFlag(NODE_STATUS_FLAG__WAITING_FOR_TRIGGER));
    EXPECT_TRUE(g_pStatus->GetFlag(NODE_STATUS_FLAG__TRIGGERED_RECORDING));
    EXPECT_TRUE(LogShows("Triggered recording mode"));
    EXPECT_TRUE(LogShows("registered on Emulator device"));
    // The ring filled twice.
    WaitForFramesHandedOut(200);
    std::vector<uint64_t> before, after;
    const uint64_t triggering = OS_QueryPerformanceCounter();
    Trigger(&before, &after);
    const uint64_t triggered = OS_QueryPerformanceCounter();
    // The elapsed time counts the ring's half before the trigger, not the seconds of waiting: the start
    // lies that half before the trigger's moment, which came between the two readings.
    const uint64_t half = g_ullRDTCSFreq / 2;
    const uint64_t tolerance = g_ullRDTCSFreq / 100;
    const uint64_t start = g_Capture.Shared().startCounter.load();
    EXPECT_GE(start + half + tolerance, triggering);
    EXPECT_LE(start + half, triggered + tolerance);
    EXPECT_FALSE(g_pStatus->GetFlag(NODE_STATUS_FLAG__WAITING_FOR_TRIGGER));
    EXPECT_TRUE(LogShows("Trigger signal received"));
    g_Capture.TriggerCallback(true);
    EXPECT_TRUE(LogShows("Trigger signal ignored"));

    ASSERT_TRUE(WaitForState(IDLE, std::chrono::seconds(10))) << "the loop did not stop itself";
    EXPECT_TRUE(LogShows("Self stopping..."));
    EXPECT_EQ(g_Capture.Shared().pendingMask.load(), 0u);
    const tooltest::ProgramRun run = RecInfo();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    for (uint32_t id = 1; id <= Cameras; ++id)
    {
        // The ring of 100 frames (one second at 100 fps) was filled more than once before the trigger.
        ASSERT_GT(before[id - 1], 150u);
        EXPECT_EQ(Records(id).size(), 100u);
        ExpectLoopRecords(id, 50, before[id - 1], after[id - 1]);
        const auto header = Header(id);
        const std::vector<DATA_TS> records = Records(id);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(Copied(header.FirstTimestamp), Copied(records.front().Timestamp));
        EXPECT_EQ(Copied(header.LastTimestamp), Copied(records.back().Timestamp));
    }
}

// Hardware buffers of two frames each (the frame accumulation a client's frame rate of 100 gives):
// the camera still hands out one descriptor a frame, and the ring that wrapped twice keeps one
// record a frame, each on the data of the frame it names.
TEST_F(LoopRecording, FrameAccumulationKeepsEachRecordOnItsFrame)
{
    PowerOnWithTimecode();
    ApplyFrameRate(2);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(StartRecording(Format(1), true, 1.0f, 0.5f)) << LastError();
    WaitForFramesHandedOut(250);
    std::vector<uint64_t> before, after;
    Trigger(&before, &after);
    ASSERT_TRUE(WaitForState(IDLE, std::chrono::seconds(10))) << "the loop did not stop itself";
    const tooltest::ProgramRun run = RecInfo();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    for (uint32_t id = 1; id <= Cameras; ++id)
    {
        ASSERT_GT(before[id - 1], 200u);
        EXPECT_EQ(Records(id).size(), 100u);
        // The post-trigger frames come two at a time: the last record may lie one frame further.
        ExpectLoopRecords(id, 50, before[id - 1], after[id - 1] + 1);
    }
}

// A trigger before the ring is full: the files hold every frame recorded from the start to the
// post-trigger span after the trigger, and a second trigger changes nothing.
TEST_F(LoopRecording, EarlyTriggerTrimsTheFiles)
{
    PowerOnWithTimecode();
    ASSERT_TRUE(StartRecording(Format(1), true, 2.0f, 0.3f)) << LastError();
    WaitForFramesHandedOut(30);
    std::vector<uint64_t> before, after;
    Trigger(&before, &after);
    g_Capture.TriggerCallback(false);
    ASSERT_TRUE(WaitForState(IDLE, std::chrono::seconds(10)));
    EXPECT_TRUE(LogShows("Trigger signal ignored"));
    const tooltest::ProgramRun run = RecInfo();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    for (uint32_t id = 1; id <= Cameras; ++id)
    {
        // 0.3 s of the 2 s ring after the trigger: 30 of its 200 frames.
        EXPECT_EQ(ExpectLoopRecords(id, 30, before[id - 1], after[id - 1]), 0u) << "camera " << id;
        EXPECT_LT(Records(id).size(), 200u);
    }
}

// A loop recording on a node whose camera positions are all placeholders has no camera a trigger
// could complete: the placeholders clear their pending bits, and the recording stops itself at once
// instead of waiting for a trigger for ever.
TEST_F(CaptureRecording, LoopWithOnlyPlaceholdersStopsAtOnce)
{
    ASSERT_TRUE(Configure(Cameras, 0, {{CAM, 1, Cameras, "Missing detect=0", "grab_scripted"}}, true,
                          "RecordingStorage1 = \"" + m_disk->path().string() + "\"\n"));
    ASSERT_TRUE(g_Storage.Init());
    ASSERT_TRUE(Start()) << LastError();
    ASSERT_TRUE(g_Capture.SetPowerState(true)) << LastError();
    m_powered = true;
    ClearLastError();
    ASSERT_TRUE(StartRecording(Format(1), true, 1.0f, 0.5f)) << LastError();
    EXPECT_TRUE(WaitForState(IDLE, std::chrono::seconds(5))) << "the loop waits for a trigger";
    EXPECT_TRUE(LogShows("Self stopping..."));
    EXPECT_EQ(g_Capture.Shared().pendingMask.load(), 0u);
}

// The client may stop a loop recording that waits for its trigger.
TEST_F(CaptureRecording, LoopRecordingStoppedBeforeItsTrigger)
{
    PowerOn();
    ASSERT_TRUE(StartRecording(Format(1), true, 0.5f, 0.2f)) << LastError();
    // More than the ring's 50 frames.
    WaitForFramesHandedOut(80);
    EXPECT_TRUE(g_Capture.StopRecording());
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    const tooltest::ProgramRun run = RecInfo();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(Copied(Header(1).Frames), 50u);
    // A trigger after the recording is ignored.
    g_Capture.TriggerCallback(true);
    EXPECT_TRUE(LogShows("Trigger signal ignored"));
}

TEST_F(CaptureRecording, DurationIsTheLongestDomainWithoutOverflow)
{
    struct Case
    {
        uint64_t first, last, ticks, expected;
    };
    const uint64_t fiveHoursAtOneGHz = 5ull * 3600 * 1000000000;
    const Case cases[] = {
        {1000, 1000 + fiveHoursAtOneGHz + 1500, 1000000000, 5ull * 3600 * 1000000 + 1},
        {0, 3000000, 1000000, 3000000},
        {~uint64_t(0), 5000, 1000, 0},  // never set
        {10, 0, 1000, 0},
        {10, 20, 0, 0},
        {5000, 10, 1000, 0},  // last before first
    };
    for (const Case& c : cases)
    {
        CAPTURE_SHARED_TS domain;
        domain.firstTimestamp = c.first;
        domain.lastTimestamp = c.last;
        domain.ticksPerSecond = c.ticks;
        EXPECT_EQ(Capture::DomainDurationMicroseconds(domain), c.expected)
            << c.first << " " << c.last << " " << c.ticks;
    }
}

// The elapsed time after a trigger counts at most the ring's part before the trigger.
TEST_F(CaptureRecording, ElapsedTimeAfterTheTrigger)
{
    PowerOn();
    struct Case
    {
        double waited;
        double expected;
    };
    const Case cases[] = {{3.0, 3.0}, {20.0, 8.0}};
    CAPTURE_SHARED& shared = g_Capture.Shared();
    for (const Case& c : cases)
    {
        SetState(RECORDING);
        shared.triggered = true;
        shared.triggerReceived = false;
        shared.pendingMask = 0;  // no camera waits for post-trigger frames: nothing stops
        shared.ringSeconds = 10.0f;
        shared.postTriggerSeconds = 2.0f;
        const uint64_t now = OS_QueryPerformanceCounter();
        shared.startCounter = now - static_cast<uint64_t>(c.waited * static_cast<double>(g_ullRDTCSFreq));
        g_Capture.TriggerCallback(true);
        const uint64_t after = OS_QueryPerformanceCounter();
        // The trigger's moment lies between the two readings: so does the elapsed time's, shifted by
        // the expected time (give or take a millisecond of rounding).
        const double frequency = static_cast<double>(g_ullRDTCSFreq);
        const double elapsed = static_cast<double>(after - shared.startCounter.load()) / frequency;
        EXPECT_GE(elapsed, c.expected - 0.001) << c.waited;
        EXPECT_LE(elapsed, c.expected + static_cast<double>(after - now) / frequency + 0.001) << c.waited;
    }
    shared.triggered = false;
    SetState(IDLE);
}

// Modes 1 and 2 with the test capture-processing plugin.
class CaptureProcessingRecording : public CaptureRecording
{
protected:
    void SetUp() override
    {
        CaptureRecording::SetUp();
        const std::string path = (acqtest::OutputDir() / "libcapproc_test.so").string();
        m_library = OS_LoadLibrary(path.c_str());
        ASSERT_NE(m_library, nullptr);
        m_configure =
            reinterpret_cast<CAPPROC_TEST_CONFIGURE_FN>(OS_GetProcAddress(m_library, "CapProcTest_Configure"));
        m_report = reinterpret_cast<CAPPROC_TEST_GET_REPORT_FN>(OS_GetProcAddress(m_library, "CapProcTest_GetReport"));
        ASSERT_NE(m_configure, nullptr);
        ASSERT_NE(m_report, nullptr);
    }
    void TearDown() override
    {
        CaptureRecording::TearDown();
        if (m_library)
            OS_UnloadLibrary(m_library);
    }
    CAPPROC_TEST_REPORT Report()
    {
        CAPPROC_TEST_REPORT report{};
        m_report(&report);
        return report;
    }

    OS_HANDLE m_library = nullptr;
    CAPPROC_TEST_CONFIGURE_FN m_configure = nullptr;
    CAPPROC_TEST_GET_REPORT_FN m_report = nullptr;
};

TEST_F(CaptureProcessingRecording, ProcessorOnlyStoresNothing)
{
    PowerOn("CaptureProcessPluginName = \"capproc_test\"\n");
    CAPPROC_TEST_SETTINGS settings{};
    m_configure(&settings);
    const CAPPROC_TEST_REPORT before = Report();
    ASSERT_TRUE(StartRecording(Format(1), false, 0, 0, RECORDING_MODE__CAPTURE_PROCESSOR)) << LastError();
    EXPECT_TRUE(
        nodetest::WaitUntil([&] { return Report().frames > before.frames + 40; }, std::chrono::milliseconds(20000)));
    EXPECT_TRUE(g_Capture.StopRecording());
    const CAPPROC_TEST_REPORT after = Report();
    EXPECT_EQ(after.starts, before.starts + 1);
    EXPECT_EQ(after.stops, before.stops + 1);
    EXPECT_TRUE(after.recordsValid) << after.problem;
    EXPECT_EQ(after.recordCount, Cameras);
    EXPECT_GT(after.frames, before.frames + 40);
    // No medium, no files, no scene duration.
    EXPECT_FALSE(fs::exists(Scene()));
    EXPECT_FALSE(LogShows("Recording compression ="));
}

// Answer 1 (skip) leaves frames out of the files; answer 2 (keep) frames come back late and are stored.
TEST_F(CaptureProcessingRecording, SkippedFramesAreNotStoredAndKeptFramesComeBackLate)
{
    PowerOn("CaptureProcessPluginName = \"capproc_test\"\n");
    CAPPROC_TEST_SETTINGS settings{};
    settings.answers[0] = 0;
    settings.answers[1] = 1;
    settings.answers[2] = 2;
    settings.answerCount = 3;
    settings.maxKeepMilliseconds = 30;
    settings.seed = 7;
    m_configure(&settings);
    const CAPPROC_TEST_REPORT before = Report();
    ASSERT_TRUE(StartRecording(Format(1), false, 0, 0, RECORDING_MODE__BOTH)) << LastError();
    // Until frames were skipped and kept frames came back.
    EXPECT_TRUE(nodetest::WaitUntil(
        [&] {
            const CAPPROC_TEST_REPORT now = Report();
            return now.answered[1] > before.answered[1] && now.releasedLater > before.releasedLater &&
                   HandedOutByEveryCamera() >= 80;
        },
        std::chrono::milliseconds(20000)));
    EXPECT_TRUE(g_Capture.StopRecording());
    const CAPPROC_TEST_REPORT after = Report();
    EXPECT_EQ(after.heldNow, 0u);
    EXPECT_GT(after.releasedLater, before.releasedLater);
    const uint64_t skipped = after.answered[1] - before.answered[1];
    EXPECT_GT(skipped, 0u);
    uint64_t stored = 0, captured = 0;
    for (uint32_t i = 0; i < Cameras; ++i)
    {
        uint32_t freeBuffers = 0;
        uint64_t frames = 0, lost = 0, written = 0, other = 0;
        g_Capture.GetDevice(CAM, i)->GetTelemetry(&freeBuffers, &frames, &lost, &written, &other);
        EXPECT_EQ(Copied(Header(i + 1).Frames), written);
        stored += written;
        captured += frames;
    }
    // Every frame is stored but those the processor skipped.
    EXPECT_EQ(stored + skipped, captured) << stored << " stored, " << skipped << " skipped";
    const tooltest::ProgramRun run = RecInfo();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    for (uint32_t i = 0; i < Cameras; ++i)
    {
        Device* device = g_Capture.GetDevice(CAM, i);
        EXPECT_EQ(device->GetBuffersWithPlugin(), static_cast<int32_t>(device->GetBufferCount()));
    }
}

TEST_F(CaptureProcessingRecording, StartFailsWithoutAProcessorOrWhenItRefuses)
{
    PowerOn();
    EXPECT_FALSE(StartRecording(Format(1), false, 0, 0, RECORDING_MODE__BOTH));
    EXPECT_EQ(LastError(), "Capture Processing plugin is not available");
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    g_Capture.SetPowerState(false);
    g_Capture.Deinit();
    m_started = false;
    m_powered = false;
    ClearLastError();

    PowerOn("CaptureProcessPluginName = \"capproc_test\"\n");
    CAPPROC_TEST_SETTINGS settings{};
    settings.failStart = true;
    m_configure(&settings);
    EXPECT_FALSE(StartRecording(Format(1), false, 0, 0, RECORDING_MODE__CAPTURE_PROCESSOR));
    EXPECT_EQ(LastError(), "Capture Processing pluging failed to Start");
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    settings.failStart = false;
    m_configure(&settings);
}

// A plugin's trigger reaches the node through the trigger thread. A driver that waits for its event
// thread when the callback is taken back, while that thread is inside the callback, does not hang
// the stop.
TEST_F(PluginTrigger, PluginTriggersAreActedOnByTheNode)
{
    const std::string path = (acqtest::OutputDir() / "libgrab_scripted.so").string();
    OS_HANDLE library = OS_LoadLibrary(path.c_str());
    ASSERT_NE(library, nullptr);
    auto fire = reinterpret_cast<SCRIPTED_GRAB_TRIGGER_FN>(OS_GetProcAddress(library, "ScriptedGrab_Trigger"));
    ASSERT_NE(fire, nullptr);

    ASSERT_TRUE(Configure(2, 0, {{CAM, 1, 2, "Rig trigger trigger-on-stop", "grab_scripted"}}));
    ASSERT_TRUE(Start()) << LastError();
    ASSERT_TRUE(g_Capture.SetPowerState(true)) << LastError();
    CAPTURE_SHARED& shared = g_Capture.Shared();
    // A loop recording that stores nothing: the trigger set-up as the start makes it (the start
    // registers only for recordings with storage).
    SetState(RECORDING);
    shared.triggered = true;
    shared.triggerReceived = false;
    shared.ringSeconds = 1.0f;
    shared.postTriggerSeconds = 0.5f;
    shared.recordingMode = RECORDING_MODE__CAPTURE_PROCESSOR;
    EXPECT_FALSE(fire());  // nothing registered yet
    CaptureHardware* hardware = g_Capture.GetHardware(CAM, 0);
    ASSERT_TRUE(hardware->RegisterTriggerCallback(Capture::TriggerCallback, &g_Capture));
    ASSERT_TRUE(fire());
    EXPECT_TRUE(nodetest::WaitUntil([&] { return shared.triggerReceived.load(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(LogShows("Trigger signal received"));

    // The stop takes the callback back while the driver fires once more on its own thread.
    EXPECT_TRUE(g_Capture.StopRecording());
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    EXPECT_NE(ScriptedCalls().find("Rig trigger trigger-on-stop trigger off"), std::string::npos);
    EXPECT_TRUE(LogShows("Trigger signal ignored"));
    g_Capture.SetPowerState(false);
    OS_UnloadLibrary(library);
}

// ---- The camera's compression figures ----

TEST(CameraCompressionFigures, WorkersAreCappedByCpusOutputsAndBuffers)
{
    struct Case
    {
        float load;
        uint32_t cpus, buffers, expected;
    };
    const Case cases[] = {
        {10.0f, 64, 256, 15},  // ceil(1.5 x load)
        {30.0f, 64, 256, 32},  // at most the stream's 32 outputs
        {30.0f, 64, 8, 8},     // at most the capture buffers
        {100.0f, 4, 256, 4},   // at most the CPUs
        {0.1f, 8, 16, 1},     {1e30f, 0, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Camera::CompressionWorkersFor(c.load, c.cpus, c.buffers), c.expected)
            << c.load << " " << c.cpus << " " << c.buffers;
}

TEST(CameraCompressionFigures, EstimatedDataRates)
{
    const uint64_t raw = 100'000'000;
    struct Case
    {
        const char* title;
        uint8_t type, qualityClass;
        float quality;
        uint32_t level, bitRate, pixelFormat;
        uint64_t expected;
    };
    const Case cases[] = {
        {"JPEG 0.6 colour", 3, 1, 0.6f, 0, 0, 2, uint64_t(std::llround(raw * 0.32 * 0.66 / 2.0))},
        {"JPEG 0.9 full", 3, 4, 0.9f, 0, 0, 2,
         uint64_t(std::llround(raw * 0.32 / std::sqrt(10.0 - 10.0 * double(0.9f))))},
        {"JPEG mono", 3, 1, 0.6f, 0, 0, 1, uint64_t(std::llround(raw * 0.32 * 0.33 / 2.0))},
        {"JPEG quality 1", 3, 4, 1.0f, 0, 0, 2, 0},
        {"H.264 bit rate", 4, 1, 0.0f, 1, 8'000'000, 2, 1'000'000},
        {"H.264 low", 4, 1, 0.0f, 0, 0, 2, uint64_t(std::llround(raw * 0.02 * 0.66))},
        {"H.265 high", 5, 1, 0.0f, 2, 0, 2, uint64_t(std::llround(raw * 0.05 * 0.66))},
        {"LZW", 2, 1, 0.0f, 0, 0, 2, 0},
    };
    for (const Case& c : cases)
    {
        CAMERA_STREAM_COMPRESSION compression{};
        compression.Type = c.type;
        compression.QualityClass = c.qualityClass;
        compression.Quality = c.quality;
        compression.Level = c.level;
        compression.BitRate = c.bitRate;
        EXPECT_EQ(Camera::EstimatedDataRate(compression, c.pixelFormat, raw), c.expected) << c.title;
    }
}

TEST_F(RecordingFixture, CompressionSettingsBecomeStreamParameters)
{
    ASSERT_TRUE(Configure(1, 0, {{CAM, 1, 1, "Pool", "grab_test"}}));
    PoolHardware& hardware = NewHardware({});
    RecordingCamera* camera = AddCamera(0, &hardware);
    struct Case
    {
        const char* title;
        uint8_t type;
        uint32_t flags, level;
        float quality;
        bool accepted;
        uint32_t debayer;
        float outQuality;
        uint8_t outClass, outOption;
        std::string error;
    };
    const Case cases[] = {
        {"JPEG low", 3, 2, 0, 0.0f, true, 0, 0.6f, 1, 5, ""},
        {"JPEG medium", 3, 2, 1, 0.0f, true, 1, 0.7f, 1, 5, ""},
        {"JPEG high", 3, 2, 2, 0.0f, true, 1, 0.9f, 4, 5, ""},
        {"JPEG unknown level", 3, 2, 7, 0.0f, true, 1, 0.7f, 1, 5, ""},
        {"JPEG level and quality", 3, 3, 0, 0.8f, true, 0, 0.8f, 1, 5, ""},
        {"JPEG quality 0.75", 3, 1, 0, 0.75f, true, 1, 0.75f, 4, 5, ""},
        {"JPEG quality 0.5", 3, 1, 0, 0.5f, true, 1, 0.5f, 1, 5, ""},
        {"JPEG neither", 3, 0, 0, 0.0f, false, 0, 0, 0, 0, "Camera 1: Invalid compression parameters"},
        {"JPEG quality NaN", 3, 1, 0, NAN, false, 0, 0, 0, 0, "Camera 1: Invalid compression parameters"},
        {"JPEG quality 1.5", 3, 1, 0, 1.5f, false, 0, 0, 0, 0, "Camera 1: Invalid compression parameters"},
        {"raw", 1, 0, 0, 0.0f, false, 0, 0, 0, 0, "Camera 1: Unsupported compression"},
        {"H.264", 4, 6, 2, 0.0f, true, 1, 0.0f, 1, 8, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        COMPRESSION_SETTINGS settings{};
        settings.type = c.type;
        settings.jpegOption = 5;
        settings.flags = c.flags;
        settings.level = c.level;
        settings.quality = c.quality;
        settings.bitRate = 4'000'000;
        CAMERA_STREAM_PARAMETERS parameters{};
        parameters.Compression.KeyFramePeriod = 9;
        EXPECT_EQ(camera->CalcCompressedStreamParameters(&settings, &parameters, false), c.accepted);
        EXPECT_EQ(TakeLastError(), c.error);
        if (!c.accepted)
            continue;
        EXPECT_EQ(parameters.Compression.Type, c.type);
        EXPECT_EQ(parameters.Compression.KeyFramePeriod, 0);
        EXPECT_EQ(parameters.DebayerQuality, c.debayer);
        EXPECT_EQ(parameters.Compression.QualityClass, c.outClass);
        EXPECT_EQ(parameters.Compression.Option, c.outOption);
        if (c.type == 3)
        {
            EXPECT_FLOAT_EQ(parameters.Compression.Quality, c.outQuality);
            EXPECT_EQ(parameters.Compression.Flags, 1u);
        }
        else
        {
            EXPECT_EQ(parameters.Compression.Flags, c.flags);
            EXPECT_EQ(parameters.Compression.Level, c.level);
            EXPECT_EQ(parameters.Compression.BitRate, 4'000'000u);
        }
    }
    EXPECT_TRUE(LogShows("Unknown jpeg quality requested. Defaulting to Medium"));
}
