// The camera's preview stream: the scale and region rules, the adaptation steps and the 44-byte packet
// header as tables; then the scenario in process on an emulated camera with libstream_ref and the
// node's real data stream in a private network namespace: a client stream started with scale 3 and a
// region runs at scale 2, its packets arrive with rising numbers no closer than the preview period
// allows, a stream that cannot keep up first loses high-quality debayering and then doubles its scale
// once per second, a frame the plugin fails on never reaches the client, and after the stop every
// buffer is back with the plugin.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "CaptureTestSupport.h"
#include "Copied.h"
#include "NetNamespace.h"
#include "Node/Capture/Camera.h"
#include "Node/Network/Network.h"
#include "Node/Notify.h"
#include "Node/Streamer/PerformanceTable.h"
#include "Node/Streamer/Streamer.h"
#include "PixelFormat.h"
#include "RefStreamHooks.h"
#include "tools/acqctl/AcqCtlStreamReader.h"

namespace capturetest
{
namespace
{

constexpr CAPTURE_DEVICE_TYPE CAM = CAPTURE_DEVICE_TYPE__CAMERA;
using Clock = std::chrono::steady_clock;
// The stream's slow-down: its frames take many preview periods on any machine, so each step still
// falls short until the scale is large; ThreadSanitizer slows the
// debayering enough by itself (and frames of seconds would outlast the stream's stall bound).
#if defined(__SANITIZE_THREAD__)
constexpr float kSlowStream = 1.0f;
#else
constexpr float kSlowStream = 40.0f;
#endif

IMAGE_FORMAT Format(uint32_t width, uint32_t height, uint32_t pixelFormat = PIXEL_FORMAT_MONO)
{
    IMAGE_FORMAT format{};
    format.PixelFormat = pixelFormat;
    format.Width = width;
    format.Height = height;
    return format;
}

PREVIEW_STREAM_PARAMETERS Request(uint32_t scale, uint32_t left = 0, uint32_t top = 0, uint32_t width = 0,
                                  uint32_t height = 0)
{
    PREVIEW_STREAM_PARAMETERS request{};
    request.clientBytes[0] = STREAM_CLIENT_OUTPUT_PICTURE;
    request.clientBytes[3] = 8;
    request.scale = scale;
    request.regionLeft = left;
    request.regionTop = top;
    request.regionWidth = width;
    request.regionHeight = height;
    return request;
}

TEST(PreviewRules, Scale)
{
    struct Case
    {
        uint32_t requested;
        bool powerOfTwo;
        uint32_t scale;
        bool changed;
    };
    const Case cases[] = {{3, true, 2, true},    {0, true, 1, true},  {20, true, 16, true},
                          {16, true, 16, false}, {12, true, 8, true}, {1, true, 1, false},
                          {3, false, 3, false},  {0, false, 1, true}, {17, false, 16, true}};
    for (const Case& c : cases)
    {
        bool changed = false;
        EXPECT_EQ(Camera::PreviewScaleFor(c.requested, c.powerOfTwo, &changed), c.scale) << c.requested;
        EXPECT_EQ(changed, c.changed) << c.requested;
    }
}

TEST(PreviewRules, Region)
{
    struct Case
    {
        const char* name;
        PREVIEW_STREAM_PARAMETERS request;
        uint32_t scale;
        uint32_t left, top, width, height, outputWidth, outputHeight;
    };
    const Case cases[] = {
        {"whole image", Request(2), 2, 0, 0, 640, 480, 320, 240},
        {"not smaller than the image", Request(1, 5, 5, 640, 900), 1, 0, 0, 640, 480, 640, 480},
        {"crop", Request(2, 100, 50, 320, 240), 2, 100, 50, 320, 240, 160, 120},
        {"edge beyond the spare", Request(1, 600, 470, 100, 20), 1, 540, 460, 100, 20, 100, 20},
        // Narrower and lower than the scale: grown to the scale, so the output is not empty.
        {"smaller than the scale", Request(8, 630, 479, 3, 1), 8, 630, 472, 8, 8, 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The digital white balance of the stream is not the geometry's: it stays as it was.
        CAMERA_STREAM_PARAMETERS parameters{};
        parameters.ColorTemperature = 4500;
        parameters.RedGain = 1.25f;
        parameters.BlueGain = 0.75f;
        Camera::PreviewGeometryFor(Format(640, 480), c.request, c.scale, &parameters);
        EXPECT_EQ(parameters.RegionLeft, c.left);
        EXPECT_EQ(parameters.RegionTop, c.top);
        EXPECT_EQ(parameters.RegionWidth, c.width);
        EXPECT_EQ(parameters.RegionHeight, c.height);
        EXPECT_EQ(parameters.OutputWidth, c.outputWidth);
        EXPECT_EQ(parameters.OutputHeight, c.outputHeight);
        EXPECT_EQ(parameters.PreviewStream, 1);
        EXPECT_EQ(parameters.CompressionStream, 0);
        EXPECT_EQ(parameters.ColorTemperature, 4500u);
        EXPECT_EQ(parameters.RedGain, 1.25f);
        EXPECT_EQ(parameters.BlueGain, 0.75f);
    }
}

TEST(PreviewRules, AdaptationSteps)
{
    struct Case
    {
        const char* name;
        uint32_t pixelFormat;
        uint32_t debayer;
        uint32_t regionWidth, outputWidth;
        bool stepped;
        uint32_t debayerAfter, outputAfter;
    };
    const Case cases[] = {
        {"Bayer in high quality keeps its scale", PIXEL_FORMAT_BAYER_RG, 1, 1024, 512, true, 0, 512},
        {"Bayer in low quality doubles", PIXEL_FORMAT_BAYER_GB, 0, 1024, 512, true, 0, 256},
        {"Mono doubles", PIXEL_FORMAT_MONO, 1, 1024, 1024, true, 1, 512},
        {"8 becomes 16", PIXEL_FORMAT_MONO, 1, 1024, 128, true, 1, 64},
        {"16 is the end", PIXEL_FORMAT_MONO, 1, 1024, 64, false, 1, 64},
        // The scale in use is the region's: a crop at scale 1 is not taken for scale 2.
        {"crop", PIXEL_FORMAT_BAYER_RG, 1, 320, 320, true, 0, 320},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CAMERA_STREAM_PARAMETERS parameters{};
        parameters.DebayerQuality = c.debayer;
        parameters.RegionWidth = c.regionWidth;
        parameters.RegionHeight = 768;
        parameters.OutputWidth = c.outputWidth;
        EXPECT_EQ(Camera::NextPreviewStep(c.pixelFormat, &parameters), c.stepped);
        EXPECT_EQ(parameters.DebayerQuality, c.debayerAfter);
        EXPECT_EQ(parameters.OutputWidth, c.outputAfter);
    }
}

TEST(PreviewRules, PacketHeader)
{
    CAMERA_STREAM_PARAMETERS parameters{};
    Camera::PreviewGeometryFor(Format(640, 480), Request(4, 0, 0, 320, 240), 4, &parameters);
    parameters.ClientBytes[0] = 3;
    parameters.ClientBytes[3] = 0x7F;
    STREAM_FRAME_HEADER header{};
    Camera::PreviewHeaderFor(CAM, 5, 0x1122334455667788ull, parameters, &header);
    EXPECT_EQ(sizeof(header), 44u);
    EXPECT_EQ(Copied(header.deviceType), 0u);
    EXPECT_EQ(Copied(header.device), 5u);
    EXPECT_EQ(Copied(header.streamId), 0x1122334455667788ull);
    // The region reduced by the scale (320 / 4 = 80).
    EXPECT_EQ(Copied(header.width), 80u);
    EXPECT_EQ(Copied(header.height), 60u);
    EXPECT_EQ(Copied(header.format), 0x7F000003u);  // the client's first four bytes
}

// One emulated camera powered by the capture manager, the camera stream plugin and the node's data
// stream in a private namespace; a data-stream client reads what the node sends.
class PreviewScenario : public CaptureFixture
{
protected:
    void SetUp() override
    {
        std::string reason;
        if (!acqtest::NetNamespace::Supported(&reason))
            GTEST_SKIP() << "needs a private network namespace: " << reason;
        CaptureFixture::SetUp();
        m_namespace = std::make_unique<acqtest::NetNamespace>(std::vector<acqtest::NetNamespace::VethPair>{});
        ASSERT_TRUE(m_namespace->ok()) << m_namespace->error();
    }
    void TearDown() override
    {
        if (m_started && g_Capture.IsPowered())
            g_Capture.SetPowerState(false);
        if (m_streamer)
            g_Streamer.DeInit();
        m_reader.Close();
        if (m_network)
            g_Network.DeInit();
        CaptureFixture::TearDown();
        m_namespace.reset();
    }

    // A processing-time table as a fast machine would measure it (every stage at 10^9 pixels per
    // second), in place of the benchmark: the estimate then leaves the requested preview as it is,
    // whatever the load of the machine running the test.
    void WriteFastPerformanceTable()
    {
        PerformanceTable table;
        ASSERT_TRUE(table.Valid());
        for (uint32_t subTable = 0; subTable < PerformanceTable::SubTables; ++subTable)
            for (uint32_t cell = 0; cell < PerformanceTable::EntriesPerSubTable; ++cell)
                table.Set(subTable, cell, 1000000000ull);
        uint8_t identifier[PerformanceTable::MachineIdentifierBytes];
        ReadMachineIdentifier(identifier);
        ASSERT_TRUE(table.Save(Streamer::CachePath(), g_uiCurVer, identifier, g_uiCPUCount));
    }

    // Powers the camera with the image format, sets its frame rate and starts it with the clock on;
    // with `timecode` every frame shows its number from the first on.
    void StartCamera(const std::string& imageFormat, double frameRate, bool timecode = false)
    {
        WriteFastPerformanceTable();
        const std::filesystem::path images = acqtest::SourceDir() / "Plugins/Simulated/config/EmulatorImages";
        WriteConfig("emulator.cfg", "CameraImagesPath = \"" + images.string() + "/\"\nCameraImageFormat = " +
                                        imageFormat + "\nCameraImage1 = \"TestCard.bmp\"\n");
        ASSERT_TRUE(Configure(1, 0, {{CAM, 1, 1, "Software Emulator", "grab_simulated"}}, false,
                              "CameraStreamPluginName = \"stream_ref\"\n"));
        ASSERT_TRUE(g_Streamer.Init()) << LastError();
        m_streamer = true;
        ASSERT_TRUE(g_Streamer.IsStreamerReady(CAM, OS_INFINITE));
        ASSERT_TRUE(Start()) << LastError();
        m_namespace->Run([&] { m_network = g_Network.Init(); });
        ASSERT_TRUE(m_network) << LastError();
        ASSERT_TRUE(g_Capture.SetPowerState(true)) << LastError();
        camera = static_cast<Camera*>(g_Capture.GetDevice(CAM, 0));
        ASSERT_NE(camera, nullptr);

        DEVICE_PARAMETER__SETTING rate{camera->GetSemanticMap()[SEMANTIC_FRAME_RATE], LongDouble(frameRate)};
        ASSERT_TRUE(camera->SetDeviceParameter(&rate, true));
        const std::vector<uint64_t> everyDevice(64, ~uint64_t(0));
        ASSERT_TRUE(g_Capture.ApplyDeferredDeviceParameters(CAM, everyDevice.data(), nullptr, nullptr, false))
            << LastError();
        ASSERT_EQ(camera->GetImageFormat().FrameRate, static_cast<float>(frameRate));
        if (timecode)
        {
            DEVICE_PARAMETER__SETTING overlay{17, LongDouble::FromInt64(1)};
            ASSERT_TRUE(g_Capture.GetHardware(CAM, 0)->SetDeviceParameters(camera->GetHardwareIndex(), &overlay, 1));
        }

        std::string error;
        bool connected = false;
        m_namespace->Run([&] { connected = m_reader.Connect("127.0.0.1", CTRL_PORT__STREAM_BASE + 1, &error); });
        ASSERT_TRUE(connected) << error;
        ASSERT_TRUE(g_Capture.StartPreview());
        ASSERT_TRUE(camera->IsStarted()) << LastError();
        ASSERT_TRUE(g_Capture.SetClockState(true)) << LastError();
        ClearLastError();
    }
    void StopCamera() { EXPECT_TRUE(g_Capture.StopPreview()); }

    // The next frame packet of the stream within 5 s (scaled); its data with `keepData`.
    bool NextFrame(AcqCtlStreamPacket* packet, bool keepData = false)
    {
        const Clock::time_point end = Clock::now() + acqtest::Scaled(std::chrono::seconds(5));
        while (Clock::now() < end)
        {
            const int result = m_reader.Next(packet, 200, keepData);
            if (result < 0)
                return false;
            if (result == 1 && packet->prefix.type == STREAM_PACKET__FRAME)
                return true;
        }
        return false;
    }

    acqtest::ScopedEnv m_reduced{"ACQ_STREAM_BENCH", acqtest::kReducedBenchmark};
    std::unique_ptr<acqtest::NetNamespace> m_namespace;
    AcqCtlStreamReader m_reader;
    bool m_network = false;
    bool m_streamer = false;
    Camera* camera = nullptr;
};

TEST_F(PreviewScenario, ScaleRegionPacketsAndBuffers)
{
    constexpr double FrameRate = 100.0;
    StartCamera("640, 480, 8, Mono", FrameRate);
    // Client bytes the plugin refuses: no stream, and the reason for the client.
    PREVIEW_STREAM_PARAMETERS refused = Request(2);
    refused.clientBytes[0] = 1;
    EXPECT_FALSE(g_Capture.StartStream(CAM, 1, 76, &refused, 0));
    EXPECT_NE(LastError().find("Camera 1: The client bytes of the stream are refused: client byte 0 is 1"),
              std::string::npos)
        << LastError();
    EXPECT_EQ(g_pStatus->GetDeviceFlag(CAM, 0, NODE_STATUS_DEVICE__STREAMING), 0);
    ClearLastError();

    const PREVIEW_STREAM_PARAMETERS request = Request(3, 100, 50, 320, 240);
    ASSERT_TRUE(g_Capture.StartStream(CAM, 1, 77, &request, 0)) << LastError();
    EXPECT_TRUE(LogShows("Camera 1: Unsupported scale requested (3)"));
    const CAMERA_STREAM_PARAMETERS parameters = camera->GetPreviewParameters();
    EXPECT_EQ(parameters.RegionLeft, 100u);
    EXPECT_EQ(parameters.RegionTop, 50u);
    EXPECT_EQ(parameters.OutputWidth, 160u);  // 320 / 2
    EXPECT_EQ(parameters.OutputHeight, 120u);
    EXPECT_EQ(g_pStatus->GetDeviceFlag(CAM, 0, NODE_STATUS_DEVICE__STREAMING), 1);

    const uint64_t ticksPerSecond = camera->GetTimeStampResolution();
    ASSERT_GT(ticksPerSecond, 0u);
    const uint32_t minimumMs = camera->GetPreviewPeriod() - camera->GetPreviewTolerance();
    std::vector<AcqCtlStreamPacket> packets;
    for (int i = 0; i < 20; ++i)
    {
        AcqCtlStreamPacket packet;
        ASSERT_TRUE(NextFrame(&packet)) << "packet " << i;
        packets.push_back(packet);
    }
    double spacingSum = 0.0;
    for (size_t i = 0; i < packets.size(); ++i)
    {
        const AcqCtlStreamPacket& packet = packets[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(Copied(packet.prefix.headerLength), 44u);
        EXPECT_EQ(Copied(packet.frame.deviceType), 0u);
        EXPECT_EQ(Copied(packet.frame.device), 1u);
        EXPECT_EQ(Copied(packet.frame.streamId), 77u);
        EXPECT_EQ(Copied(packet.frame.width), 160u);  // 640 reduced by 640 / 160
        EXPECT_EQ(Copied(packet.frame.height), 120u);
        EXPECT_EQ(Copied(packet.prefix.dataLength), 160u * 120u);
        if (i == 0)
            continue;
        EXPECT_GT(Copied(packet.frame.frameNumber), Copied(packets[i - 1].frame.frameNumber));
        const double spacingMs =
            double(packet.frame.timestamp - packets[i - 1].frame.timestamp) * 1000.0 / double(ticksPerSecond);
        // Frames are picked by their arrival: one may come a frame interval early by its time stamp.
        EXPECT_GE(spacingMs, minimumMs - 1000.0 / FrameRate);
        spacingSum += spacingMs;
    }
    EXPECT_GE(spacingSum / double(packets.size() - 1), double(minimumMs));

    // A new region and scale while streaming.
    const PREVIEW_STREAM_PARAMETERS whole = Request(4);
    ASSERT_TRUE(g_Capture.SetStreamParameters(CAM, 1, &whole)) << LastError();
    AcqCtlStreamPacket packet;
    bool resized = false;
    for (int i = 0; i < 20 && !resized && NextFrame(&packet); ++i)
        resized = packet.frame.width == 160 && packet.prefix.dataLength == 160u * 120u &&
                  camera->GetPreviewParameters().RegionWidth == 640;
    EXPECT_TRUE(resized);
    // A change to refused bytes leaves the stream as it was and says why.
    PREVIEW_STREAM_PARAMETERS deeper = whole;
    deeper.clientBytes[3] = 16;
    EXPECT_FALSE(g_Capture.SetStreamParameters(CAM, 1, &deeper));
    EXPECT_NE(LastError().find("Camera 1: The client bytes of the stream are refused: client byte 3"),
              std::string::npos)
        << LastError();
    ASSERT_TRUE(NextFrame(&packet));
    EXPECT_EQ(Copied(packet.prefix.dataLength), 160u * 120u);

    ASSERT_TRUE(g_Capture.StopStream(CAM, 1)) << LastError();
    EXPECT_EQ(g_pStatus->GetDeviceFlag(CAM, 0, NODE_STATUS_DEVICE__STREAMING), 0);
    StopCamera();
    EXPECT_TRUE(camera->WaitForCaptureBuffers(Device::BufferReturnWaitMilliseconds));
    EXPECT_EQ(camera->GetBuffersWithPlugin(), static_cast<int32_t>(camera->GetBufferCount()));
}

// A Bayer camera whose stream cannot keep up: low-quality debayering first (the scale kept), then one
// doubling of the scale per second.
TEST_F(PreviewScenario, SlowStreamAdaptsOncePerSecond)
{
    StartCamera("1024, 768, 8, BayerRG", 50.0);
    RefHooks hooks;
    ASSERT_TRUE(hooks.Set(0, kSlowStream));
    const PREVIEW_STREAM_PARAMETERS whole = Request(1);
    ASSERT_TRUE(g_Capture.StartStream(CAM, 1, 5, &whole, 0)) << LastError();

    // Each change is seen by polling: it happened after the start of the last poll that did not see it
    // (`before`) and before the end of the one that did (`seen`). The parameters are read under the lock
    // that the adaptation holds from its check of the time to the change, so the span holds the code's
    // own spacing however long a poll is held up on a busy machine. A slow poll widens the span; the
    // spacing is judged by its widest reading, which a change every frame still falls short of.
    struct Step
    {
        Clock::time_point before;
        Clock::time_point seen;
        uint32_t debayer;
        uint32_t outputWidth;
    };
    const CAMERA_STREAM_PARAMETERS first = camera->GetPreviewParameters();
    std::vector<Step> steps{{Clock::now(), Clock::now(), first.DebayerQuality, first.OutputWidth}};
    const Clock::time_point end = Clock::now() + acqtest::Scaled(std::chrono::seconds(20));
    Clock::time_point lastPollStart = Clock::now();
    while (Clock::now() < end && steps.size() < 4)
    {
        const Clock::time_point asked = Clock::now();
        const CAMERA_STREAM_PARAMETERS now = camera->GetPreviewParameters();
        const Clock::time_point polled = Clock::now();
        if (now.DebayerQuality != steps.back().debayer || now.OutputWidth != steps.back().outputWidth)
            steps.push_back({lastPollStart, polled, now.DebayerQuality, now.OutputWidth});
        lastPollStart = asked;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(steps.size(), 3u) << "the preview did not adapt twice";
    const auto milliseconds = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    for (size_t i = 1; i < steps.size(); ++i)
    {
        SCOPED_TRACE(i);
        const Step& previous = steps[i - 1];
        const Step& step = steps[i];
        // Low-quality debayering first with the scale kept, then one halving of the width per step;
        // a slow poll may see several steps at once.
        EXPECT_EQ(step.debayer, 0u);
        ASSERT_GT(step.outputWidth, 0u);
        ASSERT_EQ(previous.outputWidth % step.outputWidth, 0u);
        const uint32_t ratio = previous.outputWidth / step.outputWidth;
        ASSERT_EQ(ratio & (ratio - 1), 0u) << "the width is not halved step by step";
        const int halvings = std::countr_zero(ratio);
        EXPECT_TRUE(previous.debayer == 1 || halvings > 0) << "a change that is no step";
        const int count = (previous.debayer == 1 ? 1 : 0) + halvings;
        // Several steps seen at once were a second apart each, within the span of the poll.
        EXPECT_GE(milliseconds(step.seen - step.before), (count - 1) * 900);
        if (i > 1)
        {
            EXPECT_GE(milliseconds(step.seen - previous.before), 900);
        }
    }
    EXPECT_EQ(first.DebayerQuality, 1u) << "the estimate chose low quality already";

    ASSERT_TRUE(g_Capture.StopStream(CAM, 1));
    StopCamera();
    EXPECT_TRUE(camera->WaitForCaptureBuffers(Device::BufferReturnWaitMilliseconds));
}

// A plugin that fails every third frame of each of its streams: the client gets only the pictures the
// plugin made, each its own (a failed output's buffer still holds the picture of an earlier packet:
// every frame shows its timecode, so no two pictures are alike), and the stream goes on and stops
// with every buffer back.
TEST_F(PreviewScenario, FramesThePluginFailsOnAreNotSent)
{
    StartCamera("768, 256, 8, Mono", 100.0, true);
    RefHooks hooks;
    ASSERT_TRUE(hooks.SetFailEveryNth(3));
    const PREVIEW_STREAM_PARAMETERS whole = Request(1);
    ASSERT_TRUE(g_Capture.StartStream(CAM, 1, 21, &whole, 0)) << LastError();

    constexpr int Packets = 24;
    std::vector<std::vector<uint8_t>> pictures;
    uint64_t previous = 0;
    for (int i = 0; i < Packets; ++i)
    {
        SCOPED_TRACE(i);
        AcqCtlStreamPacket packet;
        ASSERT_TRUE(NextFrame(&packet, true));
        const uint64_t pixels = uint64_t(packet.frame.width) * packet.frame.height;
        ASSERT_GT(pixels, 0u);
        ASSERT_EQ(Copied(packet.prefix.dataLength), pixels);
        ASSERT_EQ(packet.data.size(), pixels);
        EXPECT_EQ(std::find(pictures.begin(), pictures.end(), packet.data), pictures.end())
            << "frame " << Copied(packet.frame.frameNumber) << " came with the picture of an earlier packet";
        pictures.push_back(std::move(packet.data));
        if (i > 0)
        {
            EXPECT_GT(Copied(packet.frame.frameNumber), previous);
        }
        previous = packet.frame.frameNumber;
    }
    EXPECT_TRUE(LogShows("CameraStream 1: Error processing")) << "the plugin failed on no frame";
    EXPECT_TRUE(camera->IsPreviewOn());

    ASSERT_TRUE(g_Capture.StopStream(CAM, 1)) << LastError();
    EXPECT_FALSE(LogShows("preview packets still queued on the data stream"));
    EXPECT_EQ(g_pStatus->GetDeviceFlag(CAM, 0, NODE_STATUS_DEVICE__STREAMING), 0);
    StopCamera();
    EXPECT_TRUE(camera->WaitForCaptureBuffers(Device::BufferReturnWaitMilliseconds));
    EXPECT_EQ(camera->GetBuffersWithPlugin(), static_cast<int32_t>(camera->GetBufferCount()));
}

// A data stream whose sends never end until the test lets them: it holds every packet, then reads
// each packet's data as a send does and gives the packet back.
class HoldingDataStream final : public NotifySink
{
public:
    void SendStatus() override {}
    void SendProgress(float) override {}
    void SendParameterUpdate(const void*, uint32_t) override {}
    void SendStream(const NETWORK_STREAM_PACKET_DESC* packet) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_held.push_back(*packet);
        m_changed.notify_all();
    }
    bool WaitForHeld(size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_held.size() >= count; });
    }
    // The packets sent and the data bytes read.
    std::pair<uint64_t, uint64_t> SendHeld()
    {
        std::vector<NETWORK_STREAM_PACKET_DESC> held;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            held.swap(m_held);
        }
        uint64_t bytes = 0;
        for (const NETWORK_STREAM_PACKET_DESC& packet : held)
        {
            if (packet.dataLength > 0)
            {
                m_wire.assign(packet.frame->data, packet.frame->data + packet.dataLength);
                bytes += m_wire.size();
            }
            if (packet.callback)
                packet.callback(packet.context, packet.frame);
        }
        return {held.size(), bytes};
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<NETWORK_STREAM_PACKET_DESC> m_held;
    std::vector<uint8_t> m_wire;
};

// A client that reads nothing: the packets on the data stream outlast both of the stop's bounded
// waits, and the buffers they send from stay valid until the sends end.
TEST_F(PreviewScenario, StopKeepsTheBuffersOfPacketsStillBeingSent)
{
    StartCamera("640, 480, 8, Mono", 100.0);
    HoldingDataStream dataStream;
    SetNotifySink(&dataStream);
    const PREVIEW_STREAM_PARAMETERS half = Request(2);
    ASSERT_TRUE(g_Capture.StartStream(CAM, 1, 11, &half, 0)) << LastError();
    EXPECT_TRUE(dataStream.WaitForHeld(2, std::chrono::seconds(10 * acqtest::kSlowdown)));

    EXPECT_TRUE(g_Capture.StopStream(CAM, 1)) << LastError();
    EXPECT_TRUE(LogShows("preview packets still queued on the data stream"));
    EXPECT_TRUE(LogShows("outputs not given back at the end of the stream; their buffers are kept"));
    const auto [packets, bytes] = dataStream.SendHeld();
    EXPECT_GE(packets, 2u);
    EXPECT_EQ(bytes, packets * 320u * 240u);
    EXPECT_EQ(g_pStatus->GetDeviceFlag(CAM, 0, NODE_STATUS_DEVICE__STREAMING), 0);
    SetNotifySink(&g_Network);
    StopCamera();
    EXPECT_TRUE(camera->WaitForCaptureBuffers(Device::BufferReturnWaitMilliseconds));
}

// The client changes the stream from the control thread while another thread (the abort thread ending
// a recording) stops the camera and with it the stream: the change either reaches the running stream
// or finds none.
TEST_F(PreviewScenario, StreamChangesRaceAStop)
{
    StartCamera("640, 480, 8, Mono", 100.0);
    const PREVIEW_STREAM_PARAMETERS half = Request(2);
    ASSERT_TRUE(g_Capture.StartStream(CAM, 1, 9, &half, 0)) << LastError();
    AcqCtlStreamPacket packet;
    ASSERT_TRUE(NextFrame(&packet));

    std::atomic<bool> stopped{false};
    std::atomic<uint32_t> changes{0};
    std::thread client([&] {
        const PREVIEW_STREAM_PARAMETERS requests[] = {Request(4), Request(1, 10, 10, 200, 100), Request(2)};
        for (uint32_t i = 0; !stopped.load() || i < 50; ++i)
        {
            // Taken while the stream runs, refused once the stop has ended it.
            g_Capture.SetStreamParameters(CAM, 1, &requests[i % 3]);
            changes.fetch_add(1);
        }
    });
    nodetest::WaitUntil([&] { return changes.load() >= 10; }, std::chrono::seconds(5));
    std::thread abort([&] {
        EXPECT_TRUE(camera->Stop());
        stopped = true;
    });
    abort.join();
    client.join();
    EXPECT_FALSE(camera->IsPreviewOn());
    EXPECT_EQ(g_pStatus->GetDeviceFlag(CAM, 0, NODE_STATUS_DEVICE__STREAMING), 0);
    StopCamera();
    EXPECT_TRUE(camera->WaitForCaptureBuffers(Device::BufferReturnWaitMilliseconds));
}

}  // namespace
}  // namespace capturetest
