// Recordings made by AcqNode itself (emulated cameras, recording-start and recording-stop through
// acqctl) under the media commands, and a node killed while it records: restarted, it comes up IDLE
// with its earlier recordings, lists the killed one as damaged and records again, and the node's
// reader delivers every frame whose timestamp batch reached the disk.
#include <gtest/gtest.h>

#include <csignal>

#include "MediaCommandsEndToEnd.h"
#include "Node/Storage/Read/StorageRead.h"

namespace {

using namespace e2e;
using storagetest::FrameBuffer;
using storagetest::ReadBytes;
using storagetest::ReadDeviceHeader;
using storagetest::WrittenRecords;

// The node's recordings as the media commands see them.
class NodeRecording : public storagetest::MediaCommandsEndToEnd
{
protected:
    // What media-info shows of each camera, from the files the node wrote; every camera recorded
    // frames and its header counts the frames of its timestamp file.
    std::vector<std::string> RecordedDeviceLines(uint32_t cameras) const
    {
        std::vector<std::string> lines;
        for (uint32_t camera = 1; camera <= cameras; ++camera)
        {
            const std::string number = std::to_string(camera);
            const std::vector<uint8_t> meta = ReadBytes(Scene(m_Disk) / ("camera.meta." + number));
            EXPECT_GE(meta.size(), sizeof(storagetest::CameraMetadata)) << camera;
            if (meta.size() < sizeof(storagetest::CameraMetadata))
                continue;
            storagetest::CameraMetadata written;
            std::memcpy(&written, meta.data(), sizeof(written));
            const DEVICE_METADATA_HEADER& header = written.header;
            uint64_t frames = 0;
            for (const DATA_TS& record : WrittenRecords(Scene(m_Disk) / ("camera.ts." + number)))
                frames += record.GetFrames();
            EXPECT_GT(frames, 0u) << camera;
            EXPECT_EQ(uint64_t{header.Frames}, frames) << camera;
            const std::string name(header.DeviceInfo.Name, strnlen(header.DeviceInfo.Name, sizeof(header.DeviceInfo.Name)));
            lines.push_back("device type 0, device " + number + ": \"" + name + "\", " + std::to_string(header.Frames) +
                            " frames of " + std::to_string(header.FrameSize) + " bytes, timestamps " +
                            std::to_string(header.FirstTimestamp) + " .. " + std::to_string(header.LastTimestamp) +
                            " at " + std::to_string(header.TicksPerSecond) + "/s");
            lines.push_back("(" + std::to_string(written.tail.Width) + " x " + std::to_string(written.tail.Height) +
                            ", pixel format " + std::to_string(written.tail.PixelFormat) + ")");
        }
        const fs::path map = Scene(m_Disk) / "DeviceMapInfo.cfgbin";
        lines.push_back(fs::exists(map) ? "device map: " + std::to_string(fs::file_size(map)) + " bytes"
                                        : "device map: none");
        return lines;
    }
};

// The node starts its cameras one after the other, each filling its 256 capture buffers, within the
// manager's 10 s for a recording start: small frames keep two cameras well inside it on a loaded
// machine or a sanitizer build.
class NodeMadeRecording : public NodeRecording
{
protected:
    static constexpr uint32_t kCameras = 2;
    void SetUp() override { SetUpMediaCluster(kCameras, "", "256, 256, 8, Mono"); }
};

TEST_F(NodeMadeRecording, AcqctlListsDescribesRenamesAnnotatesUploadsAndDeletes)
{
    RecordWithNode(kCameras, "10.0", 2s);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> infoLines = RecordedDeviceLines(kCameras);
    EXPECT_TRUE(Has(infoLines[1], "(256 x 256, ")) << infoLines[1];
    ListDescribeRenameAnnotateUploadAndDelete(ListedDuration(), infoLines, kCameras);
}

// One camera of 640 x 480 recording some 100 MB: its upload lasts long enough to be stopped in the
// middle of the data file.
class NodeMadeLargeRecording : public NodeRecording
{
protected:
    void SetUp() override { SetUpMediaCluster(1); }
};

TEST_F(NodeMadeLargeRecording, UploadStopEndsIdleWithAStatusAndNoPartialFile)
{
    RecordWithNode(1, "40.0", 8s);
    ASSERT_FALSE(HasFatalFailure());
    std::string error;
    ASSERT_TRUE(m_Client.Connect(*m_Namespace, "127.0.0.1", 10s, &error)) << error;
    UploadStoppedAtTheFirstProgress();
}

// One camera of 256 x 256 (frames of whole sectors) whose timestamp records go to disk in batches of 16.
class KilledNode : public NodeRecording
{
protected:
    static constexpr size_t kBatch = 16;
    void SetUp() override
    {
        SetUpMediaCluster(1, "", "256, 256, 8, Mono");
        m_BatchSetting = std::make_unique<acqtest::ScopedEnv>("ACQ_TS_BATCH_RECORDS", std::to_string(kBatch));
    }
    void TearDown() override
    {
        NodeRecording::TearDown();
        m_BatchSetting.reset();
    }

    std::unique_ptr<acqtest::ScopedEnv> m_BatchSetting;
};

struct ExpectedFrame
{
    uint64_t number;
    uint64_t timestamp;
};

// The frames the records hold, in record order.
std::vector<ExpectedFrame> FramesOf(const std::vector<DATA_TS>& records)
{
    std::vector<ExpectedFrame> frames;
    for (const DATA_TS& record : records)
    {
        const uint32_t count = record.GetFrames();
        const uint64_t interval = count > 1 ? record.GetSpan() / (count - 1) : 0;
        for (uint32_t k = 0; k < count; ++k)
            frames.push_back({record.GetFrameIndex() + k, record.Timestamp + interval * k});
    }
    return frames;
}

TEST_F(KilledNode, RestartsIdleAndItsRecordingReadsToTheLastWrittenBatch)
{
    RecordWithNode(1, "50.0", 1s);
    ASSERT_FALSE(HasFatalFailure());
    const std::string earlier = Id();

    int code = 0;
    std::string out;
    const std::string killed = StartRecordingWithAcqctl({}, &code, &out);
    ASSERT_EQ(code, 0) << out;
    ASSERT_FALSE(killed.empty()) << out;
    SetScene(killed);
    const fs::path timestamps = Scene(m_Disk) / "camera.ts.1";
    ASSERT_TRUE(WaitUntil([&] { return WrittenRecords(timestamps).size() >= 4 * kBatch; }, 60s))
        << WrittenRecords(timestamps).size() << " records written";
    m_Node->Signal(SIGKILL);
    ASSERT_EQ(m_Node->WaitForExit(kExitWait), -2 - SIGKILL);

    // Restarted over the killed recording: IDLE, both recordings listed, the killed one as damaged.
    StartNode(1);
    ASSERT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 1)) << "the restarted node did not report IDLE";
    out = Acqctl({"media-list", "recording"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "flags 0x00000000  id " + earlier)) << out;
    EXPECT_TRUE(Has(out, "flags 0x80000000 (incomplete or damaged)  id " + killed)) << out;
    out = Acqctl({"rec-info", (m_Disk / earlier).string()}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "1 device(s), all checks passed")) << out;
    // And it records again.
    ASSERT_TRUE(PowerOnWithAcqctl({1}));
    std::string failure;
    const std::string next = RecordWithAcqctl(1s, {}, 1, &failure);
    ASSERT_FALSE(next.empty()) << failure;
    out = Acqctl({"rec-info", (m_Disk / next).string()}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "1 device(s), all checks passed")) << out;

    // On disk: whole batches only, and the metadata of a recording that was never finished.
    const std::vector<DATA_TS> records = WrittenRecords(timestamps);
    ASSERT_GE(records.size(), 4 * kBatch);
    EXPECT_EQ(records.size() % kBatch, 0u) << records.size();
    const std::vector<ExpectedFrame> expected = FramesOf(records);
    const DEVICE_METADATA_HEADER onDisk = ReadDeviceHeader(Scene(m_Disk) / "camera.meta.1");
    EXPECT_EQ(uint64_t{onDisk.Frames}, 0u);
    const std::vector<uint8_t> data = ReadBytes(Scene(m_Disk) / "camera.data.1");

    // The node's reader in this process, on the node's files.
    storagetest::OwnNodeGlobals globals;
    ASSERT_TRUE(globals.Ready()) << storagetest::LastErrorText();
    StorageRead reader;
    Buffer meta;
    const MEDIA_ID id = SceneId();
    ASSERT_TRUE(reader.OpenMedia(&id, g_Config.GetClusterTopology(), CAPTURE_DEVICE_TYPE__CAMERA, 1, &meta, false))
        << storagetest::LastErrorText();
    ASSERT_TRUE(reader.OpenDataAndTSFiles(false)) << storagetest::LastErrorText();
    EXPECT_TRUE(reader.IsUnfinished());
    EXPECT_EQ(reader.GetFrameCount(), expected.size());
    const uint32_t frameSize = reader.GetHeader().FrameSize;
    const uint64_t dataStart = reader.GetHeader().DataStart;
    ASSERT_EQ(frameSize, 256u * 256u);
    EXPECT_GE(data.size(), dataStart + expected.size() * frameSize);

    ASSERT_EQ(reader.RequestRange(0, ~0ull, 0, false, false, false), 1);
    FrameBuffer buffer(frameSize);
    size_t delivered = 0;
    int result = 1;
    while (delivered <= expected.size())
    {
        FRAME_DESC frame;
        frame.data = buffer.data();
        frame.framesInBuffer = 1;
        frame.paddedFrameSize = frameSize;
        result = reader.ReadNextFrame(&frame, 0, nullptr, nullptr, nullptr);
        if (result != 1)
            break;
        ASSERT_TRUE(reader.WaitTillFrameReady(0)) << storagetest::LastErrorText();
        ASSERT_LT(delivered, expected.size()) << "frame " << frame.frameNumber << " lies after the last batch";
        SCOPED_TRACE("frame " + std::to_string(delivered));
        EXPECT_EQ(frame.frameNumber, expected[delivered].number);
        EXPECT_EQ(frame.timestamp, expected[delivered].timestamp);
        ASSERT_EQ(frame.frameSize, frameSize);
        const uint64_t at = dataStart + frame.frameNumber * frameSize;
        ASSERT_LE(at + frameSize, data.size());
        EXPECT_TRUE(std::equal(buffer.data(), buffer.data() + frameSize, data.begin() + static_cast<ptrdiff_t>(at)));
        ++delivered;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(delivered, expected.size());
    EXPECT_EQ(reader.GetNextFrameNumber(), StorageRead::NoFrame);
    // Nothing after the last record's timestamp.
    EXPECT_EQ(reader.RequestRange(records.back().Timestamp + 1, ~0ull, 0, false, false, false), 0);
}

}  // namespace
