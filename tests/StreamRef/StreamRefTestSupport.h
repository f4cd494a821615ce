// Drives libstream_ref through its entry points as the node does: loads the library, builds image
// formats and parameter blocks, runs streams synchronously or self-threaded and collects outputs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "PixelFormat.h"
#include "PluginHarness.h"
#include "StreamPlugin.h"
#include "Plugins/StreamRef/StreamRef.h"
#include "TestPicture.h"

namespace streamtest
{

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

using acqtest::ColourBars;
using acqtest::Psnr;

// A recorded format of colour, described as the test reads it: its samples in the recorded order, and
// where component c (R, G, B or Y, U, V) of pixel (x, y) lies among them.
struct ColourFormat
{
    const char* name;
    uint32_t pixelFormat;
    unsigned halfSamples;  // samples per pixel times 2
    unsigned widthStep;    // packed 4:2:2 pairs pixels, packed 4:1:1 groups four
    bool yuv;
};

inline constexpr ColourFormat kColourFormats[] = {
    {"RGB", PIXEL_FORMAT_RGB, 6, 1, false},          {"BRG", PIXEL_FORMAT_BGR, 6, 1, false},
    {"RGBX", PIXEL_FORMAT_RGBX, 8, 1, false},        {"BRGX", PIXEL_FORMAT_BGRX, 8, 1, false},
    {"YUV422", PIXEL_FORMAT_YUV422, 4, 2, true},     {"YUV422_R", PIXEL_FORMAT_YUV422_R, 4, 2, true},
    {"YUV420P", PIXEL_FORMAT_YUV420P, 3, 1, true},   {"YUV422P", PIXEL_FORMAT_YUV422P, 4, 1, true},
    {"YUV444P", PIXEL_FORMAT_YUV444P, 6, 1, true},   {"NV12", PIXEL_FORMAT_NV12, 3, 1, true},
    {"NV21", PIXEL_FORMAT_NV21, 3, 1, true},         {"YUV411", PIXEL_FORMAT_YUV411, 3, 4, true},
    {"YUV411_R", PIXEL_FORMAT_YUV411_R, 3, 4, true}, {"YUV444", PIXEL_FORMAT_YUV444, 6, 1, true},
};

// Packed 4:1:1 and 4:4:4: the encoder is told of no layout of theirs, and 4:1:1 has no planar picture.
bool PackedYuv411Or444(const ColourFormat& f);
unsigned HalfUp(unsigned value);
// Samples of a frame of the format and size.
size_t ColourSamples(const ColourFormat& f, unsigned w, unsigned h);
// Index of component c (R, G, B or Y, U, V) of pixel (x, y) among the frame's samples.
size_t ComponentAt(const ColourFormat& f, unsigned c, unsigned x, unsigned y, unsigned w, unsigned h);

// The frame that a camera of format f records of an RGB picture: the RGB itself, or its BT.601
// video-range YUV (a chroma sample the mean of the pixels it covers). Samples of `bits`: bytes at 8,
// else the packed layout with each 8-bit value at the top of its sample.
std::vector<uint8_t> RecordedFrameOf(const ColourFormat& f, const std::vector<uint8_t>& rgb, unsigned w, unsigned h,
                                     unsigned bits);

// A moving 8-bit test pattern (smooth gradients plus a moving bar), frame t.
std::vector<uint8_t> MovingPattern(unsigned width, unsigned height, unsigned t);

// Gray levels as the video-range luma the encoders code them with (YuvReference.h).
std::vector<uint8_t> VideoRangeLuma(const std::vector<uint8_t>& gray);

}  // namespace streamtest
