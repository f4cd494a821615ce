// JPEG through the plugin: compression judged by libjpeg itself (colour space, subsampling of the
// class, fidelity), and recorded JPEG frames decoded or passed through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include "PixelFormat.h"
#include "StreamRefTestSupport.h"

namespace
{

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

// libjpeg's own file of a picture given as interleaved rows (planar YUV interleaved with its chroma
// repeated over the pixels it covers), at the plugin's quality and the sampling of the class.
Bytes LibjpegFile(const Bytes& rows, J_COLOR_SPACE space, int components, unsigned width, unsigned height, int quality,
                  int samplingX, int samplingY)
{
    jpeg_compress_struct info;
    TestJpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = OnTestJpegError;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(error.jump))
    {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return {};
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = components;
    info.in_color_space = space;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (components > 1)
    {
        info.comp_info[0].h_samp_factor = samplingX;
        info.comp_info[0].v_samp_factor = samplingY;
        for (int c = 1; c < 3; ++c)
            info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&info, TRUE);
    const size_t stride = size_t(width) * components;
    while (info.next_scanline < info.image_height)
    {
        JSAMPROW row = const_cast<JSAMPROW>(rows.data() + info.next_scanline * stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes file(buffer, buffer + size);
    std::free(buffer);
    return file;
}

// A video-range level at JPEG's full range: (Y - 16) x 255 / 219, (C - 128) x 255 / 224 + 128.
uint8_t FullLuma(uint8_t level)
{
    return static_cast<uint8_t>(std::clamp<long>(std::lround((level - 16) * 255.0 / 219.0), 0, 255));
}

uint8_t FullChroma(uint8_t level)
{
    return static_cast<uint8_t>(std::clamp<long>(std::lround((level - 128) * 255.0 / 224.0) + 128, 0, 255));
}

// The plugin hands pictures that need no pixel stage to libjpeg straight from the frame, and planar
// YUV as raw data with its own chroma downsampling, its video-range levels taken to full range: the
// file is byte for byte the one libjpeg makes from the same picture given as rows (YUV at full
// range), for every planar layout and class, Mono and RGB.
TEST_F(JpegStreams, FramesGoInAsLibjpegWouldTakeThem)
{
    constexpr unsigned W = 64, H = 48;  // a whole number of 16 x 16 blocks: raw data
    const struct
    {
        uint32_t pixelFormat;
        unsigned pixelSize;
        unsigned chromaShiftX, chromaShiftY;  // of the input's planes
    } formats[] = {{PIXEL_FORMAT_YUV420P, 12, 1, 1}, {PIXEL_FORMAT_YUV422P, 16, 1, 0}, {PIXEL_FORMAT_YUV444P, 24, 0, 0},
                   {PIXEL_FORMAT_MONO, 8, 0, 0},     {PIXEL_FORMAT_RGB, 24, 0, 0},     {PIXEL_FORMAT_BGRX, 32, 0, 0}};
    const struct
    {
        uint8_t qualityClass;
        int samplingX, samplingY;
    } classes[] = {{1, 2, 2}, {2, 2, 1}, {4, 1, 1}};
    uint32_t noise = 99;
    for (const auto& f : formats)
        for (const auto& c : classes)
        {
            SCOPED_TRACE(::testing::Message() << PixelFormatName(f.pixelFormat) << " class " << int(c.qualityClass));
            const IMAGE_FORMAT format = MakeFormat(f.pixelFormat, 8, f.pixelSize, W, H);
            CAMERA_STREAM_PARAMETERS params = MakeParams(format, 1, STREAM_OUTPUT_JPEG);
            params.Compression.QualityClass = c.qualityClass;
            Bytes frame(size_t(W) * H * f.pixelSize / 8);
            for (size_t i = 0; i < frame.size(); ++i)
            {
                noise = noise * 1664525u + 1013904223u;
                frame[i] = static_cast<uint8_t>(i * 3 + (noise >> 28));
            }
            SyncStream stream(plugin, format, params);
            ASSERT_TRUE(stream.initialized) << acqtest::HarnessLog::Dump();
            Bytes jpeg;
            ASSERT_TRUE(stream.Run(frame, &jpeg));

            Bytes expected;
            if (f.pixelFormat == PIXEL_FORMAT_MONO)
                expected = LibjpegFile(frame, JCS_GRAYSCALE, 1, W, H, 90, 1, 1);
            else if (f.pixelFormat == PIXEL_FORMAT_RGB)
                expected = LibjpegFile(frame, JCS_EXT_RGB, 3, W, H, 90, c.samplingX, c.samplingY);
            else if (f.pixelFormat == PIXEL_FORMAT_BGRX)
                expected = LibjpegFile(frame, JCS_EXT_BGRX, 4, W, H, 90, c.samplingX, c.samplingY);
            else
            {
                const unsigned chromaWidth = W >> f.chromaShiftX, chromaHeight = H >> f.chromaShiftY;
                const uint8_t* u = frame.data() + W * H;
                const uint8_t* v = u + chromaWidth * chromaHeight;
                Bytes rows;
                for (unsigned y = 0; y < H; ++y)
                    for (unsigned x = 0; x < W; ++x)
                    {
                        const size_t at = size_t(y >> f.chromaShiftY) * chromaWidth + (x >> f.chromaShiftX);
                        rows.insert(rows.end(), {FullLuma(frame[y * W + x]), FullChroma(u[at]), FullChroma(v[at])});
                    }
                expected = LibjpegFile(rows, JCS_YCbCr, 3, W, H, 90, c.samplingX, c.samplingY);
            }
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(jpeg, expected);
        }
}

// A JPEG's YCbCr is full range, YUV recordings are video range: the JPEG of a YUV frame, read by libjpeg,
// shows the colours of the picture the camera filmed (colour bars and a grey ramp) and the project's own
// RGB of the same frame (what the image files hold), for every YUV layout at 8 and 12 bits, with 4:4:4
// and 4:2:0 chroma, as raw data (128 x 64) and as rows (an odd height). Judged away from the bars'
// edges, where subsampled chroma blurs.
TEST_F(JpegStreams, YuvFramesKeepTheirColours)
{
    // At the wrong range the bars stand 25 dB off.
    constexpr double kMinimumPsnr = 40.0;
    constexpr unsigned W = 128;
    for (const unsigned H : {64u, 65u})
    {
        const Bytes bars = ColourBars(W, H);
        for (const ColourFormat& f : kColourFormats)
        {
            if (!f.yuv)
                continue;
            for (const unsigned bits : {8u, 12u})
                for (const uint8_t qualityClass : {4, 1})
                {
                    SCOPED_TRACE(::testing::Message() << f.name << " " << bits << " bits, " << W << " x " << H
                                                      << ", class " << int(qualityClass));
                    const IMAGE_FORMAT format = MakeFormat(f.pixelFormat, bits, bits * f.halfSamples / 2, W, H);
                    const Bytes frame = RecordedFrameOf(f, bars, W, H, bits);
                    CAMERA_STREAM_PARAMETERS params = MakeParams(format, 1, STREAM_OUTPUT_JPEG);
                    params.Compression.QualityClass = qualityClass;
                    params.Compression.Quality = 0.9f;
                    SyncStream encoder(plugin, format, params);
                    ASSERT_TRUE(encoder.initialized) << acqtest::HarnessLog::Dump();
                    Bytes jpeg;
                    ASSERT_TRUE(encoder.Run(frame, &jpeg));
                    DecodedJpeg decoded;
                    ASSERT_TRUE(DecodeWithLibjpeg(jpeg, &decoded));
                    ASSERT_EQ(decoded.pixels.size(), bars.size());
                    EXPECT_GT(acqtest::BarsPsnr(decoded.pixels.data(), 3, bars.data(), 3, W, H), kMinimumPsnr)
                        << "against the bars";

                    CAMERA_STREAM_PARAMETERS imageFile = MakeParams(format);
                    imageFile.ExportOutput = STREAM_EXPORT_IMAGE_FILE;
                    SyncStream converter(plugin, format, imageFile);
                    ASSERT_TRUE(converter.initialized) << acqtest::HarnessLog::Dump();
                    Bytes rgbx;
                    ASSERT_TRUE(converter.Run(frame, &rgbx));
                    ASSERT_EQ(rgbx.size(), size_t(W) * H * 4);
                    EXPECT_GT(acqtest::BarsPsnr(decoded.pixels.data(), 3, rgbx.data(), 4, W, H), kMinimumPsnr)
                        << "against the image file";
                }
        }
    }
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
