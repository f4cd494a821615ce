// Drives libstream_ref through its entry points as the node does: loads the library, builds image
// formats and parameter blocks, runs streams synchronously or self-threaded and collects outputs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "PluginHarness.h"
#include "StreamPlugin.h"
#include "Plugins/StreamRef/StreamRef.h"
#include "TestPicture.h"

namespace streamtest {

class StreamLibrary
{
public:
    // Loads libstream_ref.so, clears the hooks and calls CreateStreamer with the harness log.
    bool Load();
    ~StreamLibrary();

    Stream* NewStream() const { return createStream(); }
    bool Check(IMAGE_FORMAT format, CAMERA_STREAM_PARAMETERS params) const { return checkParameters(&format, &params); }
    bool SetHooks(const REF_STREAM_TEST_HOOKS& hooks) const { return setHooks(&hooks); }
    void ClearHooks() const { setHooks(nullptr); }
    uint32_t gpuCount = 0;

    acqtest::PluginLibrary library;
    CREATE_STREAMER_FN createStreamer = nullptr;
    DESTROY_STREAMER_FN destroyStreamer = nullptr;
    CREATE_STREAM_FN createStream = nullptr;
    CHECK_STREAM_PARAMETERS_FN checkParameters = nullptr;
    REF_STREAM_SET_TEST_HOOKS_FN setHooks = nullptr;
};

REF_STREAM_TEST_HOOKS NoHooks();

IMAGE_FORMAT MakeFormat(uint32_t pixelFormat, unsigned bits, unsigned pixelSize, unsigned width, unsigned height,
                        uint8_t compression = STREAM_OUTPUT_UNCOMPRESSED);

// Full-frame region scaled by `scale`, output type `type`; a compression stream (byte 48 = 1).
CAMERA_STREAM_PARAMETERS MakeParams(const IMAGE_FORMAT& format, unsigned scale = 1,
                                    uint8_t type = STREAM_OUTPUT_UNCOMPRESSED);
void SetRegion(CAMERA_STREAM_PARAMETERS* params, unsigned left, unsigned top, unsigned width, unsigned height,
               unsigned scale);

// N-bit samples in the packed layout (little-endian bit stream).
std::vector<uint8_t> PackSamples(const std::vector<uint16_t>& samples, unsigned bits);

// One stream in synchronous mode (workers 0), as the node's synchronous MTStream drives it.
class SyncStream
{
public:
    SyncStream(const StreamLibrary& library, const IMAGE_FORMAT& format, const CAMERA_STREAM_PARAMETERS& params);
    ~SyncStream();
    bool initialized = false;
    int outputSize = -1;
    // Processes one input; the output bytes, or false when Process failed.
    bool Run(const std::vector<uint8_t>& input, std::vector<uint8_t>* output, uint64_t frameNumber = 0,
             uint64_t timestamp = 0);
    Stream* stream = nullptr;
    IMAGE_FORMAT format;
    CAMERA_STREAM_PARAMETERS params;
    MT_STREAM_CONFIGURATION configuration{};
    std::vector<uint8_t> outputBuffer;
};

// One self-threaded stream: outputs are copied on delivery and given back at once (or kept until
// ReleaseHeld when holdOutputs is set); inputs released are counted.
class ThreadedStream
{
public:
    struct Output
    {
        uint64_t frameNumber;
        uint64_t timestamp;
        std::vector<uint8_t> data;
    };
    ThreadedStream(const StreamLibrary& library, const IMAGE_FORMAT& format, const CAMERA_STREAM_PARAMETERS& params,
                   unsigned outputBuffers = 8, uint32_t flags = 0, unsigned queueDepth = 8);
    ~ThreadedStream();
    bool selfThreaded = false;
    bool initialized = false;
    // Submits a frame (the descriptor and data must stay until released).
    int Submit(FRAME_DESC* frame);
    int SubmitEnd();
    void WaitForIdle() { stream->WaitForIdle(1); }
    std::vector<Output> Outputs();
    size_t ReleasedInputs();
    void ReleaseHeld();
    bool holdOutputs = false;

    Stream* stream = nullptr;
    IMAGE_FORMAT format;
    CAMERA_STREAM_PARAMETERS params;
    MT_STREAM_CONFIGURATION configuration{};

private:
    static void OnInputRelease(void* context, FRAME_DESC* frame);
    static void OnOutput(void* context, FRAME_DESC* frame);
    std::mutex m_mutex;
    std::vector<Output> m_outputs;
    std::vector<FRAME_DESC*> m_held;
    size_t m_releasedInputs = 0;
};

using acqtest::Psnr;

// A moving 8-bit test pattern (smooth gradients plus a moving bar), frame t.
std::vector<uint8_t> MovingPattern(unsigned width, unsigned height, unsigned t);

}  // namespace streamtest
