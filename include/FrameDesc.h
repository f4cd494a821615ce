// FRAME_DESC: the descriptor of one frame, shared by the node, the capture-hardware plugins (which
// create the descriptors of their frame buffers) and the stream plugins. Its layout is fixed (400
// bytes) and identical in every deliverable.
//
// Threads: a descriptor is lent by its creator to the node between the data-ready callback and the
// last release. While lent, any node thread may set and clear holder bits, and the descriptor may sit
// in up to eight TSLists that are popped on different threads under different locks. Therefore:
// - the holder mask is only changed by atomic read-modify-write (see FrameHolderRelease);
// - the free-node mask is an atomic word changed by compare-and-swap (claiming a node) and atomic OR
//   (returning one), never under an assumption that one list lock covers it;
// - list node k (links and list pointer) is only touched under the lock of the list that holds it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

template <typename T>
class TSList;

struct FRAME_DESC;

// One embedded list node. The owner is set once by the creator and never changes.
struct FRAME_LIST_NODE
{
    FRAME_LIST_NODE* previous;
    FRAME_LIST_NODE* next;
    FRAME_DESC* owner;
    TSList<FRAME_DESC>* list;  // list that holds the node; null while the node is free
};
static_assert(sizeof(FRAME_LIST_NODE) == 32);

// Holder bits: which parties still hold a lent frame.
enum FRAME_HOLDER : uint32_t
{
    FRAME_HOLDER_CAPTURE = 1,
    FRAME_HOLDER_STORAGE = 2,
    FRAME_HOLDER_PREVIEW = 4,
    FRAME_HOLDER_CAPTURE_PROCESSING = 8,
    FRAME_HOLDER_COMPRESSION = 16,
    FRAME_HOLDER_AUTO_EXPOSURE = 32,
    FRAME_HOLDER_WHITE_BALANCE = 64,
};

// Outcome of clearing holder bits.
enum class FrameHolderRelease
{
    StillHeld,   // other holders remain: do nothing more
    LastHolder,  // this release left the mask 0: the caller hands the frame back to its creator
    NotHeld,     // none of the bits were held: a caller fault; nothing was changed
};

struct FRAME_DESC
{
    static constexpr unsigned LIST_NODE_COUNT = 8;
    static constexpr uint64_t ALL_NODES_FREE = 0xFF;

    std::atomic<uint64_t> freeNodeMask;  // bit k set = node k free; bits 8-63 stay 0
    FRAME_LIST_NODE nodes[LIST_NODE_COUNT];
    uint64_t nodeValues[LIST_NODE_COUNT];  // set to 0 on link; never read
    uint64_t frameNumber;
    uint8_t* data;
    uint32_t frameSize;
    uint32_t paddedFrameSize;
    uint32_t framesInBuffer;
    uint64_t timestamp;
    uint64_t timeSpan;
    int64_t pluginHandle1;  // private to the creator; -1 = none
    int64_t pluginHandle2;
    std::atomic<uint32_t> holderMask;

    // A new descriptor: all nodes free and owned by this record, data and sizes 0, one frame,
    // handles -1, holder mask 0 published with a full fence.
    FRAME_DESC() { Reset(); }

    // Copies carry the frame's data fields only: the copy gets its own free list nodes (so a
    // std::vector<FRAME_DESC> may grow) and no holders. Copying a lent or linked descriptor is a bug.
    FRAME_DESC(const FRAME_DESC& other)
    {
        Reset();
        CopyFrameFields(other);
    }
    FRAME_DESC& operator=(const FRAME_DESC& other)
    {
        if (this != &other)
            CopyFrameFields(other);
        return *this;
    }

    void Reset()
    {
        freeNodeMask.store(ALL_NODES_FREE, std::memory_order_relaxed);
        for (unsigned k = 0; k < LIST_NODE_COUNT; ++k)
        {
            nodes[k].previous = nullptr;
            nodes[k].next = nullptr;
            nodes[k].owner = this;
            nodes[k].list = nullptr;
            nodeValues[k] = 0;
        }
        frameNumber = 0;
        data = nullptr;
        frameSize = 0;
        paddedFrameSize = 0;
        framesInBuffer = 1;
        timestamp = 0;
        timeSpan = 0;
        pluginHandle1 = -1;
        pluginHandle2 = -1;
        // Sequentially consistent store: a full fence, so the node's later atomics never see a stale mask.
        holderMask.store(0, std::memory_order_seq_cst);
    }

    // Claims the lowest free list node; returns its index, or -1 when all eight are taken.
    int ClaimListNode()
    {
        uint64_t mask = freeNodeMask.load();
        for (;;)
        {
            if ((mask & ALL_NODES_FREE) == 0)
                return -1;
            const int k = __builtin_ctzll(mask);
            if (freeNodeMask.compare_exchange_weak(mask, mask & ~(uint64_t(1) << k)))
                return k;
        }
    }
    void ReturnListNode(unsigned k) { freeNodeMask.fetch_or(uint64_t(1) << k); }

    // Adds holder bits (atomic OR).
    void AddHolders(uint32_t bits) { holderMask.fetch_or(bits); }

    // Clears the caller's holder bits with a compare-and-exchange loop. Exactly one party sees
    // LastHolder for each delivery: the one whose clearing turned the mask into 0. Bits the caller
    // does not hold are left alone; when it holds none of them nothing changes (NotHeld).
    FrameHolderRelease ReleaseHolders(uint32_t bits)
    {
        uint32_t previous = holderMask.load();
        for (;;)
        {
            const uint32_t held = previous & bits;
            if (held == 0)
                return FrameHolderRelease::NotHeld;
            const uint32_t next = previous & ~held;
            if (holderMask.compare_exchange_weak(previous, next))
                return next == 0 ? FrameHolderRelease::LastHolder : FrameHolderRelease::StillHeld;
        }
    }

private:
    void CopyFrameFields(const FRAME_DESC& other)
    {
        frameNumber = other.frameNumber;
        data = other.data;
        frameSize = other.frameSize;
        paddedFrameSize = other.paddedFrameSize;
        framesInBuffer = other.framesInBuffer;
        timestamp = other.timestamp;
        timeSpan = other.timeSpan;
        pluginHandle1 = other.pluginHandle1;
        pluginHandle2 = other.pluginHandle2;
    }
};

static_assert(sizeof(std::atomic<uint64_t>) == 8 && std::atomic<uint64_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);
static_assert(offsetof(FRAME_DESC, freeNodeMask) == 0);
static_assert(offsetof(FRAME_DESC, nodes) == 8);
static_assert(offsetof(FRAME_DESC, nodeValues) == 264);
static_assert(offsetof(FRAME_DESC, frameNumber) == 328);
static_assert(offsetof(FRAME_DESC, data) == 336);
static_assert(offsetof(FRAME_DESC, frameSize) == 344);
static_assert(offsetof(FRAME_DESC, paddedFrameSize) == 348);
static_assert(offsetof(FRAME_DESC, framesInBuffer) == 352);
static_assert(offsetof(FRAME_DESC, timestamp) == 360);
static_assert(offsetof(FRAME_DESC, timeSpan) == 368);
static_assert(offsetof(FRAME_DESC, pluginHandle1) == 376);
static_assert(offsetof(FRAME_DESC, pluginHandle2) == 384);
static_assert(offsetof(FRAME_DESC, holderMask) == 392);
static_assert(sizeof(FRAME_DESC) == 400);
