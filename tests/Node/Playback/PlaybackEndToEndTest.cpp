// Playback end to end: AcqHub and AcqNode in a private network namespace with the camera stream
// plugin, driven by the real acqctl (playback-start, playback, playback-stop) while acqctl stream
// reads the node's data stream and saves the frames. The recording of two cameras (2 s of 64 x 64
// Mono8 at 100 frames per second) is written beforehand by this process through the node's own
// writer, as recording devices write it.
#include <gtest/gtest.h>

#include "PlaybackEndToEndSupport.h"
#include "RecordedScene.h"
#include "Storage/StorageTestSupport.h"

namespace {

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
        m_Disk = OneNodeRecordingCluster(kCameras, "", "CameraStreamPluginName = \"stream_ref\"\n", "64, 64, 8, Mono");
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
        StartNode(1);
        ASSERT_TRUE(ManagerLogShows("Cluster state: IDLE [ IDLE ]", kClusterWait)) << "the cluster did not become IDLE";
    }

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

    // Ten frames of camera 1 paced at 20 ms, frame 100 of camera 2, and the two end packets.
    ClusterProcess& stream = StartStream(13);
    int code = -1;
    std::string out = Acqctl({"playback-start", "recording", Id()}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "node 1: PLAYBACK")) << out;

    const std::string range = "1," + std::to_string(ts1[50]) + "," + std::to_string(ts1[60]) + ",0,create,20,7";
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
