// JPEG compression of a stream's 8-bit picture and decompression of recorded JPEG frames, with
// libjpeg-turbo. A JPEG's YCbCr is full range: planar YUV pictures (video range, VideoRange.h) have
// their levels taken to it on the way in, as raw data where the JPEG's chroma is as coarse as theirs.
// Library errors are caught inside (setjmp) and reported as a failed call.
//
// Threads: an object belongs to one stream and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "PixelStages.h"
#include "StreamPlan.h"

class JpegEncoder
{
public:
    bool Configure(const StreamPlan& plan);
    // Compresses the picture (the plan's layout at the output size) into out (capacity bytes).
    // False with the reason when the library fails or the output does not fit.
    bool Encode(const PicturePlanes& picture, uint8_t* out, size_t capacity, size_t* written, std::string* error);

private:
    StreamPlan m_plan{};
    std::vector<uint8_t> m_row;         // one interleaved Y, Cb, Cr row of a planar picture
    std::vector<uint8_t> m_lumaRows;    // 16 luma rows at full range (raw data)
    std::vector<uint8_t> m_chromaRows;  // 8 rows of each chroma plane, downsampled, at full range (raw data)
};

class JpegDecoder
{
public:
    // Allocates the frame buffer for the plan's picture layout (Gray or RGBX) at the frame size.
    bool Configure(const StreamPlan& plan);
    // Decompresses a frame of exactly the format's size; planes then point into the frame buffer.
    bool Decode(const uint8_t* data, size_t size, SourcePlanes* planes, std::string* error);

private:
    StreamPlan m_plan{};
    unsigned m_components = 0;
    std::vector<uint8_t> m_frame;
};
