// The repair of a device's recording that was never finished, on files written as a recording device
// writes them and then left as a killed node leaves them: what it keeps of raw and compressed (B-frame)
// recordings cut at any point, its MP4 file, the failures that leave the files as they were, a repair
// done twice or cut short, and the scene-level repair at the node's start.
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include "Copied.h"
#include "Mp4TestSupport.h"
#include "Node/Storage/Container/MediaContainer_MP4.h"
#include "Node/Storage/Read/StorageRead.h"
#include "Node/Storage/Write/RecordingRepair.h"
#include "StorageTestSupport.h"

namespace
{

using namespace storagetest;
using storagetest::operator<<;

constexpr uint32_t kRawFrame = 4096;
constexpr uint64_t kStart = 1000, kInterval = 100;

// A device's recording as the node left it. Frames are stored in `storedOrder` (their presentation
// positions), the records of the first `recorded` of them reached the disk (put in presentation order
// as the camera puts a batch), the data file lost `cut` bytes at its end.
struct Damage
{
    const char* title;
    uint8_t compression;  // 1 raw, 3 JPEG, 4 H.264, 5 H.265
    std::vector<uint64_t> storedOrder;
    size_t recorded;
    uint64_t cut;
    bool repairRecord;
    // What the repair makes of it.
    RecordingRepair::RESULT result;
    uint64_t framesKept;
    const char* reason;       // part of the reason of a failure
    uint32_t frameBytes = 0;  // every compressed frame's size (0: sizes of 100 to 149 bytes)
};

std::vector<uint64_t> InOrder(uint64_t count)
{
    std::vector<uint64_t> order(count);
    std::iota(order.begin(), order.end(), uint64_t{0});
    return order;
}

// Groups of four in the order an encoder with B-frames stores them: 0, 3, 1, 2, 4, 7, 5, 6, ...
std::vector<uint64_t> GroupsOfFour(uint64_t count)
{
    std::vector<uint64_t> order;
    const uint64_t shape[] = {0, 3, 1, 2};
    for (uint64_t n = 0; n < count; ++n)
        order.push_back(n / 4 * 4 + shape[n % 4]);
    return order;
}

uint32_t FrameBytes(const Damage& d, uint64_t stored)
{
    if (d.compression == 1)
        return kRawFrame;
    return d.frameBytes ? d.frameBytes : 100 + static_cast<uint32_t>(stored * 7 % 50);
}

const Damage kDamages[] = {
    {"raw: records of every frame", 1, InOrder(20), 20, 0, false, RecordingRepair::RESULT__REPAIRED, 20, ""},
    {"raw: frames stored after the last records", 1, InOrder(20), 13, 0, false, RecordingRepair::RESULT__REPAIRED, 13,
     ""},
    {"raw: the last recorded frame cut", 1, InOrder(20), 20, 7 * kRawFrame + 5, false,
     RecordingRepair::RESULT__REPAIRED, 12, ""},
    {"raw: no record written", 1, InOrder(20), 0, 0, false, RecordingRepair::RESULT__FAILED, 0,
     "no timestamp record was written"},
    {"raw: no frame in the data file", 1, InOrder(3), 3, 3 * kRawFrame, false, RecordingRepair::RESULT__FAILED, 0,
     "no whole frame is in the data file"},
    {"jpeg: records of every frame", 3, InOrder(12), 12, 0, true, RecordingRepair::RESULT__REPAIRED, 12, ""},
    {"jpeg: the last frame cut in the middle", 3, InOrder(12), 12, 30, true, RecordingRepair::RESULT__REPAIRED, 11, ""},
    {"h264: B-frames, a group cut after its P-frame", 4, GroupsOfFour(14), 14, 0, true,
     RecordingRepair::RESULT__REPAIRED, 14, ""},
    {"h264: B-frames, the data ends inside a B-frame", 4, GroupsOfFour(12), 12, 40, true,
     RecordingRepair::RESULT__REPAIRED, 11, ""},
    {"h264: B-frames, records of part of the frames", 4, GroupsOfFour(16), 10, 0, true,
     RecordingRepair::RESULT__REPAIRED, 10, ""},
    {"h265: records of every frame", 5, GroupsOfFour(9), 9, 0, true, RecordingRepair::RESULT__REPAIRED, 9, ""},
    {"h264: no container record", 4, GroupsOfFour(8), 8, 0, false, RecordingRepair::RESULT__FAILED, 0,
     "holds no container record"},
};

// Writes the recording of camera 1 through a writer that is then dropped unfinished: *written gets the
// records on the disk, *payloadEnd the end of the frames in the data file.
void WriteUnfinishedRecording(const Damage& d, GUID media, GUID recording, GUID scene, std::vector<DATA_TS>* written,
                              uint64_t* payloadEnd)
{
    MEDIA_FORMAT format = mp4test::Format(d.compression);
    const bool compressed = d.compression != 1;
    MediaContainer_MP4 container(1, format);
    const uint32_t start = compressed ? container.GetHeaderSize() : 0;
    StorageWrite writer;
    writer.Init(&media, &recording, &scene, CAPTURE_DEVICE_TYPE__CAMERA, 0, compressed ? "mp4" : "");
    ASSERT_TRUE(writer.CreateFiles(start, sizeof(IMAGE_FORMAT), true)) << LastErrorText();
    CameraMetadata metadata{};
    metadata.header.FrameSize = compressed ? 0 : kRawFrame;
    metadata.header.TicksPerSecond = 1000000;
    metadata.header.Flags = compressed ? DEVICE_METADATA_FLAG_COMPRESSED | DEVICE_METADATA_FLAG_LONG_GOP : 0;
    metadata.header.DataStart = start;
    metadata.header.TailLength = sizeof(IMAGE_FORMAT);
    metadata.tail.Width = 176;
    metadata.tail.Height = 144;
    metadata.tail.FrameRate = 30.0f;
    MEDIA_CONTAINER_INPUT input = mp4test::Input(d.compression, 4, 0, 0);
    if (d.compression >= 4)
        mp4test::SetCodecInfo(&input, mp4test::FixtureSets(d.compression == 4 ? "h264_main" : "h265_main"));
    RECORDING_REPAIR_RECORD record;
    RecordingRepair::MakeRecord(format, input, &record);
    ASSERT_TRUE(writer.WriteInitialMetadata(&metadata.header, sizeof(metadata), d.repairRecord ? &record : nullptr,
                                            sizeof(record)));
    ASSERT_TRUE(writer.IncreaseReservedSpace_TS(64 * sizeof(DATA_TS)));

    std::vector<DATA_TS> arrivals;
    uint64_t offset = 0;
    for (uint64_t k = 0; k < d.storedOrder.size(); ++k)
    {
        const uint32_t bytes = FrameBytes(d, k);
        FrameBuffer frame(bytes);
        ASSERT_TRUE(writer.WriteCaptureDevice_Data(frame.Fill(k), bytes)) << LastErrorText();
        DATA_TS stored{};
        stored.Timestamp = kStart + kInterval * d.storedOrder[k];
        stored.SetFrames(1);
        stored.FrameBytes = bytes;
        stored.SetDataOffset(offset);
        stored.SetFrameIndex(k);
        stored.ReorderDistance = 1;
        arrivals.push_back(stored);
        offset += bytes;
    }
    arrivals.resize(d.recorded);
    *written = compressed ? mp4test::CameraReorder(arrivals, arrivals.size()) : arrivals;
    if (!written->empty())
    {
        ASSERT_TRUE(writer.WriteCaptureDevice_TSAhead(written->data(), uint32_t(written->size() * sizeof(DATA_TS)), 0));
    }
    *payloadEnd = start + offset;
}

class RecordingRepairCase : public StorageFixture, public ::testing::WithParamInterface<Damage>
{
protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        Configure(Disks(1, 1));
        ASSERT_TRUE(CreateRecording(7000)) << LastErrorText();
    }

    fs::path Scene() const { return ScenePath(0, m_Media, m_Recording, m_Scene); }
    fs::path DataFile(const Damage& d) const
    {
        return Scene() / (d.compression == 1 ? "camera.data.1" : "camera.data.1.mp4");
    }

    void WriteUnfinished(const Damage& d)
    {
        WriteUnfinishedRecording(d, m_Media, m_Recording, m_Scene, &m_Written, &m_PayloadEnd);
    }

    std::vector<DATA_TS> m_Written;
    uint64_t m_PayloadEnd = 0;
};

struct RepairedFiles
{
    std::vector<uint8_t> meta, ts, data;
    bool operator==(const RepairedFiles& other) const = default;
};

TEST_P(RecordingRepairCase, KeepsTheRecordedWholeFramesOrLeavesTheFiles)
{
    const Damage& d = GetParam();
    WriteUnfinished(d);
    ASSERT_FALSE(HasFatalFailure());
    if (d.cut)
        fs::resize_file(DataFile(d), m_PayloadEnd - d.cut);
    const auto files = [&] {
        return RepairedFiles{ReadBytes(Scene() / "camera.meta.1"), ReadBytes(Scene() / "camera.ts.1"),
                             ReadBytes(DataFile(d))};
    };
    const RepairedFiles before = files();

    RecordingRepair::DEVICE_RESULT result;
    ASSERT_EQ(RecordingRepair::RepairDevice(Scene().c_str(), CAPTURE_DEVICE_TYPE__CAMERA, 1, &result), d.result)
        << result.reason;
    if (d.result == RecordingRepair::RESULT__FAILED)
    {
        EXPECT_NE(std::string(result.reason).find(d.reason), std::string::npos) << result.reason;
        EXPECT_TRUE(files() == before) << "a repair that fails changes nothing";
        // Never read in part: a compressed one is refused with the reason.
        if (d.compression != 1)
        {
            StorageRead reader;
            Buffer meta;
            const MEDIA_ID id{MEDIA_LOCATION__RECORDING_STORAGE, m_Media, m_Recording, m_Scene};
            ClearLastError();
            EXPECT_FALSE(
                reader.OpenMedia(&id, g_Config.GetClusterTopology(), CAPTURE_DEVICE_TYPE__CAMERA, 1, &meta, false));
            EXPECT_TRUE(ErrorTextHas("Camera 1: Recording was not finished and could not be repaired"))
                << LastErrorText();
        }
        return;
    }
    EXPECT_EQ(result.frames, d.framesKept);

    // The metadata of a finished recording of the frames kept.
    const DEVICE_METADATA_HEADER header = ReadDeviceHeader(Scene() / "camera.meta.1");
    EXPECT_EQ(fs::file_size(Scene() / "camera.meta.1"), sizeof(CameraMetadata));
    EXPECT_EQ(Copied(header.Frames), d.framesKept);
    const std::vector<DATA_TS> records = ReadRecords(Scene() / "camera.ts.1");
    ASSERT_EQ(records.size(), d.framesKept);
    EXPECT_EQ(Copied(header.FirstTimestamp), Copied(records.front().Timestamp));
    EXPECT_EQ(Copied(header.LastTimestamp), Copied(records.back().Timestamp));
    EXPECT_EQ(result.durationMicroseconds, header.LastTimestamp - header.FirstTimestamp);
    for (size_t r = 0; r < records.size(); ++r)
    {
        EXPECT_EQ(records[r].GetFrameIndex(), r);
        EXPECT_TRUE(r == 0 || records[r].Timestamp > records[r - 1].Timestamp) << r;
    }

    if (d.compression == 1)
    {
        EXPECT_EQ(fs::file_size(DataFile(d)), d.framesKept * kRawFrame) << "cut after the last whole frame";
        EXPECT_EQ(Copied(header.FrameSize), kRawFrame);
    }
    else
    {
        // The chain from record 0 visits the frames in the order of the file, back to back.
        const mp4test::Bytes file = mp4test::ReadBytes(DataFile(d));
        const uint64_t start = header.DataStart;
        std::vector<uint32_t> fileOrderSizes;
        int64_t at = 0;
        uint64_t offset = 0;
        uint32_t largest = 0;
        for (size_t step = 0; step < records.size(); ++step)
        {
            ASSERT_TRUE(at >= 0 && at < int64_t(records.size())) << "step " << step;
            EXPECT_EQ(records[at].GetDataOffset(), offset) << "step " << step;
            fileOrderSizes.push_back(Copied(records[at].FrameBytes));
            largest = std::max<uint32_t>(largest, Copied(records[at].FrameBytes));
            offset += records[at].FrameBytes;
            at += records[at].ReorderDistance;
        }
        EXPECT_EQ(at, int64_t(records.size()));
        EXPECT_EQ(Copied(header.FrameSize), largest);
        // ftyp, free, mdat of the kept frames, then the index: nothing after it.
        const mp4test::Box tree = mp4test::ParseTree(file.data(), file.size());
        ASSERT_EQ(tree.children.size(), 4u);
        EXPECT_EQ(tree.children[2].type, "mdat");
        EXPECT_EQ(tree.children[2].offset + 8, start);
        EXPECT_EQ(tree.children[2].bytes.size(), 8 + offset);
        EXPECT_EQ(tree.children.back().type, "moov");
        const mp4test::Box* stsz = tree.Find("moov/trak/mdia/minf/stbl/stsz");
        ASSERT_NE(stsz, nullptr);
        ASSERT_EQ(stsz->U(16, 4), records.size());
        for (size_t k = 0; k < fileOrderSizes.size(); ++k)
            EXPECT_EQ(stsz->U(20 + 4 * k, 4), fileOrderSizes[k]) << k;
        // The frames themselves are untouched: frame k of the file starts with its fill byte.
        for (size_t k = 0; k < fileOrderSizes.size(); ++k)
        {
            const uint64_t frameStart =
                start + std::accumulate(fileOrderSizes.begin(), fileOrderSizes.begin() + k, uint64_t{0});
            EXPECT_EQ(file[frameStart], uint8_t(k)) << k;
        }
    }

    // A second repair finds a finished recording; one cut short (only the metadata left unfinished)
    // ends the same.
    const RepairedFiles repaired = files();
    EXPECT_EQ(RecordingRepair::RepairDevice(Scene().c_str(), CAPTURE_DEVICE_TYPE__CAMERA, 1, &result),
              RecordingRepair::RESULT__FINISHED);
    EXPECT_EQ(result.frames, d.framesKept);
    EXPECT_TRUE(files() == repaired);
    acqtest::WriteFile(Scene() / "camera.meta.1", std::string(before.meta.begin(), before.meta.end()));
    EXPECT_EQ(RecordingRepair::RepairDevice(Scene().c_str(), CAPTURE_DEVICE_TYPE__CAMERA, 1, &result),
              RecordingRepair::RESULT__REPAIRED)
        << result.reason;
    EXPECT_TRUE(files() == repaired);
}

INSTANTIATE_TEST_SUITE_P(Table, RecordingRepairCase, ::testing::ValuesIn(kDamages), ByTitle());

// A loop recording's ring of 8 slots as the node left it: frames 8 to 11 in slots 0 to 3, slot 4
// about to be written, frames 5 to 7 of the lap before in slots 5 to 7. Taken from it: the records
// that name their own slot, oldest first; left out: one whose offset is not its slot's, and a slot
// that two different records name. A ring record that does not fit the metadata fails the repair.
TEST_F(StorageFixture, RingRepairKeepsTheRecordsThatNameTheirOwnSlotsInTimeOrder)
{
    Configure(Disks(1, 1));
    ASSERT_TRUE(CreateRecording(7500)) << LastErrorText();
    const fs::path scene = ScenePath(0, m_Media, m_Recording, m_Scene);
    auto write = [&](uint32_t ringFrameSize) {
        for (const char* name : {"camera.meta.1", "camera.ts.1", "camera.data.1"})
            fs::remove(scene / name);
        StorageWrite writer;
        writer.Init(&m_Media, &m_Recording, &m_Scene, CAPTURE_DEVICE_TYPE__CAMERA, 0, "");
        ASSERT_TRUE(writer.CreateFiles(0, sizeof(IMAGE_FORMAT), true)) << LastErrorText();
        CameraMetadata metadata{};
        metadata.header.FrameSize = kRawFrame;
        metadata.header.TicksPerSecond = 1000000;
        metadata.header.TailLength = sizeof(IMAGE_FORMAT);
        RECORDING_RING_RECORD ring;
        RecordingRepair::MakeRingRecord(8, ringFrameSize, &ring);
        ASSERT_TRUE(writer.WriteInitialMetadata(&metadata.header, sizeof(metadata), &ring, sizeof(ring)));
        ASSERT_TRUE(writer.ReserveSpace_Ring(8, kRawFrame));
        ASSERT_TRUE(writer.IncreaseReservedSpace_TS(8 * sizeof(DATA_TS)));
        const int64_t framesBySlot[8] = {8, 9, 10, 11, 4, 5, 6, 7};
        std::vector<DATA_TS> slots(8);
        for (uint64_t slot = 0; slot < 8; ++slot)
        {
            FrameBuffer frame(kRawFrame);
            ASSERT_TRUE(writer.WriteCaptureDevice_Data(frame.Fill(uint64_t(framesBySlot[slot])), kRawFrame));
            DATA_TS& record = slots[slot];
            record.Timestamp = kStart + kInterval * uint64_t(framesBySlot[slot]);
            record.SetFrames(1);
            record.FrameBytes = kRawFrame;
            record.SetFrameIndex(slot);
            record.SetDataOffset(slot * kRawFrame);
            record.ReorderDistance = 1;
        }
        // Slot 4 is being written: its record went first. Slot 6's record names slot 6 at slot 5's
        // data; the record in slot 4's place names slot 1 as frame 12.
        slots[4] = slots[1];
        slots[4].Timestamp = kStart + kInterval * 12;
        slots[6].SetDataOffset(5 * kRawFrame);
        ASSERT_TRUE(writer.WriteCaptureDevice_TSAhead(slots.data(), 8 * sizeof(DATA_TS), 0));
    };

    write(kRawFrame);
    ASSERT_FALSE(HasFatalFailure());
    RecordingRepair::DEVICE_RESULT result;
    ASSERT_EQ(RecordingRepair::RepairDevice(scene.c_str(), CAPTURE_DEVICE_TYPE__CAMERA, 1, &result),
              RecordingRepair::RESULT__REPAIRED)
        << result.reason;
    const std::vector<DATA_TS> records = ReadRecords(scene / "camera.ts.1");
    const std::vector<uint8_t> data = ReadBytes(scene / "camera.data.1");
    const uint64_t kept[] = {5, 7, 8, 10, 11};
    ASSERT_EQ(records.size(), std::size(kept));
    for (size_t r = 0; r < records.size(); ++r)
    {
        EXPECT_EQ(Copied(records[r].Timestamp), kStart + kInterval * kept[r]) << r;
        EXPECT_EQ(FrameAt(data, records[r].GetDataOffset()), kept[r]) << r;
    }
    EXPECT_EQ(result.frames, std::size(kept));
    EXPECT_EQ(fs::file_size(scene / "camera.meta.1"), sizeof(CameraMetadata));
    EXPECT_EQ(fs::file_size(scene / "camera.data.1"), 8 * kRawFrame) << "the ring's slots stay";

    write(2 * kRawFrame);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<uint8_t> before = ReadBytes(scene / "camera.ts.1");
    EXPECT_EQ(RecordingRepair::RepairDevice(scene.c_str(), CAPTURE_DEVICE_TYPE__CAMERA, 1, &result),
              RecordingRepair::RESULT__FAILED);
    EXPECT_NE(std::string(result.reason).find("ring record that does not fit"), std::string::npos) << result.reason;
    EXPECT_EQ(ReadBytes(scene / "camera.ts.1"), before);
}

// A disk so full that the index of the MP4 file does not fit behind the frames: the last frames
// stored make room for it (they were stored at the disk's edge); the file ends with the index.
TEST_F(StorageFixture, RepairOnAFullDiskMakesRoomForTheIndexWithTheLastFrames)
{
    PrivateTmpfs small(Root() / "small", "size=32k");
    if (!small.Mounted())
        GTEST_SKIP() << small.Reason();
    Cluster cluster;
    cluster.cameras = 1;
    cluster.disks = {(Root() / "small").string()};
    Configure(cluster);
    ASSERT_TRUE(CreateRecording(7400)) << LastErrorText();
    // The frames end on a page: the index needs a page more.
    Damage d{"h264 on a full disk", 4, GroupsOfFour(16), 16, 0, true, RecordingRepair::RESULT__REPAIRED, 0, "", 0};
    d.frameBytes = (8192 - 48) / 16;
    std::vector<DATA_TS> written;
    uint64_t payloadEnd = 0;
    WriteUnfinishedRecording(d, m_Media, m_Recording, m_Scene, &written, &payloadEnd);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(payloadEnd, 8192u);
    // Every page of the disk taken.
    {
        std::ofstream filler(Root() / "small" / "filler", std::ios::binary);
        const std::string page(4096, 'x');
        while (filler.write(page.data(), std::streamsize(page.size())) && filler.flush())
        {}
    }

    const fs::path scene = Root() / "small" / GuidText(m_Media) / GuidText(m_Recording) / GuidText(m_Scene);
    RecordingRepair::DEVICE_RESULT result;
    ASSERT_EQ(RecordingRepair::RepairDevice(scene.c_str(), CAPTURE_DEVICE_TYPE__CAMERA, 1, &result),
              RecordingRepair::RESULT__REPAIRED)
        << result.reason;
    EXPECT_GT(result.frames, 0u);
    EXPECT_LT(result.frames, 16u);
    const DEVICE_METADATA_HEADER header = ReadDeviceHeader(scene / "camera.meta.1");
    EXPECT_EQ(Copied(header.Frames), result.frames);
    EXPECT_EQ(ReadRecords(scene / "camera.ts.1").size(), result.frames);
    const mp4test::Bytes file = mp4test::ReadBytes(scene / "camera.data.1.mp4");
    const mp4test::Box tree = mp4test::ParseTree(file.data(), file.size());
    ASSERT_EQ(tree.children.size(), 4u);
    EXPECT_EQ(tree.children.back().type, "moov");
    const mp4test::Box* stsz = tree.Find("moov/trak/mdia/minf/stbl/stsz");
    ASSERT_NE(stsz, nullptr);
    EXPECT_EQ(stsz->U(16, 4), result.frames);
    EXPECT_EQ(tree.children[2].bytes.size(), 8 + result.frames * d.frameBytes);
}

// At the node's start: every scene without duration is repaired and gets one, a finished one is left
// alone, and one whose devices cannot be repaired stays unfinished, logged once however often the
// media list meets it.
class RecordingRepairAtStart : public StorageFixture
{
protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        OpenTestLog();
        Configure(Disks(2, 2));
    }
    uint64_t Duration(const GUID& media, const GUID& recording, const GUID& scene, uint32_t disk) const
    {
        const std::vector<uint8_t> bytes = ReadBytes(ScenePath(disk, media, recording, scene) / "scene.meta");
        SCENE_METADATA metadata{};
        if (bytes.size() == sizeof(metadata))
            std::memcpy(&metadata, bytes.data(), sizeof(metadata));
        return metadata.DurationMicroseconds;
    }
};

TEST_F(RecordingRepairAtStart, ScenesWithoutDurationAreRepairedOnEveryDisk)
{
    // Cameras 1 and 2 (one per disk) record 30 raw frames each in batches of 8; unfinished, the last
    // 6 records never reach the disk.
    auto record = [&](uint32_t seed, uint32_t cameras, bool finish) {
        ASSERT_TRUE(CreateRecording(seed)) << LastErrorText();
        for (uint32_t camera = 0; camera < cameras; ++camera)
        {
            DeviceDriver::Settings settings;
            settings.localIndex = camera;
            settings.batch = 8;
            settings.buffered = true;
            DeviceDriver device(settings);
            ASSERT_TRUE(device.Prepare(m_Media, m_Recording, m_Scene)) << LastErrorText();
            for (int i = 0; i < 30; ++i)
                ASSERT_TRUE(device.Store()) << LastErrorText();
            if (finish)
            {
                ASSERT_TRUE(device.Finish()) << LastErrorText();
            }
        }
        if (finish)
        {
            ASSERT_TRUE(g_Storage.Recording_UpdateMetadata(5000));
        }
    };
    record(7100, 2, false);
    const GUID repaired[3] = {m_Media, m_Recording, m_Scene};
    record(7200, 1, false);  // camera 2 has no files: beyond repair
    const GUID broken[3] = {m_Media, m_Recording, m_Scene};
    record(7300, 2, true);
    const GUID finished[3] = {m_Media, m_Recording, m_Scene};
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<uint8_t> finishedMeta =
        ReadBytes(ScenePath(0, finished[0], finished[1], finished[2]) / "camera.meta.1");

    g_Storage.RepairUnfinishedRecordings();
    for (uint32_t disk = 0; disk < 2; ++disk)
    {
        SCOPED_TRACE(disk);
        // 24 records, 10 ticks of a microsecond clock apart.
        EXPECT_EQ(Duration(repaired[0], repaired[1], repaired[2], disk), 230u);
        EXPECT_EQ(Duration(broken[0], broken[1], broken[2], disk), 0u);
        EXPECT_EQ(Duration(finished[0], finished[1], finished[2], disk), 5000u);
    }
    EXPECT_EQ(Copied(ReadDeviceHeader(ScenePath(1, repaired[0], repaired[1], repaired[2]) / "camera.meta.2").Frames),
              24u);
    EXPECT_EQ(Copied(ReadDeviceHeader(ScenePath(0, broken[0], broken[1], broken[2]) / "camera.meta.1").Frames), 24u)
        << "the device that can be repaired is";
    EXPECT_EQ(ReadBytes(ScenePath(0, finished[0], finished[1], finished[2]) / "camera.meta.1"), finishedMeta);

    // Listed twice, tested once more: the repaired and the finished scenes whole, the broken one not,
    // its reason logged once.
    g_pStatus->SetState(IDLE);
    for (int listing = 0; listing < 2; ++listing)
    {
        uint8_t* list = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(g_Storage.Media_GetList(MEDIA_LOCATION__RECORDING_STORAGE, &list, &size));
        std::free(list);
    }
    for (const GUID* scene : {repaired, finished, broken})
    {
        const MEDIA_ID id{MEDIA_LOCATION__RECORDING_STORAGE, scene[0], scene[1], scene[2]};
        EXPECT_EQ(g_Storage.Media_CheckConsistency(&id), scene != broken);
    }
    const std::string log = CloseTestLog();
    const std::string cannot = "Camera 2: Recording " + ScenePath(0, broken[0], broken[1], broken[2]).string() +
                               " was not finished and cannot be repaired: cannot read the metadata file";
    size_t logged = 0;
    for (size_t at = log.find(cannot); at != std::string::npos; at = log.find(cannot, at + 1))
        ++logged;
    EXPECT_EQ(logged, 1u) << log;
}

}  // namespace
