// Configuration pushes through the action engine, on global.cfg of a temporary program-data
// directory: what the manager refuses itself reaches no node and tells the client why; a push that a
// node refuses leaves the manager's global.cfg as it was, byte for byte, and is undone on the nodes
// that took it, whatever it held; a node lost before its undo is sent it when it connects again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "Copied.h"
#include "ManagerFixture.h"
#include "Protocol/CtrlCodec.h"
#include "TestSupport.h"

namespace
{

namespace fs = std::filesystem;
using mgrtest::ManagerFixture;
using mgrtest::Request;
using mgrtest::SimNode;

// Written by hand, with blanks the library's writer would not keep.
const std::string kGlobal = "ClusterName = \"Studio\"\n"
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
        if (entry.id == id)
            return &entry;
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

    // Request `requestId` pushes kNewGlobal: node 1 takes it and its connection is lost, then node 2
    // refuses it. The push's id.
    uint32_t PushTakenByLostNode1AndRefusedByNode2(uint32_t requestId)
    {
        SendClient(CTRL_REQUEST__CONFIG_PUSH__TEXT, requestId, TextPush(kNewGlobal));
        const uint32_t pushId = nodes[1]->Read().header.requestId;
        nodes[2]->Read();
        nodes[1]->Reply(RESPONSE__GENERAL, pushId, 0);
        Pump();
        nodes[1]->socket.Close();
        Pump();
        EXPECT_LT(manager->Node(1).connection.socket.m_Socket, 0) << "the manager saw node 1 go";
        nodes[2]->Reply(RESPONSE__GENERAL, pushId, 0, {}, ERROR_CODE__REQUEST_FAILED, "Failed to update configudation");
        Pump();
        return pushId;
    }

    // The single reply to request `id` among the client's packets.
    CtrlResponse OnlyReply(uint32_t id)
    {
        std::vector<CtrlResponse> replies;
        for (CtrlResponse& packet : ClientPackets())
            if (packet.requestId == id && packet.command >= CTRL_RESPONSE__FIRST &&
                packet.command <= CTRL_RESPONSE__LAST)
                replies.push_back(packet);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? CtrlResponse{} : replies[0];
    }

    acqtest::TempProgramData data;
};

// What undoes a push on a node: a text push of the global text the manager held before, alone.
std::vector<uint8_t> Undo()
{
    return TextPush(kGlobal);
}

const std::string kNothingKept = std::string(CTRL_UNDO_NOTHING_KEPT) + ": no undo of a configuration push is kept";

struct RefusalCase
{
    const char* name;
    bool settings;            // a setting push, else a text push
    bool refused[3];          // by node n
    uint32_t undoCode;        // node 1's answer to the undo: its code ...
    std::string undoText;     // ... and text
    std::string managerText;  // the manager's entry after the rollback
    std::string node1Entry;   // node 1's entry after the rollback, when it took the push
};
void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class ManagerPushRefusedByANode : public ManagerConfigurationPush, public ::testing::WithParamInterface<RefusalCase>
{};

TEST_P(ManagerPushRefusedByANode, LeavesGlobalCfgAsItWasAndUndoesItWhereItWasTaken)
{
    const RefusalCase& param = GetParam();
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<uint8_t> push = param.settings ? SettingPush() : TextPush(kNewGlobal);
    SendClient(param.settings ? CTRL_REQUEST__CONFIG_PUSH__BIN : CTRL_REQUEST__CONFIG_PUSH__TEXT, 5, push);
    EXPECT_NE(Global(), kGlobal) << "stored before it is forwarded";
    uint32_t pushId = 0;
    for (uint32_t n = 1; n <= 2; n++)
    {
        const Request request = nodes[n]->Read();
        EXPECT_EQ(request.body, push);
        pushId = request.header.requestId;
        if (param.refused[n])
            nodes[n]->Reply(RESPONSE__GENERAL, pushId, 0, {}, ERROR_CODE__REQUEST_FAILED,
                            "Config: Not all [Camera] are defined\nFailed to update configudation");
        else
            nodes[n]->Reply(RESPONSE__GENERAL, pushId, 0);
    }
    Pump();
    EXPECT_EQ(Global(), kGlobal) << "put back byte for byte";
    EXPECT_FALSE(g_ManagerGlobalConfig.AllowFailedNodes) << "and taken again";

    // Only a node that took the push is sent its undo, as a rollback with the push's id.
    for (uint32_t n = 1; n <= 2; n++)
    {
        SCOPED_TRACE("node " + std::to_string(n));
        if (param.refused[n])
        {
            EXPECT_FALSE(nodes[n]->HasRequest());
            continue;
        }
        EXPECT_TRUE(ClientPackets().empty()) << "no reply before the rollback ends";
        const Request undo = nodes[n]->Read();
        EXPECT_EQ(Copied(undo.header.command), uint32_t(CTRL_REQUEST__CONFIG_PUSH__TEXT));
        EXPECT_EQ(Copied(undo.header.step), uint32_t(CTRL_STEP__ROLLBACK));
        EXPECT_EQ(Copied(undo.header.requestId), pushId);
        EXPECT_EQ(undo.body, Undo());
        nodes[n]->Reply(RESPONSE__GENERAL, pushId, CTRL_STEP__ROLLBACK, {}, param.undoCode, param.undoText);
    }
    Pump();

    // One status, with the client's request id, names who refused and why, and what the rollback did.
    const CtrlResponse reply = OnlyReply(5);
    EXPECT_EQ(reply.command, uint32_t(RESPONSE__STATUS));
    ASSERT_NE(EntryOf(reply, 0), nullptr);
    EXPECT_EQ(EntryOf(reply, 0)->code, uint32_t(ERROR_CODE__REQUEST_FAILED));
    EXPECT_EQ(EntryOf(reply, 0)->text, param.managerText);
    for (uint32_t n = 1; n <= 2; n++)
    {
        const CtrlErrorEntry* entry = EntryOf(reply, n);
        ASSERT_NE(entry, nullptr);
        if (param.refused[n])
        {
            EXPECT_EQ(entry->code, uint32_t(ERROR_CODE__REQUEST_FAILED));
            EXPECT_EQ(entry->text, "Config: Not all [Camera] are defined\nFailed to update configudation");
        }
        else
        {
            EXPECT_EQ(entry->code, param.undoCode);
            EXPECT_EQ(entry->text, param.node1Entry);
        }
    }
    // Owed again only when the node could not undo it: one that holds no undo of the push never will.
    EXPECT_EQ(manager->Engine().Owed(1).undos.size(),
              param.managerText.find("tried again") != std::string::npos ? 1u : 0u);
    EXPECT_EQ(manager->Engine().CurrentAction(), nullptr);
}

const std::string kRestored = "Failed to set new configuration\nRefused by node 2\n"
                              "Restored the previous global configuration on the manager";
const std::string kRestoredForNode1 = kRestored + "\nUndone on node 1";
const std::string kOwedToNode1 = "\nNot undone on node 1, which took the push: undone when it connects again";

INSTANTIATE_TEST_SUITE_P(
    Refusals, ManagerPushRefusedByANode,
    ::testing::Values(
        RefusalCase{"TextRefusedByNode2", false, {false, false, true}, 0, "", kRestoredForNode1, ""},
        RefusalCase{"SettingsRefusedByNode2", true, {false, false, true}, 0, "", kRestoredForNode1, ""},
        RefusalCase{"TextRefusedByBoth",
                    false,
                    {false, true, true},
                    0,
                    "",
                    "Failed to set new configuration\nRefused by node 1, 2\n"
                    "Restored the previous global configuration on the manager",
                    ""},
        RefusalCase{"UndoFailedOnNode1",
                    false,
                    {false, false, true},
                    ERROR_CODE__CONFIG_FAILURE,
                    "Failed to restore local config (28)\nThe configuration push 5 cannot be undone",
                    kRestored + "\nNot undone on node 1, which could not undo it: tried again when it connects again",
                    "Rollback failed: Failed to restore local config (28)\nThe configuration push 5 cannot be undone"},
        RefusalCase{"UndoRefusedByNode1",
                    false,
                    {false, false, true},
                    ERROR_CODE__REQUEST_FAILED,
                    "Cannot change config - Node is in error state",
                    kRestored + "\nNot undone on node 1, which could not undo it: tried again when it connects again",
                    "Rollback failed: Cannot change config - Node is in error state"},
        RefusalCase{"NothingToUndoOnNode1",
                    false,
                    {false, false, true},
                    ERROR_CODE__REQUEST_FAILED,
                    kNothingKept,
                    kRestored + "\nNot undone on node 1, which took the push and holds no undo of it",
                    "Rollback failed: " + kNothingKept},
        // Node 1 took the push, which changed none of its files: nothing was put back there, and the
        // reply does not say that it was undone.
        RefusalCase{"PushChangedNoFileOnNode1",
                    false,
                    {false, false, true},
                    ERROR_CODE__DEVICE_FAILURE,
                    CTRL_UNDO_NOTHING_CHANGED,
                    kRestored + "\nNothing to undo on node 1, which changed no file when it took the push",
                    CTRL_UNDO_NOTHING_CHANGED}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// A node that does not answer the push may have taken it or not: the push is refused, and the undo
// goes to it too; its own record decides. Connected, it is sent the undo at once; lost, when it
// connects again.
TEST_F(ManagerConfigurationPush, PushThatANodeDidNotAnswerIsUndoneOnItToo)
{
    const struct
    {
        const char* title;
        bool lost;          // node 2's connection is gone before the time-out
        uint32_t undoCode;  // node 2's answer to the undo
        std::string undoText;
        std::string lastLine;  // of the manager's entry
    } cases[] = {
        {"silent, had not taken it", false, ERROR_CODE__REQUEST_FAILED, kNothingKept,
         "Nothing to undo on node 2, which holds no undo of the push"},
        {"silent, had taken it", false, 0, "", "Undone on node 1, 2"},
        {"silent, had taken it, which changed no file", false, ERROR_CODE__DEVICE_FAILURE, CTRL_UNDO_NOTHING_CHANGED,
         "Nothing to undo on node 2, which changed no file when it took the push"},
        {"lost", true, 0, "",
         "Not undone on node 2, which did not answer the push: undone when it connects again, if it took it"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        StartCluster();
        ASSERT_FALSE(HasFatalFailure());
        SendClient(CTRL_REQUEST__CONFIG_PUSH__TEXT, 6, TextPush(kNewGlobal));
        const uint32_t pushId = nodes[1]->Read().header.requestId;
        nodes[2]->Read();
        nodes[1]->Reply(RESPONSE__GENERAL, pushId, 0);
        if (c.lost)
            nodes[2]->socket.Close();
        Pump();
        manager->Engine().ProcessTimeout();
        EXPECT_EQ(Global(), kGlobal);
        for (uint32_t n = 1; n <= (c.lost ? 1u : 2u); n++)
        {
            const Request undo = nodes[n]->Read();
            EXPECT_EQ(Copied(undo.header.step), uint32_t(CTRL_STEP__ROLLBACK));
            EXPECT_EQ(Copied(undo.header.requestId), pushId);
            if (n == 1)
                nodes[n]->Reply(RESPONSE__GENERAL, pushId, CTRL_STEP__ROLLBACK);
            else
                nodes[n]->Reply(RESPONSE__GENERAL, pushId, CTRL_STEP__ROLLBACK, {}, c.undoCode, c.undoText);
        }
        Pump();
        const CtrlResponse reply = OnlyReply(6);
        ASSERT_NE(EntryOf(reply, 0), nullptr);
        const std::string head = "Failed to set new configuration\nNo answer to the push from node 2\n"
                                 "Restored the previous global configuration on the manager\n";
        EXPECT_EQ(EntryOf(reply, 0)->text, head + (c.undoCode || c.lost ? "Undone on node 1\n" : "") + c.lastLine);
        ASSERT_NE(EntryOf(reply, 2), nullptr);
        EXPECT_EQ(EntryOf(reply, 2)->text, "Not responding" + (c.undoCode ? "\n" + c.undoText : std::string()));
        EXPECT_EQ(manager->Engine().Owed(2).undos.size(), c.lost ? 1u : 0u);
        if (c.lost)
        {
            // Back: the undo, then its handshake; its record decides, and once is enough.
            SimNode& node = IdentifyNode(2);
            const Request undo = node.Read();
            EXPECT_EQ(Copied(undo.header.requestId), pushId);
            node.Reply(RESPONSE__GENERAL, pushId, CTRL_STEP__ROLLBACK, {}, ERROR_CODE__REQUEST_FAILED, kNothingKept);
            manager->ProcessNode(2);
            Handshake(node);
            EXPECT_TRUE(manager->Engine().Owed(2).undos.empty());
        }
        EXPECT_FALSE(fs::exists(data.configDir() / "ConfigPushUndoOwed.cfgbin")) << "nothing owed, nothing kept";
        ManagerFixture::TearDown();
    }
}

// A text push without a global text stored nothing on the manager, but the nodes that took it wrote
// their local files: each is sent the undo (an empty global text), and the manager's entry names them.
// A node that is not connected when a push goes out is sent nothing and takes nothing: the push
// stands on the nodes that took it, and the reply says which took it and which did not get it.
TEST_F(ManagerConfigurationPush, PushThatStandsWithoutANodeSaysWhichTookIt)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    nodes[2]->socket.Close();
    Pump();
    ASSERT_LT(manager->Node(2).connection.socket.m_Socket, 0) << "the manager saw node 2 go";
    ClientPackets();
    SendClient(CTRL_REQUEST__CONFIG_PUSH__TEXT, 8, TextPush(kNewGlobal));
    const uint32_t pushId = nodes[1]->Read().header.requestId;
    nodes[1]->Reply(RESPONSE__GENERAL, pushId, 0);
    Pump();
    manager->Engine().ProcessTimeout();
    EXPECT_EQ(Global(), kNewGlobal) << "the push stands";
    EXPECT_FALSE(nodes[1]->HasRequest()) << "no undo";

    const CtrlResponse reply = OnlyReply(8);
    ASSERT_NE(EntryOf(reply, 0), nullptr);
    EXPECT_EQ(EntryOf(reply, 0)->code, uint32_t(ERROR_CODE__DEVICE_FAILURE));
    EXPECT_EQ(EntryOf(reply, 0)->text,
              "Taken by node 1\nNot sent to node 2, which was not connected: the push stands without it, and it is "
              "given the cluster's global configuration when it connects again");
    ASSERT_NE(EntryOf(reply, 2), nullptr);
    EXPECT_EQ(EntryOf(reply, 2)->text, "Not responding");
    EXPECT_TRUE(manager->Engine().Owed(2).undos.empty()) << "it took nothing: nothing to undo";
    EXPECT_EQ(manager->Engine().CurrentAction(), nullptr);
    EXPECT_TRUE(fs::exists(data.configDir() / "ConfigPushUndoOwed.cfgbin")) << "what is owed outlives the manager";

    // Back: the cluster's global text goes first, as a push of its own; one the node refuses shows it
    // as different from the cluster and stays owed, one it takes is sent no more.
    for (const bool taken : {false, true})
    {
        SCOPED_TRACE(taken ? "taken" : "refused");
        SimNode& node = IdentifyNode(2);
        const Request sent = node.Read();
        EXPECT_EQ(Copied(sent.header.command), uint32_t(CTRL_REQUEST__CONFIG_PUSH__TEXT));
        EXPECT_EQ(Copied(sent.header.step), uint32_t(CTRL_STEP__CLUSTER_CONFIGURATION));
        EXPECT_NE(Copied(sent.header.requestId), pushId) << "a push of its own";
        EXPECT_EQ(sent.body, TextPush(kNewGlobal));
        if (taken)
            node.Reply(RESPONSE__GENERAL, sent.header.requestId, CTRL_STEP__CLUSTER_CONFIGURATION);
        else
            node.Reply(RESPONSE__GENERAL, sent.header.requestId, CTRL_STEP__CLUSTER_CONFIGURATION, {},
                       ERROR_CODE__REQUEST_FAILED, "Failed to update configudation");
        manager->ProcessNode(2);
        Handshake(node);
        const std::string text = manager->Node(2).status.ErrorText();
        if (taken)
        {
            EXPECT_EQ(text, "");
            EXPECT_EQ(manager->Node(2).status.state, uint32_t(IDLE));
        }
        else
        {
            EXPECT_EQ(text, "Configuration is different from the cluster's: its global.cfg is not the cluster's, "
                            "which it refused (Failed to update configudation)");
            EXPECT_EQ(manager->Node(2).status.state, uint32_t(ERROR));
        }
        EXPECT_EQ(manager->Engine().Owed(2).configuration, !taken);
        node.socket.Close();
        Pump();
    }
    EXPECT_FALSE(fs::exists(data.configDir() / "ConfigPushUndoOwed.cfgbin")) << "nothing owed, nothing kept";
    SimNode& again = IdentifyNode(2);
    EXPECT_EQ(Copied(again.Read().header.command), uint32_t(CTRL_REQUEST__GET_STATUS)) << "sent until taken";
}

TEST_F(ManagerConfigurationPush, LocalTextsAloneAreUndoneOnTheNodesThatTookThem)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    SendClient(CTRL_REQUEST__CONFIG_PUSH__TEXT, 7, TextPush("", {{1, "NodeID = 1\n" + kCamera1}}));
    const uint32_t pushId = nodes[1]->Read().header.requestId;
    nodes[2]->Read();
    nodes[1]->Reply(RESPONSE__GENERAL, pushId, 0);
    nodes[2]->Reply(RESPONSE__GENERAL, pushId, 0, {}, ERROR_CODE__REQUEST_FAILED, "Failed to update configudation");
    Pump();
    EXPECT_FALSE(nodes[2]->HasRequest()) << "the node that refused changed nothing";
    const Request undo = nodes[1]->Read();
    EXPECT_EQ(Copied(undo.header.command), uint32_t(CTRL_REQUEST__CONFIG_PUSH__TEXT));
    EXPECT_EQ(Copied(undo.header.step), uint32_t(CTRL_STEP__ROLLBACK));
    EXPECT_EQ(Copied(undo.header.requestId), pushId);
    EXPECT_EQ(undo.body, TextPush(""));
    EXPECT_TRUE(ClientPackets().empty()) << "no reply before the rollback ends";
    nodes[1]->Reply(RESPONSE__GENERAL, pushId, CTRL_STEP__ROLLBACK);
    Pump();
    const CtrlResponse reply = OnlyReply(7);
    EXPECT_EQ(reply.command, uint32_t(RESPONSE__STATUS));
    EXPECT_EQ(EntryOf(reply, 0)->text, "Failed to set new configuration\nRefused by node 2\nUndone on node 1");
    EXPECT_EQ(Global(), kGlobal);
}

// Node 1 takes the push and its connection is lost before node 2 refuses: the rollback waits for no
// answer it cannot get, the reply says that node 1 was not reached, and node 1 is sent the undo first
// when it connects again, then its handshake runs as always; an undo it could not do stays owed.
TEST_F(ManagerConfigurationPush, NodeLostBeforeItsUndoIsSentItWhenItConnectsAgain)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t pushId = PushTakenByLostNode1AndRefusedByNode2(9);
    const CtrlResponse reply = OnlyReply(9);
    EXPECT_EQ(reply.command, uint32_t(RESPONSE__STATUS));
    EXPECT_EQ(EntryOf(reply, 0)->text, kRestored + kOwedToNode1);
    EXPECT_EQ(manager->Engine().CurrentAction(), nullptr);
    EXPECT_EQ(Global(), kGlobal);

    // Back: the owed undo, then the handshake. An undo the node could not do stays owed for the next
    // connection.
    for (const bool undone : {false, true})
    {
        SCOPED_TRACE(undone ? "undo taken" : "undo failed");
        SimNode& node = IdentifyNode(1);
        const Request undo = node.Read();
        EXPECT_EQ(Copied(undo.header.command), uint32_t(CTRL_REQUEST__CONFIG_PUSH__TEXT));
        EXPECT_EQ(Copied(undo.header.step), uint32_t(CTRL_STEP__ROLLBACK));
        EXPECT_EQ(Copied(undo.header.requestId), pushId);
        EXPECT_EQ(undo.body, Undo());
        if (undone)
            node.Reply(RESPONSE__GENERAL, pushId, CTRL_STEP__ROLLBACK);
        else
            node.Reply(RESPONSE__GENERAL, pushId, CTRL_STEP__ROLLBACK, {}, ERROR_CODE__CONFIG_FAILURE,
                       "Failed to restore local config (28)\nThe configuration push cannot be undone");
        manager->ProcessNode(1);
        Handshake(node);
        EXPECT_EQ(manager->Engine().Owed(1).undos.size(), undone ? 0u : 1u);
        node.socket.Close();
        Pump();
    }
    SimNode& again = IdentifyNode(1);
    EXPECT_EQ(Copied(again.Read().header.command), uint32_t(CTRL_REQUEST__GET_STATUS)) << "undone once";
}

// The nodes know a push by an id of its own, not by the client's request id, which the next request
// may carry again: a node keeps the undo of its last push under that id.
TEST_F(ManagerConfigurationPush, EachPushHasAnIdOfItsOwn)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<uint32_t> ids;
    for (const std::string& global : {kNewGlobal, kGlobal})
    {
        SendClient(CTRL_REQUEST__CONFIG_PUSH__TEXT, 1, TextPush(global));
        for (uint32_t step = 0; step < 3; step++)
        {
            for (uint32_t n = 1; n <= 2; n++)
            {
                const Request request = nodes[n]->Read();
                ids.push_back(request.header.requestId);
                if (step == 0)
                    nodes[n]->Reply(RESPONSE__GENERAL, request.header.requestId, step);
                else if (step == 1)
                    nodes[n]->Reply(RESPONSE__CONFIG, request.header.requestId, step, nodes[n]->ConfigBody());
                else
                    nodes[n]->Reply(RESPONSE__STATUS, request.header.requestId, step, nodes[n]->StatusBody());
            }
            Pump();
        }
        const CtrlResponse reply = OnlyReply(1);
        EXPECT_EQ(reply.command, uint32_t(RESPONSE__GENERAL)) << "the client's id in the reply";
        EXPECT_EQ(EntryOf(reply, 0)->code, 0u) << EntryOf(reply, 0)->text;
    }
    ASSERT_EQ(ids.size(), 12u);
    EXPECT_NE(ids[0], 1u);
    EXPECT_NE(ids[0], 0u);
    EXPECT_EQ(std::count(ids.begin(), ids.begin() + 6, ids[0]), 6) << "one id for every step of a push";
    EXPECT_EQ(std::count(ids.begin() + 6, ids.end(), ids[6]), 6);
    EXPECT_NE(ids[0], ids[6]);
    EXPECT_FALSE(fs::exists(data.configDir() / "ConfigPushUndoOwed.cfgbin")) << "decided, nothing owed";
}

// An undo owed from an earlier push is dropped once the node takes a push that every node takes: its
// record is that push's now. A push that is refused leaves it.
TEST_F(ManagerConfigurationPush, PushTakenEverywhereDropsAnOwedUndo)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    const auto body = std::make_shared<const std::vector<char>>(1 + sizeof(uint32_t), 0);
    manager->Engine().Owed(1).undos = {OwedUndo{3, true, body}};
    manager->Engine().Owed(2).undos = manager->Engine().Owed(1).undos;
    for (const bool refused : {true, false})
    {
        SCOPED_TRACE(refused ? "refused" : "taken");
        SendClient(CTRL_REQUEST__CONFIG_PUSH__TEXT, 10, TextPush(refused ? kNewGlobal : kGlobal));
        for (uint32_t step = 0; step < (refused ? 1u : 3u); step++)
        {
            for (uint32_t n = 1; n <= 2; n++)
            {
                const Request request = nodes[n]->Read();
                const uint32_t id = request.header.requestId;
                if (step == 0 && refused && n == 2)
                    nodes[n]->Reply(RESPONSE__GENERAL, id, step, {}, ERROR_CODE__REQUEST_FAILED,
                                    "Failed to update configudation");
                else if (step == 0)
                    nodes[n]->Reply(RESPONSE__GENERAL, id, step);
                else if (step == 1)
                    nodes[n]->Reply(RESPONSE__CONFIG, id, step, nodes[n]->ConfigBody());
                else
                    nodes[n]->Reply(RESPONSE__STATUS, id, step, nodes[n]->StatusBody());
            }
            Pump();
        }
        if (refused)
        {
            const Request undo = nodes[1]->Read();
            nodes[1]->Reply(RESPONSE__GENERAL, undo.header.requestId, CTRL_STEP__ROLLBACK);
            Pump();
            EXPECT_EQ(manager->Engine().Owed(1).undos.size(), 1u);
            EXPECT_EQ(manager->Engine().Owed(2).undos.size(), 1u);
        }
        EXPECT_EQ(manager->Engine().CurrentAction(), nullptr);
        ClientPackets();
    }
    EXPECT_TRUE(manager->Engine().Owed(1).undos.empty());
    EXPECT_TRUE(manager->Engine().Owed(2).undos.empty());
}

// The undos owed outlive the manager: kept beside global.cfg, taken by the next manager, and sent
// when the node connects to it. A push the manager had not decided when it ended is refused by the
// next one: its global.cfg put back, and the undo owed to every node, whose records decide.
TEST_F(ManagerConfigurationPush, OwedUndosAndAnUndecidedPushOutliveTheManager)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    // Owed: node 1 takes a push and is lost; node 2 refuses it.
    const uint32_t owedId = PushTakenByLostNode1AndRefusedByNode2(12);
    ASSERT_EQ(manager->Engine().Owed(1).undos.size(), 1u);
    ASSERT_TRUE(fs::exists(data.configDir() / "ConfigPushUndoOwed.cfgbin"));
    ClientPackets();

    // Undecided: a push that node 2 has not answered when the manager ends.
    SendClient(CTRL_REQUEST__CONFIG_PUSH__TEXT, 13, TextPush(kNewGlobal));
    const uint32_t undecidedId = nodes[2]->Read().header.requestId;
    EXPECT_EQ(Global(), kNewGlobal);
    manager->DeInit();
    manager.reset();

    manager = std::make_unique<Manager>();
    manager->Init();
    EXPECT_EQ(Global(), kGlobal) << "the undecided push put back";
    EXPECT_FALSE(g_ManagerGlobalConfig.AllowFailedNodes);
    ASSERT_EQ(manager->Engine().Owed(1).undos.size(), 2u);
    EXPECT_EQ(manager->Engine().Owed(1).undos[0].pushId, owedId);
    EXPECT_TRUE(manager->Engine().Owed(1).undos[0].tookPush);
    EXPECT_EQ(manager->Engine().Owed(1).undos[1].pushId, undecidedId);
    EXPECT_FALSE(manager->Engine().Owed(1).undos[1].tookPush);
    ASSERT_EQ(manager->Engine().Owed(2).undos.size(), 1u);
    EXPECT_EQ(manager->Engine().Owed(2).undos[0].pushId, undecidedId);

    // The nodes connect to the new manager: each is sent what it is owed, then its handshake.
    ConnectClient();
    SimNode& node1 = IdentifyNode(1);
    for (const uint32_t id : {owedId, undecidedId})
    {
        const Request undo = node1.Read();
        EXPECT_EQ(Copied(undo.header.step), uint32_t(CTRL_STEP__ROLLBACK));
        EXPECT_EQ(Copied(undo.header.requestId), id);
        EXPECT_EQ(undo.body, Undo());
    }
    node1.Reply(RESPONSE__GENERAL, owedId, CTRL_STEP__ROLLBACK);
    node1.Reply(RESPONSE__GENERAL, undecidedId, CTRL_STEP__ROLLBACK, {}, ERROR_CODE__REQUEST_FAILED,
                std::string(CTRL_UNDO_NOTHING_KEPT) + ": the undo kept is of the configuration push 1, not 2");
    manager->ProcessNode(1);
    manager->ProcessNode(1);
    Handshake(node1);
    EXPECT_TRUE(manager->Engine().Owed(1).undos.empty());
    SimNode& node2 = IdentifyNode(2);
    const Request undo = node2.Read();
    EXPECT_EQ(Copied(undo.header.requestId), undecidedId);
    node2.Reply(RESPONSE__GENERAL, undecidedId, CTRL_STEP__ROLLBACK);
    manager->ProcessNode(2);
    Handshake(node2);
    EXPECT_TRUE(manager->Engine().Owed(2).undos.empty());
    EXPECT_FALSE(fs::exists(data.configDir() / "ConfigPushUndoOwed.cfgbin")) << "nothing owed, nothing kept";
}

struct ManagerRefusalCase
{
    const char* name;
    std::vector<uint8_t> body;
    std::string reason;  // the lines after "Failed to set new configuration"
};
void PrintTo(const ManagerRefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class ManagerRefusesAPush : public ManagerConfigurationPush, public ::testing::WithParamInterface<ManagerRefusalCase>
{};

TEST_P(ManagerRefusesAPush, ReachesNoNodeAndTellsTheClientWhy)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    SendClient(CTRL_REQUEST__CONFIG_PUSH__TEXT, 8, GetParam().body);
    for (uint32_t n = 1; n <= 2; n++)
        EXPECT_FALSE(nodes[n]->HasRequest()) << "node " << n;
    const CtrlResponse reply = OnlyReply(8);
    EXPECT_EQ(reply.command, uint32_t(RESPONSE__GENERAL));
    ASSERT_NE(EntryOf(reply, 0), nullptr);
    EXPECT_EQ(EntryOf(reply, 0)->code, uint32_t(ERROR_CODE__REQUEST_FAILED));
    EXPECT_EQ(EntryOf(reply, 0)->text, "Failed to set new configuration\n" + GetParam().reason);
    EXPECT_EQ(Global(), kGlobal);
    EXPECT_EQ(manager->Engine().CurrentAction(), nullptr);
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
        ManagerRefusalCase{
            "GlobalWithWarnings", TextPush(kGlobal + "CamerasConnectedToNode3 = 1\n"),
            "Config: 'CamerasConnectedToNode' refers to incorrect node\nSupplied global config is incorrect"},
        ManagerRefusalCase{"LocalOfAnotherNode",
                           TextPush(kNewGlobal, {{1, "NodeID = 1\n" + kCamera1}, {2, "NodeID = 3\n"}}),
                           "Supplied local config for node 2 doesn't have matching NodeID"},
        // Judged against the global text it comes with; the later entry of a node is the one it takes.
        ManagerRefusalCase{
            "LocalOfTwoCameras",
            TextPush(kNewGlobal, {{1, "NodeID = 1\n" + kCamera1}, {1, "NodeID = 1\n[Camera 1-2]\n" + kEmulator}}),
            "Config: Specified Camera ID range is incorrect [1-2] for Node 1\n"
            "Supplied local config for node 1 is incorrect"}),
    [](const ::testing::TestParamInfo<ManagerRefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
