/*
 * Computes frames sample by sample and turns them into bytes. FillPattern walks the rows and hands
 * the samples in order to a SampleSink, which keeps partial bytes or pairs between calls and drops
 * bytes beyond the buffer. PatternSupports is the common gate for sizing, filling and name
 * parsing, so a new layout has to be added there, in PatternFrameBytes and in the sink together,
 * or sizes and written bytes disagree. PatternFrameNumber goes the other way and recovers the
 * frame number from the first sample.
 */
#include "PatternGenerator.h"

#include <algorithm>
#include <cctype>

namespace
{

uint64_t Samples(const PATTERN_FORMAT& format)
{
    // The first factor is widened so that the whole product is computed in 64 bits.
    return uint64_t(format.width) * format.channels * format.height;
}

// Feeds samples in order to a layout writer that stops at the capacity.
class SampleSink
{
public:
    SampleSink(const PATTERN_FORMAT& format, uint8_t* out, uint64_t capacity)
        : m_format(format), m_out(out), m_capacity(capacity)
    {}

    // Call order is the sample order: the two packed layouts keep state from one call to the next,
    // so Finish must follow the last sample.
    void Put(uint16_t sample)
    {
        switch (m_format.layout)
        {
        case SampleLayout::Bits8: Byte(static_cast<uint8_t>(sample)); break;
        case SampleLayout::Container16:
            Byte(static_cast<uint8_t>(sample));
            Byte(static_cast<uint8_t>(sample >> 8));
            break;
        case SampleLayout::Packed:
            // New bits go above those still waiting, and the low bytes leave first. With 12 bits,
            // 0xABC writes BC and keeps A; 0x123 then makes 0x123A and writes 3A, 12. The sample
            // must have no bits above its size, or they would mix into the next one.
            m_accumulator |= uint64_t(sample) << m_pending;
            m_pending += m_format.bits;
            while (m_pending >= 8)
            {
                Byte(static_cast<uint8_t>(m_accumulator));
                m_accumulator >>= 8;
                m_pending -= 8;
            }
            break;
        case SampleLayout::GigEPacked:
            if (!m_havePair)
            {
                m_first = sample;
                m_havePair = true;
            }
            else
            {
                Pair(m_first, sample);
                m_havePair = false;
            }
            break;
        }
    }

    // True from the start for a capacity of 0.
    bool Full() const { return m_written >= m_capacity; }

    // Writes what is left of an incomplete byte or pair.
    uint64_t Finish()
    {
        // One to seven bits can be left here; the unused high bits of the last byte are zero.
        if (m_format.layout == SampleLayout::Packed && m_pending > 0)
            Byte(static_cast<uint8_t>(m_accumulator));
        // An odd last sample is paired with zero and still takes three bytes, as PatternFrameBytes
        // counts it.
        if (m_format.layout == SampleLayout::GigEPacked && m_havePair)
            Pair(m_first, 0);
        m_pending = 0;
        m_havePair = false;
        return std::min(m_written, m_capacity);
    }

private:
    void Byte(uint8_t value)
    {
        if (m_written < m_capacity)
            m_out[m_written] = value;
        // Counts dropped bytes too, which is why Finish returns the smaller of the count and the
        // capacity.
        ++m_written;
    }

    // The outer bytes hold the high eight bits of each sample and the middle byte the low bits of
    // both, the first sample's in the lower half. With 12 bits, 0xABC and 0x123 give AB 3C 12;
    // with 10 bits, 0x2A7 and 0x155 give A9 13 55.
    void Pair(uint16_t p0, uint16_t p1)
    {
        if (m_format.bits == 10)
        {
            Byte(static_cast<uint8_t>(p0 >> 2));
            Byte(static_cast<uint8_t>((p0 & 0x3) | ((p1 & 0x3) << 4)));
            Byte(static_cast<uint8_t>(p1 >> 2));
        }
        else
        {
            Byte(static_cast<uint8_t>(p0 >> 4));
            Byte(static_cast<uint8_t>((p0 & 0xF) | ((p1 & 0xF) << 4)));
            Byte(static_cast<uint8_t>(p1 >> 4));
        }
    }

    // Held by reference, so the format must outlive the sink.
    const PATTERN_FORMAT& m_format;
    uint8_t* m_out;
    uint64_t m_capacity;
    uint64_t m_written = 0;
    uint64_t m_accumulator = 0;
    unsigned m_pending = 0;
    bool m_havePair = false;
    uint16_t m_first = 0;
};

}  // namespace

bool PatternSupports(const PATTERN_FORMAT& format)
{
    if (format.channels == 0)
        return false;
    switch (format.layout)
    {
    case SampleLayout::Bits8: return format.bits == 8;
    case SampleLayout::Container16: return format.bits >= 9 && format.bits <= 16;
    case SampleLayout::Packed: return format.bits >= 1 && format.bits <= 16;
    case SampleLayout::GigEPacked: return format.bits == 10 || format.bits == 12;
    }
    return false;
}

uint64_t PatternFrameBytes(const PATTERN_FORMAT& format)
{
    if (!PatternSupports(format))
        return 0;
    const uint64_t samples = Samples(format);
    switch (format.layout)
    {
    case SampleLayout::Bits8: return samples;
    case SampleLayout::Container16: return samples * 2;
    // Rounded up once for the frame, not per row, because rows follow each other without padding:
    // 3 x 3 samples of 12 bits are 108 bits, so 14 bytes.
    case SampleLayout::Packed: return (samples * format.bits + 7) / 8;
    case SampleLayout::GigEPacked: return (samples + 1) / 2 * 3;
    }
    return 0;
}

uint64_t FillPattern(const PATTERN_FORMAT& format, uint64_t frame, uint8_t* out, uint64_t capacity)
{
    if (!PatternSupports(format) || !out)
        return 0;
    SampleSink sink(format, out, capacity);
    const unsigned rowSamples = format.width * format.channels;
    for (unsigned y = 0; y < format.height; ++y)
    {
        // Checked once per row; within a row the sink itself discards what no longer fits.
        if (sink.Full())
            break;
        for (unsigned x = 0; x < rowSamples; ++x)
            sink.Put(PatternSample(frame, x, y, format.bits, format.seed));
    }
    return sink.Finish();
}

bool PatternFormatFromPixelFormat(const std::string& name, PATTERN_FORMAT* format)
{
    std::string rest = name;
    SampleLayout packing = SampleLayout::Container16;
    const std::string gigeSuffix = "Packed";
    // The name must be longer than the suffix, so "Packed" alone is not stripped to nothing.
    if (rest.size() > gigeSuffix.size() &&
        rest.compare(rest.size() - gigeSuffix.size(), gigeSuffix.size(), gigeSuffix) == 0)
    {
        rest.resize(rest.size() - gigeSuffix.size());
        packing = SampleLayout::GigEPacked;
    }
    else if (rest.size() > 1 && rest.back() == 'p' && std::isdigit(static_cast<unsigned char>(rest[rest.size() - 2])))
    {
        rest.pop_back();
        packing = SampleLayout::Packed;
    }
    // Walks back over the trailing number: "Mono12" stops at 4, which gives the family "Mono" and
    // 12 bits.
    size_t digits = rest.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(rest[digits - 1])))
        --digits;
    // The limit of two digits also keeps std::stoul from overflowing.
    if (digits == rest.size() || rest.size() - digits > 2)
        return false;
    const unsigned bits = static_cast<unsigned>(std::stoul(rest.substr(digits)));
    const std::string family = rest.substr(0, digits);

    unsigned channels = 0;
    if (family == "Mono" || family.rfind("Bayer", 0) == 0)
        channels = 1;
    else if (family == "RGB" || family == "BGR")
        channels = 3;
    else if (family == "RGBa" || family == "BGRa")
        channels = 4;
    if (channels == 0)
        return false;

    // Works on a copy, so the caller's format stays untouched on each failing return below.
    PATTERN_FORMAT candidate = *format;
    candidate.channels = channels;
    candidate.bits = bits;
    candidate.layout = bits == 8 ? SampleLayout::Bits8 : packing;
    // Eight-bit samples have no packed form here: "Mono8p" and "Mono8Packed" are refused.
    if (bits == 8 && packing != SampleLayout::Container16)
        return false;
    if (!PatternSupports(candidate))
        return false;
    *format = candidate;
    return true;
}

uint64_t PatternFrameNumber(const uint8_t* frame, const PATTERN_FORMAT& format)
{
    const uint32_t mask = (1u << format.bits) - 1u;
    // Samples above 8 bits need two readable bytes. In the packed layout the second byte may also
    // hold bits of the next sample, which the mask removes.
    const uint32_t first = format.bits > 8 ? uint32_t(frame[0] | frame[1] << 8) : frame[0];
    // A second XOR with the seed term cancels the first. With 8 bits, seed 1 and frame 5 the
    // sample is 155 ^ 97 = 250, and 250 ^ 97 gives 155 again; 155 times 223, the inverse of 31
    // modulo 256, is 5 modulo 256.
    const uint32_t product = ((first & mask) ^ (format.seed * 97u)) & mask;
    // 1 is right in the lowest bit, and each step doubles the number of right bits, so five steps
    // reach 32.
    uint32_t inverse = 1;
    for (int step = 0; step < 5; ++step)
        inverse *= 2u - 31u * inverse;  // Newton's iteration for the inverse of 31 modulo 2^32
    return (product * inverse) & mask;
}
