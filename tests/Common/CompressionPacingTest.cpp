// The pacing of compression streams at the edges of the camera rates (2 to 1,000 fps), below them
// and on machines from 1 to 1,024 processors: what the encoder keeps back is a quarter of a second
// of pictures at most, slow cameras get an encoder that holds nothing back, fast ones the libraries'
// pipelines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Common/CompressionPacing.h"
#include "StreamPlugin.h"

namespace
{

constexpr uint8_t kTypes[] = {STREAM_OUTPUT_JPEG, STREAM_OUTPUT_H264, STREAM_OUTPUT_H265};
constexpr uint32_t kProcessors[] = {1, 2, 8, 64, 1024};

struct Expected
{
    uint8_t type;
    float rate;
    uint32_t processors;
    bool libraryPipeline;
    uint32_t bFrames;
    uint32_t heldPictures;
};

const char* TypeName(uint8_t type)
{
    return type == STREAM_OUTPUT_JPEG ? "jpeg" : type == STREAM_OUTPUT_H264 ? "h264" : "h265";
}

void PrintTo(const Expected& e, std::ostream* out)
{
    *out << TypeName(e.type) << " at " << e.rate << " fps on " << e.processors << " processors";
}

// E.g. "h264_30fps_2cpus"; rates that are no rates are named by their place in the table.
std::string CaseName(const ::testing::TestParamInfo<Expected>& info)
{
    const Expected& e = info.param;
    const bool named = std::isfinite(e.rate) && e.rate >= 1.0f && e.rate == std::floor(e.rate);
    return std::string(TypeName(e.type)) + "_" +
           (named ? std::to_string(static_cast<int>(e.rate)) + "fps" : "case" + std::to_string(info.index)) + "_" +
           std::to_string(e.processors) + "cpus";
}

class CompressionPacingAt : public ::testing::TestWithParam<Expected>
{};

TEST_P(CompressionPacingAt, HoldsAQuarterOfASecondOfPictures)
{
    const Expected& e = GetParam();
    const CompressionPacing pacing = GetCompressionPacing(e.type, e.rate, e.processors);
    EXPECT_EQ(pacing.libraryPipeline, e.libraryPipeline);
    EXPECT_EQ(pacing.bFrames, e.bFrames);
    EXPECT_EQ(pacing.heldPictures, e.heldPictures);
}

// libx264 runs 3/2 frame threads per processor (12 on 8): 2 B-frames + 3 look-ahead + 11 other threads.
const Expected kEdges[] = {
    // 2 fps: nothing held, each picture coded before the next comes.
    {STREAM_OUTPUT_JPEG, 2.0f, 8, false, 0, 0},
    {STREAM_OUTPUT_H264, 2.0f, 8, false, 0, 0},
    {STREAM_OUTPUT_H265, 2.0f, 8, false, 0, 0},
    // 4 fps: one picture, too few for B-frames.
    {STREAM_OUTPUT_H264, 4.0f, 8, false, 0, 0},
    // 10 fps: 2 pictures; libx264's B-frames fit with sliced threads, libx265's look-ahead does not.
    {STREAM_OUTPUT_JPEG, 10.0f, 8, false, 0, 0},
    {STREAM_OUTPUT_H264, 10.0f, 8, false, 2, 2},
    {STREAM_OUTPUT_H265, 10.0f, 8, false, 0, 0},
    // 30 fps: 7 pictures; libx264's frame threads fit only on a small machine.
    {STREAM_OUTPUT_H264, 30.0f, 8, false, 2, 2},
    {STREAM_OUTPUT_H264, 30.0f, 2, true, 2, 7},
    {STREAM_OUTPUT_H265, 30.0f, 8, false, 0, 0},
    // 100 fps: 25 pictures; both libraries' pipelines on 8 processors.
    {STREAM_OUTPUT_H264, 100.0f, 8, true, 2, 16},
    {STREAM_OUTPUT_H265, 100.0f, 8, true, 2, 10},
    // 1,000 fps: 250 pictures; the libraries' pipelines.
    {STREAM_OUTPUT_JPEG, 1000.0f, 8, false, 0, 0},
    {STREAM_OUTPUT_H264, 1000.0f, 8, true, 2, 16},
    {STREAM_OUTPUT_H265, 1000.0f, 8, true, 2, 10},
    // Above 128 frame threads libx264 runs 128.
    {STREAM_OUTPUT_H264, 1000.0f, 1024, true, 2, 132},
    // Below 2 fps, and a rate that is no rate: the slowest.
    {STREAM_OUTPUT_H264, 0.5f, 8, false, 0, 0},
    {STREAM_OUTPUT_H265, 0.0f, 8, false, 0, 0},
    {STREAM_OUTPUT_H264, -30.0f, 8, false, 0, 0},
    {STREAM_OUTPUT_H264, std::numeric_limits<float>::quiet_NaN(), 8, false, 0, 0},
    {STREAM_OUTPUT_H264, std::numeric_limits<float>::infinity(), 8, false, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Rates, CompressionPacingAt, ::testing::ValuesIn(kEdges), CaseName);

// At every rate from 0.1 to 2,000 fps: the encoder keeps back a quarter of a second of pictures at
// most (none below 4 fps), and a faster camera never gets a shallower pipeline.
TEST(CompressionPacing, NeverHoldsMoreThanAQuarterOfASecondOfPictures)
{
    for (uint8_t type : kTypes)
        for (uint32_t processors : kProcessors)
        {
            CompressionPacing slower = GetCompressionPacing(type, 0.1f, processors);
            for (int tenths = 1; tenths <= 20000; ++tenths)
            {
                const float rate = static_cast<float>(tenths) / 10.0f;
                SCOPED_TRACE(::testing::Message() << TypeName(type) << " at " << rate << " fps on " << processors);
                const CompressionPacing pacing = GetCompressionPacing(type, rate, processors);
                ASSERT_LE(pacing.heldPictures, std::floor(rate * COMPRESSION_HELD_SECONDS));
                ASSERT_GE(pacing.heldPictures, slower.heldPictures);
                if (type == STREAM_OUTPUT_JPEG)
                {
                    ASSERT_EQ(pacing.heldPictures, 0u);
                }
                slower = pacing;
            }
        }
}

// The processing benchmark measures at the throughput rate: there, every machine runs the
// libraries' pipelines, as recordings of fast cameras do.
TEST(CompressionPacing, ThroughputRateRunsTheLibrariesPipelinesOnEveryMachine)
{
    for (uint8_t type : {STREAM_OUTPUT_H264, STREAM_OUTPUT_H265})
    {
        for (uint32_t processors : kProcessors)
        {
            const CompressionPacing pacing = GetCompressionPacing(type, COMPRESSION_THROUGHPUT_FRAME_RATE, processors);
            EXPECT_TRUE(pacing.libraryPipeline) << TypeName(type) << " on " << processors;
            EXPECT_EQ(pacing.bFrames, 2u) << TypeName(type) << " on " << processors;
        }
    }
}

// The rates the processing benchmark measures each way at give that way on every machine, and
// libx265 never codes one picture at a time with B-frames.
TEST(CompressionPacing, EachWayHasARateThatGivesItOnEveryMachine)
{
    const struct
    {
        uint8_t type;
        float rate;
        COMPRESSION_WAY way;
    } cases[] = {
        {STREAM_OUTPUT_H264, COMPRESSION_THROUGHPUT_FRAME_RATE, COMPRESSION_WAY_LIBRARY_PIPELINE},
        {STREAM_OUTPUT_H264, 16.0f, COMPRESSION_WAY_ONE_AT_A_TIME_WITH_B_FRAMES},
        {STREAM_OUTPUT_H264, 1.0f, COMPRESSION_WAY_ONE_AT_A_TIME},
        {STREAM_OUTPUT_H265, COMPRESSION_THROUGHPUT_FRAME_RATE, COMPRESSION_WAY_LIBRARY_PIPELINE},
        {STREAM_OUTPUT_H265, 1.0f, COMPRESSION_WAY_ONE_AT_A_TIME},
    };
    for (const auto& c : cases)
        for (uint32_t processors : kProcessors)
            EXPECT_EQ(GetCompressionWay(GetCompressionPacing(c.type, c.rate, processors)), c.way)
                << TypeName(c.type) << " at " << c.rate << " fps on " << processors;
    for (uint32_t processors : kProcessors)
        for (int rate = 1; rate <= 2000; ++rate)
            ASSERT_NE(GetCompressionWay(GetCompressionPacing(STREAM_OUTPUT_H265, float(rate), processors)),
                      COMPRESSION_WAY_ONE_AT_A_TIME_WITH_B_FRAMES)
                << rate << " fps on " << processors;
}

}  // namespace
