// CameraBufferPool: one camera's frame buffers. Each hardware buffer is one aligned block holding
// `framesPerBuffer` (the frame accumulation, FA) frames at the padded frame size, and each frame has
// its own FRAME_DESC; the descriptors of hardware buffer b are records b*FA .. b*FA+FA-1. Where an SDK
// dictates the layout (frames a given stride apart in blocks of a given size), AllocateLayout makes
// the blocks so instead.
//
// A hardware buffer is lent to the node frame by frame: MarkLent sets its count of frames still lent
// to FA before the first data-ready callback, and Release counts the returns down; only the release
// that brings the count to 0 gives the buffer back (to the SDK, or to the pool's own free list), so a
// buffer is requeued exactly once whatever order its frames come back in.
//
// Threads: Allocate and Free run on the control thread while no frame is lent. MarkLent runs on the
// delivery thread; Release on any node thread at the same time. The lent counts are atomics changed
// by compare-and-swap without a lock; the free list (TSList) has its own lock, taken only when a
// buffer becomes free.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "FrameDesc.h"
#include "TSList.h"

enum class PoolRelease
{
    NotLast,  // other frames of the hardware buffer are still lent
    Last,     // the hardware buffer is free again: requeue it
    Invalid,  // a caller fault (logged): not a frame of this pool, or released more often than lent
};

class CameraBufferPool
{
public:
    CameraBufferPool();
    ~CameraBufferPool();
    CameraBufferPool(const CameraBufferPool&) = delete;
    CameraBufferPool& operator=(const CameraBufferPool&) = delete;

    // Padded frame size: the frame size rounded up to the alignment. An alignment of 0 counts as 1;
    // one that is not a power of two, or a result beyond 32 bits, is refused (false).
    static bool PaddedFrameSize(uint32_t frameSize, uint32_t alignment, uint32_t* padded);

    // Creates `hardwareBuffers` blocks of framesPerBuffer x padded frame size bytes at `alignment`
    // (0 counts as 1) and their descriptors. False when a pool exists ("Camera %u: Buffers already
    // allocated", the pool unchanged), for invalid arguments, or when memory runs out (all that was
    // made is freed again). `withFreeList` fills the pool's own free list with every buffer.
    bool Allocate(unsigned globalId, uint32_t frameSize, uint32_t alignment, unsigned hardwareBuffers,
                  unsigned framesPerBuffer, bool withFreeList = false);

    // An SDK-dictated layout: frames `frameStride` bytes apart (at least the frame size), blocks of
    // `blockBytes` (room for every frame at its stride) aligned to `blockAlignment` (a power of two).
    struct Layout
    {
        uint32_t frameSize = 0;
        uint32_t frameStride = 0;
        uint64_t blockBytes = 0;
        uint32_t blockAlignment = 1;
    };
    // Allocate with that layout; the same refusals and messages. PaddedSize() is then the stride and
    // Alignment() the block alignment.
    bool AllocateLayout(unsigned globalId, const Layout& layout, unsigned hardwareBuffers, unsigned framesPerBuffer,
                        bool withFreeList = false);
    // Frees every block ("Camera %u: Freeing camera buffers" at level 1 when a pool existed). Every
    // lent frame must have been released before.
    void Free();

    bool Exists() const { return !m_blocks.empty(); }
    uint32_t FrameSize() const { return m_frameSize; }
    uint32_t PaddedSize() const { return m_paddedFrameSize; }
    uint32_t Alignment() const { return m_alignment; }
    unsigned FramesPerBuffer() const { return m_framesPerBuffer; }
    unsigned HardwareBufferCount() const { return static_cast<unsigned>(m_blocks.size()); }
    uint64_t HardwareBufferBytes() const { return m_blockBytes; }
    uint8_t* HardwareBuffer(unsigned index) const { return m_blocks[index]; }
    std::vector<FRAME_DESC>& Frames() { return m_frames; }
    FRAME_DESC* FirstFrame(unsigned index) { return &m_frames[size_t(index) * m_framesPerBuffer]; }

    // Index of the descriptor's hardware buffer, or -1 when the descriptor is not one of this pool's.
    int HardwareBufferOf(const FRAME_DESC* frame) const;

    // Marks hardware buffer `index` as lent: all its frames are about to be delivered.
    void MarkLent(unsigned index);
    // Frames of hardware buffer `index` not yet returned.
    uint32_t LentFrames(unsigned index) const { return m_lent[index].load(); }

    // One frame comes back; `*index` receives its hardware buffer (when not Invalid).
    PoolRelease Release(FRAME_DESC* frame, unsigned* index);

    // The pool's own free list of hardware buffers (for plugins that keep one, like the emulator).
    void PushFree(unsigned index);
    int PopFree();
    int32_t FreeCount() const { return m_free.Count(); }

private:
    unsigned m_globalId = 0;
    uint32_t m_frameSize = 0;
    uint32_t m_paddedFrameSize = 0;
    uint32_t m_alignment = 1;
    unsigned m_framesPerBuffer = 1;
    uint64_t m_blockBytes = 0;
    std::vector<uint8_t*> m_blocks;
    std::vector<FRAME_DESC> m_frames;
    std::unique_ptr<std::atomic<uint32_t>[]> m_lent;
    TSList<FRAME_DESC> m_free;
};
