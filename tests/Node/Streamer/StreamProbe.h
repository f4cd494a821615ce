// libstream_probe: a stream plugin for the stream front-end tests. Its streams accept every input
// and output, run on the caller's thread, write a 16-byte output and count the inputs they see, and
// how many of them held only zero bytes, and record the white balance of the last SetParameters.
// CreateStreamer can be told to fail.
#pragma once

#include <atomic>
#include <cstdint>

struct STREAM_PROBE_CONTROL
{
    std::atomic<int> refuseCreateStreamer;
    std::atomic<uint64_t> framesSeen;
    std::atomic<uint64_t> zeroFrames;
    std::atomic<uint64_t> setParameters;  // SetParameters calls of every stream
    std::atomic<uint32_t> colorTemperature;
    std::atomic<float> redGain;
    std::atomic<float> blueGain;
};

typedef STREAM_PROBE_CONTROL* (*STREAM_PROBE_CONTROL_FN)();
inline constexpr const char* STREAM_PROBE_CONTROL_NAME = "StreamProbe_Control";
