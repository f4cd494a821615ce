#include "Node/Playback/PlaybackCamera.h"

#include <algorithm>
#include <cstring>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/Streamer/Streamer.h"
#include "PixelFormat.h"

namespace {

constexpr uint32_t DebugPlayback = 4;
constexpr uint32_t CameraTailOffset = 332;
constexpr uint16_t WhiteBalanceValid = 0x8000;

bool IsPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Largest power of two not above value (value >= 1).
uint32_t PowerOfTwoBelow(uint32_t value)
{
    uint32_t power = 1;
    while (power * 2 <= value)
        power *= 2;
    return power;
}

// The inverse of the writer's white-balance byte: 127 is 1.0, positive bytes scale down, negative up.
float WhiteBalanceFactor(int8_t byte)
{
    return byte >= 0 ? static_cast<float>(byte) / 127.0f : -127.0f / static_cast<float>(byte);
}

}  // namespace

PlaybackCamera::~PlaybackCamera()
{
    if (m_displayStream)
    {
        if (WaitForPacketsInFlight())
        {
            m_displayStream->DeInit();
            delete m_displayStream;
        }
        m_displayStream = nullptr;
    }
}

uint32_t PlaybackCamera::GetReadBufferSize()
{
    const DEVICE_METADATA_HEADER& header = m_reader.GetHeader();
    IMAGE_FORMAT format{};
    if (m_metadata && m_metadata->size >= CameraTailOffset + sizeof(IMAGE_FORMAT))
        std::memcpy(&format, m_metadata->data + CameraTailOffset, sizeof(format));
    const uint64_t period = format.KeyFramePeriod ? format.KeyFramePeriod : 1;
    const uint64_t bytes = uint64_t(header.FrameSize) * period;
    return bytes > UINT32_MAX ? 0 : static_cast<uint32_t>(bytes);
}

float PlaybackCamera::StreamerEstimate(IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* parameters)
{
    return g_Streamer.GetStreamPerformance(CAPTURE_DEVICE_TYPE__CAMERA, format, parameters, 1, nullptr);
}

void PlaybackCamera::FixupStreamParameters(const IMAGE_FORMAT& recorded, uint32_t number,
                                           const PREVIEW_STREAM_PARAMETERS* parameters, CAMERA_STREAM_PARAMETERS* out,
                                           PerformanceEstimate estimate)
{
    const uint32_t W = recorded.Width, H = recorded.Height;
    out->RegionWidth = parameters->regionWidth == 0 ? W : std::min(parameters->regionWidth, W);
    out->RegionHeight = parameters->regionHeight == 0 ? H : std::min(parameters->regionHeight, H);
    out->RegionLeft = std::min(parameters->regionLeft, W - out->RegionWidth);
    out->RegionTop = std::min(parameters->regionTop, H - out->RegionHeight);
    std::memcpy(out->ClientBytes, parameters->clientBytes, sizeof(out->ClientBytes));
    out->CompressionStream = 0;
    out->PreviewStream = 1;

    out->DebayerQuality = 1;
    out->ColorTemperature = 0;
    out->RedGain = 1.0f;
    out->BlueGain = 1.0f;
    uint16_t balance = 0;
    std::memcpy(&balance, recorded.WhiteBalance, sizeof(balance));
    if (balance & WhiteBalanceValid)
    {
        out->ColorTemperature = balance & ~WhiteBalanceValid;
        out->RedGain = WhiteBalanceFactor(static_cast<int8_t>(recorded.WhiteBalance[2]));
        out->BlueGain = WhiteBalanceFactor(static_cast<int8_t>(recorded.WhiteBalance[3]));
    }

    uint32_t scale = 1;
    float seconds = 0.0f;
    if (recorded.Compression != STREAM_OUTPUT_JPEG)
    {
        scale = parameters->scale;
        if (!IsPowerOfTwo(scale) || scale > MaxScale)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Unsupported scale requested (%u)", number, scale);
            scale = scale == 0 ? 1 : scale > MaxScale ? MaxScale : PowerOfTwoBelow(scale);
        }
        const double period = recorded.FrameRate > 30.0f ? MinimumDisplayPeriod : 1.0 / recorded.FrameRate;
        out->OutputWidth = out->RegionWidth / scale;
        out->OutputHeight = out->RegionHeight / scale;
        IMAGE_FORMAT format = recorded;
        seconds = estimate ? estimate(&format, out) : 0.0f;
        if (seconds * PerformanceMargin >= period)
        {
            out->DebayerQuality = 0;
            for (;;)
            {
                seconds = estimate(&format, out);
                if (period > seconds * PerformanceMargin)
                    break;
                Log(LOG_LEVEL_ERROR, "Camera %u: Streaming performance is too low (%f s, scale = %u)", number, seconds,
                    scale);
                if (scale > MaxScale - 1)
                    break;
                scale *= 2;
                out->OutputWidth = out->RegionWidth / scale;
                out->OutputHeight = out->RegionHeight / scale;
            }
        }
    }
    out->OutputWidth = out->RegionWidth / scale;
    out->OutputHeight = out->RegionHeight / scale;
    if (g_Config.IsDebugOption(DebugPlayback))
    {
        const uint32_t pixelFormat = recorded.PixelFormat;
        const bool bayer = PixelFormatIsBayer(pixelFormat);
        Log(LOG_LEVEL_INFO, "Camera %u: Requested stream %u x %u x %u  %s %s  Scale = %u, Frame process time = %.1f ms",
            number, W, H, recorded.Bits, pixelFormat == PIXEL_FORMAT_MONO ? "Mono" : bayer ? "Bayer" : "RGB/YUV",
            bayer ? (out->DebayerQuality ? "DeBayer HQ" : "DeBayer LQ") : "", scale, seconds * 1000.0);
    }
}

bool PlaybackCamera::CreateStream(const PREVIEW_STREAM_PARAMETERS* parameters)
{
    if (!m_metadata || m_metadata->size < CameraTailOffset + sizeof(IMAGE_FORMAT))
        return false;
    std::memcpy(&m_format, m_metadata->data + CameraTailOffset, sizeof(m_format));
    MTStream* stream = g_Streamer.CreateStream(m_type);
    if (!stream)
        return false;
    std::memcpy(&m_formatWord, parameters->clientBytes, sizeof(m_formatWord));
    FixupStreamParameters(m_format, m_number, parameters, &m_streamParameters, StreamerEstimate);
    MT_STREAM_CONFIGURATION configuration{m_type, m_number, &m_format, &m_streamParameters,
                                          m_reader.GetHeader().TicksPerSecond, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, 0, 4, 0, MT_STREAM_NEVER_WAIT};
    if (m_format.Compression > STREAM_OUTPUT_JPEG || !stream->Init(&configuration))
    {
        if (m_format.Compression > STREAM_OUTPUT_JPEG)
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to initialize decompression stream", m_number);
        // The placeholder stream passes the recorded bytes through as if they were JPEG: only the
        // frames' numbers and timestamps are used, the client gets the placeholder picture.
        m_format.Compression = STREAM_OUTPUT_JPEG;
        m_format.KeyFramePeriod = 1;
        m_format.Quality = 1;
        m_format.BitDepth = 8;
        m_streamParameters.ClientBytes[0] = STREAM_OUTPUT_JPEG;
        FixupStreamParameters(m_format, m_number, parameters, &m_streamParameters, nullptr);
        m_streamParameters.ClientBytes[0] = STREAM_OUTPUT_JPEG;
        m_placeholder = true;
        configuration.Workers = 0;
        if (!GetNoImage().data || !stream->Init(&configuration))
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to initialize playback stream", m_number);
            delete stream;
            return false;
        }
    }
    m_displayStream = stream;
    m_reader.SetKeyFramePeriod(1);
    return true;
}

bool PlaybackCamera::SetStreamParameters(const PREVIEW_STREAM_PARAMETERS* parameters)
{
    if (m_format.Compression > STREAM_OUTPUT_JPEG)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Compressed stream parameter change is not suppported", m_number);
        return false;
    }
    if (!m_displayStream)
        return false;
    FixupStreamParameters(m_format, m_number, parameters, &m_streamParameters, StreamerEstimate);
    return m_displayStream->SetParameters(&m_streamParameters);
}

void PlaybackCamera::SendStream(FRAME_DESC* output)
{
    NETWORK_STREAM_PACKET_DESC packet{};
    STREAM_FRAME_HEADER header{m_type, m_number, m_requestId, output->frameNumber, output->timestamp, 0, 0, 0};
    if (m_placeholder)
    {
        m_displayStream->ReleaseOutput(output);
        const NO_IMAGE picture = GetNoImage();
        header.width = NoImageWidth;
        header.height = NoImageHeight;
        header.format = (m_formatWord & ~0xFFu) | STREAM_FORMAT__PLACEHOLDER_JPEG;
        m_placeholderFrame.data = const_cast<uint8_t*>(picture.data);
        m_placeholderFrame.frameSize = m_placeholderFrame.paddedFrameSize = picture.size;
        m_placeholderFrame.framesInBuffer = 1;
        packet.dataLength = picture.size;
        packet.frame = &m_placeholderFrame;
        SendPacket(header, &packet);
        return;
    }
    // The stream's own output size: with a region the recorded size over the scale would be wrong.
    header.width = m_streamParameters.OutputWidth;
    header.height = m_streamParameters.OutputHeight;
    header.format = m_formatWord;
    packet.dataLength = output->paddedFrameSize * output->framesInBuffer;
    packet.frame = output;
    packet.callback = _ReleaseStreamOutput;
    packet.context = this;
    SendPacket(header, &packet);
}
