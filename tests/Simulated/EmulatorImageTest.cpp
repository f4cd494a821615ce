// The emulator's picture: bitmap reading (orientations, sample sizes, malformed headers), the serial
// number derived from it, and the prepared image in every pixel format and sample size, checked
// sample by sample in delivered frames against a reference made here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Common/crc.h"
#include "EmulatorTestSupport.h"
#include "Plugins/Simulated/EmulatorParameters.h"
#include "PixelFormat.h"
#include "TestPicture.h"

namespace
{

using acqtest::CaptureHarness;
using acqtest::HarnessLog;
using emutest::Blue;
using emutest::EmulatorRig;
using emutest::Green;
using emutest::MakeBitmap;
using emutest::Pattern;
using emutest::Red;
using emutest::Rgb;
using emutest::Sample;

// One frame of camera idx with no per-frame overlay, copied out; the pool is freed again.
std::vector<uint8_t> CaptureFrame(EmulatorRig& rig, unsigned idx)
{
    // Stays empty when preparing fails or no frame is held. Callers that index into the result
    // therefore assert its size first.
    std::vector<uint8_t> copy;
    CaptureHardware* hardware = rig.Hardware();
    // The high rate keeps the wait for a frame short. The timecode is turned off because it would
    // change the picture from frame to frame and spoil exact comparisons. Other overlay settings
    // are left as the caller made them.
    EXPECT_TRUE(rig.SetFloat(idx, EP_FRAME_RATE, 100.0));
    EXPECT_TRUE(rig.SetInt(idx, EP_OVERLAY_TIMECODE, 0));
    if (!rig.harness.Prepare(idx, 2, 4096, 1))
    {
        ADD_FAILURE() << rig.harness.Error();
        return copy;
    }
    EXPECT_TRUE(rig.harness.Start(idx));
    EXPECT_TRUE(rig.harness.WaitForDelivered(idx, 1));
    // Capture is stopped before the held frames are looked at, so the list is no longer changing
    // while it is read.
    EXPECT_TRUE(rig.harness.Stop(idx));
    // The descriptors point into the capture pool. The bytes must be copied before ReleaseAll
    // gives the frames back and FreeBuffers removes the memory, so this order has to stay.
    const std::vector<FRAME_DESC*> held = rig.harness.Held(idx);
    if (!held.empty())
        copy.assign(held[0]->data, held[0]->data + held[0]->frameSize);
    rig.harness.ReleaseAll(idx);
    EXPECT_TRUE(hardware->FreeBuffers(idx));
    // Violations are collected last so that problems during release and freeing are reported too.
    // They fail the test but do not discard the copy.
    for (const std::string& violation : rig.harness.Violations(idx))
        ADD_FAILURE() << violation;
    return copy;
}

std::string Serial(EmulatorRig& rig, unsigned idx)
{
    // The serial number is the parameter's description text, not its numeric value.
    return rig.Parameters(idx)[EP_SERIAL].description;
}

TEST(EmulatorImage, BitmapOrientationsAndSampleSizesGiveTheSameImage)
{
    EmulatorRig rig;
    // An odd width, so that rows carry padding.
    constexpr uint32_t W = 201, H = 150;
    // The same picture is stored in four ways. At 24 bits a row has 201 * 3 = 603 bytes and is
    // padded to 604; at 32 bits it has 804 and needs no padding. A reader that mishandled padding
    // or row order would give a different serial number and frame.
    rig.WriteImage("bu24.bmp", MakeBitmap(W, H, 24, false, Pattern));
    rig.WriteImage("td24.bmp", MakeBitmap(W, H, 24, true, Pattern));
    rig.WriteImage("bu32.bmp", MakeBitmap(W, H, 32, false, Pattern));
    rig.WriteImage("td32.bmp", MakeBitmap(W, H, 32, true, Pattern));
    rig.WriteConfig({"CameraImagesPath=\"@IMAGES@\"", "CameraImageFormat=256,256,8,BayerRG", "CameraImage1=bu24.bmp",
                     "CameraImage2=td24.bmp", "CameraImage3=bu32.bmp", "CameraImage4=td32.bmp"});
    ASSERT_TRUE(rig.Start(1, 4)) << HarnessLog::Dump();
    EXPECT_EQ(HarnessLog::Count("", LOG_LEVEL_ERROR), 0u) << HarnessLog::Dump();

    // The serial number is the CRC-32 of the pixels as 32-bit words, top row first, as "%08u".
    std::vector<uint32_t> pixels;
    // Rebuilds the input of the checksum: rows from the top, left to right, with the top byte of
    // each word cleared. File padding and the fourth byte of 32-bit pixels therefore must not
    // affect the serial number.
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x)
            pixels.push_back(Pattern(x, y) & 0xFFFFFF);
    char expected[16];
    // "%08u" pads to at least eight digits, but a 32-bit value can need ten, which still fits the
    // 16 bytes.
    snprintf(expected, sizeof(expected), "%08u", crc32(0, pixels.data(), uint32_t(pixels.size() * 4)));
    // Camera 0 provides the reference frame, so the loop compares frames from camera 1 on, while
    // the serial number is checked for all four.
    const std::vector<uint8_t> reference = CaptureFrame(rig, 0);
    ASSERT_EQ(reference.size(), 256u * 256u);
    for (unsigned idx = 0; idx < 4; ++idx)
    {
        SCOPED_TRACE(idx);
        EXPECT_EQ(Serial(rig, idx), expected);
        if (idx > 0)
        {
            EXPECT_EQ(CaptureFrame(rig, idx), reference);
        }
    }
    // Centred at (27, 53); BayerRG: green where x + y is odd, red on even rows, blue on odd rows.
    EXPECT_EQ(reference[53 * 256 + 28], Green(Pattern(1, 0)));
    // The offsets are (256 - 201) / 2 = 27, rounded down, and (256 - 150) / 2 = 53. Frame position
    // (28, 54) is therefore picture pixel (1, 1), and its even column and even row make it a red
    // sample.
    EXPECT_EQ(reference[54 * 256 + 28], Red(Pattern(1, 1)));
    // Column 27 and row 53 are both odd, so the picture's first pixel gives a blue sample.
    EXPECT_EQ(reference[53 * 256 + 27], Blue(Pattern(0, 0)));
    // Row 52 is directly above the picture, and column 100 lies within its width, so this checks
    // the black border.
    EXPECT_EQ(reference[52 * 256 + 100], 0);
}

TEST(EmulatorImage, SerialNumberOfACameraWithoutImage)
{
    EmulatorRig rig;
    rig.WriteConfig({});
    ASSERT_TRUE(rig.Start(1, 1));
    // No image is a normal state: the camera starts and gets this fixed text.
    EXPECT_EQ(Serial(rig, 0), "00000000");
    // A 1 x 1 black image: the CRC-32 of four zero bytes, 0x2144DF1C, in decimal.
    EmulatorRig other;
    // A black image looks the same as no image in the frame, but its serial number must differ.
    // The value has nine digits, so the padding to eight adds nothing.
    other.WriteImage("one.bmp", MakeBitmap(1, 1, 24, false, [](uint32_t, uint32_t) { return 0u; }));
    other.WriteConfig({"CameraImagesPath=\"@IMAGES@\"", "CameraImageFormat=256,256,8,Mono", "CameraImage1=one.bmp"});
    ASSERT_TRUE(other.Start(1, 1));
    EXPECT_EQ(Serial(other, 0), "558161692");
}

TEST(EmulatorImage, MalformedBitmapsAreRefused)
{
    // 16 pixels at 3 bytes make rows of 48 bytes without padding. The last byte of the file is
    // thus a pixel byte, and cutting off just one is enough for the truncated case.
    const std::string good = MakeBitmap(16, 8, 24, false, Pattern);
    struct Case
    {
        const char* what;
        // Changes one aspect of a fresh copy of the good file, so that a refusal can be traced to
        // that change.
        std::function<void(std::string&)> damage;
        const char* message;
    };
    // The offsets are those of the standard bitmap header: 10 is the start of the pixel data, 18
    // the width, 22 the height, 28 the bits per pixel and 30 the compression. Bad header values
    // must give "Unsupported image format"; a plausible header without enough data behind it must
    // give "Can't read image". 0x80000000 is the smallest signed height and has no positive
    // counterpart in 32 bits.
    const Case cases[] = {
        {"compressed", [](std::string& b) { emutest::PutU32(b, 30, 1); }, "Unsupported image format"},
        {"8 bits per pixel", [](std::string& b) { emutest::PutU16(b, 28, 8); }, "Unsupported image format"},
        {"16 bits per pixel", [](std::string& b) { emutest::PutU16(b, 28, 16); }, "Unsupported image format"},
        {"48 bits per pixel", [](std::string& b) { emutest::PutU16(b, 28, 48); }, "Unsupported image format"},
        {"width 0", [](std::string& b) { emutest::PutU32(b, 18, 0); }, "Unsupported image format"},
        {"negative width", [](std::string& b) { emutest::PutU32(b, 18, uint32_t(-16)); }, "Unsupported image format"},
        {"width 65536", [](std::string& b) { emutest::PutU32(b, 18, 65536); }, "Unsupported image format"},
        {"height 0", [](std::string& b) { emutest::PutU32(b, 22, 0); }, "Unsupported image format"},
        {"height 65536", [](std::string& b) { emutest::PutU32(b, 22, 65536); }, "Unsupported image format"},
        {"height -65536", [](std::string& b) { emutest::PutU32(b, 22, uint32_t(-65536)); }, "Unsupported image format"},
        {"smallest height", [](std::string& b) { emutest::PutU32(b, 22, 0x80000000u); }, "Unsupported image format"},
        {"more rows than the file holds", [](std::string& b) { emutest::PutU32(b, 22, 9); }, "Can't read image"},
        {"huge but bounded size",
         [](std::string& b) {
             // 65535 is the largest side that passes the header check. The rows would take 196,608
             // * 65,535 bytes, about 12.9 billion, which does not fit in 32 bits, so a size
             // computed in 32 bits could wrap to a small number.
             emutest::PutU32(b, 18, 65535);
             emutest::PutU32(b, 22, 65535);
         },
         "Can't read image"},
        {"data offset past the end", [](std::string& b) { emutest::PutU32(b, 10, 0xFFFFFFF0u); }, "Can't read image"},
        {"truncated pixel data", [](std::string& b) { b.resize(b.size() - 1); }, "Can't read image"},
        {"shorter than a header", [](std::string& b) { b.resize(40); }, "Can't read image"},
        {"empty file", [](std::string& b) { b.clear(); }, "Can't read image"},
    };
    EmulatorRig rig;
    std::vector<std::string> lines{"CameraImagesPath=\"@IMAGES@\"", "CameraImageFormat=256,256,8,Mono"};
    unsigned camera = 1;
    for (const Case& c : cases)
    {
        std::string bytes = good;
        c.damage(bytes);
        rig.WriteImage("bad" + std::to_string(camera) + ".bmp", bytes);
        lines.push_back("CameraImage" + std::to_string(camera) + "=bad" + std::to_string(camera) + ".bmp");
        // After the loop this is one more than the number of cases. It serves both as the number
        // of the camera with the missing file and as the number of cameras to create.
        ++camera;
    }
    lines.push_back("CameraImage" + std::to_string(camera) + "=missing.bmp");
    rig.WriteConfig(lines);
    // Create and DetectDevices are used instead of Start so that the cameras can be initialized
    // one by one below, each with its own log.
    ASSERT_TRUE(rig.Create(1, camera));
    ASSERT_EQ(rig.Hardware()->DetectDevices(camera), camera);
    for (unsigned i = 0; i < camera; ++i)
    {
        // The last camera has no entry in cases, so this flag also keeps the index within the
        // table in the two places that read cases[i].
        const bool missing = i + 1 == camera;
        SCOPED_TRACE(missing ? "missing file" : cases[i].what);
        // Without clearing, a message left by an earlier camera would still be in the log dump and
        // in the search.
        HarnessLog::Clear();
        // A camera without a readable image still works, black, with the serial number of no image.
        EXPECT_TRUE(rig.Hardware()->InitializeDevice(i));
        // The text names the camera and ends with the opening quote of the path, which ties the
        // message to this camera's file.
        const std::string expected = "CameraEmulator, Camera " + std::to_string(i + 1) + ": " +
                                     (missing ? "Can't open image" : cases[i].message) + " '";
        EXPECT_TRUE(HarnessLog::Contains(expected, LOG_LEVEL_ERROR)) << HarnessLog::Dump();
        EXPECT_EQ(Serial(rig, i), "00000000");
    }
    // The first camera, whose file was marked as compressed, is captured to show that a refused
    // image leaves the frame entirely zero.
    const std::vector<uint8_t> frame = CaptureFrame(rig, 0);
    EXPECT_EQ(frame, std::vector<uint8_t>(256 * 256, 0));
}

TEST(EmulatorImage, PictureIsCentredOrCutToTheFrame)
{
    EmulatorRig rig;
    rig.WriteImage("small.bmp", MakeBitmap(640, 480, 24, false, Pattern));
    rig.WriteImage("large.bmp", MakeBitmap(2400, 1400, 24, true, Pattern));
    rig.WriteConfig({"CameraImagesPath=\"@IMAGES@\"", "CameraImageFormat=1920,1080,8,Mono", "CameraImage1=small.bmp",
                     "CameraImage2=large.bmp"});
    ASSERT_TRUE(rig.Start(1, 2)) << HarnessLog::Dump();
    struct Case
    {
        unsigned idx;
        // The offset is half the difference of the sizes: (1920 - 640) / 2 = 640 and (1080 - 480)
        // / 2 = 300 for the small image, (1920 - 2400) / 2 = -240 and (1080 - 1400) / 2 = -160 for
        // the large one. A negative offset means that this many columns or rows are cut off on
        // that side.
        int offsetX, offsetY, imageWidth, imageHeight;
    };
    for (const Case& c : {Case{0, 640, 300, 640, 480}, Case{1, -240, -160, 2400, 1400}})
    {
        SCOPED_TRACE(c.idx);
        const std::vector<uint8_t> frame = CaptureFrame(rig, c.idx);
        ASSERT_EQ(frame.size(), 1920u * 1080u);
        size_t mismatches = 0;
        for (int y = 0; y < 1080; ++y)
            for (int x = 0; x < 1920; ++x)
            {
                // Maps a frame position back to the picture. Signed arithmetic is needed: at x = 0
                // the small image gives -640, which is outside, and the large one gives 240, the
                // first visible column.
                const int ix = x - c.offsetX, iy = y - c.offsetY;
                const bool inside = ix >= 0 && iy >= 0 && ix < c.imageWidth && iy < c.imageHeight;
                const uint32_t p = inside ? Pattern(ix, iy) : 0;
                // Mono is the plain mean of the three channels, rounded down. Mismatches are
                // counted instead of checked one by one, because a fault could otherwise print
                // about two million failures.
                mismatches += frame[size_t(y) * 1920 + x] != (Red(p) + Green(p) + Blue(p)) / 3;
            }
        EXPECT_EQ(mismatches, 0u);
    }
}

// Reference layout of the prepared image: the samples in frame order (8-bit values; the frame holds
// them in the sample's top 8 bits), BT.601 video range for YUV.
uint8_t Clamp(int v)
{
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}
uint8_t Y(uint32_t p)
{
    // White gives 220 * 255 + 128 = 56,228, shifted to 219, plus 16 = 235. Black gives 16. The 128
    // rounds to the nearest value before the shift.
    return Clamp(((66 * int(Red(p)) + 129 * int(Green(p)) + 25 * int(Blue(p)) + 128) >> 8) + 16);
}
uint8_t U(uint32_t p)
{
    // The casts keep the sum signed, and the shift rounds negative sums down. Pure red gives
    // -9,690 + 128 = -9,562, shifted to -38, plus 128 = 90. A division would round towards zero
    // and give 91.
    return Clamp(((-38 * int(Red(p)) - 74 * int(Green(p)) + 112 * int(Blue(p)) + 128) >> 8) + 128);
}
uint8_t V(uint32_t p)
{
    // The weights add up to zero, as they do for U, so grey pixels come out at exactly 128.
    return Clamp(((112 * int(Red(p)) - 94 * int(Green(p)) - 18 * int(Blue(p)) + 128) >> 8) + 128);
}
uint32_t Mean(std::initializer_list<uint32_t> pixels)
{
    // Averages the colours before the conversion to YUV, each channel rounded down. The list must
    // not be empty, since its size is the divisor; the callers pass two or four pixels.
    unsigned r = 0, g = 0, b = 0;
    for (uint32_t p : pixels)
        r += Red(p), g += Green(p), b += Blue(p);
    const unsigned n = unsigned(pixels.size());
    return Rgb(r / n, g / n, b / n);
}

std::vector<uint8_t> Reference(uint32_t format, unsigned w, unsigned h, const emutest::PixelFunction& px)
{
    // One byte per sample whatever the sample size of the frame; the caller does the scaling. A
    // format without a case returns an empty vector, which the caller's size check would catch.
    std::vector<uint8_t> out;
    switch (format)
    {
    case PIXEL_FORMAT_MONO:
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x)
                out.push_back(uint8_t((Red(px(x, y)) + Green(px(x, y)) + Blue(px(x, y))) / 3));
        break;
    case PIXEL_FORMAT_BAYER_RG:
    case PIXEL_FORMAT_BAYER_GR:
    case PIXEL_FORMAT_BAYER_BG:
    case PIXEL_FORMAT_BAYER_GB:
    {
        // The 2 x 2 tile from the top-left: RG = R G / G B, GR = G R / B G, BG = B G / G R, GB = G B / R G.
        const char* tiles[] = {"RGGB", "GRBG", "BGGR", "GBRG"};
        // The table is indexed by distance from PIXEL_FORMAT_BAYER_RG, so the four constants must
        // stay consecutive in the order RG, GR, BG, GB.
        const char* tile = tiles[format - PIXEL_FORMAT_BAYER_RG];
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x)
            {
                // The low bits of y and x select one of the four tile letters. For RGGB, position
                // (1, 0) gives index 1, green, and (1, 1) gives index 3, blue.
                const char c = tile[(y & 1) * 2 + (x & 1)];
                const uint32_t p = px(x, y);
                out.push_back(uint8_t(c == 'R' ? Red(p) : c == 'G' ? Green(p) : Blue(p)));
            }
        break;
    }
    case PIXEL_FORMAT_YUV444P:
    case PIXEL_FORMAT_YUV422P:
    case PIXEL_FORMAT_YUV420P:
        // The planar formats share a full-size luma plane and differ in their chroma planes only.
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x)
                out.push_back(Y(px(x, y)));
        // The whole U plane comes before the whole V plane.
        for (auto chroma : {U, V})
            for (unsigned y = 0; y < h; ++y)
                for (unsigned x = 0; x < w; ++x)
                {
                    // 4:4:4 keeps one chroma sample per pixel, 4:2:2 one per pair and 4:2:0 one
                    // per 2 x 2 block, taken at its top-left pixel. The neighbours at x + 1 and y
                    // + 1 are read without a bounds check, so width and height must be even where
                    // chroma is shared.
                    if (format == PIXEL_FORMAT_YUV444P)
                        out.push_back(chroma(px(x, y)));
                    else if (format == PIXEL_FORMAT_YUV422P && x % 2 == 0)
                        out.push_back(chroma(Mean({px(x, y), px(x + 1, y)})));
                    else if (format == PIXEL_FORMAT_YUV420P && x % 2 == 0 && y % 2 == 0)
                        out.push_back(chroma(Mean({px(x, y), px(x + 1, y), px(x, y + 1), px(x + 1, y + 1)})));
                }
        break;
    case PIXEL_FORMAT_YUV422:
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; x += 2)
            {
                const uint32_t p0 = px(x, y), p1 = px(x + 1, y);
                out.push_back(Y(p0));
                // Unlike the planar formats, the packed one averages U and V after the conversion.
                // Using Mean here could change the rounding, and the comparison with the frame
                // allows no difference.
                out.push_back(uint8_t((U(p0) + U(p1)) / 2));
                out.push_back(Y(p1));
                out.push_back(uint8_t((V(p0) + V(p1)) / 2));
            }
        break;
    }
    return out;
}

TEST(EmulatorImage, PreparedImageInEveryFormatAndSampleSize)
{
    struct Case
    {
        const char* name;
        uint32_t format;
        unsigned bits;
        // Doubling keeps 4:2:0 in whole numbers: its 1.5 samples per pixel are stored as 3.
        unsigned samplesPerPixelTimes2;  // samples per pixel, doubled
    };
    const Case cases[] = {
        {"Mono", PIXEL_FORMAT_MONO, 8, 2},         {"Mono", PIXEL_FORMAT_MONO, 10, 2},
        {"Mono", PIXEL_FORMAT_MONO, 12, 2},        {"BayerRG", PIXEL_FORMAT_BAYER_RG, 8, 2},
        {"BayerGR", PIXEL_FORMAT_BAYER_GR, 10, 2}, {"BayerBG", PIXEL_FORMAT_BAYER_BG, 12, 2},
        {"BayerGB", PIXEL_FORMAT_BAYER_GB, 8, 2},  {"yuv444p", PIXEL_FORMAT_YUV444P, 8, 6},
        {"yuv422p", PIXEL_FORMAT_YUV422P, 10, 4},  {"yuv420p", PIXEL_FORMAT_YUV420P, 8, 3},
        {"yuv420p", PIXEL_FORMAT_YUV420P, 12, 3},  {"yuv422", PIXEL_FORMAT_YUV422, 8, 4},
        {"yuv422", PIXEL_FORMAT_YUV422, 10, 4},
    };
    // Colour blocks (white, black, red, green, blue, grey) over the pattern, so that the channel
    // order and the clamping of white show directly.
    const auto picture = [](uint32_t x, uint32_t y) -> uint32_t {
        // The top 16 rows hold the blocks, each 16 pixels wide and repeating after 96. The edges
        // fall on even columns and rows, so no shared chroma sample mixes two blocks.
        if (y < 16)
        {
            const uint32_t blocks[] = {Rgb(255, 255, 255), Rgb(0, 0, 0),   Rgb(255, 0, 0),
                                       Rgb(0, 255, 0),     Rgb(0, 0, 255), Rgb(128, 128, 128)};
            return blocks[(x / 16) % 6];
        }
        return Pattern(x, y);
    };
    EmulatorRig rig;
    // The picture has exactly the size of the frame, so there is no border or offset and Reference
    // can use the same coordinates.
    rig.WriteImage("picture.bmp", MakeBitmap(272, 256, 24, false, picture));
    std::vector<std::string> lines{"CameraImagesPath=\"@IMAGES@\""};
    unsigned camera = 1;
    for (const Case& c : cases)
    {
        // A new format line goes before each image line, which lets one file give each camera its
        // own format while they share one bitmap.
        lines.push_back("CameraImageFormat=272,256," + std::to_string(c.bits) + "," + c.name);
        lines.push_back("CameraImage" + std::to_string(camera++) + "=picture.bmp");
    }
    rig.WriteConfig(lines);
    ASSERT_TRUE(rig.Start(1, camera - 1)) << HarnessLog::Dump();
    for (unsigned i = 0; i < camera - 1; ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.bits));
        const std::vector<uint8_t> frame = CaptureFrame(rig, i);
        // One frame has 272 * 256 = 69,632 pixels. For 4:2:0 that makes 104,448 samples, and at 12
        // bits 156,672 bytes.
        const uint64_t samples = uint64_t(272) * 256 * c.samplesPerPixelTimes2 / 2;
        // Samples are packed without gaps, so the size is the total number of bits rounded up to
        // bytes: 10-bit mono takes 696,320 / 8 = 87,040 bytes.
        ASSERT_EQ(frame.size(), (samples * c.bits + 7) / 8);
        // Packed YUV 4:2:2 is made at 8 bits only; at other sizes the frame stays black (zero).
        const bool packed = c.format == PIXEL_FORMAT_YUV422;
        const std::vector<uint8_t> expected =
            packed && c.bits != 8 ? std::vector<uint8_t>(frame.size(), 0) : Reference(c.format, 272, 256, picture);
        // For the packed format the comparison runs over bytes, so at 10 bits the expected length
        // is the full frame of 174,080 bytes and not the 139,264 samples.
        ASSERT_EQ(expected.size(), packed ? frame.size() : samples);
        size_t mismatches = 0;
        size_t firstMismatch = 0;
        for (uint64_t s = 0; s < expected.size(); ++s)
        {
            // Moves the 8-bit reference to the top of the sample: 255 becomes 1,020 at 10 bits and
            // 4,080 at 12. The low bits must be zero.
            const uint32_t want = packed ? expected[s] : uint32_t(expected[s]) << (c.bits - 8);
            const uint32_t got = packed ? frame[s] : Sample(frame.data(), s, c.bits);
            // The increment runs only on a mismatch, so the position is stored for the first one
            // and the rest are just counted.
            if (got != want && mismatches++ == 0)
                firstMismatch = s;
        }
        EXPECT_EQ(mismatches, 0u) << "first at sample " << firstMismatch;
    }
}

// BT.601 on the right channels: white stays 235, red lands in the red-difference plane.
TEST(EmulatorImage, YuvFollowsBt601)
{
    struct Case
    {
        uint32_t rgb;
        uint8_t y, u, v;
    };
    EmulatorRig rig;
    std::vector<std::string> lines{"CameraImagesPath=\"@IMAGES@\"", "CameraImageFormat=256,256,8,yuv444p"};
    // The expected values are written out as numbers instead of being computed with Y, U and V
    // above, so a mistake shared by those functions and the plugin would still show.
    const Case cases[] = {{Rgb(255, 255, 255), 235, 128, 128},
                          {Rgb(0, 0, 0), 16, 128, 128},
                          {Rgb(255, 0, 0), 82, 90, 240},
                          {Rgb(0, 255, 0), 144, 54, 34},
                          {Rgb(0, 0, 255), 41, 240, 110}};
    for (unsigned i = 0; i < std::size(cases); ++i)
    {
        const uint32_t rgb = cases[i].rgb;
        // Each bitmap is one solid colour filling the whole frame, so the position that is sampled
        // does not matter.
        rig.WriteImage("c" + std::to_string(i) + ".bmp",
                       MakeBitmap(256, 256, 24, false, [rgb](uint32_t, uint32_t) { return rgb; }));
        lines.push_back("CameraImage" + std::to_string(i + 1) + "=c" + std::to_string(i) + ".bmp");
    }
    rig.WriteConfig(lines);
    ASSERT_TRUE(rig.Start(1, unsigned(std::size(cases))));
    for (unsigned i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(i);
        const std::vector<uint8_t> frame = CaptureFrame(rig, i);
        ASSERT_EQ(frame.size(), 3u * 256 * 256);
        // Index 1000 is row 3, column 232. A plane has 256 * 256 = 65,536 bytes, so adding that
        // once or twice reads the same pixel in the U and V planes.
        EXPECT_EQ(frame[1000], cases[i].y);
        EXPECT_EQ(frame[65536 + 1000], cases[i].u);
        EXPECT_EQ(frame[2 * 65536 + 1000], cases[i].v);
    }
}

using acqtest::ReadTestCard;
using acqtest::TestCard;

// Packed YUV 4:2:2 is luma first (YUYV). ffmpeg, reading the frame as "yuyv422", must give back the
// test card's colours and the white-on-black camera number; chroma-first bytes would come out green
// and magenta.
TEST(EmulatorImage, PackedYuvTestCardDecodesAsYuyv)
{
    const std::filesystem::path cardPath =
        acqtest::SourceDir() / "Plugins/Simulated/config/EmulatorImages/TestCard.bmp";
    const std::string cardBytes = acqtest::ReadFile(cardPath);
    const TestCard card = ReadTestCard(cardBytes);
    // The card's size is fixed here because the position and overlap calculations below depend on
    // it.
    ASSERT_EQ(card.width, 320u) << cardPath;
    ASSERT_EQ(card.height, 180u);

    constexpr unsigned W = 512, H = 384;
    // Gives left = 96 and top = 102. The camera number takes up the first 96 rows, so it ends
    // above the card and the two checks do not disturb each other.
    const unsigned left = (W - card.width) / 2, top = (H - card.height) / 2;
    EmulatorRig rig;
    rig.WriteImage("TestCard.bmp", cardBytes);
    rig.WriteConfig(
        {"CameraImagesPath=\"@IMAGES@\"", "CameraImageFormat=512,384,8,yuv422", "CameraImage12=\"TestCard.bmp\""});
    // Starting at camera 12 makes device index 0 the camera whose record is CameraImage12, and
    // gives the overlay two different digits to draw.
    ASSERT_TRUE(rig.Start(12, 1)) << HarnessLog::Dump();
    // Has to be set before the capture. CaptureFrame turns off just the timecode, so the number
    // stays in the picture.
    ASSERT_TRUE(rig.SetInt(0, EP_OVERLAY_CAMERA_NUMBER, 1));
    const std::vector<uint8_t> frame = CaptureFrame(rig, 0);
    ASSERT_EQ(frame.size(), size_t(W) * H * 2);

    acqtest::TempDir directory("acq-yuyv");
    const std::filesystem::path yuyv = directory.path() / "frame.yuv", rgb = directory.path() / "frame.rgb";
    acqtest::WriteFile(yuyv, std::string(frame.begin(), frame.end()));
    // The raw file has no header, so the pixel format and size must be given on the command line.
    // The test needs ffmpeg on the search path, and the output is three bytes per pixel.
    const std::string command = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuyv422 -s " + std::to_string(W) +
                                "x" + std::to_string(H) + " -i '" + yuyv.string() + "' -f rawvideo -pix_fmt rgb24 '" +
                                rgb.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string decoded = acqtest::ReadFile(rgb);
    ASSERT_EQ(decoded.size(), size_t(W) * H * 3);
    const auto decodedAt = [&](unsigned x, unsigned y) {
        // The string holds char, which may be signed, so each byte is cast to uint8_t before the
        // colour is put together.
        const char* p = decoded.data() + (size_t(y) * W + x) * 3;
        return Rgb(uint8_t(p[0]), uint8_t(p[1]), uint8_t(p[2]));
    };
    // The colours pass through two conversions with rounding, to YUV in the plugin and back in
    // ffmpeg, so an exact match can't be expected. Swapped chroma and luma would miss by far more.
    constexpr int TOLERANCE = 6;
    const auto close = [](uint32_t a, uint32_t b) {
        return std::abs(int(Red(a)) - int(Red(b))) <= TOLERANCE &&
               std::abs(int(Green(a)) - int(Green(b))) <= TOLERANCE &&
               std::abs(int(Blue(a)) - int(Blue(b))) <= TOLERANCE;
    };
    const auto grey = [](uint32_t p) { return Red(p) == Green(p) && Green(p) == Blue(p); };

    // Chroma is shared by two pixels and interpolated by the decoder, so pixels next to a change of
    // colour are left out; grey neighbours carry no chroma and count as the same.
    size_t compared = 0, mismatches = 0;
    std::string first;
    for (unsigned y = 0; y < card.height; ++y)
        for (unsigned x = 3; x + 3 < card.width; ++x)
        {
            const uint32_t want = card.At(x, y);
            bool uniform = true;
            // Looks at three pixels on each side, in the same row only, because 4:2:2 shares
            // chroma horizontally and keeps a separate row of it for each line.
            for (unsigned dx = x - 3; dx <= x + 3 && uniform; ++dx)
                uniform = card.At(dx, y) == want || (grey(want) && grey(card.At(dx, y)));
            if (!uniform)
                continue;
            ++compared;
            // The card sits inside the larger frame, so card coordinates are shifted by left and
            // top before the lookup.
            const uint32_t got = decodedAt(left + x, top + y);
            if (!close(got, want) && mismatches++ == 0)
                first = "(" + std::to_string(x) + ", " + std::to_string(y) + "): " + std::to_string(Red(got)) + "," +
                        std::to_string(Green(got)) + "," + std::to_string(Blue(got)) + " instead of " +
                        std::to_string(Red(want)) + "," + std::to_string(Green(want)) + "," +
                        std::to_string(Blue(want));
        }
    // Guards against passing with almost nothing compared: of the 320 * 180 = 57,600 pixels, more
    // than 43,200 must have been checked.
    EXPECT_GT(compared, size_t(card.width) * card.height * 3 / 4);
    EXPECT_EQ(mismatches, 0u) << first;

    // Camera number 12 at the top left: white digits on black, no tint.
    size_t glyphMismatches = 0;
    for (unsigned y = 0; y < 96; ++y)
        for (unsigned x = 0; x < 128; ++x)
        {
            // Two digits, each 64 columns by 96 rows: columns 0 to 63 belong to the 1 and 64 to
            // 127 to the 2, and x % 64 is the column within the digit. Unlit pixels must be black,
            // since this corner lies outside the card.
            const bool lit = emutest::GlyphLit(x < 64 ? 1 : 2, x % 64, y);
            glyphMismatches += !close(decodedAt(x, y), lit ? Rgb(255, 255, 255) : Rgb(0, 0, 0));
        }
    EXPECT_EQ(glyphMismatches, 0u);
}

}  // namespace
