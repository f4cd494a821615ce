// The emulator's timecode overlay as glyph indices: hours, minutes, seconds and the frame within the
// second of a frame number at a frame rate, "hh:mm:ss:ff" (three frame digits from 100 frames per
// second on), centred on the bottom 96 rows of the frame. Pure functions; no state, no threads.
#pragma once

#include <cstdint>

inline constexpr unsigned EMULATOR_TIMECODE_MAX_GLYPHS = 12;

// Fills glyphs[] (0-9 digits, 10 the colon) and returns their count (11 or 12); 0 for a frame rate
// below 1. Every field shows its last digits, so no index leaves the glyph set.
unsigned EmulatorTimecodeGlyphs(uint64_t frameNumber, float frameRate, unsigned glyphs[EMULATOR_TIMECODE_MAX_GLYPHS]);

// Left edge of the timecode line (a multiple of 4 pixels) on a frame `frameWidth` pixels wide; false
// when the frame is narrower than the line, which is then not drawn.
bool EmulatorTimecodeLeft(unsigned frameWidth, float frameRate, unsigned* left);
