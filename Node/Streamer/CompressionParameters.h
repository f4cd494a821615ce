// The compression bytes of a stream's parameters for a client's compression settings: what a camera's
// compression stream gets, and what the processing benchmark measures the encoders with, so that the
// rate the node estimates is the rate of the stream a recording runs.
//
// Threads: none; a pure function.
#pragma once

#include "CtrlProtocol.h"
#include "StreamPlugin.h"

// JPEG quality classes the node asks for: 4:2:0 and 4:4:4 chroma.
inline constexpr uint8_t CompressionQualityClassSubsampled = 1;
inline constexpr uint8_t CompressionQualityClassFull = 4;

enum class CompressionRequest
{
    Set,           // the compression bytes (and the debayering quality) are written
    Uncompressed,  // no compression stream for uncompressed settings
    Invalid,       // JPEG without a quality level or a quality from 0 to 1
    Untouched,     // a type without a compression stream of its own (LZW): nothing written
};

// Writes bytes 24-47 and the debayering quality (bytes 1592-1595) of `parameters` for `settings`;
// the group of pictures is left to the plugin (0). A JPEG level above 2 is taken as Medium and logged.
CompressionRequest SetCompressionParameters(const COMPRESSION_SETTINGS& settings, CAMERA_STREAM_PARAMETERS* parameters);
