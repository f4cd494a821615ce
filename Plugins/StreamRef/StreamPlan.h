// StreamPlan: what one stream does with its input format and parameters, worked out and checked
// once (at CheckParameters, Init and SetParameters) so that the frame path trusts it. All sizes are
// computed in 64 bits; a plan whose output does not fit an int is refused.
#pragma once

#include <cstdint>
#include <string>

#include "StreamPlugin.h"

enum class InputKind { Mono, Bayer, Rgb, PackedYuv422, PlanarYuv, Jpeg, Video };

// The 8-bit picture that the pixel stages produce (layouts in StreamRef.h).
enum class PictureLayout { Gray, Rgbx, Yuv420P, Yuv422P, Yuv444P };

// Work done with the picture, or with the compressed input. FrameCopy, Gray16 and Rgba64 are the
// encoder feed's raw layouts (StreamRef.h): the uncompressed input frame unchanged, deep Mono samples
// as 16-bit words, and deep Bayer de-Bayered to RGBA of 16-bit words.
enum class OutputWork { Picture, JpegEncode, VideoEncode, PassThrough, FrameCopy, Gray16, Rgba64 };

struct StreamPlan
{
    IMAGE_FORMAT format;               // the caller's format, copied
    CAMERA_STREAM_PARAMETERS params;   // the caller's parameters, copied

    InputKind input;
    uint8_t outputType;       // STREAM_OUTPUT_TYPE
    OutputWork work;
    PictureLayout layout;     // layout of the picture (decoded picture for compressed input)
    uint32_t stages;          // REF_STREAM_STAGE bits that this plan uses

    // Uncompressed sample form (Mono, Bayer): container bits 8, 10, 12, 14 (packed) or 16.
    unsigned containerBits;
    unsigned sampleBits;
    unsigned pixelBytes;      // Rgb input: 3 or 4
    bool blueFirst;           // Rgb input: BRG, BRGX

    unsigned left, top, regionWidth, regionHeight;
    unsigned scale;
    unsigned outWidth, outHeight;
    bool highQualityDebayer;
    float redFactor, blueFactor;  // white-balance multipliers of red and blue

    // JPEG encoding.
    int jpegQuality;          // 1..100
    unsigned chromaShiftX, chromaShiftY;  // JPEG chroma subsampling (log2)
    // H.264/H.265 encoding.
    unsigned videoLevel;
    uint32_t bitRate;

    uint64_t inputBytes;      // least input frame size; compressed input: 1
    uint64_t pictureBytes;    // bytes of the 8-bit picture at the output size
    uint64_t outputBytes;     // bytes of the largest output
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

// True for output types that write bytes 25-27 on a stream that is not a preview stream.
bool IsCodecOutput(uint8_t outputType);
