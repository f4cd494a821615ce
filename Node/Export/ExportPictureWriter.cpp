/*
 * Sets the stream up for uncompressed pictures and gives the picture writers their file naming,
 * sample size and row size. These are worked out from the format that Open keeps, so Open comes
 * first. DiscardFrame and RepeatFrame find a frame's file again by rebuilding its path.
 */
#include "Node/Export/ExportPictureWriter.h"

#include <cstdio>

#include "sysport/sysport.h"
#include "storio/storio.h"

bool ExportPictureWriter::Open(const EXPORT_WRITER_FORMAT& format, CAMERA_STREAM_PARAMETERS* stream)
{
    m_Format = format;
    stream->DebayerQuality = 1;
    stream->Compression.Type = STREAM_OUTPUT_UNCOMPRESSED;
    stream->ExportOutput = STREAM_EXPORT_IMAGE_FILE;
    return true;
}

void ExportPictureWriter::Path(uint64_t fileNumber, char* path, size_t size) const
{
    const char* width = m_Format.NumberWidth && m_Format.NumberWidth[0] ? m_Format.NumberWidth : "01";
    char format[64];
    // The width is text, so the format is built first: "06" makes "%s/%06d.%s", and file 42 is
    // named 000042.
    std::snprintf(format, sizeof(format), "%%s/%%%sd.%%s", width);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(path, size, format, m_Format.Directory, static_cast<int>(fileNumber), m_szExtension);
#pragma GCC diagnostic pop
}

uint32_t ExportPictureWriter::BytesPerSample(const FRAME_DESC& frame) const
{
    const uint64_t samples = static_cast<uint64_t>(m_Format.Width) * m_Format.Height * (m_Format.Monochrome ? 1 : 4);
    // Gray 100 x 100 is 10000 samples: below 20000 bytes the frame counts as 8-bit.
    return m_Format.SixteenBit && m_Format.Recorded->Bits > 8 && frame.frameSize >= 2 * samples ? 2 : 1;
}

size_t ExportPictureWriter::RowBytes(uint32_t bytesPerSample) const
{
    return static_cast<size_t>(m_Format.Width) * bytesPerSample * (m_Format.Monochrome ? 1 : 4);
}

bool ExportPictureWriter::DiscardFrame(uint64_t fileNumber)
{
    char path[PathSize];
    Path(fileNumber, path, sizeof(path));
    RemovePartialFile(m_Format.DeviceNumber, path);
    return false;
}

bool ExportPictureWriter::RepeatFrame(uint64_t fileNumber, uint64_t repeats, const FRAME_DESC&, uint64_t* repeated)
{
    void* copier = strgCreateFastFileCopy();
    if (!copier)
        return false;
    char source[PathSize];
    Path(fileNumber, source, sizeof(source));
    bool copied = true;
    // File 10 with 2 repeats is copied to 11 and 12, so file 10 must be complete by now. Only
    // finished copies are counted.
    for (uint64_t k = 1; k <= repeats && copied; ++k)
    {
        char copy[PathSize];
        Path(fileNumber + k, copy, sizeof(copy));
        copied = strgFastFileCopy(copier, source, copy, 0, nullptr, nullptr, nullptr);
        if (copied)
            ++*repeated;
    }
    // Closing the copier may change the last error, so the one left by the copying is put back.
    const uint32_t error = OS_GetLastError();
    strgCloseFastFileCopy(copier);
    OS_SetLastError(error);
    return copied;
}
