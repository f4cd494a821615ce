// GTLCamera: starting and stopping acquisition, and the streaming thread that delivers the frames.
#include <algorithm>
#include <cmath>

#include "Common/bitpack/bitpack.h"
#include "GTLCamera.h"
#include "PluginGlobals.h"
#include "sysport/sysport.h"

namespace
{

// The shortest wait for a buffer with DeviceOptions bit 0x1, and how many frame periods it lasts.
constexpr uint64_t MIN_TIMED_WAIT_MS = 100;
// Two frame periods in milliseconds once divided by the rate: 2000 / 10 fps gives 200 ms, while
// 2000 / 50 fps gives 40 ms and is raised to the 100 ms minimum.
constexpr double TIMED_WAIT_PERIODS_MS = 2000.0;
// Pause before the second try to stop a stream.
constexpr uint32_t STOP_RETRY_PAUSE_MS = 500;

// Holds the section for the lifetime of the object, so early returns release it too. Copying is
// deleted because a copy would leave the section a second time.
class SectionLock
{
public:
    explicit SectionLock(pthread_mutex_t* section) : m_section(section) { OS_EnterGuardedCodeSection(m_section); }
    ~SectionLock() { OS_LeaveGuardedCodeSection(m_section); }
    SectionLock(const SectionLock&) = delete;
    SectionLock& operator=(const SectionLock&) = delete;

private:
    pthread_mutex_t* m_section;
};

// The rate is used as a divisor, so zero, negative, infinite and NaN values are all refused.
bool UsableRate(double rate)
{
    return std::isfinite(rate) && rate > 0;
}

}  // namespace

// Hands the buffers to the producer, by one flush call where that exists, otherwise buffer by
// buffer. In the second case one queued buffer is enough for success.
bool GTLCamera::QueueAllBuffers(GC_ERROR* error)
{
    *error = GC_ERR_SUCCESS;
    if (m_entryPoints->DSFlushQueue)
    {
        // Emptying the queues first keeps frames filled in an earlier run from being delivered in
        // this one. Only the result of the second flush decides.
        m_entryPoints->DSFlushQueue(m_dataStream, ACQ_QUEUE_ALL_DISCARD);
        *error = m_entryPoints->DSFlushQueue(m_dataStream, ACQ_QUEUE_ALL_TO_INPUT);
        if (*error == GC_ERR_SUCCESS)
            return true;
        // Only "not implemented" leads on to the loop below; another error is final.
        if (*error != GC_ERR_NOT_IMPLEMENTED)
            return false;
        *error = GC_ERR_SUCCESS;
    }
    // One by one: a start that could not queue a single buffer would deliver nothing.
    bool queued = false;
    // Requeue stands left of the ||, so it runs for each buffer even after one has succeeded. A
    // handle of -1 marks a frame without a buffer.
    for (FRAME_DESC& frame : m_frames)
        if (frame.pluginHandle1 != -1)
            queued = Requeue(reinterpret_cast<BUFFER_HANDLE>(frame.pluginHandle1), error) || queued;
    return queued;
}

// Starting goes from the receiver to the source: event, thread, buffers, host stream, and the
// camera's own start command last, so that everything is ready for the first frame. Stopping
// begins at the camera and ends with StopSequence.
bool GTLCamera::SetAcquisitionState(bool on)
{
    CameraHW* camera = m_cameraPlugin.Camera();
    if (!camera || !camera->SetAcquisitionState(on))
        return false;

    if (on)
    {
        if (!m_dataStream || m_frames.empty())
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: No capture buffers allocated", m_globalId);
            return false;
        }
        // The rate is read once here; one that is no positive number waits without limit and
        // stamps frames with the counter at reception.
        double rate = 0;
        if (!ReadSemantic(SEMANTIC_FRAME_RATE, &rate) || !UsableRate(rate))
            rate = 0;
        // Without the timed-wait option or a usable rate, the thread sleeps until a buffer arrives
        // or EventKill wakes it. The 1e9 cap below is applied before the cast, since a tiny rate
        // would give a quotient too large for the integer.
        m_waitTimeout = GENTL_INFINITE;
        if ((m_deviceOptions & GTL_OPTION_TIMED_WAIT) && rate > 0)
            m_waitTimeout = std::max<uint64_t>(MIN_TIMED_WAIT_MS,
                                               static_cast<uint64_t>(std::fmin(TIMED_WAIT_PERIODS_MS / rate, 1e9)));
        // Counter ticks per frame: a 10 MHz counter at 25 fps gives 400000. A period under one
        // tick or too large for 64 bits becomes 0, which makes StampFrame read the counter
        // instead.
        const double period = rate > 0 ? static_cast<double>(OS_QueryPerformanceFrequency()) / rate : 0;
        m_framePeriodTicks = period >= 1 && period < 9.0e18 ? static_cast<uint64_t>(period) : 0;

        m_counters.Restart();
        EVENT_HANDLE event = nullptr;
        // The event must exist before the thread does, because the thread returns at once when
        // m_event is null.
        GC_ERROR error = m_entryPoints->GCRegisterEvent(m_dataStream, EVENT_NEW_BUFFER, &event);
        if (error != GC_ERR_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to register stream event (%d)", m_globalId, error);
            return false;
        }
        {
            SectionLock lock(&m_lock);
            m_event = event;
        }
        // Cleared before the thread is created; a flag left over from the last stop would end the
        // thread on its first check.
        m_stop.store(false);
        m_streamThread = OS_CreateThread(_StreamingThreadProc, this);
        if (!m_streamThread)
        {
            // Taken before the cleanup calls, which could overwrite the last error.
            const uint32_t reason = OS_GetLastError();
            {
                SectionLock lock(&m_lock);
                m_entryPoints->GCUnregisterEvent(m_dataStream, EVENT_NEW_BUFFER);
                m_event = nullptr;
            }
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to create stream thread (%u)", m_globalId, reason);
            return false;
        }
        if (!QueueAllBuffers(&error))
        {
            // The thread is already waiting on the event here, so the full wake, unregister and
            // join sequence is needed.
            StopSequence();
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to enqueue HW capture buffers (%d)", m_globalId, error);
            return false;
        }
        error = m_entryPoints->DSStartAcquisition(m_dataStream, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE);
        if (error == GC_ERR_SUCCESS)
        {
            if (m_access->ExecuteCommand("AcquisitionStart", 0))
                return true;
            // The stop command is sent although the start reported failure, since the camera may
            // have acted on it. Then the host stream is killed, with m_stop set first so that the
            // thread takes a failed wait for a normal end.
            m_access->ExecuteCommand("AcquisitionStop", 0);
            m_stop.store(true);
            m_entryPoints->DSStopAcquisition(m_dataStream, ACQ_STOP_FLAGS_KILL);
        }
        // Reached both when the host stream refuses to start and when the camera's start command
        // fails.
        StopSequence();
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set acquisition state (%d)", m_globalId, error);
        return false;
    }

    bool stopped = false;
    // At most two tries, with a pause only between them. StopSequence runs even if both fail, so
    // the thread and the event never outlive this call; the result still tells the failure.
    for (int attempt = 1; attempt <= 2; ++attempt)
    {
        if (m_access)
            m_access->ExecuteCommand("AcquisitionStop", 0);
        // Set before the stream stops, so that an error this causes in the waiting thread is not
        // logged as lost frame delivery.
        m_stop.store(true);
        const GC_ERROR error = m_entryPoints->DSStopAcquisition(m_dataStream, ACQ_STOP_FLAGS_DEFAULT);
        if (error == GC_ERR_SUCCESS)
        {
            stopped = true;
            break;
        }
        Log(LOG_LEVEL_ERROR, "Camera %u: Can't disable acquisition state (%d)", m_globalId, error);
        if (attempt == 2)
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to disable acquisition state", m_globalId);
        else
            OS_Sleep(STOP_RETRY_PAUSE_MS);
    }
    StopSequence();
    return stopped;
}

// Ends the streaming thread and unregisters the event; each part is tested, so a half-finished
// start can be undone as well. It joins the thread and so must not be called from it, and
// m_dataReady must not wait for the thread that calls this.
void GTLCamera::StopSequence()
{
    m_stop.store(true);
    // Only this thread writes m_event, so it reads it without the lock; the streaming thread may be
    // waiting with the lock held until EventKill wakes it.
    if (EVENT_HANDLE event = m_event)
    {
        // The streaming thread holds m_lock while it waits. Without this wake-up the lock below
        // could block for good when the wait has no time limit.
        m_entryPoints->EventKill(event);
        m_entryPoints->EventFlush(event);
        // Getting the lock proves that the thread has left EventGetData, so the event can be
        // unregistered. The thread then finds m_event null and returns.
        SectionLock lock(&m_lock);
        m_entryPoints->GCUnregisterEvent(m_dataStream, EVENT_NEW_BUFFER);
        m_event = nullptr;
    }
    if (m_streamThread)
    {
        // The lock has been released by now; the thread may still need it once more to see that
        // the event is gone.
        OS_WaitForThreadToFinish(m_streamThread);
        OS_CloseThreadHandle(m_streamThread);
        m_streamThread = nullptr;
    }
    // Flushed after the join, when the streaming thread can no longer report into them.
    m_eventFaults.Flush();
    m_referenceFaults.Flush();
    m_timestampFaults.Flush();
    m_queueFaults.Flush();
}

void* GTLCamera::_StreamingThreadProc(void* camera)
{
    static_cast<GTLCamera*>(camera)->StreamingThreadProc();
    return nullptr;
}

// Waits for one event at a time and passes it to DeliverBuffer until a stop, a null event or a
// failed wait. The lock covers the wait but not the delivery, so StopSequence can get in while a
// frame is being processed.
void GTLCamera::StreamingThreadProc()
{
    for (;;)
    {
        if (m_stop.load())
            return;
        // Zeroed on each turn, so fields that a short answer leaves out do not carry over from the
        // previous event.
        EVENT_NEW_BUFFER_DATA event{};
        size_t size = sizeof(event);
        GC_ERROR error = GC_ERR_SUCCESS;
        {
            SectionLock lock(&m_lock);
            if (!m_event)
                return;
            error = m_entryPoints->EventGetData(m_event, &event, &size, m_waitTimeout);
        }
        // A time-out is no error: it only gives the loop a chance to look at m_stop again.
        if (error == GC_ERR_TIMEOUT)
            continue;
        if (error != GC_ERR_SUCCESS)
        {
            // Ending on a stop is normal; ending otherwise stops frame delivery and must be seen.
            if (!m_stop.load())
                Log(LOG_LEVEL_ERROR, "Camera %u: Waiting for new buffers failed (%d): frame delivery stopped",
                    m_globalId, error);
            return;
        }
        // Without a complete handle there is nothing to requeue, so the frame is only counted as
        // lost.
        if (size < sizeof(BUFFER_HANDLE))
        {
            m_eventFaults.Report("Camera %u: No buffer info in data callback", m_globalId);
            m_counters.CountLost(1);
            continue;
        }
        // The stop may have come during the wait; such a buffer is neither delivered nor counted.
        if (m_stop.load())
            return;
        DeliverBuffer(event, size);
    }
}

// Each buffer takes one of two ways: it goes to m_dataReady, or it is counted as lost and requeued
// so that the pool does not shrink.
void GTLCamera::DeliverBuffer(const EVENT_NEW_BUFFER_DATA& event, size_t eventSize)
{
    BUFFER_HANDLE buffer = event.BufferHandle;
    uint64_t index = reinterpret_cast<uintptr_t>(event.pUserPointer);
    // A producer may answer with the handle alone, 8 of 16 bytes on a 64-bit system. The user
    // pointer, which carries the index into m_frames, is then asked for separately.
    if (eventSize < sizeof(EVENT_NEW_BUFFER_DATA))
    {
        size_t answered = 0;
        const GC_ERROR error = BufferInfo(buffer, BUFFER_INFO_USER_PTR, &index, &answered);
        // Fewer than 8 bytes would fill only part of the index, so a short answer counts as a
        // failure.
        if (error != GC_ERR_SUCCESS || answered < sizeof(uint64_t))
        {
            if (error != GC_ERR_SUCCESS)
                m_referenceFaults.Report("Camera %u: No buffer reference in data callback (%d)", m_globalId, error);
            else
                m_referenceFaults.Report("Camera %u: No buffer reference in data callback", m_globalId);
            m_counters.CountLost(1);
            Requeue(buffer);
            return;
        }
    }
    // The reference must name one of the pool's buffers, and the one the event is about.
    if (index >= m_frames.size() || m_frames[index].pluginHandle1 != reinterpret_cast<int64_t>(buffer))
    {
        m_referenceFaults.Report("Camera %u: Invalid buffer reference in data callback (%u)", m_globalId,
                                 static_cast<unsigned>(index));
        m_counters.CountLost(1);
        Requeue(buffer);
        return;
    }
    FRAME_DESC& frame = m_frames[index];
    // The tests run left to right: a frame that cannot be stamped is not converted.
    if (!StampFrame(frame, buffer) || !ConvertFrame(frame, buffer) || !m_dataReady)
    {
        m_counters.CountLost(1);
        Requeue(buffer);
        return;
    }
    // Numbered only after stamping and conversion have succeeded. Once handed on, the buffer is
    // not requeued here.
    frame.frameNumber = m_counters.NextFrameNumber();
    m_dataReady(&frame);
}

// Uses the producer's clock, the host counter at reception, or a computed time. The last is evenly
// spaced: with 400000 ticks per frame and Frames() at 3, the stamp is 1200000.
bool GTLCamera::StampFrame(FRAME_DESC& frame, BUFFER_HANDLE buffer)
{
    if (m_producerTimestamps)
    {
        uint64_t timestamp = 0;
        const GC_ERROR error =
            BufferInfo(buffer, m_nsTimestamps ? BUFFER_INFO_TIMESTAMP_NS : BUFFER_INFO_TIMESTAMP, &timestamp);
        // The frame is dropped rather than stamped from the host counter, whose ticks would not
        // match m_timestampFrequency.
        if (error != GC_ERR_SUCCESS)
        {
            m_timestampFaults.Report("Camera %u: Failed to get TS info at data callback (%d)", m_globalId, error);
            return false;
        }
        frame.timestamp = timestamp;
    }
    else if (SyncModeIsExternal(m_syncMode) || m_framePeriodTicks == 0)
        frame.timestamp = OS_QueryPerformanceCounter();
    else
        frame.timestamp = m_framePeriodTicks * m_counters.Frames();
    return true;
}

// Packs the samples in place where the arriving layout needs it. Depths outside 9 to 15 bits pass
// unchanged; false means that the frame must not be delivered.
bool GTLCamera::ConvertFrame(FRAME_DESC& frame, BUFFER_HANDLE buffer)
{
    if (m_bitsPerSample < 9 || m_bitsPerSample > 15)
        return true;
    const bool gevPacked =
        m_interfaceInfo.interfaceType == CAMERA_INTERFACE_GEV && (m_deviceOptions & GTL_OPTION_CONVERT_GEV_PACKED);
    if (m_packingState == PACKING_PACKED && !gevPacked)
        return true;
    // What the producer says it filled bounds the conversion, and one frame in the form it arrives in
    // bounds that: a buffer sized for an overstated payload is never converted as a whole.
    uint64_t filled = 0;
    const bool answered = BufferInfo(buffer, BUFFER_INFO_SIZE_FILLED, &filled) == GC_ERR_SUCCESS;
    // Decided on the first frame that gets here, then kept. With a packed size of 1500000 bytes
    // the limit is 1687500: a fill of 2000000 means 16-bit containers, one of 1500000 means
    // packed. No answer counts as containers.
    if (m_packingState == PACKING_UNDECIDED)
        m_packingState =
            !answered || filled > uint64_t(m_frameSize) + m_frameSize / 8 ? PACKING_CONTAINERS : PACKING_PACKED;
    const uint64_t frameBytes = m_packingState == PACKING_CONTAINERS ? m_containerFrameSize : m_frameSize;
    // A partly filled buffer is converted only as far as it was filled; without an answer the full
    // frame size is taken.
    const unsigned bytes = static_cast<unsigned>(std::min<uint64_t>(answered ? filled : frameBytes, frameBytes));
    if (m_packingState == PACKING_CONTAINERS)
    {
        if (m_bitsPerSample == 12)
            _Pack16to12(frame.data, bytes);
        else if (m_bitsPerSample == 10)
            _Pack16to10(frame.data, bytes);
        else
        {
            // No packer for this size: delivering the containers would hand out a frame of the wrong
            // layout and size.
            if (!m_unpackableLogged)
                Log(LOG_LEVEL_ERROR, "Camera %u: %u-bit samples in 16-bit containers cannot be packed; frames dropped",
                    m_globalId, m_bitsPerSample);
            // Keeps the message from being repeated for each frame; the frames themselves go on
            // being dropped.
            m_unpackableLogged = true;
            return false;
        }
        return true;
    }
    // Only 10 and 12 bits are rearranged; other depths are delivered as they came.
    if (gevPacked)
    {
        if (m_bitsPerSample == 12)
            _PackGEV12to12(frame.data, bytes);
        else if (m_bitsPerSample == 10)
            _PackGEV10to10(frame.data, bytes);
    }
    return true;
}
