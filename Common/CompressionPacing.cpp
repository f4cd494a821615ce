#include "Common/CompressionPacing.h"

#include <algorithm>
#include <cmath>

#include "StreamPlugin.h"

namespace
{

// An encoder setting and the pictures it keeps back at most (counted with libx264 and libx265 at
// the fastest preset: pictures sent before the first packet comes out, and sent but not yet given
// out at any time after).
struct EncoderPipeline
{
    bool libraryPipeline;
    uint32_t bFrames;
    uint32_t heldPictures;
    bool perFrameThread;  // plus one picture per frame thread of the library's choice
};

// Deepest first: the first that fits is taken.
// libx264: each frame thread but the first holds a picture, B-frames wait for their next reference,
// and the look-ahead that keeps the threads busy holds B-frames + 1. Sliced threads code one
// picture at a time: only the B-frames wait.
constexpr EncoderPipeline H264_PIPELINES[] = {
    {true, 2, 2 + 3 - 1, true},
    {false, 2, 2, false},
    {false, 0, 0, false},
};
// libx265 (one frame thread, rows in parallel): its look-ahead of 5, 2 B-frames and 3 pictures of
// its own queue.
constexpr EncoderPipeline H265_PIPELINES[] = {
    {true, 2, 5 + 2 + 3, false},
    {false, 0, 0, false},
};
constexpr EncoderPipeline NO_PIPELINE[] = {{false, 0, 0, false}};

// libx264 runs 3/2 frame threads per processor, 128 at most.
constexpr uint32_t MAX_LIBRARY_FRAME_THREADS = 128;
uint32_t LibraryFrameThreads(uint32_t cpuCount)
{
    return std::min<uint32_t>(std::max<uint32_t>(cpuCount, 1) * 3 / 2, MAX_LIBRARY_FRAME_THREADS);
}

// Rates beyond any camera's are taken as this one (the frame counts stay far inside 32 bits).
constexpr double MAX_PACED_RATE = 1e6;

}  // namespace

CompressionPacing GetCompressionPacing(uint8_t outputType, float frameRate, uint32_t cpuCount)
{
    const double rate =
        std::isfinite(frameRate) && frameRate > 0.0f ? std::min<double>(frameRate, MAX_PACED_RATE) : 0.0;
    // Pictures of a quarter of a second: none below 4 fps.
    const uint32_t heldLimit = static_cast<uint32_t>(std::floor(rate * COMPRESSION_HELD_SECONDS));

    const EncoderPipeline* first = NO_PIPELINE;
    const EncoderPipeline* end = std::end(NO_PIPELINE);
    if (outputType == STREAM_OUTPUT_H264)
    {
        first = H264_PIPELINES;
        end = std::end(H264_PIPELINES);
    }
    else if (outputType == STREAM_OUTPUT_H265)
    {
        first = H265_PIPELINES;
        end = std::end(H265_PIPELINES);
    }
    CompressionPacing pacing{};
    for (const EncoderPipeline* pipeline = first; pipeline != end; ++pipeline)
    {
        const uint32_t held = pipeline->heldPictures + (pipeline->perFrameThread ? LibraryFrameThreads(cpuCount) : 0);
        if (held <= heldLimit || pipeline + 1 == end)
        {
            pacing.libraryPipeline = pipeline->libraryPipeline;
            pacing.bFrames = pipeline->bFrames;
            pacing.heldPictures = held;
            break;
        }
    }
    return pacing;
}

COMPRESSION_WAY GetCompressionWay(const CompressionPacing& pacing)
{
    if (pacing.libraryPipeline)
        return COMPRESSION_WAY_LIBRARY_PIPELINE;
    return pacing.bFrames != 0 ? COMPRESSION_WAY_ONE_AT_A_TIME_WITH_B_FRAMES : COMPRESSION_WAY_ONE_AT_A_TIME;
}
