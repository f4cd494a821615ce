// PIXEL_FORMAT: the pixel layout of a camera's frames as the camera-control plugins decode it, and the
// 16-character names the node shows for it. Values 256 and above are FourCC codes.
#pragma once

#include <cstdint>

enum PIXEL_FORMAT : uint32_t
{
    PIXEL_FORMAT_NONE = 0,
    PIXEL_FORMAT_MONO = 1,
    PIXEL_FORMAT_BAYER_RG = 2,
    PIXEL_FORMAT_BAYER_GR = 3,
    PIXEL_FORMAT_BAYER_BG = 4,
    PIXEL_FORMAT_BAYER_GB = 5,
    PIXEL_FORMAT_RGB = 6,
    PIXEL_FORMAT_BGR = 7,
    PIXEL_FORMAT_RGBX = 8,
    PIXEL_FORMAT_BGRX = 9,
    PIXEL_FORMAT_YUV420 = 10,
    PIXEL_FORMAT_YUV411 = 11,    // packed, chroma first: U Y0 Y1 V Y2 Y3 per group of 4 pixels
    PIXEL_FORMAT_YUV411_R = 12,  // packed, luma first: Y0 Y1 U Y2 Y3 V
    PIXEL_FORMAT_YUV422 = 13,    // packed, luma first: Y0 U Y1 V per pair of pixels ("yuyv422")
    PIXEL_FORMAT_YUV422_R = 14,  // packed, chroma first: U Y0 V Y1 ("uyvy422")
    PIXEL_FORMAT_YUV444 = 15,    // packed: U Y V
    PIXEL_FORMAT_YUV420P = 16,
    PIXEL_FORMAT_YUV420P_R = 17,
    PIXEL_FORMAT_YUV411P = 18,
    PIXEL_FORMAT_YUV411P_R = 19,
    PIXEL_FORMAT_YUV422P = 20,
    PIXEL_FORMAT_YUV444P = 21,
    PIXEL_FORMAT_NV12 = 22,
    PIXEL_FORMAT_NV21 = 23,
    PIXEL_FORMAT_COUNT = 24,
    PIXEL_FORMAT_FOURCC_FIRST = 256,
};

inline constexpr unsigned PIXEL_FORMAT_NAME_SIZE = 16;

// Names as the node shows them (value 12 shares the text of value 11).
inline constexpr char g_PixelFormatNames[PIXEL_FORMAT_COUNT][PIXEL_FORMAT_NAME_SIZE] = {
    "",        "Mono",      "BayerRG", "BayerGR",   "BayerBG", "BayerGB", "RGB",      "BRG",
    "RGBX",    "BRGX",      "YUV420",  "YUV411",    "YUV411",  "YUV422",  "YUV422_R", "YUV444",
    "YUV420P", "YUV420P_R", "YUV411P", "YUV411P_R", "YUV422P", "YUV444P", "NV12",     "NV21",
};

inline const char* PixelFormatName(uint32_t format)
{
    return format < PIXEL_FORMAT_COUNT ? g_PixelFormatNames[format] : "";
}

inline constexpr bool PixelFormatIsBayer(uint32_t format)
{
    return format >= PIXEL_FORMAT_BAYER_RG && format <= PIXEL_FORMAT_BAYER_GB;
}

inline constexpr bool PixelFormatIsColor(uint32_t format)
{
    return format >= PIXEL_FORMAT_RGB;
}

// Label of the format in the camera's mode line: the family name ("Bayer-RG", "RGBX", "YUV420SP"),
// "Unknown" for an unnamed value below 256, the four characters of a FourCC code (kept in `fourcc`).
inline const char* PixelFormatLabel(uint32_t format, char (&fourcc)[5])
{
    static constexpr const char* labels[PIXEL_FORMAT_COUNT] = {
        "Unknown", "Mono",    "Bayer-RG", "Bayer-GR", "Bayer-BG", "Bayer-GB", "RGB",      "RGB",
        "RGBX",    "RGBX",    "YUV420",   "YUV411",   "YUV411",   "YUV422",   "YUV422",   "YUV444",
        "YUV420P", "YUV420P", "YUV411P",  "YUV411P",  "YUV422P",  "YUV444P",  "YUV420SP", "YUV420SP",
    };
    if (format < PIXEL_FORMAT_COUNT)
        return labels[format];
    if (format < PIXEL_FORMAT_FOURCC_FIRST)
        return "Unknown";
    for (int i = 0; i < 4; ++i)
        fourcc[i] = static_cast<char>((format >> (8 * i)) & 0xFF);
    fourcc[4] = 0;
    return fourcc;
}
