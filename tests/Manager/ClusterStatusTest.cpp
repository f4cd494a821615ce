// The cluster status: the state decision table, and the body sent to the client byte by byte.
#include <gtest/gtest.h>

#include <cfloat>

#include "ManagerFixture.h"

namespace
{

using mgrtest::ManagerFixture;

// Checks the cluster status in two halves. The first feeds DecideClusterState one hand-written
// input per case and compares its four results, with no nodes involved. The second runs the
// manager with fake nodes, takes the last packet the client got and compares its body with bytes
// assembled by the Body helper, so a field that moves, grows or changes its value fails there.
// After changing a field of a fake node, a test sends a status from that node and pumps it before
// looking at the result.
struct DecisionCase
{
    const char* name;
    uint32_t current;
    std::vector<uint32_t> states;
    uint32_t counted;
    uint64_t offline;
    const ACTION_DESC* action;
    bool triggered, waiting, flag;
    uint32_t expected;
    bool clears, endOfTrigger, recoverAll;
};
void PrintTo(const DecisionCase& c, std::ostream* out)
{
    *out << c.name;
}

class ManagerClusterStateDecision : public ::testing::TestWithParam<DecisionCase>
{};

TEST_P(ManagerClusterStateDecision, FollowsTheTable)
{
    const DecisionCase& c = GetParam();
    CLUSTER_STATE_INPUT input;
    input.currentState = c.current;
    input.nodeStates = c.states;
    input.countedCount = c.counted;
    input.nodesOffline = c.offline;
    // Each node whose offline bit is clear is one that has to be there; bit i belongs to node i +
    // 1. For {I, P} with mask 0x2 only node 1 is expected and the count is 1; with 0x3 it is 0.
    for (size_t i = 0; i < c.states.size(); i++)
        input.expectedCount += (c.offline >> i) & 1 ? 0 : 1;
    input.actionRunning = c.action != nullptr;
    input.actionEndState = c.action ? c.action->endState : 0;
    input.mergedTriggered = c.triggered;
    input.mergedWaiting = c.waiting;
    input.endOfTriggerFlag = c.flag;
    const CLUSTER_STATE_DECISION decision = DecideClusterState(input);
    EXPECT_EQ(decision.newState, c.expected);
    EXPECT_EQ(decision.clearPoweredAndClock, c.clears);
    EXPECT_EQ(decision.endOfTrigger, c.endOfTrigger);
    EXPECT_EQ(decision.recoverAllToIdle, c.recoverAll);
}

constexpr uint32_t O = OFFLINE, I = IDLE, P = PREVIEW, R = RECORDING, E = ERROR, PR = PROCESS, EX = EXPORT;

// The flags before the expected state are triggered, waiting and flag; those after it are clears,
// endOfTrigger and recoverAll, each true in one row only. Neighbouring rows show what tips a
// decision. From offline, {I, O} with one node counted stays offline, while {I, P} with both
// counted is an error. From idle, {P, P} is PREVIEW under action__preview_start but an error with
// no action. From recording, an idle node 1 ends the trigger only if the recording was triggered,
// no longer waits and the flag is not yet set.
INSTANTIATE_TEST_SUITE_P(
    Table, ManagerClusterStateDecision,
    ::testing::Values(
        DecisionCase{"NoNodeCounted", P, {O, O}, 0, 0, nullptr, false, false, false, O, true, false, false},
        DecisionCase{"EveryNodeMarkedOffline", I, {I, P}, 1, 0x3, nullptr, false, false, false, O, false, false, false},
        DecisionCase{"AllIdleFromError", E, {I, I}, 2, 0, nullptr, false, false, false, I, false, false, false},
        DecisionCase{
            "AllIdleIgnoresOfflineMarked", O, {I, P}, 2, 0x2, nullptr, false, false, false, I, false, false, false},
        DecisionCase{
            "OfflineAllCountedDisagree", O, {I, P}, 2, 0, nullptr, false, false, false, E, false, false, false},
        DecisionCase{"OfflineSomeMissing", O, {I, O}, 1, 0, nullptr, false, false, false, O, false, false, false},
        DecisionCase{
            "IdlePreviewHalfway", I, {I, P}, 2, 0, &action__preview_start, false, false, false, E, false, false, false},
        DecisionCase{
            "IdlePreviewReached", I, {P, P}, 2, 0, &action__preview_start, false, false, false, P, false, false, false},
        // A job already over on one node while another still runs it; a node elsewhere is a disagreement.
        DecisionCase{"IdleJobEndedOnOneNode",
                     I,
                     {I, PR},
                     2,
                     0,
                     &action__process_start,
                     false,
                     false,
                     false,
                     PR,
                     false,
                     false,
                     false},
        DecisionCase{"IdleExportEndedOnOneNode",
                     I,
                     {EX, I},
                     2,
                     0,
                     &action__export_start,
                     false,
                     false,
                     false,
                     EX,
                     false,
                     false,
                     false},
        DecisionCase{"IdleJobNotStartedAnywhere",
                     I,
                     {I, I, P},
                     3,
                     0,
                     &action__process_start,
                     false,
                     false,
                     false,
                     E,
                     false,
                     false,
                     false},
        DecisionCase{"IdleJobWithANodeElsewhere",
                     I,
                     {PR, P},
                     2,
                     0,
                     &action__process_start,
                     false,
                     false,
                     false,
                     E,
                     false,
                     false,
                     false},
        DecisionCase{"IdleAnyStateAction",
                     I,
                     {P, P},
                     2,
                     0,
                     &action__device_info_get,
                     false,
                     false,
                     false,
                     E,
                     false,
                     false,
                     false},
        DecisionCase{"IdleNoAction", I, {P, P}, 2, 0, nullptr, false, false, false, E, false, false, false},
        DecisionCase{
            "PreviewWhileOneNodePreviews", P, {P, I}, 2, 0, nullptr, false, false, false, P, false, false, false},
        DecisionCase{"PreviewEndedOneMissing", P, {I, O}, 1, 0, nullptr, false, false, false, O, false, false, false},
        DecisionCase{"PreviewEndedInError", P, {I, E}, 2, 0, nullptr, false, false, false, E, false, false, false},
        DecisionCase{"TriggerEndedOnNode1", R, {I, R, R}, 3, 0, nullptr, true, false, false, R, false, true, false},
        DecisionCase{"TriggerEndAlreadySent", R, {I, R, R}, 3, 0, nullptr, true, false, true, R, false, false, false},
        DecisionCase{"StillWaitingForTrigger", R, {I, R, R}, 3, 0, nullptr, true, true, false, R, false, false, false},
        DecisionCase{"UntriggeredRecording", R, {I, R}, 2, 0, nullptr, false, false, false, R, false, false, false},
        DecisionCase{"ErrorWithErrorNode", E, {E, I}, 2, 0, nullptr, false, false, false, E, false, false, false},
        DecisionCase{"ErrorNodeAndOneMissing", E, {E, O}, 1, 0, nullptr, false, false, false, O, false, false, false},
        DecisionCase{"ErrorRestIdleOneMissing", E, {I, O}, 1, 0, nullptr, false, false, false, O, false, false, false},
        DecisionCase{"ErrorPersists", E, {P, I}, 2, 0, nullptr, false, false, false, E, false, false, true}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.name); });

// The expected body, written field by field as the wire describes it.
class Body
{
public:
    // Numbers are appended as they lie in memory, with no byte swapping, so the expected bytes are
    // little-endian only on a little-endian host. Each call returns the object itself, which lets
    // a test chain the fields in wire order.
    Body& U32(uint32_t value) { return Raw(&value, 4); }
    Body& U16(uint16_t value) { return Raw(&value, 2); }
    Body& U64(uint64_t value) { return Raw(&value, 8); }
    Body& F32(float value) { return Raw(&value, 4); }
    Body& Bytes(std::initializer_list<uint8_t> bytes)
    {
        bytes_.insert(bytes_.end(), bytes);
        return *this;
    }
    Body& Repeat(uint8_t value, size_t count)
    {
        bytes_.insert(bytes_.end(), count, value);
        return *this;
    }
    // The length leaves out the closing zero byte, which still follows the text: an empty text
    // takes 4 + 4 + 4 + 1 = 13 bytes, and "Lens cap", with length 8, takes 21.
    Body& Error(uint32_t index, uint32_t code, const std::string& text)
    {
        U32(index).U32(code).U32(uint32_t(text.size()));
        Raw(text.data(), text.size());
        return Repeat(0, 1);
    }
    // The two u16 fields follow from the node's number, 5602 and 5702 for node 2, even when it is
    // not connected. With the 18 status bytes these tests pass, a record takes 4 + 4 + 18 + 8 + 2
    // + 2 + 4 = 42 bytes.
    Body& Node(uint32_t n, uint32_t state, std::initializer_list<uint8_t> statusBytes, uint64_t stream, uint32_t word)
    {
        U32(n).U32(state).Bytes(statusBytes).U64(stream).U16(uint16_t(5600 + n)).U16(uint16_t(5700 + n));
        return U32(word);
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    Body& Raw(const void* data, size_t size)
    {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
        return *this;
    }
    std::vector<uint8_t> bytes_;
};

constexpr uint64_t kLoopback = 0x0100007F;  // 127.0.0.1 in network order, zero-extended

// Returns an empty response when there is no packet, because back() on an empty vector is
// undefined. The check is an EXPECT since GoogleTest's fatal ASSERT macros do not compile in a
// function that returns a value.
CtrlResponse LastStatus(std::vector<CtrlResponse> packets)
{
    EXPECT_FALSE(packets.empty());
    return packets.empty() ? CtrlResponse{} : packets.back();
}

TEST_F(ManagerFixture, StatusBodyWithNoNodeConnected)
{
    Configure({2, 1});
    manager->UpdateAndSendClusterStatus(NOTIFICATION__STATUS);
    const CtrlResponse packet = LastStatus(ClientPackets());
    EXPECT_EQ(packet.command, uint32_t(NOTIFICATION__STATUS));
    Body expected;
    // After the state come nine merged flags and nine bytes that are 0xFF while no node is merged.
    // Two device types follow: the first with a count of three and twelve flag bytes, the second
    // with a count of 0. The last 2 is the number of node records.
    expected.U32(OFFLINE)
        .Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0})  // no node merged: no flag set
        .Repeat(0xFF, 9)
        .U32(2)
        .U32(3)
        .Repeat(0, 12)
        .U32(0)
        .U32(2);
    const std::initializer_list<uint8_t> zeros = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    expected.Node(1, OFFLINE, zeros, 0, 0).Node(2, OFFLINE, zeros, 0, 0);
    // Nodes that never reported have zero storage figures: so have the minima.
    expected.U32(0).F32(0.0f).F32(0.0f).U32(1).F32(0.0f).F32(0.0f);
    expected.U32(3).Error(0, 0, "").Error(1, 0, "").Error(2, 0, "");
    EXPECT_EQ(packet.body, expected.bytes());
    // The sum is 22 bytes up to the device types, 24 for the types, 4 for the node count, 2 x 42
    // for the nodes, 24 for the storage figures and 4 + 3 x 13 for the errors.
    EXPECT_EQ(packet.body.size(), 201u);
}

TEST_F(ManagerFixture, StatusBodyWithEveryNodeIdle)
{
    Configure({2, 1});
    ConnectNode(1).running = 2;  // any non-zero flag is sent as 1
    nodes[1]->Reply(NOTIFICATION__STATUS, 0, 0, nodes[1]->StatusBody());
    ConnectNode(2);
    Pump();
    const CtrlResponse packet = LastStatus(ClientPackets());
    Body expected;
    expected.U32(IDLE).Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0}).Repeat(1, 9);
    // Node 1's one running value covers both its cameras and node 2's camera is not running, so
    // the three cameras read 1, 1, 0.
    expected.U32(2).U32(3).Bytes({1, 1, 0}).Repeat(0, 9).U32(0);
    expected.U32(2)
        .Node(1, IDLE, {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1}, kLoopback, CTRL_NODE_VERSION)
        .Node(2, IDLE, {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1}, kLoopback, CTRL_NODE_VERSION);
    expected.U32(0).F32(0.5f).F32(100.0f).U32(1).F32(0.25f).F32(0.0f);
    expected.U32(3).Error(0, 0, "").Error(1, 0, "").Error(2, 0, "");
    EXPECT_EQ(packet.body, expected.bytes());
}

TEST_F(ManagerFixture, StatusBodyWhenANodeLeavesTheCluster)
{
    Configure({2, 1});
    ConnectNode(1);
    ConnectNode(2);
    ASSERT_EQ(g_ClusterStatus.state, uint32_t(IDLE));
    // Empties the client's packets, so that the one examined below can only have come after node
    // 2's report.
    ClientPackets();
    nodes[2]->state = PREVIEW;
    nodes[2]->clock = 1;
    // The same error goes out twice, inside the status body and as the packet's own error, and the
    // test looks for it in both places of the client's packet.
    nodes[2]->Reply(NOTIFICATION__STATUS, 0, 0, nodes[2]->StatusBody("Lens cap", ERROR_CODE__DEVICE_FAILURE),
                    ERROR_CODE__DEVICE_FAILURE, "Lens cap");
    Pump();
    const CtrlResponse packet = LastStatus(ClientPackets());
    Body expected;
    // Idle and preview disagree with no action running, so the cluster goes to ERROR while each
    // node record keeps its own state. Node 2 has its second status byte set, but the merged one
    // stays 0 with node 1's still clear.
    expected.U32(ERROR).Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0}).Repeat(1, 9);
    expected.U32(2).U32(3).Repeat(0, 12).U32(0);
    expected.U32(2)
        .Node(1, IDLE, {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1}, kLoopback, CTRL_NODE_VERSION)
        .Node(2, PREVIEW, {1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1}, kLoopback, CTRL_NODE_VERSION);
    expected.U32(0).F32(0.5f).F32(100.0f).U32(1).F32(0.25f).F32(0.0f);
    expected.U32(3).Error(0, 0, "").Error(1, 0, "").Error(2, ERROR_CODE__DEVICE_FAILURE, "Lens cap");
    EXPECT_EQ(packet.body, expected.bytes());
    // The error the node reported with the notification stands in the packet's own entries.
    ASSERT_EQ(packet.entries.size(), 3u);
    EXPECT_EQ(packet.entries[2].code, uint32_t(ERROR_CODE__DEVICE_FAILURE));
    EXPECT_EQ(packet.entries[2].text, "Lens cap");
}

TEST_F(ManagerFixture, FlagsOfAFirstMissingNodeTakeNoPositions)
{
    Configure({1, 2});
    // Node 1 owns the first camera but does not connect. Node 2's two flags move up to the front,
    // giving 1, 1, 0 and not 0, 1, 1, and a zero at the end keeps the total at three. While a node
    // is missing, a position in this list is therefore not a cluster-wide device number.
    ConnectNode(2).running = 1;
    nodes[2]->Reply(NOTIFICATION__STATUS, 0, 0, nodes[2]->StatusBody());
    Pump();
    const CtrlClusterStatus status = [&] {
        CtrlClusterStatus decoded;
        const CtrlResponse packet = LastStatus(ClientPackets());
        EXPECT_EQ(CtrlDecodeClusterStatus(packet.body.data(), packet.body.size(), &decoded), CTRL_DECODE__OK);
        return decoded;
    }();
    ASSERT_EQ(status.types.size(), 2u);
    EXPECT_EQ(status.types[0].running, (std::vector<uint8_t>{1, 1, 0}));
}

TEST_F(ManagerFixture, GetStatusAnswersTheStoredStatusWithOneEmptyEntry)
{
    Configure({1});
    ConnectNode(1);
    const CtrlResponse pushed = LastStatus(ClientPackets());
    SendClient(CTRL_REQUEST__GET_STATUS, 77);
    const std::vector<CtrlResponse> packets = ClientPackets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].command, uint32_t(RESPONSE__STATUS));
    EXPECT_EQ(packets[0].requestId, 77u);
    // A pushed status has one entry more than there are nodes, three for two nodes in the test
    // above; this answer has a single entry even though a node is connected.
    ASSERT_EQ(packets[0].entries.size(), 1u);
    EXPECT_EQ(packets[0].entries[0].code, 0u);
    EXPECT_EQ(packets[0].body, pushed.body);
}

}  // namespace
