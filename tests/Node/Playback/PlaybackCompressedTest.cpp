// Playback of H.264 and H.265 recordings (groups of 10 pictures with B-frames, stored in decoding
// order with the camera's reorder records and the MP4 container around them): frames leave in
// frame-number order, each picture equal to ffmpeg's decoding of the recorded MP4 file.
#include <filesystem>
#include <functional>

#include "EncodedStreamSupport.h"
#include "PlaybackTestSupport.h"

namespace {

using namespace playbacktest;
using namespace mp4test;

constexpr uint32_t kCodedWidth = 128;
constexpr uint32_t kCodedHeight = 96;
constexpr int kFrames = 30;
constexpr uint64_t kFrameTicks = 40;  // milliseconds at 25 frames per second
constexpr uint32_t kPictureBytes = kCodedWidth * kCodedHeight * 3 / 2;

const EncoderSettings kEncoders[] = {
    {"h264", false,
     {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "2", "-g", "10", "-keyint_min", "10", "-sc_threshold", "0"}},
    {"h265", true,
     {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params",
      "log-level=error:keyint=10:min-keyint=10:scenecut=0:bframes=3:open-gop=0"}},
};

class CompressedPlayback : public PlaybackFixture, public ::testing::WithParamInterface<EncoderSettings>
{
protected:
    void SetUp() override
    {
        PlaybackFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(ToolAvailable("ffmpeg") && ToolAvailable("ffprobe"))
            << "ffmpeg and ffprobe judge these recordings; scripts/deps.sh installs them";
        std::string error;
        ASSERT_TRUE(EncodeStream(GetParam(), kFrames, "128x96", m_Tools.path(), &m_Stream, &error)) << error;
        ASSERT_EQ(m_Stream.packets.size(), size_t(kFrames));
        bool reordered = false;
        for (size_t k = 1; k < m_Stream.pts.size(); ++k)
            reordered = reordered || m_Stream.pts[k] < m_Stream.pts[k - 1];
        ASSERT_TRUE(reordered) << "the encoder wrote no B-frames";
    }

    // Camera 1 as the camera records the stream; `edit` may change the stored records first.
    void WriteRecording(const std::function<void(std::vector<DATA_TS>&)>& edit = {})
    {
        const uint8_t type = m_Stream.hevc ? COMPRESSION_TYPE_H265 : COMPRESSION_TYPE_H264;
        MediaContainer_MP4 container(1, Format(type));
        StorageWrite writer;
        writer.Init(&m_Media, &m_Recording, &m_Scene, CAPTURE_DEVICE_TYPE__CAMERA, 0, "");
        ASSERT_TRUE(writer.CreateFiles(container.GetHeaderSize(), sizeof(IMAGE_FORMAT), true)) << LastErrorText();
        CameraMetadata metadata{};
        metadata.header.TicksPerSecond = 1000;
        metadata.header.TailLength = sizeof(IMAGE_FORMAT);
        metadata.tail = RecordedFormat(PIXEL_FORMAT_YUV420P, 8, 12, type, 10, kCodedWidth, kCodedHeight, 25.0f);
        ASSERT_TRUE(writer.WriteInitialMetadata(&metadata.header, sizeof(metadata))) << LastErrorText();

        uint64_t payload = 0;
        uint32_t largest = 0;
        for (const Bytes& packet : m_Stream.packets)
        {
            ASSERT_TRUE(writer.WriteCaptureDevice_Data(packet.data(), uint32_t(packet.size()))) << LastErrorText();
            payload += packet.size();
            largest = std::max<uint32_t>(largest, uint32_t(packet.size()));
        }
        // Batches of two groups of pictures, as the camera's record buffer holds whole groups.
        std::vector<DATA_TS> records = CameraRecordsOf(m_Stream, 20, kFirstTs);
        MEDIA_CONTAINER_INPUT input = Input(type, 10, uint32_t(records.size()), payload, 25.0f, 1000);
        input.Width = kCodedWidth;
        input.Height = kCodedHeight;
        SetCodecInfo(&input, m_Stream.sets);
        input.TSRecords = MallocRecords(records);
        ASSERT_TRUE(container.Generate(&input));
        if (edit)
            edit(records);
        ASSERT_TRUE(writer.IncreaseReservedSpace_TS(records.size() * sizeof(DATA_TS)));
        ASSERT_TRUE(writer.WriteCaptureDevice_TS(records.data(), uint32_t(records.size() * sizeof(DATA_TS))));
        writer.CloseTSFile();
        ASSERT_TRUE(writer.CloseDataFile(container.GetHeader(), container.GetHeaderBytes(), container.GetTrailer(),
                                         container.GetTrailerBytes()));
        metadata.header.FrameSize = largest;
        metadata.header.Frames = records.size();
        metadata.header.FirstTimestamp = records.front().Timestamp;
        metadata.header.LastTimestamp = records.back().Timestamp;
        metadata.header.Flags = DEVICE_METADATA_FLAG_COMPRESSED;
        metadata.header.DataStart = container.GetHeaderSize();
        container.GetContainerSpecificInfo(metadata.header.ContainerInfo);
        ASSERT_TRUE(writer.CloseMetadataFiles(&metadata.header, sizeof(metadata))) << LastErrorText();
    }

    // ffmpeg's pictures of the recorded data file, in display order.
    std::vector<Bytes> ReferencePictures()
    {
        std::filesystem::path data;
        for (const auto& entry : std::filesystem::directory_iterator(ScenePath(0, m_Media, m_Recording, m_Scene)))
            if (entry.path().filename().string().find(".data.") != std::string::npos)
                data = entry.path();
        const ToolRun run = RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", data.string(), "-fps_mode", "passthrough",
                                     "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
        EXPECT_EQ(run.exitCode, 0) << data << ": " << run.err;
        std::vector<Bytes> pictures;
        for (size_t at = 0; at + kPictureBytes <= run.out.size(); at += kPictureBytes)
            pictures.emplace_back(run.out.begin() + long(at), run.out.begin() + long(at + kPictureBytes));
        EXPECT_EQ(pictures.size(), size_t(kFrames));
        return pictures;
    }

    // The frames of request `id`: in frame-number order, each with its recorded timestamp and
    // ffmpeg's picture.
    void ExpectFrames(const std::vector<Packet>& packets, uint64_t id, const std::vector<uint64_t>& numbers,
                      const std::vector<Bytes>& reference)
    {
        EXPECT_EQ(FrameNumbers(packets, id), numbers) << "request " << id;
        for (const Packet& p : packets)
        {
            if (p.header.streamId != id || IsEnd(p))
                continue;
            const uint64_t n = p.header.frameNumber;
            ASSERT_LT(n, reference.size());
            EXPECT_EQ(p.header.timestamp, kFirstTs + n * kFrameTicks) << n;
            EXPECT_EQ(p.header.width, kCodedWidth);
            EXPECT_EQ(p.header.height, kCodedHeight);
            EXPECT_TRUE(p.data == reference[n]) << "picture of frame " << n << " differs from ffmpeg's";
        }
    }

    static uint64_t Ts(uint64_t frame) { return kFirstTs + frame * kFrameTicks; }

    acqtest::TempDir m_Tools{"acq-playback-codec"};
    EncodedStream m_Stream;
};

TEST_P(CompressedPlayback, WholeSteppedAndSingleFramesEqualFfmpegsPictures)
{
    WriteRecording();
    const std::vector<Bytes> reference = ReferencePictures();
    ASSERT_FALSE(HasFailure());
    Start();

    std::vector<uint64_t> all, everyThird;
    for (uint64_t n = 0; n < kFrames; ++n)
        all.push_back(n);
    for (uint64_t n = 0; n < kFrames; n += 3)
        everyThird.push_back(n);
    Request(1, 1, 0, kAll, 0, 0);
    Request(1, 2, 0, kAll, 3 * kFrameTicks, 0);
    // Single frames inside groups, out of order: each group is decoded from its key frame.
    Request(1, 3, Ts(13), Ts(14), 0, PLAYBACK_FLAG_SINGLE_FRAME);
    Request(1, 4, Ts(7), Ts(8), 0, PLAYBACK_FLAG_SINGLE_FRAME);
    Request(1, 5, Ts(19), Ts(20), 0, PLAYBACK_FLAG_SINGLE_FRAME);
    Request(1, 6, Ts(12), kAll, 0, PLAYBACK_FLAG_SINGLE_FRAME);
    const std::vector<Packet> packets = WaitForEnds(6);

    ExpectFrames(packets, 1, all, reference);
    ExpectFrames(packets, 2, everyThird, reference);
    ExpectFrames(packets, 3, {13}, reference);
    ExpectFrames(packets, 4, {7}, reference);
    ExpectFrames(packets, 5, {19}, reference);
    ExpectFrames(packets, 6, {12}, reference);
}

// A decoding order read from disk that leaves its group or visits a frame twice ends the request
// with its end packet; the frames of the groups before it stand.
TEST_P(CompressedPlayback, InvalidDecodingOrderEndsTheRequest)
{
    struct Case
    {
        const char* what;
        int8_t distance;
    } cases[] = {{"past the group", 100}, {"before the group", -100}, {"onto itself", 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(CreateRecording(600 + uint32_t(&c - cases))) << LastErrorText();
        // Record 10 is the key frame of the second group, the first of its decoding order.
        WriteRecording([&](std::vector<DATA_TS>& records) { records[10].ReorderDistance = c.distance; });
        g_Packets.clear();
        Start();
        Request(1, 9, 0, kAll, 0, 0);
        const std::vector<Packet> packets = WaitForEnds(1);
        std::vector<uint64_t> firstGroup;
        for (uint64_t n = 0; n < 10; ++n)
            firstGroup.push_back(n);
        EXPECT_EQ(FrameNumbers(packets, 9), firstGroup);
        EXPECT_NE(NewLog().find("Camera 1: Invalid decoding order"), std::string::npos);
        g_Playback.Stop();
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CompressedPlayback, ::testing::ValuesIn(kEncoders),
                         [](const ::testing::TestParamInfo<EncoderSettings>& info) { return std::string(info.param.name); });

}  // namespace
