// Image formats and stream parameters the stream tests feed to stream plugins.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ImageFormat.h"
#include "PixelFormat.h"
#include "StreamPlugin.h"

namespace streamertest
{

inline IMAGE_FORMAT MonoFormat(uint32_t width, uint32_t height, uint32_t bits = 8)
{
    IMAGE_FORMAT format{};
    format.PixelFormat = PIXEL_FORMAT_MONO;
    format.Bits = bits;
    format.PixelSize = bits;
    format.Compression = STREAM_OUTPUT_UNCOMPRESSED;
    format.KeyFramePeriod = 1;
    format.Quality = 255;
    format.BitDepth = static_cast<uint8_t>(bits);
    format.Width = width;
    format.Height = height;
    format.Gamma = 1.0f;
    return format;
}

// Whole frame, scaled by `scale`, output type `type`.
inline CAMERA_STREAM_PARAMETERS ScaledParams(const IMAGE_FORMAT& format, uint32_t scale,
                                             uint8_t type = STREAM_OUTPUT_UNCOMPRESSED)
{
    CAMERA_STREAM_PARAMETERS params{};
    params.OutputWidth = format.Width / scale;
    params.OutputHeight = format.Height / scale;
    params.RegionWidth = format.Width;
    params.RegionHeight = format.Height;
    params.Compression.Type = type;
    params.Compression.QualityClass = 1;
    params.Compression.Option = 8;
    params.CompressionStream = 1;
    params.RedGain = params.BlueGain = 1.0f;
    return params;
}

// Bytes of a frame of `format` as the plugin expects it (Mono and Bayer only).
inline size_t FrameBytes(const IMAGE_FORMAT& format)
{
    return (size_t(format.Width) * format.Height * format.PixelSize + 7) / 8;
}

}  // namespace streamertest
