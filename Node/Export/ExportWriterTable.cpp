/*
 * Chooses the writer class for an export and makes it. Both public functions use the same row
 * lookup, so the kind reported and the object created agree for equal arguments. Rows hold
 * functions, not writers, so each successful creation gives the caller a new object to own.
 */
#include "Node/Export/ExportWriterTable.h"

#include "Node/Export/ExportEncoderFeed.h"
#include "Node/Export/ExportJpegWriter.h"
#include "Node/Export/ExportMp4Writer.h"
#include "Node/Export/ExportPngWriter.h"
#include "Node/Export/ExportTiffWriter.h"

namespace
{
// In a row, this matches whatever container is asked for and skips the compression check.
constexpr uint32_t AnyContainer = 0xFFFFFFFF;

// Gives each writer class a function of one common type, which a row can store as a plain pointer.
template <class Writer>
std::unique_ptr<ExportWriter> Make()
{
    return std::make_unique<Writer>();
}

struct EXPORT_WRITER_ROW
{
    ExportRoute route;
    uint32_t container;
    ExportWriterKind kind;
    std::unique_ptr<ExportWriter> (*create)();
};

// The node's own writers take the output compressions the list of containers gives their container;
// the encoder is fed every output, Y4M files among them, and its command refuses what it cannot write.
const EXPORT_WRITER_ROW g_Rows[] = {
    {ExportRoute::Direct, EXPORT_CONTAINER_PNG, ExportWriterKind::Png, Make<ExportPngWriter>},
    {ExportRoute::Direct, EXPORT_CONTAINER_TIF, ExportWriterKind::Tiff, Make<ExportTiffWriter>},
    {ExportRoute::Direct, EXPORT_CONTAINER_JPG, ExportWriterKind::Jpeg, Make<ExportJpegWriter>},
    {ExportRoute::Direct, EXPORT_CONTAINER_MP4, ExportWriterKind::Mp4, Make<ExportMp4Writer>},
    {ExportRoute::Encoder, AnyContainer, ExportWriterKind::EncoderFeed, Make<ExportEncoderFeed>},
};

const EXPORT_WRITER_ROW* RowOf(ExportRoute route, uint32_t container, uint8_t compression)
{
    for (const EXPORT_WRITER_ROW& row : g_Rows)
    {
        if (row.route != route || (row.container != AnyContainer && row.container != container))
            continue;
        if (row.container == AnyContainer)
            return &row;
        // The first matching row decides: Direct with PNG and a compression not listed for PNG
        // gives null, and no later row is tried.
        const EXPORT_CONTAINER_DESC* listed = ExportContainerOf(container);
        return listed && ExportContainerHolds(*listed, compression) ? &row : nullptr;
    }
    // Direct with Y4M ends here, as no Direct row names that container.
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
