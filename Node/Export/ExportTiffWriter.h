// ExportTiffWriter: TIFF sequences through libtiff: one uncompressed strip, gray or RGBA (the fourth
// sample unassociated alpha), 8 or 16 bits per sample.
//
// Threads: as ExportPictureWriter (each frame's file has its own TIFF).
#pragma once

#include "Node/Export/ExportPictureWriter.h"

class ExportTiffWriter : public ExportPictureWriter
{
public:
    ExportTiffWriter() : ExportPictureWriter(EXPORT_CONTAINER_TIF) {}

    void* OpenFrame(uint64_t fileNumber, const FRAME_DESC& frame) override;
    bool WriteFrame(void* output, const FRAME_DESC& frame) override;
    bool CloseFrame(void* output) override;
};
