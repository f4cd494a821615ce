// Camera: the published image format and the sizes that follow from it (frame accumulation, buffers,
// the triggered ring, the raw data rate, the preview period), and the device metadata of a recording.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "LogLib/Log.h"
#include "Node/Capture/Camera.h"
#include "PixelFormat.h"

namespace
{

// One hardware buffer of c frames stays within this.
constexpr uint64_t MaxAccumulatedBytes = 0x4000000;

}  // namespace

IMAGE_FORMAT Camera::GetImageFormat()
{
    // The lock makes the copy consistent as a whole. Two calls may still return different formats,
    // so code that needs matching fields takes one copy.
    OS_EnterGuardedCodeSection(&m_deviceLock);
    const IMAGE_FORMAT format = m_imageFormat;
    OS_LeaveGuardedCodeSection(&m_deviceLock);
    return format;
}

void Camera::GetMainParameters(void* out)
{
    const IMAGE_FORMAT format = GetImageFormat();
    std::memcpy(out, &format, sizeof(format));
}

uint32_t Camera::GetMetadataSize()
{
    return sizeof(IMAGE_FORMAT);
}

// Writes GetMetadataSize() bytes to out. A detected rate is published only if the format has none,
// and the compression summary goes into the copy in out, not into the published format.
void Camera::GetMetadata(void* out)
{
    // Without two distinct timestamps there is no interval, and nothing was detected.
    const uint64_t interval = m_minimumInterval;
    const bool detectedAny = interval != 0 && interval != ~uint64_t(0);
    // Ticks per second over the shortest interval: 1,000,000 over 10,000 gives 100 fps.
    const float detected =
        detectedAny ? static_cast<float>(static_cast<double>(GetTimeStampResolution()) / static_cast<double>(interval))
                    : 0.0f;
    float set = 0.0f;
    UpdateImageFormat([&](IMAGE_FORMAT& format) {
        if (format.FrameRate == 0.0f)
            format.FrameRate = detected;
        set = format.FrameRate;
    });
    // Logged from a tenth of the set rate upwards: with 100 set, 89 is reported and 91 is not. A
    // rate just filled in equals the detected one and stays silent.
    if (detectedAny && set != detected && std::fabs(set - detected) > set / 10.0f)
        Log(LOG_LEVEL_INFO, "Camera %u: Detected (%.2f) vs Set (%.2f) Frame Rate", m_globalDeviceID,
            static_cast<double>(detected), static_cast<double>(set));
    GetMainParameters(out);
    // Compressed frames carry no pixel format: the compression summary says what they are.
    if (m_compressionOn.load())
    {
        auto* bytes = static_cast<uint8_t*>(out);
        std::memset(bytes, 0, 12);
        std::memcpy(bytes + 12, m_compressionSummary, sizeof(m_compressionSummary));
    }
}

// Starts from one batch per sixtieth of a second, capped by a and by the byte limit, with b as the
// floor. At 600 fps, c is 10 and a is 24: frames of 1 MiB give 10, frames of 10 MiB only 6. Rates
// below 90 fps round to one frame.
uint32_t Camera::FrameAccumulationFor(float frameRate, uint32_t frameSize)
{
    if (!(frameRate > 0.0f))
        return 1;
    const double rate = frameRate;
    const uint64_t a = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(rate / 25.0)));
    const uint64_t b = std::max<uint64_t>(1, static_cast<uint64_t>(rate / 500.0));
    uint64_t c = static_cast<uint64_t>(std::llround(rate / 60.0));
    if (c <= 1)
        return 1;
    // 64-bit product: c frames of a large frame pass 4 GiB.
    const uint64_t bytes = c * uint64_t(frameSize);
    // This may round down to 0 for a very large frame; the floor b, at least 1, repairs that.
    if (bytes > MaxAccumulatedBytes)
        c = c * MaxAccumulatedBytes / bytes;
    return static_cast<uint32_t>(std::min<uint64_t>(std::max(std::min(c, a), b), 0xFFFFFFFFu));
}

uint32_t Camera::CalcFrameAccumulation(uint32_t frameSize)
{
    if (m_semanticMap[SEMANTIC_FRAME_RATE] == INVALID_PARAMETER_ID)
        return 1;
    SEMANTIC_READ rate;
    const bool read = ReadSemantic(SEMANTIC_FRAME_RATE, &rate);
    float frameRate = 0.0f;
    // When the read fails, the rate already published is used and left unchanged.
    UpdateImageFormat([&](IMAGE_FORMAT& format) {
        if (read)
            format.FrameRate = static_cast<float>(rate.number);
        frameRate = format.FrameRate;
    });
    return FrameAccumulationFor(frameRate, frameSize);
}

// Period in milliseconds with a tenth of it as tolerance: 10 fps gives 100 and 10. Unknown rates
// and those from 30 fps up share the fixed values.
void Camera::PreviewPeriodFor(float frameRate, uint32_t* period, uint32_t* tolerance)
{
    if (frameRate > 0.0f && frameRate < 30.0f)
    {
        *period = static_cast<uint32_t>(1000.0f / frameRate);
        *tolerance = static_cast<uint32_t>(100.0f / frameRate);
        return;
    }
    *period = 33;
    *tolerance = 3;
}

// Fractions are dropped, so 29.97 counts as 29. Rates below 1 count as 1, because 0 would read as
// "not known" in m_currentDataRate.
uint64_t Camera::RawDataRate(float frameRate, uint32_t frameSize)
{
    const uint64_t framesPerSecond = frameRate >= 1.0f ? static_cast<uint64_t>(frameRate) : 1;
    return framesPerSecond * uint64_t(frameSize);
}

void Camera::PrintImageFormat(char* text, size_t size)
{
    const IMAGE_FORMAT format = GetImageFormat();
    char fourcc[5];
    std::snprintf(text, size, "%u x %u x %u.%u bpp (%s)", format.Width, format.Height, format.Bits, format.PixelSize,
                  PixelFormatLabel(format.PixelFormat, fourcc));
}

bool Camera::AllocateBuffers(uint32_t count)
{
    if (!Device::AllocateBuffers(count))
        return false;
    SEMANTIC_READ pixelSize;
    if (!ReadSemantic(SEMANTIC_PIXEL_SIZE, &pixelSize))
        return false;
    // Only this field is replaced; the rest of the published format stays.
    UpdateImageFormat([&](IMAGE_FORMAT& format) { format.PixelSize = static_cast<uint32_t>(pixelSize.integer); });
    return true;
}

// The ring counts frames: the plugins deliver one descriptor per frame.
void Camera::GetFixedDurationMetrics(float seconds, uint64_t* frames, uint64_t* bytes)
{
    const float frameRate = GetImageFormat().FrameRate;
    uint64_t count = 1;
    if (frameRate != 0.0f)
    {
        // Whole frames only: 2.5 s at 99.9 fps gives 249. The bounds keep at least one frame and
        // stay below the 64-bit limit before the conversion.
        const double wanted = std::trunc(static_cast<double>(seconds) * frameRate);
        count = wanted >= 1.0 ? (wanted < 1.8e19 ? static_cast<uint64_t>(wanted) : ~uint64_t(0)) : 1;
    }
    *frames = count;
    *bytes = count * uint64_t(GetPaddedFrameSize());
}

bool Camera::IsBufferReallocationRequired()
{
    // Pending values of the no-reallocation class are passed over, since ApplyDeferredParameters
    // can send them with the buffers in place.
    for (uint32_t id = 0; id < m_parameterCount; ++id)
        if (m_parameterStates[id].pending && m_parameterStates[id].reallocationClass != DPF_CLASS_NO_REALLOC)
            return true;
    return false;
}
