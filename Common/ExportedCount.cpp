/*
 * Writes and reads back one log line. The reader steps through the same literals that the writer's
 * format string holds, so a change to one needs the same change in the other. Literal and Number
 * share one position and move it only on success, and the caller's record is assigned only after
 * the required part has matched.
 */
#include "Common/ExportedCount.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace
{
constexpr std::string_view kPrefix = "Exported ";

// Reads the decimal number at *at (a sign allowed when `sign`), moves past it; false without digits.
template <typename T>
bool Number(std::string_view text, size_t* at, T* value, bool sign = false)
{
    size_t i = *at;
    bool negative = false;
    if (sign && i < text.size() && text[i] == '-')
    {
        negative = true;
        ++i;
    }
    const size_t digits = i;
    uint64_t number = 0;
    // Nineteen digits always fit in 64 bits (2^64 is about 1.8e19); further digits stay unread.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && i - digits < 19; ++i)
        number = number * 10 + uint64_t(text[i] - '0');
    if (i == digits)
        return false;
    *value = negative ? T(-int64_t(number)) : T(number);
    *at = i;
    return true;
}

bool Literal(std::string_view text, size_t* at, std::string_view literal)
{
    if (text.substr(*at, literal.size()) != literal)
        return false;
    *at += literal.size();
    return true;
}
}  // namespace

std::string ExportedCountLine(const EXPORTED_COUNT& count)
{
    char line[256];
    std::snprintf(line, sizeof(line),
                  "Exported %s %u: %" PRIu64 " frames (%d), %" PRIu64 " repeated to keep the recorded times",
                  count.typeWord.c_str(), count.device, count.frames, count.result, count.repeated);
    std::string text = line;
    // The clause is left out for zero, and the reader's default of 0 stands for its absence.
    if (count.removed > 0)
    {
        std::snprintf(line, sizeof(line),
                      "; %" PRIu64 " written were removed with the output that could not be finished", count.removed);
        text += line;
    }
    return text;
}

bool ParseExportedCountLine(std::string_view line, EXPORTED_COUNT* count)
{
    EXPORTED_COUNT read;
    size_t at = 0;
    if (!Literal(line, &at, kPrefix))
        return false;
    // The type word ends at the first space, so one that held a space would not read back.
    const size_t word = line.find(' ', at);
    if (word == std::string_view::npos || word == at)
        return false;
    read.typeWord = std::string(line.substr(at, word - at));
    at = word + 1;
    // "Camera 1: 612 frames (-2), 3 repeated" gives device 1, 612 frames, result -2 and 3
    // repeated. Only the result may carry a sign.
    if (!Number(line, &at, &read.device) || !Literal(line, &at, ": ") || !Number(line, &at, &read.frames) ||
        !Literal(line, &at, " frames (") || !Number(line, &at, &read.result, true) || !Literal(line, &at, "), ") ||
        !Number(line, &at, &read.repeated) || !Literal(line, &at, " repeated"))
        return false;
    // This part is optional: without a number after "; " the count of removed frames stays 0 and
    // the line is still accepted.
    const size_t removed = line.find("; ", at);
    if (removed != std::string_view::npos)
    {
        at = removed + 2;
        Number(line, &at, &read.removed);
    }
    *count = read;
    return true;
}
