// The upload of a scene to the general storage: what is copied, progress, abort in the middle of a
// copy, the level files of a shared network storage, a full general storage, and refused starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "StorageTestSupport.h"

namespace
{

using namespace storagetest;
using storagetest::operator<<;
using namespace std::chrono_literals;

// Every progress figure the upload sends; optionally holds the upload thread at the first one
// until an abort is asked for.
class ProgressLog
{
public:
    static void Observe(void* context, float progress)
    {
        auto* self = static_cast<ProgressLog*>(context);
        {
            std::lock_guard<std::mutex> lock(self->m_Lock);
            self->m_Values.push_back(progress);
        }
        if (self->m_bHoldForAbort.exchange(false))
        {
            self->m_bHeld = true;
            nodetest::WaitUntil([] { return g_Storage.IsUploadAbortRequested(); }, 20s);
        }
    }
    std::vector<float> Values()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Values;
    }
    std::atomic<bool> m_bHoldForAbort{false};
    std::atomic<bool> m_bHeld{false};

private:
    std::mutex m_Lock;
    std::vector<float> m_Values;
};

class StorageUpload : public StorageFixture
{
protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        OpenTestLog();
        g_Storage.SetUploadProgressObserver(ProgressLog::Observe, &m_Progress);
    }
    void TearDown() override
    {
        // An upload still running ends before the globals go.
        g_Storage.DeInit();
        g_Storage.SetUploadProgressObserver(nullptr, nullptr);
        StorageFixture::TearDown();
    }

    // Recording disks disk0.., the general storage "general" (local or not), cameras on this node.
    void SetUpStorage(Cluster cluster, bool generalLocal = true)
    {
        cluster.general = Dir("general").string();
        for (const std::string& disk : cluster.disks)
            m_Probe.Set(disk, {});
        FakeDiskProbe::Disk general;
        general.local = generalLocal;
        m_Probe.Set(cluster.general, general);
        Configure(cluster, &m_Probe);
        g_pStatus->SetState(IDLE);
    }

    // A finished recording of `cameras` local cameras with `frames` frames each, a duration and a
    // device map.
    void Record(uint32_t cameras, int frames = 3)
    {
        ASSERT_TRUE(CreateRecording(7000)) << LastErrorText();
        for (uint32_t camera = 0; camera < cameras; ++camera)
        {
            DeviceDriver::Settings settings;
            settings.localIndex = camera;
            DeviceDriver device(settings);
            ASSERT_TRUE(device.Prepare(m_Media, m_Recording, m_Scene)) << LastErrorText();
            for (int i = 0; i < frames; ++i)
                ASSERT_TRUE(device.Store()) << LastErrorText();
            ASSERT_TRUE(device.Finish()) << LastErrorText();
        }
        ASSERT_TRUE(g_Storage.Recording_UpdateMetadata(1000));
        Buffer map(64);
        std::memset(map.data, 7, 64);
        ASSERT_TRUE(g_Storage.Media_StoreDeviceMapInfo(&map, 64));
    }

    MEDIA_ID Id() const { return MEDIA_ID{MEDIA_LOCATION__RECORDING_STORAGE, m_Media, m_Recording, m_Scene}; }
    // The status notification that ends a start or an upload carries the error and empties it: what
    // was reported is read back from the log.
    ::testing::AssertionResult Logged(const std::string& text)
    {
        const std::string log = CloseTestLog();
        OpenTestLog();
        if (log.find(text) != std::string::npos)
            return ::testing::AssertionSuccess() << log;
        return ::testing::AssertionFailure() << log;
    }
    // Error lines logged from the (last) upload's start on.
    std::string UploadErrors()
    {
        const std::string log = CloseTestLog();
        OpenTestLog();
        const size_t start = log.rfind("Upload started");
        std::string errors;
        for (size_t at = log.find("ERROR", start == std::string::npos ? 0 : start); at != std::string::npos;
             at = log.find("ERROR", at + 1))
            errors += log.substr(at, log.find('\n', at) - at) + "\n";
        return errors;
    }
    fs::path Target() const
    {
        return Root() / "general" / GuidText(m_Media) / GuidText(m_Recording) / GuidText(m_Scene);
    }

    // Starts the upload and waits (bounded) for its end.
    bool Upload()
    {
        const MEDIA_ID id = Id();
        if (!g_Storage.Upload_Start(&id))
            return false;
        // An upload that ends at once (nothing to copy to) may be IDLE again already.
        const GENERAL_STATE state = g_pStatus->GetState();
        EXPECT_TRUE(state == UPLOAD || state == IDLE) << state;
        return WaitForIdle();
    }
    bool WaitForIdle()
    {
        const bool idle = nodetest::WaitUntil([] { return g_pStatus->GetState() == IDLE; }, 30s);
        g_Storage.DeInit();  // joins the ended thread
        return idle;
    }

    FakeDiskProbe m_Probe;
    ProgressLog m_Progress;
};

TEST_F(StorageUpload, FourCamerasOnTwoDisksCopyEveryFileWithProgressInQuarters)
{
    SetUpStorage(Disks(2, 4));
    Record(4);
    ASSERT_TRUE(Upload());
    EXPECT_EQ(UploadErrors(), "");
    EXPECT_EQ(m_Progress.Values(), (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));

    // The levels' metadata and every device file, byte for byte; the device map is not copied.
    const fs::path source[2] = {ScenePath(0, m_Media, m_Recording, m_Scene),
                                ScenePath(1, m_Media, m_Recording, m_Scene)};
    EXPECT_EQ(ReadBytes(Target().parent_path().parent_path() / "volume.meta"),
              ReadBytes(source[0].parent_path().parent_path() / "volume.meta"));
    EXPECT_EQ(ReadBytes(Target().parent_path() / "record.meta"), ReadBytes(source[0].parent_path() / "record.meta"));
    EXPECT_EQ(ReadBytes(Target() / "scene.meta"), ReadBytes(source[0] / "scene.meta"));
    for (uint32_t camera = 1; camera <= 4; ++camera)
        for (const char* kind : {"meta", "ts", "data"})
        {
            const std::string name = std::string("camera.") + kind + "." + std::to_string(camera);
            const fs::path from = source[camera <= 2 ? 0 : 1] / name;
            ASSERT_TRUE(fs::exists(from)) << from;
            EXPECT_EQ(ReadBytes(Target() / name), ReadBytes(from)) << name;
        }
    EXPECT_FALSE(fs::exists(Target() / "DeviceMapInfo.cfgbin"));
    const std::string log = CloseTestLog();
    EXPECT_NE(log.find("Upload started"), std::string::npos);
    EXPECT_NE(log.find("Upload finished"), std::string::npos);

    // The copy is a recording of the general storage: listed there and consistent.
    const MEDIA_ID copied{MEDIA_LOCATION__GENERAL_STORAGE, m_Media, m_Recording, m_Scene};
    EXPECT_TRUE(g_Storage.Media_CheckConsistency(&copied));
}

// The regular files under a directory, relative to it, sorted.
std::vector<std::string> FilesUnder(const fs::path& directory)
{
    std::vector<std::string> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file())
            files.push_back(fs::relative(it->path(), directory).string());
    std::sort(files.begin(), files.end());
    return files;
}

// An upload stopped in the middle of a data file leaves nothing of the scene in the general storage:
// no partial data file, and none of the metadata and timestamp files copied before it, which would
// list a scene whose data cannot be read. What stood there before stays, and keeps its levels' files:
// another scene of the recording, or another node's camera in the scene (a shared general storage).
TEST_F(StorageUpload, AbortInTheMiddleOfACopyLeavesNothingOfTheScene)
{
    SetUpStorage(Disks(1, 1));
    Record(1);
    const fs::path source = ScenePath(0, m_Media, m_Recording, m_Scene);
    // 64 MiB of data: the copy goes in 16 MiB pieces with a progress report after each.
    fs::resize_file(source / "camera.data.1", 64ull << 20);
    struct Case
    {
        const char* what;
        fs::path before;  // a file there before the upload, beside its levels' files
        bool sceneStays;
    };
    const Case cases[] = {
        {"another scene of the recording", Target().parent_path() / GuidText(MakeGuid(7777)) / "scene.meta", false},
        {"another node's camera in the scene", Target() / "camera.meta.2", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove_all(Root() / "general");
        fs::create_directories(c.before.parent_path());
        acqtest::WriteFile(c.before, "copied before");
        fs::copy_file(source.parent_path() / "record.meta", Target().parent_path() / "record.meta");
        fs::copy_file(source.parent_path().parent_path() / "volume.meta",
                      Target().parent_path().parent_path() / "volume.meta");
        if (c.sceneStays)
            fs::copy_file(source / "scene.meta", Target() / "scene.meta");
        const std::vector<std::string> before = FilesUnder(Root() / "general");
        m_Progress.m_bHoldForAbort = true;
        m_Progress.m_bHeld = false;
        const MEDIA_ID id = Id();
        ASSERT_TRUE(g_Storage.Upload_Start(&id)) << LastErrorText();
        ASSERT_TRUE(nodetest::WaitUntil([this] { return m_Progress.m_bHeld.load(); }, 20s))
            << "no progress in the copy";
        g_Storage.Upload_Abort();
        EXPECT_EQ(g_pStatus->GetState(), IDLE);
        EXPECT_EQ(fs::exists(Target()), c.sceneStays);
        EXPECT_EQ(FilesUnder(Root() / "general"), before);
        EXPECT_EQ(UploadErrors(), "");
        // The general storage lists no scene of this node that cannot be read.
        const MEDIA_ID copied{MEDIA_LOCATION__GENERAL_STORAGE, m_Media, m_Recording, m_Scene};
        EXPECT_FALSE(g_Storage.Media_CheckConsistency(&copied));
        const std::vector<float> values = m_Progress.Values();
        ASSERT_FALSE(values.empty());
        EXPECT_LT(values.back(), 1.0f);
    }
}

TEST_F(StorageUpload, AbortWithoutAnUploadPutsTheStateRight)
{
    SetUpStorage(Disks(1, 1));
    g_pStatus->SetState(UPLOAD);
    g_Storage.Upload_Abort();
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
}

struct LevelFiles
{
    const char* title;
    uint32_t nodeId;
    bool generalLocal;
    bool levelFiles;
};

class StorageUploadLevels : public StorageUpload, public ::testing::WithParamInterface<LevelFiles>
{};

TEST_P(StorageUploadLevels, OnlyNodeOneWritesLevelFilesOnASharedNetworkStorage)
{
    const LevelFiles& c = GetParam();
    Cluster cluster = Disks(1, 1);
    cluster.nodes = 3;
    cluster.nodeId = c.nodeId;
    SetUpStorage(cluster, c.generalLocal);
    Record(1);
    ASSERT_TRUE(Upload()) << LastErrorText();
    const uint32_t camera = c.nodeId;  // one camera per node: global ID = node ID
    EXPECT_TRUE(fs::exists(Target() / ("camera.data." + std::to_string(camera))));
    EXPECT_TRUE(fs::is_directory(Target()));
    EXPECT_EQ(fs::exists(Target().parent_path().parent_path() / "volume.meta"), c.levelFiles);
    EXPECT_EQ(fs::exists(Target().parent_path() / "record.meta"), c.levelFiles);
    EXPECT_EQ(fs::exists(Target() / "scene.meta"), c.levelFiles);
}

const LevelFiles kLevelFiles[] = {
    {"node 1 on a network storage", 1, false, true},
    {"node 2 on a network storage", 2, false, false},
    {"node 3 on a network storage", 3, false, false},
    {"node 2 on a local disk", 2, true, true},
};

INSTANTIATE_TEST_SUITE_P(Nodes, StorageUploadLevels, ::testing::ValuesIn(kLevelFiles), ByTitle());

TEST_F(StorageUpload, ArtistMetaBecomesVolumeMeta)
{
    SetUpStorage(Disks(1, 1));
    Record(1);
    const fs::path media = ScenePath(0, m_Media, m_Recording, m_Scene).parent_path().parent_path();
    fs::rename(media / "volume.meta", media / "artist.meta");
    ASSERT_TRUE(Upload()) << LastErrorText();
    EXPECT_EQ(ReadBytes(Target().parent_path().parent_path() / "volume.meta"), ReadBytes(media / "artist.meta"));
}

TEST_F(StorageUpload, FullGeneralStorageEndsTheUploadWithTheFlag)
{
    PrivateTmpfs tmpfs(Root() / "general");
    if (!tmpfs.Mounted())
        GTEST_SKIP() << tmpfs.Reason();
    SetUpStorage(Disks(1, 1));
    Record(1);
    fs::resize_file(ScenePath(0, m_Media, m_Recording, m_Scene) / "camera.data.1", 2u << 20);
    ASSERT_TRUE(Upload());
    EXPECT_TRUE(Logged("General storage is full: No space left on device"));
    EXPECT_TRUE(g_pStatus->GetFlag(NODE_STATUS_FLAG__GENERAL_STORAGE_FULL));
    // The cut copy is gone, and with it everything the upload had copied.
    EXPECT_EQ(FilesUnder(Root() / "general"), std::vector<std::string>{});
    EXPECT_EQ(g_pStatus->GetState(), IDLE);

    // The next start clears the flag.
    fs::resize_file(ScenePath(0, m_Media, m_Recording, m_Scene) / "camera.data.1", 3 * 4096);
    ASSERT_TRUE(Upload());
    EXPECT_FALSE(g_pStatus->GetFlag(NODE_STATUS_FLAG__GENERAL_STORAGE_FULL));
    EXPECT_EQ(ReadBytes(Target() / "camera.data.1").size(), 3u * 4096u);
}

// A file that cannot be created on the general storage is reported with the system's reason and ends
// the upload: the scene cannot be copied whole, and what the upload copied goes. What stands there is
// not the upload's to remove.
TEST_F(StorageUpload, FileThatCannotBeCreatedIsReportedWithTheReasonAndEndsTheUpload)
{
    SetUpStorage(Disks(1, 1));
    Record(1);
    fs::create_directories(Target() / "camera.ts.1");
    ASSERT_TRUE(Upload());
    EXPECT_TRUE(Logged("ERROR: Cannot create " + (Target() / "camera.ts.1").string() + ": Is a directory"));
    EXPECT_TRUE(fs::is_directory(Target() / "camera.ts.1"));
    EXPECT_EQ(FilesUnder(Target()), std::vector<std::string>{});
}

TEST_F(StorageUpload, StartsThatCannotCopyAreRefusedWithTheReason)
{
    SetUpStorage(Disks(1, 1));
    Record(1);
    struct Refusal
    {
        const char* title;
        MEDIA_ID id;
        std::string message;
    };
    const GUID other = MakeGuid(99);
    const Refusal cases[] = {
        {"unreadable recording",
         {0, m_Media, other, m_Scene},
         "Cannot open recording metadata file " + (Root() / "disk0" / GuidText(m_Media) / GuidText(other)).string() +
             "/record.meta (2)"},
        {"scene not on the recording storage",
         {0, m_Media, m_Recording, other},
         "Media not found on recording storage"},
    };
    for (const Refusal& c : cases)
    {
        SCOPED_TRACE(c.title);
        EXPECT_FALSE(g_Storage.Upload_Start(&c.id));
        EXPECT_TRUE(Logged("ERROR: " + c.message));
        EXPECT_EQ(g_pStatus->GetState(), IDLE);
    }
    EXPECT_FALSE(fs::exists(Root() / "general" / GuidText(m_Media)));
}

TEST_F(StorageUpload, WithoutGeneralStorageTheUploadIsRefusedAtItsStart)
{
    Configure(Disks(1, 1));
    g_pStatus->SetState(IDLE);
    Record(1);
    EXPECT_FALSE(Upload());
    EXPECT_TRUE(Logged("ERROR: Cannot start upload - no general storage is set"));
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    EXPECT_FALSE(fs::exists(Root() / "general"));
}

}  // namespace
