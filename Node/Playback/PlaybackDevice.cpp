#include "Node/Playback/PlaybackDevice.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Notify.h"

namespace
{

constexpr uint32_t DebugPlayback = 4;
constexpr uint32_t ReadBufferAlignment = 32;
constexpr uint32_t InFlightPollMilliseconds = 5;
// A waiting frame checks for a cancel or stop at least this often.
constexpr uint32_t OutputWaitPollMilliseconds = 50;

bool DebugOn()
{
    return g_Config.IsDebugOption(DebugPlayback);
}

std::atomic<PlaybackDevice::PacketSink> g_PacketSink{nullptr};

}  // namespace

void PlaybackDevice::SetPacketSink(PacketSink sink)
{
    g_PacketSink = sink;
}

void PlaybackDevice::RoutePacket(const NETWORK_STREAM_PACKET_DESC* packet)
{
    if (PacketSink sink = g_PacketSink.load())
        sink(packet);
    else
        NotifyStream(packet);
}

void PlaybackDevice::EndPacketWaits(void* owner)
{
    if (!g_PacketSink.load())
        NotifyStreamWaitsEnd(owner);
}

PlaybackDevice::~PlaybackDevice()
{
    for (FRAME_DESC& read : m_read)
    {
        _aligned_free(read.data);
        read.data = nullptr;
    }
    if (OS_HANDLE timer = m_timer.load())
        OS_DeleteTimer(timer);
    if (m_requestEvent)
        OS_DestroyEvent(m_requestEvent);
    if (m_outputReturned)
        OS_DestroyEvent(m_outputReturned);
    if (m_lockInitialised)
        OS_DeleteGuardedCodeSection(&m_queueLock);
}

const char* PlaybackDevice::TypeWord() const
{
    return m_type == CAPTURE_DEVICE_TYPE__CAMERA ? "Camera" : "Sensor";
}

uint32_t PlaybackDevice::GetReadBufferSize()
{
    return m_reader.GetHeader().FrameSize;
}

bool PlaybackDevice::Start(const MEDIA_ID* id, const ClusterTopology* topology, CAPTURE_DEVICE_TYPE type,
                           uint32_t number)
{
    m_type = type;
    m_number = number;
    OS_InitializeGuardedCodeSection(&m_queueLock);
    m_lockInitialised = true;
    m_metadata = std::make_unique<Buffer>(MetadataBytes);
    if (!m_reader.OpenMedia(id, topology, type, number, m_metadata.get(), true) || !m_reader.OpenDataAndTSFiles(true))
        return false;
    m_readBufferSize = GetReadBufferSize();
    for (FRAME_DESC& read : m_read)
    {
        read.data =
            static_cast<uint8_t*>(_aligned_malloc(m_readBufferSize ? m_readBufferSize : 1, ReadBufferAlignment));
        if (!read.data)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Playback: Cannot allocate read buffers (%d)", errno);
            return false;
        }
    }
    m_lastFrameUnpaced = false;
    m_stop = false;
    m_requestEvent = OS_CreateAutoEvent(0);
    m_outputReturned = OS_CreateAutoEvent(0);
    if (!m_requestEvent || !m_outputReturned)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Playback: Failed to create event (%d)", errno);
        return false;
    }
    m_thread = OS_CreateThread(PlaybackThreadProc, this);
    if (!m_thread)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Playback: Failed to create thread (%d)", errno);
        return false;
    }
    return true;
}

void PlaybackDevice::Stop()
{
    if (m_thread)
    {
        m_stop = true;
        WakePacing();
        OS_SetEvent(m_requestEvent);
        OS_SetEvent(m_outputReturned);
        OS_WaitForThreadToFinish(m_thread);
        OS_CloseThreadHandle(m_thread);
        m_thread = nullptr;
        // Whatever it sent still waiting for a client comes back now: the stop's answer (and the
        // node's end) waits for those packets.
        EndPacketWaits(this);
    }
    for (uint32_t slot = 0; slot < 2; ++slot)
        m_reader.WaitTillFrameReady(slot);
    m_reader.CloseMedia();
}

bool PlaybackDevice::WaitForPacketsInFlight()
{
    for (uint32_t waited = 0; m_inFlight.load() != 0 || m_releasing.load() != 0; waited += InFlightPollMilliseconds)
    {
        if (waited >= InFlightWaitMilliseconds)
        {
            Log(LOG_LEVEL_ERROR, "%s %u: %u frame packets were never sent back; the stream is kept", TypeWord(),
                m_number, m_inFlight.load());
            return false;
        }
        OS_Sleep(InFlightPollMilliseconds);
    }
    return true;
}

uint32_t PlaybackDevice::QueuedRequests()
{
    OS_EnterGuardedCodeSection(&m_queueLock);
    const uint32_t count = static_cast<uint32_t>(m_queue.size());
    OS_LeaveGuardedCodeSection(&m_queueLock);
    return count;
}

void PlaybackDevice::EnqueueRequest(const _PLAYBACK_REQUEST* request)
{
    OS_EnterGuardedCodeSection(&m_queueLock);
    m_queue.push_back(*request);
    OS_LeaveGuardedCodeSection(&m_queueLock);
    OS_SetEvent(m_requestEvent);
}

void PlaybackDevice::UpdateSpeed(const _PLAYBACK_REQUEST* request)
{
    OS_EnterGuardedCodeSection(&m_queueLock);
    const uint32_t period = request->flags & 0xFFFF0000u;
    if (m_requestId == request->requestId)
    {
        const uint32_t flags = m_flags.load();
        if ((flags & 0xFFFF0000u) != period || m_step.load() != request->step)
        {
            m_step = request->step;
            m_flags = period | (flags & 0xFFFFu) | PLAYBACK_FLAG_UPDATE;
        }
    }
    else
    {
        for (_PLAYBACK_REQUEST& queued : m_queue)
        {
            if (queued.requestId != request->requestId)
                continue;
            if ((queued.flags & 0xFFFF0000u) != period || queued.step != request->step)
            {
                queued.step = request->step;
                queued.flags = period | (queued.flags & 0xFFFFu) | PLAYBACK_FLAG_UPDATE;
            }
            break;
        }
    }
    OS_LeaveGuardedCodeSection(&m_queueLock);
}

void PlaybackDevice::CancelRequest(uint64_t requestId)
{
    OS_EnterGuardedCodeSection(&m_queueLock);
    const bool current = requestId == m_requestId;
    if (current)
    {
        m_cancel = true;
        WakePacing();
        OS_SetEvent(m_outputReturned);
    }
    else
    {
        std::erase_if(m_queue, [requestId](const _PLAYBACK_REQUEST& queued) { return queued.requestId == requestId; });
        _SendLastFrameMarker(m_type, m_number, requestId, this);
    }
    OS_LeaveGuardedCodeSection(&m_queueLock);
    // Its frames on their way wait for no client any more (the device thread ends the waits again for
    // a frame it sends before it sees the cancel).
    if (current)
        EndPacketWaits(this);
}

void PlaybackDevice::SendPacket(const STREAM_FRAME_HEADER& header, NETWORK_STREAM_PACKET_DESC* packet)
{
    packet->type = 0;
    packet->headerLength = STREAM_HEADER_MAX;
    std::memcpy(packet->header, &header, sizeof(header));
    if (packet->callback)
    {
        // Counted in flight, the device outlives the hook: a frame that reached no client ends the
        // request instead of passing as sent.
        packet->unsent = _CountUnsent;
        m_inFlight.fetch_add(1);
        m_packetsSent.fetch_add(1);
    }
    RoutePacket(packet);
}

void PlaybackDevice::_CountUnsent(void* context)
{
    auto* device = static_cast<PlaybackDevice*>(context);
    std::lock_guard<std::mutex> lock(device->m_unsentLock);
    if (device->m_packetsBack.load() >= device->m_requestFirstPacket)
        device->m_unsent.fetch_add(1);
}

void PlaybackDevice::_ReleasePlaceholder(void* context, FRAME_DESC*)
{
    auto* device = static_cast<PlaybackDevice*>(context);
    device->m_releasing.fetch_add(1);
    device->m_packetsBack.fetch_add(1);
    device->m_inFlight.fetch_sub(1);
    OS_SetEvent(device->m_outputReturned);
    device->m_releasing.fetch_sub(1);
}

void PlaybackDevice::_MarkerUnsent(void*)
{
    Log(LOG_LEVEL_DETAIL, "Playback: an end-of-request packet found no client on the data stream");
}

void PlaybackDevice::_SendLastFrameMarker(uint32_t type, uint32_t number, uint64_t requestId, void* owner)
{
    NETWORK_STREAM_PACKET_DESC packet{};
    packet.type = 0;
    packet.headerLength = STREAM_HEADER_MAX;
    const STREAM_FRAME_HEADER header{type, number, requestId, 0, 0, 0, 0, STREAM_FORMAT__END_OF_REQUEST};
    std::memcpy(packet.header, &header, sizeof(header));
    // The client connects just before it asks: an end sent at once (a camera this node does not hold)
    // waits for it as frames do, so that the client learns the request ended. The hook never touches
    // its context, which may be gone by then.
    packet.context = owner;
    packet.unsent = _MarkerUnsent;
    if (DebugOn())
        Log(LOG_LEVEL_INFO, "%s %u: FR = Empty", type == CAPTURE_DEVICE_TYPE__CAMERA ? "Camera" : "Sensor", number);
    RoutePacket(&packet);
}

void PlaybackDevice::_ReleaseStreamOutput(void* context, FRAME_DESC* output)
{
    static_cast<PlaybackDevice*>(context)->ReleaseStreamOutput(output);
}

void PlaybackDevice::ReleaseStreamOutput(FRAME_DESC* output)
{
    // Counted while under way: the device may be destroyed once m_inFlight is 0, and the event is
    // signalled after that.
    m_releasing.fetch_add(1);
    if (m_displayStream)
        m_displayStream->ReleaseOutput(output);
    m_packetsBack.fetch_add(1);
    m_inFlight.fetch_sub(1);
    OS_SetEvent(m_outputReturned);
    m_releasing.fetch_sub(1);
}

void PlaybackDevice::ArmPacing(uint32_t period)
{
    OS_HANDLE timer = m_timer.load();
    if (!timer)
    {
        timer = OS_CreateTimer();
        m_timer.store(timer);
    }
    if (timer)
        OS_SetTimerPeriod(timer, period);
}

bool PlaybackDevice::WaitForPacing()
{
    // Checked after every arming: a wake that an arming overrode left its flag, which is seen here.
    if (m_cancel || m_stop)
        return false;
    OS_WaitForTimer(m_timer.load());
    return !m_cancel && !m_stop;
}

void PlaybackDevice::WakePacing()
{
    // The next expiry comes at once; the device thread, woken, sees the flag set before this.
    if (OS_HANDLE timer = m_timer.load())
        OS_SetTimerDue(timer, 1);
}

bool PlaybackDevice::WaitForOutputsInFlight(uint32_t most)
{
    const auto started = std::chrono::steady_clock::now();
    while (m_inFlight.load() > most)
    {
        if (m_cancel || m_stop)
            return false;
        if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(InFlightWaitMilliseconds))
            return false;
        OS_WaitForEvent(m_outputReturned, OutputWaitPollMilliseconds);
    }
    return true;
}

int PlaybackDevice::ReadNextFrame()
{
    const uint32_t next = m_current ^ 1;
    FRAME_DESC* frame = &m_read[next];
    frame->paddedFrameSize = m_readBufferSize;
    frame->framesInBuffer = 1;
    const int result = m_reader.ReadNextFrame(frame, next, nullptr, nullptr, nullptr);
    if (result > 0)
        m_current = next;
    return result;
}

FRAME_DESC* PlaybackDevice::GetReadData()
{
    return m_reader.WaitTillFrameReady(m_current) ? &m_read[m_current] : nullptr;
}

void* PlaybackDevice::PlaybackThreadProc(void* device)
{
    static_cast<PlaybackDevice*>(device)->ServeRequests();
    return nullptr;
}

void PlaybackDevice::ServeRequests()
{
    for (;;)
    {
        if (QueuedRequests() == 0)
            OS_WaitForEvent(m_requestEvent, OS_INFINITE);
        if (m_stop)
            return;
        if (!TakeRequest())
            continue;
        Serve();
        _SendLastFrameMarker(m_type, m_number, m_requestId, this);
        // The end of a request given up waits on nobody either.
        if (m_cancel || m_stop)
            EndPacketWaits(this);
    }
}

bool PlaybackDevice::TakeRequest()
{
    OS_EnterGuardedCodeSection(&m_queueLock);
    const bool taken = !m_queue.empty();
    if (taken)
    {
        const _PLAYBACK_REQUEST& request = m_queue.front();
        m_requestId = request.requestId;
        m_parameters = request.parameters;
        m_start = request.start;
        m_end = request.end;
        m_step = request.step;
        m_flags = request.flags;
        m_queue.pop_front();
        m_cancel = false;
    }
    OS_LeaveGuardedCodeSection(&m_queueLock);
    return taken;
}

void PlaybackDevice::LogRequest() const
{
    const uint32_t flags = m_flags.load();
    const double first = static_cast<double>(m_reader.GetFirstTimestamp());
    const double ticks =
        static_cast<double>(m_reader.GetHeader().TicksPerSecond ? m_reader.GetHeader().TicksPerSecond : 1);
    Log(LOG_LEVEL_INFO, "%s %u: PB Req [%.3f, %.3f) %.3f %s %s  %s [%s] p%u", TypeWord(), m_number,
        (static_cast<double>(m_start) - first) * 1000.0 / ticks, (static_cast<double>(m_end) - first) * 1000.0 / ticks,
        static_cast<double>(m_step.load()) * 1000.0 / ticks, (flags & PLAYBACK_FLAG_BACK) ? "|<-" : "",
        (flags & PLAYBACK_FLAG_FORWARD) ? "->|" : "", (flags & PLAYBACK_FLAG_NEAREST) ? "<->" : "",
        (flags & PLAYBACK_FLAG_SINGLE_FRAME) ? "1" : "...", PlaybackPeriod(flags));
}

void PlaybackDevice::ReportRequestEnd(const char* why)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Playback request %llu %s", TypeWord(), m_number,
                static_cast<unsigned long long>(m_requestId), why);
    NotifyStatus();
}

void PlaybackDevice::Serve()
{
    // The client's reply to the request went out long ago: whatever fails here reaches it as a
    // status notification with the reasons.
    const uint32_t flags = m_flags.load();
    // A camera whose files hold no frame that can be played (the playback start said why) has
    // nothing to deliver, and may lack what its stream needs: the request ends with its end packet.
    if (m_reader.GetFrameCount() == 0)
        return;
    if ((flags & PLAYBACK_FLAG_CREATE_STREAM) && !m_displayStream)
    {
        if (!CreateStream(&m_parameters))
        {
            ReportRequestEnd("ends: its playback stream cannot be created");
            return;
        }
    }
    if (!m_displayStream)
    {
        ReportRequestEnd("ends: the camera has no playback stream (none was asked for, or it could not be created)");
        return;
    }
    if (DebugOn())
        LogRequest();
    const int positioned = m_reader.RequestRange(m_start, m_end, m_step.load(), flags & PLAYBACK_FLAG_BACK,
                                                 flags & PLAYBACK_FLAG_FORWARD, flags & PLAYBACK_FLAG_NEAREST);
    if (positioned < 0)
        ReportRequestEnd("ends: its range is invalid");
    if (positioned <= 0)
        return;
    if (const uint32_t period = PlaybackPeriod(flags))
        ArmPacing(period);
    m_current = 1;
    if (ReadNextFrame() > 0)
        FrameLoop();
    // A request that ended early may leave the read of its next frame under way: it must be done
    // before the buffer is read into again.
    for (uint32_t slot = 0; slot < 2; ++slot)
        m_reader.WaitTillFrameReady(slot);
    CleanupRequest();
}

PlaybackDevice::FRAME_OUTCOME PlaybackDevice::ProcessFrame(FRAME_DESC* frame, bool paced, bool single,
                                                           FRAME_DESC** output)
{
    if (m_inFlight.load() >= DisplayOutputs)
    {
        // Every output is still on its way to the client. A paced frame is dropped to keep the period
        // (its turn passes, so the frames after it keep their times); any other frame was asked for
        // and waits.
        if (paced && !single)
        {
            ++m_skipped;
            WaitForPacing();
            return FRAME_OUTCOME__SKIPPED;
        }
        if (!WaitForOutputsInFlight(DisplayOutputs - 1))
            return FRAME_OUTCOME__NO_OUTPUT;
    }
    if (m_displayStream->Process(frame, output))
        return FRAME_OUTCOME__PROCESSED;
    return FRAME_OUTCOME__FAILED;
}

void PlaybackDevice::FrameLoop()
{
    m_skipped = 0;
    {
        // The packets of earlier requests still under way (a cancelled one's) count for none.
        std::lock_guard<std::mutex> lock(m_unsentLock);
        m_requestFirstPacket = m_packetsSent.load();
        m_unsent = 0;
    }
    int more = 0;
    bool readFailed = false;
    bool outputWaitFailed = false;
    uint64_t unprocessed = 0;
    do
    {
        const uint32_t snapshot = m_flags.load();
        const bool unpaced = m_lastFrameUnpaced;
        m_lastFrameUnpaced = (snapshot & (PLAYBACK_FLAG_NEAREST | PLAYBACK_FLAG_SINGLE_FRAME)) != 0;
        if (m_flags.load() & PLAYBACK_FLAG_UPDATE)
        {
            const uint32_t period = PlaybackPeriod(m_flags.load());
            if (period && m_timer.load())
                ArmPacing(period);
            m_reader.UpdateStep(m_step.load());
            m_flags.fetch_and(~uint32_t(PLAYBACK_FLAG_UPDATE));
        }
        FRAME_DESC* frame = GetReadData();
        if (!frame)
        {
            readFailed = !m_cancel && !m_stop;
            break;
        }
        const bool single = (snapshot & PLAYBACK_FLAG_SINGLE_FRAME) != 0;
        // The next frame is read while this one is processed and sent.
        more = single ? 0 : ReadNextFrame();
        const uint32_t period = PlaybackPeriod(snapshot);
        const bool wait = period != 0 && !unpaced && m_timer.load();
        FRAME_DESC* output = nullptr;
        const FRAME_OUTCOME outcome = ProcessFrame(frame, wait, single, &output);
        if (outcome == FRAME_OUTCOME__NO_OUTPUT)
        {
            outputWaitFailed = !m_cancel && !m_stop;
            break;
        }
        if (outcome == FRAME_OUTCOME__FAILED)
        {
            // A frame the stream fails on is skipped; a single-frame request has nothing else to send.
            ++unprocessed;
            if (single)
                break;
            continue;
        }
        if (outcome != FRAME_OUTCOME__PROCESSED)
            continue;
        if (wait && !WaitForPacing())
        {
            // Stopped or cancelled before the frame's time came: it is not sent.
            m_displayStream->ReleaseOutput(output);
            break;
        }
        if (DebugOn())
        {
            const double ticks =
                static_cast<double>(m_reader.GetHeader().TicksPerSecond ? m_reader.GetHeader().TicksPerSecond : 1);
            Log(LOG_LEVEL_INFO, "%s %u: FR = %llu, TS = %.3f   p%u", TypeWord(), m_number,
                static_cast<unsigned long long>(output->frameNumber),
                (static_cast<double>(output->timestamp) - static_cast<double>(m_reader.GetFirstTimestamp())) * 1000.0 /
                    ticks,
                wait ? period : 0);
        }
        SendStream(output);
    } while (more > 0 && !m_cancel && !m_stop && !m_unsent.load());
    if (m_cancel || m_stop)
        EndPacketWaits(this);
    if (more < 0 && !m_cancel && !m_stop)
        readFailed = true;
    // The frames still under way may also find no client: their outcome is known once they are back.
    if (!m_cancel && !m_stop)
        WaitForOutputsInFlight(0);
    // The reader or the decoder has reported why; the client learns it now, not only from the early
    // end packet. Frames a cancel or a stop gave up are the client's own doing, not a fault.
    const bool givenUp = m_cancel || m_stop;
    char why[128] = {};
    if (const uint64_t unsent = givenUp ? 0 : m_unsent.load())
        std::snprintf(why, sizeof(why), "ended early: %llu frames found no client on the data stream",
                      static_cast<unsigned long long>(unsent));
    else if (readFailed)
        std::snprintf(why, sizeof(why), "ended early: a frame could not be read or decoded");
    else if (outputWaitFailed)
        std::snprintf(why, sizeof(why), "ended early: the data stream took no frame for %u ms",
                      InFlightWaitMilliseconds);
    else if (unprocessed)
        std::snprintf(why, sizeof(why), "skipped %llu frames that its stream could not process",
                      static_cast<unsigned long long>(unprocessed));
    if (why[0])
        ReportRequestEnd(why);
    if (m_skipped)
        Log(LOG_LEVEL_ERROR,
            "%s %u: Playback request %llu skipped %llu frames: the data stream did not keep its period of %u ms",
            TypeWord(), m_number, static_cast<unsigned long long>(m_requestId),
            static_cast<unsigned long long>(m_skipped), PlaybackPeriod(m_flags.load()));
}
