// The timestamp records a device writes ahead of their batch, on a clock of the test's: none before
// a period has passed since the oldest record not on the disk, all of them after it (also the
// reordered records of a stream with B-frames, chained as a finished batch would be), and the files
// of the finished recording byte for byte those of a recording that never wrote ahead.
#include <gtest/gtest.h>

#include <atomic>

#include "Copied.h"
#include "DeviceRecordingTestSupport.h"

using namespace recordingtest;

namespace
{

std::atomic<uint64_t> g_Now{0};
uint64_t TestClock()
{
    return g_Now.load();
}
uint64_t StoppedClock()
{
    return 0;
}

class DeviceRecordingAhead : public RecordingFixture
{
protected:
    void SetUp() override
    {
        RecordingFixture::SetUp();
        g_Now = 0;
        m_batch = std::make_unique<acqtest::ScopedEnv>("ACQ_TS_BATCH_RECORDS", "16");
    }
    void TearDown() override
    {
        RecordingFixture::TearDown();
        m_batch.reset();
    }

    // Two cameras of one recording: camera 1 on the test's clock, camera 2 on a clock that never
    // moves (it writes records only with full batches and at the finish).
    void PrepareCameras(PoolHardware& hardware, uint8_t compression, uint8_t keyFramePeriod)
    {
        SetUpRecording(2);
        SetFormat(compression == 1 ? 0 : 5, compression);
        for (uint32_t position = 0; position < 2; ++position)
        {
            RecordingCamera* camera = AddCamera(position, &hardware);
            camera->keyFramePeriod = keyFramePeriod;
            camera->SetTimestampClock(position == 0 ? &TestClock : &StoppedClock);
            ASSERT_TRUE(Prepare(camera)) << LastError();
        }
    }

    // Moves the test's clock on and has the writer of camera 1 look at it.
    void Advance(uint64_t milliseconds)
    {
        g_Now += milliseconds;
        cameras[0]->WakeWriter();
    }

    // Waits (bounded) until camera 1's timestamp file holds `count` written records.
    ::testing::AssertionResult RecordsOnDisk(size_t count)
    {
        const bool reached =
            nodetest::WaitUntil([&] { return storagetest::WrittenRecords(Scene() / "camera.ts.1").size() == count; },
                                std::chrono::seconds(10));
        const size_t written = storagetest::WrittenRecords(Scene() / "camera.ts.1").size();
        if (reached)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << written << " records written, " << count << " expected";
    }

    std::unique_ptr<acqtest::ScopedEnv> m_batch;
};

// Whether the records, in presentation order, chain from record 0 through every record in the order
// of their data (offsets back to back) and end one past the last, numbered 0, 1, ...
::testing::AssertionResult ChainedInStorageOrder(const std::vector<DATA_TS>& records)
{
    const int64_t count = static_cast<int64_t>(records.size());
    int64_t at = 0;
    uint64_t offset = 0;
    for (int64_t step = 0; step < count; ++step)
    {
        if (at < 0 || at >= count)
            return ::testing::AssertionFailure() << "step " << step << " leads to record " << at;
        if (records[at].GetDataOffset() != offset)
            return ::testing::AssertionFailure()
                   << "record " << at << " at offset " << records[at].GetDataOffset() << ", " << offset << " expected";
        offset += records[at].FrameBytes;
        at += records[at].ReorderDistance;
    }
    if (at != count)
        return ::testing::AssertionFailure() << "the chain ends at " << at;
    for (int64_t r = 0; r < count; ++r)
        if (records[r].GetFrameIndex() != uint64_t(r) || (r && records[r].Timestamp <= records[r - 1].Timestamp))
            return ::testing::AssertionFailure() << "record " << r << " out of presentation order";
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST_F(DeviceRecordingAhead, RawRecordsWaitAPeriodThenGoToTheirPlaceAndTheFilesEndAsWithoutThem)
{
    PoolHardware::Settings settings;
    settings.buffers = 16;
    PoolHardware& hardware = NewHardware(settings);
    PrepareCameras(hardware, 1, 1);
    ASSERT_FALSE(HasFatalFailure());
    auto deliver = [&](uint64_t first, uint64_t count) {
        for (uint64_t n = first; n < first + count; ++n)
            for (RecordingCamera* camera : {cameras[0].get(), cameras[1].get()})
                ASSERT_TRUE(hardware.Deliver(camera, n, 1000 + 10 * n));
        ASSERT_TRUE(cameras[0]->QueueDrained());
        ASSERT_TRUE(hardware.AllBack());
    };

    // Five frames stored, a period not over: their records wait in memory.
    deliver(0, 5);
    Advance(TimestampFlushTimer::DefaultPeriodMilliseconds - 1);
    deliver(5, 1);
    EXPECT_TRUE(RecordsOnDisk(0));
    // More than a second later they are on the disk, at the start of the batch, as the batch puts them.
    Advance(1000);
    EXPECT_TRUE(RecordsOnDisk(6));
    // The batch fills (16): written whole; then three records of the next batch go ahead after it.
    deliver(6, 13);
    EXPECT_TRUE(RecordsOnDisk(16));
    Advance(TimestampFlushTimer::DefaultPeriodMilliseconds);
    EXPECT_TRUE(RecordsOnDisk(19));
    const std::vector<DATA_TS> ahead = storagetest::WrittenRecords(Scene() / "camera.ts.1");
    for (uint64_t n = 0; n < ahead.size(); ++n)
    {
        EXPECT_EQ(Copied(ahead[n].Timestamp), 1000 + 10 * n);
        EXPECT_EQ(ahead[n].GetFrameIndex(), n);
        EXPECT_EQ(ahead[n].GetDataOffset(), n * 4096);
    }
    // Camera 2 never wrote ahead: its file holds the full batch only.
    EXPECT_EQ(storagetest::WrittenRecords(Scene() / "camera.ts.2").size(), 16u);

    deliver(19, 2);
    for (auto& camera : cameras)
        Finish(camera.get());
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(Records(1).size(), 21u);
    EXPECT_EQ(storagetest::ReadBytes(Scene() / "camera.ts.1"), storagetest::ReadBytes(Scene() / "camera.ts.2"));
    EXPECT_EQ(Data(1), Data(2));
    EXPECT_EQ(Copied(Header(1).Frames), 21u);
    EXPECT_EQ(fs::file_size(Scene() / "camera.meta.1"), fs::file_size(Scene() / "camera.meta.2"));
}

// A loop recording's ring of 8 slots: each buffer's write puts the record of the one before it in
// its slot of the timestamp file, the last one goes after a period when no buffer follows, a slot
// about to be written holds no record, and the finish writes the ring in time order.
TEST_F(DeviceRecordingAhead, RingRecordsGoWithTheNextBufferOrAfterAPeriod)
{
    SetUpRecording(1);
    PoolHardware& hardware = NewHardware({});
    RecordingCamera* camera = AddRingCamera(hardware, 8);
    camera->SetTimestampClock(&TestClock);
    ASSERT_TRUE(Prepare(camera)) << LastError();
    const fs::path ts = Scene() / "camera.ts.1";
    ASSERT_EQ(fs::file_size(ts), 8 * sizeof(DATA_TS));  // one record slot a frame slot
    auto deliver = [&](uint64_t first, uint64_t count) {
        for (uint64_t n = first; n < first + count; ++n)
            ASSERT_TRUE(hardware.Deliver(camera, n, 1000 + 10 * n));
        ASSERT_TRUE(camera->QueueDrained());
        ASSERT_TRUE(hardware.AllBack());
    };
    // The slots' records: frame n's in slot n % 8, or empty.
    auto slots = [&] {
        std::vector<int64_t> named;
        for (const DATA_TS& record : storagetest::ReadRecords(ts))
            named.push_back(record.GetFrames() ? static_cast<int64_t>(record.Timestamp - 1000) / 10 : -1);
        return named;
    };

    deliver(0, 3);
    EXPECT_EQ(slots(), (std::vector<int64_t>{0, 1, -1, -1, -1, -1, -1, -1}));
    Advance(TimestampFlushTimer::DefaultPeriodMilliseconds);
    EXPECT_TRUE(nodetest::WaitUntil([&] { return slots()[2] == 2; }, std::chrono::seconds(10)));
    // Round the ring: frame 10 is being written over frame 2's slot, whose record went first.
    deliver(3, 8);
    EXPECT_EQ(slots(), (std::vector<int64_t>{8, 9, -1, 3, 4, 5, 6, 7}));
    const std::vector<uint8_t> data = Data(1);
    for (const DATA_TS& record : storagetest::ReadRecords(ts))
        if (record.GetFrames())
        {
            EXPECT_EQ(record.GetDataOffset(), record.GetFrameIndex() * 4096);
            EXPECT_EQ(storagetest::FrameAt(data, record.GetDataOffset()), (record.Timestamp - 1000) / 10);
        }

    Finish(camera);
    EXPECT_EQ(LastError(), "");
    const std::vector<DATA_TS> records = Records(1);
    ASSERT_EQ(records.size(), 8u);
    for (uint64_t k = 0; k < 8; ++k)
    {
        EXPECT_EQ(Copied(records[k].Timestamp), 1000 + 10 * (3 + k));
        EXPECT_EQ(records[k].GetFrameIndex(), (3 + k) % 8);
    }
    EXPECT_EQ(RecInfo().exitCode, 0) << RecInfo().output;
}

// Groups of four stored in the encoder's order (presentation 0, 3, 1, 2): each write ahead leaves a
// chain that a container or a reader can follow, however the group's late frames moved the records
// written before them.
TEST_F(DeviceRecordingAhead, ReorderedRecordsOnTheDiskAlwaysFormAChain)
{
    PoolHardware& hardware = NewHardware({});
    PrepareCameras(hardware, 4, 4);  // H.264 in MP4
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(cameras[0]->TimestampCapacity(), 16u);
    for (RecordingCamera* camera : {cameras[0].get(), cameras[1].get()})
        ASSERT_TRUE(hardware.Deliver(camera, 0, 0));

    OutputPool outputs;
    const uint64_t order[] = {0, 3, 1, 2};
    constexpr uint64_t Frames = 22;  // one batch and six of the next
    uint64_t released = 0;
    for (uint64_t n = 0; n < Frames; ++n)
    {
        const uint64_t presentation = n / 4 * 4 + order[n % 4];
        for (RecordingCamera* camera : {cameras[0].get(), cameras[1].get()})
            camera->DeliverCompressedStorageStreamOutput(outputs.Make(n, 100 * presentation, 10 + uint32_t(n)));
        released += 1;
        ASSERT_TRUE(cameras[0]->OutputsReleased(released));
        // After every second output the records go ahead: the group is half there or whole.
        if (n % 2 == 1)
        {
            Advance(TimestampFlushTimer::DefaultPeriodMilliseconds);
            ASSERT_TRUE(RecordsOnDisk(n + 1)) << "after output " << n;
            std::vector<DATA_TS> written = storagetest::WrittenRecords(Scene() / "camera.ts.1");
            // The batch being filled starts after the full one.
            if (written.size() > 16)
            {
                const uint64_t base = written[16].GetDataOffset();
                written.erase(written.begin(), written.begin() + 16);
                for (DATA_TS& record : written)
                {
                    record.SetFrameIndex(record.GetFrameIndex() - 16);
                    record.SetDataOffset(record.GetDataOffset() - base);
                }
            }
            EXPECT_TRUE(ChainedInStorageOrder(written)) << "after output " << n;
        }
    }
    ASSERT_TRUE(cameras[1]->OutputsReleased(Frames));
    for (auto& camera : cameras)
        Finish(camera.get());
    const std::vector<DATA_TS> records = Records(1);
    ASSERT_EQ(records.size(), Frames);
    EXPECT_EQ(storagetest::ReadBytes(Scene() / "camera.ts.1"), storagetest::ReadBytes(Scene() / "camera.ts.2"));
    EXPECT_EQ(Data(1, ".mp4"), Data(2, ".mp4"));
}
