#include "Common/ExportContainers.h"

#include <iterator>

namespace
{

constexpr uint32_t VideoCodecs = ExportCompressionBit(EXPORT_COMPRESSION_JPEG) |
                                 ExportCompressionBit(EXPORT_COMPRESSION_H264) |
                                 ExportCompressionBit(EXPORT_COMPRESSION_H265);

// Name i is compression i.
constexpr const char* g_CompressionNames[EXPORT_COMPRESSION_COUNT] = {nullptr, "none", "lzw", "jpg", "h264", "h265"};

// The other spellings a user meets (the recording's words for its frames); never printed.
struct COMPRESSION_SPELLING
{
    const char* name;
    uint8_t type;
};
constexpr COMPRESSION_SPELLING g_CompressionSpellings[] = {{"raw", EXPORT_COMPRESSION_NONE},
                                                           {"jpeg", EXPORT_COMPRESSION_JPEG}};

// Row i is container i. Raw frames are no export (PNG and TIFF keep every recorded bit), and the
// nodes write no Matroska file; the route still sends mkv to the outside encoder, whose command
// refuses it. Each row holds exactly what its writer writes: PNG and Y4M pictures as they are, TIFF
// pictures as they are or LZW-compressed.
constexpr EXPORT_CONTAINER_DESC g_Containers[] = {
    {EXPORT_CONTAINER_RAW, "raw", true, false, 0, 0},
    {EXPORT_CONTAINER_PNG, "png", true, false, ExportCompressionBit(EXPORT_COMPRESSION_NONE), EXPORT_COMPRESSION_NONE},
    {EXPORT_CONTAINER_JPG, "jpg", true, false, ExportCompressionBit(EXPORT_COMPRESSION_JPEG), EXPORT_COMPRESSION_JPEG},
    {EXPORT_CONTAINER_TIF, "tif", true, false,
     ExportCompressionBit(EXPORT_COMPRESSION_NONE) | ExportCompressionBit(EXPORT_COMPRESSION_LZW),
     EXPORT_COMPRESSION_NONE},
    {EXPORT_CONTAINER_Y4M, "y4m", false, true, ExportCompressionBit(EXPORT_COMPRESSION_NONE), EXPORT_COMPRESSION_NONE},
    {EXPORT_CONTAINER_MP4, "mp4", false, false, VideoCodecs, 0},
    {EXPORT_CONTAINER_MKV, "mkv", false, true, 0, 0},
};

constexpr bool InNumberOrder()
{
    for (uint32_t i = 0; i < std::size(g_Containers); ++i)
        if (g_Containers[i].container != i)
            return false;
    return true;
}
static_assert(InNumberOrder(), "row i of the container list is container i");

}  // namespace

std::span<const EXPORT_CONTAINER_DESC> ExportContainers()
{
    return g_Containers;
}

const EXPORT_CONTAINER_DESC* ExportContainerOf(uint32_t container)
{
    return container < std::size(g_Containers) ? &g_Containers[container] : nullptr;
}

const EXPORT_CONTAINER_DESC* ExportContainerNamed(std::string_view name)
{
    for (const EXPORT_CONTAINER_DESC& row : g_Containers)
        if (name == row.name)
            return &row;
    return nullptr;
}

const char* ExportContainerName(uint32_t container)
{
    const EXPORT_CONTAINER_DESC* row = ExportContainerOf(container);
    return row ? row->name : "?";
}

const char* ExportCompressionName(uint8_t type)
{
    return type < EXPORT_COMPRESSION_COUNT && g_CompressionNames[type] ? g_CompressionNames[type] : "?";
}

uint8_t ExportCompressionNamed(std::string_view name)
{
    for (uint8_t type = 0; type < EXPORT_COMPRESSION_COUNT; ++type)
        if (g_CompressionNames[type] && name == g_CompressionNames[type])
            return type;
    for (const COMPRESSION_SPELLING& spelling : g_CompressionSpellings)
        if (name == spelling.name)
            return spelling.type;
    return 0;
}

bool ExportContainerHolds(const EXPORT_CONTAINER_DESC& container, uint8_t compression)
{
    return (container.outputs & ExportCompressionBit(compression)) != 0;
}
