// ExportPictureWriter: what the writers of image sequences share: one file per frame, named by its
// number in the camera's folder; a failed file goes; a frame repeated across a gap is its file copied
// (by the kernel) under the numbers of the empty grid points. PNG, TIFF and JPEG writers derive from
// it and write the files themselves (JPEG files take the stream's JPEG frames instead).
//
// Threads: as ExportWriter; the frame calls run on several writer threads at once, each with its own
// file, and read only what Open set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Common/ExportContainers.h"
#include "Node/Export/ExportWriter.h"

class ExportPictureWriter : public ExportWriter
{
public:
    // Keeps the format; the stream delivers gray or RGBA pictures (not the plugin's planar YUV
    // ones), as the node's own PNG and TIFF files take them.
    bool Open(const EXPORT_WRITER_FORMAT& format, CAMERA_STREAM_PARAMETERS* stream) override;
    bool DiscardFrame(uint64_t fileNumber) override;
    bool RepeatFrame(uint64_t fileNumber, uint64_t repeats, const FRAME_DESC& frame, uint64_t* repeated) override;

protected:
    static constexpr size_t PathSize = 2048 + 128;

    // The files' extension is the container's name.
    explicit ExportPictureWriter(EXPORT_CONTAINER container) : m_szExtension(ExportContainerName(container)) {}
    void Path(uint64_t fileNumber, char* path, size_t size) const;
    // 16-bit only when the stream delivers 16-bit samples: a plugin that converts to 8 bits gets its
    // frames written 8-bit rather than refused.
    uint32_t BytesPerSample(const FRAME_DESC& frame) const;
    // Of one picture row of `bytesPerSample` samples.
    size_t RowBytes(uint32_t bytesPerSample) const;

    EXPORT_WRITER_FORMAT m_Format;

private:
    const char* m_szExtension;
};
