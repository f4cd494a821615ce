/*
 * Matches a line from left to right. Each method either consumes its piece and moves the shared
 * position past it, or returns false and leaves the position where it was. Callers can therefore
 * chain calls with && and, after a single failed call, try another piece at the same place.
 */
#include "ConfigLineScanner.h"

#include <cstdlib>
#include <cstring>

bool ConfigLineScanner::Literal(const char* text)
{
    size_t length = strlen(text);
    if (strncmp(m_pos, text, length) != 0)
        return false;
    m_pos += length;
    return true;
}

static int DigitValue(char c, unsigned base)
{
    int value;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    else
        return -1;
    // The letter 'f' gives 15, which base 10 rejects, so a decimal number ends in front of it.
    return value < static_cast<int>(base) ? value : -1;
}

static bool ReadNumber(const char*& pos, unsigned base, uint32_t& value, bool& overflow)
{
    if (DigitValue(*pos, base) < 0)
        return false;
    uint64_t number = 0;
    overflow = false;
    for (int digit; (digit = DigitValue(*pos, base)) >= 0; ++pos)
    {
        number = number * base + static_cast<uint64_t>(digit);
        // 4294967296 is the first number held at 4294967295. A further digit multiplies the held
        // value again, which still fits in 64 bits and trips this test once more.
        if (number > 0xFFFFFFFFull)
        {
            overflow = true;
            number = 0xFFFFFFFFull;  // stays saturated; the remaining digits are still consumed
        }
    }
    value = static_cast<uint32_t>(number);
    return true;
}

bool ConfigLineScanner::Unsigned(uint32_t& value)
{
    return ReadNumber(m_pos, 10, value, m_overflow);
}

bool ConfigLineScanner::Hex(uint32_t& value)
{
    return ReadNumber(m_pos, 16, value, m_overflow);
}

bool ConfigLineScanner::Float(float& value)
{
    if (*m_pos == 0)
        return false;
    char* end = nullptr;
    float parsed = strtof(m_pos, &end);
    if (end == m_pos)
        return false;
    value = parsed;
    m_pos = end;
    return true;
}

bool ConfigLineScanner::Text(std::string& out, bool stopAtComma)
{
    size_t length = stopAtComma ? strcspn(m_pos, ",") : strlen(m_pos);
    if (length == 0)
        return false;
    out.assign(m_pos, length);
    m_pos += length;
    return true;
}
