// libstream_probe: see StreamProbe.h.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "CallerThreadStream.h"
#include "StreamProbe.h"

// Keeps one process-wide control block that tests reach through StreamProbe_Control, while the
// streams handed out by CreateStream report into it. A stream's Init records compressed outputs
// and settles whether that stream is slow; its Process then inspects each input, updates the
// counters and fills a small fixed output. The counters are atomics, so streams on different
// threads can raise them without a lock. Nothing here resets them, so they add up over the streams
// of one loaded library.
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

constexpr int kOutputBytes = 16;
// Only this prefix is examined, so a longer frame whose first 4096 bytes are zero counts as a zero
// frame.
constexpr size_t kInspectedBytes = 4096;

STREAM_PROBE_CONTROL g_control{};

class ProbeStream final : public CallerThreadStream
{
public:
    bool Init(MT_STREAM_CONFIGURATION* configuration) override
    {
        const CAMERA_STREAM_PARAMETERS& parameters = *configuration->Parameters;
        if (parameters.Compression.Type > STREAM_OUTPUT_UNCOMPRESSED)
        {
            // The counter runs on past the array: the 129th stream gets slot 128, stores nothing
            // and leaves the count at 129, so readers must clamp it.
            const uint32_t slot = g_control.compressedInits.fetch_add(1);
            if (slot < STREAM_PROBE_COMPRESSED_INITS)
                g_control.compressedInit[slot] = {configuration->Format->PixelFormat, parameters,
                                                  configuration->Format->FrameRate};
        }
        m_slow = false;
        if (parameters.Compression.Type == STREAM_OUTPUT_H264 || parameters.Compression.Type == STREAM_OUTPUT_H265)
        {
            const uint32_t index = g_control.videoInits.fetch_add(1);
            // Index 0 is even, so the first video stream is slow under STREAM_PROBE_SLOW_EVEN;
            // STREAM_PROBE_SLOW_NONE matches neither parity. The choice holds until the next Init.
            m_slow = g_control.slowVideos.load() == (index % 2 == 0 ? STREAM_PROBE_SLOW_EVEN : STREAM_PROBE_SLOW_ODD);
        }
        return true;
    }
    int GetOutputSize() override { return kOutputBytes; }
    int Process(FRAME_DESC* in, FRAME_DESC* out) override
    {
        if (!in->data || !out)
            return 0;
        const size_t bytes = std::min<size_t>(in->frameSize, kInspectedBytes);
        const bool zero = std::all_of(in->data, in->data + bytes, [](uint8_t b) { return b == 0; });
        g_control.framesSeen.fetch_add(1);
        if (m_slow)
            std::this_thread::sleep_for(std::chrono::microseconds(g_control.slowVideoMicroseconds.load()));
        if (zero)
            g_control.zeroFrames.fetch_add(1);
        std::memset(out->data, 0, kOutputBytes);
        out->frameNumber = in->frameNumber;
        out->frameSize = out->paddedFrameSize = kOutputBytes;
        return 1;
    }
    bool SetParameters(CAMERA_STREAM_PARAMETERS* parameters) override
    {
        g_control.colorTemperature.store(parameters->ColorTemperature);
        g_control.redGain.store(parameters->RedGain);
        g_control.blueGain.store(parameters->BlueGain);
        // Raised after the three stores, so a test that sees the count rise also sees values at
        // least that recent.
        g_control.setParameters.fetch_add(1);
        return true;
    }

private:
    bool m_slow = false;
};

}  // namespace

PROBE_EXPORT STREAM_PROBE_CONTROL* StreamProbe_Control()
{
    return &g_control;
}

PROBE_EXPORT bool CreateStreamer(LOG_FUNCTION, void** info)
{
    if (g_control.refuseCreateStreamer.load())
        return false;
    *info = std::calloc(1, sizeof(STREAMER_INFO));
    return *info != nullptr;
}

PROBE_EXPORT void DestroyStreamer() {}

PROBE_EXPORT Stream* CreateStream()
{
    // Running out of memory yields null instead of an exception leaving a C entry point.
    return new (std::nothrow) ProbeStream();
}

PROBE_EXPORT bool CheckParameters(IMAGE_FORMAT*, CAMERA_STREAM_PARAMETERS*)
{
    return true;
}
