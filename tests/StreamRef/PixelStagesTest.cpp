// Golden small images through the plugin's pixel stages (synchronous mode): unpacking, crop and
// scale, packed YUV422 to planar, Bayer to RGBX with white balance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>

#include "BayerReference.h"
#include "Common/ColorTemp.h"
#include "PixelFormat.h"
#include "StreamRefTestSupport.h"
#include "YuvReference.h"

namespace
{

using namespace streamtest;
using Bytes = std::vector<uint8_t>;

struct ColourFrame;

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

    // The steps of checking a frame of a colour format (defined with that test).
    void CheckColourPicture(const ColourFrame& frame);
    void CheckEncoderFeed(const ColourFrame& frame);
    void CheckRgba(const ColourFrame& frame);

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
    std::vector<uint16_t> samples = {0, static_cast<uint16_t>((1u << bits) - 1),
                                     static_cast<uint16_t>(1u << (bits - 1)), static_cast<uint16_t>(1u << (bits - 8))};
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
    cases.push_back(
        {"Mono8 region", MakeFormat(PIXEL_FORMAT_MONO, 8, 8, 4, 4), 1, 1, 2, 2, 1, mono4x4, {17, 18, 33, 34}});
    cases.push_back({"Mono8 region scale 3", MakeFormat(PIXEL_FORMAT_MONO, 8, 8, 4, 4), 1, 1, 3, 3, 3, mono4x4, {34}});
    for (unsigned bits : {10u, 12u, 14u})
    {
        const auto samples = Ramp16(12, bits);
        GoldenCase c{"",
                     MakeFormat(PIXEL_FORMAT_MONO, bits, bits, 4, 3),
                     0,
                     0,
                     4,
                     3,
                     1,
                     PackSamples(samples, bits),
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
        cases.push_back({"Mono12 packed region scale 2",
                         MakeFormat(PIXEL_FORMAT_MONO, 12, 12, 6, 4),
                         2,
                         0,
                         4,
                         2,
                         2,
                         PackSamples(samples, 12),
                         {55, 75}});
    }
    const Bytes yuyv = {10, 100, 20, 200, 30, 110, 40, 210, 50, 120, 60, 220, 70, 130, 80, 230};
    cases.push_back({"YUV422 to planar",
                     MakeFormat(PIXEL_FORMAT_YUV422, 8, 16, 4, 2),
                     0,
                     0,
                     4,
                     2,
                     1,
                     yuyv,
                     {10, 20, 30, 40, 50, 60, 70, 80, 100, 110, 120, 130, 200, 210, 220, 230}});
    cases.push_back({"YUV422 to planar scale 2",
                     MakeFormat(PIXEL_FORMAT_YUV422, 8, 16, 4, 2),
                     0,
                     0,
                     4,
                     2,
                     2,
                     yuyv,
                     {35, 55, 115, 215}});
    {
        // 4x4 YUV420P: Y = 0..15 * 10, U = 1..4, V = 5..8; scale 2.
        Bytes planar;
        for (unsigned i = 0; i < 16; ++i)
            planar.push_back(static_cast<uint8_t>(i * 10));
        for (uint8_t v : {1, 2, 3, 4, 5, 6, 7, 8})
            planar.push_back(v);
        cases.push_back({"YUV420P scale 2",
                         MakeFormat(PIXEL_FORMAT_YUV420P, 8, 12, 4, 4),
                         0,
                         0,
                         4,
                         4,
                         2,
                         planar,
                         {25, 45, 105, 125, 3, 7}});
    }
    cases.push_back({"BRG to RGBX",
                     MakeFormat(PIXEL_FORMAT_BGR, 8, 24, 2, 1),
                     0,
                     0,
                     2,
                     1,
                     1,
                     {1, 2, 3, 4, 5, 6},
                     {3, 2, 1, 255, 6, 5, 4, 255}});
    cases.push_back({"RGBX scale 2",
                     MakeFormat(PIXEL_FORMAT_RGBX, 8, 32, 2, 2),
                     0,
                     0,
                     2,
                     2,
                     2,
                     {10, 20, 30, 0, 20, 30, 40, 0, 30, 40, 50, 0, 40, 50, 60, 0},
                     {25, 35, 45, 255}});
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
Bytes Mosaic(uint32_t pixelFormat, unsigned width, unsigned height,
             const std::function<uint8_t(unsigned, unsigned, int)>& value)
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
    const auto flat = [](unsigned, unsigned, int colour) {
        return static_cast<uint8_t>(colour == 0 ? 200 : colour == 1 ? 100 : 50);
    };
    for (uint32_t order = PIXEL_FORMAT_BAYER_RG; order <= PIXEL_FORMAT_BAYER_GB; ++order)
        for (uint32_t quality : {0u, 1u})
            for (const Geometry& g : geometries)
            {
                SCOPED_TRACE(::testing::Message()
                             << "order " << order << " quality " << quality << " region " << g.left << "," << g.top
                             << " " << g.width << "x" << g.height << " /" << g.scale);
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
    EXPECT_EQ(Run(format, params, input),
              Bytes({55, 55, 55, 255, 65, 65, 65, 255, 95, 95, 95, 255, 105, 105, 105, 255}));

    // Flags bit 0 selects high quality on an uncompressed output too, but not on a preview stream.
    params.DebayerQuality = 0;
    params.Compression.Flags = 1;
    EXPECT_EQ(Run(format, params, input)[0], 55);
    params.PreviewStream = 1;
    params.CompressionStream = 0;
    params.ClientBytes[0] = STREAM_CLIENT_OUTPUT_PICTURE;
    const Bytes low = Run(format, params, input);
    // Pixel (1,1) lies in the cell at (0,0): R = 5, G = (15 + 45) / 2, B = 55.
    EXPECT_EQ(Bytes(low.begin(), low.begin() + 4), Bytes({5, 30, 55, 255}));
}

TEST_F(PixelStages, WhiteBalanceScalesRedAndBlue)
{
    const IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_BAYER_GB, 8, 8, 4, 4);
    const auto flat = [](unsigned, unsigned, int colour) {
        return static_cast<uint8_t>(colour == 0 ? 100 : colour == 1 ? 100 : 200);
    };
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

// A region of the frame and the scale it is shown at.
struct Region
{
    unsigned left, top, width, height, scale;
};

// The same pseudo-random sequence every run.
struct Noise
{
    uint32_t state;

    uint32_t Next() { return state = state * 1664525u + 1013904223u; }

    Bytes Frame(size_t bytes)
    {
        Bytes frame(bytes);
        for (uint8_t& b : frame)
            b = static_cast<uint8_t>(Next() >> 24);
        return frame;
    }
};

constexpr unsigned kRandomWidth = 48, kRandomHeight = 36;

uint8_t Average(unsigned sum, unsigned count)
{
    return static_cast<uint8_t>((sum + count / 2) / count);
}

// The average of `at` over the block of the region that output pixel (x, y) shows.
uint8_t BlockAverage(const Region& r, unsigned x, unsigned y, const std::function<unsigned(unsigned, unsigned)>& at)
{
    const unsigned s = r.scale;
    unsigned sum = 0;
    for (unsigned k = 0; k < s; ++k)
        for (unsigned i = 0; i < s; ++i)
            sum += at(r.left + x * s + i, r.top + y * s + k);
    return Average(sum, s * s);
}

CAMERA_STREAM_PARAMETERS RegionParams(const IMAGE_FORMAT& format, const Region& r)
{
    CAMERA_STREAM_PARAMETERS params = MakeParams(format);
    SetRegion(&params, r.left, r.top, r.width, r.height, r.scale);
    return params;
}

// Packed YUV422 (Y0 U Y1 V) of the random frame size: luma per pixel, chroma per pair of pixels.
Bytes Yuv422Reference(const Region& r, const Bytes& frame)
{
    constexpr unsigned W = kRandomWidth;
    const unsigned s = r.scale, ow = r.width / s, oh = r.height / s;
    Bytes expected;
    for (unsigned y = 0; y < oh; ++y)
        for (unsigned x = 0; x < ow; ++x)
            expected.push_back(
                BlockAverage(r, x, y, [&](unsigned px, unsigned py) { return frame[(py * W + px) * 2]; }));
    const unsigned cw = (ow + 1) / 2;
    for (unsigned offset : {1u, 3u})
        for (unsigned y = 0; y < oh; ++y)
            for (unsigned x = 0; x < cw; ++x)
            {
                // A last block that reaches past the frame's last pair takes the pairs inside.
                unsigned sum = 0, count = 0;
                for (unsigned k = 0; k < s; ++k)
                    for (unsigned p = r.left / 2 + x * s; p < std::min(r.left / 2 + (x + 1) * s, W / 2); ++p, ++count)
                        sum += frame[((r.top + y * s + k) * W + 2 * p) * 2 + offset];
                expected.push_back(Average(sum, count));
            }
    return expected;
}

// RGB or blue-first RGBX (`bytes` per pixel) of the random frame size to RGBX.
Bytes RgbxReference(const Region& r, const Bytes& frame, unsigned bytes, bool blueFirst)
{
    Bytes expected;
    for (unsigned y = 0; y < r.height / r.scale; ++y)
        for (unsigned x = 0; x < r.width / r.scale; ++x)
        {
            for (unsigned c : {blueFirst ? 2u : 0u, 1u, blueFirst ? 0u : 2u})
                expected.push_back(BlockAverage(
                    r, x, y, [&](unsigned px, unsigned py) { return frame[(py * kRandomWidth + px) * bytes + c]; }));
            expected.push_back(255);
        }
    return expected;
}

// Deep Mono of the random frame size: the top 8 bits, averaged.
Bytes MonoReference(const Region& r, const std::vector<uint16_t>& samples, unsigned bits)
{
    Bytes expected;
    for (unsigned y = 0; y < r.height / r.scale; ++y)
        for (unsigned x = 0; x < r.width / r.scale; ++x)
            expected.push_back(BlockAverage(
                r, x, y, [&](unsigned px, unsigned py) { return samples[py * kRandomWidth + px] >> (bits - 8); }));
    return expected;
}

// Bayer of the random frame size: low quality averages each colour over the block (the 2x2 cell at
// scale 1); high quality at scale 1 interpolates bilinearly, mirrored at the frame's edges.
Bytes BayerReference(const Region& r, const Bytes& mosaic, uint32_t order, uint32_t quality)
{
    constexpr unsigned W = kRandomWidth, H = kRandomHeight;
    const unsigned s = r.scale;
    const auto site = [&](int x, int y) {
        const auto mirror = [](int i, int size) { return i < 0 ? -i : i >= size ? 2 * size - 2 - i : i; };
        return unsigned(mosaic[mirror(y, H) * W + mirror(x, W)]);
    };
    static const int patterns[4][4] = {{0, 1, 1, 2}, {1, 0, 2, 1}, {2, 1, 1, 0}, {1, 2, 0, 1}};
    const auto colour = [&](int x, int y) { return patterns[order - PIXEL_FORMAT_BAYER_RG][(y & 1) * 2 + (x & 1)]; };
    const std::vector<unsigned> bilinear =
        quality == 1 ? acqtest::DebayerReference(std::vector<unsigned>(mosaic.begin(), mosaic.end()), W, H, order, true,
                                                 1024, 1024, 255)
                     : std::vector<unsigned>();
    Bytes expected;
    for (unsigned y = 0; y < r.height / s; ++y)
        for (unsigned x = 0; x < r.width / s; ++x)
        {
            unsigned sum[3] = {0, 0, 0}, count[3] = {0, 0, 0};
            const int x0 = int(r.left + x * s), y0 = int(r.top + y * s);
            if (quality == 1)
            {
                const unsigned* rgb = &bilinear[(size_t(y0) * W + x0) * 3];
                expected.insert(expected.end(), {uint8_t(rgb[0]), uint8_t(rgb[1]), uint8_t(rgb[2]), 255});
                continue;
            }
            const int cellX = s == 1 ? x0 & ~1 : x0, cellY = s == 1 ? y0 & ~1 : y0;
            const int side = s == 1 ? 2 : int(s);
            for (int k = 0; k < side; ++k)
                for (int i = 0; i < side; ++i)
                {
                    sum[colour(cellX + i, cellY + k)] += site(cellX + i, cellY + k);
                    ++count[colour(cellX + i, cellY + k)];
                }
            for (int c = 0; c < 3; ++c)
                expected.push_back(Average(sum[c], count[c]));
            expected.push_back(255);
        }
    return expected;
}

// Random frames through the stages' fast paths (packed YUV, RGB, every Bayer order in both qualities,
// packed deep samples, regions at odd offsets) against a plain per-pixel reference of what they do.
TEST_F(PixelStages, RandomFramesMatchAPlainReference)
{
    constexpr unsigned W = kRandomWidth, H = kRandomHeight;
    Noise noise{7};
    const Region regions[] = {{0, 0, W, H, 1},   {3, 1, 40, 30, 1}, {0, 0, W, H, 2}, {1, 3, 40, 32, 2},
                              {2, 2, 44, 32, 4}, {1, 0, 45, 36, 3}, {0, 0, W, H, 6}};
    for (const Region& r : regions)
    {
        SCOPED_TRACE(::testing::Message()
                     << "region " << r.left << "," << r.top << " " << r.width << "x" << r.height << " /" << r.scale);
        if (r.left % 2 == 0)
        {
            const IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_YUV422, 8, 16, W, H);
            const Bytes frame = noise.Frame(size_t(W) * H * 2);
            EXPECT_EQ(Run(format, RegionParams(format, r), frame), Yuv422Reference(r, frame)) << "YUV422";
        }
        for (const auto& [pixelFormat, bytes, blueFirst] :
             {std::tuple{PIXEL_FORMAT_RGB, 3u, false}, std::tuple{PIXEL_FORMAT_BGRX, 4u, true}})
        {
            const IMAGE_FORMAT format = MakeFormat(pixelFormat, 8, 8 * bytes, W, H);
            const Bytes frame = noise.Frame(size_t(W) * H * bytes);
            EXPECT_EQ(Run(format, RegionParams(format, r), frame), RgbxReference(r, frame, bytes, blueFirst))
                << PixelFormatName(pixelFormat);
        }
        for (unsigned bits : {10u, 12u})
        {
            std::vector<uint16_t> samples(W * H);
            for (uint16_t& sample : samples)
                sample = static_cast<uint16_t>(noise.Next() >> (32 - bits));
            const IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_MONO, bits, bits, W, H);
            EXPECT_EQ(Run(format, RegionParams(format, r), PackSamples(samples, bits)), MonoReference(r, samples, bits))
                << bits << " bits";
        }
        const Bytes mosaic = noise.Frame(size_t(W) * H);
        for (uint32_t order = PIXEL_FORMAT_BAYER_RG; order <= PIXEL_FORMAT_BAYER_GB; ++order)
            for (uint32_t quality : {0u, 1u})
            {
                if (quality == 1 && r.scale != 1)
                    continue;
                const IMAGE_FORMAT format = MakeFormat(order, 8, 8, W, H);
                CAMERA_STREAM_PARAMETERS params = RegionParams(format, r);
                params.DebayerQuality = quality;
                EXPECT_EQ(Run(format, params, mosaic), BayerReference(r, mosaic, order, quality))
                    << "order " << order << " quality " << quality;
            }
    }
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

// The feed of an outside encoder (byte 1608 = 1) is the raw layout the encoder is told of the recorded
// format: RGB forms and YUV unchanged, deep Mono asked at its depth as 16-bit little-endian words with
// every bit of the sample kept at the top of the word; everything else the 8-bit picture.
TEST_F(PixelStages, EncoderFeedHasTheRawLayoutOfTheRecordedFormat)
{
    struct Case
    {
        const char* name;
        IMAGE_FORMAT format;
        uint8_t depth;  // byte 27
        Bytes input;
        Bytes expected;
    };
    std::vector<Case> cases;
    const Bytes rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    cases.push_back({"RGB as rgb24", MakeFormat(PIXEL_FORMAT_RGB, 8, 24, 2, 2), 8, rgb, rgb});
    cases.push_back({"BRG as bgr24", MakeFormat(PIXEL_FORMAT_BGR, 8, 24, 2, 2), 8, rgb, rgb});
    const Bytes rgbx = {1, 2, 3, 0, 4, 5, 6, 7};
    cases.push_back({"BRGX as bgra", MakeFormat(PIXEL_FORMAT_BGRX, 8, 32, 2, 1), 8, rgbx, rgbx});
    const Bytes yuyv = {10, 100, 20, 200, 30, 110, 40, 210, 50, 120, 60, 220, 70, 130, 80, 230};
    cases.push_back({"YUV422 as yuyv422", MakeFormat(PIXEL_FORMAT_YUV422, 8, 16, 4, 2), 8, yuyv, yuyv});
    for (unsigned bits : {10u, 12u, 14u})
    {
        const auto samples = Ramp16(12, bits);
        std::vector<uint16_t> top;
        for (uint16_t s : samples)
            top.push_back(static_cast<uint16_t>(s << (16 - bits)));
        cases.push_back({"packed Mono as gray16le", MakeFormat(PIXEL_FORMAT_MONO, bits, bits, 4, 3), uint8_t(bits),
                         PackSamples(samples, bits), Little16(top)});
        // At 8 bits asked the feed is the 8-bit picture.
        cases.push_back({"packed Mono at 8 bits as gray", MakeFormat(PIXEL_FORMAT_MONO, bits, bits, 4, 3), 8,
                         PackSamples(samples, bits), Top8(samples, bits)});
    }
    {
        const auto samples = Ramp16(8, 16);
        cases.push_back({"Mono16 as gray16le", MakeFormat(PIXEL_FORMAT_MONO, 16, 16, 4, 2), 16, Little16(samples),
                         Little16(samples)});
        // Words beyond 12 significant bits are held at the largest 12-bit sample.
        cases.push_back({"Mono12 in words as gray16le", MakeFormat(PIXEL_FORMAT_MONO, 12, 16, 2, 1), 12,
                         Little16({0x0ABC, 0xF123}), Little16({0xABC0, 0xFFF0})});
    }
    const Bytes mono = {10, 20, 30, 40};
    cases.push_back({"Mono8 as gray", MakeFormat(PIXEL_FORMAT_MONO, 8, 8, 2, 2), 8, mono, mono});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.format.Bits) + " bits");
        CAMERA_STREAM_PARAMETERS params = MakeParams(c.format);
        params.Compression.Option = c.depth;
        params.ExportOutput = STREAM_EXPORT_ENCODER_FEED;
        SyncStream stream(plugin, c.format, params);
        ASSERT_TRUE(stream.initialized) << acqtest::HarnessLog::Dump();
        EXPECT_EQ(stream.outputSize, int(c.expected.size()));
        Bytes output;
        ASSERT_TRUE(stream.Run(c.input, &output));
        EXPECT_EQ(output, c.expected);
    }

    // Without the flag the same streams deliver the picture (RGB as RGBX, 8-bit samples).
    CAMERA_STREAM_PARAMETERS picture = MakeParams(cases[0].format);
    EXPECT_EQ(Run(cases[0].format, picture, rgb), Bytes({1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}));

    // The encoder scales: a feed of part of the frame or at another scale is refused, Bayer too.
    const IMAGE_FORMAT mono12 = MakeFormat(PIXEL_FORMAT_MONO, 12, 12, 8, 4);
    CAMERA_STREAM_PARAMETERS half = MakeParams(mono12, 2);
    half.ExportOutput = STREAM_EXPORT_ENCODER_FEED;
    EXPECT_FALSE(plugin.Check(mono12, half));
    CAMERA_STREAM_PARAMETERS region = MakeParams(mono12);
    SetRegion(&region, 0, 0, 4, 4, 1);
    region.ExportOutput = STREAM_EXPORT_ENCODER_FEED;
    EXPECT_FALSE(plugin.Check(mono12, region));
    const IMAGE_FORMAT bayer12 = MakeFormat(PIXEL_FORMAT_BAYER_RG, 12, 12, 8, 4);
    CAMERA_STREAM_PARAMETERS bayer = MakeParams(bayer12, 2);
    bayer.ExportOutput = STREAM_EXPORT_ENCODER_FEED;
    bayer.Compression.Option = 12;
    EXPECT_FALSE(plugin.Check(bayer12, bayer));
}

// Deep Bayer asked at its depth feeds the encoder "rgba64le": the 8-bit route's de-Bayering done on
// every bit of the samples (each at the top of a 16-bit little-endian word), alpha 65535. The same
// plain reference judges the 8-bit picture of 8-bit samples, so both routes are one algorithm.
TEST_F(PixelStages, DeepBayerFeedsTheEncoderSixteenBitRgba)
{
    uint32_t noise = 11;
    struct Size
    {
        unsigned width, height;
    };
    struct Depth
    {
        unsigned bits, container;
    };
    // One-pixel-wide and one-pixel-high frames mirror every neighbour of a row or column onto itself.
    const Size sizes[] = {{16, 6}, {7, 5}, {3, 3}, {2, 2}, {1, 2}, {1, 5}, {5, 1}, {1, 1}};
    const Depth depths[] = {{8, 8}, {10, 10}, {12, 12}, {12, 16}, {16, 16}};
    // Neutral, and a red gain that drives the largest samples past the top.
    const std::pair<float, float> gains[] = {{1.0f, 1.0f}, {1.5f, 0.75f}};
    for (const Size& size : sizes)
        for (const Depth& depth : depths)
            for (uint32_t order = PIXEL_FORMAT_BAYER_RG; order <= PIXEL_FORMAT_BAYER_GB; ++order)
                for (uint32_t quality : {0u, 1u})
                    for (const auto& [red, blue] : gains)
                    {
                        SCOPED_TRACE(::testing::Message()
                                     << size.width << "x" << size.height << ", " << depth.bits << " bits in "
                                     << depth.container << ", order " << order << ", quality " << quality << ", gains "
                                     << red << "/" << blue);
                        const unsigned count = size.width * size.height;
                        std::vector<uint16_t> samples(count);
                        for (unsigned i = 0; i < count; ++i)
                            samples[i] =
                                static_cast<uint16_t>((noise = noise * 1664525u + 1013904223u) >> (32 - depth.bits));
                        // Both extremes in every frame.
                        samples[0] = 0;
                        samples[count - 1] = static_cast<uint16_t>((1u << depth.bits) - 1);
                        Bytes input;
                        if (depth.container == 8)
                            input.assign(samples.begin(), samples.end());
                        else if (depth.container == 16)
                            input = Little16(samples);
                        else
                            input = PackSamples(samples, depth.bits);
                        const IMAGE_FORMAT format =
                            MakeFormat(order, depth.bits, depth.container, size.width, size.height);
                        CAMERA_STREAM_PARAMETERS params = MakeParams(format);
                        params.DebayerQuality = quality;
                        params.RedGain = red;
                        params.BlueGain = blue;
                        params.Compression.Option = static_cast<uint8_t>(depth.bits);
                        params.ExportOutput = STREAM_EXPORT_ENCODER_FEED;
                        const bool deep = depth.bits > 8;
                        const unsigned shift = deep ? 16 - depth.bits : 0;
                        std::vector<unsigned> sites;
                        for (uint16_t sample : samples)
                            sites.push_back(unsigned(sample) << shift);
                        const std::vector<unsigned> rgb = acqtest::DebayerReference(
                            sites, size.width, size.height, order, quality == 1, int(std::lround(red * 1024)),
                            int(std::lround(blue * 1024)), deep ? 0xFFFF : 0xFF);
                        Bytes expected;
                        for (size_t i = 0; i < rgb.size(); i += 3)
                        {
                            if (deep)
                            {
                                const Bytes words =
                                    Little16({uint16_t(rgb[i]), uint16_t(rgb[i + 1]), uint16_t(rgb[i + 2]), 0xFFFF});
                                expected.insert(expected.end(), words.begin(), words.end());
                            }
                            else
                                expected.insert(expected.end(),
                                                {uint8_t(rgb[i]), uint8_t(rgb[i + 1]), uint8_t(rgb[i + 2]), 255});
                        }
                        SyncStream stream(plugin, format, params);
                        ASSERT_TRUE(stream.initialized) << acqtest::HarnessLog::Dump();
                        EXPECT_EQ(stream.outputSize, int(expected.size()));
                        Bytes output;
                        ASSERT_TRUE(stream.Run(input, &output));
                        EXPECT_EQ(output, expected);
                    }
}

// An uncompressed output of deep Mono asked at its depth without the encoder mark (the export's
// 16-bit PNG and TIFF files) is 16-bit little-endian words with every bit of the samples at the top,
// cropped and box-downscaled as the 8-bit picture is; asked at 8 bits it stays the 8-bit picture.
TEST_F(PixelStages, DeepMonoAskedAtItsDepthIsSixteenBitAtEveryScale)
{
    constexpr unsigned W = 34, H = 20;
    uint32_t noise = 5;
    struct Region
    {
        unsigned left, top, width, height, scale;
    };
    const Region regions[] = {
        {0, 0, W, H, 1}, {3, 1, 30, 18, 1}, {0, 0, W, H, 2}, {1, 3, 33, 15, 3}, {2, 0, 32, 16, 16}};
    struct Depth
    {
        unsigned bits, container;
    };
    for (const Depth& depth : {Depth{10, 10}, Depth{12, 12}, Depth{12, 16}, Depth{16, 16}})
    {
        std::vector<uint16_t> samples(W * H);
        for (uint16_t& sample : samples)
            sample = static_cast<uint16_t>((noise = noise * 1664525u + 1013904223u) >> (32 - depth.bits));
        samples[0] = 0;
        samples[W * H - 1] = static_cast<uint16_t>((1u << depth.bits) - 1);
        const Bytes input = depth.container == 16 ? Little16(samples) : PackSamples(samples, depth.bits);
        const IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_MONO, depth.bits, depth.container, W, H);
        for (const Region& r : regions)
        {
            SCOPED_TRACE(::testing::Message() << depth.bits << " bits in " << depth.container << ", region " << r.left
                                              << "," << r.top << " " << r.width << "x" << r.height << " /" << r.scale);
            const unsigned s = r.scale, ow = r.width / s, oh = r.height / s;
            std::vector<uint16_t> words;
            Bytes picture;
            for (unsigned y = 0; y < oh; ++y)
                for (unsigned x = 0; x < ow; ++x)
                {
                    uint64_t sum = 0, top = 0;
                    for (unsigned k = 0; k < s; ++k)
                        for (unsigned i = 0; i < s; ++i)
                        {
                            const unsigned sample = samples[(r.top + y * s + k) * W + r.left + x * s + i];
                            sum += sample << (16 - depth.bits);
                            top += sample >> (depth.bits - 8);
                        }
                    words.push_back(static_cast<uint16_t>((sum + s * s / 2) / (s * s)));
                    picture.push_back(static_cast<uint8_t>((top + s * s / 2) / (s * s)));
                }
            CAMERA_STREAM_PARAMETERS params = MakeParams(format);
            SetRegion(&params, r.left, r.top, r.width, r.height, s);
            params.Compression.Option = static_cast<uint8_t>(depth.bits);
            EXPECT_EQ(Run(format, params, input), Little16(words));
            params.Compression.Option = 8;
            EXPECT_EQ(Run(format, params, input), picture);
        }
    }
}

// Deep Bayer asked at its depth without the encoder mark (the export's 16-bit PNG and TIFF files):
// RGBA of 16-bit little-endian words, cropped and box-downscaled as the 8-bit picture is (high quality
// averages the bilinear values, low quality each colour's sites of the block; white balance after the
// mean). Asked at 8 bits the same stream gives the 8-bit picture of the samples' top 8 bits, judged by
// the same reference.
TEST_F(PixelStages, DeepBayerAskedAtItsDepthIsSixteenBitRgbaAtEveryScale)
{
    constexpr unsigned W = 34, H = 20, bits = 12;
    uint32_t noise = 3;
    std::vector<uint16_t> samples(W * H);
    for (uint16_t& sample : samples)
        sample = static_cast<uint16_t>((noise = noise * 1664525u + 1013904223u) >> (32 - bits));
    samples[0] = 4095;
    struct Region
    {
        unsigned left, top, width, height, scale;
    };
    const Region regions[] = {
        {0, 0, W, H, 1}, {3, 1, 30, 18, 1}, {0, 0, W, H, 2}, {1, 3, 33, 15, 3}, {2, 0, 32, 16, 16}};
    for (uint32_t order = PIXEL_FORMAT_BAYER_RG; order <= PIXEL_FORMAT_BAYER_GB; ++order)
        for (uint32_t quality : {0u, 1u})
            for (unsigned depth : {bits, 8u})
            {
                const unsigned largest = depth == 8 ? 0xFF : 0xFFFF;
                std::vector<unsigned> sites;
                for (uint16_t sample : samples)
                    sites.push_back(depth == 8 ? sample >> (bits - 8) : unsigned(sample) << (16 - bits));
                // Every pixel's colours before white balance.
                const std::vector<unsigned> plain =
                    acqtest::DebayerReference(sites, W, H, order, quality == 1, 1024, 1024, largest);
                const int factors[3] = {1536, 1024, 768};
                for (const Region& r : regions)
                {
                    SCOPED_TRACE(::testing::Message()
                                 << "order " << order << ", quality " << quality << ", depth " << depth << ", region "
                                 << r.left << "," << r.top << " " << r.width << "x" << r.height << " /" << r.scale);
                    const unsigned s = r.scale;
                    Bytes expected, expected8;
                    for (unsigned y = 0; y < r.height / s; ++y)
                        for (unsigned x = 0; x < r.width / s; ++x)
                        {
                            uint64_t sum[3] = {0, 0, 0}, count[3] = {0, 0, 0};
                            for (unsigned k = 0; k < s; ++k)
                                for (unsigned i = 0; i < s; ++i)
                                {
                                    const unsigned px = r.left + x * s + i, py = r.top + y * s + k;
                                    if (s == 1 || quality == 1)
                                        for (unsigned c = 0; c < 3; ++c)
                                            sum[c] += plain[(py * W + px) * 3 + c], ++count[c];
                                    else
                                    {
                                        static const int patterns[4][4] = {
                                            {0, 1, 1, 2}, {1, 0, 2, 1}, {2, 1, 1, 0}, {1, 2, 0, 1}};
                                        const int c = patterns[order - PIXEL_FORMAT_BAYER_RG][(py & 1) * 2 + (px & 1)];
                                        sum[c] += sites[py * W + px], ++count[c];
                                    }
                                }
                            for (unsigned c = 0; c < 4; ++c)
                            {
                                const uint64_t mean = c == 3 ? largest : (sum[c] + count[c] / 2) / count[c];
                                const unsigned value =
                                    c == 3 ? largest
                                           : unsigned(std::min<uint64_t>((mean * factors[c] + 512) / 1024, largest));
                                expected.push_back(uint8_t(value));
                                if (depth != 8)
                                    expected.push_back(uint8_t(value >> 8));
                            }
                        }
                    const IMAGE_FORMAT format = MakeFormat(order, bits, bits, W, H);
                    CAMERA_STREAM_PARAMETERS params = MakeParams(format);
                    SetRegion(&params, r.left, r.top, r.width, r.height, s);
                    params.Compression.Option = static_cast<uint8_t>(depth);
                    params.DebayerQuality = quality;
                    params.RedGain = 1.5f;
                    params.BlueGain = 0.75f;
                    EXPECT_EQ(Run(format, params, PackSamples(samples, bits)), expected);
                }
            }
}

namespace
{

// Output values that differ from the expected ones by more than `tolerance` (0 to compare exactly),
// each being a byte or (words) a little-endian 16-bit word.
size_t Differences(const Bytes& output, const Bytes& expected, bool words, unsigned tolerance)
{
    if (output.size() != expected.size())
        return SIZE_MAX;
    size_t differences = 0;
    for (size_t i = 0; i < output.size(); i += words ? 2 : 1)
    {
        const int a = words ? output[i] | output[i + 1] << 8 : output[i];
        const int b = words ? expected[i] | expected[i + 1] << 8 : expected[i];
        differences += unsigned(std::abs(a - b)) > tolerance ? 1 : 0;
    }
    return differences;
}

struct ColourDepth
{
    unsigned bits;
    const char* form;  // "bytes", "packed", "words", "rgb10p32"
};

// A random frame of a colour format at a depth and size, as the camera delivers it, and its samples as
// the references read them.
struct ColourFrame
{
    const ColourFormat& f;
    unsigned bits;
    std::string form;
    unsigned w, h;
    IMAGE_FORMAT format;
    Bytes input;
    std::vector<uint16_t> words;  // every sample at the top of a word
    Bytes top8;
};

// Random samples with the extremes at both ends, in the form of the depth.
ColourFrame MakeColourFrame(const ColourFormat& f, const ColourDepth& depth, const IMAGE_FORMAT& format, Noise& noise)
{
    const unsigned w = format.Width, h = format.Height;
    ColourFrame frame{f, depth.bits, depth.form, w, h, format, {}, {}, {}};
    const size_t count = ColourSamples(f, w, h);
    std::vector<uint16_t> samples(count);
    for (uint16_t& sample : samples)
        sample = static_cast<uint16_t>(noise.Next() >> (32 - depth.bits));
    samples[0] = 0;
    samples[count - 1] = static_cast<uint16_t>((1u << depth.bits) - 1);
    Bytes& input = frame.input;
    if (depth.bits == 8)
        input.assign(samples.begin(), samples.end());
    else if (frame.form == "words")
        input = Little16(samples);
    else if (frame.form == "rgb10p32")
        for (size_t p = 0; p < count; p += 3)
        {
            const uint32_t word = samples[p] | uint32_t(samples[p + 1]) << 10 | uint32_t(samples[p + 2]) << 20;
            for (unsigned b = 0; b < 4; ++b)
                input.push_back(uint8_t(word >> (8 * b)));
        }
    else
        input = PackSamples(samples, depth.bits);
    for (uint16_t sample : samples)
        frame.words.push_back(static_cast<uint16_t>(sample << (16 - depth.bits)));
    frame.top8 = Top8(samples, depth.bits);
    return frame;
}

bool Yuv411(const ColourFormat& f)
{
    return f.pixelFormat == PIXEL_FORMAT_YUV411 || f.pixelFormat == PIXEL_FORMAT_YUV411_R;
}

// The picture: at 8 bits against the same frame in a form already judged (YUV422_R as YUV422, NV12 and
// NV21 as YUV420P, packed YUV444 as YUV444P); deeper, the 8-bit picture of the top 8 bits. Packed 4:1:1
// gives the RGBX of its conversion (checked with the RGBA).
void PixelStages::CheckColourPicture(const ColourFrame& frame)
{
    const ColourFormat& f = frame.f;
    const unsigned w = frame.w, h = frame.h;
    const IMAGE_FORMAT eight = MakeFormat(f.pixelFormat, 8, 4 * f.halfSamples, w, h);
    CAMERA_STREAM_PARAMETERS picture = MakeParams(frame.format);
    const Bytes shown = Run(frame.format, picture, frame.input);
    if (frame.bits > 8 && !Yuv411(f))
        EXPECT_EQ(shown, Run(eight, MakeParams(eight), frame.top8)) << "picture";
    else if (f.pixelFormat == PIXEL_FORMAT_YUV422_R || f.pixelFormat == PIXEL_FORMAT_NV12 ||
             f.pixelFormat == PIXEL_FORMAT_NV21 || f.pixelFormat == PIXEL_FORMAT_YUV444)
    {
        const ColourFormat& as = f.pixelFormat == PIXEL_FORMAT_YUV422_R ? kColourFormats[4]
                                 : f.pixelFormat == PIXEL_FORMAT_YUV444 ? kColourFormats[8]
                                                                        : kColourFormats[6];
        Bytes same(ColourSamples(as, w, h));
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x)
                for (unsigned c = 0; c < 3; ++c)
                    same[ComponentAt(as, c, x, y, w, h)] = frame.top8[ComponentAt(f, c, x, y, w, h)];
        const IMAGE_FORMAT asFormat = MakeFormat(as.pixelFormat, 8, 4 * as.halfSamples, w, h);
        EXPECT_EQ(shown, Run(asFormat, MakeParams(asFormat), same)) << "picture";
    }
}

// The encoder feed, asked at the recorded depth and at 8 bits.
void PixelStages::CheckEncoderFeed(const ColourFrame& frame)
{
    const ColourFormat& f = frame.f;
    for (const unsigned asked : {frame.bits, 8u})
    {
        CAMERA_STREAM_PARAMETERS feed = MakeParams(frame.format);
        feed.Compression.Option = static_cast<uint8_t>(asked);
        feed.ExportOutput = STREAM_EXPORT_ENCODER_FEED;
        if (PackedYuv411Or444(f))
        {
            EXPECT_FALSE(plugin.Check(frame.format, feed)) << "encoder feed";
            continue;
        }
        const bool wordsFed =
            asked > 8 && (f.pixelFormat <= PIXEL_FORMAT_BGRX || f.pixelFormat == PIXEL_FORMAT_YUV420P ||
                          f.pixelFormat == PIXEL_FORMAT_YUV422P || f.pixelFormat == PIXEL_FORMAT_YUV444P);
        const Bytes expected = frame.bits == 8 ? frame.input : wordsFed ? Little16(frame.words) : frame.top8;
        EXPECT_EQ(Run(frame.format, feed, frame.input), expected) << "encoder feed asked at " << asked << " bits";
    }
}

// The region's RGBA: of 16-bit words for deep samples (`expected`, else bytes), and at 8 bits
// (`expected8`); YUV converted by the reference.
void RgbaReference(const ColourFrame& frame, const Region& r, Bytes* expected, Bytes* expected8)
{
    const unsigned s = r.scale;
    const bool deep = frame.bits > 8;
    for (unsigned oy = 0; oy < r.height / s; ++oy)
        for (unsigned ox = 0; ox < r.width / s; ++ox)
        {
            uint64_t sums[3] = {0, 0, 0};
            for (unsigned k = 0; k < s; ++k)
                for (unsigned i = 0; i < s; ++i)
                    for (unsigned c = 0; c < 3; ++c)
                        sums[c] += frame.words[ComponentAt(frame.f, c, r.left + ox * s + i, r.top + oy * s + k, frame.w,
                                                           frame.h)];
            unsigned mean[3], rgb[3];
            for (unsigned c = 0; c < 3; ++c)
                mean[c] = unsigned((sums[c] + s * s / 2) / (s * s));
            if (frame.f.yuv)
                acqtest::YuvToRgbReference(mean[0], mean[1], mean[2], rgb);
            else
                std::copy(mean, mean + 3, rgb);
            for (unsigned c = 0; c < 4; ++c)
            {
                const unsigned value = c == 3 ? 0xFFFF : rgb[c];
                if (deep)
                    expected->insert(expected->end(), {uint8_t(value), uint8_t(value >> 8)});
                else
                    expected->push_back(uint8_t(acqtest::Word8(value)));
                expected8->push_back(uint8_t(acqtest::Word8(value)));
            }
        }
}

// RGBA at the recorded depth (deep samples), and the image files' RGBX of 8-bit YUV, at scale 1 and,
// where the frame allows, over a region at scale 2.
void PixelStages::CheckRgba(const ColourFrame& frame)
{
    const ColourFormat& f = frame.f;
    const unsigned w = frame.w, h = frame.h;
    const bool deep = frame.bits > 8;
    std::vector<Region> regions = {{0, 0, w, h, 1}};
    if (w >= 5 && h >= 5)
        regions.push_back({f.widthStep > 1 ? 2u : 1u, 1, w - (f.widthStep > 1 ? 2 : 1), h - 1, 2});
    for (const Region& r : regions)
    {
        const unsigned s = r.scale;
        Bytes expected, expected8;
        RgbaReference(frame, r, &expected, &expected8);
        CAMERA_STREAM_PARAMETERS params = RegionParams(frame.format, r);
        params.Compression.Option = static_cast<uint8_t>(frame.bits);
        params.ExportOutput = STREAM_EXPORT_IMAGE_FILE;
        // The conversion's fixed point may round a value 1 off the reference's.
        EXPECT_EQ(Differences(Run(frame.format, params, frame.input), expected, deep, f.yuv ? 1 : 0), 0u)
            << "RGBA, region " << r.left << "," << r.top << " /" << s;
        if (Yuv411(f))
        {
            // Its picture (preview, playback, JPEG) is the same conversion at 8 bits, of every bit of the
            // samples.
            EXPECT_EQ(Differences(Run(frame.format, RegionParams(frame.format, r), frame.input), expected8, false, 1),
                      0u)
                << "picture, region " << r.left << "," << r.top << " /" << s;
        }
    }
}

}  // namespace

// Every recorded format of colour at every depth and sample form a camera delivers (bytes, the packed
// layout, 16-bit words, RGB of 10 bits in 32-bit words), at the edges of its sizes: the picture of deep
// samples is the 8-bit picture of their top 8 bits (packed 4:1:1: the RGBX of its conversion); the
// encoder feed is each recorded sample in its order, a byte or (RGB and planar YUV asked at their depth)
// a top-aligned 16-bit word, and refused for packed 4:1:1 and 4:4:4; asked at its depth an uncompressed
// output is RGBA of 16-bit words (YUV converted by BT.601, limited range), and the export's image files
// of 8-bit YUV are the same conversion at 8 bits; each judged by a plain reference.
TEST_F(PixelStages, EveryColourFormatAtEveryDepthAndEdgeSize)
{
    const ColourDepth depths[] = {{8, "bytes"},   {10, "packed"}, {12, "packed"},  {12, "words"},
                                  {14, "packed"}, {16, "words"},  {10, "rgb10p32"}};
    struct Size
    {
        unsigned width, height;
    };
    const Size sizes[] = {{1, 1}, {2, 2}, {7, 5}, {1, 4}, {5, 1}, {4, 3}, {16, 6}};
    Noise noise{17};
    for (const ColourFormat& f : kColourFormats)
        for (const ColourDepth& depth : depths)
            for (const Size& size : sizes)
            {
                const bool rgb10p32 = std::string(depth.form) == "rgb10p32";
                if (rgb10p32 && f.pixelFormat != PIXEL_FORMAT_RGB && f.pixelFormat != PIXEL_FORMAT_BGR)
                    continue;
                const unsigned w = size.width, h = size.height;
                SCOPED_TRACE(::testing::Message()
                             << f.name << ", " << depth.bits << " bits as " << depth.form << ", " << w << "x" << h);
                const unsigned pixelSize = rgb10p32                             ? 32
                                           : std::string(depth.form) == "words" ? 8 * f.halfSamples
                                                                                : depth.bits * f.halfSamples / 2;
                const IMAGE_FORMAT format = MakeFormat(f.pixelFormat, depth.bits, pixelSize, w, h);
                if (w % f.widthStep != 0)
                {
                    EXPECT_FALSE(plugin.Check(format, MakeParams(format)));
                    continue;
                }
                const ColourFrame frame = MakeColourFrame(f, depth, format, noise);
                CheckColourPicture(frame);
                CheckEncoderFeed(frame);
                if (frame.bits > 8 || f.yuv)
                    CheckRgba(frame);
            }
}
