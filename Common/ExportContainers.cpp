#include "Common/ExportContainers.h"

#include <iterator>

namespace {

constexpr uint8_t Uncompressed = 1;
constexpr uint8_t Jpeg = 3;
constexpr uint32_t VideoCodecs =
    ExportCompressionBit(Jpeg) | ExportCompressionBit(4) | ExportCompressionBit(5);

// Row i is container i. Raw frames are no export (PNG and TIFF keep every recorded bit), and the
// nodes write no Matroska file; the route still sends mkv to the outside encoder, whose command
// refuses it.
constexpr EXPORT_CONTAINER_DESC g_Containers[] = {
    {EXPORT_CONTAINER_RAW, "raw", true, false, 0, 0},
    {EXPORT_CONTAINER_PNG, "png", true, false, EXPORT_ANY_COMPRESSION, Uncompressed},
    {EXPORT_CONTAINER_JPG, "jpg", true, false, ExportCompressionBit(Jpeg), Jpeg},
    {EXPORT_CONTAINER_TIF, "tif", true, false, EXPORT_ANY_COMPRESSION, Uncompressed},
    {EXPORT_CONTAINER_Y4M, "y4m", false, true, EXPORT_ANY_COMPRESSION, Uncompressed},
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

bool ExportContainerHolds(const EXPORT_CONTAINER_DESC& container, uint8_t compression)
{
    return container.outputs == EXPORT_ANY_COMPRESSION || (container.outputs & ExportCompressionBit(compression)) != 0;
}
