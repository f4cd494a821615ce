// CRC-32: the standard check value, chaining over blocks, and the table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Common/crc.h"

namespace
{

// Checks crc32 against known values, its chaining over consecutive blocks, and entries of its
// lookup table. The first argument is the CRC of the data so far, 0 at the start, and an empty
// input returns 0 for it.
TEST(CommonCrc32, MatchesTheStandardCheckValue)
{
    EXPECT_EQ(crc32(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32(0, "", 0), 0u);
    EXPECT_EQ(crc32(0, "a", 1), 0xE8B7BE43u);
    EXPECT_EQ(crc32(0, "The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
}

TEST(CommonCrc32, ChainsOverBlocks)
{
    const std::string text = "The device identity hash chains the model field with the serial field.";
    uint32_t whole = crc32(0, text.data(), static_cast<uint32_t>(text.size()));
    // Both ends are included, so an empty first block and an empty second block must leave the
    // result unchanged too.
    for (size_t split = 0; split <= text.size(); ++split)
    {
        uint32_t first = crc32(0, text.data(), static_cast<uint32_t>(split));
        EXPECT_EQ(crc32(first, text.data() + split, static_cast<uint32_t>(text.size() - split)), whole) << split;
    }
    // Fixed-size fields hash their NUL padding too.
    char model[64] = "Model";
    char serial[64] = "Serial";
    char both[128];
    memcpy(both, model, 64);
    memcpy(both + 64, serial, 64);
    EXPECT_EQ(crc32(crc32(0, model, 64), serial, 64), crc32(0, both, 128));
}

TEST(CommonCrc32, TableIsTheReflectedPolynomial)
{
    EXPECT_EQ(crc32_tab[0], 0u);
    EXPECT_EQ(crc32_tab[1], 0x77073096u);
    // Index 128 has only its top bit set: seven shifts bring it to 1, and the eighth leaves the
    // polynomial itself.
    EXPECT_EQ(crc32_tab[128], 0xEDB88320u);
    EXPECT_EQ(crc32_tab[255], 0x2D02EF8Du);
}

}  // namespace
