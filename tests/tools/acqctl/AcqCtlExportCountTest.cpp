// What acqctl expects an export to write, counted from a scene's media information by the node's own
// rules (tested on their own in CommonTests and NodeExportTests): the devices selected, image sequences
// and videos, fixed rates that do not divide the recorded one, "end" on cameras of different lengths, the
// writer of each output, and recordings whose cameras dropped frames.
#include <gtest/gtest.h>

#include <cstring>

#include "Common/ExportFrameSelection.h"
#include "CtrlProtocol.h"
#include "ImageFormat.h"
#include "Common/ExportedCount.h"
#include "tools/acqctl/AcqCtlExportCount.h"
#include "tools/acqctl/AcqCtlLoggedCount.h"

namespace
{

constexpr uint64_t kTicks = 1000000;  // per second
constexpr uint64_t kStart = 5000;     // the first frame's timestamp

// `frames` recorded at `rate` per second over `intervals` intervals (more than frames - 1: the camera
// dropped frames).
DEVICE_METADATA_HEADER Header(uint64_t frames, float rate, uint64_t intervals)
{
    DEVICE_METADATA_HEADER header{};
    header.Frames = frames;
    header.FirstTimestamp = kStart;
    header.LastTimestamp = kStart + intervals * uint64_t(double(kTicks) / double(rate));
    header.TicksPerSecond = kTicks;
    return header;
}

CtrlMediaInfoEntry Entry(int32_t type, int32_t number, uint64_t frames, float rate = 100.0f, uint64_t intervals = 0)
{
    CtrlMediaInfoEntry entry;
    entry.deviceType = type;
    entry.deviceNumber = number;
    entry.header = Header(frames, rate, intervals ? intervals : frames - 1);
    if (type == 0)
    {
        IMAGE_FORMAT format{};
        format.Compression = 1;  // raw frames
        format.FrameRate = rate;
        entry.tail.resize(sizeof(format));
        std::memcpy(entry.tail.data(), &format, sizeof(format));
        entry.header.TailLength = uint32_t(sizeof(format));
    }
    return entry;
}

std::vector<uint8_t> ExportBody(uint32_t container, const std::vector<uint32_t>& cameras, int32_t type = 0,
                                float fps = 0.0f, uint64_t last = 990001, uint8_t compression = 0, float scale = 1.0f)
{
    CTRL_PACKET__EXPORT_START packet{};
    packet.first = 0;
    packet.last = last;
    packet.devices[0].deviceType = type;
    // Built aligned and copied in: the record is packed.
    uint64_t mask[64] = {};
    for (const uint32_t g : cameras)
        mask[(g - 1) / 64] |= uint64_t(1) << ((g - 1) % 64);
    std::memcpy(packet.devices[0].deviceMask, mask, sizeof(mask));
    EXPORT_PARAMETERS parameters{};
    parameters.Container = container;
    parameters.Scale = scale;
    parameters.FrameRate = fps;
    parameters.Compression.type = compression;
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
        {"jpg files", 2, {1}, 0, 100, 100},
        {"tif of camera 65 (second mask word)", 3, {65}, 0, 20, 20},
        {"y4m: one file per camera", 4, {1, 2}, 0, 150, 2},
        {"mp4: one file per camera", 5, {1, 2, 65}, 0, 170, 3},
        {"a camera the scene lacks counts nothing", 1, {1, 7}, 0, 100, 100},
        {"the node exports no sensor", 1, {3}, 1, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        AcqCtlExportCount count;
        ASSERT_TRUE(AcqCtlCountExport(info, ExportBody(c.container, c.cameras, c.type), &count));
        EXPECT_EQ(count.frames, c.frames);
        EXPECT_EQ(count.files, c.files);
        EXPECT_TRUE(count.framesExact && count.filesExact);
    }
    // Nothing to count: no selected device in the information, or a body that is no export request.
    AcqCtlExportCount count;
    count.frames = count.files = 7;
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
    for (int32_t camera = 1; camera <= 4; ++camera)
        tenPerSecond.entries.push_back(Entry(0, camera, 100, 10.0f));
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

namespace
{

// A camera of 10 frames per second that dropped 30 of 100 frames (70 held over 99 intervals), beside
// one that dropped none.
TEST(AcqCtlExportCount, DroppedFramesAreCountedWhereTheNodesRulesKnowThemAndSaidUnknownElsewhere)
{
    CtrlMediaInfo info;
    info.entries = {Entry(0, 1, 70, 10.0f, 99), Entry(0, 2, 100, 10.0f)};
    constexpr uint8_t kJpeg = 3, kH264 = 4;
    struct Case
    {
        const char* name;
        uint32_t container;
        uint8_t compression;
        float fps, scale;
        uint64_t last;
        uint64_t frames, files;  // of camera 1
        bool framesExact, filesExact;
        const char* text;  // the closing text of camera 1
    };
    const Case cases[] = {
        {"png: the frame before a gap fills it", 1, 0, 0.0f, 1.0f, EXPORT_RANGE_TO_END, 100, 100, true, true,
         "100 files, 100 frames"},
        {"y4m: the same in one file", 4, 0, 0.0f, 1.0f, EXPORT_RANGE_TO_END, 100, 1, true, true, "1 files, 100 frames"},
        {"the node's own MP4: each recorded frame once", 5, kJpeg, 0.0f, 1.0f, EXPORT_RANGE_TO_END, 70, 1, true, true,
         "1 files, 70 frames"},
        {"the outside encoder's MP4 (scale 0.3): repeats on the grid", 5, kJpeg, 0.0f, 0.3f, EXPORT_RANGE_TO_END, 100,
         1, true, true, "1 files, 100 frames"},
        {"the outside encoder at 3 per second", 5, kJpeg, 3.0f, 0.3f, EXPORT_RANGE_TO_END, 30, 1, true, true,
         "1 files, 30 frames"},
        {"the node's own MP4 at 3 per second: the gaps decide", 5, kJpeg, 3.0f, 1.0f, EXPORT_RANGE_TO_END, 30, 1, false,
         true, "1 files; frames not counted (camera 1 dropped frames)"},
        {"H.264: the node's plugin decides the writer, and the writers differ", 5, kH264, 0.0f, 1.0f,
         EXPORT_RANGE_TO_END, 70, 1, false, true, "1 files; frames not counted (camera 1 dropped frames)"},
        {"png of part of the scene: the gaps decide", 1, 0, 0.0f, 1.0f, 5000000, 50, 50, false, false,
         "files and frames not counted (camera 1 dropped frames)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        AcqCtlExportCount count;
        ASSERT_TRUE(
            AcqCtlCountExport(info, ExportBody(c.container, {1, 2}, 0, c.fps, c.last, c.compression, c.scale), &count));
        ASSERT_EQ(count.cameras.size(), 2u);
        EXPECT_EQ(count.cameras[0].frames, c.frames);
        EXPECT_EQ(count.cameras[0].files, c.files);
        EXPECT_EQ(count.cameras[0].exact, c.framesExact);
        EXPECT_TRUE(count.cameras[1].exact) << "camera 2 dropped no frame";
        const AcqCtlExportCount first = AcqCtlExportCountOf(count.cameras, [](uint32_t camera) { return camera == 1; });
        EXPECT_EQ(first.framesExact, c.framesExact);
        EXPECT_EQ(first.filesExact, c.filesExact);
        EXPECT_EQ(AcqCtlExportCountText(first, 0.0), c.text);
        // The totals of both cameras are known only where camera 1's are.
        EXPECT_EQ(count.framesExact, c.framesExact);
        EXPECT_EQ(count.inexact, c.framesExact ? std::vector<uint32_t>{} : std::vector<uint32_t>{1});
    }
    // Camera 2 alone, by any writer: exact, and with the rate when the time is given.
    AcqCtlExportCount count;
    ASSERT_TRUE(AcqCtlCountExport(info, ExportBody(5, {2}, 0, 0.0f, EXPORT_RANGE_TO_END, kH264), &count));
    EXPECT_EQ(AcqCtlExportCountText(count, 2.0), "1 files, 100 frames, 50.0 frames/s");
}

// The line an export job logs at its end is read back as the node wrote it; other lines are not.
TEST(AcqCtlExportCount, TheNodesCountLineReadsBackAsWritten)
{
    EXPORTED_COUNT written;
    written.device = 12;
    written.frames = 612;
    written.result = -1;
    written.repeated = 3;
    for (const uint64_t removed : {uint64_t(0), uint64_t(32)})
    {
        written.removed = removed;
        const std::string line = ExportedCountLine(written);
        EXPORTED_COUNT read;
        ASSERT_TRUE(ParseExportedCountLine(line + " and after it", &read)) << line;
        EXPECT_EQ(read.typeWord, "Camera");
        EXPECT_EQ(read.device, 12u);
        EXPECT_EQ(read.frames, 612u);
        EXPECT_EQ(read.result, -1);
        EXPECT_EQ(read.repeated, 3u);
        EXPECT_EQ(read.removed, removed);
    }
    EXPECT_EQ(
        ExportedCountLine(written),
        "Exported Camera 12: 612 frames (-1), 3 repeated to keep the recorded times; 32 written were removed with "
        "the output that could not be finished");
    EXPORTED_COUNT read;
    for (const char* other :
         {"Exporting cameras 1 [0 - 1000] -> mp4 (jpg)", "Exported Camera x: 1 frames (0), 0 repeated",
          "Exported Camera 1: 5 frames", "ERROR: Exported Camera 1: 5 frames (0), 0 repeated", ""})
        EXPECT_FALSE(ParseExportedCountLine(other, &read)) << other;
}

// Camera 1 dropped frames and its MP4 file at 3 per second is not counted beforehand: its figure is the
// line node 1 logged after the mark. Lines before the mark (an earlier export) never count; a log moved
// aside since the mark is all newer; a camera without a line, or with one in two logs, stays not counted;
// the logs' end says whether a line may still come.
TEST(AcqCtlExportCount, FiguresNotKnownBeforehandAreTheLinesTheNodesLoggedSinceTheMark)
{
    CtrlMediaInfo info;
    info.entries = {Entry(0, 1, 70, 10.0f, 99), Entry(0, 2, 100, 10.0f)};
    AcqCtlExportCount counted;
    ASSERT_TRUE(AcqCtlCountExport(info, ExportBody(5, {1, 2}, 0, 3.0f, EXPORT_RANGE_TO_END, 3), &counted));
    ASSERT_FALSE(counted.framesExact);
    const std::string earlier =
        "Exporting cameras 1 [0 - 1000] -> mp4 (jpg)\n"
        "Exported Camera 1: 11 frames (0), 0 repeated to keep the recorded times\nExport finished\n";
    const std::string camera1 = "Exported Camera 1: 27 frames (0), 0 repeated to keep the recorded times\n";
    const std::string camera2 = "Exported Camera 2: 30 frames (0), 0 repeated to keep the recorded times\n";
    const std::vector<CtrlLogEntry> before = {{0, "manager\n"}, {1, earlier}, {2, "node 2 started\n"}};
    const std::vector<AcqCtlLogMark> marks = AcqCtlMarkLogs(before);
    ASSERT_EQ(marks.size(), 2u) << "the manager's log is not marked";
    struct Case
    {
        const char* name;
        std::vector<CtrlLogEntry> after;
        const char* text;
        bool ended;
    };
    const Case cases[] = {
        {"the line after the mark",
         {{1, earlier + camera1 + "Export finished\n"}, {2, before[2].text + camera2 + "Export finished\n"}},
         "2 files, 57 frames",
         true},
        {"not logged yet",
         {{1, earlier}, {2, before[2].text + camera2 + "Export finished\n"}},
         "2 files; frames not counted (camera 1 dropped frames)",
         false},
        {"the log moved aside since the mark",
         {{1, camera1 + "Export finished\n"}, {2, before[2].text + camera2 + "Export finished\n"}},
         "2 files, 57 frames",
         true},
        {"logged by two nodes",
         {{1, earlier + camera1 + "Export finished\n"}, {2, before[2].text + camera1 + camera2 + "Export finished\n"}},
         "2 files; frames not counted (camera 1 dropped frames)",
         true},
        {"the log level leaves the lines out",
         {{1, earlier + "Export finished\n"}, {2, before[2].text + "Export finished\n"}},
         "2 files; frames not counted (camera 1 dropped frames)",
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        bool ended = false;
        const AcqCtlExportCount logged = AcqCtlCountFromLogs(counted, AcqCtlLogsSince(marks, c.after), &ended);
        EXPECT_EQ(AcqCtlExportCountText(logged, 0.0), c.text);
        EXPECT_EQ(ended, c.ended);
    }
}

}  // namespace
