// Configuration pushes through the action engine, on global.cfg of a temporary program-data
// directory: what the manager refuses itself reaches no node and tells the client why; a push that a
// node refuses leaves the manager's global.cfg as it was, byte for byte, and is undone on the nodes
// that took it, whatever it held; a node lost before its undo is sent it when it connects again.
#include <gtest/gtest.h>

#include "Copied.h"
#include "ManagerFixture.h"
#include "Protocol/CtrlCodec.h"
#include "TestSupport.h"

namespace {

using mgrtest::ManagerFixture;
using mgrtest::Request;
using mgrtest::SimNode;

// Written by hand, with blanks the library's writer would not keep.
const std::string kGlobal =
    "ClusterName = \"Studio\"\n"
    "\n"
    "NodeCount   = 2\n"
    "CamerasConnectedToNode1 = 1\n"
    "CamerasConnectedToNode2 = 1\n";
const std::string kNewGlobal = kGlobal + "AllowFailedNodes = 1\n";
const std::string kEmulator = "CaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
                              "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n";
const std::string kCamera1 = "[Camera 1]\n" + kEmulator;

std::vector<uint8_t> TextPush(const std::string& global, std::vector<std::pair<uint32_t, std::string>> locals = {})
{
    CtrlConfigPushText push;
    push.globalText = global;
    push.localTexts = std::move(locals);
    std::vector<uint8_t> body;
    EXPECT_TRUE(CtrlEncodeConfigPushText(push, &body));
    return body;
}

std::vector<uint8_t> SettingPush()
{
    std::vector<uint8_t> body;
    DEVICE_PARAMETER__SETTING allowFailedNodes{};
    allowFailedNodes.id = 6;
    allowFailedNodes.value.ll = 1;
    EXPECT_TRUE(CtrlEncodeConfigPushBin({{0, {allowFailedNodes}}, {1, {}}, {2, {}}}, &body));
    return body;
}

const CtrlErrorEntry* EntryOf(const CtrlResponse& response, uint32_t id)
{
    for (const CtrlErrorEntry& entry : response.entries)
        if (entry.id == id) return &entry;
    return nullptr;
}

class ManagerConfigurationPush : public ManagerFixture
{
protected:
    void SetUp() override
    {
        InitGlobals();
        acqtest::WriteFile(data.configDir() / "global.cfg", kGlobal);
        ASSERT_NE(LoadConfig(), 0u);
        ASSERT_EQ(GlobalConfigurationFault(), "");
    }
    void TearDown() override
    {
        ManagerFixture::TearDown();
        DeinitGlobals();
    }

    // The manager of the two-node cluster of kGlobal, both nodes connected.
    void StartCluster()
    {
        Configure({1, 1});
        ASSERT_EQ(LoadConfig(), 1u);
        ConnectNode(1);
        ConnectNode(2);
        ClientPackets();
    }

    std::string Global() const { return acqtest::ReadFile(data.configDir() / "global.cfg"); }

    // The single reply to request `id` among the client's packets.
    CtrlResponse OnlyReply(uint32_t id)
    {
        std::vector<CtrlResponse> replies;
        for (CtrlResponse& packet : ClientPackets())
            if (packet.requestId == id && packet.command >= CTRL_RESPONSE__FIRST && packet.command <= CTRL_RESPONSE__LAST)
                replies.push_back(packet);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? CtrlResponse{} : replies[0];
    }

    acqtest::TempProgramData data;
};

// What undoes a push on a node: a text push of the global text the manager held before, alone.
std::vector<uint8_t> Undo() { return TextPush(kGlobal); }

struct RefusalCase
{
    const char* name;
    bool settings;          // a setting push, else a text push
    bool refused[3];        // by node n
    bool undoRefused;       // node 1 refuses the undo
    std::string managerText;  // the manager's entry after the rollback
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class ManagerPushRefusedByANode : public ManagerConfigurationPush, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(ManagerPushRefusedByANode, LeavesGlobalCfgAsItWasAndUndoesItWhereItWasTaken)
{
    const RefusalCase& param = GetParam();
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<uint8_t> push = param.settings ? SettingPush() : TextPush(kNewGlobal);
    SendClient(param.settings ? CTRL_REQUEST__CONFIG_PUSH__BIN : CTRL_REQUEST__CONFIG_PUSH__TEXT, 5, push);
    EXPECT_NE(Global(), kGlobal) << "stored before it is forwarded";
    for (uint32_t n = 1; n <= 2; n++) {
        const Request request = nodes[n]->Read();
        EXPECT_EQ(request.body, push);
        if (param.refused[n])
            nodes[n]->Reply(RESPONSE__GENERAL, 5, 0, {}, ERROR_CODE__REQUEST_FAILED,
                            "Config: Not all [Camera] are defined\nFailed to update configudation");
        else
            nodes[n]->Reply(RESPONSE__GENERAL, 5, 0);
    }
    Pump();
    EXPECT_EQ(Global(), kGlobal) << "put back byte for byte";
    EXPECT_FALSE(g_ManagerGlobalConfig.AllowFailedNodes) << "and taken again";

    // Only a node that took the push is given back the previous global text, as a rollback.
    for (uint32_t n = 1; n <= 2; n++) {
        SCOPED_TRACE("node " + std::to_string(n));
        if (param.refused[n]) {
            EXPECT_FALSE(nodes[n]->HasRequest());
            continue;
        }
        EXPECT_TRUE(ClientPackets().empty()) << "no reply before the rollback ends";
        const Request undo = nodes[n]->Read();
        EXPECT_EQ(Copied(undo.header.command), uint32_t(CTRL_REQUEST__CONFIG_PUSH__TEXT));
        EXPECT_EQ(Copied(undo.header.step), uint32_t(CTRL_STEP__ROLLBACK));
        EXPECT_EQ(Copied(undo.header.requestId), 5u);
        EXPECT_EQ(undo.body, Undo());
        if (param.undoRefused)
            nodes[n]->Reply(RESPONSE__GENERAL, 5, CTRL_STEP__ROLLBACK, {}, ERROR_CODE__REQUEST_FAILED, "Disk full");
        else
            nodes[n]->Reply(RESPONSE__GENERAL, 5, CTRL_STEP__ROLLBACK);
    }
    Pump();

    // One status names who refused and why, and what the rollback did.
    const CtrlResponse reply = OnlyReply(5);
    EXPECT_EQ(reply.command, uint32_t(RESPONSE__STATUS));
    ASSERT_NE(EntryOf(reply, 0), nullptr);
    EXPECT_EQ(EntryOf(reply, 0)->code, uint32_t(ERROR_CODE__REQUEST_FAILED));
    EXPECT_EQ(EntryOf(reply, 0)->text, param.managerText);
    for (uint32_t n = 1; n <= 2; n++) {
        const CtrlErrorEntry* entry = EntryOf(reply, n);
        ASSERT_NE(entry, nullptr);
        if (param.refused[n]) {
            EXPECT_EQ(entry->code, uint32_t(ERROR_CODE__REQUEST_FAILED));
            EXPECT_EQ(entry->text, "Config: Not all [Camera] are defined\nFailed to update configudation");
        } else if (param.undoRefused) {
            EXPECT_EQ(entry->code, uint32_t(ERROR_CODE__REQUEST_FAILED));
            EXPECT_EQ(entry->text, "Rollback failed: Disk full");
        } else {
            EXPECT_EQ(entry->code, 0u) << entry->text;
        }
    }
    EXPECT_EQ(manager->m_Run.action, nullptr);
}

const std::string kRestored = "Failed to set new configuration\nRefused by node 2\n"
                              "Restored the previous global configuration on the manager";
const std::string kRestoredForNode1 = kRestored + "\nUndone on node 1";
const std::string kOwedToNode1 = "\nNot undone on node 1, which took the push: undone when it connects again";

INSTANTIATE_TEST_SUITE_P(
    Refusals, ManagerPushRefusedByANode,
    ::testing::Values(
        RefusalCase{"TextRefusedByNode2", false, {false, false, true}, false, kRestoredForNode1},
        RefusalCase{"SettingsRefusedByNode2", true, {false, false, true}, false, kRestoredForNode1},
        RefusalCase{"TextRefusedByBoth", false, {false, true, true}, false,
                    "Failed to set new configuration\nRefused by node 1, 2\n"
                    "Restored the previous global configuration on the manager"},
        RefusalCase{"UndoRefusedByNode1", false, {false, false, true}, true, kRestored + kOwedToNode1}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// A node that does not answer has refused nothing: the push stands, as a push to a node that is not
// there yet (a cluster grown by the push) must.
TEST_F(ManagerConfigurationPush, SilentNodeRefusesNothing)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    SendClient(CTRL_REQUEST__CONFIG_PUSH__TEXT, 6, TextPush(kNewGlobal));
    nodes[1]->Read();
    nodes[2]->Read();
    nodes[1]->Reply(RESPONSE__GENERAL, 6, 0);
    Pump();
    manager->ProcessTimeout();
    EXPECT_FALSE(nodes[1]->HasRequest()) << "no rollback";
    const CtrlResponse reply = OnlyReply(6);
    EXPECT_EQ(reply.command, uint32_t(RESPONSE__STATUS));
    ASSERT_NE(EntryOf(reply, 2), nullptr);
    EXPECT_EQ(EntryOf(reply, 2)->text, "Not responding");
    EXPECT_EQ(Global(), kNewGlobal);
}

// A text push without a global text stored nothing on the manager, but the nodes that took it wrote
// their local files: each is sent the undo (an empty global text, so that a node without kept files
// changes nothing), and the manager's entry names them.
TEST_F(ManagerConfigurationPush, LocalTextsAloneAreUndoneOnTheNodesThatTookThem)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    SendClient(CTRL_REQUEST__CONFIG_PUSH__TEXT, 7, TextPush("", {{1, "NodeID = 1\n" + kCamera1}}));
    nodes[1]->Read();
    nodes[2]->Read();
    nodes[1]->Reply(RESPONSE__GENERAL, 7, 0);
    nodes[2]->Reply(RESPONSE__GENERAL, 7, 0, {}, ERROR_CODE__REQUEST_FAILED, "Failed to update configudation");
    Pump();
    EXPECT_FALSE(nodes[2]->HasRequest()) << "the node that refused changed nothing";
    const Request undo = nodes[1]->Read();
    EXPECT_EQ(Copied(undo.header.command), uint32_t(CTRL_REQUEST__CONFIG_PUSH__TEXT));
    EXPECT_EQ(Copied(undo.header.step), uint32_t(CTRL_STEP__ROLLBACK));
    EXPECT_EQ(Copied(undo.header.requestId), 7u);
    EXPECT_EQ(undo.body, TextPush(""));
    EXPECT_TRUE(ClientPackets().empty()) << "no reply before the rollback ends";
    nodes[1]->Reply(RESPONSE__GENERAL, 7, CTRL_STEP__ROLLBACK);
    Pump();
    const CtrlResponse reply = OnlyReply(7);
    EXPECT_EQ(reply.command, uint32_t(RESPONSE__STATUS));
    EXPECT_EQ(EntryOf(reply, 0)->text, "Failed to set new configuration\nRefused by node 2\nUndone on node 1");
    EXPECT_EQ(Global(), kGlobal);
}

// Node 1 takes the push and its connection is lost before node 2 refuses: the rollback waits for no
// answer it cannot get, the reply says that node 1 was not reached, and node 1 is sent the undo first
// when it connects again, once, then its handshake runs as always.
TEST_F(ManagerConfigurationPush, NodeLostBeforeItsUndoIsSentItWhenItConnectsAgain)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    SendClient(CTRL_REQUEST__CONFIG_PUSH__TEXT, 9, TextPush(kNewGlobal));
    nodes[1]->Read();
    nodes[2]->Read();
    nodes[1]->Reply(RESPONSE__GENERAL, 9, 0);
    Pump();
    nodes[1]->socket.Close();
    Pump();
    ASSERT_LT(manager->m_Nodes[1].connection.socket.m_Socket, 0) << "the manager saw node 1 go";
    nodes[2]->Reply(RESPONSE__GENERAL, 9, 0, {}, ERROR_CODE__REQUEST_FAILED, "Failed to update configudation");
    Pump();
    const CtrlResponse reply = OnlyReply(9);
    EXPECT_EQ(reply.command, uint32_t(RESPONSE__STATUS));
    EXPECT_EQ(EntryOf(reply, 0)->text, kRestored + kOwedToNode1);
    EXPECT_EQ(manager->m_Run.action, nullptr);
    EXPECT_EQ(Global(), kGlobal);

    // Back: the owed undo, then the handshake. A refused undo stays owed for the next connection.
    for (const bool undone : {false, true}) {
        SCOPED_TRACE(undone ? "undo taken" : "undo refused");
        SimNode& node = IdentifyNode(1);
        const Request undo = node.Read();
        EXPECT_EQ(Copied(undo.header.command), uint32_t(CTRL_REQUEST__CONFIG_PUSH__TEXT));
        EXPECT_EQ(Copied(undo.header.step), uint32_t(CTRL_STEP__ROLLBACK));
        EXPECT_EQ(Copied(undo.header.requestId), 9u);
        EXPECT_EQ(undo.body, Undo());
        if (undone)
            node.Reply(RESPONSE__GENERAL, 9, CTRL_STEP__ROLLBACK);
        else
            node.Reply(RESPONSE__GENERAL, 9, CTRL_STEP__ROLLBACK, {}, ERROR_CODE__REQUEST_FAILED,
                       "Failed to restore local config (28)");
        manager->ProcessNode(1);
        Handshake(node);
        EXPECT_EQ(manager->m_Nodes[1].owedUndo.has_value(), !undone);
        node.socket.Close();
        Pump();
    }
    SimNode& again = IdentifyNode(1);
    EXPECT_EQ(Copied(again.Read().header.command), uint32_t(CTRL_REQUEST__GET_STATUS)) << "undone once";
}

// An undo owed from an earlier push is dropped once the node takes a push that every node takes: it
// would undo that one.
TEST_F(ManagerConfigurationPush, PushTakenEverywhereDropsAnOwedUndo)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    manager->m_Nodes[1].owedUndo = OwedUndo{3, std::make_shared<const std::vector<char>>(1 + sizeof(uint32_t), 0)};
    manager->m_Nodes[2].owedUndo = manager->m_Nodes[1].owedUndo;
    SendClient(CTRL_REQUEST__CONFIG_PUSH__TEXT, 10, TextPush(kNewGlobal));
    for (uint32_t step = 0; step < 3; step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        for (uint32_t n = 1; n <= 2; n++) {
            const Request request = nodes[n]->Read();
            if (step == 2)
                nodes[n]->Reply(RESPONSE__STATUS, 10, step, nodes[n]->StatusBody());
            else if (step == 1)
                nodes[n]->Reply(RESPONSE__CONFIG, 10, step, nodes[n]->ConfigBody());
            else if (n == 1)
                nodes[n]->Reply(RESPONSE__GENERAL, 10, step);
        }
        Pump();
        if (step == 0) {
            // Node 2 does not answer the push: it has not taken it and still owes the earlier undo.
            manager->ProcessTimeout();
            break;
        }
    }
    EXPECT_FALSE(nodes[1]->HasRequest()) << "no rollback";
    EXPECT_EQ(manager->m_Run.action, nullptr);
    EXPECT_TRUE(manager->m_Nodes[1].owedUndo.has_value()) << "a push that did not end well leaves it";
    EXPECT_TRUE(manager->m_Nodes[2].owedUndo.has_value());

    SendClient(CTRL_REQUEST__CONFIG_PUSH__TEXT, 11, TextPush(kGlobal));
    for (uint32_t step = 0; step < 3; step++) {
        for (uint32_t n = 1; n <= 2; n++) {
            const Request request = nodes[n]->Read();
            EXPECT_EQ(Copied(request.header.step), step);
            if (step == 0)
                nodes[n]->Reply(RESPONSE__GENERAL, 11, step);
            else if (step == 1)
                nodes[n]->Reply(RESPONSE__CONFIG, 11, step, nodes[n]->ConfigBody());
            else
                nodes[n]->Reply(RESPONSE__STATUS, 11, step, nodes[n]->StatusBody());
        }
        Pump();
    }
    EXPECT_EQ(manager->m_Run.action, nullptr);
    EXPECT_FALSE(manager->m_Nodes[1].owedUndo.has_value());
    EXPECT_FALSE(manager->m_Nodes[2].owedUndo.has_value());
}

struct ManagerRefusalCase
{
    const char* name;
    std::vector<uint8_t> body;
    std::string reason;  // the lines after "Failed to set new configuration"
};
void PrintTo(const ManagerRefusalCase& c, std::ostream* out) { *out << c.name; }

class ManagerRefusesAPush : public ManagerConfigurationPush, public ::testing::WithParamInterface<ManagerRefusalCase>
{
};

TEST_P(ManagerRefusesAPush, ReachesNoNodeAndTellsTheClientWhy)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    SendClient(CTRL_REQUEST__CONFIG_PUSH__TEXT, 8, GetParam().body);
    for (uint32_t n = 1; n <= 2; n++) EXPECT_FALSE(nodes[n]->HasRequest()) << "node " << n;
    const CtrlResponse reply = OnlyReply(8);
    EXPECT_EQ(reply.command, uint32_t(RESPONSE__GENERAL));
    ASSERT_NE(EntryOf(reply, 0), nullptr);
    EXPECT_EQ(EntryOf(reply, 0)->code, uint32_t(ERROR_CODE__REQUEST_FAILED));
    EXPECT_EQ(EntryOf(reply, 0)->text, "Failed to set new configuration\n" + GetParam().reason);
    EXPECT_EQ(Global(), kGlobal);
    EXPECT_EQ(manager->m_Run.action, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ManagerRefusesAPush,
    ::testing::Values(
        ManagerRefusalCase{"Empty", {}, "No configuration text"},
        ManagerRefusalCase{"OtherCluster", TextPush("ClusterName = \"Stage\"\nNodeCount = 2\n"),
                           "Supplied global config doesn't have matching ClusterName"},
        ManagerRefusalCase{"GlobalWithoutNodeCount", TextPush("ClusterName = \"Studio\"\nNodeCgunt = 2\n"),
                           "Config: Line 2 of 'pushed global configuration': unknown key 'nodecgunt' ignored\n"
                           "Config: 'NodeCount' is not defined\nSupplied global config cannot be loaded"},
        ManagerRefusalCase{"GlobalWithWarnings", TextPush(kGlobal + "CamerasConnectedToNode3 = 1\n"),
                           "Config: 'CamerasConnectedToNode' refers to incorrect node\nSupplied global config is incorrect"},
        ManagerRefusalCase{"LocalOfAnotherNode", TextPush(kNewGlobal, {{1, "NodeID = 1\n" + kCamera1}, {2, "NodeID = 3\n"}}),
                           "Supplied local config for node 2 doesn't have matching NodeID"},
        // Judged against the global text it comes with; the later entry of a node is the one it takes.
        ManagerRefusalCase{"LocalOfTwoCameras",
                           TextPush(kNewGlobal, {{1, "NodeID = 1\n" + kCamera1}, {1, "NodeID = 1\n[Camera 1-2]\n" + kEmulator}}),
                           "Config: Specified Camera ID range is incorrect [1-2] for Node 1\n"
                           "Supplied local config for node 1 is incorrect"}),
    [](const ::testing::TestParamInfo<ManagerRefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
