/*
 * Builds the eleven glyph images from filled rectangles and hands out pointers to them. The first
 * valid request draws the whole set under a once flag: a digit from its segment mask, the colon
 * from two squares. Drawing uses upright coordinates, and one helper turns them into the bottom-up
 * storage order.
 */
#include "EmulatorGlyphs.h"

#include <array>
#include <mutex>

namespace
{

constexpr uint32_t WHITE = 0x00FFFFFF;
constexpr unsigned PIXELS = EMULATOR_GLYPH_WIDTH * EMULATOR_GLYPH_HEIGHT;

// Seven-segment layout on the upright glyph (top row 0): a box 44 x 80 pixels from (10, 8) with
// strokes 8 pixels wide.
constexpr unsigned LEFT = 10, RIGHT = 54, TOP = 8, MIDDLE = 48, BOTTOM = 88, STROKE = 8;

enum Segment : unsigned
{
    A = 1,   // top
    B = 2,   // upper right
    C = 4,   // lower right
    D = 8,   // bottom
    E = 16,  // lower left
    F = 32,  // upper left
    G = 64,  // middle
};

constexpr unsigned g_DigitSegments[10] = {
    A | B | C | D | E | F,      // 0
    B | C,                      // 1
    A | B | D | E | G,          // 2
    A | B | C | D | G,          // 3
    B | C | F | G,              // 4
    A | C | D | F | G,          // 5
    A | C | D | E | F | G,      // 6
    A | B | C,                  // 7
    A | B | C | D | E | F | G,  // 8
    A | B | C | D | F | G,      // 9
};

using Glyph = std::array<uint32_t, PIXELS>;

// Static storage: the set is too large for a thread's stack.
std::array<Glyph, EMULATOR_GLYPH_COUNT> g_Glyphs;
std::once_flag g_GlyphsMade;

// Paints from (x0, y0) up to but not including (x1, y1). Nothing is clipped, so the rectangle must
// lie inside 64 x 96. Upright row 8 lands in stored row 95 - 8 = 87.
void Fill(Glyph& glyph, unsigned x0, unsigned y0, unsigned x1, unsigned y1)
{
    for (unsigned y = y0; y < y1; ++y)
        for (unsigned x = x0; x < x1; ++x)
            glyph[(EMULATOR_GLYPH_HEIGHT - 1 - y) * EMULATOR_GLYPH_WIDTH + x] = WHITE;
}

void MakeDigit(Glyph& glyph, unsigned segments)
{
    glyph.fill(0);
    if (segments & A)
        Fill(glyph, LEFT, TOP, RIGHT, TOP + STROKE);
    if (segments & B)
        Fill(glyph, RIGHT - STROKE, TOP, RIGHT, MIDDLE);
    if (segments & C)
        Fill(glyph, RIGHT - STROKE, MIDDLE, RIGHT, BOTTOM);
    if (segments & D)
        Fill(glyph, LEFT, BOTTOM - STROKE, RIGHT, BOTTOM);
    if (segments & E)
        Fill(glyph, LEFT, MIDDLE, LEFT + STROKE, BOTTOM);
    if (segments & F)
        Fill(glyph, LEFT, TOP, LEFT + STROKE, MIDDLE);
    // Rows 44 to 51, centred on the line where the upper and lower strokes meet.
    if (segments & G)
        Fill(glyph, LEFT, MIDDLE - STROKE / 2, RIGHT, MIDDLE + STROKE / 2);
}

void MakeColon(Glyph& glyph)
{
    glyph.fill(0);
    // Two 8 x 8 squares centred on column 32, their centres 18 rows above and below row 48.
    Fill(glyph, 28, 26, 36, 34);
    Fill(glyph, 28, 62, 36, 70);
}

void MakeGlyphs()
{
    for (unsigned digit = 0; digit < 10; ++digit)
        MakeDigit(g_Glyphs[digit], g_DigitSegments[digit]);
    MakeColon(g_Glyphs[EMULATOR_GLYPH_COLON]);
}

}  // namespace

const uint32_t* EmulatorGlyph(unsigned index)
{
    if (index >= EMULATOR_GLYPH_COUNT)
        return nullptr;
    // Concurrent first callers wait here until the set is complete.
    std::call_once(g_GlyphsMade, MakeGlyphs);
    return g_Glyphs[index].data();
}
