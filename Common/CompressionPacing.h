// How many frames a camera's compression stream may hold, decided from the camera's frame rate.
//
// A frame the camera delivered must reach the storage writer within about half a second at any
// rate, so that a node killed while it records keeps every frame older than a second (the writer
// adds its timed write of the records). What a stream holds is counted in frames: its input queue
// and the pictures the encoder keeps back (frame threads, look-ahead, B-frames). Half a second is
// 1 frame at 2 fps and 500 at 1,000 fps, so the settings follow the rate: slow cameras get an
// encoder that gives out each picture's packet before it takes the next one, fast cameras the
// encoder library's own pipeline, whose throughput the processing benchmark measures.
//
// The node takes the queue depth for the compression stream it creates, the camera stream plugin
// the encoder settings: one function decides both. No state.
#pragma once

#include <cstdint>

struct CompressionPacing
{
    uint32_t queueDepth;    // inputs that may wait for the stream (at least 1)
    // The encoder library's own pipeline: libx264's frame threads (as many as it chooses for the
    // machine) and look-ahead, libx265's look-ahead; else one picture at a time (its slices or rows
    // coded in parallel) without look-ahead.
    bool libraryPipeline;
    uint32_t bFrames;       // B-frames between reference pictures
    uint32_t heldPictures;  // pictures the encoder may keep back before it gives out a packet, at most
};

// The stream is paced for half a second of frames.
inline constexpr double COMPRESSION_IN_FLIGHT_SECONDS = 0.5;

// From this rate on, every machine (up to the libraries' thread limits) gets the libraries' own
// pipelines: the processing benchmark measures the encoders at this rate.
inline constexpr float COMPRESSION_THROUGHPUT_FRAME_RATE = 1000.0f;

// Settings for a compression stream of `outputType` (STREAM_OUTPUT_TYPE: JPEG, H.264, H.265) at
// `frameRate` frames per second on a machine of `cpuCount` processors. A rate that is not a positive
// number counts as the slowest.
CompressionPacing GetCompressionPacing(uint8_t outputType, float frameRate, uint32_t cpuCount);
