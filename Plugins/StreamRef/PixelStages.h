// PixelStages: the pixel stages of a stream (sample unpacking, crop and box-downscale,
// packed and semi-planar YUV to planar, Bayer to RGBX with white balance, YUV to RGB, and the export's
// raw forms: recorded samples as bytes or 16-bit words, 16-bit gray and RGBA) and the conversion of a
// picture to YUV420P for the video encoders. Layouts: StreamRef.h; YUV levels: VideoRange.h.
//
// Threads: an object belongs to one stream and is used by one thread at a time. Configure
// allocates the scratch; Run allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "StreamPlan.h"

// 8-bit planes of a decoded image at the frame's full size (plane 0 may hold 4-byte RGBX pixels).
// YUV planes are video range unless fullRange says the decoder found them in full range.
struct SourcePlanes
{
    const uint8_t* data[3];
    size_t stride[3];
    bool fullRange = false;
};

// Destination planes of a YUV420P picture.
struct Yuv420Planes
{
    uint8_t* data[3];
    size_t stride[3];
};

// A picture as the encoders read it: the stages' output buffer, or the input frame itself where the
// stages would only copy it. Plane 0 of an RGB picture holds pixelBytes-byte pixels, red first unless
// blueFirst (the stages' own RGBX pictures: 4 bytes, red first).
struct PicturePlanes
{
    const uint8_t* data[3];
    size_t stride[3];
    unsigned pixelBytes;
    bool blueFirst;
};

// The planes of a picture buffer of the layout and size (layouts: StreamRef.h).
PicturePlanes PlanesOfPicture(PictureLayout layout, const uint8_t* picture, unsigned width, unsigned height);

class PixelStages
{
public:
    // Takes the geometry and sample form of the plan. False when the scratch cannot be allocated.
    bool Configure(const StreamPlan& plan);

    // Uncompressed input frame (at least plan.inputBytes bytes) to the picture.
    void RunRaw(const uint8_t* frame, uint8_t* picture);
    // Mono samples as 16-bit little-endian words, each sample's bits at the top of its word, so that no
    // bit is lost: the whole frame at scale 1 unchanged (the word's high byte is the 8-bit picture),
    // else the region box-downscaled as RunRaw does (each word the rounded mean of its block).
    void RunGray16(const uint8_t* frame, uint8_t* out);
    // Deep samples of colour cropped and box-downscaled as RunRaw does, at 16 bits: RGBA of 16-bit
    // little-endian words, 8 bytes a pixel, alpha 65535. Samples enter as RunGray16's words, so every
    // bit of them is kept: Bayer is de-Bayered on them (at scale 1 a site's own colour is its word), RGB
    // takes them as they are, YUV is converted (RunRgbx8).
    void RunRgba64(const uint8_t* frame, uint8_t* out);
    // YUV cropped, box-downscaled (each component's mean over the block, chroma taken at each pixel's
    // site) and converted to RGB (BT.601, limited range, as FFmpeg reads YUV without a colour space):
    // RGBX, alpha 255.
    void RunRgbx8(const uint8_t* frame, uint8_t* out);
    // Every sample of the frame in its recorded order: its top 8 bits (Samples8), or its bits at the top
    // of a 16-bit little-endian word (Samples16).
    void RunSamples8(const uint8_t* frame, uint8_t* out) const;
    void RunSamples16(const uint8_t* frame, uint8_t* out) const;
    // Decoded planes of the plan's picture layout at the frame size to the picture (YUV in video range).
    void RunPlanes(const SourcePlanes& source, uint8_t* picture);

    // The picture as planes of the uncompressed input frame, where the stages would only copy it
    // (scale 1, 8-bit Mono, RGB or planar YUV; deep RGB and planar YUV once their samples are bytes):
    // encoders read it there. False for other plans.
    bool PictureInFrame(const uint8_t* frame, PicturePlanes* planes);
    bool FrameIsPicture() const;
    // Whether RunBayerToYuv420 takes this plan.
    bool BayerGoesToYuv420() const;
    // Low-quality Bayer at scale 1 from an even corner straight to YUV420P, the same as RunRaw then
    // PictureToYuv420 without the RGBX picture between them. False (nothing written) for other plans.
    bool RunBayerToYuv420(const uint8_t* frame, const Yuv420Planes& out);

private:
    const uint8_t* SampleRow(const uint8_t* frame, unsigned y, unsigned slot);
    // Mono or Bayer samples firstSample to firstSample + count - 1 of the frame as 16-bit words, each
    // sample's bits at the top: store(i, word) for each.
    template <class Store>
    void UnpackWords(const uint8_t* frame, uint64_t firstSample, uint64_t count, Store store) const;
    void RunMono(const uint8_t* frame, uint8_t* picture);
    void RunBayer(const uint8_t* frame, uint8_t* picture);
    void RunPackedYuv(const uint8_t* frame, uint8_t* picture);
    void RunSemiPlanar(const uint8_t* frame, uint8_t* picture);
    void RunPackedYuv444(const uint8_t* frame, uint8_t* picture);
    // The frame of RGB or YUV with every sample a byte: the frame itself at 8 bits, else unpacked into
    // m_frame8 (the whole frame: the 8-bit stages then serve every depth).
    const uint8_t* Bytes8(const uint8_t* frame);
    // Sample i of the frame, its bits at the top of a 16-bit word.
    uint32_t WordAt(const uint8_t* frame, uint64_t i) const;
    // Index of component c (0 R or Y, 1 G or U, 2 B or V) of pixel (x, y) of RGB or YUV input.
    uint64_t ComponentIndex(unsigned c, unsigned x, unsigned y) const;
    template <class Store>
    void RunColourBlocks(const uint8_t* frame, uint8_t* out, unsigned pixelBytes, Store store);
    void RunPlanar(const uint8_t* const data[3], const size_t stride[3], uint8_t* picture);
    void RunRgb(const uint8_t* data, size_t stride, unsigned pixelBytes, bool blueFirst, uint8_t* picture);

    StreamPlan m_plan{};
    unsigned m_width = 0, m_height = 0;           // frame size
    unsigned m_unpackFirst = 0, m_unpackEnd = 0;  // columns unpacked into a scratch row
    std::vector<uint8_t> m_rows;                  // scratch rows, m_width bytes each
    std::vector<const uint8_t*> m_rowPointers;
    std::vector<uint16_t> m_words;        // RunRgba64: three rows of words, m_width each
    std::vector<uint32_t> m_blockSums;    // block sums of RunGray16 (one per output column), RunRgba64 (six)
    std::vector<uint8_t> m_blockRow;      // RunRgba64 above scale 1: one row of bilinear pixels
    std::vector<uint8_t> m_frame8;        // Bytes8 of deep RGB and YUV
    uint64_t m_chromaOffset[2] = {0, 0};  // first sample of the U and V planes (planar, semi-planar)
    unsigned m_chromaWidth = 0;           // samples (semi-planar: pairs) in a chroma row
    unsigned m_rowSlots = 0;
};

// A picture of the given layout and size as YUV420P in video range (VideoRange.h): YUV as it is, RGB
// converted by BT.601, Gray with its levels taken to video-range luma and neutral chroma. Width and
// height are even.
void PictureToYuv420(PictureLayout layout, const PicturePlanes& picture, unsigned width, unsigned height,
                     const Yuv420Planes& out);

// Box average: output pixel (x, y), channel c, is the mean of source channel map[c] over the block
// of blockWidth x blockHeight source pixels at (x0 + x * blockWidth, y0 + y * blockHeight), clipped
// to the source; a negative map entry writes 255. Source and output pixels have inChannels and
// outChannels bytes.
void BoxScalePixels(const uint8_t* source, size_t sourceStride, unsigned sourceWidth, unsigned sourceHeight,
                    unsigned x0, unsigned y0, unsigned blockWidth, unsigned blockHeight, unsigned inChannels,
                    uint8_t* out, size_t outStride, unsigned outWidth, unsigned outHeight, unsigned outChannels,
                    const int* map);
