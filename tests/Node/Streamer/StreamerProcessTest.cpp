// AcqNode's benchmark mode ("AcqNode i1 b") as a process: the run with reduced constants, the cache
// it leaves, the second run that loads it, and the exit code when the front-end cannot start. And the
// node in its main loop ended while its first-start benchmark runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../support/ControlGroup.h"
#include "../NodeTestSupport.h"
#include "NetNamespace.h"
#include "ProcessorMask.h"
#include "SanitizerFindings.h"
#include "StreamerTestSupport.h"
#include "tools/FakeManager/FakeManager.h"

namespace streamertest
{
namespace
{

// Runs "AcqNode i1 b" with standard output and error in `output`, inside `group` when one is given
// (the child joins it before the program starts), on the processors of `mask` when one is given; the
// exit code, -1 when it did not end in time (it is killed), -2 when a signal ended it.
int RunBenchmarkMode(const std::filesystem::path& output, const acqtest::ControlGroup* group = nullptr,
                     const cpu_set_t* mask = nullptr)
{
    const std::string program = (acqtest::OutputDir() / "AcqNode").string();
    const std::string procs = group ? group->ProcsFile() : std::string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("i1"), const_cast<char*>("b"), nullptr};
    // Between fork and exec only async-signal-safe calls.
    const pid_t pid = fork();
    if (pid < 0)
        return -3;
    if (pid == 0)
    {
        if (!procs.empty())
        {
            const int file = open(procs.c_str(), O_WRONLY);
            if (file < 0 || write(file, "0", 1) != 1)
                _exit(126);
            close(file);
        }
        if (mask && sched_setaffinity(0, sizeof(*mask), mask) != 0)
            _exit(126);
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0)
            _exit(126);
        execve(program.c_str(), argv, environ);
        _exit(127);
    }
    int status = 0;
    const bool ended = nodetest::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 300s);
    if (!ended)
    {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

class BenchmarkMode : public ::testing::Test
{
protected:
    // The exit code; the program's output must hold no sanitizer finding.
    int RunNode(const std::string& name, const acqtest::ControlGroup* group = nullptr, const cpu_set_t* mask = nullptr)
    {
        const std::filesystem::path output = m_programData.path() / name;
        const int code = RunBenchmarkMode(output, group, mask);
        const std::string text = acqtest::ReadFile(output);
        EXPECT_EQ(acqtest::SanitizerFinding(text), nullptr) << text;
        return code;
    }
    std::string NodeLog() const { return acqtest::ReadFile(m_programData.logDir() / "Log.txt"); }

    acqtest::TempProgramData m_programData;
    acqtest::ScopedEnv m_reduced{"ACQ_STREAM_BENCH", acqtest::kReducedBenchmark};
};

TEST_F(BenchmarkMode, WritesTheCacheAndExits1ThenLoadsItOnTheNextRun)
{
    WriteNodeConfig(m_programData.configDir(), "stream_ref", 1);
    ASSERT_EQ(RunNode("first.out"), 1);
    const std::filesystem::path cache = m_programData.configDir() / "CameraStreamPerf.bin";
    ASSERT_TRUE(std::filesystem::exists(cache));
    EXPECT_EQ(std::filesystem::file_size(cache), 33832u);
    std::string log = NodeLog();
    EXPECT_EQ(CountOf(log, "Benchmarking image processing performance..."), 1u) << log;
    for (const char* line :
         {"Loading stream_ref plugin", "BitPacker s1 b10: ", "Mono scaling s16 b8: ", "JPEG YUV420P b8 : ",
          "H.265 YUV420P b8 Q=High : ", "Unloading streaming plugin for Camera devices", "Graceful quit"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    ASSERT_EQ(RunNode("second.out"), 1);
    log = NodeLog();
    EXPECT_EQ(CountOf(log, "Benchmarking image processing performance..."), 1u) << "the cache was used";
    EXPECT_EQ(CountOf(log, "Graceful quit"), 2u);
}

// The table holds the processors it was measured on: a start under a mask of another number of them
// measures again and keeps its own count; a start on as many loads it.
TEST_F(BenchmarkMode, AStartOnAnotherNumberOfProcessorsMeasuresAgain)
{
    const acqtest::ProcessorMasks masks;
    ASSERT_GE(masks.first, 0);
    if (masks.count < 2)
        GTEST_SKIP() << "one processor: no mask of another count";
    const std::filesystem::path cache = m_programData.configDir() / "CameraStreamPerf.bin";
    const auto storedCount = [&] {
        const std::string bytes = acqtest::ReadFile(cache);
        uint32_t count = 0;
        if (bytes.size() >= 24)
            std::memcpy(&count, bytes.data() + 20, sizeof(count));
        return count;
    };
    WriteNodeConfig(m_programData.configDir(), "stream_ref", 1);
    ASSERT_EQ(RunNode("whole.out"), 1);
    EXPECT_EQ(storedCount(), uint32_t(masks.count));
    ASSERT_EQ(RunNode("one.out", nullptr, &masks.one), 1);
    EXPECT_EQ(CountOf(NodeLog(), "Benchmarking image processing performance..."), 2u) << "measured again";
    EXPECT_EQ(storedCount(), 1u);
    ASSERT_EQ(RunNode("one-again.out", nullptr, &masks.one), 1);
    EXPECT_EQ(CountOf(NodeLog(), "Benchmarking image processing performance..."), 2u) << "the table was loaded";
}

// The first start in a control group whose limit is far below what the run wants (256 MiB per worker)
// and leaves little beside the encoders' own memory: the node sees the limit, keeps its buffer and
// its measurements within it, never reaches it, and finishes.
TEST_F(BenchmarkMode, FinishesWithinTheMemoryLimitOfItsControlGroup)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow memory is a multiple of what the node writes, beyond any small limit";
#endif
    constexpr uint64_t kLimit = 768ull << 20;
    acqtest::ControlGroup group(kLimit);
    if (!group.ok())
        GTEST_SKIP() << group.error();
    acqtest::ScopedEnv largerFrames("ACQ_STREAM_BENCH", "1024,1,256");
    WriteNodeConfig(m_programData.configDir(), "stream_ref", 1);
    ASSERT_EQ(RunNode("limited.out", &group), 1) << NodeLog();
    const std::string log = NodeLog();
    EXPECT_NE(log.find(", limited by the memory available ("), std::string::npos) << log;
    EXPECT_NE(log.find("H.265 YUV420P b8 Q=High : "), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(m_programData.configDir() / "CameraStreamPerf.bin")) << log;
    EXPECT_EQ(group.OomKills(), 0u);
    EXPECT_EQ(group.LimitHits(), 0u) << "peak " << (group.PeakBytes() >> 20) << " MiB";
    EXPECT_LE(group.PeakBytes(), kLimit);
}

TEST_F(BenchmarkMode, ExitsZeroWhenTheFrontEndCannotStart)
{
    WriteNodeConfig(m_programData.configDir(), "../x", 1);
    EXPECT_EQ(RunNode("refused.out"), 0);
    EXPECT_NE(NodeLog().find("Can't load streaming plugin "), std::string::npos) << NodeLog();
    EXPECT_FALSE(std::filesystem::exists(m_programData.configDir() / "CameraStreamPerf.bin"));
}

// How a test ends a node.
enum class NodeEnd
{
    Recovery,               // a recovery datagram with code 3 from this machine
    Quit,                   // QUIT from the manager
    Signal,                 // SIGTERM or SIGINT, which end it as QUIT does
    SignalWhilePoweringOn,  // the signal while a power-on waits for the run
};

struct NODE_ENDING
{
    const char* name;
    size_t progressLines;  // the node is ended once its log holds this many progress lines
    NodeEnd how;
    int signal;
    int exitCode;
};

// The run logs a progress line as it starts to fill its input buffer, and the next one from within a
// measurement, some seconds later.
constexpr size_t kFilling = 1;
constexpr size_t kMeasuring = 2;

// A one-node cluster with the camera stream plugin, its manager (a fake one) at 127.0.0.1 in a private
// network namespace, and benchmark constants that keep the first-start run going for seconds.
class NodeEndedDuringBenchmark : public ::testing::TestWithParam<NODE_ENDING>
{
protected:
    void SetUp() override
    {
        std::string reason;
        if (!acqtest::NetNamespace::Supported(&reason))
            GTEST_SKIP() << reason;
        m_namespace = std::make_unique<acqtest::NetNamespace>();
        ASSERT_TRUE(m_namespace->ok()) << m_namespace->error();
        bool listening = false;
        std::string error;
        m_namespace->Run([&] { listening = m_manager.Listen("127.0.0.1", CTRL_PORT__CONTROL, &error); });
        ASSERT_TRUE(listening) << error;
        acqtest::WriteFile(m_programData.configDir() / "global.cfg",
                           "ClusterName = \"Stream Cluster\"\nNodeCount = 1\nLogLevelNode = 0\n"
                           "ManagerMachineIP = 127.0.0.1\n");
        acqtest::WriteFile(m_programData.configDir() / "local.cfg",
                           "NodeID = 1\nCameraStreamPluginName = \"stream_ref\"\n");
    }

    // Sends recovery datagrams to the node's port until it ends or `timeout` (scaled) passes: the first
    // may come before the node has bound its socket.
    void SendRecoveryUntilExit(nodetest::NodeProcess& node, uint32_t code, std::chrono::milliseconds timeout,
                               int* exitCode)
    {
        const CTRL_PACKET__RECOVERY datagram = CtrlMakeRecovery(code);
        const auto deadline = std::chrono::steady_clock::now() + acqtest::Scaled(timeout);
        *exitCode = -1;
        while (*exitCode == -1 && std::chrono::steady_clock::now() < deadline)
        {
            m_namespace->Run([&] {
                const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                ASSERT_GE(socket, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(CTRL_PORT__NODE_RECOVERY_BASE + 1);
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                EXPECT_EQ(sendto(socket, &datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                          static_cast<ssize_t>(sizeof(datagram)));
                close(socket);
            });
            *exitCode = node.WaitForExit(1s);
        }
    }

    std::string NodeLog() const { return acqtest::ReadFile(m_programData.logDir() / "Log.txt"); }

    acqtest::TempProgramData m_programData;
    acqtest::ScopedEnv m_longer{"ACQ_STREAM_BENCH", "1024,16,32"};
    std::unique_ptr<acqtest::NetNamespace> m_namespace;
    FakeManager m_manager;
};

TEST_P(NodeEndedDuringBenchmark, EndsPromptlyWithoutWritingTheUnfinishedTable)
{
    // The node's own part of an ending is bounded by a frame or two of one measurement; the rest is
    // room for a loaded machine and a sanitizer.
    constexpr auto kPrompt = 20s;
    const NODE_ENDING ending = GetParam();
    const std::filesystem::path output = m_programData.path() / "node.out";
    nodetest::NodeProcess node({"i1"}, output, m_namespace->path(), true);
    ASSERT_TRUE(node.Started());
    std::string error;
    ASSERT_TRUE(m_manager.AcceptNode(30000, nullptr, &error)) << error << NodeLog();
    ASSERT_TRUE(
        nodetest::WaitUntil([&] { return CountOf(NodeLog(), "Benchmark progress: ") >= ending.progressLines; }, 60s))
        << NodeLog();
    const std::filesystem::path cache = m_programData.configDir() / "CameraStreamPerf.bin";
    ASSERT_FALSE(std::filesystem::exists(cache)) << "the run ended before the test could end the node";

    const auto start = std::chrono::steady_clock::now();
    int code = -1;
    switch (ending.how)
    {
    case NodeEnd::Recovery: SendRecoveryUntilExit(node, 3, kPrompt, &code); break;
    case NodeEnd::Quit:
    {
        ASSERT_TRUE(m_manager.Send(CTRL_REQUEST__QUIT, {}, 1));
        CtrlResponse reply;
        EXPECT_TRUE(m_manager.ReceiveUntil(RESPONSE__GENERAL, &reply, 10000));
        code = node.WaitForExit(kPrompt);
        break;
    }
    case NodeEnd::Signal:
        node.Signal(ending.signal);
        code = node.WaitForExit(kPrompt);
        break;
    case NodeEnd::SignalWhilePoweringOn:
    {
        const uint32_t on = 1;
        ASSERT_TRUE(m_manager.Send(CTRL_REQUEST__SET_POWER_STATE,
                                   std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&on),
                                                        reinterpret_cast<const uint8_t*>(&on) + sizeof(on)),
                                   2));
        ASSERT_TRUE(nodetest::WaitUntil([&] { return CountOf(NodeLog(), "Powering up capture hardware") > 0; }, 30s))
            << NodeLog();
        node.Signal(ending.signal);
        code = node.WaitForExit(kPrompt);
        EXPECT_NE(NodeLog().find("Power on abandoned: SIGTERM received"), std::string::npos) << NodeLog();
        break;
    }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string text = acqtest::ReadFile(output);
    const auto bound = acqtest::Scaled(kPrompt);  // the waits above scale it so
    ASSERT_NE(code, -1) << "the node did not end within " << bound.count() << " s\n" << text << NodeLog();
    EXPECT_EQ(code, ending.exitCode) << text;
    EXPECT_LT(took, bound);
    std::printf("ended in %.1f s\n", std::chrono::duration<double>(took).count());
    EXPECT_EQ(acqtest::SanitizerFinding(text), nullptr) << text;
    EXPECT_FALSE(std::filesystem::exists(cache)) << "the unfinished table was written";
    const std::string log = NodeLog();
    EXPECT_EQ(log.find("measurements (100 %)"), std::string::npos) << "the run was not ended early";
    if (ending.how != NodeEnd::Recovery)
    {
        EXPECT_NE(log.find("Graceful quit"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, NodeEndedDuringBenchmark,
    ::testing::Values(NODE_ENDING{"RecoveryWhileFilling", kFilling, NodeEnd::Recovery, 0, 3},
                      NODE_ENDING{"RecoveryWhileMeasuring", kMeasuring, NodeEnd::Recovery, 0, 3},
                      NODE_ENDING{"QuitWhileFilling", kFilling, NodeEnd::Quit, 0, 10},
                      NODE_ENDING{"QuitWhileMeasuring", kMeasuring, NodeEnd::Quit, 0, 10},
                      NODE_ENDING{"TerminateWhileMeasuring", kMeasuring, NodeEnd::Signal, SIGTERM, 10},
                      NODE_ENDING{"InterruptWhileMeasuring", kMeasuring, NodeEnd::Signal, SIGINT, 10},
                      NODE_ENDING{"TerminateWhilePoweringOn", kMeasuring, NodeEnd::SignalWhilePoweringOn, SIGTERM, 10}),
    [](const ::testing::TestParamInfo<NODE_ENDING>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace streamertest
