// YUV to RGB as FFmpeg reads YUV that names no colour space, and as libstream_ref converts it: BT.601,
// limited range (Y 16-235, chroma 16-240), computed in doubles on samples at the top of 16-bit words;
// and RGB to that YUV.
//
// Threads: no state.
#pragma once

#include <algorithm>
#include <cmath>

namespace acqtest
{

inline void YuvToRgbReference(double y, double u, double v, unsigned rgb[3])
{
    const double luma = (y - 4096.0) * 65535.0 / (219.0 * 256.0);
    const double cb = (u - 32768.0) * 65535.0 / (224.0 * 256.0), cr = (v - 32768.0) * 65535.0 / (224.0 * 256.0);
    const double values[3] = {luma + 1.402 * cr, luma - 0.344136 * cb - 0.714136 * cr, luma + 1.772 * cb};
    for (unsigned c = 0; c < 3; ++c)
        rgb[c] = unsigned(std::clamp(std::lround(values[c]), 0L, 65535L));
}

// 8-bit RGB to BT.601 video-range YUV (Y 16-235, chroma 16-240), computed in doubles and rounded; a
// gray level g is r = g = b.
inline void RgbToYuvReference(double r, double g, double b, unsigned yuv[3])
{
    const double luma = 0.299 * r + 0.587 * g + 0.114 * b;
    const double values[3] = {16.0 + luma * 219.0 / 255.0, 128.0 + (b - luma) / 1.772 * 224.0 / 255.0,
                              128.0 + (r - luma) / 1.402 * 224.0 / 255.0};
    for (unsigned c = 0; c < 3; ++c)
        yuv[c] = unsigned(std::clamp(std::lround(values[c]), 0L, 255L));
}

// A 16-bit value as 8 bits, rounded.
inline unsigned Word8(unsigned word)
{
    return (word * 255u + 32767u) / 65535u;
}

}  // namespace acqtest
