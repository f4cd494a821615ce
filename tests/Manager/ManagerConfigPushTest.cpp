// Configuration pushes through the in-process manager, on global.cfg of a temporary program-data
// directory, where the connections take part: a node that does not answer or is lost before its undo
// is sent it when it connects again, a push stands without a node that was not connected, and the
// undos owed outlive the manager. (What the action engine does alone: ActionEnginePushTest.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "Copied.h"
#include "ManagerFixture.h"
#include "PushCluster.h"
#include "Protocol/CtrlCodec.h"
#include "TestSupport.h"

namespace
{

namespace fs = std::filesystem;
using mgrtest::EntryOf;
using mgrtest::kGlobal;
using mgrtest::kNewGlobal;
using mgrtest::kNothingKept;
using mgrtest::kOwedToNode1;
using mgrtest::kRestored;
using mgrtest::ManagerFixture;
using mgrtest::Request;
using mgrtest::SimNode;
using mgrtest::TextPush;
using mgrtest::Undo;

class ManagerConfigurationPush : public mgrtest::PushCluster<ManagerFixture>
{
protected:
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
};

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

}  // namespace
