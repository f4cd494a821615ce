// Builds H.264/H.265 test units bit by bit: fixed-width and Exp-Golomb elements, the RBSP
// trailing bits, emulation prevention and Annex B framing.
#pragma once

#include <cstdint>
#include <vector>

namespace codectest
{

class BitstreamWriter
{
public:
    BitstreamWriter& U(int bits, uint64_t value)
    {
        for (int i = bits - 1; i >= 0; --i)
            Bit((value >> i) & 1);
        return *this;
    }
    BitstreamWriter& Flag(bool value) { return U(1, value ? 1 : 0); }
    BitstreamWriter& UE(uint64_t value)
    {
        const uint64_t code = value + 1;
        int length = 0;
        while ((code >> length) > 1)
            ++length;
        U(length, 0);
        return U(length + 1, code);
    }
    BitstreamWriter& SE(int64_t value)
    {
        return UE(value > 0 ? static_cast<uint64_t>(2 * value - 1) : static_cast<uint64_t>(-2 * value));
    }
    // rbsp_stop_one_bit and alignment zeros.
    BitstreamWriter& Trailing()
    {
        Bit(1);
        while (m_bits % 8)
            Bit(0);
        return *this;
    }
    // The payload bytes (the last partial byte padded with zeros).
    std::vector<uint8_t> Bytes() const { return m_bytes; }
    size_t BitCount() const { return m_bits; }

private:
    void Bit(uint64_t bit)
    {
        if (m_bits % 8 == 0)
            m_bytes.push_back(0);
        if (bit)
            m_bytes.back() |= static_cast<uint8_t>(0x80 >> (m_bits % 8));
        ++m_bits;
    }
    std::vector<uint8_t> m_bytes;
    size_t m_bits = 0;
};

// Inserts 03 after every 00 00 that is followed by a byte of 0..3.
inline std::vector<uint8_t> EscapeRbsp(const std::vector<uint8_t>& rbsp)
{
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : rbsp)
    {
        if (zeros >= 2 && b <= 3)
        {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Start code 00 00 00 01, the header bytes, then the escaped payload.
inline void AppendUnit(std::vector<uint8_t>& stream, const std::vector<uint8_t>& header,
                       const std::vector<uint8_t>& rbsp)
{
    for (uint8_t b : {0, 0, 0, 1})
        stream.push_back(b);
    stream.insert(stream.end(), header.begin(), header.end());
    const std::vector<uint8_t> escaped = EscapeRbsp(rbsp);
    stream.insert(stream.end(), escaped.begin(), escaped.end());
}

}  // namespace codectest
