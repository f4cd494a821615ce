// The action engine, node intake and connection handling of an in-process manager whose
// connections are socketpairs: the test plays the nodes and the client.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "Copied.h"
#include "ManagerFixture.h"

namespace
{

using mgrtest::DecodeStatus;
using mgrtest::EntryOf;
using mgrtest::ManagerFixture;
using mgrtest::ParameterBody;
using mgrtest::RepliesTo;
using mgrtest::Request;
using mgrtest::SimNode;
using mgrtest::U32;

// The table is indexed by request code minus CTRL_REQUEST__FIRST, so a row put in the wrong slot
// would run another request's steps. The check for a step that carries the request's own code
// catches that, and the null check covers the slots that must stay empty.
TEST(ManagerActionTable, EveryClientRequestHasAnActionThatSendsIt)
{
    for (uint32_t code = CTRL_REQUEST__FIRST; code <= CTRL_REQUEST__LAST; code++)
    {
        const ACTION_DESC* action = request_to_action[code - CTRL_REQUEST__FIRST];
        const bool answeredAtOnce = code == CTRL_REQUEST__GET_STATUS || code == CTRL_REQUEST__GET_CONFIG ||
                                    code == CTRL_REQUEST__SET_CLOCK_STATE;
        // The comparison works both ways: a request that lost its row fails, and so does one of
        // the three listed codes if it gains one. ASSERT is needed because the lines below
        // dereference the action.
        ASSERT_EQ(action == nullptr, answeredAtOnce) << code;
        if (!action)
            continue;
        ASSERT_GE(action->stepCount, 1u);
        ASSERT_LE(action->stepCount, ACTION_MAX_STEPS);
        bool sendsItself = false;
        // The loop runs over the whole array and not just to stepCount, so it finds both a hole
        // and a leftover. With stepCount 2, entries 0 and 1 must have a request and each entry
        // from index 2 on must have request 0.
        for (uint32_t i = 0; i < ACTION_MAX_STEPS; i++)
        {
            EXPECT_EQ(action->steps[i].request != 0, i < action->stepCount) << code << " step " << i;
            sendsItself = sendsItself || action->steps[i].request == code;
        }
        EXPECT_TRUE(sendsItself) << code;
        // Rollback entries are found by the index of the forward step they undo. An action that
        // may be rolled back must therefore at least know how to undo its step 0, while later
        // steps may have nothing to undo.
        if (action->flags & ACTION_FLAG__ROLLBACK)
        {
            EXPECT_NE(action->rollbackSteps[0].request, 0u) << code;
        }
    }
}

// A step that sends a fixed size (a record, a constant body or none) sends the size the protocol
// gives its request; the selectors take the client's body as it came, or each node's part of it.
TEST(ManagerActionTable, EveryFixedStepSizeIsTheProtocols)
{
    // The table is copied into a vector so that the handshake action, which no request code leads
    // to, can be added and goes through the same checks.
    std::vector<const ACTION_DESC*> actions(std::begin(request_to_action), std::end(request_to_action));
    actions.push_back(&Manager::action__node_connection);
    for (const ACTION_DESC* action : actions)
    {
        if (!action)
            continue;
        // Forward and rollback steps have the same layout and length, so one loop checks both. A
        // wrong size in a rollback step would otherwise show only when an action fails.
        for (const ACTION_STEP* steps : {action->steps, action->rollbackSteps})
            for (uint32_t i = 0; i < ACTION_MAX_STEPS; i++)
            {
                const ACTION_STEP& step = steps[i];
                // These three sizes are selectors and not byte counts, so comparing them with a
                // protocol size would mean nothing. Request 0 marks an unused entry, which has no
                // protocol size either.
                if (step.request == 0 || step.size == ACTION_SIZE__CLIENT || step.size == ACTION_SIZE__SPLIT ||
                    step.size == ACTION_SIZE__UNDO)
                    continue;
                SCOPED_TRACE(CtrlCommandName(step.request));
                uint32_t size = 0;
                // A step with a plain number as its size is legal only for a request whose body
                // length the protocol fixes. If the lookup fails, size stays 0 and the comparison
                // below would judge against a made-up value, hence ASSERT.
                ASSERT_TRUE(CtrlRequestFixedSize(step.request, &size));
                EXPECT_EQ(step.size, size);
                // Body and size must agree in both directions: a step without a body has size 0,
                // and a step with size 0 has no body. The clock step, for example, has 4 bytes and
                // so must name a body.
                EXPECT_EQ(step.body == ACTION_BODY__NONE, size == 0);
            }
    }
}

// ---------------------------------------------------------------------------------------------
// The action table against the values the cluster's protocol fixes for every request: steps,
// destinations, time-outs, end states, flags, bodies and the client's reply of every step.

enum class StepBody
{
    None,
    Client,
    // Each addressed node gets its own part of the client's body, so the table holds the selector
    // ACTION_SIZE__SPLIT instead of a length.
    Split,
    // A constant body of four bytes holding 1, which does not depend on what the client sent.
    // ClockOff is the same with 0.
    ClockOn,
    ClockOff,
    Undo
};

// The defaults let a row give only what is special about a step: {103, 0} is a request with no
// client reply, body, size or flags, and {0, 0} is exactly what an unused entry has to look like.
struct ExpectedStep
{
    uint32_t request;
    // The response code the client gets for this step, or 0 when the step itself sends the client
    // nothing. Both steps of preview start have 0 here, and its single answer comes from the end
    // of the action.
    uint32_t clientReply;
    StepBody body = StepBody::None;
    // Compared only for StepBody::Client. The clock bodies are checked against a literal 4, and
    // Split and Undo against their selectors, so a value given with those kinds has no effect.
    uint32_t size = 0;
    uint32_t flags = 0;
};

struct ExpectedAction
{
    const char* name;
    uint32_t code;  // 0: the connection handshake
    uint32_t stepCount;
    uint32_t timeoutMs;
    uint32_t endState;
    // Holds either one of the letters used as destinations or a plain number, as the 1 of the
    // software trigger. Both are compared as the same integer.
    uint32_t destination;
    uint32_t flags;
    std::vector<ExpectedStep> steps;
    std::vector<ExpectedStep> rollback;  // by the index of the step undone; request 0 = none
};

// The expected body kind decides which size rule applies. An ASSERT in here leaves only this
// function, so the caller goes on with the next step, and the trace text tells which step failed.
void ExpectStep(const ACTION_STEP& actual, const ExpectedStep& expected, const std::string& where)
{
    SCOPED_TRACE(where);
    EXPECT_EQ(actual.request, expected.request);
    EXPECT_EQ(actual.clientReply, expected.clientReply);
    EXPECT_EQ(actual.flags, expected.flags);
    switch (expected.body)
    {
    case StepBody::None:
        EXPECT_EQ(actual.body, ACTION_BODY__NONE);
        EXPECT_EQ(actual.size, 0u);
        break;
    case StepBody::Client:
        EXPECT_EQ(actual.body, ACTION_BODY__CLIENT);
        // The expected size may itself be ACTION_SIZE__CLIENT, for bodies whose length varies. A
        // number such as 284 instead means that the client's body must have exactly that length.
        EXPECT_EQ(actual.size, expected.size);
        break;
    case StepBody::Split:
        EXPECT_EQ(actual.body, ACTION_BODY__SPLIT);
        EXPECT_EQ(actual.size, ACTION_SIZE__SPLIT);
        break;
    case StepBody::Undo:
        EXPECT_EQ(actual.body, ACTION_BODY__UNDO);
        EXPECT_EQ(actual.size, ACTION_SIZE__UNDO);
        // An undo step must not offer constant bytes: what it sends depends on the push being
        // undone, so a non-null pointer here would mean that the step is also taken for one with a
        // fixed body.
        EXPECT_EQ(ActionConstantBody(actual), nullptr);
        break;
    case StepBody::ClockOn:
    case StepBody::ClockOff:
    {
        const void* body = ActionConstantBody(actual);
        // ASSERT, because the copy below would read through a null pointer if the step had no
        // constant body.
        ASSERT_NE(body, nullptr);
        uint32_t value;
        // The body is an untyped pointer, so its four bytes are copied into an integer. This works
        // whatever alignment the constant has.
        std::memcpy(&value, body, sizeof(value));
        EXPECT_EQ(value, expected.body == StepBody::ClockOn ? 1u : 0u);
        EXPECT_EQ(actual.size, 4u);
        break;
    }
    }
}

// Request codes, replies, time-outs and flags are written as plain numbers. A constant that is
// changed in a header therefore does not change the expectation along with the table, and the test
// fails. The end states are the exception and use the enumerators.
TEST(ManagerActionTable, EveryActionHasTheStepsDestinationsTimeOutsAndRepliesOfTheProtocol)
{
    constexpr uint32_t ANY = ACTION_END_STATE__ANY;
    constexpr uint32_t A = 'A', B = 'B', C = 'C';
    // These bits belong to the action's flags, while MERGE and PARTIAL below belong to the flags
    // of a single step. The two sets are compared with different fields and must not be mixed in a
    // row.
    constexpr uint32_t ROLLBACK = 0x02, PROGRESS = 0x04, HANDSHAKE = 0x10, STATUS = 0x20, CONFIGURATION = 0x40,
                       STOP = 0x80;
    constexpr uint32_t MERGE = 0x01, PARTIAL = 0x08;
    constexpr uint32_t WHOLE = ACTION_SIZE__CLIENT;  // the client's body as it came
    const ExpectedStep clockOn{145, 0, StepBody::ClockOn, 4};
    const ExpectedStep clockOff{145, 0, StepBody::ClockOff, 4};
    // Request 100 with reply 301 is the closing step of several rows: the nodes' state is fetched
    // again after the real work, and the client gets it as a second reply behind the first step's
    // own.
    const ExpectedStep status301{100, 301};
    const ExpectedStep undoPush{138, 0, StepBody::Undo};
    // Builds a step that passes on the client's body. The flags default to 0, so only the rows
    // whose replies are merged name them.
    auto client = [](uint32_t request, uint32_t reply, uint32_t size, uint32_t flags = 0) {
        return ExpectedStep{request, reply, StepBody::Client, size, flags};
    };
    // A row reads name, code, step count, time-out, end state, destination, flags, forward steps,
    // rollback steps. Recording start, for example, sends 105 with a body of 284 bytes and then
    // the clock with 1. Its rollback holds 106 at index 0, which undoes the start, and the clock
    // with 0 at index 1. The stop rows turn the clock off before they send the stop, the reverse
    // of the start.
    const ExpectedAction table[] = {
        {"preview start", 102, 2, 10000, PREVIEW, C, STATUS, {{102, 0}, clockOn}, {{103, 0}, clockOff}},
        {"preview stop", 103, 2, 10000, IDLE, C, STATUS | STOP, {clockOff, {103, 0}}, {}},
        {"set recording format", 104, 2, 10000, RECORDING, C, 0, {client(104, 200, WHOLE), status301}, {}},
        {"recording start",
         105,
         2,
         10000,
         RECORDING,
         C,
         ROLLBACK | PROGRESS | STATUS,
         {client(105, 0, 284), clockOn},
         {{106, 0}, clockOff}},
        {"recording stop", 106, 2, 60000, IDLE, C, STATUS | STOP, {clockOff, {106, 0}}, {}},
        {"stream start", 107, 1, 10000, ANY, B, 0, {client(107, 201, 532)}, {}},
        {"stream set parameters", 108, 1, 10000, ANY, B, 0, {client(108, 200, 520)}, {}},
        {"stream stop", 109, 1, 10000, ANY, B, 0, {client(109, 201, 8)}, {}},
        {"playback start", 110, 1, 60000, PLAYBACK, C, 0, {client(110, 201, 52)}, {}},
        {"playback get data", 111, 1, 10000, PLAYBACK, C, 0, {client(111, 200, WHOLE)}, {}},
        {"playback stop", 112, 1, 10000, IDLE, C, STOP, {{112, 201}}, {}},
        {"set power state", 113, 1, 240000, IDLE, C, PROGRESS, {client(113, 201, 4)}, {}},
        {"software trigger", 114, 2, 10000, ANY, 1, 0, {{114, 200}, status301}, {}},
        {"device parameters set", 115, 2, 10000, ANY, B, 0, {{115, 205, StepBody::Split, 0, MERGE}, status301}, {}},
        {"device parameters apply", 116, 2, 240000, ANY, C, PROGRESS, {client(116, 205, 516, MERGE), status301}, {}},
        {"device parameters get", 117, 1, 10000, ANY, B, 0, {{117, 205, StepBody::Split, 0, MERGE}}, {}},
        {"device parameters list", 118, 1, 10000, ANY, C, 0, {client(118, 206, 4, MERGE)}, {}},
        {"set debug parameters", 119, 1, 10000, ANY, C, 0, {client(119, 200, 16)}, {}},
        {"media list", 120, 1, 60000, ANY, C, 0, {client(120, 203, 4, MERGE)}, {}},
        {"media info", 121, 1, 10000, ANY, C, 0, {client(121, 204, 52, MERGE)}, {}},
        {"media notes", 122, 1, 10000, ANY, C, 0, {client(122, 200, 564)}, {}},
        {"media rename", 123, 1, 10000, ANY, C, 0, {client(123, 200, 116)}, {}},
        {"media delete", 124, 1, 10000, ANY, C, 0, {client(124, 200, 52)}, {}},
        {"upload start", 125, 1, 60000, UPLOAD, C, ROLLBACK | PROGRESS, {client(125, 201, 52)}, {{126, 0}}},
        {"upload stop", 126, 1, 60000, IDLE, C, STOP, {{126, 201}}, {}},
        {"export start", 127, 1, 60000, EXPORT, C, PROGRESS | STATUS, {client(127, 201, 2764)}, {}},
        {"export stop", 128, 1, 10000, IDLE, C, STOP, {{128, 201}}, {}},
        {"parameter set save", 129, 1, 10000, ANY, C, 0, {client(129, 200, 68)}, {}},
        {"parameter set load", 130, 1, 10000, ANY, C, 0, {client(130, 200, 68)}, {}},
        {"parameter set list", 131, 1, 10000, ANY, C, 0, {client(131, 209, 4, MERGE)}, {}},
        {"parameter set delete", 132, 1, 10000, ANY, C, 0, {client(132, 200, 68)}, {}},
        {"storage path set", 133, 1, 10000, ANY, C, 0, {client(133, 200, 2048)}, {}},
        {"storage path get", 134, 1, 10000, ANY, C, 0, {{134, 207, StepBody::None, 0, MERGE}}, {}},
        {"storage path list", 135, 1, 60000, ANY, C, 0, {client(135, 208, 2048, MERGE)}, {}},
        {"process start",
         136,
         2,
         60000,
         PROCESS,
         C,
         ROLLBACK | PROGRESS,
         {client(121, 0, 52, MERGE), client(136, 201, WHOLE)},
         {{137, 201}}},
        {"process stop", 137, 1, 10000, IDLE, C, STOP, {{137, 201}}, {}},
        {"configuration text",
         138,
         3,
         60000,
         ANY,
         C,
         ROLLBACK | CONFIGURATION,
         {client(138, 200, WHOLE), {101, 0}, status301},
         {undoPush}},
        {"configuration settings",
         139,
         3,
         60000,
         ANY,
         C,
         ROLLBACK | CONFIGURATION,
         {client(139, 200, WHOLE), {101, 0}, status301},
         {undoPush}},
        {"configuration list", 140, 1, 10000, ANY, C, 0, {{140, 210, StepBody::None, 0, MERGE}}, {}},
        {"device information set", 141, 1, 10000, ANY, C, 0, {client(141, 200, WHOLE)}, {}},
        {"device information get", 142, 1, 10000, ANY, C, 0, {{142, 211, StepBody::None, 0, MERGE}}, {}},
        {"log", 143, 1, 10000, ANY, C, 0, {{143, 212, StepBody::None, 0, MERGE | PARTIAL}}, {}},
        {"quit", 144, 1, 60000, OFFLINE, C, 0, {{144, 201}}, {}},
        {"connection handshake", 0, 2, 10000, ANY, A, HANDSHAKE, {{100, 0}, {101, 0}}, {}},
    };

    // Records which codes have a row, so that the loop at the end can tell a request that was
    // forgotten in this test from one that rightly has no action.
    std::vector<bool> seen(CTRL_REQUEST_COUNT, false);
    for (const ExpectedAction& expected : table)
    {
        SCOPED_TRACE(expected.name);
        // Code 0 has to be sorted out before the subtraction: the codes are unsigned, so 0 minus
        // CTRL_REQUEST__FIRST would wrap to an index far outside the table.
        const ACTION_DESC* action =
            expected.code ? request_to_action[expected.code - CTRL_REQUEST__FIRST] : &Manager::action__node_connection;
        ASSERT_NE(action, nullptr);
        if (expected.code)
            seen[expected.code - CTRL_REQUEST__FIRST] = true;
        EXPECT_EQ(action->stepCount, expected.stepCount);
        EXPECT_EQ(action->timeout, expected.timeoutMs);
        EXPECT_EQ(action->endState, expected.endState);
        EXPECT_EQ(action->reserved, 0u);
        EXPECT_EQ(action->destination, expected.destination);
        EXPECT_EQ(action->flags, expected.flags);
        // Checks the expectation and not the table: a row whose step list does not match its own
        // count would compare the wrong entries below.
        ASSERT_EQ(expected.steps.size(), expected.stepCount);
        // Goes through all slots, used or not. Past the end of the expected list the entry must be
        // fully empty, so a leftover reply, size or flag in an unused slot fails too.
        for (uint32_t i = 0; i < ACTION_MAX_STEPS; i++)
        {
            ExpectStep(action->steps[i], i < expected.steps.size() ? expected.steps[i] : ExpectedStep{0, 0},
                       "step " + std::to_string(i));
            ExpectStep(action->rollbackSteps[i],
                       i < expected.rollback.size() ? expected.rollback[i] : ExpectedStep{0, 0},
                       "rollback step " + std::to_string(i));
        }
    }
    // GET_STATUS and GET_CONFIG are answered by the manager itself; SET_CLOCK_STATE only runs inside
    // actions. Every other request has its row above.
    for (uint32_t code = CTRL_REQUEST__FIRST; code <= CTRL_REQUEST__LAST; code++)
    {
        // Two checks guard against a new request: without an action it fails the first, and with
        // an action but no row above it fails the second.
        const bool none = code == 100 || code == 101 || code == 145;
        EXPECT_EQ(request_to_action[code - CTRL_REQUEST__FIRST] == nullptr, none) << code;
        EXPECT_EQ(seen[code - CTRL_REQUEST__FIRST], !none) << code;
    }
}

// The action has two steps, and the second is sent only after both nodes have answered the first.
// The test plays both rounds and checks that the four node statuses end up as a single packet to
// the client.
TEST_F(ManagerFixture, PreviewStartIsAnsweredByOneFinalStatus)
{
    // One number for each node, its count of cameras: this is a cluster of two nodes with two
    // cameras and one.
    Configure({2, 1});
    ConnectNode(1);
    ConnectNode(2);
    // The result is dropped on purpose. Connecting the nodes has already sent packets to the
    // client, and they would spoil the counts below if they stayed in the socket.
    ClientPackets();

    SendClient(CTRL_REQUEST__PREVIEW_START, 7);
    for (uint32_t n = 1; n <= 2; n++)
    {
        Request request = nodes[n]->Read();
        EXPECT_EQ(Copied(request.header.command), uint32_t(CTRL_REQUEST__PREVIEW_START));
        EXPECT_EQ(Copied(request.header.requestId), 7u);
        EXPECT_EQ(Copied(request.header.step), 0u);
        // The state is set before the reply is built, because the status body reports the
        // simulated node as it is at that moment.
        nodes[n]->state = PREVIEW;
        nodes[n]->Reply(NOTIFICATION__STATUS, 7, 0, nodes[n]->StatusBody());
    }
    Pump();
    EXPECT_TRUE(ClientPackets().empty()) << "no reply to the first step";
    for (uint32_t n = 1; n <= 2; n++)
    {
        Request request = nodes[n]->Read();
        EXPECT_EQ(Copied(request.header.command), uint32_t(CTRL_REQUEST__SET_CLOCK_STATE));
        EXPECT_EQ(Copied(request.header.step), 1u);
        // Step 1 is the clock step, and its body is the constant 1 from the action table and not
        // something the client sent.
        EXPECT_EQ(request.body, U32(1));
        nodes[n]->clock = 1;
        nodes[n]->Reply(NOTIFICATION__STATUS, 7, 1, nodes[n]->StatusBody());
    }
    Pump();
    const std::vector<CtrlResponse> packets = ClientPackets();
    // Node statuses that answer a step are not passed on one by one. If they were, there would be
    // further packets here beside the final status.
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].command, uint32_t(RESPONSE__STATUS));
    EXPECT_EQ(packets[0].requestId, 7u);
    EXPECT_EQ(packets[0].entries.size(), 3u);  // the manager and both nodes
    EXPECT_EQ(uint32_t(DecodeStatus(packets[0]).head.state), uint32_t(PREVIEW));
    // The engine has to be free again, since a leftover action would still be the current one when
    // the next request comes.
    EXPECT_EQ(manager->Engine().CurrentAction(), nullptr);
}

// Two idle nodes of one camera each, and the client's RECORDING_START sent.
class RecordingStart : public ManagerFixture
{
protected:
    // Returns with the action running and its first request waiting unread at both nodes. The
    // client's socket is emptied before the request is sent, so what a test reads later belongs to
    // the recording. The body is all zeros but has the full length of the packet, which is what
    // the action's first step requires.
    void StartRecording(uint32_t requestId)
    {
        Configure({1, 1});
        ConnectNode(1);
        ConnectNode(2);
        ClientPackets();
        SendClient(CTRL_REQUEST__RECORDING_START, requestId,
                   std::vector<uint8_t>(sizeof(CTRL_PACKET__RECORDING_START), 0));
    }
};

// Node 1 answers the first step and node 2 never does, so the action cannot go on to its clock
// step. The time-out must then end the action, answer the client once, and blame only the silent
// node.
TEST_F(ManagerFixture, TimeOutReportsSilentNodesAsNotResponding)
{
    Configure({1, 1});
    ConnectNode(1);
    ConnectNode(2);
    ClientPackets();

    SendClient(CTRL_REQUEST__PREVIEW_START, 3);
    Request first = nodes[1]->Read();
    nodes[1]->state = PREVIEW;
    nodes[1]->Reply(NOTIFICATION__STATUS, 3, 0, nodes[1]->StatusBody());
    Pump();
    nodes[2]->Read();  // node 2 stays silent
    // Called directly, so the test does not have to wait for the action's ten seconds.
    manager->Engine().ProcessTimeout();

    const std::vector<CtrlResponse> replies = RepliesTo(ClientPackets(), 3);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].command, uint32_t(RESPONSE__STATUS));
    // The same event has two codes: the entry in the reply says that the request failed, while the
    // status kept for the node, and the cluster status made from it, say NOT_RESPONDING. The text
    // is the same in both.
    EXPECT_EQ(EntryOf(replies[0], 2)->code, uint32_t(ERROR_CODE__REQUEST_FAILED));
    EXPECT_EQ(EntryOf(replies[0], 2)->text, "Not responding");
    EXPECT_EQ(EntryOf(replies[0], 1)->code, 0u);
    EXPECT_EQ(manager->Node(2).status.errorCode, uint32_t(ERROR_CODE__NOT_RESPONDING));
    const CtrlClusterStatus status = DecodeStatus(replies[0]);
    // The errors and the nodes are indexed differently. There is one error more than there are
    // nodes, so node 2's error is errors[2], while nodes starts with node 1 at index 0.
    ASSERT_EQ(status.errors.size(), 3u);
    EXPECT_EQ(status.errors[2].code, uint32_t(ERROR_CODE__NOT_RESPONDING));
    EXPECT_EQ(status.errors[2].text, "Not responding");
    EXPECT_EQ(uint32_t(status.nodes[1].state), uint32_t(IDLE)) << "a time-out does not change the node's state";
    EXPECT_EQ(manager->Engine().CurrentAction(), nullptr);
    (void)first;
}

// Only the progress figure varies. The storage figures are fixed at 0.75 free with 50 seconds left
// and 0.9 free with 0 seconds, and the tests on storage minima count on them. The value is not
// limited to 0..1: the recording test passes milliseconds.
std::vector<uint8_t> ProgressBody(float fraction)
{
    CTRL_PACKET__NOTIFICATION_PROGRESS progress{};
    progress.progress = fraction;
    progress.summary[0] = {MEDIA_LOCATION__RECORDING_STORAGE, 0.75f, 50.0f};
    progress.summary[1] = {MEDIA_LOCATION__GENERAL_STORAGE, 0.9f, 0.0f};
    std::vector<uint8_t> body(sizeof(progress));
    std::memcpy(body.data(), &progress, sizeof(progress));
    return body;
}

// Nodes 2 and 4 send no progress and still count as 0, so the mean is (0.5 + 1.0) / 4 = 0.375.
// Dividing by the two senders would give 0.75.
TEST_F(ManagerFixture, ProgressIsAveragedOverEveryNodeFromTheStart)
{
    // No action with progress tracking has run: the divisor is already the node count.
    Configure({1, 1, 1, 1});
    for (uint32_t n = 1; n <= 4; n++)
        ConnectNode(n);
    ClientPackets();
    // Request id 0 and step 0, with no action running: progress is taken in and passed on without
    // belonging to a request.
    nodes[1]->Reply(NOTIFICATION__PROGRESS, 0, 0, ProgressBody(0.5f));
    nodes[3]->Reply(NOTIFICATION__PROGRESS, 0, 0, ProgressBody(1.0f));
    Pump();
    const std::vector<CtrlResponse> packets = ClientPackets();
    // Each progress packet from a node causes one to the client. The checks below use the second,
    // because only that one includes both senders.
    ASSERT_EQ(packets.size(), 2u);
    CTRL_PACKET__NOTIFICATION_PROGRESS forwarded;
    // ASSERT, since the copy below reads a whole packet's worth of bytes and would run past a
    // shorter body.
    ASSERT_EQ(packets[1].body.size(), sizeof(forwarded));
    std::memcpy(&forwarded, packets[1].body.data(), sizeof(forwarded));
    EXPECT_EQ(packets[1].command, uint32_t(NOTIFICATION__PROGRESS));
    EXPECT_FLOAT_EQ(float(forwarded.progress), 0.375f);
    // Storage minima over all nodes: the progress senders' and the others' last statuses.
    EXPECT_FLOAT_EQ(float(forwarded.summary[0].freeFraction), 0.5f);
    // Where each minimum comes from: the free shares of 0.5 and 0.25 are below the 0.75 and 0.9
    // that ProgressBody sends, so they can only come from the statuses the nodes sent earlier. The
    // 50 seconds equal the senders' own figure.
    EXPECT_FLOAT_EQ(float(forwarded.summary[0].remainingSeconds), 50.0f);
    EXPECT_FLOAT_EQ(float(forwarded.summary[1].freeFraction), 0.25f);
    EXPECT_EQ(uint32_t(forwarded.summary[1].location), uint32_t(MEDIA_LOCATION__GENERAL_STORAGE));
}

TEST_F(ManagerFixture, ExportOfOneDeviceReportsThatNodesProgress)
{
    Configure({1, 1});
    ConnectNode(1);
    ConnectNode(2);
    ClientPackets();
    std::vector<uint8_t> body(sizeof(CTRL_PACKET__EXPORT_START), 0);
    // The pointer looks into the vector's own bytes, so the vector must not be resized while it is
    // in use.
    auto* packet = reinterpret_cast<CTRL_PACKET__EXPORT_START*>(body.data());
    uint64_t mask[64] = {};
    // Devices are numbered from 1 through the whole cluster. With one camera on each node, device
    // 2 is the camera of node 2.
    CtrlDeviceMaskSet(mask, 2);
    std::memcpy(packet->devices[0].deviceMask, mask, sizeof(mask));
    SendClient(CTRL_REQUEST__EXPORT_START, 30, body);
    // The nodes have not answered the export request yet, so this progress arrives while the
    // action is still waiting and must be passed on all the same.
    nodes[2]->Reply(NOTIFICATION__PROGRESS, 30, 0, ProgressBody(0.4f));
    Pump();
    const std::vector<CtrlResponse> packets = ClientPackets();
    ASSERT_EQ(packets.size(), 1u);
    CTRL_PACKET__NOTIFICATION_PROGRESS forwarded;
    std::memcpy(&forwarded, packets[0].body.data(), sizeof(forwarded));
    EXPECT_FLOAT_EQ(float(forwarded.progress), 0.4f);
}

// The cluster's progress belongs to the work the last action with progress started: a whole-cluster
// export after a single device's averages over every node again, from fresh figures.
TEST_F(ManagerFixture, EachActionWithProgressStartsItsOwnProgress)
{
    Configure({1, 1});
    ConnectNode(1);
    ConnectNode(2);
    ClientPackets();
    // Sends an export whose first entry selects the given devices. The mask is built in a local
    // array and then copied into the packet, so the packet's own field is only ever written as
    // bytes.
    auto exportOf = [&](std::initializer_list<uint32_t> devices, uint32_t requestId) {
        std::vector<uint8_t> body(sizeof(CTRL_PACKET__EXPORT_START), 0);
        auto* packet = reinterpret_cast<CTRL_PACKET__EXPORT_START*>(body.data());
        uint64_t mask[64] = {};
        for (uint32_t device : devices)
            CtrlDeviceMaskSet(mask, device);
        std::memcpy(packet->devices[0].deviceMask, mask, sizeof(mask));
        SendClient(CTRL_REQUEST__EXPORT_START, requestId, body);
    };
    // Lets one node report and returns the figure the client sees. Other packets that arrive with
    // it are passed over, the last progress packet wins, and 0 comes back when there was none.
    auto forwarded = [&](uint32_t node, float fraction) {
        nodes[node]->Reply(NOTIFICATION__PROGRESS, 0, 0, ProgressBody(fraction));
        Pump();
        const std::vector<CtrlResponse> packets = ClientPackets();
        CTRL_PACKET__NOTIFICATION_PROGRESS progress{};
        for (const CtrlResponse& packet : packets)
            if (packet.command == NOTIFICATION__PROGRESS && packet.body.size() == sizeof(progress))
                std::memcpy(&progress, packet.body.data(), sizeof(progress));
        return float(progress.progress);
    };

    exportOf({2}, 30);
    EXPECT_FLOAT_EQ(forwarded(2, 0.4f), 0.4f);
    // Both nodes get the export request although only node 2 has a chosen device, so both have to
    // answer before the action can end.
    for (uint32_t n = 1; n <= 2; n++)
    {
        const Request start = nodes[n]->Read();
        nodes[n]->Reply(RESPONSE__STATUS, 30, start.header.step, nodes[n]->StatusBody());
    }
    Pump();
    ASSERT_EQ(manager->Engine().CurrentAction(), nullptr);
    // The end of the action must not bring back the division by all nodes: the export itself runs
    // on after it was answered, and 0.8 would drop to 0.4.
    EXPECT_FLOAT_EQ(forwarded(2, 0.8f), 0.8f) << "kept after its action ended";

    exportOf({1, 2}, 31);
    // The new action counts both nodes again and clears their figures: (0 + 0.6) / 2 = 0.3. A
    // divisor left over from the first export would give 0.6.
    EXPECT_FLOAT_EQ(forwarded(2, 0.6f), 0.3f) << "node 1's figure starts again from 0";
    // Node 2's last figure is kept between packets, so the mean is now (0.2 + 0.6) / 2 = 0.4.
    EXPECT_FLOAT_EQ(forwarded(1, 0.2f), 0.4f);
}

// A refused request must be taken from the stream together with its body. If only the header were
// removed, the next read would start inside the body and find what looks like a good request.
TEST_F(ManagerFixture, InvalidHeaderGetsNoReplyAndItsBodyIsNeverAHeader)
{
    Configure({1});
    ConnectNode(1);
    ClientPackets();
    // A body that would read as a GET_CONFIG header if it were taken as the next packet.
    const CTRL_REQUEST__PACKET_HEADER inner{CTRL_REQUEST__GET_CONFIG, 0, 5, 0};
    std::vector<uint8_t> body(sizeof(inner));
    std::memcpy(body.data(), &inner, sizeof(inner));
    // SET_CLOCK_STATE has no action that a client could start. Here it also carries a whole header
    // as its body instead of the four bytes of a clock step.
    ASSERT_EQ(CtrlSendRequest(client, CTRL_REQUEST__SET_CLOCK_STATE, 4, 0, body.data(), uint32_t(body.size())), 1);
    ASSERT_EQ(CtrlSendRequest(client, CTRL_REQUEST__GET_STATUS, 6, 0, nullptr, 0), 1);
    // One call takes one packet. The first call has to consume the refused packet with its body,
    // and the second finds the GET_STATUS behind it.
    manager->ProcessClient();
    EXPECT_STREQ(g_szLastErrorText, "Invalid packet header");
    EXPECT_TRUE(ClientPackets().empty());
    manager->ProcessClient();
    const std::vector<CtrlResponse> packets = ClientPackets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].command, uint32_t(RESPONSE__STATUS));
    // Id 6 is the real second request. A reply with id 5, or one with the configuration, would
    // show that the hidden header had been read as a packet.
    EXPECT_EQ(packets[0].requestId, 6u);
}

// An oversized body cannot be skipped cheaply the way a refused packet is, so the connection is
// given up instead of being kept in step.
TEST_F(ManagerFixture, BodyOverSixteenMebibytesClosesTheClientWithoutReply)
{
    Configure({1});
    const CTRL_REQUEST__PACKET_HEADER header{CTRL_REQUEST__DEVICE_INFO_SET, CTRL_MANAGER_CLIENT_BODY_LIMIT + 1, 8, 0};
    // Only the header is sent. The manager has to decide by the announced length alone, because a
    // manager that waited for the body would get nothing here.
    ASSERT_EQ(CtrlSendPacket(client, &header, sizeof(header), nullptr, 0, nullptr, 0), 1);
    manager->ProcessClient();
    // A negative descriptor is how a slot shows that it has no connection. The same test is used
    // for the nodes' connections.
    EXPECT_LT(manager->Slot(0).socket.m_Socket, 0);
    EXPECT_EQ(manager->Engine().CurrentAction(), nullptr);
    EXPECT_TRUE(mgrtest::PeerClosed(client)) << "the client sees the connection closed";
}

// The handshake sends GET_STATUS and then GET_CONFIG to the new node and waits for its answers.
// Other nodes go on talking meanwhile, and their packets must neither be lost nor be taken for
// those answers.
TEST_F(ManagerFixture, HandshakeTakesOnlyItsOwnNodesPackets)
{
    Configure({1, 1});
    ConnectNode(1);
    ClientPackets();

    // Node 2 is set up by hand here, so that the test can step in between the two requests of its
    // handshake.
    auto node2 = std::make_unique<SimNode>();
    node2->id = 2;
    node2->deviceCounts = {1, 0};
    node2->topologyNodes = 2;
    // The first list is the number of cameras of each node and the second belongs to the other
    // device count, which is 0 here. Both have one entry for each node and match the
    // configuration, so the check at the end of the handshake passes.
    node2->topologyCounts = {{1, 1}, {0, 0}};
    Socket managerSide;
    Pair(&managerSide, &node2->socket);
    // The identity has to be in the socket before ProcessUnknown is called, since that call reads
    // it to learn which node this is and then starts the handshake.
    SendIdentity(node2->socket, 2);
    manager->ProcessUnknown(&managerSide);
    nodes[2] = std::move(node2);
    ASSERT_EQ(manager->Engine().CurrentAction(), &Manager::action__node_connection);
    Request getStatus = nodes[2]->Read();
    ASSERT_EQ(Copied(getStatus.header.command), uint32_t(CTRL_REQUEST__GET_STATUS));

    // Node 1 changes state meanwhile and also sends a status reply of its own.
    nodes[1]->state = PREVIEW;
    // The second of these packets has the command, request id and step that the handshake is
    // waiting for. Only the connection it came in on, or its sender, tells it apart from node 2's
    // answer.
    nodes[1]->Reply(NOTIFICATION__STATUS, 0, 0, nodes[1]->StatusBody());
    nodes[1]->Reply(RESPONSE__STATUS, 0, 0, nodes[1]->StatusBody());
    Pump();
    EXPECT_EQ(manager->Engine().Run().step, 0) << "another node's 201 does not advance this handshake";
    EXPECT_FALSE(nodes[2]->HasRequest());
    EXPECT_EQ(manager->Node(1).status.state, uint32_t(PREVIEW)) << "node 1's notification was taken in";
    const std::vector<CtrlResponse> notifications = ClientPackets();
    // Only the notification is passed on to the client. The status reply, which answers nothing
    // that node 1 was asked, does not show up there.
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].command, uint32_t(NOTIFICATION__STATUS));

    // The same reply from the right node moves the handshake on. Its requests carry id 0, and the
    // configuration is answered as step 1.
    nodes[2]->Reply(RESPONSE__STATUS, 0, 0, nodes[2]->StatusBody());
    Pump();
    Request getConfig = nodes[2]->Read();
    EXPECT_EQ(Copied(getConfig.header.command), uint32_t(CTRL_REQUEST__GET_CONFIG));
    nodes[2]->Reply(RESPONSE__CONFIG, 0, 1, nodes[2]->ConfigBody());
    Pump();
    EXPECT_EQ(manager->Engine().CurrentAction(), nullptr);
    EXPECT_EQ(manager->Node(2).configurationWord, CTRL_NODE_VERSION);
}

struct MismatchCase
{
    // The cameras of each node as the manager is configured. The last node in the list is the one
    // that reports something wrong.
    std::vector<uint32_t> cameras;
    std::string clusterName;
    // What the last node claims about the whole cluster. Its length is also the number of nodes it
    // reports, so a shorter list stands for a missing node.
    std::vector<uint32_t> reportedCameras;
    const char* nodeText;
    const char* managerText;
    const char* ownText = "";  // the node's own error in its status (code 129 when not empty)
};
// GoogleTest finds this function through the namespace of its argument, so it has to stay in the
// same namespace as the struct. Otherwise a failing case would be printed in a generic form.
void PrintTo(const MismatchCase& c, std::ostream* out)
{
    *out << c.managerText;
}

class ManagerConfigurationCheck : public ManagerFixture, public ::testing::WithParamInterface<MismatchCase>
{};

// The earlier nodes connect normally first, so that there is an accepted configuration to compare
// with. The last node then goes through the handshake with its deviating report and must end in
// ERROR, in the manager's own records as well as in the status sent to the client.
TEST_P(ManagerConfigurationCheck, MismatchPutsTheNodeInError)
{
    const MismatchCase& param = GetParam();
    Configure(param.cameras);
    const uint32_t last = uint32_t(param.cameras.size());
    // Stops before the last node. In a cluster of one it does not run at all, and the node then
    // has no others to be compared with.
    for (uint32_t n = 1; n < last; n++)
        ConnectNode(n);
    ClientPackets();

    auto node = std::make_unique<SimNode>();
    node->id = last;
    node->deviceCounts = {param.cameras[last - 1], 0};
    node->clusterName = param.clusterName;
    node->topologyNodes = uint32_t(param.reportedCameras.size());
    node->topologyCounts = {param.reportedCameras, std::vector<uint32_t>(param.reportedCameras.size(), 0)};
    // With an empty ownText the node reports no error of its own, so the ERROR state found later
    // is the work of the manager's check alone.
    if (*param.ownText)
    {
        node->state = ERROR;
        node->errorText = param.ownText;
        node->errorCode = ERROR_CODE__CONFIG_FAILURE;
    }
    Socket managerSide;
    Pair(&managerSide, &node->socket);
    SendIdentity(node->socket, last);
    manager->ProcessUnknown(&managerSide);
    nodes[last] = std::move(node);
    Handshake(*nodes[last]);

    EXPECT_EQ(manager->Node(last).status.state, uint32_t(ERROR));
    EXPECT_EQ(manager->Node(last).status.errorCode, uint32_t(ERROR_CODE__CONFIG_FAILURE));
    // When the node brought its own text, that text is kept and the check's sentence is added on a
    // new line. The manager's own error text below names only the result of the check.
    EXPECT_STREQ(manager->Node(last).status.ErrorText(), param.nodeText);
    EXPECT_STREQ(g_szLastErrorText, param.managerText);
    const std::vector<CtrlResponse> packets = ClientPackets();
    // ASSERT, because back() on an empty vector is undefined. The last packet is used, as earlier
    // ones may still show the node before the check.
    ASSERT_FALSE(packets.empty());
    const CtrlClusterStatus status = DecodeStatus(packets.back());
    EXPECT_EQ(uint32_t(status.nodes[last - 1].state), uint32_t(ERROR));
    EXPECT_EQ(status.errors[last].code, uint32_t(ERROR_CODE__CONFIG_FAILURE));
    EXPECT_EQ(status.errors[last].text, param.nodeText);
}

// The first case differs from the others only by a small letter in the name, so names are compared
// with case. Then follow a different camera count and a missing node. The single node has no other
// recorder to differ from and gets a text of its own.
INSTANTIATE_TEST_SUITE_P(
    Summaries, ManagerConfigurationCheck,
    ::testing::Values(
        MismatchCase{{1, 1, 1},
                     "studio",
                     {1, 1, 1},
                     "Configuration is different from other recorders",
                     "Recorder 3 reported configuration that is different from other recorders in the system"},
        MismatchCase{{1, 1, 1},
                     "Studio",
                     {1, 2, 1},
                     "Configuration is different from other recorders",
                     "Recorder 3 reported configuration that is different from other recorders in the system"},
        MismatchCase{{1, 1, 1},
                     "Studio",
                     {1, 1},
                     "Configuration is different from other recorders",
                     "Recorder 3 reported configuration that is different from other recorders in the system"},
        MismatchCase{
            {2}, "Other", {2}, "Configuration was not set correctly", "Recorder 1 reported invalid configuration"},
        // The node's own reason for its configuration (it could not undo a push that changed the
        // layout) reaches the client beside the check's.
        MismatchCase{{1, 1, 1},
                     "Studio",
                     {1, 1},
                     "The kept undo of a configuration push is damaged (its checksum does not match)\n"
                     "The configuration push 7 cannot be undone\nConfiguration is different from other recorders",
                     "Recorder 3 reported configuration that is different from other recorders in the system",
                     "The kept undo of a configuration push is damaged (its checksum does not match)\n"
                     "The configuration push 7 cannot be undone"}));

struct BadPacketCase
{
    const char* name;
    uint32_t command;
    // The length of the body that is sent. In three of the cases it is the reason, or part of the
    // reason, for the refusal.
    uint32_t bodySize;
    uint32_t sender;
};
void PrintTo(const BadPacketCase& c, std::ostream* out)
{
    *out << c.name;
}

class ManagerNodePacketValidation : public ManagerFixture, public ::testing::WithParamInterface<BadPacketCase>
{};

// A refused packet must cost the node neither its connection nor the packets behind it. The
// manager therefore has to remove header, text and body as one unit and start the next read
// exactly at the following packet.
TEST_P(ManagerNodePacketValidation, RefusedPacketIsDroppedWholeAndTheNextOneRead)
{
    const BadPacketCase& param = GetParam();
    Configure({1, 1});
    ConnectNode(1);
    ConnectNode(2);
    ClientPackets();
    // Clears what connecting may have left, so that the text found at the end can only come from
    // the refused packet.
    ClearManagerError();
    // The refused packet's body looks like a header: it must never be read as one.
    std::vector<uint8_t> body(param.bodySize, 0);
    CtrlResponse inner;
    inner.command = NOTIFICATION__STATUS;
    inner.sender = 1;
    std::vector<uint8_t> innerBytes;
    CtrlEncodeResponse(inner, &innerBytes);
    // The encoded packet may be longer than the body under test, so only as much as fits is
    // copied.
    std::memcpy(body.data(), innerBytes.data(), std::min<size_t>(body.size(), innerBytes.size()));
    // The packet also carries an error code and a text. The text has to be skipped together with
    // the body, or the next read would begin in the middle of it.
    nodes[1]->Reply(param.command, 0, 0, body, 2, "refused text", param.sender);
    // A good status follows at once. PREVIEW can reach the manager's records only if this packet
    // was read from its true beginning.
    nodes[1]->state = PREVIEW;
    nodes[1]->Reply(NOTIFICATION__STATUS, 0, 0, nodes[1]->StatusBody());
    Pump();
    EXPECT_STREQ(g_szLastErrorText, "Invalid Node packet");
    EXPECT_GE(manager->Node(1).connection.socket.m_Socket, 0) << "the connection stays";
    EXPECT_EQ(manager->Node(1).status.state, uint32_t(PREVIEW)) << "the following packet was read";
}

// The first case names node 2 as its sender on the connection of node 1. The others have lengths
// that do not suit their command: a general reply with a body, a status of 49 bytes and a progress
// packet of 29.
INSTANTIATE_TEST_SUITE_P(Packets, ManagerNodePacketValidation,
                         ::testing::Values(BadPacketCase{"WrongSender", NOTIFICATION__STATUS, 63, 2},
                                           BadPacketCase{"GeneralWithBody", RESPONSE__GENERAL, 40, 1},
                                           BadPacketCase{"Status49Bytes", RESPONSE__STATUS, 49, 1},
                                           BadPacketCase{"Progress29Bytes", NOTIFICATION__PROGRESS, 29, 1}),
                         [](const ::testing::TestParamInfo<BadPacketCase>& info) {
                             // GoogleTest accepts only letters, digits and, with limits,
                             // underscores in the names of cases, which is why the names in the
                             // list have no blanks.
                             return std::string(info.param.name);
                         });

// In triggered mode node 1 ends the recording by itself, and the manager has to pass that end on
// to the others. The test checks the requests that are sent, that they are sent once, and that the
// mechanism is armed again for the next recording.
TEST_F(ManagerFixture, TriggeredRecordingEndedOnNode1StopsEveryOtherNode)
{
    Configure({1, 1, 1});
    for (uint32_t n = 1; n <= 3; n++)
        ConnectNode(n);
    // The cluster records in triggered mode (as after a RECORDING_START action).
    g_ClusterStatus.state = RECORDING;
    for (uint32_t n = 1; n <= 3; n++)
    {
        nodes[n]->state = RECORDING;
        nodes[n]->triggered = 1;
        nodes[n]->Reply(NOTIFICATION__STATUS, 0, 0, nodes[n]->StatusBody());
    }
    Pump();
    // The statuses alone must not have moved the cluster out of RECORDING, since the stop below
    // depends on node 1 leaving a recording that the cluster is still in.
    ASSERT_EQ(g_ClusterStatus.state, uint32_t(RECORDING));
    for (uint32_t n = 1; n <= 3; n++)
        ASSERT_FALSE(nodes[n]->HasRequest());
    ClientPackets();
    // Node 1 ended the recording when its trigger came.
    nodes[1]->state = IDLE;
    nodes[1]->triggered = 0;
    nodes[1]->Reply(NOTIFICATION__STATUS, 0, 0, nodes[1]->StatusBody());
    Pump();
    // Nodes 2 and 3 each get the clock turned off first and then the stop. Request id 0 and the
    // recovery step mark both as the manager's own requests, which belong to no action of the
    // client.
    for (uint32_t n = 2; n <= 3; n++)
    {
        Request clock = nodes[n]->Read();
        EXPECT_EQ(Copied(clock.header.command), uint32_t(CTRL_REQUEST__SET_CLOCK_STATE)) << "node " << n;
        EXPECT_EQ(Copied(clock.header.step), uint32_t(CTRL_STEP__RECOVER_TO_IDLE));
        EXPECT_EQ(Copied(clock.header.requestId), 0u);
        EXPECT_EQ(clock.body, U32(0));
        Request stop = nodes[n]->Read();
        EXPECT_EQ(Copied(stop.header.command), uint32_t(CTRL_REQUEST__RECORDING_STOP)) << "node " << n;
        EXPECT_FALSE(nodes[n]->HasRequest());
    }
    EXPECT_FALSE(nodes[1]->HasRequest());
    // At most once per recording.
    nodes[2]->Reply(NOTIFICATION__STATUS, 0, 0, nodes[2]->StatusBody());
    // Node 2 still reports RECORDING with node 1 idle, the same picture that caused the stop. A
    // second stop here would mean that one is sent for every status until the nodes have ended.
    Pump();
    EXPECT_FALSE(nodes[3]->HasRequest());

    // Once every node has ended, the next triggered recording is ended on the others again, also when
    // it did not start by the client's request (the nodes were recording by themselves).
    for (uint32_t n = 2; n <= 3; n++)
    {
        nodes[n]->state = IDLE;
        nodes[n]->triggered = 0;
        nodes[n]->Reply(NOTIFICATION__STATUS, 0, 0, nodes[n]->StatusBody());
    }
    Pump();
    // The cluster has to be seen as IDLE in between, because that is what ends the first recording
    // and allows the next stop.
    ASSERT_EQ(g_ClusterStatus.state, uint32_t(IDLE));
    g_ClusterStatus.state = RECORDING;
    for (uint32_t n = 1; n <= 3; n++)
    {
        nodes[n]->state = RECORDING;
        nodes[n]->triggered = 1;
        nodes[n]->Reply(NOTIFICATION__STATUS, 0, 0, nodes[n]->StatusBody());
    }
    Pump();
    ASSERT_EQ(g_ClusterStatus.state, uint32_t(RECORDING));
    nodes[1]->state = IDLE;
    nodes[1]->triggered = 0;
    nodes[1]->Reply(NOTIFICATION__STATUS, 0, 0, nodes[1]->StatusBody());
    Pump();
    // The same two requests as in the first round, which shows that the once-only mark was taken
    // back.
    for (uint32_t n = 2; n <= 3; n++)
    {
        EXPECT_EQ(Copied(nodes[n]->Read().header.command), uint32_t(CTRL_REQUEST__SET_CLOCK_STATE)) << "node " << n;
        EXPECT_EQ(Copied(nodes[n]->Read().header.command), uint32_t(CTRL_REQUEST__RECORDING_STOP)) << "node " << n;
    }
}

struct IdleCase
{
    uint32_t state;
    // In the order in which they must arrive. An empty list means that the node must not be sent
    // anything.
    std::vector<uint32_t> requests;
};
void PrintTo(const IdleCase& c, std::ostream* out)
{
    *out << CtrlStateName(c.state);
}

class ManagerSetNodeToIdle : public ManagerFixture, public ::testing::WithParamInterface<IdleCase>
{};

TEST_P(ManagerSetNodeToIdle, SendsTheStopRequestsOfTheNodesState)
{
    Configure({1});
    ConnectNode(1);
    manager->SetNodeToIdle(1, GetParam().state);
    // Reading in the order of the list checks the sequence too: where there is a clock, it has to
    // be turned off before the stop.
    for (uint32_t command : GetParam().requests)
    {
        Request request = nodes[1]->Read();
        EXPECT_EQ(Copied(request.header.command), command);
        EXPECT_EQ(Copied(request.header.step), uint32_t(CTRL_STEP__RECOVER_TO_IDLE));
        EXPECT_EQ(Copied(request.header.requestId), 0u);
        if (command == CTRL_REQUEST__SET_CLOCK_STATE)
        {
            EXPECT_EQ(request.body, U32(0));
        }
    }
    // For IDLE, OFFLINE and ERROR the loop above does not run, and this line is the whole check.
    EXPECT_FALSE(nodes[1]->HasRequest());
}

// Only PREVIEW and RECORDING run with the clock, so only they get two requests. Playback, upload,
// export and process need just their own stop.
INSTANTIATE_TEST_SUITE_P(
    States, ManagerSetNodeToIdle,
    ::testing::Values(IdleCase{PREVIEW, {CTRL_REQUEST__SET_CLOCK_STATE, CTRL_REQUEST__PREVIEW_STOP}},
                      IdleCase{RECORDING, {CTRL_REQUEST__SET_CLOCK_STATE, CTRL_REQUEST__RECORDING_STOP}},
                      IdleCase{PLAYBACK, {CTRL_REQUEST__PLAYBACK_STOP}}, IdleCase{UPLOAD, {CTRL_REQUEST__UPLOAD_STOP}},
                      IdleCase{EXPORT, {CTRL_REQUEST__EXPORT_STOP}}, IdleCase{PROCESS, {CTRL_REQUEST__PROCESS_STOP}},
                      IdleCase{IDLE, {}}, IdleCase{OFFLINE, {}}, IdleCase{ERROR, {}}));

// Whether a node at work is stopped when it connects depends on the cluster's state at that
// moment. The first half plays one case over the sockets, and the table at the end covers the
// decision itself.
TEST_F(ManagerFixture, NodeReconnectingInPreviewIsStoppedOnlyWhenTheClusterDisagrees)
{
    Configure({1, 1});
    ConnectNode(2, PREVIEW);  // cluster OFFLINE: node 2 is brought back to IDLE
    EXPECT_EQ(Copied(nodes[2]->Read().header.command), uint32_t(CTRL_REQUEST__SET_CLOCK_STATE));
    EXPECT_EQ(Copied(nodes[2]->Read().header.command), uint32_t(CTRL_REQUEST__PREVIEW_STOP));

    ConnectNode(1);
    nodes[2]->state = IDLE;
    // The answer carries the recovery step, as the stop requests did. With both nodes connected
    // and idle the cluster then becomes IDLE.
    nodes[2]->Reply(NOTIFICATION__STATUS, 0, CTRL_STEP__RECOVER_TO_IDLE, nodes[2]->StatusBody());
    Pump();
    ASSERT_EQ(g_ClusterStatus.state, uint32_t(IDLE));
    // The same reconnection while the cluster is IDLE: nothing is sent.
    EXPECT_FALSE(Manager::RecoveryNeeded(PREVIEW, g_ClusterStatus.state));
    EXPECT_FALSE(nodes[2]->HasRequest());
    // A node that works is brought back while the cluster is OFFLINE or works at something else.
    const struct
    {
        // Read a row as the node's state, the cluster's state, and whether the node is stopped. A
        // node in the same state as the cluster is left alone, and so is one in PREVIEW while the
        // cluster is IDLE. A node that is idle or in error has no work to stop.
        GENERAL_STATE node, cluster;
        bool recovered;
    } decisions[] = {{PREVIEW, OFFLINE, true}, {RECORDING, PREVIEW, true}, {PREVIEW, PREVIEW, false},
                     {PREVIEW, IDLE, false},   {IDLE, OFFLINE, false},     {ERROR, RECORDING, false},
                     {EXPORT, RECORDING, true}};
    for (const auto& d : decisions)
        EXPECT_EQ(Manager::RecoveryNeeded(d.node, d.cluster), d.recovered)
            << CtrlStateName(d.node) << " in a cluster " << CtrlStateName(d.cluster);
}

// A second connection for a node that is still connected may be the node itself after a broken
// link, or another machine set to the same number. The manager tells them apart by the peer
// address.
TEST_F(ManagerFixture, LiveNodeConnectionIsReplacedOnlyFromTheSameAddress)
{
    Configure({1});
    ConnectNode(1);
    ClientPackets();
    // The descriptor is remembered, so that keeping the old connection can be told from replacing
    // it with a new one for the same node.
    const int original = manager->Node(1).connection.socket.m_Socket;

    // Another machine claiming NodeID 1 is turned away.
    Socket managerSide, intruder;
    // A socketpair has no network address of its own, so the foreign one is written into the
    // manager's side before the identity is handled.
    Pair(&managerSide, &intruder);
    managerSide.m_PeerAddress.sin_addr.s_addr = inet_addr("10.1.2.3");
    SendIdentity(intruder, 1);
    manager->ProcessUnknown(&managerSide);
    EXPECT_EQ(manager->Node(1).connection.socket.m_Socket, original);
    EXPECT_EQ(manager->Engine().CurrentAction(), nullptr);
    EXPECT_TRUE(mgrtest::PeerClosed(intruder));
    intruder.Close();

    // The node itself reconnecting from its address takes the slot over and is handshaken again.
    Socket again, node;
    Pair(&again, &node);
    SendIdentity(node, 1);
    const auto start = std::chrono::steady_clock::now();
    manager->ProcessUnknown(&again);
    // The takeover has to last at least 900 milliseconds, so the manager must pause before it
    // gives the slot to the new connection. The bound is one-sided, so a slow machine does not
    // fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(manager->Engine().CurrentAction(), &Manager::action__node_connection);
    nodes[1]->socket.Close();
    // From here on the simulated node speaks over the new connection, and the handshake below is
    // played on it.
    nodes[1]->socket = node;
    Handshake(*nodes[1]);
    // Node n has bit n - 1 in the mask, so node 1 alone gives 1.
    EXPECT_EQ(g_ullConnectedNodesMask.load(), 1u);
}

// Slot 0 belongs to the client and sender id 0 identifies one. Unlike a node, a client that is
// already connected is not replaced by a newcomer.
TEST_F(ManagerFixture, SecondClientIsRejectedWhileTheFirstStays)
{
    Configure({1});
    Socket managerSide, second;
    Pair(&managerSide, &second);
    SendIdentity(second, 0);
    const int first = manager->Slot(0).socket.m_Socket;
    manager->ProcessUnknown(&managerSide);
    EXPECT_EQ(manager->Slot(0).socket.m_Socket, first);
    EXPECT_TRUE(mgrtest::PeerClosed(second));
    second.Close();
    // Keeping the descriptor is not enough: the first client must still be served, which a request
    // and its answer show.
    SendClient(CTRL_REQUEST__GET_CONFIG, 2);
    const std::vector<CtrlResponse> packets = ClientPackets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].command, uint32_t(RESPONSE__CONFIG));
    EXPECT_EQ(packets[0].body.size(), 72u + 2 * 264u);
}

struct IdentityCase
{
    const char* name;
    uint32_t command;
    // Compared with the number of configured nodes, which is 2 in this test.
    uint32_t sender;
    uint32_t size;
};
void PrintTo(const IdentityCase& c, std::ostream* out)
{
    *out << c.name;
}

class ManagerIdentification : public ManagerFixture, public ::testing::WithParamInterface<IdentityCase>
{};

// The first packet on a new connection must be a proper identity. Otherwise the connection is
// closed, no handshake starts and neither node's slot is filled.
TEST_P(ManagerIdentification, BadIdentityClosesTheConnection)
{
    Configure({1, 1});
    Socket managerSide, peer;
    Pair(&managerSide, &peer);
    CtrlResponse identity;
    identity.command = GetParam().command;
    identity.sender = GetParam().sender;
    identity.body.resize(GetParam().size);
    ASSERT_EQ(CtrlSendResponse(peer, identity), 1);
    manager->ProcessUnknown(&managerSide);
    EXPECT_EQ(manager->Engine().CurrentAction(), nullptr);
    for (uint32_t n = 1; n <= 2; n++)
        EXPECT_LT(manager->Node(n).connection.socket.m_Socket, 0);
    EXPECT_TRUE(mgrtest::PeerClosed(peer));
    peer.Close();
}

// Each case breaks one rule: a sender above the node count, a command other than the identity, and
// an identity that carries a body although it must have none.
INSTANTIATE_TEST_SUITE_P(Packets, ManagerIdentification,
                         ::testing::Values(IdentityCase{"SenderBeyondNodeCount", NOTIFICATION__IDENTITY, 3, 0},
                                           IdentityCase{"StatusInsteadOfIdentity", NOTIFICATION__STATUS, 1, 63},
                                           IdentityCase{"IdentityWithBody", NOTIFICATION__IDENTITY, 1, 8}),
                         [](const ::testing::TestParamInfo<IdentityCase>& info) {
                             return std::string(info.param.name);
                         });

// Connections that have not said who they are must not pile up without limit. One more than the
// limit is added, and the oldest has to make room.
TEST_F(ManagerFixture, UnidentifiedListKeepsTheNewest65)
{
    Configure({1});
    std::vector<Socket> peers(66);
    for (Socket& peer : peers)
    {
        Socket managerSide;
        Pair(&managerSide, &peer);
        // The local Socket ends with each turn of the loop, but the connection has to live on in
        // the manager's list, as the check on the second peer shows.
        manager->AddUnidentified(managerSide);
    }
    EXPECT_EQ(manager->UnidentifiedCount(), 65u);
    EXPECT_TRUE(mgrtest::PeerClosed(peers[0])) << "the oldest was closed";
    EXPECT_FALSE(mgrtest::PeerClosed(peers[1], 100)) << "the others stay open";
    for (Socket& peer : peers)
        peer.Close();
}

// A packet that arrives in pieces is gathered without waiting for the rest: the manager hands
// nothing on until it is whole, keeps the connection, and then handles it as if it came at once.
TEST_F(ManagerFixture, PacketsArrivingInPiecesAreTakenWhenWhole)
{
    Configure({1, 1});
    ConnectNode(1);
    ConnectNode(2);
    ClientPackets();
    // Sends the bytes from one position up to another in a single call. MSG_NOSIGNAL makes a
    // closed connection a failed check here instead of a signal that would end the whole test
    // program.
    auto sendPiece = [](Socket& socket, const std::vector<uint8_t>& bytes, size_t from, size_t to) {
        ASSERT_EQ(send(socket.m_Socket, bytes.data() + from, to - from, MSG_NOSIGNAL), ssize_t(to - from));
    };

    // Node 2's status notification: header, then part of its text and body, then the rest.
    nodes[2]->state = ERROR;
    CtrlResponse notification;
    notification.command = NOTIFICATION__STATUS;
    notification.sender = 2;
    notification.entries = {CtrlErrorEntry{2, 0, "an error text of the node"}};
    notification.body = nodes[2]->StatusBody("status text", ERROR_CODE__CONFIG_FAILURE);
    std::vector<uint8_t> packet;
    ASSERT_TRUE(CtrlEncodeResponse(notification, &packet));
    // Five positions make four pieces. One cut lies inside the header, one five bytes behind it
    // and one three bytes before the end, so each part of the reading is interrupted once.
    const size_t cuts[] = {0, 11, sizeof(CTRL_RESPONSE__PACKET_HEADER) + 5, packet.size() - 3, packet.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); i++)
    {
        SCOPED_TRACE(cuts[i + 1]);
        sendPiece(nodes[2]->socket, packet, cuts[i], cuts[i + 1]);
        const auto start = std::chrono::steady_clock::now();
        manager->ProcessNode(2);
        // Nothing more is in the socket after an incomplete piece, so a read that blocked for the
        // rest would take far longer than this bound.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << "waited for the rest";
        ASSERT_GE(manager->Node(2).connection.socket.m_Socket, 0);
        // The client may hear of the status only after the last piece. A packet sent on earlier
        // would have been built from an incomplete body.
        if (cuts[i + 1] < packet.size())
        {
            EXPECT_TRUE(ClientPackets().empty());
        }
    }
    std::vector<CtrlResponse> packets = ClientPackets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].command, uint32_t(NOTIFICATION__STATUS));
    EXPECT_EQ(uint32_t(DecodeStatus(packets[0]).nodes[1].state), uint32_t(ERROR));
    EXPECT_EQ(manager->Node(2).status.state, uint32_t(ERROR));

    // The client's request likewise: GET_CONFIG in two pieces, then a whole GET_STATUS behind it.
    std::vector<uint8_t> request;
    CtrlEncodeRequest(CTRL_REQUEST__GET_CONFIG, 41, 0, nullptr, 0, &request);
    sendPiece(client, request, 0, 9);
    manager->ProcessClient();
    EXPECT_TRUE(ClientPackets().empty());
    ASSERT_GE(manager->Slot(0).socket.m_Socket, 0);
    sendPiece(client, request, 9, request.size());
    // This request is in the socket before the first one is completed. The manager must take only
    // the missing bytes of GET_CONFIG and leave these for the next call.
    ASSERT_EQ(CtrlSendRequest(client, CTRL_REQUEST__GET_STATUS, 42, 0, nullptr, 0), 1);
    manager->ProcessClient();
    manager->ProcessClient();
    packets = ClientPackets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].command, uint32_t(RESPONSE__CONFIG));
    EXPECT_EQ(packets[0].requestId, 41u);
    EXPECT_EQ(packets[1].command, uint32_t(RESPONSE__STATUS));
    EXPECT_EQ(packets[1].requestId, 42u);
}

TEST_F(ManagerFixture, LostNodeConnectionIsReportedAndCleared)
{
    Configure({2, 1});
    ConnectNode(1);
    ConnectNode(2);
    ClientPackets();
    nodes[2]->socket.Close();
    // Stands in for the event loop noticing the closed socket: the read finds the end of the
    // stream, and the manager clears the slot and the node's bit in the mask.
    manager->ProcessNode(2);
    EXPECT_LT(manager->Node(2).connection.socket.m_Socket, 0);
    EXPECT_EQ(g_ullConnectedNodesMask.load(), 1u);
    EXPECT_EQ(manager->Node(2).status.state, uint32_t(OFFLINE));
    const std::vector<CtrlResponse> packets = ClientPackets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].command, uint32_t(NOTIFICATION__STATUS));
    const CtrlClusterStatus status = DecodeStatus(packets[0]);
    // One missing node is enough to make the whole cluster OFFLINE, although node 1 is still
    // connected.
    EXPECT_EQ(uint32_t(status.head.state), uint32_t(OFFLINE));
    EXPECT_EQ(uint32_t(status.nodes[1].state), uint32_t(OFFLINE));
}

// ---------------------------------------------------------------------------------------------
// A node's own status notification placed inside an action: its work ended or stopped by itself
// (code and reason in its header, the request id and step of the last request it read), not its
// answer to the step.

struct OwnReportCase
{
    const char* name;
    uint32_t clusterState;  // both nodes' and the cluster's state before the request
    uint32_t command;
    std::vector<uint8_t> body;
    // A value of ~0 equals no step number, so node 2 refuses nothing.
    uint32_t refusedStep;  // node 2 refuses this forward step (RESPONSE__GENERAL, code 2); ~0 none
    uint32_t reportAt;     // node 1 reports once the nodes have read this step's requests (or the rollback's)
    // These ids need not match the action. In the first two cases 7 and 1 belong to an earlier
    // request, while 40 and 0 in the others name the first step of the action that is running.
    uint32_t reportId, reportStep, reportCode;
    const char* reportText;
    bool rollsBack;               // the action is rolled back
    std::vector<uint32_t> node2;  // the forward requests node 2 receives
    uint32_t lastReply;           // the action's last reply to the client
    // True only where the last reply is not a cluster status itself, because then the client would
    // not yet know that node 1 went idle.
    bool statusAfter;             // a status notification follows it
};
void PrintTo(const OwnReportCase& c, std::ostream* out)
{
    *out << c.name;
}

class ManagerOwnReport : public ManagerFixture, public ::testing::WithParamInterface<OwnReportCase>
{
protected:
    // The state a node reports after it carried out a request, in `state` before.
    static uint32_t StateAfter(uint32_t command, uint32_t state)
    {
        // Only requests that change the state are listed. The clock and the others leave the node
        // as it is.
        switch (command)
        {
        case CTRL_REQUEST__RECORDING_START: return RECORDING;
        case CTRL_REQUEST__UPLOAD_START: return UPLOAD;
        case CTRL_REQUEST__RECORDING_STOP:
        case CTRL_REQUEST__UPLOAD_STOP: return IDLE;
        default: return state;
        }
    }
};

// Plays an action of any kind to its end and slips node 1's own report in at a chosen step. The
// loop does not know the action's steps: it answers whatever arrives and records what node 2 was
// sent, so one body serves the four cases.
TEST_P(ManagerOwnReport, ReachesTheClientAndCountsOnlyAsItsAnswer)
{
    const OwnReportCase& param = GetParam();
    constexpr uint32_t kRequestId = 40;
    Configure({1, 1});
    ConnectNode(1);
    ConnectNode(2);
    // The cluster's state is set by hand and the nodes then report the same state, so the action
    // starts from a settled cluster without playing the start of a recording first.
    g_ClusterStatus.state = param.clusterState;
    for (uint32_t n = 1; n <= 2; n++)
    {
        nodes[n]->state = param.clusterState;
        nodes[n]->Reply(NOTIFICATION__STATUS, 0, 0, nodes[n]->StatusBody());
    }
    Pump();
    ASSERT_EQ(g_ClusterStatus.state, param.clusterState);
    ClientPackets();

    SendClient(param.command, kRequestId, param.body);
    bool reported = false, rolledBack = false;
    std::vector<uint32_t> node2;
    while (manager->Engine().CurrentAction())
    {
        // One round: every request the nodes have, all of one step (or of the rollback).
        std::vector<std::vector<Request>> requests(3);
        uint32_t step = ~0u;
        for (uint32_t n = 1; n <= 2; n++)
            while (nodes[n]->HasRequest())
            {
                requests[n].push_back(nodes[n]->Read());
                step = requests[n].back().header.step;
            }
        // Without this check the loop would turn forever if the action stayed open without having
        // asked a node for anything.
        ASSERT_NE(step, ~0u) << "the action waits for no node";
        rolledBack = rolledBack || step == CTRL_STEP__ROLLBACK;
        for (const Request& request : requests[2])
            if (request.header.step != CTRL_STEP__ROLLBACK)
                node2.push_back(request.header.command);
        // The report goes out after the requests were read but before they are answered, so the
        // action is still waiting when it arrives.
        if (!reported && step == param.reportAt)
        {
            reported = true;
            nodes[1]->state = IDLE;
            nodes[1]->Reply(NOTIFICATION__STATUS, param.reportId, param.reportStep, nodes[1]->StatusBody(),
                            param.reportCode, param.reportText);
            Pump();
            // The report alone must not complete or abort the action, since node 2 has not
            // answered yet in any of the cases.
            ASSERT_NE(manager->Engine().CurrentAction(), nullptr) << "the report ended the action";
        }
        for (uint32_t n = 1; n <= 2; n++)
        {
            if (requests[n].empty())
                continue;
            // One answer per node: a rollback of two requests is answered once.
            const Request& request = requests[n].back();
            const uint32_t command = request.header.command;
            if (n == 2 && step == param.refusedStep)
            {
                nodes[n]->Reply(RESPONSE__GENERAL, kRequestId, step, {}, ERROR_CODE__REQUEST_FAILED,
                                "Media not found on recording storage");
            }
            else if (command == CTRL_REQUEST__DEVICE_PARAMETERS_GET)
            {
                nodes[n]->Reply(RESPONSE__DEVICE_PARAMETERS, kRequestId, step, request.body);
            }
            else
            {
                // After its report node 1 stays IDLE whatever it is sent, because its work is
                // over. Setting the state by the request would hide what the report said.
                if (!(n == 1 && reported))
                    nodes[n]->state = StateAfter(command, nodes[n]->state);
                nodes[n]->Reply(NOTIFICATION__STATUS, kRequestId, step, nodes[n]->StatusBody());
            }
        }
        Pump();
    }
    ASSERT_TRUE(reported);
    EXPECT_EQ(rolledBack, param.rollsBack);
    EXPECT_EQ(node2, param.node2);

    const std::vector<CtrlResponse> packets = ClientPackets();
    // The size stands for "none found" and is caught by the ASSERT below. The packets are tested
    // one at a time, so the position of the last reply is known and what follows it can be looked
    // at.
    size_t last = packets.size();
    for (size_t i = 0; i < packets.size(); i++)
        if (!RepliesTo({packets[i]}, kRequestId).empty())
            last = i;
    ASSERT_LT(last, packets.size()) << "no reply";
    EXPECT_EQ(packets[last].command, param.lastReply);
    const CtrlErrorEntry* entry = EntryOf(packets[last], 1);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->code, param.reportCode) << "node 1's entry in the last reply";
    EXPECT_EQ(entry->text, param.reportText);
    // What follows the last reply: the cluster status, when no reply showed it.
    const std::vector<CtrlResponse> after(packets.begin() + long(last) + 1, packets.end());
    ASSERT_EQ(after.size(), param.statusAfter ? 1u : 0u);
    if (param.statusAfter)
    {
        EXPECT_EQ(after[0].command, uint32_t(NOTIFICATION__STATUS));
        EXPECT_EQ(EntryOf(after[0], 1)->text, param.reportText);
        const CtrlClusterStatus status = DecodeStatus(after[0]);
        EXPECT_EQ(uint32_t(status.nodes[0].state), uint32_t(IDLE));
        // The cluster keeps its state while node 2 is still working. One node that ended by itself
        // does not pull the whole cluster to IDLE or ERROR.
        EXPECT_EQ(uint32_t(status.head.state), param.clusterState) << "node 2 works on";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Actions, ManagerOwnReport,
    ::testing::Values(
        // Node 1's recording stops itself while the manager asks node 2 for its camera's settings:
        // the action does not address node 1; its report rides on the reply, and the cluster status
        // that shows node 1 idle follows it.
        OwnReportCase{"RecordingStopsItselfOnANodeTheActionDoesNotAddress",
                      RECORDING,
                      CTRL_REQUEST__DEVICE_PARAMETERS_GET,
                      ParameterBody(0, {2}),
                      ~0u,
                      0,
                      7,
                      1,
                      ERROR_CODE__REQUEST_FAILED,
                      "Camera 1: Cannot write data file - storage is full",
                      false,
                      {CTRL_REQUEST__DEVICE_PARAMETERS_GET},
                      RESPONSE__DEVICE_PARAMETERS,
                      true},
        // ... and before node 1 read the stop's first step: the stop goes on to its second step on
        // every node (a failure would end it there) and its final status carries the report.
        OwnReportCase{"RecordingStopsItselfBeforeTheNodeReadTheStop",
                      RECORDING,
                      CTRL_REQUEST__RECORDING_STOP,
                      {},
                      ~0u,
                      0,
                      7,
                      1,
                      ERROR_CODE__REQUEST_FAILED,
                      "Camera 1: Cannot write data file - storage is full",
                      false,
                      {CTRL_REQUEST__SET_CLOCK_STATE, CTRL_REQUEST__RECORDING_STOP},
                      RESPONSE__STATUS,
                      false},
        // Node 1's upload ends short (code 1, tolerated) while node 2's refusal is rolled back.
        OwnReportCase{"UploadEndsShortDuringTheRollbackOfItsStart",
                      IDLE,
                      CTRL_REQUEST__UPLOAD_START,
                      std::vector<uint8_t>(sizeof(MEDIA_ID), 0),
                      0,
                      CTRL_STEP__ROLLBACK,
                      40,
                      0,
                      ERROR_CODE__DEVICE_FAILURE,
                      "General storage is full: No space left on device",
                      true,
                      {CTRL_REQUEST__UPLOAD_START},
                      RESPONSE__STATUS,
                      false},
        // The recording this action started stops itself on node 1 before it read the clock step: the
        // node's answer to the client's question, which fails the start and rolls it back.
        OwnReportCase{"RecordingTheActionStartedStopsItselfBeforeTheClockStep",
                      IDLE,
                      CTRL_REQUEST__RECORDING_START,
                      std::vector<uint8_t>(sizeof(CTRL_PACKET__RECORDING_START), 0),
                      ~0u,
                      1,
                      40,
                      0,
                      ERROR_CODE__REQUEST_FAILED,
                      "Camera 1: Cannot write data file - storage is full",
                      true,
                      {CTRL_REQUEST__RECORDING_START, CTRL_REQUEST__SET_CLOCK_STATE},
                      RESPONSE__STATUS,
                      false}),
    [](const ::testing::TestParamInfo<OwnReportCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Node 1's recording stops itself on a full disk around the clock step of its start. A node reports
// that stop as a tolerated failure (code 1) with the reason, in a status that shows it IDLE. While the
// start still runs, the start failed there: its reply names node 1 with its reason and the start is
// rolled back. Were it answered as done, the cluster would go to ERROR (node 1 idle, node 2
// recording) and the manager would stop node 2 to recover at the next status: the client, told of
// no failure, would see node 2 leave its recording as if by itself. Once the start has been
// answered, the same report leaves node 2 recording.

constexpr char kStorageFull[] = "Camera 1: Cannot write data file - storage is full";

enum class StopsWhen
{
    AsItsAnswer,     // its answer to the clock step is the stop's report; its own answer comes late
    AfterItsAnswer,  // after its answer to the clock step, before node 2's
    AfterTheReply,   // after node 2's answer: the start has been answered
};

struct StopDuringStartCase
{
    const char* name;
    StopsWhen when;
    // The expected outcome: true when the start is answered as failed and rolled back, false when
    // it succeeds and node 2 goes on recording.
    bool startFails;
};
void PrintTo(const StopDuringStartCase& c, std::ostream* out)
{
    *out << c.name;
}

class ManagerStopDuringStart : public RecordingStart, public ::testing::WithParamInterface<StopDuringStartCase>
{
protected:
    // Answers a request as a node does: a status when it changed something, else a 200.
    static void Answer(SimNode& node, const Request& request)
    {
        const uint32_t command = request.header.command;
        bool changed = false;
        if (command == CTRL_REQUEST__RECORDING_START)
        {
            // A start sent to a node that already records changes nothing, so the answer is the
            // plain reply and not a status.
            changed = node.state != RECORDING;
            node.state = RECORDING;
        }
        else if (command == CTRL_REQUEST__SET_CLOCK_STATE)
        {
            const uint8_t on = request.body == U32(1) ? 1 : 0;
            changed = node.clock != on;
            node.clock = on;
        }
        else if (command == CTRL_REQUEST__RECORDING_STOP)
        {
            changed = node.state == RECORDING;
            node.state = IDLE;
            // A stop also turns the clock off. A request to turn it off that comes later then
            // finds nothing to change and gets the plain reply.
            node.clock = 0;
        }
        if (changed)
            node.Reply(NOTIFICATION__STATUS, request.header.requestId, request.header.step, node.StatusBody());
        else
            node.Reply(RESPONSE__GENERAL, request.header.requestId, request.header.step);
    }

    // Node 1's recording stops itself: its status with the report, carrying the clock step it read.
    void StopNode1()
    {
        nodes[1]->state = IDLE;
        nodes[1]->clock = 0;
        // Sent with the request id and step 1 of the clock request, so by its header it looks just
        // like an answer to that step. Only the error code and text mark it as a report.
        nodes[1]->Reply(NOTIFICATION__STATUS, kRequestId, 1, nodes[1]->StatusBody(), ERROR_CODE__DEVICE_FAILURE,
                        kStorageFull);
        Pump();
    }

    static constexpr uint32_t kRequestId = 40;
};

// The three timings share the same requests and differ only in where the report falls among the
// answers to the clock step. While node 2's answer is outstanding the start can still fail, and
// after it the start has already been answered.
TEST_P(ManagerStopDuringStart, FailsTheStartOnThatNodeOrLeavesTheOtherRecording)
{
    const StopDuringStartCase& param = GetParam();
    StartRecording(kRequestId);
    for (uint32_t n = 1; n <= 2; n++)
    {
        const Request start = nodes[n]->Read();
        ASSERT_EQ(Copied(start.header.command), uint32_t(CTRL_REQUEST__RECORDING_START));
        Answer(*nodes[n], start);
    }
    Pump();
    // Indexed by node number, so entry 0 is not used.
    Request clock[3];
    for (uint32_t n = 1; n <= 2; n++)
    {
        // Both clock requests are read before anything is answered. The manager sends nothing
        // further until the answers come, so their order is wholly in the test's hands.
        clock[n] = nodes[n]->Read();
        ASSERT_EQ(Copied(clock[n].header.command), uint32_t(CTRL_REQUEST__SET_CLOCK_STATE));
    }
    if (param.when == StopsWhen::AsItsAnswer)
    {
        StopNode1();
    }
    else
    {
        Answer(*nodes[1], clock[1]);
        Pump();
        if (param.when == StopsWhen::AfterItsAnswer)
            StopNode1();
    }
    // In each of the three timings node 2 still owes its answer here. The report must not end the
    // start early, or node 2's answer would arrive after the action is over.
    ASSERT_NE(manager->Engine().CurrentAction(), nullptr) << "the start waits for node 2";
    Answer(*nodes[2], clock[2]);
    Pump();
    if (param.when == StopsWhen::AfterTheReply)
        StopNode1();
    // Node 1's own answer to the clock step, which its stop overtook: a status, as the node's
    // recording is over.
    if (param.when == StopsWhen::AsItsAnswer)
    {
        // By now node 1 has already been counted through its report. This late answer must neither
        // wipe out the reason nor cause a second reply to the client.
        nodes[1]->Reply(NOTIFICATION__STATUS, kRequestId, 1, nodes[1]->StatusBody());
        Pump();
    }
    // The nodes carry out whatever they are sent (a rollback, a recovery) until nothing is left.
    std::vector<std::pair<uint32_t, uint32_t>> toNode2;  // command, step
    // Each turn answers what the nodes were sent and lets the manager react, which may send more.
    // The loop ends after a turn in which neither node had a request.
    for (bool any = true; any;)
    {
        any = false;
        for (uint32_t n = 1; n <= 2; n++)
            while (nodes[n]->HasRequest())
            {
                const Request request = nodes[n]->Read();
                if (n == 2)
                    toNode2.emplace_back(Copied(request.header.command), Copied(request.header.step));
                Answer(*nodes[n], request);
                any = true;
            }
        Pump();
    }
    EXPECT_EQ(manager->Engine().CurrentAction(), nullptr);

    const std::vector<CtrlResponse> packets = ClientPackets();
    const std::vector<CtrlResponse> replies = RepliesTo(packets, kRequestId);
    ASSERT_EQ(replies.size(), 1u);
    const CtrlErrorEntry* node1 = EntryOf(replies[0], 1);
    ASSERT_NE(node1, nullptr);
    const CtrlClusterStatus replied = DecodeStatus(replies[0]);
    if (param.startFails)
    {
        // The node sent the tolerated code DEVICE_FAILURE, but the reply has to say
        // REQUEST_FAILED: a recording that stops during its own start means that the start failed.
        EXPECT_EQ(node1->code, uint32_t(ERROR_CODE__REQUEST_FAILED)) << "the start is answered as done";
        EXPECT_EQ(node1->text, kStorageFull);
        EXPECT_EQ(EntryOf(replies[0], 2)->code, 0u);
        // Searches the whole list, so the test does not fix where in the rollback the stop comes.
        // The step in the pair shows that it was sent by the rollback and not by the recovery.
        EXPECT_NE(std::find(toNode2.begin(), toNode2.end(),
                            std::pair<uint32_t, uint32_t>(CTRL_REQUEST__RECORDING_STOP, CTRL_STEP__ROLLBACK)),
                  toNode2.end())
            << "node 2 is rolled back";
    }
    else
    {
        EXPECT_EQ(node1->code, 0u);
        EXPECT_EQ(uint32_t(replied.head.state), uint32_t(RECORDING));
        EXPECT_TRUE(toNode2.empty()) << "node 2 records on";
    }
    // Every packet that tells of no failure shows the cluster where its nodes are: recording while one
    // records, never ERROR.
    for (const CtrlResponse& packet : packets)
    {
        if (packet.command != RESPONSE__STATUS && packet.command != NOTIFICATION__STATUS)
            continue;
        // Codes below REQUEST_FAILED are tolerated and do not count as a failure, so a packet with
        // node 1's original report must still show a sensible cluster state.
        const bool failure = std::any_of(packet.entries.begin(), packet.entries.end(), [](const CtrlErrorEntry& entry) {
            return entry.code >= uint32_t(ERROR_CODE__REQUEST_FAILED);
        });
        if (!failure)
        {
            EXPECT_NE(uint32_t(DecodeStatus(packet).head.state), uint32_t(ERROR));
        }
    }
    // A stop with the recovery step would mean that the manager had let the cluster fall into
    // ERROR and was cleaning up, instead of rolling the start back.
    for (const auto& request : toNode2)
        EXPECT_NE(request.second, uint32_t(CTRL_STEP__RECOVER_TO_IDLE)) << "node 2 stopped by the recovery from ERROR";
    // Node 1's report reaches the client in every case, with its reason.
    const CtrlErrorEntry* last = EntryOf(packets.back(), 1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->text, kStorageFull);
    const CtrlClusterStatus settled = DecodeStatus(packets.back());
    // Node 1 is idle in each timing. Node 2 and the cluster follow the outcome: idle after a
    // rollback, recording when the start had already been answered.
    EXPECT_EQ(uint32_t(settled.nodes[0].state), uint32_t(IDLE));
    EXPECT_EQ(uint32_t(settled.nodes[1].state), param.startFails ? uint32_t(IDLE) : uint32_t(RECORDING));
    EXPECT_EQ(uint32_t(settled.head.state), param.startFails ? uint32_t(IDLE) : uint32_t(RECORDING));
}

INSTANTIATE_TEST_SUITE_P(
    Timings, ManagerStopDuringStart,
    ::testing::Values(StopDuringStartCase{"AsItsAnswerToTheClockStep", StopsWhen::AsItsAnswer, true},
                      StopDuringStartCase{"AfterItsAnswerBeforeTheOtherNodes", StopsWhen::AfterItsAnswer, true},
                      StopDuringStartCase{"AfterTheStartWasAnswered", StopsWhen::AfterTheReply, false}),
    [](const ::testing::TestParamInfo<StopDuringStartCase>& info) { return std::string(info.param.name); });

// A recording's progress is its elapsed time: a node lost while it records leaves the cluster's mean
// instead of holding it at its last figure, and counts again once it reports again.
TEST_F(ManagerFixture, RecordingProgressMeanLeavesOutANodeLostWhileItRecorded)
{
    Configure({1, 1});
    ConnectNode(1);
    ConnectNode(2);
    // The recording is set up by hand: the cluster's state first and then matching statuses from
    // both nodes, so no start action has to be played.
    g_ClusterStatus.state = RECORDING;
    for (uint32_t n = 1; n <= 2; n++)
    {
        nodes[n]->state = RECORDING;
        nodes[n]->Reply(NOTIFICATION__STATUS, 0, 0, nodes[n]->StatusBody());
    }
    Pump();
    ClientPackets();
    // Lets one node report its elapsed milliseconds and returns the cluster's figure. The value -1
    // cannot be a mean of elapsed times, so it shows that the last packet was not a progress
    // notification.
    const auto clusterProgress = [&](uint32_t node, float milliseconds) {
        nodes[node]->Reply(NOTIFICATION__PROGRESS, 0, 0, ProgressBody(milliseconds));
        Pump();
        const std::vector<CtrlResponse> packets = ClientPackets();
        CTRL_PACKET__NOTIFICATION_PROGRESS forwarded{};
        if (packets.empty() || packets.back().body.size() != sizeof(forwarded))
            return -1.0f;
        std::memcpy(&forwarded, packets.back().body.data(), sizeof(forwarded));
        return float(forwarded.progress);
    };
    // The result is not needed. The call only gives node 1 a figure, so that the next line has
    // both: (2000 + 2000) / 2 = 2000.
    clusterProgress(1, 2000.0f);
    EXPECT_FLOAT_EQ(clusterProgress(2, 2000.0f), 2000.0f);
    nodes[1]->socket.Close();
    // The manager notices the closed connection in this call. The packets it sends to the client
    // because of the loss are dropped below.
    manager->ProcessNode(1);
    ClientPackets();
    // Only node 2 counts now. With node 1's last figure still in the mean it would be (2000 +
    // 4000) / 2 = 3000, and the shown time would run too slowly.
    EXPECT_FLOAT_EQ(clusterProgress(2, 4000.0f), 4000.0f);
    // Node 1 is back and reports.
    ConnectNode(1, RECORDING);
    ClientPackets();
    // Node 1 counts again from its first report, beside node 2's last figure: (4500 + 4000) / 2 =
    // 4250.
    EXPECT_FLOAT_EQ(clusterProgress(1, 4500.0f), 4250.0f);
}

}  // namespace
