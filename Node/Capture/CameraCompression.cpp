// The camera's compressed recording: the compression settings turned into stream parameters, the
// load estimate, the compression stream, the data-rate estimate and the MP4 container of the finished
// recording.
#include "Node/Capture/Camera.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Storage/Container/MediaContainer.h"
#include "Node/Storage/Read/StorageRead.h"
#include "Node/Storage/Write/RecordingRepair.h"
#include "Node/Streamer/CompressionParameters.h"
#include "Node/Streamer/MTStream.h"
#include "Node/Streamer/Streamer.h"
#include "PixelFormat.h"

namespace
{

// Carries the recording's compression settings from the shared block to a running encoder and on
// to the finished MP4. InitCompression refuses a zero load, fills m_compressionFormat and
// m_compressionParameters, starts the stream and then keeps m_compressionSummary, which
// GetContainerInput reads later; the container therefore describes the last successful start. The
// rate functions share m_currentDataRate, where 0 means that no rate is known yet.
// GenerateMediaContainer joins the timestamp records with the counts of written frames and bytes.
constexpr uint32_t CompressionOutputBuffers = 32;
// A measured rate replaces the current one when they differ by more than this share of it.
constexpr double MeasuredRateTolerance = 0.05;

// The parameter block of a stream over the whole picture, without white balance.
CAMERA_STREAM_PARAMETERS FullFrameParameters(const IMAGE_FORMAT& format)
{
    // Value-initialised, so that what is not set here holds no stray data; InitCompression alone
    // chooses the stream kind.
    CAMERA_STREAM_PARAMETERS parameters{};
    parameters.OutputWidth = parameters.RegionWidth = format.Width;
    parameters.OutputHeight = parameters.RegionHeight = format.Height;
    parameters.RedGain = 1.0f;
    parameters.BlueGain = 1.0f;
    return parameters;
}

}  // namespace

bool Camera::SetRecordingFormat()
{
    // CalcCurrentDataRate keeps a nonzero rate of a compressed recording, so without this reset
    // the old format's figure would survive.
    m_currentDataRate = 0;
    CalcCurrentDataRate();
    return true;
}

// Fills the compression part of the parameters. Uncompressed counts as a failure, since there is
// nothing to set up a stream with; CalcCurrentDataRate handles that type before calling.
// GetCompressionPerf passes quiet because InitCompression reports a zero load itself.
bool Camera::CalcCompressedStreamParameters(const COMPRESSION_SETTINGS* settings, CAMERA_STREAM_PARAMETERS* parameters,
                                            bool quiet)
{
    switch (SetCompressionParameters(*settings, parameters))
    {
    case CompressionRequest::Uncompressed:
        if (!quiet)
            ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Unsupported compression", m_globalDeviceID);
        return false;
    case CompressionRequest::Invalid:
        if (!quiet)
            ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Invalid compression parameters", m_globalDeviceID);
        return false;
    case CompressionRequest::Set:
    case CompressionRequest::Untouched: break;
    }
    return true;
}

// Load is the cost of one frame times the frame rate: 0.01 at 200 fps gives 2.0. A result of 0
// means "cannot compress", which also covers a frame rate of 0. The gpu flag is written only when
// the streamer was asked, so the caller has to initialise it.
float Camera::GetCompressionPerf(const COMPRESSION_SETTINGS* settings, bool* gpu)
{
    IMAGE_FORMAT format = GetImageFormat();
    if (format.Bits > 8)
        return 0.0f;
    CAMERA_STREAM_PARAMETERS parameters = FullFrameParameters(format);
    if (!CalcCompressedStreamParameters(settings, &parameters, true))
        return 0.0f;
    const uint32_t streams = std::max<uint32_t>(1, g_Config.GetDeviceCount(m_deviceType, 0));
    bool onGpu = false;
    const float perFrame = g_Streamer.GetStreamPerformance(m_deviceType, &format, &parameters, streams, &onGpu);
    if (gpu)
        *gpu = onGpu;
    return perFrame * format.FrameRate;
}

uint32_t Camera::CompressionWorkersFor(float load, uint32_t cpus, uint32_t buffers)
{
    const double wanted = std::ceil(1.5 * static_cast<double>(load));
    uint32_t workers = wanted >= 1.0 ? (wanted < 1e9 ? static_cast<uint32_t>(wanted) : UINT32_MAX) : 1;
    // Each worker holds an output and an input while it works: more workers than outputs or capture
    // buffers would only wait.
    workers =
        std::min({workers, std::max<uint32_t>(1, cpus), CompressionOutputBuffers, std::max<uint32_t>(1, buffers)});
    return std::max<uint32_t>(1, workers);
}

bool Camera::InitCompression()
{
    // One copy serves the load estimate and the stream parameters, so both follow the same
    // settings even if the shared block changes in between.
    const COMPRESSION_SETTINGS settings = m_shared->recordingFormat[m_deviceType].compression;
    bool gpu = false;
    const float load = GetCompressionPerf(&settings, &gpu);
    // Negated rather than written as load <= 0, so that NaN is refused too.
    if (!(load > 0.0f))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Compression is not supported with given parameters",
                    m_globalDeviceID);
        return false;
    }
    // Format and parameters are members because the stream gets pointers to them and
    // GetContainerInput reads the parameters after the recording.
    m_compressionFormat = GetImageFormat();
    m_compressionParameters = FullFrameParameters(m_compressionFormat);
    m_compressionParameters.CompressionStream = 1;
    m_compressionParameters.PreviewStream = 0;
    if (!CalcCompressedStreamParameters(&settings, &m_compressionParameters, false))
        return false;

    MTStream::Destroy(m_compressionStream);  // left by a start that failed later
    m_compressionStream = g_Streamer.CreateStream(m_deviceType);
    // The buffer count limits the workers and sets the queue depth, so the capture buffers have to
    // be allocated before this runs.
    const uint32_t workers = CompressionWorkersFor(load, OS_GetCPUCount(), m_bufferCount);
    // Every capture buffer may wait for the stream: an encoder that falls behind for a moment loses
    // no frame while the camera still has a buffer to fill, and when it has none the camera drops
    // (and counts) the frame. The queue fills only while the encoder is behind; what the encoder
    // itself keeps back is bounded in time by its pacing (Common/CompressionPacing.h).
    const uint32_t queueDepth = std::max(workers, m_bufferCount);
    // Both callbacks get this camera as their context, so it has to outlive the stream. Init
    // receives the structure by address, and Flags and Workers are read from it afterwards.
    MT_STREAM_CONFIGURATION configuration{m_deviceType,
                                          m_globalDeviceID,
                                          &m_compressionFormat,
                                          &m_compressionParameters,
                                          GetTimeStampResolution(),
                                          &Device::_ReleaseCaptureBufferCallback_Compression,
                                          this,
                                          &Device::_DeliverCompressedStorageStreamOutput,
                                          this,
                                          nullptr,
                                          nullptr,
                                          queueDepth,
                                          CompressionOutputBuffers,
                                          workers,
                                          MT_STREAM_NEVER_WAIT};
    if (!m_compressionStream || !m_compressionStream->Init(&configuration))
    {
        ReleaseCompressionStream();
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Failed to initialize compression stream", m_globalDeviceID);
        return false;
    }
    // Read after Init, which had access to the parameter block and may have settled the period.
    const uint8_t keyFramePeriod = m_compressionParameters.Compression.KeyFramePeriod;
    if (keyFramePeriod == 0)
    {
        ReleaseCompressionStream();
        ReportError(ERROR_CODE__REQUEST_FAILED,
                    "Camera %u: Failed to initialize compression stream - invalid GOP returned", m_globalDeviceID);
        return false;
    }
    // Copied after Init so that it holds the final values. GetContainerInput relies on the byte
    // order: type, key frame period, then two summary bytes.
    std::memcpy(m_compressionSummary, &m_compressionParameters.Compression, sizeof(m_compressionSummary));
    // A self-threaded plugin runs its own threads (on processors or a GPU: the node cannot tell).
    m_compressionSelfThreaded = (configuration.Flags & MT_STREAM_SELF_THREADED) != 0;
    m_lastCompressionPerformanceQuery = OS_QueryPerformanceCounter();
    // With a period of 1 each frame is a key frame and decodes alone; from 2 up, frames can depend
    // on earlier ones.
    m_groupOfPicturesOverOne = keyFramePeriod > 1;
    if (m_compressionSelfThreaded)
        Log(LOG_LEVEL_INFO, "Camera %u: Compression will use the plugin's own threads", m_globalDeviceID);
    else
        Log(LOG_LEVEL_INFO, "Camera %u: Compression will use %u streams", m_globalDeviceID, configuration.Workers);
    return true;
}

void Camera::ReleaseCompressionStream()
{
    MTStream::Destroy(m_compressionStream);  // stops it and returns what it still holds
}

uint64_t Camera::GetCurrentDataRate()
{
    CalcCurrentDataRate();
    return m_currentDataRate;
}

// Sources in order of preference: the raw rate for uncompressed recordings, the measured rate once
// a recording has run long enough, the rate already known, and last an estimate from the settings.
void Camera::CalcCurrentDataRate()
{
    const IMAGE_FORMAT format = GetImageFormat();
    const uint64_t raw = RawDataRate(format.FrameRate, GetFrameSize());
    const COMPRESSION_SETTINGS settings = m_shared->recordingFormat[m_deviceType].compression;
    if (settings.type == COMPRESSION_TYPE_UNCOMPRESSED)
    {
        m_currentDataRate = raw;
        return;
    }

    // Elapsed time is in milliseconds: 500,000,000 bytes in 10,000 ms give 50,000,000 bytes per
    // second. The lower limits on frames and time keep a recording's first moments from setting
    // the rate, and keep the divisor away from 0.
    const float elapsed = m_shared->elapsed.load();
    if (g_pStatus && g_pStatus->GetState() == RECORDING && g_pStatus->GetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE) &&
        m_framesWritten.load() > 10 && elapsed > 5000.0f)
    {
        const uint64_t measured =
            static_cast<uint64_t>(static_cast<double>(m_bytesWritten.load()) / static_cast<double>(elapsed) * 1000.0);
        const double difference = std::fabs(static_cast<double>(measured) - static_cast<double>(m_currentDataRate));
        // Small swings are ignored: with 50 MB/s current, a measured 52 changes nothing, while 53
        // replaces it.
        if (m_currentDataRate == 0 || difference > MeasuredRateTolerance * static_cast<double>(m_currentDataRate))
            m_currentDataRate = measured;
        return;
    }
    if (m_currentDataRate != 0)
        return;

    CAMERA_STREAM_PARAMETERS parameters = FullFrameParameters(format);
    // Storing the raw rate also stops the error from being reported on each query: the next call
    // finds a nonzero rate and returns early.
    if (!CalcCompressedStreamParameters(&settings, &parameters, false))
    {
        m_currentDataRate = raw;
        return;
    }
    // A type without an estimate counts as raw: a rate of 0 would promise endless recording time.
    const uint64_t estimate = EstimatedDataRate(parameters.Compression, format.PixelFormat, raw);
    m_currentDataRate = estimate ? estimate : raw;
}

// Result in bytes per second; 0 means that there is no estimate, and the caller then uses the raw
// rate.
uint64_t Camera::EstimatedDataRate(const CAMERA_STREAM_COMPRESSION& compression, uint32_t pixelFormat, uint64_t raw)
{
    const uint8_t qualityClass = compression.QualityClass;
    const double classFactor = qualityClass == 2 ? 0.75 : (qualityClass == CompressionQualityClassFull ? 1.0 : 0.66);
    switch (compression.Type)
    {
    case COMPRESSION_TYPE_JPEG:
    {
        const double quality = compression.Quality;
        // At a quality of 1.0 the root below would be 0 and the division meaningless; NaN is
        // caught as well.
        if (!(quality < 1.0))
            return 0;
        // The divisor shrinks as quality rises: 0.6 gives 2 and 0.9 gives 1. At 100 MB/s raw and
        // factor 1.0 that makes 16 and 32 MB/s.
        const double d = std::sqrt(10.0 - 10.0 * quality);
        const double g = pixelFormat == PIXEL_FORMAT_MONO ? 0.33 : classFactor;
        return static_cast<uint64_t>(std::llround(static_cast<double>(raw) * 0.32 * g / d));
    }
    case COMPRESSION_TYPE_H264:
    case COMPRESSION_TYPE_H265:
    {
        // A configured bit rate wins over the level. It counts bits, the result bytes: 80,000,000
        // becomes 10,000,000.
        if (compression.BitRate != 0)
            return compression.BitRate / 8;
        // Raw 100 MB/s with factor 1.0 gives 2 MB/s at level 0, 5 at level 2 and 3 otherwise.
        const double e = compression.Level == 0 ? 0.02 : (compression.Level == 2 ? 0.05 : 0.03);
        return static_cast<uint64_t>(std::llround(static_cast<double>(raw) * e * classFactor));
    }
    default: return 0;
    }
}

bool Camera::GetContainerInput(MEDIA_CONTAINER_INPUT* input)
{
    if (!m_mediaContainer || !input)
        return false;
    const IMAGE_FORMAT format = GetImageFormat();
    std::memset(input, 0, sizeof(*input));
    input->Width = format.Width;
    input->Height = format.Height;
    input->PixelFormat = format.PixelFormat;
    input->BitsPerComponent = format.Bits;
    input->BitsPerPixel = static_cast<int32_t>(format.PixelSize);
    input->CompressionType = m_compressionSummary[0];
    input->KeyFramePeriod = m_compressionSummary[1];
    input->CompressionSummary[0] = m_compressionSummary[2];
    input->CompressionSummary[1] = m_compressionSummary[3];
    input->StreamKind[0] = m_compressionParameters.CompressionStream;
    input->StreamKind[1] = m_compressionParameters.PreviewStream;
    input->CodecInfo = m_compressionParameters.CodecInfo;
    // The container needs a usable rate, so an unset one is described as 30 fps.
    input->FrameRate = format.FrameRate > 0.0f ? format.FrameRate : 30.0f;
    input->TicksPerSecond = GetTimeStampResolution();
    return true;
}

bool Camera::GenerateMediaContainer()
{
    const MEDIA_ID media = m_writer.GetCurrentMediaID();
    uint64_t count = 0;
    DATA_TS* records =
        StorageRead::ReadTS(&media, m_deviceType, m_globalDeviceID, g_Config.GetClusterTopology(), &count);
    if (!records)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Failed to read TS file (%d)", m_globalDeviceID,
                    static_cast<int>(OS_GetLastError()));
        return false;
    }
    // The limit also makes the later cast to 32 bits lossless. The records still belong to this
    // function here and have to be freed on failure. Past this point the smaller count is used:
    // 1000 frames written but 990 records read give 990.
    const uint64_t written = m_framesWritten.load();
    if (written > 0x7FFFFFFF)
    {
        std::free(records);
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Too many frames for MP4 container", m_globalDeviceID);
        return false;
    }

    MEDIA_CONTAINER_INPUT input;
    GetContainerInput(&input);
    // The container frees the records.
    RecordingRepair::SetFrames(&input, records, static_cast<uint32_t>(std::min<uint64_t>(written, count)),
                               m_bytesWritten.load());
    return m_mediaContainer->Generate(&input);
}
