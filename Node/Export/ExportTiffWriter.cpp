#include "Node/Export/ExportTiffWriter.h"

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

void* ExportTiffWriter::OpenFrame(uint64_t fileNumber, const FRAME_DESC& frame)
{
    char path[PathSize];
    Path(fileNumber, path, sizeof(path));
    // The file is ours, not libtiff's: TIFFClose drops the result of the close, which is the last
    // word on whether the file reached its disk.
    const int descriptor = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return nullptr;
    TIFF* tif = TIFFFdOpen(descriptor, path, "w");
    if (!tif)
    {
        close(descriptor);
        return nullptr;
    }
    const uint16_t samples = m_Format.Monochrome ? 1 : 4;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, m_Format.Width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, m_Format.Height);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, BytesPerSample(frame) == 2 ? 16 : 8);
    if (samples == 4)
    {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, m_Format.Monochrome ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    const bool lzw = m_Format.Request && m_Format.Request->Compression.type == EXPORT_COMPRESSION_LZW;
    TIFFSetField(tif, TIFFTAG_COMPRESSION, lzw ? COMPRESSION_LZW : COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, m_Format.Height);
    return tif;
}

bool ExportTiffWriter::WriteFrame(void* output, const FRAME_DESC& frame)
{
    const tmsize_t size = static_cast<tmsize_t>(RowBytes(BytesPerSample(frame))) * m_Format.Height;
    if (static_cast<uint64_t>(size) > frame.frameSize)
        return false;
    TIFF* tif = static_cast<TIFF*>(output);
    // The directory is written by the flush: a file that cannot take it fails here, not at the close.
    return TIFFWriteEncodedStrip(tif, 0, frame.data, size) == size && TIFFFlush(tif) == 1;
}

bool ExportTiffWriter::CloseFrame(void* output)
{
    TIFF* tif = static_cast<TIFF*>(output);
    const int descriptor = TIFFFileno(tif);
    TIFFCleanup(tif);  // frees libtiff's part; the file stays open
    return close(descriptor) == 0;
}
