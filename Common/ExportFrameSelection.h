// Which recorded frames an export writes, and how often each. The node's export walks a recording's
// own timestamps through it; a client counts what an export will write from each recording's header
// alone (CountOnGrid). One rule serves both, so the client's count is the node's.
//
// The range: [Start, End) in ticks, from the request's microseconds after the recording's first
// frame. The start is at least the first frame; an end past the recording (EXPORT_RANGE_TO_END among
// them) stops right after its last frame. A range that holds no frame gives the one frame nearest to
// its middle (the recording reader's rule for an export).
//
// The grid: an output of one constant rate (an image sequence whose names count the frames, raw video
// for the outside encoder) shows its n-th picture n intervals after the range's first frame. The
// interval is the recorded one, or 1 / F for a fixed rate F below the recorded rate. Grid point j
// shows the latest recorded frame before t_j + half a recorded interval: the recorded frame nearest
// to it, and where the camera recorded none (it dropped frames) the frame before the gap, repeated.
// At the recorded rate no frame is left out: a frame crowded onto the point of the one before takes
// the next point. An output with timing of its own (the node's MP4 files) writes the same frames,
// each once.
//
// Without a recorded rate (not finite, or not above 0) there is no grid: every frame of the range,
// once.
//
// Threads: Next keeps the walk's state and belongs to one thread; the rest is const.
#pragma once

#include <cstdint>

#include "MediaRecords.h"

// A range's end past every recording: each device's range ends at its own last frame.
inline constexpr uint64_t EXPORT_RANGE_TO_END = UINT64_MAX;

// What a recording's header says of it.
struct EXPORT_SELECTION_RECORDING
{
    uint64_t firstTimestamp = 0;
    uint64_t lastTimestamp = 0;
    uint64_t ticksPerSecond = 0;
    uint64_t frames = 0;     // frames held
    float frameRate = 0.0f;  // as recorded
};

// A device's metadata header (as the recording reader gives it) and its recorded frame rate (0: none).
EXPORT_SELECTION_RECORDING ExportSelectionRecording(const DEVICE_METADATA_HEADER& header, float frameRate);

struct EXPORT_SELECTION_REQUEST
{
    uint64_t firstUs = 0;  // microseconds after the recording's first timestamp
    uint64_t lastUs = 0;   // the range's end (exclusive)
    // 0: every frame. F > 0 below the recorded rate: F frames per second. Negative: every frame, the
    // recorded timing kept (the output is played at |F|).
    float frameRate = 0.0f;
    bool constantRate = false;  // the output repeats frames to fill the grid
};

// A frame's part in the output.
struct EXPORT_FRAME_PLACE
{
    uint64_t outputs = 0;  // times it is written; 0: it is left out
    uint64_t point = 0;    // the grid point of its first output (the range's first frame: 0)
};

struct EXPORT_SELECTION_COUNT
{
    uint64_t frames = 0;   // recorded frames written
    uint64_t outputs = 0;  // pictures written: the frames and their repeats
    // The pictures are those the export writes; false: the recording has gaps (the camera dropped
    // frames) whose places decide what it writes, and outputs is an estimate.
    bool exact = true;
};

class ExportFrameSelection
{
public:
    ExportFrameSelection() = default;
    ExportFrameSelection(const EXPORT_SELECTION_RECORDING& recording, const EXPORT_SELECTION_REQUEST& request);

    // The range in ticks, the end exclusive. End before Start: an invalid range, nothing is written.
    uint64_t Start() const { return m_ullStart; }
    uint64_t End() const { return m_ullEnd; }
    // A fixed rate below the recorded one samples the recording.
    bool FixedRate() const { return m_bFixed; }
    // Ticks per grid point; 0 without a grid.
    double Interval() const { return m_dInterval; }
    // The outputs of the whole recording at most, and at least its frames: the digits of an image
    // sequence's names and the frame count the outside encoder is told.
    uint64_t RecordingOutputs() const;

    // Walk: the frames of the range in time order, each with the timestamp of the range's next frame
    // (hasNext false for its last). The first frame given is the grid's origin. Allocates nothing.
    void Restart() { m_bStarted = false; }
    EXPORT_FRAME_PLACE Next(uint64_t timestamp, bool hasNext, uint64_t next);

    // What the export writes of a recording whose frames lie on its recorded rate's grid, from its
    // first to its last timestamp. Exact for a recording without gaps (its frames fill the grid from
    // its first to its last timestamp). With gaps, exact for a range that takes the whole recording
    // when the output is of one constant rate (repeats fill the gaps) or shows every frame once (no
    // fixed rate); otherwise where the gaps fall decides, and the count says it is not exact.
    EXPORT_SELECTION_COUNT CountOnGrid() const;

private:
    // The first grid point after `timestamp` less `shift` half recorded intervals (Point: shift 1;
    // the last frame's end: shift -1).
    uint64_t Point(uint64_t timestamp, double shift) const;
    uint64_t ModelTimestamp(uint64_t k, uint64_t intervals) const;

    EXPORT_SELECTION_RECORDING m_Recording{};
    bool m_bConstantRate = false;
    bool m_bFixed = false;
    uint64_t m_ullStart = 0;
    uint64_t m_ullEnd = 0;
    double m_dRecordedInterval = 0.0;  // ticks; 0 without a recorded rate
    double m_dInterval = 0.0;
    double m_dHalf = 0.0;  // half a recorded interval in grid points

    bool m_bStarted = false;
    uint64_t m_ullOrigin = 0;
    uint64_t m_ullNextPoint = 0;  // the first grid point no frame has shown yet
};
