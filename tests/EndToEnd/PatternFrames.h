// What the end-to-end tests of cameras that send the stand-ins' pattern (tools/SimCamera) check in a
// raw recording: every frame a whole pattern frame, and timestamps that move on with the pattern.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "PatternGenerator.h"
#include "RecordedScene.h"

namespace e2e
{

// Every recorded frame is a whole pattern frame in `format`, one frame per record, and from record to
// record the timestamp moves on `period` ticks per pattern frame, give or take `tolerance` ticks per
// frame (a clock whose period is no whole number of ticks). `frames`: the frame count.
inline ::testing::AssertionResult HoldsPatternFrames(const RecordedCamera& camera, const PATTERN_FORMAT& format,
                                                     uint64_t period, size_t* frames, uint64_t tolerance = 0)
{
    const uint64_t frameBytes = PatternFrameBytes(format);
    const uint32_t frameSize = camera.header.FrameSize;
    *frames = camera.records.size();
    if (frameBytes == 0 || frameSize < frameBytes)
        return ::testing::AssertionFailure() << "frame size " << frameSize << " below the pattern's " << frameBytes;
    if (camera.records.empty())
        return ::testing::AssertionFailure() << "no frames recorded";
    std::vector<uint8_t> expected(frameBytes);
    const uint64_t wrap = uint64_t(1) << format.bits;
    uint64_t previousFrame = 0;
    for (size_t k = 0; k < camera.records.size(); ++k)
    {
        const DATA_TS& record = camera.records[k];
        const uint64_t offset = record.GetDataOffset();
        if (record.GetFrames() != 1 || offset + frameBytes > camera.data.size())
            return ::testing::AssertionFailure() << "record " << k << ": " << record.GetFrames() << " frames at "
                                                 << offset << " of " << camera.data.size() << " bytes";
        const auto* stored = reinterpret_cast<const uint8_t*>(camera.data.data() + offset);
        const uint64_t frame = PatternFrameNumber(stored, format);
        FillPattern(format, frame, expected.data(), expected.size());
        if (std::memcmp(stored, expected.data(), expected.size()) != 0)
            return ::testing::AssertionFailure() << "record " << k << " is not pattern frame " << frame;
        if (k > 0)
        {
            const uint64_t elapsed = record.Timestamp - camera.records[k - 1].Timestamp;
            const uint64_t advanced = (frame + wrap - previousFrame) % wrap;
            const uint64_t periods = (elapsed + period / 2) / period;
            const uint64_t off = elapsed > periods * period ? elapsed - periods * period : periods * period - elapsed;
            if (record.Timestamp <= camera.records[k - 1].Timestamp || off > periods * tolerance ||
                periods % wrap != advanced)
                return ::testing::AssertionFailure()
                       << "record " << k << ": " << elapsed << " ticks after the previous one for " << advanced
                       << " frames of " << period << " ticks";
        }
        previousFrame = frame;
    }
    return ::testing::AssertionSuccess();
}

// The ticks of one frame period of a recording of pattern frames: the distance of the first two
// records over the frames the pattern moved on between them; 0 when it cannot be told.
inline uint64_t PatternFramePeriod(const RecordedCamera& camera, const PATTERN_FORMAT& format)
{
    const uint64_t frameBytes = PatternFrameBytes(format);
    if (camera.records.size() < 2 || frameBytes == 0)
        return 0;
    uint64_t numbers[2];
    for (size_t k = 0; k < 2; ++k)
    {
        const uint64_t offset = camera.records[k].GetDataOffset();
        if (offset + frameBytes > camera.data.size())
            return 0;
        numbers[k] = PatternFrameNumber(reinterpret_cast<const uint8_t*>(camera.data.data() + offset), format);
    }
    const uint64_t wrap = uint64_t(1) << format.bits;
    const uint64_t advanced = (numbers[1] + wrap - numbers[0]) % wrap;
    const uint64_t elapsed = camera.records[1].Timestamp - camera.records[0].Timestamp;
    return advanced && camera.records[1].Timestamp > camera.records[0].Timestamp ? elapsed / advanced : 0;
}

}  // namespace e2e
