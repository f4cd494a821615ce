// PicturePattern: the same bytes at the same offsets however the filling is cut (the benchmark fills
// chunks on several threads, a test camera its frames one after another), across a new chunk's seed.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Common/PicturePattern.h"

namespace
{

TEST(PicturePattern, AnyCutOfTheFillingHoldsTheSameBytes)
{
    const uint64_t start = PicturePattern::ChunkBytes - 4096;  // the second chunk's noise begins inside
    const uint64_t bytes = 3 * 4096;
    std::vector<uint8_t> whole(bytes), cut(bytes, 0xAA), resumed(bytes, 0xAA);
    PicturePattern(start).Fill(whole.data(), bytes);

    PicturePattern pattern(start);
    for (uint64_t at = 0; at < bytes; at += 1000 - 1000 % 8)
        pattern.Fill(cut.data() + at, std::min<uint64_t>(1000 - 1000 % 8, bytes - at));
    EXPECT_EQ(cut, whole);

    for (uint64_t at : {uint64_t(0), uint64_t(8), uint64_t(4096), uint64_t(4104), uint64_t(8192)})
    {
        SCOPED_TRACE(at);
        std::fill(resumed.begin(), resumed.end(), 0xAA);
        PicturePattern(start + at).Fill(resumed.data() + at, bytes - at);
        EXPECT_TRUE(std::equal(resumed.begin() + at, resumed.end(), whole.begin() + at));
    }
    // Picture-like: neither constant nor the same noise in both chunks.
    EXPECT_NE(std::vector<uint8_t>(whole.begin(), whole.begin() + 16), std::vector<uint8_t>(16, whole[0]));
    EXPECT_NE(std::vector<uint8_t>(whole.begin(), whole.begin() + 4096),
              std::vector<uint8_t>(whole.begin() + 4096, whole.begin() + 8192));
}

TEST(PicturePattern, ATailOfLessThanAWordIsLeftAsItIs)
{
    std::vector<uint8_t> out(13, 0xAA);
    PicturePattern(0).Fill(out.data(), out.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 8, out.end()), std::vector<uint8_t>(5, 0xAA));
}

}  // namespace
