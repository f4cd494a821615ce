// MediaContainer: a media container built around a device's compressed data file. The file's writer
// reserves GetHeaderSize() bytes at the start of the file, writes the frames behind them and, when
// the stream has ended, calls Generate; it then writes the trailer block at the end of the file and
// the header block over the reserved bytes. The container itself does no file I/O.
//
// Threads: a container is used by one thread at a time; different containers share nothing, so
// several may generate at once without a lock.
#pragma once

#include <cstdint>
#include <deque>

#include "CompressionCodecInfo.h"
#include "CtrlProtocol.h"
#include "MediaRecords.h"

// Compression type byte of COMPRESSION_SETTINGS.
enum COMPRESSION_TYPE : uint8_t
{
    COMPRESSION_TYPE_INVALID = 0,
    COMPRESSION_TYPE_UNCOMPRESSED = 1,
    COMPRESSION_TYPE_LZW = 2,
    COMPRESSION_TYPE_JPEG = 3,
    COMPRESSION_TYPE_H264 = 4,
    COMPRESSION_TYPE_H265 = 5,
};

// What Generate needs to know about the finished stream; filled by the caller.
struct MEDIA_CONTAINER_INPUT
{
    uint32_t Width;  // low 16 bits are used
    uint32_t Height;
    uint32_t PixelFormat;           // PIXEL_FORMAT of the stream's image format
    uint32_t BitsPerComponent;      // not read
    int32_t BitsPerPixel;           // not read
    uint8_t CompressionType;        // COMPRESSION_TYPE
    uint8_t KeyFramePeriod;         // frames per group of pictures, at least 1
    uint8_t CompressionSummary[2];  // quality class and option, not read
    uint8_t StreamKind[2];          // compression/preview bytes of the stream parameters, not read
    COMPRESSION_CODEC_INFO CodecInfo;
    float FrameRate;        // frames per second
    uint64_t PayloadBytes;  // sum of all frame sizes behind the header
    uint32_t FrameCount;
    uint64_t Duration;        // recorded duration, ticks
    uint64_t TicksPerSecond;  // timescale
    // The recording's records in display order, one per frame, from malloc; may be null. Generate
    // takes ownership: it frees them and clears the pointer, whatever the result.
    DATA_TS* TSRecords;
    // Frame sizes in file order; read when TSRecords is null.
    const std::deque<uint32_t>* FrameSizes;
};

class MediaContainer
{
public:
    MediaContainer(uint32_t globalID, const MEDIA_FORMAT& format);
    virtual bool Generate(void* input) = 0;  // input: MEDIA_CONTAINER_INPUT
    virtual ~MediaContainer();
    // Copies the container's information for the device metadata to out.
    virtual void GetContainerSpecificInfo(void* out) = 0;

    MediaContainer(const MediaContainer&) = delete;
    MediaContainer& operator=(const MediaContainer&) = delete;

    // Bytes the writer reserves at the start of the data file: the offset of the first frame.
    uint32_t GetHeaderSize() const { return m_uiHeaderSize; }
    // The blocks built by a successful Generate; null and 0 before.
    const uint8_t* GetHeader() const { return m_pHeader; }
    uint32_t GetHeaderBytes() const { return m_pHeader ? m_uiHeaderSize : 0; }
    const uint8_t* GetTrailer() const { return m_pTrailer; }
    uint32_t GetTrailerBytes() const { return m_pTrailer ? m_uiTrailerSize : 0; }

protected:
    uint32_t m_uiGlobalID;  // for messages
    MEDIA_FORMAT m_Format;
    uint8_t* m_pHeader = nullptr;
    uint32_t m_uiHeaderSize = 0;
    uint8_t* m_pTrailer = nullptr;
    uint32_t m_uiTrailerSize = 0;
};
