#include "Node/Export/ExportEncoderFeed.h"

#include <string>

#include "Node/ErrorReport.h"

bool ExportEncoderFeed::Open(const EXPORT_WRITER_FORMAT& format, CAMERA_STREAM_PARAMETERS* stream)
{
    m_uiDeviceNumber = format.DeviceNumber;
    m_pStop = format.Stop;
    const IMAGE_FORMAT& recorded = *format.Recorded;
    FFMPEG_COMMAND_INPUT input;
    input.DeviceNumber = format.DeviceNumber;
    input.Program = FFMpegExport::EncoderProgram();
    input.PixelFormat = recorded.PixelFormat;
    input.Width = recorded.Width;
    input.Height = recorded.Height;
    input.FrameRate = recorded.FrameRate;
    input.Container = format.Request->Container;
    input.OutputCompression = format.Request->Compression.type;
    input.Level = format.Request->Compression.level;
    input.Monochrome = format.Monochrome;
    input.SixteenBit = format.SixteenBit;
    input.FrameCount = format.FrameCount;
    input.Scale = format.Request->Scale;
    input.FirstFrameNumber = format.FirstFrameNumber;
    input.OutputDirectory = format.Directory;
    input.DeviceFileName = format.DeviceFileName;
    input.NumberWidth = format.NumberWidth;
    // The port is bound before the encoder is told it: nothing can take it in between.
    if (!m_Encoder.Listen(format.DeviceNumber, format.Slot, &input.Port))
        return false;
    FFMPEG_COMMAND command;
    std::string error;
    if (!FFMpegExport::BuildCommand(input, &command, &error))
    {
        m_Encoder.End();
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s", error.c_str());
        return false;
    }
    m_ullFrameBytes = command.FrameBytes;
    if (!m_Encoder.Start(command, *m_pStop))
        return false;
    // The stream only converts, at the recorded size: the encoder scales. Its samples are 16-bit
    // only where the encoder was told of 16-bit words.
    stream->OutputWidth = recorded.Width;
    stream->OutputHeight = recorded.Height;
    stream->Compression.Type = STREAM_OUTPUT_UNCOMPRESSED;
    stream->Compression.Option = command.SixteenBit ? static_cast<uint8_t>(recorded.Bits) : 8;
    stream->DebayerQuality = 1;
    // The encoder was told the recorded format's raw layout, not the plugin's picture.
    stream->ExportOutput = STREAM_EXPORT_ENCODER_FEED;
    return true;
}

void* ExportEncoderFeed::OpenFrame(uint64_t, const FRAME_DESC&)
{
    return m_Encoder.Running() ? &m_Encoder : nullptr;
}

bool ExportEncoderFeed::WriteFrame(void* output, const FRAME_DESC& frame)
{
    // The encoder reads fixed-size raw frames: any other size would shift every later frame.
    if (frame.frameSize != m_ullFrameBytes)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED,
                    "Camera %u: The stream delivered a frame of %u bytes, the export tool reads %llu", m_uiDeviceNumber,
                    frame.frameSize, static_cast<unsigned long long>(m_ullFrameBytes));
        return false;
    }
    return static_cast<FFMpegExport*>(output)->SendToExportConnection(frame.data, frame.frameSize, *m_pStop);
}

bool ExportEncoderFeed::RepeatFrame(uint64_t, uint64_t repeats, const FRAME_DESC& frame, uint64_t* repeated)
{
    // The frame's own buffer goes again: nothing is copied. A stop ends the feed between two frames.
    for (uint64_t k = 0; k < repeats && !m_pStop->load(); ++k)
    {
        if (!m_Encoder.SendToExportConnection(frame.data, frame.frameSize, *m_pStop))
            return false;
        ++*repeated;
    }
    return true;
}

bool ExportEncoderFeed::Close(bool stopped)
{
    return m_Encoder.TerminateExtTool(stopped);
}
