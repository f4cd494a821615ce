// RecordBytes: the pieces of the small binary records that the programs keep in files of their own
// (a node's undo of a configuration push, the undos the manager owes): little-endian integers put
// into a string and read back from bytes whose size the reader has checked, and the CRC-32 of bytes
// of any length, which closes each record.
//
// Threads: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Common/crc.h"

inline void RecordPut(std::string& out, uint64_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The caller has checked that `count` bytes lie at `at`.
inline uint64_t RecordGet(std::string_view bytes, size_t at, size_t count)
{
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i)
        value |= uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// crc32 takes at most 4 GiB at a time.
inline uint32_t RecordChecksum(std::string_view bytes)
{
    uint32_t crc = 0;
    constexpr size_t kChunk = size_t(1) << 30;
    for (size_t at = 0; at < bytes.size(); at += kChunk)
    {
        const size_t length = bytes.size() - at < kChunk ? bytes.size() - at : kChunk;
        crc = crc32(crc, bytes.data() + at, static_cast<uint32_t>(length));
    }
    return crc;
}

// Appends the checksum of everything in `out` so far: the end of a record.
inline void RecordSeal(std::string& out)
{
    RecordPut(out, RecordChecksum(out), 4);
}

// Reads a record front to back; every read checks what is left first, in 64 bits, so that no size
// read from the record can reach beyond it.
class RecordReader
{
public:
    explicit RecordReader(std::string_view bytes) : m_Bytes(bytes) {}

    bool Get(size_t count, uint64_t* value)
    {
        if (m_Bytes.size() - m_At < count)
            return false;
        *value = RecordGet(m_Bytes, m_At, count);
        m_At += count;
        return true;
    }
    bool Take(uint64_t count, std::string_view* out)
    {
        if (m_Bytes.size() - m_At < count)
            return false;
        *out = m_Bytes.substr(m_At, static_cast<size_t>(count));
        m_At += static_cast<size_t>(count);
        return true;
    }
    size_t Left() const { return m_Bytes.size() - m_At; }

private:
    std::string_view m_Bytes;
    size_t m_At = 0;
};
