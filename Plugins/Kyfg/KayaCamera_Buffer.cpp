// KayaCamera: the stream, its hardware buffers (FA frames each) and their layout, acquisition, and
// the return of frames.
#include <algorithm>

#include "KYFGDefs.h"
#include "KayaCamera.h"
#include "PluginGlobals.h"

namespace
{

// KYFGLib reports a payload of 0 for a stream it cannot size; this is the number it is logged with.
constexpr int EMPTY_PAYLOAD_CODE = 12288;
// Creates the stream, lays out its hardware buffers and moves them between KYFGLib and the node.
// AllocateBuffers must come before the start of acquisition: it creates the stream, derives the
// layout from payload and frame size, fills the pool and announces each buffer.
// SetAcquisitionState then queues the buffers and starts the camera, and ReleaseCaptureBuffer
// queues a buffer again once the last of its frames is back. The link between pool and KYFGLib is
// the buffer handle kept in the first frame of each hardware buffer. FreeBuffers undoes all of it,
// including an allocation that stopped halfway.
constexpr uint32_t STOP_RETRY_WAIT_MS = 500;

// A power of two shares no bit with its predecessor: 64 & 63 is 0, while 96 & 95 is 64. Zero would
// pass that test and is excluded separately.
bool PowerOfTwo(uint64_t value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

// The alignment must be a power of two, since the mask clears the low bits: 1500 at 64 gives 1563
// & ~63 = 1536.
uint64_t RoundUp(uint64_t value, uint64_t alignment)
{
    return (value + alignment - 1) & ~(alignment - 1);
}

bool PackedHere(unsigned pixelSize)
{
    return pixelSize >= 9 && pixelSize <= 15;
}

// StartStream queues every buffer without tracking which ones KYFGLib still holds, so one that is
// already queued counts as success.
bool QueuedOrAlready(FGSTATUS status)
{
    return status == FGSTATUS_OK || status == FGSTATUS_BUFFER_ALREADY_QUEUED;
}

}  // namespace

// A failure after the stream exists leaves m_stream set; AllocateBuffers then calls FreeBuffers,
// which deletes it.
bool KayaCamera::CreateStream(uint64_t* payload, uint64_t* streamAlignment)
{
    FGSTATUS status = KYFG_StreamCreate(m_camera, &m_stream, 0);
    if (status != FGSTATUS_OK)
    {
        // Zero marks that there is no stream, so FreeBuffers does not try to delete one.
        m_stream = 0;
        Log(LOG_LEVEL_ERROR, "Camera %u: HW stream creating failed (%x)", m_globalId, status);
        return false;
    }
    // KYFGLib keeps this object as the callback context, so the registration has to end before the
    // camera is destroyed.
    status = KYFG_StreamBufferCallbackRegister(m_stream, KY_StreamCallbackFunc, this);
    if (status != FGSTATUS_OK)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to register data callback (%x)", m_globalId, status);
        return false;
    }
    uint64_t size = sizeof(*payload);
    status = KYFG_StreamGetInfo(m_stream, KY_STREAM_INFO_PAYLOAD_SIZE, payload, &size, nullptr);
    if (status != FGSTATUS_OK)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to get HW stream info (payload) (%x)", m_globalId, status);
        return false;
    }
    // The size is passed by pointer and may have been changed by the first query, so it is set
    // again.
    size = sizeof(*streamAlignment);
    status = KYFG_StreamGetInfo(m_stream, KY_STREAM_INFO_BUF_ALIGNMENT, streamAlignment, &size, nullptr);
    if (status != FGSTATUS_OK)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to get HW stream info (alignment) (%x)", m_globalId, status);
        return false;
    }
    return true;
}

// Both arguments go in as wishes and come out as what was made. The count is already overwritten
// when a later step fails; the alignment changes only on success.
bool KayaCamera::AllocateBuffers(unsigned* count, unsigned* alignment)
{
    // A second allocation would replace the stream and layout in use; FreeBuffers has to come
    // first.
    if (m_pool.Exists())
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Buffers already allocated", m_globalId);
        return false;
    }
    const unsigned accumulation = std::max(m_frameAccumulation, 1u);
    // The count is capped at 256 frames and cut to whole hardware buffers, but never below one.
    // With 4 frames per buffer, a request for 10 gives 2 buffers and 8 frames, and a request for 3
    // gives 1 buffer and 4 frames.
    const unsigned hardwareBuffers = std::max(1u, std::min(*count, MAX_BUFFER_FRAMES) / accumulation);
    *count = hardwareBuffers * accumulation;
    // An alignment of 0 asks for none; rounding needs a power of two.
    const uint32_t requested = *alignment ? *alignment : 1;
    if (!PowerOfTwo(requested))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Invalid buffer alignment %u", m_globalId, requested);
        return false;
    }

    uint64_t payload = 0;
    uint64_t streamAlignment = 0;
    int64_t pixelSize = 0;
    CameraBufferPool::Layout layout;
    uint32_t reported = 0;
    // From here a failure only clears the flag, so that every path reaches the one cleanup below.
    bool done = CreateStream(&payload, &streamAlignment);
    if (done && (!ReadParameter(SEMANTIC_PIXEL_SIZE, &pixelSize) || pixelSize <= 0 || pixelSize > 64))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot read the pixel size", m_globalId);
        done = false;
    }
    if (done)
    {
        // DetermineLayout reads both members, so they are set before it runs.
        m_pixelSize = static_cast<unsigned>(pixelSize);
        m_frameSize = GetFrameSize();
        done = DetermineLayout(payload, requested, streamAlignment, &layout, &reported);
    }
    if (done && !m_pool.AllocateLayout(m_globalId, layout, hardwareBuffers, accumulation))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to allocate capture buffer descriptor", m_globalId);
        done = false;
    }
    if (!done || !AnnounceBuffers(payload))
    {
        FreeBuffers();
        return false;
    }
    // Set only after every buffer is announced. For 4 frames of 1500 bytes at 12 bits, the
    // conversion limit below is 1500 * 16 / 12 * 4 = 8000 bytes.
    m_frameStride = layout.frameStride;
    m_bufferSize = static_cast<uint32_t>(layout.blockBytes);
    // A payload beyond the buffer's frames (the grabber may report more) is never converted: the FA
    // frames in 16-bit containers at most.
    m_convertBytes = static_cast<uint32_t>(
        std::min<uint64_t>(m_bufferSize, uint64_t(m_frameSize) * 16 / std::max(m_pixelSize, 1u) * accumulation));
    *alignment = reported;
    return true;
}

// Decides how frames lie in a hardware buffer and whether samples are packed here. It reads
// m_frameSize and m_pixelSize, and keeps a packing mode that is already decided.
bool KayaCamera::DetermineLayout(uint64_t payload, uint32_t requested, uint64_t streamAlignment,
                                 CameraBufferPool::Layout* layout, uint32_t* reportedAlignment)
{
    const uint32_t frameSize = m_frameSize;
    const unsigned accumulation = std::max(m_frameAccumulation, 1u);
    if (payload == 0)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to get stream payload size (%d)", m_globalId, EMPTY_PAYLOAD_CODE);
        return false;
    }
    if (payload < frameSize || frameSize == 0)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Incorrect payload size reported (%llu / %u)", m_globalId,
            static_cast<unsigned long long>(payload), frameSize);
        return false;
    }
    // Of two powers of two the larger is a multiple of the smaller, so it meets both demands: 16
    // requested and 4096 from the stream give 4096. The size limit is there because the block size
    // is kept in 32 bits.
    const uint64_t blockAlignment = std::max<uint64_t>(requested, streamAlignment ? streamAlignment : 1);
    if (!PowerOfTwo(blockAlignment) || blockAlignment > UINT32_MAX || RoundUp(payload, requested) > UINT32_MAX)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Stream buffers of %llu bytes at alignment %llu cannot be made", m_globalId,
            static_cast<unsigned long long>(payload), static_cast<unsigned long long>(blockAlignment));
        return false;
    }
    // Samples that come in 16-bit containers take more room than the frame: they are packed here.
    if (m_packingMode == PACKING_UNDETERMINED && PackedHere(m_pixelSize))
        m_packingMode = frameSize + frameSize / 8 < payload / accumulation ? PACKING_HERE : PACKING_BY_GRABBER;

    // The packing choice above, for 1000 pixels of 12 bits: the frame has 1500 bytes and the
    // threshold is 1687. A payload of 2000 bytes means 16-bit containers, one of 1500 means packed
    // samples.
    layout->frameSize = frameSize;
    layout->blockAlignment = static_cast<uint32_t>(blockAlignment);
    if (accumulation == 1)
    {
        // With one frame per buffer, frame and block are padded to the requested alignment
        // separately, because the payload may be larger than the frame.
        layout->frameStride = static_cast<uint32_t>(RoundUp(frameSize, requested));
        layout->blockBytes = RoundUp(payload, requested);
        *reportedAlignment = requested;
        return layout->frameStride >= frameSize;
    }
    // The grabber fills FA segments of one size back to back: the payload must be exactly that.
    const bool containers = m_packingMode == PACKING_HERE && PackedHere(m_pixelSize);
    // The segment is one frame as it arrives: 1500 bytes at 12 bits take 2000 in containers, so 4
    // frames need a payload of exactly 8000.
    const uint64_t segment = containers ? uint64_t(frameSize) * 16 / m_pixelSize : frameSize;
    if (payload % accumulation != 0 || payload != segment * accumulation)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Can't determine accumulated frame buffer structure (%u * %u != %u)",
            m_globalId, frameSize, accumulation, static_cast<unsigned>(payload));
        return false;
    }
    // The stride is that of the packed frame even when containers arrive. A frame size of 1500 has
    // 4 as its lowest set bit, so an alignment of 4 is reported.
    layout->frameStride = frameSize;
    layout->blockBytes = payload;
    // Frames follow each other at the frame size, so none is aligned better than its lowest set bit.
    *reportedAlignment = static_cast<uint32_t>(std::min<uint64_t>(frameSize & (~frameSize + 1), blockAlignment));
    return true;
}

bool KayaCamera::AnnounceBuffers(uint64_t payload)
{
    const unsigned accumulation = m_pool.FramesPerBuffer();
    // With 4 frames per buffer, hardware buffer 2 gets the context 8, the index of its first frame
    // in the pool.
    for (unsigned b = 0; b < m_pool.HardwareBufferCount(); ++b)
    {
        STREAM_BUFFER_HANDLE handle = 0;
        // The user context is the index of the buffer's first frame.
        void* firstFrame = reinterpret_cast<void*>(static_cast<uintptr_t>(b) * accumulation);
        // The plain payload is announced, although the block behind it may be padded beyond that.
        const FGSTATUS status = KYFG_BufferAnnounce(m_stream, m_pool.HardwareBuffer(b), payload, firstFrame, &handle);
        if (status != FGSTATUS_OK)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to register HW capture buffer (%x)", m_globalId, status);
            return false;
        }
        // QueueHardwareBuffer and the time stamp check in StartStream find the KYFGLib handle
        // here.
        m_pool.FirstFrame(b)->pluginHandle1 = static_cast<int64_t>(handle);
    }
    return true;
}

// Also the cleanup of a failed AllocateBuffers, so it has to cope with a missing stream and a pool
// that was never filled.
bool KayaCamera::FreeBuffers()
{
    if (m_stream)
    {
        // The callback goes first, then the stream, and only then the pool, whose memory was
        // announced to the stream.
        KYFG_StreamBufferCallbackUnregister(m_stream, KY_StreamCallbackFunc);
        KYFG_StreamDelete(m_stream);
        m_stream = 0;
    }
    m_pool.Free();
    m_frameStride = 0;
    m_bufferSize = 0;
    return true;
}

bool KayaCamera::QueueBuffer(STREAM_BUFFER_HANDLE buffer)
{
    const FGSTATUS status = KYFG_BufferToQueue(buffer, 0);
    if (QueuedOrAlready(status))
        return true;
    // Throttled because releases come at frame rate, and a persistent failure would flood the log.
    m_queueFaults.Report("Camera %u: Failed to release HW capture buffer (%x)", m_globalId, status);
    return false;
}

bool KayaCamera::QueueHardwareBuffer(unsigned index)
{
    return QueueBuffer(static_cast<STREAM_BUFFER_HANDLE>(m_pool.FirstFrame(index)->pluginHandle1));
}

void KayaCamera::ReleaseCaptureBuffer(FRAME_DESC* frame)
{
    unsigned index = 0;
    // Only the last release of a buffer's frames queues it; a release too many queues nothing.
    if (m_pool.Release(frame, &index) == PoolRelease::Last)
        QueueHardwareBuffer(index);
}

// The plugin is asked first in both directions; if it is missing, throws or refuses, nothing
// further is done and the answer is false.
bool KayaCamera::SetAcquisitionState(bool on)
{
    if (!CameraControl("SetAcquisitionState", false, [on](CameraHW& camera) { return camera.SetAcquisitionState(on); }))
        return false;
    if (!on)
    {
        const bool stopped = StopCamera();
        // What the callbacks counted is told now, not at the next start.
        for (ThrottledMessage* message : {&m_unpackableFrames, &m_timestampFaults, &m_bufferFaults, &m_queueFaults})
            message->Flush();
        return stopped;
    }
    if (!StartStream())
        return false;
    // The counter's reading at the start becomes the base that GetCaptureStatistic subtracts, so
    // errors of earlier runs are left out.
    if (m_statType == STAT_TYPE_CRC)
        m_errorBase = static_cast<uint64_t>(KYFG_GetGrabberValueInt(m_camera, KY_STAT_CRC_ERROR_COUNTER_PARAM));
    else if (m_statType == STAT_TYPE_FEC)
        m_errorBase = static_cast<uint64_t>(KYFG_GetGrabberValueInt(m_camera, KY_STAT_FEC_CORRUPTED_PACKETS_PARAM));
    return true;
}

bool KayaCamera::StartStream()
{
    // Done before the camera starts, because from then on the stream thread uses the counter.
    m_counters.Restart();
    for (ThrottledMessage* message : {&m_unpackableFrames, &m_timestampFaults, &m_bufferFaults, &m_queueFaults})
        message->Flush();
    if (!m_pool.Exists() || !m_stream)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: No capture buffers allocated", m_globalId);
        return false;
    }
    // Started without a single buffer to fill, the camera would record nothing while the start
    // answered success.
    unsigned queued = 0;
    // Some buffers may fail to queue; one is enough to go on, with fewer buffers in circulation.
    for (unsigned b = 0; b < m_pool.HardwareBufferCount(); ++b)
        queued += QueueHardwareBuffer(b) ? 1 : 0;
    // Failures from the loop are reported now, ahead of the verdict on the start.
    m_queueFaults.Flush();
    if (queued == 0)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: No capture buffer could be queued", m_globalId);
        return false;
    }
    // Every frame is stamped by the grabber: one that cannot be read drops every frame.
    if (m_model != FG_MODEL_VIRTUAL)
    {
        // One trial read on the first buffer stands for all of them; the virtual model is exempt.
        uint64_t timestamp = 0;
        uint64_t size = sizeof(timestamp);
        const FGSTATUS status =
            KYFG_BufferGetInfo(static_cast<STREAM_BUFFER_HANDLE>(m_pool.FirstFrame(0)->pluginHandle1),
                               KY_STREAM_BUFFER_INFO_TIMESTAMP, &timestamp, &size, nullptr);
        if (status != FGSTATUS_OK)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Frame time stamps cannot be read (%x)", m_globalId, status);
            return false;
        }
    }
    // The camera starts last, with buffers already waiting. If this fails, they stay queued, which
    // the next start accepts as already queued.
    const FGSTATUS status = KYFG_CameraStart(m_camera, m_stream, 0);
    if (status != FGSTATUS_OK)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to enable acquisition state (%x)", m_globalId, status);
        return false;
    }
    return true;
}

bool KayaCamera::StopCamera()
{
    FGSTATUS status = KYFG_CameraStop(m_camera);
    if (status == FGSTATUS_OK)
        return true;
    Log(LOG_LEVEL_ERROR, "Camera %u: Can't disable acquisition state (%x)", m_globalId, status);
    // Blocks the calling thread for half a second before the only retry.
    OS_Sleep(STOP_RETRY_WAIT_MS);
    status = KYFG_CameraStop(m_camera);
    if (status == FGSTATUS_OK)
        return true;
    Log(LOG_LEVEL_ERROR, "Camera %u: Can't disable acquisition state (%x)", m_globalId, status);
    Log(LOG_LEVEL_ERROR, "Camera %u: Failed to disable acquisition state", m_globalId);
    return false;
}
