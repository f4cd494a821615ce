// VideoRange: the levels of the plugin's YUV. Every YUV picture the plugin holds is BT.601 video
// range (luma 16 to 235, chroma 16 to 240 around 128), as the cameras' YUV frames are and as every
// reader takes YUV that names no range: the planar pictures of YUV input, what the video encoders
// are given (RGB, Bayer and Mono converted to it) and the pictures they decode. Where a picture meets
// a format of full range (JPEG's YCbCr, the pictures of recordings whose encoder wrote full range)
// its levels cross through these tables, so that every route agrees on one conversion.
//
// Threads: constant data and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

// Level tables of one direction: the luma and the chroma level of each 8-bit level.
struct RangeTables
{
    uint8_t luma[256];
    uint8_t chroma[256];
};

// Video range to full range: Y' = (Y - 16) x 255 / 219, C' = (C - 128) x 255 / 224 + 128, rounded and
// clamped to 0 to 255 (levels outside video range clip).
extern const RangeTables g_videoToFullRange;
// Full range to video range: Y = 16 + Y' x 219 / 255, C = 128 + (C' - 128) x 224 / 255, rounded.
extern const RangeTables g_fullToVideoRange;

// out[i] = table[in[i]] for count samples (in and out may be the same).
void MapLevels(const uint8_t* table, const uint8_t* in, uint8_t* out, size_t count);

// RGB (0 to 255 each) to BT.601 video-range luma.
inline uint8_t VideoLuma(unsigned r, unsigned g, unsigned b)
{
    // 219/255 of the BT.601 weights in 1/65536, plus 16.
    return static_cast<uint8_t>((16829 * r + 33039 * g + 6416 * b + (16u << 16) + 32768) >> 16);
}

// BT.601 video-range chroma of the mean of four pixels, from the sums of their red, green and blue.
inline void VideoChroma4(int r, int g, int b, uint8_t* u, uint8_t* v)
{
    // 224/255 of the BT.601 chroma weights in 1/65536, divided by 4 more; the results stay in 16 to 240.
    *u = static_cast<uint8_t>((-9714 * r - 19070 * g + 28784 * b + (128 << 18) + (1 << 17)) >> 18);
    *v = static_cast<uint8_t>((28784 * r - 24103 * g - 4681 * b + (128 << 18) + (1 << 17)) >> 18);
}
