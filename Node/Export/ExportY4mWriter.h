// ExportY4mWriter: Y4M files. The node's pipeline has no Y4M muxer, so the outside encoder writes them
// from the feed (its yuv4mpegpipe output, `<camera>.y4m`); everything else is the encoder feed's.
//
// Threads: as ExportEncoderFeed.
#pragma once

#include "Node/Export/ExportEncoderFeed.h"

class ExportY4mWriter : public ExportEncoderFeed
{
};
