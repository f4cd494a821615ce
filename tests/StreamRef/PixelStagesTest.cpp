// Golden small images through the plugin's pixel stages (synchronous mode): unpacking, crop and
// scale, packed YUV422 to planar, Bayer to RGBX with white balance.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "Common/ColorTemp.h"
#include "PixelFormat.h"
#include "StreamRefTestSupport.h"

namespace {

using namespace streamtest;
using Bytes = std::vector<uint8_t>;

class PixelStages : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(plugin.Load()) << plugin.library.Error(); }

    Bytes Run(const IMAGE_FORMAT& format, const CAMERA_STREAM_PARAMETERS& params, const Bytes& input)
    {
        SyncStream stream(plugin, format, params);
        EXPECT_TRUE(stream.initialized) << acqtest::HarnessLog::Dump();
        Bytes output;
        if (stream.initialized)
        {
            EXPECT_TRUE(stream.Run(input, &output, 41, 1234));
        }
        return output;
    }

    StreamLibrary plugin;
};

struct GoldenCase
{
    const char* name;
    IMAGE_FORMAT format;
    unsigned left, top, width, height, scale;
    Bytes input;
    Bytes expected;
};

std::vector<uint16_t> Ramp16(unsigned count, unsigned bits)
{
    // Extremes first, then a spread of values.
    std::vector<uint16_t> samples = {0, static_cast<uint16_t>((1u << bits) - 1), static_cast<uint16_t>(1u << (bits - 1)),
                                     static_cast<uint16_t>(1u << (bits - 8))};
    for (unsigned i = samples.size(); i < count; ++i)
        samples.push_back(static_cast<uint16_t>((i * 37u << (bits - 8)) & ((1u << bits) - 1)));
    return samples;
}

Bytes Top8(const std::vector<uint16_t>& samples, unsigned bits)
{
    Bytes out;
    for (uint16_t s : samples)
        out.push_back(static_cast<uint8_t>(s >> (bits - 8)));
    return out;
}

Bytes Little16(const std::vector<uint16_t>& samples)
{
    Bytes out;
    for (uint16_t s : samples)
    {
        out.push_back(static_cast<uint8_t>(s));
        out.push_back(static_cast<uint8_t>(s >> 8));
    }
    return out;
}

std::vector<GoldenCase> GoldenCases()
{
    std::vector<GoldenCase> cases;
    const Bytes mono4x2 = {10, 20, 30, 40, 50, 60, 70, 80};
    cases.push_back({"Mono8 scale 1", MakeFormat(PIXEL_FORMAT_MONO, 8, 8, 4, 2), 0, 0, 4, 2, 1, mono4x2, mono4x2});
    cases.push_back({"Mono8 scale 2", MakeFormat(PIXEL_FORMAT_MONO, 8, 8, 4, 2), 0, 0, 4, 2, 2, mono4x2, {35, 55}});
    Bytes mono4x4;
    for (unsigned i = 0; i < 16; ++i)
        mono4x4.push_back(static_cast<uint8_t>(16 * (i / 4) + i % 4));
    cases.push_back({"Mono8 region", MakeFormat(PIXEL_FORMAT_MONO, 8, 8, 4, 4), 1, 1, 2, 2, 1, mono4x4, {17, 18, 33, 34}});
    cases.push_back({"Mono8 region scale 3", MakeFormat(PIXEL_FORMAT_MONO, 8, 8, 4, 4), 1, 1, 3, 3, 3, mono4x4, {34}});
    for (unsigned bits : {10u, 12u, 14u})
    {
        const auto samples = Ramp16(12, bits);
        GoldenCase c{"", MakeFormat(PIXEL_FORMAT_MONO, bits, bits, 4, 3), 0, 0, 4, 3, 1, PackSamples(samples, bits),
                     Top8(samples, bits)};
        c.name = bits == 10 ? "Mono10 packed" : bits == 12 ? "Mono12 packed" : "Mono14 packed";
        cases.push_back(c);
    }
    {
        const auto samples = Ramp16(8, 16);
        cases.push_back({"Mono16 little-endian", MakeFormat(PIXEL_FORMAT_MONO, 16, 16, 4, 2), 0, 0, 4, 2, 1,
                         Little16(samples), Top8(samples, 16)});
        const auto twelve = Ramp16(8, 12);
        cases.push_back({"Mono12 in 16-bit words", MakeFormat(PIXEL_FORMAT_MONO, 12, 16, 4, 2), 0, 0, 4, 2, 1,
                         Little16(twelve), Top8(twelve, 12)});
    }
    {
        // 12-bit samples 16 * v: unpacked to v, then averaged over 2x2 blocks of the region.
        std::vector<uint16_t> samples;
        for (unsigned i = 0; i < 24; ++i)
            samples.push_back(static_cast<uint16_t>(16 * (10 * i)));
        // Region columns 2..5 of rows 0..1 (6 x 4 frame): values 20,30,40,50 / 80,90,100,110.
        cases.push_back({"Mono12 packed region scale 2", MakeFormat(PIXEL_FORMAT_MONO, 12, 12, 6, 4), 2, 0, 4, 2, 2,
                         PackSamples(samples, 12), {55, 75}});
    }
    const Bytes yuyv = {10, 100, 20, 200, 30, 110, 40, 210, 50, 120, 60, 220, 70, 130, 80, 230};
    cases.push_back({"YUV422 to planar", MakeFormat(PIXEL_FORMAT_YUV422, 8, 16, 4, 2), 0, 0, 4, 2, 1, yuyv,
                     {10, 20, 30, 40, 50, 60, 70, 80, 100, 110, 120, 130, 200, 210, 220, 230}});
    cases.push_back({"YUV422 to planar scale 2", MakeFormat(PIXEL_FORMAT_YUV422, 8, 16, 4, 2), 0, 0, 4, 2, 2, yuyv,
                     {35, 55, 115, 215}});
    {
        // 4x4 YUV420P: Y = 0..15 * 10, U = 1..4, V = 5..8; scale 2.
        Bytes planar;
        for (unsigned i = 0; i < 16; ++i)
            planar.push_back(static_cast<uint8_t>(i * 10));
        for (uint8_t v : {1, 2, 3, 4, 5, 6, 7, 8})
            planar.push_back(v);
        cases.push_back({"YUV420P scale 2", MakeFormat(PIXEL_FORMAT_YUV420P, 8, 12, 4, 4), 0, 0, 4, 4, 2, planar,
                         {25, 45, 105, 125, 3, 7}});
    }
    cases.push_back({"BRG to RGBX", MakeFormat(PIXEL_FORMAT_BGR, 8, 24, 2, 1), 0, 0, 2, 1, 1, {1, 2, 3, 4, 5, 6},
                     {3, 2, 1, 255, 6, 5, 4, 255}});
    cases.push_back({"RGBX scale 2", MakeFormat(PIXEL_FORMAT_RGBX, 8, 32, 2, 2), 0, 0, 2, 2, 2,
                     {10, 20, 30, 0, 20, 30, 40, 0, 30, 40, 50, 0, 40, 50, 60, 0}, {25, 35, 45, 255}});
    return cases;
}

TEST_F(PixelStages, GoldenImages)
{
    for (const GoldenCase& c : GoldenCases())
    {
        SCOPED_TRACE(c.name);
        CAMERA_STREAM_PARAMETERS params = MakeParams(c.format);
        SetRegion(&params, c.left, c.top, c.width, c.height, c.scale);
        EXPECT_EQ(Run(c.format, params, c.input), c.expected);
    }
}

// A Bayer mosaic whose red, green and blue sites hold the given values, for each of the four orders.
Bytes Mosaic(uint32_t pixelFormat, unsigned width, unsigned height, const std::function<uint8_t(unsigned, unsigned, int)>& value)
{
    static const int patterns[4][4] = {{0, 1, 1, 2}, {1, 0, 2, 1}, {2, 1, 1, 0}, {1, 2, 0, 1}};
    Bytes image(size_t(width) * height);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
            image[y * width + x] = value(x, y, patterns[pixelFormat - PIXEL_FORMAT_BAYER_RG][(y & 1) * 2 + (x & 1)]);
    return image;
}

Bytes Repeat(const Bytes& pixel, size_t count)
{
    Bytes out;
    for (size_t i = 0; i < count; ++i)
        out.insert(out.end(), pixel.begin(), pixel.end());
    return out;
}

// Every order, quality, scale and region (odd offsets shift the phase) gives back the flat colour.
TEST_F(PixelStages, DebayerKeepsEveryOrdersColours)
{
    struct Geometry
    {
        unsigned left, top, width, height, scale;
    };
    const Geometry geometries[] = {{0, 0, 8, 8, 1}, {1, 1, 6, 5, 1}, {0, 0, 8, 8, 2}, {1, 3, 4, 4, 4}, {2, 1, 6, 6, 3}};
    const auto flat = [](unsigned, unsigned, int colour) { return static_cast<uint8_t>(colour == 0 ? 200 : colour == 1 ? 100 : 50); };
    for (uint32_t order = PIXEL_FORMAT_BAYER_RG; order <= PIXEL_FORMAT_BAYER_GB; ++order)
        for (uint32_t quality : {0u, 1u})
            for (const Geometry& g : geometries)
            {
                SCOPED_TRACE(::testing::Message() << "order " << order << " quality " << quality << " region " << g.left
                                                  << "," << g.top << " " << g.width << "x" << g.height << " /" << g.scale);
                const IMAGE_FORMAT format = MakeFormat(order, 8, 8, 8, 8);
                CAMERA_STREAM_PARAMETERS params = MakeParams(format);
                SetRegion(&params, g.left, g.top, g.width, g.height, g.scale);
                params.DebayerQuality = quality;
                const size_t pixels = size_t(g.width / g.scale) * (g.height / g.scale);
                EXPECT_EQ(Run(format, params, Mosaic(order, 8, 8, flat)), Repeat({200, 100, 50, 255}, pixels));
            }
}

// On a linear ramp bilinear interpolation is exact inside the frame; the low-quality cell is not.
TEST_F(PixelStages, DebayerQualityOnALinearRamp)
{
    const IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_BAYER_RG, 8, 8, 4, 4);
    const auto ramp = [](unsigned x, unsigned y, int) { return static_cast<uint8_t>(5 + 10 * x + 40 * y); };
    const Bytes input = Mosaic(PIXEL_FORMAT_BAYER_RG, 4, 4, ramp);
    CAMERA_STREAM_PARAMETERS params = MakeParams(format);
    SetRegion(&params, 1, 1, 2, 2, 1);

    params.DebayerQuality = 1;
    EXPECT_EQ(Run(format, params, input), Bytes({55, 55, 55, 255, 65, 65, 65, 255, 95, 95, 95, 255, 105, 105, 105, 255}));

    // Flags bit 0 selects high quality on an uncompressed output too, but not on a preview stream.
    params.DebayerQuality = 0;
    params.Compression.Flags = 1;
    EXPECT_EQ(Run(format, params, input)[0], 55);
    params.PreviewStream = 1;
    params.CompressionStream = 0;
    const Bytes low = Run(format, params, input);
    // Pixel (1,1) lies in the cell at (0,0): R = 5, G = (15 + 45) / 2, B = 55.
    EXPECT_EQ(Bytes(low.begin(), low.begin() + 4), Bytes({5, 30, 55, 255}));
}

TEST_F(PixelStages, WhiteBalanceScalesRedAndBlue)
{
    const IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_BAYER_GB, 8, 8, 4, 4);
    const auto flat = [](unsigned, unsigned, int colour) { return static_cast<uint8_t>(colour == 0 ? 100 : colour == 1 ? 100 : 200); };
    const Bytes input = Mosaic(PIXEL_FORMAT_BAYER_GB, 4, 4, flat);
    CAMERA_STREAM_PARAMETERS params = MakeParams(format, 2);

    params.RedGain = 1.5f;
    params.BlueGain = 2.0f;  // 400 saturates
    EXPECT_EQ(Run(format, params, input), Repeat({150, 100, 255, 255}, 4));

    params.RedGain = params.BlueGain = 1.0f;
    params.ColorTemperature = 3200;
    float gains[3];
    CalcWBCoefficients(3200, gains);
    const auto expected = [](double value) { return static_cast<uint8_t>(std::min(255.0, std::round(value))); };
    const Bytes warm = Run(format, params, input);
    ASSERT_EQ(warm.size(), 16u);
    EXPECT_NEAR(warm[0], expected(100.0 * gains[0] / gains[1]), 1);
    EXPECT_EQ(warm[1], 100);
    EXPECT_NEAR(warm[2], expected(200.0 * gains[2] / gains[1]), 1);
}

// Deep Bayer samples are unpacked before debayering.
TEST_F(PixelStages, DeepBayerIsUnpackedFirst)
{
    const IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_BAYER_BG, 10, 10, 4, 2);
    std::vector<uint16_t> samples(8);
    for (unsigned y = 0; y < 2; ++y)
        for (unsigned x = 0; x < 4; ++x)
        {
            const int colour = (y & 1) == 0 ? ((x & 1) == 0 ? 2 : 1) : ((x & 1) == 0 ? 1 : 0);
            samples[y * 4 + x] = static_cast<uint16_t>(colour == 0 ? 800 : colour == 1 ? 400 : 200);
        }
    CAMERA_STREAM_PARAMETERS params = MakeParams(format, 2);
    EXPECT_EQ(Run(format, params, PackSamples(samples, 10)), Repeat({200, 100, 50, 255}, 2));
}

}  // namespace
