// The estimate of seconds per frame from the performance table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Common/CompressionPacing.h"
#include "Node/Streamer/PerformanceTable.h"
#include "Node/Streamer/Streamer.h"
#include "PixelFormat.h"
#include "StreamerTestSupport.h"

namespace streamertest
{
namespace
{

using PT = PerformanceTable;
constexpr double kPixels = 2048.0 * 2048.0;

// The margins of a path's time, sized from the quiet recordings: in the library's pipeline, and one
// picture at a time.
constexpr double kPipelineMargin = 1.6;
constexpr double kOneAtATimeMargin = 1.45;
// One picture at a time, the encoder's cell counts its own spread this many times beyond its slower
// measurement.
constexpr double kCellSpreads = 2.0;

// A path's time as the fill counts it: at least `floor` and 0, then `margin` times that or that with
// the path's own spread, whichever is larger.
double CountedPathTime(double beyond, double floor, double spread, double margin = kPipelineMargin)
{
    const double base = std::max({beyond, floor, 0.0});
    return std::max(margin * base, base + spread);
}

// Distinct rates: processing cells by sub-table, level, scale and depth (level 4 never measured);
// codec cells by type, format and quality for the formats the benchmark measures (RGB stays 0).
uint64_t ProcessingRate(uint32_t subTable, uint32_t level, uint32_t scale, uint32_t depth)
{
    return (1 + subTable) * 1000000ull + level * 100000ull + scale * 10000ull + depth * 1000ull;
}
uint64_t CodecRate(uint32_t type, uint32_t format, uint32_t quality)
{
    return type * 1000000ull + format * 1000ull + quality * 10ull + 7;
}

void FillTable(PT& table)
{
    for (uint32_t level = 0; level < 4; ++level)
        for (uint32_t depth = 0; depth < 5; ++depth)
        {
            table.Set(PT::Unpacking, PT::UnpackingCell(level, depth), ProcessingRate(PT::Unpacking, level, 0, depth));
            for (uint32_t sub : {PT::MonoScaling, PT::YuvPlaning, PT::DebayerLow, PT::DebayerHigh})
                for (uint32_t scale = 0; scale < 5; ++scale)
                    table.Set(sub, PT::ProcessingCell(level, scale, depth), ProcessingRate(sub, level, scale, depth));
        }
    for (uint32_t type : {3u, 4u, 5u})
        for (uint32_t format : {PIXEL_FORMAT_MONO, PIXEL_FORMAT_BAYER_RG, PIXEL_FORMAT_RGBX, PIXEL_FORMAT_YUV444P,
                                PIXEL_FORMAT_YUV422P, PIXEL_FORMAT_YUV420P})
            for (uint32_t quality = 0; quality < 3; ++quality)
            {
                table.Set(PT::CodecBase + type, PT::CodecCell(format, quality), CodecRate(type, format, quality));
                if (type != STREAM_OUTPUT_JPEG)
                    for (uint32_t way : {COMPRESSION_WAY_ONE_AT_A_TIME_WITH_B_FRAMES, COMPRESSION_WAY_ONE_AT_A_TIME})
                        table.Set(PT::CodecBase + type, PT::CodecCell(format, quality, way),
                                  CodecRate(type, format, way * PT::QualitiesPerWay + quality));
            }
}

struct EstimateCase
{
    const char* name;
    uint32_t pixelFormat;
    uint32_t bits;
    uint8_t inputCompression;
    uint32_t outputWidth;  // of a 2048-wide input
    uint8_t outputType;
    uint32_t debayerQuality;
    uint32_t level;
    uint32_t streams;
    uint32_t cpus;
    bool gpuFlag;  // set the GPU flag of the output type first
    double expected;
    float frameRate =
        COMPRESSION_THROUGHPUT_FRAME_RATE;  // the camera's: a slow one's encoder codes one picture at a time
};

double Per(uint64_t rate)
{
    return kPixels / static_cast<double>(rate);
}

const EstimateCase kCases[] = {
    {"Mono8AtScale1NeedsNoStage", PIXEL_FORMAT_MONO, 8, 1, 2048, 1, 0, 0, 1, 8, false, 0.0},
    {"Mono8AtScale2IsMonoScaling", PIXEL_FORMAT_MONO, 8, 1, 1024, 1, 0, 0, 1, 8, false,
     Per(ProcessingRate(1, 0, 1, 0))},
    {"FourStreamsUseLevel2", PIXEL_FORMAT_MONO, 8, 1, 1024, 1, 0, 0, 4, 8, false, Per(ProcessingRate(1, 2, 1, 0))},
    {"StreamsBeyondTheProcessorsUseTheProcessors", PIXEL_FORMAT_MONO, 8, 1, 1024, 1, 0, 0, 8, 2, false,
     Per(ProcessingRate(1, 1, 1, 0))},
    {"ScaleThreeCountsAsScaleIndex1", PIXEL_FORMAT_MONO, 8, 1, 682, 1, 0, 0, 1, 8, false,
     Per(ProcessingRate(1, 0, 1, 0))},
    {"OutputWiderThanInputIsScale0", PIXEL_FORMAT_MONO, 8, 1, 4096, 1, 0, 0, 1, 8, false, 0.0},
    {"ScaleAbove16", PIXEL_FORMAT_MONO, 8, 1, 120, 1, 0, 0, 1, 8, false, 0.0},
    {"OutputWidth0", PIXEL_FORMAT_MONO, 8, 1, 0, 1, 0, 0, 1, 8, false, 0.0},
    {"H264PassThrough", PIXEL_FORMAT_MONO, 8, 4, 2048, 4, 0, 0, 1, 8, false, double(std::numeric_limits<float>::min())},
    {"H264DecodedHasNoEstimate", PIXEL_FORMAT_MONO, 8, 4, 2048, 1, 0, 0, 1, 8, false, 0.0},
    {"BayerAtLevel4IsNotMeasured", PIXEL_FORMAT_BAYER_RG, 8, 1, 2048, 1, 0, 0, 12, 12, false, 0.0},
    {"BayerWithEightProcessorsUsesLevel3", PIXEL_FORMAT_BAYER_RG, 8, 1, 2048, 1, 0, 0, 12, 8, false,
     Per(ProcessingRate(3, 3, 0, 0))},
    {"HighQualityDebayering", PIXEL_FORMAT_BAYER_GB, 8, 1, 1024, 1, 1, 0, 1, 8, false, Per(ProcessingRate(4, 0, 1, 0))},
    {"Mono12UnpacksThenScalesAt8Bits", PIXEL_FORMAT_MONO, 12, 1, 1024, 1, 0, 0, 1, 8, false,
     Per(ProcessingRate(0, 0, 0, 2)) + Per(ProcessingRate(1, 0, 1, 0))},
    {"Mono12AtScale1OnlyUnpacks", PIXEL_FORMAT_MONO, 12, 1, 2048, 1, 0, 0, 1, 8, false,
     Per(ProcessingRate(0, 0, 0, 2))},
    {"PackedYuvIsPlanedAtItsDepth", PIXEL_FORMAT_YUV422, 10, 1, 1024, 1, 0, 0, 1, 8, false,
     Per(ProcessingRate(2, 0, 1, 1))},
    {"PlanarYuvScaledByPlaning", PIXEL_FORMAT_YUV420P, 8, 1, 512, 1, 0, 0, 1, 8, false,
     Per(ProcessingRate(2, 0, 2, 0))},
    {"FourCCScaledByPlaning", 0x30323449, 8, 1, 1024, 1, 0, 0, 1, 8, false, Per(ProcessingRate(2, 0, 1, 0))},
    {"JpegOfMonoAtScale2", PIXEL_FORMAT_MONO, 8, 1, 1024, 3, 0, 0, 1, 8, false,
     Per(ProcessingRate(1, 0, 1, 0)) + kPixels / 4.0 / double(CodecRate(3, PIXEL_FORMAT_MONO, 0))},
    {"H264OfBayerHighQuality", PIXEL_FORMAT_BAYER_RG, 8, 1, 2048, 4, 0, 2, 1, 8, false,
     Per(ProcessingRate(3, 0, 0, 0)) + Per(CodecRate(4, PIXEL_FORMAT_BAYER_RG, 2))},
    {"H265OfMonoAtScale2", PIXEL_FORMAT_MONO, 8, 1, 1024, 5, 0, 1, 1, 8, false,
     Per(ProcessingRate(1, 0, 1, 0)) + kPixels / 4.0 / double(CodecRate(5, PIXEL_FORMAT_MONO, 1))},
    {"FourCCUsesTheYuv420PCodecCell", 0x30323449, 8, 1, 2048, 4, 0, 0, 1, 8, false,
     Per(CodecRate(4, PIXEL_FORMAT_YUV420P, 0))},
    {"GpuOutputSkipsTheProcessingStages", PIXEL_FORMAT_BAYER_RG, 8, 1, 1024, 4, 0, 0, 1, 8, true,
     Per(CodecRate(4, PIXEL_FORMAT_BAYER_RG, 0))},
    {"UnmeasuredCodecCell", PIXEL_FORMAT_RGB, 8, 1, 2048, 3, 0, 0, 1, 8, false, 0.0},
    {"DepthBelow8", PIXEL_FORMAT_MONO, 7, 1, 1024, 1, 0, 0, 1, 8, false, 0.0},
    {"DepthAbove16", PIXEL_FORMAT_MONO, 18, 1, 1024, 1, 0, 0, 1, 8, false, 0.0},
    {"QualityBeyondTheFormatsRow", PIXEL_FORMAT_MONO, 8, 1, 2048, 4, 0, 11, 1, 8, false, 0.0},
    {"QualityBeyondHighIsNotTheOtherWaysCell", PIXEL_FORMAT_YUV420P, 8, 1, 2048, 4, 0, 3, 1, 8, true, 0.0},
    // libx265's pipeline keeps 10 pictures back: a quarter of a second from 40 fps on.
    {"H265AtFortyFpsRunsTheLibrarysPipeline", PIXEL_FORMAT_YUV420P, 8, 1, 2048, 5, 0, 2, 1, 8, true,
     Per(CodecRate(5, PIXEL_FORMAT_YUV420P, 2)), 40.0f},
    {"H265BelowFortyFpsCodesOnePictureAtATime", PIXEL_FORMAT_YUV420P, 8, 1, 2048, 5, 0, 2, 1, 8, true,
     Per(CodecRate(5, PIXEL_FORMAT_YUV420P, 8)), 39.9f},
    // libx264 on 8 processors: its pipeline from 64 fps, one picture at a time with B-frames from
    // 8 fps, without below.
    {"H264AtSixtyFourFpsRunsTheLibrarysPipeline", PIXEL_FORMAT_YUV420P, 8, 1, 2048, 4, 0, 0, 1, 8, true,
     Per(CodecRate(4, PIXEL_FORMAT_YUV420P, 0)), 64.0f},
    {"H264OfBayerOnePictureAtATime", PIXEL_FORMAT_BAYER_RG, 8, 1, 2048, 4, 0, 1, 1, 8, false,
     Per(ProcessingRate(3, 0, 0, 0)) + Per(CodecRate(4, PIXEL_FORMAT_BAYER_RG, 4)), 30.0f},
    {"H264AtEightFpsKeepsItsBFrames", PIXEL_FORMAT_YUV420P, 8, 1, 2048, 4, 0, 2, 1, 8, true,
     Per(CodecRate(4, PIXEL_FORMAT_YUV420P, 5)), 8.0f},
    {"H264BelowEightFpsCodesWithoutBFrames", PIXEL_FORMAT_YUV420P, 8, 1, 2048, 4, 0, 2, 1, 8, true,
     Per(CodecRate(4, PIXEL_FORMAT_YUV420P, 8)), 7.9f},
    {"JpegOfASlowCameraIsTheSame", PIXEL_FORMAT_MONO, 8, 1, 1024, 3, 0, 0, 1, 8, false,
     Per(ProcessingRate(1, 0, 1, 0)) + kPixels / 4.0 / double(CodecRate(3, PIXEL_FORMAT_MONO, 0)), 1.0f},
};

class Estimate : public ::testing::TestWithParam<EstimateCase>
{};

TEST_P(Estimate, FollowsTheTable)
{
    const EstimateCase& c = GetParam();
    PT table;
    ASSERT_TRUE(table.Valid());
    FillTable(table);
    if (c.gpuFlag)
        table.SetGpuFlag(c.outputType);
    IMAGE_FORMAT format = MonoFormat(2048, 2048, c.bits);
    format.PixelFormat = c.pixelFormat;
    format.Compression = c.inputCompression;
    format.FrameRate = c.frameRate;
    CAMERA_STREAM_PARAMETERS params = ScaledParams(format, 1, c.outputType);
    params.OutputWidth = c.outputWidth;
    params.OutputHeight = c.outputWidth;
    params.DebayerQuality = c.debayerQuality;
    params.Compression.Level = c.level;
    bool gpu = !c.gpuFlag;
    const float seconds = table.Estimate(format, params, c.streams, c.cpus, &gpu);
    EXPECT_FLOAT_EQ(seconds, static_cast<float>(c.expected));
    if (c.inputCompression == STREAM_OUTPUT_UNCOMPRESSED && c.expected > 0.0)
    {
        EXPECT_EQ(gpu, c.gpuFlag) << "the GPU flag of the output type is reported";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Estimate, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EstimateCase>& info) {
                             return std::string(info.param.name);
                         });

// The fill step gives the formats the benchmark does not measure an estimate of JPEG: the layout that
// the stages make of them, packed YUV planed first.
TEST(FilledTable, JpegOfEachFormatOfColourCodesTheLayoutTheStagesMake)
{
    PT table;
    ASSERT_TRUE(table.Valid());
    table.Set(PT::YuvPlaning, PT::ProcessingCell(0, 0, 0), ProcessingRate(PT::YuvPlaning, 0, 0, 0));
    table.Set(PT::DebayerLow, PT::ProcessingCell(0, 0, 0), ProcessingRate(PT::DebayerLow, 0, 0, 0));
    for (uint32_t format :
         {PIXEL_FORMAT_MONO, PIXEL_FORMAT_RGBX, PIXEL_FORMAT_YUV444P, PIXEL_FORMAT_YUV422P, PIXEL_FORMAT_YUV420P})
        table.Set(PT::CodecBase + STREAM_OUTPUT_JPEG, PT::CodecCell(format, 0),
                  CodecRate(STREAM_OUTPUT_JPEG, format, 0));
    table.FillUnmeasured();

    const struct
    {
        uint32_t pixelFormat;
        uint32_t jpegAs;  // the measured JPEG cell that stands for it
        bool planed;      // packed YUV: planed first
    } formats[] = {
        {PIXEL_FORMAT_BAYER_GB, PIXEL_FORMAT_YUV444P, false}, {PIXEL_FORMAT_RGB, PIXEL_FORMAT_RGBX, false},
        {PIXEL_FORMAT_BGR, PIXEL_FORMAT_RGBX, false},         {PIXEL_FORMAT_RGBX, PIXEL_FORMAT_RGBX, false},
        {PIXEL_FORMAT_BGRX, PIXEL_FORMAT_RGBX, false},        {PIXEL_FORMAT_YUV411, PIXEL_FORMAT_RGBX, true},
        {PIXEL_FORMAT_YUV411_R, PIXEL_FORMAT_RGBX, true},     {PIXEL_FORMAT_YUV422, PIXEL_FORMAT_YUV422P, true},
        {PIXEL_FORMAT_YUV422_R, PIXEL_FORMAT_YUV422P, true},  {PIXEL_FORMAT_YUV444, PIXEL_FORMAT_YUV444P, true},
        {PIXEL_FORMAT_YUV420P, PIXEL_FORMAT_YUV420P, false},  {PIXEL_FORMAT_YUV422P, PIXEL_FORMAT_YUV422P, false},
        {PIXEL_FORMAT_YUV444P, PIXEL_FORMAT_YUV444P, false},  {PIXEL_FORMAT_NV12, PIXEL_FORMAT_YUV420P, false},
        {PIXEL_FORMAT_NV21, PIXEL_FORMAT_YUV420P, false},
    };
    for (const auto& f : formats)
    {
        SCOPED_TRACE(PixelFormatName(f.pixelFormat));
        IMAGE_FORMAT format = MonoFormat(2048, 2048);
        format.PixelFormat = f.pixelFormat;
        const CAMERA_STREAM_PARAMETERS params = ScaledParams(format, 1, STREAM_OUTPUT_JPEG);
        const double processing = f.planed                            ? Per(ProcessingRate(PT::YuvPlaning, 0, 0, 0))
                                  : PixelFormatIsBayer(f.pixelFormat) ? Per(ProcessingRate(PT::DebayerLow, 0, 0, 0))
                                                                      : 0.0;
        EXPECT_FLOAT_EQ(table.Estimate(format, params, 1, 8, nullptr),
                        static_cast<float>(processing + Per(CodecRate(STREAM_OUTPUT_JPEG, f.jpegAs, 0))));
    }
}

// The video encoders: each path of colour is measured with H.264 at Low and Medium, Mono and Bayer
// with H.264 at each quality, H.265 only on YUV420P. Every cell of a path of colour is YUV420P's time
// plus the path's own beyond YUV420P's: at a level measured, the time measured there, else the
// largest measured; never less than its conversion's measured one picture at a time (nor 0), and with
// its margin: 1.6 times, or the spread of the two cells' measurements added where that is larger.
// Mono's and Bayer's H.265 cells add their time at Medium (none when it measured faster) with its
// margin. A twin (the same samples in another order) and the other Bayer orders take their path's
// rates; a path the plugin refused, and a format no path stands for, get none. The encoders run self-threaded: their cell is the whole estimate.
TEST(FilledTable, EachPathAddsItsOwnCostToTheEncodersTimeOnYuv420P)
{
    constexpr uint64_t M = 1000000;
    // YUV420P at Low, Medium, High per encoder; High is the slowest. H.264's faster measurements.
    const uint64_t yuv[2][3] = {{100 * M, 80 * M, 60 * M}, {20 * M, 18 * M, 15 * M}};
    const uint64_t yuvFastest[2] = {104 * M, 82 * M};
    const auto per = [](uint64_t rate) { return 1.0 / static_cast<double>(rate); };
    // YUV420P one picture at a time without B-frames at Medium, where each path's conversion is measured.
    const uint64_t yuvOneAtATime = 60 * M;
    const struct
    {
        uint32_t pixelFormat;
        uint32_t twin;
        uint64_t measured[2];  // H.264 at Low and Medium; 0: refused by the plugin
        uint64_t fastest[2];   // the faster measurements
        uint64_t oneAtATime;   // its conversion, measured one picture at a time; 0: not measured
    } paths[] = {
        {PIXEL_FORMAT_RGB, PIXEL_FORMAT_BGR, {60 * M, 50 * M}, {66 * M, 52 * M}, 40 * M},
        // Bound by its own conversion: as slow at Low as at Medium, the most time beyond YUV420P at Low.
        {PIXEL_FORMAT_RGBX, PIXEL_FORMAT_BGRX, {40 * M, 40 * M}, {40 * M, 40 * M}, 50 * M},
        {PIXEL_FORMAT_YUV411, PIXEL_FORMAT_YUV411_R, {0, 10 * M}, {0, 11 * M}, 8 * M},  // refused at Low only
        {PIXEL_FORMAT_YUV422, PIXEL_FORMAT_YUV422_R, {90 * M, 70 * M}, {95 * M, 70 * M}, 0},
        // Measured faster than YUV420P in the pipeline: its conversion's time one picture at a time.
        {PIXEL_FORMAT_YUV444, 0, {120 * M, 90 * M}, {125 * M, 91 * M}, 50 * M},
        {PIXEL_FORMAT_YUV422P, 0, {0, 0}, {0, 0}, 0},
        {PIXEL_FORMAT_YUV444P, 0, {100 * M, 80 * M}, {100 * M, 80 * M}, 0},
        {PIXEL_FORMAT_NV12, PIXEL_FORMAT_NV21, {95 * M, 79 * M}, {97 * M, 81 * M}, 59 * M},
    };
    const uint64_t monoBayerH264[2][3] = {{150 * M, 120 * M, 90 * M}, {45 * M, 30 * M, 20 * M}};
    const uint64_t bayerFastestAtMedium = 33 * M;
    PT table;
    ASSERT_TRUE(table.Valid());
    table.SetGpuFlag(STREAM_OUTPUT_H264);
    table.SetGpuFlag(STREAM_OUTPUT_H265);
    const uint32_t h264 = PT::CodecBase + STREAM_OUTPUT_H264;
    for (uint32_t codec = 0; codec < 2; ++codec)
        for (uint32_t quality = 0; quality < 3; ++quality)
            table.Set(h264 + codec, PT::CodecCell(PIXEL_FORMAT_YUV420P, quality), yuv[codec][quality]);
    for (uint32_t quality : PT::ColourLevels)
        table.SetFastest(h264, PT::CodecCell(PIXEL_FORMAT_YUV420P, quality), yuvFastest[quality]);
    const uint32_t oneAtATime = PT::CodecCell(0, PT::ColourQuality, COMPRESSION_WAY_ONE_AT_A_TIME);
    table.Set(h264, PT::CodecCell(PIXEL_FORMAT_YUV420P, 0) + oneAtATime, yuvOneAtATime);
    for (const auto& path : paths)
    {
        for (uint32_t quality : PT::ColourLevels)
        {
            table.Set(h264, PT::CodecCell(path.pixelFormat, quality), path.measured[quality]);
            table.SetFastest(h264, PT::CodecCell(path.pixelFormat, quality), path.fastest[quality]);
        }
        table.Set(h264, PT::CodecCell(path.pixelFormat, 0) + oneAtATime, path.oneAtATime);
    }
    for (uint32_t quality = 0; quality < 3; ++quality)
    {
        table.Set(h264, PT::CodecCell(PIXEL_FORMAT_MONO, quality), monoBayerH264[0][quality]);
        table.Set(h264, PT::CodecCell(PIXEL_FORMAT_BAYER_RG, quality), monoBayerH264[1][quality]);
    }
    table.SetFastest(h264, PT::CodecCell(PIXEL_FORMAT_BAYER_RG, 1), bayerFastestAtMedium);
    table.FillUnmeasured();

    const auto estimate = [&](uint32_t pixelFormat, uint8_t type, uint32_t quality) {
        IMAGE_FORMAT format = MonoFormat(2048, 2048);
        format.PixelFormat = pixelFormat;
        format.FrameRate = COMPRESSION_THROUGHPUT_FRAME_RATE;
        CAMERA_STREAM_PARAMETERS params = ScaledParams(format, 1, type);
        params.Compression.Level = quality;
        return table.Estimate(format, params, 1, 8, nullptr);
    };
    for (const auto& path : paths)
    {
        const double conversion = path.oneAtATime != 0 ? std::max(0.0, per(path.oneAtATime) - per(yuvOneAtATime)) : 0.0;
        double atLevel[3] = {-1.0, -1.0, -1.0};
        for (uint32_t quality : PT::ColourLevels)
            if (path.measured[quality] != 0)
            {
                const double margin = per(path.measured[quality]) - per(path.fastest[quality]) + per(yuv[0][quality]) -
                                      per(yuvFastest[quality]);
                atLevel[quality] =
                    CountedPathTime(per(path.measured[quality]) - per(yuv[0][quality]), conversion, margin);
            }
        const double largest = std::max(atLevel[0], atLevel[1]);
        for (uint32_t pixelFormat : {path.pixelFormat, path.twin})
            for (uint32_t codec = 0; codec < 2 && pixelFormat != 0; ++codec)
                for (uint32_t quality = 0; quality < 3; ++quality)
                {
                    const uint8_t type = static_cast<uint8_t>(STREAM_OUTPUT_H264 + codec);
                    SCOPED_TRACE(::testing::Message()
                                 << PixelFormatName(pixelFormat) << ", type " << int(type) << ", quality " << quality);
                    const double own = codec == 0 && atLevel[quality] >= 0.0 ? atLevel[quality] : largest;
                    const double expected = largest < 0.0 ? 0.0 : kPixels * (per(yuv[codec][quality]) + own);
                    EXPECT_NEAR(estimate(pixelFormat, type, quality), expected, expected * 1e-6);
                }
    }
    for (uint32_t bayer : {PIXEL_FORMAT_BAYER_RG, PIXEL_FORMAT_BAYER_GB})
        for (uint32_t quality = 0; quality < 3; ++quality)
        {
            SCOPED_TRACE(::testing::Message() << PixelFormatName(bayer) << ", quality " << quality);
            EXPECT_NEAR(estimate(bayer, STREAM_OUTPUT_H264, quality), Per(monoBayerH264[1][quality]),
                        Per(monoBayerH264[1][quality]) * 1e-6);
            const double own = per(30 * M) - per(yuv[0][1]);
            const double margin = per(30 * M) - per(bayerFastestAtMedium) + per(yuv[0][1]) - per(yuvFastest[1]);
            const double h265 = kPixels * (per(yuv[1][quality]) + CountedPathTime(own, 0.0, margin));
            EXPECT_NEAR(estimate(bayer, STREAM_OUTPUT_H265, quality), h265, h265 * 1e-6);
        }
    for (uint32_t quality = 0; quality < 3; ++quality)
    {
        EXPECT_NEAR(estimate(PIXEL_FORMAT_MONO, STREAM_OUTPUT_H264, quality), Per(monoBayerH264[0][quality]),
                    Per(monoBayerH264[0][quality]) * 1e-6);
        const double mono = kPixels * (per(yuv[1][quality]) + per(yuv[0][1]) - per(yuvFastest[1]));
        EXPECT_NEAR(estimate(PIXEL_FORMAT_MONO, STREAM_OUTPUT_H265, quality), mono, mono * 1e-6)
            << "measured faster than YUV420P with H.264 at Medium: YUV420P's rate with H.265, less the spread";
    }
    for (uint32_t quality = 0; quality < 3; ++quality)
        EXPECT_GT(estimate(PIXEL_FORMAT_YUV444, STREAM_OUTPUT_H264, quality),
                  estimate(PIXEL_FORMAT_YUV420P, STREAM_OUTPUT_H264, quality))
            << "measured faster than YUV420P, and still never given its rate, at quality " << quality;
    EXPECT_GT(estimate(PIXEL_FORMAT_RGBX, STREAM_OUTPUT_H264, 0), estimate(PIXEL_FORMAT_RGBX, STREAM_OUTPUT_H264, 1))
        << "RGBX at Low is given the time measured at Low, where its conversion bounds it most";
    EXPECT_EQ(estimate(PIXEL_FORMAT_YUV420P_R, STREAM_OUTPUT_H264, 1), 0.0f) << "no path stands for it";
}

// A path's margin is the larger of 1.6 times its time and its own spread: of two paths that measured
// the same slower rates, one that varied little counts its time 1.6 times, and one whose measurements
// spread further than that its time with the spread added.
TEST(FilledTable, EachPathsMarginIsTheFactorOrItsOwnSpreadWhicheverIsLarger)
{
    constexpr uint64_t M = 1000000;
    PT table;
    ASSERT_TRUE(table.Valid());
    const uint32_t h264 = PT::CodecBase + STREAM_OUTPUT_H264;
    for (uint32_t quality = 0; quality < 3; ++quality)
        table.Set(h264, PT::CodecCell(PIXEL_FORMAT_YUV420P, quality), 80 * M);
    const struct
    {
        uint32_t pixelFormat;
        uint64_t fastest;
        double counted;  // seconds per pixel added to YUV420P's
    } paths[] = {
        // beyond = 1/40M - 1/80M; its spread, 1/40M - 1/44M, is less than 0.6 times that.
        {PIXEL_FORMAT_RGB, 44 * M, 1.6 * (1.0 / (40.0 * M) - 1.0 / (80.0 * M))},
        // Its spread, 1/40M - 1/80M, is the whole time again: more than 0.6 times it.
        {PIXEL_FORMAT_YUV422P, 80 * M, 2.0 * (1.0 / (40.0 * M) - 1.0 / (80.0 * M))},
    };
    for (const auto& path : paths)
        for (uint32_t quality : PT::ColourLevels)
        {
            table.Set(h264, PT::CodecCell(path.pixelFormat, quality), 40 * M);
            table.SetFastest(h264, PT::CodecCell(path.pixelFormat, quality), path.fastest);
        }
    table.FillUnmeasured();
    for (const auto& path : paths)
        for (uint32_t quality = 0; quality < 3; ++quality)
        {
            SCOPED_TRACE(::testing::Message() << PixelFormatName(path.pixelFormat) << ", quality " << quality);
            EXPECT_NEAR(double(table.Get(h264, PT::CodecCell(path.pixelFormat, quality))),
                        1.0 / (1.0 / (80.0 * M) + path.counted), 1.0);
        }
}

// One picture at a time, the encoders are measured on YUV420P in each way, and each path once with
// each codec (without B-frames at Medium): every other format adds its path's time beyond YUV420P's
// there, measured with the same codec (with H.265 at least its time with H.264), with its margin (1.45
// times, or RGB's wide spread added; 1.6 at H.265's other levels), to YUV420P's in the way, codec and
// quality at hand, and is never faster than
// in the library's pipeline; a twin and the other Bayer orders take their path's; a format without a
// pipeline estimate, or whose path was not measured one picture at a time with the codec, gives none
// for a slow camera.
TEST(FilledTable, OnePictureAtATimeEachFormatAddsItsPathsTimeMeasuredOnePictureAtATime)
{
    constexpr uint64_t M = 1000000;
    const struct
    {
        uint32_t pixelFormat;
        uint64_t pipeline;           // H.264 at Medium in the library's pipeline; 0: no estimate
        uint64_t oneAtATime[2];      // its path one picture at a time without B-frames at Medium, H.264 and
                                     // H.265; 0: not measured
        uint64_t fastestOneAtATime;  // the faster of its H.264 measurements there; 0: the same
    } formats[] = {{PIXEL_FORMAT_YUV420P, 80 * M, {60 * M, 100 * M}, 62 * M},
                   {PIXEL_FORMAT_MONO, 120 * M, {50 * M, 40 * M}, 0},
                   {PIXEL_FORMAT_RGB, 40 * M, {20 * M, 30 * M}, 40 * M},
                   {PIXEL_FORMAT_BAYER_RG, 30 * M, {15 * M, 110 * M}, 0},
                   {PIXEL_FORMAT_YUV444, 70 * M, {25 * M, 0}, 0},
                   {PIXEL_FORMAT_YUV444P, 70 * M, {0, 0}, 0},
                   {PIXEL_FORMAT_YUV422P, 0, {0, 0}, 0}};
    // YUV420P one picture at a time: H.265's measured at a quiet moment, faster than its pipeline, so
    // that the cells of paths that cost little are held to the pipeline's rates.
    const uint64_t yuvOneAtATime[2] = {60 * M, 100 * M};
    const double kYuvSpread = 1.0 / (60.0 * M) - 1.0 / (62.0 * M);  // of H.264's YUV420P, measured 60 and 62
    PT table;
    ASSERT_TRUE(table.Valid());
    for (uint32_t codec = 0; codec < 2; ++codec)
    {
        const uint8_t type = static_cast<uint8_t>(STREAM_OUTPUT_H264 + codec);
        table.SetGpuFlag(type);
        table.Set(PT::CodecBase + type, PT::CodecCell(PIXEL_FORMAT_YUV420P, 1), 80 * M);
        for (const auto& f : formats)
            table.Set(PT::CodecBase + type, PT::CodecCell(f.pixelFormat, 1, COMPRESSION_WAY_ONE_AT_A_TIME),
                      f.pixelFormat == PIXEL_FORMAT_YUV420P ? yuvOneAtATime[codec] : f.oneAtATime[codec]);
    }
    // H.265 at High, whose paths were measured at Medium only.
    table.Set(PT::CodecBase + STREAM_OUTPUT_H265, PT::CodecCell(PIXEL_FORMAT_YUV420P, 2), 80 * M);
    table.Set(PT::CodecBase + STREAM_OUTPUT_H265, PT::CodecCell(PIXEL_FORMAT_YUV420P, 2, COMPRESSION_WAY_ONE_AT_A_TIME),
              50 * M);
    for (const auto& f : formats)
    {
        table.Set(PT::CodecBase + STREAM_OUTPUT_H264, PT::CodecCell(f.pixelFormat, 1), f.pipeline);
        if (f.fastestOneAtATime != 0)
            table.SetFastest(PT::CodecBase + STREAM_OUTPUT_H264,
                             PT::CodecCell(f.pixelFormat, 1, COMPRESSION_WAY_ONE_AT_A_TIME), f.fastestOneAtATime);
    }
    table.FillUnmeasured();

    const auto estimate = [](const PT& from, uint32_t pixelFormat, uint8_t type, float frameRate, uint8_t level = 1) {
        IMAGE_FORMAT format = MonoFormat(2048, 2048);
        format.PixelFormat = pixelFormat;
        format.FrameRate = frameRate;
        CAMERA_STREAM_PARAMETERS params = ScaledParams(format, 1, type);
        params.Compression.Level = level;
        return from.Estimate(format, params, 1, 8, nullptr);
    };
    for (uint32_t codec = 0; codec < 2; ++codec)
    {
        const uint8_t type = static_cast<uint8_t>(STREAM_OUTPUT_H264 + codec);
        for (const auto& f : formats)
        {
            SCOPED_TRACE(::testing::Message() << PixelFormatName(f.pixelFormat) << ", type " << int(type));
            // The pipeline's rate as the fill gives it (H.265 from YUV420P's and the path's time).
            const uint64_t pipeline = table.Get(PT::CodecBase + type, PT::CodecCell(f.pixelFormat, 1));
            EXPECT_EQ(pipeline != 0, f.pipeline != 0);
            const uint64_t path = f.pixelFormat == PIXEL_FORMAT_YUV420P ? yuvOneAtATime[codec] : f.oneAtATime[codec];
            double expected = 0.0;
            if (pipeline != 0 && path != 0)
            {
                // H.265 counts at least the path's time with H.264. With H.264 the spread is the path's
                // own and YUV420P's; YUV420P itself takes no path and counts no spread.
                const double floor =
                    codec == 1 && f.oneAtATime[0] != 0 ? 1.0 / double(f.oneAtATime[0]) - 1.0 / (60.0 * M) : 0.0;
                const double spread =
                    codec == 0
                        ? (f.fastestOneAtATime != 0 ? 1.0 / double(path) - 1.0 / double(f.fastestOneAtATime) : 0.0) +
                              kYuvSpread
                        : 0.0;
                const double counted = f.pixelFormat == PIXEL_FORMAT_YUV420P
                                           ? 0.0
                                           : CountedPathTime(1.0 / double(path) - 1.0 / double(yuvOneAtATime[codec]),
                                                             floor, spread, kOneAtATimeMargin);
                // H.264's YUV420P cell counts its own spread twice more.
                const double cell = 1.0 / double(yuvOneAtATime[codec]) + (codec == 0 ? kCellSpreads * kYuvSpread : 0.0);
                expected = kPixels * std::max(cell + counted, 1.0 / double(pipeline));
            }
            // 2 fps: one picture at a time without B-frames, for both.
            EXPECT_NEAR(estimate(table, f.pixelFormat, type, 2.0f), expected, expected * 1e-6);
            if (pipeline != 0)
            {
                EXPECT_NEAR(estimate(table, f.pixelFormat, type, COMPRESSION_THROUGHPUT_FRAME_RATE), Per(pipeline),
                            Per(pipeline) * 1e-6);
            }
        }
        EXPECT_EQ(estimate(table, PIXEL_FORMAT_BGR, type, 2.0f), estimate(table, PIXEL_FORMAT_RGB, type, 2.0f));
        EXPECT_EQ(estimate(table, PIXEL_FORMAT_BAYER_GB, type, 2.0f),
                  estimate(table, PIXEL_FORMAT_BAYER_RG, type, 2.0f));
    }
    const double rgb = kPixels * (1.0 / (60.0 * M) + (1.0 / (20.0 * M) - 1.0 / (60.0 * M)) +
                                  (1.0 / (20.0 * M) - 1.0 / (40.0 * M)) + (1.0 + kCellSpreads) * kYuvSpread);
    EXPECT_NEAR(estimate(table, PIXEL_FORMAT_RGB, STREAM_OUTPUT_H264, 2.0f), rgb, rgb * 1e-6)
        << "the path's own measurement with its spread, larger than 0.45 times its time, not YUV420P's one picture "
           "at a time and the path's time in the pipeline";
    // Mono's path, which varied not at all, counts 1.45 times its time one picture at a time with each
    // codec's own measurement (where the pipeline's cells count 1.6 times), and 1.6 times at H.265's
    // High, where it was not measured.
    const double mono264 = kPixels * (1.0 / (60.0 * M) + kCellSpreads * kYuvSpread +
                                      kOneAtATimeMargin * (1.0 / (50.0 * M) - 1.0 / (60.0 * M)));
    EXPECT_NEAR(estimate(table, PIXEL_FORMAT_MONO, STREAM_OUTPUT_H264, 2.0f), mono264, mono264 * 1e-6)
        << "one picture at a time, a path's own margin";
    const double mono265 = kPixels * (1.0 / (100.0 * M) + kOneAtATimeMargin * (1.0 / (40.0 * M) - 1.0 / (100.0 * M)));
    EXPECT_NEAR(estimate(table, PIXEL_FORMAT_MONO, STREAM_OUTPUT_H265, 2.0f), mono265, mono265 * 1e-6)
        << "H.265 counts the path's time measured with H.265, not with H.264";
    const double mono265High = kPixels * (1.0 / (50.0 * M) + 1.6 * (1.0 / (40.0 * M) - 1.0 / (100.0 * M)));
    EXPECT_NEAR(estimate(table, PIXEL_FORMAT_MONO, STREAM_OUTPUT_H265, 2.0f, 2), mono265High, mono265High * 1e-6)
        << "H.265 at a level its paths were not measured at counts 1.6 times their time";
    const double bayer265 = kPixels * (1.0 / (100.0 * M) + kOneAtATimeMargin * (1.0 / (15.0 * M) - 1.0 / (60.0 * M)));
    EXPECT_NEAR(estimate(table, PIXEL_FORMAT_BAYER_RG, STREAM_OUTPUT_H265, 2.0f), bayer265, bayer265 * 1e-6)
        << "a path that H.265 measured faster than YUV420P counts its time with H.264";
    const double yuv264 = kPixels * (1.0 / (60.0 * M) + kCellSpreads * kYuvSpread);
    EXPECT_NEAR(estimate(table, PIXEL_FORMAT_YUV420P, STREAM_OUTPUT_H264, 2.0f), yuv264, yuv264 * 1e-6)
        << "YUV420P at its cell's rate, the slower of its measurements, with what they varied added twice";
    EXPECT_EQ(estimate(table, PIXEL_FORMAT_YUV420P, STREAM_OUTPUT_H264, 10.0f), 0.0f)
        << "one picture at a time with B-frames was not measured: no estimate";

    PT pipelineOnly;
    ASSERT_TRUE(pipelineOnly.Valid());
    pipelineOnly.Set(PT::CodecBase + STREAM_OUTPUT_H264, PT::CodecCell(PIXEL_FORMAT_YUV420P, 1), 80 * M);
    pipelineOnly.FillUnmeasured();
    EXPECT_EQ(estimate(pipelineOnly, PIXEL_FORMAT_YUV420P, STREAM_OUTPUT_H264, 2.0f), 0.0f)
        << "no measurement one picture at a time: no estimate for a slow camera";
}

TEST(EstimateWithoutTable, IsZero)
{
    Streamer streamer;
    IMAGE_FORMAT format = MonoFormat(2048, 2048);
    CAMERA_STREAM_PARAMETERS params = ScaledParams(format, 2);
    EXPECT_EQ(streamer.GetStreamPerformance(CAPTURE_DEVICE_TYPE__CAMERA, &format, &params, 1, nullptr), 0.0f);
}

TEST(RoundedLog2, RoundsHalvesAwayFromZero)
{
    const struct
    {
        uint32_t value, expected;
    } cases[] = {{1, 0}, {2, 1}, {3, 2}, {5, 2}, {6, 3}, {11, 3}, {12, 4}, {16, 4}, {22, 4}, {23, 5}};
    for (const auto& c : cases)
        EXPECT_EQ(RoundedLog2(c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace streamertest
