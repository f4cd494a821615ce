// Buffer pool arithmetic, layout and the release counting of accumulated frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <thread>

#include "CameraBufferPool.h"
#include "PluginGlobals.h"
#include "PluginHarness.h"

namespace
{

using acqtest::HarnessLog;

// SetUp routes the pool's messages into the harness log and empties it, so that a line from an
// earlier test cannot satisfy a Contains check.
class PluginBufferPool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PluginSetHost(HarnessLog::Function(), 0);
        HarnessLog::Clear();
    }
};

// Sizes round up to the next multiple of the alignment, which has to be a power of two: 1000 at
// 512 becomes 1024, while 768 is refused although it is a multiple of 256. 0xFFFFF001 at 4096
// would round to 2^32, one more than 32 bits can hold, but 3 at 0x80000000 still fits.
TEST_F(PluginBufferPool, PaddedFrameSize)
{
    struct Case
    {
        uint32_t frameSize, alignment;
        bool valid;
        uint32_t padded;
    };
    const Case cases[] = {
        {1000, 512, true, 1024},
        {1024, 512, true, 1024},
        {1000, 1, true, 1000},
        {1000, 0, true, 1000},  // 0 counts as 1 instead of giving a padded size of 0
        {0, 4096, true, 0},
        {1000, 3, false, 0},
        {1000, 768, false, 0},
        {4095, 4096, true, 4096},
        {0xFFFFF001u, 4096, false, 0},  // beyond 32 bits
        {3, 0x80000000u, true, 0x80000000u},
    };
    for (const Case& c : cases)
    {
        // No case expects this value, so a call that reports success without writing the result is
        // noticed. For refused input only the return value is checked.
        uint32_t padded = 12345;
        EXPECT_EQ(CameraBufferPool::PaddedFrameSize(c.frameSize, c.alignment, &padded), c.valid)
            << c.frameSize << "/" << c.alignment;
        if (c.valid)
        {
            EXPECT_EQ(padded, c.padded) << c.frameSize << "/" << c.alignment;
        }
    }
}

TEST_F(PluginBufferPool, AccumulatedFramesSitAtPaddedOffsets)
{
    CameraBufferPool pool;
    // Camera 7 gets 3 hardware buffers of 4 frames. 1000 bytes at alignment 512 pad to 1024, so a
    // buffer takes 4 * 1024 = 4096 bytes and the pool has 3 * 4 = 12 descriptors.
    ASSERT_TRUE(pool.Allocate(7, 1000, 512, 3, 4));
    EXPECT_EQ(pool.PaddedSize(), 1024u);
    EXPECT_EQ(pool.HardwareBufferBytes(), 4096u);
    ASSERT_EQ(pool.Frames().size(), 12u);
    for (unsigned b = 0; b < 3; ++b)
    {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.HardwareBuffer(b)) % 512, 0u);
        for (unsigned f = 0; f < 4; ++f)
        {
            // Descriptors are ordered buffer by buffer: frame 2 of buffer 1 has index 1 * 4 + 2 =
            // 6 and its data starts 2048 bytes into that buffer.
            const FRAME_DESC& frame = pool.Frames()[b * 4 + f];
            EXPECT_EQ(frame.data, pool.HardwareBuffer(b) + f * 1024);
            EXPECT_EQ(frame.frameSize, 1000u);
            EXPECT_EQ(frame.paddedFrameSize, 1024u);
            // A descriptor covers a single frame, so this is 1 although the hardware buffer holds
            // four.
            EXPECT_EQ(frame.framesInBuffer, 1u);
            EXPECT_EQ(frame.holderMask.load(), 0u);
            EXPECT_EQ(frame.pluginHandle1, -1);
            EXPECT_EQ(pool.HardwareBufferOf(&frame), static_cast<int>(b));
        }
    }
}

TEST_F(PluginBufferPool, SecondAllocationIsRefusedAndKeepsThePool)
{
    CameraBufferPool pool;
    ASSERT_TRUE(pool.Allocate(3, 100, 64, 2, 1));
    uint8_t* first = pool.HardwareBuffer(0);
    // Asks for another size and another count, so that even a partly applied request would show in
    // the count, the address or the frame size checked below.
    EXPECT_FALSE(pool.Allocate(3, 200, 64, 4, 1));
    EXPECT_TRUE(HarnessLog::Contains("Camera 3: Buffers already allocated", LOG_LEVEL_ERROR));
    EXPECT_EQ(pool.HardwareBufferCount(), 2u);
    EXPECT_EQ(pool.HardwareBuffer(0), first);
    EXPECT_EQ(pool.FrameSize(), 100u);
    pool.Free();
    EXPECT_TRUE(HarnessLog::Contains("Camera 3: Freeing camera buffers", LOG_LEVEL_INFO));
    EXPECT_FALSE(pool.Exists());
}

TEST_F(PluginBufferPool, InvalidRequestsAreRefused)
{
    CameraBufferPool pool;
    EXPECT_FALSE(pool.Allocate(1, 1000, 3, 2, 1));    // not a power of two
    EXPECT_FALSE(pool.Allocate(1, 1000, 512, 0, 1));  // no buffers
    EXPECT_FALSE(pool.Allocate(1, 1000, 512, 2, 0));  // no frames per buffer
    EXPECT_FALSE(pool.Allocate(1, 0, 512, 2, 1));     // nothing to hold
    EXPECT_FALSE(pool.Exists());
    // The same pool accepts a valid request after four refusals, which shows that a refusal leaves
    // nothing behind that blocks it.
    EXPECT_TRUE(pool.Allocate(1, 1000, 0, 2, 1));  // alignment 0 counts as 1
    EXPECT_EQ(pool.PaddedSize(), 1000u);
}

// 0x80000000 is already a multiple of 4096, so one hardware buffer asks for 2^31 * 2^12 = 2^43
// bytes, or 8 TiB. The failure comes at buffer 0, and afterwards the pool has to look as if
// nothing had been allocated.
TEST_F(PluginBufferPool, FailedAllocationFreesWhatWasMade)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer allocators abort on impossible sizes instead of failing";
#endif
    CameraBufferPool pool;
    // A block of 4,096 frames of 2 GiB cannot be had.
    EXPECT_FALSE(pool.Allocate(9, 0x80000000u, 4096, 2, 1u << 12));
    EXPECT_TRUE(HarnessLog::Contains("Camera 9: Cannot allocate capture buffer 0", LOG_LEVEL_ERROR));
    EXPECT_FALSE(pool.Exists());
    EXPECT_TRUE(pool.Frames().empty());
}

// With FA = 4 the hardware buffer comes back only at the fourth release, whatever the order.
TEST_F(PluginBufferPool, HardwareBufferReturnsAtTheLastReleaseInEveryOrder)
{
    CameraBufferPool pool;
    ASSERT_TRUE(pool.Allocate(1, 1000, 512, 2, 4));
    // Has to start sorted: next_permutation returns false on wrapping round to the sorted order,
    // so only this start visits all 4! = 24 orders.
    std::vector<size_t> order = {0, 1, 2, 3};
    int permutations = 0;
    do
    {
        // Lends all four frames of buffer 1 anew for each order; the loop below brings the count
        // back to 0.
        pool.MarkLent(1);
        for (size_t i = 0; i < order.size(); ++i)
        {
            // 99 is no valid index, so the check for 1 shows that Release really wrote the buffer
            // number, also when it returns NotLast.
            unsigned buffer = 99;
            const PoolRelease result = pool.Release(pool.FirstFrame(1) + order[i], &buffer);
            EXPECT_EQ(buffer, 1u);
            EXPECT_EQ(result, i + 1 == order.size() ? PoolRelease::Last : PoolRelease::NotLast);
        }
        EXPECT_EQ(pool.LentFrames(1), 0u);
        ++permutations;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(permutations, 24);
}

TEST_F(PluginBufferPool, CallerFaultsAreLoggedAndIgnored)
{
    CameraBufferPool pool;
    ASSERT_TRUE(pool.Allocate(5, 64, 64, 2, 1));
    // Lives on the stack, outside the pool's descriptors, so Release cannot assign it to a
    // hardware buffer.
    FRAME_DESC foreign;
#ifndef NDEBUG
    // Debug builds stop where the fault happens.
    EXPECT_EXIT(pool.Release(&foreign, nullptr), ::testing::KilledBySignal(SIGINT), "");
    // The fault above ran in the death test's child process. The checks below expect Release to
    // return Invalid, which a debug build does not do, so the test ends here.
    return;
#endif
    EXPECT_EQ(pool.Release(&foreign, nullptr), PoolRelease::Invalid);
    EXPECT_TRUE(HarnessLog::Contains("Camera 5: Released frame does not belong to this camera", LOG_LEVEL_ERROR));

    // With one frame per buffer the first release is already the last, and the second finds a
    // count of 0.
    pool.MarkLent(0);
    EXPECT_EQ(pool.Release(pool.FirstFrame(0), nullptr), PoolRelease::Last);
    // A release below zero: logged, no second return of the buffer, the count stays 0.
    EXPECT_EQ(pool.Release(pool.FirstFrame(0), nullptr), PoolRelease::Invalid);
    EXPECT_TRUE(HarnessLog::Contains("released more often than delivered", LOG_LEVEL_ERROR));
    EXPECT_EQ(pool.LentFrames(0), 0u);
}

TEST_F(PluginBufferPool, FreeListHandsOutEachBufferOnce)
{
    CameraBufferPool pool;
    // The last argument turns on the free list, which then starts with all three buffers in it.
    ASSERT_TRUE(pool.Allocate(1, 256, 256, 3, 2, true));
    EXPECT_EQ(pool.FreeCount(), 3);
    std::vector<int> taken = {pool.PopFree(), pool.PopFree(), pool.PopFree()};
    // An empty list answers with -1.
    EXPECT_EQ(pool.PopFree(), -1);
    // Sorted first because the test fixes only that each buffer comes out once, not in which
    // order.
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<int>{0, 1, 2}));
    pool.PushFree(1);
    EXPECT_EQ(pool.PopFree(), 1);
}

// Releases of the frames of one hardware buffer from several threads: exactly one sees Last.
TEST_F(PluginBufferPool, ConcurrentReleasesRequeueExactlyOnce)
{
    constexpr unsigned kFrames = 8;
    constexpr int kRounds = 300;
    CameraBufferPool pool;
    ASSERT_TRUE(pool.Allocate(1, 64, 64, 1, kFrames));
    std::atomic<int> last{0};
    for (int round = 0; round < kRounds; ++round)
    {
        pool.MarkLent(0);
        std::vector<std::thread> threads;
        // f is captured by value, since the loop changes it while the threads run.
        for (unsigned f = 0; f < kFrames; ++f)
            threads.emplace_back([&, f] {
                if (pool.Release(pool.FirstFrame(0) + f, nullptr) == PoolRelease::Last)
                    last.fetch_add(1);
            });
        // All releases of a round have to finish before the next MarkLent, or a late one would
        // count against the new round.
        for (std::thread& thread : threads)
            thread.join();
    }
    // One Last is due per round: a lost one leaves the total below 300, a double one lifts it
    // above.
    EXPECT_EQ(last.load(), kRounds);
}

}  // namespace
