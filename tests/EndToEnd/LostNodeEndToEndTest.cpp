// A node that goes away while it works, driven by the real acqctl on two real nodes with one emulated
// camera each: killed during an export, an upload and a recording of --for, or stopping its recording
// itself on a full disk or its upload on a full general storage. acqctl says so at once, never ends
// with success, and its closing lines claim only what the nodes that ran their part wrote, which the
// test reads back from their disks.
//
// The node to be killed is slowed first as a loaded machine would be (stopped and continued from a
// thread of the test), so that it is still at work when the kill comes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <thread>

#include "Copied.h"
#include "Throttle.h"
#include "Export/ExportEndToEndSupport.h"

namespace
{

using namespace exporte2e;

using acqtest::Throttle;

// A scene of 1280 x 1024 frames that both nodes recorded, 30 frames (3 s) each.
class LostNodeEndToEnd : public RecordedExportEndToEndFixture
{
protected:
    std::vector<std::string> CameraFormats() const override { return {"1280, 1024, 8, Mono", "1280, 1024, 8, Mono"}; }
    size_t RecordedFrames() const override { return 30; }
    void SetUp() override
    {
        RecordedExportEndToEndFixture::SetUp();
        m_Node2Environment.clear();
    }
    // Node 2's copy of its data file (an upload's) waits in its first write while m_HoldNode2Copy
    // exists (a preloaded disk that hangs): its request loop answers on, so the manager never takes it
    // for silent, however long the hold lasts, as it would a process held stopped.
    void BeforeNodeStarts(uint32_t node) override
    {
        if (node != 2)
            return;
        m_HoldNode2Copy = NewDirectory("hold") / "node2-copy";
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::pair<const char*, std::string> settings[] = {
            // AddressSanitizer wants its own library first in a program's list; the preloaded one comes first.
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && asan[0] ? ":" : "") + "verify_asan_link_order=0"},
            {"LD_PRELOAD", (acqtest::OutputDir() / "libslow_writes.so").string()},
            {"ACQ_SLOW_WRITES_UNDER", m_HoldNode2Copy.parent_path().parent_path().string()},
            {"ACQ_SLOW_WRITES_NAMED", ".camera.data.2."},
            {"ACQ_HOLD_WRITES", m_HoldNode2Copy.string()}};
        for (const auto& [name, value] : settings)
            m_Node2Environment.push_back(std::make_unique<acqtest::ScopedEnv>(name, value));
    }
    // Holds node 2's copy of its data file until the object ends (or Release).
    class HeldCopy
    {
    public:
        explicit HeldCopy(const fs::path& hold) : m_hold(hold) { acqtest::WriteFile(hold, ""); }
        ~HeldCopy() { Release(); }
        HeldCopy(const HeldCopy&) = delete;
        HeldCopy& operator=(const HeldCopy&) = delete;
        void Release()
        {
            std::error_code ignored;
            fs::remove(m_hold, ignored);
        }

    private:
        fs::path m_hold;
    };

    fs::path m_HoldNode2Copy;
    std::vector<std::unique_ptr<acqtest::ScopedEnv>> m_Node2Environment;  // while node 2 starts

    // The `nth` process of the program the test started (from 1).
    ClusterProcess& Program(const std::string& name, uint32_t nth)
    {
        uint32_t seen = 0;
        for (const auto& process : m_Processes)
            if (process->Name() == name && ++seen == nth)
                return *process;
        throw std::runtime_error("no " + name + " " + std::to_string(nth));
    }
    ClusterProcess& Node(uint32_t node) { return Program("AcqNode", node); }

    // A general storage that both nodes copy into: one directory, set through acqctl.
    fs::path SharedGeneralStorage()
    {
        const fs::path general = NewDirectory("general");
        int code = -1;
        const std::string set = Acqctl({"path-set", general.string()}, &code);
        EXPECT_EQ(code, 0) << set;
        return general;
    }
    // Camera data files of 256 MiB (sparse: the recorded frames, then zeros), so that a copy lasts: it
    // goes in ten pieces, about one each time a slowed node runs.
    static constexpr uintmax_t kLastingDataSize = 256ull << 20;
    void MakeCopyLast(uint32_t camera) { fs::resize_file(SceneOf(camera).DataFile(camera), kLastingDataSize); }

    // The size of the copy of `name` under way in `directory` (the upload writes each file beside its
    // target under a hidden name and renames it once whole); none while there is none.
    static std::optional<uintmax_t> CopyUnderWay(const fs::path& directory, const std::string& name)
    {
        std::error_code error;
        for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
            if (it->path().filename().string().rfind("." + name + ".", 0) == 0)
            {
                std::error_code renamed;
                const uintmax_t size = fs::file_size(it->path(), renamed);
                if (!renamed)
                    return size;
            }
        return std::nullopt;
    }
    // The general storage's directory of the scene's media (its first level).
    fs::path MediaIn(const fs::path& general) const { return general / m_Id.substr(0, m_Id.find('/')); }
    // Every file under `root` (relative name) with its contents.
    static std::map<std::string, std::string> FilesUnder(const fs::path& root)
    {
        std::map<std::string, std::string> files;
        std::error_code error;
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file())
                files[it->path().lexically_relative(root).string()] = acqtest::ReadFile(it->path());
        return files;
    }
    // The names of the files that differ between two such listings, or are in one only.
    static std::string Differing(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after)
    {
        std::string names;
        for (const auto& [name, contents] : before)
            if (const auto found = after.find(name); found == after.end() || found->second != contents)
                names += name + (found == after.end() ? " (gone)\n" : " (changed)\n");
        for (const auto& entry : after)
            if (!before.count(entry.first))
                names += entry.first + " (new)\n";
        return names;
    }

    // The manager held stopped from before the kill until acqctl says `until` (or ends): acqctl then
    // learns of the loss from the node's own connection; otherwise the manager's report of the lost
    // node may be read first, as on a busy machine. A held manager forwards nothing, so the kill also
    // waits until it has answered acqctl's `request` (a slowed node may send frames before its reply).
    struct ManagerHold
    {
        std::string request;  // the request's name as the manager logs it
        std::string until;
    };

    // acqctl with the arguments, node `node` slowed down (duty per 100 ms) from before the request
    // and killed once acqctl's output shows `when`: acqctl's output and exit code.
    std::string KillDuring(std::vector<std::string> arguments, uint32_t node, const std::string& when, int* code,
                           std::chrono::milliseconds duty = 100ms, const std::optional<ManagerHold>& hold = {})
    {
        const size_t gone = CountOf(ManagerLog(), "Client: Lost connection");
        const size_t logged = ManagerLog().size();
        ClusterProcess& victim = Node(node);
        ClusterProcess& manager = Program("AcqHub", 1);
        std::optional<Throttle> slowed;
        if (duty < 100ms)
            slowed.emplace(victim.Pid(), duty);
        ClusterProcess& run = StartAcqctl(arguments);
        const bool seen = WaitUntil([&] { return Has(run.Output(), when); }, 60s * kSlowdown);
        EXPECT_TRUE(seen) << "acqctl did not say \"" << when << "\":\n" << run.Output();
        if (hold)
        {
            // The reply is logged once it was handed to the client's connection.
            const bool answered = WaitUntil(
                [&] {
                    const std::string log = ManagerLog();
                    const size_t asked = log.find("] Client: " + hold->request, logged);
                    return asked != std::string::npos &&
                           log.find("] -> Client: RESPONSE__", asked) != std::string::npos;
                },
                60s * kSlowdown);
            EXPECT_TRUE(answered) << "the manager did not answer " << hold->request << ":\n" << Tail(ManagerLog(), 20);
            // Stopped before the kill: its loop acts on nothing the kill causes until it is continued.
            manager.Signal(SIGSTOP);
            EXPECT_TRUE(WaitUntil([&] { return acqtest::IsStopped(manager.Pid()); }, 10s * kSlowdown));
        }
        victim.Signal(SIGKILL);
        slowed.reset();
        if (hold)
        {
            const bool said =
                WaitUntil([&] { return Has(run.Output(), hold->until) || run.State() != "running"; }, 60s * kSlowdown);
            manager.Signal(SIGCONT);
            EXPECT_TRUE(said) << "acqctl did not say \"" << hold->until << "\":\n" << run.Output();
        }
        EXPECT_EQ(victim.WaitForExit(kExitWait), -2 - SIGKILL);
        *code = run.WaitForExit(120s * kSlowdown);
        WaitUntil([&] { return CountOf(ManagerLog(), "Client: Lost connection") > gone; }, 10s * kSlowdown);
        return run.Output();
    }
};

// The export goes on on node 2 while node 1 is gone: acqctl counts node 2's files alone, which are
// those on its disk, and says that what node 1 wrote is unknown.
TEST_F(LostNodeEndToEnd, ExportWhoseNodeIsKilledCountsOnlyTheOtherNodesFiles)
{
    int code = -1;
    const std::string out = KillDuring({"export", "recording", Id(), m_Root.string(), "0", "end", "all", "png"}, 1,
                                       "node 1: EXPORT", &code, 2ms);
    EXPECT_EQ(code, ACQCTL_EXIT__REQUEST_FAILED) << out;
    const std::string files = std::to_string(FileNames(Frames(2)).size());
    EXPECT_EQ(files, std::to_string(RecordedNames(2, "png").size())) << "node 2 exported its camera whole";
    EXPECT_TRUE(SaidInOrder(out, {"error from node 1: Connection to the manager lost (OFFLINE)\n",
                                  "acqctl: export failed after ",
                                  " s (node 1); node 2 ran its part to the end: " + files + " files, " + files +
                                      " frames; node 1 was lost after ",
                                  " s: what it wrote is unknown\n"}));
    EXPECT_FALSE(Has(out, "export finished")) << out;
}

// The export goes on on node 2 while node 1 hangs behind its open connection (stopped): the manager
// lets node 1 go once it has been silent for its bound, and acqctl counts node 2's files, which are
// those on its disk, and names node 1 instead of leaving at its time-out. Node 1, continued, connects
// again and the manager stops the export it was left in.
TEST_F(LostNodeEndToEnd, ExportWhoseNodeHangsCountsTheOtherNodesFilesAndNamesIt)
{
    const size_t gone = CountOf(ManagerLog(), "Client: Lost connection");
    ClusterProcess& victim = Node(1);
    std::optional<Throttle> slowed;
    slowed.emplace(victim.Pid(), 2ms);
    ClusterProcess& run = StartAcqctl({"export", "recording", Id(), m_Root.string(), "0", "end", "all", "png"});
    const bool seen = WaitUntil([&] { return Has(run.Output(), "node 1: EXPORT"); }, 60s * kSlowdown);
    slowed.reset();
    ASSERT_TRUE(seen) << "acqctl did not say \"node 1: EXPORT\":\n" << run.Output();
    victim.Signal(SIGSTOP);
    const int code = run.WaitForExit(120s * kSlowdown);
    const std::string out = run.Output();
    EXPECT_EQ(code, ACQCTL_EXIT__REQUEST_FAILED) << out;
    const std::string files = std::to_string(FileNames(Frames(2)).size());
    EXPECT_EQ(files, std::to_string(RecordedNames(2, "png").size())) << "node 2 exported its camera whole";
    EXPECT_TRUE(SaidInOrder(out, {"error from node 1: Connection to the manager lost (OFFLINE): Not responding\n",
                                  "acqctl: export failed after ",
                                  " s (node 1); node 2 ran its part to the end: " + files + " files, " + files +
                                      " frames; node 1 was lost after ",
                                  " s: what it wrote is unknown\n"}));
    EXPECT_FALSE(Has(out, "may still run on the cluster")) << out;
    EXPECT_FALSE(Has(out, "export finished")) << out;
    WaitUntil([&] { return CountOf(ManagerLog(), "Client: Lost connection") > gone; }, 10s * kSlowdown);
    victim.Signal(SIGCONT);
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait + 20s)) << Acqctl({"status"});
}

// The upload of node 1 is cut by the kill: acqctl says so and does not call the upload finished.
TEST_F(LostNodeEndToEnd, UploadWhoseNodeIsKilledIsNoSuccess)
{
    const fs::path general = SharedGeneralStorage();
    int code = -1;
    const std::string out = KillDuring({"upload", "recording", Id()}, 1, "node 1: UPLOAD", &code, 1ms);
    EXPECT_EQ(code, ACQCTL_EXIT__REQUEST_FAILED) << out;
    EXPECT_TRUE(SaidInOrder(out, {"error from node 1: Connection to the manager lost (OFFLINE)\n",
                                  "acqctl: upload failed after ", " s (node 1); ", "node 1 was lost after ",
                                  " s: what it copied is unknown\n"}));
    EXPECT_FALSE(Has(out, "upload finished")) << out;
    // Node 2's camera is copied whole, whether it ended before node 1 was lost or was stopped after.
    if (Has(out, "node 2 ran its part to the end"))
    {
        const fs::path copied = general / m_Id;
        EXPECT_EQ(acqtest::ReadFile(copied / "camera.data.2"),
                  acqtest::ReadFile(SceneOf(2).Directory() / "camera.data.2"));
    }
    EXPECT_TRUE(WaitUntil([&] { return Has(Acqctl({"status"}), "node 2: IDLE"); }, 30s * kSlowdown))
        << Acqctl({"status"});
}

// An upload stopped while it copies, by acqctl (Ctrl-C or SIGTERM: UPLOAD_STOP) or by node 1's own end
// (SIGTERM, after which acqctl stops node 2's part), leaves none of the scene's files it copied in the
// general storage: once node 1 runs again, the general storage lists no scene whose data is missing.
// A node that runs freely copies its part in a few tens of milliseconds: both are slowed, held as soon
// as each copies its data file, and kept held while the stop is on its way to them.
TEST_F(LostNodeEndToEnd, StoppedUploadLeavesNothingOfTheSceneInTheGeneralStorage)
{
    const fs::path general = SharedGeneralStorage();
    int code = -1;
    const std::string scene = m_Id.substr(m_Id.rfind('/') + 1);
    for (uint32_t camera = 1; camera <= 2; ++camera)
        MakeCopyLast(camera);
    const fs::path copied = general / m_Id;
    for (const bool nodeEnds : {false, true})
    {
        SCOPED_TRACE(nodeEnds ? "node 1 ends" : "acqctl stops it");
        const size_t gone = CountOf(ManagerLog(), "Client: Lost connection");
        ClusterProcess* nodes[2] = {&Node(1), &Node(2)};
        std::optional<Throttle> slowed[2];
        for (int n = 0; n < 2; ++n)
            slowed[n].emplace(nodes[n]->Pid(), 2ms);
        ClusterProcess& run = StartAcqctl({"upload", "recording", Id()});
        // A node held copies nothing until it is sent SIGCONT or slowed again.
        bool held[2] = {false, false};
        const auto deadline = Clock::now() + 60s * kSlowdown;
        while (!(held[0] && held[1]) && Clock::now() < deadline && run.State() == "running")
        {
            for (int n = 0; n < 2; ++n)
            {
                if (!held[n] && CopyUnderWay(copied, "camera.data." + std::to_string(n + 1)))
                {
                    slowed[n]->Hold();
                    held[n] = true;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        for (int n = 0; n < 2; ++n)
        {
            const std::optional<uintmax_t> size = CopyUnderWay(copied, "camera.data." + std::to_string(n + 1));
            EXPECT_TRUE(held[n] && size && *size < kLastingDataSize)
                << "node " << n + 1 << " was not held during its copy:\n"
                << run.Output();
        }
        // Held until acqctl sends the stop (or leaves), then slowed again until acqctl has ended: a node
        // held for the manager's silence bound would be let go. Node 1's own end runs at full speed from
        // the signal on: its main thread takes the signal at once and stops the copy long before the
        // copy could end.
        if (nodeEnds)
        {
            nodes[0]->Signal(SIGTERM);
            nodes[0]->Signal(SIGCONT);
        }
        else
        {
            run.Signal(SIGTERM);
        }
        const bool stopping = WaitUntil(
            [&] {
                return Has(run.Output(), nodeEnds ? "stopping it" : "stopping the upload") || run.State() != "running";
            },
            60s * kSlowdown);
        EXPECT_TRUE(stopping) << run.Output();
        for (int n = nodeEnds ? 1 : 0; n < 2; ++n)
            slowed[n].emplace(nodes[n]->Pid(), 2ms);
        code = run.WaitForExit(120s * kSlowdown);
        for (std::optional<Throttle>& slowing : slowed)
            slowing.reset();
        WaitUntil([&] { return CountOf(ManagerLog(), "Client: Lost connection") > gone; }, 10s * kSlowdown);
        const std::string out = run.Output();
        EXPECT_EQ(code, nodeEnds ? ACQCTL_EXIT__REQUEST_FAILED : ACQCTL_EXIT__INTERRUPTED) << out;
        EXPECT_FALSE(Has(out, "upload finished")) << out;
        EXPECT_FALSE(Has(out, "ran its part to the end")) << "a node copied its part before the stop came:\n" << out;
        if (nodeEnds)
        {
            EXPECT_EQ(nodes[0]->WaitForExit(kExitWait), 10) << Tail(NodeLog(1), 20);
            StartNode(1);
            ASSERT_TRUE(WaitUntil([&] { return Has(Acqctl({"status"}), "node 1: IDLE"); }, kClusterWait));
        }
        // Nothing of the scene: no data-less scene is offered.
        std::string left;
        std::error_code error;
        for (fs::recursive_directory_iterator it(general, error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file() && it->path().string().find(scene) != std::string::npos)
                left += it->path().string() + "\n";
        EXPECT_EQ(left, "") << Tail(NodeLog(1), 20);
        const std::string listed = Acqctl({"media-list", "general"});
        EXPECT_FALSE(Has(listed, scene)) << listed;
    }
}

// Two nodes copy into one general storage at once; node 1 copies its part whole, node 2's copy is
// stopped in its data file (by acqctl, or by node 2's own end). Whichever node made the levels'
// metadata files, node 2 removes only its own files: node 1's part stays with its levels and the
// general storage lists it. Node 2's copy of its data file is held in its first write until the stop
// reached it; the node that is not to make the levels is held stopped until the other has made them. Node 1 ends its part
// before the stop, or after the start's reply while acqctl's stop waits at the manager, held stopped
// meanwhile: the status that shows node 1 done then reaches acqctl after it sent the stop, and only
// node 1's answer to the stop tells its end from a stopped one.
TEST_F(LostNodeEndToEnd, StoppedUploadKeepsWhatTheOtherNodeCopied)
{
    const fs::path general = SharedGeneralStorage();
    int code = -1;
    const std::string scene = m_Id.substr(m_Id.rfind('/') + 1);
    MakeCopyLast(2);
    const fs::path copied = general / m_Id;
    struct Case
    {
        const char* what;
        uint32_t levelsBy;  // the node that copies first and so makes the levels' files; 0 either
        bool nodeEnds;      // node 2 ends (SIGTERM) instead of acqctl stopping the upload
    };
    const Case cases[] = {
        {"acqctl stops node 2, which made the levels", 2, false},
        {"acqctl stops node 2; node 1 made the levels", 1, false},
        {"node 1 ends its part while acqctl's stop waits at the manager", 0, false},
        // Last: node 2 is started again after its end, which the cases above do not expect.
        {"node 2 ends; it made the levels", 2, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove_all(general / m_Id.substr(0, m_Id.find('/')));
        const size_t gone = CountOf(ManagerLog(), "Client: Lost connection");
        const size_t finished = CountOf(NodeLog(1), "Upload finished");
        ClusterProcess& node1 = Node(1);
        ClusterProcess& node2 = Node(2);
        const auto node1Finished = [&] { return CountOf(NodeLog(1), "Upload finished") > finished; };
        const auto node2Copies = [&] { return CopyUnderWay(copied, "camera.data.2").has_value(); };
        ClusterProcess& manager = Program("AcqHub", 1);
        // A program held stopped is continued whatever the case's end.
        struct Continued
        {
            std::vector<ClusterProcess*> processes;
            ~Continued()
            {
                for (ClusterProcess* process : processes)
                    process->Signal(SIGCONT);
            }
        } const continued{{&manager, &node1, &node2}};
        const size_t logged = ManagerLog().size();
        const size_t logged2 = NodeLog(2).size();
        HeldCopy node2Copy(m_HoldNode2Copy);
        std::optional<Throttle> slowed1;
        if (c.levelsBy == 0)
        {
            // Node 1's copy lasts too, until the manager is held after the start's reply.
            MakeCopyLast(1);
            slowed1.emplace(node1.Pid(), 1ms);
        }
        else if (c.levelsBy == 2)
        {
            node1.Signal(SIGSTOP);
        }
        else
        {
            node2.Signal(SIGSTOP);
        }
        ClusterProcess& run = StartAcqctl({"upload", "recording", Id()});
        if (c.levelsBy == 0)
        {
            const auto startAnswered = [&] {
                const std::string log = ManagerLog();
                const size_t asked = log.find("] Client: UPLOAD_START", logged);
                return asked != std::string::npos &&
                       log.find("] -> Client: RESPONSE__STATUS", asked) != std::string::npos;
            };
            // Node 1 starts its copy before it sends its status UPLOAD, the first status it sends after
            // the start: it is held once the manager has that status, so that the start's reply shows it
            // uploading.
            const auto node1Uploads = [&] {
                return CountOf(ManagerLog().substr(logged), "Node 1: NOTIFICATION__STATUS") > 0;
            };
            const bool uploads = WaitUntil(node1Uploads, 60s * kSlowdown);
            slowed1->Hold();
            ASSERT_TRUE(uploads && WaitUntil(node2Copies, 60s * kSlowdown)) << "the nodes did not start their copies:\n"
                                                                            << run.Output() << Tail(ManagerLog(), 20);
            ASSERT_TRUE(WaitUntil(startAnswered, 60s * kSlowdown)) << run.Output() << Tail(ManagerLog(), 20);
            ASSERT_FALSE(node1Finished()) << "node 1 was done before the manager was held";
            manager.Signal(SIGSTOP);
            ASSERT_TRUE(WaitUntil([&] { return acqtest::IsStopped(manager.Pid()); }, 10s * kSlowdown));
            node1.Signal(SIGCONT);
            ASSERT_TRUE(WaitUntil(node1Finished, 60s * kSlowdown)) << Tail(NodeLog(1), 20);
        }
        else if (c.levelsBy == 2)
        {
            const bool copying = WaitUntil(node2Copies, 60s * kSlowdown);
            node1.Signal(SIGCONT);
            ASSERT_TRUE(copying) << "node 2 did not start its copy:\n" << run.Output();
            ASSERT_TRUE(WaitUntil(node1Finished, 60s * kSlowdown)) << Tail(NodeLog(1), 20);
        }
        else
        {
            const bool done = WaitUntil(node1Finished, 60s * kSlowdown);
            node2.Signal(SIGCONT);
            ASSERT_TRUE(done) << Tail(NodeLog(1), 20);
            ASSERT_TRUE(WaitUntil(node2Copies, 60s * kSlowdown)) << "node 2 did not start its copy:\n" << run.Output();
        }
        const std::optional<uintmax_t> part = CopyUnderWay(copied, "camera.data.2");
        EXPECT_TRUE(part && *part < kLastingDataSize) << "node 2 was not held during its copy";
        if (c.nodeEnds)
        {
            node2.Signal(SIGTERM);
        }
        else
        {
            // Held until the stop reaches node 2, so that the stop finds the copy still running.
            run.Signal(SIGTERM);
            EXPECT_TRUE(WaitUntil([&] { return Has(run.Output(), "stopping the upload") || run.State() != "running"; },
                                  60s * kSlowdown))
                << run.Output();
            manager.Signal(SIGCONT);  // when held, once the stop waits at it
            EXPECT_TRUE(WaitUntil(
                [&] { return Has(NodeLog(2).substr(logged2), "Ctrl: MEDIA_UPLOAD_STOP") || run.State() != "running"; },
                60s * kSlowdown))
                << Tail(NodeLog(2), 20);
        }
        node2Copy.Release();
        code = run.WaitForExit(120s * kSlowdown);
        WaitUntil([&] { return CountOf(ManagerLog(), "Client: Lost connection") > gone; }, 10s * kSlowdown);
        const std::string out = run.Output();
        EXPECT_EQ(code, c.nodeEnds ? ACQCTL_EXIT__REQUEST_FAILED : ACQCTL_EXIT__INTERRUPTED) << out;
        EXPECT_TRUE(Has(out, "node 1 ran its part to the end")) << out;
        EXPECT_FALSE(Has(out, "upload finished")) << out;
        if (c.levelsBy == 0)
        {
            EXPECT_TRUE(SaidInOrder(out, {"stopping the upload", "node 1: IDLE"})) << "node 1 was done before the stop";
        }
        if (c.nodeEnds)
        {
            EXPECT_EQ(node2.WaitForExit(kExitWait), 10) << Tail(NodeLog(2), 20);
            StartNode(2);
            ASSERT_TRUE(WaitUntil([&] { return Has(Acqctl({"status"}), "node 2: IDLE"); }, kClusterWait));
        }
        EXPECT_TRUE(NodeLogShows(2, "Upload not whole: removed the ")) << Tail(NodeLog(2), 20);

        // Node 1's part, whole, with its levels; nothing of node 2's.
        std::vector<std::string> files;
        std::error_code error;
        for (fs::recursive_directory_iterator it(general, error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file())
                files.push_back(fs::relative(it->path(), general).string());
        std::vector<std::string> expected = {m_Id.substr(0, m_Id.find('/')) + "/volume.meta",
                                             m_Id.substr(0, m_Id.rfind('/')) + "/record.meta", m_Id + "/scene.meta"};
        for (const char* kind : {"meta", "ts", "data"})
            expected.push_back(m_Id + "/camera." + kind + ".1");
        std::sort(files.begin(), files.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files, expected) << Tail(NodeLog(2), 20);
        EXPECT_TRUE(acqtest::ReadFile(copied / "camera.data.1") == acqtest::ReadFile(SceneOf(1).DataFile(1)));
        const std::string listed = Acqctl({"media-list", "general"});
        EXPECT_TRUE(Has(listed, scene)) << listed;
        EXPECT_FALSE(Has(listed, "cannot be read")) << listed;
    }
}

// The scene uploaded whole, then uploaded again and stopped while node 2 rewrites its data file (slowed,
// and held once its copy is under way): every file of the first upload stays byte for byte, and the
// general storage lists the scene readable.
TEST_F(LostNodeEndToEnd, StoppedUploadOfAnUploadedSceneKeepsTheFirstUploadByteForByte)
{
    const fs::path general = SharedGeneralStorage();
    const std::string scene = m_Id.substr(m_Id.rfind('/') + 1);
    MakeCopyLast(2);
    int code = -1;
    const std::string first = Acqctl({"upload", "recording", Id()}, &code);
    ASSERT_EQ(code, 0) << first;
    const std::map<std::string, std::string> whole = FilesUnder(MediaIn(general));
    const fs::path copied = general / m_Id;
    ASSERT_EQ(whole.count((copied / "camera.data.2").lexically_relative(MediaIn(general)).string()), 1u) << first;

    ClusterProcess& node2 = Node(2);
    // Held stopped or not, node 2 is continued whatever the test's end.
    struct Continued
    {
        ClusterProcess& node;
        ~Continued() { node.Signal(SIGCONT); }
    } const continued{node2};
    std::optional<Throttle> slowed(std::in_place, node2.Pid(), 2ms);
    ClusterProcess& run = StartAcqctl({"upload", "recording", Id()});
    // Node 2 rewrites its data file: a copy of it under way beside it, or the file itself cut short.
    const auto rewrites = [&] {
        std::error_code error;
        const uintmax_t size = fs::file_size(copied / "camera.data.2", error);
        return CopyUnderWay(copied, "camera.data.2") || error || size < kLastingDataSize;
    };
    bool held = false;
    for (const auto deadline = Clock::now() + 60s * kSlowdown;
         !held && Clock::now() < deadline && run.State() == "running"; std::this_thread::sleep_for(1ms))
        if (rewrites())
        {
            slowed->Hold();
            held = true;
        }
    ASSERT_TRUE(held) << "node 2 did not rewrite its data file:\n" << run.Output();
    run.Signal(SIGTERM);
    EXPECT_TRUE(WaitUntil([&] { return Has(run.Output(), "stopping the upload") || run.State() != "running"; },
                          60s * kSlowdown))
        << run.Output();
    slowed.emplace(node2.Pid(), 2ms);
    code = run.WaitForExit(120s * kSlowdown);
    slowed.reset();
    const std::string out = run.Output();
    EXPECT_EQ(code, ACQCTL_EXIT__INTERRUPTED) << out;
    EXPECT_TRUE(Has(out, "stopped on node 2") || Has(out, "upload stopped after")) << out;
    ASSERT_TRUE(WaitUntil([&] { return Has(Acqctl({"status"}), "node 2: IDLE"); }, kClusterWait));

    // Both nodes copy the levels' metadata files, each whole from its own recording storage (the
    // general storage is a local one here), so a level's file stands as the node's that copied it last.
    std::map<std::string, std::string> now = FilesUnder(MediaIn(general));
    for (auto& [name, contents] : now)
    {
        const auto before = whole.find(name);
        if (before == whole.end() || before->second == contents || fs::path(name).extension() != ".meta")
            continue;
        for (uint32_t camera : {1u, 2u})  // one camera a node
            if (contents == acqtest::ReadFile(SceneOf(camera).Directory().parent_path().parent_path() / name))
                contents = before->second;
    }
    EXPECT_EQ(Differing(whole, now), "") << out << Tail(NodeLog(2), 20);
    const std::string listed = Acqctl({"media-list", "general"});
    EXPECT_TRUE(Has(listed, scene)) << listed;
    EXPECT_FALSE(Has(listed, "Cannot open")) << listed;
    EXPECT_FALSE(Has(listed, "cannot be read")) << listed;
}

// Node 1 holds its upload by its test hook between the end of its copy and its end (IDLE).
class HeldUploadEndToEnd : public LostNodeEndToEnd
{
protected:
    void BeforeNodeStarts(uint32_t node) override
    {
        LostNodeEndToEnd::BeforeNodeStarts(node);
        if (node == 1)
        {
            m_Hold = NewDirectory("hold") / "upload-end";
            setenv("ACQ_HOLD_UPLOAD_END", m_Hold.c_str(), 1);
        }
        else
        {
            unsetenv("ACQ_HOLD_UPLOAD_END");
        }
    }

    fs::path m_Hold;
};

// The upload stopped (Ctrl-C) while node 1's copy is whole but its upload has not ended, and node 2
// still copies (its data file's first write held): node 1's answer to the stop says that its copy was
// whole, and acqctl says that node 1 ran its part to the end, which stays in the general storage;
// node 2's part was stopped. Both holds end once the stop has reached node 1, whose request loop waits
// for the upload.
TEST_F(HeldUploadEndToEnd, StopThatFindsANodesCopyWholeSaysItRanItsPartToTheEnd)
{
    const fs::path general = SharedGeneralStorage();
    MakeCopyLast(2);
    const fs::path copied = general / m_Id;
    acqtest::WriteFile(m_Hold, "");
    struct Released
    {
        const fs::path& hold;
        ~Released()
        {
            std::error_code ignored;
            fs::remove(hold, ignored);
        }
    } const released{m_Hold};
    HeldCopy node2Copy(m_HoldNode2Copy);
    const size_t logged = NodeLog(1).size();
    ClusterProcess& run = StartAcqctl({"upload", "recording", Id()});
    ASSERT_TRUE(
        WaitUntil([&] { return CopyUnderWay(copied, "camera.data.2") || run.State() != "running"; }, 60s * kSlowdown) &&
        run.State() == "running")
        << "node 2 did not start its copy:\n"
        << run.Output();
    ASSERT_TRUE(NodeLogShows(1, "Upload held while", 60s * kSlowdown)) << Tail(NodeLog(1), 20);
    run.Signal(SIGTERM);
    const bool stopped =
        WaitUntil([&] { return Has(NodeLog(1).substr(logged), "Ctrl: MEDIA_UPLOAD_STOP") || run.State() != "running"; },
                  60s * kSlowdown);
    fs::remove(m_Hold);
    node2Copy.Release();
    ASSERT_TRUE(stopped) << run.Output() << Tail(NodeLog(1), 20);
    const int code = run.WaitForExit(120s * kSlowdown);
    const std::string out = run.Output();
    EXPECT_EQ(code, ACQCTL_EXIT__INTERRUPTED) << out;
    EXPECT_TRUE(Has(out, "; node 1 ran its part to the end; stopped on node 2: what it had copied of the scene was "
                         "removed from the general storage\n"))
        << out;
    EXPECT_TRUE(
        SaidInOrder(NodeLog(1).substr(logged), {"Ctrl: MEDIA_UPLOAD_STOP", "Upload no longer held", "Upload finished"}))
        << Tail(NodeLog(1), 20);
    EXPECT_TRUE(acqtest::ReadFile(copied / "camera.data.1") == acqtest::ReadFile(SceneOf(1).DataFile(1)));
    EXPECT_FALSE(fs::exists(copied / "camera.data.2"));
}

// A recording of --for: node 2 records on to the time, and the closing lines name the node that did.
// The manager gives no media information of a scene while one of its nodes is gone (unless the
// cluster allows failed nodes): node 2's camera keeps its line, with its last counters, and only the
// lost node's camera is said to be unknown. Node 1 is killed once both cameras' counters were shown.
TEST_F(LostNodeEndToEnd, RecordingForATimeWhoseNodeIsKilledRecordsOnAndSaysWhatIsUnknown)
{
    int code = -1;
    const std::string out =
        KillDuring({"recording-start", "Media", "Take", "Lost", "--for", "4"}, 1, "(cameras 1-2)", &code);
    EXPECT_EQ(code, ACQCTL_EXIT__REQUEST_FAILED) << out;
    const size_t ids = out.find("media ");
    ASSERT_NE(ids, std::string::npos) << out;
    const RecordedScene scene(m_Disks[1] / out.substr(ids + 6, 3 * 36 + 2));
    EXPECT_GT(scene.Frames(2).size(), 30u) << "node 2 recorded the time";
    EXPECT_TRUE(SaidInOrder(
        out, {"error from node 1: Connection to the manager lost (OFFLINE)\n",
              "acqctl: the recording failed on node 1 while node 2 carries it on: recording on to the end\n",
              "recorded 4.", " s as Media/Take/Lost on node 2\n",
              "  the manager has no media information of the scene (error from node 1: Not responding): each "
              "camera's last counters\n",
              "  camera 1: what it recorded is not known (node 1 was lost)\n",
              "  camera 2: ", " frames captured, 0 lost since power-on\n",
              "acqctl: the recording failed (node 1); node 1 was lost after ", " s: what it recorded is unknown\n"}))
        << out;
    std::smatch captured;
    ASSERT_TRUE(std::regex_search(out, captured, std::regex(R"(  camera 2: (\d+) frames captured)"))) << out;
    EXPECT_GT(std::stoull(captured[1]), 30u) << "node 2's counters at its stop";
    EXPECT_TRUE(WaitUntil([&] { return Has(Acqctl({"status"}), "node 2: IDLE"); }, 30s * kSlowdown))
        << Acqctl({"status"});
}

// playback --save reads node 2's requests to their end and saves their frames; node 1's data stream
// closes when it is killed: said at once, its request is not called ended, and the run fails. The
// manager is held across the kill (once it has answered the requests), so that the closed stream, not
// the manager's report of the lost node (which the acqctl unit tests cover), is what acqctl reads first.
TEST_F(LostNodeEndToEnd, PlaybackSavedWhileItsNodeIsKilledSaysWhichRequestsEnded)
{
    int code = -1;
    std::string out = Acqctl({"playback-start", "recording", Id()}, &code);
    ASSERT_EQ(code, 0) << out;
    const fs::path directory = NewDirectory("frames");
    const std::string closed = "acqctl: the data stream of node 1 closed before the node ended its requests: the "
                               "node is lost, its frames so far are saved\n";
    // Killed once it sent its first frame of camera 1.
    out = KillDuring({"playback", "--save", directory.string(), "1,0,-,0", "2,0,-,0"}, 1,
                     "device 1 stream 1 number 0 timestamp 0 1280x1024", &code, 2ms,
                     ManagerHold{"PLAYBACK_GET_DATA", closed});
    EXPECT_EQ(code, ACQCTL_EXIT__REQUEST_FAILED) << out;
    const std::string frames = std::to_string(SceneOf(2).Frames(2).size());
    EXPECT_TRUE(SaidInOrder(out, {closed, " frames of camera 1 (not ended: a node was lost)\n",
                                  "request 2: " + frames + " frames of camera 2\n",
                                  "acqctl: playback failed (node 1 lost); node 2 ended the requests\n"}));
    EXPECT_FALSE(Has(out, "frames saved in")) << out;
}

// Leaves `bytes` free on the test's small disk of `directory` (a file of zeros in it). A disk with
// more room is no disk of the test's (a directory seen outside its mount namespace): it is left alone.
void FillDiskLeaving(const fs::path& directory, uint64_t bytes)
{
    struct statvfs disk
    {};
    ASSERT_EQ(statvfs(directory.c_str(), &disk), 0) << std::strerror(errno);
    const uint64_t free = uint64_t(disk.f_bavail) * disk.f_frsize;
    ASSERT_LT(free, uint64_t(256) << 20) << directory << " is not on the test's small disk";
    std::ofstream filler(directory / "filler", std::ios::binary);
    const std::vector<char> zeros(64 << 10, 0);
    for (uint64_t left = free > bytes ? free - bytes : 0; left > 0 && filler;)
    {
        const uint64_t piece = std::min<uint64_t>(left, zeros.size());
        filler.write(zeros.data(), static_cast<std::streamsize>(piece));
        left -= piece;
    }
    filler.close();
}

// Node 1 records to a small disk of its own (a tmpfs in this test's mount namespace, which the
// programs it starts share) and stops its recording itself when it is full; node 2 records to the
// program data. The test fills the disk once the recording has started on both nodes: a node that
// fails during the start fails the start, which is rolled back on every node.
class FullDiskNodeEndToEnd : public ClusterTest
{
protected:
    void SetUp() override
    {
        SetUpClusterWithAcqctl();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Small record batches: the disk is the frames'.
        m_Batch = std::make_unique<acqtest::ScopedEnv>("ACQ_TS_BATCH_RECORDS", "256");
        m_Disks[0] = NewDirectory("small");
        m_Disks[1] = NewDirectory("disk2");
        m_Tmpfs = std::make_unique<storagetest::PrivateTmpfs>(m_Disks[0], "size=16m");
        if (!m_Tmpfs->Mounted())
            GTEST_SKIP() << "a small recording disk " << m_Tmpfs->Reason();
        WriteConfig("global.cfg", GlobalCfg() + "CamerasConnectedToNode1 = 1\nCamerasConnectedToNode2 = 1\n");
        for (uint32_t node = 1; node <= 2; ++node)
            WriteConfig(node == 1 ? "local.cfg" : "local2.cfg",
                        LocalCfg(node) + "RecordingStorage1 = \"" + m_Disks[node - 1].string() + "\"\n" +
                            "[Camera]\nCaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
                            "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n");
        const fs::path images = acqtest::SourceDir() / "Plugins/Simulated/config/EmulatorImages";
        WriteConfig("emulator.cfg", "CameraImagesPath = \"" + images.string() +
                                        "/\"\nCameraImageFormat = 640, 480, 8, Mono\nCameraImage1 = \"TestCard.bmp\"\n"
                                        "CameraImage2 = \"TestCard.bmp\"\n");
        StartManager();
        StartNode(1);
        StartNode(2);
        ASSERT_TRUE(NodesReportWithAcqctl("IDLE")) << "the cluster did not become IDLE";
        ASSERT_TRUE(PowerOnWithAcqctl({1, 2}));
    }
    void TearDown() override
    {
        // The disk goes (a lazy unmount: the programs may still hold it) before the program data that
        // holds its mount point, or that directory could not be removed.
        m_Tmpfs.reset();
        ClusterTest::TearDown();
        m_Batch.reset();
    }

    fs::path m_Disks[2];
    std::unique_ptr<acqtest::ScopedEnv> m_Batch;
    std::unique_ptr<storagetest::PrivateTmpfs> m_Tmpfs;
};

// acqctl says at once that node 1 stopped and why, and that node 2 recorded the time; each camera's
// line counts what its disk holds, node 1's a shorter time.
TEST_F(FullDiskNodeEndToEnd, RecordingForATimeSaysTheNodeThatStoppedItselfAndWhatEachDiskHolds)
{
    const size_t logged = ManagerLog().size();
    ClusterProcess& run = StartAcqctl({"recording-start", "Media", "Take", "Full", "--for", "5"});
    // The start's reply has gone to the client: the recording runs on both nodes.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string log = ManagerLog();
            const size_t start = log.find("Client: RECORDING_START", logged);
            return start != std::string::npos && log.find("-> Client: RESPONSE__STATUS", start) != std::string::npos;
        },
        30s * kSlowdown))
        << ManagerLog();
    FillDiskLeaving(m_Disks[0], 2 << 20);  // a few frames
    const int code = run.WaitForExit(90s * kSlowdown);
    const std::string out = run.Output();
    EXPECT_EQ(code, ACQCTL_EXIT__REQUEST_FAILED) << out;
    const size_t ids = out.find("media ");
    ASSERT_NE(ids, std::string::npos) << out;
    const std::string path = out.substr(ids + 6, 3 * 36 + 2);
    RecordedCamera camera1, camera2;
    ASSERT_TRUE(ReadRecordedCamera(m_Disks[0] / path, 1, &camera1));
    ASSERT_TRUE(ReadRecordedCamera(m_Disks[1] / path, 2, &camera2));
    const uint64_t frames1 = Copied(camera1.header.Frames), frames2 = Copied(camera2.header.Frames);
    EXPECT_GT(frames1, 0u);
    EXPECT_LT(frames1, frames2) << "node 1's disk held a shorter time";
    EXPECT_TRUE(SaidInOrder(
        out,
        {"error from node 1: ", "storage is full",
         "acqctl: the recording failed on node 1 while node 2 carries it on: recording on to the end\n", "recorded 5.",
         " s as Media/Take/Full on node 2\n", "  camera 1: " + std::to_string(frames1) + " frames recorded in ",
         "  camera 2: " + std::to_string(frames2) + " frames recorded in ",
         "acqctl: the recording failed (node 1); node 1 stopped after "}));
    EXPECT_TRUE(NodeLogShows(1, "Self stopping..."));
}

// Node 1's disk is left with less room than a few frames beside what its camera reserves at the start:
// it fills with the first frames, while the start still runs, when node 2 is held or slowed. Node 1
// stops its recording by itself, and its reason comes while a request of the start is read: the
// start fails on node 1, and acqctl says node 1's own reason, in whichever order its reason, its
// status and the manager's reply go.
struct FullDuringStartCase
{
    const char* name;
    int node2Duty;  // ms of each 100 ms that node 2 runs until node 1 stopped: 0 held
};
void PrintTo(const FullDuringStartCase& c, std::ostream* out)
{
    *out << c.name;
}

class FullDiskDuringStart : public FullDiskNodeEndToEnd, public ::testing::WithParamInterface<FullDuringStartCase>
{};

TEST_P(FullDiskDuringStart, FailedStartSaysTheNodesOwnReason)
{
    ClusterProcess* node2 = nullptr;
    uint32_t seen = 0;
    for (const auto& process : m_Processes)
        if (process->Name() == "AcqNode" && ++seen == 2)
            node2 = process.get();
    ASSERT_NE(node2, nullptr);
    FillDiskLeaving(m_Disks[0], 600 << 10);
    std::optional<Throttle> slowed;
    if (GetParam().node2Duty == 0)
        node2->Signal(SIGSTOP);
    else
        slowed.emplace(node2->Pid(), std::chrono::milliseconds(GetParam().node2Duty));
    ClusterProcess& run = StartAcqctl({"recording-start", "Media", "Take", "Full", "--for", "4"});
    const bool stopped = NodeLogShows(1, "Self stopping...", 30s * kSlowdown);
    slowed.reset();
    node2->Signal(SIGCONT);
    ASSERT_TRUE(stopped) << Tail(NodeLog(1), 20);
    const int code = run.WaitForExit(90s * kSlowdown);
    const std::string out = run.Output();
    EXPECT_EQ(code, ACQCTL_EXIT__REQUEST_FAILED) << out;
    EXPECT_TRUE(SaidInOrder(out, {"error from node 1: ", "Camera 1: Cannot write data file - storage is full\n"}))
        << out;
    EXPECT_FALSE(Has(out, "by itself before the start ended")) << out;
    // Held, node 2 answers the start only after node 1 stopped: the start fails.
    if (GetParam().node2Duty == 0)
    {
        EXPECT_TRUE(Has(out, "acqctl: the recording did not start\n")) << out;
    }
    EXPECT_TRUE(WaitUntil([&] { return Has(Acqctl({"status"}), "node 2: IDLE"); }, 30s * kSlowdown))
        << Acqctl({"status"});
}

INSTANTIATE_TEST_SUITE_P(Orders, FullDiskDuringStart,
                         ::testing::Values(FullDuringStartCase{"Node2Held", 0}, FullDuringStartCase{"Node2Slowed", 5}),
                         [](const ::testing::TestParamInfo<FullDuringStartCase>& info) {
                             return std::string(info.param.name);
                         });

// Node 1 uploads into a small general storage (a 64 MiB tmpfs in a mount namespace that node 1 shares
// with the test); node 2, started in a namespace of its own without the tmpfs, uploads to the disk.
class FullGeneralStorageEndToEnd : public LostNodeEndToEnd
{
protected:
    std::vector<std::string> CameraFormats() const override { return {"1280, 1024, 8, Mono", "256, 256, 8, Mono"}; }
    size_t RecordedFrames() const override { return 20; }
    void BeforeNodeStarts(uint32_t node) override
    {
        if (node == 1)
        {
            m_General = NewDirectory("general");
            m_Tmpfs = std::make_unique<storagetest::PrivateTmpfs>(m_General, "size=64m");
        }
        else if (m_Tmpfs->Mounted() && (unshare(CLONE_NEWNS) != 0 || umount2(m_General.c_str(), MNT_DETACH) != 0))
        {
            FAIL() << "cannot leave the small general storage to node 1: " << std::strerror(errno);
        }
    }
    // Each case uploads to the small general storage, set through acqctl.
    void SetUp() override
    {
        LostNodeEndToEnd::SetUp();
        if (HasFatalFailure() || IsSkipped() || !m_Tmpfs)
            return;
        if (!m_Tmpfs->Mounted())
            GTEST_SKIP() << "a small general storage " << m_Tmpfs->Reason();
        int code = -1;
        const std::string set = Acqctl({"path-set", m_General.string()}, &code);
        ASSERT_EQ(code, 0) << set;
    }
    void TearDown() override
    {
        m_Tmpfs.reset();
        LostNodeEndToEnd::TearDown();
    }

    fs::path m_General;
    std::unique_ptr<storagetest::PrivateTmpfs> m_Tmpfs;
};

// Node 1's upload ends at once, while the manager still waits for node 2's answer to the start (node
// 2 is held stopped until node 1 has answered and ended): acqctl says node 1's reason and fails.
// The general storage fills once node 1 has answered the start: until then node 1 is slowed, and its
// data file (sparse, 256 MiB) is far larger than the storage, so that its copy cannot fill the
// storage before the answer, however the machine schedules it.
TEST_F(FullGeneralStorageEndToEnd, UploadThatEndsShortAtOnceSaysTheNodesReasonAndFails)
{
    int code = -1;
    fs::resize_file(SceneOf(1).DataFile(1), 256ull << 20);
    const size_t before = CountOf(ManagerLog(), "Node 1: NOTIFICATION__STATUS");
    ClusterProcess& node1 = Node(1);
    ClusterProcess& node2 = Node(2);
    node2.Signal(SIGSTOP);
    std::optional<Throttle> slowed(std::in_place, node1.Pid(), 2ms);
    ClusterProcess& run = StartAcqctl({"upload", "recording", Id()});
    const bool answered =
        WaitUntil([&] { return CountOf(ManagerLog(), "Node 1: NOTIFICATION__STATUS") >= before + 1; }, 30s * kSlowdown);
    slowed->Hold();
    // The storage as node 1 sees it: the test left node 1's mount namespace when it started node 2.
    if (answered)
        FillDiskLeaving(fs::path("/proc") / std::to_string(node1.Pid()) / "root" / m_General.relative_path(), 0);
    node1.Signal(SIGCONT);
    const bool ended =
        answered &&
        WaitUntil([&] { return CountOf(ManagerLog(), "Node 1: NOTIFICATION__STATUS") >= before + 2; }, 30s * kSlowdown);
    node2.Signal(SIGCONT);
    ASSERT_TRUE(answered) << "node 1 did not answer the start:\n" << ManagerLog();
    ASSERT_TRUE(ended) << "node 1 did not answer and end its upload:\n" << ManagerLog();
    code = run.WaitForExit(120s * kSlowdown);
    const std::string out = run.Output();
    EXPECT_EQ(code, ACQCTL_EXIT__REQUEST_FAILED) << out;
    EXPECT_TRUE(SaidInOrder(out, {"error from node 1: Stopped the upload by itself: General storage is full: No space "
                                  "left on device\n",
                                  "acqctl: upload failed after ", " s (node 1); ", "node 1 stopped after "}));
    EXPECT_FALSE(Has(out, "upload finished")) << out;
    EXPECT_TRUE(WaitUntil([&] { return Has(Acqctl({"status"}), "node 2: IDLE"); }, 30s * kSlowdown))
        << Acqctl({"status"});
}

// The scene uploaded whole, then again onto a general storage too full for node 1's data file (now
// larger than the room left, however much of it a copy in place would free first): the upload fails
// with node 1's reason, and every file of the first upload stays byte for byte on both nodes'
// general storages.
TEST_F(FullGeneralStorageEndToEnd, UploadAgainOntoAFullGeneralStorageKeepsTheFirstUploadByteForByte)
{
    int code = -1;
    const std::string first = Acqctl({"upload", "recording", Id()}, &code);
    ASSERT_EQ(code, 0) << first;
    // The storage as node 1 sees it: the test left node 1's mount namespace when it started node 2.
    const fs::path general1 = fs::path("/proc") / std::to_string(Node(1).Pid()) / "root" / m_General.relative_path();
    const std::map<std::string, std::string> whole1 = FilesUnder(MediaIn(general1));
    const std::map<std::string, std::string> whole2 = FilesUnder(MediaIn(m_General));
    const std::string data1 = (general1 / m_Id / "camera.data.1").lexically_relative(MediaIn(general1)).string();
    ASSERT_EQ(whole1.count(data1), 1u) << first;
    ASSERT_FALSE(whole2.empty()) << first;

    fs::resize_file(SceneOf(1).DataFile(1), 256ull << 20);
    FillDiskLeaving(general1, 1 << 20);
    const std::string again = Acqctl({"upload", "recording", Id()}, &code);
    EXPECT_EQ(code, ACQCTL_EXIT__REQUEST_FAILED) << again;
    EXPECT_TRUE(Has(again, "General storage is full")) << again;
    EXPECT_TRUE(WaitUntil([&] { return Has(Acqctl({"status"}), "node 2: IDLE"); }, 30s * kSlowdown))
        << Acqctl({"status"});

    EXPECT_EQ(Differing(whole1, FilesUnder(MediaIn(general1))), "") << again << Tail(NodeLog(1), 20);
    EXPECT_EQ(Differing(whole2, FilesUnder(MediaIn(m_General))), "") << again << Tail(NodeLog(2), 20);
}

}  // namespace
