// Frame lists and the holder-bit rule of FRAME_DESC.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "FrameDesc.h"
#include "TSList.h"

namespace
{

// Tests how FRAME_DESC objects move through TSList and how their holder bits decide who returns
// them. A frame carries its own link nodes, and freeNodeMask has a 1 bit for each node not in use;
// a push takes a node, and a pop or clear gives it back, so one frame can sit in several lists at
// once. The list tests check order, counts and masks, first on one thread and then with competing
// ones. The holder tests add party bits to a frame and check that releasing them reports the last
// holder exactly once.
std::vector<uint64_t> Drain(TSList<FRAME_DESC>& list)
{
    std::vector<uint64_t> numbers;
    while (FRAME_DESC* frame = list.PopFront())
        numbers.push_back(frame->frameNumber);
    return numbers;
}

TEST(PluginTSList, NinthListIsRefusedAndLeavesTheFrameUnlinked)
{
    // Declared before the lists, so it is destroyed after them.
    FRAME_DESC frame;
    std::vector<std::unique_ptr<TSList<FRAME_DESC>>> lists;
    for (int i = 0; i < 9; ++i)
        lists.push_back(std::make_unique<TSList<FRAME_DESC>>("list"));
    // Each push answers 0 because the result is the count of that one list before the push, not
    // the number of lists the frame is in.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(lists[i]->PushBack(&frame), 0);
    // Eight pushes took one node each, so no bit is left for a ninth list.
    EXPECT_EQ(frame.freeNodeMask.load(), 0u);
    EXPECT_EQ(lists[8]->PushBack(&frame), TSList<FRAME_DESC>::PUSH_REFUSED);
    EXPECT_EQ(lists[8]->Count(), 0);
    EXPECT_EQ(lists[8]->PopFront(), nullptr);
    // Each clear gives back the single node its list had taken, which brings the mask from 0 to
    // 0xFF.
    for (int i = 0; i < 8; ++i)
        lists[i]->clear();
    EXPECT_EQ(frame.freeNodeMask.load(), 0xFFu);
}

TEST(PluginTSList, PopRestoresExactlyThatListsNode)
{
    FRAME_DESC frame;
    TSList<FRAME_DESC> a("A"), b("B");
    ASSERT_EQ(a.PushBack(&frame), 0);
    ASSERT_EQ(b.PushBack(&frame), 0);
    EXPECT_EQ(frame.nodes[0].list, &a);
    EXPECT_EQ(frame.nodes[1].list, &b);
    EXPECT_EQ(a.PopFront(), &frame);
    // 0xFF without bit 1 is 0xFD: node 0 came back from list A, while node 1 still links the frame
    // into B.
    EXPECT_EQ(frame.freeNodeMask.load(), 0xFFu & ~0x2u);
    EXPECT_EQ(frame.nodes[0].list, nullptr);
    EXPECT_EQ(b.PopFront(), &frame);
    EXPECT_EQ(frame.freeNodeMask.load(), 0xFFu);
}

TEST(PluginTSList, EmptyListPopsNull)
{
    TSList<FRAME_DESC> list("Empty", this);
    EXPECT_EQ(list.PopFront(), nullptr);
    // 0 is a valid frame number, so the null must come from the list being empty and not from the
    // number.
    EXPECT_EQ(list.PopFrontIf(0), nullptr);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_STREQ(list.Name(), "Empty");
    EXPECT_EQ(list.Owner(), this);
}

TEST(PluginTSList, PushBackKeepsOrderAndAnswersTheCountBefore)
{
    FRAME_DESC frames[4];
    TSList<FRAME_DESC> list("Fifo");
    for (int i = 0; i < 4; ++i)
    {
        frames[i].frameNumber = 10 + i;
        // The answer is the count before the push, so frame i gets i, and the first push to an
        // empty list gets 0.
        ASSERT_EQ(list.PushBack(&frames[i]), i);
    }
    EXPECT_EQ(list.Count(), 4);
    EXPECT_EQ(Drain(list), (std::vector<uint64_t>{10, 11, 12, 13}));
    EXPECT_EQ(list.Count(), 0);
}

// One parameter set: frame numbers in the order they are inserted, and the order in which they
// must come out.
struct OrderedCase
{
    std::vector<uint64_t> arrivals;
    std::vector<uint64_t> expected;
};

class PluginTSListOrdered : public ::testing::TestWithParam<OrderedCase>
{};

TEST_P(PluginTSListOrdered, InsertOrderedSortsByFrameNumber)
{
    const OrderedCase& c = GetParam();
    // Sized once and not grown afterwards, because the list holds pointers to these elements.
    std::vector<FRAME_DESC> frames(c.arrivals.size());
    TSList<FRAME_DESC> list("MTStream::Ordering_OutputQueue");
    for (size_t i = 0; i < frames.size(); ++i)
    {
        frames[i].frameNumber = c.arrivals[i];
        ASSERT_TRUE(list.InsertOrdered(&frames[i]));
    }
    EXPECT_EQ(Drain(list), c.expected);
}

// In the wrap case 1 arrives first. UINT64_MAX minus 1 is -2 as a signed value, so UINT64_MAX goes
// in front. Then 0 lands between them: 0 minus UINT64_MAX is 1, and 0 minus 1 is -1. A plain
// unsigned comparison would put UINT64_MAX last.
INSTANTIATE_TEST_SUITE_P(Cases, PluginTSListOrdered,
                         ::testing::Values(OrderedCase{{5, 3, 4}, {3, 4, 5}}, OrderedCase{{1, 2, 3}, {1, 2, 3}},
                                           OrderedCase{{9, 8, 7, 6}, {6, 7, 8, 9}}, OrderedCase{{}, {}},
                                           // the signed difference keeps order across the wrap of u64
                                           OrderedCase{{1, UINT64_MAX, 0}, {UINT64_MAX, 0, 1}}));

TEST(PluginTSList, EqualFrameNumbersKeepArrivalOrder)
{
    FRAME_DESC first, second, later;
    first.frameNumber = second.frameNumber = 4;
    later.frameNumber = 5;
    TSList<FRAME_DESC> list("Ordering");
    // The higher number goes in first, so both frames numbered 4 have to be placed in front of it,
    // the second one behind its equal.
    list.InsertOrdered(&later);
    list.InsertOrdered(&first);
    list.InsertOrdered(&second);
    EXPECT_EQ(list.PopFront(), &first);
    EXPECT_EQ(list.PopFront(), &second);
    EXPECT_EQ(list.PopFront(), &later);
}

TEST(PluginTSList, PopFrontIfTakesOnlyTheExpectedFrame)
{
    FRAME_DESC frames[2];
    frames[0].frameNumber = 7;
    frames[1].frameNumber = 8;
    TSList<FRAME_DESC> list("Ordering");
    list.InsertOrdered(&frames[1]);
    list.InsertOrdered(&frames[0]);
    // Frame 8 is in the list but behind 7. Only the front is compared, so the call answers null
    // and removes nothing.
    EXPECT_EQ(list.PopFrontIf(8), nullptr);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.PopFrontIf(7), &frames[0]);
    EXPECT_EQ(list.PopFrontIf(8), &frames[1]);
    EXPECT_EQ(list.Count(), 0);
}

TEST(PluginTSList, ClearUnlinksEveryFrame)
{
    std::vector<FRAME_DESC> frames(5);
    TSList<FRAME_DESC> other("Other");
    TSList<FRAME_DESC> list("Device::StorageQueue");
    // Takes node 0 of the first frame, so the list under test gets node 1 and its clear must give
    // back that one alone.
    other.PushBack(&frames[0]);
    for (FRAME_DESC& frame : frames)
        list.PushBack(&frame);
    list.clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.PeekFront(), nullptr);
    EXPECT_EQ(frames[0].freeNodeMask.load(), 0xFEu);  // still in the other list
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].freeNodeMask.load(), 0xFFu);
    // The list works again after a clear, and is empty again for the push.
    EXPECT_EQ(list.PushBack(&frames[1]), 0);
    EXPECT_EQ(list.PopFront(), &frames[1]);
}

// Frames sit in three lists at once and are popped on three threads under three different locks;
// each thread pushes back what it popped. The free-node masks must stay consistent (ThreadSanitizer
// judges the races; the final masks judge lost updates).
TEST(PluginTSList, ThreeListsPoppedConcurrentlyKeepMasksConsistent)
{
    constexpr int kFrames = 64;
    constexpr int kRounds = 20000;
    std::vector<FRAME_DESC> frames(kFrames);
    TSList<FRAME_DESC> lists[3] = {TSList<FRAME_DESC>("A"), TSList<FRAME_DESC>("B"), TSList<FRAME_DESC>("C")};
    for (FRAME_DESC& frame : frames)
        for (TSList<FRAME_DESC>& list : lists)
            ASSERT_NE(list.PushBack(&frame), TSList<FRAME_DESC>::PUSH_REFUSED);

    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it. Each thread uses only its own
    // list, so the lists do not compete; what the threads share is the freeNodeMask of the frames.
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds && !failed; ++round)
            {
                FRAME_DESC* frame = lists[t].PopFront();
                if (!frame)
                    continue;
                // A frame is in at most three lists, so at least five of its eight nodes are free.
                // A refusal here would mean that the mask lost an update.
                if (lists[t].PushBack(frame) == TSList<FRAME_DESC>::PUSH_REFUSED)
                    failed = true;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(failed);
    for (TSList<FRAME_DESC>& list : lists)
        EXPECT_EQ(list.Count(), kFrames);
    // Three of eight nodes are taken, which leaves five bits. Which ones depends on how the
    // threads interleaved, so only their number is checked.
    for (FRAME_DESC& frame : frames)
        EXPECT_EQ(__builtin_popcountll(frame.freeNodeMask.load()), 5);
    for (TSList<FRAME_DESC>& list : lists)
        list.clear();
    for (FRAME_DESC& frame : frames)
        EXPECT_EQ(frame.freeNodeMask.load(), 0xFFu);
}

// A producer wakes the consumer only when its push found the list empty, as the storage queue's
// producers wake the writer. In each round the consumer waits on an empty list and four producers
// push one frame each at once; a wake-up that went missing shows as a wait that times out while
// frames are queued.
TEST(PluginTSList, WakingOnlyOnThePushToAnEmptyListLosesNoWakeUp)
{
    constexpr int kProducers = 4;
    constexpr int kRounds = 3000;
    std::vector<FRAME_DESC> frames(kProducers);
    TSList<FRAME_DESC> queue("Device::StorageQueue");
    std::mutex mutex;
    std::condition_variable wake;
    bool woken = false;
    std::atomic<int> round{0};
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int r = 1; r <= kRounds; ++r)
            {
                // Holds the producers until the consumer opens round r. By then it has popped all
                // four frames of the round before, so each producer may push its frame again.
                while (round.load() < r && !stop.load())
                    std::this_thread::yield();
                if (stop.load())
                    return;
                const int32_t before = queue.PushBack(&frames[p]);
                if (before == TSList<FRAME_DESC>::PUSH_REFUSED)
                    refused.fetch_add(1);
                if (before == 0)
                {
                    {
                        // The flag changes under the mutex, so it cannot be set between the
                        // consumer's check of it and its going to sleep, where the notification
                        // would be missed.
                        std::lock_guard<std::mutex> lock(mutex);
                        woken = true;
                    }
                    wake.notify_one();
                }
            }
        });

    int lostWakeUps = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int r = 1; r <= kRounds && lostWakeUps == 0 && std::chrono::steady_clock::now() < deadline; ++r)
    {
        round.store(r);
        int consumed = 0;
        while (consumed < kProducers && std::chrono::steady_clock::now() < deadline)
        {
            while (queue.PopFront())
                ++consumed;
            if (consumed == kProducers)
                break;
            std::unique_lock<std::mutex> lock(mutex);
            // Only a timeout with frames still queued counts as lost. A timeout on an empty list
            // means the producers are slow, and the loop waits again.
            if (!wake.wait_for(lock, std::chrono::seconds(2), [&] { return woken; }) && queue.Count() > 0)
                ++lostWakeUps;
            // Cleared before the next drain. A producer sets the flag after its push, so a frame
            // whose wake-up is erased here is already queued and the drain finds it.
            woken = false;
        }
    }
    // Releases producers still spinning for a round that will not open if the loop ended early;
    // without it the joins would hang.
    stop = true;
    for (std::thread& producer : producers)
        producer.join();
    EXPECT_LT(std::chrono::steady_clock::now(), deadline);
    EXPECT_EQ(lostWakeUps, 0);
    EXPECT_EQ(refused.load(), 0);
    queue.clear();
}

TEST(PluginFrameHolder, LastClearingPartyReturnsTheFrame)
{
    // mask 3: capture first, then storage; and the other order.
    for (bool captureFirst : {true, false})
    {
        FRAME_DESC frame;
        frame.AddHolders(FRAME_HOLDER_CAPTURE | FRAME_HOLDER_STORAGE);
        const uint32_t firstBits = captureFirst ? FRAME_HOLDER_CAPTURE : FRAME_HOLDER_STORAGE;
        const uint32_t secondBits = captureFirst ? FRAME_HOLDER_STORAGE : FRAME_HOLDER_CAPTURE;
        EXPECT_EQ(frame.ReleaseHolders(firstBits), FrameHolderRelease::StillHeld);
        EXPECT_EQ(frame.ReleaseHolders(secondBits), FrameHolderRelease::LastHolder);
        EXPECT_EQ(frame.holderMask.load(), 0u);
    }
}

TEST(PluginFrameHolder, ReleasingBitsNotHeldChangesNothing)
{
    FRAME_DESC frame;
    EXPECT_EQ(frame.ReleaseHolders(FRAME_HOLDER_STORAGE), FrameHolderRelease::NotHeld);
    frame.AddHolders(FRAME_HOLDER_PREVIEW);
    // The storage bit is not set, so the answer is NotHeld although another party still holds the
    // frame, and the preview bit stays.
    EXPECT_EQ(frame.ReleaseHolders(FRAME_HOLDER_STORAGE), FrameHolderRelease::NotHeld);
    EXPECT_EQ(frame.holderMask.load(), uint32_t(FRAME_HOLDER_PREVIEW));
    EXPECT_EQ(frame.ReleaseHolders(FRAME_HOLDER_PREVIEW), FrameHolderRelease::LastHolder);
    // A second release of the same party does not return the frame twice.
    EXPECT_EQ(frame.ReleaseHolders(FRAME_HOLDER_PREVIEW), FrameHolderRelease::NotHeld);
}

TEST(PluginFrameHolder, ExactlyOneOfManyConcurrentHoldersReturnsTheFrame)
{
    constexpr int kDeliveries = 500;
    constexpr uint32_t kParties[] = {FRAME_HOLDER_CAPTURE, FRAME_HOLDER_STORAGE, FRAME_HOLDER_PREVIEW,
                                     FRAME_HOLDER_COMPRESSION};
    FRAME_DESC frame;
    std::atomic<int> returned{0};
    for (int delivery = 0; delivery < kDeliveries; ++delivery)
    {
        // All four bits are set before any thread starts. Otherwise an early release could find
        // itself the last holder while others were still to be added.
        frame.AddHolders(FRAME_HOLDER_CAPTURE | FRAME_HOLDER_STORAGE | FRAME_HOLDER_PREVIEW | FRAME_HOLDER_COMPRESSION);
        std::vector<std::thread> threads;
        for (uint32_t bits : kParties)
            threads.emplace_back([&, bits] {
                if (frame.ReleaseHolders(bits) == FrameHolderRelease::LastHolder)
                    returned.fetch_add(1);
            });
        // Joined before the next delivery adds its bits, so releases of two deliveries cannot mix.
        for (std::thread& thread : threads)
            thread.join();
    }
    // One LastHolder per delivery gives 500. A smaller total means a frame nobody returned, a
    // larger one a frame returned twice.
    EXPECT_EQ(returned.load(), kDeliveries);
}

}  // namespace
