// StorageRead on files written by StorageWrite: positioning by time, steps, groups of pictures,
// offsets above 4 GiB, damaged files and recordings that were never finished.
#include <gtest/gtest.h>

#include <aio.h>
#include <fstream>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "Copied.h"
#include "Node/Storage/Read/StorageRead.h"
#include "storio/AioWorkers.h"
#include "StorageTestSupport.h"

namespace
{

using namespace storagetest;
using storagetest::operator<<;

constexpr uint64_t kEnd = ~0ull;

// Set before the first request of this program.
const bool kOneAioWorker = [] {
    storio::UseOneAioWorkerUnderThreadSanitizer();
    return true;
}();

// Byte i of frame f.
uint8_t FrameByte(uint64_t frame, uint64_t i)
{
    return static_cast<uint8_t>(frame * 31 + i * 7 + 1);
}

std::vector<uint8_t> FrameBytes(uint64_t frame, uint32_t size)
{
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i)
        bytes[i] = FrameByte(frame, i);
    return bytes;
}

// One timestamp record: first timestamp, frames, span.
struct RecordRun
{
    uint64_t ts;
    uint32_t frames;
    uint64_t span;
};

// A device's recording as the test writes it through StorageWrite.
struct Recording
{
    std::vector<RecordRun> runs;
    uint32_t frameSize = 64;            // raw: every frame; compressed: frame f has VariableSize(f)
    bool compressed = false;            // flag bit 0, one frame per record, data behind a 48-byte header
    uint32_t reservedWord = 0;          // the u32 at 316
    bool finished = true;               // false: the writer is dropped as a killed node leaves it
    uint64_t zeroRecords = 0;           // all-zero records after the runs (a reserved, unwritten batch)
    std::vector<DATA_TS> extraRecords;  // written after the runs, before the zero records
    uint32_t localIndex = 0;
    uint64_t claimedFrames = 0;  // frames the metadata counts beyond the runs'
    // Compressed: the order the frames are stored in (display positions), as an encoder with
    // B-frames stores them; empty: display order.
    std::vector<uint64_t> fileOrder;
};

uint32_t VariableSize(uint64_t frame)
{
    return 100 + static_cast<uint32_t>(frame % 37);
}

constexpr uint32_t kContainerHeader = 48;

std::vector<uint64_t> Sequence(uint64_t first, uint64_t count, uint64_t step = 1)
{
    std::vector<uint64_t> values;
    for (uint64_t i = 0; i < count; ++i)
        values.push_back(first + i * step);
    return values;
}

// Single-frame records every `interval` ticks from `first`.
std::vector<RecordRun> Frames(uint64_t count, uint64_t first = 1000, uint64_t interval = 10)
{
    std::vector<RecordRun> runs;
    for (uint64_t i = 0; i < count; ++i)
        runs.push_back({first + i * interval, 1, 0});
    return runs;
}

// The buffer of a group read with its per-frame arrays, as playback gives it to the reader.
struct GroupBuffer
{
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 16);
    uint32_t sizes[16] = {};
    uint64_t timestamps[16] = {};
    int32_t reorder[16] = {};
    FRAME_DESC frame;

    // ReadNextFrame of the group that holds the next frame into the whole buffer, with `slots` frame
    // slots.
    int Read(StorageRead& reader, uint32_t request, uint32_t slots)
    {
        frame.data = buffer.data();
        frame.framesInBuffer = slots;
        frame.paddedFrameSize = static_cast<uint32_t>(buffer.size());
        return reader.ReadNextFrame(&frame, request, sizes, timestamps, reorder);
    }
};

struct Delivered
{
    std::vector<uint64_t> frames;
    std::vector<uint64_t> timestamps;
    bool contentOk = true;
    int result = 0;  // the last ReadNextFrame result
};

class StorageReader : public StorageFixture
{
protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        OpenTestLog();
        Configure(Disks(1, 4));
        ASSERT_TRUE(CreateRecording(3000)) << LastErrorText();
    }

    fs::path Scene() const { return ScenePath(0, m_Media, m_Recording, m_Scene); }
    // What the log gained since the last call (the log is closed to drain it, then opened again).
    std::string NewLogText()
    {
        const std::string text = CloseTestLog();
        OpenTestLog();
        const std::string added = text.size() >= m_LogSeen ? text.substr(m_LogSeen) : text;
        m_LogSeen = text.size();
        return added;
    }
    MEDIA_ID Id() const { return MEDIA_ID{MEDIA_LOCATION__RECORDING_STORAGE, m_Media, m_Recording, m_Scene}; }

    // Writes the recording of camera localIndex + 1 through its writer.
    void Write(const Recording& recording)
    {
        StorageWrite writer;
        writer.Init(&m_Media, &m_Recording, &m_Scene, CAPTURE_DEVICE_TYPE__CAMERA, recording.localIndex,
                    recording.compressed ? "mp4" : "");
        const uint32_t dataStart = recording.compressed ? kContainerHeader : 0;
        ASSERT_TRUE(writer.CreateFiles(dataStart, sizeof(IMAGE_FORMAT), true)) << LastErrorText();

        std::vector<DATA_TS> records;
        std::vector<uint8_t> data;
        uint64_t frames = 0;
        if (!recording.fileOrder.empty())
            WriteStoredOrder(recording, &records, &data, &frames);
        for (const RecordRun& run : recording.fileOrder.empty() ? recording.runs : std::vector<RecordRun>{})
        {
            DATA_TS record{};
            record.Timestamp = run.ts;
            record.SetSpan(run.span);
            record.SetFrames(run.frames);
            record.SetFrameIndex(frames);
            record.SetDataOffset(data.size());
            record.ReorderDistance = 1;
            record.FrameBytes = recording.compressed ? VariableSize(frames) : recording.frameSize;
            for (uint32_t f = 0; f < run.frames; ++f, ++frames)
            {
                const std::vector<uint8_t> bytes =
                    FrameBytes(frames, recording.compressed ? VariableSize(frames) : recording.frameSize);
                data.insert(data.end(), bytes.begin(), bytes.end());
            }
            records.push_back(record);
        }
        records.insert(records.end(), recording.extraRecords.begin(), recording.extraRecords.end());

        CameraMetadata metadata{};
        std::strcpy(metadata.header.DeviceInfo.Name, "Reader cam");
        metadata.header.FrameSize = recording.compressed ? 200 : recording.frameSize;
        metadata.header.Frames = frames + recording.claimedFrames;
        metadata.header.FirstTimestamp = recording.runs.empty() ? 0 : recording.runs.front().ts;
        metadata.header.LastTimestamp = recording.runs.empty() ? 0 : recording.runs.back().ts;
        metadata.header.TicksPerSecond = 1000000;
        metadata.header.Flags =
            recording.compressed ? DEVICE_METADATA_FLAG_COMPRESSED | DEVICE_METADATA_FLAG_LONG_GOP : 0;
        metadata.header.DataStart = recording.compressed || recording.reservedWord ? kContainerHeader : 0;
        std::memcpy(metadata.header.Reserved, &recording.reservedWord, sizeof(uint32_t));
        for (int i = 0; i < 28; ++i)
            metadata.header.ContainerInfo[i] = static_cast<uint8_t>(0xC0 + i);
        metadata.header.TailLength = sizeof(IMAGE_FORMAT);
        metadata.tail.Width = 64;
        metadata.tail.Height = 32;
        ASSERT_TRUE(writer.WriteInitialMetadata(&metadata.header, sizeof(metadata))) << LastErrorText();

        ASSERT_TRUE(writer.IncreaseReservedSpace_TS((records.size() + recording.zeroRecords) * sizeof(DATA_TS)));
        if (!data.empty())
        {
            ASSERT_TRUE(writer.WriteCaptureDevice_Data(data.data(), static_cast<uint32_t>(data.size())));
        }
        if (!records.empty())
        {
            ASSERT_TRUE(
                writer.WriteCaptureDevice_TS(records.data(), static_cast<uint32_t>(records.size() * sizeof(DATA_TS))));
        }
        if (!recording.finished)
            return;  // the writer goes without a finish: files closed as the kernel closes a killed process's
        // A finished file has no reserved records left.
        writer.CloseTSFile();
        const std::vector<uint8_t> header(kContainerHeader, 0xAB);
        writer.CloseDataFile(recording.compressed ? header.data() : nullptr,
                             recording.compressed ? kContainerHeader : 0, nullptr, 0);
        ASSERT_TRUE(writer.CloseMetadataFiles(&metadata.header, sizeof(metadata))) << LastErrorText();
    }

    // One record per frame (the runs in display order), the frames' bytes in the stored order, each
    // record chained to the record of the frame stored after it.
    static void WriteStoredOrder(const Recording& recording, std::vector<DATA_TS>* records, std::vector<uint8_t>* data,
                                 uint64_t* frames)
    {
        const std::vector<uint64_t>& order = recording.fileOrder;
        *frames = order.size();
        records->assign(order.size(), DATA_TS{});
        for (size_t k = 0; k < order.size(); ++k)
        {
            const uint64_t f = order[k];
            DATA_TS& record = (*records)[f];
            record.Timestamp = recording.runs[f].ts;
            record.SetFrames(1);
            record.SetFrameIndex(f);
            record.SetDataOffset(data->size());
            record.ReorderDistance =
                static_cast<int8_t>(int64_t(k + 1 < order.size() ? order[k + 1] : order.size()) - int64_t(f));
            record.FrameBytes = VariableSize(f);
            const std::vector<uint8_t> bytes = FrameBytes(f, VariableSize(f));
            data->insert(data->end(), bytes.begin(), bytes.end());
        }
    }

    bool Open(StorageRead& reader, uint32_t globalID = 1, Buffer* meta = nullptr)
    {
        Buffer own;
        const MEDIA_ID id = Id();
        return reader.OpenMedia(&id, g_Config.GetClusterTopology(), CAPTURE_DEVICE_TYPE__CAMERA, globalID,
                                meta ? meta : &own, false) &&
               reader.OpenDataAndTSFiles(false);
    }

    // Reads frame after frame (alternating two buffers, as playback does) until the range ends.
    static Delivered ReadAll(StorageRead& reader, bool compressed, size_t limit = 10000)
    {
        Delivered delivered;
        std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(1 << 16), std::vector<uint8_t>(1 << 16)};
        for (uint32_t request = 0; delivered.frames.size() < limit; request ^= 1)
        {
            FRAME_DESC frame;
            frame.data = buffers[request].data();
            frame.framesInBuffer = 1;
            frame.paddedFrameSize = static_cast<uint32_t>(buffers[request].size());
            delivered.result = reader.ReadNextFrame(&frame, request, nullptr, nullptr, nullptr);
            if (delivered.result <= 0)
                break;
            if (!reader.WaitTillFrameReady(request))
            {
                delivered.result = -2;
                break;
            }
            delivered.frames.push_back(frame.frameNumber);
            delivered.timestamps.push_back(frame.timestamp);
            const uint32_t size = compressed ? VariableSize(frame.frameNumber) : frame.frameSize;
            delivered.contentOk =
                delivered.contentOk && frame.frameSize == size &&
                std::equal(frame.data, frame.data + size, FrameBytes(frame.frameNumber, size).begin());
        }
        return delivered;
    }

    // Camera 1 as a loop recording: one 64-byte frame per record, the records in time order (1000,
    // 1010, ...) naming their ring slots `slots`, the data file `slotsInFile` slots long.
    void WriteRing(const std::vector<uint64_t>& slots, uint64_t slotsInFile)
    {
        constexpr uint32_t kSize = 64;
        StorageWrite writer;
        writer.Init(&m_Media, &m_Recording, &m_Scene, CAPTURE_DEVICE_TYPE__CAMERA, 0, "");
        ASSERT_TRUE(writer.CreateFiles(0, sizeof(IMAGE_FORMAT), true)) << LastErrorText();
        for (uint64_t slot = 0; slot < slotsInFile; ++slot)
        {
            const std::vector<uint8_t> bytes = FrameBytes(slot, kSize);
            ASSERT_TRUE(writer.WriteCaptureDevice_Data(bytes.data(), kSize));
        }
        std::vector<DATA_TS> records;
        for (size_t k = 0; k < slots.size(); ++k)
        {
            DATA_TS record{};
            record.Timestamp = 1000 + 10 * k;
            record.SetFrames(1);
            record.SetFrameIndex(slots[k]);
            record.SetDataOffset(slots[k] * kSize);
            record.ReorderDistance = 1;
            record.FrameBytes = kSize;
            records.push_back(record);
        }
        ASSERT_TRUE(
            writer.WriteCaptureDevice_TS(records.data(), static_cast<uint32_t>(records.size() * sizeof(DATA_TS))));
        writer.CloseTSFile();
        writer.CloseDataFile(nullptr, 0, nullptr, 0);
        CameraMetadata metadata{};
        metadata.header.FrameSize = kSize;
        metadata.header.Frames = records.size();
        metadata.header.FirstTimestamp = records.front().Timestamp;
        metadata.header.LastTimestamp = records.back().Timestamp;
        metadata.header.TicksPerSecond = 1000000;
        metadata.header.TailLength = sizeof(IMAGE_FORMAT);
        ASSERT_TRUE(writer.CloseMetadataFiles(&metadata.header, sizeof(metadata))) << LastErrorText();
    }

    size_t m_LogSeen = 0;
};

// ---- The edge cases, one table ----

struct RangeCase
{
    const char* title;
    Recording recording;
    uint64_t start, end, step;
    bool back;
    bool opens;      // OpenDataAndTSFiles
    int positioned;  // RequestRange
    std::vector<uint64_t> frames;
    std::vector<uint64_t> timestamps;
    const char* message;  // in the error text or the log
};

class StorageReaderRange : public StorageReader, public ::testing::WithParamInterface<RangeCase>
{};

DATA_TS ZeroFrameRecord(uint64_t ts)
{
    DATA_TS record{};
    record.Timestamp = ts;
    return record;
}

Recording Unfinished(std::vector<RecordRun> runs, std::vector<DATA_TS> extra = {})
{
    Recording recording;
    recording.runs = std::move(runs);
    recording.extraRecords = std::move(extra);
    recording.finished = false;
    recording.zeroRecords = 8;
    return recording;
}

Recording Finished(std::vector<RecordRun> runs, std::vector<DATA_TS> extra = {})
{
    Recording recording;
    recording.runs = std::move(runs);
    recording.extraRecords = std::move(extra);
    return recording;
}

Recording RawFlagged()
{
    Recording recording = Finished(Frames(5));
    recording.reservedWord = 1;
    return recording;
}

const RangeCase kRangeCases[] = {
    {"equal first timestamps",
     Finished({{1000, 1, 0}, {1000, 1, 0}}),
     0,
     kEnd,
     0,
     false,
     false,
     0,
     {},
     {},
     "Camera 1: Invalid timestamp file"},
    {"five frames over a span of 1000", Finished({{1000, 5, 1000}}), 0, kEnd, 0, false, true, 1, Sequence(0, 5),
     Sequence(1000, 5, 250), nullptr},
    {"five frames over a span of 999", Finished({{1000, 5, 999}}), 0, kEnd, 0, false, true, 1, Sequence(0, 5),
     Sequence(1000, 5, 249), nullptr},
    {"start between two frames",
     Finished(Frames(10)),
     1015,
     1045,
     0,
     false,
     true,
     1,
     {2, 3, 4},
     {1020, 1030, 1040},
     nullptr},
    {"end before start",
     Finished(Frames(10)),
     1050,
     1040,
     0,
     false,
     true,
     -1,
     {},
     {},
     "Camera 1: Invalid playback request range ([1050; 1040])"},
    {"range past the end", Finished(Frames(10)), 5000, 6000, 0, false, true, 0, {}, {}, nullptr},
    {"range past the end with back", Finished(Frames(10)), 5000, 6000, 0, true, true, 1, {9}, {1090}, nullptr},
    {"whole recording includes the last frame", Finished(Frames(10)), 0, kEnd, 0, false, true, 1, Sequence(0, 10),
     Sequence(1000, 10, 10), nullptr},
    {"step of three intervals",
     Finished(Frames(10)),
     0,
     kEnd,
     30,
     false,
     true,
     1,
     {0, 3, 6, 9},
     {1000, 1030, 1060, 1090},
     nullptr},
    {"step inside multi-frame records",
     Finished({{1000, 4, 30}, {1040, 4, 30}}),
     0,
     kEnd,
     25,
     false,
     true,
     1,
     {0, 3, 6},
     {1000, 1030, 1060},
     nullptr},
    {"raw flag at 316", RawFlagged(), 0, kEnd, 0, false, true, 1, Sequence(0, 5), Sequence(1000, 5, 10), nullptr},
    {"all-zero record in a finished recording",
     Finished(Frames(4), {DATA_TS{}}),
     0,
     kEnd,
     0,
     false,
     false,
     0,
     {},
     {},
     "Camera 1: Invalid timestamp file"},
    {"unfinished: records before the zeroed batch", Unfinished(Frames(6)), 0, kEnd, 0, false, true, 1, Sequence(0, 6),
     Sequence(1000, 6, 10), "WARNING: Camera 1: Recording was not finished"},
    {"unfinished: a record without frames still fails",
     Unfinished(Frames(3), {ZeroFrameRecord(2000)}),
     0,
     kEnd,
     0,
     false,
     false,
     0,
     {},
     {},
     "Camera 1: Invalid timestamp file"},
};

TEST_P(StorageReaderRange, PositionsAndDelivers)
{
    const RangeCase& c = GetParam();
    Write(c.recording);
    ASSERT_FALSE(HasFatalFailure());
    ClearLastError();

    // An unfinished recording's records are checked when its metadata is opened, the others' with
    // the data file.
    StorageRead reader;
    const bool opened = Open(reader);
    EXPECT_EQ(opened, c.opens);
    if (opened)
    {
        EXPECT_EQ(reader.RequestRange(c.start, c.end, c.step, c.back, false, false), c.positioned);
        if (c.positioned == 1)
        {
            const Delivered delivered = ReadAll(reader, false);
            EXPECT_EQ(delivered.result, 0);
            EXPECT_EQ(delivered.frames, c.frames);
            EXPECT_EQ(delivered.timestamps, c.timestamps);
            EXPECT_TRUE(delivered.contentOk);
            EXPECT_EQ(reader.GetNextFrameNumber(), StorageRead::NoFrame);
        }
        const uint64_t headerFrames = reader.GetHeader().Frames;  // a copy: the field is packed
        EXPECT_EQ(headerFrames, reader.GetFrameCount());
    }
    else
    {
        EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
    }
    if (c.message)
    {
        const std::string log = CloseTestLog();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StorageReaderRange, ::testing::ValuesIn(kRangeCases), ByTitle());

// ---- Flags of an empty range ----

TEST_F(StorageReader, EmptyRangeFlagsPickTheFrameBeforeTheNextOrTheNearest)
{
    Write(Finished(Frames(10)));
    StorageRead reader;
    ASSERT_TRUE(Open(reader));
    struct Flags
    {
        const char* title;
        uint64_t start, end;
        bool back, forward, nearest;
        int result;
        uint64_t frame;
    };
    // Frames lie at 1000, 1010, ..., 1090; [1042, 1044] holds none.
    const Flags cases[] = {
        {"no flag", 1042, 1044, false, false, false, 0, StorageRead::NoFrame},
        {"back", 1042, 1044, true, false, false, 1, 4},
        {"forward", 1042, 1044, false, true, false, 1, 5},
        {"nearest to the frame before", 1042, 1044, false, false, true, 1, 4},
        {"nearest to the frame after", 1046, 1048, false, false, true, 1, 5},
        {"nearest past the end", 2000, 3000, false, false, true, 1, 9},
        {"forward past the end", 2000, 3000, false, true, false, 0, StorageRead::NoFrame},
        {"back before the start", 10, 20, true, false, false, 0, StorageRead::NoFrame},
    };
    for (const Flags& f : cases)
    {
        SCOPED_TRACE(f.title);
        EXPECT_EQ(reader.RequestRange(f.start, f.end, 0, f.back, f.forward, f.nearest), f.result);
        EXPECT_EQ(reader.GetNextFrameNumber(), f.frame);
        if (f.result == 1)
        {
            const Delivered delivered = ReadAll(reader, false);
            ASSERT_EQ(delivered.frames.size(), 1u);
            EXPECT_EQ(delivered.frames[0], f.frame);
            EXPECT_TRUE(delivered.contentOk);
        }
    }
}

TEST_F(StorageReader, StepChangesWhileReading)
{
    Write(Finished(Frames(20)));
    StorageRead reader;
    ASSERT_TRUE(Open(reader));
    ASSERT_EQ(reader.RequestRange(0, kEnd, 0, false, false, false), 1);
    std::vector<uint64_t> frames;
    std::vector<uint8_t> buffer(4096);
    for (int i = 0; i < 20; ++i)
    {
        FRAME_DESC frame;
        frame.data = buffer.data();
        frame.framesInBuffer = 1;
        frame.paddedFrameSize = static_cast<uint32_t>(buffer.size());
        if (reader.ReadNextFrame(&frame, 0, nullptr, nullptr, nullptr) != 1)
            break;
        ASSERT_TRUE(reader.WaitTillFrameReady(0));
        frames.push_back(frame.frameNumber);
        if (frames.size() == 3)
            reader.UpdateStep(50);  // frame 3 is positioned already; after it every fifth frame
    }
    EXPECT_EQ(frames, (std::vector<uint64_t>{0, 1, 2, 3, 8, 13, 18}));
}

// A filter decides in place of the step: it is asked once for each frame of the range, in time order,
// with the range's next frame (none past the range's end); the frames it refuses are not read, and a
// request whose first frame it refuses starts at the next one it takes.
TEST_F(StorageReader, FilterPicksTheFramesAndSeesEachFrameOfTheRangeOnce)
{
    // Frames 0-3 in one record, 4 alone, 5-9 in one record: 10 ticks apart from 1000.
    Write(Finished({{1000, 4, 30}, {1040, 1, 0}, {1050, 5, 40}}));
    ASSERT_FALSE(HasFatalFailure());
    struct Asked
    {
        uint64_t frame, timestamp;
        bool hasNext;
        uint64_t next;
        bool operator==(const Asked&) const = default;
    };
    class Filter : public StorageReadFilter
    {
    public:
        explicit Filter(bool takeOdd) : m_bTakeOdd(takeOdd) {}
        bool Delivers(uint64_t frameNumber, uint64_t timestamp, bool hasNext, uint64_t next) override
        {
            asked.push_back({frameNumber, timestamp, hasNext, next});
            return m_bTakeOdd && frameNumber % 2 == 1;
        }
        std::vector<Asked> asked;

    private:
        bool m_bTakeOdd;
    };
    StorageRead reader;
    ASSERT_TRUE(Open(reader));
    Filter odd(true);
    reader.SetFilter(&odd);
    ASSERT_EQ(reader.RequestRange(995, 1075, 30, false, false, true), 1);
    const Delivered delivered = ReadAll(reader, false);
    EXPECT_EQ(delivered.result, 0);
    EXPECT_EQ(delivered.frames, (std::vector<uint64_t>{1, 3, 5, 7}));
    EXPECT_TRUE(delivered.contentOk);
    std::vector<Asked> expected;
    for (uint64_t f = 0; f <= 7; ++f)
        expected.push_back({f, 1000 + 10 * f, f < 7, f < 7 ? 1010 + 10 * f : 0});
    EXPECT_EQ(odd.asked, expected);

    // Every frame refused: nothing to deliver.
    Filter none(false);
    reader.SetFilter(&none);
    EXPECT_EQ(reader.RequestRange(995, 1075, 0, false, false, true), 0);
    EXPECT_EQ(none.asked.size(), 8u);
    EXPECT_EQ(reader.GetNextFrameNumber(), StorageRead::NoFrame);
}

// ---- Groups of pictures ----

TEST_F(StorageReader, GroupOfPicturesIsReadWholeOnceAndContainerDataIsThere)
{
    Recording recording = Finished(Frames(40));
    recording.compressed = true;
    Write(recording);
    StorageRead reader;
    Buffer meta;
    ASSERT_TRUE(Open(reader, 1, &meta)) << CloseTestLog();
    EXPECT_TRUE(reader.IsVariableSize());
    EXPECT_STREQ(reader.GetHeader().DataFileSuffix, "mp4");
    const uint64_t dataStart = reader.GetHeader().DataStart;  // a copy: the field is packed
    EXPECT_EQ(dataStart, kContainerHeader);
    reader.SetKeyFramePeriod(10);

    uint8_t info[32];
    reader.GetContainerSpecificInfo(info);
    EXPECT_EQ(info[0], 0xC0);
    EXPECT_EQ(info[27], 0xC0 + 27);
    std::vector<uint8_t> header(kContainerHeader);
    ASSERT_TRUE(reader.ReadContainerData(0, header.data(), kContainerHeader));
    EXPECT_EQ(header, std::vector<uint8_t>(kContainerHeader, 0xAB));

    // Asked for frame 25 (timestamp 1250): frames 20..29 from the key frame on.
    ASSERT_EQ(reader.RequestRange(1250, kEnd, 0, false, false, false), 1);
    GroupBuffer group;
    const std::vector<uint8_t>& buffer = group.buffer;
    const uint32_t* sizes = group.sizes;
    const FRAME_DESC& frame = group.frame;
    ASSERT_EQ(group.Read(reader, 0, 16), 1);
    ASSERT_TRUE(reader.WaitTillFrameReady(0));
    EXPECT_EQ(frame.framesInBuffer, 10u);
    EXPECT_EQ(frame.frameNumber, 20u);
    EXPECT_EQ(frame.timestamp, 1200u);
    uint32_t offset = 0;
    for (uint32_t k = 0; k < 10; ++k)
    {
        SCOPED_TRACE(k);
        EXPECT_EQ(sizes[k], VariableSize(20 + k));
        EXPECT_EQ(group.timestamps[k], 1200u + 10 * k);
        EXPECT_EQ(group.reorder[k], 1);
        EXPECT_TRUE(std::equal(buffer.begin() + offset, buffer.begin() + offset + sizes[k],
                               FrameBytes(20 + k, sizes[k]).begin()));
        offset += sizes[k];
    }
    EXPECT_EQ(frame.frameSize, offset);

    // Frame 26 lies in the group just read: nothing is read, the position moves on.
    EXPECT_EQ(reader.GetNextFrameNumber(), 26u);
    EXPECT_EQ(group.Read(reader, 1, 16), 1);
    EXPECT_EQ(frame.framesInBuffer, 0u);
    EXPECT_TRUE(reader.WaitTillFrameReady(1));
    EXPECT_EQ(reader.GetNextFrameNumber(), 27u);

    // A buffer with fewer slots than the group: refused.
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_EQ(group.Read(reader, 0, 16), 1);
    }
    EXPECT_EQ(reader.GetNextFrameNumber(), 30u);
    EXPECT_EQ(group.Read(reader, 0, 4), -1);
    EXPECT_TRUE(ErrorTextHas("Camera 1: GOP size is more than supplied buffer")) << LastErrorText();
}

// ---- Offsets above 4 GiB ----

TEST_F(StorageReader, CompressedFramesBeyondFourGiBAreReadAtTheirOffsets)
{
    // Frame 0 written by the writer; frame 1 at 5,000,000,000 bytes after the data start, in a sparse
    // data file.
    constexpr uint64_t kFarOffset = 5000000000ull;
    StorageWrite writer;
    writer.Init(&m_Media, &m_Recording, &m_Scene, CAPTURE_DEVICE_TYPE__CAMERA, 0, "mp4");
    ASSERT_TRUE(writer.CreateFiles(kContainerHeader, sizeof(IMAGE_FORMAT), true));
    const std::vector<uint8_t> first = FrameBytes(0, VariableSize(0));
    const std::vector<uint8_t> far = FrameBytes(1, VariableSize(1));
    ASSERT_TRUE(writer.WriteCaptureDevice_Data(first.data(), static_cast<uint32_t>(first.size())));
    DATA_TS records[2] = {};
    for (int i = 0; i < 2; ++i)
    {
        records[i].Timestamp = 1000 + 10 * i;
        records[i].SetFrames(1);
        records[i].SetFrameIndex(i);
        records[i].ReorderDistance = 1;
        records[i].FrameBytes = VariableSize(i);
    }
    records[1].SetDataOffset(kFarOffset);
    ASSERT_TRUE(writer.WriteCaptureDevice_TS(records, sizeof(records)));
    writer.CloseTSFile();
    writer.CloseDataFile(nullptr, 0, nullptr, 0);
    CameraMetadata metadata{};
    metadata.header.Frames = 2;
    metadata.header.FrameSize = 200;
    metadata.header.Flags = DEVICE_METADATA_FLAG_COMPRESSED;
    metadata.header.DataStart = kContainerHeader;
    metadata.header.TailLength = sizeof(IMAGE_FORMAT);
    ASSERT_TRUE(writer.CloseMetadataFiles(&metadata.header, sizeof(metadata)));
    {
        const int fd = open((Scene() / "camera.data.1.mp4").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const ssize_t written = pwrite(fd, far.data(), far.size(), static_cast<off_t>(kContainerHeader + kFarOffset));
        close(fd);
        ASSERT_EQ(written, static_cast<ssize_t>(far.size()));
    }

    StorageRead reader;
    ASSERT_TRUE(Open(reader)) << CloseTestLog();
    ASSERT_EQ(reader.RequestRange(0, kEnd, 0, false, false, false), 1);
    const Delivered delivered = ReadAll(reader, true);
    EXPECT_EQ(delivered.frames, (std::vector<uint64_t>{0, 1}));
    EXPECT_TRUE(delivered.contentOk);
    EXPECT_EQ(delivered.result, 0);
}

// ---- Damaged files ----

TEST_F(StorageReader, TruncatedDataFileFailsTheReadOfTheMissingFrames)
{
    Write(Finished(Frames(10)));
    StorageRead reader;
    ASSERT_TRUE(Open(reader));
    // Cut after the open: the reader counted 10 frames, the file holds 5 and a part of the sixth.
    fs::resize_file(Scene() / "camera.data.1", 5 * 64 + 10);
    ASSERT_EQ(reader.RequestRange(0, kEnd, 0, false, false, false), 1);
    const Delivered delivered = ReadAll(reader, false);
    // Frames 0..4 whole; frame 5 only in part: refused, not handed out with stale bytes.
    EXPECT_EQ(delivered.frames, Sequence(0, 5));
    EXPECT_TRUE(delivered.contentOk);
    EXPECT_EQ(delivered.result, -2);
    EXPECT_TRUE(ErrorTextHas("Camera 1: Cannot read media during playback (61)")) << LastErrorText();
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);

    // The reader stays usable: positioned again, it reads what is there.
    ASSERT_EQ(reader.RequestRange(1020, 1040, 0, false, false, false), 1);
    EXPECT_EQ(ReadAll(reader, false).frames, (std::vector<uint64_t>{2, 3}));
}

// Files that hold fewer frames than the metadata counts, opened: the reader counts and delivers the
// frames they hold, from the first up to the first that is not whole, and says why (code 1).
TEST_F(StorageReader, FilesHoldingLessThanTheMetadataCountsAreReadAsFarAsTheyHold)
{
    struct Case
    {
        const char* title;
        uint64_t dataBytes;      // the data file cut to this size (0: left whole)
        uint64_t claimedFrames;  // frames the metadata counts beyond the records'
        uint64_t held;
    };
    const Case cases[] = {
        {"data file cut in frame 5", 5 * 64 + 10, 0, 5},
        {"data file cut in its first frame", 10, 0, 0},
        {"data file one byte short", 10 * 64 - 1, 0, 9},
        {"metadata counting 50 more", 0, 50, 10},
    };
    // One camera each.
    for (uint32_t camera = 1; camera <= std::size(cases); ++camera)
    {
        const Case& c = cases[camera - 1];
        SCOPED_TRACE(c.title);
        Recording recording = Finished(Frames(10));
        recording.claimedFrames = c.claimedFrames;
        recording.localIndex = camera - 1;
        Write(recording);
        if (c.dataBytes)
            fs::resize_file(Scene() / ("camera.data." + std::to_string(camera)), c.dataBytes);
        ClearLastError();
        StorageRead reader;
        ASSERT_TRUE(Open(reader, camera));
        EXPECT_EQ(reader.GetFrameCount(), c.held);
        const uint64_t headerFrames = reader.GetHeader().Frames;  // a copy: the packed field is misaligned
        EXPECT_EQ(headerFrames, c.held);
        EXPECT_TRUE(std::string(reader.GetDamage())
                        .find("Camera " + std::to_string(camera) + ": The metadata counts " +
                              std::to_string(10 + c.claimedFrames) + " frames, the timestamp and data files hold " +
                              std::to_string(c.held)) == 0)
            << reader.GetDamage();
        EXPECT_TRUE(ErrorTextHas(reader.GetDamage())) << LastErrorText();
        EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__DEVICE_FAILURE);
        ASSERT_EQ(reader.RequestRange(0, kEnd, 0, false, false, false), 1);
        const Delivered delivered = ReadAll(reader, false);
        EXPECT_EQ(delivered.frames, Sequence(0, c.held));
        EXPECT_EQ(delivered.result, 0);
    }
}

// A compressed stream stored out of display order (groups of 10 stored as I P B B P B B P B B) whose
// data file lacks frames. A frame may depend on any frame stored before it, so the frames held end
// where the first frame stored that is not in the file starts: the count runs from frame 0 up to the
// first frame not held, and a group read hands over the group's frames stored before that point,
// which the frames counted need, and nothing behind it.
TEST_F(StorageReader, CompressedFramesHeldEndAtTheFirstStoredFrameMissing)
{
    std::vector<uint64_t> order;
    for (uint64_t base : {0, 10})
        for (uint64_t f : {0, 3, 1, 2, 6, 4, 5, 9, 7, 8})
            order.push_back(base + f);
    const auto storedBytes = [&](size_t stored) {
        uint64_t bytes = 0;
        for (size_t k = 0; k < stored; ++k)
            bytes += VariableSize(order[k]);
        return bytes;
    };
    struct Case
    {
        const char* title;
        uint64_t dataBytes;  // frame bytes left in the data file
        bool bogusRecord13;  // frame 13's record claims 2 GiB
        uint64_t held;
        std::vector<uint64_t> groupFrames;  // the frames, in stored order, the read of frame 10's group hands over
    };
    const Case cases[] = {
        {"cut after frames 10, 13 and 11 of the second group", storedBytes(13), false, 12, {10, 13, 11}},
        {"cut inside frame 13, stored second", storedBytes(11) + 20, false, 11, {10}},
        {"frame 13's record reaching past the file", storedBytes(20), true, 11, {10}},
    };
    for (uint32_t camera = 1; camera <= std::size(cases); ++camera)
    {
        const Case& c = cases[camera - 1];
        SCOPED_TRACE(c.title);
        Recording recording = Finished(Frames(20));
        recording.compressed = true;
        recording.fileOrder = order;
        recording.localIndex = camera - 1;
        Write(recording);
        const std::string suffix = std::to_string(camera);
        fs::resize_file(Scene() / ("camera.data." + suffix + ".mp4"), kContainerHeader + c.dataBytes);
        if (c.bogusRecord13)
        {
            std::fstream ts(Scene() / ("camera.ts." + suffix), std::ios::in | std::ios::out | std::ios::binary);
            const uint32_t bytes = 0x7FFFFFF0;
            ts.seekp(13 * sizeof(DATA_TS) + offsetof(DATA_TS, FrameBytes));
            ts.write(reinterpret_cast<const char*>(&bytes), sizeof(bytes));
        }
        StorageRead reader;
        ASSERT_TRUE(Open(reader, camera));
        EXPECT_EQ(reader.GetFrameCount(), c.held);
        EXPECT_NE(reader.GetDamage()[0], 0);
        reader.SetKeyFramePeriod(10);
        ASSERT_EQ(reader.RequestRange(1100, kEnd, 0, false, false, false), 1);

        GroupBuffer group;
        const FRAME_DESC& frame = group.frame;
        ASSERT_EQ(group.Read(reader, 0, 10), 1) << LastErrorText();
        ASSERT_TRUE(reader.WaitTillFrameReady(0)) << LastErrorText();
        EXPECT_EQ(frame.frameNumber, 10u);
        EXPECT_EQ(frame.framesInBuffer, 10u) << "the records of the whole group";
        std::vector<uint8_t> expected;
        for (uint64_t f : c.groupFrames)
        {
            const std::vector<uint8_t> bytes = FrameBytes(f, VariableSize(f));
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        ASSERT_GE(frame.frameSize, expected.size());
        EXPECT_LT(frame.frameSize, expected.size() + VariableSize(order[10 + c.groupFrames.size()]))
            << "no whole frame stored after those handed over";
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), group.buffer.begin()));
        // The frames of the group after the first come from the buffer read; the last is the last held.
        uint64_t last = 10;
        while (group.Read(reader, 1, 10) == 1)
        {
            EXPECT_EQ(frame.framesInBuffer, 0u);
            ++last;
        }
        EXPECT_EQ(last, c.held - 1);
    }
}

// A loop recording's ring of 8 slots whose slot 4 holds none of its frames (its node was killed as
// it wrote there, and the repair kept the rest): the 7 frames are read, oldest first, each from its
// slot, although slot 7 lies beyond the frame count.
TEST_F(StorageReader, RingWithAnEmptySlotIsReadWhole)
{
    const std::vector<uint64_t> slots = {5, 6, 7, 0, 1, 2, 3};
    WriteRing(slots, 8);
    ASSERT_FALSE(HasFatalFailure());
    StorageRead reader;
    ASSERT_TRUE(Open(reader)) << LastErrorText();
    ASSERT_EQ(reader.RequestRange(0, kEnd, 0, false, false, false), 1);
    const Delivered delivered = ReadAll(reader, false);
    EXPECT_EQ(delivered.frames, slots);
    EXPECT_EQ(delivered.timestamps, Sequence(1000, 7, 10));
    EXPECT_TRUE(delivered.contentOk);
    EXPECT_EQ(delivered.result, 0);
}

// A repaired loop recording: a ring of 60 slots holding 59 consecutive frames, the slot its node was
// writing when it was killed empty (the newest frame in the slot before it, the oldest in the slot
// after), the data file cut after the last slot that holds a frame, as the repair leaves them. For
// every position of the empty slot the reader counts 59 frames, the header it hands on says 59, and a
// whole read delivers the 59, oldest first, each from its slot.
TEST_F(StorageReader, RepairedRingIsReadWholeWhicheverSlotIsEmpty)
{
    constexpr uint64_t kSlots = 60;
    for (uint64_t empty = 0; empty < kSlots; ++empty)
    {
        SCOPED_TRACE("empty slot " + std::to_string(empty));
        ASSERT_TRUE(CreateRecording(5000 + 3 * static_cast<uint32_t>(empty))) << LastErrorText();
        std::vector<uint64_t> slots;
        for (uint64_t k = 1; k < kSlots; ++k)
            slots.push_back((empty + k) % kSlots);
        WriteRing(slots, *std::max_element(slots.begin(), slots.end()) + 1);
        ASSERT_FALSE(HasFatalFailure());

        StorageRead reader;
        ASSERT_TRUE(Open(reader)) << LastErrorText();
        EXPECT_EQ(reader.GetFrameCount(), slots.size());
        const uint64_t headerFrames = reader.GetHeader().Frames;  // a copy: the packed field is misaligned
        EXPECT_EQ(headerFrames, slots.size());
        EXPECT_STREQ(reader.GetDamage(), "");
        ASSERT_EQ(reader.RequestRange(0, kEnd, 0, false, false, false), 1);
        const Delivered delivered = ReadAll(reader, false);
        EXPECT_EQ(delivered.frames, slots);
        EXPECT_EQ(delivered.timestamps, Sequence(1000, slots.size(), 10));
        EXPECT_TRUE(delivered.contentOk);
        EXPECT_EQ(delivered.result, 0);
    }
}

struct BrokenMetadata
{
    const char* title;
    uint32_t tailLength;
    uint64_t fileSize;  // the metadata file cut or grown to this (0: unchanged)
    const char* suffix;
    const char* message;
};

TEST_F(StorageReader, DamagedMetadataIsRefused)
{
    Write(Finished(Frames(3)));
    const fs::path file = Scene() / "camera.meta.1";
    const std::vector<uint8_t> good = ReadBytes(file);
    const BrokenMetadata cases[] = {
        {"tail length 0", 0, 0, "", "Camera 1: Cannot read metadata file (22)"},
        {"tail length beyond the file", 69, 0, "", "Camera 1: Cannot read metadata file (22)"},
        {"tail length 3,452,816,844", 3452816844u, 0, "", "Camera 1: Cannot read metadata file (22)"},
        {"tail length above 1 MiB in a big file", (1u << 20) + 4, 332 + (1u << 20) + 4, "",
         "Camera 1: Cannot read metadata file (22)"},
        {"short header", 68, 200, "", "Camera 1: Cannot read metadata file (61)"},
        {"suffix leaving the scene", 68, 0, "/../x", "Camera 1: Cannot read metadata file (22)"},
    };
    for (const BrokenMetadata& c : cases)
    {
        SCOPED_TRACE(c.title);
        std::vector<uint8_t> bytes = good;
        std::memcpy(bytes.data() + offsetof(DEVICE_METADATA_HEADER, TailLength), &c.tailLength, sizeof(uint32_t));
        std::memset(bytes.data() + offsetof(DEVICE_METADATA_HEADER, DataFileSuffix), 0, 8);
        std::memcpy(bytes.data() + offsetof(DEVICE_METADATA_HEADER, DataFileSuffix), c.suffix, std::strlen(c.suffix));
        if (c.fileSize)
            bytes.resize(c.fileSize);
        acqtest::WriteFile(file, std::string(bytes.begin(), bytes.end()));
        StorageRead reader;
        Buffer meta;
        const MEDIA_ID id = Id();
        EXPECT_FALSE(reader.OpenMedia(&id, g_Config.GetClusterTopology(), CAPTURE_DEVICE_TYPE__CAMERA, 1, &meta, true));
        const std::string log = NewLogText();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
}

// The reason of an open failure reaches the client: a quiet open (one device among others) as a
// tolerated failure, the others as a failed request.
TEST_F(StorageReader, OpenFailuresReportTheirReason)
{
    StorageRead reader;
    Buffer meta;
    const MEDIA_ID id = Id();
    EXPECT_FALSE(reader.OpenMedia(&id, g_Config.GetClusterTopology(), CAPTURE_DEVICE_TYPE__CAMERA, 1, &meta, true));
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__DEVICE_FAILURE);
    EXPECT_EQ(LastErrorText(), "Camera 1: Cannot open metadata file (2): No such file or directory");
    ClearLastError();
    EXPECT_FALSE(reader.OpenMedia(&id, g_Config.GetClusterTopology(), CAPTURE_DEVICE_TYPE__CAMERA, 1, &meta, false));
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
    EXPECT_EQ(LastErrorText(), "Camera 1: Cannot open metadata file (2): No such file or directory");
    // A tolerated failure never lowers a failed request.
    EXPECT_FALSE(reader.OpenMedia(&id, g_Config.GetClusterTopology(), CAPTURE_DEVICE_TYPE__CAMERA, 1, &meta, true));
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
    // A device of a node the recorded layout does not have: nothing is read.
    ClusterTopology other(1, "Other", 1);
    EXPECT_FALSE(reader.OpenMedia(&id, &other, CAPTURE_DEVICE_TYPE__SENSOR, 1, &meta, true));
    FRAME_DESC frame;
    EXPECT_EQ(reader.RequestRange(0, kEnd, 0, false, false, false), 0);
    EXPECT_EQ(reader.ReadNextFrame(&frame, 0, nullptr, nullptr, nullptr), -1);
    EXPECT_FALSE(reader.WaitTillFrameReady(0));
    EXPECT_NE(CloseTestLog().find("Camera 1: Cannot open metadata file (2)"), std::string::npos);
}

// ---- A recording never finished (the node killed mid-recording) ----

TEST_F(StorageReader, KilledRecordingReadsEveryWrittenBatchAndNothingAfter)
{
    DeviceDriver::Settings settings;
    settings.batch = 16;
    settings.buffered = false;
    uint64_t written = 0;
    {
        DeviceDriver device(settings);
        ASSERT_TRUE(device.Prepare(m_Media, m_Recording, m_Scene)) << LastErrorText();
        for (int i = 0; i < 3 * 16 + 5; ++i)
            ASSERT_TRUE(device.Store()) << LastErrorText();
        written = device.FramesWritten();
        // No finish: the writer is dropped, as the kernel closes a killed node's files.
    }
    ASSERT_EQ(written, 53u);
    // Three batches; the last five records never left the device's memory.
    ASSERT_EQ(ReadRecords(Scene() / "camera.ts.1").size(), 3u * 16u);

    StorageRead reader;
    Buffer meta;
    ASSERT_TRUE(Open(reader, 1, &meta)) << CloseTestLog();
    EXPECT_TRUE(reader.IsUnfinished());
    EXPECT_EQ(reader.GetFrameCount(), 48u);
    DEVICE_METADATA_HEADER header;
    std::memcpy(&header, meta.data, sizeof(header));
    EXPECT_EQ(Copied(header.Frames), 48u);
    EXPECT_EQ(Copied(header.FirstTimestamp), 1000u);
    EXPECT_EQ(Copied(header.LastTimestamp), 1000u + 47 * 10);
    EXPECT_EQ(Copied(header.FrameSize), 4096u);
    EXPECT_STREQ(header.DeviceInfo.Name, "Cam");

    ASSERT_EQ(reader.RequestRange(0, kEnd, 0, false, false, false), 1);
    std::vector<uint8_t> buffer(4096);
    std::vector<uint64_t> frames;
    for (;;)
    {
        FRAME_DESC frame;
        frame.data = buffer.data();
        frame.framesInBuffer = 1;
        frame.paddedFrameSize = 4096;
        const int result = reader.ReadNextFrame(&frame, 0, nullptr, nullptr, nullptr);
        if (result != 1)
        {
            EXPECT_EQ(result, 0);
            break;
        }
        ASSERT_TRUE(reader.WaitTillFrameReady(0)) << LastErrorText();
        EXPECT_EQ(frame.timestamp, 1000 + 10 * frame.frameNumber);
        EXPECT_EQ(FrameAt(buffer, 0), frame.frameNumber);
        EXPECT_EQ(FrameAt(buffer, 4088), frame.frameNumber);
        frames.push_back(frame.frameNumber);
    }
    EXPECT_EQ(frames, Sequence(0, 48));
    EXPECT_NE(NewLogText().find("WARNING: Camera 1: Recording was not finished"), std::string::npos);

    // The media library's consistency test repairs what it can: camera 1 keeps its 48 frames; camera 2
    // recorded nothing, so the scene stays listed as damaged.
    g_pStatus->SetState(IDLE);
    uint8_t* list = nullptr;
    uint32_t listSize = 0;
    ASSERT_TRUE(g_Storage.Media_GetList(MEDIA_LOCATION__RECORDING_STORAGE, &list, &listSize));
    const size_t sceneFlags = 12 + 32 + (33 + 5) + (61 + 4) + 32;  // "Media", "Take"
    ASSERT_GT(listSize, sceneFlags + 4);
    uint32_t flags = 0;
    std::memcpy(&flags, list + sceneFlags, sizeof(flags));
    std::free(list);
    EXPECT_EQ(flags, MEDIA_LIST_SCENE_DAMAGED);
    Buffer* info = nullptr;
    uint32_t infoSize = 0;
    const MEDIA_ID scene = Id();
    ASSERT_TRUE(g_Storage.Media_GetInfo(&scene, &info, &infoSize, nullptr));
    uint32_t devices = 0;
    std::memcpy(&devices, info->data, sizeof(devices));
    EXPECT_EQ(devices, 1u);  // camera 1 only: the other cameras recorded nothing
    DEVICE_METADATA_HEADER listed;
    std::memcpy(&listed, info->data + 12, sizeof(listed));
    EXPECT_EQ(Copied(listed.Frames), 48u);
    EXPECT_EQ(Copied(listed.FirstTimestamp), 1000u);
    EXPECT_EQ(Copied(listed.LastTimestamp), 1000u + 47 * 10);
    EXPECT_EQ(Copied(listed.TailLength), 68u);
    delete info;
    EXPECT_EQ(fs::file_size(Scene() / "camera.meta.1"), 332u + 68u);
    EXPECT_EQ(fs::file_size(Scene() / "camera.data.1"), 48u * 4096u) << "the frames without records are cut";
    const std::string log = NewLogText();
    const size_t repaired = log.find("Camera 1: Recording ");
    EXPECT_NE(repaired, std::string::npos) << log;
    EXPECT_EQ(log.find("Camera 1: Recording ", repaired + 1), std::string::npos) << "logged once\n" << log;
    EXPECT_NE(log.find("was not finished: repaired, 48 frames kept"), std::string::npos) << log;
    EXPECT_NE(log.find("Camera 2: Recording "), std::string::npos) << log;
    EXPECT_NE(log.find("was not finished and cannot be repaired: cannot read the metadata file"), std::string::npos)
        << log;

    // The static loader gives the file as it is.
    uint64_t count = 0;
    const MEDIA_ID id = Id();
    DATA_TS* records = StorageRead::ReadTS(&id, CAPTURE_DEVICE_TYPE__CAMERA, 1, g_Config.GetClusterTopology(), &count);
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(count, 48u);
    EXPECT_EQ(Copied(records[47].Timestamp), 1470u);
    EXPECT_EQ(records[47].GetFrameIndex(), 47u);
    std::free(records);
}

// ---- Readers side by side ----

TEST_F(StorageReader, ReadersOfDifferentDevicesReadConcurrently)
{
    constexpr uint32_t kDevices = 4;
    for (uint32_t d = 0; d < kDevices; ++d)
    {
        Recording recording = Finished(Frames(200, 1000 + d));
        recording.localIndex = d;
        recording.compressed = d % 2 == 1;
        Write(recording);
        ASSERT_FALSE(HasFatalFailure());
    }
    std::vector<Delivered> results(kDevices);
    std::vector<std::thread> threads;
    for (uint32_t d = 0; d < kDevices; ++d)
        threads.emplace_back([this, d, &results] {
            StorageRead reader;
            if (!Open(reader, d + 1) || reader.RequestRange(0, kEnd, 0, false, false, false) != 1)
                return;
            results[d] = ReadAll(reader, d % 2 == 1);
        });
    for (std::thread& thread : threads)
        thread.join();
    for (uint32_t d = 0; d < kDevices; ++d)
    {
        SCOPED_TRACE(d);
        EXPECT_EQ(results[d].frames, Sequence(0, 200));
        EXPECT_EQ(results[d].timestamps, Sequence(1000 + d, 200, 10));
        EXPECT_TRUE(results[d].contentOk);
    }
}

}  // namespace
