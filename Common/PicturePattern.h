// PicturePattern: the picture-like content of the processing benchmark's input frames, a ramp of the
// bytes' offsets with noise in the low four bits of every byte, the noise seeded anew every 64 MiB.
// Encoders see content as hard as a camera's, not all-zero frames that they code far faster. Whatever
// is filled from the same offsets holds the same bytes, so test cameras can deliver what the
// benchmark measured.
//
// Threads: none; an object belongs to its caller.
#pragma once

#include <cstdint>
#include <cstring>

class PicturePattern
{
public:
    static constexpr uint64_t ChunkBytes = 64ull << 20;

    // Continues at byte `offset` (a multiple of 8) of the pattern.
    explicit PicturePattern(uint64_t offset) : m_offset(offset - offset % 8)
    {
        m_noise = Seed(m_offset / ChunkBytes);
        for (uint64_t skipped = m_offset % ChunkBytes; skipped > 0; skipped -= 8)
            Step();
    }

    // Writes the next `bytes` (whole words of 8; a tail of fewer is left as it is) and moves on.
    void Fill(uint8_t* out, uint64_t bytes)
    {
        constexpr uint64_t kEveryByte = 0x0101010101010101ull;
        constexpr uint64_t kLowNibbles = 0x0F0F0F0F0F0F0F0Full;
        for (uint64_t i = 0; i + 8 <= bytes; i += 8, m_offset += 8)
        {
            if (m_offset % ChunkBytes == 0)
                m_noise = Seed(m_offset / ChunkBytes);
            Step();
            const uint64_t word = ((m_offset >> 4) & 0xFF) * kEveryByte ^ (m_noise & kLowNibbles);
            std::memcpy(out + i, &word, sizeof(word));
        }
    }

private:
    static uint64_t Seed(uint64_t chunk) { return 0x9E3779B97F4A7C15ull * (chunk + 1); }
    void Step()
    {
        m_noise ^= m_noise << 13;
        m_noise ^= m_noise >> 7;
        m_noise ^= m_noise << 17;
    }

    uint64_t m_offset;
    uint64_t m_noise;
};
