// The outside encoder's argument vector: the option tables by output kind, quality level, colour and
// sample depth, the input formats by recorded pixel format, the option order, and an export root
// from the client that must stay one output argument whatever it holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Node/Export/ExportTypes.h"
#include "Node/Export/FFMpegExport.h"
#include "PixelFormat.h"

namespace
{
// Baseline for the tests below: an 8-bit mono 640 x 480 recording of 1000 frames. Each test
// overrides just the fields it is about, so a changed value here shifts expected texts throughout
// the file. Level, Scale and SixteenBit are not set here and keep the struct's own defaults.
FFMPEG_COMMAND_INPUT Input(uint32_t container, uint8_t compression = 1)
{
    FFMPEG_COMMAND_INPUT input;
    // Comes back as the "Camera 7: " prefix of the refusal messages expected below.
    input.DeviceNumber = 7;
    input.Port = 5560;
    input.Program = "/opt/acq/ffmpeg";
    input.PixelFormat = PIXEL_FORMAT_MONO;
    input.Width = 640;
    input.Height = 480;
    input.FrameRate = 100.0f;
    input.Container = container;
    input.OutputCompression = compression;
    input.Monochrome = true;
    input.FrameCount = 1000;
    // Unlike 0 or 1, a start of 17 shows that "-start_number" carries the recording's first frame
    // number.
    input.FirstFrameNumber = 17;
    input.OutputDirectory = "/export/Take/Scene/Frames/Cam";
    input.DeviceFileName = "Cam";
    // Text, not a number: it goes between '%' and 'd' of the picture pattern, so "04" gives
    // "%04d.png".
    input.NumberWidth = "04";
    return input;
}

// For inputs that must be accepted: a refusal fails the test with the builder's error text, but
// does not end it, as EXPECT_TRUE carries on. Tests of refusals call BuildCommand themselves. Pass
// command to look at the fields that come with the arguments, such as FrameBytes or OutputFile.
std::vector<std::string> Build(const FFMPEG_COMMAND_INPUT& input, FFMPEG_COMMAND* command = nullptr)
{
    FFMPEG_COMMAND built;
    std::string error;
    EXPECT_TRUE(FFMpegExport::BuildCommand(input, &built, &error)) << error;
    if (command)
        *command = built;
    return built.Arguments;
}

// Joins the half-open range [from, to) with single blanks. The range is cut at the end of the
// vector, so an index from IndexOf that means "absent" gives an empty or shorter text instead of
// reading past the end.
std::string Joined(const std::vector<std::string>& arguments, size_t from, size_t to)
{
    std::string text;
    for (size_t i = from; i < to && i < arguments.size(); ++i)
        text += (text.empty() ? "" : " ") + arguments[i];
    return text;
}

// Compares whole arguments, so an "-i" inside a path does not count. An option that is absent
// gives arguments.size(), which is what the tests compare with to show that it was left out.
size_t IndexOf(const std::vector<std::string>& arguments, const std::string& what)
{
    for (size_t i = 0; i < arguments.size(); ++i)
        if (arguments[i] == what)
            return i;
    return arguments.size();
}

// The options between the input URL and "-frames:v".
std::string OutputOptions(const std::vector<std::string>& arguments)
{
    // The 2 steps over "-i" and its URL. The scale filter comes after "-frames:v" and so never
    // shows up in this text.
    return Joined(arguments, IndexOf(arguments, "-i") + 2, IndexOf(arguments, "-frames:v"));
}

// Builds the command for each of the 8 rows at 4 levels, 2 depths and mono or colour, 128 commands
// in all, and compares the whole text of the output options. An option too many, one missing or a
// changed order therefore fails as well as a wrong value.
TEST(FFMpegCommand, OptionTablesByKindLevelColourAndDepth)
{
    struct Kind
    {
        uint32_t container;
        uint8_t compression;
        // Whatever comes first among the output options, which for Y4M is the "-f" option rather
        // than a codec. An empty text means that nothing is expected in this place, here and in
        // the members below.
        const char* codec;
        // Indexed by level, 0 to 2, as is quality.
        const char* preset[3];
        const char* quality[3];
        // 8-bit mono, 8-bit colour, 16-bit mono, 16-bit colour; one value or three by level.
        std::vector<std::vector<const char*>> format;
    };
    // The {""} entries of the 16-bit JPEG rows expect no "-pix_fmt" at all, which is not the same
    // as an empty value after it.
    const Kind kinds[] = {
        {EXPORT_CONTAINER_PNG, 1, "", {"", "", ""}, {"", "", ""}, {{"gray"}, {"rgba"}, {"gray16be"}, {"rgba64be"}}},
        {EXPORT_CONTAINER_JPG,
         3,
         "",
         {"", "", ""},
         {"-q:v 7", "-q:v 5", "-q:v 3"},
         {{"yuvj420p", "yuvj422p", "yuvj444p"}, {"yuvj420p", "yuvj422p", "yuvj444p"}, {""}, {""}}},
        {EXPORT_CONTAINER_TIF,
         1,
         "",
         {"-compression_algo raw", "-compression_algo raw", "-compression_algo raw"},
         {"", "", ""},
         {{"gray"}, {"rgba"}, {"gray16le"}, {"rgba64le"}}},
        {EXPORT_CONTAINER_TIF,
         2,
         "",
         {"-compression_algo lzw", "-compression_algo lzw", "-compression_algo lzw"},
         {"", "", ""},
         {{"gray"}, {"rgba"}, {"gray16le"}, {"rgba64le"}}},
        {EXPORT_CONTAINER_Y4M,
         1,
         "-f yuv4mpegpipe",
         {"", "", ""},
         {"", "", ""},
         {{"gray"},
          {"yuv420p", "yuv422p", "yuv444p"},
          {"gray16le -strict -1"},
          {"yuv420p16le -strict -1", "yuv422p16le -strict -1", "yuv444p16le -strict -1"}}},
        {EXPORT_CONTAINER_MP4,
         3,
         "-c:v mjpeg",
         {"", "", ""},
         {"-q:v 7", "-q:v 5", "-q:v 3"},
         {{"yuvj420p", "yuvj422p", "yuvj444p"}, {"yuvj420p", "yuvj422p", "yuvj444p"}, {""}, {""}}},
        {EXPORT_CONTAINER_MP4,
         4,
         "-c:v libx264",
         {"-preset faster", "-preset medium", "-preset slower"},
         {"-crf 27", "-crf 23", "-crf 18"},
         {{"gray"}, {"yuv420p", "yuv420p", "yuv422p"}, {"gray10le"}, {"yuv420p10le", "yuv420p10le", "yuv422p10le"}}},
        {EXPORT_CONTAINER_MP4,
         5,
         "-c:v libx265",
         {"-preset faster", "-preset medium", "-preset slower"},
         {"-crf 27", "-crf 23", "-crf 18"},
         {{"gray"}, {"yuv420p", "yuv420p", "yuv422p"}, {"gray10le"}, {"yuv420p10le", "yuv420p10le", "yuv422p10le"}}},
    };
    for (const Kind& kind : kinds)
        for (uint32_t level = 0; level <= 3; ++level)
            for (int depth = 0; depth < 2; ++depth)
                for (int colour = 0; colour < 2; ++colour)
                {
                    FFMPEG_COMMAND_INPUT input = Input(kind.container, kind.compression);
                    input.Level = level;
                    input.SixteenBit = depth == 1;
                    input.Monochrome = colour == 0;
                    // The pixel format has to change together with Monochrome, so that the input
                    // describes a recording that can exist.
                    input.PixelFormat = colour ? PIXEL_FORMAT_BAYER_RG : PIXEL_FORMAT_MONO;
                    // Level 3 lies past the tables and is expected to give the same options as
                    // level 2.
                    const uint32_t column = level > 2 ? 2 : level;
                    // The order of the format lists: 0 is 8-bit mono, 1 is 8-bit colour, 2 is
                    // 16-bit mono, 3 is 16-bit colour.
                    const std::vector<const char*>& formats = kind.format[depth * 2 + colour];
                    const std::string format = formats.size() == 1 ? formats[0] : formats[column];
                    // Codec, preset, quality and pixel format are joined in this order, without
                    // blanks for empty parts. For H.264 in 16-bit colour at level 1 this gives
                    // "-c:v libx264 -preset medium -crf 23 -pix_fmt yuv420p10le".
                    std::string expected = kind.codec;
                    for (const std::string& part : {std::string(kind.preset[column]), std::string(kind.quality[column]),
                                                    format.empty() ? std::string() : "-pix_fmt " + format})
                        if (!part.empty())
                            expected += (expected.empty() ? "" : " ") + part;
                    EXPECT_EQ(OutputOptions(Build(input)), expected)
                        << "container " << kind.container << " compression " << int(kind.compression) << " level "
                        << level << (depth ? " 16-bit" : " 8-bit") << (colour ? " colour" : " mono");
                }
}

// Checks what is said about the raw stream on the input side, and the frame size that goes with
// it. Raw video has no header, so name, depth and FrameBytes must agree or the encoder would cut
// the stream into frames at the wrong places.
TEST(FFMpegCommand, InputFormatByRecordedPixelFormatAndDepth)
{
    struct Case
    {
        uint32_t pixelFormat;
        const char* name8;
        const char* name16;  // nullptr: the 16-bit flag is cleared
        uint64_t bytes8;     // one 640 x 480 frame
    };
    const uint64_t pixels = 640 * 480;
    // Bayer recordings are declared as rgba, 4 bytes a pixel, not as one-byte mosaics. The planar
    // and NV formats with quarter-size chroma take 3/2 bytes a pixel: 307200 pixels make 460800
    // bytes.
    const Case cases[] = {
        {PIXEL_FORMAT_MONO, "gray", "gray16le", pixels},
        {PIXEL_FORMAT_BAYER_RG, "rgba", "rgba64le", pixels * 4},
        {PIXEL_FORMAT_BAYER_GB, "rgba", "rgba64le", pixels * 4},
        {PIXEL_FORMAT_RGBX, "rgba", "rgba64le", pixels * 4},
        {PIXEL_FORMAT_RGB, "rgb24", "rgb48le", pixels * 3},
        {PIXEL_FORMAT_BGR, "bgr24", "bgr48le", pixels * 3},
        {PIXEL_FORMAT_BGRX, "bgra", "bgra64le", pixels * 4},
        {PIXEL_FORMAT_YUV422, "yuyv422", nullptr, pixels * 2},
        {PIXEL_FORMAT_YUV422_R, "uyvy422", nullptr, pixels * 2},
        {PIXEL_FORMAT_YUV420P, "yuv420p", "yuv420p16le", pixels * 3 / 2},
        {PIXEL_FORMAT_YUV422P, "yuv422p", "yuv422p16le", pixels * 2},
        {PIXEL_FORMAT_YUV444P, "yuv444p", "yuv444p16le", pixels * 3},
        {PIXEL_FORMAT_NV12, "nv12", nullptr, pixels * 3 / 2},
        {PIXEL_FORMAT_NV21, "nv21", nullptr, pixels * 3 / 2},
    };
    for (const Case& c : cases)
        for (bool sixteen : {false, true})
        {
            FFMPEG_COMMAND_INPUT input = Input(EXPORT_CONTAINER_TIF);
            input.PixelFormat = c.pixelFormat;
            input.SixteenBit = sixteen;
            FFMPEG_COMMAND command;
            const std::vector<std::string> arguments = Build(input, &command);
            // Asking for 16 bits only counts where the format has a 16-bit input name. Elsewhere
            // the command must come back with SixteenBit cleared and the 8-bit frame size.
            const bool wide = sixteen && c.name16;
            // Arguments 3 to 6, after the program, "-hide_banner" and "-nostdin".
            EXPECT_EQ(Joined(arguments, 3, 7), std::string("-f rawvideo -pix_fmt ") + (wide ? c.name16 : c.name8))
                << c.pixelFormat << (sixteen ? " 16-bit" : " 8-bit");
            EXPECT_EQ(command.SixteenBit, wide) << c.pixelFormat;
            EXPECT_EQ(command.FrameBytes, c.bytes8 * (wide ? 2 : 1)) << c.pixelFormat;
        }
    // Odd sizes: the chroma planes round up, as the encoder's raw reader does.
    FFMPEG_COMMAND_INPUT odd = Input(EXPORT_CONTAINER_TIF);
    odd.PixelFormat = PIXEL_FORMAT_YUV420P;
    odd.Width = 33;
    odd.Height = 9;
    FFMPEG_COMMAND command;
    Build(odd, &command);
    // Luma is 33 x 9 = 297 bytes and each chroma plane 17 x 5 = 85, together 467. Rounding the
    // chroma sides down would give 16 x 4 and only 425.
    EXPECT_EQ(command.FrameBytes, 33u * 9 + 2 * 17 * 5);

    // The formats the encoder has no input for are named after the text.
    const struct
    {
        uint32_t pixelFormat;
        // The end of the message: the bare number where the format has no name, else the name with
        // the number in brackets. The number is needed because 11 and 12 share the name YUV411.
        const char* named;
    } unknown[] = {{0, ": 0"},
                   {10, ": YUV420 (10)"},
                   {11, ": YUV411 (11)"},
                   {12, ": YUV411 (12)"},
                   {15, ": YUV444 (15)"},
                   {17, ": YUV420P_R (17)"},
                   {24, ": 24"},
                   {256, ": 256"}};
    for (const auto& u : unknown)
    {
        // PNG with compression 1 is accepted for other formats, so the refusal can only come from
        // the pixel format.
        FFMPEG_COMMAND_INPUT input = Input(EXPORT_CONTAINER_PNG);
        input.PixelFormat = u.pixelFormat;
        FFMPEG_COMMAND refused;
        std::string error;
        EXPECT_FALSE(FFMpegExport::BuildCommand(input, &refused, &error)) << u.pixelFormat;
        EXPECT_EQ(error, std::string("Camera 7: Recordings with unknown pixel format") + u.named);
    }
}

// Pins the complete vector. The order matters because FFmpeg applies options to the next file
// named: the first "-pix_fmt", the size and the rate describe the raw input and must precede "-i",
// while the second "-pix_fmt" and what follows belong to the output, which comes last.
TEST(FFMpegCommand, ImageSequenceInOptionOrder)
{
    FFMPEG_COMMAND_INPUT input = Input(EXPORT_CONTAINER_PNG);
    // The port the listener bound: the slot's own, or another where that was taken.
    input.Port = 40123;
    // 640 x 0.3 = 192 and 480 x 0.3 = 144, the sides in the filter expected below.
    input.Scale = 0.3f;
    const std::vector<std::string> expected = {"/opt/acq/ffmpeg",
                                               "-hide_banner",
                                               "-nostdin",
                                               "-f",
                                               "rawvideo",
                                               "-pix_fmt",
                                               "gray",
                                               "-s:v",
                                               "640x480",
                                               "-framerate",
                                               "100.000000",
                                               "-i",
                                               "tcp://127.0.0.1:40123",
                                               "-pix_fmt",
                                               "gray",
                                               "-frames:v",
                                               "1000",
                                               "-vf",
                                               "scale=192:144",
                                               "-y",
                                               "-start_number",
                                               "17",
                                               "file:/export/Take/Scene/Frames/Cam/%04d.png"};
    FFMPEG_COMMAND command;
    EXPECT_EQ(Build(input, &command), expected);
    // What a failed encoder may have written: the pictures of the camera's directory.
    EXPECT_EQ(command.OutputDirectory, "/export/Take/Scene/Frames/Cam");
    // Given without the dot. An image sequence sets this and leaves OutputFile empty; a video file
    // does the reverse, as the next test shows.
    EXPECT_EQ(command.SequenceExtension, "png");
    EXPECT_EQ(command.OutputFile, "");
}

TEST(FFMpegCommand, VideoFilesAndScaleFilter)
{
    // Y4M: the format option and the device's file name with the extension; no start number.
    FFMPEG_COMMAND_INPUT y4m = Input(EXPORT_CONTAINER_Y4M);
    // A video file goes directly into the scene's directory, where the device's name tells it from
    // those of other cameras.
    y4m.OutputDirectory = "/export/Take/Scene";
    FFMPEG_COMMAND command;
    std::vector<std::string> arguments = Build(y4m, &command);
    EXPECT_EQ(Joined(arguments, IndexOf(arguments, "-i") + 2, IndexOf(arguments, "-i") + 4), "-f yuv4mpegpipe");
    EXPECT_EQ(arguments.back(), "file:/export/Take/Scene/Cam.y4m");
    EXPECT_EQ(command.OutputDirectory, "/export/Take/Scene");
    EXPECT_EQ(command.OutputFile, "Cam.y4m");
    EXPECT_EQ(command.SequenceExtension, "");
    EXPECT_EQ(IndexOf(arguments, "-start_number"), arguments.size());

    // MP4 H.264 at High.
    FFMPEG_COMMAND_INPUT h264 = Input(EXPORT_CONTAINER_MP4, 4);
    h264.Level = 2;
    h264.OutputDirectory = "/export/Take/Scene";
    arguments = Build(h264);
    EXPECT_EQ(OutputOptions(arguments), "-c:v libx264 -preset slower -crf 18 -pix_fmt gray");
    EXPECT_EQ(arguments.back(), "file:/export/Take/Scene/Cam.mp4");

    // 16-bit MJPEG has no output pixel format: "-pix_fmt" is left out rather than given the next option.
    FFMPEG_COMMAND_INPUT mjpeg = Input(EXPORT_CONTAINER_MP4, 3);
    mjpeg.SixteenBit = true;
    arguments = Build(mjpeg);
    EXPECT_EQ(OutputOptions(arguments), "-c:v mjpeg -q:v 7");
    // The frame count directly follows the quality value, so no stray "-pix_fmt" or empty argument
    // sits between them.
    EXPECT_EQ(IndexOf(arguments, "-frames:v"), IndexOf(arguments, "-q:v") + 2);

    // A scale that rounds the width to 0 adds no filter; scale 1 adds none; others round each side.
    struct Scale
    {
        float scale;
        const char* filter;  // nullptr: none
    };
    // 640 x 0.0001 is 0.064, which rounds to a width of 0, and a filter with that size would be of
    // no use.
    for (const Scale& s : {Scale{0.0001f, nullptr}, Scale{1.0f, nullptr}, Scale{0.5f, "scale=320:240"},
                           Scale{2.0f, "scale=1280:960"}, Scale{0.3f, "scale=192:144"}})
    {
        FFMPEG_COMMAND_INPUT input = Input(EXPORT_CONTAINER_TIF);
        input.Scale = s.scale;
        arguments = Build(input);
        const size_t filter = IndexOf(arguments, "-vf");
        if (!s.filter)
        {
            EXPECT_EQ(filter, arguments.size()) << s.scale;
        }
        else
        {
            EXPECT_EQ(Joined(arguments, filter, filter + 2), std::string("-vf ") + s.filter) << s.scale;
        }
    }
}

// A pair of container and compression that the option tables lack must give an error, with both
// numbers in the text as (container / compression). Several rows use a container that is accepted
// with another compression, which shows that the pair is looked up and not the container alone.
TEST(FFMpegCommand, ContainersWithoutARowAreRefused)
{
    struct Case
    {
        uint32_t container;
        uint8_t compression;
        const char* error;
    };
    for (const Case& c : {Case{EXPORT_CONTAINER_MKV, 4, "Camera 7: Unknown export format (6 / 4)"},
                          Case{EXPORT_CONTAINER_RAW, 1, "Camera 7: Unknown export format (0 / 1)"},
                          Case{EXPORT_CONTAINER_MP4, 1, "Camera 7: Unknown export format (5 / 1)"},
                          Case{EXPORT_CONTAINER_MP4, 2, "Camera 7: Unknown export format (5 / 2)"},
                          Case{EXPORT_CONTAINER_MP4, 6, "Camera 7: Unknown export format (5 / 6)"},
                          Case{EXPORT_CONTAINER_PNG, 5, "Camera 7: Unknown export format (1 / 5)"},
                          Case{EXPORT_CONTAINER_Y4M, 3, "Camera 7: Unknown export format (4 / 3)"},
                          Case{EXPORT_CONTAINER_TIF, 3, "Camera 7: Unknown export format (3 / 3)"},
                          Case{9, 1, "Camera 7: Unknown export format (9 / 1)"}})
    {
        FFMPEG_COMMAND command;
        std::string error;
        // Calls the builder directly, since Build would count the refusal as a failure.
        EXPECT_FALSE(FFMpegExport::BuildCommand(Input(c.container, c.compression), &command, &error));
        EXPECT_EQ(error, c.error);
    }
}

// The root holds a leading dash, quotes, blanks, a colon, a '%d' and the text of an option. It
// stays whole because it is one element of the vector, and the "file:" in front keeps FFmpeg from
// reading the dash as an option or the colon as the end of a protocol name.
TEST(FFMpegCommand, HostileExportRootStaysOneOutputArgument)
{
    const std::string root = "-x \"q\" 'a b' 100%d a:b -i /etc/shadow";
    FFMPEG_COMMAND_INPUT sequence = Input(EXPORT_CONTAINER_PNG);
    sequence.OutputDirectory = root + "/Take/Scene/Frames/Cam%";
    std::vector<std::string> arguments = Build(sequence);
    // In a picture pattern '%' starts a number field, so those of the path are doubled, and the
    // one that ends "Cam%" too. Only the builder's own "%04d" stays single.
    EXPECT_EQ(arguments.back(), "file:-x \"q\" 'a b' 100%%d a:b -i /etc/shadow/Take/Scene/Frames/Cam%%/%04d.png");
    EXPECT_EQ(IndexOf(arguments, "-i"), 11u);  // only the encoder's own input
    // The 23 arguments of the image sequence above, less "-vf" and its value, as no scale is set
    // here. A split root would raise the count.
    EXPECT_EQ(arguments.size(), 21u);

    // A video file name is not a pattern: '%' stays as it is.
    FFMPEG_COMMAND_INPUT video = Input(EXPORT_CONTAINER_MP4, 4);
    video.OutputDirectory = root + "/Take/Scene";
    video.DeviceFileName = "Cam%d";
    arguments = Build(video);
    EXPECT_EQ(arguments.back(), "file:" + root + "/Take/Scene/Cam%d.mp4");
    EXPECT_EQ(IndexOf(arguments, "-i"), 11u);
}
}  // namespace
