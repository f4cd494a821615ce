// Private helpers of the codec: a bounds-checked reader over a byte range and appending writers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ctrlwire
{

// Reads little-endian fields from [data, data + size); every read checks the remaining bytes first,
// in 64 bits, and a failed read leaves the position unchanged.
class Reader
{
public:
    Reader(const void* data, uint64_t size) : m_data(static_cast<const uint8_t*>(data)), m_size(data ? size : 0) {}

    uint64_t Position() const { return m_pos; }
    uint64_t Remaining() const { return m_size - m_pos; }
    const uint8_t* Here() const { return m_data + m_pos; }

    bool Bytes(void* out, uint64_t count)
    {
        if (count > Remaining())
            return false;
        if (count)
            std::memcpy(out, m_data + m_pos, count);
        m_pos += count;
        return true;
    }
    bool Skip(uint64_t count)
    {
        if (count > Remaining())
            return false;
        m_pos += count;
        return true;
    }
    template <typename T>
    bool Get(T* out)
    {
        return Bytes(out, sizeof(T));
    }
    // A NUL-terminated string that must end inside the range and be at most maxLength characters.
    bool CString(std::string* out, uint64_t maxLength = UINT64_MAX)
    {
        const uint64_t room = Remaining();
        const void* nul = room ? std::memchr(m_data + m_pos, 0, room) : nullptr;
        if (!nul)
            return false;
        const uint64_t length = static_cast<const uint8_t*>(nul) - (m_data + m_pos);
        if (length > maxLength)
            return false;
        out->assign(reinterpret_cast<const char*>(m_data + m_pos), length);
        m_pos += length + 1;
        return true;
    }

private:
    const uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_pos = 0;
};

inline void PutBytes(std::vector<uint8_t>* out, const void* data, uint64_t count)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (count)
        out->insert(out->end(), bytes, bytes + count);
}
template <typename T>
inline void Put(std::vector<uint8_t>* out, const T& value)
{
    PutBytes(out, &value, sizeof(T));
}
inline void PutCString(std::vector<uint8_t>* out, const std::string& text)
{
    PutBytes(out, text.data(), text.size());
    out->push_back(0);
}
// The text up to its first NUL within a fixed field of fieldSize bytes.
inline std::string FieldText(const char* field, uint64_t fieldSize)
{
    const void* nul = std::memchr(field, 0, fieldSize);
    return std::string(field, nul ? static_cast<const char*>(nul) - field : fieldSize);
}

inline constexpr uint64_t kU32Max = 0xFFFFFFFFull;

}  // namespace ctrlwire
