// H.264 and H.265 through the plugin at camera rates from 2 to 1,000 fps (the encoder's pipeline
// follows the rate): 30 frames of a moving pattern encoded by the self-threaded stream, judged by
// libavcodec's decoder and the project's parameter-set parser, then decoded back through the
// plugin as playback does (samples in decoding order, one picture each); the colours and the range of
// colour frames; the pictures that the encoder keeps back at each rate; and recordings coded at full
// range decoded into the plugin's video range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <sched.h>

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "Common/CompressionPacing.h"
#include "Copied.h"
#include "PixelFormat.h"
#include "ProcessorMask.h"
#include "StreamRefTestSupport.h"
#include "YuvReference.h"
#include "codecinfo/H264Parser.h"
#include "sysport/sysport.h"

namespace
{

using namespace streamtest;
using Bytes = std::vector<uint8_t>;

constexpr unsigned WIDTH = 128, HEIGHT = 96, FRAMES = 30, GOP = 10;
constexpr uint64_t FIRST_FRAME_NUMBER = 500;

uint64_t TimestampOf(unsigned picture)
{
    return 1000 * (uint64_t(picture) + 1);
}
unsigned PictureOf(uint64_t timestamp)
{
    return static_cast<unsigned>(timestamp / 1000 - 1);
}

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

// The reference scene of the quality levels, picture t: the moving pattern with a fixed texture that
// costs bits in every picture.
Bytes ReferenceScene(unsigned width, unsigned height, unsigned t)
{
    Bytes picture = MovingPattern(width, height, t);
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = static_cast<uint8_t>(picture[i] + ((static_cast<uint32_t>(i) * 2654435761u) >> 27));
    return picture;
}

// Encodes frames of the format at its rate through the plugin's self-threaded stream; the consumer
// gives outputs back at once.
Encoded EncodeStream(const StreamLibrary& plugin, uint8_t codec, const IMAGE_FORMAT& format,
                     const std::vector<Bytes>& pictures, unsigned level, uint32_t bitRate = 0)
{
    Encoded encoded{};
    CAMERA_STREAM_PARAMETERS params = MakeParams(format, 1, codec);
    params.Compression.Level = level;
    params.Compression.BitRate = bitRate;
    ThreadedStream stream(plugin, format, params, 4, 0, 4);
    EXPECT_TRUE(stream.selfThreaded);
    EXPECT_TRUE(stream.initialized) << acqtest::HarnessLog::Dump();
    if (!stream.initialized)
        return encoded;
    std::memcpy(&encoded.info, &stream.params.CodecInfo, sizeof(encoded.info));
    const unsigned frames = static_cast<unsigned>(pictures.size());
    std::vector<FRAME_DESC> inputs(frames);
    for (unsigned t = 0; t < frames; ++t)
    {
        inputs[t].data = const_cast<uint8_t*>(pictures[t].data());
        inputs[t].frameSize = static_cast<uint32_t>(pictures[t].size());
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

// Submits the pictures one at a time, each handled before the next (as a camera's are while the
// encoder keeps up), and ends the stream: the most pictures the encoder kept back at once. Every
// picture comes out by the end.
size_t MostPicturesHeld(const StreamLibrary& plugin, uint8_t codec, const IMAGE_FORMAT& format,
                        const std::vector<Bytes>& pictures)
{
    ThreadedStream stream(plugin, format, MakeParams(format, 1, codec), 4);
    EXPECT_TRUE(stream.initialized) << acqtest::HarnessLog::Dump();
    if (!stream.initialized)
        return 0;
    const unsigned frames = static_cast<unsigned>(pictures.size());
    std::vector<FRAME_DESC> inputs(frames);
    size_t held = 0;
    for (unsigned t = 0; t < frames; ++t)
    {
        inputs[t].data = const_cast<uint8_t*>(pictures[t].data());
        inputs[t].frameSize = static_cast<uint32_t>(pictures[t].size());
        inputs[t].frameNumber = t;
        inputs[t].timestamp = TimestampOf(t);
        EXPECT_EQ(stream.Submit(&inputs[t]), STREAM_PROCESS_DONE);
        stream.WaitForIdle();
        held = std::max(held, t + 1 - stream.Outputs().size());
    }
    EXPECT_EQ(stream.SubmitEnd(), STREAM_PROCESS_DONE);
    stream.WaitForIdle();
    EXPECT_EQ(stream.Outputs().size(), size_t(frames));
    return held;
}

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
    CompressionPacing Pacing() const { return GetCompressionPacing(Codec(), GetParam().frameRate, OS_GetCPUCount()); }
    // The pattern moves a long way between pictures; a level codes it alike with both codecs at any
    // rate.
    double MinimumPsnr() const { return 30.0; }
    IMAGE_FORMAT Format() const
    {
        IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_MONO, 8, 8, WIDTH, HEIGHT);
        format.FrameRate = GetParam().frameRate;
        return format;
    }

    // Encodes the moving pattern from Mono input at the case's rate, or at `frameRate` when given; the
    // consumer gives outputs back at once.
    Encoded Encode(unsigned level, uint32_t bitRate = 0, unsigned frames = FRAMES, bool textured = false,
                   float frameRate = 0.0f)
    {
        std::vector<Bytes> pictures;
        for (unsigned t = 0; t < frames; ++t)
            pictures.push_back(textured ? ReferenceScene(WIDTH, HEIGHT, t) : MovingPattern(WIDTH, HEIGHT, t));
        return EncodeFrames(Format(), pictures, level, bitRate, frameRate);
    }

    // Encodes frames of the format (the rate of the case, or `frameRate` when given); the consumer gives
    // outputs back at once.
    Encoded EncodeFrames(IMAGE_FORMAT format, const std::vector<Bytes>& pictures, unsigned level, uint32_t bitRate = 0,
                         float frameRate = 0.0f)
    {
        format.FrameRate = frameRate > 0.0f ? frameRate : GetParam().frameRate;
        return EncodeStream(plugin, Codec(), format, pictures, level, bitRate);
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
    EXPECT_EQ(sps->pic_width_in_luma_samples - 2 * (sps->conf_win_left_offset + sps->conf_win_right_offset),
              int(WIDTH));
    EXPECT_EQ(sps->pic_height_in_luma_samples - 2 * (sps->conf_win_top_offset + sps->conf_win_bottom_offset),
              int(HEIGHT));
}

// Decodes the samples with libavcodec (its own decoder, the parameter sets as extradata), handing each
// picture to `picture` with its number (from its timestamp); false when a sample does not go in.
bool DecodeWithLibavcodec(bool h265, const Encoded& encoded,
                          const std::function<void(unsigned, const AVFrame&)>& picture)
{
    const AVCodec* codec = avcodec_find_decoder(h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec)
        return false;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    const Bytes sets = ParameterSets(encoded.info);
    context->extradata = static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context->extradata, sets.data(), sets.size());
    context->extradata_size = static_cast<int>(sets.size());
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto collect = [&] {
        while (avcodec_receive_frame(context, frame) == 0)
        {
            picture(PictureOf(static_cast<uint64_t>(frame->pts)), *frame);
            av_frame_unref(frame);
        }
    };
    bool sent = avcodec_open2(context, codec, nullptr) == 0;
    for (size_t i = 0; sent && i < encoded.samples.size(); ++i)
    {
        std::vector<Bytes> units;
        sent = SplitSample(encoded.samples[i].data, &units);
        Bytes stream = AnnexB(units);
        packet->data = stream.data();
        packet->size = static_cast<int>(stream.size());
        packet->pts = static_cast<int64_t>(encoded.samples[i].timestamp);
        sent = sent && avcodec_send_packet(context, packet) == 0;
        collect();
    }
    if (sent)
    {
        avcodec_send_packet(context, nullptr);
        collect();
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return sent;
}

// A decoded picture's plane p, rows of its width without the padding.
Bytes Plane(const AVFrame& frame, unsigned p, unsigned width, unsigned height)
{
    Bytes plane;
    for (unsigned y = 0; y < height; ++y)
        plane.insert(plane.end(), frame.data[p] + y * frame.linesize[p], frame.data[p] + y * frame.linesize[p] + width);
    return plane;
}

TEST_P(VideoStreams, SamplesDecodeWithLibavcodec)
{
    const Encoded encoded = Encode(1);
    ASSERT_EQ(encoded.samples.size(), size_t(FRAMES));
    std::map<int64_t, double> psnr;
    ASSERT_TRUE(DecodeWithLibavcodec(H265(), encoded, [&](unsigned picture, const AVFrame& frame) {
        const Bytes expected = VideoRangeLuma(MovingPattern(WIDTH, HEIGHT, picture));
        psnr[picture] = Psnr(Plane(frame, 0, WIDTH, HEIGHT).data(), expected.data(), expected.size());
    }));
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
        const Bytes expected = VideoRangeLuma(MovingPattern(WIDTH, HEIGHT, picture));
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

// The encoders code BT.601 video range and say so in the stream, as every reader takes YUV: colour bars
// recorded as RGB (converted) or as YUV (as they are, 8 and 12 bits) come back from libavcodec marked
// so and, read as FFmpeg reads such YUV, in the bars' colours (away from their edges, where chroma
// subsampling blurs). Coded as full range or read at the wrong range, they would stand 25 dB off.
TEST_P(VideoStreams, ColourFramesComeBackInTheirColoursAndRange)
{
    const Bytes bars = ColourBars(WIDTH, HEIGHT);
    const struct
    {
        uint32_t pixelFormat;
        unsigned bits;
    } inputs[] = {{PIXEL_FORMAT_RGBX, 8},     {PIXEL_FORMAT_RGB, 8},     {PIXEL_FORMAT_YUV420P, 8},
                  {PIXEL_FORMAT_YUV420P, 12}, {PIXEL_FORMAT_YUV422P, 8}, {PIXEL_FORMAT_YUV444P, 8},
                  {PIXEL_FORMAT_YUV422, 8},   {PIXEL_FORMAT_NV21, 8}};
    for (const auto& input : inputs)
    {
        const ColourFormat& f =
            *std::find_if(std::begin(kColourFormats), std::end(kColourFormats),
                          [&](const ColourFormat& c) { return c.pixelFormat == input.pixelFormat; });
        SCOPED_TRACE(::testing::Message() << f.name << " " << input.bits << " bits");
        const IMAGE_FORMAT format =
            MakeFormat(f.pixelFormat, input.bits, input.bits * f.halfSamples / 2, WIDTH, HEIGHT);
        const Encoded encoded =
            EncodeFrames(format, std::vector<Bytes>(GOP, RecordedFrameOf(f, bars, WIDTH, HEIGHT, input.bits)), 2);
        ASSERT_EQ(encoded.samples.size(), size_t(GOP));
        unsigned pictures = 0;
        ASSERT_TRUE(DecodeWithLibavcodec(H265(), encoded, [&](unsigned picture, const AVFrame& frame) {
            SCOPED_TRACE(picture);
            ++pictures;
            EXPECT_EQ(frame.color_range, AVCOL_RANGE_MPEG);
            EXPECT_EQ(frame.colorspace, AVCOL_SPC_SMPTE170M);
            const Bytes y = Plane(frame, 0, WIDTH, HEIGHT), u = Plane(frame, 1, WIDTH / 2, HEIGHT / 2),
                        v = Plane(frame, 2, WIDTH / 2, HEIGHT / 2);
            Bytes rgb;
            for (unsigned row = 0; row < HEIGHT; ++row)
                for (unsigned x = 0; x < WIDTH; ++x)
                {
                    const size_t chroma = size_t(row / 2) * (WIDTH / 2) + x / 2;
                    unsigned words[3];
                    acqtest::YuvToRgbReference(y[size_t(row) * WIDTH + x] << 8, u[chroma] << 8, v[chroma] << 8, words);
                    for (const unsigned word : words)
                        rgb.push_back(static_cast<uint8_t>(acqtest::Word8(word)));
                }
            EXPECT_GT(acqtest::BarsPsnr(rgb.data(), 3, bars.data(), 3, WIDTH, HEIGHT), 40.0);
        }));
        EXPECT_EQ(pictures, GOP);
    }
}

// The bytes of a stream's samples.
size_t TotalBytes(const Encoded& encoded)
{
    size_t bytes = 0;
    for (const auto& sample : encoded.samples)
        bytes += sample.data.size();
    return bytes;
}

TEST_P(VideoStreams, LevelsAndBitRateChangeTheSize)
{
    const size_t low = TotalBytes(Encode(0, 0, FRAMES, true)), high = TotalBytes(Encode(2, 0, FRAMES, true));
    // 2,000 bits a second: below what High spends on a picture at any rate.
    const size_t limited = TotalBytes(Encode(2, 2000, FRAMES, true));
    EXPECT_LT(low, high);
    EXPECT_LT(limited, high);
}

// A level codes a picture alike at any camera rate: the same pictures at the case's rate and at the
// rate furthest from it that runs the encoder the same way take the same bytes within 15 %, where the
// libraries' rate factor alone spends 1.2 to 3 times the bytes on the slower stream of each pair. So
// the processing benchmark's measurement of a way holds for each of its rates.
TEST_P(VideoStreams, APictureCostsTheSameAtEveryRateOfItsWay)
{
    const uint32_t cpus = OS_GetCPUCount();
    const float rate = GetParam().frameRate;
    const COMPRESSION_WAY way = GetCompressionWay(Pacing());
    float other = rate;
    for (float candidate : {1.0f, 3.0f, 7.0f, 8.0f, 16.0f, 39.0f, 100.0f, 1000.0f})
        if (GetCompressionWay(GetCompressionPacing(Codec(), candidate, cpus)) == way &&
            std::fabs(std::log(candidate / rate)) > std::fabs(std::log(other / rate)))
            other = candidate;
    SCOPED_TRACE(::testing::Message() << rate << " fps against " << other << " fps, way " << way);
    for (unsigned level = 0; level < 3; ++level)
    {
        const double own = double(TotalBytes(Encode(level, 0, FRAMES, true)));
        const double atOther = double(TotalBytes(Encode(level, 0, FRAMES, true, other)));
        EXPECT_NEAR(own / atOther, 1.0, 0.15) << "level " << level << ": " << own << " against " << atOther << " bytes";
    }
}

// What a level means as picture quality: the luma PSNR of the reference scene's pictures against the
// source, for both codecs in every way of running the encoder (docs/stream-plugin.md). Every stream's
// mean lies in its level's range and within 1 dB of the other streams' of that level, and no picture,
// the first ones included, is more than 1 dB below the range.
struct LevelQuality
{
    double lowest, highest;  // dB
};
constexpr LevelQuality kLevelQuality[3] = {{31.0, 33.0}, {35.0, 37.0}, {39.0, 41.0}};
constexpr unsigned kSceneWidth = 320, kSceneHeight = 240;

class VideoLevels : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(plugin.Load()) << plugin.library.Error(); }
    StreamLibrary plugin;
};

TEST_F(VideoLevels, EachLevelGivesItsPictureQualityAtEveryRateWayAndCodec)
{
    const uint32_t cpus = std::max<uint32_t>(OS_GetCPUCount(), 1);
    std::vector<Bytes> pictures;
    for (unsigned t = 0; t < FRAMES; ++t)
        pictures.push_back(ReferenceScene(kSceneWidth, kSceneHeight, t));
    for (unsigned level = 0; level < 3; ++level)
    {
        SCOPED_TRACE(::testing::Message() << "level " << level);
        const LevelQuality& quality = kLevelQuality[level];
        double lowestMean = 1e9, highestMean = 0;
        for (const uint8_t codec : {STREAM_OUTPUT_H264, STREAM_OUTPUT_H265})
        {
            std::set<COMPRESSION_WAY> ways;
            for (const float rate : {1.0f, 16.0f, COMPRESSION_THROUGHPUT_FRAME_RATE})
            {
                const COMPRESSION_WAY way = GetCompressionWay(GetCompressionPacing(codec, rate, cpus));
                if (!ways.insert(way).second)
                    continue;
                SCOPED_TRACE(::testing::Message() << (codec == STREAM_OUTPUT_H265 ? "H.265" : "H.264") << " at " << rate
                                                  << " fps, way " << way);
                IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_MONO, 8, 8, kSceneWidth, kSceneHeight);
                format.FrameRate = rate;
                const Encoded encoded = EncodeStream(plugin, codec, format, pictures, level);
                ASSERT_EQ(encoded.samples.size(), size_t(FRAMES));
                std::map<unsigned, double> psnr;
                ASSERT_TRUE(DecodeWithLibavcodec(
                    codec == STREAM_OUTPUT_H265, encoded, [&](unsigned picture, const AVFrame& frame) {
                        const Bytes expected = VideoRangeLuma(pictures[picture]);
                        psnr[picture] =
                            Psnr(Plane(frame, 0, kSceneWidth, kSceneHeight).data(), expected.data(), expected.size());
                    }));
                ASSERT_EQ(psnr.size(), size_t(FRAMES));
                double sum = 0;
                for (const auto& [picture, value] : psnr)
                {
                    sum += value;
                    EXPECT_GT(value, quality.lowest - 1.0) << "picture " << picture;
                }
                const double mean = sum / FRAMES;
                EXPECT_GE(mean, quality.lowest);
                EXPECT_LE(mean, quality.highest);
                lowestMean = std::min(lowestMean, mean);
                highestMean = std::max(highestMean, mean);
            }
            EXPECT_EQ(ways.size(), codec == STREAM_OUTPUT_H265 ? 2u : 3u) << "every way of the codec is coded";
        }
        EXPECT_LE(highestMean - lowestMean, 1.0) << "means from " << lowestMean << " to " << highestMean << " dB";
    }
}

// The encoder counts the processors of the node's affinity mask, as the node's estimate and benchmark
// do (OS_GetCPUCount): under a mask of half the machine, at a rate whose way the mask decides, the
// encoder runs the way the estimate reads (the library's pipeline keeps back more pictures than the
// two B-frames of one picture at a time).
TEST_F(VideoLevels, TheEncoderRunsTheWayOfTheAffinityMasksProcessors)
{
    cpu_set_t machine;
    ASSERT_EQ(sched_getaffinity(0, sizeof(machine), &machine), 0);
    const uint32_t all = static_cast<uint32_t>(CPU_COUNT(&machine));
    // A mask of one processor gives libx264 one frame thread, whose pipeline keeps back no more than
    // one picture at a time does.
    if (all < 4)
        GTEST_SKIP() << all << " processors: no mask of two or more below the machine";
    cpu_set_t half;
    CPU_ZERO(&half);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < int(all / 2); ++cpu)
        if (CPU_ISSET(cpu, &machine))
        {
            CPU_SET(cpu, &half);
            ++kept;
        }
    struct Restore
    {
        cpu_set_t set;
        ~Restore() { sched_setaffinity(0, sizeof(set), &set); }
    } restore{machine};
    ASSERT_EQ(sched_setaffinity(0, sizeof(half), &half), 0);
    const uint32_t masked = OS_GetCPUCount();
    ASSERT_EQ(masked, all / 2);
    // The slowest rate the mask gives the pipeline and the whole machine does not.
    float rate = 0;
    for (int r = 1; r <= 1000 && rate == 0; ++r)
        if (GetCompressionPacing(STREAM_OUTPUT_H264, float(r), masked).libraryPipeline &&
            !GetCompressionPacing(STREAM_OUTPUT_H264, float(r), all).libraryPipeline)
            rate = float(r);
    ASSERT_GT(rate, 0.0f);
    const CompressionPacing pacing = GetCompressionPacing(STREAM_OUTPUT_H264, rate, masked);
    SCOPED_TRACE(::testing::Message() << rate << " fps on " << masked << " of " << all << " processors");

    IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_MONO, 8, 8, kSceneWidth, kSceneHeight);
    format.FrameRate = rate;
    std::vector<Bytes> pictures;
    for (unsigned t = 0; t < 40; ++t)
        pictures.push_back(ReferenceScene(kSceneWidth, kSceneHeight, t));
    const size_t held = MostPicturesHeld(plugin, STREAM_OUTPUT_H264, format, pictures);
    EXPECT_GT(held, size_t(GetCompressionPacing(STREAM_OUTPUT_H264, rate, all).heldPictures))
        << "held as one picture at a time: the encoder counted the whole machine";
    EXPECT_LE(held, pacing.heldPictures);
}

// The threads of the test process while an H.265 stream in the library's pipeline, made under
// `mask`, has coded its first picture.
size_t ThreadsWithH265StreamOpen(const StreamLibrary& plugin, const cpu_set_t& mask, uint32_t* counted)
{
    const acqtest::ScopedAffinity affinity(mask);
    EXPECT_TRUE(affinity.ok());
    *counted = OS_GetCPUCount();
    IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_MONO, 8, 8, kSceneWidth, kSceneHeight);
    format.FrameRate = COMPRESSION_THROUGHPUT_FRAME_RATE;
    ThreadedStream stream(plugin, format, MakeParams(format, 1, STREAM_OUTPUT_H265), 4);
    EXPECT_TRUE(stream.initialized) << acqtest::HarnessLog::Dump();
    if (!stream.initialized)
        return 0;
    const Bytes picture = ReferenceScene(kSceneWidth, kSceneHeight, 0);
    FRAME_DESC input{};
    input.data = const_cast<uint8_t*>(picture.data());
    input.frameSize = static_cast<uint32_t>(picture.size());
    input.timestamp = TimestampOf(0);
    EXPECT_EQ(stream.Submit(&input), STREAM_PROCESS_DONE);
    stream.WaitForIdle();
    size_t threads = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++threads;
    EXPECT_EQ(stream.SubmitEnd(), STREAM_PROCESS_DONE);
    stream.WaitForIdle();
    return threads;
}

// Under a mask of one processor, which any machine has, the node's count (OS_GetCPUCount, which the
// estimate and the benchmark read) is 1, and the encoder runs on as many: libx265 starts fewer
// threads for it than for the whole mask.
TEST_F(VideoLevels, TheEncoderCountsTheOneProcessorOfItsMaskAsTheEstimateDoes)
{
    const acqtest::ProcessorMasks masks;
    ASSERT_GE(masks.first, 0);
    const uint32_t all = static_cast<uint32_t>(masks.count);
    if (all < 2)
        GTEST_SKIP() << "one processor: the whole mask is a mask of one";
    uint32_t countedOne = 0, countedAll = 0;
    const size_t threadsOne = ThreadsWithH265StreamOpen(plugin, masks.one, &countedOne);
    const size_t threadsAll = ThreadsWithH265StreamOpen(plugin, masks.whole, &countedAll);
    EXPECT_EQ(countedOne, 1u);
    EXPECT_EQ(countedAll, all);
    EXPECT_LT(threadsOne, threadsAll) << "libx265 started as many threads under one processor as under " << all;
}

// What the encoder keeps back is bounded in time: frames submitted one at a time (each handled before
// the next, as a camera's are at these rates while the encoder keeps up), the encoder keeps no more
// pictures back than its pacing allows, a quarter of a second of them at most.
TEST_P(VideoStreams, KeepsNoMorePicturesBackThanItsPacingAllows)
{
    const CompressionPacing pacing = Pacing();
    ASSERT_LE(pacing.heldPictures, std::floor(GetParam().frameRate * COMPRESSION_HELD_SECONDS));
    std::vector<Bytes> pictures;
    for (unsigned t = 0; t < 60; ++t)
        pictures.push_back(MovingPattern(WIDTH, HEIGHT, t));
    EXPECT_LE(MostPicturesHeld(plugin, Codec(), Format(), pictures), pacing.heldPictures);
}

// The units of an Annex B stream, without their start codes.
std::vector<Bytes> SplitAnnexB(const uint8_t* data, size_t size)
{
    std::vector<Bytes> units;
    size_t start = SIZE_MAX;
    for (size_t i = 0; i + 3 <= size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
        {
            if (start != SIZE_MAX)
            {
                size_t end = i;
                while (end > start && data[end - 1] == 0)
                    --end;
                units.emplace_back(data + start, data + end);
            }
            start = i + 3;
            i += 2;
        }
    if (start != SIZE_MAX && start < size)
        units.emplace_back(data + start, data + size);
    return units;
}

Bytes LengthPrefixed(const std::vector<Bytes>& units)
{
    Bytes sample;
    for (const Bytes& unit : units)
    {
        const size_t n = unit.size();
        sample.insert(sample.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        sample.insert(sample.end(), unit.begin(), unit.end());
    }
    return sample;
}

// YUV420P pictures (Y, U, V planes back to back) coded by libavcodec's libx264 or libx265 at full range
// and marked so, as this plugin's encoders wrote recordings before they wrote video range: the
// parameter sets and the samples as the recording stores them.
bool EncodeFullRange(bool h265, const std::vector<Bytes>& pictures, Encoded* encoded)
{
    const AVCodec* codec = avcodec_find_encoder_by_name(h265 ? "libx265" : "libx264");
    if (!codec)
        return false;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = WIDTH;
    context->height = HEIGHT;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->color_range = AVCOL_RANGE_JPEG;
    context->time_base = AVRational{1, 30};
    context->framerate = AVRational{30, 1};
    context->gop_size = GOP;
    context->max_b_frames = 0;
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    if (h265)
        av_opt_set(context->priv_data, "x265-params", "log-level=error", 0);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    bool good = avcodec_open2(context, codec, nullptr) == 0;
    if (good)
    {
        for (const Bytes& unit : SplitAnnexB(context->extradata, size_t(context->extradata_size)))
        {
            const unsigned type = h265 ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
            const auto keep = [&](uint16_t* length, uint8_t* bytes) {
                *length = static_cast<uint16_t>(unit.size());
                std::memcpy(bytes, unit.data(), unit.size());
            };
            if (type == (h265 ? 32u : 0u))
                keep(&encoded->info.VPSLength, encoded->info.VPS);
            else if (type == (h265 ? 33u : 7u))
                keep(&encoded->info.SPSLength, encoded->info.SPS);
            else if (type == (h265 ? 34u : 8u))
                keep(&encoded->info.PPSLength, encoded->info.PPS);
        }
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = WIDTH;
        frame->height = HEIGHT;
        frame->color_range = AVCOL_RANGE_JPEG;
        good = av_frame_get_buffer(frame, 0) == 0;
    }
    const auto collect = [&] {
        while (avcodec_receive_packet(context, packet) == 0)
        {
            encoded->samples.push_back({0, TimestampOf(static_cast<unsigned>(packet->pts)),
                                        LengthPrefixed(SplitAnnexB(packet->data, size_t(packet->size)))});
            av_packet_unref(packet);
        }
    };
    for (size_t t = 0; good && t < pictures.size(); ++t)
    {
        good = av_frame_make_writable(frame) == 0;
        const uint8_t* plane = pictures[t].data();
        for (unsigned p = 0; good && p < 3; ++p)
        {
            const unsigned width = p ? WIDTH / 2 : WIDTH, height = p ? HEIGHT / 2 : HEIGHT;
            for (unsigned y = 0; y < height; ++y, plane += width)
                std::memcpy(frame->data[p] + y * frame->linesize[p], plane, width);
        }
        frame->pts = static_cast<int64_t>(t);
        good = good && avcodec_send_frame(context, frame) == 0;
        collect();
    }
    if (good)
    {
        avcodec_send_frame(context, nullptr);
        collect();
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return good && encoded->info.SPSLength != 0 && encoded->info.PPSLength != 0;
}

class VideoRanges : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(plugin.Load()) << plugin.library.Error(); }
    StreamLibrary plugin;
};

// Recordings whose encoder wrote full range (and said so) play back in the plugin's video range: each
// picture the plugin decodes is the recorded picture's levels taken to video range. Left at full range,
// the ramps over every level would stand about 25 dB off.
TEST_F(VideoRanges, FullRangeRecordingsDecodeToVideoRange)
{
    // Ramps over every level: luma across, U down, V across the other way.
    Bytes full;
    for (unsigned y = 0; y < HEIGHT; ++y)
        for (unsigned x = 0; x < WIDTH; ++x)
            full.push_back(static_cast<uint8_t>(x * 255 / (WIDTH - 1)));
    for (unsigned y = 0; y < HEIGHT / 2; ++y)
        for (unsigned x = 0; x < WIDTH / 2; ++x)
            full.push_back(static_cast<uint8_t>(y * 255 / (HEIGHT / 2 - 1)));
    for (unsigned y = 0; y < HEIGHT / 2; ++y)
        for (unsigned x = 0; x < WIDTH / 2; ++x)
            full.push_back(static_cast<uint8_t>(255 - x * 255 / (WIDTH / 2 - 1)));
    // The same picture in video range: luma as a gray level, chroma scaled about 128.
    Bytes video;
    for (size_t i = 0; i < full.size(); ++i)
    {
        unsigned yuv[3];
        acqtest::RgbToYuvReference(full[i], full[i], full[i], yuv);
        video.push_back(static_cast<uint8_t>(
            i < size_t(WIDTH) * HEIGHT ? yuv[0] : std::lround(128.0 + (full[i] - 128.0) * 224.0 / 255.0)));
    }
    for (const uint8_t codec : {STREAM_OUTPUT_H264, STREAM_OUTPUT_H265})
    {
        SCOPED_TRACE(codec == STREAM_OUTPUT_H264 ? "H.264" : "H.265");
        Encoded encoded{};
        ASSERT_TRUE(EncodeFullRange(codec == STREAM_OUTPUT_H265, std::vector<Bytes>(GOP, full), &encoded));
        ASSERT_EQ(encoded.samples.size(), size_t(GOP));
        const IMAGE_FORMAT recorded = MakeFormat(PIXEL_FORMAT_MONO, 8, 8, WIDTH, HEIGHT, codec);
        CAMERA_STREAM_PARAMETERS params = MakeParams(recorded);
        params.CodecInfo = encoded.info;
        SyncStream decoder(plugin, recorded, params);
        ASSERT_TRUE(decoder.initialized) << acqtest::HarnessLog::Dump();
        for (const auto& sample : encoded.samples)
        {
            Bytes picture;
            ASSERT_TRUE(decoder.Run(sample.data, &picture, 0, sample.timestamp)) << acqtest::HarnessLog::Dump();
            ASSERT_EQ(picture.size(), video.size());
            EXPECT_GT(Psnr(picture.data(), video.data(), video.size()), 40.0)
                << "picture " << PictureOf(sample.timestamp);
        }
    }
}

// The edges of the camera rates: 2, 10, 30 and the throughput rate (1,000 fps).
const VideoCase kVideoCases[] = {
    {STREAM_OUTPUT_H264, 2.0f},  {STREAM_OUTPUT_H264, 10.0f},
    {STREAM_OUTPUT_H264, 30.0f}, {STREAM_OUTPUT_H264, COMPRESSION_THROUGHPUT_FRAME_RATE},
    {STREAM_OUTPUT_H265, 2.0f},  {STREAM_OUTPUT_H265, 10.0f},
    {STREAM_OUTPUT_H265, 30.0f}, {STREAM_OUTPUT_H265, COMPRESSION_THROUGHPUT_FRAME_RATE},
};

INSTANTIATE_TEST_SUITE_P(Codecs, VideoStreams, ::testing::ValuesIn(kVideoCases), [](const auto& info) {
    return std::string(info.param.codec == STREAM_OUTPUT_H264 ? "H264_" : "H265_") +
           std::to_string(static_cast<int>(info.param.frameRate)) + "fps";
});

}  // namespace
