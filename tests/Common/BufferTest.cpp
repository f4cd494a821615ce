// Buffer: construction, growth by a quarter, and the 2 GiB limit without wrap-around.
#include <gtest/gtest.h>

#include <cstring>

#include "Common/Buffer.h"

namespace
{

TEST(CommonBuffer, StartsWithTheRequestedCapacityAndAnEmptyText)
{
    Buffer standard;
    ASSERT_NE(standard.data, nullptr);
    EXPECT_EQ(standard.size, 4096u);
    EXPECT_EQ(standard.data[0], 0);

    Buffer sized(37);
    ASSERT_NE(sized.data, nullptr);
    EXPECT_EQ(sized.size, 37u);
    EXPECT_EQ(sized.data[0], 0);
}

TEST(CommonBuffer, GrowsToTheNeedPlusAQuarter)
{
    struct Case
    {
        uint32_t initial;
        uint64_t needed;
        int result;
        uint32_t capacity;
    };
    const Case cases[] = {
        {4096, 1000, 1, 4096},  {4096, 4096, 1, 4096}, {4096, 4097, 1, 5121},
        {4096, 8000, 1, 10000}, {16, 17, 1, 21},       {0, 3, 1, 3},
    };
    for (const Case& c : cases)
    {
        Buffer buffer(c.initial);
        EXPECT_EQ(buffer.Grow(c.needed), c.result) << c.initial << " -> " << c.needed;
        EXPECT_EQ(buffer.size, c.capacity) << c.initial << " -> " << c.needed;
    }
}

TEST(CommonBuffer, KeepsItsContentsWhenGrowing)
{
    Buffer buffer(8);
    memcpy(buffer.data, "content", 8);
    ASSERT_EQ(buffer.Grow(100000), 1);
    EXPECT_STREQ(buffer.data, "content");
}

TEST(CommonBuffer, RefusesCapacitiesOf2GiBAndMoreWithoutTouchingTheBlock)
{
    // 0xF0000000 + 0xF0000000 / 4 wraps to 0x2C000000 in 32 bits: a small block that would
    // pass for a huge one. Each of these must fail and leave the block as it was.
    const uint64_t needs[] = {1717986919ull, 0x80000000ull,  0xF0000000ull,
                              0xFFFFFFFFull, 0x100000000ull, 0xFFFFFFFFull + 0x10ull};
    for (uint64_t needed : needs)
    {
        Buffer buffer(64);
        memcpy(buffer.data, "kept", 5);
        char* block = buffer.data;
        EXPECT_EQ(buffer.Grow(needed), 0) << needed;
        EXPECT_EQ(buffer.data, block);
        EXPECT_EQ(buffer.size, 64u);
        EXPECT_STREQ(buffer.data, "kept");
    }
}

TEST(CommonBuffer, MovesItsBlock)
{
    Buffer first(16);
    memcpy(first.data, "moved", 6);
    Buffer second(std::move(first));
    EXPECT_EQ(first.data, nullptr);
    EXPECT_EQ(first.size, 0u);
    EXPECT_STREQ(second.data, "moved");
    EXPECT_EQ(first.Grow(10), 1);  // an emptied buffer can get a block again
    EXPECT_EQ(first.data[0], 0);
}

}  // namespace
