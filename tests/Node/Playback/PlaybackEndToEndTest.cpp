// Playback end to end: AcqHub and AcqNode in a private network namespace with the camera stream
// plugin, driven by the real acqctl (playback-start, playback, playback-stop) while acqctl stream
// reads the node's data stream and saves the frames. The recording of two cameras (2 s of 64 x 64
// Mono8 at 100 frames per second) is written beforehand by this process through the node's own
// writer, as recording devices write it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "Container/FfmpegTools.h"
#include "PlaybackEndToEndSupport.h"
#include "RecordedScene.h"
#include "Storage/StorageTestSupport.h"

namespace
{

using namespace playbacke2e;
using storagetest::DeviceDriver;
using storagetest::GuidText;
using storagetest::MakeGuid;

constexpr uint32_t kCameras = 2;
constexpr uint32_t kFrames = 200;

class PlaybackEndToEnd : public PlaybackEndToEndBase
{
protected:
    void SetUp() override
    {
        if (!SetUpPlayback())
            return;
        m_Disk = OneNodeRecordingCluster(kCameras, "", "CameraStreamPluginName = \"stream_ref\"\n" + LocalExtra(),
                                         "64, 64, 8, Mono");
        m_Media = MakeGuid(300);
        m_Recording = MakeGuid(301);
        m_Scene = MakeGuid(302);
        DeviceDriver::Settings settings;
        settings.interval = 10000;  // 100 frames per second in microsecond ticks
        storagetest::RecordWithOwnGlobals(m_Media, m_Recording, m_Scene, kCameras, kFrames, settings,
                                          [] { ASSERT_TRUE(g_Storage.Recording_UpdateMetadata(2000000)); });
        if (HasFatalFailure())
            return;
        StartManager();
        m_NodeProcess = &StartNode(1);
        ASSERT_TRUE(ManagerLogShows("Cluster state: IDLE [ IDLE ]", kClusterWait)) << "the cluster did not become IDLE";
    }
    // More of the node's local.cfg.
    virtual std::string LocalExtra() const { return ""; }

    std::string Id() const { return GuidText(m_Media) + "/" + GuidText(m_Recording) + "/" + GuidText(m_Scene); }
    fs::path Scene() const { return m_Disk / GuidText(m_Media) / GuidText(m_Recording) / GuidText(m_Scene); }

    // The timestamp of each recorded frame of a camera, from its timestamp records.
    std::vector<uint64_t> RecordedTimestamps(uint32_t camera) const
    {
        std::vector<uint64_t> timestamps;
        for (const RecordedFrame& frame : RecordedScene(Scene()).Frames(camera))
            timestamps.push_back(frame.timestamp);
        return timestamps;
    }

    // PLAYBACK_GET_DATA entries as acqctl send takes a body: hexadecimal digits.
    static std::string BodyHex(const std::vector<CTRL_PACKET__PLAYBACK_REQUEST>& entries)
    {
        std::string hex;
        for (const CTRL_PACKET__PLAYBACK_REQUEST& entry : entries)
        {
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&entry);
            for (size_t i = 0; i < sizeof(entry); ++i)
            {
                char digits[3];
                std::snprintf(digits, sizeof(digits), "%02x", bytes[i]);
                hex += digits;
            }
        }
        return hex;
    }

    ClusterProcess* m_NodeProcess = nullptr;
    fs::path m_Disk;
    GUID m_Media{};
    GUID m_Recording{};
    GUID m_Scene{};
};

}  // namespace

TEST_F(PlaybackEndToEnd, PacedRangeAndSingleFrameArriveWithTheRecordedPixelsThenTheEndPackets)
{
    const std::vector<uint64_t> ts1 = RecordedTimestamps(1);
    const std::vector<uint64_t> ts2 = RecordedTimestamps(2);
    ASSERT_EQ(ts1.size(), kFrames);
    ASSERT_EQ(ts2.size(), kFrames);

    // Ten frames of camera 1 paced at 100 ms, frame 100 of camera 2, and the two end packets. A paced
    // frame is skipped once the client lags four periods behind: the period leaves room for a busy
    // machine.
    ClusterProcess& stream = StartStream(13);
    int code = -1;
    std::string out = Acqctl({"playback-start", "recording", Id()}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "node 1: PLAYBACK")) << out;

    const std::string range = "1," + std::to_string(ts1[50]) + "," + std::to_string(ts1[60]) + ",0,create,100,7";
    const std::string single = "2," + std::to_string(ts2[100]) + ",-,0,create+single,0,8";
    out = Acqctl({"playback", range, single}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "request 7: camera 1")) << out;
    EXPECT_TRUE(Has(out, "request 8: camera 2")) << out;

    EXPECT_EQ(stream.WaitForExit(60s), 0) << stream.Output();
    // Frame n of a camera: its timestamp, 4,096 bytes at n x 4,096 in the data file.
    const auto frames = [](const std::vector<uint64_t>& timestamps, std::vector<uint64_t> numbers) {
        std::vector<RecordedFrame> frames;
        for (const uint64_t n : numbers)
            frames.push_back({n, timestamps[n], n * 4096, 4096});
        return frames;
    };
    const std::vector<PlayedRequest> expected = {
        {7, 1, frames(ts1, {50, 51, 52, 53, 54, 55, 56, 57, 58, 59})},
        {8, 2, frames(ts2, {100})},
    };
    ExpectPlayed(stream.Output(), expected, 4096,
                 [&](const PlayedRequest& r, const RecordedFrame& frame, const StreamLine&, const std::string& saved) {
                     EXPECT_TRUE(saved == RecordedScene(Scene()).RawFrame(r.camera, frame)) << "frame " << frame.number;
                 });

    out = Acqctl({"playback-stop"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "node 1: IDLE")) << out;
}

// The client bytes through the real programs, as a client sends them with acqctl send: 03 00 00 00
// (from clients written before byte 3 had a meaning) plays JPEG pictures of the recorded frames;
// 01 00 00 00 names no output a client could tell from the end packet, so the reply says why and the
// frames come as the placeholder picture.
TEST_F(PlaybackEndToEnd, JpegForBytesWithoutBitsAndTheReasonForRefusedBytes)
{
    ASSERT_TRUE(mp4test::ToolAvailable("ffmpeg")) << "ffmpeg judges the pictures; scripts/deps.sh installs it";
    const std::vector<uint64_t> ts1 = RecordedTimestamps(1);
    const std::vector<uint64_t> ts2 = RecordedTimestamps(2);
    ASSERT_EQ(ts1.size(), kFrames);
    ClusterProcess& stream = StartStream(6);
    int code = -1;
    std::string out = Acqctl({"playback-start", "recording", Id()}, &code);
    EXPECT_EQ(code, 0) << out;

    const struct
    {
        uint32_t camera;
        uint64_t request;
        uint64_t start, end;
        uint8_t bytes[4];
    } entries[] = {{1, 21, ts1[10], ts1[12], {3, 0, 0, 0}}, {2, 22, ts2[5], ts2[7], {1, 0, 0, 0}}};
    std::vector<CTRL_PACKET__PLAYBACK_REQUEST> body;
    for (const auto& e : entries)
    {
        CTRL_PACKET__PLAYBACK_REQUEST entry{};
        entry.deviceNumber = e.camera;
        entry.requestId = e.request;
        entry.parameters.scale = 1;
        std::memcpy(entry.parameters.clientBytes, e.bytes, sizeof(e.bytes));
        entry.start = e.start;
        entry.end = e.end;
        entry.flags = 0x8;  // create the camera's stream
        body.push_back(entry);
    }
    out = Acqctl({"send", std::to_string(CTRL_REQUEST__PLAYBACK_GET_DATA), BodyHex(body)}, &code);
    EXPECT_TRUE(Has(out, "Camera 2: The client bytes of playback request 22 are refused: client byte 0 is 1")) << out;
    EXPECT_FALSE(Has(out, "Camera 1: The client bytes")) << out;

    EXPECT_EQ(stream.WaitForExit(60s), 0) << stream.Output();
    std::map<uint64_t, std::vector<StreamLine>> byRequest = LinesByRequest(stream.Output());
    const struct
    {
        uint64_t request;
        uint32_t camera;
        uint64_t first;
        uint32_t width;  // 64: the recorded frame; 512: the placeholder
    } expected[] = {{21, 1, 10, 64}, {22, 2, 5, 512}};
    for (const auto& e : expected)
    {
        SCOPED_TRACE("request " + std::to_string(e.request));
        const std::vector<StreamLine>& lines = byRequest[e.request];
        ASSERT_EQ(lines.size(), 3u) << stream.Output();
        for (uint64_t i = 0; i < 2; ++i)
        {
            EXPECT_EQ(lines[i].number, e.first + i);
            EXPECT_EQ(lines[i].format, 0x00000003u);
            EXPECT_EQ(lines[i].width, e.width);
            // ffmpeg reads the saved picture as a JPEG of that size.
            const fs::path saved = SavedFrame(e.camera, e.request, e.first + i);
            const mp4test::ToolRun run = mp4test::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-f", "jpeg_pipe", "-i",
                                                           saved.string(), "-f", "rawvideo", "-pix_fmt", "gray", "-"});
            ASSERT_EQ(run.exitCode, 0) << saved << ": " << run.err;
            ASSERT_EQ(run.out.size(), size_t(e.width) * (e.width == 64 ? 64 : 384));
            if (e.width == 64)
            {
                const RecordedFrame frame{e.first + i, ts1[e.first + i], (e.first + i) * 4096, 4096};
                const std::string recorded = RecordedScene(Scene()).RawFrame(1, frame);
                ASSERT_EQ(recorded.size(), run.out.size());
                double sum = 0;
                for (size_t p = 0; p < recorded.size(); ++p)
                    sum += std::abs(int(uint8_t(recorded[p])) - int(uint8_t(run.out[p])));
                EXPECT_LT(sum / double(recorded.size()), 4.0) << "frame " << frame.number;
            }
        }
        EXPECT_TRUE(lines[2].end);
        EXPECT_EQ(lines[2].bytes, 0u);
    }

    out = Acqctl({"playback-stop"}, &code);
    EXPECT_EQ(code, 0) << out;
}

// A request paced at the longest period a client can ask (65,535 ms) waits that long for its first
// frame: meanwhile the node answers its status, and a stop ends the wait at once (a person sees the
// stop answered within a second). The deadline lies far below the period, so the stop's answer shows
// a woken wait, not a timer that ran out.
TEST_F(PlaybackEndToEnd, StopDuringTheLongestPacingPeriodAnswersAtOnceAndStatusMeanwhile)
{
    int code = -1;
    std::string out = Acqctl({"playback-start", "recording", Id()}, &code);
    ASSERT_EQ(code, 0) << out;
    CTRL_PACKET__PLAYBACK_REQUEST entry{};
    entry.deviceNumber = 1;
    entry.requestId = 31;
    entry.parameters.scale = 1;
    entry.parameters.clientBytes[0] = 2;  // 8-bit pictures
    entry.parameters.clientBytes[3] = 8;
    entry.end = UINT64_MAX;
    entry.flags = 0xFFFF0008u;  // the longest period; create the camera's stream
    out = Acqctl({"send", std::to_string(CTRL_REQUEST__PLAYBACK_GET_DATA), BodyHex({entry})}, &code);
    EXPECT_TRUE(code == 0 || code == 1) << out;
    EXPECT_TRUE(NodesReportWithAcqctl("PLAYBACK", kClusterWait, 1)) << "the node did not answer its status";

    const auto deadline = std::chrono::seconds(15 * kSlowdown);
    const auto stopping = std::chrono::steady_clock::now();
    out = Acqctl({"playback-stop"}, &code, static_cast<uint32_t>(std::chrono::milliseconds(deadline).count()));
    const auto stopped = std::chrono::steady_clock::now() - stopping;
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "node 1: IDLE")) << out;
    EXPECT_LT(stopped, deadline) << "the stop waited for the pacing timer";
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 1));
}

namespace
{

// No client reads the node's data stream: a played frame waits there for one (a client connects just
// before it asks for frames). The node logs each frame it hands to the data stream (debug option 4),
// so the test knows when one waits.
class PlaybackWithoutAClient : public PlaybackEndToEnd
{
protected:
    std::string LocalExtra() const override { return "Options = 4\n"; }

    // Playback of camera 1's whole recording, unpaced, as request `request`; returns once the node has
    // handed the first frame to the data stream.
    void PlayUntilAFrameWaits(uint64_t request)
    {
        int code = -1;
        std::string out = Acqctl({"playback-start", "recording", Id()}, &code);
        ASSERT_EQ(code, 0) << out;
        out = Acqctl(
            {"send", std::to_string(CTRL_REQUEST__PLAYBACK_GET_DATA), BodyHex({Entry(request, 0, UINT64_MAX, 0x8)})},
            &code);
        ASSERT_TRUE(code == 0 || code == 1) << out;
        ASSERT_TRUE(NodeLogShows(1, "Camera 1: FR = 0,")) << Tail(NodeLog(1), 30);
    }

    static CTRL_PACKET__PLAYBACK_REQUEST Entry(uint64_t request, uint64_t start, uint64_t end, uint32_t flags)
    {
        CTRL_PACKET__PLAYBACK_REQUEST entry{};
        entry.deviceNumber = 1;
        entry.requestId = request;
        entry.parameters.scale = 1;
        entry.parameters.clientBytes[0] = 2;  // 8-bit pictures
        entry.parameters.clientBytes[3] = 8;
        entry.start = start;
        entry.end = end;
        entry.flags = flags;
        return entry;
    }

    // A person sees a request answered within a second: acqctl's wait for the reply (scaled).
    static uint32_t ASecond() { return static_cast<uint32_t>(1000 * kSlowdown); }
};

}  // namespace

// A stop while a played frame waits for a client is answered within a second (not when the frame's
// wait runs out), and the node is IDLE.
TEST_F(PlaybackWithoutAClient, StopIsAnsweredWhileAFrameWaitsForAClient)
{
    PlayUntilAFrameWaits(41);
    int code = -1;
    const std::string out = Acqctl({"playback-stop"}, &code, ASecond());
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "node 1: IDLE")) << out;
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 1));
}

// A cancel ends the wait of the cancelled request's frames: the next request of the camera gets its
// frame processed within a second, not once the cancelled frames' wait has run out.
TEST_F(PlaybackWithoutAClient, CancelEndsTheWaitOfTheCancelledFrames)
{
    PlayUntilAFrameWaits(42);
    const std::vector<uint64_t> timestamps = RecordedTimestamps(1);
    ASSERT_EQ(timestamps.size(), kFrames);
    int code = -1;
    const std::string body = BodyHex({Entry(42, 0, 0, 0x4), Entry(43, timestamps[150], timestamps[151], 0x40)});
    std::string out = Acqctl({"send", std::to_string(CTRL_REQUEST__PLAYBACK_GET_DATA), body}, &code);
    ASSERT_TRUE(code == 0 || code == 1) << out;
    EXPECT_TRUE(NodeLogShows(1, "Camera 1: FR = 150,", std::chrono::milliseconds(ASecond()))) << Tail(NodeLog(1), 30);
    out = Acqctl({"playback-stop"}, &code, ASecond());
    EXPECT_EQ(code, 0) << out;
}

// The node's end (SIGTERM) while a played frame waits for a client comes within a second.
TEST_F(PlaybackWithoutAClient, NodeEndsWhileAFrameWaitsForAClient)
{
    PlayUntilAFrameWaits(44);
    m_NodeProcess->Signal(SIGTERM);
    EXPECT_EQ(m_NodeProcess->WaitForExit(std::chrono::milliseconds(ASecond())), 10) << Tail(NodeLog(1), 30);
}

// A request for a camera this node does not hold ends at once, before the client's data-stream
// connection is taken: its end packet waits for the client as frames do, and the client that comes
// after it learns that the request ended.
TEST_F(PlaybackWithoutAClient, EndOfARequestReachesAClientThatComesAfterIt)
{
    int code = -1;
    std::string out = Acqctl({"playback-start", "recording", Id()}, &code);
    ASSERT_EQ(code, 0) << out;
    CTRL_PACKET__PLAYBACK_REQUEST entry = Entry(45, 0, UINT64_MAX, 0x8);
    entry.deviceNumber = kCameras + 7;
    out = Acqctl({"send", std::to_string(CTRL_REQUEST__PLAYBACK_GET_DATA), BodyHex({entry})}, &code);
    ASSERT_TRUE(code == 0 || code == 1) << out;
    ASSERT_TRUE(NodeLogShows(1, "Camera " + std::to_string(kCameras + 7) + ": FR = Empty")) << Tail(NodeLog(1), 30);
    ClusterProcess& stream =
        StartAcqctlStream({"1", "1", std::to_string(static_cast<int>(10 * kSlowdown)), m_Frames.string()});
    EXPECT_EQ(stream.WaitForExit(std::chrono::milliseconds(static_cast<int>(20000 * kSlowdown))), 0) << stream.Output();
    const std::vector<StreamLine> lines = LinesByRequest(stream.Output())[45];
    ASSERT_EQ(lines.size(), 1u) << stream.Output();
    EXPECT_TRUE(lines[0].end);
    EXPECT_EQ(lines[0].device, kCameras + 7);
    out = Acqctl({"playback-stop"}, &code, ASecond());
    EXPECT_EQ(code, 0) << out;
}
