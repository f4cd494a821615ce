// StreamPlan: what one stream does with its input format and parameters, worked out and checked
// once (at CheckParameters, Init and SetParameters) so that the frame path trusts it. All sizes are
// computed in 64 bits; a plan whose output does not fit an int is refused.
#pragma once

#include <cstdint>
#include <string>

#include "StreamPlugin.h"

// PackedYuv422: YUV422 (Y0 U Y1 V) and YUV422_R (U Y0 V Y1); PackedYuv411: YUV411 (U Y0 Y1 V Y2 Y3) and
// YUV411_R (Y0 Y1 U Y2 Y3 V); PackedYuv444: YUV444 (U Y V); SemiPlanarYuv: NV12 and NV21 (a luma plane,
// then one plane of interleaved chroma pairs, U first in NV12).
enum class InputKind
{
    Mono,
    Bayer,
    Rgb,
    PackedYuv422,
    PackedYuv411,
    PackedYuv444,
    PlanarYuv,
    SemiPlanarYuv,
    Jpeg,
    Video
};

// The 8-bit picture that the pixel stages produce (layouts in StreamRef.h).
enum class PictureLayout
{
    Gray,
    Rgbx,
    Yuv420P,
    Yuv422P,
    Yuv444P
};

// Work done with the picture, or with the compressed input. The rest are the export's raw layouts
// (StreamRef.h): FrameCopy the uncompressed input frame unchanged; Samples8 and Samples16 every recorded
// sample in its recorded order as a byte (its top 8 bits) or as a 16-bit word (top-aligned); Gray16 deep
// Mono samples as 16-bit words; Rgba64 anything else of colour as RGBA of 16-bit words (Bayer de-Bayered,
// YUV converted); Rgbx8 YUV converted to the 8-bit RGBX of the picture of RGB.
enum class OutputWork
{
    Picture,
    JpegEncode,
    VideoEncode,
    PassThrough,
    FrameCopy,
    Samples8,
    Samples16,
    Gray16,
    Rgba64,
    Rgbx8,
};

struct StreamPlan
{
    IMAGE_FORMAT format;              // the caller's format, copied
    CAMERA_STREAM_PARAMETERS params;  // the caller's parameters, copied

    InputKind input;
    uint8_t outputType;  // STREAM_OUTPUT_TYPE
    OutputWork work;
    PictureLayout layout;  // layout of the picture (decoded picture for compressed input)
    uint32_t stages;       // REF_STREAM_STAGE bits that this plan uses

    // Uncompressed sample form: container bits 8 (bytes), 10, 12, 14 (the packed layout: one bit stream
    // over the whole frame, planes included), 16 (little-endian words holding up to sampleBits) or
    // 32 (RGB of 10 bits, three samples in the low 30 bits of each little-endian 32-bit word).
    unsigned containerBits;
    unsigned sampleBits;
    uint64_t samples;     // samples of a frame, every plane's
    unsigned pixelBytes;  // Rgb input: samples per pixel, 3 or 4
    bool blueFirst;       // Rgb input: BRG, BRGX
    bool chromaFirst;     // packed YUV: U before the luma of its pixels; SemiPlanarYuv: V before U (NV21)

    unsigned left, top, regionWidth, regionHeight;
    unsigned scale;
    unsigned outWidth, outHeight;
    bool highQualityDebayer;
    float redFactor, blueFactor;  // white-balance multipliers of red and blue

    // JPEG encoding.
    int jpegQuality;                      // 1..100
    unsigned chromaShiftX, chromaShiftY;  // JPEG chroma subsampling (log2)
    // H.264/H.265 encoding.
    unsigned videoLevel;
    uint32_t bitRate;

    uint64_t inputBytes;    // least input frame size; compressed input: 1
    uint64_t pictureBytes;  // bytes of the 8-bit picture at the output size
    uint64_t outputBytes;   // bytes of the largest output
};

// Builds the plan; false with the reason when the plugin cannot do it.
bool BuildStreamPlan(const IMAGE_FORMAT& format, const CAMERA_STREAM_PARAMETERS& params, StreamPlan* plan,
                     std::string* reason);

// Planes of a picture layout at a width and height: count, and each plane's size.
struct PictureGeometry
{
    unsigned planes;
    unsigned width[3];
    unsigned height[3];
    unsigned bytesPerPixel;  // of plane 0 (4 for RGBX, else 1)
    uint64_t planeBytes[3];
    uint64_t totalBytes;
};
PictureGeometry GetPictureGeometry(PictureLayout layout, unsigned width, unsigned height);

// True for the inputs of colour recorded as RGB or YUV (not Mono, Bayer or compressed).
bool IsColourInput(InputKind input);
// True for the YUV ones.
bool IsYuvInput(InputKind input);

// True for output types that write bytes 25-27 on a stream that is not a preview stream.
bool IsCodecOutput(uint8_t outputType);
