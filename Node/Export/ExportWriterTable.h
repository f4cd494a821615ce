// ExportWriterTable: which writer exports a camera. The route (ExportRouteOf, the one rule the node
// and acqctl share) says whether the node's own pipeline or the outside encoder writes; the list of
// containers (Common/ExportContainers.h) says which output compressions the nodes write into each
// container; this table maps the route and the container to the writer, one row each. A new output is
// its row in the list of containers, one writer class and one row here.
//
// Threads: reentrant; the table is constant.
#pragma once

#include <cstdint>
#include <memory>

#include "Common/ExportRoute.h"
#include "Node/Export/ExportWriter.h"

enum class ExportWriterKind
{
    None,  // refused: the route has no writer for this output
    Png,
    Tiff,
    Jpeg,
    Mp4,
    EncoderFeed,  // the outside encoder; its command refuses what it cannot write
};

// The writer of the row that takes the route and container, for the output compression.
ExportWriterKind ExportWriterKindOf(ExportRoute route, uint32_t container, uint8_t compression);
// That writer, made; null when refused.
std::unique_ptr<ExportWriter> CreateExportWriter(ExportRoute route, uint32_t container, uint8_t compression);
