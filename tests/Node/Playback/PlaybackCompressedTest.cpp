// Playback of H.264 and H.265 recordings (groups of 10 pictures with B-frames, stored in decoding
// order with the camera's reorder records and the MP4 container around them): frames leave in
// frame-number order, each picture equal to ffmpeg's decoding of the recorded MP4 file.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/stat.h>

#include "CompressedRecordingSupport.h"
#include "Copied.h"
#include "Plugins/StreamRef/StreamRef.h"

namespace
{

using namespace playbacktest;
using namespace mp4test;

constexpr uint32_t kCodedWidth = 128;
constexpr uint32_t kCodedHeight = 96;
constexpr int kFrames = 30;
constexpr uint32_t kPictureBytes = kCodedWidth * kCodedHeight * 3 / 2;

const EncoderSettings kEncoders[] = {
    {"h264",
     false,
     {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "2", "-g", "10", "-keyint_min", "10", "-sc_threshold", "0"}},
    {"h265",
     true,
     {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params",
      "log-level=error:keyint=10:min-keyint=10:scenecut=0:bframes=3:open-gop=0"}},
};

class CompressedPlayback : public CompressedRecording, public ::testing::WithParamInterface<EncoderSettings>
{
protected:
    void SetUp() override
    {
        CompressedRecording::SetUp();
        if (HasFatalFailure())
            return;
        std::string error;
        ASSERT_TRUE(EncodeStream(GetParam(), kFrames, "128x96", m_Tools.path(), &m_Stream, &error)) << error;
        ASSERT_EQ(m_Stream.packets.size(), size_t(kFrames));
        bool reordered = false;
        for (size_t k = 1; k < m_Stream.pts.size(); ++k)
            reordered = reordered || m_Stream.pts[k] < m_Stream.pts[k - 1];
        ASSERT_TRUE(reordered) << "the encoder wrote no B-frames";
    }

    // Camera 1 as the camera records the stream, in batches of two groups of pictures (the camera's
    // record buffer holds whole groups); `edit` may change the stored records first.
    void WriteRecording(const std::function<void(std::vector<DATA_TS>&)>& edit = {})
    {
        const uint8_t type = m_Stream.hevc ? COMPRESSION_TYPE_H265 : COMPRESSION_TYPE_H264;
        WriteCompressedCamera(0,
                              RecordedFormat(PIXEL_FORMAT_YUV420P, 8, 12, type, 10, kCodedWidth, kCodedHeight, 25.0f),
                              m_Stream.packets, CameraRecordsOf(m_Stream, 20, kFirstTs), &m_Stream.sets, edit);
    }

    // ffmpeg's pictures of the recorded data file, in display order.
    std::vector<Bytes> ReferencePictures()
    {
        std::filesystem::path data;
        for (const auto& entry : std::filesystem::directory_iterator(ScenePath(0, m_Media, m_Recording, m_Scene)))
            if (entry.path().filename().string().find(".data.") != std::string::npos)
                data = entry.path();
        const ToolRun run = RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", data.string(), "-fps_mode",
                                     "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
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
            EXPECT_EQ(Copied(p.header.timestamp), kFirstTs + n * kFrameTicks) << n;
            EXPECT_EQ(Copied(p.header.width), kCodedWidth);
            EXPECT_EQ(Copied(p.header.height), kCodedHeight);
            EXPECT_TRUE(p.data == reference[n]) << "picture of frame " << n << " differs from ffmpeg's";
        }
    }

    // Camera 1 of a scene of its own (from `seed`), the stream as the camera records it; with
    // `damagedFirstFrame` its first frame is inverted after its first 4 bytes, the length of its first
    // unit (the sets stay whole).
    void WriteScene(uint32_t seed, bool damagedFirstFrame)
    {
        ASSERT_TRUE(CreateRecording(seed)) << LastErrorText();
        WriteRecording();
        ASSERT_FALSE(HasFatalFailure());
        if (damagedFirstFrame)
            DamageFirstFrame();
    }
    void DamageFirstFrame()
    {
        const fs::path data = ScenePath(0, m_Media, m_Recording, m_Scene) / "camera.data.1";
        Bytes file = mp4test::ReadBytes(data);
        const Bytes& first = m_Stream.packets[0];
        const auto found = std::search(file.begin(), file.end(), first.begin(), first.end());
        ASSERT_NE(found, file.end()) << data;
        for (size_t i = 4; i < first.size(); ++i)
            found[long(i)] ^= 0xFF;
        acqtest::WriteFile(data, std::string(file.begin(), file.end()));
    }

    struct Counted
    {
        uint64_t frames;
        std::string damage;
    };
    // What the reader counts of camera 1 of the scene (and says of its damage).
    Counted Count()
    {
        const MEDIA_ID id{MEDIA_LOCATION__RECORDING_STORAGE, m_Media, m_Recording, m_Scene};
        ClusterTopology* held = nullptr;
        EXPECT_TRUE(g_Storage.Media_GetInfo(&id, nullptr, nullptr, &held)) << LastErrorText();
        const std::unique_ptr<ClusterTopology> topology(held);
        StorageRead reader;
        reader.ReportToLogOnly(true);
        Buffer meta;
        if (!topology || !reader.OpenMedia(&id, topology.get(), CAPTURE_DEVICE_TYPE__CAMERA, 1, &meta, true) ||
            !reader.OpenDataAndTSFiles(true))
        {
            ADD_FAILURE() << "camera 1 does not open";
            return {~0ull, ""};
        }
        return {reader.GetFrameCount(), reader.GetDamage()};
    }

    // The frames playback delivers of camera 1 of the scene, its whole range asked for.
    std::vector<uint64_t> Played()
    {
        g_Packets.clear();
        Start();
        Request(1, 1, 0, kAll, 0, 0);
        const std::vector<Packet> packets = WaitForEnds(1);
        g_Playback.Stop();
        return FrameNumbers(packets, 1);
    }

    // The scene's data file is old enough for what its first frame gives to be kept (bounded wait).
    bool Settled()
    {
        const fs::path data = ScenePath(0, m_Media, m_Recording, m_Scene) / "camera.data.1";
        return nodetest::WaitUntil(
            [&] {
                struct stat file;
                return stat(data.c_str(), &file) == 0 &&
                       std::time(nullptr) > file.st_ctim.tv_sec + time_t(StorageRead::DecodeResultSettledSeconds);
            },
            std::chrono::seconds(10 + StorageRead::DecodeResultSettledSeconds));
    }

    EncodedStream m_Stream;
};

// Decodes through the camera stream plugin, as playback installs it, and counts the decodes.
std::atomic<int> g_Decodes{0};
STORAGE_DECODE CountedDecode(const IMAGE_FORMAT* format, const COMPRESSION_CODEC_INFO* sets, FRAME_DESC* frame,
                             uint32_t number, char* why, size_t whySize)
{
    ++g_Decodes;
    return PlaybackCamera::FirstFrameDecodes(format, sets, frame, number, why, whySize);
}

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
        static StatusCatcher catcher;  // a sink must outlive every thread that may be inside it
        const size_t seen = catcher.Statuses().size();
        SetNotifySink(&catcher);
        Request(1, 9, 0, kAll, 0, 0);
        const std::vector<Packet> packets = WaitForEnds(1);
        SetNotifySink(nullptr);
        std::vector<uint64_t> firstGroup;
        for (uint64_t n = 0; n < 10; ++n)
            firstGroup.push_back(n);
        EXPECT_EQ(FrameNumbers(packets, 9), firstGroup);
        // The client is told why, in a status notification: the reply went out with the request.
        const std::vector<std::pair<ERROR_CODE, std::string>> statuses = catcher.Statuses();
        bool told = false;
        for (size_t i = seen; i < statuses.size(); ++i)
            told = told || (statuses[i].first == ERROR_CODE__REQUEST_FAILED &&
                            statuses[i].second.find("Camera 1: Invalid decoding order") != std::string::npos &&
                            statuses[i].second.find("Camera 1: Playback request 9 ended early") != std::string::npos);
        EXPECT_TRUE(told);
        g_Playback.Stop();
    }
}

// A stream plugin that refuses to decode: the frames are sent as the placeholder picture with their
// numbers and timestamps, in frame-number order.
TEST_P(CompressedPlayback, RecordingThePluginCannotDecodePlaysThePlaceholder)
{
    // libstream_ref as the front-end loaded it; its hooks are put back whatever the test does.
    struct RefusedDecoding
    {
        OS_HANDLE library = OS_LoadLibrary((acqtest::OutputDir() / "libstream_ref.so").string().c_str());
        REF_STREAM_SET_TEST_HOOKS_FN set = library ? reinterpret_cast<REF_STREAM_SET_TEST_HOOKS_FN>(
                                                         OS_GetProcAddress(library, REF_STREAM_SET_TEST_HOOKS_NAME))
                                                   : nullptr;
        ~RefusedDecoding()
        {
            if (set)
                set(nullptr);
            if (library)
                OS_UnloadLibrary(library);
        }
    } refused;
    REF_STREAM_TEST_HOOKS hooks{};
    hooks.Size = sizeof(hooks);
    hooks.RefusedStages = REF_STREAM_STAGE_VIDEO_DECODE;
    ASSERT_TRUE(refused.set && refused.set(&hooks));

    WriteRecording();
    Start();
    Request(1, 4, Ts(8), Ts(13), 0, 0);
    const std::vector<Packet> packets = WaitForEnds(1);
    EXPECT_EQ(FrameNumbers(packets, 4), (std::vector<uint64_t>{8, 9, 10, 11, 12}));
    for (const Packet& p : packets)
    {
        if (IsEnd(p))
            continue;
        EXPECT_EQ(Copied(p.header.timestamp), Ts(p.header.frameNumber));
        EXPECT_EQ(Copied(p.header.width), NoImageWidth);
        EXPECT_EQ(Copied(p.header.height), NoImageHeight);
        EXPECT_EQ(p.header.format & 0xFF, 3u);
        ASSERT_GT(p.data.size(), 2u);
        EXPECT_EQ(p.data[0], 0xFF);
        EXPECT_EQ(p.data[1], 0xD8);
    }
    EXPECT_NE(NewLog().find("Camera 1: Failed to initialize decompression stream"), std::string::npos);
    g_Playback.Stop();
}

// Parameter sets whole in form but wrong in content (one byte of the SPS inverted: its own number in
// H.264, the number of the VPS it refers to in H.265) decode no frame: the reader counts none and says
// why, and playback sends only the end packet. The same frames with their sets intact count whole.
TEST_P(CompressedPlayback, SetsThatDecodeNoFrameCountNone)
{
    const uint8_t type = m_Stream.hevc ? COMPRESSION_TYPE_H265 : COMPRESSION_TYPE_H264;
    const IMAGE_FORMAT format = RecordedFormat(PIXEL_FORMAT_YUV420P, 8, 12, type, 10, kCodedWidth, kCodedHeight, 25.0f);
    for (uint32_t camera : {0, 1})
        WriteCompressedCamera(camera, format, m_Stream.packets, CameraRecordsOf(m_Stream, 20, kFirstTs),
                              &m_Stream.sets);
    // The SPS in camera 1's index (the frames carry none): the writer parses the sets it is given, so
    // the damage comes after it.
    const fs::path data = ScenePath(0, m_Media, m_Recording, m_Scene) / "camera.data.1";
    Bytes file = mp4test::ReadBytes(data);
    const Bytes& sps = m_Stream.sets.sps;
    const auto found = std::find_end(file.begin(), file.end(), sps.begin(), sps.end());
    ASSERT_NE(found, file.end()) << data << " (" << file.size() << " bytes)";
    found[m_Stream.hevc ? 2 : 4] ^= 0xFF;
    acqtest::WriteFile(data, std::string(file.begin(), file.end()));

    const MEDIA_ID id{MEDIA_LOCATION__RECORDING_STORAGE, m_Media, m_Recording, m_Scene};
    ClusterTopology* held = nullptr;
    ASSERT_TRUE(g_Storage.Media_GetInfo(&id, nullptr, nullptr, &held)) << LastErrorText();
    const std::unique_ptr<ClusterTopology> topology(held);
    const struct
    {
        uint32_t camera;
        uint64_t frames;
        const char* damage;
    } cases[] = {
        {1, 0,
         m_Stream.hevc ? "Camera 1: No frame can be decoded: the H.265 parameter sets of the MP4 index are damaged"
                       : "Camera 1: No frame can be decoded: the H.264 parameter sets of the MP4 index are damaged"},
        {2, kFrames, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.camera);
        StorageRead reader;
        reader.ReportToLogOnly(true);
        Buffer meta;
        ASSERT_TRUE(reader.OpenMedia(&id, topology.get(), CAPTURE_DEVICE_TYPE__CAMERA, c.camera, &meta, true));
        ASSERT_TRUE(reader.OpenDataAndTSFiles(true));
        EXPECT_EQ(reader.GetFrameCount(), c.frames);
        EXPECT_EQ(std::string(reader.GetDamage()).rfind(c.damage, 0), 0u) << reader.GetDamage();
        COMPRESSION_CODEC_INFO sets;
        EXPECT_EQ(reader.GetParameterSets(&sets), c.frames != 0);
    }

    Start();
    Request(1, 1, 0, kAll, 0, 0);
    Request(2, 2, Ts(10), Ts(12), 0, 0);
    const std::vector<Packet> packets = WaitForEnds(2);
    EXPECT_TRUE(FrameNumbers(packets, 1).empty());
    EXPECT_EQ(FrameNumbers(packets, 2), (std::vector<uint64_t>{10, 11}));
    g_Playback.Stop();
}

// Recordings A (sound) and B1, B2 (the same frames, the first damaged after its first bytes, the
// sets whole) of one camera setting: B1 opened first and B2 opened after A count the same, none, and
// say that the first frame is damaged (the sets decode the next group's key frame); playback delivers
// what each counts.
TEST_P(CompressedPlayback, ARecordingCountsByItsOwnFirstFrameWhateverWasOpenedBefore)
{
    const char* damaged = "Camera 1: No frame can be decoded: its first frame is damaged (";
    WriteScene(700, true);
    const Counted b1 = Count();
    EXPECT_EQ(b1.frames, 0u);
    EXPECT_EQ(b1.damage.rfind(damaged, 0), 0u) << b1.damage;
    EXPECT_TRUE(Played().empty());

    WriteScene(710, false);
    const Counted a = Count();
    EXPECT_EQ(a.frames, uint64_t(kFrames));
    EXPECT_EQ(a.damage, "");
    EXPECT_EQ(Played().size(), size_t(kFrames));

    WriteScene(720, true);
    const Counted b2 = Count();
    EXPECT_EQ(b2.frames, b1.frames) << "B2 counted after A was opened";
    EXPECT_EQ(b2.damage, b1.damage);
    EXPECT_TRUE(Played().empty());
}

// What a recording's first frame gave is kept for its data file while the file is unchanged: opened
// again, neither the sound recording nor the damaged one is decoded again (and each counts as
// before); once the sound recording's first frame is damaged in place, it is decoded again and
// counts none.
TEST_P(CompressedPlayback, WhatAFileGaveIsKeptUntilTheFileChanges)
{
    struct Installed
    {
        Installed() { StorageRead::SetDecodeCheck(CountedDecode); }
        ~Installed() { StorageRead::SetDecodeCheck(PlaybackCamera::FirstFrameDecodes); }
    } installed;
    WriteScene(730, true);
    ASSERT_TRUE(Settled());
    const struct
    {
        GUID media, recording, scene;
    } damaged{m_Media, m_Recording, m_Scene};
    WriteScene(740, false);
    ASSERT_TRUE(Settled());

    g_Decodes = 0;
    EXPECT_EQ(Count().frames, uint64_t(kFrames));
    EXPECT_EQ(g_Decodes.load(), 1);
    EXPECT_EQ(Count().frames, uint64_t(kFrames));
    EXPECT_EQ(g_Decodes.load(), 1) << "decoded again";

    const GUID sound[3] = {m_Media, m_Recording, m_Scene};
    m_Media = damaged.media;
    m_Recording = damaged.recording;
    m_Scene = damaged.scene;
    const Counted first = Count();
    EXPECT_EQ(first.frames, 0u);
    EXPECT_EQ(g_Decodes.load(), 3) << "its first frame and the next group's key frame";
    const Counted again = Count();
    EXPECT_EQ(again.frames, 0u);
    EXPECT_EQ(again.damage, first.damage);
    EXPECT_EQ(g_Decodes.load(), 3) << "decoded again";

    m_Media = sound[0];
    m_Recording = sound[1];
    m_Scene = sound[2];
    DamageFirstFrame();
    const Counted changed = Count();
    EXPECT_EQ(changed.frames, 0u);
    EXPECT_EQ(changed.damage, first.damage);
    EXPECT_EQ(g_Decodes.load(), 5);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CompressedPlayback, ::testing::ValuesIn(kEncoders),
                         [](const ::testing::TestParamInfo<EncoderSettings>& info) {
                             return std::string(info.param.name);
                         });

// JPEG recordings are played unscaled whatever scale is asked for: passed through byte for byte, or
// decoded into pictures close to ffmpeg's decoding of the same files (the decoders may differ in
// rounding).
TEST_F(CompressedRecording, JpegRecordingPlaysUnscaled)
{
    constexpr int kJpegFrames = 5;
    const std::string pattern = (m_Tools.path() / "f%02d.jpg").string();
    std::string error;
    ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=128x96:rate=25", "-frames:v",
                           std::to_string(kJpegFrames), "-c:v", "mjpeg", "-q:v", "3", "-f", "image2", pattern},
                          &error))
        << error;
    std::vector<Bytes> samples;
    std::vector<DATA_TS> records;
    uint64_t offset = 0;
    for (int k = 0; k < kJpegFrames; ++k)
    {
        char name[16];
        std::snprintf(name, sizeof(name), "f%02d.jpg", k + 1);
        samples.push_back(mp4test::ReadBytes(m_Tools.path() / name));
        DATA_TS record{};
        record.Timestamp = Ts(uint64_t(k));
        record.SetFrames(1);
        record.SetFrameIndex(uint64_t(k));
        record.SetDataOffset(offset);
        record.ReorderDistance = 1;
        record.FrameBytes = uint32_t(samples.back().size());
        offset += samples.back().size();
        records.push_back(record);
    }
    const IMAGE_FORMAT format =
        RecordedFormat(PIXEL_FORMAT_RGB, 8, 24, STREAM_OUTPUT_JPEG, 1, kCodedWidth, kCodedHeight, 25.0f);
    WriteCompressedCamera(0, format, samples, records);
    WriteCompressedCamera(1, format, samples, records);
    const ToolRun decoded =
        RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", pattern, "-sws_flags",
                 "accurate_rnd+full_chroma_int+full_chroma_inp", "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
    const size_t pictureBytes = size_t(kCodedWidth) * kCodedHeight * 4;
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    ASSERT_EQ(decoded.out.size(), kJpegFrames * pictureBytes);

    Start();
    const PREVIEW_STREAM_PARAMETERS passThrough = Parameters(4, STREAM_OUTPUT_JPEG);
    const PREVIEW_STREAM_PARAMETERS pictures = Parameters(4, STREAM_CLIENT_OUTPUT_PICTURE);
    g_Playback.ProcessRequest(CAPTURE_DEVICE_TYPE__CAMERA, 1, 1, 0, kAll, 0, &passThrough, PLAYBACK_FLAG_CREATE_STREAM);
    g_Playback.ProcessRequest(CAPTURE_DEVICE_TYPE__CAMERA, 2, 2, 0, kAll, 0, &pictures, PLAYBACK_FLAG_CREATE_STREAM);
    const std::vector<Packet> packets = WaitForEnds(2);
    EXPECT_EQ(FrameNumbers(packets, 1), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(FrameNumbers(packets, 2), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    for (const Packet& p : packets)
    {
        if (IsEnd(p))
            continue;
        const uint64_t n = p.header.frameNumber;
        ASSERT_LT(n, uint64_t(kJpegFrames));
        EXPECT_EQ(Copied(p.header.width), kCodedWidth);
        EXPECT_EQ(Copied(p.header.height), kCodedHeight);
        EXPECT_EQ(Copied(p.header.timestamp), Ts(n));
        if (p.header.streamId == 1)
        {
            EXPECT_EQ(p.header.format & 0xFF, uint32_t(STREAM_OUTPUT_JPEG));
            EXPECT_TRUE(p.data == samples[n]) << "frame " << n << " was not passed through";
            continue;
        }
        ASSERT_EQ(p.data.size(), pictureBytes);
        uint64_t difference = 0;
        for (size_t i = 0; i < pictureBytes; ++i)
            if (i % 4 != 3)
                difference += uint64_t(std::abs(int(p.data[i]) - int(uint8_t(decoded.out[n * pictureBytes + i]))));
        EXPECT_LT(double(difference) / (pictureBytes * 3 / 4), 3.0) << "frame " << n << " is not ffmpeg's picture";
    }
    g_Playback.Stop();
}

}  // namespace
