// The table of export writers: which writer each route, container and output compression gets, or
// the refusal; that it and the outside encoder's command write what the list of containers says; and
// what a whole request (recorded format and parameters) ends in, route and writer.
#include <gtest/gtest.h>

#include <string>

#include "Common/ExportRoute.h"
#include "Node/Export/ExportTypes.h"
#include "Node/Export/ExportWriterTable.h"
#include "Node/Export/FFMpegExport.h"
#include "PixelFormat.h"

namespace
{
using Kind = ExportWriterKind;

const char* KindName(Kind kind)
{
    switch (kind)
    {
    case Kind::None: return "refused";
    case Kind::Png: return "png";
    case Kind::Tiff: return "tiff";
    case Kind::Jpeg: return "jpeg";
    case Kind::Mp4: return "mp4";
    case Kind::EncoderFeed: return "encoder feed";
    }
    return "?";
}

// Whether the outside encoder's command takes the container and compression ("Unknown export format"
// otherwise); *output: the file or pattern it writes.
bool EncoderWrites(uint32_t container, uint8_t compression, std::string* output = nullptr)
{
    FFMPEG_COMMAND_INPUT input;
    input.DeviceNumber = 3;
    input.Program = "/opt/acq/ffmpeg";
    input.PixelFormat = PIXEL_FORMAT_MONO;
    input.Width = 64;
    input.Height = 64;
    input.FrameRate = 100.0f;
    input.Container = container;
    input.OutputCompression = compression;
    input.Monochrome = true;
    input.FrameCount = 10;
    input.OutputDirectory = "/export/Take/Scene";
    input.DeviceFileName = "Cam";
    input.NumberWidth = "02";
    FFMPEG_COMMAND command;
    std::string error;
    const bool built = FFMpegExport::BuildCommand(input, &command, &error);
    EXPECT_TRUE(built || error.find("Unknown export format") != std::string::npos) << error;
    if (built && output)
        *output = command.Arguments.back();
    return built;
}

TEST(ExportWriterTable, EachContainerAndCompressionHasOneWriterOrIsRefused)
{
    struct Case
    {
        ExportRoute route;
        uint32_t container;
        uint8_t compression;
        Kind expected;
    };
    const Case cases[] = {
        // The node's own pipeline: PNG files of the pictures as they are, TIFF files as they are or
        // LZW-compressed, JPEG files of JPEG frames, MP4 files of JPEG, H.264 or H.265 frames;
        // nothing else.
        {ExportRoute::Direct, EXPORT_CONTAINER_PNG, 1, Kind::Png},
        {ExportRoute::Direct, EXPORT_CONTAINER_PNG, 3, Kind::None},
        {ExportRoute::Direct, EXPORT_CONTAINER_PNG, 5, Kind::None},
        {ExportRoute::Direct, EXPORT_CONTAINER_TIF, 1, Kind::Tiff},
        {ExportRoute::Direct, EXPORT_CONTAINER_TIF, 2, Kind::Tiff},
        {ExportRoute::Direct, EXPORT_CONTAINER_TIF, 3, Kind::None},
        {ExportRoute::Direct, EXPORT_CONTAINER_TIF, 5, Kind::None},
        {ExportRoute::Direct, EXPORT_CONTAINER_JPG, 3, Kind::Jpeg},
        {ExportRoute::Direct, EXPORT_CONTAINER_JPG, 1, Kind::None},
        {ExportRoute::Direct, EXPORT_CONTAINER_JPG, 4, Kind::None},
        {ExportRoute::Direct, EXPORT_CONTAINER_MP4, 3, Kind::Mp4},
        {ExportRoute::Direct, EXPORT_CONTAINER_MP4, 4, Kind::Mp4},
        {ExportRoute::Direct, EXPORT_CONTAINER_MP4, 5, Kind::Mp4},
        {ExportRoute::Direct, EXPORT_CONTAINER_MP4, 0, Kind::None},
        {ExportRoute::Direct, EXPORT_CONTAINER_MP4, 1, Kind::None},
        {ExportRoute::Direct, EXPORT_CONTAINER_MP4, 2, Kind::None},
        {ExportRoute::Direct, EXPORT_CONTAINER_RAW, 1, Kind::None},
        {ExportRoute::Direct, EXPORT_CONTAINER_Y4M, 1, Kind::None},
        {ExportRoute::Direct, EXPORT_CONTAINER_MKV, 4, Kind::None},
        {ExportRoute::Direct, uint32_t(ExportContainers().size()), 1, Kind::None},
        // The outside encoder: every output is fed to it, Y4M files among them, and its command
        // refuses what it cannot write.
        {ExportRoute::Encoder, EXPORT_CONTAINER_Y4M, 1, Kind::EncoderFeed},
        {ExportRoute::Encoder, EXPORT_CONTAINER_Y4M, 4, Kind::EncoderFeed},
        {ExportRoute::Encoder, EXPORT_CONTAINER_PNG, 1, Kind::EncoderFeed},
        {ExportRoute::Encoder, EXPORT_CONTAINER_JPG, 3, Kind::EncoderFeed},
        {ExportRoute::Encoder, EXPORT_CONTAINER_TIF, 1, Kind::EncoderFeed},
        {ExportRoute::Encoder, EXPORT_CONTAINER_MP4, 3, Kind::EncoderFeed},
        {ExportRoute::Encoder, EXPORT_CONTAINER_MP4, 4, Kind::EncoderFeed},
        {ExportRoute::Encoder, EXPORT_CONTAINER_MP4, 5, Kind::EncoderFeed},
        {ExportRoute::Encoder, EXPORT_CONTAINER_MP4, 1, Kind::EncoderFeed},
        {ExportRoute::Encoder, EXPORT_CONTAINER_RAW, 1, Kind::EncoderFeed},
        {ExportRoute::Encoder, EXPORT_CONTAINER_MKV, 4, Kind::EncoderFeed},
        // A recording the node does not export has no writer at all.
        {ExportRoute::Refused, EXPORT_CONTAINER_PNG, 1, Kind::None},
        {ExportRoute::Refused, EXPORT_CONTAINER_MP4, 4, Kind::None},
        {ExportRoute::Refused, EXPORT_CONTAINER_Y4M, 1, Kind::None},
    };
    for (const Case& c : cases)
    {
        const std::string what = std::string(ExportContainerName(c.container)) + " / " + std::to_string(c.compression) +
                                 (c.route == ExportRoute::Direct    ? " direct"
                                  : c.route == ExportRoute::Encoder ? " encoder"
                                                                    : " refused");
        const Kind kind = ExportWriterKindOf(c.route, c.container, c.compression);
        EXPECT_STREQ(KindName(kind), KindName(c.expected)) << what;
        const auto writer = CreateExportWriter(c.route, c.container, c.compression);
        EXPECT_EQ(writer != nullptr, c.expected != Kind::None) << what;
    }
}

// What the list of containers says the nodes write is what they write: each output compression a
// container holds has a writer on the node's own pipeline (unless only the encoder writes the
// container) and a command of the encoder, whose file or pattern carries the container's name as its
// extension; a container the nodes do not export has neither, and the node's own writers take no
// compression the container does not hold.
TEST(ExportWriterTable, TheNodesWriteWhatTheListOfContainersSays)
{
    for (const EXPORT_CONTAINER_DESC& container : ExportContainers())
    {
        for (uint8_t compression = 0; compression <= 6; ++compression)
        {
            const std::string what = std::string(container.name) + " / " + std::to_string(compression);
            const bool held = container.outputs != 0 && ExportContainerHolds(container, compression);
            const Kind direct = ExportWriterKindOf(ExportRoute::Direct, container.container, compression);
            EXPECT_EQ(direct != Kind::None, held && !container.encoderOnly) << what;
            std::string output;
            const bool encoded = EncoderWrites(container.container, compression, &output);
            if (held)
            {
                EXPECT_TRUE(encoded) << what;
                const std::string extension = std::string(".") + container.name;
                EXPECT_EQ(output.substr(output.size() - std::min(output.size(), extension.size())), extension) << what;
                EXPECT_EQ(output.find('%') != std::string::npos, container.imageSequence) << what;
            }
            if (container.outputs == 0)
            {
                EXPECT_FALSE(encoded) << what;
            }
            EXPECT_NE(ExportWriterKindOf(ExportRoute::Encoder, container.container, compression), Kind::None) << what;
        }
    }
}

TEST(ExportWriterTable, ARequestEndsInTheWriterOfItsRoute)
{
    struct Case
    {
        const char* what;
        uint8_t recorded;  // the recording's compression
        uint32_t container;
        uint8_t output;
        float scale;
        bool h26xRefused;
        Kind expected;
    };
    const Case cases[] = {
        {"png at scale 1", 1, EXPORT_CONTAINER_PNG, 1, 1.0f, false, Kind::Png},
        {"tif at scale 0.5", 1, EXPORT_CONTAINER_TIF, 1, 0.5f, false, Kind::Tiff},
        {"png at scale 0.3", 1, EXPORT_CONTAINER_PNG, 1, 0.3f, false, Kind::EncoderFeed},
        {"jpg of a JPEG recording", 3, EXPORT_CONTAINER_JPG, 3, 1.0f, false, Kind::Jpeg},
        {"mp4 of JPEG frames", 1, EXPORT_CONTAINER_MP4, 3, 1.0f, false, Kind::Mp4},
        {"mp4 of H.264 the plugin encodes", 1, EXPORT_CONTAINER_MP4, 4, 1.0f, false, Kind::Mp4},
        {"mp4 of H.265 the plugin refuses", 1, EXPORT_CONTAINER_MP4, 5, 1.0f, true, Kind::EncoderFeed},
        {"y4m", 1, EXPORT_CONTAINER_Y4M, 1, 1.0f, false, Kind::EncoderFeed},
        {"mkv", 1, EXPORT_CONTAINER_MKV, 4, 1.0f, false, Kind::EncoderFeed},
        {"jpg of uncompressed frames", 1, EXPORT_CONTAINER_JPG, 1, 1.0f, false, Kind::None},
        {"raw", 1, EXPORT_CONTAINER_RAW, 1, 1.0f, false, Kind::None},
        {"H.264 recording", 4, EXPORT_CONTAINER_PNG, 1, 1.0f, false, Kind::None},
    };
    for (const Case& c : cases)
    {
        IMAGE_FORMAT recorded{};
        recorded.PixelFormat = PIXEL_FORMAT_MONO;
        recorded.Bits = 8;
        recorded.Compression = c.recorded;
        recorded.Width = 64;
        recorded.Height = 64;
        recorded.FrameRate = 100.0f;
        EXPORT_PARAMETERS parameters{};
        parameters.Container = c.container;
        parameters.Compression.type = c.output;
        parameters.Scale = c.scale;
        const ExportRoute route = ExportRouteOf(recorded, parameters, c.h26xRefused);
        EXPECT_STREQ(KindName(ExportWriterKindOf(route, c.container, c.output)), KindName(c.expected)) << c.what;
    }
}
}  // namespace
