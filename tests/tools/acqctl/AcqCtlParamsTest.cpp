// The bodies of acqctl param-get, param-set and apply, and their usage errors.
#include <gtest/gtest.h>

#include <cstring>

#include "Copied.h"
#include "tools/acqctl/AcqCtlParams.h"
#include "tools/acqctl/AcqCtlStream.h"

namespace
{

// Builds request bodies straight from argument lists, with no manager or connection, and reads
// them back to check them. Parameter exchanges go through Decoded, while an apply body is copied
// into its packed packet. The builders return true with the body filled, or false with a reason in
// the error string. Decoded checks with EXPECT because gtest's ASSERT macros need a function that
// returns void.
CtrlParameterExchange Decoded(const std::vector<uint8_t>& body)
{
    CtrlParameterExchange exchange;
    EXPECT_EQ(CtrlDecodeParameterExchange(body.data(), body.size(), &exchange), CTRL_DECODE__OK);
    return exchange;
}

TEST(AcqCtlParams, SetReadsIntegersDoublesAndSpacedPairs)
{
    std::vector<uint8_t> body;
    std::string error;
    // A setting may be one word (19=1), three (7, =, 0x10) or two (8, =-5), so the nine words
    // after the device give five settings. Values take hexadecimal, so 0x10 is 16, and 2e3 is read
    // as the double 2000.
    ASSERT_TRUE(
        AcqCtlBuildParamSet({"camera", "3", "19=1", "9=12.5", "7", "=", "0x10", "8", "=-5", "11=2e3"}, &body, &error))
        << error;
    const CtrlParameterExchange exchange = Decoded(body);
    EXPECT_EQ(exchange.deviceType, 0u);
    ASSERT_EQ(exchange.groups.size(), 1u);
    EXPECT_EQ(exchange.groups[0].deviceId, 3u);
    const std::vector<DEVICE_PARAMETER__SETTING>& settings = exchange.groups[0].settings;
    // Must stop the test on a wrong count, since the lines below index up to settings[4].
    ASSERT_EQ(settings.size(), 5u);
    EXPECT_EQ(Copied(settings[0].id), 19u);
    EXPECT_EQ(settings[0].value.AsInt64(), 1);
    EXPECT_EQ(Copied(settings[1].id), 9u);
    EXPECT_EQ(settings[1].value.AsDouble(), 12.5);
    EXPECT_EQ(settings[2].value.AsInt64(), 16);
    EXPECT_EQ(settings[3].value.AsInt64(), -5);
    EXPECT_EQ(settings[4].value.AsDouble(), 2000.0);
}

TEST(AcqCtlParams, GetForEveryDevice)
{
    std::vector<uint8_t> body;
    std::string error;
    ASSERT_TRUE(AcqCtlBuildParamGet({"sensor", "all", "4", "010"}, &body, &error)) << error;
    const CtrlParameterExchange exchange = Decoded(body);
    EXPECT_EQ(exchange.deviceType, 1u);
    EXPECT_EQ(exchange.groups[0].deviceId, CTRL_ALL_DEVICES);
    ASSERT_EQ(exchange.groups[0].settings.size(), 2u);
    EXPECT_EQ(Copied(exchange.groups[0].settings[1].id), 10u);  // decimal, not octal
}

TEST(AcqCtlParams, ApplyMasksTheDevicesNamedOrAll)
{
    struct Case
    {
        std::vector<std::string> arguments;
        uint32_t deviceType;
        std::vector<std::pair<size_t, uint64_t>> words;  // mask words that are not zero
    };
    std::vector<std::pair<size_t, uint64_t>> all;
    // 64 words of 64 bits hold devices 1 to 4096. Device n is bit (n - 1) % 64 of word (n - 1) /
    // 64: 65 gives word 1 bit 0, and 4096 gives word 63 bit 63.
    for (size_t word = 0; word < 64; ++word)
        all.emplace_back(word, ~uint64_t(0));
    const Case cases[] = {
        {{"camera", "1", "65", "4096"}, 0, {{0, 1}, {1, 1}, {63, uint64_t(1) << 63}}},
        {{"sensor", "all"}, 1, all},
    };
    for (const Case& c : cases)
    {
        std::vector<uint8_t> body;
        std::string error;
        ASSERT_TRUE(AcqCtlBuildApply(c.arguments, &body, &error)) << error;
        CTRL_PACKET__DEVICE_PARAMETERS_APPLY_DEFERRED packet;
        // Guards the memcpy, which would read past the end of a shorter body.
        ASSERT_EQ(body.size(), sizeof(packet));
        std::memcpy(&packet, body.data(), sizeof(packet));
        EXPECT_EQ(Copied(packet.deviceType), c.deviceType);
        std::vector<std::pair<size_t, uint64_t>> words;
        for (size_t word = 0; word < 64; ++word)
        {
            const uint64_t mask = packet.deviceMask[word];  // a copy: the packed field binds to no reference
            if (mask)
                words.emplace_back(word, mask);
        }
        // Comparing the whole list of nonzero words also catches a stray bit in a word the case
        // does not name.
        EXPECT_EQ(words, c.words) << c.arguments[1];
    }
    std::vector<uint8_t> body;
    std::string error;
    // Device 4097 would need word 64, one past the mask's last.
    EXPECT_FALSE(AcqCtlBuildApply({"camera", "4097"}, &body, &error));
    EXPECT_FALSE(error.empty());
}

TEST(AcqCtlParams, MistakesAreRefused)
{
    const std::vector<std::vector<std::string>> sets = {
        {"camera", "1"},          {"lens", "1", "19=1"},     {"camera", "one", "19=1"},
        {"camera", "1", "19"},    {"camera", "1", "19="},    {"camera", "1", "=1"},
        {"camera", "1", "x=1"},   {"camera", "1", "19=abc"}, {"camera", "1", "19=1.5x"},
        {"camera", "1", "19==1"}, {"camera", "-1", "19=1"},  {"camera", "1", "19=1e999"},
    };
    // Each row breaks one rule; 1e999, for example, is well formed but beyond the range of a
    // double.
    for (const auto& arguments : sets)
    {
        std::vector<uint8_t> body;
        std::string error;
        EXPECT_FALSE(AcqCtlBuildParamSet(arguments, &body, &error)) << arguments.back();
        EXPECT_FALSE(error.empty());
    }
    std::vector<uint8_t> body;
    std::string error;
    EXPECT_FALSE(AcqCtlBuildParamGet({"camera", "1", "19=1"}, &body, &error));
    // 4294967296 is 2^32, one more than a 32-bit id can hold.
    EXPECT_FALSE(AcqCtlBuildParamGet({"camera", "1", "4294967296"}, &body, &error));
}

}  // namespace
