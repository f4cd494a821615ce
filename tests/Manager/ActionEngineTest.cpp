// The action engine through a fake node side: which nodes a request reaches and with what, which
// answers count, the time-out and its renewal, the rollback, and the replies the client gets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ClientReplies.h"
#include "EngineFixture.h"
#include "Protocol/ActionTable.h"
#include "Protocol/CtrlCodec.h"

namespace
{

using mgrtest::EntryOf;
using mgrtest::ParameterBody;
using mgrtest::RepliesTo;
using mgrtest::U32;

// The tests play both ends of the engine: they set up a cluster from a list of camera counts per
// node, send a client packet, read what arrives at the fake nodes, answer in their name and check
// what the client gets back. A request id and a step number tie an answer to the action that waits
// for it, so the replies repeat both, except where a test checks how other numbers are treated.
// Parameterised suites run one scenario over many cases; this plain fixture serves the single
// scenarios. A null CurrentAction means that the engine has finished.
class ManagerEngine : public mgrtest::EngineFixture
{};

// How far a start gets before node 2 refuses it, and what each node must then receive, in sending
// order. Steps count from 0, so refusedStep 1 means that step 0 succeeded on both nodes.
struct RollbackCase
{
    uint32_t refusedStep;
    std::vector<std::pair<uint32_t, uint32_t>> rollback;  // request and its u32 body (or ~0 for none)
};
void PrintTo(const RollbackCase& c, std::ostream* out)
{
    *out << "refused at step " << c.refusedStep;
}

// Two idle nodes of one camera each, and the client's RECORDING_START sent.
class ManagerRecordingStartRollback : public mgrtest::EngineFixture, public ::testing::WithParamInterface<RollbackCase>
{
protected:
    void StartRecording(uint32_t requestId)
    {
        Configure({1, 1});
        ConnectNode(1);
        ConnectNode(2);
        SendClient(CTRL_REQUEST__RECORDING_START, requestId,
                   std::vector<uint8_t>(sizeof(CTRL_PACKET__RECORDING_START), 0));
    }
};

// At the refused step node 1 still succeeds and only node 2 fails, so the rollback has to cover a
// node that refused nothing. With refusedStep 1, steps 0 and 1 are read from both nodes before any
// rollback request.
TEST_P(ManagerRecordingStartRollback, UndoesInReverseOrderAndAnswersOnceWithTheRefusal)
{
    const RollbackCase& param = GetParam();
    StartRecording(9);
    for (uint32_t step = 0; step <= param.refusedStep; step++)
    {
        for (uint32_t n = 1; n <= 2; n++)
        {
            const auto request = Read(n);
            ASSERT_EQ(request.step, step);
            if (n == 2 && step == param.refusedStep)
                Reply(n, RESPONSE__GENERAL, 9, step, {}, ERROR_CODE__REQUEST_FAILED, "Disk full");
            else
                Reply(n, NOTIFICATION__STATUS, 9, step, StatusBody(n, RECORDING));
        }
    }
    EXPECT_TRUE(RepliesTo(ClientPackets(), 9).empty()) << "no reply before the rollback ends";
    for (uint32_t n = 1; n <= 2; n++)
    {
        // All rollback requests are read before the node answers any of them: the engine sends the
        // whole list without waiting in between.
        for (const auto& [command, value] : param.rollback)
        {
            const auto request = Read(n);
            EXPECT_EQ(request.command, command);
            EXPECT_EQ(request.step, uint32_t(CTRL_STEP__ROLLBACK));
            EXPECT_EQ(request.requestId, 9u);
            if (value != ~0u)
                EXPECT_EQ(request.body, U32(value));
            else
                EXPECT_TRUE(request.body.empty());
        }
        EXPECT_FALSE(HasRequest(n));
        // One status with the rollback step is enough for the whole list, whether it holds one
        // request or two.
        Reply(n, NOTIFICATION__STATUS, 9, CTRL_STEP__ROLLBACK, StatusBody(n, IDLE));
    }
    const std::vector<CtrlResponse> replies = RepliesTo(ClientPackets(), 9);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].command, uint32_t(RESPONSE__STATUS));
    // The refusal is kept through the rollback, although node 2 later reports IDLE without an
    // error. Node 1 has an entry as well, with code 0.
    const CtrlErrorEntry* refusal = EntryOf(replies[0], 2);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->code, uint32_t(ERROR_CODE__REQUEST_FAILED));
    EXPECT_EQ(refusal->text, "Disk full");
    EXPECT_EQ(EntryOf(replies[0], 1)->code, 0u);
    EXPECT_EQ(engine->CurrentAction(), nullptr);
}

// A refusal at step 0 already needs RECORDING_STOP, because node 1 has accepted that step by then.
// At step 1 the clock state is set to 0 first, so the later step is undone before the earlier one.
INSTANTIATE_TEST_SUITE_P(
    Steps, ManagerRecordingStartRollback,
    ::testing::Values(RollbackCase{0, {{CTRL_REQUEST__RECORDING_STOP, ~0u}}},
                      RollbackCase{1, {{CTRL_REQUEST__SET_CLOCK_STATE, 0}, {CTRL_REQUEST__RECORDING_STOP, ~0u}}}));

struct MatchCase
{
    uint32_t requestId;
    uint32_t step;
    bool counts;
};
void PrintTo(const MatchCase& c, std::ostream* out)
{
    *out << "id " << c.requestId << " step " << c.step;
}

class ManagerAnswerMatching : public mgrtest::EngineFixture, public ::testing::WithParamInterface<MatchCase>
{};

// With a single node, one accepted answer completes the action, so a null CurrentAction and one
// client reply both show that the packet counted. Otherwise the action is still current and the
// client has nothing for id 12.
TEST_P(ManagerAnswerMatching, OnlyTheCurrentStepOrARecoveryAnswerCounts)
{
    const MatchCase& param = GetParam();
    Configure({1});
    ConnectNode(1);
    SendClient(CTRL_REQUEST__SET_DEBUG_PARAMETERS, 12, std::vector<uint8_t>(16, 0));
    Read(1);
    Reply(1, RESPONSE__GENERAL, param.requestId, param.step);
    EXPECT_EQ(engine->CurrentAction() == nullptr, param.counts);
    EXPECT_EQ(RepliesTo(ClientPackets(), 12).size(), param.counts ? 1u : 0u);
}

// For a normal answer both numbers must match, so id 11 or step 1 alone is enough to drop it. A
// recovery answer is the reverse: it counts with id 0 and is dropped with the running action's id
// 12. A rollback answer does not count while no rollback is under way.
INSTANTIATE_TEST_SUITE_P(Packets, ManagerAnswerMatching,
                         ::testing::Values(MatchCase{12, 0, true}, MatchCase{11, 0, false}, MatchCase{12, 1, false},
                                           MatchCase{12, CTRL_STEP__ROLLBACK, false},
                                           MatchCase{0, CTRL_STEP__RECOVER_TO_IDLE, true},
                                           MatchCase{12, CTRL_STEP__RECOVER_TO_IDLE, false}));

TEST_F(ManagerEngine, OutOfOrderPacketIsIgnoredAndTheRightOneStillCounts)
{
    Configure({1, 1});
    ConnectNode(1);
    ConnectNode(2);
    SendClient(CTRL_REQUEST__PLAYBACK_STOP, 21);
    for (uint32_t n = 1; n <= 2; n++)
        Read(n);
    // A late status of an earlier request, then the answers.
    Reply(1, NOTIFICATION__STATUS, 20, 0, StatusBody(1, IDLE));
    // The stale status has the right step and differs only in its id, 20 against 21. If it were
    // counted, node 2's answer alone would complete the action while node 1 has not yet answered
    // request 21.
    EXPECT_EQ(engine->Run().responseMask[0], 0u);
    Reply(1, NOTIFICATION__STATUS, 21, 0, StatusBody(1, IDLE));
    Reply(2, NOTIFICATION__STATUS, 21, 0, StatusBody(2, IDLE));
    const std::vector<CtrlResponse> replies = RepliesTo(ClientPackets(), 21);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].command, uint32_t(RESPONSE__STATUS));
}

// A power-on that waits for node 1's processing benchmark: every advance of node 1's progress starts
// the action's time-out again; a repeated figure, a figure that is no fraction (a recording's elapsed
// milliseconds) or progress of a node that has answered does not, and a node that stops advancing is
// reported "Not responding" after all.
TEST_F(ManagerEngine, AdvancingProgressOfASilentDestinationRenewsTheTimeOut)
{
    Configure({1, 1});
    ConnectNode(1);
    ConnectNode(2);
    const std::vector<uint8_t> on{1, 0, 0, 0};
    SendClient(CTRL_REQUEST__SET_POWER_STATE, 40, on);
    Read(1);
    const auto second = Read(2);
    Reply(2, RESPONSE__STATUS, 40, second.step, StatusBody(2, IDLE));
    // Read before any time has passed, so this is the full time-out that a renewal has to restore.
    const int32_t timeout = engine->Run().remainingTime;
    ASSERT_EQ(timeout, 240000);

    struct Step
    {
        uint32_t node;
        float progress;
        bool renews;
    };
    // Each round first lets time pass until 1000 is left. Node 1 at 0.01 puts 240000 back; 0.01
    // again and node 2 at 0.5 leave 1000, so the rounds after them pass 0; node 1 at 0.1 renews
    // once more, and 1500 does not.
    for (const Step& step : {Step{1, 0.01f, true}, Step{1, 0.01f, false}, Step{2, 0.5f, false}, Step{1, 0.1f, true},
                             Step{1, 1500.0f, false}})
    {
        engine->PassActionTime(uint64_t(engine->Run().remainingTime - 1000));  // most of the time-out has passed
        engine->TakeProgress(step.node, step.progress);
        EXPECT_EQ(engine->Run().remainingTime, step.renews ? timeout : 1000)
            << "node " << step.node << " at " << step.progress;
    }
    EXPECT_EQ(RepliesTo(ClientPackets(), 40).size(), 0u) << "still waiting for node 1";

    engine->ProcessTimeout();  // node 1 stopped advancing
    const std::vector<CtrlResponse> replies = RepliesTo(ClientPackets(), 40);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(EntryOf(replies[0], 1)->text, "Not responding");
    EXPECT_EQ(EntryOf(replies[0], 2)->code, 0u);
    EXPECT_EQ(side->NodeErrorCode(1), uint32_t(ERROR_CODE__NOT_RESPONDING)) << "its status says so too";
}

// The device ids of one request and the share each node should get. With two cameras per node, ids
// 1 and 2 belong to node 1, 3 and 4 to node 2, 5 and 6 to node 3.
struct SplitCase
{
    const char* name;
    std::vector<uint32_t> deviceIds;
    std::vector<std::vector<uint32_t>> perNode;  // groups each node 1..3 receives (empty: no request)
};
void PrintTo(const SplitCase& c, std::ostream* out)
{
    *out << c.name;
}

class ManagerParameterSplit : public mgrtest::EngineFixture, public ::testing::WithParamInterface<SplitCase>
{};

TEST_P(ManagerParameterSplit, ReachesOnlyTheOwningNodes)
{
    const SplitCase& param = GetParam();
    Configure({2, 2, 2});
    for (uint32_t n = 1; n <= 3; n++)
        ConnectNode(n);
    SendClient(CTRL_REQUEST__DEVICE_PARAMETERS_GET, 44, ParameterBody(0, param.deviceIds));
    for (uint32_t n = 1; n <= 3; n++)
    {
        const std::vector<uint32_t>& expected = param.perNode[n - 1];
        if (expected.empty())
        {
            EXPECT_FALSE(HasRequest(n)) << "node " << n;
            continue;
        }
        ASSERT_TRUE(HasRequest(n)) << "node " << n;
        const auto request = Read(n);
        EXPECT_EQ(request.command, uint32_t(CTRL_REQUEST__DEVICE_PARAMETERS_GET));
        EXPECT_EQ(request.body, ParameterBody(0, expected)) << "node " << n;
        Reply(n, RESPONSE__DEVICE_PARAMETERS, 44, 0, request.body);
    }
    const std::vector<CtrlResponse> replies = RepliesTo(ClientPackets(), 44);
    // The reply arrives although the nodes left out never answered, so the engine waits only for
    // the nodes it addressed, and it joins their answers into one.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].command, uint32_t(RESPONSE__DEVICE_PARAMETERS));
}

// In LastDevices the ids 2, 6, 5 split into {2} for node 1, nothing for node 2 and {6, 5} for node
// 3, in the client's order and with cluster-wide numbers. CTRL_ALL_DEVICES is not expanded into
// ids but passed on unchanged to every node.
INSTANTIATE_TEST_SUITE_P(Groups, ManagerParameterSplit,
                         ::testing::Values(SplitCase{"OneDeviceOfNode2", {3}, {{}, {3}, {}}},
                                           SplitCase{"EveryDevice",
                                                     {CTRL_ALL_DEVICES},
                                                     {{CTRL_ALL_DEVICES}, {CTRL_ALL_DEVICES}, {CTRL_ALL_DEVICES}}},
                                           SplitCase{"LastDevices", {2, 6, 5}, {{2}, {}, {6, 5}}}),
                         [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

struct RefusedCase
{
    const char* name;
    uint32_t command;
    std::vector<uint8_t> body;
    const char* cause;  // manager's error before "Invalid request" replaced it, or null
    const char* reply = "Invalid request";
};
void PrintTo(const RefusedCase& c, std::ostream* out)
{
    *out << c.name;
}

class ManagerRefusedRequest : public mgrtest::EngineFixture, public ::testing::WithParamInterface<RefusedCase>
{};

TEST_P(ManagerRefusedRequest, IsRefusedWithItsReasonAndReachesNoNode)
{
    const RefusedCase& param = GetParam();
    Configure({2, 2, 2});
    for (uint32_t n = 1; n <= 3; n++)
        ConnectNode(n);
    SendClient(param.command, 50, param.body);
    for (uint32_t n = 1; n <= 3; n++)
        EXPECT_FALSE(HasRequest(n)) << "node " << n;
    const std::vector<CtrlResponse> replies = RepliesTo(ClientPackets(), 50);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].command, uint32_t(RESPONSE__GENERAL));
    ASSERT_FALSE(replies[0].entries.empty());
    EXPECT_EQ(replies[0].entries[0].code, uint32_t(ERROR_CODE__REQUEST_FAILED));
    EXPECT_EQ(replies[0].entries[0].text, param.reply);
    EXPECT_TRUE(replies[0].body.empty());
    EXPECT_EQ(engine->CurrentAction(), nullptr);
}

std::vector<uint8_t> CutShort()
{
    std::vector<uint8_t> body = ParameterBody(0, {3, 4});
    body.resize(body.size() - 5);
    return body;
}

// Puts the type at offset 0 and the device number at offset 4, in host byte order. Type 0 selects
// cameras and type 1 sensors, as the refusal texts of the cases show.
std::vector<uint8_t> StreamStop(uint32_t type, uint32_t device)
{
    std::vector<uint8_t> body(8);
    std::memcpy(body.data(), &type, 4);
    std::memcpy(body.data() + 4, &device, 4);
    return body;
}

// The sizes lie right beside the accepted ones: 283 and 285 around a recording start, 51 just
// under the 52-byte media identity. Device numbers start at 1, so with three nodes of two cameras
// each, 0 and 7 fall just outside the range 1 to 6.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ManagerRefusedRequest,
    ::testing::Values(
        RefusedCase{"ParameterGroupCutShort", CTRL_REQUEST__DEVICE_PARAMETERS_GET, CutShort(), nullptr},
        RefusedCase{"ParameterUnknownType", CTRL_REQUEST__DEVICE_PARAMETERS_SET, ParameterBody(5, {1}), nullptr},
        RefusedCase{"RecordingStartShort", CTRL_REQUEST__RECORDING_START, std::vector<uint8_t>(283, 0), nullptr},
        RefusedCase{"RecordingStartLong", CTRL_REQUEST__RECORDING_START, std::vector<uint8_t>(285, 0), nullptr},
        RefusedCase{"MediaDeleteEmpty", CTRL_REQUEST__MEDIA_DELETE, {}, nullptr},
        RefusedCase{"ProcessStartShorterThanMediaId", CTRL_REQUEST__PROCESS_START, std::vector<uint8_t>(51, 0),
                    nullptr},
        RefusedCase{"StreamStopDeviceZero", CTRL_REQUEST__STREAM_STOP, StreamStop(0, 0), nullptr,
                    "No camera 0 in the cluster (it has 6)"},
        RefusedCase{"StreamStopBeyondTotal", CTRL_REQUEST__STREAM_STOP, StreamStop(0, 7), nullptr,
                    "No camera 7 in the cluster (it has 6)"},
        RefusedCase{"StreamStopNoSensors", CTRL_REQUEST__STREAM_STOP, StreamStop(1, 1), nullptr,
                    "No sensor 1 in the cluster (it has 0)"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// Every client request whose action begins by sending the client's body cut to a fixed size.
struct ClientRecordCase
{
    uint32_t command;
    uint32_t stepRequest;  // the request the step sends: the client's own, or another one of a prefix
};
void PrintTo(const ClientRecordCase& c, std::ostream* out)
{
    *out << CtrlCommandName(c.command);
}

// Builds the cases from the engine's own action table, so an action added there is covered without
// a change here. Requests without an action are skipped, and so are first steps that send the
// client's body at whatever size it has, since there is no fixed size to check.
std::vector<ClientRecordCase> ClientRecordCases()
{
    std::vector<ClientRecordCase> cases;
    for (uint32_t code = CTRL_REQUEST__FIRST; code <= CTRL_REQUEST__LAST; code++)
    {
        const ACTION_DESC* action = request_to_action[code - CTRL_REQUEST__FIRST];
        if (!action)
            continue;
        const ACTION_STEP& step = action->steps[0];
        if (step.body == ACTION_BODY__CLIENT && step.size != ACTION_SIZE__CLIENT)
            cases.push_back({code, step.request});
    }
    return cases;
}

class ManagerClientRecordSize : public mgrtest::EngineFixture, public ::testing::WithParamInterface<ClientRecordCase>
{
protected:
    // A body of `size` bytes addressing camera 1 (type 0, device 1) as far as it reaches.
    static std::vector<uint8_t> Body(uint32_t size)
    {
        std::vector<uint8_t> body(size, 0);
        const uint32_t device = 1;
        if (size >= 8)
            std::memcpy(body.data() + 4, &device, 4);
        // Differing byte values make a shifted or wrongly cut copy fail the comparison, which a
        // body of zeros would let pass.
        for (uint32_t i = 8; i < size; i++)
            body[i] = uint8_t(i);
        return body;
    }
};

// The manager holds the client's body to the size the protocol gives the request the step sends:
// exactly that size when the step forwards the client's own request, at least that size when it
// sends a prefix of the body as another request. A body it refuses reaches no node.
TEST_P(ManagerClientRecordSize, BodyIsHeldToTheProtocolsSize)
{
    const ClientRecordCase& param = GetParam();
    uint32_t size = 0;
    // The size belongs to the request the step sends, not to the client's command: PROCESS_START
    // begins with MEDIA_GET_INFO, which takes the first 52 bytes.
    ASSERT_TRUE(CtrlRequestFixedSize(param.stepRequest, &size)) << CtrlCommandName(param.stepRequest);
    const bool exact = param.stepRequest == param.command;
    Configure({1, 1});
    ConnectNode(1);
    ConnectNode(2);

    std::vector<uint32_t> refused;
    // For a size of 0 there is no shorter body, and size - 1 would wrap round to a huge unsigned
    // number.
    if (size > 0)
        refused.push_back(size - 1);
    if (exact)
        refused.push_back(size + 1);
    uint32_t requestId = 80;
    for (const uint32_t wrong : refused)
    {
        SCOPED_TRACE(wrong);
        SendClient(param.command, ++requestId, Body(wrong));
        for (uint32_t n = 1; n <= 2; n++)
            EXPECT_FALSE(HasRequest(n)) << "node " << n;
        const std::vector<CtrlResponse> replies = RepliesTo(ClientPackets(), requestId);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].command, uint32_t(RESPONSE__GENERAL));
        ASSERT_FALSE(replies[0].entries.empty());
        EXPECT_EQ(replies[0].entries[0].text, "Invalid request");
        EXPECT_EQ(engine->CurrentAction(), nullptr);
    }

    // Of the right size, the request goes out with exactly those bytes; a longer body is cut for a prefix.
    const std::vector<uint8_t> body = Body(exact ? size : size + 16);
    SendClient(param.command, ++requestId, body);
    // Only node 1 is checked: a request addressed to a device goes to the owner of camera 1 alone,
    // so node 2 may rightly get nothing.
    ASSERT_TRUE(HasRequest(1));
    const auto request = Read(1);
    EXPECT_EQ(request.command, param.stepRequest);
    EXPECT_EQ(request.body, std::vector<uint8_t>(body.begin(), body.begin() + size));
}

INSTANTIATE_TEST_SUITE_P(Requests, ManagerClientRecordSize, ::testing::ValuesIn(ClientRecordCases()),
                         [](const ::testing::TestParamInfo<ClientRecordCase>& info) {
                             return std::string(CtrlCommandName(info.param.command));
                         });

// Camera 6 is the second camera of node 3, yet the node receives the number 6 and not 2: device
// numbers are not translated on the way.
TEST_F(ManagerEngine, StreamRequestGoesToTheDevicesNode)
{
    Configure({2, 2, 2});
    for (uint32_t n = 1; n <= 3; n++)
        ConnectNode(n);
    SendClient(CTRL_REQUEST__STREAM_STOP, 51, StreamStop(0, 6));
    EXPECT_FALSE(HasRequest(1));
    EXPECT_FALSE(HasRequest(2));
    ASSERT_TRUE(HasRequest(3));
    EXPECT_EQ(Read(3).body, StreamStop(0, 6));
}

// The long body is not forwarded whole: the first step sends its leading 52 bytes as another
// request. The fill value is not zero, so bytes left uncopied would show.
TEST_F(ManagerEngine, ProcessStartSendsTheMediaIdentityFirst)
{
    Configure({1});
    ConnectNode(1);
    std::vector<uint8_t> body(3553, 0x5A);
    SendClient(CTRL_REQUEST__PROCESS_START, 60, body);
    const auto request = Read(1);
    EXPECT_EQ(request.command, uint32_t(CTRL_REQUEST__MEDIA_GET_INFO));
    EXPECT_EQ(request.body, std::vector<uint8_t>(52, 0x5A));
}

TEST_F(ManagerEngine, OfflineNodeGetsNothingAndHasNoErrorEntry)
{
    // Bit 0 of the mask stands for node 1, so 0x2 marks node 2. The action then completes without
    // an answer from it, and the three entries are those of nodes 1 and 3 and one that belongs to
    // no node.
    Configure({1, 1, 1}, /*offline=*/0x2);
    ConnectNode(1);
    ConnectNode(3);
    SendClient(CTRL_REQUEST__SET_DEBUG_PARAMETERS, 70, std::vector<uint8_t>(16, 0));
    EXPECT_TRUE(HasRequest(1));
    EXPECT_TRUE(HasRequest(3));
    for (uint32_t n : {1u, 3u})
    {
        Read(n);
        Reply(n, RESPONSE__GENERAL, 70, 0);
    }
    const std::vector<CtrlResponse> replies = RepliesTo(ClientPackets(), 70);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].entries.size(), 3u);
    EXPECT_EQ(EntryOf(replies[0], 2), nullptr);
}

// With its only node marked offline the request has no destination, and the client is refused at
// once instead of after a time-out.
TEST_F(ManagerEngine, EveryNodeMarkedOfflineIsAnInvalidRequest)
{
    Configure({1}, /*offline=*/0x1);
    SendClient(CTRL_REQUEST__PREVIEW_START, 71);
    const std::vector<CtrlResponse> replies = RepliesTo(ClientPackets(), 71);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].entries[0].text, "Invalid request");
}

}  // namespace
