// Which writer exports a recorded camera: the node's own pipeline (its stream plugin and file writers),
// the outside encoder, or neither (the node does not export a recording of H.264 or H.265 frames). It
// follows from the recording's format and the request, and for an H.264 or H.265 output also from
// whether the node's stream plugin encodes it (h26xRefused: it refuses it, or has no estimate for it).
// The node decides with its plugin's answer; a client that counts what an export writes decides with
// both answers and knows the route when they agree. One rule serves both.
//
// Threads: reentrant, no state.
#pragma once

#include <cstdint>

#include "Common/ExportContainers.h"
#include "CtrlProtocol.h"
#include "ImageFormat.h"

enum class ExportRoute
{
    Refused,
    Direct,
    Encoder,
};

ExportRoute ExportRouteOf(const IMAGE_FORMAT& recorded, const EXPORT_PARAMETERS& parameters, bool h26xRefused);

// An output of one constant rate shows a picture at every point of its grid and repeats the frame
// before a gap to fill it: image sequences (named by the grid point) and whatever the outside encoder
// writes. The node's own MP4 files time each frame instead and hold each one once.
inline bool ExportIsOfConstantRate(ExportRoute route, uint32_t container)
{
    return route == ExportRoute::Encoder || ExportIsImageSequence(container);
}
