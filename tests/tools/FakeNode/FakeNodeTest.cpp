// The fake node against a small manager played by the test on 127.0.0.1: identification, a node's
// default answers, scripted refusals, silence, delays, wrong request ids and steps, refused requests.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Copied.h"
#include "Eventually.h"
#include "ToolTestSupport.h"
#include "tools/FakeNode/FakeNode.h"

namespace
{

using tooltest::LoopbackListener;
using tooltest::ReadResponse;

// Checks a scripted FakeNode over a real loopback connection and its script parser on plain
// strings. In the session tests a script text goes through Parse into FakeNodeSession, which
// starts the node on another thread and takes its identity packet; the test then alternates Send
// and Read on the one connection. Nothing pairs a reply with its request but the order of arrival,
// so a reply left unread would be taken for the next one. The parser tests need no connection and
// look at the parsed rules or the error text, and the last test runs the built program instead of
// the class.
FakeNodeScript Parse(const std::string& text)
{
    FakeNodeScript script;
    std::string error;
    // An ASSERT macro cannot stand in a function that returns a value, so a bad script is reported
    // with the parser's message and the test goes on with whatever was filled in.
    EXPECT_TRUE(FakeNodeParseScript(text, &script, &error)) << error;
    return script;
}

// Runs a fake node with `script` against the test's listener and hands over the accepted connection
// after checking the node's identity packet.
class FakeNodeSession
{
public:
    FakeNodeSession(const std::string& scriptText, uint32_t expectedNode) : m_node(Parse(scriptText))
    {
        // Run blocks until the node ends, so it needs its own thread. The async policy is explicit
        // because a deferred call would not start before get or wait, and Accept below would time
        // out.
        m_run = std::async(std::launch::async, [this] { return m_node.Run("127.0.0.1", m_listener.Port(), 30000); });
        EXPECT_TRUE(m_listener.Accept(&connection));
        CtrlResponse identity;
        EXPECT_TRUE(ReadResponse(connection, &identity));
        EXPECT_EQ(identity.command, uint32_t(NOTIFICATION__IDENTITY));
        EXPECT_EQ(identity.sender, expectedNode);
        EXPECT_EQ(identity.entries.size(), 1u);
        EXPECT_EQ(identity.entries[0].id, expectedNode);
        EXPECT_TRUE(identity.body.empty());
    }
    ~FakeNodeSession()
    {
        // Stop and the closed connection come before the wait, because the thread still uses
        // m_node. After Result the future is no longer valid, and waiting on it then would be
        // undefined.
        m_node.Stop();
        connection.Close();
        if (m_run.valid())
            m_run.wait();
    }

    void Send(uint32_t command, uint32_t requestId, uint32_t step, const std::vector<uint8_t>& body = {})
    {
        // A failed ASSERT leaves only Send, not the calling test, which then usually fails at its
        // next Read.
        ASSERT_EQ(CtrlSendRequest(connection, command, requestId, step, body.data(), uint32_t(body.size())), 1);
    }
    // When no packet comes, the failure is recorded and a default-constructed response is
    // returned. Where silence is expected, tests call CtrlReceiveResponse on the connection
    // instead.
    CtrlResponse Read(uint32_t timeoutMs = acqtest::Scaled(5000))
    {
        CtrlResponse response;
        EXPECT_TRUE(ReadResponse(connection, &response, timeoutMs)) << "no packet from the fake node";
        return response;
    }
    // Blocks until Run has returned. Since get gives up the future's result, a session can be
    // asked for it once only.
    FakeNode::RunResult Result() { return m_run.get(); }
    FakeNode& Node() { return m_node; }

    Socket connection;

private:
    // The order of these members matters: the listener has its port before the node is started,
    // and on destruction the future goes first, while the node and the listener its thread uses
    // still exist.
    LoopbackListener m_listener;
    FakeNode m_node;
    std::future<FakeNode::RunResult> m_run;
};

TEST(FakeNode, AnswersLikeAHealthyNode)
{
    FakeNodeSession session("node 2\ncluster \"Studio\"\nnodes 2\ndevices camera 1 2\n", 2);

    session.Send(CTRL_REQUEST__GET_STATUS, 5, 0);
    CtrlResponse status = session.Read();
    EXPECT_EQ(status.command, uint32_t(RESPONSE__STATUS));
    EXPECT_EQ(status.requestId, 5u);
    EXPECT_EQ(status.sender, 2u);
    CTRL_RESPONSE__PACKET_HEADER header;
    // CtrlCheckNodePacket takes a packet header, which CtrlResponse does not hand out, so one is
    // rebuilt from the received command and body size with the request id 5, step 0 and node 2
    // used here.
    CtrlFillResponseHeader(&header, status.command, uint32_t(status.body.size()), 5, 0, 2, 2, 0, "", 0);
    EXPECT_TRUE(CtrlCheckNodePacket(header, 2));
    CtrlNodeStatus decoded;
    ASSERT_EQ(CtrlDecodeNodeStatus(status.body.data(), status.body.size(), &decoded), CTRL_DECODE__OK);
    EXPECT_EQ(uint32_t(decoded.head.state), uint32_t(IDLE));
    EXPECT_EQ(uint32_t(decoded.nodeId), 2u);
    ASSERT_EQ(decoded.types.size(), 1u);
    EXPECT_EQ(decoded.types[0].running.size(), 2u);

    // The request id 5 is used again with step 1, so the reply's step has to come from this
    // request and not from the one before.
    session.Send(CTRL_REQUEST__GET_CONFIG, 5, 1);
    CtrlResponse config = session.Read();
    EXPECT_EQ(config.command, uint32_t(RESPONSE__CONFIG));
    EXPECT_EQ(config.step, 1u);
    EXPECT_GE(config.body.size(), 348u);  // the manager's lower bound
    CtrlNodeConfig summary;
    ASSERT_EQ(CtrlDecodeNodeConfig(config.body.data(), config.body.size(), &summary), CTRL_DECODE__OK);
    EXPECT_EQ(summary.clusterName, "Studio");
    EXPECT_EQ(summary.nodeCount, 2u);
    EXPECT_EQ(summary.version, CTRL_NODE_VERSION);
    // For the script's "camera 1 2" index 0 holds 3 while index 2 holds 2, so the two are not the
    // same count.
    EXPECT_EQ(Copied(summary.rows[0].deviceCount[0]), 3u);
    EXPECT_EQ(Copied(summary.rows[0].deviceCount[2]), 2u);

    // A state change is answered with a status notification that shows the new state.
    session.Send(CTRL_REQUEST__SET_POWER_STATE, 6, 0, {1, 0, 0, 0});
    CtrlResponse power = session.Read();
    EXPECT_EQ(power.command, uint32_t(NOTIFICATION__STATUS));
    ASSERT_EQ(CtrlDecodeNodeStatus(power.body.data(), power.body.size(), &decoded), CTRL_DECODE__OK);
    EXPECT_EQ(int(decoded.head.powered), 1);
    // Nothing in the script sets a state: the node was IDLE in the first status and must change by
    // itself on this request and remember it.
    session.Send(CTRL_REQUEST__PREVIEW_START, 7, 0);
    CtrlResponse preview = session.Read();
    ASSERT_EQ(CtrlDecodeNodeStatus(preview.body.data(), preview.body.size(), &decoded), CTRL_DECODE__OK);
    EXPECT_EQ(uint32_t(decoded.head.state), uint32_t(PREVIEW));

    // The script has no log statement, so the entry read here is one the node supplies itself,
    // marked with its own number 2.
    session.Send(CTRL_REQUEST__LOG_GET, 8, 0);
    CtrlResponse log = session.Read();
    std::vector<CtrlLogEntry> entries;
    ASSERT_EQ(CtrlDecodeLog(log.body.data(), log.body.size(), &entries), CTRL_DECODE__OK);
    EXPECT_EQ(entries[0].nodeId, 2u);

    session.Send(CTRL_REQUEST__QUIT, 9, 0);
    EXPECT_EQ(session.Read().command, uint32_t(RESPONSE__GENERAL));
    // The reply to QUIT is read first, then the end of Run is awaited. RUN__QUIT tells this end
    // from RUN__CLOSED, which the close action gives.
    EXPECT_EQ(session.Result(), FakeNode::RUN__QUIT);
}

TEST(FakeNode, ScriptedRefusalsSilenceDelaysAndWrongIds)
{
    // A rule is "on", a request by name or number, optional step and times, then "do" and actions
    // separated by semicolons that run from left to right. Requests without a matching rule get
    // the default answer.
    FakeNodeSession session(
        "node 1\n"
        "on RECORDING_START do reply RESPONSE__GENERAL error 2 text \"Cannot start recording - busy\"\n"
        "on RECORDING_STOP step 69 do state IDLE; reply NOTIFICATION__STATUS\n"
        "on PREVIEW_START times 1 do silence\n"
        "on SET_CLOCK_STATE do delay 300; reply NOTIFICATION__STATUS id 99 step 3\n"
        "on 140 do progress 0.25; reply RESPONSE__CONFIG_LIST body hex:01000000\n",
        1);

    session.Send(CTRL_REQUEST__RECORDING_START, 11, 0, std::vector<uint8_t>(284, 0));
    CtrlResponse refused = session.Read();
    EXPECT_EQ(refused.command, uint32_t(RESPONSE__GENERAL));
    EXPECT_EQ(refused.entries[0].code, 2u);
    EXPECT_EQ(refused.entries[0].text, "Cannot start recording - busy");

    // The scripted reply has no step option, so it must carry the step of the request, here the
    // rollback step.
    session.Send(CTRL_REQUEST__RECORDING_STOP, 11, CTRL_STEP__ROLLBACK);
    CtrlResponse rollback = session.Read();
    EXPECT_EQ(rollback.command, uint32_t(NOTIFICATION__STATUS));
    EXPECT_EQ(rollback.step, uint32_t(CTRL_STEP__ROLLBACK));

    // Silence once, then the default answer.
    session.Send(CTRL_REQUEST__PREVIEW_START, 12, 0);
    CtrlResponse nothing;
    // A result of 0 means that no packet came within the 300 ms. Session.Read would count that as
    // a failure.
    EXPECT_EQ(CtrlReceiveResponse(session.connection, CTRL_LIMITS__CLIENT, &nothing, 300), 0);
    session.Send(CTRL_REQUEST__PREVIEW_START, 13, 0);
    // The rule had "times 1" and is used up. Checking for 13 also shows that request 12 was not
    // merely answered late, since its reply would arrive first.
    EXPECT_EQ(session.Read().requestId, 13u);

    // The time is taken before sending, so the measured span covers the whole scripted delay of
    // 300 ms; the limit of 280 leaves 20 ms for timer inaccuracy.
    const auto sent = std::chrono::steady_clock::now();
    session.Send(CTRL_REQUEST__SET_CLOCK_STATE, 14, 1, {1, 0, 0, 0});
    CtrlResponse late = session.Read();
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(280));
    // The request went out with id 14 and step 1, so 99 and 3 can only come from the reply
    // options.
    EXPECT_EQ(late.requestId, 99u);
    EXPECT_EQ(late.step, 3u);

    // This request matches the rule written as 140. One request brings two packets, the progress
    // first and then the list, and both must be read in that order.
    session.Send(CTRL_REQUEST__CONFIG_GET_LIST, 15, 0);
    CtrlResponse progress = session.Read();
    EXPECT_EQ(progress.command, uint32_t(NOTIFICATION__PROGRESS));
    CTRL_PACKET__NOTIFICATION_PROGRESS fraction{};
    ASSERT_EQ(CtrlDecodeFixed(progress.body.data(), progress.body.size(), &fraction), CTRL_DECODE__OK);
    // 0.25 has an exact binary form, so comparing floats for equality holds here.
    EXPECT_EQ(float(fraction.progress), 0.25f);
    EXPECT_EQ(session.Read().body, (std::vector<uint8_t>{1, 0, 0, 0}));
}

// recording-progress: while the node records, the elapsed milliseconds come at the interval, growing;
// once the node hangs nothing comes any more, as from a process that hangs.
TEST(FakeNode, RecordingProgressComesWhileRecordingUntilTheNodeHangs)
{
    FakeNodeSession session("node 1\nstate RECORDING\nrecording-progress 20\non GET_STATUS do hang\n", 1);
    // Starting below zero lets the first elapsed value be 0 and still count as growing.
    float last = -1.0f;
    for (int n = 0; n < 3; n++)
    {
        const CtrlResponse progress = session.Read();
        ASSERT_EQ(progress.command, uint32_t(NOTIFICATION__PROGRESS));
        CTRL_PACKET__NOTIFICATION_PROGRESS elapsed{};
        ASSERT_EQ(CtrlDecodeFixed(progress.body.data(), progress.body.size(), &elapsed), CTRL_DECODE__OK);
        EXPECT_GT(float(elapsed.progress), last);
        last = float(elapsed.progress);
    }
    session.Send(CTRL_REQUEST__GET_STATUS, 5, 0);
    // Waits until the node has taken the request. Without this, the silence check could begin
    // while the node had not yet reached its hang rule.
    ASSERT_TRUE(acqtest::Eventually([&] { return !session.Node().Requests().empty(); }, std::chrono::seconds(5)));
    // What was under way when the request came is taken; after that, nothing.
    CtrlResponse packet;
    // Progress already sent may still be in the socket. The loop takes packets until 100 ms pass
    // without one, so that the check after it sees only what is sent later.
    while (CtrlReceiveResponse(session.connection, CTRL_LIMITS__CLIENT, &packet, 100) == 1)
    {}
    EXPECT_EQ(CtrlReceiveResponse(session.connection, CTRL_LIMITS__CLIENT, &packet, 300), 0)
        << "a hung node sent packet " << packet.command;
}

TEST(FakeNode, RefusedRequestsAreAnsweredAndTheirBodiesNeverReadAsHeaders)
{
    FakeNodeSession session("node 3\nparam-bound 0\n", 3);
    // 999 is no request code, yet its 50 body bytes must still be taken off the stream. If they
    // were left there, the node would read them as the next header and lose its place for every
    // later request.
    session.Send(999, 21, 0, std::vector<uint8_t>(50, 0x64));
    CtrlResponse invalidHeader = session.Read();
    EXPECT_EQ(invalidHeader.command, uint32_t(RESPONSE__GENERAL));
    EXPECT_EQ(invalidHeader.requestId, 21u);
    EXPECT_EQ(invalidHeader.entries[0].code, 2u);
    EXPECT_EQ(invalidHeader.entries[0].text, CTRL_TEXT__INVALID_PACKET_HEADER);

    // Before the devices are powered every parameter exchange is refused by its size.
    session.Send(CTRL_REQUEST__DEVICE_PARAMETERS_GET, 22, 0, std::vector<uint8_t>(28, 0));
    EXPECT_EQ(session.Read().entries[0].text, CTRL_TEXT__INVALID_PACKET);
    // The body is 65 * 556 = 36140 bytes, so a large refused body has to be consumed as well.
    session.Send(CTRL_REQUEST__PLAYBACK_GET_DATA, 23, 0, std::vector<uint8_t>(65 * 556, 0));
    EXPECT_EQ(session.Read().entries[0].text, CTRL_TEXT__INVALID_PACKET);

    // A proper answer with id 24 shows that the stream is still in step after three refused
    // bodies.
    session.Send(CTRL_REQUEST__GET_STATUS, 24, 0);
    CtrlResponse status = session.Read();
    EXPECT_EQ(status.command, uint32_t(RESPONSE__STATUS));
    EXPECT_EQ(status.requestId, 24u);
    // Refused requests are recorded too: three refused and one answered make 4. A body misread as
    // a header could have added to the count.
    EXPECT_EQ(session.Node().Requests().size(), 4u);
}

TEST(FakeNode, CloseActionDropsTheConnection)
{
    // The script has no node statement, so the identity check expects the default number 1. The
    // reply stands before close and must reach the manager before the connection drops.
    FakeNodeSession session("on LOG_GET do reply RESPONSE__LOG body log; close\n", 1);
    session.Send(CTRL_REQUEST__LOG_GET, 31, 0);
    EXPECT_EQ(session.Read().command, uint32_t(RESPONSE__LOG));
    EXPECT_EQ(session.Result(), FakeNode::RUN__CLOSED);
}

TEST(FakeNode, ScriptErrorsNameTheirLine)
{
    // Each text is paired with a part its error must contain. Node numbers 0 and 65 are both out
    // of range, empty lines count towards the line number, and a hex body needs two digits per
    // byte, so "abc" fails. In "silence 5" the action takes no value, and the 5 is read as another
    // action.
    const std::pair<const char*, const char*> cases[] = {
        {"node 0\n", "line 1"},
        {"\n\nnode 65\n", "line 3"},
        {"on 999 do silence\n", "line 1: on needs a request code"},
        {"on GET_STATUS silence\n", "line 1: bad rule option silence"},
        {"on GET_STATUS step 1\n", "line 1: rule without do"},
        {"on GET_STATUS do reply 100\n", "line 1: reply needs a reply or notification code"},
        {"on GET_STATUS do reply 201 body nonsense\n", "line 1: unknown body nonsense"},
        {"on GET_STATUS do explode\n", "line 1: unknown action explode"},
        {"on GET_STATUS do reply 200 text\n", "line 1: reply option text needs a value"},
        {"on GET_STATUS do reply 200 error many\n", "line 1: bad reply option error many"},
        {"on GET_STATUS do reply 200 colour red\n", "line 1: bad reply option colour red"},
        {"on GET_STATUS do reply 200 body hex:abc\n", "line 1: unknown body hex:abc"},
        {"on GET_STATUS do delay soon\n", "line 1: delay needs milliseconds"},
        {"on GET_STATUS do delay; silence\n", "line 1: delay needs milliseconds"},
        {"on GET_STATUS do state SLEEPING\n", "line 1: state needs a state name"},
        {"on GET_STATUS do progress half\n", "line 1: progress needs a fraction"},
        {"on GET_STATUS do silence 5\n", "line 1: unknown action 5"},
        {"cluster \"unterminated\n", "line 1: unterminated string"},
        {"state SLEEPING\n", "line 1"},
        {"volume 11\n", "line 1: unknown statement volume"},
    };
    for (const auto& [text, expected] : cases)
    {
        FakeNodeScript script;
        std::string error;
        EXPECT_FALSE(FakeNodeParseScript(text, &script, &error)) << text;
        EXPECT_NE(error.find(expected), std::string::npos) << text << " gave " << error;
    }
}

// Every action and reply option as the script gives it.
TEST(FakeNode, ActionsAndReplyOptionsAreRead)
{
    // Codes may be given as names or numbers: 201 must come out as RESPONSE__STATUS.
    const FakeNodeScript script =
        Parse("on GET_STATUS do reply 201 error 2 text \"no\" id 9 step 3 body status; delay 250; state RECORDING; "
              "progress 0.5; silence; close; hang\n"
              "on LOG_GET do reply RESPONSE__LOG body config; reply 200 body log; reply 200 body empty; "
              "reply 205 body request; reply 200 body hex:0aff; reply 200\n");
    ASSERT_EQ(script.rules.size(), 2u);
    const std::vector<FakeNodeAction>& first = script.rules[0].actions;
    ASSERT_EQ(first.size(), 7u);
    EXPECT_EQ(first[0].kind, FAKE_ACTION__REPLY);
    EXPECT_EQ(first[0].command, uint32_t(RESPONSE__STATUS));
    EXPECT_EQ(first[0].errorCode, 2u);
    EXPECT_EQ(first[0].text, "no");
    EXPECT_TRUE(first[0].overrideRequestId);
    EXPECT_EQ(first[0].requestId, 9u);
    EXPECT_TRUE(first[0].overrideStep);
    EXPECT_EQ(first[0].step, 3u);
    EXPECT_EQ(first[0].body, FAKE_BODY__STATUS);
    // One row per action after the reply, with its expected value field. Progress keeps its
    // fraction in a field of its own, so value stays 0 there.
    const std::pair<FAKE_ACTION, uint32_t> others[] = {{FAKE_ACTION__DELAY, 250},  {FAKE_ACTION__STATE, RECORDING},
                                                       {FAKE_ACTION__PROGRESS, 0}, {FAKE_ACTION__SILENCE, 0},
                                                       {FAKE_ACTION__CLOSE, 0},    {FAKE_ACTION__HANG, 0}};
    for (size_t i = 0; i < std::size(others); i++)
    {
        EXPECT_EQ(first[i + 1].kind, others[i].first) << i;
        EXPECT_EQ(first[i + 1].value, others[i].second) << i;
    }
    EXPECT_EQ(first[3].progress, 0.5f);

    const std::vector<FakeNodeAction>& second = script.rules[1].actions;
    // In the order of the script's replies. The last reply names no body and gets
    // FAKE_BODY__DEFAULT, which is distinct from an explicit "body empty".
    const FAKE_BODY bodies[] = {FAKE_BODY__CONFIG,  FAKE_BODY__LOG, FAKE_BODY__EMPTY,
                                FAKE_BODY__REQUEST, FAKE_BODY__HEX, FAKE_BODY__DEFAULT};
    ASSERT_EQ(second.size(), std::size(bodies));
    for (size_t i = 0; i < std::size(bodies); i++)
    {
        EXPECT_EQ(second[i].body, bodies[i]) << i;
        EXPECT_FALSE(second[i].overrideRequestId) << i;
    }
    EXPECT_EQ(second[4].hexBody, std::vector<uint8_t>({0x0a, 0xff}));
}

TEST(FakeNode, BodyFilesAreReadWhenTheScriptIsParsed)
{
    acqtest::TempDir directory("fakenode");
    // The length 7 has to be given, because a string made from the bare literal would end at the
    // first NUL, after "/a".
    acqtest::WriteFile(directory.path() / "paths.bin", std::string("/a\0/b\0\0", 7));
    FakeNodeScript script;
    std::string error;
    // The relative name is looked up in the directory passed last, and the file's bytes land in
    // hexBody, the same field that hex bodies use.
    ASSERT_TRUE(FakeNodeParseScript("on 135 do reply 208 body file:paths.bin\n", &script, &error, directory.str()))
        << error;
    ASSERT_EQ(script.rules.size(), 1u);
    EXPECT_EQ(script.rules[0].actions[0].hexBody, (std::vector<uint8_t>{'/', 'a', 0, '/', 'b', 0, 0}));
    // An absolute path must work without any directory being passed.
    const std::string absolute = "on 135 do reply 208 body file:" + (directory.path() / "paths.bin").string() + "\n";
    FakeNodeScript again;
    ASSERT_TRUE(FakeNodeParseScript(absolute, &again, &error)) << error;
    EXPECT_EQ(again.rules[0].actions[0].hexBody, script.rules[0].actions[0].hexBody);

    EXPECT_FALSE(
        FakeNodeParseScript("\non 135 do reply 208 body file:missing.bin\n", &script, &error, directory.str()));
    EXPECT_EQ(error, "line 2: cannot read body file missing.bin");
}

TEST(FakeNode, RequestBodiesAreKeptInOrder)
{
    FakeNodeSession session("node 1\n", 1);
    const std::vector<uint8_t> location = {1, 0, 0, 0};
    session.Send(CTRL_REQUEST__MEDIA_GET_LIST, 41, 0, location);
    // Waiting for each reply makes sure that the node has handled both requests before their
    // bodies are asked for.
    session.Read();
    session.Send(CTRL_REQUEST__GET_STATUS, 42, 0);
    session.Read();
    const std::vector<std::vector<uint8_t>> bodies = session.Node().RequestBodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], location);
    // A request without a body still takes a place in the list, so positions stay in line with the
    // requests sent.
    EXPECT_TRUE(bodies[1].empty());
}

TEST(FakeNode, ProgramServesAManagerUntilQuit)
{
    acqtest::TempDir directory("fakenode");
    const std::string scriptPath = (directory.path() / "node.script").string();
    // A body too long for hex, in a file beside the script.
    std::string info(5000, '\0');
    // As 7 is odd, i * 7 runs through all 256 byte values, NUL and line breaks included, so any
    // handling of the file as text would show.
    for (size_t i = 0; i < info.size(); i++)
        info[i] = char(i * 7);
    acqtest::WriteFile(directory.path() / "info.bin", info);
    acqtest::WriteFile(scriptPath, "node 4\nnodes 4\nlog \"hello from four\"\n"
                                   "on MEDIA_GET_INFO do reply RESPONSE__MEDIA_INFO body file:info.bin\n");
    LoopbackListener listener;
    // RunProgram returns only when the program has ended, so it runs beside the test. If an ASSERT
    // leaves early, the future's destructor still waits for it while the captured locals exist.
    auto program = std::async(std::launch::async, [&] {
        return tooltest::RunProgram("FakeNode", {"--manager", "127.0.0.1:" + std::to_string(listener.Port()),
                                                 "--script", scriptPath, "--seconds", "20"});
    });
    Socket connection;
    ASSERT_TRUE(listener.Accept(&connection));
    CtrlResponse identity;
    ASSERT_TRUE(ReadResponse(connection, &identity));
    EXPECT_EQ(identity.sender, 4u);
    ASSERT_EQ(CtrlSendRequest(connection, CTRL_REQUEST__LOG_GET, 1, 0, nullptr, 0), 1);
    CtrlResponse log;
    ASSERT_TRUE(ReadResponse(connection, &log));
    std::vector<CtrlLogEntry> entries;
    ASSERT_EQ(CtrlDecodeLog(log.body.data(), log.body.size(), &entries), CTRL_DECODE__OK);
    EXPECT_EQ(entries[0].text, "hello from four");
    const std::vector<uint8_t> mediaId(sizeof(MEDIA_ID), 0);
    ASSERT_EQ(CtrlSendRequest(connection, CTRL_REQUEST__MEDIA_GET_INFO, 3, 0, mediaId.data(), uint32_t(mediaId.size())),
              1);
    CtrlResponse mediaInfo;
    ASSERT_TRUE(ReadResponse(connection, &mediaInfo));
    EXPECT_EQ(mediaInfo.command, uint32_t(RESPONSE__MEDIA_INFO));
    EXPECT_EQ(std::string(mediaInfo.body.begin(), mediaInfo.body.end()), info);
    ASSERT_EQ(CtrlSendRequest(connection, CTRL_REQUEST__QUIT, 2, 0, nullptr, 0), 1);
    CtrlResponse quit;
    ASSERT_TRUE(ReadResponse(connection, &quit));
    EXPECT_EQ(quit.command, uint32_t(RESPONSE__GENERAL));
    // The connection is still open here, so the exit code 0 comes from QUIT and not from a dropped
    // connection.
    const tooltest::ProgramRun run = program.get();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    connection.Close();
}

}  // namespace
