// The cluster end to end: AcqHub and two AcqNode processes in a private network namespace, driven
// by the stand-in client as a remote client would drive them.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ClusterFixture.h"
#include "Copied.h"

namespace e2e
{
namespace
{

uint64_t Ipv4(const char* text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;  // network byte order in the low four bytes, as the node entries hold it
}

// An answer "at once": well before the 10 s an action waits for a silent node, however loaded the
// machine.
constexpr auto kAtOnce = 8s;

bool IsPacket(const CtrlResponse& response, uint32_t command, uint32_t requestId)
{
    return response.command == command && response.requestId == requestId;
}

// ---------------------------------------------------------------------------------------------
// Cluster up, status, configuration summary, logs, quit

TEST_F(ClusterTest, ClusterComesUpAnswersAndQuits)
{
    WriteClusterConfig();
    ClusterProcess& manager = StartManagerAndClient();

    // Each handshake ends with a 301 that shows the new node configured.
    ClusterProcess& node1 = StartNode(1);
    std::optional<CtrlClusterStatus> notified = m_Client.WaitForNotification(
        [](const CtrlClusterStatus& status) {
            const std::optional<NodeEntry> entry = FindNode(status, 1);
            return entry && entry->state == IDLE && entry->configWord == CTRL_NODE_VERSION;
        },
        kClusterWait);
    ASSERT_TRUE(notified) << "no 301 after the handshake of node 1";
    EXPECT_EQ(NodeState(*notified, 2), uint32_t(OFFLINE));
    EXPECT_NE(Copied(notified->head.state), uint32_t(IDLE)) << "one node of two cannot make the cluster IDLE";

    ClusterProcess& node2 = StartNode(2);
    notified = m_Client.WaitForNotification(
        [](const CtrlClusterStatus& status) {
            const std::optional<NodeEntry> entry = FindNode(status, 2);
            return entry && entry->state == IDLE && entry->configWord == CTRL_NODE_VERSION;
        },
        kClusterWait);
    ASSERT_TRUE(notified) << "no 301 after the handshake of node 2";
    EXPECT_EQ(Copied(notified->head.state), uint32_t(IDLE));

    // GET_STATUS: the stored cluster status, one entry per node.
    std::optional<CtrlClusterStatus> status = m_Client.GetStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(Copied(status->head.state), uint32_t(IDLE));
    ASSERT_EQ(status->nodes.size(), 2u);
    for (uint32_t n = 1; n <= 2; n++)
    {
        SCOPED_TRACE("node " + std::to_string(n));
        const std::optional<NodeEntry> entry = FindNode(*status, n);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->state, uint32_t(IDLE));
        EXPECT_EQ(entry->streamPort, 5600 + n);
        EXPECT_EQ(entry->recoveryPort, 5700 + n);
        EXPECT_EQ(entry->configWord, 0x04020100u);
        // The nodes listen on every interface (0), so the manager shows their control connection's address.
        EXPECT_EQ(entry->streamAddress, Ipv4("127.0.0.1"));
    }
    ASSERT_EQ(status->errors.size(), 3u);
    for (const CtrlErrorEntry& entry : status->errors)
        EXPECT_EQ(entry.code, 0u) << entry.id << ": " << entry.text;
    EXPECT_EQ(status->types.size(), 2u);

    // GET_CONFIG: the manager's own topology.
    const uint32_t configId = m_Client.Send(CTRL_REQUEST__GET_CONFIG);
    std::optional<CtrlResponse> reply = m_Client.Reply(configId);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->command, uint32_t(RESPONSE__CONFIG));
    CtrlClusterConfig config;
    ASSERT_EQ(CtrlDecodeClusterConfig(reply->body.data(), reply->body.size(), &config), CTRL_DECODE__OK);
    EXPECT_EQ(config.nodeCount, 2u);
    EXPECT_EQ(config.clusterName, kClusterName);
    EXPECT_EQ(config.rows.size(), 2u);

    // QUIT: every node answers and ends with exit code 10; the manager ends on a recovery datagram.
    const uint32_t quitId = m_Client.Send(CTRL_REQUEST__QUIT);
    reply = m_Client.Reply(quitId);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->command, uint32_t(RESPONSE__STATUS));
    for (const CtrlErrorEntry& entry : reply->entries)
        EXPECT_LT(entry.code, 2u) << entry.id << ": " << entry.text;
    EXPECT_EQ(node1.WaitForExit(kExitWait), 10);
    EXPECT_EQ(node2.WaitForExit(kExitWait), 10);
    EXPECT_NE(NodeLog(1).find("Graceful quit"), std::string::npos);
    EXPECT_NE(NodeLog(2).find("Graceful quit"), std::string::npos);
    EXPECT_TRUE(m_Client.WaitForNotification([](const CtrlClusterStatus& s) { return s.head.state == OFFLINE; },
                                             10s * kSlowdown))
        << "the manager did not report the cluster OFFLINE after the nodes left";

    SendRecovery("127.0.0.1", CTRL_PORT__MANAGER_RECOVERY, 1);
    EXPECT_EQ(manager.WaitForExit(kExitWait), 1);
}

TEST_F(ClusterTest, LogGetJoinsTheNodeLogsAndTheManagerLog)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());

    // One entry per node, read from its own log file, then the manager's entry (node ID 0).
    const uint32_t logId = m_Client.Send(CTRL_REQUEST__LOG_GET);
    std::optional<CtrlResponse> reply = m_Client.Reply(logId);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->command, uint32_t(RESPONSE__LOG));
    std::vector<CtrlLogEntry> logs;
    ASSERT_EQ(CtrlDecodeLog(reply->body.data(), reply->body.size(), &logs), CTRL_DECODE__OK);
    for (const CtrlLogEntry& entry : logs)
    {
        SCOPED_TRACE("log entry of " + std::to_string(entry.nodeId));
        const std::string file = entry.nodeId == 0 ? ManagerLog() : NodeLog(entry.nodeId);
        EXPECT_FALSE(entry.text.empty());
        EXPECT_EQ(file.compare(0, entry.text.size(), entry.text), 0) << "not the start of its own log file";
        if (entry.nodeId == 0)
            EXPECT_NE(entry.text.find("Cluster name: 'E2E Cluster'"), std::string::npos);
        else
            EXPECT_NE(entry.text.find("Connecting to Manager machine at IP = 127.0.0.1"), std::string::npos);
    }
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const CtrlLogEntry& e) { return e.nodeId == 1; }), 1);
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const CtrlLogEntry& e) { return e.nodeId == 2; }), 1);
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs.back().nodeId, 0u) << "the manager's entry comes last";
}

// ---------------------------------------------------------------------------------------------
// Configuration pushes

std::vector<uint8_t> TextPush(const std::string& global, const std::vector<std::pair<uint32_t, std::string>>& locals)
{
    CtrlConfigPushText push;
    push.globalText = global;
    push.localTexts = locals;
    std::vector<uint8_t> body;
    EXPECT_TRUE(CtrlEncodeConfigPushText(push, &body));
    return body;
}

TEST_F(ClusterTest, TextPushRestartsNodesOverTheSameConnection)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());

    const std::string global = GlobalCfg() + "AllowFailedDevices = 1\n";
    const std::string local1 = LocalCfg(1) + "Options = 0\n";
    const std::string local2 = LocalCfg(2) + "Options = 0\n";
    const uint32_t id = m_Client.Send(CTRL_REQUEST__CONFIG_PUSH__TEXT, TextPush(global, {{1, local1}, {2, local2}}));

    // Step 0 answers 200, step 2 (GET_STATUS) the cluster status as 301.
    std::optional<CtrlResponse> general =
        m_Client.WaitFor([&](const CtrlResponse& r) { return IsPacket(r, RESPONSE__GENERAL, id); }, 30s * kSlowdown);
    ASSERT_TRUE(general) << "no 200 to the push";
    ASSERT_EQ(general->entries.size(), 3u);
    for (const CtrlErrorEntry& entry : general->entries)
        EXPECT_EQ(entry.code, 0u) << entry.id << ": " << entry.text;
    std::optional<CtrlResponse> notified =
        m_Client.WaitFor([&](const CtrlResponse& r) { return IsPacket(r, NOTIFICATION__STATUS, id); }, 30s * kSlowdown);
    ASSERT_TRUE(notified) << "no 301 at the end of the push";
    std::optional<CtrlClusterStatus> status = DecodeStatus(*notified);
    ASSERT_TRUE(status);
    EXPECT_TRUE(ClusterIdleWithNodes(*status));

    // Every file holds the pushed text; each node wrote its own local file.
    EXPECT_EQ(ReadConfig("global.cfg"), global);
    EXPECT_EQ(ReadConfig("local.cfg"), local1);
    EXPECT_EQ(ReadConfig("local2.cfg"), local2);

    // The service loop ran a second pass while the control connection stayed up.
    for (uint32_t n = 1; n <= 2; n++)
    {
        SCOPED_TRACE("node " + std::to_string(n));
        EXPECT_TRUE(WaitUntil([&] { return CountOf(NodeLog(n), "Loading configuration") == 2; }, 10s * kSlowdown))
            << NodeLog(n);
        EXPECT_EQ(CountOf(NodeLog(n), "Connecting to Manager machine"), 1u);
        EXPECT_EQ(ManagerLog().find("Node " + std::to_string(n) + ": Lost connection"), std::string::npos);
    }
    status = m_Client.GetStatus();
    ASSERT_TRUE(status);
    EXPECT_TRUE(ClusterIdleWithNodes(*status));
}

TEST_F(ClusterTest, PushWithoutTheClusterNameLineIsRefused)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    const std::string globalBefore = ReadConfig("global.cfg");
    const std::string localBefore = ReadConfig("local.cfg");

    // The manager looks for exactly `ClusterName = "<its name>"`.
    const struct
    {
        const char* what;
        std::string global;
    } cases[] = {
        {"another cluster", GlobalCfg("Other Cluster")},
        {"other letter case", GlobalCfg("e2e cluster")},
        {"other spacing", "ClusterName=\"E2E Cluster\"\nNodeCount = 2\n"},
    };
    for (const auto& pushCase : cases)
    {
        SCOPED_TRACE(pushCase.what);
        const uint32_t id =
            m_Client.Send(CTRL_REQUEST__CONFIG_PUSH__TEXT, TextPush(pushCase.global, {{1, LocalCfg(1)}}));
        std::optional<CtrlResponse> reply = m_Client.Reply(id);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->command, uint32_t(RESPONSE__GENERAL));
        const CtrlErrorEntry* manager = FindError(reply->entries, 0);
        ASSERT_TRUE(manager);
        EXPECT_EQ(manager->code, 2u);
        EXPECT_EQ(manager->text,
                  "Failed to set new configuration\nSupplied global config doesn't have matching ClusterName");
    }
    EXPECT_EQ(ReadConfig("global.cfg"), globalBefore);
    EXPECT_EQ(ReadConfig("local.cfg"), localBefore);
    for (uint32_t n = 1; n <= 2; n++)
        EXPECT_EQ(CountOf(NodeLog(n), "Loading configuration"), 1u) << "node " << n;
    std::optional<CtrlClusterStatus> status = m_Client.GetStatus();
    ASSERT_TRUE(status);
    EXPECT_TRUE(ClusterIdleWithNodes(*status));
}

TEST_F(ClusterTest, NodeWithADifferentConfigurationIsPutInError)
{
    // Node 2 runs on "another machine" whose global.cfg names the cluster in other letter case.
    WriteClusterConfig();
    const fs::path otherMachine = OtherMachine();
    const fs::path otherConfig = otherMachine / "Velt/Config/Server";
    WriteConfig("global.cfg", GlobalCfg("e2e cluster"), otherConfig);
    WriteConfig("local2.cfg", LocalCfg(2), otherConfig);

    StartManagerAndClient();
    StartNode(1);
    ASSERT_TRUE(
        m_Client.WaitForStatus([](const CtrlClusterStatus& s) { return NodeState(s, 1) == IDLE; }, kClusterWait));
    StartNode(2, otherMachine.string());

    std::optional<CtrlResponse> packet = m_Client.WaitFor(
        [](const CtrlResponse& r) {
            std::optional<CtrlClusterStatus> status = DecodeStatus(r);
            return r.command == NOTIFICATION__STATUS && status && NodeState(*status, 2) == ERROR;
        },
        kClusterWait);
    ASSERT_TRUE(packet) << "node 2 was not put in ERROR";
    std::optional<CtrlClusterStatus> status = DecodeStatus(*packet);
    ASSERT_TRUE(status);
    EXPECT_EQ(Copied(status->head.state), uint32_t(ERROR));
    EXPECT_EQ(NodeState(*status, 1), uint32_t(IDLE));
    const CtrlErrorEntry* nodeError = FindError(status->errors, 2);
    ASSERT_TRUE(nodeError);
    EXPECT_EQ(nodeError->code, 129u);
    EXPECT_EQ(nodeError->text, "Configuration is different from other recorders");
    const CtrlErrorEntry* managerError = FindError(packet->entries, 0);
    ASSERT_TRUE(managerError);
    EXPECT_EQ(managerError->text,
              "Recorder 2 reported configuration that is different from other recorders in the system");
}

TEST_F(ClusterTest, NodeWhoseLogCannotBeOpenedStaysInError)
{
    // Node 2 runs on "another machine" with the same configuration, where its log file cannot be
    // opened: a directory stands in its place (a missing log directory the node would create).
    WriteClusterConfig();
    const fs::path otherMachine = OtherMachine();
    const fs::path otherConfig = otherMachine / "Velt/Config/Server";
    fs::copy_file(ConfigDir() / "global.cfg", otherConfig / "global.cfg");
    fs::copy_file(ConfigDir() / "local2.cfg", otherConfig / "local2.cfg");
    fs::create_directories(otherMachine / "Velt/Log/Server/Log2.txt");

    StartManagerAndClient();
    StartNode(1);
    StartNode(2, otherMachine.string());

    std::optional<CtrlResponse> packet = m_Client.WaitFor(
        [](const CtrlResponse& r) {
            std::optional<CtrlClusterStatus> status = DecodeStatus(r);
            return status && NodeState(*status, 1) == IDLE && NodeState(*status, 2) != OFFLINE;
        },
        kClusterWait);
    ASSERT_TRUE(packet) << "node 2 did not join";
    std::optional<CtrlClusterStatus> status = DecodeStatus(*packet);
    ASSERT_TRUE(status);
    EXPECT_EQ(NodeState(*status, 2), uint32_t(ERROR)) << "a node with a fatal error must not show IDLE";
    const CtrlErrorEntry* nodeError = FindError(status->errors, 2);
    ASSERT_TRUE(nodeError);
    EXPECT_EQ(nodeError->code, 129u);
    EXPECT_EQ(nodeError->text, "Failed to initialize logging subsystem");
}

// ---------------------------------------------------------------------------------------------
// Node loss

// SET_DEBUG_PARAMETERS with log level 0: an action that every node answers at once with 200.
std::vector<uint8_t> DebugLevelBody()
{
    return std::vector<uint8_t>(sizeof(CTRL_PACKET__SET_DEBUG_PARAMETERS), 0);
}

// A failed action's reply: the cluster status, with the node reported "Not responding" (code 2).
void ExpectNotResponding(const CtrlResponse& reply, uint32_t node)
{
    EXPECT_EQ(reply.command, uint32_t(RESPONSE__STATUS)) << "a failed action ends with the cluster status";
    const CtrlErrorEntry* entry = FindError(reply.entries, node);
    ASSERT_TRUE(entry) << "no error entry for node " << node;
    EXPECT_EQ(entry->code, 2u);
    EXPECT_EQ(entry->text, "Not responding");
}

TEST_F(ClusterTest, LostNodeIsReportedNotRespondingAndRejoins)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    ClusterProcess& node2 = *m_Processes.back();

    // A recovery datagram from loopback ends node 2 at once with its code.
    SendRecovery("127.0.0.1", CTRL_PORT__NODE_RECOVERY_BASE + 2, 3);
    EXPECT_EQ(node2.WaitForExit(kExitWait), 3);
    ASSERT_TRUE(m_Client.WaitForNotification([](const CtrlClusterStatus& s) { return NodeState(s, 2) == OFFLINE; },
                                             kClusterWait))
        << "the lost connection was not reported";

    // The next action goes to node 2 too; the manager does not wait the action's 10 s for it.
    const auto sent = Clock::now();
    const uint32_t id = m_Client.Send(CTRL_REQUEST__SET_DEBUG_PARAMETERS, DebugLevelBody());
    std::optional<CtrlResponse> reply = m_Client.Reply(id, 20s * kSlowdown);
    ASSERT_TRUE(reply);
    EXPECT_LT(Clock::now() - sent, kAtOnce);
    ExpectNotResponding(*reply, 2);
    ASSERT_FALSE(HasFatalFailure());
    const CtrlErrorEntry* alive = FindError(reply->entries, 1);
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->code, 0u) << alive->text;
    std::optional<CtrlClusterStatus> status = DecodeStatus(*reply);
    ASSERT_TRUE(status);
    EXPECT_EQ(NodeState(*status, 2), uint32_t(OFFLINE));
    EXPECT_EQ(NodeState(*status, 1), uint32_t(IDLE));
    EXPECT_EQ(Copied(status->head.state), uint32_t(OFFLINE));
    EXPECT_TRUE(ManagerLogShows("Manager: Timed out executing request"));

    // Node 2 started again rejoins and the cluster is IDLE again.
    StartNode(2);
    EXPECT_TRUE(m_Client.WaitForStatus(ClusterIdleWithNodes, kClusterWait)) << "node 2 did not rejoin";
}

TEST_F(ClusterTest, NodeLostDuringAnActionEndsItAtOnce)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    ClusterProcess& node2 = *m_Processes.back();

    // Node 2 holds the action open (stopped, its connection still up) until it is killed.
    node2.Signal(SIGSTOP);
    const uint32_t id = m_Client.Send(CTRL_REQUEST__SET_DEBUG_PARAMETERS, DebugLevelBody());
    EXPECT_FALSE(m_Client.Reply(id, 1s)) << "the action ended before node 2 answered";
    const auto killed = Clock::now();
    node2.Signal(SIGKILL);
    std::optional<CtrlResponse> reply = m_Client.Reply(id, 20s * kSlowdown);
    ASSERT_TRUE(reply);
    EXPECT_LT(Clock::now() - killed, kAtOnce) << "the manager waited for a node that is gone";
    ExpectNotResponding(*reply, 2);
    ASSERT_FALSE(HasFatalFailure());
    std::optional<CtrlClusterStatus> status = DecodeStatus(*reply);
    ASSERT_TRUE(status);
    EXPECT_EQ(NodeState(*status, 2), uint32_t(OFFLINE));
    EXPECT_EQ(NodeState(*status, 1), uint32_t(IDLE));
}

// Whether every thread of `pid` is traced.
bool AllThreadsTraced(pid_t pid)
{
    std::error_code error;
    bool any = false;
    for (const fs::directory_entry& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    {
        const std::string status = acqtest::ReadFile(task.path() / "status");
        const size_t at = status.find("TracerPid:");
        if (at == std::string::npos || std::strtol(status.c_str() + at + 10, nullptr, 10) == 0)
            return false;
        any = true;
    }
    return any && !error;
}

// A node that loses the processor between two system calls (a loaded machine, its benchmark on every
// core) keeps its connection: strace holds each of its sends 1.5 s after it returns, longer than the
// manager waits for the rest of a started packet. Its log still reaches the client, and nothing
// drops it.
TEST_F(ClusterTest, NodeHeldAfterEachSendKeepsItsConnection)
{
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
        GTEST_FAIL() << "strace is needed (scripts/deps.sh)";
    // A machine that forbids tracing (a container without ptrace) cannot hold the node; anything
    // else that keeps strace from attaching below is a failure.
    if (std::system("strace -q -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace cannot trace a child here (ptrace not permitted)";
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    ClusterProcess& node2 = *m_Processes.back();
    const std::string script = "exec strace -q -f -o /dev/null -p " + std::to_string(node2.Pid()) +
                               " -e trace=sendto,sendmsg -e inject=sendto,sendmsg:delay_exit=1500000";
    const pid_t tracer = m_Namespace->Spawn({"/bin/sh", "-c", script});
    ASSERT_GT(tracer, 0);
    const bool traced = WaitUntil([&] { return AllThreadsTraced(node2.Pid()); }, 10s * kSlowdown);
    std::optional<CtrlResponse> reply;
    if (traced)
    {
        const uint32_t id = m_Client.Send(CTRL_REQUEST__LOG_GET);
        reply = m_Client.Reply(id, 20s * kSlowdown);
    }
    acqtest::NetNamespace::StopProcess(tracer, 5000);  // detaches from the node
    ASSERT_TRUE(traced) << "strace did not attach to node 2";
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->command, uint32_t(RESPONSE__LOG));
    for (const CtrlErrorEntry& entry : reply->entries)
        EXPECT_EQ(entry.code, 0u) << entry.id << ": " << entry.text;
    std::vector<CtrlLogEntry> logs;
    ASSERT_EQ(CtrlDecodeLog(reply->body.data(), reply->body.size(), &logs), CTRL_DECODE__OK);
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const CtrlLogEntry& e) { return e.nodeId == 2; }), 1);
    const std::string log = ManagerLog();
    EXPECT_EQ(log.find("Node 2: Packet not complete in time"), std::string::npos);
    EXPECT_EQ(log.find("Node 2: Lost connection"), std::string::npos);
}

TEST_F(ClusterTest, SilentNodeTimesOutWithStatus130)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    ClusterProcess& node2 = *m_Processes.back();

    // A hung node keeps its connection: the action waits its whole time-out (10 s) for it.
    node2.Signal(SIGSTOP);
    const auto sent = Clock::now();
    const uint32_t id = m_Client.Send(CTRL_REQUEST__SET_DEBUG_PARAMETERS, DebugLevelBody());
    std::optional<CtrlResponse> reply = m_Client.Reply(id, 30s * kSlowdown);
    ASSERT_TRUE(reply);
    EXPECT_GT(Clock::now() - sent, 9s);
    ExpectNotResponding(*reply, 2);
    ASSERT_FALSE(HasFatalFailure());
    std::optional<CtrlClusterStatus> status = DecodeStatus(*reply);
    ASSERT_TRUE(status);
    // Still connected, so still counted: its status carries the manager's verdict, its state stays.
    EXPECT_EQ(NodeState(*status, 2), uint32_t(IDLE));
    const CtrlErrorEntry* statusError = FindError(status->errors, 2);
    ASSERT_TRUE(statusError);
    EXPECT_EQ(statusError->code, 130u);
    EXPECT_EQ(statusError->text, "Not responding");

    // Woken up, the node's late answer is dropped and the cluster goes on.
    node2.Signal(SIGCONT);
    EXPECT_TRUE(ManagerLogShows("Node 2: Unknown notification packet or late response"));
    const uint32_t next = m_Client.Send(CTRL_REQUEST__SET_DEBUG_PARAMETERS, DebugLevelBody());
    reply = m_Client.Reply(next);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->command, uint32_t(RESPONSE__GENERAL));
    for (const CtrlErrorEntry& entry : reply->entries)
        EXPECT_EQ(entry.code, 0u) << entry.id << ": " << entry.text;
}

// Requests whose subsystems the nodes do not have yet (or that name no scene) are answered at once: every node's entry
// carries code 2 and the reason, nobody is reported "Not responding", and the nodes stay IDLE.
TEST_F(ClusterTest, RequestsOfMissingSubsystemsAreAnsweredAtOnce)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    const struct
    {
        uint32_t command;
        size_t bodySize;
        const char* nodeText;
    } cases[] = {
        // No general storage is set here (nor is there such a scene).
        {CTRL_REQUEST__UPLOAD_START, 52, "Cannot start upload - no general storage is set"},
        {CTRL_REQUEST__PROCESS_START, 3553, nullptr},
    };
    for (const auto& request : cases)
    {
        SCOPED_TRACE(CtrlCommandName(request.command));
        const auto sent = Clock::now();
        const uint32_t id = m_Client.Send(request.command, std::vector<uint8_t>(request.bodySize, 0));
        std::optional<CtrlResponse> reply = m_Client.Reply(id, 30s * kSlowdown);
        ASSERT_TRUE(reply) << m_Client.History();
        EXPECT_LT(Clock::now() - sent, kAtOnce);
        EXPECT_EQ(reply->command, uint32_t(RESPONSE__STATUS));
        for (uint32_t n = 1; n <= 2; n++)
        {
            const CtrlErrorEntry* entry = FindError(reply->entries, n);
            ASSERT_TRUE(entry) << "node " << n;
            EXPECT_EQ(entry->code, 2u) << "node " << n;
            EXPECT_EQ(entry->text.find("Not responding"), std::string::npos) << "node " << n << ": " << entry->text;
            if (request.nodeText)
            {
                EXPECT_NE(entry->text.find(request.nodeText), std::string::npos) << "node " << n << ": " << entry->text;
            }
        }
        std::optional<CtrlClusterStatus> status = DecodeStatus(*reply);
        ASSERT_TRUE(status);
        EXPECT_TRUE(ClusterIdleWithNodes(*status));
    }
    // An export of a scene the nodes do not have starts and ends at once on each node, which says why.
    const uint32_t id = m_Client.Send(CTRL_REQUEST__EXPORT_START, std::vector<uint8_t>(2764, 0));
    std::optional<CtrlResponse> reply = m_Client.Reply(id, 30s * kSlowdown);
    ASSERT_TRUE(reply) << m_Client.History();
    for (uint32_t n = 1; n <= 2; n++)
    {
        const CtrlErrorEntry* entry = FindError(reply->entries, n);
        ASSERT_TRUE(entry) << "node " << n;
        EXPECT_NE(entry->text.find("Cannot open recording metadata file"), std::string::npos)
            << "node " << n << ": " << entry->text;
    }
    EXPECT_TRUE(m_Client.WaitForStatus(ClusterIdleWithNodes, kClusterWait)) << m_Client.History();
}

// Playback of a recording no node has: every node's entry carries code 2 and the reason, the nodes
// play nothing, and PLAYBACK_STOP brings them back to IDLE.
TEST_F(ClusterTest, PlaybackOfAnUnknownRecordingFailsAndStopReturnsToIdle)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t start = m_Client.Send(CTRL_REQUEST__PLAYBACK_START, std::vector<uint8_t>(52, 0));
    std::optional<CtrlResponse> reply = m_Client.Reply(start, 30s * kSlowdown);
    ASSERT_TRUE(reply) << m_Client.History();
    EXPECT_EQ(reply->command, uint32_t(RESPONSE__STATUS));
    for (uint32_t n = 1; n <= 2; n++)
    {
        const CtrlErrorEntry* entry = FindError(reply->entries, n);
        ASSERT_TRUE(entry) << "node " << n;
        EXPECT_EQ(entry->code, 2u) << "node " << n;
        EXPECT_NE(entry->text.find("Cannot open recording metadata file"), std::string::npos) << entry->text;
    }
    const uint32_t stop = m_Client.Send(CTRL_REQUEST__PLAYBACK_STOP, {});
    reply = m_Client.Reply(stop, 30s * kSlowdown);
    ASSERT_TRUE(reply) << m_Client.History();
    std::optional<CtrlClusterStatus> status = DecodeStatus(*reply);
    ASSERT_TRUE(status);
    EXPECT_TRUE(ClusterIdleWithNodes(*status));
}

// ---------------------------------------------------------------------------------------------
// Discovery by broadcast

// Two subnets on one veth pair; the manager is configured with veth0's address and a /24 mask, so
// the nodes must find it by broadcasting into 10.77.0.0/24.
class ClusterDiscoveryTest : public ClusterTest
{
protected:
    void SetUp() override { SetUpCluster({{"veth0", "10.77.0.1/24", "veth1", "10.77.1.1/24"}}); }
};

TEST_F(ClusterDiscoveryTest, NodesFindTheManagerByBroadcast)
{
    WriteClusterConfig("10.77.0.1, 255.255.255.0");
    // A node of another cluster on the same network is not answered.
    const fs::path foreignMachine = OtherMachine();
    const fs::path foreignConfig = foreignMachine / "Velt/Config/Server";
    WriteConfig("global.cfg", GlobalCfg("Foreign Cluster", "10.77.0.1, 255.255.255.0", 3), foreignConfig);
    WriteConfig("local3.cfg", LocalCfg(3), foreignConfig);

    StartManagerAndClient("10.77.0.1");
    StartNode(1);
    StartNode(2);
    StartNode(3, foreignMachine.string());

    std::optional<CtrlClusterStatus> status = m_Client.WaitForStatus(ClusterIdleWithNodes, kClusterWait);
    ASSERT_TRUE(status) << "the nodes did not find the manager";
    for (uint32_t n = 1; n <= 2; n++)
    {
        SCOPED_TRACE("node " + std::to_string(n));
        const std::optional<NodeEntry> entry = FindNode(*status, n);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->streamAddress, Ipv4("10.77.0.1"));
        // The search is logged before the connection; the file keeps the order.
        EXPECT_TRUE(NodeLogShows(n, "Connecting to Manager machine at IP = 10.77.0.1")) << NodeLog(n);
        const std::string log = NodeLog(n);
        EXPECT_NE(log.find("Looking for the Manager machine in 10.77.0.255..."), std::string::npos) << log;
        EXPECT_EQ(log.find("Looking for the Manager machine in 10.77.1.255"), std::string::npos)
            << "only adapters in the configured subnet are searched";
    }
    EXPECT_TRUE(ManagerLogShows("Manager: Discovery request from 10.77.0.1"));

    EXPECT_TRUE(ManagerLogShows("Manager: Ping from a foreign cluster", 15s * kSlowdown)) << ManagerLog();
    EXPECT_TRUE(WaitUntil(
        [&] {
            return acqtest::ReadFile(foreignMachine / "Velt/Log/Server/Log3.txt")
                       .find("No Manager machine was found") != std::string::npos;
        },
        15s * kSlowdown));
    status = m_Client.GetStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->nodes.size(), 2u);
}

}  // namespace
}  // namespace e2e
