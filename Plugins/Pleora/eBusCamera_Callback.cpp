// eBusCamera: acquisition and the receiving thread.
#include <cerrno>

#include "Common/bitpack/bitpack.h"
#include "PluginGlobals.h"
#include "eBusCamera.h"

void eBusCamera::ReadFrameRateForTimestamps()
{
    m_timestampPeriod = 0;
    if (m_hardwareTimestamps || m_syncMode == SYNC_EXTERNAL_CAMERA)
        return;
    LongDouble rate;
    if (ReadSemantic(SEMANTIC_FRAME_RATE, &rate) && m_frameRate > 0)
        m_timestampPeriod = static_cast<uint64_t>(static_cast<double>(m_ticksPerSecond) / m_frameRate);
}

bool eBusCamera::SetAcquisitionState(bool on)
{
    CameraHW* camera = m_plugin.Camera();
    if (!camera || !m_stream || !m_device)
        return false;
    bool controlled = false;
    try
    {
        controlled = camera->SetAcquisitionState(on);
    }
    catch (...)
    {}
    if (!controlled)
        return false;

    if (!on)
    {
        bool disabled = false;
        for (unsigned attempt = 0; attempt < 2 && !disabled; ++attempt)
        {
            m_access.ExecuteCommand("AcquisitionStop", 0);
            m_stop = true;
            const PvResult result = m_device->StreamDisable(0);
            disabled = result.IsOK();
            if (!disabled)
            {
                Log(LOG_LEVEL_ERROR, "Camera %u: Can't disable acquisition state (%x)", m_globalId, result.GetCode());
                if (attempt == 0)
                    OS_Sleep(500);
            }
        }
        if (!disabled)
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to disable acquisition state", m_globalId);
        StopReceiveThread();
        if (disabled)
            DrainStream();
        return disabled;
    }

    // Buffers the node returned after the last stop are still queued: take them back before the
    // receiving thread runs, so it never sees them aborted.
    DrainStream();
    ReadFrameRateForTimestamps();
    m_unconvertibleReported = false;
    m_stop = false;
    m_counters.Restart();
    m_lastBlock = 0;
    m_nextSequenceFrame = 0;
    return StartStream();
}

bool eBusCamera::QueueFrame(PvBuffer* buffer)
{
    const PvResult result = m_stream->QueueBuffer(buffer);
    if (result.GetCode() == PvResult::Code::OK || result.GetCode() == PvResult::Code::PENDING)
        return true;
    m_queueFaults.Report("Camera %u: Failed to release HW capture buffer (%x)", m_globalId, result.GetCode());
    return false;
}

bool eBusCamera::StartStream()
{
    // A start that cannot give the stream a single buffer, or whose stream fails every retrieval,
    // would answer success and deliver nothing.
    unsigned queued = 0;
    for (PvBuffer* buffer : m_buffers)
        queued += QueueFrame(buffer) ? 1 : 0;
    m_queueFaults.Flush();
    if (queued == 0)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: No capture buffer could be queued", m_globalId);
        DrainStream();
        return false;
    }
    PvResult result = m_device->StreamEnable(0);
    if (result.IsOK() && !m_access.ExecuteCommand("AcquisitionStart", 0))
    {
        result = PvResult::Code::GENERIC_ERROR;
        m_access.ExecuteCommand("AcquisitionStop", 0);
        m_device->StreamDisable(0);
    }
    if (result.IsFailure())
    {
        DrainStream();
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set acquisition state (%x)", m_globalId, result.GetCode());
        return false;
    }
    // One retrieval without waiting: a stream that works answers a buffer or that none is ready yet.
    m_firstBuffer = nullptr;
    PvResult operation;
    for (unsigned attempt = 0; attempt < RETRIEVE_FAILURES_REPORTED; ++attempt)
    {
        result = m_stream->RetrieveBuffer(&m_firstBuffer, &operation, 0);
        if (result.IsOK() || result.GetCode() == PvResult::Code::TIMEOUT)
            break;
    }
    m_firstOperation = operation.GetCode();
    const bool retrieves = result.IsOK() || result.GetCode() == PvResult::Code::TIMEOUT;
    if (!retrieves || !(m_thread = OS_CreateThread(&eBusCamera::ReceiveThreadProc, this)))
    {
        if (retrieves)
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to create stream thread (%u)", m_globalId, OS_GetLastError());
        else
            Log(LOG_LEVEL_ERROR, "Camera %u: No frame can be retrieved from the stream (%x)", m_globalId,
                result.GetCode());
        m_access.ExecuteCommand("AcquisitionStop", 0);
        m_stop = true;
        m_device->StreamDisable(0);
        m_firstBuffer = nullptr;
        DrainStream();
        return false;
    }
    return true;
}

void eBusCamera::StopReceiveThread()
{
    if (!m_thread)
        return;
    m_stop = true;
    // Ends the receiving thread's wait without limit.
    if (m_stream)
        m_stream->AbortQueuedBuffers();
    OS_WaitForThreadToFinish(m_thread);
    OS_CloseThreadHandle(m_thread);
    m_thread = nullptr;
}

void* eBusCamera::ReceiveThreadProc(void* camera)
{
    static_cast<eBusCamera*>(camera)->ReceiveThread();
    return nullptr;
}

void eBusCamera::ReceiveThread()
{
    if (PvBuffer* first = m_firstBuffer)
        Receive(first, m_firstOperation);
    unsigned failures = 0;
    while (!m_stop)
    {
        PvBuffer* buffer = nullptr;
        PvResult operation;
        const PvResult result = m_stream->RetrieveBuffer(&buffer, &operation, 0xFFFFFFFFu);
        if (m_stop || operation.GetCode() == PvResult::Code::ABORTED)
            break;
        if (result.IsFailure())
        {
            // A stream that fails at once would spin this thread: report once and slow down.
            if (++failures == RETRIEVE_FAILURES_REPORTED)
                Log(LOG_LEVEL_ERROR, "Camera %u: Stream retrieval keeps failing (%x)", m_globalId, result.GetCode());
            if (failures >= RETRIEVE_FAILURES_REPORTED)
                OS_Sleep(RETRIEVE_RETRY_MS);
            continue;
        }
        failures = 0;
        if (buffer)
            Receive(buffer, operation.GetCode());
    }
    m_bufferFaults.Flush();
    m_queueFaults.Flush();
}

void eBusCamera::Receive(PvBuffer* buffer, uint32_t operation)
{
    const uint64_t sequenceFrame = FollowBlock(buffer);
    if (operation != PvResult::Code::OK)
    {
        // An incomplete image: lost; the buffer goes back for the next frame.
        m_counters.CountLost(1);
        QueueFrame(buffer);
        return;
    }
    Deliver(buffer, sequenceFrame);
}

uint64_t eBusCamera::FollowBlock(PvBuffer* buffer)
{
    // Block IDs count the frames the stream dropped while no buffer was queued, which the receiving
    // thread never sees: those are lost, and counting received frames alone would time every later
    // frame early. A frame without a block ID (0), or whose ID does not follow the last one (16-bit
    // IDs wrap), counts one and loses none. Incomplete images take their place here too, so that a
    // gap is never counted again as the frame that the stream did hand back.
    const uint64_t block = buffer->GetBlockID();
    const uint64_t skipped = m_lastBlock != 0 && block > m_lastBlock ? block - m_lastBlock - 1 : 0;
    if (skipped)
        m_counters.CountLost(skipped);
    const uint64_t frame = m_nextSequenceFrame + skipped;
    m_lastBlock = block;
    m_nextSequenceFrame = frame + 1;
    return frame;
}

uint64_t eBusCamera::Timestamp(PvBuffer* buffer, uint64_t sequenceFrame)
{
    if (m_syncMode == SYNC_EXTERNAL_CAMERA)
        return OS_QueryPerformanceCounter();
    if (m_hardwareTimestamps)
        return buffer->GetTimestamp();
    if (m_timestampPeriod == 0)
        return OS_QueryPerformanceCounter();
    return m_timestampPeriod * sequenceFrame;
}

bool eBusCamera::ConvertSamples(uint8_t* data)
{
    if (m_packingMode == PACKING_CONTAINERS)
    {
        switch (m_pixelSize)
        {
        case 12: _Pack16to12(data, m_convertBytes); return true;
        case 10: _Pack16to10(data, m_convertBytes); return true;
        case 14: return false;
        default: return true;
        }
    }
    if (m_interface.interfaceType == CAMERA_INTERFACE_GEV && (m_deviceOptions & DEVICE_OPTION_CONVERT_GEV_PACKED))
    {
        switch (m_pixelSize)
        {
        case 12: _PackGEV12to12(data, m_convertBytes); return true;
        case 10: _PackGEV10to10(data, m_convertBytes); return true;
        case 14: return false;
        default: return true;
        }
    }
    return true;
}

void eBusCamera::Deliver(PvBuffer* buffer, uint64_t sequenceFrame)
{
    const uint64_t index = buffer->GetID();
    if (index >= m_frames.size())
    {
        m_bufferFaults.Report("Camera %u: Invalid buffer reference in data callback (%u)", m_globalId,
                              static_cast<unsigned>(index));
        m_counters.CountLost(1);
        return;
    }
    FRAME_DESC& frame = m_frames[index];
    const uint64_t timestamp = Timestamp(buffer, sequenceFrame);
    if (!ConvertSamples(frame.data))
    {
        // No converter for these samples: the frame is dropped and its buffer filled again.
        if (!m_unconvertibleReported)
            Log(LOG_LEVEL_ERROR, "Camera %u: Frames of %u-bit samples cannot be converted and are not delivered",
                m_globalId, m_pixelSize);
        m_unconvertibleReported = true;
        m_counters.CountLost(1);
        QueueFrame(buffer);
        return;
    }
    frame.timestamp = timestamp;
    frame.frameNumber = m_counters.NextFrameNumber();
    if (m_dataReady)
        m_dataReady(&frame);
    else
        QueueFrame(buffer);
}
