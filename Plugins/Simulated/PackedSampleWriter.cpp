#include "PackedSampleWriter.h"

#include <cstring>

#include "Common/bitpack/bitpack.h"

PackedSampleWriter::PackedSampleWriter(uint8_t* destination, uint64_t capacity, unsigned bits)
    : m_destination(destination), m_capacity(capacity), m_bits(bits)
{}

void PackedSampleWriter::Flush()
{
    if (m_staged == 0 || !Supports(m_bits) || m_bits == 8)
    {
        m_staged = 0;
        return;
    }
    // The packers convert whole groups of 16 samples; pad the last group with zero samples.
    const unsigned padded = (m_staged + 15) & ~15u;
    std::memset(m_staging + m_staged, 0, (padded - m_staged) * sizeof(uint16_t));
    if (m_bits == 10)
        _Pack16to10(m_staging, padded * sizeof(uint16_t));
    else
        _Pack16to12(m_staging, padded * sizeof(uint16_t));

    // Every group before the last one is whole, so this run starts on a byte boundary.
    const uint64_t start = m_samples * m_bits / 8;
    m_samples += m_staged;
    const uint64_t end = (m_samples * m_bits + 7) / 8;
    if (start < m_capacity)
    {
        const uint64_t bytes = (end < m_capacity ? end : m_capacity) - start;
        std::memcpy(m_destination + start, m_staging, bytes);
    }
    m_written = end;
    m_staged = 0;
}
