/*
 * Formats short texts through a fixed buffer and words a number of seconds as the time left.
 */
#include "tools/acqctl/AcqCtlText.h"

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

std::string AcqCtlText(const char* format, ...)
{
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    return line;
}

bool AcqCtlUnlimited(float seconds)
{
    // NaN and both infinities count as unlimited, which keeps them from the integer conversion in
    // AcqCtlRemainingText.
    return !std::isfinite(seconds) || seconds >= FLT_MAX;
}

std::string AcqCtlRemainingText(float seconds)
{
    if (AcqCtlUnlimited(seconds))
        return "unlimited";
    const uint64_t whole = seconds > 0.0f ? uint64_t(seconds) : 0;
    // 13,199 s gives 3 h 39 min; the remaining 59 s are dropped.
    if (whole >= 3600)
        return AcqCtlText("%" PRIu64 " h %" PRIu64 " min", whole / 3600, whole % 3600 / 60);
    if (whole >= 60)
        return AcqCtlText("%" PRIu64 " min %" PRIu64 " s", whole / 60, whole % 60);
    return AcqCtlText("%" PRIu64 " s", whole);
}
