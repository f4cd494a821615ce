#include "Node/Export/ExportMp4Writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "LogLib/Log.h"
#include "Node/ErrorReport.h"
#include "Node/Export/ExportJpegWriter.h"
#include "Node/Storage/Container/MediaContainer_MP4.h"
#include "Node/Storage/StorageFile.h"
#include "storio/storio.h"
#include "sysport/sysport.h"

namespace
{
// The container's timestamp records of a video file whose frames lie in the file in the order the
// encoder delivered them (decoding order: a B-frame follows the frame it is predicted from) and carry
// the timestamps of the pictures they show. Record p is the picture shown p-th; its reorder distance
// leads to the record of the frame stored after it, as the recording's own records do. The container
// takes the chain from record 0, so the first frame in the file must be the first one shown. Null
// when the order cannot be described that way or no memory is left (reported).
DATA_TS* DisplayOrderRecords(uint32_t device, const std::deque<uint32_t>& sizes, const std::deque<uint64_t>& timestamps)
{
    const size_t count = sizes.size();
    if (count == 0 || timestamps.size() != count)
        return nullptr;
    std::vector<uint32_t> shown(count);  // file index of the picture shown p-th
    std::iota(shown.begin(), shown.end(), 0u);
    // Equal timestamps keep their file order.
    std::stable_sort(shown.begin(), shown.end(), [&](uint32_t a, uint32_t b) { return timestamps[a] < timestamps[b]; });
    std::vector<uint32_t> position(count);  // display position of file index f
    for (uint32_t p = 0; p < count; ++p)
        position[shown[p]] = p;
    if (position[0] != 0)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: MP4 - The first frame in the file is shown as frame %u",
                    device, position[0]);
        return nullptr;
    }
    auto* records = static_cast<DATA_TS*>(std::calloc(count, sizeof(DATA_TS)));
    if (!records)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: MP4 - Out of memory for the frame order", device);
        return nullptr;
    }
    for (size_t f = 0; f < count; ++f)
    {
        const int64_t next = f + 1 < count ? int64_t(position[f + 1]) : int64_t(count);
        const int64_t distance = next - int64_t(position[f]);
        if (distance < INT8_MIN || distance > INT8_MAX)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED,
                        "Camera %u: MP4 - Frame %zu is shown %lld frames away from the next one in the file", device, f,
                        static_cast<long long>(distance));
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
}  // namespace

ExportMp4Writer::ExportMp4Writer() = default;

ExportMp4Writer::~ExportMp4Writer()
{
    CloseUnfinished();
}

bool ExportMp4Writer::Open(const EXPORT_WRITER_FORMAT& format, CAMERA_STREAM_PARAMETERS* stream)
{
    m_Format = format;
    m_pStream = stream;
    if (format.Request->Compression.type == STREAM_OUTPUT_JPEG)
        return ExportJpegWriter::SetUpJpegStream(format.DeviceNumber, format.Request->Compression, stream);
    stream->CompressionStream = 1;
    stream->PreviewStream = 0;
    return true;
}

void ExportMp4Writer::Path(char* path, size_t size) const
{
    std::snprintf(path, size, "%s/%s.mp4", m_Format.Directory, m_Format.DeviceFileName);
}

void* ExportMp4Writer::OpenFrame(uint64_t, const FRAME_DESC&)
{
    if (m_hFile)
        return m_hFile;
    char path[PathSize];
    Path(path, sizeof(path));
    void* file = strgOpenFileForWrite(path, 2, false);
    if (!file)
        return nullptr;
    MEDIA_FORMAT format{};
    std::memcpy(&format, m_Format.Request, sizeof(format));
    format.compression.type = m_pStream->Compression.Type;
    auto container = std::make_unique<MediaContainer_MP4>(m_Format.DeviceNumber, format);
    if (!strgSetFilePos(file, container->GetHeaderSize()))
    {
        strgCloseFile(file, false);
        return nullptr;
    }
    m_pContainer = std::move(container);
    m_hFile = file;
    return file;
}

bool ExportMp4Writer::WriteFrame(void* output, const FRAME_DESC& frame)
{
    // A write cut short (a full disk) fails with its reason.
    if (!StorageFile::WriteAll(output, frame.data, frame.frameSize))
        return false;
    m_ullPayloadBytes += frame.frameSize;
    try
    {
        m_FrameSizes.push_back(frame.frameSize);
        m_FrameTimestamps.push_back(frame.timestamp);
    }
    catch (const std::bad_alloc&)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Out of memory for the MP4 file's frame list",
                    m_Format.DeviceNumber);
        return false;
    }
    return true;
}

void ExportMp4Writer::CloseUnfinished()
{
    if (m_hFile)
        strgCloseFile(m_hFile, false);
    m_hFile = nullptr;
}

bool ExportMp4Writer::DiscardFrame(uint64_t)
{
    // The handle first, then the file.
    CloseUnfinished();
    char path[PathSize];
    Path(path, sizeof(path));
    RemovePartialFile(m_Format.DeviceNumber, path);
    return true;
}

bool ExportMp4Writer::Finish()
{
    if (!m_hFile)
        return true;
    if (!m_pContainer)
    {
        CloseUnfinished();
        return true;
    }
    const uint32_t device = m_Format.DeviceNumber;
    const uint64_t frames = m_FrameSizes.size();
    if (frames > 0xFFFFFFFFull)
    {
        DiscardFrame(0);
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Too many frames for MP4 container", device);
        return false;
    }
    const CAMERA_STREAM_PARAMETERS& stream = *m_pStream;
    const IMAGE_FORMAT& recorded = *m_Format.Recorded;
    MEDIA_CONTAINER_INPUT input{};
    input.Width = m_Format.Width;
    input.Height = m_Format.Height;
    input.PixelFormat = recorded.PixelFormat;
    input.BitsPerComponent = recorded.Bits;
    input.BitsPerPixel = static_cast<int32_t>(recorded.PixelSize);
    input.CompressionType = stream.Compression.Type;
    input.KeyFramePeriod = stream.Compression.KeyFramePeriod ? stream.Compression.KeyFramePeriod : 1;
    input.CompressionSummary[0] = stream.Compression.QualityClass;
    input.CompressionSummary[1] = stream.Compression.Option;
    input.StreamKind[0] = stream.CompressionStream;
    input.StreamKind[1] = stream.PreviewStream;
    input.CodecInfo = stream.CodecInfo;
    input.FrameRate = recorded.FrameRate;
    input.PayloadBytes = m_ullPayloadBytes;
    input.FrameCount = static_cast<uint32_t>(frames);
    input.Duration = m_Format.Duration;
    input.TicksPerSecond = m_Format.TicksPerSecond;
    // The records put the frames in display order (the reorder box of B-frame streams); the size list
    // alone would show them in the order the encoder delivered them.
    input.TSRecords = DisplayOrderRecords(device, m_FrameSizes, m_FrameTimestamps);
    input.FrameSizes = &m_FrameSizes;
    // The container logs why it cannot build the tables: the client hears it with the failure.
    std::string reasons;
    bool generated = !frames || input.TSRecords;
    if (generated)
    {
        const LogErrorCapture capture(&reasons);
        generated = m_pContainer->Generate(&input);
    }
    if (!generated)
    {
        const int error = static_cast<int>(OS_GetLastError());
        DiscardFrame(0);
        for (size_t at = reasons.find('\n'); at != std::string::npos; at = reasons.find('\n', at))
            reasons.replace(at, 1, "; ");
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Error generating media container data (%d)%s%s", device,
                    error, reasons.empty() ? "" : ": ", reasons.c_str());
        return false;
    }
    // A write cut short (a disk that fills at the index) fails with its reason.
    bool written = StorageFile::WriteAll(m_hFile, m_pContainer->GetTrailer(), m_pContainer->GetTrailerBytes());
    written = written && strgSetFilePos(m_hFile, 0);
    written = written && StorageFile::WriteAll(m_hFile, m_pContainer->GetHeader(), m_pContainer->GetHeaderBytes());
    const int writeError = written ? 0 : static_cast<int>(OS_GetLastError());
    const bool closed = strgCloseFile(m_hFile, true);
    m_hFile = nullptr;
    if (!written || !closed)
    {
        int error = written ? static_cast<int>(OS_GetLastError()) : writeError;
        if (error == 0)
            error = EIO;
        DiscardFrame(0);
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Failed to update media container (%d): %s", device, error,
                    std::strerror(error));
        return false;
    }
    return true;
}
