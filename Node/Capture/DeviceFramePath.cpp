// The device's frame path: arrival, classification, holders and the return of buffers.
#include "Node/Capture/Device.h"

#include <algorithm>

#include "Node/Globals.h"
#include "Node/Telemetry/Telemetry.h"

namespace
{

constexpr uint32_t TimingBufferInterval = 0;
constexpr uint32_t TimingCaptureProcessing = 4;

}  // namespace

void Device::DeliverCaptureBuffer(FRAME_DESC* frame)
{
    // Timing 0 measures the interval between consecutive arrivals.
    if (m_framesDelivered.load(std::memory_order_relaxed) != 0)
        g_Telemetry.EndTiming(m_deviceType, m_localIndex, TimingBufferInterval, 1);
    g_Telemetry.BeginTiming(m_deviceType, m_localIndex, TimingBufferInterval);

    frame->holderMask.store(FRAME_HOLDER_CAPTURE, std::memory_order_seq_cst);
    m_buffersWithPlugin.fetch_sub(1);

    OS_EnterGuardedCodeSection(&m_deviceLock);
    m_lastArrivalTime = OS_QueryPerformanceCounter();
    if (!m_stopping.load())
    {
        ProcessCaptureBuffer(frame);
        if (IsPostTriggerComplete())
        {
            // A post-trigger target of 0 is met by the trigger itself: the first frame after it finishes
            // the device (no-op when the bit is already clear).
            FinishPostTrigger();
        }
        else
        {
            ClassifyFrame(frame);
            CountPostTriggerFrames(frame);
        }
    }
    OS_LeaveGuardedCodeSection(&m_deviceLock);

    if (frame->ReleaseHolders(FRAME_HOLDER_CAPTURE) == FrameHolderRelease::LastHolder)
        ReturnToPlugin(frame);
}

bool Device::IsPostTriggerComplete() const
{
    return m_shared->triggered.load() && m_shared->triggerReceived.load() && m_postTriggerCount >= m_postTriggerFrames;
}

// Decides the holders of a frame and hands it to them. Runs under the device lock with the capture
// bit held, so no release can return the buffer meanwhile.
void Device::ClassifyFrame(FRAME_DESC* frame)
{
    m_framesDelivered.fetch_add(frame->framesInBuffer, std::memory_order_relaxed);

    bool record = true;
    CaptureProcessor* processor = m_shared->captureProcessor.load();
    const uint32_t mode = m_shared->recordingMode.load();
    if (processor && (mode == RECORDING_MODE__CAPTURE_PROCESSOR || mode == RECORDING_MODE__BOTH) && g_pStatus &&
        g_pStatus->GetState() == RECORDING)
    {
        // The plugin may hand a kept frame back from another thread before ProcessFrame returns: its
        // bit must be set before the call, and is taken back on any other answer.
        frame->AddHolders(FRAME_HOLDER_CAPTURE_PROCESSING);
        g_Telemetry.BeginTiming(m_deviceType, m_localIndex, TimingCaptureProcessing);
        const int result = processor->ProcessFrame(m_deviceType, m_globalDeviceID, frame);
        g_Telemetry.EndTiming(m_deviceType, m_localIndex, TimingCaptureProcessing, 1);
        if (result != CAPTURE_PROCESSOR_RESULT__KEEP)
            frame->holderMask.fetch_and(~uint32_t(FRAME_HOLDER_CAPTURE_PROCESSING));
        if (result == CAPTURE_PROCESSOR_RESULT__SKIP)
            record = false;
    }

    bool toStorage = false, toCompression = false, toPreview = false;
    if (record && m_recordingOn.load())
    {
        if (m_compressionOn.load())
            toCompression = true;
        else
            toStorage = true;
        frame->AddHolders(toCompression ? FRAME_HOLDER_COMPRESSION : FRAME_HOLDER_STORAGE);
    }

    if (m_previewOn.load())
    {
        const uint64_t elapsedMs = (m_lastArrivalTime - m_lastPreviewTime) * 1000 / g_ullRDTCSFreq;
        const uint32_t period = m_previewPeriod > m_previewTolerance ? m_previewPeriod - m_previewTolerance : 0;
        if (elapsedMs >= period)
        {
            m_lastPreviewTime = m_lastArrivalTime;
            toPreview = true;
            frame->AddHolders(FRAME_HOLDER_PREVIEW);
        }
    }

    // A frame the capture-processing plugin leaves out is not the recording's first. Set before the
    // frame is queued: a storage writer that is already awake takes it at once and reads the previous
    // timestamp for its record.
    if (record && m_firstTimestamp == ~uint64_t(0))
    {
        m_firstTimestamp = frame->timestamp;
        m_previousTimestamp = frame->timestamp + 1;
    }

    // A descriptor already in eight lists cannot be queued; its storage bit would then never clear.
    // Its frames are the recording's and never reach the disk: lost.
    if (toStorage && m_storageQueue.PushBack(frame) == TSList<FRAME_DESC>::PUSH_REFUSED)
    {
        frame->holderMask.fetch_and(~uint32_t(FRAME_HOLDER_STORAGE));
        m_storageRefusals.fetch_add(std::max<uint32_t>(frame->framesInBuffer, 1));
        toStorage = false;
    }

    if (toCompression)
    {
        if (!FeedCompressionStreamer(frame))
            frame->holderMask.fetch_and(~uint32_t(FRAME_HOLDER_COMPRESSION));
    }
    else if (toStorage && m_storageEvent)
    {
        OS_SetEvent(m_storageEvent);
    }

    if (toPreview && !FeedPreviewStreamer(frame))
        frame->holderMask.fetch_and(~uint32_t(FRAME_HOLDER_PREVIEW));
}

void Device::CountPostTriggerFrames(const FRAME_DESC* frame)
{
    if (!m_shared->triggered.load() || !m_shared->triggerReceived.load())
        return;
    m_postTriggerCount += frame->framesInBuffer;
    if (m_postTriggerCount >= m_postTriggerFrames)
        FinishPostTrigger();
}

void Device::FinishPostTrigger()
{
    // The pending mask has one bit per camera position.
    if (m_deviceType != CAPTURE_DEVICE_TYPE__CAMERA || m_localIndex >= 64)
        return;
    const uint64_t bit = uint64_t(1) << m_localIndex;
    uint64_t before = m_shared->pendingMask.load();
    while (before & bit)
    {
        if (m_shared->pendingMask.compare_exchange_weak(before, before & ~bit))
        {
            if (before == bit && m_shared->abortEvent)
                OS_SetEvent(m_shared->abortEvent);
            return;
        }
    }
}

void Device::OnTrigger()
{
    OS_EnterGuardedCodeSection(&m_deviceLock);
    if (m_postTriggerFrames == 0)
        FinishPostTrigger();
    OS_LeaveGuardedCodeSection(&m_deviceLock);
}

FrameHolderRelease Device::ReleaseCaptureBuffer(FRAME_DESC* frame, uint32_t bits)
{
    const FrameHolderRelease result = frame->ReleaseHolders(bits);
    if (result == FrameHolderRelease::LastHolder)
        ReturnToPlugin(frame);
    return result;
}

void Device::ReturnToPlugin(FRAME_DESC* frame)
{
    // Counted only once the plugin has it back: whoever waits for all buffers before freeing them
    // must not free one that is still on its way.
    m_captureHardware->ReleaseCaptureBuffer(m_hardwareIndex, frame);
    m_buffersWithPlugin.fetch_add(1);
}
