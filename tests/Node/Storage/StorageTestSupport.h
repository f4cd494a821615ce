// Fixtures of the recording-storage tests: a node configuration whose recording disks are directories
// on a real disk (under the build tree: direct I/O and allocation behave as on a recording disk, which
// a tmpfs /tmp would not show), a disk probe that gives disks made-up sizes, and a device-like driver
// that writes recordings through StorageWrite in the order a recording device calls it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>
#include <ostream>
#include <mutex>
#include <string>
#include <vector>

#include "ImageFormat.h"
#include "MediaRecords.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Storage/Storage.h"
#include "Node/Storage/Write/StorageWrite.h"
#include "NodeTestSupport.h"
#include "storio/AioWorkers.h"
#include "sysport/sysport.h"

namespace storagetest
{

namespace fs = std::filesystem;

// A disk probe with made-up figures per path; paths it does not know fail with ENOENT.
class FakeDiskProbe : public StorageDiskProbe
{
public:
    struct Disk
    {
        uint32_t sectorSize = 4096;
        uint64_t total = 1000ull << 30;
        uint64_t free = 500ull << 30;
        bool local = true;
    };

    void Set(const std::string& path, const Disk& disk)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Disks[Key(path)] = disk;
    }

    uint32_t GetSectorSize(const char* path) override
    {
        Disk disk;
        return Find(path, &disk) ? disk.sectorSize : 0;
    }
    uint64_t GetTotalDiskSpace(const char* path) override
    {
        Disk disk;
        return Find(path, &disk) ? disk.total : 0;
    }
    uint64_t GetFreeDiskSpace(const char* path) override
    {
        Disk disk;
        return Find(path, &disk) ? disk.free : 0;
    }
    bool IsLocalDisk(const char* path) override
    {
        Disk disk;
        return Find(path, &disk) && disk.local;
    }

private:
    static std::string Key(std::string path)
    {
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        return path;
    }
    bool Find(const char* path, Disk* disk)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        const auto found = m_Disks.find(Key(path));
        if (found == m_Disks.end())
        {
            OS_SetLastError(ENOENT);
            return false;
        }
        OS_SetLastError(0);
        *disk = found->second;
        return true;
    }

    std::mutex m_Lock;
    std::map<std::string, Disk> m_Disks;
};

// The metadata a camera stores: header and its 68-byte image format.
struct CameraMetadata
{
    DEVICE_METADATA_HEADER header;
    IMAGE_FORMAT tail;
};
static_assert(sizeof(CameraMetadata) == 400);

// A test-case name from a table row's title: letters and digits, the rest as '_'.
inline std::string CaseName(const std::string& title)
{
    std::string name;
    for (char c : title)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name.empty() ? std::string("empty") : name;
}

// Prints a table row as its title in test listings.
template <typename Row>
auto operator<<(std::ostream& out, const Row& row) -> decltype(row.title, out)
{
    return out << row.title;
}

// Names the cases of a table by the field `title` of its rows.
struct ByTitle
{
    template <typename Info>
    std::string operator()(const Info& info) const
    {
        return CaseName(info.param.title);
    }
};

inline GUID MakeGuid(uint32_t seed)
{
    GUID guid{};
    guid.Data1 = 0xA0000000u + seed;
    guid.Data2 = static_cast<uint16_t>(seed);
    guid.Data3 = 0x4000;
    for (int i = 0; i < 8; ++i)
        guid.Data4[i] = static_cast<uint8_t>(seed * 7 + i);
    return guid;
}

inline std::string GuidText(const GUID& guid)
{
    char text[OS_GUID_TEXT_SIZE];
    OS_GUIDToText(&guid, text, sizeof(text));
    return text;
}

inline std::vector<uint8_t> ReadBytes(const fs::path& path)
{
    const std::string text = acqtest::ReadFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline std::vector<DATA_TS> ReadRecords(const fs::path& path)
{
    const std::vector<uint8_t> bytes = ReadBytes(path);
    std::vector<DATA_TS> records(bytes.size() / sizeof(DATA_TS));
    if (!records.empty())
        std::memcpy(records.data(), bytes.data(), records.size() * sizeof(DATA_TS));
    return records;
}

// The records of a timestamp file before its first all-zero record: what a recording wrote of the
// space it reserved.
inline std::vector<DATA_TS> WrittenRecords(const fs::path& path)
{
    std::vector<DATA_TS> records = ReadRecords(path);
    static const DATA_TS zero{};
    const auto end = std::find_if(records.begin(), records.end(),
                                  [](const DATA_TS& record) { return std::memcmp(&record, &zero, sizeof(zero)) == 0; });
    records.erase(end, records.end());
    return records;
}

// The header of a device's metadata file (zeros when the file is shorter).
inline DEVICE_METADATA_HEADER ReadDeviceHeader(const fs::path& path)
{
    DEVICE_METADATA_HEADER header{};
    const std::vector<uint8_t> bytes = ReadBytes(path);
    if (bytes.size() >= sizeof(header))
        std::memcpy(&header, bytes.data(), sizeof(header));
    return header;
}

inline std::string LastErrorText()
{
    return g_szLastErrorText ? std::string(g_szLastErrorText) : std::string();
}

inline bool ErrorTextHas(const std::string& text)
{
    return LastErrorText().find(text) != std::string::npos;
}

// Frame buffer aligned for direct I/O; frame n is filled with the bytes of n.
class FrameBuffer
{
public:
    explicit FrameBuffer(size_t size, size_t alignment = 4096)
        : m_Size(size),
          m_Data(static_cast<uint8_t*>(std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)))
    {}
    ~FrameBuffer() { std::free(m_Data); }
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    uint8_t* Fill(uint64_t frame)
    {
        for (size_t i = 0; i < m_Size; i += sizeof(frame))
            std::memcpy(m_Data + i, &frame, std::min(sizeof(frame), m_Size - i));
        return m_Data;
    }
    uint8_t* data() const { return m_Data; }
    size_t size() const { return m_Size; }

private:
    size_t m_Size;
    uint8_t* m_Data;
};

// Frame number stored in the first 8 bytes of a slot of a data file.
inline uint64_t FrameAt(const std::vector<uint8_t>& data, uint64_t offset)
{
    uint64_t frame = ~0ull;
    if (offset + sizeof(frame) <= data.size())
        std::memcpy(&frame, data.data() + offset, sizeof(frame));
    return frame;
}

// The node's globals, a one-node cluster whose recording disks and general storage are directories
// on the build tree's disk, g_Config loaded and g_Storage initialised by Configure.
class StorageFixture : public nodetest::NodeFixture
{
protected:
    void SetUp() override
    {
        // A reader's two frame requests go to two descriptors, which glibc serves with two aio
        // workers: under ThreadSanitizer a program keeps to one (see AioWorkers.h).
        storio::UseOneAioWorkerUnderThreadSanitizer();
        m_Base = std::make_unique<acqtest::ScopedEnv>("TMPDIR", acqtest::OutputDir().parent_path().string());
        m_Root = std::make_unique<acqtest::TempDir>("storage-test");
        NodeFixture::SetUp();
    }
    void TearDown() override
    {
        g_Storage.SetDiskProbe(nullptr);
        g_Storage.SetDataRateSource(nullptr);
        g_Storage.SetLocalClientSource(nullptr);
        NodeFixture::TearDown();
        m_Root.reset();
        m_Base.reset();
    }

    fs::path Root() const { return m_Root->path(); }
    // A directory of the root, created.
    fs::path Dir(const std::string& name) const
    {
        fs::create_directories(Root() / name);
        return Root() / name;
    }
    // The recording-disk directory disk<i>, created.
    fs::path Disk(uint32_t index) const { return Dir("disk" + std::to_string(index)); }
    // Disk path as the storage holds it (with its final '/').
    static std::string WithSlash(const fs::path& path) { return path.string() + "/"; }

    struct Cluster
    {
        uint32_t cameras = 2;
        uint32_t sensors = 0;
        uint32_t nodes = 1;
        uint32_t nodeId = 1;
        std::string clusterName = "Storage Cluster";
        std::vector<std::string> disks;  // recording disks in order
        std::string general;             // general storage path, empty for none
        bool allowFailedDevices = false;
    };

    // Writes the configuration files and loads them; this node is node 1.
    void LoadCluster(const Cluster& cluster)
    {
        std::string global =
            "ClusterName = \"" + cluster.clusterName + "\"\nNodeCount = " + std::to_string(cluster.nodes) + "\n";
        for (uint32_t node = 1; node <= cluster.nodes; ++node)
        {
            global += "CamerasConnectedToNode" + std::to_string(node) + " = " + std::to_string(cluster.cameras) + "\n";
            if (cluster.sensors)
                global +=
                    "SensorsConnectedToNode" + std::to_string(node) + " = " + std::to_string(cluster.sensors) + "\n";
        }
        if (!cluster.general.empty())
            global += "GeneralStoragePath = \"" + cluster.general + "\"\n";
        if (cluster.allowFailedDevices)
            global += "AllowFailedDevices = 1\n";
        std::string local = "NodeID = " + std::to_string(cluster.nodeId) + "\n";
        for (size_t i = 0; i < cluster.disks.size(); ++i)
            local += "RecordingStorage" + std::to_string(i + 1) + " = \"" + cluster.disks[i] + "\"\n";
        WriteConfig("global.cfg", global);
        WriteConfig("local.cfg", local);
        ASSERT_GE(g_Config.LoadConfig(), 1) << LastErrorText();
        ClearLastError();
    }

    // Loads the cluster and initialises the storage (with the probe when given).
    void Configure(const Cluster& cluster, StorageDiskProbe* probe = nullptr)
    {
        LoadCluster(cluster);
        g_Storage.SetDiskProbe(probe);
        ASSERT_TRUE(g_Storage.Init());
    }

    // A cluster with `disks` recording disks disk0.. of the root.
    Cluster Disks(uint32_t disks, uint32_t cameras = 2)
    {
        Cluster cluster;
        cluster.cameras = cameras;
        for (uint32_t i = 0; i < disks; ++i)
            cluster.disks.push_back(Disk(i).string());
        return cluster;
    }

    fs::path ScenePath(uint32_t disk, const GUID& media, const GUID& recording, const GUID& scene) const
    {
        return Root() / ("disk" + std::to_string(disk)) / GuidText(media) / GuidText(recording) / GuidText(scene);
    }

    // A new recording with GUIDs from seed (media seed, recording seed + 1, scene seed + 2).
    bool CreateRecording(uint32_t seed, const char* mediaName = "Media", const char* recordingName = "Take",
                         const char* sceneName = "Scene")
    {
        m_Media = MakeGuid(seed);
        m_Recording = MakeGuid(seed + 1);
        m_Scene = MakeGuid(seed + 2);
        return g_Storage.Recording_CreateMedia(mediaName, &m_Media, recordingName, &m_Recording, sceneName, &m_Scene);
    }

    std::unique_ptr<acqtest::ScopedEnv> m_Base;
    std::unique_ptr<acqtest::TempDir> m_Root;
    GUID m_Media{};
    GUID m_Recording{};
    GUID m_Scene{};
};

// Writes a recording of one device the way a recording device drives its writer: one buffer of
// `framesPerBuffer` frames at a time, a DATA_TS record per buffer, the records in batches of
// `batch`, in triggered mode a ring of `ringFrames` frames.
class DeviceDriver
{
public:
    struct Settings
    {
        uint32_t localIndex = 0;
        uint32_t paddedSize = 4096;
        uint32_t framesPerBuffer = 1;
        uint32_t batch = 65536;
        uint64_t ringFrames = 0;  // 0: normal mode
        bool buffered = false;
        uint64_t firstTimestamp = 1000;
        uint64_t interval = 10;
        // The camera drops dropCount frames from its frame dropAt on: they never arrive, and the frames
        // after them keep the camera's count (timestamp and pattern).
        uint64_t dropAt = 0;
        uint64_t dropCount = 0;
        // The recorded image format (the padded size must hold a frame of it) and the device's name;
        // numberedName appends the camera's number (local index + 1) to the name.
        uint32_t pixelFormat = 1;
        uint32_t bits = 8;
        uint32_t pixelSize = 8;
        uint32_t width = 64;
        uint32_t height = 64;
        const char* name = "Cam";
        bool numberedName = false;
    };

    explicit DeviceDriver(const Settings& settings)
        : m_Settings(settings), m_Frame(settings.paddedSize * settings.framesPerBuffer)
    {
        m_Records.resize(settings.ringFrames ? settings.ringFrames : settings.batch);
    }

    // As a recording device prepares: the files, the initial metadata, the ring, the first batch.
    bool Prepare(const GUID& media, const GUID& recording, const GUID& scene)
    {
        writer.Init(&media, &recording, &scene, CAPTURE_DEVICE_TYPE__CAMERA, m_Settings.localIndex, "");
        if (!writer.CreateFiles(0, sizeof(IMAGE_FORMAT), m_Settings.buffered))
            return false;
        CameraMetadata metadata = Metadata(0);
        if (!writer.WriteInitialMetadata(&metadata.header, sizeof(metadata)))
            return false;
        if (m_Settings.ringFrames && !writer.ReserveSpace_Ring(m_Settings.ringFrames, m_Settings.paddedSize))
            return false;
        return writer.IncreaseReservedSpace_TS(m_Records.size() * sizeof(DATA_TS));
    }

    // One buffer; false when its data or a batch could not be written. A record is kept only for data
    // that reached the file; a batch that could not be written is tried again before the next buffer.
    bool Store()
    {
        if (!m_Settings.ringFrames && m_Count == m_Records.size() && !FlushBatch())
            return false;
        const uint32_t frames = m_Settings.framesPerBuffer;
        if (m_Settings.dropCount && m_FramesDelivered == m_Settings.dropAt)
            m_FramesDelivered += m_Settings.dropCount;
        DATA_TS record{};
        record.Timestamp = m_Settings.firstTimestamp + m_FramesDelivered * m_Settings.interval;
        record.SetSpan((frames - 1) * m_Settings.interval);
        record.SetFrames(frames);
        record.ReorderDistance = 1;
        record.FrameBytes = m_Settings.paddedSize;
        const uint64_t index = m_Settings.ringFrames ? m_FramesWritten % m_Settings.ringFrames : m_FramesWritten;
        record.SetFrameIndex(index);
        record.SetDataOffset(m_Settings.ringFrames ? index * m_Settings.paddedSize : m_BytesWritten);
        FillFrames(m_FramesDelivered, frames);
        m_FramesDelivered += frames;

        const uint32_t bytes = frames * m_Settings.paddedSize;
        if (!writer.WriteCaptureDevice_Data(m_Frame.data(), bytes))
            return false;
        m_FramesWritten += frames;
        m_BytesWritten += bytes;
        if (!m_FirstTimestamp)
            m_FirstTimestamp = record.Timestamp;
        m_LastTimestamp = record.Timestamp;
        m_Records[m_Count++] = record;
        if (m_Count == m_Records.size())
        {
            if (m_Settings.ringFrames)
            {
                m_Count = 0;
                m_RingFilled = true;
            }
            else if (!FlushBatch())
            {
                return false;
            }
        }
        if (m_Settings.ringFrames && m_FramesWritten % m_Settings.ringFrames == 0)
            return writer.Rewind_Data();
        return true;
    }

    // Remaining records, the three closes and, for a ring that never filled, the trims.
    bool Finish()
    {
        bool finished = true;
        uint64_t records = 0;
        if (m_Settings.ringFrames && m_RingFilled)
        {
            const uint64_t tail = m_Records.size() - m_Count;
            finished =
                writer.WriteCaptureDevice_TS(m_Records.data() + m_Count, static_cast<uint32_t>(tail * sizeof(DATA_TS)));
            records += tail;
            m_FirstTimestamp = m_Records[m_Count].Timestamp;
        }
        if (m_Count)
        {
            finished =
                writer.WriteCaptureDevice_TS(m_Records.data(), static_cast<uint32_t>(m_Count * sizeof(DATA_TS))) &&
                finished;
            records += m_Count;
        }
        writer.CloseTSFile();
        writer.CloseDataFile(nullptr, 0, nullptr, 0);

        const uint64_t frames =
            m_Settings.ringFrames && m_FramesWritten > m_Settings.ringFrames ? m_Settings.ringFrames : m_FramesWritten;
        CameraMetadata metadata = Metadata(frames);
        finished = writer.CloseMetadataFiles(&metadata.header, sizeof(metadata)) && finished;
        if (m_Settings.ringFrames && !m_RingFilled)
        {
            finished = writer.TriggeredModeTrim_Data(frames * m_Settings.paddedSize) && finished;
            finished = writer.TriggeredModeTrim_TS(records * sizeof(DATA_TS)) && finished;
        }
        return finished;
    }

    // The camera's header and 68-byte image format with the figures written so far.
    CameraMetadata Metadata(uint64_t frames) const
    {
        CameraMetadata metadata{};
        if (m_Settings.numberedName)
            std::snprintf(metadata.header.DeviceInfo.Name, sizeof(metadata.header.DeviceInfo.Name), "%s%u",
                          m_Settings.name, m_Settings.localIndex + 1);
        else
            std::snprintf(metadata.header.DeviceInfo.Name, sizeof(metadata.header.DeviceInfo.Name), "%s",
                          m_Settings.name);
        metadata.header.FrameSize = m_Settings.paddedSize;
        metadata.header.Frames = frames;
        metadata.header.FirstTimestamp = m_FirstTimestamp;
        metadata.header.LastTimestamp = m_LastTimestamp;
        metadata.header.TicksPerSecond = 1000000;
        metadata.header.TailLength = sizeof(IMAGE_FORMAT);
        metadata.tail.PixelFormat = m_Settings.pixelFormat;
        metadata.tail.Bits = m_Settings.bits;
        metadata.tail.PixelSize = m_Settings.pixelSize;
        metadata.tail.Compression = 1;
        metadata.tail.KeyFramePeriod = 1;
        metadata.tail.Width = m_Settings.width;
        metadata.tail.Height = m_Settings.height;
        metadata.tail.FrameRate = 100.0f;
        return metadata;
    }

    uint64_t FramesWritten() const { return m_FramesWritten; }
    uint64_t FramesDelivered() const { return m_FramesDelivered; }
    uint64_t BytesWritten() const { return m_BytesWritten; }

    StorageWrite writer;
    uint32_t flushes = 0;

private:
    bool FlushBatch()
    {
        if (!writer.WriteCaptureDevice_TS(m_Records.data(), static_cast<uint32_t>(m_Count * sizeof(DATA_TS))))
            return false;
        ++flushes;
        m_Count = 0;
        return true;
    }

    void FillFrames(uint64_t first, uint32_t count)
    {
        for (uint32_t f = 0; f < count; ++f)
        {
            const uint64_t frame = first + f;
            for (uint32_t i = 0; i < m_Settings.paddedSize; i += sizeof(frame))
                std::memcpy(m_Frame.data() + f * m_Settings.paddedSize + i, &frame, sizeof(frame));
        }
    }

    Settings m_Settings;
    FrameBuffer m_Frame;
    std::vector<DATA_TS> m_Records;
    size_t m_Count = 0;
    bool m_RingFilled = false;
    uint64_t m_FramesDelivered = 0;
    uint64_t m_FramesWritten = 0;
    uint64_t m_BytesWritten = 0;
    uint64_t m_FirstTimestamp = 0;
    uint64_t m_LastTimestamp = 0;
};

// The node's globals in this process, the configuration in ACQ_PROGRAM_DATA loaded and the storage
// initialised, for the object's life: the node's storage code run on the files of a node.
class OwnNodeGlobals
{
public:
    OwnNodeGlobals()
    {
        InitGlobals(0);
        m_Ready = g_Config.LoadConfig() >= 1 && g_Storage.Init();
    }
    ~OwnNodeGlobals()
    {
        g_Storage.DeInit();
        DeinitGlobals();
    }
    OwnNodeGlobals(const OwnNodeGlobals&) = delete;
    OwnNodeGlobals& operator=(const OwnNodeGlobals&) = delete;

    bool Ready() const { return m_Ready; }

private:
    bool m_Ready = false;
};

// A recording of this node's first cameras (camera i + 1 with the format of cameras[i]) with `frames`
// frames each, written as recording devices write it, with the node's storage in this process under globals of its own (dropped again)
// and the configuration in ACQ_PROGRAM_DATA; `before` runs before the storage closes.
inline void RecordWithOwnGlobals(const GUID& media, const GUID& recording, const GUID& scene,
                                 const std::vector<DeviceDriver::Settings>& cameras, uint32_t frames,
                                 const std::function<void()>& before = {})
{
    OwnNodeGlobals globals;
    ASSERT_TRUE(globals.Ready()) << LastErrorText();
    GUID ids[3] = {media, recording, scene};
    ASSERT_TRUE(g_Storage.Recording_CreateMedia("Media", &ids[0], "Take", &ids[1], "Scene", &ids[2]))
        << LastErrorText();
    for (uint32_t camera = 0; camera < cameras.size(); ++camera)
    {
        DeviceDriver::Settings settings = cameras[camera];
        settings.buffered = true;
        settings.localIndex = camera;
        DeviceDriver device(settings);
        ASSERT_TRUE(device.Prepare(media, recording, scene)) << LastErrorText();
        for (uint32_t i = 0; i < frames; ++i)
            ASSERT_TRUE(device.Store()) << LastErrorText();
        ASSERT_TRUE(device.Finish()) << LastErrorText();
    }
    if (before)
        before();
}

// The same with one format for all `cameras` cameras.
inline void RecordWithOwnGlobals(const GUID& media, const GUID& recording, const GUID& scene, uint32_t cameras,
                                 uint32_t frames, DeviceDriver::Settings settings = {},
                                 const std::function<void()>& before = {})
{
    RecordWithOwnGlobals(media, recording, scene, std::vector<DeviceDriver::Settings>(cameras, settings), frames,
                         before);
}

// Limits the size of any file the process writes for the object's life (writes beyond it are cut
// short), as a full disk would cut a write.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(uint64_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_Old);
        m_OldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_Old;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_Old);
        std::signal(SIGXFSZ, m_OldHandler);
    }

private:
    rlimit m_Old{};
    void (*m_OldHandler)(int) = nullptr;
};

// A small tmpfs (1 MiB unless said otherwise) in this test's own mount namespace (it vanishes with
// the process); needs root. Threads created afterwards by the thread that made it see it too.
class PrivateTmpfs
{
public:
    explicit PrivateTmpfs(const fs::path& where, const char* size = "size=1m") : m_Where(where)
    {
        fs::create_directories(where);
        if (geteuid() != 0)
        {
            m_Reason = "needs root";
            return;
        }
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        {
            m_Reason = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        if (mount("tmpfs", where.c_str(), "tmpfs", 0, size) != 0)
        {
            m_Reason = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        m_Mounted = true;
    }
    ~PrivateTmpfs()
    {
        if (m_Mounted)
            umount2(m_Where.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return m_Mounted; }
    const std::string& Reason() const { return m_Reason; }

private:
    fs::path m_Where;
    bool m_Mounted = false;
    std::string m_Reason;
};

}  // namespace storagetest
