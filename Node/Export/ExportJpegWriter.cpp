/*
 * Turns a request's level or quality into the stream's JPEG settings, then stores each encoded
 * frame unchanged as a numbered file. Open comes first, since it keeps the format from which
 * OpenFrame builds the path. The handle from OpenFrame then carries the frame through WriteFrame
 * and CloseFrame.
 */
#include "Node/Export/ExportJpegWriter.h"

#include "LogLib/Log.h"
#include "Node/ErrorReport.h"
#include "Node/Storage/StorageFile.h"
#include "storio/storio.h"

bool ExportJpegWriter::SetUpJpegStream(uint32_t deviceNumber, const COMPRESSION_SETTINGS& requested,
                                       CAMERA_STREAM_PARAMETERS* stream)
{
    CAMERA_STREAM_COMPRESSION& block = stream->Compression;
    block.Type = STREAM_OUTPUT_JPEG;
    float quality = 0.0f;
    bool high = true;
    block.QualityClass = 1;
    // Flag 2 says a level is given, flag 1 a quality. With both, the level still picks the class
    // and the debayering, and only its quality value is replaced: level 0 with quality 0.8 gives
    // class 1, debayer quality 0 and 0.8.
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
        // Without a level the class follows the quality: 0.7f itself stays in class 1, and only
        // values above it get 4.
        block.QualityClass = quality > 0.7f ? 4 : 1;
    }
    else
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Invalid compression parameters", deviceNumber);
        return false;
    }
    stream->DebayerQuality = high ? 1 : 0;
    block.Flags = 1;
    block.Quality = quality;
    return true;
}

bool ExportJpegWriter::Open(const EXPORT_WRITER_FORMAT& format, CAMERA_STREAM_PARAMETERS* stream)
{
    m_Format = format;
    return SetUpJpegStream(format.DeviceNumber, format.Request->Compression, stream);
}

void* ExportJpegWriter::OpenFrame(uint64_t fileNumber, const FRAME_DESC&)
{
    char path[PathSize];
    Path(fileNumber, path, sizeof(path));
    return strgOpenFileForWrite(path, 2, false);
}

bool ExportJpegWriter::WriteFrame(void* output, const FRAME_DESC& frame)
{
    // A write cut short (a full disk) fails with its reason.
    return StorageFile::WriteAll(output, frame.data, frame.frameSize);
}

bool ExportJpegWriter::CloseFrame(void* output)
{
    return strgCloseFile(output, false);
}
