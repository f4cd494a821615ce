// ExportPngWriter: PNG sequences through libpng, gray or RGBA, 8 or 16 bits per sample (16-bit
// samples little-endian in the stream's words, swapped to PNG's order by libpng). A libpng error
// returns to the call that met it (setjmp), is reported with libpng's text and fails the frame.
//
// Threads: as ExportPictureWriter (each frame's file has its own libpng structures).
#pragma once

#include "Node/Export/ExportPictureWriter.h"

class ExportPngWriter : public ExportPictureWriter
{
public:
    ExportPngWriter() : ExportPictureWriter(EXPORT_CONTAINER_PNG) {}

    void* OpenFrame(uint64_t fileNumber, const FRAME_DESC& frame) override;
    bool WriteFrame(void* output, const FRAME_DESC& frame) override;
    bool CloseFrame(void* output) override;
};
