// PacketBuilder: appends bytes to a Buffer and counts them. A failed growth marks the builder
// failed and later appends do nothing, so a caller checks once at the end instead of after every
// field. Sizes are summed in 64 bits and kept below 4 GiB.
//
// Threads: one owner at a time; no lock.
#pragma once

#include <cstdint>
#include <cstring>

#include "Common/Buffer.h"

class PacketBuilder
{
public:
    explicit PacketBuilder(Buffer& buffer, uint32_t start = 0) : m_Buffer(buffer), m_uiLength(start) {}

    bool Append(const void* data, uint64_t size)
    {
        if (m_bFailed)
            return false;
        const uint64_t end = uint64_t(m_uiLength) + size;
        if (end > 0xFFFFFFFFull || !m_Buffer.Grow(end) || !m_Buffer.data)
        {
            m_bFailed = true;
            return false;
        }
        if (size)
            std::memcpy(m_Buffer.data + m_uiLength, data, size);
        m_uiLength = uint32_t(end);
        return true;
    }
    template <typename T>
    bool Put(const T& value)
    {
        return Append(&value, sizeof(T));
    }
    bool PutZeros(uint64_t size)
    {
        if (m_bFailed)
            return false;
        const uint64_t end = uint64_t(m_uiLength) + size;
        if (end > 0xFFFFFFFFull || !m_Buffer.Grow(end) || !m_Buffer.data)
        {
            m_bFailed = true;
            return false;
        }
        if (size)
            std::memset(m_Buffer.data + m_uiLength, 0, size);
        m_uiLength = uint32_t(end);
        return true;
    }
    // Drops everything from `length` on (to undo a part that turned out not to be needed).
    void Truncate(uint32_t length)
    {
        if (length < m_uiLength)
            m_uiLength = length;
    }

    bool Failed() const { return m_bFailed; }
    uint32_t Length() const { return m_uiLength; }
    char* Data() const { return m_Buffer.data; }

private:
    Buffer& m_Buffer;
    uint32_t m_uiLength;
    bool m_bFailed = false;
};
