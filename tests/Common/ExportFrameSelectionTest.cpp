// Which recorded frames an export writes: recorded rates by fixed rates (dividing and not), ranges at
// their edges and beyond 64 bits, gaps the camera left and frames that crowd. Each case walks a
// recording's own timestamps as the node's export does and counts the same export from its header as a
// client does: both must agree, and every picture must show the recorded frame nearest to its time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "Common/ExportFrameSelection.h"

namespace
{

constexpr uint64_t kFirst = 5000;  // the first frame's timestamp

// A recording as a camera makes it: a frame every (ticks per second / rate, truncated) ticks, the
// frames `dropped` never arriving (the ones after them keep their times).
struct Recording
{
    uint64_t ticksPerSecond = 1000000;
    float rate = 0.0f;
    std::vector<uint64_t> timestamps;

    EXPORT_SELECTION_RECORDING Header() const
    {
        return {timestamps.front(), timestamps.back(), ticksPerSecond, timestamps.size(), rate};
    }
};

Recording Recorded(float rate, uint64_t frames, const std::set<uint64_t>& dropped = {},
                   uint64_t ticksPerSecond = 1000000)
{
    Recording recording;
    recording.ticksPerSecond = ticksPerSecond;
    recording.rate = rate;
    const uint64_t step = uint64_t(double(ticksPerSecond) / double(rate));
    for (uint64_t k = 0; k < frames; ++k)
        if (!dropped.count(k))
            recording.timestamps.push_back(kFirst + k * step);
    return recording;
}

EXPORT_SELECTION_REQUEST Request(float fps, bool constantRate, uint64_t firstUs = 0,
                                 uint64_t lastUs = EXPORT_RANGE_TO_END)
{
    return {firstUs, lastUs, fps, constantRate};
}

// The node's walk: the frames of the range in time order, each with the range's next one.
struct Walked
{
    std::vector<uint64_t> pictures;  // the timestamp each picture shows, in output order
    uint64_t frames = 0;             // recorded frames written
};

Walked Walk(const Recording& recording, const EXPORT_SELECTION_REQUEST& request)
{
    ExportFrameSelection selection(recording.Header(), request);
    std::vector<uint64_t> range;
    for (const uint64_t t : recording.timestamps)
        if (t >= selection.Start() && t < selection.End())
            range.push_back(t);
    Walked walked;
    for (size_t i = 0; i < range.size(); ++i)
    {
        const bool hasNext = i + 1 < range.size();
        const EXPORT_FRAME_PLACE place = selection.Next(range[i], hasNext, hasNext ? range[i + 1] : 0);
        if (place.outputs == 0)
            continue;
        // A constant-rate output fills its grid without holes: each frame starts where the last one ended.
        if (request.constantRate)
        {
            EXPECT_EQ(place.point, walked.pictures.size()) << "frame at " << range[i];
        }
        walked.pictures.insert(walked.pictures.end(), place.outputs, range[i]);
        ++walked.frames;
    }
    return walked;
}

// The indices of the frames (in the recording as made, dropped ones counted) that the pictures show.
std::vector<uint64_t> FrameIndices(const Recording& recording, const std::vector<uint64_t>& pictures)
{
    const uint64_t step = uint64_t(double(recording.ticksPerSecond) / double(recording.rate));
    std::vector<uint64_t> indices;
    for (const uint64_t t : pictures)
        indices.push_back((t - kFirst) / step);
    return indices;
}

// The client's count of the same export equals the node's walk, and says it is exact: its pictures,
// and unless the recording has gaps (which the header does not place) the frames they show.
void ExpectCountedAsWalked(const Recording& recording, const EXPORT_SELECTION_REQUEST& request, const Walked& walked,
                           bool gaps = false)
{
    const EXPORT_SELECTION_COUNT counted = ExportFrameSelection(recording.Header(), request).CountOnGrid();
    EXPECT_TRUE(counted.exact);
    EXPECT_EQ(counted.outputs, walked.pictures.size());
    if (!gaps)
    {
        EXPECT_EQ(counted.frames, walked.frames);
    }
}

TEST(ExportFrameSelection, EachPictureOfAFixedOrRecordedRateShowsTheNearestFrame)
{
    struct Case
    {
        float recorded;
        uint64_t frames;
        float fps;
        uint64_t pictures;  // of the whole recording
    };
    const Case cases[] = {
        {10.0f, 100, 3.0f, 30},                              // 10 s at 3 per second: 0 to 9.67 s
        {10.0f, 20, 3.0f, 6},     {30.0f, 60, 7.0f, 14},     // 1.97 s and half a recorded interval at 7 per second
        {100.0f, 100, 30.0f, 30}, {100.0f, 100, 25.0f, 25},  // dividing: every fourth frame
        {10.0f, 100, 5.0f, 50},   {50.0f, 50, 50.0f, 50},    // the recorded rate itself: every frame
        {10.0f, 20, 25.0f, 20},                              // above the recorded rate: every frame
        {10.0f, 20, 0.0f, 20},                               // every frame
        {10.0f, 20, -5.0f, 20},                              // every frame, the recorded timing kept
        {7.0f, 15, 2.0f, 5},                                 // a recorded rate whose interval the camera truncates
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.recorded) + " recorded, fps " + std::to_string(c.fps));
        const Recording recording = Recorded(c.recorded, c.frames);
        const bool fixed = c.fps > 0.0f && c.fps < c.recorded;
        const double grid = double(recording.ticksPerSecond) / double(fixed ? c.fps : c.recorded);
        const double halfRecorded = double(recording.ticksPerSecond) / double(c.recorded) / 2.0;
        for (const bool constantRate : {true, false})
        {
            SCOPED_TRACE(constantRate ? "constant rate" : "timed");
            const EXPORT_SELECTION_REQUEST request = Request(c.fps, constantRate);
            const Walked walked = Walk(recording, request);
            // Without gaps no frame is repeated, and a picture at grid point j shows the frame nearest
            // to j intervals after the first (within the camera's truncation of its interval).
            EXPECT_EQ(walked.pictures.size(), c.pictures);
            EXPECT_EQ(walked.frames, c.pictures);
            for (size_t j = 0; j < walked.pictures.size(); ++j)
                EXPECT_LE(std::fabs(double(walked.pictures[j] - kFirst) - double(j) * grid), halfRecorded + 1.0)
                    << "picture " << j;
            ExpectCountedAsWalked(recording, request, walked);
        }
    }
    // The shown frames themselves where the rate does not divide the recorded one.
    EXPECT_EQ(FrameIndices(Recorded(10.0f, 20), Walk(Recorded(10.0f, 20), Request(3.0f, true)).pictures),
              (std::vector<uint64_t>{0, 3, 7, 10, 13, 17}));
    EXPECT_EQ(FrameIndices(Recorded(30.0f, 60), Walk(Recorded(30.0f, 60), Request(7.0f, true)).pictures),
              (std::vector<uint64_t>{0, 4, 9, 13, 17, 21, 26, 30, 34, 39, 43, 47, 51, 56}));
}

TEST(ExportFrameSelection, RangesKeepTheirEdgesAndAnyValueStaysInside)
{
    const Recording recording = Recorded(100.0f, 100);  // 10,000 ticks apart
    const EXPORT_SELECTION_RECORDING header = recording.Header();
    struct Case
    {
        const char* name;
        uint64_t firstUs, lastUs;
        float fps;
        uint64_t start, end;  // the range in ticks
        uint64_t pictures;
    };
    const uint64_t last = header.lastTimestamp;
    const Case cases[] = {
        {"to the end", 0, EXPORT_RANGE_TO_END, 0.0f, kFirst, last + 1, 100},
        {"past the end is clipped", 0, 5000000, 0.0f, kFirst, last + 1, 100},
        {"the last frame's own time leaves it out", 0, 990000, 0.0f, kFirst, last, 99},
        {"end exclusive: a frame on the end is left out", 0, 500000, 0.0f, kFirst, kFirst + 500000, 50},
        {"one past a frame keeps it", 0, 500001, 0.0f, kFirst, kFirst + 500001, 51},
        {"start between frames begins at the next", 5000, EXPORT_RANGE_TO_END, 0.0f, kFirst + 5000, last + 1, 99},
        {"start on a frame keeps it", 10000, EXPORT_RANGE_TO_END, 0.0f, kFirst + 10000, last + 1, 99},
        {"one frame", 10000, 10001, 0.0f, kFirst + 10000, kFirst + 10001, 1},
        {"a range between two frames gives the nearest", 11000, 19000, 0.0f, kFirst + 11000, kFirst + 19000, 1},
        {"an empty range gives the nearest", 50000, 50000, 0.0f, kFirst + 50000, kFirst + 50000, 1},
        {"start past the end: nothing", 2000000, 3000000, 0.0f, kFirst + 2000000, last + 1, 0},
        {"a fixed rate from the middle", 205000, 700000, 30.0f, kFirst + 205000, kFirst + 700000, 15},
        {"a fixed rate to the end", 500000, EXPORT_RANGE_TO_END, 7.0f, kFirst + 500000, last + 1, 4},
        {"64-bit microseconds saturate", UINT64_MAX, UINT64_MAX, 0.0f, UINT64_MAX, last + 1, 0},
        {"the largest start before the end", 0, UINT64_MAX - 1, 0.0f, kFirst, last + 1, 100},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (const bool constantRate : {true, false})
        {
            const EXPORT_SELECTION_REQUEST request = Request(c.fps, constantRate, c.firstUs, c.lastUs);
            const ExportFrameSelection selection(header, request);
            EXPECT_EQ(selection.Start(), c.start);
            EXPECT_EQ(selection.End(), c.end);
            EXPECT_EQ(selection.CountOnGrid().outputs, c.pictures);
            // Where the range holds frames, the node's walk writes what the client counts.
            const Walked walked = Walk(recording, request);
            if (!walked.pictures.empty())
                ExpectCountedAsWalked(recording, request, walked);
        }
    }

    // Nanosecond ticks: a range's end in microseconds far past 64 bits of ticks ends at the last frame.
    const Recording nanoseconds = Recorded(100.0f, 100, {}, 1000000000);
    const ExportFrameSelection far(nanoseconds.Header(), Request(0.0f, true, 0, 9999999999999999999ull));
    EXPECT_EQ(far.End(), nanoseconds.timestamps.back() + 1);
    EXPECT_EQ(far.CountOnGrid().outputs, 100u);
    // A header without ticks or frames counts nothing written.
    EXPECT_EQ(ExportFrameSelection(EXPORT_SELECTION_RECORDING{}, Request(0.0f, true)).CountOnGrid().outputs, 0u);
}

TEST(ExportFrameSelection, TheFrameBeforeAGapFillsIt)
{
    struct Case
    {
        const char* name;
        std::set<uint64_t> dropped;
        float fps;
        std::vector<uint64_t> shown;  // frame indices of the constant-rate output's pictures
    };
    const Case cases[] = {
        {"recorded rate", {5, 6, 7}, 0.0f, {0, 1, 2, 3, 4, 4, 4, 4, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        {"recorded timing kept", {5, 6, 7}, -5.0f, {0,  1,  2,  3,  4,  4,  4,  4,  8,  9,
                                                    10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        {"fixed rate: the nearest frame held", {5, 6, 7}, 3.0f, {0, 3, 4, 10, 13, 17}},
        {"fixed rate across a long gap", {4, 5, 6, 7, 8, 9, 10, 11, 12}, 3.0f, {0, 3, 3, 3, 13, 17}},
        {"a gap before the last frame", {15, 16, 17, 18}, 0.0f, {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                                 10, 11, 12, 13, 14, 14, 14, 14, 14, 19}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Recording recording = Recorded(10.0f, 20, c.dropped);
        const Walked repeated = Walk(recording, Request(c.fps, true));
        EXPECT_EQ(FrameIndices(recording, repeated.pictures), c.shown);
        // Repeats fill the gaps: the client counts the pictures from the header alone.
        ExpectCountedAsWalked(recording, Request(c.fps, true), repeated, true);
        // An output with timing of its own writes each of those frames once.
        const Walked timed = Walk(recording, Request(c.fps, false));
        std::vector<uint64_t> once = c.shown;
        once.erase(std::unique(once.begin(), once.end()), once.end());
        EXPECT_EQ(FrameIndices(recording, timed.pictures), once);
        // Of a whole recording the client counts the frames held; where the rate samples them, the places
        // of the gaps decide which are written, and the count says it does not know.
        if (c.fps <= 0.0f)
            ExpectCountedAsWalked(recording, Request(c.fps, false), timed);
        else
            EXPECT_FALSE(ExportFrameSelection(recording.Header(), Request(c.fps, false)).CountOnGrid().exact);
        // So they do for part of the recording, whatever the output.
        for (const bool constantRate : {true, false})
            EXPECT_FALSE(ExportFrameSelection(recording.Header(), Request(c.fps, constantRate, 100000, 1500000))
                             .CountOnGrid()
                             .exact);
        const uint64_t grid = c.fps > 0.0f ? 6 : 20;
        EXPECT_EQ(ExportFrameSelection(recording.Header(), Request(c.fps, true)).RecordingOutputs(),
                  std::max<uint64_t>(grid, recording.timestamps.size()));
    }
}

TEST(ExportFrameSelection, AtTheRecordedRateNoFrameIsLeftOut)
{
    // 10 per second: a frame 40 ms after the one before, nearest to that one's grid point, moves to the
    // next point and pushes the frame after it along; a fixed rate samples and may leave such frames out.
    Recording recording;
    recording.rate = 10.0f;
    recording.timestamps = {kFirst, kFirst + 100000, kFirst + 140000, kFirst + 200000, kFirst + 500000};
    const Walked walked = Walk(recording, Request(0.0f, true));
    EXPECT_EQ(walked.pictures, (std::vector<uint64_t>{kFirst, kFirst + 100000, kFirst + 140000, kFirst + 200000,
                                                      kFirst + 200000, kFirst + 500000}));
    EXPECT_EQ(walked.frames, 5u);
    EXPECT_EQ(ExportFrameSelection(recording.Header(), Request(0.0f, true)).RecordingOutputs(), 6u);
    const Walked timed = Walk(recording, Request(0.0f, false));
    EXPECT_EQ(timed.frames, 5u);

    // Without a recorded rate there is no grid: every frame once.
    recording.rate = 0.0f;
    const Walked plain = Walk(recording, Request(3.0f, true));
    EXPECT_EQ(plain.pictures, recording.timestamps);
    EXPECT_EQ(ExportFrameSelection(recording.Header(), Request(3.0f, true)).CountOnGrid().outputs, 5u);
}

}  // namespace
