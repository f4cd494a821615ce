// Stops and silent nodes on an in-process manager whose connections are socketpairs: a stop reaches
// every node that answers whatever one node does, and a node from which nothing comes for the
// silence bound is let go and named, during an action and between actions.
#include <gtest/gtest.h>

#include "Copied.h"
#include "ManagerFixture.h"
#include "Protocol/CtrlLiveness.h"

namespace
{

using mgrtest::DecodeStatus;
using mgrtest::EntryOf;
using mgrtest::ManagerFixture;
using mgrtest::RepliesTo;
using mgrtest::Request;
using mgrtest::U32;

using Clock = PacketInbox::Clock;
constexpr auto kSilence = std::chrono::milliseconds(CTRL_SILENCE_BOUND_MS);

// A moment after every packet the manager has taken so far, and before any it takes later: silence
// counted from it (DropSilentNodes(mark + kSilence)) lets go exactly the nodes not heard since.
Clock::time_point Mark()
{
    const Clock::time_point mark = Clock::now();
    while (Clock::now() == mark)
    {}
    return mark;
}

// A packet to the client after node 2 was let go: its entry and its status say "Not responding", it
// is OFFLINE; node 1 has no error and is in `node1State`.
void ExpectNode2LetGo(const CtrlResponse& packet, uint32_t node1State)
{
    ASSERT_NE(EntryOf(packet, 2), nullptr);
    EXPECT_EQ(EntryOf(packet, 2)->code, uint32_t(ERROR_CODE__REQUEST_FAILED));
    EXPECT_EQ(EntryOf(packet, 2)->text, "Not responding") << "said once";
    EXPECT_EQ(EntryOf(packet, 1)->code, 0u);
    const CtrlClusterStatus status = DecodeStatus(packet);
    EXPECT_EQ(uint32_t(status.nodes[0].state), node1State);
    EXPECT_EQ(uint32_t(status.nodes[1].state), uint32_t(OFFLINE));
    EXPECT_EQ(status.errors[2].code, uint32_t(ERROR_CODE__NOT_RESPONDING));
    EXPECT_EQ(status.errors[2].text, "Not responding");
}

enum class Miss
{
    Silent,   // alive (its signs of life come) but it never answers: the time-out ends the step
    Refuses,  // answers with code 2
};

struct StopCase
{
    const char* name;
    uint32_t command;
    uint32_t state;                  // of both nodes before the stop
    std::vector<uint32_t> requests;  // the steps every node receives, in order
    Miss miss;                       // what node 2 does with the first step
};
void PrintTo(const StopCase& c, std::ostream* out)
{
    *out << c.name;
}

// Two nodes of one camera each, both at work in `state` as after the action that started it.
class Working : public ManagerFixture
{
protected:
    void ConnectWorking(uint32_t state)
    {
        Configure({1, 1});
        for (uint32_t n = 1; n <= 2; n++)
            ConnectNode(n);
        g_ClusterStatus.state = state;
        for (uint32_t n = 1; n <= 2; n++)
        {
            nodes[n]->state = state;
            nodes[n]->Reply(NOTIFICATION__STATUS, 0, 0, nodes[n]->StatusBody());
        }
        Pump();
        ASSERT_EQ(g_ClusterStatus.state, state);
        ClientPackets();
    }
};

class ManagerStop : public Working, public ::testing::WithParamInterface<StopCase>
{};

TEST_P(ManagerStop, ReachesEveryNodeThatAnswersAndNamesTheOther)
{
    const StopCase& param = GetParam();
    ConnectWorking(param.state);

    SendClient(param.command, 21);
    for (size_t step = 0; step < param.requests.size(); step++)
    {
        for (uint32_t n = 1; n <= 2; n++)
        {
            const Request request = nodes[n]->Read();
            EXPECT_EQ(Copied(request.header.command), param.requests[step]) << "node " << n << " step " << step;
            EXPECT_EQ(Copied(request.header.step), uint32_t(step));
            const bool last = step + 1 == param.requests.size();
            if (n == 2 && step == 0 && param.miss == Miss::Silent)
            {
                nodes[2]->Heartbeat();  // alive, yet no answer
                continue;
            }
            if (n == 2 && step == 0)
            {
                nodes[2]->Reply(RESPONSE__GENERAL, 21, 0, {}, ERROR_CODE__REQUEST_FAILED, "Cannot stop the clock");
                continue;
            }
            if (n == 2 && param.miss == Miss::Silent)
                continue;  // the later steps reach it all the same
            if (last)
                nodes[n]->state = IDLE;
            nodes[n]->Reply(NOTIFICATION__STATUS, 21, uint32_t(step), nodes[n]->StatusBody());
        }
        Pump();
        if (step == 0 && param.miss == Miss::Silent)
        {
            EXPECT_NE(manager->Engine().CurrentAction(), nullptr) << "a sign of life is no answer";
            manager->Engine().ProcessTimeout();
        }
    }
    EXPECT_FALSE(nodes[1]->HasRequest());
    EXPECT_FALSE(nodes[2]->HasRequest());

    const std::vector<CtrlResponse> replies = RepliesTo(ClientPackets(), 21);
    ASSERT_EQ(replies.size(), 1u) << "one reply, at the stop's end";
    EXPECT_EQ(replies[0].command, uint32_t(RESPONSE__STATUS));
    EXPECT_EQ(EntryOf(replies[0], 1)->code, 0u);
    const CtrlErrorEntry* missed = EntryOf(replies[0], 2);
    ASSERT_NE(missed, nullptr);
    EXPECT_EQ(missed->code, uint32_t(ERROR_CODE__REQUEST_FAILED));
    const CtrlClusterStatus status = DecodeStatus(replies[0]);
    EXPECT_EQ(uint32_t(status.nodes[0].state), uint32_t(IDLE)) << "node 1 stopped";
    if (param.miss == Miss::Silent)
    {
        EXPECT_EQ(missed->text, "Not responding");
        EXPECT_EQ(status.errors[2].code, uint32_t(ERROR_CODE__NOT_RESPONDING));
        EXPECT_EQ(status.errors[2].text, "Not responding");
    }
    else
    {
        EXPECT_EQ(missed->text, "Cannot stop the clock");
        EXPECT_EQ(uint32_t(status.nodes[1].state), uint32_t(IDLE)) << "node 2 got the rest of the stop";
    }
    EXPECT_EQ(manager->Engine().CurrentAction(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, ManagerStop,
    ::testing::Values(
        StopCase{"RecordingSilent",
                 CTRL_REQUEST__RECORDING_STOP,
                 RECORDING,
                 {CTRL_REQUEST__SET_CLOCK_STATE, CTRL_REQUEST__RECORDING_STOP},
                 Miss::Silent},
        StopCase{"RecordingRefused",
                 CTRL_REQUEST__RECORDING_STOP,
                 RECORDING,
                 {CTRL_REQUEST__SET_CLOCK_STATE, CTRL_REQUEST__RECORDING_STOP},
                 Miss::Refuses},
        StopCase{"PreviewSilent",
                 CTRL_REQUEST__PREVIEW_STOP,
                 PREVIEW,
                 {CTRL_REQUEST__SET_CLOCK_STATE, CTRL_REQUEST__PREVIEW_STOP},
                 Miss::Silent},
        StopCase{"PreviewRefused",
                 CTRL_REQUEST__PREVIEW_STOP,
                 PREVIEW,
                 {CTRL_REQUEST__SET_CLOCK_STATE, CTRL_REQUEST__PREVIEW_STOP},
                 Miss::Refuses},
        StopCase{"ExportSilent", CTRL_REQUEST__EXPORT_STOP, EXPORT, {CTRL_REQUEST__EXPORT_STOP}, Miss::Silent},
        StopCase{"UploadSilent", CTRL_REQUEST__UPLOAD_STOP, UPLOAD, {CTRL_REQUEST__UPLOAD_STOP}, Miss::Silent},
        StopCase{"ProcessSilent", CTRL_REQUEST__PROCESS_STOP, PROCESS, {CTRL_REQUEST__PROCESS_STOP}, Miss::Silent},
        StopCase{"PlaybackSilent", CTRL_REQUEST__PLAYBACK_STOP, PLAYBACK, {CTRL_REQUEST__PLAYBACK_STOP}, Miss::Silent}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// Both destinations miss the clock's step: the stop's last step still goes to them, awaits nothing
// and ends the stop at once.
TEST_F(Working, StopThatEveryNodeMissesStillSendsItsLastStep)
{
    ConnectWorking(RECORDING);
    SendClient(CTRL_REQUEST__RECORDING_STOP, 22);
    for (uint32_t n = 1; n <= 2; n++)
        EXPECT_EQ(Copied(nodes[n]->Read().header.command), uint32_t(CTRL_REQUEST__SET_CLOCK_STATE));
    manager->Engine().ProcessTimeout();
    for (uint32_t n = 1; n <= 2; n++)
        EXPECT_EQ(Copied(nodes[n]->Read().header.command), uint32_t(CTRL_REQUEST__RECORDING_STOP));
    EXPECT_EQ(manager->Engine().CurrentAction(), nullptr);
    const std::vector<CtrlResponse> replies = RepliesTo(ClientPackets(), 22);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].command, uint32_t(RESPONSE__STATUS));
    for (uint32_t n = 1; n <= 2; n++)
        EXPECT_EQ(EntryOf(replies[0], n)->text, "Not responding") << "said once";
}

// A start is no stop: a node that misses its first step ends it as before (no later step is sent).
TEST_F(ManagerFixture, StartThatANodeMissesEndsAtItsFirstStep)
{
    Configure({1, 1});
    ConnectNode(1);
    ConnectNode(2);
    ClientPackets();
    SendClient(CTRL_REQUEST__PREVIEW_START, 23);
    nodes[1]->Read();
    nodes[1]->state = PREVIEW;
    nodes[1]->Reply(NOTIFICATION__STATUS, 23, 0, nodes[1]->StatusBody());
    Pump();
    nodes[2]->Read();
    manager->Engine().ProcessTimeout();
    EXPECT_FALSE(nodes[1]->HasRequest(100)) << "no clock step";
    EXPECT_EQ(manager->Engine().CurrentAction(), nullptr);
}

// Between actions: the node from which nothing came for the silence bound is let go and named; the
// one whose sign of life came stays.
TEST_F(Working, SilentNodeIsLetGoAndNamedBetweenActions)
{
    ConnectWorking(EXPORT);
    const Clock::time_point mark = Mark();
    nodes[1]->Heartbeat();
    Pump();
    EXPECT_TRUE(ClientPackets().empty()) << "a sign of life reaches no client";
    manager->DropSilentNodes(mark + kSilence);

    EXPECT_GE(manager->Node(1).connection.socket.m_Socket, 0);
    EXPECT_LT(manager->Node(2).connection.socket.m_Socket, 0);
    EXPECT_TRUE(mgrtest::PeerClosed(nodes[2]->socket));
    const std::vector<CtrlResponse> packets = ClientPackets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].command, uint32_t(NOTIFICATION__STATUS));
    ExpectNode2LetGo(packets[0], EXPORT);

    // One moment short of the bound is no silence.
    manager->DropSilentNodes(manager->Node(1).lastHeard + kSilence - std::chrono::milliseconds(1));
    EXPECT_GE(manager->Node(1).connection.socket.m_Socket, 0);
}

// During a stop: the silent destination is let go at the bound, long before the stop's time-out; the
// other node gets the rest of the stop, and the reply names the silent one once.
TEST_F(Working, SilentDestinationOfAStopIsLetGoAndTheOtherStops)
{
    ConnectWorking(RECORDING);
    const Clock::time_point mark = Mark();
    SendClient(CTRL_REQUEST__RECORDING_STOP, 24);
    for (uint32_t n = 1; n <= 2; n++)
        nodes[n]->Read();
    nodes[1]->Reply(NOTIFICATION__STATUS, 24, 0, nodes[1]->StatusBody());
    Pump();
    manager->DropSilentNodes(mark + kSilence);
    EXPECT_LT(manager->Node(2).connection.socket.m_Socket, 0);
    // The main loop's wait ends at once: only a node without a connection owes an answer.
    manager->Engine().ProcessTimeout();
    const Request stop = nodes[1]->Read();
    EXPECT_EQ(Copied(stop.header.command), uint32_t(CTRL_REQUEST__RECORDING_STOP));
    nodes[1]->state = IDLE;
    nodes[1]->Reply(NOTIFICATION__STATUS, 24, 1, nodes[1]->StatusBody());
    Pump();

    const std::vector<CtrlResponse> replies = RepliesTo(ClientPackets(), 24);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].command, uint32_t(RESPONSE__STATUS));
    ExpectNode2LetGo(replies[0], IDLE);
    EXPECT_EQ(manager->Engine().CurrentAction(), nullptr);
}

// A node that is no destination goes silent during an action: it is named, and the action is not
// failed for it.
TEST_F(ManagerFixture, SilentNodeOutsideTheActionDoesNotFailIt)
{
    Configure({1, 1});
    ConnectNode(1);
    ConnectNode(2);
    ClientPackets();
    // Camera 1 is node 1's: the stream's stop goes to node 1 only.
    std::vector<uint8_t> body = U32(0);
    const std::vector<uint8_t> camera1 = U32(1);
    body.insert(body.end(), camera1.begin(), camera1.end());
    const Clock::time_point mark = Mark();
    SendClient(CTRL_REQUEST__STREAM_STOP, 25, body);
    nodes[1]->Read();
    nodes[1]->Heartbeat();
    Pump();
    manager->DropSilentNodes(mark + kSilence);
    EXPECT_LT(manager->Node(2).connection.socket.m_Socket, 0);
    nodes[1]->Reply(NOTIFICATION__STATUS, 25, 0, nodes[1]->StatusBody());
    Pump();
    const std::vector<CtrlResponse> replies = RepliesTo(ClientPackets(), 25);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].command, uint32_t(RESPONSE__STATUS)) << "the step's own reply, not a failure";
    EXPECT_EQ(EntryOf(replies[0], 1)->code, 0u);
    EXPECT_EQ(EntryOf(replies[0], 2)->text, "Not responding");
}

}  // namespace
