// Playback end to end of recordings that AcqNode made: AcqHub and AcqNode in a private network
// namespace with two emulated cameras (320 x 256 Mono8 at 10 frames per second, groups of 10 pictures) and the camera stream plugin, driven by the
// real acqctl. The cameras record 2 s through acqctl recording-start, raw or compressed (JPEG, H.264,
// H.265 in MP4 files); acqctl plays the recording back while acqctl stream saves the frames. Frames
// carry the numbers and timestamps of the timestamp records; raw frames equal the data file's, decoded
// pictures ffmpeg's decoding of the MP4 file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Container/FfmpegTools.h"
#include "PlaybackEndToEndSupport.h"
#include "RecordedScene.h"

namespace
{

using namespace playbacke2e;

constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 256;

// How the cameras record, and how their played pictures are judged.
struct RecordingCase
{
    const char* name;
    std::vector<std::string> options;  // acqctl recording-format / recording-start options
    const char* pixelFormat;           // ffmpeg's pixel format of the played pictures; "" for raw frames
    uint32_t pictureBytes;
    double meanDifference;  // bound of the mean absolute difference to ffmpeg's picture
};

void PrintTo(const RecordingCase& recording, std::ostream* out)
{
    *out << recording.name;
}

const RecordingCase kRecordings[] = {
    {"Raw", {}, "", kWidth* kHeight, 0.0},
    // Grey JPEG pictures played as RGBA; libjpeg-turbo and ffmpeg's decoder may round differently.
    {"Jpeg", {"--compression", "jpeg", "--level", "medium", "--container", "mp4"}, "rgba", kWidth* kHeight * 4, 1.0},
    // The encoders write video-range pictures: the decoded planes as they are.
    {"H264",
     {"--compression", "h264", "--level", "medium", "--container", "mp4"},
     "yuv420p",
     kWidth* kHeight * 3 / 2,
     0.0},
    {"H265",
     {"--compression", "h265", "--level", "medium", "--container", "mp4"},
     "yuv420p",
     kWidth* kHeight * 3 / 2,
     0.0},
};

// The requests played: a paced range of camera 1 across groups of pictures, a single frame of
// camera 2 inside a group, then a paced stepped range of camera 2. A display stream has four output
// buffers and drops a frame when the client holds them all: the pace (100 ms, the recorded rate)
// lets acqctl stream keep up.
constexpr uint64_t kRangeRequest = 7, kSingleRequest = 8, kSteppedRequest = 9;
constexpr uint64_t kRangeFirst = 5, kRangeEnd = 15, kSingleFrame = 13, kSteppedFirst = 1, kSteppedEnd = 18, kStep = 3;

class PlaybackRecordedEndToEnd : public PlaybackEndToEndBase, public ::testing::WithParamInterface<RecordingCase>
{
protected:
    void SetUp() override
    {
        if (!SetUpPlayback())
            return;
        if (GetParam().pixelFormat[0])
        {
            ASSERT_TRUE(mp4test::ToolAvailable("ffmpeg")) << "ffmpeg judges the pictures; scripts/deps.sh installs it";
        }
        m_Disk = OneNodeRecordingCluster(2, "", "CameraStreamPluginName = \"stream_ref\"\n",
                                         std::to_string(kWidth) + ", " + std::to_string(kHeight) + ", 8, Mono");
        StartManager();
        StartNode(1);
        ASSERT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 1)) << "the cluster did not become IDLE";
        ASSERT_TRUE(PowerOnWithAcqctl({2}));
        ASSERT_TRUE(EmulatorOverlaysOnWithAcqctl());
    }

    // Records in the case's format until each camera has more frames than the stepped range reaches: the
    // scene as the node wrote it.
    RecordedScene Record()
    {
        const std::vector<std::string>& options = GetParam().options;
        if (!options.empty())
        {
            std::vector<std::string> arguments{"recording-format"};
            arguments.insert(arguments.end(), options.begin(), options.end());
            int code = -1;
            const std::string out = Acqctl(arguments, &code);
            EXPECT_EQ(code, 0) << out;
        }
        std::string failure;
        const std::string ids = RecordWithAcqctl(CamerasOn(m_Disk, 2), kSteppedEnd + 2, options, 1, &failure);
        EXPECT_FALSE(ids.empty()) << failure;
        m_Ids = ids;
        return RecordedScene(m_Disk / ids);
    }

    // ffmpeg's pictures of the camera's MP4 file, in display order.
    std::vector<std::string> ReferencePictures(const RecordedScene& scene, uint32_t camera) const
    {
        const mp4test::ToolRun run =
            mp4test::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", scene.DataFile(camera).string(), "-fps_mode",
                              "passthrough", "-sws_flags", "accurate_rnd+full_chroma_int+full_chroma_inp", "-f",
                              "rawvideo", "-pix_fmt", GetParam().pixelFormat, "-"});
        EXPECT_EQ(run.exitCode, 0) << scene.DataFile(camera) << ": " << run.err;
        std::vector<std::string> pictures;
        const size_t size = GetParam().pictureBytes;
        for (size_t at = 0; at + size <= run.out.size(); at += size)
            pictures.push_back(run.out.substr(at, size));
        return pictures;
    }

    // The picture or raw frame that frame `frame` of the camera must arrive with.
    std::string ExpectedPicture(const RecordedScene& scene, uint32_t camera, const RecordedFrame& frame)
    {
        if (!GetParam().pixelFormat[0])
            return scene.RawFrame(camera, frame);
        std::vector<std::string>& pictures = m_References[camera];
        if (pictures.empty())
            pictures = ReferencePictures(scene, camera);
        return frame.number < pictures.size() ? pictures[frame.number] : std::string();
    }

    fs::path m_Disk;
    std::string m_Ids;
    std::map<uint32_t, std::vector<std::string>> m_References;
};

// Mean absolute difference of two pictures of one size.
double MeanDifference(const std::string& a, const std::string& b)
{
    if (a.size() != b.size() || a.empty())
        return 1e9;
    uint64_t sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += uint64_t(std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i]))));
    return double(sum) / double(a.size());
}

TEST_P(PlaybackRecordedEndToEnd, FramesCarryTheRecordedNumbersTimestampsAndPictures)
{
    const RecordedScene scene = Record();
    ASSERT_FALSE(m_Ids.empty());
    const std::vector<RecordedFrame> frames1 = scene.Frames(1);
    const std::vector<RecordedFrame> frames2 = scene.Frames(2);
    ASSERT_GT(frames1.size(), kSteppedEnd);
    ASSERT_GT(frames2.size(), kSteppedEnd);
    for (const std::vector<RecordedFrame>* frames : {&frames1, &frames2})
        for (size_t i = 0; i < frames->size(); ++i)
            ASSERT_EQ((*frames)[i].number, i) << "the recorded frames are numbered from 0 without gaps";

    std::vector<PlayedRequest> expected = {
        {kRangeRequest, 1, {frames1.begin() + kRangeFirst, frames1.begin() + kRangeEnd}},
        {kSingleRequest, 2, {frames2[kSingleFrame]}},
        {kSteppedRequest, 2, {}},
    };
    // The frames of a stepped range: each the first at least one step after the one before.
    const uint64_t stepTicks = kStep * (frames2[1].timestamp - frames2[0].timestamp);
    for (uint64_t n = kSteppedFirst; n < kSteppedEnd; ++n)
        if (expected[2].frames.empty() || frames2[n].timestamp >= expected[2].frames.back().timestamp + stepTicks)
            expected[2].frames.push_back(frames2[n]);
    size_t packets = 0;
    for (const PlayedRequest& r : expected)
        packets += r.frames.size() + 1;

    ClusterProcess& stream = StartStream(packets);
    int code = -1;
    std::string out = Acqctl({"playback-start", "recording", m_Ids}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "node 1: PLAYBACK")) << out;

    const auto ts = [](const std::vector<RecordedFrame>& frames, uint64_t n) {
        return std::to_string(frames[n].timestamp);
    };
    out = Acqctl({"playback",
                  "1," + ts(frames1, kRangeFirst) + "," + ts(frames1, kRangeEnd) + ",0,create,100," +
                      std::to_string(kRangeRequest),
                  "2," + ts(frames2, kSingleFrame) + ",-,0,create+single,0," + std::to_string(kSingleRequest),
                  "2," + ts(frames2, kSteppedFirst) + "," + ts(frames2, kSteppedEnd) + "," + std::to_string(stepTicks) +
                      ",0,100," + std::to_string(kSteppedRequest)},
                 &code);
    EXPECT_EQ(code, 0) << out;

    EXPECT_EQ(stream.WaitForExit(60s), 0) << stream.Output();
    const uint32_t bytes = GetParam().pictureBytes;
    ExpectPlayed(
        stream.Output(), expected, bytes,
        [&](const PlayedRequest& r, const RecordedFrame& frame, const StreamLine& line, const std::string& saved) {
            EXPECT_EQ(line.width, kWidth);
            EXPECT_EQ(line.height, kHeight);
            const std::string reference = ExpectedPicture(scene, r.camera, frame);
            ASSERT_EQ(reference.size(), bytes) << "frame " << frame.number;
            if (GetParam().meanDifference == 0.0)
                EXPECT_TRUE(saved == reference) << "frame " << frame.number << " differs";
            else
                EXPECT_LT(MeanDifference(saved, reference), GetParam().meanDifference) << "frame " << frame.number;
        });
    // The emulator's frames differ from each other: a wrong frame would show.
    EXPECT_TRUE(ExpectedPicture(scene, 1, frames1[kRangeFirst]) != ExpectedPicture(scene, 1, frames1[kRangeFirst + 1]));

    out = Acqctl({"playback-stop"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "node 1: IDLE")) << out;
}

INSTANTIATE_TEST_SUITE_P(Formats, PlaybackRecordedEndToEnd, ::testing::ValuesIn(kRecordings),
                         [](const ::testing::TestParamInfo<RecordingCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
