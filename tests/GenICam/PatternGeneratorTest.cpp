// The frames of made-up cameras: sizes per layout, every layout read back sample by sample, and the
// layouts agreeing with the system's converters (the unpacked and GigE forms packed by the reference
// converters equal the packed form).
#include <gtest/gtest.h>

#include <vector>

#include "Common/bitpack/BitPackReference.h"
#include "PatternGenerator.h"

namespace
{

// Channels come before the seed in the parameter list, so a seeded format has to spell out its
// channel count, as Format(33, 7, 12, SampleLayout::Packed, 1, 17) does.
PATTERN_FORMAT Format(unsigned width, unsigned height, unsigned bits, SampleLayout layout, unsigned channels = 1,
                      unsigned seed = 0)
{
    PATTERN_FORMAT format;
    format.seed = seed;
    format.width = width;
    format.height = height;
    format.bits = bits;
    format.layout = layout;
    format.channels = channels;
    return format;
}

// The buffer is 8 bytes longer than the frame and filled with 0xEE, while FillPattern is told only
// the exact frame size. A write past that size therefore lands in memory the vector owns and shows
// up as a changed guard byte. The guard is cut off before returning, so callers can compare whole
// vectors.
std::vector<uint8_t> Frame(const PATTERN_FORMAT& format, uint64_t frame)
{
    std::vector<uint8_t> bytes(PatternFrameBytes(format) + 8, 0xEE);
    // These are EXPECT checks because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns a vector.
    EXPECT_EQ(FillPattern(format, frame, bytes.data(), PatternFrameBytes(format)), PatternFrameBytes(format));
    EXPECT_EQ(bytes[PatternFrameBytes(format)], 0xEE) << "wrote past the frame";
    bytes.resize(PatternFrameBytes(format));
    return bytes;
}

// Sample i of a frame in `format`, decoded from its layout's definition.
uint16_t Decode(const std::vector<uint8_t>& bytes, const PATTERN_FORMAT& format, uint64_t i)
{
    switch (format.layout)
    {
    case SampleLayout::Bits8: return bytes[i];
    // The low byte comes first: bytes 0x34 0x02 give the sample 0x0234.
    case SampleLayout::Container16: return static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    case SampleLayout::Packed:
    {
        // Samples follow one another without gaps, lowest bit first. At 12 bits, sample 1 covers
        // bits 12 to 23: its low four bits are the upper half of byte 1 and its other eight are
        // byte 2. Reading bit by bit keeps this decoder independent of any packing shortcut.
        uint32_t value = 0;
        for (unsigned b = 0; b < format.bits; ++b)
        {
            const uint64_t bit = i * format.bits + b;
            value |= ((bytes[bit / 8] >> (bit % 8)) & 1u) << b;
        }
        return static_cast<uint16_t>(value);
    }
    case SampleLayout::GigEPacked:
    {
        // Two samples share three bytes: the outer bytes hold the upper eight bits of each, the
        // middle one their low bits, the even sample in the lower nibble and the odd one in the
        // upper. The division has to come first: sample 5 is in pair 2, which starts at byte 6. At
        // 12 bits, bytes AB 3C DE decode to ABC and DE3; at 10 bits only two bits of each nibble
        // count.
        const uint8_t* pair = &bytes[i / 2 * 3];
        const unsigned low = format.bits - 8;
        if (i % 2 == 0)
            return static_cast<uint16_t>(pair[0] << low | (pair[1] & ((1u << low) - 1)));
        return static_cast<uint16_t>(pair[2] << low | ((pair[1] >> 4) & ((1u << low) - 1)));
    }
    }
    return 0;
}

TEST(PatternGenerator, FrameSizesPerLayout)
{
    struct Case
    {
        PATTERN_FORMAT format;
        uint64_t bytes;
    };
    // 64 x 48 is 3072 samples, so 12 bits packed take 3072 * 12 / 8 = 4608 bytes. Three 10-bit
    // samples need 30 bits, rounded up to 4 bytes when packed, but two whole pairs of 3 bytes in
    // the GigE form. A size of 0 stands for a depth the layout cannot hold.
    const Case cases[] = {
        {Format(64, 48, 8, SampleLayout::Bits8), 3072},
        {Format(64, 48, 12, SampleLayout::Container16), 6144},
        {Format(64, 48, 12, SampleLayout::Packed), 4608},
        {Format(64, 48, 10, SampleLayout::Packed), 3840},
        {Format(64, 48, 12, SampleLayout::GigEPacked), 4608},
        {Format(3, 1, 10, SampleLayout::GigEPacked), 6},  // the last pair is incomplete
        {Format(3, 1, 10, SampleLayout::Packed), 4},
        {Format(4, 2, 8, SampleLayout::Bits8, 3), 24},
        {Format(4, 2, 8, SampleLayout::Packed), 8},
        {Format(4, 2, 14, SampleLayout::GigEPacked), 0},  // not a GigE form
        {Format(4, 2, 12, SampleLayout::Bits8), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PatternFrameBytes(c.format), c.bytes)
            << c.format.width << "x" << c.format.height << " bits " << c.format.bits;
}

TEST(PatternGenerator, EveryLayoutHoldsThePatternSamples)
{
    // 33 x 7 gives 231 samples, an odd number, so the last GigE pair is incomplete, and in the
    // packed layouts rows start in the middle of a byte. A generator that padded each row to a
    // byte would fail here.
    const PATTERN_FORMAT formats[] = {
        Format(33, 7, 8, SampleLayout::Bits8),          Format(33, 7, 12, SampleLayout::Container16),
        Format(33, 7, 10, SampleLayout::Container16),   Format(33, 7, 12, SampleLayout::Packed),
        Format(33, 7, 10, SampleLayout::Packed),        Format(33, 7, 12, SampleLayout::GigEPacked),
        Format(33, 7, 10, SampleLayout::GigEPacked),    Format(5, 3, 8, SampleLayout::Bits8, 3),
        Format(33, 7, 12, SampleLayout::Packed, 1, 17),
    };
    for (const PATTERN_FORMAT& format : formats)
        for (uint64_t frame : {0ull, 1ull, 77ull})
        {
            const std::vector<uint8_t> bytes = Frame(format, frame);
            // A row is counted in samples, not pixels: the 5-pixel, 3-channel format has 15 per
            // row, and PatternSample is asked for x up to 14. The index y * row + x also requires
            // that rows follow each other without padding.
            const unsigned row = format.width * format.channels;
            for (unsigned y = 0; y < format.height; ++y)
                for (unsigned x = 0; x < row; ++x)
                    ASSERT_EQ(Decode(bytes, format, uint64_t(y) * row + x),
                              PatternSample(frame, x, y, format.bits, format.seed))
                        << "layout " << int(format.layout) << " bits " << format.bits << " frame " << frame << " at "
                        << x << "," << y;
        }
}

TEST(PatternGenerator, SamplesUseEveryBitAndChangeFromFrameToFrame)
{
    for (unsigned bits : {8u, 10u, 12u})
    {
        // OR-ing 4096 samples shows a bit that is never set as well as one set above the depth:
        // for 10 bits the result has to be exactly 1023.
        unsigned seen = 0;
        for (unsigned y = 0; y < 64; ++y)
            for (unsigned x = 0; x < 64; ++x)
                seen |= PatternSample(0, x, y, bits);
        EXPECT_EQ(seen, (1u << bits) - 1) << bits << " bits";
        EXPECT_NE(PatternSample(0, 5, 5, bits), PatternSample(1, 5, 5, bits));
    }
}

// Cameras of different seeds never send the same sample at the same place of the same frame.
TEST(PatternGenerator, SeedsChangeEverySample)
{
    // Seed 0 is the reference and seeds 1 to 79 are each held against it, sample by sample. At 8
    // bits there are only 256 values, so this asks more than that the frames differ somewhere.
    for (unsigned bits : {8u, 12u})
        for (unsigned seed = 1; seed < 80; ++seed)
            for (unsigned y = 0; y < 16; ++y)
                for (unsigned x = 0; x < 16; ++x)
                    ASSERT_NE(PatternSample(9, x, y, bits, seed), PatternSample(9, x, y, bits, 0))
                        << bits << " bits, seed " << seed << " at " << x << "," << y;
}

// The converters of the capture path, by their scalar references, turn the camera forms into the
// packed form the generator writes: so a frame delivered by a plugin can be compared with it.
TEST(PatternGenerator, ConvertedCameraFormsEqualThePackedForm)
{
    struct Case
    {
        unsigned bits;
        SampleLayout from;
        // Converts in place; the second argument is the size in bytes of the unconverted data.
        void (*convert)(void*, unsigned);
    };
    const Case cases[] = {{12, SampleLayout::Container16, BitPackReference_16to12},
                          {10, SampleLayout::Container16, BitPackReference_16to10},
                          {12, SampleLayout::GigEPacked, BitPackReference_GEV12to12},
                          {10, SampleLayout::GigEPacked, BitPackReference_GEV10to10}};
    for (const Case& c : cases)
    {
        std::vector<uint8_t> camera = Frame(Format(64, 6, c.bits, c.from), 9);
        const std::vector<uint8_t> packed = Frame(Format(64, 6, c.bits, SampleLayout::Packed), 9);
        // The full camera size goes in, although the result is shorter: 384 samples in 16-bit
        // containers are 768 bytes and become 576 at 12 bits or 480 at 10.
        c.convert(camera.data(), static_cast<unsigned>(camera.size()));
        // The packed samples lie at the front of the buffer; what remains behind them is left over
        // from the input and must not take part in the comparison.
        camera.resize(packed.size());
        EXPECT_EQ(camera, packed) << c.bits << " bits from layout " << int(c.from);
    }
}

TEST(PatternGenerator, SmallBufferGetsTheStartOfTheFrame)
{
    const PATTERN_FORMAT format = Format(16, 4, 12, SampleLayout::Packed);
    const std::vector<uint8_t> whole = Frame(format, 3);
    std::vector<uint8_t> part(10, 0xEE);
    // Seven bytes are 56 bits, four 12-bit samples and 8 bits of the fifth, so the cut falls
    // inside a sample. The return value is the number of bytes written, not the 96 of the whole
    // frame.
    EXPECT_EQ(FillPattern(format, 3, part.data(), 7), 7u);
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + 7, whole.begin()));
    EXPECT_EQ(part[7], 0xEE);
}

TEST(PatternGenerator, PixelFormatNames)
{
    struct Case
    {
        const char* name;
        bool known;
        unsigned bits;
        SampleLayout layout;
        unsigned channels;
    };
    // The ending chooses the layout for depths above 8 bits: none means 16-bit containers, "p" the
    // packed form, "Packed" the GigE pairs. A name without a depth, a GigE form of 14 bits and
    // "RGB8Packed" are all turned down. In rows marked false the later columns are not looked at.
    const Case cases[] = {
        {"Mono8", true, 8, SampleLayout::Bits8, 1},
        {"BayerRG8", true, 8, SampleLayout::Bits8, 1},
        {"Mono12", true, 12, SampleLayout::Container16, 1},
        {"Mono10", true, 10, SampleLayout::Container16, 1},
        {"Mono12p", true, 12, SampleLayout::Packed, 1},
        {"BayerGB10p", true, 10, SampleLayout::Packed, 1},
        {"Mono12Packed", true, 12, SampleLayout::GigEPacked, 1},
        {"Mono10Packed", true, 10, SampleLayout::GigEPacked, 1},
        {"Mono14", true, 14, SampleLayout::Container16, 1},
        {"RGB8", true, 8, SampleLayout::Bits8, 3},
        {"BGRa8", true, 8, SampleLayout::Bits8, 4},
        {"YUV422_8", false, 0, SampleLayout::Bits8, 0},
        {"Mono", false, 0, SampleLayout::Bits8, 0},
        {"RGB8Packed", false, 0, SampleLayout::Bits8, 0},
        {"Mono14Packed", false, 0, SampleLayout::Bits8, 0},
    };
    for (const Case& c : cases)
    {
        // The depth starts at 0, which no known name has, so a parser that left it alone would be
        // noticed.
        PATTERN_FORMAT format = Format(8, 8, 0, SampleLayout::Bits8);
        ASSERT_EQ(PatternFormatFromPixelFormat(c.name, &format), c.known) << c.name;
        if (!c.known)
            continue;
        EXPECT_EQ(format.bits, c.bits) << c.name;
        EXPECT_EQ(format.layout, c.layout) << c.name;
        EXPECT_EQ(format.channels, c.channels) << c.name;
        // The name describes only the samples; the frame size the caller has already set must
        // survive the call.
        EXPECT_EQ(format.width, 8u) << c.name;
    }
}

}  // namespace
