/*
 * Splits a frame number into timecode digits by integer division and computes where the line of
 * glyphs starts; both functions share one test for the third frame digit, so they must be given
 * the same frame rate for the position to fit the glyph count.
 */
#include "EmulatorTimecode.h"

#include "EmulatorGlyphs.h"

namespace
{

bool ThreeFrameDigits(float frameRate)
{
    return frameRate >= 100.0f;
}

unsigned Digit(uint64_t value, uint64_t place)
{
    return unsigned((value / place) % 10);
}

}  // namespace

unsigned EmulatorTimecodeGlyphs(uint64_t n, float frameRate, unsigned glyphs[EMULATOR_TIMECODE_MAX_GLYPHS])
{
    // Written as a negation so that NaN is refused too; from 1 on, none of the divisors below is
    // zero.
    if (!(frameRate >= 1.0f))
        return 0;
    // At 25 frames per second these are 90000, 1500 and 25, so frame 95310 splits into 1 h, 3 min,
    // 32 s and 10 frames, shown as 01:03:32:10.
    const uint64_t perHour = static_cast<uint64_t>(3600.0f * frameRate);
    const uint64_t perMinute = static_cast<uint64_t>(60.0f * frameRate);
    const uint64_t perSecond = static_cast<uint64_t>(frameRate);
    const uint64_t hours = n / perHour;
    const uint64_t minutes = (n - hours * perHour) / perMinute;
    const uint64_t rest = n - hours * perHour - minutes * perMinute;
    const uint64_t seconds = rest / perSecond;
    const uint64_t frames = rest - seconds * perSecond;

    unsigned count = 0;
    glyphs[count++] = Digit(hours, 10);
    glyphs[count++] = Digit(hours, 1);
    glyphs[count++] = EMULATOR_GLYPH_COLON;
    glyphs[count++] = Digit(minutes, 10);
    glyphs[count++] = Digit(minutes, 1);
    glyphs[count++] = EMULATOR_GLYPH_COLON;
    glyphs[count++] = Digit(seconds, 10);
    glyphs[count++] = Digit(seconds, 1);
    glyphs[count++] = EMULATOR_GLYPH_COLON;
    if (ThreeFrameDigits(frameRate))
        glyphs[count++] = Digit(frames, 100);
    glyphs[count++] = Digit(frames, 10);
    glyphs[count++] = Digit(frames, 1);
    return count;
}

bool EmulatorTimecodeLeft(unsigned frameWidth, float frameRate, unsigned* left)
{
    // The line is 704 pixels wide, or 768 with three frame digits. A frame of 1366 pixels at 25
    // frames per second gives (1366 - 704) / 2 = 331, rounded down to 328.
    const unsigned lineWidth = (ThreeFrameDigits(frameRate) ? 12 : 11) * EMULATOR_GLYPH_WIDTH;
    if (frameWidth < lineWidth)
        return false;
    *left = ((frameWidth - lineWidth) / 2) & ~3u;
    return true;
}
