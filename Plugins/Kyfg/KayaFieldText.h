// The text of a fixed-size KYFGLib record field. KYFGLib may fill such a field to its last byte
// without a terminator, so the text is copied into a buffer one byte larger and terminated there.
#pragma once

#include <cstddef>
#include <cstring>

template <size_t FieldSize>
class FieldText
{
public:
    explicit FieldText(const char (&field)[FieldSize])
    {
        const size_t length = strnlen(field, FieldSize);
        std::memcpy(m_text, field, length);
        m_text[length] = 0;
    }
    const char* c_str() const { return m_text; }

private:
    char m_text[FieldSize + 1];
};
