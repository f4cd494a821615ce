/*
 * Translates a client's compression settings into stream parameters through one switch on the
 * type. Every result other than Set returns before the first write, so the parameters then stay as
 * the caller passed them. JPEG and video fill their own fields, then meet at the end for the type
 * and key frame period.
 */
#include "Node/Streamer/CompressionParameters.h"

#include <cmath>

#include "LogLib/Log.h"
#include "Node/Storage/Container/MediaContainer.h"

namespace
{

constexpr uint8_t VideoOption = 8;

}  // namespace

CompressionRequest SetCompressionParameters(const COMPRESSION_SETTINGS& settings, CAMERA_STREAM_PARAMETERS* parameters)
{
    CAMERA_STREAM_COMPRESSION& out = parameters->Compression;
    switch (settings.type)
    {
    case COMPRESSION_TYPE_UNCOMPRESSED: return CompressionRequest::Uncompressed;
    case COMPRESSION_TYPE_JPEG:
    {
        const bool qualityGiven = settings.flags & 1;
        const bool levelGiven = settings.flags & 2;
        // The quality comes from the client: only a share from 0 to 1 reaches the plugin.
        const bool qualityValid =
            std::isfinite(settings.quality) && settings.quality >= 0.0f && settings.quality <= 1.0f;
        // A given quality must be valid even beside a level: level 1 with quality 1.5 is refused,
        // not run at 0.7.
        if ((!qualityGiven && !levelGiven) || (qualityGiven && !qualityValid))
            return CompressionRequest::Invalid;
        out.Flags = 1;
        out.Option = settings.jpegOption;
        if (levelGiven)
        {
            uint32_t level = settings.level;
            if (level > 2)
            {
                Log(LOG_LEVEL_ERROR, "Unknown jpeg quality requested. Defaulting to Medium");
                level = 1;
            }
            static constexpr float LevelQuality[3] = {0.6f, 0.7f, 0.9f};
            parameters->DebayerQuality = level == 0 ? 0 : 1;
            out.Quality = LevelQuality[level];
            out.QualityClass = level == 2 ? CompressionQualityClassFull : CompressionQualityClassSubsampled;
            // An explicit quality replaces only the level's number: level 0 with 0.95 keeps
            // subsampled chroma and debayering quality 0.
            if (qualityGiven)
                out.Quality = settings.quality;
        }
        else
        {
            parameters->DebayerQuality = 1;
            out.Quality = settings.quality;
            // Exactly 0.7 stays subsampled, as level 1 does; 0.71 gets full chroma.
            out.QualityClass =
                settings.quality > 0.7f ? CompressionQualityClassFull : CompressionQualityClassSubsampled;
        }
        break;
    }
    case COMPRESSION_TYPE_H264:
    case COMPRESSION_TYPE_H265:
        // The client's flags pass through whole, unlike JPEG's fixed 1; Quality is not written and
        // keeps the caller's value.
        out.Flags = settings.flags;
        parameters->DebayerQuality = 1;
        out.Level = settings.level;
        out.QualityClass = CompressionQualityClassSubsampled;
        out.Option = VideoOption;
        out.BitRate = settings.bitRate;
        break;
    default: return CompressionRequest::Untouched;
    }
    out.Type = settings.type;
    out.KeyFramePeriod = 0;
    return CompressionRequest::Set;
}
