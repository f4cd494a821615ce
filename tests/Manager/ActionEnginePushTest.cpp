// Configuration pushes through the action engine alone, on global.cfg of a temporary program-data
// directory: what the manager refuses itself reaches no node and tells the client why; a push that a
// node refuses leaves the manager's global.cfg as it was, byte for byte, and is undone on the nodes
// that took it, whatever it held; each push has an id of its own, and one that every node takes
// drops the undos they were owed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ClientReplies.h"
#include "EngineFixture.h"
#include "PushCluster.h"

namespace
{

namespace fs = std::filesystem;
using mgrtest::EntryOf;
using mgrtest::kCamera1;
using mgrtest::kEmulator;
using mgrtest::kGlobal;
using mgrtest::kNewGlobal;
using mgrtest::kNothingKept;
using mgrtest::kRestored;
using mgrtest::SettingPush;
using mgrtest::TextPush;
using mgrtest::Undo;

// Ties the two-node push helpers to the engine fixture and adds nothing of its own. The plain
// tests use it directly, and the two table-driven suites below derive from it, so all of them
// start from the same cluster and the same global.cfg.
class ManagerEnginePush : public mgrtest::PushCluster<mgrtest::EngineFixture>
{};

// One row of the refusal table. The first fields say what is pushed and how the nodes answer, the
// last two what the client must then read. In these rows node 1 is the only node that ever takes a
// push which the other refuses, so the undo's answer and its entry are held for node 1 alone.
struct RefusalCase
{
    const char* name;
    bool settings;            // a setting push, else a text push
    // Indexed by node number, so slot 0 is unused: {false, false, true} means that node 1 takes
    // the push and node 2 refuses it.
    bool refused[3];          // by node n
    // 0 is a successful undo. The same code is expected again in node 1's entry of the client's
    // reply.
    uint32_t undoCode;        // node 1's answer to the undo: its code ...
    std::string undoText;     // ... and text
    std::string managerText;  // the manager's entry after the rollback
    // Not always undoText: a failed undo comes back with "Rollback failed: " in front, while the
    // answer that nothing was changed is passed on as it is. Not looked at when node 1 refuses.
    std::string node1Entry;   // node 1's entry after the rollback, when it took the push
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure, where
// it would otherwise dump the struct's raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class ManagerPushRefusedByANode : public ManagerEnginePush, public ::testing::WithParamInterface<RefusalCase>
{};

TEST_P(ManagerPushRefusedByANode, LeavesGlobalCfgAsItWasAndUndoesItWhereItWasTaken)
{
    const RefusalCase& param = GetParam();
    StartCluster();
    // A fatal assertion inside StartCluster only returns from StartCluster, so the test has to
    // stop itself here or it would run on with a cluster that is not up.
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<uint8_t> push = param.settings ? SettingPush() : TextPush(kNewGlobal);
    SendClient(param.settings ? CTRL_REQUEST__CONFIG_PUSH__BIN : CTRL_REQUEST__CONFIG_PUSH__TEXT, 5, push);
    // Without this check the comparison after the refusal would prove little: it would also hold
    // if the manager had never written the pushed configuration.
    EXPECT_NE(Global(), kGlobal) << "stored before it is forwarded";
    uint32_t pushId = 0;
    for (uint32_t n = 1; n <= 2; n++)
    {
        // Each node must get the client's body unchanged. pushId is left holding node 2's id, and
        // node 1's undo is compared with it further down, so the test also fails if the two nodes
        // are given different ids.
        const auto request = Read(n);
        EXPECT_EQ(request.body, push);
        pushId = request.requestId;
        // A refusal and an acceptance are the same kind of response with the same id and step;
        // only the error code and text tell them apart.
        if (param.refused[n])
            Reply(n, RESPONSE__GENERAL, pushId, 0, {}, ERROR_CODE__REQUEST_FAILED,
                  "Config: Not all [Camera] are defined\nFailed to update configudation");
        else
            Reply(n, RESPONSE__GENERAL, pushId, 0);
    }
    EXPECT_EQ(Global(), kGlobal) << "put back byte for byte";
    // Looks at the configuration the manager holds in memory: putting the file back is not enough
    // if the manager goes on working with the pushed values.
    EXPECT_FALSE(g_ManagerGlobalConfig.AllowFailedNodes) << "and taken again";

    // Only a node that took the push is sent its undo, as a rollback with the push's id.
    for (uint32_t n = 1; n <= 2; n++)
    {
        SCOPED_TRACE("node " + std::to_string(n));
        if (param.refused[n])
        {
            EXPECT_FALSE(HasRequest(n));
            continue;
        }
        // The client's answer must wait for node 1, since its text says how the undo went. When
        // both nodes refuse, this is never reached and the reply follows the second refusal with
        // no rollback between.
        EXPECT_TRUE(ClientPackets().empty()) << "no reply before the rollback ends";
        const auto undo = Read(n);
        // A setting push is undone by a text push as well: the command and the body expected here
        // are the same for both kinds, whatever command the client sent.
        EXPECT_EQ(undo.command, uint32_t(CTRL_REQUEST__CONFIG_PUSH__TEXT));
        EXPECT_EQ(undo.step, uint32_t(CTRL_STEP__ROLLBACK));
        EXPECT_EQ(undo.requestId, pushId);
        EXPECT_EQ(undo.body, Undo());
        Reply(n, RESPONSE__GENERAL, pushId, CTRL_STEP__ROLLBACK, {}, param.undoCode, param.undoText);
    }

    // One status, with the client's request id, names who refused and why, and what the rollback did.
    const CtrlResponse reply = OnlyReply(5);
    // A push that failed on a node is answered with a status, which carries an entry for each
    // node. One that every node takes, or that the manager refuses itself, is answered with
    // RESPONSE__GENERAL in the tests below.
    EXPECT_EQ(reply.command, uint32_t(RESPONSE__STATUS));
    ASSERT_NE(EntryOf(reply, 0), nullptr);
    // The manager's own entry is a failure in every row, also when the undo went well: the
    // client's push was not carried out.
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
            // For a node that took the push, the entry reports the outcome of the undo and not its
            // earlier acceptance. After a clean undo that is code 0 with an empty text.
            EXPECT_EQ(entry->code, param.undoCode);
            EXPECT_EQ(entry->text, param.node1Entry);
        }
    }
    // Owed again only when the node could not undo it: one that holds no undo of the push never will.
    EXPECT_EQ(engine->Owed(1).undos.size(), param.managerText.find("tried again") != std::string::npos ? 1u : 0u);
    // The action must be over whatever the undo's outcome, even when an undo stays owed.
    EXPECT_EQ(engine->CurrentAction(), nullptr);
}

// What the manager says when node 1 undid the push. The rows where it did not add their own ending
// to kRestored.
const std::string kRestoredForNode1 = kRestored + "\nUndone on node 1";

// The first rows vary the kind of push and who refuses, the later ones node 1's answer to the
// undo. UndoRefusedByNode1 and NothingToUndoOnNode1 answer with the same error code, so only the
// text decides whether the undo stays owed (one undo) or is given up (none). The lambda makes each
// row's name the end of its test's name, so names must be unique and hold only letters, digits and
// underscores.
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

// A push with a local text for node 1 and no global text: the manager has no file of its own to
// put back, yet node 1 must still be sent an undo.
TEST_F(ManagerEnginePush, LocalTextsAloneAreUndoneOnTheNodesThatTookThem)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    SendClient(CTRL_REQUEST__CONFIG_PUSH__TEXT, 7, TextPush("", {{1, "NodeID = 1\n" + kCamera1}}));
    const uint32_t pushId = Read(1).requestId;
    // Takes the push off node 2's connection, so that the HasRequest check below can only see
    // something sent after the refusal.
    Read(2);
    Reply(1, RESPONSE__GENERAL, pushId, 0);
    Reply(2, RESPONSE__GENERAL, pushId, 0, {}, ERROR_CODE__REQUEST_FAILED, "Failed to update configudation");
    EXPECT_FALSE(HasRequest(2)) << "the node that refused changed nothing";
    const auto undo = Read(1);
    EXPECT_EQ(undo.command, uint32_t(CTRL_REQUEST__CONFIG_PUSH__TEXT));
    EXPECT_EQ(undo.step, uint32_t(CTRL_STEP__ROLLBACK));
    EXPECT_EQ(undo.requestId, pushId);
    EXPECT_EQ(undo.body, TextPush(""));
    EXPECT_TRUE(ClientPackets().empty()) << "no reply before the rollback ends";
    Reply(1, RESPONSE__GENERAL, pushId, CTRL_STEP__ROLLBACK);
    const CtrlResponse reply = OnlyReply(7);
    EXPECT_EQ(reply.command, uint32_t(RESPONSE__STATUS));
    // No line about restoring the global configuration, unlike in the table above, because this
    // push did not replace it.
    EXPECT_EQ(EntryOf(reply, 0)->text, "Failed to set new configuration\nRefused by node 2\nUndone on node 1");
    EXPECT_EQ(Global(), kGlobal);
}

// Runs two pushes to their end and collects the id of every request the nodes see: 2 pushes of 3
// steps to 2 nodes make 12 ids, the first six from the first push.
TEST_F(ManagerEnginePush, EachPushHasAnIdOfItsOwn)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<uint32_t> ids;
    for (const std::string& global : {kNewGlobal, kGlobal})
    {
        // Both pushes carry the client's request id 1, so a manager that simply handed that id on
        // to the nodes would fail the checks below.
        SendClient(CTRL_REQUEST__CONFIG_PUSH__TEXT, 1, TextPush(global));
        for (uint32_t step = 0; step < 3; step++)
        {
            // Both nodes answer a step before the next step's requests are read. Step 0 is the
            // push itself, step 1 is answered with a configuration and step 2 with the node's
            // status.
            for (uint32_t n = 1; n <= 2; n++)
            {
                const auto request = Read(n);
                ids.push_back(request.requestId);
                if (step == 0)
                    Reply(n, RESPONSE__GENERAL, request.requestId, step);
                else if (step == 1)
                    Reply(n, RESPONSE__CONFIG, request.requestId, step, std::vector<uint8_t>{});
                else
                    Reply(n, RESPONSE__STATUS, request.requestId, step, StatusBody(n, IDLE));
            }
        }
        const CtrlResponse reply = OnlyReply(1);
        EXPECT_EQ(reply.command, uint32_t(RESPONSE__GENERAL)) << "the client's id in the reply";
        EXPECT_EQ(EntryOf(reply, 0)->code, 0u) << EntryOf(reply, 0)->text;
    }
    ASSERT_EQ(ids.size(), 12u);
    // Neither the client's own id nor 0 may serve as the push's id.
    EXPECT_NE(ids[0], 1u);
    EXPECT_NE(ids[0], 0u);
    EXPECT_EQ(std::count(ids.begin(), ids.begin() + 6, ids[0]), 6) << "one id for every step of a push";
    EXPECT_EQ(std::count(ids.begin() + 6, ids.end(), ids[6]), 6);
    EXPECT_NE(ids[0], ids[6]);
    EXPECT_FALSE(fs::exists(data.configDir() / "ConfigPushUndoOwed.cfgbin")) << "decided, nothing owed";
}

// An undo owed from an earlier push is dropped once the node takes a push that every node takes: its
// record is that push's now. A push that is refused leaves it.
TEST_F(ManagerEnginePush, PushTakenEverywhereDropsAnOwedUndo)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    // Only the number of owed undos is checked in this test, so the body is mere filler: five zero
    // bytes, shared by the entries of both nodes.
    const auto body = std::make_shared<const std::vector<char>>(1 + sizeof(uint32_t), 0);
    engine->Owed(1).undos = {OwedUndo{3, true, body}};
    engine->Owed(2).undos = engine->Owed(1).undos;
    // The refused push has to come first: the taken one empties both lists, after which a refusal
    // would have nothing left to keep.
    for (const bool refused : {true, false})
    {
        SCOPED_TRACE(refused ? "refused" : "taken");
        SendClient(CTRL_REQUEST__CONFIG_PUSH__TEXT, 10, TextPush(refused ? kNewGlobal : kGlobal));
        // A refused push ends after step 0, with a rollback in place of the remaining steps; a
        // taken one goes through all three.
        for (uint32_t step = 0; step < (refused ? 1u : 3u); step++)
        {
            for (uint32_t n = 1; n <= 2; n++)
            {
                const auto request = Read(n);
                const uint32_t id = request.requestId;
                if (step == 0 && refused && n == 2)
                    Reply(n, RESPONSE__GENERAL, id, step, {}, ERROR_CODE__REQUEST_FAILED,
                          "Failed to update configudation");
                else if (step == 0)
                    Reply(n, RESPONSE__GENERAL, id, step);
                else if (step == 1)
                    Reply(n, RESPONSE__CONFIG, id, step, std::vector<uint8_t>{});
                else
                    Reply(n, RESPONSE__STATUS, id, step, StatusBody(n, IDLE));
            }
        }
        if (refused)
        {
            // Node 1 took the push, so it is owed an answerable undo of this push too. Its success
            // must neither add to the list nor remove the older entry: the size stays 1 on both
            // nodes.
            const auto undo = Read(1);
            Reply(1, RESPONSE__GENERAL, undo.requestId, CTRL_STEP__ROLLBACK);
            EXPECT_EQ(engine->Owed(1).undos.size(), 1u);
            EXPECT_EQ(engine->Owed(2).undos.size(), 1u);
        }
        EXPECT_EQ(engine->CurrentAction(), nullptr);
        ClientPackets();
    }
    EXPECT_TRUE(engine->Owed(1).undos.empty());
    EXPECT_TRUE(engine->Owed(2).undos.empty());
}

// One push that the manager turns down by itself: the body as the client sends it and the reason
// it must be given.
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

class ManagerRefusesAPush : public ManagerEnginePush, public ::testing::WithParamInterface<ManagerRefusalCase>
{};

TEST_P(ManagerRefusesAPush, ReachesNoNodeAndTellsTheClientWhy)
{
    StartCluster();
    ASSERT_FALSE(HasFatalFailure());
    SendClient(CTRL_REQUEST__CONFIG_PUSH__TEXT, 8, GetParam().body);
    // Checked on both nodes, because one bad local text must hold back the whole push, also from a
    // node whose own text is good.
    for (uint32_t n = 1; n <= 2; n++)
        EXPECT_FALSE(HasRequest(n)) << "node " << n;
    const CtrlResponse reply = OnlyReply(8);
    EXPECT_EQ(reply.command, uint32_t(RESPONSE__GENERAL));
    ASSERT_NE(EntryOf(reply, 0), nullptr);
    EXPECT_EQ(EntryOf(reply, 0)->code, uint32_t(ERROR_CODE__REQUEST_FAILED));
    EXPECT_EQ(EntryOf(reply, 0)->text, "Failed to set new configuration\n" + GetParam().reason);
    // The checks come before the file is written or an action is left running, so there is nothing
    // to roll back and the next request finds the engine free.
    EXPECT_EQ(Global(), kGlobal);
    EXPECT_EQ(engine->CurrentAction(), nullptr);
}

// Each row fails at a different check. In GlobalWithoutNodeCount the misspelt key is only ignored,
// and it is the missing NodeCount that refuses the push; in GlobalWithWarnings a warning about
// node 3, which a cluster of two does not have, is enough. LocalOfAnotherNode addresses node 2
// with a text that says NodeID = 3. LocalOfTwoCameras sends node 1 a good text and then a bad one,
// and is refused for the second.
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
