// The containers of an export, one row each: the list the node (its route, writers and names), the
// outside encoder's command and acqctl read. A row gives the container's name, which is also its
// files' extension; whether it is an image sequence (one file per picture) or a video (one file per
// camera); whether only the outside encoder can write it; and the output compressions the nodes write
// into it, none for a container the nodes do not export. Which writer writes a row is the node's table
// (Node/Export/ExportWriterTable.h); the encoder's options per output are its command's
// (Node/Export/FFMpegExport.cpp).
//
// A recording's format (MEDIA_FORMAT) numbers its container the same way, and a compressed recording's
// data file takes its name as the suffix.
//
// Threads: reentrant; the list is constant.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// The containers by their numbers on the wire.
enum EXPORT_CONTAINER : uint32_t
{
    EXPORT_CONTAINER_RAW = 0,
    EXPORT_CONTAINER_PNG = 1,
    EXPORT_CONTAINER_JPG = 2,
    EXPORT_CONTAINER_TIF = 3,
    EXPORT_CONTAINER_Y4M = 4,
    EXPORT_CONTAINER_MP4 = 5,
    EXPORT_CONTAINER_MKV = 6,
};

// The output compressions by their numbers on the wire (the request's compression type); 0 asks for
// the container's default.
enum EXPORT_COMPRESSION : uint8_t
{
    EXPORT_COMPRESSION_NONE = 1,
    EXPORT_COMPRESSION_LZW = 2,
    EXPORT_COMPRESSION_JPEG = 3,
    EXPORT_COMPRESSION_H264 = 4,
    EXPORT_COMPRESSION_H265 = 5,
};
inline constexpr uint8_t EXPORT_COMPRESSION_COUNT = 6;  // one past the last

// The name of an output compression, as the client writes it and the node's log shows it ("none",
// "lzw", "jpg", "h264", "h265"); "?" for a number of none.
const char* ExportCompressionName(uint8_t type);
// The number of a name, or of its other spelling ("raw" for none, "jpeg" for jpg); 0 for none.
uint8_t ExportCompressionNamed(std::string_view name);

// A set of output compressions, one bit each.
constexpr uint32_t ExportCompressionBit(uint8_t type)
{
    return type < 32 ? uint32_t(1) << type : 0;
}

struct EXPORT_CONTAINER_DESC
{
    uint32_t container;     // EXPORT_CONTAINER
    const char* name;       // also the extension of its files
    bool imageSequence;     // one file per picture, else one file per camera
    bool encoderOnly;       // the node's own pipeline has no writer for it
    uint32_t outputs;       // the output compressions its files hold; 0: the nodes do not export it
    uint8_t defaultOutput;  // the compression of a request that names none; 0: it must name one
};

// Every row, by number.
std::span<const EXPORT_CONTAINER_DESC> ExportContainers();
// The row of a number or of a name; null for none.
const EXPORT_CONTAINER_DESC* ExportContainerOf(uint32_t container);
const EXPORT_CONTAINER_DESC* ExportContainerNamed(std::string_view name);
// The name, "?" for a number of no row.
const char* ExportContainerName(uint32_t container);
// The nodes write the container's files of that output compression.
bool ExportContainerHolds(const EXPORT_CONTAINER_DESC& container, uint8_t compression);

// Image sequences write one file per picture, videos one file per camera.
inline bool ExportIsImageSequence(uint32_t container)
{
    const EXPORT_CONTAINER_DESC* row = ExportContainerOf(container);
    return row && row->imageSequence;
}
