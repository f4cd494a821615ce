// The camera emulator's timecode overlay read back from a Mono8 frame, glyph by glyph, so that a
// test knows which frame a stored picture is: "hh:mm:ss:ff" (three frame digits from 100 frames per
// second on), '?' for a cell that shows none of the glyphs. A binary that uses it compiles
// Plugins/Simulated/EmulatorGlyphs.cpp and EmulatorTimecode.cpp in.
#pragma once

#include <cstdint>
#include <string>

#include "Plugins/Simulated/EmulatorGlyphs.h"
#include "Plugins/Simulated/EmulatorTimecode.h"

namespace acqtest
{

inline char GlyphCharacter(unsigned glyph)
{
    return glyph == EMULATOR_GLYPH_COLON ? ':' : char('0' + glyph);
}

// The line that frame n shows at the frame rate.
inline std::string EmulatorTimecode(uint64_t n, float frameRate)
{
    unsigned glyphs[EMULATOR_TIMECODE_MAX_GLYPHS];
    const unsigned count = EmulatorTimecodeGlyphs(n, frameRate, glyphs);
    std::string text;
    for (unsigned k = 0; k < count; ++k)
        text += GlyphCharacter(glyphs[k]);
    return text;
}

// The line a Mono8 frame of width x height shows ("" when the frame is too narrow for one).
inline std::string ShownEmulatorTimecode(const uint8_t* frame, unsigned width, unsigned height, float frameRate)
{
    unsigned left = 0;
    unsigned glyphs[EMULATOR_TIMECODE_MAX_GLYPHS];
    if (height < EMULATOR_GLYPH_HEIGHT || !EmulatorTimecodeLeft(width, frameRate, &left))
        return "";
    const unsigned cells = EmulatorTimecodeGlyphs(0, frameRate, glyphs);
    const unsigned top = height - EMULATOR_GLYPH_HEIGHT;
    std::string text;
    for (unsigned cell = 0; cell < cells; ++cell)
    {
        char shown = '?';
        for (unsigned glyph = 0; glyph < EMULATOR_GLYPH_COUNT && shown == '?'; ++glyph)
        {
            const uint32_t* pixels = EmulatorGlyph(glyph);
            bool same = true;
            for (unsigned y = 0; y < EMULATOR_GLYPH_HEIGHT && same; ++y)
                for (unsigned x = 0; x < EMULATOR_GLYPH_WIDTH && same; ++x)
                {
                    const bool lit =
                        (pixels[(EMULATOR_GLYPH_HEIGHT - 1 - y) * EMULATOR_GLYPH_WIDTH + x] & 0xFFFFFF) != 0;
                    same = frame[size_t(top + y) * width + left + cell * EMULATOR_GLYPH_WIDTH + x] == (lit ? 255 : 0);
                }
            if (same)
                shown = GlyphCharacter(glyph);
        }
        text += shown;
    }
    return text;
}

}  // namespace acqtest
