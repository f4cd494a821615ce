// The setting-push and device-information parsers on random and hostile bodies, through the fuzz
// target (bounded here; bin/ConfigPushFuzzer in clang builds runs it under libFuzzer). Every body lies
// in a heap block of exactly its size, so that AddressSanitizer sees a read past it (run under
// -DACQ_ASAN=ON).
#include <gtest/gtest.h>

#include <random>

#include "ConfigPushFuzzTarget.h"
#include "ConfigTestSupport.h"

namespace
{

using namespace configtest;

class ConfigPushFuzz : public ConfigFixture
{
protected:
    void SetUp() override
    {
        ConfigFixture::SetUp();
        ASSERT_EQ(Load(Global(1, 2), "NodeID = 2\n[Camera]\nCaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
                                     "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n"),
                  2);
    }
};

// Setting IDs near the ones the parsers tell apart, and plain random words.
uint32_t InterestingID(std::mt19937& random)
{
    static const uint32_t ids[] = {0,       4,       7,        0x100,   0x300,      0x8000,     0x10000,    0x10100,
                                   0x80000, 0x80100, 0x80300,  0x8FF01, 0xFF0001,   0xFF0002,   0xFF0004,   0xFF0005,
                                   0x90100, 0x40800, 0x100100, 0x1FF00, 0x10010100, 0x1008FF01, 0x20010100, 0xFFFFFFFF};
    return random() % 4 ? ids[random() % (sizeof(ids) / sizeof(ids[0]))] : uint32_t(random());
}

TEST_F(ConfigPushFuzz, StructuredPushesWithHostileCountsAndCuts)
{
    std::mt19937 random(1234);
    for (int round = 0; round < 3000; ++round)
    {
        std::vector<CtrlConfigGroup> groups;
        const uint32_t groupCount = 1 + random() % 4;
        for (uint32_t g = 0; g < groupCount; ++g)
        {
            CtrlConfigGroup group{uint32_t(random() % 5 ? random() % 3 : random() % 70), {}};
            const uint32_t settings = random() % 8;
            for (uint32_t s = 0; s < settings; ++s)
                group.settings.push_back(
                    Setting(InterestingID(random), random() % 3 ? int64_t(random() % 6) : int64_t(random())));
            groups.push_back(group);
        }
        std::vector<uint8_t> input = PushBody(groups);
        if (random() % 4 == 0 && !input.empty())
            input.resize(random() % input.size());  // cut anywhere
        if (random() % 8 == 0 && input.size() >= 12)
            std::memcpy(input.data() + 4 + 4 * (random() % 2), &input[random() % input.size()],
                        1);  // hostile count byte
        input.insert(input.begin(), uint8_t(0));
        RunConfigPushFuzzInput(input.data(), input.size());
    }
}

TEST_F(ConfigPushFuzz, RandomBytesForBothParsers)
{
    std::mt19937 random(99);
    for (int round = 0; round < 3000; ++round)
    {
        std::vector<uint8_t> input(1 + random() % 600);
        for (uint8_t& byte : input)
            byte = uint8_t(random());
        // Small counts now and then, so that records and groups lie in the body.
        if (input.size() >= 5 && random() % 2)
        {
            const uint32_t count = random() % 3;
            std::memcpy(input.data() + 1, &count, 4);
        }
        RunConfigPushFuzzInput(input.data(), input.size());
    }
}

}  // namespace
