// The device's preview and compression streams, made by the stream front-end with the camera stream
// plugin libstream_ref: starting and stopping a preview, every frame back to the capture plugin exactly
// once (also when a stream still holds frames as it goes), the refusals, and the end-of-stream flush of
// a compression stream when the device stops.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CaptureTestSupport.h"
#include "FramePathTestSupport.h"
#include "Node/Capture/Camera.h"
#include "Node/Streamer/Streamer.h"
#include "Streamer/StreamFormats.h"
#include "Plugins/StreamRef/StreamRef.h"
#include "RefStreamHooks.h"
#include "StreamCameraSupport.h"

using namespace capturetest;

namespace
{

constexpr CAPTURE_DEVICE_TYPE CAM = CAPTURE_DEVICE_TYPE__CAMERA;
constexpr uint32_t kSide = 64;
constexpr uint32_t kBuffers = 16;
// The slow encoder: long enough after each picture to be seen stopping early, short enough that one
// picture stays within the stream's stall bound (ThreadSanitizer slows the encoder itself ~10 times).
#if defined(__SANITIZE_THREAD__)
constexpr float kSlowEncoder = 10.0f;
#else
constexpr float kSlowEncoder = 100.0f;
#endif

IMAGE_FORMAT Format()
{
    return streamertest::MonoFormat(kSide, kSide);
}

CAMERA_STREAM_PARAMETERS Parameters(uint32_t scale, uint8_t output)
{
    const IMAGE_FORMAT format = Format();
    return streamertest::ScaledParams(format, scale, output);
}

// A StreamCamera whose preview is scaled as the client asks, on the test's 64 x 64 Mono format.
class StreamingCamera : public StreamCamera
{
public:
    StreamingCamera(CaptureHardware* hardware, CAPTURE_SHARED* shared) : StreamCamera(0, hardware, 0, shared) {}

    void PreviewSetUp(const PREVIEW_STREAM_PARAMETERS* request, IMAGE_FORMAT* format,
                      CAMERA_STREAM_PARAMETERS* parameters) override
    {
        *format = Format();
        *parameters = Parameters(request->scale, STREAM_OUTPUT_UNCOMPRESSED);
    }
    bool OpenCompression(uint8_t output, uint32_t flags = 0)
    {
        return StreamCamera::OpenCompression(Format(), Parameters(1, output), flags);
    }
};

// Frames with their own pixel data, each lent to the device at most once at a time.
class FramePool
{
public:
    explicit FramePool(size_t count) : m_frames(count), m_data(count, std::vector<uint8_t>(kSide * kSide))
    {
        for (size_t i = 0; i < count; ++i)
        {
            for (size_t p = 0; p < m_data[i].size(); ++p)
                m_data[i][p] = static_cast<uint8_t>(p * 7 + i);
            m_frames[i].data = m_data[i].data();
            m_frames[i].frameSize = m_frames[i].paddedFrameSize = kSide * kSide;
        }
    }
    FRAME_DESC& operator[](size_t i) { return m_frames[i]; }
    size_t size() const { return m_frames.size(); }

private:
    std::vector<FRAME_DESC> m_frames;
    std::vector<std::vector<uint8_t>> m_data;
};

class DeviceStreams : public CaptureFixture
{
protected:
    void SetUp() override
    {
        CaptureFixture::SetUp();
        ASSERT_TRUE(Configure(1, 0, {{CAM, 1, 1, "Stub", "grab_scripted"}}, false,
                              "CameraStreamPluginName = \"stream_ref\"\n"));
        ASSERT_TRUE(g_Streamer.Init()) << LastError();
        m_streamerStarted = true;
        ASSERT_TRUE(g_Streamer.IsStreamerReady(CAM, OS_INFINITE));
        camera = std::make_unique<StreamingCamera>(&hardware, &shared);
        ASSERT_TRUE(camera->Init());
        ASSERT_TRUE(camera->AllocateBuffers(kBuffers));
        ASSERT_TRUE(camera->PrepareToStart());
        ASSERT_TRUE(camera->Start());
        ClearLastError();
    }
    void TearDown() override
    {
        camera.reset();
        if (m_streamerStarted)
            g_Streamer.DeInit();
        CaptureFixture::TearDown();
    }

    PREVIEW_STREAM_PARAMETERS Scale(uint32_t scale)
    {
        PREVIEW_STREAM_PARAMETERS p{};
        p.scale = scale;
        return p;
    }
    // Every frame of the pool went back to the capture plugin exactly `times` times.
    void ExpectReturned(FramePool& pool, size_t times)
    {
        for (size_t i = 0; i < pool.size(); ++i)
        {
            EXPECT_EQ(hardware.Returns(&pool[i]), times) << "frame " << i;
            EXPECT_EQ(pool[i].holderMask.load(), 0u) << "frame " << i;
        }
        EXPECT_EQ(camera->GetBuffersWithPlugin(), static_cast<int32_t>(kBuffers));
    }
    bool StreamingFlag() { return g_pStatus->GetDeviceFlag(CAM, 0, NODE_STATUS_DEVICE__STREAMING) != 0; }

    acqtest::ScopedEnv m_reduced{"ACQ_STREAM_BENCH", acqtest::kReducedBenchmark};
    bool m_streamerStarted = false;
    StubHardware hardware;
    CAPTURE_SHARED shared;
    std::unique_ptr<StreamingCamera> camera;
};

}  // namespace

TEST_F(DeviceStreams, PreviewFramesGoThroughTheStreamAndComeBackOnce)
{
    const PREVIEW_STREAM_PARAMETERS half = Scale(2);
    ASSERT_TRUE(camera->StartStream(42, &half, 0)) << LastError();
    EXPECT_TRUE(camera->IsPreviewOn());
    EXPECT_TRUE(StreamingFlag());

    FramePool pool(kBuffers);
    for (size_t i = 0; i < pool.size(); ++i)
    {
        pool[i].frameNumber = i + 1;
        camera->DeliverCaptureBuffer(&pool[i]);
    }
    ASSERT_TRUE(
        nodetest::WaitUntil([&] { return camera->previewOutputs.load() == pool.size(); }, std::chrono::seconds(10)))
        << camera->previewOutputs.load() << " outputs";
    ASSERT_TRUE(nodetest::WaitUntil([&] { return camera->GetBuffersWithPlugin() == int32_t(kBuffers); },
                                    std::chrono::seconds(10)));
    EXPECT_EQ(camera->PreviewFrames(), pool.size());
    ExpectReturned(pool, 1);

    ASSERT_TRUE(camera->StopStream());
    EXPECT_FALSE(camera->IsPreviewOn());
    EXPECT_FALSE(camera->HasPreviewStream());
    EXPECT_FALSE(StreamingFlag());
    // Without a preview a frame goes back at once.
    camera->DeliverCaptureBuffer(&pool[0]);
    EXPECT_EQ(hardware.Returns(&pool[0]), 2u);
}

// Frames still queued or in work when the preview stops come back through the stream's input release.
TEST_F(DeviceStreams, StoppingWithFramesInTheStreamReturnsEveryOne)
{
    RefHooks hooks;
    ASSERT_TRUE(hooks.Set(20000));
    const PREVIEW_STREAM_PARAMETERS whole = Scale(1);
    ASSERT_TRUE(camera->StartStream(7, &whole, 0)) << LastError();
    FramePool pool(kBuffers);
    for (size_t i = 0; i < pool.size(); ++i)
        camera->DeliverCaptureBuffer(&pool[i]);
    EXPECT_LT(camera->GetBuffersWithPlugin(), static_cast<int32_t>(kBuffers)) << "the stream held nothing";
    ASSERT_TRUE(camera->StopStream());
    EXPECT_EQ(camera->PreviewFrames(), pool.size());
    ExpectReturned(pool, 1);
}

TEST_F(DeviceStreams, StartRefusals)
{
    const PREVIEW_STREAM_PARAMETERS whole = Scale(1);
    ASSERT_TRUE(camera->StartStream(1, &whole, 0));
    EXPECT_FALSE(camera->StartStream(2, &whole, 0));
    EXPECT_EQ(TakeLastError(), "Camera 1: Invalid start stream command - already streaming");
    EXPECT_TRUE(camera->IsPreviewOn());
    ASSERT_TRUE(camera->StopStream());

    // A failed stream set-up leaves no stream and no preview.
    camera->refuseInit = true;
    EXPECT_FALSE(camera->StartStream(3, &whole, 0));
    EXPECT_FALSE(camera->IsPreviewOn());
    EXPECT_FALSE(camera->HasPreviewStream());
    EXPECT_FALSE(StreamingFlag());
    camera->refuseInit = false;

    ASSERT_TRUE(camera->Stop());
    EXPECT_FALSE(camera->StartStream(4, &whole, 0));
    EXPECT_EQ(TakeLastError(), "Camera 1: Invalid start stream command - camera is not active");
    EXPECT_FALSE(camera->HasPreviewStream());

    // Stopping without a preview is logged and answered with success.
    EXPECT_TRUE(camera->StopStream());
    EXPECT_TRUE(LogShows("Camera 1: Ignoring stop stream command - not streaming"));
    EXPECT_EQ(LastError(), "");
}

TEST_F(DeviceStreams, StopEndsAPreviewWithTheDevice)
{
    const PREVIEW_STREAM_PARAMETERS whole = Scale(1);
    ASSERT_TRUE(camera->StartStream(1, &whole, 0));
    FramePool pool(4);
    for (size_t i = 0; i < pool.size(); ++i)
        camera->DeliverCaptureBuffer(&pool[i]);
    ASSERT_TRUE(camera->Stop());
    EXPECT_FALSE(camera->IsPreviewOn());
    EXPECT_FALSE(camera->HasPreviewStream());
    ExpectReturned(pool, 1);
}

// A compression stream is flushed by the end-of-stream descriptor and destroyed when the device stops;
// every frame it took goes back once, and each frame makes one compressed output. A slow encoder still
// works on pictures whose inputs it gave back when the device stops: the stream waits for them.
TEST_F(DeviceStreams, CompressionStreamIsFlushedAndDestroyedAtStop)
{
    struct Case
    {
        const char* name;
        uint8_t output;
        float slowDown;
    };
    const Case cases[] = {{"JPEG", STREAM_OUTPUT_JPEG, 1.0f},
                          {"H.264", STREAM_OUTPUT_H264, 1.0f},
                          {"slow H.264", STREAM_OUTPUT_H264, kSlowEncoder}};
    RefHooks hooks;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(hooks.Set(0, c.slowDown));
        ASSERT_TRUE(camera->PrepareToStart());
        ASSERT_TRUE(camera->OpenCompression(c.output)) << LastError();
        ASSERT_TRUE(camera->Start());
        FramePool pool(kBuffers);
        hardware.ClearReturns();
        camera->compressedOutputs = 0;
        for (size_t i = 0; i < pool.size(); ++i)
        {
            pool[i].frameNumber = i + 1;
            pool[i].timestamp = (i + 1) * 1000;
            camera->DeliverCaptureBuffer(&pool[i]);
        }
        ASSERT_TRUE(camera->Stop());
        camera->FinishRecord();
        EXPECT_FALSE(camera->HasCompressionStream());
        EXPECT_EQ(camera->CompressionDrops(), 0u);
        EXPECT_EQ(camera->compressedOutputs.load(), pool.size());
        ExpectReturned(pool, 1);
    }
}

// A stream that never waits refuses what it has no room for: the frame is counted as dropped, reported
// as lost, and goes back to the plugin at once.
TEST_F(DeviceStreams, FramesTheCompressionStreamRefusesAreDroppedAndReturned)
{
    RefHooks hooks;
    ASSERT_TRUE(hooks.Set(20000));
    ASSERT_TRUE(camera->PrepareToStart());
    ASSERT_TRUE(camera->OpenCompression(STREAM_OUTPUT_JPEG, MT_STREAM_NEVER_WAIT)) << LastError();
    ASSERT_TRUE(camera->Start());
    FramePool pool(kBuffers);
    for (size_t i = 0; i < pool.size(); ++i)
    {
        pool[i].frameNumber = i + 1;
        camera->DeliverCaptureBuffer(&pool[i]);
    }
    const uint64_t drops = camera->CompressionDrops();
    EXPECT_GT(drops, 0u) << "a queue of 8 took 16 slow frames";
    uint32_t freeBuffers = 0;
    uint64_t frames = 0, lost = 0, written = 0, other = 0;
    camera->GetTelemetry(&freeBuffers, &frames, &lost, &written, &other);
    EXPECT_EQ(lost, drops);
    ASSERT_TRUE(camera->Stop());
    camera->FinishRecord();
    EXPECT_EQ(camera->compressedOutputs.load() + drops, pool.size());
    ExpectReturned(pool, 1);
}

// Without a camera stream plugin no stream can be made: the front-end says why.
TEST_F(CaptureFixture, PreviewWithoutAStreamPluginIsRefused)
{
    ASSERT_TRUE(Configure(1, 0, {{CAM, 1, 1, "Stub", "grab_scripted"}}));
    StubHardware hardware;
    CAPTURE_SHARED shared;
    StreamingCamera camera(&hardware, &shared);
    ASSERT_TRUE(camera.Init());
    ASSERT_TRUE(camera.AllocateBuffers(4));
    ASSERT_TRUE(camera.PrepareToStart());
    ASSERT_TRUE(camera.Start());
    PREVIEW_STREAM_PARAMETERS whole{};
    whole.scale = 1;
    EXPECT_FALSE(camera.StartStream(1, &whole, 0));
    EXPECT_EQ(TakeLastError(), "Stream plugin module for the Cameras was not loaded");
    EXPECT_FALSE(camera.IsPreviewOn());
    ASSERT_TRUE(camera.Stop());
}

// The client's stream requests reach only devices of this node that exist.
TEST_F(CaptureFixture, StreamRequestsForDevicesThatDoNotExistAreRefused)
{
    ASSERT_TRUE(Configure(1, 0, {{CAM, 1, 1, "Rig", "grab_scripted"}}));
    ASSERT_TRUE(Start()) << LastError();
    PREVIEW_STREAM_PARAMETERS whole{};
    whole.scale = 1;
    // 1 is configured but not powered; 0 and 2 are no devices of this node.
    for (uint32_t id : {0u, 1u, 2u})
    {
        SCOPED_TRACE(id);
        const std::string expected = id == 1 ? "The camera 1 of this node is not open (power on)"
                                             : "No camera " + std::to_string(id) + " on this node";
        EXPECT_FALSE(g_Capture.StartStream(CAM, id, 9, &whole, 0));
        EXPECT_EQ(TakeLastError(), expected);
        EXPECT_FALSE(g_Capture.SetStreamParameters(CAM, id, &whole));
        EXPECT_EQ(TakeLastError(), expected);
        EXPECT_FALSE(g_Capture.StopStream(CAM, id));
        EXPECT_EQ(TakeLastError(), expected);
    }
}
