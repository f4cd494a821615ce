// YUV to RGB as FFmpeg reads YUV that names no colour space, and as libstream_ref converts it: BT.601,
// limited range (Y 16-235, chroma 16-240), computed in doubles on samples at the top of 16-bit words.
//
// Threads: no state.
#pragma once

#include <algorithm>
#include <cmath>

namespace acqtest {

inline void YuvToRgbReference(double y, double u, double v, unsigned rgb[3])
{
    const double luma = (y - 4096.0) * 65535.0 / (219.0 * 256.0);
    const double cb = (u - 32768.0) * 65535.0 / (224.0 * 256.0), cr = (v - 32768.0) * 65535.0 / (224.0 * 256.0);
    const double values[3] = {luma + 1.402 * cr, luma - 0.344136 * cb - 0.714136 * cr, luma + 1.772 * cb};
    for (unsigned c = 0; c < 3; ++c)
        rgb[c] = unsigned(std::clamp(std::lround(values[c]), 0L, 65535L));
}

// A 16-bit value as 8 bits, rounded.
inline unsigned Word8(unsigned word) { return (word * 255u + 32767u) / 65535u; }

}  // namespace acqtest
