// The vector converters against the scalar reference on random data of many lengths, and the
// packed layout itself through an independent bit-stream reader.
#include "Common/bitpack/BitPackReference.h"
#include "Common/bitpack/bitpack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

namespace
{

using Converter = void (*)(void*, unsigned);

// Sample `index` of an N-bit little-endian packed stream.
uint32_t PackedSample(const std::vector<uint8_t>& data, size_t index, unsigned bits)
{
    // Collects the sample one bit at a time, lowest bit first, so it shares no shift or block
    // logic with the converters. With 10 bits, sample 1 starts at bit 10, which is bit 2 of byte
    // 1. Reading past the end throws through at().
    uint32_t value = 0;
    for (unsigned b = 0; b < bits; ++b)
    {
        const size_t bit = index * bits + b;
        value |= static_cast<uint32_t>((data.at(bit / 8) >> (bit % 8)) & 1) << b;
    }
    return value;
}

// Writes each sample low byte first whatever the host's byte order: 0x3FF becomes FF 03.
std::vector<uint8_t> Unpacked(const std::vector<uint16_t>& samples)
{
    std::vector<uint8_t> bytes;
    for (uint16_t s : samples)
    {
        bytes.push_back(static_cast<uint8_t>(s));
        bytes.push_back(static_cast<uint8_t>(s >> 8));
    }
    return bytes;
}

// GigE Vision Mono10Packed / Mono12Packed of a list of pixels (even count).
std::vector<uint8_t> GigEPacked(const std::vector<uint16_t>& pixels, unsigned bits)
{
    std::vector<uint8_t> bytes;
    // Works on whole pairs, so the last pixel of an odd list is dropped; a caller that wants a
    // lone pixel pads the list and cuts the result.
    for (size_t i = 0; i + 1 < pixels.size(); i += 2)
    {
        const uint16_t p0 = pixels[i], p1 = pixels[i + 1];
        if (bits == 10)
        {
            // The outer bytes hold the upper eight bits of each pixel and the middle byte the low
            // bits of both, at bits 0 and 4. The pair 0x3FF, 0x001 gives FF 13 00.
            bytes.push_back(static_cast<uint8_t>(p0 >> 2));
            bytes.push_back(static_cast<uint8_t>((p0 & 3) | ((p1 & 3) << 4)));
            bytes.push_back(static_cast<uint8_t>(p1 >> 2));
        }
        else
        {
            // Same arrangement with four low bits per pixel: 0x155, 0x2AA gives 15 A5 2A.
            bytes.push_back(static_cast<uint8_t>(p0 >> 4));
            bytes.push_back(static_cast<uint8_t>((p0 & 0xF) | ((p1 & 0xF) << 4)));
            bytes.push_back(static_cast<uint8_t>(p1 >> 4));
        }
    }
    return bytes;
}

// One converter and the reference it must match byte for byte. Both work in place on a buffer and
// its length in bytes, so the two can be run on copies of the same input.
struct ConverterCase
{
    const char* name;
    Converter vector;
    Converter reference;
    uint16_t sampleMask;  // unpacked input: bits allowed in a 16-bit word (0: raw GigE bytes)
};

const ConverterCase kConverters[] = {
    {"16to10", _Pack16to10, BitPackReference_16to10, 0x03FF},
    {"16to12", _Pack16to12, BitPackReference_16to12, 0x0FFF},
    {"GEV10to10", _PackGEV10to10, BitPackReference_GEV10to10, 0},
    {"GEV12to12", _PackGEV12to12, BitPackReference_GEV12to12, 0},
};

// GoogleTest finds this overload by argument lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const ConverterCase& c, std::ostream* os)
{
    *os << c.name;
}

class BitPackAgainstReference : public ::testing::TestWithParam<ConverterCase>
{};

// Every length from 0 to 200 and a few large odd ones, at every start alignment within a cache
// line; the buffer carries a guard zone on both sides that must come out untouched.
TEST_P(BitPackAgainstReference, BitExactOnRandomDataOfManyLengthsAndAlignments)
{
    const ConverterCase& c = GetParam();
    // The fixed seed gives the same data on each run, so a reported length and alignment can be
    // reproduced.
    std::mt19937 rng(1234);
    std::vector<unsigned> lengths;
    for (unsigned n = 0; n <= 200; ++n)
        lengths.push_back(n);
    for (unsigned n : {1023u, 1024u, 1025u, 4096u, 4099u, 4100u, 65535u, 96000u, 96001u, 96002u})
        lengths.push_back(n);

    constexpr size_t kGuard = 64;
    for (unsigned length : lengths)
    {
        for (size_t align : {0u, 1u, 7u, 31u})
        {
            std::vector<uint8_t> input(length);
            for (size_t i = 0; i < length; ++i)
                input[i] = static_cast<uint8_t>(rng());
            // Only the odd bytes need masking, because they are the high halves of the
            // little-endian words: 0x03FF leaves two bits there, 0x0FFF four. With an odd length
            // the last byte is a low half and stays as it is. Samples with stray high bits have
            // their own test below.
            if (c.sampleMask != 0)
                for (size_t i = 1; i < length; i += 2)
                    input[i] &= static_cast<uint8_t>(c.sampleMask >> 8);

            std::vector<uint8_t> expected(input);
            c.reference(expected.data(), length);

            // The alignment bytes in front are filled like the guard, so they count as part of the
            // front zone that must stay 0xA5.
            std::vector<uint8_t> frame(kGuard + align + length + kGuard, 0xA5);
            std::copy(input.begin(), input.end(), frame.begin() + kGuard + align);
            c.vector(frame.data() + kGuard + align, length);

            // The whole buffer is compared, not just the packed output, so the bytes behind the
            // output must match the reference too.
            const std::vector<uint8_t> got(frame.begin() + kGuard + align, frame.begin() + kGuard + align + length);
            ASSERT_EQ(got, expected) << c.name << " length " << length << " alignment " << align;
            for (size_t i = 0; i < kGuard + align; ++i)
                ASSERT_EQ(frame[i], 0xA5) << "wrote before the buffer";
            for (size_t i = kGuard + align + length; i < frame.size(); ++i)
                ASSERT_EQ(frame[i], 0xA5) << "wrote behind the buffer";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Converters, BitPackAgainstReference, ::testing::ValuesIn(kConverters),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BitPackLayout, TwoTenBitSamplesGiveTheDocumentedBytes)
{
    // 0x3FF then 0x001: bits 0-9 set, bit 10 set.
    std::vector<uint16_t> samples(16, 0);
    // Sixteen samples make one full 32-byte block. Byte 1 takes the top two bits of the first
    // sample (0x03) and the lowest bit of the second at bit 2 (0x04), which gives 0x07.
    samples[0] = 0x3FF;
    samples[1] = 0x001;
    std::vector<uint8_t> data = Unpacked(samples);
    _Pack16to10(data.data(), static_cast<unsigned>(data.size()));
    EXPECT_EQ(data[0], 0xFF);
    EXPECT_EQ(data[1], 0x07);
    EXPECT_EQ(data[2], 0x00);

    // The same pixels as Mono10Packed come out the same.
    std::vector<uint8_t> gige = GigEPacked({0x3FF, 0x001}, 10);
    _PackGEV10to10(gige.data(), static_cast<unsigned>(gige.size()));
    EXPECT_EQ(gige[0], 0xFF);
    EXPECT_EQ(gige[1], 0x07);
    EXPECT_EQ(gige[2], 0x00);
}

// Stray bits above the sample width must not leak into a neighbouring sample.
TEST(BitPackLayout, StrayHighBitsOfUnpackedSamplesAreDropped)
{
    // The 96 bytes are 48 samples, so the output takes 48 * 10 / 8 = 60 or 48 * 12 / 8 = 72 bytes.
    // Only that part is compared, because the bytes behind it need not be equal for the two
    // inputs.
    for (auto [convert, mask, outBytes] : {std::tuple{&_Pack16to10, 0x03FF, 60}, std::tuple{&_Pack16to12, 0x0FFF, 72}})
    {
        std::vector<uint8_t> dirty(96, 0xFF);
        std::vector<uint8_t> clean(96);
        for (size_t i = 0; i < clean.size(); ++i)
            clean[i] = static_cast<uint8_t>((i % 2) ? mask >> 8 : mask);
        convert(dirty.data(), 96);
        convert(clean.data(), 96);
        EXPECT_TRUE(std::equal(dirty.begin(), dirty.begin() + outBytes, clean.begin())) << mask;
        // Sample 47 is the last one; it shows that the full width survived to the end of the
        // output.
        EXPECT_EQ(PackedSample(dirty, 47, mask == 0x03FF ? 10 : 12), static_cast<uint32_t>(mask));
    }
}

TEST(BitPackLayout, SamplesZeroToThirtyOneReadBackFromTenBitStream)
{
    std::vector<uint16_t> samples(32);
    for (uint16_t i = 0; i < 32; ++i)
        samples[i] = i;
    std::vector<uint8_t> data = Unpacked(samples);
    const std::vector<uint8_t> before = data;
    _Pack16to10(data.data(), 64);
    for (size_t i = 0; i < 32; ++i)
        EXPECT_EQ(PackedSample(data, i, 10), i);
    // 40 bytes of output; the rest keeps the input bytes.
    EXPECT_TRUE(std::equal(data.begin() + 40, data.end(), before.begin() + 40));
}

TEST(BitPackLayout, TwelveBitAllOnesGivesTwentyFourBytesOfFF)
{
    std::vector<uint8_t> data = Unpacked(std::vector<uint16_t>(16, 0xFFF));
    const std::vector<uint8_t> before = data;
    _Pack16to12(data.data(), 32);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 24), std::vector<uint8_t>(24, 0xFF));
    EXPECT_TRUE(std::equal(data.begin() + 24, data.end(), before.begin() + 24));
}

// The 23 samples take 46 bytes, one 32-byte block and a tail of 14. The comparison starts right
// behind the output, so it covers the tail and also the block's own bytes that the 20 or 24 bytes
// of output did not reach.
TEST(BitPackLayout, UnpackedTailShorterThanABlockIsLeftAsItWas)
{
    std::vector<uint16_t> samples(16 + 7);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<uint16_t>(0x200 + i);
    for (auto [convert, bits, outBytes] : {std::tuple{&_Pack16to10, 10u, 20u}, std::tuple{&_Pack16to12, 12u, 24u}})
    {
        std::vector<uint8_t> data = Unpacked(samples);
        const std::vector<uint8_t> before = data;
        convert(data.data(), static_cast<unsigned>(data.size()));  // 46 bytes: one block
        for (size_t i = 0; i < 16; ++i)
            EXPECT_EQ(PackedSample(data, i, bits), 0x200 + i);
        EXPECT_TRUE(std::equal(data.begin() + outBytes, data.end(), before.begin() + outBytes)) << bits;
    }
}

TEST(BitPackLayout, FullHdMono10PackedFrameKeepsEveryPixel)
{
    // 2073600 pixels take 3 bytes per pair before the conversion (3110400) and 10 bits each after
    // it (2592000). The output overtakes no unread input, as it shrinks in place.
    constexpr size_t kPixels = 1920 * 1080;
    std::mt19937 rng(99);
    std::vector<uint16_t> pixels(kPixels);
    for (auto& p : pixels)
        p = static_cast<uint16_t>(rng() & 0x3FF);
    std::vector<uint8_t> data = GigEPacked(pixels, 10);
    ASSERT_EQ(data.size(), 3110400u);
    _PackGEV10to10(data.data(), static_cast<unsigned>(data.size()));
    ASSERT_EQ(kPixels * 10 / 8, 2592000u);
    for (size_t i = 0; i < kPixels; ++i)
        ASSERT_EQ(PackedSample(data, i, 10), pixels[i]) << "pixel " << i;
}

TEST(BitPackLayout, Mono12PackedChangesOnlyTheFirstTwoBytesOfEachPair)
{
    std::mt19937 rng(7);
    std::vector<uint16_t> pixels(1000);
    for (auto& p : pixels)
        p = static_cast<uint16_t>(rng() & 0xFFF);
    std::vector<uint8_t> data = GigEPacked(pixels, 12);
    const std::vector<uint8_t> before = data;
    _PackGEV12to12(data.data(), static_cast<unsigned>(data.size()));
    ASSERT_EQ(data.size(), before.size());
    for (size_t i = 0; i < pixels.size(); ++i)
        ASSERT_EQ(PackedSample(data, i, 12), pixels[i]) << "pixel " << i;
    // Both layouts store the upper eight bits of the second pixel in the third byte of a pair, and
    // both use 12 bits per pixel, so nothing moves from one pair to another.
    for (size_t j = 2; j < data.size(); j += 3)
        ASSERT_EQ(data[j], before[j]);
}

TEST(BitPackLayout, LoneTrailingGigEPixelIsConverted)
{
    // 2 pairs plus the two bytes of a fifth pixel: ceil(5 * N / 8) bytes of packed output.
    const std::vector<uint16_t> pixels = {0x155, 0x2AA, 0x3FF, 0x001, 0x234};
    for (unsigned bits : {10u, 12u})
    {
        // The sixth pixel is only padding to complete the pair. Without its last byte the buffer
        // has 8 bytes, and the five pixels need 7 bytes at 10 bits and all 8 at 12 bits.
        std::vector<uint8_t> data = GigEPacked({pixels[0], pixels[1], pixels[2], pixels[3], pixels[4], 0}, bits);
        data.pop_back();  // the lone pixel's pair is cut after its second byte
        (bits == 10 ? _PackGEV10to10 : _PackGEV12to12)(data.data(), static_cast<unsigned>(data.size()));
        for (size_t i = 0; i < pixels.size(); ++i)
            EXPECT_EQ(PackedSample(data, i, bits), pixels[i]) << bits << " pixel " << i;
    }
}

TEST(BitPackLayout, LengthZeroChangesNothing)
{
    for (Converter convert : {_Pack16to10, _Pack16to12, _PackGEV10to10, _PackGEV12to12})
    {
        // The buffer is larger than a block, so a converter that handled one block before checking
        // the length would change it.
        std::vector<uint8_t> data(64, 0x5A);
        convert(data.data(), 0);
        EXPECT_EQ(data, std::vector<uint8_t>(64, 0x5A));
    }
}

}  // namespace
