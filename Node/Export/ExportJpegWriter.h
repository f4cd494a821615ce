// ExportJpegWriter: JPEG sequences: each frame of the stream plugin's JPEG encoder is a file as it
// comes. The encoder's settings follow from the request (SetUpJpegStream, which the MP4 file of JPEG
// frames shares).
//
// Threads: as ExportPictureWriter.
#pragma once

#include "Node/Export/ExportPictureWriter.h"

class ExportJpegWriter : public ExportPictureWriter
{
public:
    ExportJpegWriter() : ExportPictureWriter(EXPORT_CONTAINER_JPG) {}

    // The stream's JPEG encoder as the request asks it (a level, a quality, or both); false after
    // reporting a request that gives neither.
    static bool SetUpJpegStream(uint32_t deviceNumber, const COMPRESSION_SETTINGS& requested,
                                CAMERA_STREAM_PARAMETERS* stream);

    bool Open(const EXPORT_WRITER_FORMAT& format, CAMERA_STREAM_PARAMETERS* stream) override;
    void* OpenFrame(uint64_t fileNumber, const FRAME_DESC& frame) override;
    bool WriteFrame(void* output, const FRAME_DESC& frame) override;
    bool CloseFrame(void* output) override;
};
