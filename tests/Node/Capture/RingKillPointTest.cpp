// A loop recording killed at every moment it could be: before each write and each cut of the
// device's files (this binary puts its own write and ftruncate in front of the C library's), the
// files are copied as a node killed right then would leave them. Each copy is then repaired as the
// node's next start repairs it and judged: every record it keeps stands on the data of the frames it
// names, the frames follow each other in time order, and at most the buffer being written and the one
// before it are lost of the ring. A repair that is itself killed at any of its writes, and done
// again, ends with the same files.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "Copied.h"
#include "DeviceRecordingTestSupport.h"
#include "Node/Storage/Write/RecordingRepair.h"

namespace
{

using namespace recordingtest;

// The files of one scene directory copied before every change made to them, while armed.
class KillPoints
{
public:
    struct SNAPSHOT
    {
        fs::path directory;
        uint64_t dataWrites;  // whole data writes done before it
    };

    void Arm(const fs::path& scene, const fs::path& snapshots)
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Scene = scene.string() + "/";
        m_Snapshots = snapshots;
        m_Taken.clear();
        m_DataWrites = 0;
        fs::create_directories(snapshots);
        m_Armed = true;
    }
    std::vector<SNAPSHOT> Disarm()
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Armed = false;
        return m_Taken;
    }

    // Before a change through `fd`: a copy when it is a file of the scene. True when it is; *data:
    // it is a data file.
    bool Before(int fd, bool* data)
    {
        if (!m_Armed.load() || t_Inside)
            return false;
        t_Inside = true;
        bool watched = false;
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            const std::string path = PathOf(fd);
            watched = m_Armed.load() && path.compare(0, m_Scene.size(), m_Scene) == 0;
            if (watched)
            {
                *data = path.find(".data.") != std::string::npos;
                const fs::path copy = m_Snapshots / std::to_string(m_Taken.size());
                fs::create_directories(copy);
                for (const fs::directory_entry& entry : fs::directory_iterator(m_Scene))
                    if (entry.is_regular_file() && entry.path().filename().string().rfind("camera.", 0) == 0)
                        fs::copy_file(entry.path(), copy / entry.path().filename());
                m_Taken.push_back({copy, m_DataWrites});
            }
        }
        t_Inside = false;
        return watched;
    }
    void DataWritten()
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        ++m_DataWrites;
    }

private:
    static std::string PathOf(int fd)
    {
        char link[64];
        std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        char target[4096];
        const ssize_t length = readlink(link, target, sizeof(target) - 1);
        return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
    }

    std::mutex m_Lock;
    std::atomic<bool> m_Armed{false};
    std::string m_Scene;
    fs::path m_Snapshots;
    std::vector<SNAPSHOT> m_Taken;
    uint64_t m_DataWrites = 0;
    static thread_local bool t_Inside;
};
thread_local bool KillPoints::t_Inside = false;

KillPoints g_KillPoints;

template <typename Function>
Function Next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// In front of the C library's (or a sanitizer's) own: every write and cut of the process comes here.
extern "C" ssize_t write(int fd, const void* data, size_t size)
{
    static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
    bool isData = false;
    const bool watched = g_KillPoints.Before(fd, &isData);
    const ssize_t done = next(fd, data, size);
    if (watched && isData && done == static_cast<ssize_t>(size))
        g_KillPoints.DataWritten();
    return done;
}

extern "C" int ftruncate(int fd, off_t length)
{
    static const auto next = Next<int (*)(int, off_t)>("ftruncate");
    bool isData = false;
    g_KillPoints.Before(fd, &isData);
    return next(fd, length);
}

namespace
{

constexpr uint64_t kRingFrames = 12;
constexpr uint32_t kFrameBytes = 4096;

struct KillCase
{
    const char* title;
    uint32_t framesPerBuffer;
    uint64_t buffers;  // delivered
};

void PrintTo(const KillCase& c, std::ostream* out)
{
    *out << c.title;
}

class RingKillPoints : public RecordingFixture, public ::testing::WithParamInterface<KillCase>
{
protected:
    void SetUp() override
    {
        RecordingFixture::SetUp();
        SetUpRecording(1);
    }

    // The case's buffers recorded into a ring of kRingFrames, not finished.
    void Record()
    {
        const KillCase& c = GetParam();
        PoolHardware::Settings settings;
        settings.framesPerBuffer = c.framesPerBuffer;
        PoolHardware& hardware = NewHardware(settings);
        m_Camera = AddRingCamera(hardware, kRingFrames);
        ASSERT_TRUE(Prepare(m_Camera)) << LastError();
        for (uint64_t b = 0; b < c.buffers; ++b)
        {
            ASSERT_TRUE(hardware.Deliver(m_Camera, b * c.framesPerBuffer, 1000 + b * c.framesPerBuffer));
            // One buffer at a time: every write of the one before is among the moments copied.
            ASSERT_TRUE(hardware.AllBack());
        }
    }

    // The recording's files as the repair leaves them (or finished as they were).
    struct Outcome
    {
        RecordingRepair::RESULT result;
        std::string reason;
        std::vector<uint8_t> meta, records, data;
    };
    static Outcome Repair(const fs::path& directory)
    {
        RecordingRepair::DEVICE_RESULT device;
        Outcome outcome;
        outcome.result = RecordingRepair::RepairDevice(directory.c_str(), CAM, 1, &device);
        outcome.reason = device.reason;
        outcome.meta = storagetest::ReadBytes(directory / "camera.meta.1");
        outcome.records = storagetest::ReadBytes(directory / "camera.ts.1");
        outcome.data = storagetest::ReadBytes(directory / "camera.data.1");
        return outcome;
    }

    // The ring the files hold, judged against the `written` buffers whose data had reached the file.
    void ExpectRingOfOwnFrames(const fs::path& directory, uint64_t written)
    {
        const KillCase& c = GetParam();
        const std::vector<DATA_TS> records = storagetest::ReadRecords(directory / "camera.ts.1");
        const std::vector<uint8_t> data = storagetest::ReadBytes(directory / "camera.data.1");
        const DEVICE_METADATA_HEADER header = storagetest::ReadDeviceHeader(directory / "camera.meta.1");
        ASSERT_FALSE(records.empty());
        uint64_t frames = 0;
        for (size_t r = 0; r < records.size(); ++r)
        {
            SCOPED_TRACE("record " + std::to_string(r));
            const DATA_TS& record = records[r];
            const uint64_t first = record.Timestamp - 1000;
            ASSERT_EQ(record.GetFrames(), c.framesPerBuffer);
            if (r)
            {
                EXPECT_EQ(first, records[r - 1].Timestamp - 1000 + c.framesPerBuffer) << "a gap in the ring";
            }
            EXPECT_EQ(record.GetDataOffset(), record.GetFrameIndex() * kFrameBytes);
            for (uint64_t f = 0; f < record.GetFrames(); ++f)
            {
                const uint64_t at = record.GetDataOffset() + f * kFrameBytes;
                ASSERT_LE(at + kFrameBytes, data.size());
                EXPECT_EQ(storagetest::FrameAt(data, at), first + f) << "frame " << f << " of the record";
            }
            frames += record.GetFrames();
        }
        const uint64_t headerFrames = header.Frames, firstTimestamp = header.FirstTimestamp,
                       lastTimestamp = header.LastTimestamp;
        EXPECT_EQ(headerFrames, frames);
        EXPECT_EQ(firstTimestamp, Copied(records.front().Timestamp));
        EXPECT_EQ(lastTimestamp, Copied(records.back().Timestamp));
        // Lost: the buffer being written and the one before it, whose record was still to come.
        const uint64_t newest = (records.back().Timestamp - 1000) / c.framesPerBuffer;
        EXPECT_GE(newest + 2, written) << "the newest buffers kept";
        const uint64_t ringBuffers = kRingFrames / c.framesPerBuffer;
        EXPECT_GE(records.size() + 2, std::min(written, ringBuffers)) << "buffers of the ring kept";
        EXPECT_LE(records.size(), ringBuffers);
    }

    RecordingCamera* m_Camera = nullptr;
};

TEST_P(RingKillPoints, EveryKillLeavesARingOfItsOwnFrames)
{
    const KillCase& c = GetParam();
    g_KillPoints.Arm(Scene(), m_disk->path() / "killed");
    Record();
    ASSERT_FALSE(HasFatalFailure());
    Finish(m_Camera);
    const std::vector<KillPoints::SNAPSHOT> taken = g_KillPoints.Disarm();
    EXPECT_EQ(LastError(), "");
    // The finished recording, as it is.
    ExpectRingOfOwnFrames(Scene(), c.buffers);
    ASSERT_GT(taken.size(), 2 * c.buffers);

    for (size_t k = 0; k < taken.size(); ++k)
    {
        const KillPoints::SNAPSHOT& snapshot = taken[k];
        SCOPED_TRACE("killed before change " + std::to_string(k) + ", after " + std::to_string(snapshot.dataWrites) +
                     " buffers");
        const Outcome first = Repair(snapshot.directory);
        // Before the first buffer's record went with the second one's write, there is nothing to
        // keep (before the metadata was written, nothing to read), and the repair says so.
        if (first.result == RecordingRepair::RESULT__FAILED && snapshot.dataWrites <= 1)
        {
            EXPECT_TRUE(
                first.reason.find("no timestamp record was written") != std::string::npos ||
                (snapshot.dataWrites == 0 && first.reason.find("cannot read the metadata") != std::string::npos))
                << first.reason;
            continue;
        }
        ASSERT_NE(first.result, RecordingRepair::RESULT__FAILED) << first.reason;
        ExpectRingOfOwnFrames(snapshot.directory, snapshot.dataWrites);
        const tooltest::ProgramRun run = tooltest::RunProgram("acqctl", {"rec-info", snapshot.directory.string()});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        // Done again: nothing changes.
        const Outcome again = Repair(snapshot.directory);
        EXPECT_EQ(again.result, RecordingRepair::RESULT__FINISHED);
        EXPECT_EQ(again.records, first.records);
        EXPECT_EQ(again.data, first.data);
    }
}

// The repair itself killed at each of its writes, then done again from what it left: the same files
// as a repair that ran through.
TEST_P(RingKillPoints, RepairKilledAndDoneAgainEndsTheSame)
{
    const KillCase& c = GetParam();
    Record();
    ASSERT_FALSE(HasFatalFailure());
    // The node killed now: the files as they are, copied before the finish changes them.
    const fs::path killed = m_disk->path() / "killed";
    fs::create_directories(killed);
    for (const char* name : {"camera.meta.1", "camera.ts.1", "camera.data.1"})
        fs::copy_file(Scene() / name, killed / name);
    Finish(m_Camera);

    const fs::path whole = m_disk->path() / "whole";
    fs::copy(killed, whole);
    const Outcome expected = Repair(whole);
    ASSERT_EQ(expected.result, RecordingRepair::RESULT__REPAIRED) << expected.reason;
    ExpectRingOfOwnFrames(whole, c.buffers);

    g_KillPoints.Arm(killed, m_disk->path() / "cut");
    const Outcome through = Repair(killed);
    const std::vector<KillPoints::SNAPSHOT> taken = g_KillPoints.Disarm();
    EXPECT_EQ(through.meta, expected.meta);
    ASSERT_GE(taken.size(), 3u);
    for (size_t k = 0; k < taken.size(); ++k)
    {
        SCOPED_TRACE("repair killed before its change " + std::to_string(k));
        const Outcome again = Repair(taken[k].directory);
        ASSERT_EQ(again.result, RecordingRepair::RESULT__REPAIRED) << again.reason;
        EXPECT_EQ(again.meta, expected.meta);
        EXPECT_EQ(again.records, expected.records);
        EXPECT_EQ(again.data, expected.data);
    }
}

INSTANTIATE_TEST_SUITE_P(Buffers, RingKillPoints,
                         ::testing::Values(KillCase{"one frame a buffer, the ring wrapped three times", 1, 40},
                                           KillCase{"two frames a buffer, the ring wrapped twice", 2, 15},
                                           KillCase{"one frame a buffer, the ring never filled", 1, 9}),
                         storagetest::ByTitle());

}  // namespace
