// ExportWriterTable: which writer exports a camera. The route (ExportRouteOf, the one rule the node
// and acqctl share) says whether the node's own pipeline or the outside encoder writes; this table
// maps the route, the container and the output's compression to the writer, one row each. A new
// output is one writer class and one row here.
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
    Y4m,
    EncoderFeed,  // the outside encoder; its command refuses what it cannot write
};

// The writer of the first row that takes the route, container and compression.
ExportWriterKind ExportWriterKindOf(ExportRoute route, uint32_t container, uint8_t compression);
// That writer, made; null when refused.
std::unique_ptr<ExportWriter> CreateExportWriter(ExportRoute route, uint32_t container, uint8_t compression);
