// IDSCamera: frame buffers registered with the SDK, acquisition, the streaming thread and the return
// of delivered frames.
#include <algorithm>

#include "Common/bitpack/bitpack.h"
#include "IDSCamera.h"

// Registers pool memory with the uEye SDK as capture buffers, runs the acquisition over them, and
// hands filled images to the client's callback from a streaming thread. Buffers are allocated
// first, then acquisition starts, and stopping joins the thread before the memory may be freed.
// The SDK fills a buffer and StreamImages receives it locked; DeliverImage then stamps it, marks
// it lent in m_pool and passes it on. It stays out of the SDK's hands until the last
// ReleaseCaptureBuffer unlocks it. m_stop and m_streamThread tie the control calls to the thread.
bool IDSCamera::AllocateBuffers(unsigned* count, unsigned* alignment)
{
    if (m_pool.Exists())
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Buffers already allocated", m_globalId);
        return false;
    }
    // A request outside the limits is adjusted, not refused; the count actually allocated is
    // written back at the end.
    const unsigned buffers = std::clamp(*count, MIN_BUFFERS, MAX_BUFFERS);
    const DEVICE_PARAMETER_DESC* widthRecord = RecordOf(SEMANTIC_WIDTH);
    const DEVICE_PARAMETER_DESC* heightRecord = RecordOf(SEMANTIC_HEIGHT);
    DEVICE_PARAMETER__SETTING pixel{GetParameterID(SEMANTIC_PIXEL_SIZE), LongDouble()};
    const int64_t width = widthRecord ? widthRecord->value.AsInt64() : 0;
    const int64_t height = heightRecord ? heightRecord->value.AsInt64() : 0;
    const int64_t bits = GetDeviceParameter(&pixel) ? pixel.value.AsInt64() : 0;
    // Both sides must fit 16 bits, which also keeps the 64-bit products below from overflowing. A
    // missing record or a failed read arrives here as 0 and is refused.
    if (width <= 0 || width > 0xFFFF || height <= 0 || height > 0xFFFF || bits <= 0 || bits > 32)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Invalid image format %lldx%lld, %lld bits", m_globalId,
            static_cast<long long>(width), static_cast<long long>(height), static_cast<long long>(bits));
        return false;
    }
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    // The delivered size counts packed bits, the unpacked size whole bytes per pixel. For
    // 1920x1080 at 12 bits, frameBytes is 3110400, while (12 + 7) / 8 = 2 bytes per pixel gives
    // 4147200.
    const uint64_t frameBytes = pixels * uint64_t(bits) / 8;
    const uint64_t unpackedBytes = pixels * uint64_t((bits + 7) / 8);
    // An alignment of 0 counts as 1; one that is not a power of two cannot keep frames aligned.
    uint32_t padded = 0, unpacked = 0;
    // frameBytes never exceeds unpackedBytes, so this one range check makes both casts to 32 bits
    // lossless.
    if (unpackedBytes > UINT32_MAX || !CameraBufferPool::PaddedFrameSize(uint32_t(frameBytes), *alignment, &padded) ||
        !CameraBufferPool::PaddedFrameSize(uint32_t(unpackedBytes), *alignment, &unpacked))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Invalid buffer alignment (%u)", m_globalId, *alignment);
        return false;
    }

    // Each SDK buffer holds the unpacked image; the frame is packed in place to its start.
    if (!m_pool.Allocate(m_globalId, unpacked, *alignment, buffers, 1))
        return false;
    m_frameSize = uint32_t(frameBytes);
    m_paddedFrameSize = padded;
    m_unpackedBufferSize = unpacked;
    m_pixelSize = static_cast<uint32_t>(bits);
    // Depths of 9 to 15 bits arrive in 16-bit containers and need packing; 8 and 16 bits already
    // fill theirs.
    m_packing = bits >= 9 && bits <= 15;

    const HIDS handle = m_handle.load();
    // Rounds the depth up to whole bytes for the SDK: 12 becomes 16, 8 stays 8.
    const int containerBits = static_cast<int>((bits + 7) / 8 * 8);
    for (FRAME_DESC& frame : m_pool.Frames())
    {
        frame.frameSize = m_frameSize;
        frame.paddedFrameSize = m_paddedFrameSize;
        int memoryId = 0;
        const int result = is_SetAllocatedImageMem(handle, int(width), int(height), containerBits,
                                                   reinterpret_cast<char*>(frame.data), &memoryId);
        if (result != IS_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to register capture buffer (%d)", m_globalId, result);
            // Undoes the registrations made so far and frees the pool, so a failed call leaves
            // nothing allocated.
            FreeBuffers();
            return false;
        }
        // The SDK's id is needed again to add the buffer to the sequence and to unregister it; a
        // negative value makes FreeBuffers skip the frame.
        frame.pluginHandle1 = memoryId;
    }
    *count = static_cast<unsigned>(m_pool.Frames().size());
    return true;
}

// SDK failures are logged but do not stop the cleanup, and the result is true regardless. Without
// an open handle just the pool and the size fields are reset.
bool IDSCamera::FreeBuffers()
{
    const HIDS handle = m_handle.load();
    if (handle)
    {
        // The sequence refers to the registered buffers, so it is emptied before they are
        // unregistered.
        const int result = is_ClearSequence(handle);
        if (result != IS_SUCCESS)
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to clear image sequence (%d)", m_globalId, result);
        for (FRAME_DESC& frame : m_pool.Frames())
        {
            if (frame.pluginHandle1 < 0)
                continue;
            const int freed = is_FreeImageMem(handle, reinterpret_cast<char*>(frame.data), int(frame.pluginHandle1));
            if (freed != IS_SUCCESS)
                Log(LOG_LEVEL_ERROR, "Camera %u: Failed to unregister capture buffer (%d)", m_globalId, freed);
        }
    }
    // The pool memory goes last, because the SDK holds its addresses until the buffers are
    // unregistered.
    m_pool.Free();
    m_frameSize = m_paddedFrameSize = m_unpackedBufferSize = 0;
    m_packing = false;
    return true;
}

// Stopping logs SDK errors, carries on and returns true; starting returns false on the first
// failed step after undoing the earlier ones. Stopping waits for the thread that runs the frame
// callback, so the callback must not stop acquisition itself.
bool IDSCamera::SetAcquisitionState(bool on)
{
    const HIDS handle = m_handle.load();
    if (!on)
    {
        // Set before the queue is torn down, so that the thread sees the stop as soon as its wait
        // returns and delivers no further image.
        m_stop.store(true);
        int result = is_StopLiveVideo(handle, IS_DONT_WAIT);
        if (result != IS_SUCCESS)
            Log(LOG_LEVEL_ERROR, "Camera %u: Can't disable acquisition state (%d)", m_globalId, result);
        result = is_ExitImageQueue(handle);
        if (result != IS_SUCCESS)
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to delete image queue (%d)", m_globalId, result);
        StopStreamingThread();
        return true;
    }
    // The thread handle doubles as the running mark. It stays set even if the thread has ended
    // after a lost connection, so a stop is needed before the next start.
    if (m_streamThread)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Acquisition is already running", m_globalId);
        return false;
    }

    m_counters.Restart();
    // Empties what an earlier run left, since the loop below adds the pool's buffers afresh.
    int result = is_ClearSequence(handle);
    if (result != IS_SUCCESS)
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to clear image sequence (%d)", m_globalId, result);
    bool started = true;
    for (FRAME_DESC& frame : m_pool.Frames())
    {
        result = is_AddToSequence(handle, reinterpret_cast<char*>(frame.data), int(frame.pluginHandle1));
        if (result != IS_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to add buffer to image sequence (%d)", m_globalId, result);
            started = false;
            break;
        }
    }
    if (started && (result = is_InitImageQueue(handle, 0)) != IS_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to create image queue (%d)", m_globalId, result);
        started = false;
    }
    if (started)
    {
        // Must be cleared before the thread exists, or StreamImages would leave its loop at once.
        m_stop.store(false);
        m_streamCallback = m_dataReady;
        // The thread is started ahead of the capture so that it is there to take the first images.
        m_streamThread = OS_CreateThread(StreamingThreadProc, this);
        if (!m_streamThread)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to create stream thread (%u)", m_globalId, OS_GetLastError());
            started = false;
        }
    }
    if (started)
    {
        is_CaptureStatus(handle, IS_CAPTURE_STATUS_INFO_CMD_RESET, nullptr, 0);
        result = is_CaptureVideo(handle, IS_DONT_WAIT);
        if (result != IS_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to enable acquisition state (%d)", m_globalId, result);
            started = false;
        }
    }
    if (started)
        return true;
    // Shared way out for a failed start. It also works when no thread was created, because
    // StopStreamingThread then returns early.
    m_stop.store(true);
    is_ExitImageQueue(handle);
    StopStreamingThread();
    return false;
}

void IDSCamera::StopStreamingThread()
{
    m_stop.store(true);
    if (!m_streamThread)
        return;
    // The thread uses this object, so it must have finished before its handle is closed and the
    // caller goes on to free buffers.
    OS_WaitForThreadToFinish(m_streamThread);
    OS_CloseThreadHandle(m_streamThread);
    m_streamThread = nullptr;
}

void* IDSCamera::StreamingThreadProc(void* context)
{
    static_cast<IDSCamera*>(context)->StreamImages();
    return nullptr;
}

void IDSCamera::StreamImages()
{
    const HIDS handle = m_handle.load();
    while (!m_stop.load())
    {
        char* memory = nullptr;
        int memoryId = 0;
        // The timeout bounds the wait, so m_stop is looked at again even when no images arrive.
        const int result = is_WaitForNextImage(handle, WAIT_TIMEOUT_MS, &memory, &memoryId);
        if (m_stop.load())
        {
            // An image taken as acquisition stops is not delivered: its buffer goes back.
            if (result == IS_SUCCESS)
                UnlockBuffer(memory);
            break;
        }
        if (result == IS_CANT_COMMUNICATE)
        {
            if (ConnectionLost())
                break;
            continue;
        }
        // Other failures, a timeout among them, just lead to the next wait.
        if (result != IS_SUCCESS)
            continue;
        DeliverImage(memory, memoryId);
    }
}

// Decides whether a communication error is final: a device status of 0 lets streaming go on, while
// another status or a failed query counts as lost and ends the thread.
bool IDSCamera::ConnectionLost()
{
    UEYE_CAPTURE_STATUS_INFO status{};
    const int result = is_CaptureStatus(m_handle.load(), IS_CAPTURE_STATUS_INFO_CMD_GET, &status, sizeof(status));
    if (result == IS_SUCCESS && status.deviceStatus == 0)
        return false;
    Log(LOG_LEVEL_ERROR, "Camera %u: Camera connection lost (%d)", m_globalId,
        result != IS_SUCCESS ? result : static_cast<int>(status.deviceStatus));
    return true;
}

void IDSCamera::DeliverImage(char* memory, int memoryId)
{
    std::vector<FRAME_DESC>& frames = m_pool.Frames();
    // The SDK returns a bare address; matching it against the pool yields the descriptor and the
    // index that MarkLent needs.
    const auto found = std::find_if(frames.begin(), frames.end(), [&](const FRAME_DESC& frame) {
        return frame.data == reinterpret_cast<uint8_t*>(memory);
    });
    if (found == frames.end())
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Invalid buffer reference in data callback (%u)", m_globalId, 0xFFFFFFFFu);
        return;
    }
    FRAME_DESC& frame = *found;

    uint64_t timestamp = 0;
    if (m_useCameraTimestamps)
    {
        UEYE_IMAGE_INFO info{};
        const int result = is_GetImageInfo(m_handle.load(), memoryId, &info, sizeof(info));
        if (result != IS_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to get timestamp from the camera (%d)", m_globalId, result);
            UnlockBuffer(memory);
            return;
        }
        timestamp = info.deviceTimestamp;
    }
    else
        timestamp = OS_QueryPerformanceCounter();

    if (m_packing)
    {
        // Packing shrinks the 16-bit containers in place, to three quarters for 12 bits, and must
        // be done before the callback sees the frame, whose frameSize is the packed size.
        if (m_pixelSize == 12)
            _Pack16to12(frame.data, m_unpackedBufferSize);
        else if (m_pixelSize == 10)
            _Pack16to10(frame.data, m_unpackedBufferSize);
        else
        {
            // No packed layout for other sizes (14 bits): such frames are never delivered.
            UnlockBuffer(memory);
            return;
        }
    }
    if (!m_streamCallback)
    {
        UnlockBuffer(memory);
        return;
    }
    // Numbers are taken after the last early return, so images dropped above leave no gap in them.
    frame.frameNumber = m_counters.NextFrameNumber();
    frame.timestamp = timestamp;
    // Marked before the callback runs, because the client may release the frame from within it.
    m_pool.MarkLent(static_cast<unsigned>(found - frames.begin()));
    m_streamCallback(&frame);
}

void IDSCamera::UnlockBuffer(char* memory)
{
    const int result = is_UnlockSeqBuf(m_handle.load(), IS_IGNORE_PARAMETER, memory);
    if (result != IS_SUCCESS)
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to release capture buffer (%d)", m_globalId, result);
}

// Releases other than the last one leave the buffer locked, so the SDK cannot overwrite an image
// still in use.
void IDSCamera::ReleaseCaptureBuffer(FRAME_DESC* frame)
{
    unsigned index = 0;
    if (m_pool.Release(frame, &index) == PoolRelease::Last)
        UnlockBuffer(reinterpret_cast<char*>(frame->data));
}
