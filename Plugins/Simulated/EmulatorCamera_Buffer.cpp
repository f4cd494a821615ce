// EmulatorCamera: buffer pool, acquisition start and stop, and the return of frames.
#include <cstring>
#include <new>

#include "EmulatorCamera.h"
#include "EmulatorGlyphs.h"
#include "EmulatorParameters.h"
#include "PixelFormat.h"

bool EmulatorCamera::AllocateBuffers(unsigned* count, unsigned* alignment)
{
    if (m_pool.Exists())
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Buffers already allocated", m_globalId);
        return false;
    }
    const unsigned framesPerBuffer = m_frameAccumulation.load() < 1 ? 1u : m_frameAccumulation.load();
    unsigned hardwareBuffers = (*count < MAX_HARDWARE_FRAMES ? *count : MAX_HARDWARE_FRAMES) / framesPerBuffer;
    if (hardwareBuffers == 0)
        hardwareBuffers = 1;

    // The overlays draw with this geometry until the pool is freed, whatever the settings do meanwhile.
    m_geometry = PoolGeometry{};
    m_geometry.pixelFormat = m_format.PixelFormat;
    m_geometry.bits = m_format.Bits;
    m_geometry.pixelSize = m_format.PixelSize;
    m_geometry.width = m_format.Width;
    m_geometry.height = m_format.Height;
    m_geometry.frameSize = m_frameSize;
    m_geometry.rowBytes = uint64_t(m_format.Width) * m_format.PixelSize / 8;
    m_geometry.glyphBits = m_format.PixelFormat == PIXEL_FORMAT_YUV422 ? 2 * m_format.Bits : m_format.Bits;

    PrepareImage();

    if (!m_pool.Allocate(m_globalId, m_frameSize, *alignment, hardwareBuffers, framesPerBuffer))
    {
        FreePool();
        return false;
    }
    try
    {
        m_lent.reset(new std::atomic<uint32_t>[hardwareBuffers]);
        m_lineInverted.assign(size_t(hardwareBuffers) * framesPerBuffer, 0);
        m_slotOverlays.assign(size_t(hardwareBuffers) * framesPerBuffer, SlotOverlays{});
    }
    catch (const std::bad_alloc&)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot allocate buffer bookkeeping", m_globalId);
        FreePool();
        return false;
    }
    for (unsigned b = 0; b < hardwareBuffers; ++b)
        m_lent[b].store(0);
    // Padding is written to storage with the frame: never leave it uninitialised.
    for (FRAME_DESC& frame : m_pool.Frames())
        std::memset(frame.data + frame.frameSize, 0, frame.paddedFrameSize - frame.frameSize);
    // The only fill of the slots: it also commits the pool's memory now, at allocation, and not at a
    // recording start on the node's control thread, where hundreds of megabytes could outlast the time
    // the manager allows a start on a busy machine.
    for (unsigned b = 0; b < hardwareBuffers; ++b)
        FillHardwareBuffer(b);
    *count = hardwareBuffers * framesPerBuffer;
    return true;
}

bool EmulatorCamera::FreeBuffers()
{
    if (!m_pool.Exists())
        return true;
    StopAcquisition();
    for (unsigned b = 0; b < m_pool.HardwareBufferCount(); ++b)
    {
        if (m_lent[b].load() != 0)
        {
            // Freeing now would leave the node with pointers into freed memory.
            Log(LOG_LEVEL_ERROR, "Camera %u: Can't free buffers while %u frames of buffer %u are lent", m_globalId,
                m_lent[b].load(), b);
            return false;
        }
    }
    FreePool();
    return true;
}

void EmulatorCamera::FreePool()
{
    {
        std::lock_guard<std::recursive_mutex> queue(m_queueLock);
        m_acquiring = false;
        m_freeList.clear();
    }
    m_pool.Free();
    m_lent.reset();
    m_lineInverted.clear();
    m_slotOverlays.clear();
    m_prepared.clear();
    m_prepared.shrink_to_fit();
    m_hasPrepared = false;
    m_preparedGlyphs.clear();
    m_preparedGlyphs.shrink_to_fit();
    m_hasGlyphs = false;
    m_geometry = PoolGeometry{};
}

// Every frame slot of the hardware buffer gets the prepared image (or 0x40 bytes without one); the
// overlays come at delivery.
void EmulatorCamera::FillHardwareBuffer(unsigned index)
{
    FRAME_DESC* first = m_pool.FirstFrame(index);
    for (unsigned j = 0; j < m_pool.FramesPerBuffer(); ++j)
        RestoreBytes(first[j].data, 0, m_geometry.frameSize);
}

void EmulatorCamera::RestoreBytes(uint8_t* frame, uint64_t from, uint64_t to) const
{
    to = to < m_geometry.frameSize ? to : m_geometry.frameSize;
    if (from >= to)
        return;
    if (m_hasPrepared)
        std::memcpy(frame + from, m_prepared.data() + from, to - from);
    else
        std::memset(frame + from, 0x40, to - from);
}

void EmulatorCamera::PrepareSlot(size_t record, uint8_t* frame, uint32_t timecodeKey)
{
    SlotOverlays& slot = m_slotOverlays[record];
    // The glyph bands: the camera number in the top rows, the timecode in the bottom rows.
    const uint64_t glyphRowBytes = uint64_t(m_geometry.width) * m_geometry.glyphBits / 8;
    const uint64_t bandBytes = glyphRowBytes * EMULATOR_GLYPH_HEIGHT;
    if (slot.timecodeKey != 0 && slot.timecodeKey != timecodeKey)
    {
        const uint64_t top = glyphRowBytes * m_geometry.height;
        RestoreBytes(frame, top > bandBytes ? top - bandBytes : 0, top);
    }
    slot.timecodeKey = timecodeKey;
    if (slot.cameraNumber != m_cameraNumberShown)
    {
        if (m_cameraNumberShown)
            PrintCameraNumber(frame);
        else
            RestoreBytes(frame, 0, bandBytes);
        slot.cameraNumber = m_cameraNumberShown;
    }
}

bool EmulatorCamera::SetAcquisitionState(bool on)
{
    if (!on)
        return StopAcquisition();

    std::lock_guard<std::recursive_mutex> delivery(m_deliveryLock);
    std::lock_guard<std::recursive_mutex> queue(m_queueLock);
    if (!m_pool.Exists())
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Can't start acquisition without buffers", m_globalId);
        return false;
    }
    m_freeList.clear();
    // A camera-number change shows from this start on; delivery brings each slot to it.
    m_cameraNumberShown = m_overlayCameraNumber.load();
    // A buffer still lent from before a stop is not queued now: its last release queues it, so it is
    // never handed out twice or drawn on while the node reads it.
    for (unsigned b = 0; b < m_pool.HardwareBufferCount(); ++b)
        if (m_lent[b].load() == 0)
            QueueHardwareBuffer(b);
    m_counters.Restart();
    // Ticks that fell due before the start carry no frames: frame 0 is the next one.
    m_ticksHandled = DueTicks();
    if (m_bursts)
        m_onTicks = static_cast<int32_t>(m_frameRate.load());
    m_acquiring = true;
    return true;
}

bool EmulatorCamera::StopAcquisition()
{
    {
        std::lock_guard<std::recursive_mutex> queue(m_queueLock);
        m_acquiring = false;
        m_freeList.clear();
    }
    // Wait for a tick in progress: no frame is delivered after the stop returns.
    std::lock_guard<std::recursive_mutex> delivery(m_deliveryLock);
    return true;
}

void EmulatorCamera::ReleaseCaptureBuffer(FRAME_DESC* frame)
{
    const int index = m_pool.HardwareBufferOf(frame);
    if (index < 0)
    {
        PluginContractBreak("Camera %u: Released frame does not belong to this camera", m_globalId);
        return;
    }
    const size_t record = size_t(frame - m_pool.Frames().data());
    // Undo exactly what delivery drew, even when the overlay was switched meanwhile.
    if (m_lineInverted[record])
    {
        InvertScanningLine(frame->data, frame->frameNumber);
        m_lineInverted[record] = 0;
    }

    // Counts above 1 go down without a lock; the last frame's return takes the queue lock, so that
    // the count reaching 0 and the decision to queue the buffer are one step for the other paths.
    std::atomic<uint32_t>& lent = m_lent[index];
    uint32_t count = lent.load();
    for (;;)
    {
        if (count == 0)
        {
            PluginContractBreak("Camera %u: Frame %llu released more often than delivered", m_globalId,
                                static_cast<unsigned long long>(frame->frameNumber));
            return;
        }
        if (count == 1)
            break;
        if (lent.compare_exchange_weak(count, count - 1))
            return;
    }

    std::lock_guard<std::recursive_mutex> queue(m_queueLock);
    count = lent.load();
    do
    {
        if (count == 0)
        {
            PluginContractBreak("Camera %u: Frame %llu released more often than delivered", m_globalId,
                                static_cast<unsigned long long>(frame->frameNumber));
            return;
        }
    } while (!lent.compare_exchange_weak(count, count - 1));
    if (count != 1 || !m_acquiring.load())
        return;  // not the last frame, or stopped: the next start queues the buffer
    QueueHardwareBuffer(static_cast<unsigned>(index));
}

void EmulatorCamera::QueueHardwareBuffer(unsigned index)
{
    if (m_freeList.PushBack(m_pool.FirstFrame(index)) == TSList<FRAME_DESC>::PUSH_REFUSED)
        PluginContractBreak("Camera %u: Buffer %u is already in eight lists", m_globalId, index);
}
