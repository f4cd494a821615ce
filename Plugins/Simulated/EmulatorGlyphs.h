// The emulator's digit glyphs: eleven images of 64 x 96 32-bit pixels, white (0x00FFFFFF) digits 0 to
// 9 and, as glyph 10, a colon, on black (0), drawn in a seven-segment style. Each image is stored
// bottom row first, like a bitmap file: pixel (x, y) of the upright glyph is at [(95 - y) * 64 + x].
//
// Threads: the images are built once, on first use (a function-local static), and only read after.
#pragma once

#include <cstdint>

inline constexpr unsigned EMULATOR_GLYPH_WIDTH = 64;
inline constexpr unsigned EMULATOR_GLYPH_HEIGHT = 96;
inline constexpr unsigned EMULATOR_GLYPH_COUNT = 11;
inline constexpr unsigned EMULATOR_GLYPH_COLON = 10;

// The pixels of glyph `index` (0 to 10), or null beyond the set.
const uint32_t* EmulatorGlyph(unsigned index);
