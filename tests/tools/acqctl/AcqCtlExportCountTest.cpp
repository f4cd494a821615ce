// What acqctl expects an export to write, counted from a scene's media information by the node's own
// frame selection (tested on its own in CommonTests): the devices selected, image sequences and videos,
// fixed rates that do not divide the recorded one, and "end" on cameras of different lengths.
#include <gtest/gtest.h>

#include <cstring>

#include "Common/ExportFrameSelection.h"
#include "CtrlProtocol.h"
#include "ImageFormat.h"
#include "tools/acqctl/AcqCtlExportCount.h"

namespace {

constexpr uint64_t kTicks = 1000000;  // per second
constexpr uint64_t kStart = 5000;     // the first frame's timestamp

// `frames` recorded at `rate` per second.
DEVICE_METADATA_HEADER Header(uint64_t frames, float rate)
{
    DEVICE_METADATA_HEADER header{};
    header.Frames = frames;
    header.FirstTimestamp = kStart;
    header.LastTimestamp = kStart + (frames - 1) * uint64_t(double(kTicks) / double(rate));
    header.TicksPerSecond = kTicks;
    return header;
}

CtrlMediaInfoEntry Entry(int32_t type, int32_t number, uint64_t frames, float rate = 100.0f)
{
    CtrlMediaInfoEntry entry;
    entry.deviceType = type;
    entry.deviceNumber = number;
    entry.header = Header(frames, rate);
    if (type == 0) {
        IMAGE_FORMAT format{};
        format.FrameRate = rate;
        entry.tail.resize(sizeof(format));
        std::memcpy(entry.tail.data(), &format, sizeof(format));
        entry.header.TailLength = uint32_t(sizeof(format));
    }
    return entry;
}

std::vector<uint8_t> ExportBody(uint32_t container, const std::vector<uint32_t>& cameras, int32_t type = 0,
                                float fps = 0.0f, uint64_t last = 990001)
{
    CTRL_PACKET__EXPORT_START packet{};
    packet.first = 0;
    packet.last = last;
    packet.devices[0].deviceType = type;
    // Built aligned and copied in: the record is packed.
    uint64_t mask[64] = {};
    for (const uint32_t g : cameras) mask[(g - 1) / 64] |= uint64_t(1) << ((g - 1) % 64);
    std::memcpy(packet.devices[0].deviceMask, mask, sizeof(mask));
    EXPORT_PARAMETERS parameters{};
    parameters.Container = container;
    parameters.Scale = 1.0f;
    parameters.FrameRate = fps;
    std::memcpy(packet.devices[0].exportParameters, &parameters, sizeof(parameters));
    std::vector<uint8_t> body(sizeof(packet));
    std::memcpy(body.data(), &packet, sizeof(packet));
    return body;
}

TEST(AcqCtlExportCount, FilesFollowTheContainerAndOnlySelectedCamerasCount)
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
        {"the node exports no sensor", 1, {3}, 1, 0, 0},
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

TEST(AcqCtlExportCount, FixedRatesAndEndCountWhatTheNodesWrite)
{
    // Four cameras of 10 s at 10 per second, exported at 3 per second: 30 pictures each (0 to 9.67 s).
    CtrlMediaInfo tenPerSecond;
    for (int32_t camera = 1; camera <= 4; ++camera) tenPerSecond.entries.push_back(Entry(0, camera, 100, 10.0f));
    AcqCtlExportCount count;
    ASSERT_TRUE(AcqCtlCountExport(tenPerSecond, ExportBody(1, {1, 2, 3, 4}, 0, 3.0f, EXPORT_RANGE_TO_END), &count));
    EXPECT_EQ(count.frames, 120u);
    EXPECT_EQ(count.files, 120u);
    // The node's own MP4 files hold the same frames, once each.
    ASSERT_TRUE(AcqCtlCountExport(tenPerSecond, ExportBody(5, {1, 2, 3, 4}, 0, 3.0f, EXPORT_RANGE_TO_END), &count));
    EXPECT_EQ(count.frames, 120u);
    EXPECT_EQ(count.files, 4u);

    // "end" on two cameras of different lengths (2.0 s and 2.6 s at 10 per second): each to its own
    // last frame, whichever node's scene the media list shows.
    CtrlMediaInfo lengths;
    lengths.entries = {Entry(0, 1, 20, 10.0f), Entry(0, 2, 26, 10.0f)};
    ASSERT_TRUE(AcqCtlCountExport(lengths, ExportBody(1, {1, 2}, 0, 0.0f, EXPORT_RANGE_TO_END), &count));
    EXPECT_EQ(count.files, 46u);
    ASSERT_TRUE(AcqCtlCountExport(lengths, ExportBody(1, {1, 2}, 0, 7.0f, EXPORT_RANGE_TO_END), &count));
    EXPECT_EQ(count.files, 14u + 18u);  // 1.9 s and 2.5 s at 7 per second
}

}  // namespace
