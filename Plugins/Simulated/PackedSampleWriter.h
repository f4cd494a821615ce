// PackedSampleWriter: writes a run of 8-bit sample values into a frame in the camera's sample layout:
// one byte per sample at 8 bits; at 10 and 12 bits the value becomes the sample's top 8 bits (the low
// bits 0) in the packed layout of the system, through the shared bit packers. Samples are staged as
// unpacked 16-bit words in blocks of whole 16-sample groups, so every packed block lands on a byte
// boundary right behind the one before it.
//
// Threads: none; one writer is used by one thread at a time (image preparation on the control thread).
#pragma once

#include <cstdint>

class PackedSampleWriter
{
public:
    // True for the sample sizes the writer produces.
    static bool Supports(unsigned bits) { return bits == 8 || bits == 10 || bits == 12; }

    // Writes at most `capacity` bytes from `destination` on.
    PackedSampleWriter(uint8_t* destination, uint64_t capacity, unsigned bits);
    ~PackedSampleWriter() { Flush(); }
    PackedSampleWriter(const PackedSampleWriter&) = delete;
    PackedSampleWriter& operator=(const PackedSampleWriter&) = delete;

    void Put(uint8_t value)
    {
        if (m_bits == 8)
        {
            if (m_written < m_capacity)
                m_destination[m_written] = value;
            ++m_written;
            return;
        }
        m_staging[m_staged++] = static_cast<uint16_t>(value << (m_bits - 8));
        if (m_staged == STAGING_SAMPLES)
            Flush();
    }

    // Packs and writes the staged samples (a last partial group is padded with zero samples and
    // written only as far as its samples reach).
    void Flush();

    // Bytes the samples put so far occupy.
    uint64_t Written() const { return m_written; }

private:
    static constexpr unsigned STAGING_SAMPLES = 1024;  // a multiple of 16

    uint8_t* m_destination;
    uint64_t m_capacity;
    unsigned m_bits;
    uint64_t m_written = 0;
    uint64_t m_samples = 0;  // samples packed so far (10 and 12 bits)
    unsigned m_staged = 0;
    alignas(32) uint16_t m_staging[STAGING_SAMPLES];
};
