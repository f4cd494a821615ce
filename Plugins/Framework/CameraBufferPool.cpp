/*
 * Owns the memory of one camera's frames and tracks which hardware buffers are out. Allocate works
 * out a padded layout and hands it to AllocateLayout, which checks it, creates blocks and
 * descriptors, and may fill the free list. From then on a descriptor's position in m_frames
 * identifies its buffer, which Release and PopFree rely on. MarkLent must precede the delivery of
 * a buffer's frames, because Release refuses a frame whose buffer count is 0.
 */
#include "CameraBufferPool.h"

#include <cstddef>
#include <new>

#include "PluginGlobals.h"
#include "sysport/sysport.h"

CameraBufferPool::CameraBufferPool() : m_free("CameraBufferPool::FreeList", this) {}

CameraBufferPool::~CameraBufferPool()
{
    Free();
}

bool CameraBufferPool::PaddedFrameSize(uint32_t frameSize, uint32_t alignment, uint32_t* padded)
{
    if (alignment == 0)
        alignment = 1;
    // A power of two has a single bit set, so clearing its lowest bit leaves 0: 256 & 255 is 0,
    // while 96 & 95 is 64 and is refused.
    if ((alignment & (alignment - 1)) != 0)
        return false;
    // Adds alignment - 1 and masks the low bits away: 1000 at alignment 256 gives 1255, then 1024.
    // The 64-bit arithmetic keeps sizes near the 32-bit limit from wrapping before the range
    // check.
    const uint64_t rounded = (uint64_t(frameSize) + alignment - 1) & ~(uint64_t(alignment) - 1);
    if (rounded > UINT32_MAX)
        return false;
    if (padded)
        *padded = static_cast<uint32_t>(rounded);
    return true;
}

bool CameraBufferPool::Allocate(unsigned globalId, uint32_t frameSize, uint32_t alignment, unsigned hardwareBuffers,
                                unsigned framesPerBuffer, bool withFreeList)
{
    if (Exists())
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Buffers already allocated", globalId);
        return false;
    }
    if (alignment == 0)
        alignment = 1;
    uint32_t padded = 0;
    if (!PaddedFrameSize(frameSize, alignment, &padded))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Invalid buffer alignment %u for frame size %u", globalId, alignment,
            frameSize);
        return false;
    }
    Layout layout;
    layout.frameSize = frameSize;
    layout.frameStride = padded;
    layout.blockBytes = uint64_t(framesPerBuffer) * padded;
    layout.blockAlignment = alignment;
    return AllocateLayout(globalId, layout, hardwareBuffers, framesPerBuffer, withFreeList);
}

bool CameraBufferPool::AllocateLayout(unsigned globalId, const Layout& layout, unsigned hardwareBuffers,
                                      unsigned framesPerBuffer, bool withFreeList)
{
    if (Exists())
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Buffers already allocated", globalId);
        return false;
    }
    const uint32_t alignment = layout.blockAlignment ? layout.blockAlignment : 1;
    // Testing framesPerBuffer first keeps the subtraction below from wrapping at 0. The last frame
    // needs no padding behind it: 4 frames of 4000 bytes at stride 4096 need 3 * 4096 + 4000 =
    // 16288 bytes.
    const bool fits = framesPerBuffer > 0 && layout.frameStride >= layout.frameSize &&
                      layout.blockBytes >= uint64_t(framesPerBuffer - 1) * layout.frameStride + layout.frameSize;
    if ((alignment & (alignment - 1)) != 0 || hardwareBuffers == 0 || layout.frameSize == 0 || !fits)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Invalid buffer request (%u buffers of %u frames of %u bytes)", globalId,
            hardwareBuffers, framesPerBuffer, layout.frameSize);
        return false;
    }

    // Fields are written only once the request has passed every check, so a refused call leaves
    // the pool's state unchanged.
    m_globalId = globalId;
    m_frameSize = layout.frameSize;
    m_paddedFrameSize = layout.frameStride;
    m_alignment = alignment;
    m_framesPerBuffer = framesPerBuffer;
    m_blockBytes = layout.blockBytes;
    // _aligned_malloc serves at least pointer alignment; a larger request is honoured as asked.
    const unsigned long blockAlignment = alignment < alignof(std::max_align_t) ? alignof(std::max_align_t) : alignment;

    try
    {
        // Reserving everything up front means the appends in the loop below neither reallocate nor
        // move descriptors whose addresses are handed out.
        m_blocks.reserve(hardwareBuffers);
        m_frames.reserve(size_t(hardwareBuffers) * framesPerBuffer);
        m_lent.reset(new std::atomic<uint32_t>[hardwareBuffers]);
    }
    catch (const std::bad_alloc&)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot allocate buffer descriptors", globalId);
        Free();
        return false;
    }

    for (unsigned b = 0; b < hardwareBuffers; ++b)
    {
        uint8_t* block = static_cast<uint8_t*>(_aligned_malloc(m_blockBytes, blockAlignment));
        if (!block)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Cannot allocate capture buffer %u of %llu bytes", globalId, b,
                static_cast<unsigned long long>(m_blockBytes));
            // Releases the blocks made so far; each was recorded in m_blocks right after its
            // allocation.
            Free();
            return false;
        }
        m_blocks.push_back(block);
        // Starting at 0 means a release before MarkLent is refused as Invalid.
        m_lent[b].store(0);
        for (unsigned f = 0; f < framesPerBuffer; ++f)
        {
            // The vector's capacity was reserved: descriptors never move once made.
            FRAME_DESC& frame = m_frames.emplace_back();
            frame.data = block + uint64_t(f) * m_paddedFrameSize;
            frame.frameSize = m_frameSize;
            frame.paddedFrameSize = m_paddedFrameSize;
            frame.framesInBuffer = 1;
        }
    }
    // Filled only after every block exists, so buffers enter the list in index order.
    if (withFreeList)
        for (unsigned b = 0; b < hardwareBuffers; ++b)
            PushFree(b);
    return true;
}

void CameraBufferPool::Free()
{
    if (Exists())
        Log(LOG_LEVEL_INFO, "Camera %u: Freeing camera buffers", m_globalId);
    // The list refers to descriptors in m_frames, so it is emptied before they are destroyed.
    // Calling Free on an empty pool does nothing harmful: the loop has no blocks, and the
    // destructor can follow an explicit Free.
    m_free.clear();
    for (uint8_t* block : m_blocks)
        _aligned_free(block);
    m_blocks.clear();
    m_frames.clear();
    m_frames.shrink_to_fit();
    m_lent.reset();
    m_blockBytes = 0;
}

int CameraBufferPool::HardwareBufferOf(const FRAME_DESC* frame) const
{
    if (!frame || m_frames.empty())
        return -1;
    const FRAME_DESC* first = m_frames.data();
    if (frame < first || frame >= first + m_frames.size())
        return -1;
    // Descriptors lie in buffer order, so the division gives the buffer: with 4 frames per buffer,
    // record 9 belongs to buffer 2. The quotient is valid because the range check has already
    // excluded foreign pointers.
    return static_cast<int>(size_t(frame - first) / m_framesPerBuffer);
}

void CameraBufferPool::MarkLent(unsigned index)
{
    // Sets the full count rather than adding to it, so the previous loan of this buffer must have
    // been returned completely.
    m_lent[index].store(m_framesPerBuffer);
}

PoolRelease CameraBufferPool::Release(FRAME_DESC* frame, unsigned* index)
{
    const int buffer = HardwareBufferOf(frame);
    if (buffer < 0)
    {
        PluginContractBreak("Camera %u: Released frame does not belong to this camera", m_globalId);
        return PoolRelease::Invalid;
    }
    std::atomic<uint32_t>& lent = m_lent[buffer];
    uint32_t count = lent.load();
    do
    {
        // Tested on every pass, since a failed exchange reloads count with the current value. Two
        // threads returning frames at once therefore cannot take the count below 0.
        if (count == 0)
        {
            PluginContractBreak("Camera %u: Frame %llu released more often than delivered", m_globalId,
                                static_cast<unsigned long long>(frame->frameNumber));
            return PoolRelease::Invalid;
        }
    } while (!lent.compare_exchange_weak(count, count - 1));
    if (index)
        *index = static_cast<unsigned>(buffer);
    // Here count is the value before the decrement. With 4 frames lent, the releases see 4, 3, 2
    // and 1, and only the one that saw 1 returns Last.
    return count == 1 ? PoolRelease::Last : PoolRelease::NotLast;
}

void CameraBufferPool::PushFree(unsigned index)
{
    // The first descriptor stands for the whole hardware buffer in the list; PopFree turns it back
    // into an index.
    if (m_free.PushBack(FirstFrame(index)) == TSList<FRAME_DESC>::PUSH_REFUSED)
        PluginContractBreak("Camera %u: Buffer %u is already in eight lists", m_globalId, index);
}

int CameraBufferPool::PopFree()
{
    FRAME_DESC* frame = m_free.PopFront();
    // Gives -1 when the list has no buffer to offer, so callers must test the index before using
    // it.
    return frame ? HardwareBufferOf(frame) : -1;
}
