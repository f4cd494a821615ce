// StorageWrite: the files of a recorded device byte for byte, triggered rings, failures that must not
// shift later offsets, full disks, and acqctl rec-info on what the writer wrote.
#include <gtest/gtest.h>

#include <csignal>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <thread>

#include "Copied.h"
#include "StorageTestSupport.h"
#include "ToolTestSupport.h"

namespace
{

using namespace storagetest;
using storagetest::operator<<;

// Checks what a StorageWrite leaves on disk, by recording into a real scene directory and reading
// the files back. Most tests drive the writer through a DeviceDriver, which delivers numbered
// frames; others call the writer directly when they need an exact offset, size or failure. The
// direct calls keep one order: Init, CreateFiles, the writes, CloseTSFile, CloseDataFile, and only
// then the timestamp trim or CloseMetadataFiles. Configuration, node status and last error are
// globals, so the storage has to be configured and the recording created before a writer starts.
class StorageWriter : public StorageFixture
{
protected:
    // One disk, two cameras, a new recording.
    void SetUpRecording(uint32_t disks = 1, uint32_t cameras = 2)
    {
        Configure(Disks(disks, cameras));
        // The flag is tested before the recording is created, so that an unusable disk is reported
        // as such and not as a failed recording.
        ASSERT_FALSE(g_pStatus->GetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE)) << LastErrorText();
        ASSERT_TRUE(CreateRecording(1000)) << LastErrorText();
    }
    fs::path Scene(uint32_t disk = 0) const { return ScenePath(disk, m_Media, m_Recording, m_Scene); }

    tooltest::ProgramRun RecInfo(const fs::path& scene)
    {
        return tooltest::RunProgram("acqctl", {"rec-info", scene.string()});
    }
};

// Pins the stored layout with raw byte positions as well as through the structures, because a
// change made to both the writer and the structures would otherwise go unnoticed.
TEST_F(StorageWriter, TenSingleFrameBuffers)
{
    SetUpRecording();
    DeviceDriver device({});
    ASSERT_TRUE(device.Prepare(m_Media, m_Recording, m_Scene)) << LastErrorText();
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(device.Store()) << LastErrorText();
    ASSERT_TRUE(device.Finish()) << LastErrorText();
    EXPECT_EQ(LastErrorText(), "");

    const std::vector<uint8_t> data = ReadBytes(Scene() / "camera.data.1");
    // Ten frames of 4,096 bytes follow each other without gaps, so frame 9 starts at 36,864, the
    // offset its record has to carry.
    ASSERT_EQ(data.size(), 40960u);
    for (uint64_t frame = 0; frame < 10; ++frame)
        EXPECT_EQ(FrameAt(data, frame * 4096), frame);

    const std::vector<uint8_t> ts = ReadBytes(Scene() / "camera.ts.1");
    // One 32-byte record per buffer: 10 x 32 = 320.
    ASSERT_EQ(ts.size(), 320u);
    const std::vector<DATA_TS> records = ReadRecords(Scene() / "camera.ts.1");
    EXPECT_EQ(records[9].GetFrameIndex(), 9u);
    EXPECT_EQ(records[9].GetDataOffset(), 36864u);
    EXPECT_EQ(records[9].GetFrames(), 1u);
    EXPECT_EQ(records[9].ReorderDistance, 1);
    EXPECT_EQ(Copied(records[9].FrameBytes), 4096u);
    // 36,864 = 0x9000: bytes 13..15 and 21..23 as stored.
    EXPECT_EQ(ts[9 * 32 + 13], 0x00);
    EXPECT_EQ(ts[9 * 32 + 14], 0x90);
    EXPECT_EQ(ts[9 * 32 + 15], 0x00);
    // The frame index starts at byte 16 with its lowest byte first, between the two parts of the
    // data offset.
    EXPECT_EQ(ts[9 * 32 + 16], 9);

    const std::vector<uint8_t> meta = ReadBytes(Scene() / "camera.meta.1");
    // The header takes 332 bytes and the camera's own part, the tail, takes 68. The tail therefore
    // starts at byte 332, and the width below is read at byte 16 of it.
    ASSERT_EQ(meta.size(), 332u + 68u);
    DEVICE_METADATA_HEADER header;
    std::memcpy(&header, meta.data(), sizeof(header));
    EXPECT_EQ(Copied(header.Frames), 10u);
    EXPECT_EQ(Copied(header.FrameSize), 4096u);
    EXPECT_EQ(Copied(header.TailLength), 68u);
    EXPECT_STREQ(header.DataFileSuffix, "");
    EXPECT_EQ(meta[332 + 16], 64);  // image width

    const tooltest::ProgramRun run = RecInfo(Scene());
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Camera 1: name \"Cam\""), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("camera.data.1: 40960 bytes = 10 frames x 4096: ok"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("camera.ts.1: 10 records (320 bytes), 10 frames: ok"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("64 x 64"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("1 device(s), all checks passed"), std::string::npos) << run.output;
}

// The tool has to compare file sizes with the metadata, not derive the frame count from the files.
// Both files are cut only after Finish, so the metadata still says four frames.
TEST_F(StorageWriter, RecInfoFindsWhatDoesNotMatch)
{
    SetUpRecording();
    DeviceDriver device({});
    ASSERT_TRUE(device.Prepare(m_Media, m_Recording, m_Scene));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(device.Store());
    ASSERT_TRUE(device.Finish());

    fs::resize_file(Scene() / "camera.data.1", 3 * 4096);
    // Three whole records and five bytes of a fourth, 101 bytes: the report counts the whole
    // records and still has to flag the remainder.
    fs::resize_file(Scene() / "camera.ts.1", 3 * 32 + 5);
    const tooltest::ProgramRun run = RecInfo(Scene());
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("camera.data.1: 12288 bytes = 4 frames x 4096: MISMATCH"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("camera.ts.1: 3 records (101 bytes), 3 frames: MISMATCH"), std::string::npos)
        << run.output;

    // A directory without any device metadata must fail too, or a mistyped path would look like a
    // recording that passed its checks.
    const tooltest::ProgramRun empty = RecInfo(Root());
    EXPECT_EQ(empty.exitCode, 1) << empty.output;
    EXPECT_NE(empty.output.find("no device metadata file"), std::string::npos) << empty.output;
}

// The record is written directly, since a real offset of 5,000,000,000 would need a data file of
// that size. The data file itself stays empty here; only the stored form of the record matters.
TEST_F(StorageWriter, DataOffsetAbove32BitsIsSplitOverItsTwoFields)
{
    SetUpRecording();
    StorageWrite writer;
    writer.Init(&m_Media, &m_Recording, &m_Scene, CAPTURE_DEVICE_TYPE__CAMERA, 0, "");
    ASSERT_TRUE(writer.CreateFiles(0, 68, false));
    DATA_TS record{};
    record.SetDataOffset(5000000000ull);
    record.SetFrameIndex(0x123456789Aull);
    ASSERT_TRUE(writer.WriteCaptureDevice_TS(&record, sizeof(record)));
    writer.CloseTSFile();
    writer.CloseDataFile(nullptr, 0, nullptr, 0);

    const std::vector<uint8_t> ts = ReadBytes(Scene() / "camera.ts.1");
    ASSERT_EQ(ts.size(), 32u);
    // 5,000,000,000 is 0x00012A05F200. The low 24 bits, 0x05F200, are stored in bytes 13 to 15 as
    // 00 F2 05, and the high 24 bits, 0x00012A, in bytes 21 to 23 as 2A 01 00. Offsets below 16
    // MiB leave the high part zero, so a mistake there shows only with a large value.
    EXPECT_EQ(std::vector<uint8_t>(ts.begin() + 13, ts.begin() + 16), (std::vector<uint8_t>{0x00, 0xF2, 0x05}));
    EXPECT_EQ(std::vector<uint8_t>(ts.begin() + 21, ts.begin() + 24), (std::vector<uint8_t>{0x2A, 0x01, 0x00}));
    // The 40-bit frame index fills the five bytes between the two offset parts, so an offset field
    // written too wide would damage it.
    EXPECT_EQ(std::vector<uint8_t>(ts.begin() + 16, ts.begin() + 21),
              (std::vector<uint8_t>{0x9A, 0x78, 0x56, 0x34, 0x12}));
}

// ---- Triggered rings ----

struct RingCase
{
    const char* title;
    uint32_t framesPerBuffer;
    uint32_t buffers;
    // Size of the data file after the final trim: the frames stored, but never more than the ring
    // holds.
    uint64_t dataBytes;
    std::vector<uint64_t> indices;  // frame index of each record, in file order
};

class StorageWriterRing : public StorageWriter, public ::testing::WithParamInterface<RingCase>
{};

// Builds an arithmetic sequence of expected slots: Run(0, 10, 4) gives 0, 4, 8 and so on up to 36,
// one value for each four-frame buffer.
std::vector<uint64_t> Run(uint64_t first, uint64_t count, uint64_t step = 1)
{
    std::vector<uint64_t> values;
    for (uint64_t i = 0; i < count; ++i)
        values.push_back(first + i * step);
    return values;
}

// The first list is taken by value because it is extended and returned; the second is only read.
std::vector<uint64_t> Join(std::vector<uint64_t> a, const std::vector<uint64_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A ring reuses its slots, so a record's frame index is the slot in the data file, not the running
// number of the frame. The timestamp file is expected in order of time, which after a wrap is not
// the order of the slots.
TEST_P(StorageWriterRing, RingOfHundredFrames)
{
    const RingCase& c = GetParam();
    SetUpRecording();
    DeviceDriver::Settings settings;
    settings.ringFrames = 100;
    settings.framesPerBuffer = c.framesPerBuffer;
    DeviceDriver device(settings);
    ASSERT_TRUE(device.Prepare(m_Media, m_Recording, m_Scene)) << LastErrorText();
    // The whole ring is reserved before the first frame arrives; a recording stopped early is cut
    // back to its frames in Finish.
    EXPECT_EQ(fs::file_size(Scene() / "camera.data.1"), 100u * 4096u);
    for (uint32_t i = 0; i < c.buffers; ++i)
        ASSERT_TRUE(device.Store()) << LastErrorText();
    ASSERT_TRUE(device.Finish()) << LastErrorText();

    const std::vector<uint8_t> data = ReadBytes(Scene() / "camera.data.1");
    ASSERT_EQ(data.size(), c.dataBytes) << c.title;
    const std::vector<DATA_TS> records = ReadRecords(Scene() / "camera.ts.1");
    // The size is compared on its own because reading whole records could hide some trailing
    // bytes. With four-frame buffers it is 10 x 32 = 320 bytes, although 40 frames were stored.
    EXPECT_EQ(fs::file_size(Scene() / "camera.ts.1"), c.indices.size() * 32) << c.title;
    ASSERT_EQ(records.size(), c.indices.size()) << c.title;
    for (size_t k = 0; k < records.size(); ++k)
    {
        EXPECT_EQ(records[k].GetFrameIndex(), c.indices[k]) << c.title << " record " << k;
        EXPECT_EQ(records[k].GetDataOffset(), c.indices[k] * 4096) << c.title << " record " << k;
        // The first record has no predecessor to compare with. For the others the time must rise
        // even where the slot falls back from 99 to 0.
        if (k)
        {
            EXPECT_GT(Copied(records[k].Timestamp), Copied(records[k - 1].Timestamp)) << c.title << " record " << k;
        }
        // The slot holds the newest frame stored there, the one the record was written for.
        const uint64_t frame = (records[k].Timestamp - 1000) / 10;
        // The driver stamps frame n with 1000 + 10 x n. After 250 frames the first record kept has
        // the timestamp 2500, hence frame 150, which lies in slot 50 at offset 204,800. Finding
        // frame 50 there would mean the record points at a slot whose newer content was lost.
        EXPECT_EQ(FrameAt(data, c.indices[k] * 4096), frame) << c.title << " record " << k;
    }
    const tooltest::ProgramRun run = RecInfo(Scene());
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

// Of 250 frames the ring keeps 150 to 249. Frames 150 to 199 lie in slots 50 to 99 and frames 200
// to 249 in slots 0 to 49, which gives the joined sequence of the second row.
INSTANTIATE_TEST_SUITE_P(
    Table, StorageWriterRing,
    ::testing::Values(RingCase{"stopped after 40 frames", 1, 40, 40 * 4096, Run(0, 40)},
                      RingCase{"stopped after 250 frames", 1, 250, 100 * 4096, Join(Run(50, 50), Run(0, 50))},
                      // Records hold four frames each: the timestamp file keeps the ten records written.
                      RingCase{"four-frame buffers stopped after 40 frames", 4, 10, 40 * 4096, Run(0, 10, 4)}),
    ByTitle());

TEST_F(StorageWriter, RingOfNoFramesIsRefused)
{
    SetUpRecording();
    StorageWrite writer;
    // Local index 1 is the second camera of the node; messages and file names count from 1, hence
    // "Camera 2" below.
    writer.Init(&m_Media, &m_Recording, &m_Scene, CAPTURE_DEVICE_TYPE__CAMERA, 1, "");
    ASSERT_TRUE(writer.CreateFiles(0, 68, false));
    EXPECT_FALSE(writer.ReserveSpace_Ring(0, 4096));
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
    EXPECT_TRUE(ErrorTextHas("Camera 2: Cannot record into a ring of 0 frames")) << LastErrorText();
    // A refused ring concerns one device, so the node must not go into its error state.
    EXPECT_FALSE(g_pStatus->GetState() == ERROR);
}

// The trim takes a size in bytes, which may exceed what was written or end inside a record. It
// must neither lengthen the file with empty records nor leave a partial one.
TEST_F(StorageWriter, TimestampTrimNeverAddsRecords)
{
    SetUpRecording();
    StorageWrite writer;
    writer.Init(&m_Media, &m_Recording, &m_Scene, CAPTURE_DEVICE_TYPE__CAMERA, 0, "");
    ASSERT_TRUE(writer.CreateFiles(0, 68, false));
    DATA_TS records[3] = {};
    ASSERT_TRUE(writer.WriteCaptureDevice_TS(records, sizeof(records)));
    writer.CloseTSFile();
    writer.CloseDataFile(nullptr, 0, nullptr, 0);
    // Asking for 12 records when the file has 3 succeeds and leaves its 96 bytes as they are.
    EXPECT_TRUE(writer.TriggeredModeTrim_TS(12 * 32));
    EXPECT_EQ(fs::file_size(Scene() / "camera.ts.1"), 96u);
    // 71 bytes are rounded down to two whole records, 64 bytes.
    EXPECT_TRUE(writer.TriggeredModeTrim_TS(2 * 32 + 7));
    EXPECT_EQ(fs::file_size(Scene() / "camera.ts.1"), 64u);
}

// ---- Creation ----

TEST_F(StorageWriter, ExistingDataFileFailsOnlyThisDevice)
{
    SetUpRecording();
    DeviceDriver other({.localIndex = 1});
    // Camera 2 is prepared first so that its open files and the shared scene.meta are already
    // there when camera 1 fails and cleans up after itself.
    ASSERT_TRUE(other.Prepare(m_Media, m_Recording, m_Scene));
    acqtest::WriteFile(Scene() / "camera.data.1", "earlier");

    StorageWrite writer;
    writer.Init(&m_Media, &m_Recording, &m_Scene, CAPTURE_DEVICE_TYPE__CAMERA, 0, "");
    EXPECT_FALSE(writer.CreateFiles(0, 68, false));
    EXPECT_TRUE(ErrorTextHas("Camera 1: Cannot create file (11)")) << LastErrorText();
    // A name already taken is not a lack of space, so the full flag, which concerns the whole
    // storage, must stay clear.
    EXPECT_FALSE(g_pStatus->GetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_FULL));
    // The file that was there stays, nothing else of camera 1 is left, camera 2 records on.
    EXPECT_EQ(acqtest::ReadFile(Scene() / "camera.data.1"), "earlier");
    EXPECT_FALSE(fs::exists(Scene() / "camera.ts.1"));
    EXPECT_FALSE(fs::exists(Scene() / "camera.meta.1"));
    EXPECT_TRUE(fs::exists(Scene() / "scene.meta"));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(other.Store());
    EXPECT_TRUE(other.Finish());
    EXPECT_EQ(fs::file_size(Scene() / "camera.data.2"), 3u * 4096u);
}

TEST_F(StorageWriter, NoFilesWithoutAScenePath)
{
    Cluster cluster = Disks(1);
    // The disk directory does not exist, so no scene path can be found for the camera.
    cluster.disks[0] = (Root() / "missing").string();
    Configure(cluster);
    StorageWrite writer;
    const GUID media = MakeGuid(1), recording = MakeGuid(2), scene = MakeGuid(3);
    writer.Init(&media, &recording, &scene, CAPTURE_DEVICE_TYPE__CAMERA, 0, "");
    // Configuring with a missing disk may leave an error text; the text checked below has to come
    // from CreateFiles.
    ClearLastError();
    EXPECT_FALSE(writer.CreateFiles(0, 0, true));
    EXPECT_TRUE(ErrorTextHas("Camera 1: Cannot create file (2)")) << LastErrorText();
    // A file name appended to an empty path would land in the root directory.
    EXPECT_FALSE(fs::exists("/camera.data.1"));
}

TEST_F(StorageWriter, FileNamesThatWouldBeCutAreRefused)
{
    // Scene directory of 2,035 characters: scene.meta fits, "camera.data.1" does not.
    std::string base = Root().string();
    while (base.size() < 1924)
    {
        const size_t n = std::min<size_t>(100, 1924 - base.size() - 1);
        // Each round adds a separator and up to 100 characters, well within the limit for one
        // directory name. At 1,923 characters only one is missing: a separator alone would not
        // lengthen the real path, so the last name gets an "x" instead.
        base += n ? "/" + std::string(n, 'd') : std::string("x");
    }
    fs::create_directories(base);
    Cluster cluster;
    cluster.disks.push_back(base);
    Configure(cluster);
    ASSERT_TRUE(CreateRecording(1100)) << LastErrorText();
    const fs::path scene = fs::path(base) / GuidText(m_Media) / GuidText(m_Recording) / GuidText(m_Scene);
    // The base has 1,924 characters, and three levels of a separator and a 36-character GUID add
    // 111. scene.meta then makes a path of 2,046 characters and camera.data.1 one of 2,049.
    ASSERT_EQ(scene.string().size(), 2035u);

    StorageWrite writer;
    writer.Init(&m_Media, &m_Recording, &m_Scene, CAPTURE_DEVICE_TYPE__CAMERA, 0, "");
    EXPECT_FALSE(writer.CreateFiles(0, 68, false));
    EXPECT_TRUE(ErrorTextHas("Camera 1: Cannot create file (24)")) << LastErrorText();
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(scene))
        names.push_back(entry.path().filename().string());
    // No file under a shortened name may appear, and camera.ts.1, whose name is two characters
    // shorter than that of the data file, must not be left behind alone.
    EXPECT_EQ(names, std::vector<std::string>{"scene.meta"});
}

// ---- Containers and the metadata file ----

TEST_F(StorageWriter, ContainerHeaderTrailerAndSuffix)
{
    SetUpRecording();
    StorageWrite writer;
    writer.Init(&m_Media, &m_Recording, &m_Scene, CAPTURE_DEVICE_TYPE__CAMERA, 0, "mp4");
    // The 44 bytes are kept free at the start of the data file for a header known only at the end.
    // Buffered writing is chosen because frames of 100 and 37 bytes do not meet the alignment of
    // direct writes.
    ASSERT_TRUE(writer.CreateFiles(44, 68, true));
    const std::string frames[2] = {std::string(100, 'a'), std::string(37, 'b')};
    for (const std::string& frame : frames)
        ASSERT_TRUE(writer.WriteCaptureDevice_Data(frame.data(), static_cast<uint32_t>(frame.size())));
    // Only the frames count, 100 + 37. The reserved header is not included, although it shifts the
    // frames in the file.
    EXPECT_EQ(writer.GetDataBytesWritten(), 137u);
    writer.CloseTSFile();
    const std::string header(44, 'H'), trailer(20, 'T');
    // Closing puts the header into the reserved space and the trailer behind the last frame, for a
    // file of 44 + 137 + 20 = 201 bytes.
    EXPECT_TRUE(writer.CloseDataFile(header.data(), 44, trailer.data(), 20));
    EXPECT_EQ(acqtest::ReadFile(Scene() / "camera.data.1.mp4"), header + frames[0] + frames[1] + trailer);

    CameraMetadata metadata{};
    metadata.header.TailLength = 68;
    ASSERT_TRUE(writer.CloseMetadataFiles(&metadata.header, sizeof(metadata)));
    const std::vector<uint8_t> meta = ReadBytes(Scene() / "camera.meta.1");
    ASSERT_EQ(meta.size(), 400u);
    // The metadata passed in was all zero, so the suffix in the stored header comes from the
    // writer's Init.
    EXPECT_STREQ(reinterpret_cast<const char*>(meta.data() + 276), "mp4");
    EXPECT_EQ(LastErrorText(), "");
}

TEST_F(StorageWriter, MetadataFileIsExactlyHeaderAndTail)
{
    SetUpRecording();
    StorageWrite writer;
    writer.Init(&m_Media, &m_Recording, &m_Scene, CAPTURE_DEVICE_TYPE__CAMERA, 0, "");
    ASSERT_TRUE(writer.CreateFiles(0, 200, false));
    // CreateFiles sizes the file for the announced tail, 332 + 200 = 532. Closing with a shorter
    // tail has to cut it to 400, or old bytes would follow the real tail.
    EXPECT_EQ(fs::file_size(Scene() / "camera.meta.1"), 532u);
    CameraMetadata metadata{};
    metadata.header.TailLength = 68;
    // 100 bytes cannot even hold the header, so the length contradicts a tail of 68; the refusal
    // must still allow the correct call that follows.
    EXPECT_FALSE(writer.CloseMetadataFiles(&metadata.header, 100));
    EXPECT_TRUE(ErrorTextHas("Camera 1: Cannot update metadata file")) << LastErrorText();
    ASSERT_TRUE(writer.CloseMetadataFiles(&metadata.header, sizeof(metadata)));
    EXPECT_EQ(fs::file_size(Scene() / "camera.meta.1"), 400u);

    fs::remove(Scene() / "camera.meta.1");
    // Both refusals use the same text, so the first one is cleared; otherwise the check below
    // could pass on the old message.
    ClearLastError();
    // A metadata file that has disappeared is reported as a failure and not silently created anew.
    EXPECT_FALSE(writer.CloseMetadataFiles(&metadata.header, sizeof(metadata)));
    EXPECT_TRUE(ErrorTextHas("Camera 1: Cannot update metadata file")) << LastErrorText();
    writer.CloseTSFile();
    writer.CloseDataFile(nullptr, 0, nullptr, 0);
}

// ---- Failed writes keep the offsets true ----

class StorageWriterCutShort : public StorageWriter, public ::testing::WithParamInterface<bool>
{};

// A buffer cut short has to count as not written. The next one must start at 16,384 again, over
// the 4,096 bytes that got through; if it were appended at 20,480, every later record would point
// to the wrong frame.
TEST_P(StorageWriterCutShort, NextBufferLandsAtTheOffsetOfItsRecord)
{
    const bool buffered = GetParam();
    SetUpRecording();
    DeviceDriver::Settings settings;
    settings.buffered = buffered;
    settings.framesPerBuffer = 2;
    DeviceDriver device(settings);
    ASSERT_TRUE(device.Prepare(m_Media, m_Recording, m_Scene));
    ASSERT_TRUE(device.Store());
    ASSERT_TRUE(device.Store());
    {
        // The third buffer (8,192 bytes at 16,384) gets only 4,096 bytes into the file.
        FileSizeLimit limit(16384 + 4096);
        EXPECT_FALSE(device.Store());
    }
    EXPECT_TRUE(ErrorTextHas("Camera 1: Cannot write data file - storage is full")) << LastErrorText();
    EXPECT_TRUE(g_pStatus->GetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_FULL));
    // The counter stays at the end of the last whole buffer, because it gives the offset of the
    // next one.
    EXPECT_EQ(device.writer.GetDataBytesWritten(), 16384u);
    ASSERT_TRUE(device.Store()) << LastErrorText();
    EXPECT_EQ(device.writer.GetDataBytesWritten(), 24576u);
    ASSERT_TRUE(device.Finish());

    // Frames 0..3, then frames 6 and 7 of the fourth buffer; frames 4 and 5 were lost.
    const std::vector<uint8_t> data = ReadBytes(Scene() / "camera.data.1");
    ASSERT_EQ(data.size(), 24576u);
    const uint64_t expected[6] = {0, 1, 2, 3, 6, 7};
    for (uint64_t slot = 0; slot < 6; ++slot)
        EXPECT_EQ(FrameAt(data, slot * 4096), expected[slot]) << "slot " << slot;
}

// Runs the same sequence for direct and buffered writing, which both have to return to the old
// offset after a failure.
INSTANTIATE_TEST_SUITE_P(DirectAndBuffered, StorageWriterCutShort, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Buffered" : "Direct"; });

// Unlike a data buffer, which is lost when its write fails, the same timestamp batch is written a
// second time here.
TEST_F(StorageWriter, TimestampBatchWrittenAgainLandsWhereItBelongs)
{
    SetUpRecording();
    StorageWrite writer;
    writer.Init(&m_Media, &m_Recording, &m_Scene, CAPTURE_DEVICE_TYPE__CAMERA, 0, "");
    ASSERT_TRUE(writer.CreateFiles(0, 68, false));
    DATA_TS first[4] = {}, second[4] = {};
    for (uint32_t i = 0; i < 4; ++i)
    {
        first[i].Timestamp = i;
        second[i].Timestamp = 100 + i;
    }
    ASSERT_TRUE(writer.WriteCaptureDevice_TS(first, sizeof(first)));
    {
        // 128 bytes are in the file and 40 more are allowed, so the second batch stops after one
        // record and 8 bytes of the next.
        FileSizeLimit limit(sizeof(first) + 40);
        EXPECT_FALSE(writer.WriteCaptureDevice_TS(second, sizeof(second)));
    }
    EXPECT_TRUE(ErrorTextHas("Camera 1: Cannot write time stamp file - storage is full")) << LastErrorText();
    EXPECT_EQ(writer.GetTimestampBytesWritten(), sizeof(first));
    // The repeated batch starts at 128 again. Starting at 168 would leave a duplicate record and a
    // fragment, and shift all that follows by 8 bytes.
    ASSERT_TRUE(writer.WriteCaptureDevice_TS(second, sizeof(second)));
    writer.CloseTSFile();
    writer.CloseDataFile(nullptr, 0, nullptr, 0);

    const std::vector<DATA_TS> records = ReadRecords(Scene() / "camera.ts.1");
    ASSERT_EQ(records.size(), 8u);
    // Positions 4 to 7 hold the second batch: 96 + 4 = 100 up to 96 + 7 = 103.
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(Copied(records[i].Timestamp), i < 4 ? i : 96 + i);
}

TEST_F(StorageWriter, UnalignedBufferFailsAndTheNextWriteStaysAligned)
{
    SetUpRecording();
    StorageWrite writer;
    writer.Init(&m_Media, &m_Recording, &m_Scene, CAPTURE_DEVICE_TYPE__CAMERA, 0, "");
    ASSERT_TRUE(writer.CreateFiles(0, 68, false));
    // Twice the size of a write, so that 4,096 bytes taken from address 1 still lie inside the
    // buffer.
    FrameBuffer buffer(8192);
    EXPECT_FALSE(writer.WriteCaptureDevice_Data(buffer.data() + 1, 4096));
    EXPECT_TRUE(ErrorTextHas("Camera 1: Cannot write data file (22)")) << LastErrorText();
    // The failed call must not move the file position, or this correct write would miss offset 0.
    EXPECT_TRUE(writer.WriteCaptureDevice_Data(buffer.Fill(5), 4096));
    writer.CloseTSFile();
    writer.CloseDataFile(nullptr, 0, nullptr, 0);
    const std::vector<uint8_t> data = ReadBytes(Scene() / "camera.data.1");
    ASSERT_EQ(data.size(), 4096u);
    EXPECT_EQ(FrameAt(data, 0), 5u);
}

// ---- A full disk ----

TEST_F(StorageWriter, FullDiskReportsStorageFullAndKeepsOffsets)
{
    // The small file system has to be mounted before the storage is configured on it. Where
    // mounting is not possible, the test is skipped rather than failed.
    PrivateTmpfs tmpfs(Root() / "small");
    if (!tmpfs.Mounted())
        GTEST_SKIP() << tmpfs.Reason();
    Cluster cluster;
    cluster.disks.push_back((Root() / "small").string());
    Configure(cluster);
    ASSERT_TRUE(CreateRecording(1200)) << LastErrorText();
    // Room to give back once the disk is full.
    acqtest::WriteFile(Root() / "small" / "filler", std::string(128 * 1024, 'f'));

    DeviceDriver::Settings settings;
    settings.paddedSize = 65536;
    // Short batches make timestamp writes happen during the recording, so either of the two files
    // may be the one that meets the full disk.
    settings.batch = 8;
    DeviceDriver device(settings);
    ASSERT_TRUE(device.Prepare(m_Media, m_Recording, m_Scene)) << LastErrorText();
    bool full = false;
    // At most 64 x 65,536 bytes, 4 MiB, are offered; the limit ends the loop even if the disk
    // never reports being full.
    for (int i = 0; i < 64 && !full; ++i)
        full = !device.Store();
    ASSERT_TRUE(full);
    EXPECT_TRUE(ErrorTextHas("Camera 1: Cannot write data file - storage is full") ||
                ErrorTextHas("Camera 1: Cannot write time stamp file - storage is full"))
        << LastErrorText();
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
    EXPECT_TRUE(g_pStatus->GetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_FULL));
    // A full disk is shown by its flag; the node itself stays usable, so that recording can go on
    // once there is space.
    EXPECT_NE(g_pStatus->GetState(), ERROR);

    // Space again: the next buffer lands right after the last one written whole.
    const uint64_t written = device.BytesWritten();
    // The filler frees 128 KiB, enough for the one buffer of 64 KiB and its timestamps.
    fs::remove(Root() / "small" / "filler");
    ClearLastError();
    ASSERT_TRUE(device.Store()) << LastErrorText();
    ASSERT_TRUE(device.Finish()) << LastErrorText();
    const fs::path scene = Root() / "small" / GuidText(m_Media) / GuidText(m_Recording) / GuidText(m_Scene);
    const std::vector<uint8_t> data = ReadBytes(scene / "camera.data.1");
    ASSERT_EQ(data.size(), written + 65536);
    const std::vector<DATA_TS> records = ReadRecords(scene / "camera.ts.1");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().GetDataOffset(), written);
    // Lost frames keep their numbers, so the frame is not simply the offset divided by the size:
    // if frame 20 was lost, frame 21 lies in slot 20.
    EXPECT_EQ(FrameAt(data, written), device.FramesDelivered() - 1);
}

// ---- Timestamp batch size ----

struct BatchCase
{
    const char* value;  // null: not set
    uint32_t records;
};

// GoogleTest finds this function by the type of its argument and uses it to show a row. A null
// value needs its own text, since a std::string must not be built from a null pointer.
void PrintTo(const BatchCase& row, std::ostream* out)
{
    *out << (row.value ? "\"" + std::string(row.value) + "\"" : std::string("not set"));
}

class StorageWriterBatch : public ::testing::TestWithParam<BatchCase>
{};

TEST_P(StorageWriterBatch, EnvironmentOnlyShrinksTheBatch)
{
    const BatchCase& c = GetParam();
    std::unique_ptr<acqtest::ScopedEnv> variable;
    // The pointer keeps the setting alive beyond this branch until the value has been read. For
    // the row without a value the variable is removed, because the surrounding environment may
    // define it.
    if (c.value)
        variable = std::make_unique<acqtest::ScopedEnv>("ACQ_TS_BATCH_RECORDS", c.value);
    else
        unsetenv("ACQ_TS_BATCH_RECORDS");
    EXPECT_EQ(StorageWrite::GetTimestampBatchRecords(), c.records) << (c.value ? c.value : "unset");
}

// 65,536 is both the default and the upper limit. A number from 1 up to it is taken as given;
// anything larger, zero, negative or not entirely numeric, such as "12x", falls back to it.
INSTANTIATE_TEST_SUITE_P(Table, StorageWriterBatch,
                         ::testing::Values(BatchCase{nullptr, 65536}, BatchCase{"16", 16}, BatchCase{"1", 1},
                                           BatchCase{"65536", 65536}, BatchCase{"65537", 65536}, BatchCase{"0", 65536},
                                           BatchCase{"-4", 65536}, BatchCase{"12x", 65536}, BatchCase{"", 65536}),
                         [](const ::testing::TestParamInfo<BatchCase>& info) {
                             // Test names allow only letters, digits and underscores, so a value
                             // such as "-4" goes through CaseName, and the null row is named
                             // without touching the pointer.
                             return info.param.value ? "value_" + CaseName(info.param.value) : std::string("unset");
                         });

// ---- Devices writing at once ----

TEST_F(StorageWriter, DevicesOnTwoDisksWriteAtOnce)
{
    SetUpRecording(2, 2);
    DeviceDriver::Settings settings;
    settings.batch = 16;
    DeviceDriver first(settings);
    settings.localIndex = 1;
    DeviceDriver second(settings);
    ASSERT_TRUE(first.Prepare(m_Media, m_Recording, m_Scene));
    ASSERT_TRUE(second.Prepare(m_Media, m_Recording, m_Scene));

    // Both threads may set the flag, hence atomic. It is checked only in the main thread, after
    // both have ended.
    std::atomic<bool> failed{false};
    auto record = [&failed](DeviceDriver* device) {
        for (int i = 0; i < 300; ++i)
            if (!device->Store())
                failed = true;
    };
    std::thread one(record, &first);
    std::thread two(record, &second);
    // Status refreshes and path look-ups go on meanwhile.
    char path[Storage::PathSize];
    for (int i = 0; i < 200; ++i)
    {
        g_Storage.UpdateStorageFreeSpace(MEDIA_LOCATION__RECORDING_STORAGE);
        // The result is not used; the look-up is there to run against the two writers while they
        // use the same storage object.
        g_Storage.GetMediaPath_CurrentConfig(path, CAPTURE_DEVICE_TYPE__CAMERA, 2);
    }
    // Both threads are joined before the first fatal check: leaving the test with a thread still
    // joinable would terminate the whole program.
    one.join();
    two.join();
    ASSERT_FALSE(failed) << LastErrorText();
    // 300 records in batches of 16 give 18 full batches during the recording. The last 12 records
    // are still pending here and are written by Finish.
    EXPECT_EQ(first.flushes, 18u);
    EXPECT_TRUE(first.Finish());
    EXPECT_TRUE(second.Finish());
    EXPECT_EQ(fs::file_size(Scene(0) / "camera.data.1"), 300u * 4096u);
    EXPECT_EQ(fs::file_size(Scene(1) / "camera.data.2"), 300u * 4096u);
    // Each camera belongs to one disk, so its files must not appear in the scene directory of the
    // other.
    EXPECT_FALSE(fs::exists(Scene(0) / "camera.data.2"));
    EXPECT_EQ(RecInfo(Scene(0)).exitCode, 0);
    EXPECT_EQ(RecInfo(Scene(1)).exitCode, 0);
}

}  // namespace
