// AcqHub as a process: start-up rules, actions driven through fake nodes, time-outs, connections.
// Every test runs the program in a network namespace of its own (port 5555 never collides).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "HubHarness.h"
#include "Protocol/CtrlStopAnswer.h"

namespace
{

using hubtest::Client;
using hubtest::FakeCluster;
using hubtest::GlobalConfig;
using hubtest::Hub;
using hubtest::NodeScript;
using hubtest::RepliesTo;

constexpr int kExitNormal = 1;
constexpr int kExitSecondInstance = 10;

class HubProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ACQ_REQUIRE_NETNS();
        ns = std::make_unique<acqtest::NetNamespace>();
        ASSERT_TRUE(ns->ok()) << ns->error();
    }

    void WriteGlobal(const std::string& text) { acqtest::WriteFile(data.configDir() / "global.cfg", text); }
    std::string ManagerLog() const { return acqtest::ReadFile(data.logDir("Manager") / "Log.txt"); }

    // Whether the manager's log shows `text` past offset `from` within `base` (stretched by kSlowdown).
    bool LogShows(const std::string& text, size_t from, std::chrono::milliseconds base) const
    {
        const hubtest::Clock::time_point deadline = hubtest::Clock::now() + acqtest::Scaled(base);
        while (ManagerLog().find(text, from) == std::string::npos)
        {
            if (hubtest::Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Runs AcqHub to completion inside the namespace; its exit code and standard output.
    int RunToEnd(std::string* output)
    {
        const std::string outputFile = (data.path() / "hub-output.txt").string();
        const int code = ns->System("timeout " + std::to_string(acqtest::Scaled(20)) + " " +
                                    (acqtest::OutputDir() / "AcqHub").string() + " > " + outputFile + " 2>&1");
        *output = acqtest::ReadFile(outputFile);
        return code;
    }

    // AcqHub for the cluster "Studio" with `cameras` per node, a fake node for each (node n with the
    // extra script rules rules[n - 1], when given) and a connected client; `body` runs inside the
    // namespace once every node is IDLE. Then the hub must stop normally.
    template <typename Body>
    void WithIdleCluster(const std::vector<uint32_t>& cameras, const std::vector<std::string>& rules, Body body)
    {
        WriteGlobal(GlobalConfig("Studio", cameras));
        Hub hub(*ns);
        ASSERT_TRUE(hub.Start());
        ns->Run([&] {
            FakeCluster nodes;
            for (uint32_t n = 1; n <= cameras.size(); n++)
                nodes.Add(NodeScript(n, "Studio", cameras, n <= rules.size() ? rules[n - 1] : ""));
            Client client;
            ASSERT_TRUE(client.Connect());
            ASSERT_TRUE(client.WaitForNodeStates(std::vector<uint32_t>(cameras.size(), IDLE)));
            body(nodes, client);
        });
        EXPECT_EQ(hub.Stop(), kExitNormal);
    }

    // AcqHub for a one-node cluster "Studio" with nothing connected; `body` runs inside the namespace
    // with the manager's address. Then the hub must stop normally.
    template <typename Body>
    void WithLoneHub(Body body)
    {
        WriteGlobal(GlobalConfig("Studio", {1}));
        Hub hub(*ns);
        ASSERT_TRUE(hub.Start());
        ns->Run([&] {
            sockaddr_in manager{};
            ASSERT_TRUE(AcqCtlParseAddress("127.0.0.1", CTRL_PORT__CONTROL, &manager));
            body(manager);
        });
        EXPECT_EQ(hub.Stop(), kExitNormal);
    }

    acqtest::TempProgramData data;
    std::unique_ptr<acqtest::NetNamespace> ns;
};

TEST_F(HubProcess, SecondInstanceExitsWith10)
{
    WriteGlobal(GlobalConfig("Studio", {1}));
    Hub hub(*ns);
    ASSERT_TRUE(hub.Start());
    std::string output;
    EXPECT_EQ(RunToEnd(&output), kExitSecondInstance);
    EXPECT_NE(output.find("Another instance is running\n"), std::string::npos) << output;
    EXPECT_TRUE(hub.Running());
    EXPECT_EQ(hub.Stop(), kExitNormal);
}

// Port 5555 held by another program: the manager names its address, the port and the reason once,
// retries, and opens its ports as soon as the other program lets go.
TEST_F(HubProcess, PortInUseIsToldOnceWithItsReasonAndRetried)
{
    WriteGlobal(GlobalConfig("Studio", {1}));
    int holder = -1;
    ns->Run([&] {
        holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(CTRL_PORT__CONTROL);
        if (holder >= 0 &&
            (bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(holder, 1) != 0))
        {
            close(holder);
            holder = -1;
        }
    });
    ASSERT_GE(holder, 0) << std::strerror(errno);
    Hub hub(*ns);
    ASSERT_TRUE(hub.Start());
    const std::string told = "ERROR: Couldn't create main listening socket (port 5555): Address already in use; "
                             "retrying every 5 s\n";
    const auto logShows = [&](const std::string& text) { return LogShows(text, 0, std::chrono::seconds(10)); };
    EXPECT_TRUE(logShows(told)) << ManagerLog();
    // Long enough for one retry at least, which must not tell it again.
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    close(holder);
    EXPECT_TRUE(logShows("Manager: ports 5555 and 5559 open\n")) << ManagerLog();
    const std::string log = ManagerLog();
    EXPECT_EQ(log.find(told), log.rfind(told)) << log;
    // The address it binds, once too.
    EXPECT_NE(log.find("Manager: IP = "), std::string::npos) << log;
    EXPECT_EQ(log.find("Manager: IP = "), log.rfind("Manager: IP = ")) << log;
    EXPECT_EQ(hub.Stop(), kExitNormal);
}

// SIGTERM and SIGINT end the manager as a recovery request does (exit code 1, the log says why),
// whether it serves, retries a port that another program holds, or waits for its address.
TEST_F(HubProcess, StopSignalEndsItAsARecoveryRequestDoes)
{
    struct StopCase
    {
        const char* title;
        int signal;
        const char* extra;        // appended to global.cfg
        bool holdPort;            // another program holds 5555
        const char* waitingLine;  // what the log shows before the signal
    };
    const StopCase cases[] = {
        {"serving", SIGTERM, "", false, "Manager: IP = "},
        {"serving", SIGINT, "", false, "Manager: IP = "},
        {"retrying its port", SIGTERM, "", true, "Couldn't create main listening socket (port 5555)"},
        {"waiting for its address", SIGINT, "ManagerMachineIP = 10.99.0.1, 255.255.255.0\n", false,
         "Requested IP is not available"},
    };
    for (const StopCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.title) + ", signal " + std::to_string(c.signal));
        WriteGlobal(GlobalConfig("Studio", {1}, c.extra));
        const size_t before = ManagerLog().size();
        int holder = -1;
        if (c.holdPort)
            ns->Run([&] {
                holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(CTRL_PORT__CONTROL);
                int reuse = 1;
                setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
                if (bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(holder, 1) != 0)
                {
                    close(holder);
                    holder = -1;
                }
            });
        ASSERT_TRUE(!c.holdPort || holder >= 0) << std::strerror(errno);
        Hub hub(*ns);
        ASSERT_TRUE(hub.Start(!c.holdPort && !c.extra[0]));
        const auto logShows = [&](const std::string& text) { return LogShows(text, before, std::chrono::seconds(20)); };
        ASSERT_TRUE(logShows(c.waitingLine)) << ManagerLog().substr(before);
        EXPECT_EQ(hub.StopWithSignal(c.signal), kExitNormal) << ManagerLog().substr(before);
        if (holder >= 0)
            close(holder);
        const std::string signalName = c.signal == SIGTERM ? "SIGTERM" : "SIGINT";
        EXPECT_TRUE(logShows("Manager: " + signalName + " received: quitting\n")) << ManagerLog().substr(before);
    }
}

TEST_F(HubProcess, RefusesToRunOnAnotherRecordersMachine)
{
    WriteGlobal(GlobalConfig("Studio", {1, 1}));
    acqtest::WriteFile(data.configDir() / "local.cfg", "NodeID = 2\n");
    std::string output;
    EXPECT_EQ(RunToEnd(&output), kExitNormal);
    EXPECT_NE(ManagerLog().find("ERROR: Don't run AcqHub on this machine"), std::string::npos) << ManagerLog();
}

TEST_F(HubProcess, MissingConfigurationEndsTheStart)
{
    std::string output;
    EXPECT_EQ(RunToEnd(&output), kExitNormal);
    EXPECT_NE(ManagerLog().find("Failed to load global configuration"), std::string::npos) << ManagerLog();
}

// A global.cfg that loads only with warnings, which the nodes then refuse: the manager serves the
// client all the same, says why in its log and in its entry of the status the client reads, and a
// sound push clears it.
TEST_F(HubProcess, GlobalFileWithWarningsIsServedAndTheStatusSaysWhy)
{
    WriteGlobal(GlobalConfig("Studio", {1}, "CamerasConnectedToNode2 = 1\n"));
    Hub hub(*ns);
    ASSERT_TRUE(hub.Start());
    const std::string why =
        "Config: 'CamerasConnectedToNode' refers to incorrect node\nCurrent global config is incorrect";
    ns->Run([&] {
        Client client;
        ASSERT_TRUE(client.Connect());
        const CtrlClusterStatus status = client.Status();
        ASSERT_FALSE(status.errors.empty());
        EXPECT_EQ(status.errors[0].id, 0u);
        EXPECT_EQ(status.errors[0].code, uint32_t(ERROR_CODE__CONFIG_FAILURE));
        EXPECT_EQ(status.errors[0].text, why);

        // Node 1 is not there to take it: the push stands, and the manager's entry is clear.
        std::vector<uint8_t> push;
        ASSERT_TRUE(CtrlEncodeConfigPushText({GlobalConfig("Studio", {1}), {}}, &push));
        client.Request(CTRL_REQUEST__CONFIG_PUSH__TEXT, 31, push, RESPONSE__STATUS);
        const CtrlClusterStatus after = client.Status(32);
        ASSERT_FALSE(after.errors.empty());
        EXPECT_EQ(after.errors[0].code, 0u);
        EXPECT_EQ(after.errors[0].text, "");
    });
    EXPECT_EQ(hub.Stop(), kExitNormal);
    const std::string log = ManagerLog();
    EXPECT_NE(log.find("ERROR: Config: 'CamerasConnectedToNode' refers to incorrect node\n"
                       "ERROR: Current global config is incorrect: the nodes will not start with it\n"),
              std::string::npos)
        << log;
}

// Lock, log and configuration lie under the program-data path: one they cannot use ends the start
// as a configuration that cannot be loaded does, with the reason on standard output.
TEST_F(HubProcess, UnusableProgramDataPathEndsTheStart)
{
    WriteGlobal(GlobalConfig("Studio", {1}));
    const std::string base = data.path().string() + "/";
    for (const size_t length : {size_t(2035), size_t(3000)})
    {
        SCOPED_TRACE(length);
        std::string output;
        {
            acqtest::ScopedEnv tooLong("ACQ_PROGRAM_DATA", base + std::string(length - base.size(), 'd'));
            EXPECT_EQ(RunToEnd(&output), kExitNormal);
        }
        EXPECT_NE(output.find("The program-data path (ACQ_PROGRAM_DATA) is too long: its configuration directory "
                              "does not fit in 2047 characters\n"),
                  std::string::npos)
            << output;
        EXPECT_EQ(output.find("Another instance is running"), std::string::npos) << output;
    }
}

TEST_F(HubProcess, HelpPrintsTheUsageAndStartsNothing)
{
    const std::string outputFile = (data.path() / "hub-help.txt").string();
    EXPECT_EQ(ns->System("timeout " + std::to_string(acqtest::Scaled(20)) + " " +
                         (acqtest::OutputDir() / "AcqHub").string() + " --help > " + outputFile + " 2>&1"),
              0);
    const std::string output = acqtest::ReadFile(outputFile);
    EXPECT_NE(output.find("usage: AcqHub\n"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(data.path() / "Velt/node_manager_lock"));
}

// A fresh program-data directory gets the manager's directories, so the start goes as far as the
// configuration; a directory that cannot be made is reported as what it is.
TEST_F(HubProcess, ProgramDataDirectoriesAreMadeOrReported)
{
    {
        acqtest::TempDir fresh("acq-fresh-data");
        acqtest::ScopedEnv programData("ACQ_PROGRAM_DATA", fresh.path().string());
        std::string output;
        EXPECT_EQ(RunToEnd(&output), kExitNormal);
        EXPECT_EQ(std::filesystem::status(fresh.path() / "Velt/Log/Manager").permissions(),
                  std::filesystem::perms(0755));
        EXPECT_TRUE(std::filesystem::exists(fresh.path() / "Velt/Config/Server"));
        EXPECT_NE(
            acqtest::ReadFile(fresh.path() / "Velt/Log/Manager/Log.txt").find("Failed to load global configuration"),
            std::string::npos);
    }
    {
        acqtest::TempDir fresh("acq-fresh-data");
        acqtest::WriteFile(fresh.path() / "Velt", "not a directory");
        acqtest::ScopedEnv programData("ACQ_PROGRAM_DATA", fresh.path().string());
        std::string output;
        EXPECT_EQ(RunToEnd(&output), kExitNormal);
        EXPECT_NE(output.find("Cannot create the program-data directory " + (fresh.path() / "Velt").string() +
                              ": a file of that name is in the way\n"),
                  std::string::npos)
            << output;
        EXPECT_EQ(output.find("Another instance is running"), std::string::npos) << output;
    }
}

TEST_F(HubProcess, PreviewStartIsAnsweredByOneFinalStatus)
{
    WithIdleCluster({2, 1}, {}, [](FakeCluster& nodes, Client& client) {
        const std::vector<CtrlResponse> packets =
            client.Request(CTRL_REQUEST__PREVIEW_START, 5, {}, RESPONSE__STATUS, acqtest::Scaled(15000), 800);
        const std::vector<CtrlResponse> replies = RepliesTo(packets, 5);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].command, uint32_t(RESPONSE__STATUS));
        CtrlClusterStatus status;
        ASSERT_EQ(CtrlDecodeClusterStatus(replies[0].body.data(), replies[0].body.size(), &status), CTRL_DECODE__OK);
        EXPECT_EQ(uint32_t(status.head.state), uint32_t(PREVIEW));
        EXPECT_EQ(status.head.clockActive, 1);
        for (size_t i = 0; i < 2; i++)
            EXPECT_EQ(hubtest::RequestsAfterHandshake(nodes[i]),
                      (std::vector<std::pair<uint32_t, uint32_t>>{{CTRL_REQUEST__PREVIEW_START, 0},
                                                                  {CTRL_REQUEST__SET_CLOCK_STATE, 1}}))
                << "node " << i + 1;
    });
}

struct RefusalCase
{
    const char* name;
    const char* rule;
    std::vector<std::pair<uint32_t, uint32_t>> requests;  // of each node after its handshake
};
void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class HubRecordingStartRefused : public HubProcess, public ::testing::WithParamInterface<RefusalCase>
{};

TEST_P(HubRecordingStartRefused, RollsBackWithStep69AndAnswersOnceWithTheNodesText)
{
    const RefusalCase& param = GetParam();
    WithIdleCluster({1, 1}, {"", param.rule}, [&](FakeCluster& nodes, Client& client) {
        const std::vector<CtrlResponse> packets = client.Request(
            CTRL_REQUEST__RECORDING_START, 8, std::vector<uint8_t>(sizeof(CTRL_PACKET__RECORDING_START), 0),
            RESPONSE__STATUS, acqtest::Scaled(15000), 800);
        const std::vector<CtrlResponse> replies = RepliesTo(packets, 8);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].command, uint32_t(RESPONSE__STATUS));
        const CtrlErrorEntry* refusal = hubtest::EntryOf(replies[0], 2);
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->code, uint32_t(ERROR_CODE__REQUEST_FAILED));
        EXPECT_EQ(refusal->text, "No space left");
        EXPECT_EQ(hubtest::EntryOf(replies[0], 1)->code, 0u);
        for (size_t i = 0; i < 2; i++)
            EXPECT_EQ(hubtest::RequestsAfterHandshake(nodes[i]), param.requests) << "node " << i + 1;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HubRecordingStartRefused,
    ::testing::Values(
        RefusalCase{"AtStep0",
                    "on RECORDING_START step 0 do reply RESPONSE__GENERAL error 2 text \"No space left\"\n",
                    {{CTRL_REQUEST__RECORDING_START, 0}, {CTRL_REQUEST__RECORDING_STOP, CTRL_STEP__ROLLBACK}}},
        RefusalCase{"AtStep1",
                    "on SET_CLOCK_STATE step 1 do reply RESPONSE__GENERAL error 2 text \"No space left\"\n",
                    {{CTRL_REQUEST__RECORDING_START, 0},
                     {CTRL_REQUEST__SET_CLOCK_STATE, 1},
                     {CTRL_REQUEST__SET_CLOCK_STATE, CTRL_STEP__ROLLBACK},
                     {CTRL_REQUEST__RECORDING_STOP, CTRL_STEP__ROLLBACK}}}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// A node's own status notification inside an action (its recording stopped itself: code 2 and the
// reason), sent before the node read the action's current step, so that it carries the request id and
// step of the last request the node read. It is no answer to the step, yet the client must hear of it:
// when it is about the work this action started, the start fails and is rolled back; otherwise it
// rides on the action's reply.
struct OwnReportCase
{
    const char* name;
    bool recordingFirst;  // the cluster records (request 8) before the request under test (request 9)
    uint32_t command;
    const char* rule;  // node 1's
    bool rolledBack;
    std::vector<std::pair<uint32_t, uint32_t>> requests;  // node 1's after the handshake
};
void PrintTo(const OwnReportCase& c, std::ostream* out)
{
    *out << c.name;
}

class HubOwnReport : public HubProcess, public ::testing::WithParamInterface<OwnReportCase>
{};

constexpr char kStorageFull[] = "Camera 1: Cannot write data file - storage is full";

TEST_P(HubOwnReport, ReachesTheClientInTheActionsReply)
{
    const OwnReportCase& param = GetParam();
    const std::vector<uint8_t> start(sizeof(CTRL_PACKET__RECORDING_START), 0);
    WithIdleCluster({1, 1}, {param.rule}, [&](FakeCluster& nodes, Client& client) {
        if (param.recordingFirst)
        {
            const std::vector<CtrlResponse> started =
                RepliesTo(client.Request(CTRL_REQUEST__RECORDING_START, 8, start, RESPONSE__STATUS), 8);
            ASSERT_EQ(started.size(), 1u);
            ASSERT_EQ(hubtest::EntryOf(started[0], 1)->code, 0u);
        }
        const std::vector<uint8_t> body =
            param.command == CTRL_REQUEST__RECORDING_START ? start : std::vector<uint8_t>();
        const std::vector<CtrlResponse> replies =
            RepliesTo(client.Request(param.command, 9, body, RESPONSE__STATUS), 9);
        ASSERT_EQ(replies.size(), 1u);
        const CtrlErrorEntry* node1 = hubtest::EntryOf(replies[0], 1);
        ASSERT_NE(node1, nullptr);
        EXPECT_EQ(node1->code, uint32_t(ERROR_CODE__REQUEST_FAILED));
        EXPECT_EQ(node1->text, kStorageFull);
        EXPECT_EQ(hubtest::EntryOf(replies[0], 2)->code, 0u);
        CtrlClusterStatus status;
        ASSERT_EQ(CtrlDecodeClusterStatus(replies[0].body.data(), replies[0].body.size(), &status), CTRL_DECODE__OK);
        EXPECT_EQ(uint32_t(status.nodes[0].state), uint32_t(IDLE)) << "node 1's recording stopped";
        std::vector<std::pair<uint32_t, uint32_t>> expected = param.requests;
        if (param.recordingFirst)
            expected.insert(expected.begin(), {{CTRL_REQUEST__RECORDING_START, 0}, {CTRL_REQUEST__SET_CLOCK_STATE, 1}});
        EXPECT_EQ(hubtest::RequestsAfterHandshake(nodes[0]), expected);
        const bool rolledBack = std::any_of(expected.begin(), expected.end(),
                                            [](const auto& request) { return request.second == CTRL_STEP__ROLLBACK; });
        EXPECT_EQ(rolledBack, param.rolledBack);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Actions, HubOwnReport,
    ::testing::Values(
        // The recording this start began stops on node 1 before it read the clock step: its answer to
        // the client's question, which fails the start; both nodes are rolled back.
        OwnReportCase{"RecordingTheStartBeganStopsBeforeTheClockStep",
                      false,
                      CTRL_REQUEST__RECORDING_START,
                      "on SET_CLOCK_STATE step 1 times 1 do state IDLE; reply NOTIFICATION__STATUS error 2 text "
                      "\"Camera 1: Cannot write data file - storage is full\" body status step 0; reply "
                      "NOTIFICATION__STATUS body status\n",
                      true,
                      {{CTRL_REQUEST__RECORDING_START, 0},
                       {CTRL_REQUEST__SET_CLOCK_STATE, 1},
                       {CTRL_REQUEST__SET_CLOCK_STATE, CTRL_STEP__ROLLBACK},
                       {CTRL_REQUEST__RECORDING_STOP, CTRL_STEP__ROLLBACK}}},
        // The recording stops itself on node 1 before it read the stop (its report carries the start's
        // request): the stop goes on to its end on every node, and its reply carries the report.
        OwnReportCase{"RecordingStopsItselfBeforeTheNodeReadTheStop",
                      true,
                      CTRL_REQUEST__RECORDING_STOP,
                      "on SET_CLOCK_STATE step 0 times 1 do state IDLE; reply NOTIFICATION__STATUS error 2 text "
                      "\"Camera 1: Cannot write data file - storage is full\" body status id 8 step 1; reply "
                      "NOTIFICATION__STATUS body status\n",
                      false,
                      {{CTRL_REQUEST__SET_CLOCK_STATE, 0}, {CTRL_REQUEST__RECORDING_STOP, 1}}}),
    [](const ::testing::TestParamInfo<OwnReportCase>& info) { return std::string(info.param.name); });

// The reply to an upload's stop shows both nodes IDLE whatever each did; node 1's entry says whether
// the stop found its upload still running. A node at the work answers the stop with its status
// notification; one whose upload had ended (its own report came while the stop ran) answers with a
// 200, and its entry says that there was nothing to stop. A refusal is no such answer.
TEST_F(HubProcess, StopReplySaysWhichNodesHadNothingToStop)
{
    struct Case
    {
        const char* what;
        const char* rule;  // node 1's
        uint32_t code;     // node 1's entry in the stop's reply
        std::string text;
    } const cases[] = {
        {"node 1 stopped by the stop", "", 0, ""},
        {"node 1 done while the stop ran",
         "on UPLOAD_STOP do state IDLE; reply NOTIFICATION__STATUS body status id 8 step 0; reply RESPONSE__GENERAL\n",
         0, CTRL_TEXT__NOTHING_TO_STOP},
        {"node 1 refuses the stop", "on UPLOAD_STOP do reply RESPONSE__GENERAL error 2 text \"Cannot stop\"\n",
         ERROR_CODE__REQUEST_FAILED, "Cannot stop"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        WithIdleCluster({1, 1}, {c.rule}, [&](FakeCluster&, Client& client) {
            const std::vector<CtrlResponse> started =
                RepliesTo(client.Request(CTRL_REQUEST__UPLOAD_START, 8, std::vector<uint8_t>(sizeof(MEDIA_ID), 0),
                                         RESPONSE__STATUS),
                          8);
            ASSERT_EQ(started.size(), 1u);
            const std::vector<CtrlResponse> stopped =
                RepliesTo(client.Request(CTRL_REQUEST__UPLOAD_STOP, 9, {}, RESPONSE__STATUS), 9);
            ASSERT_EQ(stopped.size(), 1u);
            const CtrlErrorEntry* node1 = hubtest::EntryOf(stopped[0], 1);
            const CtrlErrorEntry* node2 = hubtest::EntryOf(stopped[0], 2);
            ASSERT_TRUE(node1 && node2);
            EXPECT_EQ(node1->code, c.code);
            EXPECT_EQ(node1->text, c.text);
            EXPECT_EQ(node2->code, 0u);
            EXPECT_EQ(node2->text, "");
        });
        if (HasFatalFailure())
            return;
    }
}

TEST_F(HubProcess, SilentNodeTimesOutAfterTenSeconds)
{
    WithIdleCluster({1, 1}, {"", "on PREVIEW_START do silence\n"}, [](FakeCluster&, Client& client) {
        const hubtest::Clock::time_point start = hubtest::Clock::now();
        const std::vector<CtrlResponse> replies = RepliesTo(
            client.Request(CTRL_REQUEST__PREVIEW_START, 11, {}, RESPONSE__STATUS, acqtest::Scaled(40000), 0), 11);
        const int64_t elapsed = hubtest::MillisecondsSince(start);
        ASSERT_EQ(replies.size(), 1u);
        // Not before its time-out; after it as late as a loaded machine makes it, yet well before
        // the wait above ends (a time-out that never comes).
        EXPECT_GE(elapsed, 9500);
        EXPECT_LT(elapsed, acqtest::Scaled(20000));
        const CtrlErrorEntry* silent = hubtest::EntryOf(replies[0], 2);
        ASSERT_NE(silent, nullptr);
        EXPECT_EQ(silent->code, uint32_t(ERROR_CODE__REQUEST_FAILED));
        EXPECT_EQ(silent->text, "Not responding");
        CtrlClusterStatus status;
        ASSERT_EQ(CtrlDecodeClusterStatus(replies[0].body.data(), replies[0].body.size(), &status), CTRL_DECODE__OK);
        ASSERT_EQ(status.errors.size(), 3u);
        EXPECT_EQ(status.errors[2].code, uint32_t(ERROR_CODE__NOT_RESPONDING));
        EXPECT_EQ(status.errors[2].text, "Not responding");
    });
    EXPECT_NE(ManagerLog().find("Manager: Timed out executing request. Send / Response mask = 3 / 1"),
              std::string::npos);
}

TEST_F(HubProcess, DisconnectedNodeEndsTheStepAtOnce)
{
    WithIdleCluster({1, 1}, {"", "on PREVIEW_START do close\n"}, [](FakeCluster&, Client& client) {
        const hubtest::Clock::time_point start = hubtest::Clock::now();
        const std::vector<CtrlResponse> replies = RepliesTo(
            client.Request(CTRL_REQUEST__PREVIEW_START, 12, {}, RESPONSE__STATUS, acqtest::Scaled(15000), 0), 12);
        ASSERT_EQ(replies.size(), 1u);
        // Well before the 10 s a silent node is given, however slow the machine.
        EXPECT_LT(hubtest::MillisecondsSince(start), 7000);
        EXPECT_EQ(hubtest::EntryOf(replies[0], 2)->text, "Not responding");
        CtrlClusterStatus status;
        ASSERT_EQ(CtrlDecodeClusterStatus(replies[0].body.data(), replies[0].body.size(), &status), CTRL_DECODE__OK);
        EXPECT_EQ(uint32_t(status.nodes[1].state), uint32_t(OFFLINE));
    });
}

TEST_F(HubProcess, ParameterExchangeReachesOnlyTheOwningNodes)
{
    WithIdleCluster({2, 2, 2}, {}, [](FakeCluster& nodes, Client& client) {
        CtrlParameterExchange exchange;
        exchange.deviceType = 0;
        exchange.groups.push_back(CtrlParameterGroup{4, {DEVICE_PARAMETER__SETTING{}}});
        std::vector<uint8_t> body;
        ASSERT_TRUE(CtrlEncodeParameterExchange(exchange, &body));
        const std::vector<CtrlResponse> replies =
            RepliesTo(client.Request(CTRL_REQUEST__DEVICE_PARAMETERS_GET, 13, body, RESPONSE__DEVICE_PARAMETERS), 13);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].body, body) << "node 2's answer";
        EXPECT_TRUE(hubtest::RequestsAfterHandshake(nodes[0]).empty());
        EXPECT_EQ(hubtest::RequestsAfterHandshake(nodes[1]),
                  (std::vector<std::pair<uint32_t, uint32_t>>{{CTRL_REQUEST__DEVICE_PARAMETERS_GET, 0}}));
        EXPECT_TRUE(hubtest::RequestsAfterHandshake(nodes[2]).empty());
    });
}

TEST_F(HubProcess, ConfigurationMismatchPutsTheNodeInError)
{
    WriteGlobal(GlobalConfig("Studio", {1, 1}));
    Hub hub(*ns);
    ASSERT_TRUE(hub.Start());
    ns->Run([&] {
        FakeCluster nodes;
        nodes.Add(NodeScript(1, "Studio", {1, 1}));
        nodes.Add(NodeScript(2, "studio", {1, 1}));
        Client client;
        ASSERT_TRUE(client.Connect());
        ASSERT_TRUE(client.WaitForNodeStates({IDLE, ERROR}));
        const CtrlClusterStatus status = client.Status();
        ASSERT_EQ(status.errors.size(), 3u);
        EXPECT_EQ(status.errors[2].code, uint32_t(ERROR_CODE__CONFIG_FAILURE));
        EXPECT_EQ(status.errors[2].text, "Configuration is different from other recorders");
        EXPECT_EQ(uint32_t(status.head.state), uint32_t(ERROR));
    });
    EXPECT_EQ(hub.Stop(), kExitNormal);
    EXPECT_NE(
        ManagerLog().find("Recorder 2 reported configuration that is different from other recorders in the system"),
        std::string::npos);
}

// The bytes of an identity header from a peer that sends them one at a time.
std::vector<uint8_t> IdentityHeader()
{
    CtrlResponse identity;
    identity.command = NOTIFICATION__IDENTITY;
    identity.entries = {CtrlErrorEntry{}};
    std::vector<uint8_t> bytes;
    CtrlEncodeResponse(identity, &bytes);
    return bytes;
}

// Connects to the manager and sends one byte of an identity every 100 ms until told to stop; a
// connection the manager ends is replaced by a new one.
void TrickleIdentities(sockaddr_in manager, const std::atomic<bool>& stop)
{
    const std::vector<uint8_t> bytes = IdentityHeader();
    while (!stop)
    {
        Socket connection;
        if (connection.Create(nullptr, IPPROTO_TCP, SOCKET_MODE_NO_BIND) != 1 || connection.Connect(&manager) != 1)
        {
            connection.Close();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        for (size_t sent = 0; !stop && sent < bytes.size(); sent++)
        {
            if (send(connection.m_Socket, bytes.data() + sent, 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        connection.Close();
    }
}

// Peers that send their packets a byte at a time never hold the manager's loop: the client's
// GET_STATUS is answered within 100 ms while five connections trickle bytes. A loop held by a peer
// would wait for its next byte (100 ms) or its packet's deadline (1 s) on most answers; a loaded
// machine delays a few answers only.
TEST_F(HubProcess, TricklingPeersDoNotDelayTheClient)
{
    WithLoneHub([](const sockaddr_in& manager) {
        Client client;
        ASSERT_TRUE(client.Connect());
        std::atomic<bool> stop{false};
        std::vector<std::thread> tricklers;
        for (int i = 0; i < 5; i++)
        {
            tricklers.emplace_back([&stop, manager] { TrickleIdentities(manager, stop); });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every trickler under way
        std::vector<int64_t> answers;
        for (uint32_t requestId = 100; requestId < 120; requestId++)
        {
            const hubtest::Clock::time_point start = hubtest::Clock::now();
            const std::vector<CtrlResponse> replies = RepliesTo(
                client.Request(CTRL_REQUEST__GET_STATUS, requestId, {}, RESPONSE__STATUS, 3000, 0), requestId);
            answers.push_back(replies.size() == 1 ? hubtest::MillisecondsSince(start) : 3000);
            std::this_thread::sleep_for(std::chrono::milliseconds(70));
        }
        stop = true;
        for (std::thread& trickler : tricklers)
            trickler.join();
        std::vector<int64_t> sorted = answers;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_LT(sorted[sorted.size() / 2], acqtest::Scaled(100))
            << "answer times: " << ::testing::PrintToString(answers);
        EXPECT_LT(sorted.back(), 1000) << "answer times: " << ::testing::PrintToString(answers);
    });
}

// Every code a client can put in a header, sent to the program: each request a client may send (100
// to 144; with no node connected an action is answered at once) gets its one reply; every other code,
// SET_CLOCK_STATE (which only the manager's actions send) and those below and past the requests among
// them, is refused without a reply, its body (a GET_CONFIG header) never read as the next request.
// After each the manager answers the next request, and it ends normally.
TEST_F(HubProcess, EachCodeIsAnsweredOrRefusedAndTheManagerServesOn)
{
    WithLoneHub([](const sockaddr_in&) {
        Client client;
        ASSERT_TRUE(client.Connect());
        std::vector<uint32_t> codes = {0, 1, 99, 200, 301, 303, 0xFFFFFFFFu};
        for (uint32_t code = CTRL_REQUEST__FIRST; code <= CTRL_REQUEST__LAST + 5; code++)
            codes.push_back(code);
        uint32_t requestId = 1000;
        for (const uint32_t code : codes)
        {
            SCOPED_TRACE("code " + std::to_string(code));
            const bool fromClient = code >= CTRL_REQUEST__FIRST && code <= CTRL_REQUEST__QUIT;
            const uint32_t id = requestId++;
            const uint32_t innerId = requestId++;
            const uint32_t statusId = requestId++;
            const CTRL_REQUEST__PACKET_HEADER inner{CTRL_REQUEST__GET_CONFIG, 0, innerId, 0};
            std::vector<uint8_t> body;
            if (!fromClient)
            {
                body.resize(sizeof(inner));
                std::memcpy(body.data(), &inner, sizeof(inner));
            }
            client.Send(code, id, body);
            const std::vector<CtrlResponse> packets =
                client.Request(CTRL_REQUEST__GET_STATUS, statusId, {}, RESPONSE__STATUS, acqtest::Scaled(15000), 0);
            EXPECT_EQ(RepliesTo(packets, id).size(), fromClient ? 1u : 0u);
            EXPECT_TRUE(RepliesTo(packets, innerId).empty()) << "a refused request's body was read as a header";
            ASSERT_EQ(RepliesTo(packets, statusId).size(), 1u) << "the manager did not serve on";
        }
    });
}

// The time-outs of the socket layer stay as deadlines: a packet whose header is not whole 1,000 ms
// after its first byte ends the connection, of an unidentified peer and of the client alike.
TEST_F(HubProcess, IncompletePacketEndsTheConnectionAtItsDeadline)
{
    WithLoneHub([](sockaddr_in manager) {
        const std::vector<uint8_t> identity = IdentityHeader();
        for (const bool identified : {false, true})
        {
            SCOPED_TRACE(identified ? "the client" : "an unidentified peer");
            Socket connection;
            ASSERT_EQ(connection.Create(nullptr, IPPROTO_TCP, SOCKET_MODE_NO_BIND), 1);
            ASSERT_EQ(connection.Connect(&manager), 1);
            if (identified)
            {
                ASSERT_EQ(connection.Send(identity.data(), uint32_t(identity.size()), 0, nullptr), 1);
                ASSERT_EQ(CtrlSendRequest(connection, CTRL_REQUEST__GET_CONFIG, 3, 0, nullptr, 0), 1);
                CtrlResponse reply;
                ASSERT_EQ(CtrlReceiveResponse(connection, CTRL_LIMITS__CLIENT, &reply, acqtest::Scaled(5000)), 1)
                    << "identified";
            }
            const uint8_t half[5] = {100, 0, 0, 0, 0};
            const hubtest::Clock::time_point start = hubtest::Clock::now();
            ASSERT_EQ(send(connection.m_Socket, identified ? half : identity.data(), 5, MSG_NOSIGNAL), 5);
            pollfd ended{connection.m_Socket, POLLIN, 0};
            // Not before the deadline; after it as late as a loaded machine makes it, but well
            // before this wait ends (a connection that is never ended).
            ASSERT_EQ(poll(&ended, 1, acqtest::Scaled(30000)), 1) << "the connection was never ended";
            const int64_t elapsed = hubtest::MillisecondsSince(start);
            char byte;
            EXPECT_LE(recv(connection.m_Socket, &byte, 1, 0), 0) << "the manager ends the connection";
            EXPECT_GE(elapsed, 900);
            EXPECT_LT(elapsed, acqtest::Scaled(10000));
            connection.Close();
        }
    });
    const std::string log = ManagerLog();
    EXPECT_NE(log.find("Lost connection to unknown machine at 127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("Client: Request not complete in time"), std::string::npos) << log;
}

TEST_F(HubProcess, SixtySixSilentConnectionsKeepTheNewest65)
{
    WithLoneHub([](sockaddr_in manager) {
        std::vector<Socket> connections(66);
        for (Socket& connection : connections)
        {
            ASSERT_EQ(connection.Create(nullptr, IPPROTO_TCP, SOCKET_MODE_NO_BIND), 1);
            ASSERT_EQ(connection.Connect(&manager), 1);
            // The listener's backlog is 1: a connection not yet accepted makes the next SYN wait
            // for its retransmission.
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        // The first is closed once the 66th is accepted; the second stays.
        pollfd first{connections[0].m_Socket, POLLIN, 0};
        ASSERT_EQ(poll(&first, 1, acqtest::Scaled(5000)), 1);
        char byte;
        EXPECT_EQ(recv(connections[0].m_Socket, &byte, 1, 0), 0);
        pollfd second{connections[1].m_Socket, POLLIN, 0};
        EXPECT_EQ(poll(&second, 1, 300), 0);
        // And it can still identify itself as the client.
        CtrlResponse identity;
        identity.command = NOTIFICATION__IDENTITY;
        identity.entries = {CtrlErrorEntry{}};
        ASSERT_EQ(CtrlSendResponse(connections[1], identity), 1);
        ASSERT_EQ(CtrlSendRequest(connections[1], CTRL_REQUEST__GET_CONFIG, 3, 0, nullptr, 0), 1);
        CtrlResponse reply;
        ASSERT_EQ(CtrlReceiveResponse(connections[1], CTRL_LIMITS__CLIENT, &reply, acqtest::Scaled(5000)), 1);
        EXPECT_EQ(reply.command, uint32_t(RESPONSE__CONFIG));
        for (Socket& connection : connections)
            connection.Close();
    });
}

}  // namespace
