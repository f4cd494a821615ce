/*
 * Turns one camera's recorded range into an image sequence or a video file, through the stream
 * plugin and a container-specific writer. Init reads the recorded format, picks the route and the
 * writer and states the hardware the job needs. Start plans the frame selection, positions the
 * reader, opens the writer and then sets up the stream. While the job runs, Delivers filters the
 * reader's frames and notes their output places in m_Slots, where FileNumber and RepeatOutput look
 * them up by frame number. The remaining output methods pass the work on to the writer.
 */
#include "Node/Export/ExportCamera.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Export/ExportWriterTable.h"
#include "Node/Globals.h"
#include "Node/Storage/Storage.h"
#include "Node/Streamer/Streamer.h"
#include "PixelFormat.h"

namespace
{
// Debug option: H.264/H.265 outputs go through the outside encoder even where the stream plugin could
// encode them.
constexpr uint32_t DebugH26xThroughEncoder = 8;

// Rounds to the nearest pixel, halves upwards: 1080 at 0.5 gives 540, 1081 at 0.5 gives 541.
uint32_t Rounded(uint32_t size, float scale)
{
    return static_cast<uint32_t>(std::lround(static_cast<double>(size) * scale));
}
}  // namespace

ExportCamera::ExportCamera(ExportJobOwner* owner, uint32_t slot, uint32_t type, uint32_t number)
    : ExportDevice(owner, slot, type, number)
{}

ExportCamera::~ExportCamera()
{
    // Ended here because the base destructor runs when this class's members, the writer among
    // them, are already gone.
    ExportCamera::DeInit();
}

uint32_t ExportCamera::NumberWidth(uint64_t frames)
{
    // Decimal digits of the count: 0 and 9 give 1, 999 gives 3, 1000 gives 4. The bound of 20 ends
    // the loop once limit, at 10^19 the largest power of ten a uint64_t holds, has been multiplied
    // past its range.
    uint32_t digits = 1;
    for (uint64_t limit = 10; frames >= limit && digits < 20; limit *= 10)
        ++digits;
    return digits;
}

float ExportCamera::RatioFactor(int8_t value)
{
    // One signed byte covers gains on both sides of 1: 127 gives 1.0, 64 about 0.5, and negative
    // values hold the reciprocal, so -64 gives about 1.98. Zero takes the first branch and is
    // never a divisor.
    return value >= 0 ? static_cast<float>(value) / 127.0f : -127.0f / static_cast<float>(value);
}

ExportCamera::Path ExportCamera::Decide(const IMAGE_FORMAT& recorded, const EXPORT_PARAMETERS& parameters,
                                        bool h26xRefused)
{
    return ExportRouteOf(recorded, parameters, h26xRefused);
}

void ExportCamera::FillStreamGeometry()
{
    // Starts from blank parameters, so a second call drops the white balance;
    // ApplyRecordedWhiteBalance has to follow it.
    m_StreamParameters = CAMERA_STREAM_PARAMETERS{};
    m_StreamParameters.OutputWidth = OutputWidth();
    m_StreamParameters.OutputHeight = OutputHeight();
    m_StreamParameters.RegionWidth = m_Format.Width;
    m_StreamParameters.RegionHeight = m_Format.Height;
    std::memcpy(&m_StreamParameters.Compression, &m_Parameters.Compression, sizeof(m_StreamParameters.Compression));
    // Set after the copy, since it replaces the option byte that came with the request.
    m_StreamParameters.Compression.Option = m_b16Bit ? static_cast<uint8_t>(m_Format.Bits) : 8;
    m_StreamParameters.RedGain = 1.0f;
    m_StreamParameters.BlueGain = 1.0f;
}

uint32_t ExportCamera::OutputWidth() const
{
    return Rounded(m_Format.Width, m_Parameters.Scale);
}
uint32_t ExportCamera::OutputHeight() const
{
    return Rounded(m_Format.Height, m_Parameters.Scale);
}

bool ExportCamera::Init(const MEDIA_ID* id, const ClusterTopology* topology, uint64_t first, uint64_t last,
                        const EXPORT_PARAMETERS* parameters, _EXPORT_HW_RES_USAGE* usage)
{
    if (!ExportDevice::Init(id, topology, first, last, parameters, usage))
        return false;
    // The image format lies directly behind the header; metadata too short for both would be read
    // past its end.
    if (m_pMetadata->size < sizeof(DEVICE_METADATA_HEADER) + sizeof(IMAGE_FORMAT))
        return false;
    std::memcpy(&m_Format, m_pMetadata->data + sizeof(DEVICE_METADATA_HEADER), sizeof(m_Format));
    // A request that names no output compression asks for its container's.
    if (const EXPORT_CONTAINER_DESC* container = ExportContainerOf(m_Parameters.Container);
        container && m_Parameters.Compression.type == 0)
        m_Parameters.Compression.type = container->defaultOutput;
    m_bImageSequence = ExportIsImageSequence(m_Parameters.Container);
    // First only what the request asks for; the branches below withdraw it when the recording
    // itself has no more than 8 bits. Option 12 on an 8-bit recording thus ends as 8-bit output.
    m_b16Bit = m_Parameters.Compression.jpegOption > 8 && m_Parameters.Container != EXPORT_CONTAINER_JPG;
    if (m_Format.Compression == 1)
    {
        m_bMonochrome = m_Format.PixelFormat == PIXEL_FORMAT_MONO;
        m_b16Bit = m_b16Bit && m_Format.Bits > 8;
    }
    else if (m_Format.Compression == 2 || m_Format.Compression == 3)
    {
        m_bMonochrome = m_Format.PixelFormat == PIXEL_FORMAT_MONO;
        m_b16Bit = m_b16Bit && m_Format.BitDepth > 8;
        // Overwrites the recorded pixel fields, so the route decision, the stream and the writer
        // work with these values. With BitDepth 10 and a 16-bit request, Bits becomes 16 and
        // PixelSize 64; without the request they are 8 and 32.
        m_Format.PixelFormat = m_bMonochrome ? static_cast<uint32_t>(PIXEL_FORMAT_MONO) : 8u;
        m_Format.Bits = m_b16Bit ? 16 : 8;
        m_Format.PixelSize = m_b16Bit ? 64 : 32;
    }
    bool h26xRefused = false;
    // Only the performance query below can set this, so outputs other than H.264 and H.265 on the
    // direct route are counted against the CPU.
    bool gpu = false;
    const uint8_t output = m_Parameters.Compression.type;
    if (output == EXPORT_COMPRESSION_H264 || output == EXPORT_COMPRESSION_H265)
    {
        FillStreamGeometry();
        // The order matters: the performance query, which also fills gpu, runs only for parameters
        // the plugin has accepted. A performance of zero counts as a refusal.
        h26xRefused = g_Config.IsDebugOption(DebugH26xThroughEncoder) ||
                      !g_Streamer.CheckParameters(0, &m_Format, &m_StreamParameters) ||
                      g_Streamer.GetStreamPerformance(0, &m_Format, &m_StreamParameters, 1, &gpu) == 0.0f;
    }
    const Path route = Decide(m_Format, m_Parameters, h26xRefused);
    switch (route)
    {
    case Path::Refused:
        ReportError(ERROR_CODE__REQUEST_FAILED,
                    "Camera %u: Export from compressed recordings are not supported in this version", m_uiDeviceNumber);
        return false;
    case Path::Encoder:
        m_bUseEncoder = true;
        // A quarter of the cores, rounded down: 16 give 4, and fewer than 4 give 0. The stream of
        // this route runs one worker whatever the figure.
        m_Usage = {g_uiCPUCount / 4, 0};
        break;
    case Path::Direct:
        m_bUseEncoder = false;
        m_Usage = gpu ? _EXPORT_HW_RES_USAGE{0, 1} : _EXPORT_HW_RES_USAGE{g_uiCPUCount, 0};
        break;
    }
    // May come back null for a combination without a writer; OpenWriter reports that at the start.
    m_pWriter = CreateExportWriter(route, m_Parameters.Container, m_Parameters.Compression.type);
    *usage = m_Usage;
    return true;
}

bool ExportCamera::Start()
{
    if (!PreStart())
        return false;
    const float f = std::fabs(m_Parameters.FrameRate);
    // The sign of the requested rate is a flag: -15 means 15 frames per second with the timing
    // option on.
    m_bKeepTiming = m_Parameters.FrameRate < 0.0f;
    // Outputs of one constant rate show frames on a grid, repeated across gaps (the MP4 file written
    // here places its samples on the same grid itself).
    const bool constantRate =
        ExportIsOfConstantRate(m_bUseEncoder ? ExportRoute::Encoder : ExportRoute::Direct, m_Parameters.Container);
    // Built before m_Format.FrameRate is lowered below, because the selection needs the recorded
    // rate.
    m_Selection =
        ExportFrameSelection(ExportSelectionRecording(m_Reader.GetHeader(), m_Format.FrameRate),
                             EXPORT_SELECTION_REQUEST{m_ullFirstUs, m_ullLastUs, m_Parameters.FrameRate, constantRate});
    m_bRepeatFrames = constantRate && m_Selection.Interval() > 0.0;
    if (f != 0.0f && f < m_Format.FrameRate)
    {
        // Recorded at 60 and requested at 15 gives a divisor of 4. From here on m_Format carries
        // the output rate, which is what the writer and the stream see.
        m_fFrameRateDivisor = m_Format.FrameRate / f;
        m_Format.FrameRate = f;
    }
    // Once for the first frame's number, which the names and the encoder's command need before the
    // stream is set up; again below, once the frame places have room.
    if (!PositionReader())
        return false;
    m_ullFirstFrameNumber = m_Reader.GetNextFrameNumber();
    std::memcpy(m_szDeviceFileName, m_pMetadata->data, sizeof(m_szDeviceFileName) - 1);
    Storage::RemoveUnsafeCharacters(m_szDeviceFileName);
    // Yields a zero-padded width for the file numbers: 1500 outputs give "04".
    if (m_bImageSequence)
        std::snprintf(m_szNumberWidth, sizeof(m_szNumberWidth), "0%u", NumberWidth(m_Selection.RecordingOutputs()));
    if (!g_Storage.CreateExportPath(&m_Id, m_pOwner->ExportRoot(), m_bImageSequence ? "Frames" : nullptr,
                                    m_bImageSequence ? m_szDeviceFileName : nullptr, m_szOutputDirectory))
        return false;
    const size_t length = std::strlen(m_szOutputDirectory);
    // Drops the trailing slash but leaves a bare "/" intact.
    if (length > 1 && m_szOutputDirectory[length - 1] == '/')
        m_szOutputDirectory[length - 1] = 0;
    // The writer comes first: OpenWriter fills m_StreamParameters, which InitStream then hands to
    // the stream.
    if (!OpenWriter() || (m_bUseEncoder ? !StartEncoderExport() : !StartDirectExport()))
        return false;
    // Only now are the buffer and writer counts known that size the frame places: 4 read buffers,
    // 4 releases and 2 writers give 2 * 10 + 8 = 28.
    m_uiReadBufferSize = m_Reader.GetHeader().FrameSize;
    // Room for every frame between the reader and the writers: in a read buffer, in the stream's
    // outputs or with a writer, and the one the reader's filter took ahead of them.
    m_Slots.Reset(2 * (size_t(m_uiReadBufferCount) + m_uiWriterReleaseCount + m_uiWriterCount) + 8);
    if (!PositionReader())
        return false;
    return PostStart();
}

bool ExportCamera::PositionReader()
{
    // The selection starts over with the reader, so both passes of Start give a frame the same
    // place. The filter is set before the request so that it applies from the first frame.
    m_Selection.Restart();
    m_Reader.SetFilter(this);
    return m_Reader.RequestRange(m_ullStartTS, m_ullEndTS, 1, false, false, true) > 0;
}

bool ExportCamera::Delivers(uint64_t frameNumber, uint64_t timestamp, bool hasNext, uint64_t next)
{
    // Zero outputs drop the frame. Otherwise the frame itself is one output and the rest are
    // repeats: 3 outputs are noted as 2 repeats.
    const EXPORT_FRAME_PLACE place = m_Selection.Next(timestamp, hasNext, next);
    if (place.outputs == 0)
        return false;
    if (m_bRepeatFrames)
        m_Slots.Add(frameNumber, place.point, place.outputs - 1);
    return true;
}

uint64_t ExportCamera::FileNumber(const FRAME_DESC* frame) const
{
    EXPORT_FRAME_SLOT place;
    // On a constant-rate grid the number counts grid points: first frame 1000 and slot 12 give
    // 1012. Without a noted place the recorded number is used, so gaps in the recording stay
    // visible in the numbering.
    if (m_bRepeatFrames && m_Slots.Find(frame->frameNumber, &place))
        return m_ullFirstFrameNumber + place.slot;
    return frame->frameNumber;
}

void ExportCamera::ApplyRecordedWhiteBalance()
{
    uint16_t balance = 0;
    std::memcpy(&balance, m_Format.WhiteBalance, sizeof(balance));
    // The top bit marks a recorded balance and the lower 15 bits are the temperature: 0x9388 gives
    // 5000. Without the bit, the gains of 1.0 from FillStreamGeometry stand.
    if (balance & 0x8000)
    {
        m_StreamParameters.ColorTemperature = balance & 0x7FFF;
        m_StreamParameters.RedGain = RatioFactor(static_cast<int8_t>(m_Format.WhiteBalance[2]));
        m_StreamParameters.BlueGain = RatioFactor(static_cast<int8_t>(m_Format.WhiteBalance[3]));
    }
}

bool ExportCamera::InitStream(uint32_t queueDepth, uint32_t outputBuffers, uint32_t workers)
{
    m_pStream = g_Streamer.CreateStream(0);
    if (!m_pStream)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Failed to create streaming object", m_uiDeviceNumber);
        return false;
    }
    MT_STREAM_CONFIGURATION configuration{};
    configuration.DeviceType = 0;
    configuration.DeviceNumber = m_uiDeviceNumber;
    configuration.Format = &m_Format;
    configuration.Parameters = &m_StreamParameters;
    configuration.TimestampFrequency = m_ullTicksPerSecond;
    configuration.InputRelease = _StreamInputBufferRelease;
    // The stream calls back into this job, so the job has to outlive the stream's work.
    configuration.InputReleaseContext = this;
    configuration.OutputDelivery = _StreamOutputCallback;
    configuration.OutputDeliveryContext = this;
    configuration.QueueDepth = queueDepth;
    configuration.OutputBuffers = outputBuffers;
    configuration.Workers = workers;
    configuration.Flags = 0;
    if (!m_pStream->Init(&configuration))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Failed to init image processing pipeline",
                    m_uiDeviceNumber);
        return false;
    }
    // The stream's own queue capacity takes precedence over the depth asked for; the read buffers
    // are counted by it.
    m_uiReadBufferCount = m_pStream->QueueCapacity() ? m_pStream->QueueCapacity() : configuration.QueueDepth;
    return true;
}

bool ExportCamera::OpenWriter()
{
    FillStreamGeometry();
    ApplyRecordedWhiteBalance();
    if (!m_pWriter)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: The %s output with compression %u cannot be exported",
                    m_uiDeviceNumber, ExportContainerName(m_Parameters.Container), m_Parameters.Compression.type);
        return false;
    }
    EXPORT_WRITER_FORMAT format;
    format.DeviceNumber = m_uiDeviceNumber;
    format.Slot = m_uiSlot;
    format.Request = &m_Parameters;
    format.Recorded = &m_Format;
    format.Width = OutputWidth();
    format.Height = OutputHeight();
    format.Monochrome = m_bMonochrome;
    format.SixteenBit = m_b16Bit;
    format.FrameCount = m_Selection.RecordingOutputs();
    format.FirstFrameNumber = m_ullFirstFrameNumber;
    format.Duration = m_ullEndTS - m_ullStartTS;
    // A slower clock stretches the same timestamps: at 1,000,000 ticks per second and a divisor of
    // 4 it becomes 250,000, so 10,000,000 ticks stand for 40 seconds instead of 10.
    format.TicksPerSecond = m_bKeepTiming
                                ? static_cast<uint64_t>(static_cast<double>(m_ullTicksPerSecond) / m_fFrameRateDivisor)
                                : m_ullTicksPerSecond;
    format.Directory = m_szOutputDirectory;
    format.DeviceFileName = m_szDeviceFileName;
    format.NumberWidth = m_szNumberWidth;
    // Passed as a pointer so that the writer can see a stop requested after it was opened.
    format.Stop = &m_bStop;
    return m_pWriter->Open(format, &m_StreamParameters);
}

bool ExportCamera::StartDirectExport()
{
    // A GPU job (0 CPU, 1 GPU) gets depth 1 and one worker; a CPU job on 8 cores gets depth 16 and
    // 8 workers. The fallbacks below cover a usage of zero.
    const uint32_t depth = m_Usage.GPU + 2 * m_Usage.CPU;
    const uint32_t workers = m_Usage.GPU + m_Usage.CPU;
    if (!InitStream(depth ? depth : 2, depth ? depth : 2, workers ? workers : 1))
        return false;
    // Images are separate files, so several writers can work side by side, one per stream worker.
    // A video is one file and gets a single writer.
    if (m_bImageSequence)
    {
        m_uiWriterCount = m_pStream->WorkerCount() ? m_pStream->WorkerCount() : 1;
        m_uiWriterReleaseCount = depth ? depth : 2;
    }
    else
    {
        m_uiWriterCount = 1;
        m_uiWriterReleaseCount = 1;
    }
    Log(LOG_LEVEL_INFO, "Export: Using %u CPU and %u GPU cores", m_Usage.CPU, m_Usage.GPU);
    return true;
}

bool ExportCamera::StartEncoderExport()
{
    // One worker and one writer keep the frames in order on the connection.
    if (!InitStream(2, 2, 1))
        return false;
    // Replaces the count InitStream took from the stream's queue capacity.
    m_uiReadBufferCount = 2;
    m_uiWriterCount = 1;
    m_uiWriterReleaseCount = 2;
    return true;
}

bool ExportCamera::RepeatOutput(FRAME_DESC* frame)
{
    EXPORT_FRAME_SLOT place;
    // Nothing to repeat counts as success; false is left for a writer that failed.
    if (!m_bRepeatFrames || !m_Slots.Take(frame->frameNumber, &place) || place.repeats == 0)
        return true;
    uint64_t repeated = 0;
    const bool done = m_pWriter->RepeatFrame(m_ullFirstFrameNumber + place.slot, place.repeats, *frame, &repeated);
    // Added even when the writer failed, so the repeats it did write are counted.
    m_ullFramesRepeated += repeated;
    return done;
}

bool ExportCamera::DiscardOutputFile(FRAME_DESC* frame)
{
    // Without a frame the number passed is 0; without a writer nothing is discarded and the result
    // is false.
    return m_pWriter && m_pWriter->DiscardFrame(frame ? FileNumber(frame) : 0);
}

void* ExportCamera::OpenOutputFile(FRAME_DESC* frame)
{
    return m_pWriter ? m_pWriter->OpenFrame(FileNumber(frame), *frame) : nullptr;
}

bool ExportCamera::WriteOutputFile(void* handle, FRAME_DESC* frame)
{
    // Needs a handle from OpenOutputFile, which gives one only when there is a writer; hence no
    // null check here or in CloseOutputFile.
    return m_pWriter->WriteFrame(handle, *frame);
}

bool ExportCamera::CloseOutputFile(void* handle)
{
    return m_pWriter->CloseFrame(handle);
}

bool ExportCamera::CloseOutputVideoFile()
{
    // A job that has no writer has nothing to finish and succeeds.
    return m_pWriter ? m_pWriter->Finish() : true;
}

void ExportCamera::DeInit()
{
    ExportDevice::DeInit();
    // After the writer threads ended: an encoder still running is ended and reaped (a start that
    // failed after it started, a job stopped before its reader ended it), a video file a failed
    // writer never finished is closed.
    m_pWriter.reset();
}

bool ExportCamera::TerminateExtTool()
{
    // The writer is told whether the job was stopped or ran to its end. If closing fails, Abort
    // ends the whole export, not just this camera's job.
    const bool ended = m_pWriter ? m_pWriter->Close(m_bStop.load()) : true;
    if (!ended)
        m_pOwner->Abort(m_uiDeviceNumber);
    return ended;
}
