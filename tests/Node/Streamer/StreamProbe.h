// libstream_probe: a stream plugin for the stream front-end tests. Its streams accept every input
// and output, run on the caller's thread, write a 16-byte output and count the inputs they see, and
// how many of them held only zero bytes, record the white balance of the last SetParameters and the
// parameters of the first streams initialised for a compressed output. CreateStreamer can be told to
// fail; the streams of every other video encoder (H.264, H.265) can be told to take a while per frame.
#pragma once

#include <atomic>
#include <cstdint>

#include "StreamPlugin.h"

// A stream initialised for a compressed output: its input's pixel format and its parameters.
struct STREAM_PROBE_COMPRESSED_INIT
{
    uint32_t pixelFormat;
    CAMERA_STREAM_PARAMETERS parameters;
    float frameRate;  // the input's: the encoder's pipeline follows it
};
inline constexpr uint32_t STREAM_PROBE_COMPRESSED_INITS = 128;

enum STREAM_PROBE_SLOW : uint32_t
{
    STREAM_PROBE_SLOW_NONE = 0,
    STREAM_PROBE_SLOW_EVEN = 1,
    STREAM_PROBE_SLOW_ODD = 2,
};

struct STREAM_PROBE_CONTROL
{
    std::atomic<int> refuseCreateStreamer;
    std::atomic<uint64_t> framesSeen;
    std::atomic<uint64_t> zeroFrames;
    std::atomic<uint64_t> setParameters;  // SetParameters calls of every stream
    std::atomic<uint32_t> colorTemperature;
    std::atomic<float> redGain;
    std::atomic<float> blueGain;
    // The first STREAM_PROBE_COMPRESSED_INITS of them, in order; read once the streams have ended.
    std::atomic<uint32_t> compressedInits;
    STREAM_PROBE_COMPRESSED_INIT compressedInit[STREAM_PROBE_COMPRESSED_INITS];
    // Video encoder streams, counted from 0 as they are initialised: those whose count is even or odd
    // (slowVideos) sleep slowVideoMicroseconds per frame.
    std::atomic<uint32_t> videoInits;
    std::atomic<uint32_t> slowVideos;
    std::atomic<uint32_t> slowVideoMicroseconds;
};

typedef STREAM_PROBE_CONTROL* (*STREAM_PROBE_CONTROL_FN)();
inline constexpr const char* STREAM_PROBE_CONTROL_NAME = "StreamProbe_Control";
