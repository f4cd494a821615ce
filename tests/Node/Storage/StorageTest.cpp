// Storage: disk test, device groups, general storage, free space, paths, the recording tree and its
// metadata files, deletion and the metadata readers.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <thread>

#include "Copied.h"
#include "Node/Storage/RecordMetadata.h"
#include "StorageTestSupport.h"

namespace
{

using namespace storagetest;
using storagetest::operator<<;

// Fixture for the tests that need no table of cases; it adds nothing to StorageFixture except its
// own suite name. The usual order in a test is to build a Cluster with Disks, hand it to
// Configure, and then call CreateRecording, which fills m_Media, m_Recording and m_Scene. The
// tables below derive their own classes because a parameterised suite also needs
// WithParamInterface.
class StorageDisks : public StorageFixture
{};

// Data rates of the devices in bytes per second, [type][local index].
uint64_t g_Rates[2][8];

// Handed to Storage as its data rate source, so a test sets the load by writing to g_Rates. The
// type is checked before the index, so a device outside the table counts as idle with rate 0 and
// does not read past the array.
uint64_t TestRate(CAPTURE_DEVICE_TYPE type, uint32_t localIndex)
{
    return type < 2 && localIndex < 8 ? g_Rates[type][localIndex] : 0;
}

// ---- Disk test ----

struct DiskTestCase
{
    // Printed with failed checks, so that a failure can be traced to its row.
    const char* title;
    // One entry per disk, in disk order: sector size, total bytes, free bytes and whether the disk
    // is local.
    std::vector<FakeDiskProbe::Disk> disks;
    // Expected state of the recording storage flag once the configuration has been applied.
    bool unavailable;
    const char* message;  // expected in the error text; null: no error
};

class StorageDiskTest : public StorageFixture, public ::testing::WithParamInterface<DiskTestCase>
{};

// Feeds made-up disk figures through the configuration and checks the status flag and the error
// text. A row without a message must leave the error text empty, so a mere warning may not show up
// as an error.
TEST_P(StorageDiskTest, FlagsAndMessages)
{
    const DiskTestCase& c = GetParam();
    FakeDiskProbe probe;
    Cluster cluster = Disks(static_cast<uint32_t>(c.disks.size()), 5);
    // The figures have to be in the probe before Configure, because the disk test runs as part of
    // it.
    for (size_t i = 0; i < c.disks.size(); ++i)
        probe.Set(cluster.disks[i], c.disks[i]);
    Configure(cluster, &probe);

    EXPECT_EQ(g_pStatus->GetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE), c.unavailable) << c.title;
    if (c.message)
        EXPECT_TRUE(ErrorTextHas(c.message)) << c.title << ": " << LastErrorText();
    else
        EXPECT_EQ(LastErrorText(), "") << c.title;
    // Devices are assigned whatever the test found: 5 cameras on 2 disks go 0, 0, 0, 1, 1, which the
    // remaining time shows (3 at 1 byte/s on 300 bytes, 2 on 100 bytes: 50 s).
    if (c.disks.size() == 2)
    {
        // g_Rates is shared by the tests in this process, so rates left by an earlier one are
        // cleared before five cameras are set to 1 byte/s.
        std::memset(g_Rates, 0, sizeof(g_Rates));
        for (uint32_t k = 0; k < 5; ++k)
            g_Rates[0][k] = 1;
        g_Storage.SetDataRateSource(TestRate);
        g_Storage.UpdateStorageFreeSpace(MEDIA_LOCATION__RECORDING_STORAGE);
        // Disk 0 lasts 300 / 3 = 100 s and disk 1 lasts 100 / 2 = 50 s, and the shorter time
        // counts. The value is fixed, so a new two-disk row must also use 300 and 100 free bytes
        // or this check fails.
        EXPECT_FLOAT_EQ(g_pStatus->GetSummary(0).remainingSeconds, 50.0f) << c.title;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StorageDiskTest,
    ::testing::Values(
        DiskTestCase{"equal disks", {{4096, 1ull << 40, 300, true}, {4096, 1ull << 40, 100, true}}, false, nullptr},
        DiskTestCase{"4096 and 512 byte sectors",
                     {{4096, 1ull << 40, 300, true}, {512, 1ull << 40, 100, true}},
                     true,
                     "Recording Disks have different sector sizes"},
        DiskTestCase{"1536 byte sectors", {{1536, 1ull << 40, 1, true}}, true, "has unsupported sector size (1536)"},
        DiskTestCase{"no sector size", {{0, 1ull << 40, 1, true}}, true, "is not accessible ("},
        DiskTestCase{"no total", {{4096, 0, 1, true}}, true, "is not accessible ("},
        // Different sizes only warn in the log.
        DiskTestCase{
            "different sizes", {{4096, 1ull << 40, 300, true}, {4096, 1ull << 30, 100, true}}, false, nullptr}),
    ByTitle());

// Both disks have the same bad sector size, so the text shows which one is reported. The expected
// name carries a trailing slash that the configured path does not have.
TEST_F(StorageDisks, UnsupportedSectorSizeNamesTheFirstDisk)
{
    FakeDiskProbe probe;
    Cluster cluster = Disks(2);
    probe.Set(cluster.disks[0], {1536, 1ull << 40, 1, true});
    probe.Set(cluster.disks[1], {1536, 1ull << 40, 1, true});
    Configure(cluster, &probe);
    EXPECT_TRUE(ErrorTextHas("Recording Disk '" + cluster.disks[0] + "/' has unsupported sector size (1536)"))
        << LastErrorText();
}

// A directory left by an earlier access test would make creating it again fail. The test plants
// one and expects the disk to be accepted and the directory to be gone afterwards.
TEST_F(StorageDisks, StaleAccessTestDirectoryIsRemovedAndTheDiskUsed)
{
    Cluster cluster = Disks(1);
    fs::create_directories(Disk(0) / "velt_access_test_dir");
    Configure(cluster);
    EXPECT_FALSE(g_pStatus->GetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE)) << LastErrorText();
    EXPECT_FALSE(fs::exists(Disk(0) / "velt_access_test_dir"));
}

// A disk that fails the test keeps its place in the list. If it were dropped, disk 1 would move to
// index 0 and recordings would be looked up on the wrong disk.
TEST_F(StorageDisks, MissingDiskIsNotAccessibleAndLaterDisksKeepTheirPaths)
{
    Cluster cluster = Disks(2);
    cluster.disks[0] = (Root() / "missing").string();
    Configure(cluster);
    EXPECT_TRUE(g_pStatus->GetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE));
    // 2 is ENOENT, the Linux error number for a path that does not exist.
    EXPECT_TRUE(ErrorTextHas("Recording Disk '" + cluster.disks[0] + "/' is not accessible (2)")) << LastErrorText();
    char path[Storage::PathSize];
    const GUID media = MakeGuid(1);
    // Index 1 must still give the second disk, although the storage as a whole is flagged
    // unavailable.
    ASSERT_TRUE(g_Storage.GetMediaPath(path, MEDIA_LOCATION__RECORDING_STORAGE, &media, nullptr, nullptr, 1));
    EXPECT_EQ(std::string(path), cluster.disks[1] + "/" + GuidText(media));
}

// Uses no fake probe, so the figures come from the disk under the test directory. Their exact
// values depend on the machine, and the checks are therefore limited to what a usable sector size
// must satisfy.
TEST_F(StorageDisks, RealDiskPassesWithItsOwnFigures)
{
    Configure(Disks(2));
    EXPECT_FALSE(g_pStatus->GetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE)) << LastErrorText();
    const uint32_t sector = g_Storage.GetRecordingSectorSize();
    EXPECT_GE(sector, 512u);
    // A power of two has a single bit set, so 4096 & 4095 is 0 while 1536 & 1535 is 1024. Zero
    // would pass this check too, which is why the lower bound above is needed.
    EXPECT_EQ(sector & (sector - 1), 0u);
}

// ---- Devices on disks ----

struct AssignmentCase
{
    uint32_t devices;
    uint32_t disks;
    std::vector<uint32_t> perDisk;  // devices on each disk
};

// GoogleTest finds this function by the argument's type and prints the row in words instead of as
// raw bytes.
void PrintTo(const AssignmentCase& row, std::ostream* out)
{
    *out << row.devices << " devices on " << row.disks << " disks";
}

class StorageAssignment : public StorageFixture, public ::testing::WithParamInterface<AssignmentCase>
{};

// Finds the disk of each device by comparing its scene path with the scene path on each disk, then
// checks two things: the disk number does not fall as the device index rises, and the count per
// disk matches the row.
TEST_P(StorageAssignment, DevicesGoInContiguousGroups)
{
    const AssignmentCase& c = GetParam();
    Cluster cluster = Disks(c.disks, c.devices);
    // Sensors get the same number as cameras, so one expected list serves both device types.
    cluster.sensors = c.devices;
    Configure(cluster);
    // The paths asked for below take no GUIDs, so they depend on the recording made here.
    ASSERT_TRUE(CreateRecording(10));

    for (uint32_t type = 0; type < 2; ++type)
    {
        std::vector<uint32_t> counted(c.disks, 0);
        uint32_t lastDisk = 0;
        for (uint32_t k = 0; k < c.devices; ++k)
        {
            char path[Storage::PathSize];
            // Device IDs start at 1 while the local index starts at 0, hence k + 1.
            ASSERT_TRUE(g_Storage.GetMediaPath_CurrentConfig(path, static_cast<CAPTURE_DEVICE_TYPE>(type), k + 1));
            // The number of disks is one past the last valid index and stands for "no disk
            // matched"; the ASSERT_LT below turns it into a failure before it is used as an index
            // into counted.
            uint32_t disk = c.disks;
            for (uint32_t d = 0; d < c.disks; ++d)
                if (std::string(path) == ScenePath(d, m_Media, m_Recording, m_Scene).string())
                    disk = d;
            ASSERT_LT(disk, c.disks) << path;
            // Counts alone would also accept devices dealt out in turn, such as 0, 1, 0, 1, 0. A
            // disk number that does not fall proves that the groups are contiguous.
            EXPECT_GE(disk, lastDisk) << "device " << k;
            lastDisk = disk;
            ++counted[disk];
        }
        EXPECT_EQ(counted, c.perDisk) << "type " << type;
    }
}

// The group size is devices divided by disks, rounded up, and the groups are filled from the first
// disk. 64 on 3 gives 22, so the last disk takes 64 - 44 = 20. 2 on 3 gives 1, so the last disk
// stays empty.
INSTANTIATE_TEST_SUITE_P(Table, StorageAssignment,
                         ::testing::Values(AssignmentCase{5, 2, {3, 2}}, AssignmentCase{64, 3, {22, 22, 20}},
                                           AssignmentCase{2, 3, {1, 1, 0}}, AssignmentCase{7, 1, {7}}),
                         [](const ::testing::TestParamInfo<AssignmentCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs them to be unique, so the row becomes for example
                             // 5_on_2.
                             return std::to_string(info.param.devices) + "_on_" + std::to_string(info.param.disks);
                         });

TEST_F(StorageDisks, NoCurrentScenePathWhileTheStorageIsUnavailable)
{
    Cluster cluster = Disks(1);
    cluster.disks[0] = (Root() / "missing").string();
    Configure(cluster);
    // Filled with "x" beforehand, so the empty string checked below proves that the failing call
    // cleared the buffer.
    char path[Storage::PathSize] = "x";
    EXPECT_FALSE(g_Storage.GetMediaPath_CurrentConfig(path, CAPTURE_DEVICE_TYPE__CAMERA, 1));
    EXPECT_STREQ(path, "");
}

// ---- General storage ----

struct GeneralCase
{
    const char* title;
    bool sameAsRecording;  // the general path is disk0 in other letter case
    bool local;
    // When false, the probe gets no entry for the general path, and the path then counts as not
    // accessible.
    bool exists;
    bool accepted;
    // Expected part of the error text; null means that no error may be reported.
    const char* message;
};

class StorageGeneral : public StorageFixture, public ::testing::WithParamInterface<GeneralCase>
{};

// Runs the general path through the same fake probe as the recording disk. The outcome is checked
// in the storage and in the configuration, because a refused path must disappear from both.
TEST_P(StorageGeneral, PathIsCheckedAndClearedWhenRefused)
{
    const GeneralCase& c = GetParam();
    FakeDiskProbe probe;
    Cluster cluster;
    cluster.disks.push_back((Root() / "rec").string());
    fs::create_directories(cluster.disks[0]);
    // Only "rec" is created on disk. "REC" need not exist there, since the probe answers for it,
    // so the letter case rule can be tested on a case-sensitive file system.
    cluster.general = c.sameAsRecording ? (Root() / "REC").string() : (Root() / "general").string();
    // The default figures describe a disk that passes the test, so an error text can come only
    // from the general path.
    probe.Set(cluster.disks[0], {});
    if (c.exists)
        probe.Set(cluster.general, {4096, 1ull << 40, 1ull << 39, c.local});
    Configure(cluster, &probe);

    EXPECT_EQ(g_Storage.GetPathCount(MEDIA_LOCATION__GENERAL_STORAGE), c.accepted ? 1u : 0u) << c.title;
    EXPECT_EQ(g_Config.GetStorageCount(MEDIA_LOCATION__GENERAL_STORAGE), c.accepted ? 1u : 0u) << c.title;
    if (c.message)
        EXPECT_TRUE(ErrorTextHas(c.message)) << c.title << ": " << LastErrorText();
    else
        EXPECT_EQ(LastErrorText(), "") << c.title;
}

// The first two rows differ only in the local flag: a name that matches the recording disk apart
// from letter case is refused on a local disk and accepted on a network one. The last row has no
// probe entry and must end with error 2.
INSTANTIATE_TEST_SUITE_P(
    Table, StorageGeneral,
    ::testing::Values(GeneralCase{"recording disk in other case, local", true, true, true, false,
                                  "Already used as recording storage"},
                      GeneralCase{"recording disk in other case, network", true, false, true, true, nullptr},
                      GeneralCase{"local directory", false, true, true, true, nullptr},
                      GeneralCase{"network directory", false, false, true, true, nullptr},
                      GeneralCase{"unreachable path, not local", false, false, false, false, "is not accessible (2)"}),
    ByTitle());

// Repeats the unreachable row without the fake probe, so error 2 has to come from the real file
// system. The recording disk is valid, and the refused general path must still be reported.
TEST_F(StorageDisks, RealMissingGeneralPathIsRefused)
{
    Cluster cluster = Disks(1);
    cluster.general = (Root() / "nowhere").string();
    Configure(cluster);
    EXPECT_EQ(g_Storage.GetPathCount(MEDIA_LOCATION__GENERAL_STORAGE), 0u);
    EXPECT_TRUE(ErrorTextHas("Disk '" + cluster.general + "/' is not accessible (2)")) << LastErrorText();
}

// The base directory holds two plain directories, a file and a recording disk. Only the two plain
// directories may be listed, so that a recording disk is not offered as general storage.
TEST_F(StorageDisks, PathListShowsDirectoriesButNotRecordingDisks)
{
    Cluster cluster;
    cluster.disks.push_back(Dir("base/rec").string());
    Dir("base/alpha");
    Dir("base/beta");
    acqtest::WriteFile(Root() / "base/file", "x");
    Configure(cluster);

    auto list = [](std::string base) {
        // The array starts zeroed and the base is copied without its terminator, so the text stays
        // terminated as long as the base is shorter than the array.
        char path[Storage::PathSize + 8] = {};
        std::memcpy(path, base.data(), base.size());
        Buffer out(16);
        uint32_t size = 0;
        std::vector<std::string> names;
        if (!g_Storage.GetGeneralStoragePathList(path, &out, &size))
            return names;
        EXPECT_GT(size, 0u);
        EXPECT_EQ(out.data[size - 1], 0);
        // The result is a run of null-terminated names. "alpha" starts at 0 and "beta" at 6, and
        // the next offset is 11. The loop ends when at most one byte is left, so a lone closing
        // null is not taken for an empty name.
        for (uint32_t at = 0; at + 1 < size; at += static_cast<uint32_t>(std::strlen(out.data + at)) + 1)
            names.push_back(out.data + at);
        return names;
    };
    std::vector<std::string> names = list((Root() / "base").string());
    // Directory entries come in no fixed order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
    // A base that holds nothing falls back to the mount points, which are absolute.
    for (const std::string& name : list((Root() / "nothing").string()))
        EXPECT_EQ(name[0], '/') << name;
}

// ---- Free space ----

TEST_F(StorageDisks, RemainingSecondsFollowTheSlowestDisk)
{
    FakeDiskProbe probe;
    Cluster cluster = Disks(2);
    cluster.general = Dir("general").string();
    probe.Set(cluster.disks[0], {4096, 100000000000ull, 50000000000ull, true});
    probe.Set(cluster.disks[1], {4096, 100000000000ull, 10000000000ull, true});
    probe.Set(cluster.general, {4096, 1000, 250, true});
    Configure(cluster, &probe);

    // Nothing records: the largest float, free fraction of the fullest disk.
    std::memset(g_Rates, 0, sizeof(g_Rates));
    // All rates are zero at this point. The division has no meaningful result then, and the
    // largest float stands for "no limit".
    g_Storage.SetDataRateSource(TestRate);
    g_Storage.UpdateStorageFreeSpace(MEDIA_LOCATION__RECORDING_STORAGE);
    EXPECT_EQ(Copied(g_pStatus->GetSummary(0).remainingSeconds), FLT_MAX);
    // Disk 0 has half of its space free and disk 1 a tenth: 10 GB of 100 GB. The smaller share is
    // reported, not the average of 0.3.
    EXPECT_FLOAT_EQ(g_pStatus->GetSummary(0).freeFraction, 0.1f);

    // 50 GB free at 1 GB/s and 10 GB free at 0.5 GB/s: 20 seconds.
    g_Rates[0][0] = 1000000000ull;
    // The two rates differ so that the result also shows the placement. Device 0 on disk 0 gives
    // 50 s and device 1 on disk 1 gives 20 s; swapped, the disks would last 100 s and 10 s.
    g_Rates[0][1] = 500000000ull;
    g_Storage.UpdateStorageFreeSpace(MEDIA_LOCATION__RECORDING_STORAGE);
    EXPECT_FLOAT_EQ(g_pStatus->GetSummary(0).remainingSeconds, 20.0f);

    // Summary 1 belongs to the general storage: 250 of 1000 bytes free is 0.25. Recording rates do
    // not apply to it, so its remaining time stays 0.
    g_Storage.UpdateStorageFreeSpace(MEDIA_LOCATION__GENERAL_STORAGE);
    EXPECT_FLOAT_EQ(g_pStatus->GetSummary(1).freeFraction, 0.25f);
    EXPECT_EQ(Copied(g_pStatus->GetSummary(1).remainingSeconds), 0.0f);
}

// Two threads write the summaries while the test thread reads one. The inputs do not change, so
// each refresh gives the same pair: 100 bytes at 10 bytes/s is 10 s, and 100 of 1000 bytes is 0.1.
// A different pair would be a mix of old and new values.
TEST_F(StorageDisks, SummariesRefreshedFromTwoThreadsStayWhole)
{
    FakeDiskProbe probe;
    Cluster cluster = Disks(2);
    probe.Set(cluster.disks[0], {4096, 1000, 500, true});
    probe.Set(cluster.disks[1], {4096, 1000, 100, true});
    Configure(cluster, &probe);
    std::memset(g_Rates, 0, sizeof(g_Rates));
    // The rates are set before the threads start, because g_Rates has no lock of its own and may
    // not change while they read it.
    g_Rates[0][0] = 10;
    g_Rates[0][1] = 10;
    g_Storage.SetDataRateSource(TestRate);

    // The network thread and the upload thread refresh while a status body is built.
    auto refresh = [] {
        for (int i = 0; i < 2000; ++i)
        {
            g_Storage.UpdateStorageFreeSpace(MEDIA_LOCATION__RECORDING_STORAGE);
            g_Storage.UpdateStorageFreeSpace(MEDIA_LOCATION__GENERAL_STORAGE);
        }
    };
    std::thread network(refresh);
    std::thread upload(refresh);
    for (int i = 0; i < 2000; ++i)
    {
        // Takes the summary as one copy. Two separate reads could straddle a refresh and would say
        // nothing about whether a single summary is consistent.
        const STORAGE_SUMMARY summary = g_pStatus->GetSummary(0);
        // A remaining time of 0 is taken as a summary that no refresh has filled yet, and it is
        // passed over.
        if (summary.remainingSeconds != 0.0f)
        {
            ASSERT_FLOAT_EQ(summary.remainingSeconds, 10.0f);
            ASSERT_FLOAT_EQ(summary.freeFraction, 0.1f);
        }
    }
    network.join();
    upload.join();
}

// ---- Paths ----

TEST_F(StorageDisks, MediaPathSkipsLevelsNotGiven)
{
    Configure(Disks(1));
    const GUID media = MakeGuid(1), scene = MakeGuid(3);
    char path[Storage::PathSize];
    ASSERT_TRUE(g_Storage.GetMediaPath(path, MEDIA_LOCATION__RECORDING_STORAGE, &media, nullptr, &scene, 0));
    EXPECT_EQ(std::string(path), WithSlash(Disk(0)) + GuidText(media) + "/" + GuidText(scene));
    EXPECT_FALSE(g_Storage.GetMediaPath(path, MEDIA_LOCATION__RECORDING_STORAGE, &media, nullptr, &scene, 1));
    EXPECT_FALSE(g_Storage.GetMediaPath(path, MEDIA_LOCATION__GENERAL_STORAGE, &media, nullptr, &scene, 0));
    // The same buffer held a valid path before, so an empty string shows that a failed call does
    // not leave an old path behind.
    EXPECT_STREQ(path, "");
}

// A recording disk whose path leaves room for the access test but not for a whole scene path.
TEST_F(StorageDisks, PathsThatWouldBeCutAreNeverUsed)
{
    // A directory whose path is exactly `length` characters long.
    auto directoryOfLength = [](std::string path, size_t length) {
        while (path.size() < length)
        {
            // One character is kept for the slash, and names stop at 100 characters, well below
            // the usual limit of 255. From 40 to 1950 characters this adds 18 pieces of 101 and
            // one of 92. If just one character is missing, n is 0 and a plain "x" lengthens the
            // last name, since a slash alone would not name a new directory.
            const size_t n = std::min<size_t>(100, length - path.size() - 1);
            path += n ? "/" + std::string(n, 'd') : std::string("x");
        }
        fs::create_directories(path);
        return fs::path(path);
    };
    // Room for the media and recording levels and record.meta, not for the scene.
    const fs::path deep = directoryOfLength(Root().string(), 1950);
    Cluster cluster;
    cluster.disks.push_back(deep.string());
    Configure(cluster);
    // The disk must pass the access test first; otherwise the creation below would fail for that
    // reason and not because of the length.
    ASSERT_FALSE(g_pStatus->GetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE)) << LastErrorText();

    // The two upper levels fit and are created before the scene path turns out too long, so this
    // call has to undo its own work. 36 is ENAMETOOLONG on Linux.
    EXPECT_FALSE(CreateRecording(20));
    EXPECT_TRUE(ErrorTextHas("Cannot create media StopAndAccumulate (S / 36)")) << LastErrorText();
    // The media and recording levels this call made are gone again; nothing was made under a cut name.
    EXPECT_TRUE(fs::is_empty(deep));

    // Deeper still: the access test itself cannot be named.
    const fs::path deeper = directoryOfLength(deep.string(), 2040);
    cluster.disks[0] = deeper.string();
    // Removes the error of the failed creation, so that the text checked below comes from this
    // Configure.
    ClearLastError();
    Configure(cluster);
    EXPECT_TRUE(g_pStatus->GetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE));
    EXPECT_TRUE(ErrorTextHas("is not accessible (36)")) << LastErrorText();
}

// ---- The recording tree ----

TEST_F(StorageDisks, CreateMediaWritesThreeLevelsOnEveryDisk)
{
    Cluster cluster = Disks(2, 3);
    cluster.sensors = 1;
    cluster.nodes = 2;
    Configure(cluster);
    ASSERT_TRUE(CreateRecording(30, "Volume A", "Take 1", "Scene 1")) << LastErrorText();

    for (uint32_t disk = 0; disk < 2; ++disk)
    {
        const fs::path scene = ScenePath(disk, m_Media, m_Recording, m_Scene);
        const std::vector<uint8_t> volume = ReadBytes(scene.parent_path().parent_path() / "volume.meta");
        ASSERT_EQ(volume.size(), 64u);
        EXPECT_STREQ(reinterpret_cast<const char*>(volume.data()), "Volume A");

        const std::vector<uint8_t> record = ReadBytes(scene.parent_path() / "record.meta");
        // A header of 160 bytes is followed by one record of 264 bytes per device type, so two
        // types give 688 bytes.
        ASSERT_EQ(record.size(), 160u + 264u * 2);
        RECORD_METADATA head;
        // Copied out with memcpy because the byte vector holds no object of this type and may not
        // be aligned for it.
        std::memcpy(&head, record.data(), sizeof(head));
        EXPECT_STREQ(head.Name, "Take 1");
        // The time comes from the clock, so only a plausible range can be checked.
        EXPECT_GE(Copied(head.Created.Year), 2024);
        EXPECT_GE(Copied(head.Created.Month), 1);
        EXPECT_LE(Copied(head.Created.Month), 12);
        EXPECT_EQ(Copied(head.NodeCount), 2u);
        EXPECT_STREQ(head.ClusterName, "Storage Cluster");
        EXPECT_EQ(Copied(head.DeviceTypeCount), 2u);
        RECORD_METADATA_DEVICE_TYPE sensors;
        // Cameras are the first record, and the sensor record follows at 160 + 264 = 424.
        std::memcpy(&sensors, record.data() + 160 + 264, sizeof(sensors));
        EXPECT_EQ(Copied(sensors.TypeIndex), 1u);
        // Entry 0 is the total and the nodes follow from entry 1: two nodes with one sensor make
        // 2, 1, 1, and unused entries stay 0.
        EXPECT_EQ(Copied(sensors.DeviceCount[0]), 2u);
        EXPECT_EQ(Copied(sensors.DeviceCount[1]), 1u);
        EXPECT_EQ(Copied(sensors.DeviceCount[2]), 1u);
        EXPECT_EQ(Copied(sensors.DeviceCount[3]), 0u);

        const std::vector<uint8_t> sceneMeta = ReadBytes(scene / "scene.meta");
        ASSERT_EQ(sceneMeta.size(), 608u);
        SCENE_METADATA sceneHead;
        std::memcpy(&sceneHead, sceneMeta.data(), sizeof(sceneHead));
        EXPECT_STREQ(sceneHead.Name, "Scene 1");
        EXPECT_EQ(Copied(sceneHead.Created.Year), Copied(head.Created.Year));
        // The length is not known when the recording starts, so it stays 0 until
        // Recording_UpdateMetadata writes it.
        EXPECT_EQ(Copied(sceneHead.DurationMicroseconds), 0u);
    }

    // The duration goes into every disk's scene.meta.
    ASSERT_TRUE(g_Storage.Recording_UpdateMetadata(123456789));
    for (uint32_t disk = 0; disk < 2; ++disk)
    {
        const std::vector<uint8_t> sceneMeta = ReadBytes(ScenePath(disk, m_Media, m_Recording, m_Scene) / "scene.meta");
        uint64_t duration = 0;
        // The duration is 8 bytes at offset 88 of scene.meta; moving it would break the reading of
        // existing files.
        std::memcpy(&duration, sceneMeta.data() + 88, sizeof(duration));
        EXPECT_EQ(duration, 123456789u);
    }

    // The device map goes to the first disk only, once.
    Buffer blob(8);
    // Seven letters and their terminating null make the 8 bytes stored, and the comparison below
    // counts the null as content too.
    std::memcpy(blob.data, "MAPDATA", 8);
    EXPECT_TRUE(g_Storage.Media_StoreDeviceMapInfo(&blob, 8));
    EXPECT_EQ(acqtest::ReadFile(ScenePath(0, m_Media, m_Recording, m_Scene) / "DeviceMapInfo.cfgbin"),
              std::string("MAPDATA", 8));
    EXPECT_FALSE(fs::exists(ScenePath(1, m_Media, m_Recording, m_Scene) / "DeviceMapInfo.cfgbin"));
    EXPECT_FALSE(g_Storage.Media_StoreDeviceMapInfo(&blob, 8));
}

TEST_F(StorageDisks, UpdateMetadataWithoutTheSceneReportsIt)
{
    Configure(Disks(1));
    ASSERT_TRUE(CreateRecording(40));
    // The directory stays and only the file goes. The update must report this rather than write a
    // new file that would lack the scene name and creation time.
    fs::remove(ScenePath(0, m_Media, m_Recording, m_Scene) / "scene.meta");
    EXPECT_FALSE(g_Storage.Recording_UpdateMetadata(1));
    EXPECT_TRUE(ErrorTextHas("Scene metadata file is missing"));
}

struct ReuseCase
{
    const char* title;
    const char* volumeName;
    const char* recordingName;
    // Changes the cluster between the two recordings; it is what makes record.meta differ from the
    // running configuration.
    uint32_t nodes;  // of the cluster at the second recording
    bool accepted;
};

class StorageReuse : public StorageFixture, public ::testing::WithParamInterface<ReuseCase>
{};

// Adds a second scene to an existing medium and recording under a changed name or cluster.
// Whatever the outcome, the first scene must survive on both disks, and a refused call must not
// leave a scene directory on either.
TEST_P(StorageReuse, MediaAndRecordingAreReusedOnlyWithTheSameConfiguration)
{
    const ReuseCase& c = GetParam();
    Cluster cluster = Disks(2);
    Configure(cluster);
    ASSERT_TRUE(CreateRecording(50, "Volume", "Take"));
    const GUID firstScene = m_Scene;

    cluster.nodes = c.nodes;
    Configure(cluster);
    const GUID secondScene = MakeGuid(99);
    // Calls Storage directly instead of the fixture's helper, so that the GUIDs of the first
    // recording are used again with a new scene GUID.
    const bool created =
        g_Storage.Recording_CreateMedia(c.volumeName, &m_Media, c.recordingName, &m_Recording, "Again", &secondScene);
    EXPECT_EQ(created, c.accepted) << c.title << ": " << LastErrorText();
    for (uint32_t disk = 0; disk < 2; ++disk)
    {
        EXPECT_TRUE(fs::exists(ScenePath(disk, m_Media, m_Recording, firstScene) / "scene.meta")) << c.title;
        EXPECT_EQ(fs::exists(ScenePath(disk, m_Media, m_Recording, secondScene)), c.accepted) << c.title;
    }
    if (!c.accepted)
    {
        EXPECT_TRUE(ErrorTextHas(std::string("Recording ") + c.recordingName +
                                 " / Again already exists, but configuration is different"))
            << LastErrorText();
    }
}

// The volume name and the node count must match what is stored, while the recording name may
// differ: "Renamed" is accepted for a recording stored as "Take".
INSTANTIATE_TEST_SUITE_P(Table, StorageReuse,
                         ::testing::Values(ReuseCase{"same names", "Volume", "Take", 1, true},
                                           ReuseCase{"recording renamed", "Volume", "Renamed", 1, true},
                                           ReuseCase{"other volume name", "Other", "Take", 1, false},
                                           ReuseCase{"cluster gained a node", "Volume", "Take", 2, false}),
                         ByTitle());

// Disks are handled in order, so disk 0 is finished when disk 1 fails. What this call made on disk
// 0 must be removed again, or the disks would hold different sets of recordings.
TEST_F(StorageDisks, FailureOnALaterDiskRemovesWhatThisCallMade)
{
    Configure(Disks(2));
    // The GUID is needed before the recording exists, to name the blocking file. The seed has to
    // match the one given to CreateRecording below.
    m_Media = MakeGuid(60);
    // A file where disk 1's media directory belongs: its volume.meta cannot be made.
    acqtest::WriteFile(Disk(1) / GuidText(m_Media), "in the way");
    EXPECT_FALSE(CreateRecording(60));
    // 20 is ENOTDIR on Linux: a plain file stands where a directory is needed.
    EXPECT_TRUE(ErrorTextHas("Storage " + WithSlash(Disk(1)) + ": Cannot create media metadata (A / 20)"))
        << LastErrorText();
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
    EXPECT_FALSE(fs::exists(Disk(0) / GuidText(m_Media)));
    // The blocking file was there before the call, so the cleanup must leave it alone.
    EXPECT_TRUE(fs::is_regular_file(Disk(1) / GuidText(m_Media)));
}

// The cleanup after a failure may remove what the call itself made, but not a scene that was there
// before. The data file stands for recorded frames that would be lost otherwise.
TEST_F(StorageDisks, ExistingSceneIsNeverDeletedByAFailedCreation)
{
    Configure(Disks(2));
    ASSERT_TRUE(CreateRecording(70));
    const fs::path kept = ScenePath(1, m_Media, m_Recording, m_Scene);
    acqtest::WriteFile(kept / "camera.data.1", "frames");
    // Disk 0 loses its copy of the scene; the same scene GUID again fails on disk 1.
    fs::remove_all(ScenePath(0, m_Media, m_Recording, m_Scene));
    ClearLastError();
    // On disk 0 the scene is missing and gets created; on disk 1 it exists and the call fails. The
    // cleanup must therefore treat the two disks differently although the GUIDs are the same.
    EXPECT_FALSE(g_Storage.Recording_CreateMedia("Media", &m_Media, "Take", &m_Recording, "Scene", &m_Scene));
    EXPECT_TRUE(ErrorTextHas("Storage " + WithSlash(Disk(1)) + ": Cannot create media record. Already exist"))
        << LastErrorText();
    EXPECT_FALSE(fs::exists(ScenePath(0, m_Media, m_Recording, m_Scene)));
    EXPECT_EQ(acqtest::ReadFile(kept / "camera.data.1"), "frames");
    EXPECT_TRUE(fs::exists(kept / "scene.meta"));
    // The reused levels stay on both disks.
    EXPECT_TRUE(fs::exists(Disk(0) / GuidText(m_Media) / GuidText(m_Recording) / "record.meta"));
}

// ---- record.meta as read back ----

std::vector<uint8_t> RecordImage(uint32_t nodes, uint32_t types, const std::vector<uint32_t>& counts)
{
    // The image holds at most four type records, however large the count in the header is. This
    // lets a test claim billions of types without allocating them.
    std::vector<uint8_t> image(160 + 264 * std::min<uint32_t>(types, 4), 0);
    RECORD_METADATA head{};
    std::strcpy(head.Name, "Take");
    head.NodeCount = nodes;
    std::strcpy(head.ClusterName, "Storage Cluster");
    head.DeviceTypeCount = types;
    std::memcpy(image.data(), &head, sizeof(head));
    for (uint32_t t = 0; t < std::min<uint32_t>(types, 4); ++t)
    {
        RECORD_METADATA_DEVICE_TYPE record{};
        record.TypeIndex = t;
        // Node counts start at entry 1, and the limit keeps the highest index written at 64. Entry
        // 0, the total, stays 0, and such images are still accepted, so the reader must not depend
        // on it.
        for (size_t n = 0; n < counts.size() && n < 64; ++n)
            record.DeviceCount[n + 1] = counts[n];
        std::memcpy(image.data() + 160 + 264 * t, &record, sizeof(record));
    }
    return image;
}

struct RecordMetaCase
{
    const char* title;
    std::vector<uint8_t> image;
    // May be less than the image, to imitate a file that was cut short.
    size_t size;  // bytes of the image that make the file
    bool valid;
};

class StorageRecordMeta : public ::testing::TestWithParam<RecordMetaCase>
{};

// Needs no disks, because the reader works on bytes in memory. A null result means refused; an
// accepted image must also give the right cluster name and number its first device 1.
TEST_P(StorageRecordMeta, ReadsOnlyWhatTheFileHolds)
{
    const RecordMetaCase& c = GetParam();
    const std::unique_ptr<ClusterTopology> topology = RecordMetadata::ReadTopology(c.image.data(), c.size);
    EXPECT_EQ(topology != nullptr, c.valid) << c.title;
    if (topology)
    {
        EXPECT_STREQ(topology->GetClusterName(), "Storage Cluster");
        EXPECT_EQ(topology->GetFirstDeviceID(0, 1), 1u);
    }
}

// Limits the size to the bytes the image has, so that a row cannot make the reader run past the
// vector.
RecordMetaCase Case(const char* title, std::vector<uint8_t> image, size_t size, bool valid)
{
    return RecordMetaCase{title, image, std::min(size, image.size()), valid};
}

// The smallest valid file is 160 + 264 = 424 bytes, and two types need 688. Three types are
// refused even when their 952 bytes are present. 0x3E0F83E1 * 264 leaves 8 in 32 bits, so a
// wrapped size would be 168 and seem to fit into 1216 bytes. Likewise 0xFFFFFFFF + 2 wraps to 1,
// which would hide a count far above the limit. 64 nodes of 64 devices make exactly 4096 IDs and
// must pass.
INSTANTIATE_TEST_SUITE_P(
    Table, StorageRecordMeta,
    ::testing::Values(Case("423 bytes", RecordImage(1, 1, {2}), 423, false),
                      Case("424 bytes, one type", RecordImage(1, 1, {2}), 424, true),
                      Case("two types in 424 bytes", RecordImage(1, 2, {2}), 424, false),
                      Case("two types", RecordImage(1, 2, {2}), 688, true),
                      Case("no type", RecordImage(1, 0, {2}), 424, false),
                      Case("three types", RecordImage(1, 3, {2}), 952, false),
                      Case("type count that wraps 32 bits", RecordImage(1, 0x3E0F83E1u, {2}), 1216, false),
                      Case("65 nodes", RecordImage(65, 1, {2}), 424, false),
                      Case("64 nodes of 64 devices", RecordImage(64, 1, std::vector<uint32_t>(64, 64)), 424, true),
                      Case("65 devices on a node", RecordImage(2, 1, {65, 1}), 424, false),
                      Case("counts beyond 4096 IDs", RecordImage(3, 1, {0xFFFFFFFFu, 2, 0}), 424, false)),
    ByTitle());

// A record.meta whose type count does not fit its size must be refused on both ways into the file:
// when a recording is reused and when its metadata is read.
TEST_F(StorageDisks, HostileRecordMetaOnAReusedRecordingIsRefused)
{
    Configure(Disks(1));
    ASSERT_TRUE(CreateRecording(80));
    // The header claims 0x7FFFFFFF types, while the file ends after four records.
    const std::vector<uint8_t> hostile = RecordImage(1, 0x7FFFFFFF, {2});
    acqtest::WriteFile(ScenePath(0, m_Media, m_Recording, m_Scene).parent_path() / "record.meta",
                       std::string(hostile.begin(), hostile.end()));
    const GUID scene = MakeGuid(81);
    EXPECT_FALSE(g_Storage.Recording_CreateMedia("Media", &m_Media, "Take", &m_Recording, "Next", &scene));
    EXPECT_TRUE(ErrorTextHas("already exists, but configuration is different")) << LastErrorText();

    MEDIA_ID id{MEDIA_LOCATION__RECORDING_STORAGE, m_Media, m_Recording, m_Scene};
    RECORD_METADATA* record = nullptr;
    // Null arguments stand for files the caller does not want. The pointer must stay null on
    // failure, so that the caller does not free or read something invalid.
    EXPECT_FALSE(g_Storage.Process_GetRecordMetadata(&id, nullptr, &record, nullptr));
    EXPECT_EQ(record, nullptr);
}

// ---- Metadata readers ----

TEST_F(StorageDisks, RecordMetadataReaderReturnsTheThreeFiles)
{
    Configure(Disks(2));
    ASSERT_TRUE(CreateRecording(90, "Vol", "Rec", "Sc"));
    MEDIA_ID id{MEDIA_LOCATION__RECORDING_STORAGE, m_Media, m_Recording, m_Scene};
    VOLUME_METADATA* volume = nullptr;
    RECORD_METADATA* record = nullptr;
    SCENE_METADATA* scene = nullptr;
    ASSERT_TRUE(g_Storage.Process_GetRecordMetadata(&id, &volume, &record, &scene));
    EXPECT_STREQ(volume->Name, "Vol");
    EXPECT_STREQ(record->Name, "Rec");
    EXPECT_EQ(Copied(record->DeviceTypeCount), 2u);
    EXPECT_STREQ(scene->Name, "Sc");
    // The three blocks belong to the caller and are released with free, not delete.
    std::free(volume);
    std::free(record);
    std::free(scene);

    // Disk 1 still has its copy of the file. The failure below shows that the reader does not fall
    // back to another disk.
    fs::remove(ScenePath(0, m_Media, m_Recording, m_Scene) / "scene.meta");
    // Still holds the freed address at this point; without the reset, the null check below would
    // not show what the call did.
    scene = nullptr;
    EXPECT_FALSE(g_Storage.Process_GetRecordMetadata(&id, nullptr, nullptr, &scene));
    EXPECT_EQ(scene, nullptr);
}

TEST_F(StorageDisks, CaptureDeviceMetadataIsReadFromTheIdsLocation)
{
    Cluster cluster = Disks(1);
    cluster.general = Dir("general").string();
    Configure(cluster);
    ASSERT_TRUE(CreateRecording(100));
    MEDIA_ID id{MEDIA_LOCATION__RECORDING_STORAGE, m_Media, m_Recording, m_Scene};

    // A recognisable pointer and size, so that the checks below prove the call wrote both outputs.
    void* blob = reinterpret_cast<void*>(1);
    uint32_t size = 7;
    // A missing hardware file is not an error: the call succeeds with a null block and size 0.
    // Callers must look at the block and not just at the return value.
    EXPECT_TRUE(g_Storage.Process_GetCaptureDeviceMetadata(&id, CAPTURE_DEVICE_TYPE__CAMERA, &blob, &size));
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(size, 0u);

    // An uploaded copy on the general storage holds its own file; the recording disk has none.
    const fs::path uploaded = Root() / "general" / GuidText(m_Media) / GuidText(m_Recording) / GuidText(m_Scene);
    fs::create_directories(uploaded);
    acqtest::WriteFile(uploaded / "sensor_hw.meta", "hardware");
    // The GUIDs stay the same and only the location changes, so the file found must come from the
    // general storage.
    id.location = MEDIA_LOCATION__GENERAL_STORAGE;
    ASSERT_TRUE(g_Storage.Process_GetCaptureDeviceMetadata(&id, CAPTURE_DEVICE_TYPE__SENSOR, &blob, &size));
    ASSERT_NE(blob, nullptr);
    // The text is built with its size, since nothing here promises a terminating null after the
    // bytes.
    EXPECT_EQ(std::string(static_cast<char*>(blob), size), "hardware");
    std::free(blob);
}

// ---- Deletion ----

TEST_F(StorageDisks, DeleteRemovesEmptiedLevelsOnEveryDisk)
{
    Configure(Disks(2));
    ASSERT_TRUE(CreateRecording(110));
    const GUID first = m_Scene;
    const GUID second = MakeGuid(120);
    // The second scene shares the medium and the recording, so deleting the first must not take
    // those two levels away.
    ASSERT_TRUE(g_Storage.Recording_CreateMedia("Media", &m_Media, "Take", &m_Recording, "Two", &second));
    // A data file on one disk checks that deletion removes more than the metadata. If it stayed
    // behind, the scene directory could not be removed.
    acqtest::WriteFile(ScenePath(0, m_Media, m_Recording, first) / "camera.data.1", "x");
    // Set by hand, because the disks here are not really full; a successful deletion has to clear
    // it so that recording can go on.
    g_pStatus->SetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_FULL, true);

    // One scene of two: the recording stays.
    EXPECT_TRUE(g_Storage.Media_Delete(MEDIA_LOCATION__RECORDING_STORAGE, &m_Media, &m_Recording, &first));
    EXPECT_FALSE(g_pStatus->GetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_FULL));
    for (uint32_t disk = 0; disk < 2; ++disk)
    {
        EXPECT_FALSE(fs::exists(ScenePath(disk, m_Media, m_Recording, first)));
        EXPECT_TRUE(fs::exists(ScenePath(disk, m_Media, m_Recording, second) / "scene.meta"));
    }
    // The last scene: all three levels go.
    EXPECT_TRUE(g_Storage.Media_Delete(MEDIA_LOCATION__RECORDING_STORAGE, &m_Media, &m_Recording, &second));
    for (uint32_t disk = 0; disk < 2; ++disk)
    {
        EXPECT_FALSE(fs::exists(Disk(disk) / GuidText(m_Media)));
        EXPECT_TRUE(fs::is_empty(Disk(disk)));
    }
}

// A medium of an older version keeps its volume name in artist.meta: its last scene's deletion removes
// that file too, and the medium's directory with it.
TEST_F(StorageDisks, DeleteRemovesTheOldVolumeNameFile)
{
    Configure(Disks(2));
    ASSERT_TRUE(CreateRecording(115));
    for (uint32_t disk = 0; disk < 2; ++disk)
    {
        const fs::path media = Disk(disk) / GuidText(m_Media);
        ASSERT_TRUE(fs::exists(media / "volume.meta"));
        // The rename gives the older layout without changing the contents. The media directory can
        // be removed only when it is empty, so a leftover artist.meta would keep it in place.
        fs::rename(media / "volume.meta", media / "artist.meta");
    }
    EXPECT_TRUE(g_Storage.Media_Delete(MEDIA_LOCATION__RECORDING_STORAGE, &m_Media, &m_Recording, &m_Scene));
    for (uint32_t disk = 0; disk < 2; ++disk)
    {
        EXPECT_FALSE(fs::exists(Disk(disk) / GuidText(m_Media) / "artist.meta"));
        EXPECT_TRUE(fs::is_empty(Disk(disk)));
    }
}

TEST_F(StorageDisks, DeleteLeavesHiddenFilesAndSubdirectories)
{
    Configure(Disks(1));
    ASSERT_TRUE(CreateRecording(130));
    const fs::path scene = ScenePath(0, m_Media, m_Recording, m_Scene);
    acqtest::WriteFile(scene / ".hidden", "h");
    fs::create_directories(scene / "sub");
    // Succeeds although the scene directory stays. Deletion does not go into subdirectories and
    // skips hidden files, so the directory is not empty, and the levels above it stay as well.
    EXPECT_TRUE(g_Storage.Media_Delete(MEDIA_LOCATION__RECORDING_STORAGE, &m_Media, &m_Recording, &m_Scene));
    EXPECT_FALSE(fs::exists(scene / "scene.meta"));
    EXPECT_TRUE(fs::exists(scene / ".hidden"));
    EXPECT_TRUE(fs::exists(scene / "sub"));
    // The recording still holds the scene directory: it stays.
    EXPECT_TRUE(fs::exists(scene.parent_path() / "record.meta"));
}

// A scene that is not there (a missing GUID names none) is the client's mistake: reported, and
// nothing is deleted, not even a level above.
TEST_F(StorageDisks, DeleteOfAMissingSceneFailsAndDeletesNothing)
{
    Configure(Disks(2));
    ASSERT_TRUE(CreateRecording(140));
    const GUID other = MakeGuid(149);
    // Each row changes one argument of an otherwise valid call, so the failure can be blamed on
    // that argument.
    struct Case
    {
        const char* title;
        MEDIA_LOCATION location;
        const GUID* scene;
        const char* message;
    };
    const Case cases[] = {
        {"no scene GUID", MEDIA_LOCATION__RECORDING_STORAGE, nullptr, "only a scene is deleted"},
        {"another scene", MEDIA_LOCATION__RECORDING_STORAGE, &other, "Cannot delete media "},
        {"a location that does not exist", static_cast<MEDIA_LOCATION>(2), &m_Scene, "Invalid media location"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        // Without this, the code and text of the previous row could satisfy the checks for the
        // next one.
        ClearLastError();
        EXPECT_FALSE(g_Storage.Media_Delete(c.location, &m_Media, &m_Recording, c.scene));
        EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
        EXPECT_TRUE(ErrorTextHas(c.message)) << LastErrorText();
        // Checked on both disks after each failure, because a partial deletion would show on one
        // disk only.
        for (uint32_t disk = 0; disk < 2; ++disk)
        {
            EXPECT_TRUE(fs::exists(ScenePath(disk, m_Media, m_Recording, m_Scene) / "scene.meta"));
            EXPECT_TRUE(fs::exists(ScenePath(disk, m_Media, m_Recording, m_Scene).parent_path() / "record.meta"));
        }
    }
    ClearLastError();
    // The same GUIDs with valid arguments now succeed, which proves that the failures above came
    // from the arguments and left the recording complete.
    EXPECT_TRUE(g_Storage.Media_Delete(MEDIA_LOCATION__RECORDING_STORAGE, &m_Media, &m_Recording, &m_Scene));
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__NONE);
    EXPECT_FALSE(fs::exists(ScenePath(0, m_Media, m_Recording, m_Scene).parent_path().parent_path()));
}

// ---- Recordings made with another number of disks ----

TEST_F(StorageDisks, RecordedDeviceIsFoundAfterTheDiskCountChanged)
{
    // Four cameras on two disks make groups of two, so local index 3 is on disk 3 / 2 = 1.
    Cluster cluster = Disks(2, 4);
    Configure(cluster);
    ASSERT_TRUE(CreateRecording(150));
    // Camera 4 (local index 3) was on disk 1 of 2.
    const fs::path recorded = ScenePath(1, m_Media, m_Recording, m_Scene);
    // The recording has no real camera files, so this one marks the disk on which camera 4 was
    // recorded.
    acqtest::WriteFile(recorded / "camera.meta.4", std::string(400, '\0'));
    // The layout comes from record.meta and not from the running configuration. 688 bytes are the
    // header and two device types. The temporary vector lives until the end of the whole
    // expression, so its data stays valid during the call.
    const std::unique_ptr<ClusterTopology> layout =
        RecordMetadata::ReadTopology(ReadBytes(recorded.parent_path() / "record.meta").data(), 688);
    ASSERT_NE(layout, nullptr);

    char path[Storage::PathSize];
    // First with the disk count unchanged: the calculated disk and the disk that holds the files
    // are the same here.
    ASSERT_TRUE(g_Storage.GetMediaPath_RecordedConfig(path, MEDIA_LOCATION__RECORDING_STORAGE, &m_Media, &m_Recording,
                                                      &m_Scene, CAPTURE_DEVICE_TYPE__CAMERA, 4, layout.get()));
    EXPECT_EQ(std::string(path), recorded.string());

    // Four disks now: by today's count camera 4 would be on disk 3; its files are still on disk 1.
    Configure(Disks(4, 4));
    // With four disks the group size is 1, so calculation alone would give disk 3. The expected
    // path shows that the place of the files decides.
    ASSERT_TRUE(g_Storage.GetMediaPath_RecordedConfig(path, MEDIA_LOCATION__RECORDING_STORAGE, &m_Media, &m_Recording,
                                                      &m_Scene, CAPTURE_DEVICE_TYPE__CAMERA, 4, layout.get()));
    EXPECT_EQ(std::string(path), recorded.string());
    // Nothing was created on the disks looked at.
    EXPECT_TRUE(fs::is_empty(Disk(3)));
    // A device the recording does not place on this node has no path.
    EXPECT_FALSE(g_Storage.GetMediaPath_RecordedConfig(path, MEDIA_LOCATION__RECORDING_STORAGE, &m_Media, &m_Recording,
                                                       &m_Scene, CAPTURE_DEVICE_TYPE__CAMERA, 5, layout.get()));
}

}  // namespace
