// MediaContainer_MP4: builds the MP4 header and trailer around a device's compressed data file.
// The header size (the data start of the data file) is known from the recording format; building
// the container fails (reported) until the container writer is built.
//
// Threads: used by the recording device that owns it.
#pragma once

#include <cstdint>

#include "CtrlProtocol.h"

class MediaContainer_MP4
{
public:
    MediaContainer_MP4(uint32_t globalID, const MEDIA_FORMAT& format);
    ~MediaContainer_MP4();
    MediaContainer_MP4(const MediaContainer_MP4&) = delete;
    MediaContainer_MP4& operator=(const MediaContainer_MP4&) = delete;

    // 44 bytes for JPEG and H.265, 48 for H.264, 0 otherwise.
    uint32_t GetHeaderSize() const { return m_uiHeaderSize; }
    // Builds header and trailer for the block the camera fills and frees the block's timestamp array.
    bool Generate(void* block);
    // Writes 28 bytes of container information into the 32-byte container field of the metadata header.
    void GetContainerSpecificInfo(void* out) const;

    const uint8_t* GetHeader() const { return m_pHeader; }
    uint32_t GetHeaderBytes() const { return m_uiHeaderBytes; }
    const uint8_t* GetTrailer() const { return m_pTrailer; }
    uint32_t GetTrailerBytes() const { return m_uiTrailerBytes; }

private:
    uint32_t m_uiGlobalID;
    MEDIA_FORMAT m_Format;
    uint32_t m_uiHeaderSize;
    uint8_t* m_pHeader = nullptr;
    uint32_t m_uiHeaderBytes = 0;
    uint8_t* m_pTrailer = nullptr;
    uint32_t m_uiTrailerBytes = 0;
};
