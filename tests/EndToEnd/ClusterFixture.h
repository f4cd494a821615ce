// Fixture of the cluster end-to-end tests: the real AcqHub and AcqNode programs in a private network
// namespace and a temporary program-data directory, driven through the stand-in client (AcqCtlLib).
//
// The cluster: "E2E Cluster", two nodes on one machine (AcqNode i1 with local.cfg, AcqNode i2 with
// local2.cfg), no devices; the manager at 127.0.0.1 with mask 0, so that the nodes connect directly.
// Every program writes its standard output to a file in the program-data directory; a failing test
// prints the end of each file.
//
// Waits are bounded and poll (the cluster status, a log file, a process); a process still running at
// the end of a test is stopped with SIGTERM, which AcqHub, AcqNode and a reading acqctl stream take
// as their normal end (so that the sanitizers' checks at exit run), and reaped; one still running
// after kStopWait is killed (SIGKILL) and, being unchecked, fails the test. Every program must end
// as it does normally (AcqNode exit code 10, AcqHub 1, acqctl 0 when done and 130 when SIGTERM
// stopped it), as the test said it would (ExpectEnd; a SIGKILL the test sent), or as the test saw and
// judged (WaitForExit): a program that crashes while it ends, or ended otherwise during the test
// unseen, fails the test.
//
// Threads: the test thread only. Client code runs on NetNamespace::Run's thread, one call at a time;
// sockets made there stay in the namespace and are then used from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "NetNamespace.h"
#include "Protocol/CtrlCodec.h"
#include "RecordedScene.h"
#include "SanitizerFindings.h"
#include "TestSupport.h"
#include "tools/acqctl/AcqCtl.h"
#include "tools/acqctl/AcqCtlClient.h"
#include "tools/acqctl/AcqCtlFormat.h"
#include "tools/acqctl/AcqCtlStreamReader.h"

namespace e2e
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr char kClusterName[] = "E2E Cluster";
using acqtest::kSlowdown;

// A node (re)connects every 5 s and a handshake may take up to 10 s: waits for the cluster allow both.
inline constexpr auto kClusterWait = 20s * kSlowdown;
inline constexpr auto kExitWait = 15s * kSlowdown;
// From SIGTERM to the end of a program: its whole shutdown (recordings closed, plugins unloaded).
inline constexpr auto kStopWait = 30s * kSlowdown;
// For a recording to get the frames a test needs: seconds of frames at the cameras' rates, beside a
// busy machine's dropped frames.
inline constexpr auto kRecordWait = 60s * kSlowdown;

inline std::string GlobalCfg(const std::string& clusterName = kClusterName,
                             const std::string& managerAddress = "127.0.0.1, 0.0.0.0", uint32_t nodeCount = 2)
{
    return "ClusterName = \"" + clusterName + "\"\n" + "NodeCount = " + std::to_string(nodeCount) + "\n" +
           "LogLevelNode = 0\n"
           "LogLevelManager = 0\n"
           "ManagerMachineIP = " +
           managerAddress + "\n";
}

inline std::string LocalCfg(uint32_t nodeId)
{
    return "NodeID = " + std::to_string(nodeId) + "\n";
}

inline bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

inline size_t CountOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        count++;
    return count;
}

// Each text in the output, in this order.
inline ::testing::AssertionResult SaidInOrder(const std::string& output, const std::vector<std::string>& said)
{
    size_t at = 0;
    for (const std::string& text : said)
    {
        const size_t found = output.find(text, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "\"" << text << "\" not said (in order) in:\n" << output;
        at = found + text.size();
    }
    return ::testing::AssertionSuccess();
}

inline std::string Tail(const std::string& text, size_t lines)
{
    if (text.empty())
        return text;
    size_t at = text.size();
    for (size_t n = 0; n <= lines && at > 0; n++)
    {
        const size_t previous = text.rfind('\n', at - 1);
        if (previous == std::string::npos)
            return text;
        at = previous;
    }
    return text.substr(at + 1);
}

template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline)
    {
        if (predicate())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return predicate();
}

// One program started inside the namespace; its standard output and error go to `output`.
class ClusterProcess
{
public:
    // How a program ends normally, as WaitForExit gives it: AcqNode and AcqHub on SIGTERM as on a
    // recovery request; acqctl when it did what it was asked, or when SIGTERM stopped what it reads or
    // waits for.
    static int NormalEnd(const std::string& program, bool stopped)
    {
        if (program == "AcqNode")
            return 10;
        if (program == "AcqHub")
            return 1;
        return stopped ? ACQCTL_EXIT__INTERRUPTED : ACQCTL_EXIT__OK;
    }

    // `programData`, when not empty, replaces ACQ_PROGRAM_DATA for this program only (a node of
    // another machine).
    ClusterProcess(const acqtest::NetNamespace& ns, std::string name, const std::vector<std::string>& arguments,
                   fs::path output, const std::string& programData = "")
        : m_Name(std::move(name)), m_Output(std::move(output))
    {
        const std::string program = (acqtest::OutputDir() / m_Name).string();
        std::string script;
        if (!programData.empty())
            script = "export ACQ_PROGRAM_DATA='" + programData + "'; ";
        script += "exec \"$0\" \"$@\" >'" + m_Output.string() + "' 2>&1";
        std::vector<std::string> argv{"/bin/sh", "-c", script, program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        m_Pid = ns.Spawn(argv);
    }
    ~ClusterProcess() { Stop(); }
    ClusterProcess(const ClusterProcess&) = delete;
    ClusterProcess& operator=(const ClusterProcess&) = delete;

    bool Started() const { return m_Pid > 0; }
    pid_t Pid() const { return m_Pid; }
    bool Running() const { return m_Pid > 0 && !m_Status; }
    const std::string& Name() const { return m_Name; }
    std::string Output() const { return acqtest::ReadFile(m_Output); }

    // Exit code when the process ended by itself within `timeout`; -1 when it is still running,
    // -2 - signal when a signal ended it. An end seen here is the test's to judge.
    int WaitForExit(std::chrono::milliseconds timeout)
    {
        const int code = Reap(timeout);
        if (code != -1)
            m_bEndSeen = true;
        return code;
    }

    // The end the test expects of a program it does not wait for itself (`code` as WaitForExit gives
    // it), in place of NormalEnd.
    void ExpectEnd(int code) { m_Expected = code; }

    // "running", "exit code N" or "killed by signal N", for reports.
    std::string State()
    {
        const int code = Reap(std::chrono::milliseconds(0));
        return CodeText(code);
    }
    static std::string CodeText(int code)
    {
        if (code == -1)
            return "running";
        return code >= 0 ? "exit code " + std::to_string(code) : "killed by signal " + std::to_string(-2 - code);
    }

    // Whether the program ended as it should (Stop first): "" when it did, or when the test saw its
    // end itself; what went wrong otherwise.
    std::string WrongEnd() const
    {
        if (m_bEndSeen || !m_Status)
            return "";
        const int code = Code(*m_Status);
        const int expected = m_Expected ? *m_Expected : NormalEnd(m_Name, m_bStoppedHere);
        if (code == expected)
            return "";
        return m_Name + " ended with " + CodeText(code) + (m_bStoppedHere ? " after SIGTERM" : " during the test") +
               ", not with " + CodeText(expected);
    }

    // A program the test kills (SIGKILL) is expected to end so.
    void Signal(int signal)
    {
        if (!Running())
            return;
        if (signal == SIGKILL)
            m_Expected = -2 - SIGKILL;
        kill(m_Pid, signal);
    }

    // SIGTERM, then SIGKILL when it still runs after kStopWait. False when it had to be killed.
    bool Stop()
    {
        if (Reap(std::chrono::milliseconds(0)) != -1 || m_Pid <= 0)
            return true;
        kill(m_Pid, SIGCONT);  // a stopped program cannot act on SIGTERM
        const int graceMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(kStopWait).count());
        const int status = acqtest::NetNamespace::StopProcess(m_Pid, graceMs);
        m_Status = status == -1 ? W_EXITCODE(0, SIGKILL) : status;
        m_bStoppedHere = true;
        return !acqtest::NetNamespace::Killed(status);
    }

private:
    static int Code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -2 - WTERMSIG(status); }

    int Reap(std::chrono::milliseconds timeout)
    {
        if (!m_Status && m_Pid > 0)
        {
            const int status = acqtest::NetNamespace::WaitProcess(m_Pid, int(timeout.count()));
            if (status != -1)
                m_Status = status;
        }
        return m_Status ? Code(*m_Status) : -1;
    }

    std::string m_Name;
    fs::path m_Output;
    pid_t m_Pid = -1;
    std::optional<int> m_Status;
    std::optional<int> m_Expected;
    bool m_bEndSeen = false;      // the test waited for the end and judged it
    bool m_bStoppedHere = false;  // ended by Stop's SIGTERM
};

// Plain copy of a packed node entry (packed fields cannot be bound to references).
struct NodeEntry
{
    uint32_t node, state, configWord;
    uint64_t streamAddress;
    uint16_t streamPort, recoveryPort;
};

inline std::optional<NodeEntry> FindNode(const CtrlClusterStatus& status, uint32_t node)
{
    for (const CLUSTER_NODE_ENTRY& entry : status.nodes)
        if (entry.node == node)
            return NodeEntry{entry.node,          entry.state,      entry.configWord,
                             entry.streamAddress, entry.streamPort, entry.recoveryPort};
    return std::nullopt;
}

inline uint32_t NodeState(const CtrlClusterStatus& status, uint32_t node)
{
    const std::optional<NodeEntry> entry = FindNode(status, node);
    return entry ? entry->state : 0xFFFFFFFFu;
}

inline const CtrlErrorEntry* FindError(const std::vector<CtrlErrorEntry>& entries, uint32_t id)
{
    for (const CtrlErrorEntry& entry : entries)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

inline std::optional<CtrlClusterStatus> DecodeStatus(const CtrlResponse& response)
{
    if (response.command != RESPONSE__STATUS && response.command != NOTIFICATION__STATUS)
        return std::nullopt;
    CtrlClusterStatus status;
    if (CtrlDecodeClusterStatus(response.body.data(), response.body.size(), &status) != CTRL_DECODE__OK)
        return std::nullopt;
    return status;
}

// The stand-in client's connection to the manager, with every packet it read kept for diagnostics.
class ClientSession
{
public:
    // Connects and identifies; retried until the manager listens or the time is over.
    bool Connect(const acqtest::NetNamespace& ns, const std::string& host, std::chrono::milliseconds timeout,
                 std::string* error)
    {
        m_Lost = false;
        bool connected = false;
        ns.Run([&] {
            connected = WaitUntil(
                [&] { return m_Client.Connect(host, CTRL_PORT__CONTROL, error) && m_Client.Identify(error); }, timeout);
        });
        return connected;
    }

    // The request's id. A lost connection is reported once; later calls then do nothing.
    uint32_t Send(uint32_t command, const std::vector<uint8_t>& body = {})
    {
        const uint32_t requestId = m_NextRequestId++;
        std::string error;
        if (!m_Lost && !m_Client.SendRequest(command, body, requestId, &error))
        {
            ADD_FAILURE() << error;
            m_Lost = true;
        }
        return requestId;
    }

    // Reads packets until one matches; the others are kept in the history only.
    std::optional<CtrlResponse> WaitFor(const std::function<bool(const CtrlResponse&)>& match,
                                        std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (!m_Lost && Clock::now() < deadline)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            CtrlResponse response;
            const int result =
                m_Client.Receive(&response, uint32_t(std::max<int64_t>(1, std::min<int64_t>(left.count(), 200))));
            if (result < 0)
            {
                m_History += "-- connection to the manager lost\n";
                m_Lost = true;
                return std::nullopt;
            }
            if (result == 0)
                continue;
            m_History += AcqCtlFormatResponse(response);
            if (match(response))
                return response;
        }
        return std::nullopt;
    }

    // The reply (200..212) to request `requestId`.
    std::optional<CtrlResponse> Reply(uint32_t requestId, std::chrono::milliseconds timeout = 15s * kSlowdown)
    {
        return WaitFor(
            [&](const CtrlResponse& response) {
                return response.requestId == requestId && response.command >= CTRL_RESPONSE__FIRST &&
                       response.command <= CTRL_RESPONSE__LAST;
            },
            timeout);
    }

    std::optional<CtrlClusterStatus> GetStatus(std::chrono::milliseconds timeout = 15s * kSlowdown)
    {
        const uint32_t id = Send(CTRL_REQUEST__GET_STATUS);
        const std::optional<CtrlResponse> reply = WaitFor(
            [&](const CtrlResponse& response) {
                return response.requestId == id && response.command == RESPONSE__STATUS;
            },
            timeout);
        return reply ? DecodeStatus(*reply) : std::nullopt;
    }

    // Polls GET_STATUS until the stored cluster status satisfies `condition`.
    std::optional<CtrlClusterStatus> WaitForStatus(const std::function<bool(const CtrlClusterStatus&)>& condition,
                                                   std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        std::optional<CtrlClusterStatus> status;
        while (!m_Lost && Clock::now() < deadline)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            status = GetStatus(left);
            if (status && condition(*status))
                return status;
            std::this_thread::sleep_for(200ms);
        }
        return std::nullopt;
    }

    // The next cluster status notification (301) that satisfies `condition`.
    std::optional<CtrlClusterStatus> WaitForNotification(const std::function<bool(const CtrlClusterStatus&)>& condition,
                                                         std::chrono::milliseconds timeout)
    {
        std::optional<CtrlClusterStatus> found;
        WaitFor(
            [&](const CtrlResponse& response) {
                if (response.command != NOTIFICATION__STATUS)
                    return false;
                std::optional<CtrlClusterStatus> status = DecodeStatus(response);
                if (!status || !condition(*status))
                    return false;
                found = std::move(status);
                return true;
            },
            timeout);
        return found;
    }

    const std::string& History() const { return m_History; }
    void Close() { m_Client.Close(); }

private:
    AcqCtlClient m_Client;
    uint32_t m_NextRequestId = 1;
    bool m_Lost = false;
    std::string m_History;
};

inline bool ClusterIdleWithNodes(const CtrlClusterStatus& status)
{
    return status.head.state == IDLE && NodeState(status, 1) == IDLE && NodeState(status, 2) == IDLE;
}

class ClusterTest : public ::testing::Test
{
protected:
    // Namespace with loopback only, or with the given veth pairs.
    void SetUpCluster(std::vector<acqtest::NetNamespace::VethPair> veths = {})
    {
        ACQ_REQUIRE_NETNS();
        for (const char* program : {"AcqHub", "AcqNode"})
            if (!fs::exists(acqtest::OutputDir() / program))
                GTEST_SKIP() << program << " is not built in " << acqtest::OutputDir()
                             << ": the cluster end-to-end tests need both programs";
        m_ProgramData = std::make_unique<acqtest::TempProgramData>();
        // A node with a camera stream plugin benchmarks it at start: reduced constants (README).
        m_BenchmarkSetting = std::make_unique<acqtest::ScopedEnv>("ACQ_STREAM_BENCH", acqtest::kReducedBenchmark);
        m_Namespace = std::make_unique<acqtest::NetNamespace>(std::move(veths));
        ASSERT_TRUE(m_Namespace->ok()) << m_Namespace->error();
    }

    // SetUpCluster for tests that drive the cluster with the acqctl program (skipped without it).
    void SetUpClusterWithAcqctl()
    {
        SetUpCluster();
        if (!IsSkipped() && !HasFatalFailure() && !fs::exists(acqtest::OutputDir() / "acqctl"))
            GTEST_SKIP() << "acqctl is not built";
    }

    void SetUp() override { SetUpCluster(); }

    void TearDown() override
    {
        // How each program stood when the test ended, then stopped; in sanitizer builds the
        // programs' findings are test failures too.
        std::vector<std::string> states;
        for (const auto& process : m_Processes)
        {
            states.push_back(process->State());
            if (!process->Stop())
                ADD_FAILURE() << process->Name() << " did not end within " << kStopWait.count()
                              << " s of SIGTERM: killed, its shutdown unchecked";
            else if (const std::string wrong = process->WrongEnd(); !wrong.empty())
                ADD_FAILURE() << wrong;
            const std::string output = process->Output();
            if (const char* finding = acqtest::SanitizerFinding(output))
                ADD_FAILURE() << process->Name() << " reported \"" << finding << "\"";
        }
        if (HasFailure())
        {
            std::string report = "--- client packets\n" + Tail(m_Client.History(), 80);
            for (size_t i = 0; i < m_Processes.size(); i++)
                report += "--- output of " + m_Processes[i]->Name() + " (" + states[i] + " at the end of the test)\n" +
                          Tail(m_Processes[i]->Output(), 60);
            report += KeepLogs();
            std::cout << report << std::endl;
        }
        m_Client.Close();
        // Programs first: a program still running keeps the namespace alive.
        m_Processes.clear();
        m_OtherMachines.clear();
        m_Namespace.reset();
        m_ProgramData.reset();
        m_BenchmarkSetting.reset();
    }

    // The logs of the programs of a failed test outlive it: copied below the temporary directory (the
    // path printed), and the end of each shown with the report.
    std::string KeepLogs() const
    {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "unknown";
        std::replace(name.begin(), name.end(), '/', '_');
        const fs::path kept = fs::temp_directory_path() / "acq-e2e-failed" / (name + "-" + std::to_string(getpid()));
        std::vector<fs::path> machines = {m_ProgramData->path()};
        for (const auto& machine : m_OtherMachines)
            machines.push_back(machine->path());
        std::string report;
        std::error_code error;
        for (size_t m = 0; m < machines.size(); m++)
        {
            const fs::path logs = machines[m] / "Velt/Log";
            const fs::path into = kept / (m == 0 ? "this-machine" : "machine-" + std::to_string(m));
            fs::create_directories(into, error);
            fs::copy(logs, into, fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
            for (const fs::path& file : fs::recursive_directory_iterator(logs, error))
                if (fs::is_regular_file(file, error))
                    report += "--- log " + fs::relative(file, machines[m], error).string() +
                              (m ? " of machine " + std::to_string(m) : "") + "\n" + Tail(acqtest::ReadFile(file), 60);
        }
        // The programs' own output sits beside the logs of this machine.
        for (const fs::path& file : fs::directory_iterator(m_ProgramData->path(), error))
            if (file.extension() == ".out")
                fs::copy_file(file, kept / file.filename(), fs::copy_options::overwrite_existing, error);
        return report + "--- the logs are kept in " + kept.string() + "\n";
    }

    void WriteConfig(const std::string& name, const std::string& text, const fs::path& directory = {})
    {
        acqtest::WriteFile((directory.empty() ? ConfigDir() : directory) / name, text);
    }
    // global.cfg, local.cfg and local2.cfg of the two-node cluster.
    void WriteClusterConfig(const std::string& managerAddress = "127.0.0.1, 0.0.0.0")
    {
        WriteConfig("global.cfg", GlobalCfg(kClusterName, managerAddress));
        WriteConfig("local.cfg", LocalCfg(1));
        WriteConfig("local2.cfg", LocalCfg(2));
    }
    // A new directory below the program data.
    fs::path NewDirectory(const std::string& name)
    {
        const fs::path directory = m_ProgramData->path() / name;
        fs::create_directories(directory);
        return directory;
    }

    // A one-node cluster of `cameras` emulated cameras (640 x 480 Mono8 at 10 frames per second unless
    // `imageFormat` says otherwise) recording to the new directory disk0, which it returns; `global`
    // and `local` are appended to global.cfg and local.cfg.
    fs::path OneNodeRecordingCluster(uint32_t cameras, const std::string& global = "", const std::string& local = "",
                                     const std::string& imageFormat = "640, 480, 8, Mono")
    {
        const fs::path disk = NewDirectory("disk0");
        WriteConfig("global.cfg", GlobalCfg(kClusterName, "127.0.0.1, 0.0.0.0", 1) +
                                      "CamerasConnectedToNode1 = " + std::to_string(cameras) + "\n" + global);
        WriteConfig("local.cfg", LocalCfg(1) + "RecordingStorage1 = \"" + disk.string() + "\"\n" + local +
                                     "[Camera]\nCaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
                                     "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n");
        WriteConfig("emulator.cfg", EmulatorCfg(cameras, imageFormat));
        return disk;
    }

    // emulator.cfg of cameras 1 .. `cameras` in `imageFormat`. A camera without an image line is not
    // defined, and the emulator would run its 1920 x 1080 BayerRG8 default instead of the format
    // (buffers of gigabytes per node).
    static std::string EmulatorCfg(uint32_t cameras, const std::string& imageFormat)
    {
        const fs::path images = acqtest::SourceDir() / "Plugins/Simulated/config/EmulatorImages";
        std::string emulator =
            "CameraImagesPath = \"" + images.string() + "/\"\nCameraImageFormat = " + imageFormat + "\n";
        for (uint32_t camera = 1; camera <= cameras; ++camera)
            emulator += "CameraImage" + std::to_string(camera) + " = \"TestCard.bmp\"\n";
        return emulator;
    }

    // A program-data directory of another machine (for a node started with it), removed after the
    // programs have ended.
    fs::path OtherMachine()
    {
        m_OtherMachines.push_back(std::make_unique<acqtest::TempDir>("acq-e2e-machine"));
        for (const char* sub : {"Velt/Config/Server", "Velt/Log/Server", "Velt/Log/Manager"})
            fs::create_directories(m_OtherMachines.back()->path() / sub);
        return m_OtherMachines.back()->path();
    }
    fs::path ConfigDir() const { return m_ProgramData->configDir(); }
    std::string ReadConfig(const std::string& name) const { return acqtest::ReadFile(ConfigDir() / name); }
    std::string ManagerLog() const { return acqtest::ReadFile(m_ProgramData->logDir("Manager") / "Log.txt"); }
    std::string NodeLog(uint32_t node) const
    {
        return acqtest::ReadFile(m_ProgramData->logDir() /
                                 (node >= 2 ? "Log" + std::to_string(node) + ".txt" : "Log.txt"));
    }

    // Log lines reach the files through each program's writer thread: wait for them (bounded).
    bool ManagerLogShows(const std::string& text, std::chrono::milliseconds timeout = 10s * kSlowdown) const
    {
        return WaitUntil([&] { return ManagerLog().find(text) != std::string::npos; }, timeout);
    }
    bool NodeLogShows(uint32_t node, const std::string& text, std::chrono::milliseconds timeout = 10s * kSlowdown) const
    {
        return WaitUntil([&] { return NodeLog(node).find(text) != std::string::npos; }, timeout);
    }

    // In the cluster's namespace, or in `network` (a machine of its own, joined to it by a veth pair).
    ClusterProcess& Start(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& programData = "", const acqtest::NetNamespace* network = nullptr)
    {
        const std::string label =
            program + (arguments.empty() ? "" : "-" + arguments[0]) + "-" + std::to_string(m_Processes.size());
        m_Processes.push_back(std::make_unique<ClusterProcess>(network ? *network : *m_Namespace, program, arguments,
                                                               m_ProgramData->path() / (label + ".out"), programData));
        EXPECT_TRUE(m_Processes.back()->Started()) << "cannot start " << program;
        return *m_Processes.back();
    }
    ClusterProcess& StartManager() { return Start("AcqHub", {}); }
    ClusterProcess& StartNode(uint32_t node, const std::string& programData = "")
    {
        return Start("AcqNode", {"i" + std::to_string(node)}, programData);
    }

    // Starts the manager and connects the client to it.
    ClusterProcess& StartManagerAndClient(const std::string& host = "127.0.0.1")
    {
        ClusterProcess& manager = StartManager();
        std::string error;
        EXPECT_TRUE(m_Client.Connect(*m_Namespace, host, 10s * kSlowdown, &error))
            << "no manager on " << host << ": " << error;
        return manager;
    }

    // Manager, client and both nodes, waited for until the cluster is IDLE.
    void StartCluster()
    {
        WriteClusterConfig();
        StartManagerAndClient();
        StartNode(1);
        StartNode(2);
        ASSERT_TRUE(m_Client.WaitForStatus(ClusterIdleWithNodes, kClusterWait)) << "the cluster did not become IDLE";
    }

    // acqctl as a program in the namespace (exitCode: its exit code when given); the next one starts
    // once the manager has let this client go (it serves one client at a time).
    // `timeoutMs`: acqctl's wait for each reply (by default longer in sanitizer builds).
    std::string Acqctl(std::vector<std::string> arguments, int* exitCode = nullptr,
                       uint32_t timeoutMs = 60000 * kSlowdown)
    {
        const bool recInfo = !arguments.empty() && arguments[0] == "rec-info";
        const size_t gone = CountOf(ManagerLog(), "Client: Lost connection");
        ClusterProcess& run = StartAcqctl(arguments, timeoutMs);
        // acqctl restarts its wait at each step forward of a long operation (the benchmark of a power
        // on, an export): so does the wait for its end, which gives up only when acqctl's output has
        // stood still for longer than acqctl's own bound.
        const auto exitWait = std::max<std::chrono::milliseconds>(
            90s * kSlowdown, std::chrono::milliseconds(timeoutMs) + 30s * kSlowdown);
        int code = -1;
        size_t shown = 0;
        for (auto deadline = Clock::now() + exitWait; (code = run.WaitForExit(1s)) == -1 && Clock::now() < deadline;)
        {
            const size_t now = run.Output().size();
            if (now != shown)
            {
                shown = now;
                deadline = Clock::now() + exitWait;
            }
        }
        // Whatever it answered, acqctl must end by itself, not by a crash.
        EXPECT_GE(code, -1) << "acqctl " << (arguments.empty() ? "" : arguments[0]) << " "
                            << ClusterProcess::CodeText(code) << "\n"
                            << run.Output();
        // Pacing only (the manager's log is buffered): the replies are what the tests check. A run that
        // never met the manager leaves no client for it to let go: rec-info reads the scene's files
        // itself, a wrong command line is refused before connecting, and a run before the manager
        // listens cannot connect.
        if (!recInfo && code != ACQCTL_EXIT__USAGE && !Has(run.Output(), "acqctl: cannot connect to "))
            WaitUntil([&] { return CountOf(ManagerLog(), "Client: Lost connection") > gone; }, 10s * kSlowdown);
        if (exitCode)
            *exitCode = code;
        return run.Output();
    }

    // acqctl with the cluster's options, as Acqctl() runs it, left running for the test to watch.
    ClusterProcess& StartAcqctl(std::vector<std::string> arguments, uint32_t timeoutMs = 60000 * kSlowdown)
    {
        arguments.insert(arguments.begin(), {"--linger-ms", "200", "--timeout-ms", std::to_string(timeoutMs)});
        arguments.insert(arguments.begin(), m_AcqctlOptions.begin(), m_AcqctlOptions.end());
        return Start("acqctl", arguments);
    }

    // acqctl stream <arguments> as a program beside the next acqctl runs. It asks the manager for the
    // node's data-stream address first, and the manager serves one client at a time: the next run
    // waits until the stream is connected and the manager has let this client go.
    ClusterProcess& StartAcqctlStream(std::vector<std::string> arguments)
    {
        const size_t gone = CountOf(ManagerLog(), "Client: Lost connection");
        arguments.insert(arguments.begin(), "stream");
        ClusterProcess& run = Start("acqctl", arguments);
        EXPECT_TRUE(WaitUntil([&] { return Has(run.Output(), "reading the data stream of node "); }, 30s * kSlowdown))
            << run.Output();
        WaitUntil([&] { return CountOf(ManagerLog(), "Client: Lost connection") > gone; }, 10s * kSlowdown);
        return run;
    }

    // Polls acqctl status (bounded) until nodes 1 .. `nodes` report the state.
    bool NodesReportWithAcqctl(const std::string& state, std::chrono::milliseconds timeout = kClusterWait,
                               uint32_t nodes = 2)
    {
        return WaitUntil(
            [&] {
                const std::string status = Acqctl({"status"});
                for (uint32_t node = 1; node <= nodes; ++node)
                    if (!Has(status, "node " + std::to_string(node) + ": " + state))
                        return false;
                return true;
            },
            timeout);
    }

    // acqctl power on, then waits until each node's log shows its last camera allocated
    // (`lastCameras[i]`: the last camera number of node i + 1).
    ::testing::AssertionResult PowerOnWithAcqctl(const std::vector<uint32_t>& lastCameras,
                                                 std::chrono::milliseconds timeout = 30s * kSlowdown)
    {
        int code = 0;
        const std::string out = Acqctl({"power", "on"}, &code);
        if (code != 0)
            return ::testing::AssertionFailure() << "power on failed (" << code << "): " << out;
        for (uint32_t node = 1; node <= lastCameras.size(); ++node)
            if (!NodeLogShows(node, "Camera " + std::to_string(lastCameras[node - 1]) + ": Allocated ", timeout))
                return ::testing::AssertionFailure()
                       << "node " << node << " did not allocate camera " << lastCameras[node - 1];
        return ::testing::AssertionSuccess();
    }

    // The emulated cameras draw their timecode and scanning-line overlays, so that no two successive
    // frames are the same picture.
    ::testing::AssertionResult EmulatorOverlaysOnWithAcqctl(const std::string& cameras = "all")
    {
        int code = 0;
        const std::string out = Acqctl({"param-set", "camera", cameras, "17=1", "18=1"}, &code);
        if (code != 0)
            return ::testing::AssertionFailure() << "param-set failed (" << code << "): " << out;
        // The camera defers them to the apply.
        const std::string applied = Acqctl({"apply", "camera", cameras}, &code);
        if (code != 0)
            return ::testing::AssertionFailure() << "apply failed (" << code << "): " << applied;
        return ::testing::AssertionSuccess();
    }

    // acqctl recording-start Media Take Scene <options>: the scene's "media/recording/scene" GUIDs as
    // acqctl printed them (the scene's path below a recording disk), or "" when none were printed.
    std::string StartRecordingWithAcqctl(const std::vector<std::string>& options, int* code, std::string* out)
    {
        std::vector<std::string> arguments{"recording-start", "Media", "Take", "Scene"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        *out = Acqctl(arguments, code);
        const std::string marker = "media ";
        for (size_t at = out->find(marker); at != std::string::npos; at = out->find(marker, at + 1))
        {
            const std::string ids = out->substr(at + marker.size(), 3 * 36 + 2);
            if (ids.size() == 3 * 36 + 2 && ids[36] == '/' && ids[73] == '/' &&
                ids.find_first_not_of("0123456789ABCDEF-/") == std::string::npos)
                return ids;
        }
        return "";
    }

    // A camera whose frames a recording waits for: its global number and its node's recording disk.
    struct CameraOnDisk
    {
        uint32_t camera;
        fs::path disk;
    };
    // Cameras `first` .. `last` of the node that records to `disk`.
    static std::vector<CameraOnDisk> CamerasOn(const fs::path& disk, uint32_t last, uint32_t first = 1)
    {
        std::vector<CameraOnDisk> cameras;
        for (uint32_t camera = first; camera <= last; ++camera)
            cameras.push_back({camera, disk});
        return cameras;
    }

    // Records with the options until each of `cameras` has at least `frames` frames on its disk, then
    // stops and waits until nodes 1 .. `nodes` are IDLE again: the scene's GUIDs, or "" with `failure`
    // saying which step failed (among them a recording that did not get its frames within `timeout`).
    std::string RecordWithAcqctl(const std::vector<CameraOnDisk>& cameras, size_t frames,
                                 const std::vector<std::string>& options, uint32_t nodes, std::string* failure,
                                 std::chrono::milliseconds timeout = kRecordWait)
    {
        return RecordUntilWithAcqctl(
            [&](const std::string& ids) {
                for (const CameraOnDisk& camera : cameras)
                    if (RecordsOnDisk(camera.disk / ids, camera.camera) < frames)
                        return false;
                return true;
            },
            timeout, options, nodes, failure);
    }

    // Records until `recorded` (given the scene's GUIDs) holds, waited for at most `timeout`, then
    // stops and waits until nodes 1 .. `nodes` are IDLE again. A recording that never gets there is
    // stopped all the same and fails.
    std::string RecordUntilWithAcqctl(const std::function<bool(const std::string& ids)>& recorded,
                                      std::chrono::milliseconds timeout, const std::vector<std::string>& options,
                                      uint32_t nodes, std::string* failure)
    {
        int code = 0;
        std::string out;
        const std::string ids = StartRecordingWithAcqctl(options, &code, &out);
        if (code != 0 || ids.empty())
        {
            *failure = "recording-start failed (" + std::to_string(code) + "): " + out;
            return "";
        }
        const bool reached = WaitUntil([&] { return recorded(ids); }, timeout);
        out = Acqctl({"recording-stop"}, &code);
        if (code != 0)
        {
            *failure = "recording-stop failed (" + std::to_string(code) + "): " + out;
            return "";
        }
        if (!NodesReportWithAcqctl("IDLE", 30s * kSlowdown, nodes))
        {
            *failure = "the nodes did not return to IDLE after the recording";
            return "";
        }
        if (!reached)
        {
            *failure = "the recording did not get what it waited for within " + std::to_string(timeout.count()) + " ms";
            return "";
        }
        return ids;
    }

    bool SendRecovery(const std::string& host, uint16_t port, uint32_t code)
    {
        bool sent = false;
        std::string error;
        m_Namespace->Run([&] { sent = AcqCtlSendRecovery(host, port, code, &error); });
        EXPECT_TRUE(sent) << error;
        return sent;
    }

    std::unique_ptr<acqtest::TempProgramData> m_ProgramData;
    std::unique_ptr<acqtest::ScopedEnv> m_BenchmarkSetting;
    // Options every acqctl run of Acqctl() gets first (--host of a manager that is not on 127.0.0.1).
    std::vector<std::string> m_AcqctlOptions;
    std::unique_ptr<acqtest::NetNamespace> m_Namespace;
    ClientSession m_Client;
    std::vector<std::unique_ptr<acqtest::TempDir>> m_OtherMachines;
    std::vector<std::unique_ptr<ClusterProcess>> m_Processes;
};

}  // namespace e2e
