/*
 * Computes at compile time the 256-entry tables that carry luma and chroma levels between video
 * range and full range, and applies one table to a run of bytes. Level does the integer arithmetic
 * for both directions, and the assertions pin the end points.
 */
#include "VideoRange.h"

namespace
{

// value x numerator / denominator rounded to the nearest (halves away from zero), plus offset,
// clamped to a byte.
constexpr uint8_t Level(int value, int numerator, int denominator, int offset)
{
    const int product = value * numerator;
    // Integer division truncates toward zero, so a negative product is negated, rounded and
    // negated back: chroma 16 to full range gives -28560, then -128, and 0 after the offset.
    const int rounded =
        product >= 0 ? (product + denominator / 2) / denominator : -((-product + denominator / 2) / denominator);
    const int level = rounded + offset;
    // Chroma 240 to full range reaches 256 and is cut to 255.
    return static_cast<uint8_t>(level < 0 ? 0 : level > 255 ? 255 : level);
}

constexpr RangeTables VideoToFull()
{
    RangeTables tables{};
    for (int level = 0; level < 256; ++level)
    {
        tables.luma[level] = Level(level - 16, 255, 219, 0);
        tables.chroma[level] = Level(level - 128, 255, 224, 128);
    }
    return tables;
}

constexpr RangeTables FullToVideo()
{
    RangeTables tables{};
    for (int level = 0; level < 256; ++level)
    {
        tables.luma[level] = Level(level, 219, 255, 16);
        tables.chroma[level] = Level(level - 128, 224, 255, 128);
    }
    return tables;
}

static_assert(VideoToFull().luma[16] == 0 && VideoToFull().luma[235] == 255 && VideoToFull().chroma[128] == 128 &&
              VideoToFull().chroma[16] == 0 && VideoToFull().chroma[240] == 255);
static_assert(FullToVideo().luma[0] == 16 && FullToVideo().luma[255] == 235 && FullToVideo().chroma[0] == 16 &&
              FullToVideo().chroma[255] == 240 && FullToVideo().chroma[128] == 128);

}  // namespace

constinit const RangeTables g_videoToFullRange = VideoToFull();
constinit const RangeTables g_fullToVideoRange = FullToVideo();

void MapLevels(const uint8_t* table, const uint8_t* in, uint8_t* out, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = table[in[i]];
}
