// How a camera's compression stream encodes, decided from the camera's frame rate: what the encoder
// keeps back before it gives out a picture's packet (frame threads, look-ahead, B-frames) is a
// quarter of a second of pictures at most, at any rate.
//
// A node killed while it records keeps every frame older than a second as long as the encoder keeps
// up on average: a frame then waits for the encoder about a frame's time, the encoder holds it a
// quarter of a second at most, and the storage writer's timed write of the records adds another
// quarter. The queue in front of the encoder is not bounded in time: it is the node's, as deep as
// the camera's capture buffers, and takes the frames of a moment in which the encoder falls behind.
// During such a stall the queued frames are the ones a kill loses besides; a frame the queue refused
// would be lost for certain.
//
// A quarter of a second is no picture below 4 fps and 250 at 1,000 fps, so the settings follow the
// rate: slow cameras get an encoder that gives out each picture's packet before it takes the next
// one, fast cameras the encoder library's own pipeline; the processing benchmark measures each. The
// camera stream plugin takes the settings. No state.
#pragma once

#include <cstdint>

struct CompressionPacing
{
    // The encoder library's own pipeline: libx264's frame threads (as many as it chooses for the
    // machine) and look-ahead, libx265's look-ahead; else one picture at a time (its slices or rows
    // coded in parallel) without look-ahead.
    bool libraryPipeline;
    uint32_t bFrames;       // B-frames between reference pictures
    uint32_t heldPictures;  // pictures the encoder may keep back before it gives out a packet, at most
};

// The encoder keeps back a quarter of a second of pictures at most.
inline constexpr double COMPRESSION_HELD_SECONDS = 0.25;

// From this rate on, every machine (up to the libraries' thread limits) gets the libraries' own
// pipelines: the processing benchmark measures the encoders' pipelines at this rate.
inline constexpr float COMPRESSION_THROUGHPUT_FRAME_RATE = 1000.0f;

// Settings for a compression stream of `outputType` (STREAM_OUTPUT_TYPE: JPEG, H.264, H.265) at
// `frameRate` frames per second on a machine of `cpuCount` processors. A rate that is not a positive
// number counts as the slowest.
CompressionPacing GetCompressionPacing(uint8_t outputType, float frameRate, uint32_t cpuCount);

// The ways an encoder runs, apart in what a picture costs: the library's own pipeline, one picture at
// a time with B-frames, one picture at a time without. The processing benchmark measures each way
// that a camera's rate can give; a camera's estimate reads the way its rate gives.
enum COMPRESSION_WAY : uint32_t
{
    COMPRESSION_WAY_LIBRARY_PIPELINE = 0,
    COMPRESSION_WAY_ONE_AT_A_TIME_WITH_B_FRAMES = 1,
    COMPRESSION_WAY_ONE_AT_A_TIME = 2,
    COMPRESSION_WAY_COUNT = 3,
};
COMPRESSION_WAY GetCompressionWay(const CompressionPacing& pacing);
