// IMAGE_FORMAT: the 68-byte image format block of a camera. The node fills it from the camera's
// parameters and hands it to the stream plugins and the capture-processing plugin; the emulator keeps
// one per camera. The offsets are a binary contract (little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

struct IMAGE_FORMAT
{
    uint32_t PixelFormat;  // PIXEL_FORMAT; never 0 for a usable camera
    // Bits per component (at least 8). Readers of recorded files call this field "bits per pixel".
    uint32_t Bits;
    uint32_t PixelSize;      // stored bits per pixel (at least 8)
    uint8_t Compression;     // compression type of the frames: 1 uncompressed
    uint8_t KeyFramePeriod;  // 1 for uncompressed frames
    uint8_t Quality;         // quality class; 255 none
    uint8_t BitDepth;        // bits per component
    uint32_t Width;          // pixels, at least 32
    uint32_t Height;         // lines, at least 8
    float FrameRate;         // frames per second, not negative
    float Exposure;          // microseconds
    float Gain;
    uint8_t WhiteBalance[4];  // white-balance state, written by the white balance
    int16_t BlackLevel;
    uint16_t Reserved42;
    float Gamma;  // 1.0 when the camera has none
    uint32_t Reserved48;
    float Semantic28;
    uint32_t Reserved56;
    float Semantic30;
    float Semantic29;
};
static_assert(sizeof(IMAGE_FORMAT) == 68, "IMAGE_FORMAT is a fixed 68-byte block");
static_assert(offsetof(IMAGE_FORMAT, Bits) == 4);
static_assert(offsetof(IMAGE_FORMAT, PixelSize) == 8);
static_assert(offsetof(IMAGE_FORMAT, Compression) == 12);
static_assert(offsetof(IMAGE_FORMAT, KeyFramePeriod) == 13);
static_assert(offsetof(IMAGE_FORMAT, Quality) == 14);
static_assert(offsetof(IMAGE_FORMAT, BitDepth) == 15);
static_assert(offsetof(IMAGE_FORMAT, Width) == 16);
static_assert(offsetof(IMAGE_FORMAT, Height) == 20);
static_assert(offsetof(IMAGE_FORMAT, FrameRate) == 24);
static_assert(offsetof(IMAGE_FORMAT, Exposure) == 28);
static_assert(offsetof(IMAGE_FORMAT, Gain) == 32);
static_assert(offsetof(IMAGE_FORMAT, WhiteBalance) == 36);
static_assert(offsetof(IMAGE_FORMAT, BlackLevel) == 40);
static_assert(offsetof(IMAGE_FORMAT, Gamma) == 44);
static_assert(offsetof(IMAGE_FORMAT, Semantic28) == 52);
static_assert(offsetof(IMAGE_FORMAT, Semantic30) == 60);
static_assert(offsetof(IMAGE_FORMAT, Semantic29) == 64);
