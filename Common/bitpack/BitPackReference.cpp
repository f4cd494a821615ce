/*
 * Converts sample buffers in place to the packed bit stream with scalar loops. The 16-bit and
 * GEV10 converters feed samples to a BitWriter that starts at the same address they read from;
 * each input group is read before its output, which is shorter, is written. Flush must come last,
 * since it writes the final partial byte. The GEV12 converter needs no writer because it only
 * rearranges nibbles within a pair.
 */
#include "Common/bitpack/BitPackReference.h"

#include <cstddef>
#include <cstdint>

namespace
{

// Appends samples LSB first to a little-endian bit stream. Only whole bytes are written until
// Flush, so in-place use is safe as long as the output never overtakes the unread input.
class BitWriter
{
public:
    explicit BitWriter(uint8_t* out) : m_out(out) {}
    void Put(uint32_t value, unsigned bits)
    {
        // At most 7 bits are pending here, so a 12-bit sample makes 19 and fits easily. The mask
        // drops bits above the width that would otherwise spill into the next sample.
        m_acc |= static_cast<uint64_t>(value & ((1u << bits) - 1)) << m_count;
        m_count += bits;
        while (m_count >= 8)
        {
            *m_out++ = static_cast<uint8_t>(m_acc);
            m_acc >>= 8;
            m_count -= 8;
        }
    }
    void Flush()
    {
        if (m_count > 0)
            *m_out++ = static_cast<uint8_t>(m_acc);
        m_acc = 0;
        m_count = 0;
    }

private:
    uint8_t* m_out;
    uint64_t m_acc = 0;
    unsigned m_count = 0;
};

void Pack16(void* buffer, unsigned bytes, unsigned bits)
{
    uint8_t* data = static_cast<uint8_t*>(buffer);
    // Only whole 32-byte blocks count: 100 bytes give 3 blocks, so 48 samples, and the last 4
    // bytes are not read.
    const size_t samples = static_cast<size_t>(bytes / 32) * 16;
    BitWriter writer(data);
    for (size_t i = 0; i < samples; ++i)
    {
        const uint32_t sample = data[2 * i] | (static_cast<uint32_t>(data[2 * i + 1]) << 8);
        writer.Put(sample, bits);
    }
    writer.Flush();
}

}  // namespace

void BitPackReference_16to10(void* buffer, unsigned bytes)
{
    Pack16(buffer, bytes, 10);
}

void BitPackReference_16to12(void* buffer, unsigned bytes)
{
    Pack16(buffer, bytes, 12);
}

void BitPackReference_GEV10to10(void* buffer, unsigned bytes)
{
    uint8_t* data = static_cast<uint8_t*>(buffer);
    const size_t pairs = bytes / 3;
    BitWriter writer(data);
    for (size_t j = 0; j < pairs; ++j)
    {
        const uint32_t b0 = data[3 * j], b1 = data[3 * j + 1], b2 = data[3 * j + 2];
        // The middle byte carries the low bits of both pixels: FF 21 01 (hex) gives 3FC | 1 = 3FD,
        // then 4 | 2 = 6.
        writer.Put((b0 << 2) | (b1 & 3), 10);
        writer.Put((b2 << 2) | ((b1 >> 4) & 3), 10);
    }
    if (bytes % 3 == 2)
    {
        const uint32_t b0 = data[3 * pairs], b1 = data[3 * pairs + 1];
        writer.Put((b0 << 2) | (b1 & 3), 10);
    }
    writer.Flush();
}

void BitPackReference_GEV12to12(void* buffer, unsigned bytes)
{
    uint8_t* data = static_cast<uint8_t*>(buffer);
    // The last complete pair plus a lone trailing pixel of two bytes.
    const size_t pixelsWithLow = bytes / 3 + (bytes % 3 == 2 ? 1 : 0);
    for (size_t j = 0; j < pixelsWithLow; ++j)
    {
        uint8_t* pair = data + 3 * j;
        const uint32_t p0 = (static_cast<uint32_t>(pair[0]) << 4) | (pair[1] & 0x0F);
        // Bytes AB CD give p0 = ABD, so they become BD CA; the C belongs to the second pixel and
        // stays.
        pair[0] = static_cast<uint8_t>(p0);
        pair[1] = static_cast<uint8_t>((p0 >> 8) | (pair[1] & 0xF0));
    }
}
