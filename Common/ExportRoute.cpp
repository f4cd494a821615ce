/*
 * Picks the writer by a chain of early returns, so the order of the tests is itself the rule: the
 * recording's format, then the container, then the output's compression, and the scale only for
 * outputs other than H.264 and H.265.
 */
#include "Common/ExportRoute.h"

#include <cmath>

namespace
{

bool IsH26x(uint8_t compression)
{
    return compression == EXPORT_COMPRESSION_H264 || compression == EXPORT_COMPRESSION_H265;
}

bool IsPowerOfTwo(long n)
{
    return n > 0 && (n & (n - 1)) == 0;
}

}  // namespace

ExportRoute ExportRouteOf(const IMAGE_FORMAT& recorded, const EXPORT_PARAMETERS& parameters, bool h26xRefused)
{
    const uint8_t recordedType = recorded.Compression;
    if (IsH26x(recordedType))
        return ExportRoute::Refused;
    const EXPORT_CONTAINER_DESC* container = ExportContainerOf(parameters.Container);
    if (container && container->encoderOnly)
        return ExportRoute::Encoder;
    const uint8_t output = parameters.Compression.type;
    if (IsH26x(output))
        return h26xRefused ? ExportRoute::Encoder : ExportRoute::Direct;
    const float scale = parameters.Scale;
    if (recordedType != EXPORT_COMPRESSION_NONE)
        return scale != 1.0f ? ExportRoute::Encoder : ExportRoute::Direct;
    // The stream plugin scales raw frames down by powers of two up to 16; High quality only unscaled.
    if (scale > 1.0f || !(scale > 0.0f))
        return ExportRoute::Encoder;
    // The test above has turned away zero, negatives and NaN, so the division is defined. A scale
    // of 0.25 gives 4 and may stay direct; 0.3 gives 3.33, rounds to 3 and goes to the encoder.
    const long n = std::lround(1.0 / scale);
    if (!IsPowerOfTwo(n) || n > 16)
        return ExportRoute::Encoder;
    const bool levelGiven = parameters.Compression.flags & 2;
    if (levelGiven && parameters.Compression.level == 2 && n != 1)
        return ExportRoute::Encoder;
    return ExportRoute::Direct;
}
