// eBusCamera: the frame buffers, their stream and the time base of the frames.
#include <strings.h>

#include <algorithm>

#include "CameraBufferPool.h"
#include "PluginGlobals.h"
#include "eBusCamera.h"

// Opens the device's stream, sizes and allocates the capture memory, and takes everything down
// again. After a successful allocation m_blocks owns the aligned memory, m_buffers the PvBuffer
// objects attached to it, and m_frames the descriptors handed to the receiver of the frames. A
// buffer's ID is its index in m_frames, and a descriptor's pluginHandle1 leads back to its
// PvBuffer. MakeBuffers may give up at any step, because FreeBuffers copes with a half-built
// state. A second allocation is refused until FreeBuffers has emptied m_frames.
bool eBusCamera::AllocateBuffers(unsigned* count, unsigned* alignment)
{
    if (!m_frames.empty())
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Buffers already allocated", m_globalId);
        return false;
    }
    const bool made = MakeBuffers(count, *alignment);
    if (!made)
        FreeBuffers();
    return made;
}

bool eBusCamera::MakeBuffers(unsigned* count, unsigned alignment)
{
    // A missing device and a reported payload of 0 end the same way, before a stream is opened.
    const uint32_t payload = m_device ? m_device->GetPayloadSize() : 0;
    if (payload == 0)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to get stream payload size (%x)", m_globalId, 0u);
        return false;
    }
    PvResult result;
    m_stream = PvStream::CreateAndOpen(m_info, &result);
    if (!m_stream)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to open stream (%x)", m_globalId, result.GetCode());
        return false;
    }
    if (m_interface.interfaceType == CAMERA_INTERFACE_GEV)
    {
        auto* device = dynamic_cast<PvDeviceGEV*>(m_device);
        auto* stream = dynamic_cast<PvStreamGEV*>(m_stream);
        // A failed cast becomes NOT_CONNECTED, so neither pointer is used when null. The device
        // also has to be told the address and port its packets go to, which only the open stream
        // knows.
        result = device && stream ? device->NegotiatePacketSize(0, 0) : PvResult(PvResult::Code::NOT_CONNECTED);
        if (result.IsOK())
            result = device->SetStreamDestination(stream->GetLocalIPAddress(), stream->GetLocalPort(), 0);
        if (result.IsFailure())
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to config camera ethernet stream (%x)", m_globalId,
                result.GetCode());
            return false;
        }
    }
    // The stream's queue limit caps the request and MIN_BUFFERS wins over both: a request of 100
    // with a limit of 64 gives 64, provided MIN_BUFFERS is not larger. The caller gets the result
    // back through count.
    const unsigned buffers = std::max(MIN_BUFFERS, std::min(*count, m_stream->GetQueuedBufferMaximum()));
    *count = buffers;

    const uint32_t frameSize = GetFrameSize();
    // Blocks are sized from the payload while the sample converters may run over frameSize bytes,
    // so a smaller payload would let them run past the block.
    if (payload < frameSize)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Incorrect payload size reported (%u / %u)", m_globalId, payload, frameSize);
        return false;
    }
    // An alignment of 0 counts as 1; one that is not a power of two cannot be served.
    uint32_t padded = 0, bufferSize = 0;
    if (!CameraBufferPool::PaddedFrameSize(frameSize, alignment, &padded) ||
        !CameraBufferPool::PaddedFrameSize(payload, alignment, &bufferSize))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Invalid buffer alignment (%u)", m_globalId, alignment);
        return false;
    }
    m_frameSize = frameSize;
    m_paddedFrameSize = padded;
    m_bufferSize = bufferSize;

    LongDouble pixelSize;
    if (!ReadSemantic(SEMANTIC_PIXEL_SIZE, &pixelSize))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot read the pixel size", m_globalId);
        return false;
    }
    // Clamped before narrowing, so that a negative or huge reading cannot wrap into a plausible
    // size.
    m_pixelSize = static_cast<uint32_t>(std::clamp<int64_t>(pixelSize.AsInt64(), 0, 64));
    // The packing must be settled before m_convertBytes is derived from it: a 12-bit frame of
    // 3,000,000 bytes arrives in containers as 3,000,000 * 16 / 12 = 4,000,000 bytes.
    if (m_pixelSize >= 9 && m_pixelSize <= 15)
        DecidePacking(payload, frameSize);
    // A payload larger than a frame (the device may overstate it) is never converted as a whole.
    m_convertBytes = m_packingMode == PACKING_CONTAINERS && m_pixelSize
                         ? static_cast<uint32_t>(std::min<uint64_t>(uint64_t(frameSize) * 16 / m_pixelSize, bufferSize))
                         : frameSize;
    ChooseTimestampSource();

    m_frames.reserve(buffers);
    for (unsigned i = 0; i < buffers; ++i)
    {
        auto* data = static_cast<uint8_t*>(_aligned_malloc(bufferSize, alignment ? alignment : 1));
        if (!data)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Out of memory for %u capture buffers of %u bytes", m_globalId, buffers,
                bufferSize);
            return false;
        }
        // Recorded before Attach can fail, so that FreeBuffers finds the block in any case.
        m_blocks.push_back(data);
        auto* buffer = new PvBuffer(PvPayloadTypeImage);
        result = buffer->Attach(data, bufferSize);
        if (result.IsFailure())
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to register HW capture buffer (%x)", m_globalId, result.GetCode());
            // Not yet in m_buffers, so FreeBuffers would miss this object; its memory is already
            // in m_blocks.
            delete buffer;
            return false;
        }
        // Deliver uses this ID as the index into m_frames, so it must match the push order.
        buffer->SetID(i);
        m_buffers.push_back(buffer);
        FRAME_DESC frame;
        frame.data = data;
        frame.frameSize = frameSize;
        frame.paddedFrameSize = padded;
        frame.framesInBuffer = 1;
        frame.pluginHandle1 = static_cast<int64_t>(reinterpret_cast<intptr_t>(buffer));
        m_frames.push_back(frame);
    }
    return true;
}

// Compares the payload with two bytes per pixel: 1920 x 1080 needs 4,147,200 bytes in containers,
// so a payload of 3,110,400 is taken as packed.
void eBusCamera::DecidePacking(uint32_t payload, uint32_t frameSize)
{
    // Samples in 16-bit words take two bytes per pixel; any packed form takes less.
    LongDouble width, height;
    if (ReadSemantic(SEMANTIC_WIDTH, &width) && ReadSemantic(SEMANTIC_HEIGHT, &height) && width.AsInt64() > 0 &&
        height.AsInt64() > 0)
    {
        const uint64_t containerBytes = static_cast<uint64_t>(std::min<int64_t>(width.AsInt64(), 0xFFFFFFFF)) *
                                        static_cast<uint64_t>(std::min<int64_t>(height.AsInt64(), 0xFFFFFFFF)) * 2;
        m_packingMode = payload >= containerBytes ? PACKING_CONTAINERS : PACKING_DELIVERED_PACKED;
        return;
    }
    // Without dimensions the limit is the frame size plus an eighth: for a 12-bit frame of
    // 3,000,000 bytes it is 3,375,000, and the 4,000,000 bytes of containers lie above it.
    m_packingMode =
        uint64_t(payload) < uint64_t(frameSize) + frameSize / 8 ? PACKING_DELIVERED_PACKED : PACKING_CONTAINERS;
}

// The preferred source is only a request, so the effective one is read back before device
// timestamps are relied on.
bool eBusCamera::ChooseTimestampSource()
{
    m_hardwareTimestamps = false;
    m_ticksPerSecond = 0;
    m_streamParameters = m_stream->GetParameters();
    if (m_streamParameters && m_streamParameters->SetEnumValue("TimestampSourcePreferred", PvString("Hardware")).IsOK())
    {
        PvString effective;
        if (m_streamParameters->GetEnumValue("TimestampSourceEffective", effective).IsOK() &&
            strcasecmp(effective.GetAscii(), "Hardware") == 0)
        {
            m_hardwareTimestamps = true;
            // GigE Vision devices count in ticks of their own, which the stream does not tell.
            if (m_interface.interfaceType == CAMERA_INTERFACE_U3V)
                m_ticksPerSecond = DEVICE_TICKS_PER_SECOND;
        }
    }
    // A GigE Vision stream ends here even with an effective hardware source: without a known tick
    // rate the performance counter becomes the time base.
    if (m_ticksPerSecond == 0)
    {
        m_ticksPerSecond = OS_QueryPerformanceFrequency();
        m_hardwareTimestamps = false;
    }
    return m_hardwareTimestamps;
}

// Needs an open stream. Stops when the queue is empty or a pass did not shrink it, so a stream
// that hands nothing back cannot hold the caller: counts of 3, 2, 2 end at the second 2.
void eBusCamera::DrainStream()
{
    m_stream->AbortQueuedBuffers();
    uint32_t previous = UINT32_MAX;
    for (uint32_t queued = m_stream->GetQueuedBufferCount(); queued != 0 && queued != previous;
         queued = m_stream->GetQueuedBufferCount())
    {
        previous = queued;
        PvBuffer* buffer = nullptr;
        PvResult operation;
        m_stream->RetrieveBuffer(&buffer, &operation, 0);
    }
}

// The order matters: the stream gives up its buffers first, then the PvBuffer objects are detached
// and deleted, and the memory under them is freed last.
bool eBusCamera::FreeBuffers()
{
    if (!m_frames.empty())
        Log(LOG_LEVEL_INFO, "Camera %u: Freeing camera buffers", m_globalId);
    if (m_stream)
        DrainStream();
    for (PvBuffer* buffer : m_buffers)
    {
        buffer->Detach();
        delete buffer;
    }
    m_buffers.clear();
    if (m_stream)
    {
        m_stream->Close();
        PvStream::Free(m_stream);
        m_stream = nullptr;
    }
    // Obtained from the stream that was just freed, so the pointer must not outlive it.
    m_streamParameters = nullptr;
    for (uint8_t* block : m_blocks)
        _aligned_free(block);
    m_blocks.clear();
    m_frames.clear();
    m_paddedFrameSize = 0;
    return true;
}

// Only a pointer into m_frames is accepted, since its pluginHandle1 is cast back to a PvBuffer and
// queued. A release after the buffers are freed, or without a stream, is reported and ignored.
void eBusCamera::ReleaseCaptureBuffer(FRAME_DESC* frame)
{
    if (m_frames.empty() || frame < m_frames.data() || frame >= m_frames.data() + m_frames.size() || !m_stream)
    {
        PluginContractBreak("Camera %u: Frame released that is not one of the camera's buffers", m_globalId);
        return;
    }
    QueueFrame(reinterpret_cast<PvBuffer*>(static_cast<intptr_t>(frame->pluginHandle1)));
}
