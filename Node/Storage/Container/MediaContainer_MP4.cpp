#include "Node/Storage/Container/MediaContainer_MP4.h"

#include <cstdlib>
#include <cstring>

#include "Node/ErrorReport.h"

namespace {

// Compression types of COMPRESSION_SETTINGS.
constexpr uint8_t kCompressionJpeg = 3;
constexpr uint8_t kCompressionH264 = 4;
constexpr uint8_t kCompressionH265 = 5;

}  // namespace

MediaContainer_MP4::MediaContainer_MP4(uint32_t globalID, const MEDIA_FORMAT& format)
    : m_uiGlobalID(globalID), m_Format(format)
{
    switch (format.compression.type)
    {
    case kCompressionJpeg:
    case kCompressionH265:
        m_uiHeaderSize = 44;
        break;
    case kCompressionH264:
        m_uiHeaderSize = 48;
        break;
    default:
        m_uiHeaderSize = 0;
        break;
    }
}

MediaContainer_MP4::~MediaContainer_MP4()
{
    std::free(m_pHeader);
    std::free(m_pTrailer);
}

bool MediaContainer_MP4::Generate(void*)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: MP4 container is not available", m_uiGlobalID);
    return false;
}

void MediaContainer_MP4::GetContainerSpecificInfo(void* out) const
{
    if (out)
        std::memset(out, 0, 28);
}
