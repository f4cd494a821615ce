// What acqctl expects an export to write, counted from a scene's media information: ranges at their
// edges, fixed lower rates, gaps in the recording, image sequences and videos, the devices selected.
#include <gtest/gtest.h>

#include <cstring>

#include "CtrlProtocol.h"
#include "ImageFormat.h"
#include "tools/acqctl/AcqCtlExportCount.h"

namespace {

constexpr uint64_t kTicks = 1000000;  // per second
constexpr uint64_t kStart = 5000;     // the first frame's timestamp

// `frames` recorded at 100 per second; gapFrames of them missing in the middle (the last timestamp
// stays where the whole recording would end).
DEVICE_METADATA_HEADER Header(uint64_t frames, uint64_t gapFrames = 0)
{
    DEVICE_METADATA_HEADER header{};
    header.Frames = frames - gapFrames;
    header.FirstTimestamp = kStart;
    header.LastTimestamp = kStart + (frames - 1) * kTicks / 100;
    header.TicksPerSecond = kTicks;
    return header;
}

TEST(AcqCtlExportCount, FramesOfARangeAsTheNodeReadsThem)
{
    struct Case
    {
        const char* name;
        DEVICE_METADATA_HEADER header;
        uint64_t firstUs, lastUs;
        float fps;
        bool constantRate;
        uint64_t frames;
    };
    const Case cases[] = {
        {"whole scene (acqctl's end: one past the duration)", Header(100), 0, 990001, 0.0f, true, 100},
        {"whole scene, video", Header(100), 0, 990001, 0.0f, false, 100},
        {"range beyond the end is clipped", Header(100), 0, 5000000, 0.0f, true, 100},
        {"end exclusive: a frame on the end is left out", Header(100), 0, 500000, 0.0f, true, 50},
        {"end one past a frame keeps it", Header(100), 0, 500001, 0.0f, true, 51},
        {"start between frames begins at the next", Header(100), 5000, 990001, 0.0f, true, 99},
        {"start on a frame keeps it", Header(100), 10000, 990001, 0.0f, true, 99},
        {"range of one frame", Header(100), 10000, 10001, 0.0f, true, 1},
        {"range between two frames", Header(100), 11000, 19000, 0.0f, true, 0},
        {"start past the end", Header(100), 2000000, 3000000, 0.0f, true, 0},
        {"fixed 25 of 100 per second: every fourth", Header(100), 0, 990001, 25.0f, true, 25},
        {"fixed 30 of 100 per second: every fourth (at least 1/30 s apart)", Header(100), 0, 990001, 30.0f, false, 25},
        {"fixed rate above the recorded one: every frame", Header(100), 0, 990001, 200.0f, true, 100},
        {"recorded timing kept (negative): every frame", Header(100), 0, 990001, -25.0f, true, 100},
        {"gap: constant-rate output repeats across it", Header(100, 10), 0, 990001, 0.0f, true, 100},
        {"gap: video holds the frame before it", Header(100, 10), 0, 990001, 0.0f, false, 90},
        {"one frame", Header(1), 0, 990001, 0.0f, true, 1},
        {"no frame", DEVICE_METADATA_HEADER{}, 0, 990001, 0.0f, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AcqCtlExportFrames(c.header, 100.0f, c.firstUs, c.lastUs, c.fps, c.constantRate), c.frames);
        // Without the format's rate the recorded frames' spacing gives it (a recording without gaps).
        if (c.header.Frames == 100) {
            EXPECT_EQ(AcqCtlExportFrames(c.header, 0.0f, c.firstUs, c.lastUs, c.fps, c.constantRate), c.frames);
        }
    }
}

CtrlMediaInfoEntry Entry(int32_t type, int32_t number, uint64_t frames)
{
    CtrlMediaInfoEntry entry;
    entry.deviceType = type;
    entry.deviceNumber = number;
    entry.header = Header(frames);
    if (type == 0) {
        IMAGE_FORMAT format{};
        format.FrameRate = 100.0f;
        entry.tail.resize(sizeof(format));
        std::memcpy(entry.tail.data(), &format, sizeof(format));
        entry.header.TailLength = uint32_t(sizeof(format));
    }
    return entry;
}

std::vector<uint8_t> ExportBody(uint32_t container, const std::vector<uint32_t>& cameras, int32_t type = 0)
{
    CTRL_PACKET__EXPORT_START packet{};
    packet.first = 0;
    packet.last = 990001;
    packet.devices[0].deviceType = type;
    for (const uint32_t g : cameras) packet.devices[0].deviceMask[(g - 1) / 64] |= uint64_t(1) << ((g - 1) % 64);
    EXPORT_PARAMETERS parameters{};
    parameters.Container = container;
    parameters.Scale = 1.0f;
    std::memcpy(packet.devices[0].exportParameters, &parameters, sizeof(parameters));
    std::vector<uint8_t> body(sizeof(packet));
    std::memcpy(body.data(), &packet, sizeof(packet));
    return body;
}

TEST(AcqCtlExportCount, FilesFollowTheContainerAndOnlySelectedDevicesCount)
{
    CtrlMediaInfo info;
    info.entries = {Entry(0, 1, 100), Entry(0, 2, 50), Entry(0, 65, 20), Entry(1, 3, 60)};
    struct Case
    {
        const char* name;
        uint32_t container;
        std::vector<uint32_t> cameras;
        int32_t type;
        uint64_t frames, files;
    };
    const Case cases[] = {
        {"png of all cameras", 1, {1, 2, 65}, 0, 170, 170},
        {"raw is a sequence too", 0, {1}, 0, 100, 100},
        {"tif of camera 65 (second mask word)", 3, {65}, 0, 20, 20},
        {"y4m: one file per camera", 4, {1, 2}, 0, 150, 2},
        {"mp4: one file per camera", 5, {1, 2, 65}, 0, 170, 3},
        {"mkv", 6, {2}, 0, 50, 1},
        {"a camera the scene lacks counts nothing", 1, {1, 7}, 0, 100, 100},
        {"sensors are counted as sensors", 1, {3}, 1, 60, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcqCtlExportCount count;
        ASSERT_TRUE(AcqCtlCountExport(info, ExportBody(c.container, c.cameras, c.type), &count));
        EXPECT_EQ(count.frames, c.frames);
        EXPECT_EQ(count.files, c.files);
    }
    // Nothing to count: no selected device in the information, or a body that is no export request.
    AcqCtlExportCount count{7, 7};
    EXPECT_FALSE(AcqCtlCountExport(info, ExportBody(1, {3}), &count));
    EXPECT_FALSE(AcqCtlCountExport(CtrlMediaInfo{}, ExportBody(1, {1}), &count));
    std::vector<uint8_t> shortBody = ExportBody(1, {1});
    shortBody.pop_back();
    EXPECT_FALSE(AcqCtlCountExport(info, shortBody, &count));
    EXPECT_EQ(count.frames, 7u);
    EXPECT_EQ(count.files, 7u);
}

}  // namespace
