// The device's processing streams: the client's preview stream and the compression stream of a
// compressed recording. Until the stream front-end is available no stream can be created.
#include "Node/Capture/Device.h"

#include "LogLib/Log.h"
#include "Node/ErrorReport.h"

bool Device::StartStream(uint64_t clientStreamID, const PREVIEW_STREAM_PARAMETERS*, uint32_t)
{
    if (!m_started)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Invalid start stream command - camera is not active", TypeName(),
                    m_globalDeviceID);
        return false;
    }
    if (m_previewOn)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Invalid start stream command - already streaming", TypeName(),
                    m_globalDeviceID);
        return false;
    }
    m_clientStreamID = clientStreamID;
    ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Preview streams are not available", TypeName(), m_globalDeviceID);
    return false;
}

bool Device::StopStream()
{
    if (!m_previewOn)
        Log(LOG_LEVEL_ERROR, "%s %u: Ignoring stop stream command - not streaming", TypeName(), m_globalDeviceID);
    OS_EnterGuardedCodeSection(&m_deviceLock);
    m_previewOn = false;
    OS_LeaveGuardedCodeSection(&m_deviceLock);
    SetStatusFlag(NODE_STATUS_DEVICE__STREAMING, false);
    return true;
}

bool Device::FeedCompressionStreamer(FRAME_DESC*)
{
    m_compressionDrops.fetch_add(1);
    return false;
}

bool Device::FeedPreviewStreamer(FRAME_DESC*)
{
    m_previewFrames.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void Device::ReleasePreviewStreamOutputBuffer(FRAME_DESC*) {}

void Device::FinishCompressionStream() {}

void Device::DestroyStreams() {}
