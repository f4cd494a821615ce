// The post-processing host in this process: the node's real Network against a fake manager in a
// private network namespace, the node's storage on directories under the build tree holding a
// recording of this node's two cameras, and the test plugin (libpostproc_test) loaded by its path.
// Cameras 1 and 2 are this node's; camera 3 belongs to node 2.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

#include "../Network/NetworkTestSupport.h"
#include "../Storage/StorageTestSupport.h"
#include "Copied.h"
#include "Node/Process/Process.h"

namespace
{

using namespace nettest;
namespace fs = std::filesystem;
using storagetest::DeviceDriver;

constexpr uint32_t kFrames = 40;
constexpr uint32_t kJobWaitMs = 20000;

std::string PluginPath(const char* name = "libpostproc_test.so")
{
    return (acqtest::OutputDir() / name).string();
}

// "<type> <number> <local|remote> <data|ts>" -> the rest of the plugin's line ("<bytes> <crc>" or
// "unavailable"); repeated devices keep every line in order.
std::multimap<std::string, std::string> ResultLines(const fs::path& file)
{
    std::multimap<std::string, std::string> lines;
    std::istringstream text(acqtest::ReadFile(file));
    std::string line;
    while (std::getline(text, line))
    {
        std::istringstream words(line);
        std::string type, number, where, kind, rest;
        words >> type >> number >> where >> kind;
        std::getline(words, rest);
        if (type == "first")
            continue;
        lines.emplace(type + " " + number + " " + where + " " + kind, rest.empty() ? rest : rest.substr(1));
    }
    return lines;
}

// "<bytes> <crc32>" of a file as the plugin prints it, from a direct read.
std::string Expected(const fs::path& file)
{
    const std::vector<uint8_t> bytes = storagetest::ReadBytes(file);
    char text[64];
    std::snprintf(text, sizeof(text), "%zu %08lx", bytes.size(),
                  crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
    return text;
}

// Every packet of one job as the manager sees them.
struct JobPackets
{
    std::vector<CtrlResponse> all;
    std::vector<CtrlNodeStatus> statuses;  // the 301s in order
    std::vector<float> progress;           // the 300s in order
};

class ProcessHost : public NetworkFixture
{
protected:
    void SetUp() override
    {
        m_Base = std::make_unique<acqtest::ScopedEnv>("TMPDIR", acqtest::OutputDir().parent_path().string());
        m_Root = std::make_unique<acqtest::TempDir>("process-test");
        NetworkFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_Disk = m_Root->path() / "disk0";
        m_General = m_Root->path() / "general";
        m_Outside = m_Root->path() / "outside";
        m_Output = m_Root->path() / "output";
        for (const fs::path& directory : {m_Disk, m_General, m_Outside, m_Output})
            fs::create_directories(directory);
    }
    void TearDown() override
    {
        // A job still running ends before the network and the globals go.
        g_Process.DeInit();
        StopNode();
        g_Storage.DeInit();
        NetworkFixture::TearDown();
        m_Root.reset();
        m_Base.reset();
    }

    std::string Global() override { return GlobalCfg("GeneralStoragePath = \"" + m_General.string() + "\"\n"); }

    // Configuration with the plugin name, the storage, the recording of cameras 1 and 2, the node up.
    void StartWithPlugin(const std::string& plugin)
    {
        LoadConfig(Global(), LocalCfg(1, "RecordingStorage1 = \"" + m_Disk.string() + "\"\nPostProcessPluginName = \"" +
                                             plugin + "\"\n"));
        ASSERT_TRUE(g_Storage.Init());
        Record();
        ASSERT_TRUE(g_Process.Init());
        StartNode();
    }

    void Record()
    {
        const GUID media = storagetest::MakeGuid(1), recording = storagetest::MakeGuid(2),
                   scene = storagetest::MakeGuid(3);
        m_Id = MEDIA_ID{MEDIA_LOCATION__RECORDING_STORAGE, media, recording, scene};
        ASSERT_TRUE(g_Storage.Recording_CreateMedia("Media", &media, "Take", &recording, "Scene", &scene))
            << LastErrorText();
        for (uint32_t camera = 0; camera < 2; ++camera)
        {
            DeviceDriver::Settings settings;
            settings.localIndex = camera;
            settings.buffered = true;
            DeviceDriver device(settings);
            ASSERT_TRUE(device.Prepare(media, recording, scene)) << LastErrorText();
            for (uint32_t i = 0; i < kFrames + camera * 7; ++i)
                ASSERT_TRUE(device.Store()) << LastErrorText();
            ASSERT_TRUE(device.Finish()) << LastErrorText();
        }
        ClearLastError();
    }

    fs::path Scene() const
    {
        return m_Disk / storagetest::GuidText(Copied(m_Id.media)) / storagetest::GuidText(Copied(m_Id.recording)) /
               storagetest::GuidText(Copied(m_Id.scene));
    }

    // An entry as the manager builds it: the device's stored header and tail, the client's path.
    CtrlProcessEntry Entry(uint32_t camera, const std::string& path) const
    {
        CtrlProcessEntry entry;
        entry.deviceType = CAPTURE_DEVICE_TYPE__CAMERA;
        entry.deviceIndex = camera;
        const fs::path meta = Scene() / ("camera.meta." + std::to_string(camera));
        entry.metadata = fs::exists(meta) ? storagetest::ReadBytes(meta) : std::vector<uint8_t>(400, 0);
        entry.metadata.resize(400);
        entry.dataPath = path;
        return entry;
    }

    std::vector<uint8_t> Body(const std::vector<CtrlProcessEntry>& entries, const std::string& words = "") const
    {
        CtrlProcessStart start;
        start.id = m_Id;
        start.first = 5;
        start.last = 9;
        start.parameters.assign(words.begin(), words.end());
        start.outputPath = m_Output.string();
        start.entries = entries;
        std::vector<uint8_t> body;
        EXPECT_TRUE(CtrlEncodeProcessStart(start, &body));
        return body;
    }

    // Sends the request and reads until a 301 shows `until` (after the start's answer), or the time is over.
    JobPackets Run(uint32_t command, const std::vector<uint8_t>& body, GENERAL_STATE until = IDLE,
                   uint32_t timeoutMs = kJobWaitMs)
    {
        JobPackets packets;
        EXPECT_TRUE(m_Manager->Send(command, body, ++m_RequestId));
        Collect(&packets, until, timeoutMs);
        return packets;
    }

    // required: a missing status is a failure.
    void Collect(JobPackets* packets, GENERAL_STATE until, uint32_t timeoutMs = kJobWaitMs, bool required = true)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline)
        {
            CtrlResponse packet;
            if (m_Manager->Receive(&packet, 100) != 1)
                continue;
            packets->all.push_back(packet);
            if (packet.command == NOTIFICATION__PROGRESS && packet.body.size() >= sizeof(float))
            {
                float value;
                std::memcpy(&value, packet.body.data(), sizeof(value));
                packets->progress.push_back(value);
            }
            CtrlNodeStatus status;
            if (packet.command == NOTIFICATION__STATUS &&
                CtrlDecodeNodeStatus(packet.body.data(), packet.body.size(), &status) == CTRL_DECODE__OK)
            {
                packets->statuses.push_back(status);
                if (status.head.state == static_cast<uint32_t>(until))
                    return;
            }
        }
        if (required)
            ADD_FAILURE() << "no status with state " << until << " within " << timeoutMs << " ms";
    }

    // The node's log so far (written by the log thread: waited for, bounded).
    bool LogShows(const std::string& text)
    {
        return WaitUntil(
            [&] { return acqtest::ReadFile(m_ProgramData->logDir() / "Log.txt").find(text) != std::string::npos; },
            10s);
    }

    static const CtrlErrorEntry& FirstEntry(const CtrlResponse& packet)
    {
        static const CtrlErrorEntry none;
        return packet.entries.empty() ? none : packet.entries[0];
    }

    std::unique_ptr<acqtest::ScopedEnv> m_Base;
    std::unique_ptr<acqtest::TempDir> m_Root;
    fs::path m_Disk, m_General, m_Outside, m_Output;
    MEDIA_ID m_Id{};
    uint32_t m_RequestId = 100;
};

TEST_F(ProcessHost, PluginReadsEveryDeviceFileThroughTheNodeAndTheJobEndsIdle)
{
    StartWithPlugin(PluginPath());
    // Node 2's camera 3: one copy below the general storage (reachable), none elsewhere.
    const fs::path shared = m_General / "node2";
    fs::create_directories(shared);
    acqtest::WriteFile(shared / "camera.data.3", std::string(5000, 'x'));
    acqtest::WriteFile(shared / "camera.ts.3", std::string(64, 't'));
    // This node's cameras are read from the recording whatever path the request gives; the second
    // entry of camera 1 (another suffix) is never looked at.
    CtrlProcessEntry duplicate = Entry(1, "/nowhere");
    std::memcpy(duplicate.metadata.data() + offsetof(DEVICE_METADATA_HEADER, DataFileSuffix), "mp4", 4);
    const std::vector<CtrlProcessEntry> entries = {Entry(1, "//client/view/of/scene"), Entry(2, ""), duplicate,
                                                   Entry(3, "\\\\" + shared.string())};

    // Twice: the library is loaded and unloaded for each job.
    for (int job = 0; job < 2; ++job)
    {
        SCOPED_TRACE(job);
        fs::remove(m_Output / "crc32.txt");
        const JobPackets packets = Run(CTRL_REQUEST__PROCESS_START, Body(entries));
        ASSERT_GE(packets.statuses.size(), 2u);
        EXPECT_EQ(Copied(packets.statuses.front().head.state), static_cast<uint32_t>(PROCESS));
        EXPECT_EQ(Copied(packets.statuses.back().head.state), static_cast<uint32_t>(IDLE));
        EXPECT_EQ(FirstEntry(packets.all.back()).code, 0u) << FirstEntry(packets.all.back()).text;
        ASSERT_EQ(packets.progress.size(), 8u);
        EXPECT_FLOAT_EQ(packets.progress.front(), 0.125f);
        EXPECT_FLOAT_EQ(packets.progress.back(), 1.0f);
        EXPECT_EQ(g_pStatus->GetState(), IDLE);

        const auto lines = ResultLines(m_Output / "crc32.txt");
        for (uint32_t camera : {1u, 2u})
        {
            const std::string device = "0 " + std::to_string(camera) + " local ";
            const std::string data = Expected(Scene() / ("camera.data." + std::to_string(camera)));
            const std::string ts = Expected(Scene() / ("camera.ts." + std::to_string(camera)));
            const auto found = lines.equal_range(device + "data");
            ASSERT_EQ(std::distance(found.first, found.second), camera == 1 ? 2 : 1);
            for (auto line = found.first; line != found.second; ++line)
                EXPECT_EQ(line->second, data) << device;
            EXPECT_EQ(lines.find(device + "ts")->second, ts) << device;
        }
        EXPECT_EQ(lines.find("0 3 remote data")->second, Expected(shared / "camera.data.3"));
        EXPECT_EQ(lines.find("0 3 remote ts")->second, Expected(shared / "camera.ts.3"));
    }
    EXPECT_TRUE(LogShows("Post processing started"));
    EXPECT_TRUE(LogShows("Post processing stopped"));
    EXPECT_TRUE(LogShows("Test post processor: 4 device(s), first 5, last 9"));
}

TEST_F(ProcessHost, RemotePathsOutsideTheNodesStorageOpenNothing)
{
    StartWithPlugin(PluginPath());
    acqtest::WriteFile(m_Outside / "camera.data.3", "secret");
    acqtest::WriteFile(m_Outside / "camera.ts.3", "secret");
    // A link below the general storage that leads outside, and a path that climbs out of it.
    fs::create_directory_symlink(m_Outside, m_General / "link");
    const std::vector<std::string> paths = {m_Outside.string(), (m_General / "link").string(),
                                            (m_General / ".." / "outside").string(), "", "/"};
    for (const std::string& path : paths)
    {
        SCOPED_TRACE(path);
        const JobPackets packets = Run(CTRL_REQUEST__PROCESS_START, Body({Entry(3, path)}));
        ASSERT_FALSE(packets.statuses.empty());
        EXPECT_EQ(Copied(packets.statuses.back().head.state), static_cast<uint32_t>(IDLE));
        const auto lines = ResultLines(m_Output / "crc32.txt");
        EXPECT_EQ(lines.find("0 3 remote data")->second, "unavailable");
        EXPECT_EQ(lines.find("0 3 remote ts")->second, "unavailable");
    }
}

struct StartFailure
{
    const char* title;
    std::string plugin;  // "default": PluginPath()
    std::string words;
    std::string errorText;  // start of the error text of the last 301
    bool pluginRan;         // the plugin got the job: PROCESS answered first, the failure follows
};

class ProcessStartFailure : public ProcessHost, public ::testing::WithParamInterface<StartFailure>
{};

TEST_P(ProcessStartFailure, EndsIdleWithTheReason)
{
    const StartFailure& c = GetParam();
    StartWithPlugin(c.plugin == "default" ? PluginPath() : c.plugin);
    const JobPackets packets = Run(CTRL_REQUEST__PROCESS_START, Body({Entry(1, "")}, c.words));
    std::vector<uint32_t> states;
    for (const CtrlNodeStatus& status : packets.statuses)
        states.push_back(Copied(status.head.state));
    const std::vector<uint32_t> expected =
        c.pluginRan ? std::vector<uint32_t>{PROCESS, IDLE} : std::vector<uint32_t>{IDLE};
    EXPECT_EQ(states, expected);
    EXPECT_TRUE(packets.progress.empty());
    const CtrlErrorEntry& entry = FirstEntry(packets.all.back());
    EXPECT_EQ(entry.text.substr(0, c.errorText.size()), c.errorText);
    EXPECT_EQ(entry.code, 2u);
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    EXPECT_TRUE(LogShows("Failed to start post processing"));
    EXPECT_FALSE(fs::exists(m_Output / "crc32.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessStartFailure,
    ::testing::Values(
        StartFailure{"no plugin name", "", "", "Plugin for post processing is not defined in the config file", false},
        StartFailure{"missing library", "/nonexistent/libpostproc_missing.so", "",
                     "Failed to load post processing plugin '/nonexistent/libpostproc_missing.so': "
                     "/nonexistent/libpostproc_missing.so: cannot open shared object file: No such file or directory",
                     false},
        StartFailure{"library without the entry points", PluginPath("libcapproc_test.so"), "",
                     "Failed to load post processing plugin '" + PluginPath("libcapproc_test.so") + "': it has no ",
                     false},
        StartFailure{"no processor", PluginPath("libpostproc_test_nocreate.so"), "", "Failed to create post processor",
                     true},
        StartFailure{"start refused", "default", "fail-start", "Post processing plugin failed to start", true},
        StartFailure{"done inside a failing start", "default", "done-in-start fail-start",
                     "Post processing plugin failed to start", true}),
    storagetest::ByTitle());

TEST_F(ProcessHost, DoneInsideAStartThatSucceedsEndsTheJob)
{
    StartWithPlugin(PluginPath());
    const JobPackets packets = Run(CTRL_REQUEST__PROCESS_START, Body({Entry(1, "")}, "done-in-start"));
    ASSERT_EQ(packets.statuses.size(), 2u);
    EXPECT_EQ(Copied(packets.statuses[0].head.state), static_cast<uint32_t>(PROCESS));
    EXPECT_EQ(Copied(packets.statuses[1].head.state), static_cast<uint32_t>(IDLE));
    EXPECT_TRUE(LogShows("Test post processor: destroyed"));
}

struct MalformedBody
{
    const char* title;
    std::function<void(std::vector<uint8_t>*)> change;  // applied to a body of one entry, camera 1, path "p"
    bool hostileRecordMeta = false;
    const char* errorText = "Invalid data path in post processing initialization";
};

class ProcessMalformedBody : public ProcessHost, public ::testing::WithParamInterface<MalformedBody>
{};

void SetCount(std::vector<uint8_t>* body, uint32_t count)
{
    std::memcpy(body->data() + offsetof(CTRL_PACKET__PROCESS_START, entryCount), &count, sizeof(count));
}

TEST_P(ProcessMalformedBody, IsRefusedAndNothingRuns)
{
    const MalformedBody& c = GetParam();
    StartWithPlugin(PluginPath());
    if (c.hostileRecordMeta)
    {
        // Five device types in a file that holds two.
        const fs::path record = Scene().parent_path() / "record.meta";
        std::vector<uint8_t> image = storagetest::ReadBytes(record);
        const uint32_t types = 5;
        std::memcpy(image.data() + offsetof(RECORD_METADATA, DeviceTypeCount), &types, sizeof(types));
        acqtest::WriteFile(record, std::string(image.begin(), image.end()));
    }
    std::vector<uint8_t> body = Body({Entry(1, "p")});
    c.change(&body);
    const JobPackets packets = Run(CTRL_REQUEST__PROCESS_START, body);
    ASSERT_EQ(packets.statuses.size(), 1u);
    EXPECT_EQ(Copied(packets.statuses[0].head.state), static_cast<uint32_t>(IDLE));
    EXPECT_EQ(FirstEntry(packets.all.back()).text, c.errorText);
    EXPECT_FALSE(fs::exists(m_Output / "crc32.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessMalformedBody,
    ::testing::Values(MalformedBody{"second entry cut short",
                                    [](std::vector<uint8_t>* body) {
                                        // A long first path, so that two entries' least size still fits.
                                        body->resize(body->size() - 2);
                                        body->insert(body->end(), 500, 'a');
                                        body->push_back(0);
                                        body->insert(body->end(), 300, 0);
                                        SetCount(body, 2);
                                    }},
                      MalformedBody{"path without its NUL", [](std::vector<uint8_t>* body) { body->back() = 'q'; }},
                      MalformedBody{"count beyond the body", [](std::vector<uint8_t>* body) { SetCount(body, 5); }},
                      MalformedBody{"count that wraps 32 bits",
                                    [](std::vector<uint8_t>* body) { SetCount(body, 0xFFFFFFFFu); }},
                      MalformedBody{"path of 2048 characters",
                                    [](std::vector<uint8_t>* body) {
                                        body->pop_back();
                                        body->insert(body->end(), 2047, 'a');
                                        body->push_back(0);
                                    }},
                      MalformedBody{"record.meta with five device types", [](std::vector<uint8_t>*) {}, true,
                                    "Can't get record metadata in post processing initialization"}),
    storagetest::ByTitle());

TEST_F(ProcessHost, StopEndsTheJobThroughThePluginsDone)
{
    StartWithPlugin(PluginPath());
    JobPackets packets = Run(CTRL_REQUEST__PROCESS_START, Body({Entry(1, ""), Entry(2, "")}, "slow"), PROCESS);
    ASSERT_EQ(g_pStatus->GetState(), PROCESS);
    EXPECT_TRUE(m_Manager->Send(CTRL_REQUEST__PROCESS_STOP, {}, ++m_RequestId));
    Collect(&packets, IDLE, 5000);
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    EXPECT_LT(packets.progress.size(), 4u);
    EXPECT_TRUE(LogShows("Test post processor: stop requested"));
    EXPECT_TRUE(LogShows("Test post processor: stopped after"));
    EXPECT_FALSE(fs::exists(m_Output / "crc32.txt"));
}

TEST_F(ProcessHost, PluginThatNeverCallsDoneKeepsTheNodeProcessingUntilTheNodeEnds)
{
    StartWithPlugin(PluginPath());
    JobPackets packets = Run(CTRL_REQUEST__PROCESS_START, Body({Entry(1, "")}, "never-done"), PROCESS);
    // Its work done, the plugin keeps the job: no status follows, the node stays in PROCESS.
    Collect(&packets, IDLE, 1500, false);
    EXPECT_EQ(packets.statuses.size(), 1u);
    EXPECT_EQ(packets.progress.size(), 2u);
    EXPECT_TRUE(fs::exists(m_Output / "crc32.txt"));
    EXPECT_EQ(g_pStatus->GetState(), PROCESS);
    EXPECT_TRUE(m_Manager->Send(CTRL_REQUEST__PROCESS_STOP, {}, ++m_RequestId));
    EXPECT_TRUE(m_Manager->Silent(800));
    EXPECT_EQ(g_pStatus->GetState(), PROCESS);

    // A node that quits ends the job itself, after a bounded wait.
    g_Process.DeInit();
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    EXPECT_TRUE(LogShows("Post processing plugin did not end its job - unloading it"));
    EXPECT_TRUE(LogShows("Test post processor: destroyed"));
}

// The plugin's Start runs off the request thread: while it hangs the node answers, and at the deadline
// the job is abandoned with the reason; the node then runs other jobs.
TEST_F(ProcessHost, PluginHangingInStartIsAbandonedAtTheDeadlineWhileTheNodeServesOn)
{
    StartWithPlugin(PluginPath());
    JobPackets hung = Run(CTRL_REQUEST__PROCESS_START, Body({Entry(1, "")}, "hang-in-start"), PROCESS);
    ASSERT_EQ(hung.statuses.size(), 1u);
    EXPECT_TRUE(LogShows("Test post processor: hanging in Start, as asked"));

    // Another request is answered while the plugin hangs.
    CtrlResponse reply;
    ASSERT_TRUE(m_Manager->Send(CTRL_REQUEST__GENERAL_STORAGE_PATH_GET, {}, ++m_RequestId));
    ASSERT_TRUE(m_Manager->ReceiveUntil(RESPONSE__DEVICE_GENERAL_STORAGE_PATH, &reply, 5000));
    EXPECT_EQ(reply.requestId, m_RequestId);

    Collect(&hung, IDLE, Process::kStartDeadlineMs + kJobWaitMs);
    EXPECT_EQ(FirstEntry(hung.all.back()).text, "Post processing plugin is not responding");
    EXPECT_EQ(FirstEntry(hung.all.back()).code, 2u);
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    EXPECT_TRUE(LogShows("Post processing job abandoned"));

    // A new job runs while the abandoned plugin still hangs.
    const JobPackets next = Run(CTRL_REQUEST__PROCESS_START, Body({Entry(1, ""), Entry(2, "")}));
    ASSERT_GE(next.statuses.size(), 2u);
    EXPECT_EQ(Copied(next.statuses.back().head.state), static_cast<uint32_t>(IDLE));
    EXPECT_EQ(FirstEntry(next.all.back()).code, 0u) << FirstEntry(next.all.back()).text;
    EXPECT_EQ(next.progress.size(), 4u);
    EXPECT_EQ(ResultLines(m_Output / "crc32.txt").size(), 4u);

    // Released at last, the abandoned plugin is told to stop; the client hears nothing of it.
    acqtest::WriteFile(m_Output / "release", "");
    EXPECT_TRUE(LogShows("Post processing plugin returned from its start after its job was abandoned"));
    EXPECT_TRUE(LogShows("Test post processor: stop requested"));
    EXPECT_TRUE(LogShows("Test post processor: stopped after"));
    JobPackets after;
    Collect(&after, PROCESS, 1500, false);
    EXPECT_TRUE(after.progress.empty());
    EXPECT_TRUE(after.statuses.empty());
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
}

// A stop that comes while the plugin is starting reaches the plugin once its Start returned.
TEST_F(ProcessHost, StopDuringTheStartReachesThePluginWhenItsStartReturns)
{
    StartWithPlugin(PluginPath());
    JobPackets packets =
        Run(CTRL_REQUEST__PROCESS_START, Body({Entry(1, ""), Entry(2, "")}, "hang-in-start slow"), PROCESS);
    EXPECT_TRUE(LogShows("Test post processor: hanging in Start, as asked"));
    EXPECT_TRUE(m_Manager->Send(CTRL_REQUEST__PROCESS_STOP, {}, ++m_RequestId));
    // The stop waits for the start: the node stays in PROCESS and says nothing yet.
    Collect(&packets, IDLE, 500, false);
    EXPECT_EQ(packets.statuses.size(), 1u);
    acqtest::WriteFile(m_Output / "release", "");
    Collect(&packets, IDLE);
    EXPECT_EQ(Copied(packets.statuses.back().head.state), static_cast<uint32_t>(IDLE));
    EXPECT_EQ(FirstEntry(packets.all.back()).code, 0u) << FirstEntry(packets.all.back()).text;
    EXPECT_TRUE(LogShows("Post processing started"));
    EXPECT_TRUE(LogShows("Test post processor: stop requested"));
    EXPECT_FALSE(fs::exists(m_Output / "crc32.txt"));
}

// A node that quits while its plugin hangs in Start waits a bounded time, then leaves the job.
TEST_F(ProcessHost, NodeThatEndsWhileThePluginHangsInStartAbandonsTheJob)
{
    StartWithPlugin(PluginPath());
    const JobPackets packets = Run(CTRL_REQUEST__PROCESS_START, Body({Entry(1, "")}, "hang-in-start"), PROCESS);
    ASSERT_EQ(packets.statuses.size(), 1u);
    EXPECT_TRUE(LogShows("Test post processor: hanging in Start, as asked"));
    g_Process.DeInit();
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    // At the deadline or at the node's end, whichever came first.
    EXPECT_TRUE(LogShows("Post processing job abandoned"));
    acqtest::WriteFile(m_Output / "release", "");
    EXPECT_TRUE(LogShows("Post processing plugin returned from its start after its job was abandoned"));
    EXPECT_TRUE(LogShows("Test post processor: stopped after"));
}

}  // namespace
