// Pictures for the tests that judge frames: the sample test card as the emulator loads it, colour bars
// (and a bitmap of them for the emulator) and the peak signal-to-noise ratio of two 8-bit pictures.
//
// Threads: no state.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace acqtest
{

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

// RGB colour bars (white, yellow, cyan, green, magenta, red, blue and black, each an eighth of the width)
// over the top half and a grey ramp from black to white over the bottom half, 3 bytes a pixel: levels
// over the whole of each range, so that a picture shown at the wrong range or saturation shows.
inline std::vector<uint8_t> ColourBars(unsigned width, unsigned height)
{
    static const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
        {
            uint8_t* pixel = &rgb[(size_t(y) * width + x) * 3];
            const uint8_t* bar = bars[std::min(x * 8 / width, 7u)];
            if (y < height / 2)
                std::copy(bar, bar + 3, pixel);
            else
                pixel[0] = pixel[1] = pixel[2] = static_cast<uint8_t>(width > 1 ? x * 255 / (width - 1) : 0);
        }
    return rgb;
}

// The PSNR of two pictures of ColourBars (`aChannels` and `bChannels` bytes a pixel, red, green and blue
// first) over their red, green and blue at the pixels `margin` or more pixels from a bar's side and from
// the row where the bars meet the ramp: where chroma subsampled at the edges and a reader's
// interpolation of it leave the colours as they were, so that only the levels and a codec's loss count.
inline double BarsPsnr(const uint8_t* a, unsigned aChannels, const uint8_t* b, unsigned bChannels, unsigned width,
                       unsigned height, unsigned margin = 4)
{
    double squares = 0;
    size_t count = 0;
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
        {
            const unsigned barWidth = width / 8, inBar = x % std::max(barWidth, 1u);
            const bool nearSide = y < height / 2 + margin && (inBar < margin || inBar + margin >= barWidth);
            const bool nearRamp = y + margin >= height / 2 && y < height / 2 + margin;
            if (nearSide || nearRamp)
                continue;
            for (unsigned c = 0; c < 3; ++c)
            {
                const double d = double(a[(size_t(y) * width + x) * aChannels + c]) -
                                 double(b[(size_t(y) * width + x) * bChannels + c]);
                squares += d * d;
                ++count;
            }
        }
    if (squares == 0)
        return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * double(count) / squares);
}

// A 24-bit bitmap file of RGB pixels (3 bytes a pixel, top row first), as ReadTestCard reads one.
inline std::string BitmapOf(const std::vector<uint8_t>& rgb, unsigned width, unsigned height)
{
    const size_t rowLength = (size_t(width) * 3 + 3) & ~size_t(3);
    std::string bytes(54 + rowLength * height, '\0');
    const auto put32 = [&](size_t at, uint32_t value) {
        for (unsigned i = 0; i < 4; ++i)
            bytes[at + i] = char(value >> (8 * i));
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put32(2, uint32_t(bytes.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, width);
    put32(22, height);
    bytes[26] = 1;   // planes
    bytes[28] = 24;  // bits per pixel
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
        {
            const uint8_t* pixel = &rgb[(size_t(y) * width + x) * 3];
            char* at = bytes.data() + 54 + (height - 1 - y) * rowLength + 3 * x;
            at[0] = char(pixel[2]);
            at[1] = char(pixel[1]);
            at[2] = char(pixel[0]);
        }
    return bytes;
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
