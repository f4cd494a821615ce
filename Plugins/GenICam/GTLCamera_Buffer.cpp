// GTLCamera: the data stream, its buffers and their return.
#include <algorithm>

#include "CameraBufferPool.h"
#include "GTLCamera.h"
#include "PluginGlobals.h"
#include "sysport/sysport.h"

namespace
{

// A power of two has a single bit set, and subtracting 1 clears it and sets all bits below: 8 & 7
// is 0, while 12 & 11 is 8. Zero would pass that test too, so it is excluded first.
bool PowerOfTwo(uint64_t value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

// The mask is right only for a power of two, which CheckStreamRequirements has established before
// SizeBuffers calls this. 1000 rounded to 256 is (1000 + 255) & ~255 = 1024; an alignment of 1
// changes nothing.
uint64_t RoundUp(uint64_t value, uint64_t alignment)
{
    return (value + alignment - 1) & ~(alignment - 1);
}

// Sample sizes the packers serve from 16-bit containers.
bool PackableFromContainers(uint32_t bits)
{
    return bits == 10 || bits == 12;
}

}  // namespace

// The value is cleared first, so on a little-endian host an answer of only 4 bytes still reads
// correctly, and a call that writes nothing leaves 0. DSGetInfo is called unchecked here;
// ReadStreamRequirements and GetCaptureStatistic test the entry point themselves.
GC_ERROR GTLCamera::StreamInfo(STREAM_INFO_CMD command, uint64_t* value, size_t* answered)
{
    *value = 0;
    size_t size = sizeof(*value);
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    const GC_ERROR error = m_entryPoints->DSGetInfo(m_dataStream, command, &type, value, &size);
    if (answered)
        *answered = size;
    return error;
}

GC_ERROR GTLCamera::BufferInfo(BUFFER_HANDLE buffer, BUFFER_INFO_CMD command, uint64_t* value, size_t* answered)
{
    *value = 0;
    size_t size = sizeof(*value);
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    const GC_ERROR error = m_entryPoints->DSGetBufferInfo(m_dataStream, buffer, command, &type, value, &size);
    if (answered)
        *answered = size;
    return error;
}

// Opens the device's first stream, index 0; further streams are ignored. The device must be open
// already. FreeBuffers closes the stream again, so the next AllocateBuffers comes back here.
bool GTLCamera::CreateStream()
{
    uint32_t streams = 0;
    GC_ERROR error = m_entryPoints->DevGetNumDataStreams(m_device, &streams);
    if (error != GC_ERR_SUCCESS || streams == 0)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to enumerate available streams (%d)", m_globalId, error);
        return false;
    }
    char id[GTL_ID_BUFFER_SIZE] = {};
    size_t size = sizeof(id);
    error = m_entryPoints->DevGetDataStreamID(m_device, 0, id, &size);
    if (error != GC_ERR_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to get stream ID (%d)", m_globalId, error);
        return false;
    }
    id[sizeof(id) - 1] = 0;
    error = m_entryPoints->DevOpenDataStream(m_device, id, &m_dataStream);
    if (error != GC_ERR_SUCCESS)
    {
        // A null handle is what AllocateBuffers and FreeBuffers take as "no stream", so nothing
        // the failed call may have written can stay in it.
        m_dataStream = nullptr;
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to get stream (%d)", m_globalId, error);
        return false;
    }
    return true;
}

bool GTLCamera::AllocateBuffers(unsigned* count, unsigned* alignment)
{
    // Refused before the stream is touched, so that the pool in use stays as it is.
    if (!m_frames.empty())
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Buffers already allocated", m_globalId);
        return false;
    }
    if (!m_dataStream && !CreateStream())
        return false;
    // Set anew for each pool, since the pixel format may have changed since the last one. With the
    // option set the state is decided here, and ChooseBufferPayload then neither changes it nor
    // adds room for containers.
    m_packingState = (m_deviceOptions & GTL_OPTION_PACKED_SAMPLES) ? PACKING_PACKED : PACKING_UNDECIDED;
    return AllocateBuffersInternal(count, alignment);
}

// The steps run in a fixed order: alignments are checked before anything is rounded with them, the
// frame layout is read before the payload is compared with it, and the sizes are set before a
// buffer is announced. On failure FreeBuffers also closes the stream, so a retry starts from
// CreateStream.
bool GTLCamera::AllocateBuffersInternal(unsigned* count, unsigned* alignment)
{
    if (!m_frames.empty())
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Buffers already allocated", m_globalId);
        return false;
    }
    const uint64_t requestedAlignment = *alignment ? *alignment : 1;
    StreamRequirements stream;
    // A request for 4 buffers becomes 16 and one for 1000 becomes 256. The producer's minimum is
    // applied afterwards and may raise the count above 256 again, which is why the caller gets the
    // real count back.
    stream.buffers = std::clamp<unsigned>(*count, MIN_BUFFERS, MAX_BUFFERS);
    ReadStreamRequirements(&stream);

    // A refused pool leaves nothing announced: what the steps made so far is revoked and freed.
    if (!CheckStreamRequirements(stream, requestedAlignment) || !ReadFrameLayout() ||
        !ChooseBufferPayload(&stream.payload, stream.payloadError) ||
        !SizeBuffers(stream.payload, requestedAlignment) ||
        !AnnounceBuffers(stream.buffers, requestedAlignment, std::max(requestedAlignment, stream.alignment)))
    {
        FreeBuffers();
        return false;
    }
    if (!(m_deviceOptions & GTL_OPTION_HOST_TIMESTAMPS))
        ProbeBufferTimestamps();
    *count = static_cast<unsigned>(m_frames.size());
    return true;
}

// Without DSGetInfo the defaults stand: the clamped count, alignment 1 and payload 0, which makes
// ChooseBufferPayload ask the camera for its payload size instead.
void GTLCamera::ReadStreamRequirements(StreamRequirements* stream)
{
    if (!m_entryPoints->DSGetInfo)
        return;
    uint64_t minimum = 0;
    if (StreamInfo(STREAM_INFO_BUF_ANNOUNCE_MIN, &minimum) == GC_ERR_SUCCESS && minimum > stream->buffers)
        stream->buffers = minimum;
    // StreamInfo clears the value before asking, so a failed query has overwritten the default of
    // 1 with 0 and it must be restored; 0 would fail the power-of-two check.
    if (StreamInfo(STREAM_INFO_BUF_ALIGNMENT, &stream->alignment) != GC_ERR_SUCCESS || stream->alignment == 0)
        stream->alignment = 1;
    // The code is kept for the message ChooseBufferPayload logs if the camera cannot give a
    // payload size either.
    stream->payloadError = StreamInfo(STREAM_INFO_PAYLOAD_SIZE, &stream->payload);
    if (stream->payloadError != GC_ERR_SUCCESS)
        stream->payload = 0;
}

bool GTLCamera::CheckStreamRequirements(const StreamRequirements& stream, uint64_t requestedAlignment)
{
    if (!PowerOfTwo(requestedAlignment) || !PowerOfTwo(stream.alignment))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Invalid buffer alignment (%llu / %llu)", m_globalId,
            static_cast<unsigned long long>(requestedAlignment), static_cast<unsigned long long>(stream.alignment));
        return false;
    }
    // The limit is 256 * 16 = 4096 buffers. It bounds the producer's minimum, the only value that
    // can exceed MAX_BUFFERS here.
    if (stream.buffers > MAX_BUFFERS * 16)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: The producer asks for %llu buffers", m_globalId,
            static_cast<unsigned long long>(stream.buffers));
        return false;
    }
    return true;
}

bool GTLCamera::ReadFrameLayout()
{
    double bits = 0;
    if (!ReadSemantic(SEMANTIC_PIXEL_SIZE, &bits) || !(bits >= 1 && bits <= 64))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to get the pixel size", m_globalId);
        return false;
    }
    m_bitsPerSample = static_cast<uint32_t>(bits);
    // Computed from the format rather than taken from GetFrameSize, because a payload may include
    // container padding or other extra bytes, while the pool needs the size of the packed frame.
    m_frameSize = EstimateFrameSize();
    if (m_frameSize == 0)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to get the frame size", m_globalId);
        return false;
    }
    return true;
}

bool GTLCamera::SamplesToPack() const
{
    return m_bitsPerSample >= 9 && m_bitsPerSample <= 15;
}

// Takes the producer's payload size if there is one, else the camera's, and refuses a size smaller
// than one frame. Only a size from the producer decides the packing state here.
bool GTLCamera::ChooseBufferPayload(uint64_t* payload, GC_ERROR payloadError)
{
    const bool sampleSizeToPack = SamplesToPack();
    // One eighth above the packed size separates the two layouts. For 1920 x 1080 at 12 bits the
    // packed frame is 3,110,400 bytes and the limit 3,499,200; 16-bit containers need 4,147,200
    // and so land above it, while a packed payload with a little extra data stays below.
    const uint64_t packedLimit = uint64_t(m_frameSize) + m_frameSize / 8;
    if (*payload != 0)
    {
        if (*payload < m_frameSize)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Incorrect payload size reported (%llu / %u)", m_globalId,
                static_cast<unsigned long long>(*payload), m_frameSize);
            return false;
        }
        if (sampleSizeToPack && m_packingState == PACKING_UNDECIDED)
            m_packingState = *payload > packedLimit ? PACKING_CONTAINERS : PACKING_PACKED;
    }
    else
    {
        *payload = GetFrameSize();
        if (*payload == 0)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to get stream payload size (%d)", m_globalId, payloadError);
            return false;
        }
        if (*payload < m_frameSize)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Incorrect payload size reported (%llu / %u)", m_globalId,
                static_cast<unsigned long long>(*payload), m_frameSize);
            return false;
        }
        // Room for 16-bit containers; the first frame tells which form arrives.
        if (sampleSizeToPack && m_packingState == PACKING_UNDECIDED && *payload <= packedLimit)
            *payload *= 2;
    }
    const uint64_t largest = LargestFrameSize();
    // LargestFrameSize may return 0 when a side is unknown, so the current frame size serves as
    // the floor of the bound. At 4,147,200 bytes for the largest frame, payloads up to 16,588,800
    // bytes pass.
    if (*payload > PAYLOAD_BOUND_FRAMES * std::max<uint64_t>(largest, m_frameSize))
    {
        Log(LOG_LEVEL_ERROR,
            "Camera %u: Payload size reported (%llu bytes) is more than %llu times the largest frame the camera "
            "lists (%llu bytes)",
            m_globalId, static_cast<unsigned long long>(*payload),
            static_cast<unsigned long long>(PAYLOAD_BOUND_FRAMES),
            static_cast<unsigned long long>(std::max<uint64_t>(largest, m_frameSize)));
        return false;
    }
    // Refuses for example 14-bit samples known to arrive in containers, since only 10 and 12 bits
    // can be packed. A state still undecided passes.
    if (sampleSizeToPack && m_packingState == PACKING_CONTAINERS && !PackableFromContainers(m_bitsPerSample))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: %u-bit samples in 16-bit containers cannot be packed", m_globalId,
            m_bitsPerSample);
        return false;
    }
    return true;
}

// Payload and frame are rounded separately: the first gives the size of each buffer, the second
// the padded frame size reported to the node. A payload of 4,147,200 bytes at alignment 4096 gives
// buffers of 4,149,248 bytes.
bool GTLCamera::SizeBuffers(uint64_t payload, uint64_t requestedAlignment)
{
    uint32_t padded = 0;
    const uint64_t bufferSize = RoundUp(payload, requestedAlignment);
    if (!CameraBufferPool::PaddedFrameSize(m_frameSize, static_cast<uint32_t>(requestedAlignment), &padded) ||
        bufferSize > UINT32_MAX || requestedAlignment > UINT32_MAX)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Buffer size out of range (%llu bytes)", m_globalId,
            static_cast<unsigned long long>(bufferSize));
        return false;
    }
    m_paddedFrameSize = padded;
    m_bufferSize = static_cast<uint32_t>(bufferSize);
    // Scales the packed size back to 16 bits per sample: 3,110,400 * 16 / 12 = 4,147,200. The cap
    // at the buffer size keeps work on a container frame from running past the end of the memory.
    m_containerFrameSize =
        SamplesToPack()
            ? static_cast<uint32_t>(std::min<uint64_t>(uint64_t(m_frameSize) * 16 / m_bitsPerSample, m_bufferSize))
            : m_frameSize;
    m_unpackableLogged = false;
    return true;
}

bool GTLCamera::AnnounceBuffers(uint64_t buffers, uint64_t requestedAlignment, uint64_t memoryAlignment)
{
    m_frames.reserve(buffers);
    // The index follows m_frames.size(), so the loop advances only because each successful
    // announcement appends exactly one record. An announcing step that succeeded without appending
    // would never let it end.
    for (uint64_t index = m_frames.size(); index < buffers; index = m_frames.size())
    {
        // The producer keeps this value with the buffer. It equals the index the buffer's record
        // gets in m_frames, as the record is appended next.
        void* user = reinterpret_cast<void*>(static_cast<uintptr_t>(index));
        uint8_t* data = nullptr;
        const bool announced = (m_deviceOptions & GTL_OPTION_PRODUCER_BUFFERS)
                                   ? AnnounceProducerBuffer(user, requestedAlignment, &data)
                                   : AnnounceOwnBuffer(user, memoryAlignment, &data);
        if (!announced)
            return false;
        FRAME_DESC& frame = m_frames.back();
        frame.data = data;
        frame.frameSize = m_frameSize;
        frame.paddedFrameSize = m_paddedFrameSize;
        frame.framesInBuffer = 1;
        frame.pluginHandle2 = -1;
    }
    return true;
}

bool GTLCamera::AnnounceProducerBuffer(void* user, uint64_t requestedAlignment, uint8_t** data)
{
    BUFFER_HANDLE handle = nullptr;
    // The whole rounded size: the conversion works over it.
    GC_ERROR error = m_entryPoints->DSAllocAndAnnounceBuffer(m_dataStream, m_bufferSize, user, &handle);
    if (error != GC_ERR_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to allocate HW capture buffer (%d)", m_globalId, error);
        return false;
    }
    // Listed before its base is checked, so that a refused buffer is revoked with the others.
    m_frames.emplace_back().pluginHandle1 = reinterpret_cast<int64_t>(handle);
    uint64_t base = 0;
    error = BufferInfo(handle, BUFFER_INFO_BASE, &base);
    if (error != GC_ERR_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to get HW capture buffer base (%d)", m_globalId, error);
        return false;
    }
    // The producer chose this address, so the alignment the node asked for can only be checked,
    // not imposed. The producer's own alignment needs no check here.
    if (base == 0 || base % requestedAlignment != 0)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: HW capture buffer base 0x%llx is not aligned to %llu", m_globalId,
            static_cast<unsigned long long>(base), static_cast<unsigned long long>(requestedAlignment));
        return false;
    }
    *data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(base));
    return true;
}

// The memory stays owned by this object and is freed in FreeBuffers. The alignment passed in is
// the larger of the node's and the producer's; as both are powers of two, it satisfies both, for
// example 4096 for 64 and 4096.
bool GTLCamera::AnnounceOwnBuffer(void* user, uint64_t memoryAlignment, uint8_t** data)
{
    BUFFER_HANDLE handle = nullptr;
    *data = static_cast<uint8_t*>(_aligned_malloc(m_bufferSize, memoryAlignment));
    if (!*data)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to allocate capture buffer descriptor", m_globalId);
        return false;
    }
    const GC_ERROR error = m_entryPoints->DSAnnounceBuffer(m_dataStream, *data, m_bufferSize, user, &handle);
    if (error != GC_ERR_SUCCESS)
    {
        // Not listed yet: FreeBuffers would not see it.
        _aligned_free(*data);
        *data = nullptr;
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to register HW capture buffer (%d)", m_globalId, error);
        return false;
    }
    m_frames.emplace_back().pluginHandle1 = reinterpret_cast<int64_t>(handle);
    return true;
}

// Runs once the pool is announced, because the query needs a buffer handle; the first record
// exists, as at least MIN_BUFFERS were announced. A successful answer switches to producer
// timestamps even if another source was chosen before.
void GTLCamera::ProbeBufferTimestamps()
{
    uint64_t timestamp = 0;
    if (BufferInfo(reinterpret_cast<BUFFER_HANDLE>(m_frames[0].pluginHandle1), BUFFER_INFO_TIMESTAMP_NS, &timestamp) ==
        GC_ERR_SUCCESS)
    {
        m_frames[0].timestamp = timestamp;
        m_producerTimestamps = true;
        m_nsTimestamps = true;
        // One tick is now a nanosecond; GetTimeStampInfo passes this rate on.
        m_timestampFrequency = 1000000000ull;
    }
    else
        CheckBufferTimestamps();
}

void GTLCamera::CheckBufferTimestamps()
{
    // Frames already stamped by the host need no timestamp from the producer, so there is nothing
    // to test.
    if (!m_producerTimestamps)
        return;
    uint64_t timestamp = 0;
    const GC_ERROR error =
        BufferInfo(reinterpret_cast<BUFFER_HANDLE>(m_frames[0].pluginHandle1), BUFFER_INFO_TIMESTAMP, &timestamp);
    if (error == GC_ERR_SUCCESS)
        return;
    // Every frame would be dropped for its missing timestamp. The clock is chosen before the node asks
    // for its rate (at the start), so the frames can still be stamped on the host.
    Log(LOG_LEVEL_ERROR, "Camera %u: No buffer timestamps from the producer (%d): frames are stamped by the host",
        m_globalId, error);
    m_producerTimestamps = false;
    // The rate must change together with the source, or host counter ticks would be read at the
    // producer's rate.
    m_timestampFrequency = OS_QueryPerformanceFrequency();
}

// Gives the yardstick for the payload bound in ChooseBufferPayload. Sides are limited to 2^24 and
// pixel bits to 255, so the product stays below 2^56 and cannot overflow 64 bits.
uint64_t GTLCamera::LargestFrameSize()
{
    // A maximum the description does not give (or gives absurdly) counts as the value in use.
    constexpr int64_t LARGEST_SIDE = 1 << 24;
    // Prefers the record's maximum to the current value, so that a reduced region of interest does
    // not shrink the bound. Returns 0 when neither is usable, which makes the whole result 0.
    auto side = [&](DEVICE_PARAMETER_SEMANTIC semantic) -> uint64_t {
        const unsigned id = GetParameterID(semantic);
        if (id >= m_parameters.size())
            return 0;
        const int64_t maximum = m_parameters[id].max.AsInt64();
        if (maximum > 0 && maximum <= LARGEST_SIDE)
            return static_cast<uint64_t>(maximum);
        double value = 0;
        return ReadSemantic(semantic, &value) && value > 0 && value <= LARGEST_SIDE ? static_cast<uint64_t>(value) : 0;
    };
    // Samples of 9 to 15 bits may arrive in 16-bit containers, so they count as 16 even if no
    // listed format is wider. An entry of 0x01100005 yields 0x10, also 16 bits.
    uint64_t bits = SamplesToPack() ? 16 : m_bitsPerSample;
    // Standard pixel-format values carry their bits per pixel in bits 16 to 23.
    const unsigned format = m_access ? m_access->FindParameterID("PixelFormat") : INVALID_PARAMETER_ID;
    if (format < m_parameters.size())
        for (const unsigned entry : m_parameters[format].children)
            if (entry < m_parameters.size())
                bits = std::max<uint64_t>(bits, (m_parameters[entry].value.AsInt64() >> 16) & 0xFF);
    return side(SEMANTIC_WIDTH) * side(SEMANTIC_HEIGHT) * bits / 8;
}

// Also the clean-up of a half-built pool, so each step copes with what is absent. It does not stop
// the streaming thread, which must have ended before, because the stream handle and the records
// disappear here.
bool GTLCamera::FreeBuffers()
{
    if (!m_frames.empty())
        Log(LOG_LEVEL_INFO, "Camera %u: Freeing camera buffers", m_globalId);
    if (m_dataStream)
    {
        // The order matters: buffers leave the producer's queues before they are revoked, and they
        // are revoked before their memory is freed below, since the producer may write into an
        // announced buffer.
        if (m_entryPoints->DSFlushQueue)
            m_entryPoints->DSFlushQueue(m_dataStream, ACQ_QUEUE_ALL_DISCARD);
        if (m_entryPoints->DSRevokeBuffer)
            for (const FRAME_DESC& frame : m_frames)
            {
                if (frame.pluginHandle1 == -1)
                    continue;
                const GC_ERROR error = m_entryPoints->DSRevokeBuffer(
                    m_dataStream, reinterpret_cast<BUFFER_HANDLE>(frame.pluginHandle1), nullptr, nullptr);
                if (error != GC_ERR_SUCCESS)
                    Log(LOG_LEVEL_ERROR, "Camera %u: Failed to revoke buffer (%d)", m_globalId, error);
            }
        m_entryPoints->DSClose(m_dataStream);
        m_dataStream = nullptr;
    }
    // Memory the producer allocated is not ours to free; revoking the buffer and closing the
    // stream leave it to the producer.
    if (!(m_deviceOptions & GTL_OPTION_PRODUCER_BUFFERS))
        for (FRAME_DESC& frame : m_frames)
        {
            _aligned_free(frame.data);
            frame.data = nullptr;
        }
    m_frames.clear();
    m_frames.shrink_to_fit();
    return true;
}

// Called from any node thread and takes no lock of this class. The stream and the frame's record
// must still exist, so frames have to come back before FreeBuffers runs.
void GTLCamera::ReleaseCaptureBuffer(FRAME_DESC* frame)
{
    if (frame->pluginHandle1 != -1)
        Requeue(reinterpret_cast<BUFFER_HANDLE>(frame->pluginHandle1));
}

bool GTLCamera::Requeue(BUFFER_HANDLE buffer, GC_ERROR* result)
{
    const GC_ERROR error = m_entryPoints->DSQueueBuffer(m_dataStream, buffer);
    if (result)
        *result = error;
    // GC_ERR_RESOURCE_IN_USE counts as success and is not reported, but `result` still receives
    // the code, so a caller can tell the two apart.
    if (error == GC_ERR_SUCCESS || error == GC_ERR_RESOURCE_IN_USE)
        return true;
    m_queueFaults.Report("Camera %u: Failed to release HW capture buffer (%d)", m_globalId, error);
    return false;
}

// Adds the producer's underruns to the frames dropped here at the moment of the call, without
// storing the sum, so repeated calls do not count them twice.
bool GTLCamera::GetCaptureStatistic(uint64_t* frames, uint64_t* lost, uint64_t* other)
{
    *frames = m_counters.Frames();
    // Frames the producer had no buffer for, and frames dropped here (no timestamp, no reference).
    *lost = m_counters.Lost();
    *other = 0;
    uint64_t underruns = 0;
    // Without an open stream, or when the query fails, the lost count covers only the frames
    // dropped here, and the call still succeeds.
    if (m_entryPoints->DSGetInfo && m_dataStream && StreamInfo(STREAM_INFO_NUM_UNDERRUN, &underruns) == GC_ERR_SUCCESS)
        *lost += underruns;
    return true;
}
