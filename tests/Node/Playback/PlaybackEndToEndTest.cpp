// Playback end to end: AcqHub and AcqNode in a private network namespace with the camera stream
// plugin, driven by the real acqctl (playback-start, playback, playback-stop) while acqctl stream
// reads the node's data stream and saves the frames. The recording of two cameras (2 s of 64 x 64
// Mono8 at 100 frames per second) is written beforehand by this process through the node's own
// writer, as recording devices write it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>

#include "ClusterFixture.h"
#include "Storage/StorageTestSupport.h"

namespace {

using namespace e2e;
using storagetest::DeviceDriver;
using storagetest::GuidText;
using storagetest::MakeGuid;

constexpr uint32_t kCameras = 2;
constexpr uint32_t kFrames = 200;

// One line of acqctl stream.
struct StreamLine
{
    uint32_t type = 0, device = 0;
    uint64_t request = 0, number = 0, timestamp = 0;
    uint32_t bytes = 0;
    bool end = false;
};

std::vector<StreamLine> ParseStream(const std::string& output)
{
    std::vector<StreamLine> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
    {
        StreamLine parsed;
        unsigned long long request = 0, number = 0, timestamp = 0;
        if (std::sscanf(line.c_str(), "frame type %u device %u stream %llu number %llu timestamp %llu %*s format %*s %u",
                        &parsed.type, &parsed.device, &request, &number, &timestamp, &parsed.bytes) != 6)
            continue;
        parsed.request = request;
        parsed.number = number;
        parsed.timestamp = timestamp;
        parsed.end = line.find("(end of request)") != std::string::npos;
        lines.push_back(parsed);
    }
    return lines;
}

class PlaybackEndToEnd : public ClusterTest
{
protected:
    void SetUp() override
    {
        SetUpClusterWithAcqctl();
        if (IsSkipped() || HasFatalFailure())
            return;
        // libx265 (the stream plugin's benchmark opens its encoder) leaks a few blocks of every encoder,
        // and the node unloads it before it ends, so LeakSanitizer cannot name it in a suppression:
        // leak checks of the programs are off here; the in-process playback tests keep them.
        const char* options = std::getenv("ASAN_OPTIONS");
        m_NoLeakCheck = std::make_unique<acqtest::ScopedEnv>(
            "ASAN_OPTIONS", (options && options[0] ? std::string(options) + ":" : "") + "detect_leaks=0");
        m_Frames = NewDirectory("frames");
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
        const std::vector<uint8_t> bytes = storagetest::ReadBytes(Scene() / ("camera.ts." + std::to_string(camera)));
        std::vector<uint64_t> timestamps;
        for (size_t at = 0; at + sizeof(DATA_TS) <= bytes.size(); at += sizeof(DATA_TS))
        {
            DATA_TS record;
            std::memcpy(&record, bytes.data() + at, sizeof(record));
            EXPECT_EQ(record.GetFrames(), 1u) << "one frame per buffer";
            timestamps.push_back(record.Timestamp);
        }
        return timestamps;
    }

    // Frame `frame` of a camera's data file (raw frames of 4,096 bytes one after the other).
    std::vector<uint8_t> RecordedFrame(uint32_t camera, uint64_t frame) const
    {
        const std::vector<uint8_t> bytes = storagetest::ReadBytes(Scene() / ("camera.data." + std::to_string(camera)));
        const size_t size = 4096;
        if ((frame + 1) * size > bytes.size())
            return {};
        return std::vector<uint8_t>(bytes.begin() + long(frame * size), bytes.begin() + long((frame + 1) * size));
    }

    std::unique_ptr<acqtest::ScopedEnv> m_NoLeakCheck;
    fs::path m_Disk;
    fs::path m_Frames;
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
    ClusterProcess& stream = Start("acqctl", {"stream", "1", "13", "60", m_Frames.string()});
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
    std::map<uint64_t, std::vector<StreamLine>> byRequest;
    for (const StreamLine& line : ParseStream(stream.Output()))
        byRequest[line.request].push_back(line);

    struct Expected
    {
        uint64_t request;
        uint32_t camera;
        std::vector<uint64_t> frames;
        const std::vector<uint64_t>* timestamps;
    } expected[] = {
        {7, 1, {50, 51, 52, 53, 54, 55, 56, 57, 58, 59}, &ts1},
        {8, 2, {100}, &ts2},
    };
    for (const Expected& e : expected)
    {
        SCOPED_TRACE("request " + std::to_string(e.request));
        const std::vector<StreamLine>& lines = byRequest[e.request];
        ASSERT_EQ(lines.size(), e.frames.size() + 1) << stream.Output();
        for (size_t i = 0; i < e.frames.size(); ++i)
        {
            const StreamLine& line = lines[i];
            EXPECT_FALSE(line.end);
            EXPECT_EQ(line.type, 0u);
            EXPECT_EQ(line.device, e.camera);
            EXPECT_EQ(line.number, e.frames[i]);
            EXPECT_EQ(line.timestamp, (*e.timestamps)[e.frames[i]]);
            EXPECT_EQ(line.bytes, 4096u);
            const fs::path saved = m_Frames / ("0-" + std::to_string(e.camera) + "-" + std::to_string(e.request) + "-" +
                                               std::to_string(e.frames[i]) + ".bin");
            EXPECT_TRUE(storagetest::ReadBytes(saved) == RecordedFrame(e.camera, e.frames[i])) << saved;
        }
        EXPECT_TRUE(lines.back().end);
        EXPECT_EQ(lines.back().device, e.camera);
        EXPECT_EQ(lines.back().bytes, 0u);
    }

    out = Acqctl({"playback-stop"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "node 1: IDLE")) << out;
}
