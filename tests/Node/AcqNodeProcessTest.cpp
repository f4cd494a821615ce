// End-to-end runs of the real AcqNode in a temporary program-data directory. A node that reaches its
// main loop runs in a private network namespace and is ended by QUIT from a fake manager.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "NetNamespace.h"
#include "Node/SingleInstance.h"
#include "NodeTestSupport.h"
#include "tools/FakeManager/FakeManager.h"

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nodetest::NodeProcess;
using nodetest::WaitUntil;

// Upper limit for a node to come up, handed to AcceptNode and WaitUntil; NodeUp converts it to
// milliseconds, 20 s becoming 20000.
constexpr auto kStartTime = 20s;
constexpr auto kExitTime = 20s;

// Holds what a node process needs around it: a program-data directory and, after StartManager, a
// network namespace with a fake manager in it. The members are destroyed in reverse order, so the
// manager goes before its namespace and the directory goes last. NodeProcess objects are locals of
// the test bodies and are gone before any of these.
class NodeProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_ProgramData = std::make_unique<acqtest::TempProgramData>();
        // Fatal on purpose: with no binary the test body is not run, and the message names the
        // cause instead of a node that never connects.
        ASSERT_TRUE(fs::exists(acqtest::OutputDir() / "AcqNode")) << "AcqNode not built";
    }

    void WriteConfig(const std::string& name, const std::string& text)
    {
        acqtest::WriteFile(m_ProgramData->configDir() / name, text);
    }
    // A one-node cluster without devices; its manager at 127.0.0.1.
    void WriteSingleNode(const std::string& localName = "local.cfg", const std::string& localExtra = "")
    {
        WriteConfig("global.cfg",
                    "ClusterName = \"Proc\"\nNodeCount = 1\nLogLevelNode = 0\nManagerMachineIP = 127.0.0.1\n");
        WriteConfig(localName, "NodeID = 1\n" + localExtra);
    }

    // A namespace with a fake manager on 127.0.0.1:5555 for the nodes that reach their main loop.
    bool StartManager()
    {
        // Three things can fail: support for namespaces, making one, and listening in it. Each
        // returns false, which REQUIRE_MANAGER turns into a skipped test.
        std::string reason;
        if (!acqtest::NetNamespace::Supported(&reason))
            return false;
        m_Namespace = std::make_unique<acqtest::NetNamespace>();
        if (!m_Namespace->ok())
            return false;
        m_Manager = std::make_unique<FakeManager>();
        bool ok = false;
        std::string error;
        // Listen has to be called inside Run, because a socket belongs to the network namespace it
        // was created in. Nodes started with Netns() then find the manager on their own loopback,
        // and the host's ports stay untouched.
        m_Namespace->Run([&] { ok = m_Manager->Listen("127.0.0.1", CTRL_PORT__CONTROL, &error); });
        return ok;
    }
    std::string Netns() const { return m_Namespace ? m_Namespace->path() : ""; }
    // The node connected and identified itself: its main loop runs.
    bool NodeUp()
    {
        std::string error;
        return m_Manager->AcceptNode(std::chrono::duration_cast<std::chrono::milliseconds>(kStartTime).count(), nullptr,
                                     &error);
    }
    // QUIT, answered with 200; the node then ends.
    void Quit(NodeProcess& node, int expectedExit = 10)
    {
        // Needs a node that NodeUp has accepted. The reply is awaited before the exit, so a node
        // that ends without answering fails at the receive and not at the exit code.
        ASSERT_TRUE(m_Manager->Send(CTRL_REQUEST__QUIT, {}, 1));
        CtrlResponse reply;
        ASSERT_TRUE(m_Manager->ReceiveUntil(RESPONSE__GENERAL, &reply, 10000));
        EXPECT_EQ(node.WaitForExit(kExitTime), expectedExit);
    }
    std::string Log(const char* name = "Log.txt") const { return acqtest::ReadFile(m_ProgramData->logDir() / name); }
    fs::path Output(const std::string& name) const { return m_ProgramData->path() / name; }
    bool LogHas(const std::string& text, const char* name = "Log.txt") const
    {
        return Log(name).find(text) != std::string::npos;
    }

    std::unique_ptr<acqtest::TempProgramData> m_ProgramData;
    std::unique_ptr<acqtest::NetNamespace> m_Namespace;
    std::unique_ptr<FakeManager> m_Manager;
};

// A macro and not a function, because GTEST_SKIP returns from the function it is expanded in;
// inside a helper it would leave the helper alone and the test would go on without a manager. The
// do/while makes it a single statement.
#define REQUIRE_MANAGER()                                                               \
    do                                                                                  \
    {                                                                                   \
        if (!StartManager())                                                            \
            GTEST_SKIP() << "needs a private network namespace for the node's network"; \
    } while (0)

TEST_F(NodeProcessTest, QuitsGracefullyWithExitCode10)
{
    REQUIRE_MANAGER();
    WriteSingleNode();
    NodeProcess node({}, Output("out.txt"), Netns());
    ASSERT_TRUE(node.Started());
    ASSERT_TRUE(NodeUp()) << Log();
    // Looked for while the node is running, before Quit.
    EXPECT_TRUE(fs::exists(m_ProgramData->path() / "Velt/node_lock"));
    Quit(node);
    const std::string log = Log();
    EXPECT_NE(log.find("Loading configuration"), std::string::npos);
    EXPECT_NE(log.find("Graceful quit"), std::string::npos);
    // The minimal configuration of WriteSingleNode must count as correct;
    // ConfigurationWithErrorsKeepsTheNodeUp expects this same line after adding a bad entry.
    EXPECT_EQ(log.find("ERROR: Configuration is incorrect"), std::string::npos) << log;
    EXPECT_NE(acqtest::ReadFile(Output("out.txt")).find("AcqNode"), std::string::npos);
}

// SIGTERM and SIGINT end the node as QUIT does: "Graceful quit", exit code 10, the lock released;
// both while it serves its manager and while it looks for one (between two attempts to connect).
TEST_F(NodeProcessTest, StopSignalEndsItAsQuitDoes)
{
    REQUIRE_MANAGER();
    struct StopCase
    {
        int signal;
        bool connected;  // else its manager is at an address where nothing listens
    };
    for (const StopCase c : {StopCase{SIGTERM, true}, StopCase{SIGINT, true}, StopCase{SIGTERM, false}})
    {
        const std::string name = c.signal == SIGTERM ? "SIGTERM" : "SIGINT";
        SCOPED_TRACE(name + (c.connected ? " connected" : " looking for its manager"));
        WriteConfig("global.cfg", std::string("ClusterName = \"Proc\"\nNodeCount = 1\nLogLevelNode = 0\n") +
                                      "ManagerMachineIP = " + (c.connected ? "127.0.0.1" : "127.0.0.2") + "\n");
        WriteConfig("local.cfg", "NodeID = 1\n");
        // The three runs share one directory and therefore one Log.txt. Its length before the
        // start marks where this run's text begins; without it the "Graceful quit" of an earlier
        // round would satisfy the checks of a later one.
        const size_t before = Log().size();
        NodeProcess node({}, Output("out.txt"), Netns());
        ASSERT_TRUE(node.Started());
        if (c.connected)
            ASSERT_TRUE(NodeUp()) << Log();
        else
            ASSERT_TRUE(WaitUntil(
                [&] { return Log().find("Cannot connect to the Manager machine", before) != std::string::npos; },
                kStartTime))
                << Log();
        // Sent only after the node has connected or has logged a failed attempt, so the signal
        // meets it in the state under test and not during its start.
        node.Signal(c.signal);
        EXPECT_EQ(node.WaitForExit(kExitTime), 10) << acqtest::ReadFile(Output("out.txt"));
        const std::string log = Log().substr(before);
        EXPECT_NE(log.find("Ctrl: " + name + " received: quitting\n"), std::string::npos) << log;
        EXPECT_NE(log.find("Graceful quit"), std::string::npos) << log;
        // The lock is free for the next node.
        ASSERT_TRUE(SingleInstanceEnter(0));
        // The test process itself took the lock just now; kept, it would refuse the node of the
        // next round.
        SingleInstanceLeave();
    }
}

// The data-stream port held by another program: the node says which port, why, and what it does,
// and when the port opens at last.
TEST_F(NodeProcessTest, DataStreamPortInUseIsToldWithItsReason)
{
    REQUIRE_MANAGER();
    WriteSingleNode();
    int holder = -1;
    // The port is taken inside the namespace, since each network namespace has its own ports: a
    // holder outside would not stand in the node's way.
    m_Namespace->Run([&] {
        holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(CTRL_PORT__STREAM_BASE + 1);
        if (holder >= 0 &&
            (bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(holder, 1) != 0))
        {
            // A failed bind or listen is turned into -1, the value a failed socket call gives, so
            // one assertion after Run covers all three calls.
            close(holder);
            holder = -1;
        }
    });
    ASSERT_GE(holder, 0) << std::strerror(errno);
    NodeProcess node({}, Output("out.txt"), Netns());
    ASSERT_TRUE(NodeUp()) << Log();
    const std::string told = "ERROR: Couldn't create DataStream socket (port 5601): Address already in use; the node "
                             "goes on without its data stream and retries every 5 s\n";
    EXPECT_TRUE(WaitUntil([&] { return LogHas(told); }, 10s)) << Log();
    // Once the other program lets go, the next retry opens it and says so.
    close(holder);
    // The wait of 10 s is twice the retry interval of 5 s, so a retry falls inside it wherever in
    // the interval the port was released.
    EXPECT_TRUE(WaitUntil([&] { return LogHas("DataStream socket open (port 5601)\n"); }, 10s)) << Log();
    Quit(node);
    const std::string log = Log();
    // The first and the last occurrence being the same one means the error was logged once,
    // however many retries failed.
    EXPECT_EQ(log.find(told), log.rfind(told)) << log;
}

TEST_F(NodeProcessTest, SecondInstanceExitsWith10)
{
    REQUIRE_MANAGER();
    WriteSingleNode();
    NodeProcess first({}, Output("first.txt"), Netns());
    // Waiting for the first node to connect keeps the second from racing it to the lock.
    ASSERT_TRUE(NodeUp()) << Log();

    // "i1" shares the lock of instance 0.
    for (const char* argument : {"", "i1"})
    {
        // The first round passes an empty argument list, not one empty argument.
        NodeProcess second(argument[0] ? std::vector<std::string>{argument} : std::vector<std::string>{},
                           Output("second.txt"), Netns());
        EXPECT_EQ(second.WaitForExit(kExitTime), 10) << argument;
        // Exit code 10 also stands for a graceful quit, so the refusal has to be recognised by its
        // text.
        const std::string out = acqtest::ReadFile(Output("second.txt"));
        EXPECT_NE(out.find("Another instance is running\n"), std::string::npos) << out;
    }

    Quit(first);
}

TEST_F(NodeProcessTest, InstanceTwoHasItsOwnLockFile)
{
    // This process holds instance 2's lock; instance 2 is refused, instance 0 is not.
    ASSERT_TRUE(SingleInstanceEnter(2));
    EXPECT_EQ(fs::path(szLockFileFullPath), m_ProgramData->path() / "Velt/node_lock2");

    // Started without a namespace: it is turned away at the lock and needs no manager.
    NodeProcess refused({"i2"}, Output("refused.txt"));
    EXPECT_EQ(refused.WaitForExit(kExitTime), 10);
    EXPECT_NE(acqtest::ReadFile(Output("refused.txt")).find("Another instance is running\n"), std::string::npos);

    // Not REQUIRE_MANAGER, whose skip would leave the function before SingleInstanceLeave. Without
    // a namespace the refusal above has still been tested. Instance 0 runs here while this process
    // keeps holding the lock of instance 2.
    if (StartManager())
    {
        WriteSingleNode();
        NodeProcess other({}, Output("other.txt"), Netns());
        EXPECT_TRUE(NodeUp()) << Log();
        Quit(other);
    }
    SingleInstanceLeave();
}

TEST_F(NodeProcessTest, InstanceThreeUsesItsOwnFiles)
{
    REQUIRE_MANAGER();
    // Only local3.cfg is written, no local.cfg, so a node that read the wrong file would have no
    // NodeID. The argument below is a capital "I3", where other tests write a small letter.
    WriteSingleNode("local3.cfg");
    NodeProcess node({"I3"}, Output("out.txt"), Netns());
    ASSERT_TRUE(NodeUp()) << Log("Log3.txt");
    EXPECT_TRUE(fs::exists(m_ProgramData->path() / "Velt/node_lock3"));
    Quit(node);
    EXPECT_TRUE(WaitUntil([&] { return LogHas("Graceful quit", "Log3.txt"); }, kExitTime));
}

TEST_F(NodeProcessTest, NodeIDAboveTheNodeCountEndsWith10)
{
    WriteConfig("global.cfg", "ClusterName = \"Proc\"\nNodeCount = 1\n");
    WriteConfig("local.cfg", "NodeID = 2\n");
    // ID 2 in a cluster of one node ends the start while the configuration is loaded, before a
    // manager matters, so no namespace is needed.
    NodeProcess node({}, Output("out.txt"));
    EXPECT_EQ(node.WaitForExit(kExitTime), 10);
    const std::string log = Log();
    EXPECT_NE(log.find("ERROR: Config: Invalid 'NodeID'"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR: Cannot load configuration"), std::string::npos) << log;
}

// Lock, log and configuration lie under the program-data path: one they cannot use ends the start
// as a configuration that cannot be loaded does, with the reason on standard output.
TEST_F(NodeProcessTest, UnusableProgramDataPathEndsTheStart)
{
    WriteSingleNode();
    const std::string base = m_ProgramData->path().string() + "/";
    // A path of 2035 characters is itself below the limit of 2047 and overruns it only with the
    // configuration directory added; one of 3000 is over it at once.
    for (const size_t length : {size_t(2035), size_t(3000)})
    {
        SCOPED_TRACE(length);
        {
            // The filler brings the whole path to exactly `length`: a base of 35 characters gets
            // 2000 of them for 2035. The output file stays under the fixture's short path, so the
            // reason can still be written and read.
            acqtest::ScopedEnv tooLong("ACQ_PROGRAM_DATA", base + std::string(length - base.size(), 'd'));
            NodeProcess node({}, Output("out.txt"));
            EXPECT_EQ(node.WaitForExit(kExitTime), 10);
        }
        const std::string out = acqtest::ReadFile(Output("out.txt"));
        EXPECT_NE(out.find("The program-data path (ACQ_PROGRAM_DATA) is too long: its configuration directory "
                           "does not fit in 2047 characters\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("Another instance is running"), std::string::npos) << out;
    }
}

TEST_F(NodeProcessTest, HelpPrintsTheUsageAndStartsNothing)
{
    // The second case puts the help option after an instance argument, which must not start
    // instance 2. Both lock files are therefore looked for at the end.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--help"}, {"i2", "-h"}})
    {
        SCOPED_TRACE(arguments.back());
        NodeProcess node(arguments, Output("help.txt"));
        EXPECT_EQ(node.WaitForExit(kExitTime), 0);
        const std::string out = acqtest::ReadFile(Output("help.txt"));
        EXPECT_NE(out.find("usage: AcqNode [i<N>] [b]\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Exit codes: 10 "), std::string::npos) << out;
    }
    EXPECT_FALSE(fs::exists(m_ProgramData->path() / "Velt/node_lock"));
    EXPECT_FALSE(fs::exists(m_ProgramData->path() / "Velt/node_lock2"));
}

// A fresh program-data directory gets the node's directories (mode 0755), so the start goes as far as
// the configuration; a directory or lock file that cannot be made is reported as what it is.
TEST_F(NodeProcessTest, ProgramDataDirectoriesAreMadeOrReported)
{
    struct Case
    {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        const char* expected;
    };
    // Each row gets one step further or is stopped on the way: with an empty directory the start
    // reaches the missing configuration, a file named "Velt" blocks the directories, and a
    // directory in place of the lock file blocks the lock.
    const Case cases[] = {
        {"empty", [](const fs::path&) {}, "Cannot open config file"},
        {"file in the way", [](const fs::path& data) { acqtest::WriteFile(data / "Velt", "not a directory"); },
         "Cannot create the program-data directory "},
        {"lock path is a directory", [](const fs::path& data) { fs::create_directories(data / "Velt/node_lock"); },
         "Cannot open the lock file "},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        acqtest::TempDir data("acq-fresh-data");
        test.prepare(data.path());
        {
            acqtest::ScopedEnv programData("ACQ_PROGRAM_DATA", data.path().string());
            // The output goes to the fixture's directory, so the fresh one holds just what
            // `prepare` and the node put there.
            NodeProcess node({}, Output("fresh.txt"));
            EXPECT_EQ(node.WaitForExit(kExitTime), 10);
        }
        const std::string out = acqtest::ReadFile(Output("fresh.txt"));
        EXPECT_NE(out.find(test.expected), std::string::npos) << out;
        EXPECT_EQ(out.find("Another instance is running"), std::string::npos) << out;
        if (std::string(test.name) != "empty")
            continue;
        for (const char* directory : {"Velt", "Velt/Log", "Velt/Log/Server", "Velt/Config", "Velt/Config/Server"})
            EXPECT_EQ(fs::status(data.path() / directory).permissions(), fs::perms(0755)) << directory;
        EXPECT_TRUE(fs::exists(data.path() / "Velt/node_lock"));
    }
}

TEST_F(NodeProcessTest, ConfigurationWithErrorsKeepsTheNodeUp)
{
    REQUIRE_MANAGER();
    // Added to an otherwise complete configuration. Such an entry is reported and the node still
    // connects, unlike an invalid NodeID, which ends it.
    WriteSingleNode("local.cfg", "RecordingStorage20 = \"/x\"\n");
    NodeProcess node({}, Output("out.txt"), Netns());
    ASSERT_TRUE(NodeUp()) << Log();
    EXPECT_TRUE(WaitUntil([&] { return LogHas("ERROR: Configuration is incorrect"); }, kStartTime)) << Log();
    Quit(node);
}

TEST_F(NodeProcessTest, BenchmarkModeEndsWith1)
{
    WriteSingleNode();
    // No manager and no QUIT here: the run ends by itself, with exit code 1 instead of 10 but the
    // same "Graceful quit" in the log.
    NodeProcess node({"i0", "b"}, Output("out.txt"));
    EXPECT_EQ(node.WaitForExit(kExitTime), 1);
    EXPECT_TRUE(LogHas("Graceful quit"));
}

}  // namespace
