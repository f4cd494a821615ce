// The real AcqNode in a private network namespace against a fake manager: quit, configuration push
// with a restart of the service loop, the recovery port, discovery.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Copied.h"
#include "NetworkTestSupport.h"

namespace
{

using namespace nettest;

// Upper bound for the node's exit after a quit or recovery request, stretched by the build's
// slowdown factor.
constexpr int kExitWaitMs = 20000 * acqtest::kSlowdown;

// Fixture for one node process and its surroundings. A test calls MakeNamespace, WriteConfig,
// ListenManager, SpawnNode and AcceptNode in that order: listening and spawning go through
// m_Namespace, accepting goes through m_Manager, and the node has to find its files and its
// manager when it starts.
class NetworkProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string reason;
        // A skip here leaves every member in its initial state, and TearDown still runs
        // afterwards, so TearDown has to cope with no process and empty pointers.
        if (!acqtest::NetNamespace::Supported(&reason))
            GTEST_SKIP() << "needs a private network namespace: " << reason;
        ASSERT_TRUE(std::filesystem::exists(acqtest::OutputDir() / "AcqNode")) << "AcqNode not built";
        m_ProgramData = std::make_unique<acqtest::TempProgramData>();
    }
    void TearDown() override
    {
        // m_Pid is positive only while a spawned node has not been seen to end, because
        // WaitForExit resets it. A node that had to be killed fails the test even when the test
        // body passed.
        if (m_Pid > 0 && acqtest::NetNamespace::Killed(acqtest::NetNamespace::StopProcess(m_Pid, 30000)))
            ADD_FAILURE() << "AcqNode did not end within 30 s of SIGTERM";
        // The node is stopped first, then the things it was using go: its discovery and manager
        // peers, the namespace it ran in, and last the directory with its configuration and log.
        m_Echo.Close();
        m_Manager.reset();
        m_Namespace.reset();
        m_ProgramData.reset();
    }

    void MakeNamespace(std::vector<acqtest::NetNamespace::VethPair> veths = {})
    {
        m_Namespace = std::make_unique<acqtest::NetNamespace>(veths);
        ASSERT_TRUE(m_Namespace->ok()) << m_Namespace->error();
    }
    // An empty managerLine leaves the manager address unset. NodeID is fixed at 1, which the
    // recovery port and the sender and nodeId checks rely on.
    void WriteConfig(const std::string& managerLine, const std::string& globalExtra = "")
    {
        acqtest::WriteFile(m_ProgramData->configDir() / "global.cfg",
                           "ClusterName = \"Net Cluster\"\nNodeCount = 1\nLogLevelNode = 0\n" + managerLine + "\n" +
                               globalExtra);
        acqtest::WriteFile(m_ProgramData->configDir() / "local.cfg", "NodeID = 1\n");
    }
    void ListenManager(const std::string& address)
    {
        m_Manager = std::make_unique<FakeManager>();
        std::string error;
        bool ok = false;
        // The listener is opened inside the namespace and stays bound to it after Run returns,
        // since a socket belongs to the namespace it was created in. The result is carried out in
        // `ok` so that the assertion ends this method and not just the lambda.
        m_Namespace->Run([&] { ok = m_Manager->Listen(address, CTRL_PORT__CONTROL, &error); });
        ASSERT_TRUE(ok) << error;
    }
    void SpawnNode()
    {
        m_Pid = m_Namespace->Spawn({(acqtest::OutputDir() / "AcqNode").string()});
        ASSERT_GT(m_Pid, 0);
    }
    void AcceptNode()
    {
        std::string error;
        ASSERT_TRUE(m_Manager->AcceptNode(kWaitMs, &m_Identity, &error)) << error << "\n" << Log();
    }
    // Exit code of the node, -1 while it runs, -2 when a signal ended it.
    int WaitForExit(int timeoutMs)
    {
        const int status = acqtest::NetNamespace::WaitProcess(m_Pid, timeoutMs);
        if (status == -1)
            return -1;
        // Forgetting the pid keeps TearDown from signalling a process that has already ended,
        // whose number the system may have given to another one.
        m_Pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }
    std::string Log() const { return acqtest::ReadFile(m_ProgramData->logDir() / "Log.txt"); }
    // Each poll reads the whole log again, so a line written before the call matches too. To see a
    // repeated line, compare LogCount instead.
    bool LogHas(const std::string& text, std::chrono::milliseconds wait = 10s) const
    {
        return WaitUntil([&] { return Log().find(text) != std::string::npos; }, wait);
    }
    size_t LogCount(const std::string& text) const
    {
        const std::string log = Log();
        size_t count = 0;
        // The search goes on one character after each hit, so overlapping matches count as well:
        // "aa" is found twice in "aaa".
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }
    // Checks both halves of a quit: the reply carries the request's id 99, and then the process
    // ends with exit code 10. It needs an accepted connection, and the node is gone afterwards.
    void Quit()
    {
        ASSERT_TRUE(m_Manager->Send(CTRL_REQUEST__QUIT, {}, 99));
        CtrlResponse reply;
        ASSERT_TRUE(m_Manager->ReceiveUntil(RESPONSE__GENERAL, &reply, kWaitMs));
        EXPECT_EQ(reply.requestId, 99u);
        EXPECT_EQ(WaitForExit(kExitWaitMs), 10);
    }
    // A recovery datagram to the node's port 5701 at `to`, sent from a socket bound to `from`.
    void SendRecovery(const char* from, const char* to, uint32_t code, bool identityByte31 = false,
                      const char* identity = szRecoverySignature)
    {
        CTRL_PACKET__RECOVERY packet{};
        // Copies the full width of the field, so `identity` must point to at least that many
        // bytes.
        std::memcpy(packet.identity, identity, sizeof(packet.identity));
        if (identityByte31)
            packet.identity[31] = 'X';
        packet.code = code;
        m_Namespace->Run([&] {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            // The source port stays 0, so the system picks a free one; only the source address
            // matters to the tests, as the node judges the sender by it.
            sockaddr_in source{};
            source.sin_family = AF_INET;
            inet_pton(AF_INET, from, &source.sin_addr);
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)), 0);
            sockaddr_in target{};
            target.sin_family = AF_INET;
            // The recovery port is the base plus the NodeID, here the 1 written by WriteConfig.
            target.sin_port = htons(CTRL_PORT__NODE_RECOVERY_BASE + 1);
            inet_pton(AF_INET, to, &target.sin_addr);
            EXPECT_EQ(sendto(fd, &packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)),
                      static_cast<ssize_t>(sizeof(packet)));
            close(fd);
        });
    }
    // The recovery thread binds its port on its own: datagrams of another kind are sent until the node
    // logs one, so that the test's datagrams cannot reach a port that is not bound yet.
    void WaitForRecoveryPort()
    {
        const bool ready = WaitUntil(
            [&] {
                // The probe carries code 1, which would be a valid request, so only its foreign
                // identity keeps it from ending the node. A UDP send succeeds even when nobody is
                // bound to the port, hence the log line is the proof of arrival and the probe is
                // repeated every 200 ms.
                SendRecovery("127.0.0.1", "127.0.0.1", 1, false, szNodeDiscoverySignature);
                return LogHas("Unknown request to recovery port", 200ms);
            },
            20s);
        ASSERT_TRUE(ready) << Log();
    }
    // Gives the address in network byte order, the form in which the fakes' addresses are
    // compared.
    static uint32_t Address(const char* text)
    {
        in_addr address{};
        inet_pton(AF_INET, text, &address);
        return address.s_addr;
    }

    std::unique_ptr<acqtest::TempProgramData> m_ProgramData;
    std::unique_ptr<acqtest::NetNamespace> m_Namespace;
    std::unique_ptr<FakeManager> m_Manager;
    FakeDiscoveryEcho m_Echo;
    CtrlResponse m_Identity;
    pid_t m_Pid = -1;
};

TEST_F(NetworkProcess, QuitEndsTheNodeWithExitCode10)
{
    MakeNamespace();
    WriteConfig("ManagerMachineIP = 127.0.0.1");
    ListenManager("127.0.0.1");
    SpawnNode();
    AcceptNode();
    EXPECT_EQ(m_Identity.sender, 1u);

    ASSERT_TRUE(m_Manager->Send(CTRL_REQUEST__GET_STATUS, {}, 3));
    CtrlResponse status;
    ASSERT_TRUE(m_Manager->ReceiveUntil(RESPONSE__STATUS, &status, kWaitMs));
    CtrlNodeStatus decoded;
    ASSERT_EQ(CtrlDecodeNodeStatus(status.body.data(), status.body.size(), &decoded), CTRL_DECODE__OK);
    EXPECT_EQ(Copied(decoded.head.state), IDLE);
    EXPECT_EQ(decoded.nodeId, 1u);

    Quit();
    EXPECT_TRUE(LogHas("Graceful quit"));
}

TEST_F(NetworkProcess, ConfigurationPushRestartsTheServiceLoopOverTheLiveConnection)
{
    MakeNamespace();
    WriteConfig("ManagerMachineIP = 127.0.0.1");
    ListenManager("127.0.0.1");
    SpawnNode();
    AcceptNode();
    // The first load has to be in the log before the push, so that a count of two later means
    // exactly one restart.
    ASSERT_TRUE(LogHas("Loading configuration"));

    CtrlConfigPushText push;
    // ShowAllParameters is absent from the file WriteConfig made, so finding it later proves that
    // the pushed text was written.
    push.globalText = "ClusterName = \"Net Cluster\"\nNodeCount = 1\nLogLevelNode = 0\nManagerMachineIP = 127.0.0.1\n"
                      "ShowAllParameters = 1\n";
    // The entry for node 2 comes first and only the entry for node 1 has an IP line: a node that
    // took the first entry instead of its own would fail the check of local.cfg.
    push.localTexts = {{2, "NodeID = 2\n"}, {1, "NodeID = 1\nIP = 127.0.0.1\n"}};
    std::vector<uint8_t> body;
    ASSERT_TRUE(CtrlEncodeConfigPushText(push, &body));
    ASSERT_TRUE(m_Manager->Send(CTRL_REQUEST__CONFIG_PUSH__TEXT, body, 61, 0));
    CtrlResponse reply;
    ASSERT_TRUE(m_Manager->ReceiveUntil(RESPONSE__GENERAL, &reply, kWaitMs));
    EXPECT_EQ(reply.entries[0].code, 0u) << reply.entries[0].text;

    // The service loop runs again with the new files; the connection stays (no second identity).
    EXPECT_TRUE(WaitUntil([&] { return LogCount("Loading configuration") == 2; }, 10s)) << Log();
    EXPECT_NE(acqtest::ReadFile(m_ProgramData->configDir() / "global.cfg").find("ShowAllParameters = 1"),
              std::string::npos);
    EXPECT_NE(acqtest::ReadFile(m_ProgramData->configDir() / "local.cfg").find("IP = 127.0.0.1"), std::string::npos);
    // The status reply also serves as a marker: an identity sent by a reconnect before it would
    // turn up in `between`.
    ASSERT_TRUE(m_Manager->Send(CTRL_REQUEST__GET_STATUS, {}, 62));
    std::vector<CtrlResponse> between;
    ASSERT_TRUE(m_Manager->ReceiveUntil(RESPONSE__STATUS, &reply, kWaitMs, &between));
    for (const CtrlResponse& packet : between)
        EXPECT_NE(packet.command, NOTIFICATION__IDENTITY);
    CtrlNodeStatus decoded;
    ASSERT_EQ(CtrlDecodeNodeStatus(reply.body.data(), reply.body.size(), &decoded), CTRL_DECODE__OK);
    EXPECT_EQ(Copied(decoded.head.state), IDLE);

    Quit();
    // The restart must not pass through the quit path, so the line appears once, from the final
    // Quit.
    EXPECT_EQ(LogCount("Graceful quit"), 1u);
}

TEST_F(NetworkProcess, RecoveryFromTheManagerAddressEndsTheNode)
{
    MakeNamespace({{"veth0", "10.0.0.1/24", "veth1", "10.0.0.2/24"}});
    WriteConfig("ManagerMachineIP = 10.0.0.1");
    ListenManager("10.0.0.1");
    SpawnNode();
    AcceptNode();
    WaitForRecoveryPort();
    // Another host of the subnet knows the identity too: ignored.
    SendRecovery("10.0.0.2", "10.0.0.1", 3);
    ASSERT_TRUE(LogHas("Recovery request from 10.0.0.2 ignored")) << Log();
    EXPECT_EQ(WaitForExit(300), -1);
    // A different code from the ignored datagram's 3, so exit code 4 shows which of the two ended
    // the node.
    SendRecovery("10.0.0.1", "10.0.0.1", 4);
    EXPECT_EQ(WaitForExit(kExitWaitMs), 4);
}

TEST_F(NetworkProcess, RecoveryFromThisMachineEndsTheNodeWithItsCode)
{
    MakeNamespace();
    WriteConfig("ManagerMachineIP = 127.0.0.1");
    ListenManager("127.0.0.1");
    SpawnNode();
    AcceptNode();
    // Other identities (the probe) and codes outside 1..4 leave the node running.
    WaitForRecoveryPort();
    // 0 and 5 are the values just outside the valid range 1..4. Waiting for the log lines makes
    // sure both were handled before the node is checked to be running still.
    SendRecovery("127.0.0.1", "127.0.0.1", 0);
    SendRecovery("127.0.0.1", "127.0.0.1", 5);
    ASSERT_TRUE(LogHas("Recovery request received (5)")) << Log();
    EXPECT_TRUE(LogHas("Recovery request received (0)")) << Log();
    EXPECT_EQ(WaitForExit(300), -1);
    // Only the first 31 identity bytes count.
    SendRecovery("127.0.0.1", "127.0.0.1", 3, true);
    EXPECT_EQ(WaitForExit(kExitWaitMs), 3);
}

TEST_F(NetworkProcess, DiscoveryFindsTheManagerInsideTheConfiguredSubnet)
{
    MakeNamespace({{"veth0", "10.0.0.5/24", "veth1", "192.168.1.17/24"}});
    WriteConfig("ManagerMachineIP = 10.0.0.0, 255.255.255.0");
    // Listening on every address leaves the choice to the node, so the address it connects to
    // shows which answer it believed.
    ListenManager("0.0.0.0");
    FakeDiscoveryEcho::Options options;
    options.clusterName = "NET CLUSTER";  // the manager compares names ignoring case
    options.sendWrongIdentityFirst = true;
    options.foreignSourceAddress = "192.168.1.17";
    std::string error;
    bool opened = false;
    m_Namespace->Run([&] { opened = m_Echo.Open(options, &error); });
    ASSERT_TRUE(opened) << error;
    SpawnNode();
    AcceptNode();

    // The node broadcast only in its subnet and connected to the true echo's source.
    EXPECT_EQ(m_Echo.LastSource(), Address("10.0.0.5"));
    EXPECT_EQ(m_Manager->LocalAddressOfNode(), Address("10.0.0.5"));
    EXPECT_TRUE(LogHas("Looking for the Manager machine in 10.0.0.255..."));
    EXPECT_TRUE(LogHas("Ignoring a discovery answer from 10.0.0.5: unknown identity")) << Log();
    EXPECT_TRUE(LogHas("Ignoring a discovery answer from 192.168.1.17: outside the Manager subnet")) << Log();
    // A missing line cannot be waited for; it is checked once the node has connected, when the
    // search is over.
    EXPECT_EQ(Log().find("192.168.1.255"), std::string::npos);
    EXPECT_TRUE(LogHas("Connecting to Manager machine at IP = 10.0.0.5"));
    Quit();
}

TEST_F(NetworkProcess, ManagerAddressWithMaskZeroIsConnectedWithoutBroadcast)
{
    MakeNamespace({{"veth0", "10.0.0.5/24", "veth1", "192.168.1.17/24"}});
    WriteConfig("ManagerMachineIP = 192.168.1.17");
    ListenManager("192.168.1.17");
    std::string error;
    bool opened = false;
    // The echo is open only to count: any broadcast it received would show in DatagramsReceived.
    m_Namespace->Run([&] { opened = m_Echo.Open(FakeDiscoveryEcho::Options{}, &error); });
    ASSERT_TRUE(opened) << error;
    SpawnNode();
    AcceptNode();
    EXPECT_EQ(m_Echo.DatagramsReceived(), 0u);
    EXPECT_EQ(Log().find("Looking for the Manager machine"), std::string::npos);
    Quit();
}

TEST_F(NetworkProcess, NoAddressBroadcastsOnEveryAdapterUntilAnswered)
{
    MakeNamespace({{"veth0", "10.0.0.5/24", "veth1", "192.168.1.17/24"}});
    // No ManagerMachineIP line at all, so the node has no subnet to limit its search to.
    WriteConfig("");
    ListenManager("0.0.0.0");
    FakeDiscoveryEcho::Options options;
    // The echo receives but stays silent, which forces a complete search without result on both
    // adapters.
    options.answer = false;
    std::string error;
    bool opened = false;
    m_Namespace->Run([&] { opened = m_Echo.Open(options, &error); });
    ASSERT_TRUE(opened) << error;
    SpawnNode();
    EXPECT_TRUE(LogHas("Looking for the Manager machine in 10.0.0.255..."));
    EXPECT_TRUE(LogHas("Looking for the Manager machine in 192.168.1.255..."));
    EXPECT_TRUE(LogHas("No Manager machine was found"));
    // At least one datagram for each of the two adapters; more are fine because the node repeats
    // its search.
    EXPECT_GE(m_Echo.DatagramsReceived(), 2u);
    // The node keeps trying; QUIT from a manager that finally answers ends it.
    m_Echo.Close();
    options.answer = true;
    m_Namespace->Run([&] { opened = m_Echo.Open(options, &error); });
    ASSERT_TRUE(opened) << error;
    AcceptNode();
    Quit();
}

}  // namespace
