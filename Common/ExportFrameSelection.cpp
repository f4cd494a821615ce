#include "Common/ExportFrameSelection.h"

#include <algorithm>
#include <cmath>
#include <ranges>

namespace
{

constexpr double kTwoTo64 = 18446744073709551616.0;
// Grid points stop here: far beyond any recording, and exact in a double.
constexpr double kLastPoint = 9.0e15;

// Ticks of `us` microseconds, saturated: a request may ask for any 64-bit value.
uint64_t TicksOf(uint64_t us, uint64_t ticksPerSecond)
{
    const double ticks = static_cast<double>(us) * (static_cast<double>(ticksPerSecond) / 1000000.0);
    return ticks < kTwoTo64 ? static_cast<uint64_t>(ticks) : UINT64_MAX;
}

bool Positive(float value)
{
    return std::isfinite(value) && value > 0.0f;
}

}  // namespace

EXPORT_SELECTION_RECORDING ExportSelectionRecording(const DEVICE_METADATA_HEADER& header, float frameRate)
{
    // Copies of the packed fields.
    EXPORT_SELECTION_RECORDING recording;
    recording.firstTimestamp = header.FirstTimestamp;
    recording.lastTimestamp = header.LastTimestamp;
    recording.ticksPerSecond = header.TicksPerSecond;
    recording.frames = header.Frames;
    recording.frameRate = frameRate;
    return recording;
}

ExportFrameSelection::ExportFrameSelection(const EXPORT_SELECTION_RECORDING& recording,
                                           const EXPORT_SELECTION_REQUEST& request)
    : m_Recording(recording), m_bConstantRate(request.constantRate)
{
    // A header whose last timestamp lies before its first describes one instant.
    m_Recording.lastTimestamp = std::max(recording.firstTimestamp, recording.lastTimestamp);
    const uint64_t first = m_Recording.firstTimestamp, last = m_Recording.lastTimestamp;
    const uint64_t startOffset = TicksOf(request.firstUs, recording.ticksPerSecond);
    m_ullStart = startOffset > UINT64_MAX - first ? UINT64_MAX : first + startOffset;
    // Exclusive: past the recording the range stops right after its last frame, which it keeps.
    const uint64_t endOffset = TicksOf(request.lastUs, recording.ticksPerSecond);
    const uint64_t afterLast = last == UINT64_MAX ? last : last + 1;
    m_ullEnd = endOffset > last - first ? afterLast : first + endOffset;

    const float recorded = recording.frameRate;
    if (!Positive(recorded) || recording.ticksPerSecond == 0)
        return;
    const double ticksPerSecond = static_cast<double>(recording.ticksPerSecond);
    m_dRecordedInterval = ticksPerSecond / static_cast<double>(recorded);
    m_bFixed = request.frameRate > 0.0f && request.frameRate < recorded;
    const double gridRate = m_bFixed ? static_cast<double>(request.frameRate) : static_cast<double>(recorded);
    m_dInterval = ticksPerSecond / gridRate;
    m_dHalf = gridRate / (2.0 * static_cast<double>(recorded));
}

uint64_t ExportFrameSelection::Point(uint64_t timestamp, double shift) const
{
    const double elapsed = timestamp > m_ullOrigin ? static_cast<double>(timestamp - m_ullOrigin) : 0.0;
    const double point = std::floor(elapsed / m_dInterval + 1.0 - shift * m_dHalf);
    return point <= 0.0 ? 0 : point >= kLastPoint ? static_cast<uint64_t>(kLastPoint) : static_cast<uint64_t>(point);
}

EXPORT_FRAME_PLACE ExportFrameSelection::Next(uint64_t timestamp, bool hasNext, uint64_t next)
{
    if (!m_bStarted)
    {
        m_bStarted = true;
        m_ullOrigin = timestamp;
        m_ullNextPoint = 0;
    }
    if (m_dInterval <= 0.0)
        return {1, m_ullNextPoint++};
    // The frame shows from its own point (or the first one still free) up to the next frame's point;
    // the range's last frame up to half a recorded interval after it.
    const uint64_t from = std::max(m_ullNextPoint, Point(timestamp, 1.0));
    const uint64_t to = hasNext ? Point(next, 1.0) : Point(timestamp, -1.0);
    uint64_t points = to > from ? to - from : 0;
    if (points == 0 && !m_bFixed)
        points = 1;
    m_ullNextPoint = from + points;
    return {m_bConstantRate ? points : std::min<uint64_t>(points, 1), from};
}

uint64_t ExportFrameSelection::RecordingOutputs() const
{
    const uint64_t frames = m_Recording.frames;
    if (m_dInterval <= 0.0)
        return frames;
    const double span = static_cast<double>(m_Recording.lastTimestamp - m_Recording.firstTimestamp);
    const double points = std::floor(span / m_dInterval + 1.0 + m_dHalf);
    return points >= kLastPoint ? static_cast<uint64_t>(kLastPoint) : std::max(frames, static_cast<uint64_t>(points));
}

uint64_t ExportFrameSelection::ModelTimestamp(uint64_t k, uint64_t intervals) const
{
    if (intervals == 0)
        return m_Recording.firstTimestamp;
    const unsigned __int128 span = m_Recording.lastTimestamp - m_Recording.firstTimestamp;
    return m_Recording.firstTimestamp + static_cast<uint64_t>((span * k + intervals / 2) / intervals);
}

EXPORT_SELECTION_COUNT ExportFrameSelection::CountOnGrid() const
{
    const uint64_t frames = m_Recording.frames;
    if (frames == 0 || m_ullEnd < m_ullStart)
        return {};
    // The model: frames evenly spread from the first timestamp to the last, one per recorded interval
    // (gaps filled), or the frames held when the recorded rate would give more than four times as many
    // (most of the recording lost, or a rate that does not fit it).
    const uint64_t span = m_Recording.lastTimestamp - m_Recording.firstTimestamp;
    uint64_t intervals = frames - 1;
    if (m_dRecordedInterval > 0.0)
    {
        const double recorded = std::floor(static_cast<double>(span) / m_dRecordedInterval + 0.5);
        if (recorded <= 4.0 * static_cast<double>(frames))
            intervals = static_cast<uint64_t>(recorded);
    }
    intervals = std::min(intervals, span);
    const uint64_t modelFrames = intervals + 1;

    // The first frame at or after the start, and the first at or after the end (both may be none).
    const auto model = std::views::iota(uint64_t(0), modelFrames);
    const auto firstAtOrAfter = [&](uint64_t timestamp) {
        const auto found =
            std::ranges::partition_point(model, [&](uint64_t k) { return ModelTimestamp(k, intervals) < timestamp; });
        return static_cast<uint64_t>(found - model.begin());
    };
    const uint64_t begin = firstAtOrAfter(m_ullStart);
    const uint64_t end = std::max(begin, firstAtOrAfter(m_ullEnd));
    if (begin == end)
        return {1, 1};  // the frame nearest to the middle of a range that holds none

    // A recording with gaps (the camera dropped frames) is counted exactly only where their places do
    // not matter.
    const bool whole = m_ullStart <= m_Recording.firstTimestamp && m_ullEnd > m_Recording.lastTimestamp;
    ExportFrameSelection walk = *this;
    walk.Restart();
    EXPORT_SELECTION_COUNT count;
    count.exact = modelFrames <= frames || (whole && (m_bConstantRate || !m_bFixed));
    for (uint64_t k = begin; k < end; ++k)
    {
        const bool hasNext = k + 1 < end;
        const EXPORT_FRAME_PLACE place =
            walk.Next(ModelTimestamp(k, intervals), hasNext, hasNext ? ModelTimestamp(k + 1, intervals) : 0);
        count.frames += place.outputs ? 1 : 0;
        count.outputs += place.outputs;
    }
    // The gaps of the model are filled: an output with timing of its own writes the frames held.
    count.frames = std::min(count.frames, frames);
    if (!m_bConstantRate)
        count.outputs = count.frames;
    return count;
}
