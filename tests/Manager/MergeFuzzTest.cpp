// The merger fuzz target on bounded inputs: the built-in samples patched at random and with hostile
// values at every offset, and random bodies of two and three nodes. Run under -DACQ_ASAN=ON, where
// a read past a stored body hits a poisoned gap; the target aborts on a merged body that breaks its
// format. bin/MergeFuzzer (clang builds) runs the same target under libFuzzer.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "MergeFuzzTarget.h"

namespace
{

void RunInput(const std::vector<uint8_t>& input)
{
    RunMergeFuzzInput(input.data(), input.size());
}

std::vector<uint8_t> Patch(uint8_t node, uint16_t offset, uint8_t kind, uint32_t value)
{
    std::vector<uint8_t> patch = {node, uint8_t(offset), uint8_t(offset >> 8), kind, 0, 0, 0, 0};
    std::memcpy(patch.data() + 4, &value, 4);
    return patch;
}

TEST(MergeFuzz, SamplesWithHostileValuesAtEveryOffset)
{
    const uint32_t hostile[] = {0, 1, 32, 0x80000000, 0xFFFFFFFF, 0xFFFFFFE0};
    for (const std::vector<uint8_t>& seed : MergeFuzzSeeds())
        RunInput(seed);
    // Two and three nodes; the samples' counts and lengths lie in their first 900 bytes.
    for (const uint8_t nodes : {0, 1})
    {
        const std::vector<uint8_t> seed = {uint8_t(8 | nodes)};
        for (uint8_t node = 0; node <= nodes + 1; node++)
            for (uint16_t offset = 0; offset < 900; offset += 4)
                for (uint32_t value : hostile)
                {
                    std::vector<uint8_t> input = seed;
                    const std::vector<uint8_t> patch = Patch(node, offset, 0, value);
                    input.insert(input.end(), patch.begin(), patch.end());
                    RunInput(input);
                }
    }
}

TEST(MergeFuzz, SamplesWithRandomPatchesCutsAndSilentNodes)
{
    std::mt19937 random(3120);
    const std::vector<std::vector<uint8_t>> seeds = MergeFuzzSeeds();
    for (int round = 0; round < 3000; round++)
    {
        std::vector<uint8_t> input = seeds[random() % seeds.size()];
        input[0] |= uint8_t(random() & 0xF0);  // other reply codes, silent nodes
        for (int patches = 1 + random() % 6; patches > 0; patches--)
        {
            const uint8_t kind = random() % 8 == 0 ? 2 : uint8_t(random() % 2);
            const std::vector<uint8_t> patch = Patch(uint8_t(random()), uint16_t(random()), kind, uint32_t(random()));
            input.insert(input.end(), patch.begin(), patch.end());
        }
        RunInput(input);
    }
}

TEST(MergeFuzz, RandomBodiesOfTwoAndThreeNodes)
{
    std::mt19937 random(4104);
    for (int round = 0; round < 2000; round++)
    {
        std::vector<uint8_t> input = {uint8_t(random() & ~8u)};
        for (int node = 0; node < 3; node++)
        {
            const uint16_t length = uint16_t(random() % 1500);
            input.push_back(uint8_t(length));
            input.push_back(uint8_t(length >> 8));
            for (uint16_t i = 0; i < length; i++)
                input.push_back(uint8_t(random() % 4 ? random() : 0));
        }
        RunInput(input);
    }
}

}  // namespace
