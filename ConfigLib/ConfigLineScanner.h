// Matches a normalised configuration line (see ConfigFile_Utils_RemoveSpaces) against a key
// pattern piece by piece, in the manner of the scanf patterns the file format was defined with
// ("nodecount=%u", "cti=%2047[^,],%31[^\n]"), but with every number range-checked: a decimal or
// hexadecimal number too large for 32 bits saturates at 0xFFFFFFFF and is flagged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class ConfigLineScanner
{
public:
    explicit ConfigLineScanner(const char* text) : m_pos(text) {}

    // Consumes the exact text; false (nothing consumed) when the line does not continue with it.
    bool Literal(const char* text);
    // One or more decimal digits.
    bool Unsigned(uint32_t& value);
    // One or more hexadecimal digits (no prefix).
    bool Hex(uint32_t& value);
    // A floating-point number as strtof reads it.
    bool Float(float& value);
    // A run of at least one character up to a comma (when stopAtComma) or the end of the line.
    // The whole run is consumed; out receives it.
    bool Text(std::string& out, bool stopAtComma);

    // True when the last number read did not fit in 32 bits.
    bool Overflowed() const { return m_overflow; }
    bool AtEnd() const { return *m_pos == 0; }
    char Peek() const { return *m_pos; }
    const char* Rest() const { return m_pos; }

private:
    const char* m_pos;
    bool m_overflow = false;
};
