// EmulatorCamera: parameters. Format, size and frame-rate changes report the records they change
// through the parameter-update callback on the calling (control) thread, each report as it happens.
#include <algorithm>
#include <cmath>

#include "EmulatorCamera.h"
#include "EmulatorParameters.h"
#include "PixelFormat.h"

namespace
{

// Throughput limit of the emulator: 1920 x 1080 bytes at 1000 frames per second.
constexpr float MAX_BYTES_PER_SECOND = 2.0736e9f;
// Upper limit for small frames, where the throughput alone would allow far more.
constexpr float MAX_FRAME_RATE = 1000.0f;

}  // namespace

// Hands the callback a pointer to a list that lives only for this call, so a receiver that needs
// the IDs later must copy them. Does nothing when no callback is set.
void EmulatorCamera::Report(std::vector<unsigned> ids)
{
    if (m_parameterUpdate)
        m_parameterUpdate(&ids);
}

// Must run after any change of width, height or pixel size and before CalcMaxFrameRate, which
// divides by the result. 1920 pixels of 12 bits are 2880 bytes a row, and 1080 rows give 3110400.
// The division comes before the height, so each row is rounded down to whole bytes.
void EmulatorCamera::RecomputeFrameSize()
{
    m_frameSize = static_cast<uint32_t>(uint64_t(m_format.Width) * m_format.PixelSize / 8 * m_format.Height);
}

// Applies the pixel format and bit depth, and derives the pixel size, frame size and highest frame
// rate from them. Only PixelFormat and Bits are taken from the request; its width, height, rate
// and exposure are ignored. The bit depth is adjusted rather than refused, so the result is always
// true, and callers read the outcome from m_format.
bool EmulatorCamera::SetFormat(const IMAGE_FORMAT& requested)
{
    const DEVICE_PARAMETER_DESC& bpp = m_parameters[EP_BPP];
    const int64_t step = bpp.increment.AsInt64();
    // Rounded down to a multiple of the increment, then held in range; the increment must not be
    // 0. With a step of 2 and a range of 8 to 12, 11 becomes 10, and 7 becomes 6 and then 8.
    const int64_t bits = std::clamp(step * (int64_t(requested.Bits) / step), bpp.min.AsInt64(), bpp.max.AsInt64());

    // The pixel size follows from the format; one given by the caller is ignored.
    int64_t pixelSize;
    // Bits per pixel averaged over the planes: at 8 bits, 24 for 4:4:4, 16 for 4:2:2 and 12 for
    // 4:2:0. Mono, Bayer and any format not listed carry one sample per pixel.
    switch (requested.PixelFormat)
    {
    case PIXEL_FORMAT_YUV444:
    case PIXEL_FORMAT_YUV444P: pixelSize = 3 * bits; break;
    case PIXEL_FORMAT_YUV422:
    case PIXEL_FORMAT_YUV422P: pixelSize = 2 * bits; break;
    case PIXEL_FORMAT_YUV420:
    case PIXEL_FORMAT_YUV420P: pixelSize = (3 * bits) / 2; break;
    default: pixelSize = bits; break;
    }

    // m_format is complete before the first report goes out, so a callback that asks
    // GetDeviceParameter already sees the new format.
    m_format.PixelFormat = requested.PixelFormat;
    m_format.Bits = static_cast<uint32_t>(bits);
    m_format.PixelSize = static_cast<uint32_t>(pixelSize);
    RecomputeFrameSize();
    CalcMaxFrameRate();

    // The pixel format parameter only tells mono from colour. Which colour format is meant is kept
    // as the value of the EP_COLOR record, where SetDeviceParameters looks it up.
    const int64_t family = requested.PixelFormat == PIXEL_FORMAT_MONO ? EP_MONO : EP_COLOR;
    if (m_parameters[EP_PIXEL_FORMAT].value.AsInt64() != family)
    {
        m_parameters[EP_PIXEL_FORMAT].value = LongDouble::FromInt64(family);
        Report({EP_PIXEL_FORMAT});
    }
    if (m_parameters[EP_BPP].value.AsInt64() != bits)
    {
        m_parameters[EP_BPP].value = LongDouble::FromInt64(bits);
        Report({EP_BPP});
    }
    if (m_parameters[EP_PIXEL_SIZE].value.AsInt64() != pixelSize)
    {
        m_parameters[EP_PIXEL_SIZE].value = LongDouble::FromInt64(pixelSize);
        Report({EP_PIXEL_SIZE});
    }
    return true;
}

// Sets the width or the height, chosen by id. A value outside the range is refused and left as it
// was; one inside is rounded down to the step and written back through value, so that the caller
// stores what was really applied.
bool EmulatorCamera::SetDimension(unsigned id, int64_t* value)
{
    DEVICE_PARAMETER_DESC& record = m_parameters[id];
    const int64_t min = record.min.AsInt64(), max = record.max.AsInt64(), step = record.increment.AsInt64();
    if (*value < min || *value > max)
        return false;
    // With a step of 8, 1925 becomes 1920. The clamp matters when the minimum is no multiple of
    // the step and rounding would fall below it.
    const int64_t size = std::clamp(step * (*value / step), min, max);
    *value = size;
    (id == EP_WIDTH ? m_format.Width : m_format.Height) = static_cast<uint32_t>(size);
    RecomputeFrameSize();
    CalcMaxFrameRate();
    if (record.value.AsInt64() != size)
    {
        record.value = LongDouble::FromInt64(size);
        Report({id});
    }
    return true;
}

// Changes the rate, restarts the clock with it and adapts the longest exposure. Also called by
// CalcMaxFrameRate when a larger frame no longer allows the current rate.
bool EmulatorCamera::SetFrameRate(double* value)
{
    DEVICE_PARAMETER_DESC& record = m_parameters[EP_FRAME_RATE];
    // Below the minimum the timecode would divide by zero and the timer period be undefined, so the
    // range is closed at both ends (NaN fails both tests).
    if (!(*value >= record.min.AsDouble() && *value <= record.max.AsDouble()))
        return false;
    const float frameRate = static_cast<float>(*value);
    m_frameRate = frameRate;
    m_format.FrameRate = frameRate;
    // Compared after the conversion to float, since the record was stored from a float as well.
    // The same rate again leaves a running clock undisturbed.
    if (double(frameRate) == record.value.AsDouble())
        return true;

    // A new period: the timer runs afterwards even when the clock had been stopped.
    SetClockState(false);
    SetClockState(true);
    record.value = LongDouble(double(frameRate));
    DEVICE_PARAMETER_DESC& exposure = m_parameters[EP_EXPOSURE];
    // One frame period in microseconds: 25 frames per second allow 40000.
    const float maxExposure = 1000000.0f / frameRate;
    exposure.max = LongDouble(double(maxExposure));
    if (exposure.value.AsDouble() > double(maxExposure))
        exposure.value = LongDouble(double(maxExposure));
    Report({EP_FRAME_RATE, EP_EXPOSURE});
    return true;
}

// Derives the highest rate from the frame size and lowers the current rate when it exceeds that.
// Frames of 2073600 bytes may run at 1000 per second, frames twice that size at 500. A frame size
// of 0 counts as 1 byte and so ends at the fixed limit.
void EmulatorCamera::CalcMaxFrameRate()
{
    const float rate = MAX_BYTES_PER_SECOND / float(m_frameSize ? m_frameSize : 1);
    const float maximum = rate < MAX_FRAME_RATE ? std::roundf(rate) : MAX_FRAME_RATE;
    DEVICE_PARAMETER_DESC& record = m_parameters[EP_FRAME_RATE];
    const float previous = static_cast<float>(record.max.AsDouble());
    // Stored before SetFrameRate is called below, which tests the lowered rate against this very
    // record.
    record.max = LongDouble(double(maximum));
    if (m_frameRate.load() > maximum)
    {
        double lowered = maximum;
        SetFrameRate(&lowered);
    }
    else if (maximum != previous && m_parameterUpdate)
    {
        Report({EP_FRAME_RATE});
    }
}

// Answers from the live state instead of the parameter records. For an ID not handled here it
// returns false and leaves the setting untouched.
bool EmulatorCamera::GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting)
{
    switch (setting->id)
    {
    case EP_WIDTH: setting->value = LongDouble::FromInt64(m_format.Width); return true;
    case EP_HEIGHT: setting->value = LongDouble::FromInt64(m_format.Height); return true;
    case EP_PIXEL_FORMAT:
        setting->value = LongDouble::FromInt64(m_format.PixelFormat == PIXEL_FORMAT_MONO ? EP_MONO : EP_COLOR);
        return true;
    case EP_BPP: setting->value = LongDouble::FromInt64(m_format.Bits); return true;
    case EP_FRAME_RATE: setting->value = LongDouble(double(m_frameRate.load())); return true;
    case EP_EXPOSURE: setting->value = LongDouble(double(m_format.Exposure)); return true;
    case EP_OVERLAY_CAMERA_NUMBER: setting->value = LongDouble::FromInt64(m_overlayCameraNumber.load()); return true;
    case EP_OVERLAY_TIMECODE: setting->value = LongDouble::FromInt64(m_overlayTimecode.load()); return true;
    case EP_OVERLAY_LINE: setting->value = LongDouble::FromInt64(m_overlayLine.load()); return true;
    case EP_BURST:
    {
        // SetDeviceParameters writes m_bursts under the same lock.
        std::lock_guard<std::recursive_mutex> queue(m_queueLock);
        setting->value = LongDouble::FromInt64(m_bursts ? 1 : 0);
        return true;
    }
    case EP_PIXEL_SIZE: setting->value = LongDouble::FromInt64(m_format.PixelSize); return true;
    default: return false;
    }
}

// Applies a list of settings in order and then stores the resulting values in the records. Format
// settings are collected and applied once after the loop; the others take effect as they are met,
// and stay in effect even if a later one is refused. IDs without a case here count neither as
// applied nor as refused, so a list made up only of those returns false.
bool EmulatorCamera::SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    if (count == 0 || m_parameters.size() < EP_COUNT)
        return false;
    // Copied before the loop, so its width and height may be outdated by the time SetFormat gets
    // it. That does no harm because SetFormat does not take them.
    IMAGE_FORMAT working = m_format;
    bool formatChange = false;
    bool applied = false;
    // A refused setting fails the whole call, so that its value is never stored as if applied.
    bool refused = false;
    const auto note = [&](bool done) {
        applied = applied || done;
        refused = refused || !done;
    };

    for (unsigned i = 0; i < count; ++i)
    {
        DEVICE_PARAMETER__SETTING& setting = settings[i];
        switch (setting.id)
        {
        case EP_WIDTH:
        case EP_HEIGHT:
        {
            // The size really applied goes back into the setting, from where the last loop stores
            // it.
            int64_t value = setting.value.AsInt64();
            note(SetDimension(setting.id, &value));
            setting.value = LongDouble::FromInt64(value);
            break;
        }
        case EP_PIXEL_FORMAT:
            working.PixelFormat = setting.value.AsInt64() == EP_MONO
                                      ? uint32_t(PIXEL_FORMAT_MONO)
                                      : static_cast<uint32_t>(m_parameters[EP_COLOR].value.AsInt64());
            formatChange = true;
            break;
        case EP_BPP:
            working.Bits = static_cast<uint32_t>(setting.value.AsInt64());
            formatChange = true;
            break;
        case EP_PIXEL_SIZE:
            // SetFormat ignores this number, but the change flag makes the derived size replace it
            // in the setting.
            working.PixelSize = static_cast<uint32_t>(setting.value.AsInt64());
            formatChange = true;
            break;
        case EP_FRAME_RATE:
        {
            double value = setting.value.AsDouble();
            note(SetFrameRate(&value));
            break;
        }
        case EP_EXPOSURE:
            m_format.Exposure = static_cast<float>(setting.value.AsDouble());
            note(true);
            break;
        case EP_OVERLAY_CAMERA_NUMBER:
            m_overlayCameraNumber = setting.value.AsInt64() != 0;
            note(true);
            break;
        case EP_OVERLAY_TIMECODE:
            m_overlayTimecode = setting.value.AsInt64() != 0;
            note(true);
            break;
        case EP_OVERLAY_LINE:
            m_overlayLine = setting.value.AsInt64() != 0;
            note(true);
            break;
        case EP_BURST:
        {
            std::lock_guard<std::recursive_mutex> queue(m_queueLock);
            m_bursts = setting.value.AsInt64() != 0;
            if (m_bursts)
                m_onTicks = static_cast<int32_t>(m_frameRate.load());
            note(true);
            break;
        }
        default: break;
        }
    }

    // Doing this once lets a pixel format and a bit depth from the same call act together, without
    // passing through a mixed format in between.
    if (formatChange)
    {
        note(SetFormat(working));
        for (unsigned i = 0; i < count; ++i)
        {
            if (settings[i].id == EP_BPP)
                settings[i].value = LongDouble::FromInt64(m_format.Bits);
            else if (settings[i].id == EP_PIXEL_SIZE)
                settings[i].value = LongDouble::FromInt64(m_format.PixelSize);
        }
    }
    if (!applied || refused)
        return false;

    // Collects only the records that still differ. SetDimension and SetFormat have already stored
    // and reported their own, so those match here and are not reported twice. IDs without a case
    // in the switch are stored here too. The final report goes out even when the list is empty.
    std::vector<unsigned> changed;
    for (unsigned i = 0; i < count; ++i)
    {
        const unsigned id = settings[i].id;
        if (id >= m_parameters.size() || m_parameters[id].value.Load().SameBits(settings[i].value))
            continue;
        m_parameters[id].value = settings[i].value;
        changed.push_back(id);
    }
    Report(std::move(changed));
    return true;
}

// Sets how many frames one timer period spans, with 0 taken as 1. Refused while the pool exists.
// At 100 frames per second, an accumulation of 4 makes the period 40 ms instead of 10.
bool EmulatorCamera::SetFrameAccumulation(unsigned* frames)
{
    if (m_pool.Exists())
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Can't change FA when memory is already allocated", m_globalId);
        return false;
    }
    const unsigned frameAccumulation = *frames < 1 ? 1u : *frames;
    // exchange stores the new count and returns the old one in a single step; an unchanged count
    // needs no new timer period.
    if (m_frameAccumulation.exchange(frameAccumulation) == frameAccumulation)
        return true;
    // The timer period spans FA frames: a clock left at the old period would deliver FA times the
    // frame rate (or a fraction of it).
    return RearmRunningClock();
}
