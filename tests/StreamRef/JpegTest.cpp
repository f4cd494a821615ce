// JPEG through the plugin: compression judged by libjpeg itself (colour space, subsampling of the
// class, fidelity), and recorded JPEG frames decoded or passed through.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "PixelFormat.h"
#include "StreamRefTestSupport.h"

namespace {

using namespace streamtest;
using Bytes = std::vector<uint8_t>;

struct DecodedJpeg
{
    unsigned width = 0, height = 0, components = 0;
    int lumaSamplingX = 0, lumaSamplingY = 0;
    Bytes pixels;  // gray or RGB
};

struct TestJpegError
{
    jpeg_error_mgr manager;
    jmp_buf jump;
};

void OnTestJpegError(j_common_ptr info)
{
    longjmp(reinterpret_cast<TestJpegError*>(info->err)->jump, 1);
}

bool DecodeWithLibjpeg(const Bytes& jpeg, DecodedJpeg* out)
{
    jpeg_decompress_struct info;
    TestJpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = OnTestJpegError;
    if (setjmp(error.jump))
    {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), jpeg.size());
    jpeg_read_header(&info, TRUE);
    out->width = info.image_width;
    out->height = info.image_height;
    out->components = info.num_components;
    out->lumaSamplingX = info.comp_info[0].h_samp_factor;
    out->lumaSamplingY = info.comp_info[0].v_samp_factor;
    info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&info);
    const size_t stride = size_t(info.output_width) * info.output_components;
    out->pixels.assign(stride * info.output_height, 0);
    while (info.output_scanline < info.output_height)
    {
        JSAMPROW row = out->pixels.data() + info.output_scanline * stride;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

class JpegStreams : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(plugin.Load()) << plugin.library.Error(); }
    StreamLibrary plugin;
};

constexpr unsigned WIDTH = 96, HEIGHT = 64;

// An RGBX frame with three different smooth channels.
Bytes ColourPattern()
{
    Bytes image(WIDTH * HEIGHT * 4);
    for (unsigned y = 0; y < HEIGHT; ++y)
        for (unsigned x = 0; x < WIDTH; ++x)
        {
            uint8_t* p = &image[(y * WIDTH + x) * 4];
            p[0] = static_cast<uint8_t>(40 + x * 2);
            p[1] = static_cast<uint8_t>(30 + y * 3);
            p[2] = static_cast<uint8_t>(200 - x - y);
            p[3] = 0;
        }
    return image;
}

Bytes DropFourthByte(const Bytes& rgbx)
{
    Bytes rgb;
    for (size_t i = 0; i < rgbx.size(); i += 4)
        rgb.insert(rgb.end(), rgbx.begin() + i, rgbx.begin() + i + 3);
    return rgb;
}

struct RoundTripCase
{
    const char* name;
    uint32_t pixelFormat;
    uint8_t qualityClass;
    unsigned components;
    int lumaSampling;  // 2 for 4:2:0, 1 for 4:4:4
};

TEST_F(JpegStreams, RoundTripWithinPsnrBound)
{
    const RoundTripCase cases[] = {
        {"Mono class 1", PIXEL_FORMAT_MONO, 1, 1, 1},
        {"Mono class 4", PIXEL_FORMAT_MONO, 4, 1, 1},
        {"RGBX class 1", PIXEL_FORMAT_RGBX, 1, 3, 2},
        {"RGBX class 4", PIXEL_FORMAT_RGBX, 4, 3, 1},
    };
    for (const RoundTripCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const bool mono = c.pixelFormat == PIXEL_FORMAT_MONO;
        const IMAGE_FORMAT format = MakeFormat(c.pixelFormat, 8, mono ? 8 : 32, WIDTH, HEIGHT);
        CAMERA_STREAM_PARAMETERS params = MakeParams(format, 1, STREAM_OUTPUT_JPEG);
        params.Compression.QualityClass = c.qualityClass;
        params.Compression.Quality = 0.9f;
        const Bytes source = mono ? MovingPattern(WIDTH, HEIGHT, 3) : ColourPattern();
        SyncStream stream(plugin, format, params);
        ASSERT_TRUE(stream.initialized) << acqtest::HarnessLog::Dump();
        Bytes jpeg;
        ASSERT_TRUE(stream.Run(source, &jpeg, 5, 77));
        ASSERT_LE(jpeg.size(), static_cast<size_t>(stream.outputSize));
        DecodedJpeg decoded;
        ASSERT_TRUE(DecodeWithLibjpeg(jpeg, &decoded));
        EXPECT_EQ(decoded.width, WIDTH);
        EXPECT_EQ(decoded.height, HEIGHT);
        EXPECT_EQ(decoded.components, c.components);
        EXPECT_EQ(decoded.lumaSamplingX, c.lumaSampling);
        EXPECT_EQ(decoded.lumaSamplingY, c.lumaSampling);
        const Bytes expected = mono ? source : DropFourthByte(source);
        ASSERT_EQ(decoded.pixels.size(), expected.size());
        EXPECT_GT(Psnr(decoded.pixels.data(), expected.data(), expected.size()), 35.0);

        // The recorded frame decodes through the plugin too (JPEG input, uncompressed output), and
        // passes through unchanged when JPEG is asked again.
        IMAGE_FORMAT recorded = format;
        recorded.Compression = STREAM_OUTPUT_JPEG;
        SyncStream decoder(plugin, recorded, MakeParams(recorded));
        ASSERT_TRUE(decoder.initialized);
        Bytes picture;
        ASSERT_TRUE(decoder.Run(jpeg, &picture, 5, 77));
        ASSERT_EQ(picture.size(), size_t(WIDTH) * HEIGHT * (mono ? 1 : 4));
        const Bytes comparable = mono ? picture : DropFourthByte(picture);
        EXPECT_GT(Psnr(comparable.data(), expected.data(), expected.size()), 35.0);
        SyncStream passThrough(plugin, recorded, MakeParams(recorded, 1, STREAM_OUTPUT_JPEG));
        ASSERT_TRUE(passThrough.initialized);
        Bytes same;
        ASSERT_TRUE(passThrough.Run(jpeg, &same));
        EXPECT_EQ(same, jpeg);
    }
}

TEST_F(JpegStreams, SubsamplingClassTwoIsFourTwoTwo)
{
    const IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_YUV422P, 8, 16, WIDTH, HEIGHT);
    CAMERA_STREAM_PARAMETERS params = MakeParams(format, 2, STREAM_OUTPUT_JPEG);
    params.Compression.QualityClass = 2;
    SyncStream stream(plugin, format, params);
    ASSERT_TRUE(stream.initialized);
    Bytes planar(WIDTH * HEIGHT * 2, 128);
    Bytes jpeg;
    ASSERT_TRUE(stream.Run(planar, &jpeg));
    DecodedJpeg decoded;
    ASSERT_TRUE(DecodeWithLibjpeg(jpeg, &decoded));
    EXPECT_EQ(decoded.width, WIDTH / 2);
    EXPECT_EQ(decoded.lumaSamplingX, 2);
    EXPECT_EQ(decoded.lumaSamplingY, 1);
}

TEST_F(JpegStreams, BrokenRecordedFramesFail)
{
    IMAGE_FORMAT recorded = MakeFormat(PIXEL_FORMAT_MONO, 8, 8, WIDTH, HEIGHT, STREAM_OUTPUT_JPEG);
    SyncStream decoder(plugin, recorded, MakeParams(recorded));
    ASSERT_TRUE(decoder.initialized);
    Bytes picture;
    EXPECT_FALSE(decoder.Run(Bytes(100, 0x17), &picture));
    // A valid JPEG of another size is refused, not written past the picture.
    const IMAGE_FORMAT small = MakeFormat(PIXEL_FORMAT_MONO, 8, 8, 32, 16);
    SyncStream encoder(plugin, small, MakeParams(small, 1, STREAM_OUTPUT_JPEG));
    ASSERT_TRUE(encoder.initialized);
    Bytes jpeg;
    ASSERT_TRUE(encoder.Run(Bytes(32 * 16, 100), &jpeg));
    EXPECT_FALSE(decoder.Run(jpeg, &picture));
}

}  // namespace
