// Random, truncated and mutated bytes into every decoder: none may read outside what it was given
// (run under -DACQ_ASAN=ON, where each input sits in a heap block of exactly its size), and none may
// accept a truncated form of a packet whose counts need the missing bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include "Protocol/CtrlCodec.h"
#include "Protocol/CtrlResponseParser.h"
#include "CtrlFuzzTargets.h"

namespace
{

// Runs one decoder on a heap copy of exactly `size` bytes.
void RunExact(const CtrlFuzzTarget& target, const uint8_t* data, size_t size)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(copy.get(), data, size);
    target.decode(size ? copy.get() : nullptr, size);
}

TEST(CtrlDecoderFuzz, EveryTruncationOfEveryValidSample)
{
    for (const CtrlFuzzTarget& target : CtrlFuzzTargets())
    {
        SCOPED_TRACE(target.name);
        for (const std::vector<uint8_t>& sample : target.samples)
        {
            ASSERT_EQ(target.decode(sample.data(), sample.size()), CTRL_DECODE__OK);
            for (size_t size = 0; size < sample.size(); size++)
                RunExact(target, sample.data(), size);
        }
    }
}

TEST(CtrlDecoderFuzz, RandomAndMutatedInputsStayInBounds)
{
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    const std::vector<uint32_t> hostile = {0,          1,          0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                           0xFFFFFFFE, 0x15555556, 65536,      65537};
    for (const CtrlFuzzTarget& target : CtrlFuzzTargets())
    {
        SCOPED_TRACE(target.name);
        // Pure noise of many lengths.
        for (int round = 0; round < 300; round++)
        {
            std::vector<uint8_t> noise(random() % 4096);
            for (uint8_t& value : noise)
                value = uint8_t(byte(random));
            RunExact(target, noise.data(), noise.size());
        }
        // Valid samples with counts and lengths replaced by hostile values at every aligned offset,
        // and with random bytes flipped.
        for (const std::vector<uint8_t>& sample : target.samples)
        {
            for (size_t offset = 0; offset + 4 <= sample.size() && offset < 4096; offset += 4)
            {
                for (uint32_t value : hostile)
                {
                    std::vector<uint8_t> mutated = sample;
                    std::memcpy(mutated.data() + offset, &value, 4);
                    RunExact(target, mutated.data(), mutated.size());
                }
            }
            for (int round = 0; round < 200; round++)
            {
                std::vector<uint8_t> mutated = sample;
                for (int flips = 1 + random() % 4; flips > 0 && !mutated.empty(); flips--)
                    mutated[random() % mutated.size()] = uint8_t(byte(random));
                if (!mutated.empty() && random() % 2)
                    mutated.resize(random() % mutated.size());
                RunExact(target, mutated.data(), mutated.size());
            }
        }
    }
}

TEST(CtrlDecoderFuzz, TruncatedCountedPacketsAreNotAccepted)
{
    // Packets whose last field is announced by a count: every strict prefix must fail.
    for (const CtrlFuzzTarget& target : CtrlFuzzTargets())
    {
        if (!target.strictLength)
            continue;
        SCOPED_TRACE(target.name);
        for (const std::vector<uint8_t>& sample : target.samples)
            for (size_t size = 0; size < sample.size(); size++)
                EXPECT_NE(target.decode(sample.data(), size), CTRL_DECODE__OK) << "accepted " << size << " bytes";
    }
}

}  // namespace
