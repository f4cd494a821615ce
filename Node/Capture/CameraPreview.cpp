// Camera: the client's preview stream. Scale and region of the request, the quality the stream can
// afford (chosen from the processing estimate at the start, adapted once per second from what the
// stream measures), and the 44-byte packets of its outputs on the data stream.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "LogLib/Log.h"
#include "Node/Capture/Camera.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Notify.h"
#include "Node/Streamer/Streamer.h"
#include "Node/Telemetry/Telemetry.h"
#include "PixelFormat.h"

namespace
{

constexpr uint32_t MaxPreviewScale = 16;
// A frame of at most 640 x 480 pixels is previewed at half size or less while a recording compresses
// on the processors.
constexpr uint64_t SmallFramePixels = 640 * 480;
constexpr uint64_t AdaptationPeriodMs = 1000;
constexpr uint32_t PreviewTiming = 3;

// One side of the region: the requested length, or the whole side for 0 or a length not smaller; at
// least the scale; the start no further than the side leaves spare.
void RegionSide(uint32_t side, uint32_t requestedStart, uint32_t requestedLength, uint32_t scale, uint32_t* start,
                uint32_t* length)
{
    uint32_t chosen = requestedLength == 0 || requestedLength >= side ? side : requestedLength;
    chosen = std::min(std::max(chosen, scale), side);
    *length = chosen;
    *start = std::min(requestedStart, side - chosen);
}

}  // namespace

uint32_t Camera::PreviewScaleFor(uint32_t requested, bool powerOfTwo, bool* changed)
{
    uint32_t scale = std::clamp<uint32_t>(requested, 1, MaxPreviewScale);
    if (powerOfTwo)
    {
        while (scale & (scale - 1))
            scale &= scale - 1;  // clear the lowest bit until one is left
    }
    if (changed)
        *changed = scale != requested;
    return scale;
}

void Camera::ScalePreviewOutput(CAMERA_STREAM_PARAMETERS* parameters, uint32_t scale)
{
    parameters->OutputWidth = std::max<uint32_t>(1, parameters->RegionWidth / scale);
    parameters->OutputHeight = std::max<uint32_t>(1, parameters->RegionHeight / scale);
}

void Camera::PreviewGeometryFor(const IMAGE_FORMAT& format, const PREVIEW_STREAM_PARAMETERS& request, uint32_t scale,
                                CAMERA_STREAM_PARAMETERS* parameters)
{
    RegionSide(format.Width, request.regionLeft, request.regionWidth, scale, &parameters->RegionLeft,
               &parameters->RegionWidth);
    RegionSide(format.Height, request.regionTop, request.regionHeight, scale, &parameters->RegionTop,
               &parameters->RegionHeight);
    ScalePreviewOutput(parameters, scale);
    std::memcpy(parameters->ClientBytes, request.clientBytes, sizeof(parameters->ClientBytes));
    parameters->CompressionStream = 0;
    parameters->PreviewStream = 1;
}

bool Camera::NextPreviewStep(uint32_t pixelFormat, CAMERA_STREAM_PARAMETERS* parameters)
{
    // The scale in use is the region's reduction; the image width would overstate it for a crop.
    const uint32_t scale = parameters->OutputWidth ? parameters->RegionWidth / parameters->OutputWidth : 0;
    uint32_t next = 0;
    if (PixelFormatIsBayer(pixelFormat) && parameters->DebayerQuality == 1)
    {
        parameters->DebayerQuality = 0;
        next = scale == 0 ? 1 : std::min(scale, MaxPreviewScale);
    }
    else if (scale >= MaxPreviewScale)
        return false;
    else
        next = scale == 0 ? 2 : 2 * scale;
    ScalePreviewOutput(parameters, next);
    return true;
}

void Camera::PreviewHeaderFor(CAPTURE_DEVICE_TYPE type, uint32_t globalID, uint64_t clientStreamID,
                              const CAMERA_STREAM_PARAMETERS& parameters, STREAM_FRAME_HEADER* header)
{
    header->deviceType = type;
    header->device = globalID;
    header->streamId = clientStreamID;
    header->frameNumber = 0;
    header->timestamp = 0;
    // The pictures' own size: the region's, reduced (not the image's, which a region crops).
    header->width = parameters.OutputWidth;
    header->height = parameters.OutputHeight;
    std::memcpy(&header->format, parameters.ClientBytes, sizeof(header->format));
}

CAMERA_STREAM_PARAMETERS Camera::GetPreviewParameters()
{
    OS_EnterGuardedCodeSection(&m_deviceLock);
    const CAMERA_STREAM_PARAMETERS parameters = m_previewParameters;
    OS_LeaveGuardedCodeSection(&m_deviceLock);
    return parameters;
}

// Seconds per frame that the estimate gives one preview stream; 0 when there is none.
float Camera::PreviewCost(const IMAGE_FORMAT& format, CAMERA_STREAM_PARAMETERS* parameters)
{
    IMAGE_FORMAT copy = format;
    return g_Streamer.GetStreamPerformance(m_deviceType, &copy, parameters, 1, nullptr);
}

// Called under the device lock (or before the stream is visible to any other thread).
void Camera::PublishPreviewParameters(const CAMERA_STREAM_PARAMETERS& parameters)
{
    m_previewParameters = parameters;
    STREAM_FRAME_HEADER header{};
    PreviewHeaderFor(m_deviceType, m_globalDeviceID, m_clientStreamID, parameters, &header);
    std::lock_guard<std::mutex> guard(m_previewHeaderLock);
    m_previewHeader = header;
}

// The plugin's refusal reaches only the node's log: the client is told when its bytes were the cause.
void Camera::ReportRefusedClientBytes(const uint8_t* clientBytes) const
{
    const char* refusal = nullptr;
    if (!StreamClientOutput(clientBytes, &refusal))
        ReportError(ERROR_CODE__DEVICE_FAILURE, "Camera %u: The client bytes of the stream are refused: %s",
                    m_globalDeviceID, refusal);
}

bool Camera::InitStream(const PREVIEW_STREAM_PARAMETERS* request, uint32_t)
{
    IMAGE_FORMAT format = GetImageFormat();
    bool changed = false;
    uint32_t scale = PreviewScaleFor(request->scale, true, &changed);
    if (changed)
        Log(LOG_LEVEL_ERROR, "Camera %u: Unsupported scale requested (%u)", m_globalDeviceID, request->scale);

    // The digital white balance carries over into the new stream.
    const CAMERA_STREAM_PARAMETERS current = GetPreviewParameters();
    CAMERA_STREAM_PARAMETERS parameters{};
    parameters.ColorTemperature = current.ColorTemperature;
    parameters.RedGain = current.RedGain;
    parameters.BlueGain = current.BlueGain;
    PreviewGeometryFor(format, *request, scale, &parameters);
    parameters.DebayerQuality = 1;

    // A camera whose deferred parameters were never applied has no period yet.
    if (m_previewPeriod == 0)
        PreviewPeriodFor(format.FrameRate, &m_previewPeriod, &m_previewTolerance);
    const float period = static_cast<float>(m_previewPeriod) / 1000.0f;
    const auto tooSlow = [period](float cost) { return cost == 0.0f || cost >= period; };
    float cost = PreviewCost(format, &parameters);
    if (PixelFormatIsBayer(format.PixelFormat) && tooSlow(cost))
    {
        parameters.DebayerQuality = 0;
        cost = PreviewCost(format, &parameters);
    }
    if (CompressionOnProcessors())
    {
        parameters.DebayerQuality = 0;
        if (uint64_t(format.Width) * format.Height <= SmallFramePixels && scale < 2)
        {
            scale = 2;
            ScalePreviewOutput(&parameters, scale);
        }
    }
    while (tooSlow(cost) && scale < MaxPreviewScale)
    {
        scale *= 2;
        ScalePreviewOutput(&parameters, scale);
        cost = PreviewCost(format, &parameters);
    }

    // The stream copies format and parameters: locals do.
    MT_STREAM_CONFIGURATION configuration{m_deviceType,
                                          m_globalDeviceID,
                                          &format,
                                          &parameters,
                                          GetTimeStampResolution(),
                                          &Device::_ReleaseCaptureBuffer_PreviewStream,
                                          this,
                                          &Device::_DeliverPreviewStreamOutput,
                                          this,
                                          nullptr,
                                          nullptr,
                                          1,
                                          4,
                                          1,
                                          MT_STREAM_NEVER_WAIT};
    if (!m_previewStream->Init(&configuration))
    {
        ReportRefusedClientBytes(request->clientBytes);
        return false;
    }
    OS_EnterGuardedCodeSection(&m_deviceLock);
    PublishPreviewParameters(parameters);
    m_lastPreviewTime = 0;
    m_lastPreviewCheck = OS_QueryPerformanceCounter();
    OS_LeaveGuardedCodeSection(&m_deviceLock);
    return true;
}

bool Camera::SetStreamParameters(const PREVIEW_STREAM_PARAMETERS* request)
{
    const IMAGE_FORMAT format = GetImageFormat();
    // A change the stream cannot take as asked is refused whole, before anything changes (a start
    // takes the nearest instead, since it has no stream to keep).
    const uint32_t scale = request->scale;
    if (scale == 0 || scale > MaxPreviewScale || (scale & (scale - 1)) != 0)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED,
                    "Camera %u: Cannot change the stream - scale %u is not 1, 2, 4, 8 or 16", m_globalDeviceID, scale);
        return false;
    }
    const auto fits = [](uint32_t side, uint32_t start, uint32_t length) {
        return uint64_t(start) + (length == 0 || length >= side ? side : length) <= side;
    };
    if (!fits(format.Width, request->regionLeft, request->regionWidth) ||
        !fits(format.Height, request->regionTop, request->regionHeight))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED,
                    "Camera %u: Cannot change the stream - the region %ux%u+%u+%u is outside the %ux%u picture",
                    m_globalDeviceID, request->regionWidth, request->regionHeight, request->regionLeft,
                    request->regionTop, format.Width, format.Height);
        return false;
    }
    OS_EnterGuardedCodeSection(&m_deviceLock);
    bool applied = true;
    if (!m_previewOn.load() || !m_previewStream)
    {
        OS_LeaveGuardedCodeSection(&m_deviceLock);
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Cannot change the stream - it has no stream (stream-start)",
                    m_globalDeviceID);
        return false;
    }
    {
        CAMERA_STREAM_PARAMETERS parameters = m_previewParameters;
        PreviewGeometryFor(format, *request, scale, &parameters);
        parameters.DebayerQuality = 1;
        if (CompressionOnProcessors())
        {
            parameters.DebayerQuality = 0;
            if (uint64_t(format.Width) * format.Height <= SmallFramePixels && scale < 2)
                ScalePreviewOutput(&parameters, 2);
        }
        // A refused change leaves the stream as it was: so do the parameters and the headers.
        applied = m_previewStream->SetParameters(&parameters);
        if (applied)
            PublishPreviewParameters(parameters);
        else
            ReportRefusedClientBytes(request->clientBytes);
    }
    OS_LeaveGuardedCodeSection(&m_deviceLock);
    return applied;
}

// Runs on the capture thread under the device lock (the frame path).
bool Camera::FeedPreviewStreamer(FRAME_DESC* frame)
{
    if (m_previewFlag.load() || !m_previewStream)
        return false;
    const uint64_t now = OS_QueryPerformanceCounter();
    if (now - m_lastPreviewCheck >= AdaptationPeriodMs * g_ullRDTCSFreq / 1000)
    {
        m_lastPreviewCheck = now;
        // Milliseconds per frame; infinite when no frame finished since the last check (a slow
        // camera), which says nothing about the stream's speed.
        const float perFrame = m_previewStream->GetCurrentPerformance();
        if (perFrame != 0.0f && std::isfinite(perFrame))
        {
            g_Telemetry.SetTiming(m_deviceType, m_localIndex, PreviewTiming, perFrame);
            const IMAGE_FORMAT format = GetImageFormat();
            CAMERA_STREAM_PARAMETERS parameters = m_previewParameters;
            if (perFrame > static_cast<float>(m_previewPeriod) && NextPreviewStep(format.PixelFormat, &parameters))
            {
                PreviewCost(format, &parameters);
                if (m_previewStream->SetParameters(&parameters))
                {
                    PublishPreviewParameters(parameters);
                    Log(LOG_LEVEL_INFO, "Camera %u: Preview %u x %u, %s debayering (%.1f ms per frame)",
                        m_globalDeviceID, parameters.OutputWidth, parameters.OutputHeight,
                        parameters.DebayerQuality ? "high-quality" : "low-quality", static_cast<double>(perFrame));
                }
                else
                    m_previewFlag = true;
            }
        }
    }
    return Device::FeedPreviewStreamer(frame);
}

void Camera::DeliverPreviewStreamOutput(FRAME_DESC* output)
{
    // Counted before preview on is read: a stop that cleared it either waits for this packet or finds
    // the output already back, so the stream never stops while the data stream still reads it. An
    // output the plugin failed on goes back unsent: its buffer still holds an earlier picture.
    m_previewPacketsOut.fetch_add(1);
    if (!m_previewOn.load() || MTStream::IsEmptyOutput(*output))
    {
        _ReturnPreviewPacket(this, output);
        return;
    }
    NETWORK_STREAM_PACKET_DESC packet{};
    packet.type = STREAM_PACKET__FRAME;
    packet.headerLength = sizeof(STREAM_FRAME_HEADER);
    const uint64_t bytes = uint64_t(output->paddedFrameSize) * output->framesInBuffer;
    packet.dataLength = static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
    STREAM_FRAME_HEADER header;
    {
        std::lock_guard<std::mutex> guard(m_previewHeaderLock);
        header = m_previewHeader;
    }
    header.frameNumber = output->frameNumber;
    header.timestamp = output->timestamp;
    std::memcpy(packet.header, &header, sizeof(header));
    packet.frame = output;
    packet.callback = &Device::_ReturnPreviewPacket;
    packet.context = this;
    NotifyStream(&packet);
}
