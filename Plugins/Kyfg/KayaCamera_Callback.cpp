// KayaCamera: frame delivery on KYFGLib's stream thread. Nothing here allocates: the buffers and
// their descriptors exist before acquisition starts, and packing works in place over the whole
// hardware buffer (all FA frames at once).
#include <cmath>

#include "Common/bitpack/bitpack.h"
#include "KayaCamera.h"
#include "PluginGlobals.h"

namespace
{

constexpr double NANOSECONDS_PER_SECOND = 1e9;

// Nanoseconds between frames at `fps`; false when the rate gives none (0, below 0, NaN, or a period
// beyond 64 bits).
bool FramePeriod(double fps, uint64_t* period)
{
    if (!(fps > 0.0) || !std::isfinite(fps) || NANOSECONDS_PER_SECOND / fps >= 1.8e19)
        return false;
    *period = static_cast<uint64_t>(NANOSECONDS_PER_SECOND / fps);
    return true;
}

// The host's performance counter in nanoseconds.
uint64_t HostNanoseconds()
{
    const uint64_t frequency = OS_QueryPerformanceFrequency();
    const unsigned __int128 counter = OS_QueryPerformanceCounter();
    return frequency ? static_cast<uint64_t>(counter * 1000000000u / frequency) : 0;
}

}  // namespace

void KY_StreamCallbackFunc(STREAM_BUFFER_HANDLE buffer, void* context)
{
    if (!buffer || !context)
        return;
    auto* camera = static_cast<KayaCamera*>(context);
    try
    {
        camera->FrameReadyCallback(buffer);
    }
    catch (...)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Data callback failed", camera->GlobalID());
    }
}

void KayaCamera::SkipBuffer(unsigned index, ThrottledMessage* cause, const char* format, unsigned value)
{
    cause->Report(format, m_globalId, value);
    m_counters.CountLost(m_pool.FramesPerBuffer());
    QueueHardwareBuffer(index);
}

void KayaCamera::FrameReadyCallback(STREAM_BUFFER_HANDLE buffer)
{
    uint64_t first = 0;
    uint64_t size = sizeof(first);
    FGSTATUS status = KYFG_BufferGetInfo(buffer, KY_STREAM_BUFFER_INFO_USER_PTR, &first, &size, nullptr);
    const unsigned accumulation = m_pool.FramesPerBuffer();
    // A buffer that cannot be told is lost to the stream as well: nothing can queue it again.
    if (status != FGSTATUS_OK)
    {
        m_bufferFaults.Report("Camera %u: Failed to get buffer info in data callback (%x)", m_globalId, status);
        m_counters.CountLost(accumulation);
        return;
    }
    std::vector<FRAME_DESC>& frames = m_pool.Frames();
    if (first >= frames.size() || first % accumulation != 0)
    {
        m_bufferFaults.Report("Camera %u: Invalid buffer reference in data callback (%u)", m_globalId,
                              static_cast<unsigned>(first));
        m_counters.CountLost(accumulation);
        return;
    }
    const unsigned index = static_cast<unsigned>(first / accumulation);
    FRAME_DESC* frame = &frames[first];

    uint64_t period = 0;
    const bool paced = FramePeriod(ParameterValue(SEMANTIC_FRAME_RATE), &period);
    uint64_t timestamp = 0;
    if (m_model == FG_MODEL_VIRTUAL)
        // Without a usable frame rate the host's counter stands in for the nominal times.
        timestamp = paced ? period * m_counters.Frames() : HostNanoseconds();
    else
    {
        size = sizeof(timestamp);
        status = KYFG_BufferGetInfo(buffer, KY_STREAM_BUFFER_INFO_TIMESTAMP, &timestamp, &size, nullptr);
        if (status != FGSTATUS_OK)
            return SkipBuffer(index, &m_timestampFaults, "Camera %u: Failed to get TS info at data callback (%x)",
                              status);
    }

    if (m_packingMode == PACKING_HERE)
    {
        if (m_pixelSize == 12)
            _Pack16to12(frame->data, m_convertBytes);
        else if (m_pixelSize == 10)
            _Pack16to10(frame->data, m_convertBytes);
        else
            return SkipBuffer(index, &m_unpackableFrames,
                              "Camera %u: %u-bit samples in 16-bit containers cannot be packed; frames dropped",
                              m_pixelSize);
    }

    if (!m_dataReady)
    {
        QueueHardwareBuffer(index);
        return;
    }
    m_pool.MarkLent(index);
    for (unsigned j = 0; j < accumulation; ++j)
    {
        frame[j].timestamp = timestamp + j * period;
        frame[j].frameNumber = m_counters.NextFrameNumber();
        m_dataReady(&frame[j]);
    }
}
