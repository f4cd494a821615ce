// The stream plugin's de-Bayering at scale 1 written plainly, for the tests that judge its pictures
// and the 16-bit encoder feed made from them.
//
// Threads: no state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "PixelFormat.h"

namespace acqtest
{

// The sites of a Bayer order (PIXEL_FORMAT_BAYER_RG to _GB), samples of any depth up to `largest`:
// low quality gives each pixel its 2x2 cell's colours, high quality interpolates bilinearly (frame
// edges mirrored); red and blue are then multiplied by the white-balance factors (in 1/1024), held at
// `largest`. Returns R, G, B of each pixel.
inline std::vector<unsigned> DebayerReference(const std::vector<unsigned>& sites, unsigned width, unsigned height,
                                              uint32_t order, bool high, int redFactor, int blueFactor,
                                              unsigned largest)
{
    static const int patterns[4][4] = {{0, 1, 1, 2}, {1, 0, 2, 1}, {2, 1, 1, 0}, {1, 2, 0, 1}};
    const auto colour = [&](int x, int y) { return patterns[order - PIXEL_FORMAT_BAYER_RG][(y & 1) * 2 + (x & 1)]; };
    const auto mirror = [](int i, int size) { return size < 2 ? 0 : i < 0 ? -i : i >= size ? 2 * size - 2 - i : i; };
    const auto site = [&](int x, int y) { return sites[mirror(y, int(height)) * width + mirror(x, int(width))]; };
    const auto balance = [&](unsigned value, int factor) {
        return std::min<unsigned>((uint64_t(value) * unsigned(factor) + 512) / 1024, largest);
    };
    std::vector<unsigned> out;
    for (int y = 0; y < int(height); ++y)
        for (int x = 0; x < int(width); ++x)
        {
            unsigned rgb[3];
            if (!high)
            {
                const int cx = x & ~1, cy = y & ~1;
                unsigned green = 0;
                for (int k = 0; k < 2; ++k)
                    for (int i = 0; i < 2; ++i)
                    {
                        const int c = colour(cx + i, cy + k);
                        if (c == 1)
                            green += site(cx + i, cy + k);
                        else
                            rgb[c] = site(cx + i, cy + k);
                    }
                rgb[1] = (green + 1) / 2;
            }
            else
            {
                const int c = colour(x, y);
                rgb[c] = site(x, y);
                if (c == 1)
                {
                    rgb[colour(x + 1, y)] = (site(x - 1, y) + site(x + 1, y) + 1) / 2;
                    rgb[colour(x, y + 1)] = (site(x, y - 1) + site(x, y + 1) + 1) / 2;
                }
                else
                {
                    rgb[1] = (site(x - 1, y) + site(x + 1, y) + site(x, y - 1) + site(x, y + 1) + 2) / 4;
                    rgb[2 - c] =
                        (site(x - 1, y - 1) + site(x + 1, y - 1) + site(x - 1, y + 1) + site(x + 1, y + 1) + 2) / 4;
                }
            }
            out.insert(out.end(), {balance(rgb[0], redFactor), rgb[1], balance(rgb[2], blueFactor)});
        }
    return out;
}

}  // namespace acqtest
