// The device's processing streams: the client's preview stream and the compression stream of a
// compressed recording, both made by the stream front-end (g_Streamer).
#include "Node/Capture/Device.h"

#include <chrono>
#include <cmath>

#include "LogLib/Log.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Streamer/Streamer.h"
#include "Node/Telemetry/Telemetry.h"

namespace
{

constexpr uint64_t kCompressionPerformancePeriodMs = 1000;
constexpr uint32_t kCompressionTiming = 1;

}  // namespace

bool Device::StartStream(uint64_t clientStreamID, const PREVIEW_STREAM_PARAMETERS* parameters, uint32_t value)
{
    if (!m_started)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Invalid start stream command - camera is not active",
                    TypeName(), m_globalDeviceID);
        return false;
    }
    if (m_previewOn)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Invalid start stream command - already streaming", TypeName(),
                    m_globalDeviceID);
        return false;
    }
    m_clientStreamID = clientStreamID;
    m_previewFlag = false;
    DestroyPreviewStream();  // left by a failed start
    std::unique_ptr<MTStream> stream = g_Streamer.CreateStream(m_deviceType);
    if (!stream)
        return false;  // the front-end reported why
    OS_EnterGuardedCodeSection(&m_deviceLock);
    m_previewStream = std::move(stream);
    OS_LeaveGuardedCodeSection(&m_deviceLock);
    if (!InitStream(parameters, value))
    {
        DestroyPreviewStream();
        return false;
    }
    // The frame path tests preview on under the device lock, after the stream exists.
    OS_EnterGuardedCodeSection(&m_deviceLock);
    m_previewOn = true;
    OS_LeaveGuardedCodeSection(&m_deviceLock);
    SetStatusFlag(NODE_STATUS_DEVICE__STREAMING, true);
    return true;
}

bool Device::StopStream()
{
    if (!m_previewOn)
        Log(LOG_LEVEL_ERROR, "%s %u: Ignoring stop stream command - not streaming", TypeName(), m_globalDeviceID);
    // Once preview on is clear under the lock, no frame is being fed to the stream any more.
    OS_EnterGuardedCodeSection(&m_deviceLock);
    m_previewOn = false;
    OS_LeaveGuardedCodeSection(&m_deviceLock);
    DestroyPreviewStream();
    SetStatusFlag(NODE_STATUS_DEVICE__STREAMING, false);
    return true;
}

bool Device::FeedCompressionStreamer(FRAME_DESC* frame)
{
    if (!m_compressionStream)
    {
        m_compressionDrops.fetch_add(1);
        return false;
    }
    const uint64_t now = OS_QueryPerformanceCounter();
    if (now - m_lastCompressionPerformanceQuery > kCompressionPerformancePeriodMs * g_ullRDTCSFreq / 1000)
    {
        m_lastCompressionPerformanceQuery = now;
        const float performance = m_compressionStream->GetCurrentPerformance();
        if (performance != 0.0f && !std::isnan(performance))
            g_Telemetry.SetTiming(m_deviceType, m_localIndex, kCompressionTiming, performance);
    }
    if (m_compressionStream->Process(frame, nullptr))
    {
        m_compressionFed.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    m_compressionDrops.fetch_add(1);
    return false;
}

bool Device::FeedPreviewStreamer(FRAME_DESC* frame)
{
    m_previewFrames.fetch_add(1, std::memory_order_relaxed);
    return m_previewStream && m_previewStream->Process(frame, nullptr);
}

void Device::ReleasePreviewStreamOutputBuffer(FRAME_DESC* frame)
{
    if (m_previewStream)
        m_previewStream->ReleaseOutput(frame);
}

// The end-of-stream descriptor flushes an encoder's last frames.
void Device::FlushCompressionStream()
{
    if (m_compressionOn && m_compressionStream)
        m_compressionStream->Process(&m_endOfStream, nullptr);
}

// Waits (bounded) for the outputs still lent to come back, then destroys the stream. Frames the
// stream took and gave no output for (an encoder's flush that stood still, inputs still queued when
// the wait gave up, a picture the encoder refused) never reach the disk: lost.
void Device::FinishCompressionStream()
{
    if (!m_compressionOn || !m_compressionStream)
        return;
    MTStream::Destroy(m_compressionStream);
    const uint64_t fed = m_compressionFed.load(), outputs = m_compressionOutputs.load();
    if (fed <= outputs)
        return;
    m_compressionDrops.fetch_add(fed - outputs);
    Log(LOG_LEVEL_ERROR, "%s %u: %llu frames the compression stream took gave no output and are lost", TypeName(),
        m_globalDeviceID, static_cast<unsigned long long>(fed - outputs));
}

// Waits (bounded) until every preview packet handed to the data stream has come back; false when
// some are still out.
bool Device::WaitForPreviewPackets()
{
    std::unique_lock<std::mutex> lock(m_previewPacketsLock);
    if (m_previewPacketsBack.wait_for(lock, std::chrono::milliseconds(PreviewPacketWaitMilliseconds),
                                      [this] { return m_previewPacketsOut.load() == 0; }))
        return true;
    Log(LOG_LEVEL_ERROR, "%s %u: %u preview packets still queued on the data stream", TypeName(), m_globalDeviceID,
        m_previewPacketsOut.load());
    return false;
}

// Preview on is clear: nothing under the device lock uses the stream any more, and outputs delivered
// from now on go back to the stream at once instead of onto the data stream. Packets still on the
// data stream hold outputs of the stream: they come back first (the stream's own wait gives up sooner
// than a slow client's send), then the stream is stopped while still reachable; the pointer is
// cleared under the lock that guards it. Should a packet outlast the wait, the stream keeps the
// buffer it reads; it is waited for once more, so that no packet's return touches the device after
// this.
void Device::DestroyPreviewStream()
{
    if (!m_previewStream)
        return;
    WaitForPreviewPackets();
    m_previewStream->DeInit();
    std::unique_ptr<MTStream> stopped;
    OS_EnterGuardedCodeSection(&m_deviceLock);
    stopped = std::move(m_previewStream);
    OS_LeaveGuardedCodeSection(&m_deviceLock);
    WaitForPreviewPackets();
}

void Device::DestroyStreams()
{
    DestroyPreviewStream();
    MTStream::Destroy(m_compressionStream);
}
