// A device's recording: its files byte for byte, the timestamp batches, the storage event, compressed
// outputs with B-frame reordering, triggered rings, write failures and file creation failures, and
// acqctl rec-info on what the device wrote.
#include <gtest/gtest.h>

#include <fstream>

#include "Copied.h"
#include "DeviceRecordingTestSupport.h"
#include "tests/support/ProcessIo.h"

using namespace recordingtest;

namespace
{

class DeviceRecording : public RecordingFixture
{};

bool Has(const tooltest::ProgramRun& run, const std::string& text)
{
    return run.output.find(text) != std::string::npos;
}

}  // namespace

TEST_F(DeviceRecording, RawFramesWithTheirRecordsAndMetadata)
{
    SetUpRecording(1);
    PoolHardware& hardware = NewHardware({});
    RecordingCamera* camera = AddCamera(0, &hardware);
    SetFormat(0, 1);
    ASSERT_TRUE(Prepare(camera)) << LastError();
    ASSERT_TRUE(camera->Start());

    // Readable before the first frame: a node killed now leaves a header with no frames.
    const auto initial = Header(1);
    EXPECT_EQ(fs::file_size(Scene() / "camera.meta.1"), 332u + 68u);
    EXPECT_EQ(Copied(initial.Frames), 0u);
    EXPECT_EQ(Copied(initial.FrameSize), 4096u);
    EXPECT_EQ(Copied(initial.TailLength), 68u);

    for (uint64_t n = 0; n < 10; ++n)
        ASSERT_TRUE(hardware.Deliver(camera, n, 1000 + 10 * n));
    Finish(camera);
    EXPECT_TRUE(hardware.AllBack());
    EXPECT_EQ(LastError(), "");
    EXPECT_FALSE(camera->RecordingOn());

    const std::vector<uint8_t> data = Data(1);
    ASSERT_EQ(data.size(), 40960u);
    for (uint64_t n = 0; n < 10; ++n)
        EXPECT_EQ(storagetest::FrameAt(data, n * 4096), n);
    const std::vector<DATA_TS> records = Records(1);
    ASSERT_EQ(records.size(), 10u);
    for (uint64_t n = 0; n < 10; ++n)
    {
        SCOPED_TRACE(n);
        EXPECT_EQ(Copied(records[n].Timestamp), 1000 + 10 * n);
        EXPECT_EQ(records[n].GetFrameIndex(), n);
        EXPECT_EQ(records[n].GetDataOffset(), n * 4096);
        EXPECT_EQ(records[n].GetFrames(), 1u);
        EXPECT_EQ(records[n].ReorderDistance, 1);
        EXPECT_EQ(Copied(records[n].FrameBytes), 4096u);
    }
    EXPECT_EQ(camera->MinimumInterval(), 10u);

    const auto header = Header(1);
    EXPECT_EQ(Copied(header.FrameSize), 4096u);
    EXPECT_EQ(Copied(header.Frames), 10u);
    EXPECT_EQ(Copied(header.FirstTimestamp), 1000u);
    EXPECT_EQ(Copied(header.LastTimestamp), 1090u);
    EXPECT_EQ(Copied(header.TicksPerSecond), 1000000u);
    EXPECT_EQ(Copied(header.Flags), 0u);
    EXPECT_EQ(uint64_t(header.DataStart), 0u);
    EXPECT_STREQ(header.DataFileSuffix, "");
    EXPECT_EQ(Copied(header.TailLength), 68u);
    const CAPTURE_SHARED_TS& domain = m_shared.clockDomains.at(camera->GetClockDomainIndex());
    EXPECT_EQ(domain.firstTimestamp, 1000u);
    EXPECT_EQ(domain.lastTimestamp, 1090u);
    EXPECT_EQ(domain.ticksPerSecond, 1000000u);

    const tooltest::ProgramRun run = RecInfo();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(Has(run, "camera.data.1: 40960 bytes = 10 frames x 4096: ok")) << run.output;
    EXPECT_TRUE(Has(run, "index x frame size, distance 1, in time order: ok")) << run.output;
}

// The start time counts from the domain's wall-clock start unless the clock is free-running (flag bit 0).
TEST_F(DeviceRecording, StartTimeInTicksUnlessTheClockIsFreeRunning)
{
    for (const unsigned flags : {0u, 1u})
    {
        SCOPED_TRACE(flags);
        m_shared.clockDomains.clear();
        SetUpRecording(1);
        PoolHardware::Settings settings;
        settings.timestampFlags = flags;
        PoolHardware& hardware = NewHardware(settings);
        RecordingCamera* camera = AddCamera(0, &hardware);
        SetFormat(0, 1);
        m_shared.clockDomains.at(0).startTime = 2'500'000'000ull;  // 2.5 s
        ASSERT_TRUE(Prepare(camera)) << LastError();
        ASSERT_TRUE(hardware.Deliver(camera, 0, 5));
        Finish(camera);
        EXPECT_EQ(Copied(Header(1).StartTime), flags ? 0u : 2'500'000u);
        cameras.clear();  // before their hardware goes
        ASSERT_TRUE(g_Storage.Media_Delete(MEDIA_LOCATION__RECORDING_STORAGE, &m_media, &m_recording, &m_scene));
    }
}

// One full batch is written while recording, the last record at the finish.
TEST_F(DeviceRecording, BatchOfTimestampsFlushedDuringAndTheRestAtTheFinish)
{
    SetUpRecording(1);
    PoolHardware::Settings settings;
    settings.frameSize = settings.paddedSize = 512;
    settings.alignment = 1;  // buffered writes: small frames
    settings.buffers = 32;
    PoolHardware& hardware = NewHardware(settings);
    RecordingCamera* camera = AddCamera(0, &hardware);
    SetFormat(0, 1);
    ASSERT_TRUE(Prepare(camera)) << LastError();
    EXPECT_EQ(camera->TimestampCapacity(), 65536u);

    constexpr uint64_t Frames = 65537;
    for (uint64_t n = 0; n < Frames; ++n)
        ASSERT_TRUE(hardware.Deliver(camera, n, 100 + n)) << n;
    ASSERT_TRUE(camera->QueueDrained());
    ASSERT_TRUE(hardware.AllBack());
    EXPECT_EQ(camera->Flushes(), 1u);
    EXPECT_EQ(fs::file_size(Scene() / "camera.ts.1"), 65536u * 32u);

    Finish(camera);
    EXPECT_EQ(camera->Flushes(), 1u);
    const std::vector<DATA_TS> records = Records(1);
    ASSERT_EQ(records.size(), Frames);
    EXPECT_EQ(records[65535].GetFrameIndex(), 65535u);
    EXPECT_EQ(records[65536].GetFrameIndex(), 65536u);
    EXPECT_EQ(records[65536].GetDataOffset(), 65536u * 512u);
    EXPECT_EQ(Copied(records[65536].Timestamp), 100u + 65536u);
    EXPECT_EQ(fs::file_size(Scene() / "camera.data.1"), Frames * 512u);
    const auto header = Header(1);
    EXPECT_EQ(Copied(header.Frames), Frames);
    EXPECT_EQ(Copied(header.LastTimestamp), 100u + 65536u);
    const tooltest::ProgramRun run = RecInfo();
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

// Raw frames wake the writer each time; compressed outputs only when they make the queue non-empty;
// an empty output never reaches it, and its frame counts as lost.
TEST_F(DeviceRecording, StorageEventPerRawFrameAndPerFirstCompressedOutput)
{
    SetUpRecording(1);
    PoolHardware& hardware = NewHardware({});
    RecordingCamera* camera = AddCamera(0, &hardware);
    ASSERT_TRUE(camera->PrepareToStart());

    camera->ArmWithoutWriter(false);
    ASSERT_TRUE(hardware.Deliver(camera, 0, 10));
    EXPECT_TRUE(camera->StorageEventSet());
    ASSERT_TRUE(hardware.Deliver(camera, 1, 20));
    EXPECT_TRUE(camera->StorageEventSet());
    EXPECT_EQ(camera->Queued(), 2);
    camera->DisarmWithoutWriter();
    EXPECT_TRUE(hardware.AllBack());

    OutputPool outputs;
    camera->ArmWithoutWriter(true);
    camera->DeliverCompressedStorageStreamOutput(outputs.Make(0, 10, 300));
    EXPECT_TRUE(camera->StorageEventSet());
    camera->DeliverCompressedStorageStreamOutput(outputs.Make(1, 20, 200));
    EXPECT_FALSE(camera->StorageEventSet());
    camera->DeliverCompressedStorageStreamOutput(outputs.Make(2, 30, 0));
    EXPECT_FALSE(camera->StorageEventSet());
    EXPECT_EQ(camera->Queued(), 2);
    EXPECT_EQ(camera->OutputsReleasedNow(), 1u);  // the empty one, at once
    uint64_t lost = 0;
    camera->GetTelemetry(nullptr, nullptr, &lost, nullptr, nullptr);
    EXPECT_EQ(lost, 1u) << "the frame the stream failed on never reaches the disk";
    camera->DisarmWithoutWriter();
    EXPECT_EQ(camera->OutputsReleasedNow(), 3u);
    camera->ArmWithoutWriter(true);
    camera->DeliverCompressedStorageStreamOutput(outputs.Make(3, 40, 100));
    EXPECT_TRUE(camera->StorageEventSet());
    camera->DisarmWithoutWriter();
}

// Captured at 10, 20, 30; the encoder hands them out as 10, 30, 20 (one B-frame). The records go in
// presentation order with the offsets of the file order and the distance to the next frame of the file.
TEST_F(DeviceRecording, CompressedOutputsWithOneBFrameAreReordered)
{
    SetUpRecording(1);
    PoolHardware& hardware = NewHardware({});
    RecordingCamera* camera = AddCamera(0, &hardware);
    camera->keyFramePeriod = 3;
    SetFormat(5, 4);  // mp4, H.264
    ASSERT_TRUE(Prepare(camera)) << LastError();
    EXPECT_TRUE(camera->ReorderOn());
    for (uint64_t n = 0; n < 3; ++n)
        ASSERT_TRUE(hardware.Deliver(camera, n, 10 * (n + 1)));

    OutputPool outputs;
    camera->DeliverCompressedStorageStreamOutput(outputs.Make(0, 10, 100));
    camera->DeliverCompressedStorageStreamOutput(outputs.Make(2, 30, 50));
    camera->DeliverCompressedStorageStreamOutput(outputs.Make(1, 20, 60));
    ASSERT_TRUE(camera->OutputsReleased(3));
    Finish(camera);
    EXPECT_TRUE(hardware.AllBack());

    const std::vector<DATA_TS> records = Records(1);
    ASSERT_EQ(records.size(), 3u);
    struct Expected
    {
        uint64_t timestamp, offset;
        uint32_t bytes;
        int distance;
    };
    const Expected expected[] = {{10, 0, 100, 2}, {20, 150, 60, 2}, {30, 100, 50, -1}};
    for (uint64_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(Copied(records[i].Timestamp), expected[i].timestamp);
        EXPECT_EQ(records[i].GetFrameIndex(), i);
        EXPECT_EQ(records[i].GetDataOffset(), expected[i].offset);
        EXPECT_EQ(Copied(records[i].FrameBytes), expected[i].bytes);
        EXPECT_EQ(records[i].ReorderDistance, expected[i].distance);
    }
    // The stream's codec block is empty here: the MP4 container cannot be made, and the frames stay
    // behind the bytes reserved for its header.
    const auto header = Header(1);
    const uint32_t start = header.DataStart;
    EXPECT_GT(start, 0u);
    const std::vector<uint8_t> data = Data(1, ".mp4");
    ASSERT_EQ(data.size(), start + 210u);
    EXPECT_EQ(data[start + 0], 0);
    EXPECT_EQ(data[start + 100], 2);
    EXPECT_EQ(data[start + 150], 1);

    EXPECT_EQ(Copied(header.Frames), 3u);
    EXPECT_EQ(Copied(header.FrameSize), 100u);  // the largest output
    EXPECT_EQ(Copied(header.Flags), DEVICE_METADATA_FLAG_COMPRESSED | DEVICE_METADATA_FLAG_LONG_GOP);
    EXPECT_STREQ(header.DataFileSuffix, "mp4");
    EXPECT_EQ(Copied(header.FirstTimestamp), 10u);
    EXPECT_EQ(Copied(header.LastTimestamp), 30u);
    const tooltest::ProgramRun run = RecInfo();
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

// The timestamp batch of a reordered recording holds whole groups of pictures.
TEST_F(DeviceRecording, ReorderBatchIsAWholeNumberOfGroups)
{
    SetUpRecording(1);
    PoolHardware& hardware = NewHardware({});
    RecordingCamera* camera = AddCamera(0, &hardware);
    SetFormat(5, 5);
    const std::pair<uint8_t, uint32_t> cases[] = {{1, 65536}, {12, 65544}, {16, 65536}};
    for (const auto& [period, capacity] : cases)
    {
        SCOPED_TRACE(int(period));
        camera->keyFramePeriod = period;
        ASSERT_TRUE(Prepare(camera)) << LastError();
        EXPECT_EQ(camera->TimestampCapacity(), capacity);
        EXPECT_EQ(fs::file_size(Scene() / "camera.ts.1"), uint64_t(capacity) * 32u);  // reserved
        Finish(camera);
        ASSERT_TRUE(g_Storage.Media_Delete(MEDIA_LOCATION__RECORDING_STORAGE, &m_media, &m_recording, &m_scene));
        ASSERT_TRUE(g_Storage.Recording_CreateMedia("Media", &m_media, "Take", &m_recording, "Scene", &m_scene));
    }
}

// Batches of two groups of four (I P B B in decode order): the batch written during the recording and
// the rest at the finish carry running indices and their groups' offsets.
TEST_F(DeviceRecording, ReorderedBatchesCarryRunningIndices)
{
    acqtest::ScopedEnv batch("ACQ_TS_BATCH_RECORDS", "7");
    SetUpRecording(1);
    PoolHardware& hardware = NewHardware({});
    RecordingCamera* camera = AddCamera(0, &hardware);
    camera->keyFramePeriod = 4;
    SetFormat(5, 4);
    ASSERT_TRUE(Prepare(camera)) << LastError();
    ASSERT_EQ(camera->TimestampCapacity(), 8u);
    ASSERT_TRUE(hardware.Deliver(camera, 0, 0));

    // Presentation times of each group of four, in decode order: 0, 3, 1, 2.
    OutputPool outputs;
    constexpr uint64_t Frames = 12;
    const uint64_t order[] = {0, 3, 1, 2};
    for (uint64_t n = 0; n < Frames; ++n)
        camera->DeliverCompressedStorageStreamOutput(
            outputs.Make(n, 100 * (n / 4 * 4 + order[n % 4]), 10 + uint32_t(n)));
    ASSERT_TRUE(camera->OutputsReleased(Frames));
    EXPECT_EQ(camera->Flushes(), 1u);
    Finish(camera);

    const std::vector<DATA_TS> records = Records(1);
    ASSERT_EQ(records.size(), Frames);
    // File offset of output n: the sum of the sizes before it.
    auto offsetOf = [](uint64_t n) { return 10 * n + n * (n - 1) / 2; };
    for (uint64_t i = 0; i < Frames; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(Copied(records[i].Timestamp), 100 * i);
        EXPECT_EQ(records[i].GetFrameIndex(), i);
        // Output n (decode order) shows at presentation position: group base + order[n % 4].
        uint64_t n = 0;
        while (n / 4 * 4 + order[n % 4] != i)
            ++n;
        EXPECT_EQ(records[i].GetDataOffset(), offsetOf(n));
        EXPECT_EQ(Copied(records[i].FrameBytes), 10 + n);
    }
    EXPECT_EQ(camera->MinimumInterval(), 100u);
}

struct RingCase
{
    const char* title;
    uint64_t delivered;  // frames
    uint32_t framesPerBuffer;
    uint64_t frames;     // kept in the header
    uint64_t firstKept;  // frame number of the first record
    uint64_t records;
    uint64_t dataFrames;  // frame slots of the data file
};

void PrintTo(const RingCase& c, std::ostream* out)
{
    *out << c.title;
}

class DeviceRecordingRing : public RecordingFixture, public ::testing::WithParamInterface<RingCase>
{};

// A ring of 100 frames stopped before it filled is trimmed to what was written; one that wrapped
// keeps the last 100 frames (as many as whole descriptors fill), its records starting with the
// oldest, each on the data of the frames it names.
TEST_P(DeviceRecordingRing, RingOfHundredFrames)
{
    const RingCase& c = GetParam();
    SetUpRecording(1);
    PoolHardware::Settings settings;
    settings.framesPerBuffer = c.framesPerBuffer;
    PoolHardware& hardware = NewHardware(settings);
    RecordingCamera* camera = AddRingCamera(hardware, 100);
    ASSERT_TRUE(Prepare(camera)) << LastError();
    EXPECT_EQ(camera->PostTriggerFrames(), 25u);
    EXPECT_EQ(fs::file_size(Scene() / "camera.data.1"), 100u * 4096u);  // the ring is reserved whole

    for (uint64_t n = 0; n < c.delivered; n += c.framesPerBuffer)
        ASSERT_TRUE(hardware.Deliver(camera, n, 1000 + n));
    Finish(camera);
    EXPECT_EQ(LastError(), "");

    const std::vector<uint8_t> data = Data(1);
    ASSERT_EQ(data.size(), c.dataFrames * 4096);
    const std::vector<DATA_TS> records = Records(1);
    ASSERT_EQ(records.size(), c.records);
    uint64_t next = c.firstKept;
    for (size_t r = 0; r < records.size(); ++r)
    {
        SCOPED_TRACE("record " + std::to_string(r));
        const DATA_TS& record = records[r];
        EXPECT_EQ(Copied(record.Timestamp), 1000 + next);
        EXPECT_EQ(record.GetFrames(), c.framesPerBuffer);
        EXPECT_EQ(record.GetDataOffset(), record.GetFrameIndex() * 4096);
        for (uint64_t f = 0; f < record.GetFrames(); ++f)
        {
            const uint64_t at = record.GetDataOffset() + f * 4096;
            ASSERT_LE(at + 4096, data.size());
            EXPECT_EQ(storagetest::FrameAt(data, at), next + f) << "frame " << f;
        }
        next += record.GetFrames();
    }
    EXPECT_EQ(next, c.delivered);
    const auto header = Header(1);
    EXPECT_EQ(Copied(header.Frames), c.frames);
    EXPECT_EQ(Copied(header.FirstTimestamp), 1000 + c.firstKept);
    EXPECT_EQ(Copied(header.LastTimestamp), 1000 + c.delivered - c.framesPerBuffer);
    const tooltest::ProgramRun run = RecInfo();
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Stops, DeviceRecordingRing,
                         ::testing::Values(RingCase{"stopped at 40", 40, 1, 40, 0, 40, 40},
                                           RingCase{"stopped at 250", 250, 1, 100, 150, 100, 100},
                                           RingCase{"two frames per buffer, stopped at 40", 40, 2, 40, 0, 20, 40},
                                           RingCase{"two frames per buffer, stopped at 250", 250, 2, 100, 150, 50, 100},
                                           // 33 buffers fill 99 frames; the slot left at the end is cut.
                                           RingCase{"three frames per buffer, stopped at 252", 252, 3, 99, 153, 33,
                                                    99}),
                         storagetest::ByTitle());

TEST_F(DeviceRecording, RingOfNoFramesIsRefused)
{
    SetUpRecording(1);
    PoolHardware& hardware = NewHardware({});
    RecordingCamera* camera = AddCamera(0, &hardware);
    camera->ringFrames = 0;
    SetFormat(0, 1);
    SetTriggered(0.0f, 0.0f);
    ASSERT_TRUE(camera->PrepareToStart());
    EXPECT_FALSE(camera->PrepareToRecord(&m_media, &m_recording, &m_scene));
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
    EXPECT_NE(LastError().find("ring of 0 frames"), std::string::npos) << LastError();
    EXPECT_FALSE(camera->RecordingOn());
    EXPECT_EQ(g_pStatus->GetState(), RECORDING);
}

namespace
{

// Write syscalls made so far by one thread of this process.
uint64_t WriteCalls(pid_t thread)
{
    return acqtest::WriteCallsOf("/proc/self/task/" + std::to_string(thread) + "/io");
}

// A pool of descriptors back to back in one block, as the frames of one hardware buffer lie.
PoolHardware::Settings ContiguousPool(uint32_t frameSize)
{
    PoolHardware::Settings settings;
    settings.frameSize = frameSize;
    settings.paddedSize = 8192;
    settings.buffers = 16;
    settings.contiguous = true;
    return settings;
}

// Frame 0 is delivered and the writer held in its release; frames 1 .. count-1 then queue up behind
// it, in memory order (frame n at timestamp 100 + n). Returns the writer thread's ID (0: not held).
pid_t QueueBehindHeldWriter(PoolHardware& hardware, RecordingCamera* camera, uint64_t count)
{
    hardware.HoldReleases();
    if (!hardware.Deliver(camera, 0, 100))
        return 0;
    const pid_t writer = hardware.WaitForHeldRelease();
    for (uint64_t n = 1; n < count; ++n)
        if (!hardware.Deliver(camera, n, 100 + n))
            return 0;
    return writer;
}

// Frames 0 .. count-1 back to back in the data file at the contiguous pool's padded size, each with
// its record.
void ExpectFramesInOrder(const std::vector<uint8_t>& data, const std::vector<DATA_TS>& records, uint64_t count,
                         uint32_t frameSize)
{
    ASSERT_EQ(data.size(), count * 8192);
    ASSERT_EQ(records.size(), count);
    for (uint64_t n = 0; n < count; ++n)
    {
        SCOPED_TRACE(n);
        EXPECT_EQ(storagetest::FrameAt(data, n * 8192), n);
        EXPECT_EQ(Copied(records[n].Timestamp), 100 + n);
        EXPECT_EQ(records[n].GetFrameIndex(), n);
        EXPECT_EQ(records[n].GetDataOffset(), n * 8192);
        EXPECT_EQ(Copied(records[n].FrameBytes), frameSize);
    }
}

}  // namespace

// Frames that lie back to back in memory (those of one hardware buffer) and wait in the queue
// together go to the file in one write; each still has its own record, data and release.
TEST_F(DeviceRecording, QueuedFramesThatFollowInMemoryAreWrittenTogether)
{
    SetUpRecording(1);
    PoolHardware& hardware = NewHardware(ContiguousPool(8000));
    RecordingCamera* camera = AddCamera(0, &hardware);
    SetFormat(0, 1);
    ASSERT_TRUE(Prepare(camera)) << LastError();
    ASSERT_TRUE(camera->Start());

    const pid_t writer = QueueBehindHeldWriter(hardware, camera, 16);
    ASSERT_NE(writer, 0);
    const uint64_t writesBefore = WriteCalls(writer);
    hardware.OpenReleases();
    ASSERT_TRUE(camera->QueueDrained());
    ASSERT_TRUE(hardware.AllBack());
    const uint64_t writes = WriteCalls(writer) - writesBefore;
    Finish(camera);
    EXPECT_EQ(LastError(), "");
    ExpectFramesInOrder(Data(1), Records(1), 16, 8000);
    EXPECT_LT(writes, 15u) << "frames 1-15 were written one by one";
}

class DeviceRecordingRunFailure : public RecordingFixture, public ::testing::WithParamInterface<bool>
{};

// A run of frames 1-7 whose write the full disk cuts short in frame 4: the frames before it are kept
// as if each had been written alone; from frame 4 on the disk refuses them (with failed devices
// allowed each is left out, without the device stops storing and asks for the stop).
TEST_P(DeviceRecordingRunFailure, FramesBeforeTheFailingOneAreKept)
{
    const bool allowFailed = GetParam();
    SetUpRecording(1, allowFailed);
    PoolHardware& hardware = NewHardware(ContiguousPool(8192));
    RecordingCamera* camera = AddCamera(0, &hardware);
    SetFormat(0, 1);
    ASSERT_TRUE(Prepare(camera)) << LastError();

    ASSERT_NE(QueueBehindHeldWriter(hardware, camera, 8), 0);
    {
        storagetest::FileSizeLimit limit(4 * 8192 + 4096);
        hardware.OpenReleases();
        ASSERT_TRUE(camera->QueueDrained());
        ASSERT_TRUE(hardware.AllBack());
    }
    EXPECT_NE(GetLastErrorCode(), ERROR_CODE__NONE);
    EXPECT_EQ(AbortSet(), !allowFailed);
    EXPECT_EQ(camera->StorageFailed(), !allowFailed);
    ClearLastError();
    Finish(camera);
    ExpectFramesInOrder(Data(1), Records(1), 4, 8192);
    EXPECT_EQ(Copied(Header(1).Frames), 4u);
}

INSTANTIATE_TEST_SUITE_P(FailedDevices, DeviceRecordingRunFailure, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Allowed") : std::string("NotAllowed");
                         });

struct FailureCase
{
    const char* title;
    bool allowFailed;
    bool cutShort;  // the write is cut short by a full disk; otherwise its buffer cannot be written at all
};

class DeviceRecordingWriteFailure : public RecordingFixture, public ::testing::WithParamInterface<FailureCase>
{};

// Frame 3 of 8 cannot be written. With failed devices allowed only that frame is lost and the later
// frames go on where it would have been; without, the device stops storing and asks for the stop once.
TEST_P(DeviceRecordingWriteFailure, OnlyWrittenFramesHaveRecords)
{
    const FailureCase& c = GetParam();
    SetUpRecording(1, c.allowFailed);
    PoolHardware& hardware = NewHardware({});
    RecordingCamera* camera = AddCamera(0, &hardware);
    SetFormat(0, 1);
    ASSERT_TRUE(Prepare(camera)) << LastError();

    constexpr uint64_t Failing = 3, Frames = 8;
    for (uint64_t n = 0; n < Frames; ++n)
    {
        if (n == Failing)
        {
            std::unique_ptr<storagetest::FileSizeLimit> limit;
            if (c.cutShort)
                limit = std::make_unique<storagetest::FileSizeLimit>(Failing * 4096 + 2048);
            ASSERT_TRUE(hardware.Deliver(camera, n, 100 + n, !c.cutShort));
            ASSERT_TRUE(camera->QueueDrained());
            ASSERT_TRUE(hardware.AllBack());
            EXPECT_NE(GetLastErrorCode(), ERROR_CODE__NONE);
            EXPECT_EQ(AbortSet(), !c.allowFailed);
            OS_ResetEvent(m_shared.abortEvent);
            ClearLastError();
            continue;
        }
        ASSERT_TRUE(hardware.Deliver(camera, n, 100 + n));
    }
    ASSERT_TRUE(camera->QueueDrained());
    EXPECT_FALSE(AbortSet());  // asked once only
    EXPECT_EQ(camera->StorageFailed(), !c.allowFailed);
    Finish(camera);
    EXPECT_TRUE(hardware.AllBack());

    std::vector<uint64_t> kept;
    for (uint64_t n = 0; n < Frames; ++n)
        if (n != Failing && (c.allowFailed || n < Failing))
            kept.push_back(n);
    const std::vector<uint8_t> data = Data(1);
    ASSERT_EQ(data.size(), kept.size() * 4096);
    const std::vector<DATA_TS> records = Records(1);
    ASSERT_EQ(records.size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(storagetest::FrameAt(data, i * 4096), kept[i]);
        EXPECT_EQ(Copied(records[i].Timestamp), 100 + kept[i]);
        EXPECT_EQ(records[i].GetFrameIndex(), i);
        EXPECT_EQ(records[i].GetDataOffset(), i * 4096);
    }
    EXPECT_EQ(Copied(Header(1).Frames), kept.size());
    const tooltest::ProgramRun run = RecInfo();
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceRecordingWriteFailure,
                         ::testing::Values(FailureCase{"unwritable buffer, failed devices allowed", true, false},
                                           FailureCase{"unwritable buffer", false, false},
                                           FailureCase{"cut short, failed devices allowed", true, true},
                                           FailureCase{"cut short", false, true}),
                         storagetest::ByTitle());

// A device whose files cannot be created fails alone: the scene and the other device's files stay, and
// the file that was already there is left as it was.
TEST_F(DeviceRecording, CreateFilesFailureLeavesTheOtherDevicesFiles)
{
    SetUpRecording(2, true);
    PoolHardware& first = NewHardware({});
    PoolHardware& second = NewHardware({});
    RecordingCamera* camera1 = AddCamera(0, &first);
    RecordingCamera* camera2 = AddCamera(1, &second);
    SetFormat(0, 1);
    acqtest::WriteFile(Scene() / "camera.data.2", "already here");

    ASSERT_TRUE(Prepare(camera1)) << LastError();
    ASSERT_TRUE(camera2->PrepareToStart());
    EXPECT_FALSE(camera2->PrepareToRecord(&m_media, &m_recording, &m_scene));
    EXPECT_NE(LastError().find("Camera 2: Cannot create file"), std::string::npos) << LastError();
    EXPECT_FALSE(camera2->RecordingOn());
    EXPECT_EQ(acqtest::ReadFile(Scene() / "camera.data.2"), "already here");
    EXPECT_FALSE(fs::exists(Scene() / "camera.ts.2"));
    EXPECT_FALSE(fs::exists(Scene() / "camera.meta.2"));

    for (uint64_t n = 0; n < 3; ++n)
        ASSERT_TRUE(first.Deliver(camera1, n, n + 1));
    Finish(camera1);
    EXPECT_EQ(Copied(Header(1).Frames), 3u);
    EXPECT_EQ(Data(1).size(), 3u * 4096u);
}

// Capture-processing-only recordings store nothing; a device without buffers cannot record.
TEST_F(DeviceRecording, NothingIsPreparedWithoutStorageOrBuffers)
{
    SetUpRecording(1);
    PoolHardware& hardware = NewHardware({});
    RecordingCamera* camera = AddCamera(0, &hardware);
    SetFormat(0, 1);
    m_shared.recordingMode = RECORDING_MODE__CAPTURE_PROCESSOR;
    ASSERT_TRUE(Prepare(camera));
    EXPECT_FALSE(camera->RecordingOn());
    EXPECT_FALSE(fs::exists(Scene() / "camera.meta.1"));
    camera->FinishRecord();

    m_shared.recordingMode = RECORDING_MODE__STORAGE;
    RecordingCamera unallocated(0, &hardware, &m_shared);
    EXPECT_FALSE(unallocated.PrepareToRecord(&m_media, &m_recording, &m_scene));
    EXPECT_EQ(LastError(), "Camera 1: Devices was not initialized properly");
}

// Without a stream front-end a compressed recording cannot start, and says why.
TEST_F(DeviceRecording, CompressedRecordingWithoutCompressionStreamIsRefused)
{
    SetUpRecording(1);
    PoolHardware& hardware = NewHardware({});
    Camera camera(0, &hardware, 0, &m_shared);
    ASSERT_TRUE(camera.Init());
    ASSERT_TRUE(camera.AllocateBuffers(8));
    SetFormat(2, 3);
    ASSERT_TRUE(camera.PrepareToStart());
    EXPECT_FALSE(camera.PrepareToRecord(&m_media, &m_recording, &m_scene));
    EXPECT_EQ(LastError(), "Camera 1: Compression is not supported with given parameters");
    EXPECT_FALSE(fs::exists(Scene() / "camera.meta.1"));
}
