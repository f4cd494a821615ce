// H.264 and H.265 through the plugin at camera rates from 2 to 1,000 fps (the encoder's pipeline
// follows the rate): 30 frames of a moving pattern encoded by the self-threaded stream, judged by
// libavcodec's decoder and the project's parameter-set parser, then decoded back through the
// plugin as playback does (samples in decoding order, one picture each); and the pictures that the
// encoder keeps back at each rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "Common/CompressionPacing.h"
#include "Copied.h"
#include "PixelFormat.h"
#include "StreamRefTestSupport.h"
#include "codecinfo/H264Parser.h"

namespace {

using namespace streamtest;
using Bytes = std::vector<uint8_t>;

constexpr unsigned WIDTH = 128, HEIGHT = 96, FRAMES = 30, GOP = 10;
constexpr uint64_t FIRST_FRAME_NUMBER = 500;

uint64_t TimestampOf(unsigned picture) { return 1000 * (uint64_t(picture) + 1); }
unsigned PictureOf(uint64_t timestamp) { return static_cast<unsigned>(timestamp / 1000 - 1); }

// Units of a stored sample (4-byte big-endian lengths); false when they do not add up.
bool SplitSample(const Bytes& sample, std::vector<Bytes>* units)
{
    size_t position = 0;
    while (position < sample.size())
    {
        if (sample.size() - position < 4)
            return false;
        const size_t length = (size_t(sample[position]) << 24) | (size_t(sample[position + 1]) << 16) |
                              (size_t(sample[position + 2]) << 8) | sample[position + 3];
        position += 4;
        if (length == 0 || length > sample.size() - position)
            return false;
        units->emplace_back(sample.begin() + position, sample.begin() + position + length);
        position += length;
    }
    return !units->empty();
}

Bytes AnnexB(const std::vector<Bytes>& units)
{
    Bytes stream;
    for (const Bytes& unit : units)
    {
        stream.insert(stream.end(), {0, 0, 0, 1});
        stream.insert(stream.end(), unit.begin(), unit.end());
    }
    return stream;
}

Bytes ParameterSets(const COMPRESSION_CODEC_INFO& info)
{
    std::vector<Bytes> units;
    if (info.VPSLength)
        units.emplace_back(info.VPS, info.VPS + info.VPSLength);
    units.emplace_back(info.SPS, info.SPS + info.SPSLength);
    units.emplace_back(info.PPS, info.PPS + info.PPSLength);
    return AnnexB(units);
}

bool IsKeyUnit(bool h265, const Bytes& unit)
{
    const unsigned type = h265 ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
    return h265 ? (type == 19 || type == 20) : type == 5;
}

struct Encoded
{
    COMPRESSION_CODEC_INFO info;
    std::vector<ThreadedStream::Output> samples;
    size_t beforeEnd = 0;
};

struct VideoCase
{
    uint8_t codec;
    float frameRate;
};

class VideoStreams : public ::testing::TestWithParam<VideoCase>
{
protected:
    void SetUp() override { ASSERT_TRUE(plugin.Load()) << plugin.library.Error(); }
    uint8_t Codec() const { return GetParam().codec; }
    bool H265() const { return Codec() == STREAM_OUTPUT_H265; }
    // What the plugin runs at this rate on this machine.
    CompressionPacing Pacing() const
    {
        return GetCompressionPacing(Codec(), GetParam().frameRate, std::thread::hardware_concurrency());
    }
    // The pattern moves a long way between pictures; libx265's tree of references spends fewer bits
    // on pictures shown for a millisecond.
    double MinimumPsnr() const { return H265() && GetParam().frameRate >= COMPRESSION_THROUGHPUT_FRAME_RATE ? 28.0 : 30.0; }
    IMAGE_FORMAT Format() const
    {
        IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_MONO, 8, 8, WIDTH, HEIGHT);
        format.FrameRate = GetParam().frameRate;
        return format;
    }

    // Encodes the moving pattern from Mono input; the consumer gives outputs back at once.
    Encoded Encode(unsigned level, uint32_t bitRate = 0, unsigned frames = FRAMES, bool textured = false)
    {
        Encoded encoded{};
        const IMAGE_FORMAT format = Format();
        CAMERA_STREAM_PARAMETERS params = MakeParams(format, 1, Codec());
        params.Compression.Level = level;
        params.Compression.BitRate = bitRate;
        ThreadedStream stream(plugin, format, params, 4, 0, 4);
        EXPECT_TRUE(stream.selfThreaded);
        EXPECT_TRUE(stream.initialized) << acqtest::HarnessLog::Dump();
        if (!stream.initialized)
            return encoded;
        std::memcpy(&encoded.info, &stream.params.CodecInfo, sizeof(encoded.info));
        std::vector<Bytes> pictures;
        std::vector<FRAME_DESC> inputs(frames);
        for (unsigned t = 0; t < frames; ++t)
        {
            pictures.push_back(MovingPattern(WIDTH, HEIGHT, t));
            // A fixed texture that costs bits in every key frame.
            for (size_t i = 0; textured && i < pictures.back().size(); ++i)
                pictures.back()[i] = static_cast<uint8_t>(pictures.back()[i] + ((static_cast<uint32_t>(i) * 2654435761u) >> 27));
        }
        for (unsigned t = 0; t < frames; ++t)
        {
            inputs[t].data = pictures[t].data();
            inputs[t].frameSize = WIDTH * HEIGHT;
            inputs[t].frameNumber = FIRST_FRAME_NUMBER + t;
            inputs[t].timestamp = TimestampOf(t);
            EXPECT_EQ(stream.Submit(&inputs[t]), STREAM_PROCESS_DONE);
        }
        stream.WaitForIdle();
        encoded.beforeEnd = stream.Outputs().size();
        EXPECT_EQ(stream.ReleasedInputs(), frames);
        EXPECT_EQ(stream.SubmitEnd(), STREAM_PROCESS_DONE);
        stream.WaitForIdle();
        encoded.samples = stream.Outputs();
        return encoded;
    }

    StreamLibrary plugin;
};

TEST_P(VideoStreams, SamplesFormClosedGroupsOfTen)
{
    const Encoded encoded = Encode(1);
    EXPECT_LE(size_t(FRAMES) - encoded.beforeEnd, Pacing().heldPictures) << "pictures held until the end of the stream";
    ASSERT_EQ(encoded.samples.size(), size_t(FRAMES)) << "the end of the stream delivers the rest";
    bool reordered = false;
    for (unsigned k = 0; k < FRAMES; ++k)
    {
        SCOPED_TRACE(k);
        const auto& sample = encoded.samples[k];
        EXPECT_EQ(sample.frameNumber, FIRST_FRAME_NUMBER + k);
        const unsigned picture = PictureOf(sample.timestamp);
        EXPECT_EQ(picture / GOP, k / GOP) << "timestamps are permuted only within a group";
        reordered = reordered || picture != k;
        std::vector<Bytes> units;
        ASSERT_TRUE(SplitSample(sample.data, &units)) << "length prefixes add up to the sample";
        bool key = false;
        for (const Bytes& unit : units)
            key = key || IsKeyUnit(H265(), unit);
        EXPECT_EQ(key, k % GOP == 0);
        if (key)
        {
            EXPECT_EQ(picture, k);
        }
    }
    EXPECT_EQ(reordered, Pacing().bFrames > 0) << "B-frames, and only they, reorder the pictures";
}

TEST_P(VideoStreams, ParameterSetsParseToProfileAndSize)
{
    const Encoded encoded = Encode(1, 0, 1);
    const Bytes sets = ParameterSets(encoded.info);
    H264Parser parser;
    parser.SetStream(sets.data(), static_cast<int64_t>(sets.size()));
    if (!H265())
    {
        EXPECT_EQ(Copied(encoded.info.VPSLength), 0);
        H264NALU nalu;
        ASSERT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_OK);
        int id = -1;
        ASSERT_EQ(parser.ParseSPS264(&id), H26X_PARSE_OK);
        const H264SPS* sps = parser.GetSPS264(id);
        ASSERT_NE(sps, nullptr);
        // Main for the fastest preset's B-frames (without the 8x8 transform of High), else Constrained
        // Baseline (no CABAC either).
        EXPECT_EQ(sps->profile_idc, Pacing().bFrames > 0 ? 77 : 66);
        EXPECT_EQ((sps->pic_width_in_mbs_minus1 + 1) * 16 - 2 * sps->frame_crop_right_offset, int(WIDTH));
        EXPECT_EQ((sps->pic_height_in_map_units_minus1 + 1) * 16 - 2 * sps->frame_crop_bottom_offset, int(HEIGHT));
        return;
    }
    H265NALU nalu;
    int id = -1;
    ASSERT_EQ(parser.AdvanceToNextNALU265(&nalu), H26X_PARSE_OK);
    ASSERT_EQ(parser.ParseVPS265(&id), H26X_PARSE_OK);
    ASSERT_EQ(parser.AdvanceToNextNALU265(&nalu), H26X_PARSE_OK);
    ASSERT_EQ(parser.ParseSPS265(&id), H26X_PARSE_OK);
    const H265SPS* sps = parser.GetSPS265(id);
    ASSERT_NE(sps, nullptr);
    EXPECT_EQ(sps->general_profile_idc, 1);  // Main
    EXPECT_EQ(sps->chroma_format_idc, 1);
    EXPECT_EQ(sps->pic_width_in_luma_samples - 2 * (sps->conf_win_left_offset + sps->conf_win_right_offset), int(WIDTH));
    EXPECT_EQ(sps->pic_height_in_luma_samples - 2 * (sps->conf_win_top_offset + sps->conf_win_bottom_offset), int(HEIGHT));
}

TEST_P(VideoStreams, SamplesDecodeWithLibavcodec)
{
    const Encoded encoded = Encode(1);
    ASSERT_EQ(encoded.samples.size(), size_t(FRAMES));
    const AVCodec* codec = avcodec_find_decoder(H265() ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    ASSERT_NE(codec, nullptr);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    const Bytes sets = ParameterSets(encoded.info);
    context->extradata = static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context->extradata, sets.data(), sets.size());
    context->extradata_size = static_cast<int>(sets.size());
    ASSERT_EQ(avcodec_open2(context, codec, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::map<int64_t, double> psnr;
    const auto collect = [&] {
        while (avcodec_receive_frame(context, frame) == 0)
        {
            const unsigned picture = PictureOf(static_cast<uint64_t>(frame->pts));
            const Bytes expected = MovingPattern(WIDTH, HEIGHT, picture);
            Bytes luma;
            for (unsigned y = 0; y < HEIGHT; ++y)
                luma.insert(luma.end(), frame->data[0] + y * frame->linesize[0], frame->data[0] + y * frame->linesize[0] + WIDTH);
            psnr[picture] = Psnr(luma.data(), expected.data(), expected.size());
            av_frame_unref(frame);
        }
    };
    for (const auto& sample : encoded.samples)
    {
        std::vector<Bytes> units;
        ASSERT_TRUE(SplitSample(sample.data, &units));
        Bytes stream = AnnexB(units);
        packet->data = stream.data();
        packet->size = static_cast<int>(stream.size());
        packet->pts = static_cast<int64_t>(sample.timestamp);
        ASSERT_EQ(avcodec_send_packet(context, packet), 0);
        collect();
    }
    avcodec_send_packet(context, nullptr);
    collect();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    ASSERT_EQ(psnr.size(), size_t(FRAMES));
    for (const auto& [picture, value] : psnr)
        EXPECT_GT(value, MinimumPsnr()) << "picture " << picture;
}

// Playback feeds each group in decoding order and files every picture by its frame number.
TEST_P(VideoStreams, PluginDecodesEachSampleToItsOwnPicture)
{
    const Encoded encoded = Encode(1);
    ASSERT_EQ(encoded.samples.size(), size_t(FRAMES));
    const IMAGE_FORMAT recorded = MakeFormat(PIXEL_FORMAT_MONO, 8, 8, WIDTH, HEIGHT, Codec());
    CAMERA_STREAM_PARAMETERS params = MakeParams(recorded);
    params.CodecInfo = encoded.info;
    SyncStream decoder(plugin, recorded, params);
    ASSERT_TRUE(decoder.initialized) << acqtest::HarnessLog::Dump();
    EXPECT_EQ(decoder.outputSize, int(WIDTH * HEIGHT + 2 * (WIDTH / 2) * (HEIGHT / 2)));
    for (const auto& sample : encoded.samples)
    {
        const unsigned picture = PictureOf(sample.timestamp);
        SCOPED_TRACE(picture);
        Bytes output;
        ASSERT_TRUE(decoder.Run(sample.data, &output, picture, sample.timestamp)) << acqtest::HarnessLog::Dump();
        const Bytes expected = MovingPattern(WIDTH, HEIGHT, picture);
        EXPECT_GT(Psnr(output.data(), expected.data(), expected.size()), MinimumPsnr());
        // Mono input was coded with neutral chroma.
        EXPECT_NEAR(output[WIDTH * HEIGHT], 128, 2);
    }
    // A sample whose lengths do not add up fails; the next group decodes again.
    Bytes broken = encoded.samples[0].data;
    broken[3] ^= 0x40;
    Bytes output;
    EXPECT_FALSE(decoder.Run(broken, &output));
    EXPECT_TRUE(decoder.Run(encoded.samples[10].data, &output, 10, encoded.samples[10].timestamp));
}

TEST_P(VideoStreams, LevelsAndBitRateChangeTheSize)
{
    const auto total = [](const Encoded& e) {
        size_t bytes = 0;
        for (const auto& s : e.samples)
            bytes += s.data.size();
        return bytes;
    };
    const size_t low = total(Encode(0, 0, FRAMES, true)), high = total(Encode(2, 0, FRAMES, true));
    const size_t limited = total(Encode(2, 20000, FRAMES, true));
    EXPECT_LT(low, high);
    EXPECT_LT(limited, high);
}

// What the encoder keeps back is bounded in time: frames submitted one at a time (each handled before
// the next, as a camera's are at these rates while the encoder keeps up), the encoder keeps no more
// pictures back than its pacing allows, a quarter of a second of them at most.
TEST_P(VideoStreams, KeepsNoMorePicturesBackThanItsPacingAllows)
{
    constexpr unsigned kFrames = 60;
    const CompressionPacing pacing = Pacing();
    ASSERT_LE(pacing.heldPictures, std::floor(GetParam().frameRate * COMPRESSION_HELD_SECONDS));
    const IMAGE_FORMAT format = Format();
    ThreadedStream stream(plugin, format, MakeParams(format, 1, Codec()), 4);
    ASSERT_TRUE(stream.initialized) << acqtest::HarnessLog::Dump();
    std::vector<Bytes> pictures;
    for (unsigned t = 0; t < kFrames; ++t)
        pictures.push_back(MovingPattern(WIDTH, HEIGHT, t));
    std::vector<FRAME_DESC> inputs(kFrames);
    size_t held = 0;
    for (unsigned t = 0; t < kFrames; ++t)
    {
        inputs[t].data = pictures[t].data();
        inputs[t].frameSize = WIDTH * HEIGHT;
        inputs[t].frameNumber = t;
        inputs[t].timestamp = TimestampOf(t);
        ASSERT_EQ(stream.Submit(&inputs[t]), STREAM_PROCESS_DONE);
        stream.WaitForIdle();
        held = std::max(held, t + 1 - stream.Outputs().size());
    }
    EXPECT_LE(held, pacing.heldPictures);
    EXPECT_EQ(stream.SubmitEnd(), STREAM_PROCESS_DONE);
    stream.WaitForIdle();
    EXPECT_EQ(stream.Outputs().size(), size_t(kFrames));
}

// The edges of the camera rates: 2, 10, 30 and the throughput rate (1,000 fps).
const VideoCase kVideoCases[] = {
    {STREAM_OUTPUT_H264, 2.0f},  {STREAM_OUTPUT_H264, 10.0f}, {STREAM_OUTPUT_H264, 30.0f},
    {STREAM_OUTPUT_H264, COMPRESSION_THROUGHPUT_FRAME_RATE},  {STREAM_OUTPUT_H265, 2.0f},
    {STREAM_OUTPUT_H265, 10.0f}, {STREAM_OUTPUT_H265, 30.0f}, {STREAM_OUTPUT_H265, COMPRESSION_THROUGHPUT_FRAME_RATE},
};

INSTANTIATE_TEST_SUITE_P(Codecs, VideoStreams, ::testing::ValuesIn(kVideoCases), [](const auto& info) {
    return std::string(info.param.codec == STREAM_OUTPUT_H264 ? "H264_" : "H265_") +
           std::to_string(static_cast<int>(info.param.frameRate)) + "fps";
});

}  // namespace
