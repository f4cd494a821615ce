// MP4 files written the way the node writes them (header space reserved, frames, trailer at the
// end, header over the reserved space), judged by ffmpeg and ffprobe: frame order of streams with
// B-frames, 64-bit offsets, and the codec configuration against ffmpeg's own muxing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "EncodedStreamSupport.h"
#include "FfmpegTools.h"
#include "Mp4TestSupport.h"

using namespace mp4test;

namespace
{

constexpr uint32_t kDevice = 3;

class MediaContainerFfmpeg : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ToolAvailable("ffmpeg") && ToolAvailable("ffprobe"))
            << "ffmpeg and ffprobe judge these files; scripts/deps.sh installs them";
    }

    std::string PathOf(const std::string& name) const { return (m_dir.path() / name).string(); }

    // Runs ffmpeg (errors only on standard error); a failure fails the test.
    ToolRun Ffmpeg(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"});
        ToolRun run = RunTool(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run;
    }

    ToolRun Ffprobe(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"ffprobe", "-v", "error"});
        ToolRun run = RunTool(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run;
    }

    acqtest::TempDir m_dir{"acq-mp4"};
};

// Writes a data file as the recording side does: the frames behind the reserved header space, the
// trailer at the end, the header at offset 0. Frames given as (bytes, or a hole of that many).
struct Sample
{
    const Bytes* bytes;  // null: a hole of holeSize zero bytes
    uint64_t holeSize;
};

bool WriteContainerFile(const std::string& path, const MediaContainer& container, const std::vector<Sample>& samples)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = lseek(fd, container.GetHeaderSize(), SEEK_SET) >= 0;
    for (const Sample& sample : samples)
    {
        if (!ok)
            break;
        if (sample.bytes)
            ok = write(fd, sample.bytes->data(), sample.bytes->size()) == ssize_t(sample.bytes->size());
        else
            ok = lseek(fd, off_t(sample.holeSize), SEEK_CUR) >= 0;
    }
    ok = ok && write(fd, container.GetTrailer(), container.GetTrailerBytes()) == ssize_t(container.GetTrailerBytes());
    ok = ok && pwrite(fd, container.GetHeader(), container.GetHeaderBytes(), 0) == ssize_t(container.GetHeaderBytes());
    return close(fd) == 0 && ok;
}

// One length-prefixed NAL unit after the other, exactly filling the packet.
bool IsLengthPrefixed(const Bytes& packet)
{
    size_t at = 0;
    while (at + 4 <= packet.size())
        at += 4 + ReadBE(packet.data() + at, 4);
    return at == packet.size() && !packet.empty();
}

}  // namespace

class MediaContainerEncoded : public MediaContainerFfmpeg
{
protected:
    EncodedStream Encode(const EncoderSettings& settings, int frames, const char* size)
    {
        EncodedStream stream;
        std::string error;
        EXPECT_TRUE(EncodeStream(settings, frames, size, m_dir.path(), &stream, &error)) << error;
        return stream;
    }

    // The camera's records of a stream, from 1,000,000 ticks on.
    static DATA_TS* CameraRecords(const EncodedStream& stream, size_t capacity)
    {
        return MallocRecords(CameraRecordsOf(stream, capacity, 1000000));
    }

    // Builds the container for the stream as the camera finishes a recording and writes the file. With
    // `dropped`, the camera dropped that many frames after the frame shown at `lastBeforeGap` ms: every
    // later frame was recorded that many intervals later. The camera's clock counts milliseconds at 25
    // frames per second, or (`slowNanoseconds`) nanoseconds at 5 frames per second.
    bool WriteMp4(const EncodedStream& stream, uint8_t keyFramePeriod, size_t capacity, const std::string& path,
                  uint32_t width, uint32_t height, uint64_t lastBeforeGap = 0, uint64_t dropped = 0,
                  bool slowNanoseconds = false)
    {
        const uint8_t type = stream.hevc ? COMPRESSION_TYPE_H265 : COMPRESSION_TYPE_H264;
        uint64_t payload = 0;
        for (const Bytes& packet : stream.packets)
            payload += packet.size();
        // Each millisecond of the source's 25 frames per second is 5,000,000 ns at 5 frames per second.
        const uint64_t ticksPerSourceMs = slowNanoseconds ? 5000000 : 1;
        MEDIA_CONTAINER_INPUT input = Input(type, keyFramePeriod, uint32_t(stream.packets.size()), payload,
                                            slowNanoseconds ? 5.0f : 25.0f, slowNanoseconds ? 1000000000 : 1000);
        input.Width = width;
        input.Height = height;
        SetCodecInfo(&input, stream.sets);
        input.TSRecords = CameraRecords(stream, capacity);
        for (uint32_t k = 0; k < input.FrameCount; ++k)
        {
            if (dropped && input.TSRecords[k].Timestamp > 1000000 + lastBeforeGap)
                input.TSRecords[k].Timestamp += 40 * dropped;
            input.TSRecords[k].Timestamp *= ticksPerSourceMs;
        }
        MediaContainer_MP4 container(kDevice, Format(type));
        const LogCapture log;
        if (!container.Generate(&input))
        {
            ADD_FAILURE() << "Generate failed: " << log.All();
            return false;
        }
        std::vector<Sample> samples;
        for (const Bytes& packet : stream.packets)
            samples.push_back({&packet, 0});
        return WriteContainerFile(path, container, samples);
    }
};

class ReorderedStream : public MediaContainerEncoded, public ::testing::WithParamInterface<EncoderSettings>
{};

// B-frames: the frames are stored in decoding order with the camera's records; the MP4 shows them in
// display order at the right times, frame for frame equal to ffmpeg's decoding of the source.
TEST_P(ReorderedStream, DecodesLikeTheSource)
{
    const EncoderSettings& encoder = GetParam();
    const EncodedStream stream = Encode(encoder, 50, "320x240");
    ASSERT_EQ(stream.packets.size(), 50u);
    bool reordered = false;
    for (size_t k = 0; k < stream.packets.size(); ++k)
    {
        ASSERT_TRUE(IsLengthPrefixed(stream.packets[k])) << k;
        ASSERT_EQ(stream.key[k], k % 10 == 0) << "closed groups of 10 frames, " << k;
        reordered = reordered || (k > 0 && stream.pts[k] < stream.pts[k - 1]);
    }
    ASSERT_TRUE(reordered) << "the encoder wrote no B-frames";

    // Batches of two groups of pictures, as the camera's record buffer holds whole groups.
    const std::string mp4 = PathOf(std::string(encoder.name) + ".mp4");
    ASSERT_TRUE(WriteMp4(stream, 10, 20, mp4, 320, 240));

    const ToolRun source = Ffmpeg({"-i", stream.annexB, "-fps_mode", "passthrough", "-f", "framemd5", "-"});
    const ToolRun written = Ffmpeg({"-i", mp4, "-fps_mode", "passthrough", "-f", "framemd5", "-"});
    const std::vector<std::string> expected = FrameHashes(source.out);
    EXPECT_EQ(expected.size(), 50u);
    EXPECT_EQ(FrameHashes(written.out), expected);
    EXPECT_EQ(Ffmpeg({"-i", mp4, "-f", "null", "-"}).err, "");

    // Display times: one frame every 40 ms from 0; packets in file order with their key frames.
    const ToolRun frames = Ffprobe({"-select_streams", "v:0", "-show_entries", "frame=pts", "-of", "compact=p=0", mp4});
    std::vector<std::string> pts;
    for (auto& frame : CompactRecords(frames.out))
        pts.push_back(frame["pts"]);
    std::vector<std::string> expectedPts;
    for (int i = 0; i < 50; ++i)
        expectedPts.push_back(std::to_string(40 * i));
    EXPECT_EQ(pts, expectedPts);
    const ToolRun packets =
        Ffprobe({"-select_streams", "v:0", "-show_entries", "packet=size,flags", "-of", "compact=p=0", mp4});
    const auto probed = CompactRecords(packets.out);
    ASSERT_EQ(probed.size(), 50u);
    for (size_t k = 0; k < probed.size(); ++k)
    {
        EXPECT_EQ(std::stoul(probed[k].at("size")), stream.packets[k].size()) << k;
        EXPECT_EQ(probed[k].at("flags").find('K') != std::string::npos, k % 10 == 0) << k;
    }

    // The camera dropped 7 frames after frame 22 (inside a group, among B-frames), as a recording's
    // own file holds it: the same pictures, frame 23 and every later one 280 ms later.
    const std::string gap = PathOf(std::string(encoder.name) + "-gap.mp4");
    ASSERT_TRUE(WriteMp4(stream, 10, 20, gap, 320, 240, 22 * 40, 7));
    EXPECT_EQ(FrameHashes(Ffmpeg({"-i", gap, "-fps_mode", "passthrough", "-f", "framemd5", "-"}).out), expected);
    EXPECT_EQ(Ffmpeg({"-i", gap, "-f", "null", "-"}).err, "");
    const ToolRun gapFrames =
        Ffprobe({"-select_streams", "v:0", "-show_entries", "frame=pts", "-of", "compact=p=0", gap});
    std::vector<std::string> gapPts;
    for (auto& frame : CompactRecords(gapFrames.out))
        gapPts.push_back(frame["pts"]);
    for (int i = 23; i < 50; ++i)
        expectedPts[size_t(i)] = std::to_string(40 * (i + 7));
    EXPECT_EQ(gapPts, expectedPts);

    // A camera counting nanoseconds (as GenTL cameras do) at 5 frames per second: frames shown up to
    // 0.6 s after they are decoded, beyond the composition offsets that FFmpeg takes (2^28 ticks). The
    // file still shows every frame as the source does, one every 200 ms.
    const std::string slow = PathOf(std::string(encoder.name) + "-ns.mp4");
    ASSERT_TRUE(WriteMp4(stream, 10, 20, slow, 320, 240, 0, 0, true));
    EXPECT_EQ(FrameHashes(Ffmpeg({"-i", slow, "-fps_mode", "passthrough", "-f", "framemd5", "-"}).out), expected);
    EXPECT_EQ(Ffmpeg({"-i", slow, "-f", "null", "-"}).err, "");
    const ToolRun slowFrames =
        Ffprobe({"-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of", "compact=p=0", slow});
    std::vector<double> slowTimes;
    for (auto& frame : CompactRecords(slowFrames.out))
        slowTimes.push_back(std::stod(frame["pts_time"]));
    ASSERT_EQ(slowTimes.size(), 50u);
    for (size_t i = 0; i < slowTimes.size(); ++i)
        EXPECT_NEAR(slowTimes[i], 0.2 * double(i), 1e-6) << i;
}

INSTANTIATE_TEST_SUITE_P(
    MediaContainerFfmpeg, ReorderedStream,
    ::testing::Values(EncoderSettings{"h264_bframes",
                                      false,
                                      {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "2", "-g", "10", "-keyint_min",
                                       "10", "-sc_threshold", "0"}},
                      EncoderSettings{"h265_bframes",
                                      true,
                                      {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params",
                                       "log-level=error:keyint=10:min-keyint=10:scenecut=0:bframes=3:open-gop=0"}}),
    [](const ::testing::TestParamInfo<EncoderSettings>& info) { return std::string(info.param.name); });

class CodecConfiguration : public MediaContainerEncoded, public ::testing::WithParamInterface<EncoderSettings>
{};

// Profile, compatibility, constraint, level, chroma and bit-depth bytes of the codec configuration
// equal those ffmpeg writes when it muxes the same Annex B stream itself.
TEST_P(CodecConfiguration, MatchesFfmpegMuxing)
{
    const EncoderSettings& encoder = GetParam();
    std::vector<std::string> options = encoder.options;
    options.insert(options.end(), {"-g", "5"});
    const EncodedStream stream = Encode({encoder.name, encoder.hevc, options}, 10, "176x144");
    ASSERT_EQ(stream.packets.size(), 10u);
    const std::string ours = PathOf(std::string(encoder.name) + ".mp4");
    ASSERT_TRUE(WriteMp4(stream, 5, 65540, ours, 176, 144));
    const std::string theirs = PathOf(std::string(encoder.name) + "_ffmpeg.mp4");
    Ffmpeg({"-i", stream.annexB, "-c", "copy", theirs});

    const Bytes ourFile = ReadBytes(ours);
    const Bytes theirFile = ReadBytes(theirs);
    const Box ourTree = ParseTree(ourFile.data(), ourFile.size());
    const Box theirTree = ParseTree(theirFile.data(), theirFile.size());
    const std::string path =
        encoder.hevc ? "moov/trak/mdia/minf/stbl/stsd/hev1/hvcC" : "moov/trak/mdia/minf/stbl/stsd/avc1/avcC";
    const Box* ourBox = ourTree.Find(path);
    const Box* theirBox = theirTree.Find(path);
    ASSERT_NE(ourBox, nullptr);
    ASSERT_NE(theirBox, nullptr) << "ffmpeg wrote no " << path;
    // avcC: profile, compatibility, level. hvcC: profile space/tier/idc, compatibility flags,
    // constraint flags, level, then chroma format and both bit depths.
    const std::vector<size_t> compared =
        encoder.hevc ? std::vector<size_t>{9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 24, 25, 26}
                     : std::vector<size_t>{9, 10, 11};
    for (size_t at : compared)
        EXPECT_EQ(int(ourBox->bytes.at(at)), int(theirBox->bytes.at(at))) << "byte " << at;

    // ffprobe reads both alike, and ours decodes without a complaint.
    const std::vector<std::string> show = {"-select_streams",
                                           "v:0",
                                           "-show_entries",
                                           "stream=codec_name,profile,level,pix_fmt,width,height,nb_frames",
                                           "-of",
                                           "compact=p=0"};
    std::vector<std::string> probeOurs = show, probeTheirs = show;
    probeOurs.push_back(ours);
    probeTheirs.push_back(theirs);
    EXPECT_EQ(Ffprobe(probeOurs).out, Ffprobe(probeTheirs).out);
    EXPECT_EQ(Ffmpeg({"-i", ours, "-f", "null", "-"}).err, "");
}

INSTANTIATE_TEST_SUITE_P(
    MediaContainerFfmpeg, CodecConfiguration,
    ::testing::Values(
        EncoderSettings{"h264_baseline", false, {"-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p"}},
        EncoderSettings{"h264_main", false, {"-c:v", "libx264", "-profile:v", "main", "-pix_fmt", "yuv420p"}},
        EncoderSettings{"h264_high", false, {"-c:v", "libx264", "-profile:v", "high", "-pix_fmt", "yuv420p"}},
        EncoderSettings{"h264_high10", false, {"-c:v", "libx264", "-profile:v", "high10", "-pix_fmt", "yuv420p10le"}},
        EncoderSettings{"h264_high422", false, {"-c:v", "libx264", "-profile:v", "high422", "-pix_fmt", "yuv422p10le"}},
        EncoderSettings{"h264_high444", false, {"-c:v", "libx264", "-profile:v", "high444", "-pix_fmt", "yuv444p"}},
        EncoderSettings{
            "h265_main", true, {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params", "log-level=error"}},
        EncoderSettings{
            "h265_main10", true, {"-c:v", "libx265", "-pix_fmt", "yuv420p10le", "-x265-params", "log-level=error"}},
        EncoderSettings{
            "h265_main422_10", true, {"-c:v", "libx265", "-pix_fmt", "yuv422p10le", "-x265-params", "log-level=error"}},
        EncoderSettings{
            "h265_main444", true, {"-c:v", "libx265", "-pix_fmt", "yuv444p", "-x265-params", "log-level=error"}},
        EncoderSettings{
            "h265_temporal",
            true,
            {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params", "log-level=error:temporal-layers=1:bframes=3"}}),
    [](const ::testing::TestParamInfo<EncoderSettings>& info) { return std::string(info.param.name); });

// A file beyond 4 GiB: the frame behind 4.1 GiB of other frames (a hole in a sparse file) lies at
// an offset above 2^32 and comes back intact. ffmpeg takes samples of at most 1 GiB, so the
// 4.1 GiB between the two real frames are 16 samples.
TEST_F(MediaContainerFfmpeg, FramesBeyond4GiBUse64BitOffsets)
{
    Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-frames:v", "2", "-c:v", "mjpeg", "-q:v", "3", "-f",
            "image2", PathOf("frame%d.jpg")});
    const Bytes first = ReadBytes(PathOf("frame1.jpg"));
    const Bytes last = ReadBytes(PathOf("frame2.jpg"));
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(last.empty());

    const uint64_t fillerSize = 275146342;  // 16 of them: 4.1 GiB
    std::vector<Sample> samples = {{&first, 0}};
    std::vector<uint32_t> sizes = {uint32_t(first.size())};
    for (int i = 0; i < 16; ++i)
    {
        samples.push_back({nullptr, fillerSize});
        sizes.push_back(uint32_t(fillerSize));
    }
    samples.push_back({&last, 0});
    sizes.push_back(uint32_t(last.size()));
    const uint64_t payload = first.size() + 16 * fillerSize + last.size();

    MEDIA_CONTAINER_INPUT input = Input(COMPRESSION_TYPE_JPEG, 1, uint32_t(sizes.size()), payload, 25.0f, 1000);
    input.Width = 160;
    input.Height = 120;
    input.TSRecords = Records(sizes, {}, 40);  // 25 frames per second at 1000 ticks per second
    MediaContainer_MP4 container(kDevice, Format(COMPRESSION_TYPE_JPEG));
    ASSERT_TRUE(container.Generate(&input));
    const std::string path = PathOf("large.mp4");
    ASSERT_TRUE(WriteContainerFile(path, container, samples));

    // Only the two real frames are read: the index gives the count, and reads start at the frame.
    const ToolRun stream =
        Ffprobe({"-select_streams", "v:0", "-show_entries", "stream=codec_name,nb_frames", "-of", "compact=p=0", path});
    EXPECT_EQ(stream.out, "codec_name=mjpeg|nb_frames=18\n");
    const std::string lastTime = "0.68";  // sample 17 at 40 ms per frame
    const ToolRun probe = Ffprobe({"-select_streams", "v:0", "-read_intervals", lastTime + "%+#1", "-show_entries",
                                   "packet=pos,size", "-of", "compact=p=0", path});
    const auto packets = CompactRecords(probe.out);
    ASSERT_EQ(packets.size(), 1u) << probe.out;
    const uint64_t lastOffset = 44 + first.size() + 16 * fillerSize;
    EXPECT_GT(lastOffset, 0x100000000ull);
    EXPECT_EQ(std::stoull(packets[0].at("pos")), lastOffset);
    EXPECT_EQ(std::stoull(packets[0].at("size")), last.size());

    // Copied out, the first and the last frame equal the JPEG files.
    const auto copy = [&](const std::vector<std::string>& seek, const std::string& input) {
        std::vector<std::string> arguments = seek;
        arguments.insert(arguments.end(),
                         {"-i", input, "-map", "0:v", "-c", "copy", "-frames:v", "1", "-f", "framemd5", "-"});
        return FrameHashes(Ffmpeg(arguments).out);
    };
    const std::vector<std::string> copiedFirst = copy({}, path);
    const std::vector<std::string> copiedLast = copy({"-ss", lastTime}, path);
    const std::vector<std::string> firstHash = copy({"-f", "image2"}, PathOf("frame1.jpg"));
    const std::vector<std::string> lastHash = copy({"-f", "image2"}, PathOf("frame2.jpg"));
    ASSERT_EQ(firstHash.size(), 1u);
    ASSERT_EQ(lastHash.size(), 1u);
    EXPECT_EQ(copiedFirst, firstHash);
    EXPECT_EQ(copiedLast, lastHash);
}
