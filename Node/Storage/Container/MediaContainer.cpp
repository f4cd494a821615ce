/*
 * Stores the camera id and format, and frees both malloc'ed blocks on destruction.
 */
#include "Node/Storage/Container/MediaContainer.h"

#include <cstdlib>

MediaContainer::MediaContainer(uint32_t globalID, const MEDIA_FORMAT& format) : m_uiGlobalID(globalID), m_Format(format)
{}

MediaContainer::~MediaContainer()
{
    std::free(m_pHeader);
    std::free(m_pTrailer);
}
