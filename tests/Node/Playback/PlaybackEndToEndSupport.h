// What the playback end-to-end tests share: the cluster fixture with the frames directory that acqctl
// stream saves the played frames to, and the lines acqctl stream prints for the frames and end
// packets of the node's data stream, told apart by their format words alone.
//
// Threads: the test thread only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ClusterFixture.h"
#include "RecordedScene.h"

namespace playbacke2e
{

using namespace e2e;

// One frame or end packet as acqctl stream printed it.
struct StreamLine
{
    uint32_t type = 0, device = 0;
    uint64_t request = 0, number = 0, timestamp = 0;
    uint32_t width = 0, height = 0, format = 0;
    uint32_t bytes = 0;
    bool end = false;
};

inline std::vector<StreamLine> ParseStream(const std::string& output)
{
    std::vector<StreamLine> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
    {
        StreamLine parsed;
        unsigned long long request = 0, number = 0, timestamp = 0;
        if (std::sscanf(line.c_str(),
                        "frame type %u device %u stream %llu number %llu timestamp %llu %ux%u format %x, %u",
                        &parsed.type, &parsed.device, &request, &number, &timestamp, &parsed.width, &parsed.height,
                        &parsed.format, &parsed.bytes) != 9)
            continue;
        parsed.request = request;
        parsed.number = number;
        parsed.timestamp = timestamp;
        // As a client reads the data stream: the format word's low byte 1 ends a request, whatever
        // else the packet holds.
        parsed.end = (parsed.format & 0xFF) == 1;
        lines.push_back(parsed);
    }
    return lines;
}

// The lines of each request, in the order they arrived.
inline std::map<uint64_t, std::vector<StreamLine>> LinesByRequest(const std::string& output)
{
    std::map<uint64_t, std::vector<StreamLine>> byRequest;
    for (const StreamLine& line : ParseStream(output))
        byRequest[line.request].push_back(line);
    return byRequest;
}

// A request played: its id, its camera and the recorded frames it delivers, in this order.
struct PlayedRequest
{
    uint64_t request = 0;
    uint32_t camera = 0;
    std::vector<RecordedFrame> frames;
};

class PlaybackEndToEndBase : public ClusterTest
{
protected:
    // The cluster fixture for acqctl; false when the test is skipped or failed.
    bool SetUpPlayback()
    {
        SetUpClusterWithAcqctl();
        if (IsSkipped() || HasFatalFailure())
            return false;
        m_Frames = NewDirectory("frames");
        return true;
    }

    // acqctl stream reading `packets` packets of node 1 into the frames directory.
    ClusterProcess& StartStream(size_t packets)
    {
        return StartAcqctlStream({"1", std::to_string(packets), "60", m_Frames.string()});
    }

    // Where acqctl stream saved the data of a camera's frame (the frame number zero-padded, so that
    // the files sort in frame order).
    fs::path SavedFrame(uint32_t camera, uint64_t request, uint64_t frame) const
    {
        char number[24];
        std::snprintf(number, sizeof(number), "%08llu", static_cast<unsigned long long>(frame));
        return m_Frames / ("0-" + std::to_string(camera) + "-" + std::to_string(request) + "-" + number + ".bin");
    }

    // Each request's frames in order, with their recorded numbers and timestamps and `bytes` of data,
    // then its end packet; `judge` checks each frame's line and the data acqctl stream saved.
    void ExpectPlayed(const std::string& streamOutput, const std::vector<PlayedRequest>& requests, uint32_t bytes,
                      const std::function<void(const PlayedRequest&, const RecordedFrame&, const StreamLine&,
                                               const std::string& saved)>& judge) const
    {
        std::map<uint64_t, std::vector<StreamLine>> byRequest = LinesByRequest(streamOutput);
        for (const PlayedRequest& r : requests)
        {
            SCOPED_TRACE("request " + std::to_string(r.request));
            const std::vector<StreamLine>& lines = byRequest[r.request];
            ASSERT_EQ(lines.size(), r.frames.size() + 1) << streamOutput;
            for (size_t i = 0; i < r.frames.size(); ++i)
            {
                const StreamLine& line = lines[i];
                const RecordedFrame& frame = r.frames[i];
                EXPECT_FALSE(line.end);
                // The client bytes acqctl sends: uncompressed 8-bit pictures.
                EXPECT_EQ(line.format, 0x08000002u);
                EXPECT_EQ(line.type, 0u);
                EXPECT_EQ(line.device, r.camera);
                EXPECT_EQ(line.number, frame.number);
                EXPECT_EQ(line.timestamp, frame.timestamp);
                EXPECT_EQ(line.bytes, bytes) << "format 0x" << std::hex << line.format;
                judge(r, frame, line, acqtest::ReadFile(SavedFrame(r.camera, r.request, frame.number)));
            }
            EXPECT_TRUE(lines.back().end);
            EXPECT_EQ(lines.back().device, r.camera);
            EXPECT_EQ(lines.back().bytes, 0u);
        }
    }

    fs::path m_Frames;
};

}  // namespace playbacke2e
