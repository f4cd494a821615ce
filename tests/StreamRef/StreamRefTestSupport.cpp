/*
 * Loads the stream plugin, wraps its streams for the tests and computes the frames the tests feed
 * in and expect back. Load resolves the entry points first. SyncStream and ThreadedStream then
 * create a stream from them and initialise it with a configuration that points into the wrapper
 * itself. A synchronous stream returns its output from Run, while a self-threaded one delivers
 * through callbacks into lists guarded by a mutex. Streams must be destroyed before the
 * StreamLibrary, whose destructor shuts the streamer down. The colour functions share one sample
 * numbering, ComponentAt, so a recorded frame is built by adding pixels into the indices it
 * returns.
 */
#include "StreamRefTestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "YuvReference.h"

namespace streamtest
{

bool StreamLibrary::Load()
{
    if (!library.Load("stream_ref"))
        return false;
    createStreamer = reinterpret_cast<CREATE_STREAMER_FN>(library.Symbol(CREATE_STREAMER_NAME));
    destroyStreamer = reinterpret_cast<DESTROY_STREAMER_FN>(library.Symbol(DESTROY_STREAMER_NAME));
    createStream = reinterpret_cast<CREATE_STREAM_FN>(library.Symbol(CREATE_STREAM_NAME));
    checkParameters = reinterpret_cast<CHECK_STREAM_PARAMETERS_FN>(library.Symbol(CHECK_STREAM_PARAMETERS_NAME));
    setHooks = reinterpret_cast<REF_STREAM_SET_TEST_HOOKS_FN>(library.Symbol(REF_STREAM_SET_TEST_HOOKS_NAME));
    if (!createStreamer || !destroyStreamer || !createStream || !checkParameters || !setHooks)
        return false;
    setHooks(nullptr);
    void* info = nullptr;
    if (!createStreamer(acqtest::HarnessLog::Function(), &info) || !info)
        return false;
    gpuCount = static_cast<STREAMER_INFO*>(info)->GPUCount;
    // The plugin hands over ownership of the info block, so the count is read before the block is
    // freed.
    std::free(info);
    return true;
}

// The pointers start out null, so a library that failed to load is passed over here. The hooks are
// cleared before the streamer goes.
StreamLibrary::~StreamLibrary()
{
    if (setHooks)
        setHooks(nullptr);
    if (destroyStreamer)
        destroyStreamer();
}

// Zeroed hooks with the structure's size filled in and a slow-down factor of 1. Tests start from
// this and set the fields they need.
REF_STREAM_TEST_HOOKS NoHooks()
{
    REF_STREAM_TEST_HOOKS hooks{};
    hooks.Size = sizeof(hooks);
    hooks.SlowDownFactor = 1.0f;
    return hooks;
}

// bits counts one sample and pixelSize a whole pixel, so they differ for colour: 12-bit YUV420P
// has 1.5 samples per pixel and a pixelSize of 18.
IMAGE_FORMAT MakeFormat(uint32_t pixelFormat, unsigned bits, unsigned pixelSize, unsigned width, unsigned height,
                        uint8_t compression)
{
    IMAGE_FORMAT format{};
    format.PixelFormat = pixelFormat;
    format.Bits = bits;
    format.PixelSize = pixelSize;
    format.Compression = compression;
    format.KeyFramePeriod = 1;
    format.Quality = 255;
    format.BitDepth = static_cast<uint8_t>(bits);
    format.Width = width;
    format.Height = height;
    format.FrameRate = 30.0f;
    format.Gamma = 1.0f;
    return format;
}

CAMERA_STREAM_PARAMETERS MakeParams(const IMAGE_FORMAT& format, unsigned scale, uint8_t type)
{
    CAMERA_STREAM_PARAMETERS params;
    // Clears the whole block, padding included, so it has to come before SetRegion and the
    // assignments below.
    std::memset(&params, 0, sizeof(params));
    SetRegion(&params, 0, 0, format.Width, format.Height, scale);
    params.Compression.Type = type;
    params.Compression.QualityClass = 1;
    params.Compression.Option = 8;
    params.Compression.Quality = 0.9f;
    params.CompressionStream = 1;
    params.RedGain = params.BlueGain = 1.0f;
    return params;
}

void SetRegion(CAMERA_STREAM_PARAMETERS* params, unsigned left, unsigned top, unsigned width, unsigned height,
               unsigned scale)
{
    params->RegionLeft = left;
    params->RegionTop = top;
    params->RegionWidth = width;
    params->RegionHeight = height;
    // A scale of 0 gives an output size of 0 instead of a division by zero. Otherwise the division
    // truncates: a 64x32 region at scale 2 gives 32x16.
    params->OutputWidth = scale ? width / scale : 0;
    params->OutputHeight = scale ? height / scale : 0;
}

// Writes the lowest bit of each sample first. At 12 bits, 0xABC and 0x123 become the bytes BC 3A
// 12, the middle byte sharing a nibble of each.
std::vector<uint8_t> PackSamples(const std::vector<uint16_t>& samples, unsigned bits)
{
    // Rounds up to whole bytes. The zero fill matters because the loop only sets bits, and it
    // leaves the unused tail bits at 0.
    std::vector<uint8_t> packed((samples.size() * bits + 7) / 8, 0);
    uint64_t bit = 0;
    for (uint16_t sample : samples)
        for (unsigned b = 0; b < bits; ++b, ++bit)
            if (sample & (1u << b))
                packed[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    return packed;
}

SyncStream::SyncStream(const StreamLibrary& library, const IMAGE_FORMAT& f, const CAMERA_STREAM_PARAMETERS& p)
    : format(f)
{
    std::memcpy(&params, &p, sizeof(params));
    stream = library.NewStream();
    if (!stream)
        return;
    configuration.DeviceType = 0;
    configuration.DeviceNumber = 7;
    // The configuration keeps pointers to this object's own members, not to the constructor's
    // arguments, so the object must stay where it was built.
    configuration.Format = &format;
    configuration.Parameters = &params;
    configuration.OutputBuffers = 1;
    // A stream that wants its own threads is not initialised here, because Run needs the output by
    // the time Process returns.
    initialized = !stream->IsSelfThreaded(&format, &params) && stream->Init(&configuration);
    if (!initialized)
        return;
    outputSize = stream->GetOutputSize();
    if (outputSize > 0)
        outputBuffer.assign(static_cast<size_t>(outputSize), 0xCD);
}

SyncStream::~SyncStream()
{
    if (stream)
    {
        stream->DeInit();
        delete stream;
    }
}

// Needs an initialised stream. On failure the caller's output vector is left unchanged.
bool SyncStream::Run(const std::vector<uint8_t>& input, std::vector<uint8_t>* output, uint64_t frameNumber,
                     uint64_t timestamp)
{
    FRAME_DESC in, out;
    in.data = const_cast<uint8_t*>(input.data());
    in.frameSize = in.paddedFrameSize = static_cast<uint32_t>(input.size());
    in.frameNumber = frameNumber;
    in.timestamp = timestamp;
    out.data = outputBuffer.data();
    // Preset to a number the tests do not use, so a Process that forgets to copy the frame number
    // fails the check below, even for frame 0.
    out.frameNumber = ~0ull;
    if (stream->Process(&in, &out) != STREAM_PROCESS_DONE)
        return false;
    // The size is checked against the buffer before the copy below relies on it.
    if (out.frameNumber != frameNumber || out.timestamp != timestamp || out.frameSize > outputBuffer.size() ||
        out.paddedFrameSize != out.frameSize)
        return false;
    output->assign(out.data, out.data + out.frameSize);
    return true;
}

ThreadedStream::ThreadedStream(const StreamLibrary& library, const IMAGE_FORMAT& f, const CAMERA_STREAM_PARAMETERS& p,
                               unsigned outputBuffers, uint32_t flags, unsigned queueDepth)
    : format(f)
{
    std::memcpy(&params, &p, sizeof(params));
    stream = library.NewStream();
    if (!stream)
        return;
    configuration.DeviceType = 0;
    configuration.DeviceNumber = 3;
    configuration.Format = &format;
    configuration.Parameters = &params;
    configuration.TimestampFrequency = 1000000;
    configuration.InputRelease = OnInputRelease;
    configuration.InputReleaseContext = this;
    configuration.OutputDelivery = OnOutput;
    configuration.OutputDeliveryContext = this;
    configuration.QueueDepth = queueDepth;
    configuration.OutputBuffers = outputBuffers;
    configuration.Workers = 1;
    configuration.Flags = flags;
    // Self-threading is recorded, not required, and Init runs either way, so tests check both
    // flags. Init gets the member params, from which the video tests read CodecInfo afterwards.
    selfThreaded = stream->IsSelfThreaded(&format, &params);
    initialized = stream->Init(&configuration);
}

ThreadedStream::~ThreadedStream()
{
    if (!stream)
        return;
    // Held outputs go back while the stream still exists. The mutex and lists are destroyed after
    // this body, so callbacks made during DeInit still find them.
    ReleaseHeld();
    stream->DeInit();
    delete stream;
}

int ThreadedStream::Submit(FRAME_DESC* frame)
{
    // No output descriptor is passed, as results arrive through OnOutput. With
    // MT_STREAM_NEVER_WAIT a full queue shows up as a result other than STREAM_PROCESS_DONE.
    return stream->Process(frame, nullptr);
}

int ThreadedStream::SubmitEnd()
{
    FRAME_DESC end;  // the plugin keeps no pointer to the end-of-stream mark
    return stream->Process(&end, nullptr);
}

std::vector<ThreadedStream::Output> ThreadedStream::Outputs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy made under the lock, so the caller can read it while deliveries go on.
    return m_outputs;
}

size_t ThreadedStream::ReleasedInputs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_releasedInputs;
}

void ThreadedStream::ReleaseHeld()
{
    std::vector<FRAME_DESC*> held;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Swapping takes the list in one step, so two threads calling this never give the same
        // frame back twice. The release happens outside the lock because it may lead to a new
        // delivery, and OnOutput takes the same mutex.
        held.swap(m_held);
    }
    for (FRAME_DESC* frame : held)
        stream->ReleaseOutput(frame);
}

void ThreadedStream::OnInputRelease(void* context, FRAME_DESC*)
{
    auto* self = static_cast<ThreadedStream*>(context);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    ++self->m_releasedInputs;
}

void ThreadedStream::OnOutput(void* context, FRAME_DESC* frame)
{
    auto* self = static_cast<ThreadedStream*>(context);
    bool hold;
    {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        // The bytes are copied before the frame is given back, since the plugin may then reuse its
        // buffer.
        self->m_outputs.push_back(Output{frame->frameNumber, frame->timestamp,
                                         std::vector<uint8_t>(frame->data, frame->data + frame->frameSize)});
        // Read once under the lock, so a frame is either kept or released below, not both. Once a
        // kept frame is listed, another thread may release it, so it is not touched again here.
        hold = self->holdOutputs;
        if (hold)
            self->m_held.push_back(frame);
    }
    if (!hold)
        self->stream->ReleaseOutput(frame);
}

bool PackedYuv411Or444(const ColourFormat& f)
{
    return f.pixelFormat == PIXEL_FORMAT_YUV411 || f.pixelFormat == PIXEL_FORMAT_YUV411_R ||
           f.pixelFormat == PIXEL_FORMAT_YUV444;
}

// Rounds up so that an odd last column or row still has a chroma sample: 5 gives 3.
unsigned HalfUp(unsigned value)
{
    return (value + 1) / 2;
}

size_t ColourSamples(const ColourFormat& f, unsigned w, unsigned h)
{
    const size_t pixels = size_t(w) * h;
    switch (f.pixelFormat)
    {
    case PIXEL_FORMAT_RGB:
    case PIXEL_FORMAT_BGR: return pixels * 3;
    case PIXEL_FORMAT_RGBX:
    case PIXEL_FORMAT_BGRX: return pixels * 4;
    case PIXEL_FORMAT_YUV422:
    case PIXEL_FORMAT_YUV422_R: return pixels * 2;
    case PIXEL_FORMAT_YUV422P: return pixels + 2 * size_t(HalfUp(w)) * h;
    case PIXEL_FORMAT_YUV444P:
    case PIXEL_FORMAT_YUV444: return pixels * 3;
    case PIXEL_FORMAT_YUV411:
    // Four pixels share six samples, so the width has to be a multiple of four.
    case PIXEL_FORMAT_YUV411_R: return pixels * 3 / 2;
    default: return pixels + 2 * size_t(HalfUp(w)) * HalfUp(h);  // 4:2:0, NV12, NV21
    }
}

// c must be 0 to 2. Pixels that share a chroma sample get the same index, which RecordedFrameOf
// relies on for averaging. The fourth sample of RGBX and BGRX is never returned.
size_t ComponentAt(const ColourFormat& f, unsigned c, unsigned x, unsigned y, unsigned w, unsigned h)
{
    const size_t pixel = size_t(y) * w + x, pixels = size_t(w) * h;
    const unsigned cw = HalfUp(w);
    switch (f.pixelFormat)
    {
    case PIXEL_FORMAT_RGB: return pixel * 3 + c;
    case PIXEL_FORMAT_BGR: return pixel * 3 + 2 - c;
    case PIXEL_FORMAT_RGBX: return pixel * 4 + c;
    case PIXEL_FORMAT_BGRX: return pixel * 4 + 2 - c;
    case PIXEL_FORMAT_YUV422:
    {
        // Rounds x down to its pair. For x = 3 in row 0 the pair starts at 4, with U at 5, this
        // pixel's Y at 6 and V at 7.
        const size_t pair = (size_t(y) * w + x / 2 * 2) * 2;  // Y0 U Y1 V
        return c == 0 ? pair + (x % 2) * 2 : c == 1 ? pair + 1 : pair + 3;
    }
    case PIXEL_FORMAT_YUV422_R:
    {
        const size_t pair = (size_t(y) * w + x / 2 * 2) * 2;  // U Y0 V Y1
        return c == 0 ? pair + 1 + (x % 2) * 2 : c == 1 ? pair : pair + 2;
    }
    case PIXEL_FORMAT_YUV411:
    case PIXEL_FORMAT_YUV411_R:
    {
        // Groups of 4 pixels: U Y0 Y1 V Y2 Y3 (YUV411), Y0 Y1 U Y2 Y3 V (YUV411_R). Offsets of Y0-Y3, U, V.
        static const unsigned chromaFirst[6] = {1, 2, 4, 5, 0, 3}, lumaFirst[6] = {0, 1, 3, 4, 2, 5};
        const unsigned* at = f.pixelFormat == PIXEL_FORMAT_YUV411 ? chromaFirst : lumaFirst;
        // Rounds x down to its group. For x = 6 in row 0 the group starts at 6, so in YUV411 U is
        // at 6, V at 9 and this pixel's Y at 10.
        const size_t group = (size_t(y) * w + x / 4 * 4) * 3 / 2;
        return group + (c == 0 ? at[x % 4] : at[3 + c]);
    }
    case PIXEL_FORMAT_YUV444: return pixel * 3 + (c == 0 ? 1 : c == 1 ? 0 : 2);  // U Y V
    // Both chroma planes follow the luma. In a 5x2 frame, V of pixel (4, 1) is 10 + 6 + 3 + 2 =
    // 21, the last of 22 samples.
    case PIXEL_FORMAT_YUV422P: return c == 0 ? pixel : pixels + (c - 1) * size_t(cw) * h + size_t(y) * cw + x / 2;
    case PIXEL_FORMAT_YUV444P: return c * pixels + pixel;
    case PIXEL_FORMAT_YUV420P:
        return c == 0 ? pixel : pixels + (c - 1) * size_t(cw) * HalfUp(h) + size_t(y / 2) * cw + x / 2;
    default:  // NV12: U V pairs; NV21: V U pairs
    {
        const bool uFirst = f.pixelFormat == PIXEL_FORMAT_NV12;
        // The comparison gives offset 0 to U in NV12 and to V in NV21, and 1 to the other.
        return c == 0 ? pixel : pixels + (size_t(y / 2) * cw + x / 2) * 2 + ((c == 1) == uFirst ? 0 : 1);
    }
    }
}

std::vector<uint8_t> RecordedFrameOf(const ColourFormat& f, const std::vector<uint8_t>& rgb, unsigned w, unsigned h,
                                     unsigned bits)
{
    // Each sample the mean of the pixels it covers (one for luma and RGB, those of its chroma site).
    std::vector<unsigned> sums(ColourSamples(f, w, h), 0), counts(sums.size(), 0);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
        {
            const uint8_t* pixel = &rgb[(size_t(y) * w + x) * 3];
            unsigned values[3] = {pixel[0], pixel[1], pixel[2]};
            // Conversion comes before averaging, so chroma is the mean of converted pixels. RGB
            // formats keep the values as they are.
            if (f.yuv)
                acqtest::RgbToYuvReference(pixel[0], pixel[1], pixel[2], values);
            for (unsigned c = 0; c < 3; ++c)
            {
                const size_t at = ComponentAt(f, c, x, y, w, h);
                sums[at] += values[c];
                ++counts[at];
            }
        }
    std::vector<uint16_t> samples(sums.size());
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<uint16_t>((counts[i] ? (sums[i] + counts[i] / 2) / counts[i] : 0) << (bits - 8));
    if (bits > 8)
        return PackSamples(samples, bits);
    return std::vector<uint8_t>(samples.begin(), samples.end());
}

std::vector<uint8_t> MovingPattern(unsigned width, unsigned height, unsigned t)
{
    std::vector<uint8_t> image(size_t(width) * height);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
        {
            // The gradient stays within 20 to 219, so the bar's 240 stands out from it.
            unsigned value = (x * 2 + y + t * 3) % 200 + 20;
            // The bar is 8 columns wide, moves 4 per frame and is cut off at the right edge
            // instead of wrapping: at width 128, frame 31 shows columns 124 to 127.
            if (x >= (t * 4) % width && x < (t * 4) % width + 8)
                value = 240;
            image[size_t(y) * width + x] = static_cast<uint8_t>(value);
        }
    return image;
}

std::vector<uint8_t> VideoRangeLuma(const std::vector<uint8_t>& gray)
{
    std::vector<uint8_t> luma(gray.size());
    for (size_t i = 0; i < gray.size(); ++i)
    {
        unsigned yuv[3];
        // Equal R, G and B make the pixel gray, so its Y is the expected luma and the chroma is
        // dropped.
        acqtest::RgbToYuvReference(gray[i], gray[i], gray[i], yuv);
        luma[i] = static_cast<uint8_t>(yuv[0]);
    }
    return luma;
}

}  // namespace streamtest

// libx265 3.5 leaks a few blocks of every encoder it opens (its frame filter); LeakSanitizer is
// told so, and still reports every other leak.
extern "C" const char* __lsan_default_suppressions()
{
    // The sanitizer runtime finds this function by its unmangled name, hence the C linkage. The
    // rule matches leaks with the library's name in their allocation stack.
    return "leak:libx265.so\n";
}
