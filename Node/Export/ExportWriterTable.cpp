#include "Node/Export/ExportWriterTable.h"

#include "Node/Export/ExportEncoderFeed.h"
#include "Node/Export/ExportJpegWriter.h"
#include "Node/Export/ExportMp4Writer.h"
#include "Node/Export/ExportPngWriter.h"
#include "Node/Export/ExportTiffWriter.h"
#include "Node/Export/ExportY4mWriter.h"

namespace
{
constexpr uint32_t AnyContainer = 0xFFFFFFFF;
constexpr int AnyCompression = -1;

template <class Writer>
std::unique_ptr<ExportWriter> Make()
{
    return std::make_unique<Writer>();
}

struct EXPORT_WRITER_ROW
{
    ExportRoute route;
    uint32_t container;
    int compression;  // the output's STREAM_OUTPUT_TYPE
    ExportWriterKind kind;
    std::unique_ptr<ExportWriter> (*create)();
};

// First match wins.
const EXPORT_WRITER_ROW g_Rows[] = {
    {ExportRoute::Direct, EXPORT_CONTAINER_PNG, AnyCompression, ExportWriterKind::Png, Make<ExportPngWriter>},
    {ExportRoute::Direct, EXPORT_CONTAINER_TIF, AnyCompression, ExportWriterKind::Tiff, Make<ExportTiffWriter>},
    {ExportRoute::Direct, EXPORT_CONTAINER_JPG, STREAM_OUTPUT_JPEG, ExportWriterKind::Jpeg, Make<ExportJpegWriter>},
    {ExportRoute::Direct, EXPORT_CONTAINER_MP4, STREAM_OUTPUT_JPEG, ExportWriterKind::Mp4, Make<ExportMp4Writer>},
    {ExportRoute::Direct, EXPORT_CONTAINER_MP4, STREAM_OUTPUT_H264, ExportWriterKind::Mp4, Make<ExportMp4Writer>},
    {ExportRoute::Direct, EXPORT_CONTAINER_MP4, STREAM_OUTPUT_H265, ExportWriterKind::Mp4, Make<ExportMp4Writer>},
    {ExportRoute::Encoder, EXPORT_CONTAINER_Y4M, AnyCompression, ExportWriterKind::Y4m, Make<ExportY4mWriter>},
    {ExportRoute::Encoder, AnyContainer, AnyCompression, ExportWriterKind::EncoderFeed, Make<ExportEncoderFeed>},
};

const EXPORT_WRITER_ROW* RowOf(ExportRoute route, uint32_t container, uint8_t compression)
{
    for (const EXPORT_WRITER_ROW& row : g_Rows)
        if (row.route == route && (row.container == AnyContainer || row.container == container) &&
            (row.compression == AnyCompression || row.compression == compression))
            return &row;
    return nullptr;
}
}  // namespace

ExportWriterKind ExportWriterKindOf(ExportRoute route, uint32_t container, uint8_t compression)
{
    const EXPORT_WRITER_ROW* row = RowOf(route, container, compression);
    return row ? row->kind : ExportWriterKind::None;
}

std::unique_ptr<ExportWriter> CreateExportWriter(ExportRoute route, uint32_t container, uint8_t compression)
{
    const EXPORT_WRITER_ROW* row = RowOf(route, container, compression);
    return row ? row->create() : nullptr;
}
