// Pictures for the tests that judge frames: the sample test card as the emulator loads it and the
// peak signal-to-noise ratio of two 8-bit pictures.
//
// Threads: no state.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace acqtest {

// A 24-bit bitmap (bottom row first in the file) as pixels top row first, red in bits 16-23, green
// 8-15, blue 0-7; empty when the bytes are not such a bitmap.
struct TestCard
{
    unsigned width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t At(unsigned x, unsigned y) const { return pixels[size_t(y) * width + x]; }
};

inline TestCard ReadTestCard(const std::string& bytes)
{
    TestCard card;
    if (bytes.size() < 54)
        return card;
    const auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
               uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
    };
    const unsigned width = u32(18), height = u32(22), offset = u32(10);
    const size_t rowLength = (size_t(width) * 3 + 3) & ~size_t(3);
    if (bytes.size() < offset + rowLength * height)
        return card;
    card.width = width;
    card.height = height;
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
        {
            const char* p = bytes.data() + offset + (height - 1 - y) * rowLength + 3 * x;
            card.pixels.push_back(uint32_t(uint8_t(p[2])) << 16 | uint32_t(uint8_t(p[1])) << 8 | uint8_t(p[0]));
        }
    return card;
}

// In dB; 99 for equal pictures.
inline double Psnr(const uint8_t* a, const uint8_t* b, size_t size)
{
    double squares = 0;
    for (size_t i = 0; i < size; ++i)
    {
        const double d = double(a[i]) - double(b[i]);
        squares += d * d;
    }
    if (squares == 0)
        return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * double(size) / squares);
}

}  // namespace acqtest
