// Pixel-format decoding of GenericCamera: CoaXPress codes, PFNC codes and names, with what counts when
// only some outputs are asked for.
#include <gtest/gtest.h>

#include "CameraFixture.h"

namespace
{

using camtest::HarnessLog;

// Runs tables of format codes and names through the decoders of GenericCamera and compares the
// verdict, the format, the bits per component and the bits per pixel with an expected result. A
// fixture builds the camera for the interface type a test asks for and routes its log to
// HarnessLog. Each loop clears that log before decoding, so an error found there belongs to the
// current row. Results are compared only where success is expected; what a failed decode leaves in
// its outputs is not checked. Calls after the loops pass null for outputs that are not wanted,
// which changes what counts as failure.
struct Decoded
{
    bool ok = false;
    PIXEL_FORMAT format = PIXEL_FORMAT_NONE;
    int component = 0;
    int pixel = 0;
};

class PixelFormatDecode : public ::testing::Test
{
protected:
    // The host's log function is set before a test builds its camera, because the tests look for
    // the decoders' errors in HarnessLog. Clearing drops what an earlier test left there.
    void SetUp() override
    {
        PluginSetHost(HarnessLog::Function(), 0);
        HarnessLog::Clear();
    }
    // The fixture owns the camera, so the returned pointer is good only until the next call or the
    // end of the test. `info` is filled first because the constructor gets its address. The id 3
    // is what the expected messages show as "Camera 3".
    GenericCamera* Camera(uint32_t interfaceType)
    {
        info = CAMERA_INTERFACE_INFO{interfaceType, 0, 0};
        camera = std::make_unique<GenericCamera>(3, nullptr, &parameters, &info);
        return camera.get();
    }
    std::vector<DEVICE_PARAMETER_DESC> parameters;
    CAMERA_INTERFACE_INFO info{};
    // Declared last so that it is destroyed first: the camera was given the addresses of
    // `parameters` and `info`, which must outlive it.
    std::unique_ptr<GenericCamera> camera;
};

TEST_F(PixelFormatDecode, NamesDecodeToFormatAndSizes)
{
    struct Row
    {
        const char* name;
        Decoded expected;
    };
    // Pixel size is the average over the channels: RGBa8 gives 4 x 8 = 32 and RGB10 gives 3 x 10 =
    // 30, while 4:2:2 at 8 bits gives 2 x 8 = 16 and 4:1:1 gives 1.5 x 8 = 12. Mono and Bayer have
    // one channel, so both sizes are equal.
    const Row rows[] = {
        {"Mono12Packed", {true, PIXEL_FORMAT_MONO, 12, 12}},
        {"BayerGB10", {true, PIXEL_FORMAT_BAYER_GB, 10, 10}},
        {"BayerRG12p", {true, PIXEL_FORMAT_BAYER_RG, 12, 12}},
        {"RGBa8", {true, PIXEL_FORMAT_RGBX, 8, 32}},
        {"RGB10", {true, PIXEL_FORMAT_RGB, 10, 30}},
        {"YUV422Packed", {true, PIXEL_FORMAT_YUV422, 8, 16}},
        {"YUV422_8_UYVY", {true, PIXEL_FORMAT_YUV422_R, 8, 16}},
        {"YUV411_8_UYYVYY", {true, PIXEL_FORMAT_YUV411, 8, 12}},
        {"Mono1", {false, PIXEL_FORMAT_NONE, 0, 0}},  // odd component size
        {"Bpp12", {false, PIXEL_FORMAT_NONE, 0, 0}},  // no format
        {"Nothing", {false, PIXEL_FORMAT_NONE, 0, 0}},
    };
    GenericCamera* decoder = Camera(CAMERA_INTERFACE_U3V);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        HarnessLog::Clear();
        // The decoder gets a local, writable copy, which the last check of the loop compares with
        // the original. The buffer holds names of up to 63 characters; snprintf would cut a longer
        // one and that check would then fail.
        char name[64];
        std::snprintf(name, sizeof(name), "%s", row.name);
        Decoded got{false, PIXEL_FORMAT_NONE, 0, 0};
        got.ok = decoder->ParsePixelFormatFromHWEnumValue_Str(name, &got.format, &got.component, &got.pixel);
        EXPECT_EQ(got.ok, row.expected.ok);
        if (row.expected.ok)
        {
            EXPECT_EQ(got.format, row.expected.format);
            EXPECT_EQ(got.component, row.expected.component);
            EXPECT_EQ(got.pixel, row.expected.pixel);
        }
        else
        {
            // The message quotes the whole name, so this also shows that the failure is reported
            // for the name that was passed in.
            EXPECT_TRUE(HarnessLog::Contains(
                std::string("Camera 3: Can't parse image format from the string description (") + row.name + ")",
                LOG_LEVEL_ERROR));
        }
        EXPECT_STREQ(name, row.name);  // the caller's name is left as it was
    }
    char bpp[] = "Bpp12";
    int pixel = 0;
    // The same name fails in the table, where a format is asked for too. With null for the format
    // and the component size, the 12 found in the name is enough for success.
    EXPECT_TRUE(decoder->ParsePixelFormatFromHWEnumValue_Str(bpp, nullptr, nullptr, &pixel));
    EXPECT_EQ(pixel, 12);
}

TEST_F(PixelFormatDecode, CoaXPressCodes)
{
    struct Row
    {
        uint32_t code;
        Decoded expected;
        // An empty text means that the log is not checked for this row, not that the decoder must
        // stay silent.
        const char* message;
    };
    // The codes read digit by digit in hex. In 0x0312 the 3 is the Bayer family, the 1 its GR
    // order and the 2 the depth; depth digits 1, 2 and 3 stand for 8, 10 and 12 bits. The pixel
    // size follows from the family: 0x0502 is RGBX at 10 bits, so 4 x 10 = 40, and 0x0833 is YUV
    // 4:4:4 at 12 bits, so 3 x 12 = 36.
    const Row rows[] = {
        {0x0101, {true, PIXEL_FORMAT_MONO, 8, 8}, ""},
        {0x0312, {true, PIXEL_FORMAT_BAYER_GR, 10, 10}, ""},
        {0x0343, {true, PIXEL_FORMAT_BAYER_BG, 12, 12}, ""},
        {0x0401, {true, PIXEL_FORMAT_RGB, 8, 24}, ""},
        {0x0502, {true, PIXEL_FORMAT_RGBX, 10, 40}, ""},
        {0x0611, {true, PIXEL_FORMAT_YUV411, 8, 12}, ""},
        {0x0721, {true, PIXEL_FORMAT_YUV422, 8, 16}, ""},
        {0x0833, {true, PIXEL_FORMAT_YUV444, 12, 36}, ""},
        {0x0201, {false}, "Camera 3: Planar format reported. Not yet supported"},
        {0x0351, {false}, "Camera 3: Unknown Bayer subtype format reported"},
        {0x0641, {false}, "Camera 3: Unknown YUV subtype format reported"},
        {0x0901, {false}, "Camera 3: Unknown format reported"},
        {0x0001, {false}, ""},
        {0x0106, {false}, ""},  // depth code 6: no component size
    };
    GenericCamera* decoder = Camera(CAMERA_INTERFACE_CXP);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << std::hex << row.code);
        HarnessLog::Clear();
        Decoded got{false, PIXEL_FORMAT_NONE, 0, 0};
        got.ok = decoder->ParsePixelFormatFromHWEnumValue_CXP(row.code, &got.format, &got.component, &got.pixel);
        EXPECT_EQ(got.ok, row.expected.ok);
        if (row.expected.ok)
        {
            EXPECT_EQ(got.format, row.expected.format);
            EXPECT_EQ(got.component, row.expected.component);
            EXPECT_EQ(got.pixel, row.expected.pixel);
        }
        if (row.message[0])
        {
            EXPECT_TRUE(HarnessLog::Contains(row.message, LOG_LEVEL_ERROR)) << HarnessLog::Dump();
        }
    }
    // Without the format asked for, a family failure alone does not count.
    int component = 0;
    // Family 9 is as unknown here as in the row 0x0901, but the depth digit 2 still gives 10 bits.
    EXPECT_TRUE(decoder->ParsePixelFormatFromHWEnumValue_CXP(0x0902, nullptr, &component, nullptr));
    EXPECT_EQ(component, 10);
}

TEST_F(PixelFormatDecode, PfncCodes)
{
    struct Row
    {
        uint32_t code;
        Decoded expected;
    };
    // Bits 16 to 23 of a PFNC code hold the bits a pixel occupies. Colour formats report that
    // number: 0x02300019 has 0x30, so 48 bits for three 10-bit components. Mono and Bayer report
    // their component size instead: 0x01100003 has 0x10, or 16 occupied bits, yet 10 is expected.
    // A new row must follow the rule of its family.
    const Row rows[] = {
        {0x01080001, {true, PIXEL_FORMAT_MONO, 8, 8}},
        {0x0108000A, {true, PIXEL_FORMAT_BAYER_GB, 8, 8}},
        {0x010A0046, {true, PIXEL_FORMAT_MONO, 10, 10}},
        {0x01100003, {true, PIXEL_FORMAT_MONO, 10, 10}},
        {0x010C0029, {true, PIXEL_FORMAT_BAYER_BG, 10, 10}},
        {0x01100005, {true, PIXEL_FORMAT_MONO, 12, 12}},
        {0x010C0057, {true, PIXEL_FORMAT_BAYER_GR, 12, 12}},
        {0x01100025, {true, PIXEL_FORMAT_MONO, 14, 14}},
        {0x01100007, {true, PIXEL_FORMAT_MONO, 16, 16}},
        {0x01100031, {true, PIXEL_FORMAT_BAYER_BG, 16, 16}},
        // Packed 4:1:1 chroma first (YUV411_8_UYYVYY, the _CbYYCrYY forms), or luma first (YCbCr411_8).
        {0x020C001E, {true, PIXEL_FORMAT_YUV411, 8, 12}},
        {0x020C005A, {true, PIXEL_FORMAT_YUV411_R, 8, 12}},
        // Packed 4:2:2 in its two orders: luma first (YUV422_8, YCbCr422_8 and their 601, 709 and 2020
        // forms) and chroma first (YUV422_8_UYVY, the _CbYCrY forms).
        {0x02100032, {true, PIXEL_FORMAT_YUV422, 8, 16}},
        {0x0210001F, {true, PIXEL_FORMAT_YUV422_R, 8, 16}},
        {0x0210003B, {true, PIXEL_FORMAT_YUV422, 8, 16}},
        {0x02100043, {true, PIXEL_FORMAT_YUV422_R, 8, 16}},
        {0x02100041, {true, PIXEL_FORMAT_YUV422, 8, 16}},
        {0x02100044, {true, PIXEL_FORMAT_YUV422_R, 8, 16}},
        {0x021000FA, {true, PIXEL_FORMAT_YUV422, 8, 16}},
        {0x021000FB, {true, PIXEL_FORMAT_YUV422_R, 8, 16}},
        {0x02140087, {true, PIXEL_FORMAT_YUV422, 10, 20}},
        {0x0214009A, {true, PIXEL_FORMAT_YUV422_R, 10, 20}},
        {0x021400FE, {true, PIXEL_FORMAT_YUV422, 10, 20}},
        {0x021400FF, {true, PIXEL_FORMAT_YUV422_R, 10, 20}},
        {0x02180088, {true, PIXEL_FORMAT_YUV422, 12, 24}},
        {0x02180103, {true, PIXEL_FORMAT_YUV422_R, 12, 24}},
        {0x02180015, {true, PIXEL_FORMAT_BGR, 8, 24}},
        {0x021800F4, {true, PIXEL_FORMAT_YUV444, 8, 24}},
        {0x02200017, {true, PIXEL_FORMAT_BGRX, 8, 32}},
        {0x0220001D, {true, PIXEL_FORMAT_RGB, 10, 32}},
        {0x02300019, {true, PIXEL_FORMAT_BGR, 10, 48}},
        {0x0240005F, {true, PIXEL_FORMAT_RGBX, 10, 64}},
        {0x0224005D, {true, PIXEL_FORMAT_RGB, 12, 36}},
        {0x0230004F, {true, PIXEL_FORMAT_BGRX, 12, 48}},
        {0x0230004A, {true, PIXEL_FORMAT_BGR, 14, 48}},
        {0x02400051, {true, PIXEL_FORMAT_BGRX, 16, 64}},
        {0x01080002, {false}},
    };
    GenericCamera* decoder = Camera(CAMERA_INTERFACE_GEV);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << std::hex << row.code);
        HarnessLog::Clear();
        Decoded got{false, PIXEL_FORMAT_NONE, 0, 0};
        got.ok = decoder->ParsePixelFormatFromHWEnumValue_GTL(row.code, &got.format, &got.component, &got.pixel);
        EXPECT_EQ(got.ok, row.expected.ok);
        if (row.expected.ok)
        {
            EXPECT_EQ(got.format, row.expected.format);
            EXPECT_EQ(got.component, row.expected.component);
            EXPECT_EQ(got.pixel, row.expected.pixel);
        }
        else
        {
            // The text is fixed to the one failing row, 0x01080002, printed in hex without its
            // leading zero. Another failing row would need the text built from its own code.
            EXPECT_TRUE(HarnessLog::Contains("Camera 3: Can't parse GTL image format (1080002)", LOG_LEVEL_ERROR));
        }
    }
    // An unlisted code still gives its pixel size when only that is asked for.
    int pixel = 0;
    // The size comes straight from bits 16 to 23: 0x18 is 24.
    EXPECT_TRUE(decoder->ParsePixelFormatFromHWEnumValue_GTL(0x01180099, nullptr, nullptr, &pixel));
    EXPECT_EQ(pixel, 24);
    // Bits 16 to 23 are zero in this code, so there is no size to give and the call fails even
    // though nothing else was asked for.
    EXPECT_FALSE(decoder->ParsePixelFormatFromHWEnumValue_GTL(0x01000099, nullptr, nullptr, &pixel));
}

TEST_F(PixelFormatDecode, DispatcherPicksTheCodeKindAndFallsBackToTheName)
{
    struct Row
    {
        uint32_t interfaceType;
        unsigned value;
        const char* name;
        Decoded expected;
        // Tells which path was taken, as a decoder that fails logs one error: 0 means the code was
        // enough, 1 that the code failed and the name was decoded, 2 that both failed.
        size_t errors;
    };
    const Row rows[] = {
        // On CoaXPress a value beyond 16 bits is a PFNC code.
        {CAMERA_INTERFACE_CXP, 0x01080001, "Whatever", {true, PIXEL_FORMAT_MONO, 8, 8}, 0},
        {CAMERA_INTERFACE_CXP, 0x0312, "Whatever", {true, PIXEL_FORMAT_BAYER_GR, 10, 10}, 0},
        // Elsewhere a small value is a PFNC code too: unknown, then the name decides.
        {CAMERA_INTERFACE_U3V, 0x0312, "Mono12", {true, PIXEL_FORMAT_MONO, 12, 12}, 1},
        // Both fail: each decoder logs once.
        {CAMERA_INTERFACE_CXP, 0x0201, "Planar8", {false}, 2},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << std::hex << row.value);
        GenericCamera* decoder = Camera(row.interfaceType);
        // Cleared after the camera is built, so the count below covers the decoding alone and not
        // anything logged during construction.
        HarnessLog::Clear();
        char name[64];
        std::snprintf(name, sizeof(name), "%s", row.name);
        Decoded got{false, PIXEL_FORMAT_NONE, 0, 0};
        got.ok = decoder->ParsePixelFormatFromHWEnumValue(row.value, name, &got.format, &got.component, &got.pixel);
        EXPECT_EQ(got.ok, row.expected.ok);
        if (row.expected.ok)
        {
            EXPECT_EQ(got.format, row.expected.format);
            EXPECT_EQ(got.component, row.expected.component);
            EXPECT_EQ(got.pixel, row.expected.pixel);
        }
        // Counting by the common prefix takes in every error of this camera, so an additional
        // message with another text fails the row too.
        EXPECT_EQ(HarnessLog::Count("Camera 3: ", LOG_LEVEL_ERROR), row.errors) << HarnessLog::Dump();
    }
}

}  // namespace
