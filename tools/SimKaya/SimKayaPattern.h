// The pixels the KYFGLib stand-in writes into its frames, and the one way they are laid out, so that a
// test can compute what a frame must hold. Sample (x, y) of frame n (counted from the camera's start,
// dropped frames not counted) of the camera with pattern seed s is
//     (x + 3y + 7n + s) mod 2^bits
// (bits = the pixel size; 8 bits for pixel sizes above 16). Layouts:
//   - 8 bits: one byte per sample;
//   - 9 to 16 bits in 16-bit containers: one little-endian word per sample;
//   - 9 to 15 bits packed: the system's packed layout, one little-endian bit stream, sample i at bits
//     bits*i .. bits*i + bits - 1, least significant bit first;
//   - more than 16 bits: bits / 8 bytes per pixel, each holding the sample.
// Header only: the stand-in and the tests include it. No state, no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace simkaya {

inline unsigned PatternSampleBits(unsigned pixelBits)
{
    return pixelBits > 16 ? 8 : pixelBits;
}

inline uint32_t PatternSample(unsigned seed, unsigned x, unsigned y, uint64_t frame, unsigned pixelBits)
{
    const unsigned bits = PatternSampleBits(pixelBits);
    const uint64_t value = uint64_t(x) + 3ull * y + 7ull * frame + seed;
    return static_cast<uint32_t>(value & ((uint64_t(1) << bits) - 1));
}

// Bytes of one frame in the layout above.
inline uint64_t PatternFrameBytes(unsigned width, unsigned height, unsigned pixelBits, bool containers)
{
    const uint64_t samples = uint64_t(width) * height;
    if (pixelBits <= 8)
        return samples;
    if (pixelBits <= 16)
        return containers || pixelBits == 16 ? samples * 2 : (samples * pixelBits + 7) / 8;
    return samples * (pixelBits / 8);
}

// Writes frame `frame` into `out`, which holds PatternFrameBytes bytes.
inline void FillPattern(uint8_t* out, unsigned width, unsigned height, unsigned pixelBits, bool containers,
                        unsigned seed, uint64_t frame)
{
    const bool packed = pixelBits > 8 && pixelBits < 16 && !containers;
    if (packed)
        std::memset(out, 0, static_cast<size_t>(PatternFrameBytes(width, height, pixelBits, false)));
    uint64_t bit = 0;
    uint8_t* cursor = out;
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
        {
            const uint32_t sample = PatternSample(seed, x, y, frame, pixelBits);
            if (packed)
            {
                for (unsigned b = 0; b < pixelBits; ++b, ++bit)
                    if (sample & (1u << b))
                        out[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
            }
            else if (pixelBits <= 8)
                *cursor++ = static_cast<uint8_t>(sample);
            else if (pixelBits <= 16)
            {
                *cursor++ = static_cast<uint8_t>(sample);
                *cursor++ = static_cast<uint8_t>(sample >> 8);
            }
            else
                for (unsigned b = 0; b < pixelBits / 8; ++b)
                    *cursor++ = static_cast<uint8_t>(sample);
        }
}

}  // namespace simkaya
