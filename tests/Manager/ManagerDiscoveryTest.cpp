// Discovery echo and recovery datagrams of AcqHub as a process: on loopback inside a namespace, and
// across a veth link between two namespaces (a manager host and a node host on 10.0.0.0/24).
#include <gtest/gtest.h>

#include <poll.h>

#include "HubHarness.h"

namespace
{

using hubtest::GlobalConfig;
using hubtest::Hub;

// Runs AcqHub as a separate process in a network namespace, sends it UDP datagrams and judges it
// by its answers, its log and its exit status. One fixture puts the hub and the test's sockets in
// a single namespace; the other joins two namespaces by a link, so that the sender's address
// differs from the hub's. Socket work goes through the namespace's Run, because a socket belongs
// to the namespace in which it is created. The configuration has to be written before the hub
// starts, and an orderly end shows as exit status 1, not 0.
constexpr int kExitNormal = 1;

// A UDP socket of the calling thread's namespace.
class Datagrams
{
public:
    explicit Datagrams(const char* bindAddress = "0.0.0.0", bool broadcast = false)
    {
        m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // Linux refuses to send to a broadcast address from a socket without this option.
        if (broadcast)
            setsockopt(m_socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
        // The port stays 0, so the system picks a free one; the hub's answer comes back to it.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, bindAddress, &local.sin_addr);
        EXPECT_EQ(bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0) << strerror(errno);
    }
    ~Datagrams() { close(m_socket); }

    // A fatal failure here leaves only this method, and the caller goes on. A UDP datagram is sent
    // whole or not at all, so the full size is the only good result.
    void Send(const void* data, size_t size, const char* address, uint16_t port)
    {
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        inet_pton(AF_INET, address, &remote.sin_addr);
        ASSERT_EQ(sendto(m_socket, data, size, 0, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)), ssize_t(size))
            << strerror(errno);
    }

    // One datagram within timeoutMs, with its sender; empty when none came.
    std::vector<uint8_t> Receive(int timeoutMs, sockaddr_in* from = nullptr)
    {
        pollfd ready{m_socket, POLLIN, 0};
        // poll gives 0 on a time-out and -1 on an error; both are reported as no datagram.
        if (poll(&ready, 1, timeoutMs) != 1)
            return {};
        // Larger than the packets exchanged here; whatever exceeds the buffer would be cut off.
        std::vector<uint8_t> data(2048);
        sockaddr_in sender{};
        socklen_t length = sizeof(sender);
        const ssize_t got =
            recvfrom(m_socket, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
        // A failed read gives -1 and ends as an empty vector too, so a caller cannot tell it from
        // silence or from a datagram of no bytes.
        data.resize(got > 0 ? size_t(got) : 0);
        if (from)
            *from = sender;
        return data;
    }

private:
    int m_socket = -1;
};

// Copies the packet into plain bytes, so that an answer can be compared with it as a whole,
// padding and unused name bytes included. The array reference accepts only identities of exactly
// 32 bytes.
std::vector<uint8_t> Discovery(const char (&identity)[32], const char* name)
{
    const CTRL_PACKET__DISCOVERY packet = CtrlMakeDiscovery(identity, name);
    std::vector<uint8_t> bytes(sizeof(packet));
    std::memcpy(bytes.data(), &packet, sizeof(packet));
    return bytes;
}

struct EchoCase
{
    const char* name;
    std::vector<uint8_t> datagram;
    std::vector<uint8_t> answer;  // empty: no answer
};
void PrintTo(const EchoCase& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<uint8_t> Unknown()
{
    // 31 characters and the NUL fill the array exactly. Size and cluster name are right, so the
    // identity alone keeps the hub silent.
    char identity[32] = "0123456789ABCDEF0123456789ABCDE";
    return Discovery(identity, "Studio");
}

// Works on its own copy and drops the last byte, leaving a datagram one byte too short but
// otherwise correct.
std::vector<uint8_t> Shortened(std::vector<uint8_t> bytes)
{
    bytes.pop_back();
    return bytes;
}

// AcqHub of the cluster "Studio" running in a namespace of its own.
class HubOnLoopback : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ACQ_REQUIRE_NETNS();
        ns = std::make_unique<acqtest::NetNamespace>();
        ASSERT_TRUE(ns->ok()) << ns->error();
        // Has to be in place before Start, since the hub takes its cluster name from it. The
        // cluster has a single node, which is why the clients below expect one node in the status.
        acqtest::WriteFile(data.configDir() / "global.cfg", GlobalConfig("Studio", {1}));
        hub = std::make_unique<Hub>(*ns);
        ASSERT_TRUE(hub->Start());
    }

    // Members are destroyed in reverse order: the hub first, then its namespace, then the
    // directory it works in.
    acqtest::TempProgramData data;
    std::unique_ptr<acqtest::NetNamespace> ns;
    std::unique_ptr<Hub> hub;
};

class HubEcho : public HubOnLoopback, public ::testing::WithParamInterface<EchoCase>
{};

TEST_P(HubEcho, AnswersOnlyItsOwnClusterAndClients)
{
    const EchoCase& param = GetParam();
    ns->Run([&] {
        Datagrams udp("127.0.0.1");
        udp.Send(param.datagram.data(), param.datagram.size(), "127.0.0.1", CTRL_PORT__DISCOVERY);
        // Silence can be shown only by waiting the full 500 ms. An expected answer returns as soon
        // as it arrives, so its longer limit costs nothing on a fast machine.
        EXPECT_EQ(udp.Receive(param.answer.empty() ? 500 : acqtest::Scaled(5000)), param.answer);
    });
    // Whatever was sent, the hub must still be running and end in the normal way.
    EXPECT_EQ(hub->Stop(), kExitNormal);
}

// A node gets its own datagram back, even with the name spelled sTUDIO, as long as it matches
// apart from case. A client may send any name and is told the hub's.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, HubEcho,
    ::testing::Values(EchoCase{"NodeSameName", Discovery(szNodeDiscoverySignature, "Studio"),
                               Discovery(szNodeDiscoverySignature, "Studio")},
                      EchoCase{"NodeOtherCase", Discovery(szNodeDiscoverySignature, "sTUDIO"),
                               Discovery(szNodeDiscoverySignature, "sTUDIO")},
                      EchoCase{"NodeForeignCluster", Discovery(szNodeDiscoverySignature, "Stage"), {}},
                      EchoCase{"ClientAnyName", Discovery(szClientDiscoverySignature, "whatever"),
                               Discovery(szClientDiscoverySignature, "Studio")},
                      EchoCase{"UnknownIdentity", Unknown(), {}},
                      EchoCase{"ShortDatagram", Shortened(Discovery(szNodeDiscoverySignature, "Studio")), {}}),
    [](const ::testing::TestParamInfo<EchoCase>& info) { return std::string(info.param.name); });

class HubEchoLog : public HubOnLoopback
{};

TEST_F(HubEchoLog, ForeignPingIsLogged)
{
    ns->Run([&] {
        Datagrams udp("127.0.0.1");
        const std::vector<uint8_t> ping = Discovery(szNodeDiscoverySignature, "Stage");
        udp.Send(ping.data(), ping.size(), "127.0.0.1", CTRL_PORT__DISCOVERY);
        // Besides showing that no answer comes, the wait gives the hub time to handle the ping
        // before it is stopped.
        EXPECT_TRUE(udp.Receive(500).empty());
    });
    EXPECT_EQ(hub->Stop(), kExitNormal);
    EXPECT_NE(acqtest::ReadFile(data.logDir("Manager") / "Log.txt")
                  .find("Manager: Ping from a foreign cluster 'Stage'- ignored"),
              std::string::npos);
}

// Recovery datagrams from this machine: codes 1 to 4 end the manager whether a client is connected
// or not; code 0 drops the client and the manager goes on, or ends it when no client is connected;
// codes from 5 on do nothing.
struct RecoveryCase
{
    // The three fields are the code sent, whether a client is connected when it arrives, and
    // whether the process has to end.
    uint32_t code;
    bool client;
    bool ends;
};
void PrintTo(const RecoveryCase& c, std::ostream* out)
{
    *out << "code " << c.code << (c.client ? " with" : " without") << " a client";
}

class HubRecovery : public HubOnLoopback, public ::testing::WithParamInterface<RecoveryCase>
{};

TEST_P(HubRecovery, EndsTheManagerOrDropsTheClientAsTheCodeSays)
{
    const RecoveryCase& c = GetParam();
    ns->Run([&] {
        hubtest::Client client;
        if (c.client)
        {
            // Inside the lambda a fatal failure leaves only the lambda; the checks after Run are
            // still made.
            ASSERT_TRUE(client.Connect());
            // A status reply shows that the hub is serving this client before the recovery
            // datagram goes out.
            EXPECT_EQ(client.Status().nodes.size(), 1u);
        }
        Datagrams udp("127.0.0.1");
        const CTRL_PACKET__RECOVERY recovery = CtrlMakeRecovery(c.code);
        udp.Send(&recovery, sizeof(recovery), "127.0.0.1", CTRL_PORT__MANAGER_RECOVERY);
        if (c.client)
        {
            // The client's connection ends with the manager, or alone (code 0).
            const bool dropped = c.code <= 4;
            EXPECT_EQ(client.EndedWithin(dropped ? acqtest::Scaled(5000) : 500), dropped);
            if (!dropped)
            {
                EXPECT_EQ(client.Status().nodes.size(), 1u) << "the client stays connected";
            }
        }
    });
    // WaitProcess gives -1 while the process is still running. A hub that should survive is
    // watched for a full second; one that should end has up to ten, scaled.
    const int status = acqtest::NetNamespace::WaitProcess(hub->Pid(), c.ends ? acqtest::Scaled(10000) : 1000);
    if (c.ends)
    {
        ASSERT_NE(status, -1) << "AcqHub is still running";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitNormal);
        // The process is gone and its status already taken, so the Stop at the end does not apply.
        return;
    }
    EXPECT_EQ(status, -1) << "AcqHub ended";
    if (c.client && c.code == 0)
    {
        // A new client is taken: the manager goes on serving.
        ns->Run([&] {
            hubtest::Client again;
            ASSERT_TRUE(again.Connect());
            EXPECT_EQ(again.Status().nodes.size(), 1u);
        });
        // Tells a dropped client from a restarted service: the same process has logged the loss
        // and then taken the next client.
        EXPECT_NE(acqtest::ReadFile(data.logDir("Manager") / "Log.txt").find("Client: Lost connection"),
                  std::string::npos);
    }
    EXPECT_EQ(hub->Stop(), kExitNormal);
}

// Gives twelve cases, six with a client and six without. Code 0 is the only one whose outcome
// depends on the client: it ends the manager just when none is connected.
std::vector<RecoveryCase> RecoveryCases()
{
    std::vector<RecoveryCase> cases;
    for (const bool client : {false, true})
    {
        cases.push_back({0, client, !client});
        for (uint32_t code = 1; code <= 4; code++)
            cases.push_back({code, client, true});
        cases.push_back({5, client, false});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Codes, HubRecovery, ::testing::ValuesIn(RecoveryCases()),
                         [](const ::testing::TestParamInfo<RecoveryCase>& info) {
                             // gtest needs a unique name of letters and digits for each case, such
                             // as Code0WithClient.
                             return "Code" + std::to_string(info.param.code) +
                                    (info.param.client ? "WithClient" : "WithoutClient");
                         });

// Two hosts on one link: the manager's at 10.0.0.5, a node's at 10.0.0.6.
class HubTwoHosts : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ACQ_REQUIRE_NETNS();
        // Both ends of the link start in the manager's namespace, veth1 without an address because
        // it is about to be moved.
        manager = std::make_unique<acqtest::NetNamespace>(
            std::vector<acqtest::NetNamespace::VethPair>{{"veth0", "10.0.0.5/24", "veth1", ""}});
        ASSERT_TRUE(manager->ok()) << manager->error();
        node = std::make_unique<acqtest::NetNamespace>();
        ASSERT_TRUE(node->ok()) << node->error();
        ASSERT_EQ(manager->System("ip link set veth1 netns " + node->name()), 0);
        ASSERT_EQ(node->System("ip addr add 10.0.0.6/24 broadcast + dev veth1 && ip link set veth1 up"), 0);
        acqtest::WriteFile(data.configDir() / "global.cfg",
                           GlobalConfig("Studio", {1}, "ManagerMachineIP = 10.0.0.5, 255.255.255.0\n"));
    }
    // The hub is a local of each test and is gone by now, so no process of the test is left in a
    // namespace when it is removed.
    void TearDown() override
    {
        node.reset();
        manager.reset();
    }

    std::string ManagerLog() const { return acqtest::ReadFile(data.logDir("Manager") / "Log.txt"); }

    acqtest::TempProgramData data;
    std::unique_ptr<acqtest::NetNamespace> manager;
    std::unique_ptr<acqtest::NetNamespace> node;
};

TEST_F(HubTwoHosts, BroadcastIsHeardWithAddressAndMaskConfigured)
{
    Hub hub(*manager, "10.0.0.5");
    ASSERT_TRUE(hub.Start());
    node->Run([&] {
        Datagrams udp("10.0.0.6", /*broadcast=*/true);
        const std::vector<uint8_t> discovery = Discovery(szNodeDiscoverySignature, "Studio");
        udp.Send(discovery.data(), discovery.size(), "10.0.0.255", CTRL_PORT__DISCOVERY);
        sockaddr_in from{};
        // The answer is the node's datagram unchanged, and its sender is kept to learn where the
        // manager can be reached.
        EXPECT_EQ(udp.Receive(acqtest::Scaled(5000), &from), discovery);
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, address, sizeof(address));
        EXPECT_STREQ(address, "10.0.0.5") << "the answer comes from the address the manager listens on";
        // That address takes the node's control connection.
        EXPECT_TRUE(hubtest::WaitForListener(address, CTRL_PORT__CONTROL, acqtest::Scaled(3000)));
    });
    EXPECT_EQ(hub.Stop(), kExitNormal);
}

TEST_F(HubTwoHosts, RecoveryFromAnotherHostIsIgnored)
{
    Hub hub(*manager, "10.0.0.5");
    ASSERT_TRUE(hub.Start());
    node->Run([&] {
        Datagrams udp("10.0.0.6");
        // Code 1 ends the manager when it comes from its own machine, with or without a client, so
        // only the sender's address can make the difference here.
        const CTRL_PACKET__RECOVERY quit = CtrlMakeRecovery(1);
        udp.Send(&quit, sizeof(quit), "10.0.0.5", CTRL_PORT__MANAGER_RECOVERY);
    });
    // The wait comes before Stop, so that an end caused by the foreign datagram is not mistaken
    // for the ordinary one.
    EXPECT_EQ(acqtest::NetNamespace::WaitProcess(hub.Pid(), 1500), -1) << "AcqHub ended on a foreign recovery request";
    // The same request from the manager's own host ends it.
    EXPECT_EQ(hub.Stop(), kExitNormal);
    // The log names the address the node's socket was bound to, which shows that the datagram did
    // arrive and was turned down, not lost on the link.
    EXPECT_NE(ManagerLog().find("Manager: Recovery request from 10.0.0.6 ignored"), std::string::npos) << ManagerLog();
}

}  // namespace
