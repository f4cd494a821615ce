#include "Node/Export/ExportCamera.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <unistd.h>
#include <vector>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Storage/Container/MediaContainer_MP4.h"
#include "Node/Storage/StorageFile.h"
#include "Node/Storage/Storage.h"
#include "Node/Streamer/Streamer.h"
#include "PixelFormat.h"
#include "storio/storio.h"

namespace
{
const char* const kContainerNames[EXPORT_CONTAINER_COUNT] = {"raw", "png", "jpg", "tif", "y4m", "mp4", "mkv"};
// Debug option: H.264/H.265 outputs go through the outside encoder even where the stream plugin could
// encode them.
constexpr uint32_t DebugH26xThroughEncoder = 8;

uint32_t Rounded(uint32_t size, float scale)
{
    return static_cast<uint32_t>(std::lround(static_cast<double>(size) * scale));
}

// One PNG file: libpng's structures and the open file.
struct PNG_OUTPUT
{
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
};

void png_error_fn(png_structp png, png_const_charp message)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "PNGLib: %s", message);
    // Back to the setjmp of the caller: nothing may unwind through libpng's C frames.
    png_longjmp(png, 2);
}

void png_warning_fn(png_structp, png_const_charp message)
{
    Log(LOG_LEVEL_ERROR, "PNGLib: %s", message);
}

// The container's timestamp records of a video file whose frames lie in the file in the order the
// encoder delivered them (decoding order: a B-frame follows the frame it is predicted from) and carry
// the timestamps of the pictures they show. Record p is the picture shown p-th; its reorder distance
// leads to the record of the frame stored after it, as the recording's own records do. The container
// takes the chain from record 0, so the first frame in the file must be the first one shown. Null
// when the order cannot be described that way (logged) or no memory is left.
DATA_TS* DisplayOrderRecords(uint32_t device, const std::deque<uint32_t>& sizes, const std::deque<uint64_t>& timestamps)
{
    const size_t count = sizes.size();
    if (count == 0 || timestamps.size() != count)
        return nullptr;
    std::vector<uint32_t> shown(count);  // file index of the picture shown p-th
    std::iota(shown.begin(), shown.end(), 0u);
    // Equal timestamps keep their file order.
    std::stable_sort(shown.begin(), shown.end(),
                     [&](uint32_t a, uint32_t b) { return timestamps[a] < timestamps[b]; });
    std::vector<uint32_t> position(count);  // display position of file index f
    for (uint32_t p = 0; p < count; ++p)
        position[shown[p]] = p;
    if (position[0] != 0)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: MP4 - The first frame in the file is shown as frame %u", device, position[0]);
        return nullptr;
    }
    auto* records = static_cast<DATA_TS*>(std::calloc(count, sizeof(DATA_TS)));
    if (!records)
        return nullptr;
    for (size_t f = 0; f < count; ++f)
    {
        const int64_t next = f + 1 < count ? int64_t(position[f + 1]) : int64_t(count);
        const int64_t distance = next - int64_t(position[f]);
        if (distance < INT8_MIN || distance > INT8_MAX)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: MP4 - Frame %zu is shown %lld frames away from the next one in the file",
                device, f, static_cast<long long>(distance));
            std::free(records);
            return nullptr;
        }
        DATA_TS& record = records[position[f]];
        record.Timestamp = timestamps[f];
        record.SetFrames(1);
        record.SetFrameIndex(position[f]);
        record.ReorderDistance = static_cast<int8_t>(distance);
        record.FrameBytes = sizes[f];
    }
    return records;
}

void FreePng(PNG_OUTPUT* output)
{
    if (output->png)
        png_destroy_write_struct(&output->png, output->info ? &output->info : nullptr);
    if (output->file)
        std::fclose(output->file);
    delete output;
}
}  // namespace

const char* ExportContainerName(uint32_t container)
{
    return container < EXPORT_CONTAINER_COUNT ? kContainerNames[container] : "?";
}

ExportCamera::ExportCamera(ExportJobOwner* owner, uint32_t slot, uint32_t type, uint32_t number)
    : ExportDevice(owner, slot, type, number)
{
}

ExportCamera::~ExportCamera()
{
    ExportCamera::DeInit();
}

uint32_t ExportCamera::NumberWidth(uint64_t frames)
{
    uint32_t digits = 1;
    for (uint64_t limit = 10; frames >= limit && digits < 20; limit *= 10)
        ++digits;
    return digits;
}

float ExportCamera::RatioFactor(int8_t value)
{
    return value >= 0 ? static_cast<float>(value) / 127.0f : -127.0f / static_cast<float>(value);
}

ExportCamera::Path ExportCamera::Decide(const IMAGE_FORMAT& recorded, const EXPORT_PARAMETERS& parameters,
                                        bool h26xRefused)
{
    return ExportRouteOf(recorded, parameters, h26xRefused);
}

void ExportCamera::FillStreamGeometry()
{
    m_StreamParameters = CAMERA_STREAM_PARAMETERS{};
    m_StreamParameters.OutputWidth = OutputWidth();
    m_StreamParameters.OutputHeight = OutputHeight();
    m_StreamParameters.RegionWidth = m_Format.Width;
    m_StreamParameters.RegionHeight = m_Format.Height;
    std::memcpy(&m_StreamParameters.Compression, &m_Parameters.Compression, sizeof(m_StreamParameters.Compression));
    m_StreamParameters.Compression.Option = m_b16Bit ? static_cast<uint8_t>(m_Format.Bits) : 8;
    m_StreamParameters.RedGain = 1.0f;
    m_StreamParameters.BlueGain = 1.0f;
}

uint32_t ExportCamera::OutputWidth() const { return Rounded(m_Format.Width, m_Parameters.Scale); }
uint32_t ExportCamera::OutputHeight() const { return Rounded(m_Format.Height, m_Parameters.Scale); }
uint32_t ExportCamera::OutputBytesPerSample(const FRAME_DESC* frame) const
{
    // 16-bit only when the stream delivers 16-bit samples: a plugin that converts to 8 bits gets its
    // frames written 8-bit rather than refused.
    const uint64_t samples = static_cast<uint64_t>(OutputWidth()) * OutputHeight() * (m_bMonochrome ? 1 : 4);
    return m_b16Bit && m_Format.Bits > 8 && frame->frameSize >= 2 * samples ? 2 : 1;
}

bool ExportCamera::Init(const MEDIA_ID* id, const ClusterTopology* topology, uint64_t first, uint64_t last,
                        const EXPORT_PARAMETERS* parameters, _EXPORT_HW_RES_USAGE* usage)
{
    if (!ExportDevice::Init(id, topology, first, last, parameters, usage))
        return false;
    if (m_pMetadata->size < sizeof(DEVICE_METADATA_HEADER) + sizeof(IMAGE_FORMAT))
        return false;
    std::memcpy(&m_Format, m_pMetadata->data + sizeof(DEVICE_METADATA_HEADER), sizeof(m_Format));
    m_bImageSequence = ExportIsImageSequence(m_Parameters.Container);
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
        m_Format.PixelFormat = m_bMonochrome ? static_cast<uint32_t>(PIXEL_FORMAT_MONO) : 8u;
        m_Format.Bits = m_b16Bit ? 16 : 8;
        m_Format.PixelSize = m_b16Bit ? 64 : 32;
    }
    bool h26xRefused = false;
    bool gpu = false;
    const uint8_t output = m_Parameters.Compression.type;
    if (output == 4 || output == 5)
    {
        FillStreamGeometry();
        h26xRefused = g_Config.IsDebugOption(DebugH26xThroughEncoder) ||
                      !g_Streamer.CheckParameters(0, &m_Format, &m_StreamParameters) ||
                      g_Streamer.GetStreamPerformance(0, &m_Format, &m_StreamParameters, 1, &gpu) == 0.0f;
    }
    switch (Decide(m_Format, m_Parameters, h26xRefused))
    {
    case Path::Refused:
        ReportError(ERROR_CODE__REQUEST_FAILED,
                    "Camera %u: Export from compressed recordings are not supported in this version", m_uiDeviceNumber);
        return false;
    case Path::Encoder:
        m_bUseEncoder = true;
        m_Usage = {g_uiCPUCount / 4, 0};
        break;
    case Path::Direct:
        m_bUseEncoder = false;
        m_Usage = gpu ? _EXPORT_HW_RES_USAGE{0, 1} : _EXPORT_HW_RES_USAGE{g_uiCPUCount, 0};
        break;
    }
    *usage = m_Usage;
    return true;
}

bool ExportCamera::Start()
{
    if (!PreStart())
        return false;
    const float f = std::fabs(m_Parameters.FrameRate);
    m_bKeepTiming = m_Parameters.FrameRate < 0.0f;
    // Outputs of one constant rate show frames on a grid, repeated across gaps (the MP4 file written
    // here places its samples on the same grid itself).
    const bool constantRate =
        ExportIsOfConstantRate(m_bUseEncoder ? ExportRoute::Encoder : ExportRoute::Direct, m_Parameters.Container);
    m_Selection = ExportFrameSelection(ExportSelectionRecording(m_Reader.GetHeader(), m_Format.FrameRate),
                                       EXPORT_SELECTION_REQUEST{m_ullFirstUs, m_ullLastUs, m_Parameters.FrameRate,
                                                                constantRate});
    m_bRepeatFrames = constantRate && m_Selection.Interval() > 0.0;
    if (f != 0.0f && f < m_Format.FrameRate)
    {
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
    if (m_bImageSequence)
        std::snprintf(m_szNumberWidth, sizeof(m_szNumberWidth), "0%u", NumberWidth(m_Selection.RecordingOutputs()));
    if (!g_Storage.CreateExportPath(&m_Id, m_pOwner->ExportRoot(), m_bImageSequence ? "Frames" : nullptr,
                                    m_bImageSequence ? m_szDeviceFileName : nullptr, m_szOutputDirectory))
        return false;
    const size_t length = std::strlen(m_szOutputDirectory);
    if (length > 1 && m_szOutputDirectory[length - 1] == '/')
        m_szOutputDirectory[length - 1] = 0;
    if (m_bUseEncoder ? !StartFFMpegExport(m_ullFirstFrameNumber) : !StartDirectExport())
        return false;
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
    m_Selection.Restart();
    m_Reader.SetFilter(this);
    return m_Reader.RequestRange(m_ullStartTS, m_ullEndTS, 1, false, false, true) > 0;
}

bool ExportCamera::Delivers(uint64_t frameNumber, uint64_t timestamp, bool hasNext, uint64_t next)
{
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
    if (m_bRepeatFrames && m_Slots.Find(frame->frameNumber, &place))
        return m_ullFirstFrameNumber + place.slot;
    return frame->frameNumber;
}

bool ExportCamera::RepeatOutput(FRAME_DESC* frame)
{
    EXPORT_FRAME_SLOT place;
    if (!m_bRepeatFrames || !m_Slots.Take(frame->frameNumber, &place) || place.repeats == 0)
        return true;
    if (m_FFMpeg.Running())
    {
        // The frame's own buffer goes again: nothing is copied.
        for (uint64_t k = 0; k < place.repeats; ++k)
        {
            if (!m_FFMpeg.SendToExportConnection(frame->data, frame->frameSize, m_bStop))
                return false;
            ++m_ullFramesRepeated;
        }
        return true;
    }
    // An image sequence: the frame's file again under the numbers of the empty grid points, copied by
    // the kernel.
    void* copier = strgCreateFastFileCopy();
    if (!copier)
        return false;
    char source[OutputPathSize];
    OutputPath(m_ullFirstFrameNumber + place.slot, source, sizeof(source));
    bool copied = true;
    for (uint64_t k = 1; k <= place.repeats && copied; ++k)
    {
        char copy[OutputPathSize];
        OutputPath(m_ullFirstFrameNumber + place.slot + k, copy, sizeof(copy));
        copied = strgFastFileCopy(copier, source, copy, 0, nullptr, nullptr, nullptr);
        if (copied)
            ++m_ullFramesRepeated;
    }
    const uint32_t error = OS_GetLastError();
    strgCloseFastFileCopy(copier);
    OS_SetLastError(error);
    return copied;
}

bool ExportCamera::SetJpegParameters()
{
    COMPRESSION_SETTINGS& requested = m_Parameters.Compression;
    CAMERA_STREAM_COMPRESSION& block = m_StreamParameters.Compression;
    block.Type = STREAM_OUTPUT_JPEG;
    float quality = 0.0f;
    bool high = true;
    block.QualityClass = 1;
    if (requested.flags & 2)
    {
        uint32_t level = requested.level;
        if (level > 2)
        {
            Log(LOG_LEVEL_ERROR, "Unknown jpeg quality requested. Defaulting to Medium");
            level = 1;
        }
        high = level != 0;
        quality = level == 0 ? 0.6f : level == 1 ? 0.7f : 0.9f;
        if (level == 2)
            block.QualityClass = 4;
        if (requested.flags & 1)
            quality = requested.quality;
    }
    else if (requested.flags & 1)
    {
        quality = requested.quality;
        block.QualityClass = quality > 0.7f ? 4 : 1;
    }
    else
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Invalid compression parameters", m_uiDeviceNumber);
        return false;
    }
    m_StreamParameters.DebayerQuality = high ? 1 : 0;
    block.Flags = 1;
    block.Quality = quality;
    return true;
}

void ExportCamera::ApplyRecordedWhiteBalance()
{
    uint16_t balance = 0;
    std::memcpy(&balance, m_Format.WhiteBalance, sizeof(balance));
    if (balance & 0x8000)
    {
        m_StreamParameters.ColorTemperature = balance & 0x7FFF;
        m_StreamParameters.RedGain = RatioFactor(static_cast<int8_t>(m_Format.WhiteBalance[2]));
        m_StreamParameters.BlueGain = RatioFactor(static_cast<int8_t>(m_Format.WhiteBalance[3]));
    }
}

bool ExportCamera::StartDirectExport()
{
    FillStreamGeometry();
    ApplyRecordedWhiteBalance();
    const uint32_t container = m_Parameters.Container;
    const uint8_t output = m_Parameters.Compression.type;
    if (container == EXPORT_CONTAINER_PNG || container == EXPORT_CONTAINER_TIF)
    {
        m_StreamParameters.DebayerQuality = 1;
        m_StreamParameters.Compression.Type = STREAM_OUTPUT_UNCOMPRESSED;
        // The writers take gray or RGBA, not the plugin's planar YUV pictures.
        m_StreamParameters.ExportOutput = STREAM_EXPORT_IMAGE_FILE;
    }
    else if ((container == EXPORT_CONTAINER_JPG || container == EXPORT_CONTAINER_MP4) && output == STREAM_OUTPUT_JPEG)
    {
        if (!SetJpegParameters())
            return false;
    }
    else if (container == EXPORT_CONTAINER_MP4 && (output == STREAM_OUTPUT_H264 || output == STREAM_OUTPUT_H265))
    {
        m_StreamParameters.CompressionStream = 1;
        m_StreamParameters.PreviewStream = 0;
    }
    else
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: The %s output with compression %u cannot be exported",
                    m_uiDeviceNumber, ExportContainerName(container), output);
        return false;
    }
    const uint32_t depth = m_Usage.GPU + 2 * m_Usage.CPU;
    const uint32_t workers = m_Usage.GPU + m_Usage.CPU;
    if (!InitStream(depth ? depth : 2, depth ? depth : 2, workers ? workers : 1))
        return false;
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
    configuration.InputReleaseContext = this;
    configuration.OutputDelivery = _StreamOutputCallback;
    configuration.OutputDeliveryContext = this;
    configuration.QueueDepth = queueDepth;
    configuration.OutputBuffers = outputBuffers;
    configuration.Workers = workers;
    configuration.Flags = 0;
    if (!m_pStream->Init(&configuration))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Failed to init image processing pipeline", m_uiDeviceNumber);
        return false;
    }
    m_uiReadBufferCount = m_pStream->QueueCapacity() ? m_pStream->QueueCapacity() : configuration.QueueDepth;
    return true;
}

bool ExportCamera::StartFFMpegExport(uint64_t firstFrame)
{
    FFMPEG_COMMAND_INPUT input;
    input.DeviceNumber = m_uiDeviceNumber;
    input.Program = FFMpegExport::EncoderProgram();
    input.PixelFormat = m_Format.PixelFormat;
    input.Width = m_Format.Width;
    input.Height = m_Format.Height;
    input.FrameRate = m_Format.FrameRate;
    input.Container = m_Parameters.Container;
    input.OutputCompression = m_Parameters.Compression.type;
    input.Level = m_Parameters.Compression.level;
    input.Monochrome = m_bMonochrome;
    input.SixteenBit = m_b16Bit;
    input.FrameCount = m_Selection.RecordingOutputs();
    input.Scale = m_Parameters.Scale;
    input.FirstFrameNumber = firstFrame;
    input.OutputDirectory = m_szOutputDirectory;
    input.DeviceFileName = m_szDeviceFileName;
    input.NumberWidth = m_szNumberWidth;
    // The port is bound before the encoder is told it: nothing can take it in between.
    if (!m_FFMpeg.Listen(m_uiDeviceNumber, m_uiSlot, &input.Port))
        return false;
    FFMPEG_COMMAND command;
    std::string error;
    if (!FFMpegExport::BuildCommand(input, &command, &error))
    {
        m_FFMpeg.End();
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s", error.c_str());
        return false;
    }
    m_b16Bit = command.SixteenBit;
    m_ullEncoderFrameBytes = command.FrameBytes;
    if (!m_FFMpeg.Start(command))
        return false;
    // The stream only converts, at the recorded size: the encoder scales.
    FillStreamGeometry();
    m_StreamParameters.OutputWidth = m_Format.Width;
    m_StreamParameters.OutputHeight = m_Format.Height;
    m_StreamParameters.Compression.Type = STREAM_OUTPUT_UNCOMPRESSED;
    m_StreamParameters.DebayerQuality = 1;
    // The encoder was told the recorded format's raw layout, not the plugin's picture.
    m_StreamParameters.ExportOutput = STREAM_EXPORT_ENCODER_FEED;
    ApplyRecordedWhiteBalance();
    // One worker and one writer keep the frames in order on the connection.
    if (!InitStream(2, 2, 1))
        return false;
    m_uiReadBufferCount = 2;
    m_uiWriterCount = 1;
    m_uiWriterReleaseCount = 2;
    return true;
}

bool ExportCamera::TerminateExtTool()
{
    const bool ended = m_FFMpeg.TerminateExtTool(m_bStop.load());
    if (!ended)
        m_pOwner->Abort();
    return ended;
}

void ExportCamera::OutputPath(uint64_t frameNumber, char* path, size_t size) const
{
    const char* extension = ExportContainerName(m_Parameters.Container);
    if (m_bImageSequence || m_Parameters.Container == EXPORT_CONTAINER_JPG)
    {
        char format[64];
        std::snprintf(format, sizeof(format), "%%s/%%%sd.%%s", m_szNumberWidth[0] ? m_szNumberWidth : "01");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::snprintf(path, size, format, m_szOutputDirectory, static_cast<int>(frameNumber), extension);
#pragma GCC diagnostic pop
    }
    else
        std::snprintf(path, size, "%s/%s.%s", m_szOutputDirectory, m_szDeviceFileName, extension);
}

void ExportCamera::DiscardOutputFile(FRAME_DESC* frame)
{
    if (m_FFMpeg.Running())
        return;
    // A cut video file is no video: it goes whole (its handle first).
    if (m_Parameters.Container == EXPORT_CONTAINER_MP4)
        CloseVideoFileUnfinished();
    char path[OutputPathSize];
    OutputPath(frame ? FileNumber(frame) : 0, path, sizeof(path));
    if (unlink(path) != 0 && errno != ENOENT)
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot remove the partial file %s (%s)", m_uiDeviceNumber, path,
            std::strerror(errno));
}

void* ExportCamera::OpenOutputFile(FRAME_DESC* frame)
{
    if (m_FFMpeg.Running())
        return this;
    char path[OutputPathSize];
    OutputPath(FileNumber(frame), path, sizeof(path));
    switch (m_Parameters.Container)
    {
    case EXPORT_CONTAINER_PNG:
        return OpenOutputFile_Png(path, OutputBytesPerSample(frame));
    case EXPORT_CONTAINER_TIF:
        return OpenOutputFile_Tiff(path, OutputBytesPerSample(frame));
    case EXPORT_CONTAINER_JPG:
        return strgOpenFileForWrite(path, 2, false);
    case EXPORT_CONTAINER_MP4:
        return m_hVideoFile ? m_hVideoFile : OpenVideoFile(path);
    default:
        return nullptr;
    }
}

void* ExportCamera::OpenVideoFile(const char* path)
{
    void* file = strgOpenFileForWrite(path, 2, false);
    if (!file)
        return nullptr;
    MEDIA_FORMAT format{};
    std::memcpy(&format, &m_Parameters, sizeof(format));
    format.compression.type = m_StreamParameters.Compression.Type;
    auto container = std::make_unique<MediaContainer_MP4>(m_uiDeviceNumber, format);
    if (!strgSetFilePos(file, container->GetHeaderSize()))
    {
        strgCloseFile(file, false);
        return nullptr;
    }
    m_pContainer = std::move(container);
    m_hVideoFile = file;
    return file;
}

bool ExportCamera::WriteOutputFile(void* handle, FRAME_DESC* frame)
{
    if (m_FFMpeg.Running())
    {
        // The encoder reads fixed-size raw frames: any other size would shift every later frame.
        if (frame->frameSize != m_ullEncoderFrameBytes)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: The stream delivered a frame of %u bytes, the export tool reads %llu",
                        m_uiDeviceNumber, frame->frameSize, static_cast<unsigned long long>(m_ullEncoderFrameBytes));
            return false;
        }
        return m_FFMpeg.SendToExportConnection(frame->data, frame->frameSize, m_bStop);
    }
    switch (m_Parameters.Container)
    {
    case EXPORT_CONTAINER_PNG:
        return WriteOutputFile_Png(handle, frame);
    case EXPORT_CONTAINER_TIF:
        return WriteOutputFile_Tiff(handle, frame);
    case EXPORT_CONTAINER_JPG:
    case EXPORT_CONTAINER_MP4:
    {
        // A write cut short (a full disk) fails with its reason.
        if (!StorageFile::WriteAll(handle, frame->data, frame->frameSize))
            return false;
        m_ullBytesWritten += frame->frameSize;
        if (m_Parameters.Container == EXPORT_CONTAINER_MP4)
        {
            try
            {
                m_FrameSizes.push_back(frame->frameSize);
                m_FrameTimestamps.push_back(frame->timestamp);
            }
            catch (const std::bad_alloc&)
            {
                ReportError(ERROR_CODE__REQUEST_FAILED, "Out of memory in ExportCamera::WriteOutputFile");
                return false;
            }
        }
        return true;
    }
    default:
        return false;
    }
}

bool ExportCamera::CloseOutputFile(void* handle)
{
    if (m_FFMpeg.Running())
        return true;
    switch (m_Parameters.Container)
    {
    case EXPORT_CONTAINER_PNG:
        CloseOutputFile_Png(handle);
        return true;
    case EXPORT_CONTAINER_TIF:
        CloseOutputFile_Tiff(handle);
        return true;
    case EXPORT_CONTAINER_JPG:
        return strgCloseFile(handle, false);
    default:
        return true;
    }
}

void ExportCamera::CloseVideoFileUnfinished()
{
    if (m_hVideoFile)
        strgCloseFile(m_hVideoFile, false);
    m_hVideoFile = nullptr;
}

bool ExportCamera::CloseOutputVideoFile()
{
    if (!m_hVideoFile)
        return true;
    if (!m_pContainer)
    {
        CloseVideoFileUnfinished();
        return true;
    }
    const uint64_t frames = m_FrameSizes.size();
    if (frames > 0xFFFFFFFFull)
    {
        CloseVideoFileUnfinished();
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Too many frames for MP4 container", m_uiDeviceNumber);
        return false;
    }
    MEDIA_CONTAINER_INPUT input{};
    input.Width = OutputWidth();
    input.Height = OutputHeight();
    input.PixelFormat = m_Format.PixelFormat;
    input.BitsPerComponent = m_Format.Bits;
    input.BitsPerPixel = static_cast<int32_t>(m_Format.PixelSize);
    input.CompressionType = m_StreamParameters.Compression.Type;
    input.KeyFramePeriod = m_StreamParameters.Compression.KeyFramePeriod ? m_StreamParameters.Compression.KeyFramePeriod : 1;
    input.CompressionSummary[0] = m_StreamParameters.Compression.QualityClass;
    input.CompressionSummary[1] = m_StreamParameters.Compression.Option;
    input.StreamKind[0] = m_StreamParameters.CompressionStream;
    input.StreamKind[1] = m_StreamParameters.PreviewStream;
    input.CodecInfo = m_StreamParameters.CodecInfo;
    input.FrameRate = m_Format.FrameRate;
    input.PayloadBytes = m_ullBytesWritten.load();
    input.FrameCount = static_cast<uint32_t>(frames);
    input.Duration = m_ullEndTS - m_ullStartTS;
    input.TicksPerSecond = m_bKeepTiming ? static_cast<uint64_t>(static_cast<double>(m_ullTicksPerSecond) / m_fFrameRateDivisor)
                                         : m_ullTicksPerSecond;
    // The records put the frames in display order (the reorder box of B-frame streams); the size list
    // alone would show them in the order the encoder delivered them.
    input.TSRecords = DisplayOrderRecords(m_uiDeviceNumber, m_FrameSizes, m_FrameTimestamps);
    input.FrameSizes = &m_FrameSizes;
    if ((frames && !input.TSRecords) || !m_pContainer->Generate(&input))
    {
        const int error = static_cast<int>(OS_GetLastError());
        DiscardOutputFile(nullptr);
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Error generating media container data (%d)", m_uiDeviceNumber,
                    error);
        return false;
    }
    unsigned done = 0;
    const uint32_t trailerBytes = m_pContainer->GetTrailerBytes();
    bool written = strgWriteFile(m_hVideoFile, m_pContainer->GetTrailer(), trailerBytes, &done) && done == trailerBytes;
    written = written && strgSetFilePos(m_hVideoFile, 0);
    const uint32_t headerBytes = m_pContainer->GetHeaderBytes();
    written = written && strgWriteFile(m_hVideoFile, m_pContainer->GetHeader(), headerBytes, &done) && done == headerBytes;
    const int writeError = written ? 0 : static_cast<int>(OS_GetLastError());
    const bool closed = strgCloseFile(m_hVideoFile, true);
    m_hVideoFile = nullptr;
    if (!written || !closed)
    {
        int error = written ? static_cast<int>(OS_GetLastError()) : writeError;
        if (error == 0)
            error = EIO;
        DiscardOutputFile(nullptr);
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Failed to update media container (%d): %s", m_uiDeviceNumber,
                    error, std::strerror(error));
        return false;
    }
    return true;
}

void ExportCamera::DeInit()
{
    ExportDevice::DeInit();
    // A start that failed after the encoder was started, or a job stopped before its reader ended
    // the encoder: it is ended and reaped here.
    m_FFMpeg.End();
    // A writer that failed never finished the video file: close it (after the writers ended) so its
    // handle is not lost.
    CloseVideoFileUnfinished();
}

void* ExportCamera::OpenOutputFile_Png(const char* path, uint32_t bytesPerSample)
{
    auto* output = new PNG_OUTPUT;
    output->file = std::fopen(path, "wb");
    if (!output->file)
    {
        FreePng(output);
        return nullptr;
    }
    output->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_fn, png_warning_fn);
    if (output->png)
        output->info = png_create_info_struct(output->png);
    if (!output->png || !output->info)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "PNGLib failed to init");
        FreePng(output);
        return nullptr;
    }
    if (setjmp(png_jmpbuf(output->png)))
    {
        FreePng(output);
        return nullptr;
    }
    const int depth = bytesPerSample == 2 ? 16 : 8;
    png_set_IHDR(output->png, output->info, OutputWidth(), OutputHeight(), depth,
                 m_bMonochrome ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_init_io(output->png, output->file);
    png_write_info(output->png, output->info);
    png_set_compression_level(output->png, 3);
    png_set_compression_strategy(output->png, 1);
    png_set_filter(output->png, 0, PNG_FILTER_NONE | PNG_FILTER_SUB | PNG_FILTER_UP);
    if (depth == 16)
        png_set_swap(output->png);
    return output;
}

bool ExportCamera::WriteOutputFile_Png(void* handle, FRAME_DESC* frame)
{
    auto* output = static_cast<PNG_OUTPUT*>(handle);
    const size_t rowBytes = static_cast<size_t>(OutputWidth()) * OutputBytesPerSample(frame) * (m_bMonochrome ? 1 : 4);
    if (static_cast<uint64_t>(rowBytes) * OutputHeight() > frame->frameSize)
        return false;
    if (setjmp(png_jmpbuf(output->png)))
        return false;
    for (uint32_t row = 0; row < OutputHeight(); ++row)
        png_write_row(output->png, frame->data + row * rowBytes);
    png_write_end(output->png, output->info);
    // libpng's own flush does not look at the result: a full disk shows here, not as a short file.
    return std::fflush(output->file) == 0 && !std::ferror(output->file);
}

void ExportCamera::CloseOutputFile_Png(void* handle)
{
    FreePng(static_cast<PNG_OUTPUT*>(handle));
}

void* ExportCamera::OpenOutputFile_Tiff(const char* path, uint32_t bytesPerSample)
{
    TIFF* tif = TIFFOpen(path, "w");
    if (!tif)
        return nullptr;
    const uint16_t samples = m_bMonochrome ? 1 : 4;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, OutputWidth());
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, OutputHeight());
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bytesPerSample == 2 ? 16 : 8);
    if (samples == 4)
    {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, m_bMonochrome ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, OutputHeight());
    return tif;
}

bool ExportCamera::WriteOutputFile_Tiff(void* handle, FRAME_DESC* frame)
{
    const tmsize_t size = static_cast<tmsize_t>(OutputWidth()) * OutputHeight() * OutputBytesPerSample(frame) *
                          (m_bMonochrome ? 1 : 4);
    if (static_cast<uint64_t>(size) > frame->frameSize)
        return false;
    TIFF* tif = static_cast<TIFF*>(handle);
    // The directory is written by the flush: a file that cannot take it fails here, not at the close.
    return TIFFWriteEncodedStrip(tif, 0, frame->data, size) == size && TIFFFlush(tif) == 1;
}

void ExportCamera::CloseOutputFile_Tiff(void* handle)
{
    TIFFClose(static_cast<TIFF*>(handle));
}
