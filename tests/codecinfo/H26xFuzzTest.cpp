// Bounded random-input test: arbitrary bytes, and real parameter sets with flipped bits, cut
// short or spliced, must never read outside the buffer or shift out of range (run it under
// -DACQ_ASAN=ON, which adds UBSan) and must end every step with a result.
#include "H26xExercise.h"
#include "TraceFixture.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace codectest;

namespace
{

// Each input is copied into a buffer of exactly its size, so ASan sees any read past its end.
void RunInput(const std::vector<uint8_t>& input, const std::vector<SubsampleEntry>* subsamples = nullptr)
{
    std::vector<uint8_t> exact(input);
    exact.shrink_to_fit();
    ExerciseParser(exact.empty() ? nullptr : exact.data(), static_cast<int64_t>(exact.size()), subsamples);
}

TEST(H26xFuzz, RandomBytesWithStartCodes)
{
    std::mt19937 rng(20240601);
    for (int iteration = 0; iteration < 20000; ++iteration)
    {
        const size_t length = rng() % 160;
        std::vector<uint8_t> input;
        while (input.size() < length)
        {
            switch (rng() % 8)
            {
            case 0:  // a start code and a parameter-set or slice header of either codec
                for (uint8_t b : {0, 0, 1})
                    input.push_back(b);
                {
                    static const uint8_t headers[] = {0x67, 0x68, 0x65, 0x41, 0x06, 0x40, 0x42, 0x44};
                    input.push_back(headers[rng() % sizeof(headers)]);
                    if (input.back() >= 0x40 && input.back() <= 0x44 && rng() % 2)
                        input.push_back(0x01);
                }
                break;
            case 1: input.push_back(0); break;
            case 2: input.push_back(0xFF); break;
            default: input.push_back(static_cast<uint8_t>(rng()));
            }
        }
        RunInput(input);
        if (iteration % 4 == 0)
        {
            std::vector<SubsampleEntry> subsamples;
            for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n; ++i)
                subsamples.push_back({static_cast<uint32_t>(rng() % 40), static_cast<uint32_t>(rng() % 40)});
            RunInput(input, &subsamples);
        }
    }
}

TEST(H26xFuzz, MutatedRealParameterSets)
{
    const char* fixtures[] = {"h264_baseline", "h264_high10", "h264_interlaced", "h264_hrd", "h264_scaling444",
                              "h264_slices",   "h265_main",   "h265_main444",    "h265_hrd", "h265_temporal"};
    std::mt19937 rng(77);
    for (const char* name : fixtures)
    {
        const std::vector<uint8_t> original = LoadFixtureBytes(std::string(name) + ".bin");
        ASSERT_FALSE(original.empty()) << name;
        RunInput(original);
        for (size_t cut = 0; cut <= original.size(); cut += (original.size() > 200 ? 7 : 1))
            RunInput(std::vector<uint8_t>(original.begin(), original.begin() + cut));
        for (int iteration = 0; iteration < 1500; ++iteration)
        {
            std::vector<uint8_t> input = original;
            for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips)
            {
                const size_t at = rng() % input.size();
                switch (rng() % 4)
                {
                case 0: input[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                case 1: input[at] = static_cast<uint8_t>(rng()); break;
                case 2:
                    input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng() % 4));
                    break;
                default: input.resize(at + 1);
                }
            }
            RunInput(input);
        }
    }
}

}  // namespace
