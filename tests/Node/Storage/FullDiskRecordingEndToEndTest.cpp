// A recording disk that fills while an emulated camera records H.264 into an MP4 file (a small tmpfs
// in this test's mount namespace, which the programs it starts share): the node ends the recording
// itself, and the MP4 file still decodes silently, ends with its index, and holds exactly the frames
// that its metadata and timestamp records count; the other files stay readable.
#include <gtest/gtest.h>

#include "CompressedMediaEndToEnd.h"
#include "Copied.h"
#include "Mp4TestSupport.h"

namespace
{

using namespace e2e;
using storagetest::ReadDeviceHeader;
using storagetest::WrittenRecords;

class FullDiskRecording : public storagetest::CompressedMediaEndToEnd
{
protected:
    void SetUp() override
    {
        // Small record batches: the disk is the frames'.
        m_Batch = std::make_unique<acqtest::ScopedEnv>("ACQ_TS_BATCH_RECORDS", "256");
        if (!SetUpCompressedCluster(true, "640, 480, 8, Mono"))
            return;
        m_Tmpfs = std::make_unique<storagetest::PrivateTmpfs>(m_Disk, "size=56k");
        if (!m_Tmpfs->Mounted())
            GTEST_SKIP() << "a small recording disk " << m_Tmpfs->Reason();
    }
    void TearDown() override
    {
        // The disk goes (a lazy unmount: the programs may still hold it) before the program data that
        // holds its mount point, or that directory could not be removed.
        m_Tmpfs.reset();
        storagetest::CompressedMediaEndToEnd::TearDown();
        m_Batch.reset();
    }

    std::unique_ptr<acqtest::ScopedEnv> m_Batch;
    std::unique_ptr<storagetest::PrivateTmpfs> m_Tmpfs;
};

TEST_F(FullDiskRecording, Mp4EndsWithItsIndexAndCountsOnlyTheStoredFrames)
{
    StartOneNodeCluster();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(PowerOnWithAcqctl({1}));
    // Pictures that differ frame by frame fill the disk within seconds.
    ASSERT_TRUE(EmulatorOverlaysOnWithAcqctl());
    SetFrameRate("30.0");
    ASSERT_FALSE(HasFatalFailure());
    int code = 0;
    std::string out;
    const std::string ids =
        StartRecordingWithAcqctl({"--compression", "h264", "--level", "high", "--container", "mp4"}, &code, &out);
    ASSERT_EQ(code, 0) << out;
    ASSERT_FALSE(ids.empty()) << out;
    SetScene(ids);
    // The full disk ends the recording: the node is IDLE again by itself.
    ASSERT_TRUE(NodeLogShows(1, "Camera 1: Cannot write data file - storage is full", 60s)) << NodeLog(1);
    ASSERT_TRUE(NodesReportWithAcqctl("IDLE", 30s, 1)) << NodeLog(1);

    const fs::path file = Scene(m_Disk) / "camera.data.1.mp4";
    const DEVICE_METADATA_HEADER header = ReadDeviceHeader(Scene(m_Disk) / "camera.meta.1");
    const std::vector<DATA_TS> records = WrittenRecords(Scene(m_Disk) / "camera.ts.1");
    const uint64_t frames = header.Frames;
    ASSERT_GT(frames, 10u) << "the disk was full before the recording started";
    EXPECT_EQ(records.size(), frames);
    EXPECT_EQ(fs::file_size(Scene(m_Disk) / "camera.meta.1"), 332u + 68u);
    uint32_t largest = 0;
    for (const DATA_TS& record : records)
        largest = std::max<uint32_t>(largest, Copied(record.FrameBytes));
    EXPECT_EQ(Copied(header.FrameSize), largest) << "the largest frame stored";

    // Nothing after the index; the index is the frames'.
    ExpectWholeMp4(file, "h264", frames);
    const mp4test::ToolRun decode = mp4test::RunTool({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"});
    EXPECT_EQ(decode.exitCode, 0);
    EXPECT_EQ(decode.out + decode.err, "");

    // The rest of the recording is readable, and listed whole.
    out = Acqctl({"rec-info", Scene(m_Disk).string()}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "1 device(s), all checks passed")) << out;
    out = Acqctl({"media-info", "recording", Id()}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, std::to_string(frames) + " frames of " + std::to_string(largest) + " bytes")) << out;
    out = Acqctl({"media-list", "recording"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "flags 0x00000000  id " + Id())) << out;
}

}  // namespace
