// The undo of configuration pushes. A push is a two-phase change: each node keeps the undo of the push
// on its disk before it writes a file, and the manager keeps the push as undecided on its own disk
// before it stores or forwards anything. A push stands only when every destination confirmed it;
// one that a node refused or did not answer is refused, and its undo goes to every node that took it
// or did not answer, whose own record decides whether there is anything to undo. An undo that a node
// did not confirm is owed to it, across the manager's end too, and sent when it connects again.
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ConfigLib/ConfigLib.h"
#include "LogLib/Log.h"
#include "Manager/ActionEngine.h"
#include "Manager/ManagerConfig.h"
#include "Manager/ManagerGlobals.h"
#include "Manager/OwedUndoFile.h"
#include "sysport/sysport.h"

namespace
{

std::string NodeList(uint64_t mask)
{
    std::string list;
    for (uint32_t n = 1; n <= 64; n++)
        if (mask & NodeBit(n))
            list += (list.empty() ? "" : ", ") + std::to_string(n);
    return list;
}

// The id the nodes know a push by. A node keeps the undo of its last push under it and puts its
// files back only for an undo of that id, so it must not be the id of another push, which the
// client's request id may well be (every request of a client may carry the same one). Random, not 0
// (a handshake's), not the last one.
uint32_t NewPushId(uint32_t last)
{
    uint32_t id = 0;
    while (id == 0 || id == last)
    {
        if (getrandom(&id, sizeof(id), 0) != sizeof(id))
            id = static_cast<uint32_t>(OS_QueryPerformanceCounter() * 2654435761u) ^ OS_GetCurrentProcessID();
    }
    return id;
}

// The undo of a push as a node is told it: a text push of the global text the manager held before
// (empty when the push held none) and no local text.
std::shared_ptr<const std::vector<char>> UndoBody(std::string_view bytes)
{
    return std::make_shared<const std::vector<char>>(bytes.begin(), bytes.end());
}

bool SaysNothingToUndo(const CTRL_RESPONSE__PACKET_HEADER* header)
{
    return std::strncmp(header->text, CTRL_UNDO_NOTHING_KEPT, sizeof(CTRL_UNDO_NOTHING_KEPT) - 1) == 0;
}

// A node that took the push without changing a file: it put nothing back.
bool SaysNothingChanged(const CTRL_RESPONSE__PACKET_HEADER* header)
{
    return std::strncmp(header->text, CTRL_UNDO_NOTHING_CHANGED, sizeof(CTRL_UNDO_NOTHING_CHANGED) - 1) == 0;
}

}  // namespace

bool ActionEngine::TakeConfigurationPush(bool text)
{
    const uint32_t size = m_Request.header.size;
    const char* body = m_Request.body.data;
    // A text push without a global text changes no global.cfg: there is nothing to give back.
    const bool global = !text || (size > 0 && body[0] != 0);
    ConfigurationPush& push = m_Request.push;
    std::string previous, reason;
    bool stored = false;
    if (size < CtrlFindRequest(m_Request.header.command)->body.min)
    {
        reason = text ? "No configuration text" : "Incorrect incoming config structure";
    }
    else if (!global || ReadGlobalConfigurationFile(&previous, &reason))
    {
        // The undo: the body of CONFIG_PUSH__TEXT with the global text the manager held and no local
        // entry; with an empty global text when the push held none. A node puts back the files it
        // kept itself, local files included, whatever the push held.
        push.pushId = NewPushId(m_LastPushId);
        m_LastPushId = push.pushId;
        push.undoGlobal = global;
        push.undoBody.assign(previous.begin(), previous.end());
        push.undoBody.insert(push.undoBody.end(), 1 + sizeof(uint32_t), 0);
        push.unsent = 0;
        // Undecided on disk before anything changes: a manager that ends before the push is decided
        // puts its global.cfg back and undoes the push on every node when it starts again.
        push.undecided = true;
        if (!KeepOwedUndos())
        {
            reason = "Cannot keep the undo of the push (" + std::to_string(errno) + ")";
            push.undecided = false;
        }
        else
        {
            stored = text ? NewConfigText(body, size, &reason) : NewConfigBin(body, size, &reason);
            if (!stored)
            {
                // Refused by the manager itself: nothing was stored or forwarded.
                push.undecided = false;
                if (!KeepOwedUndos())
                    Log(LOG_LEVEL_ERROR, "Manager: Cannot keep the undos owed to nodes (%d)", errno);
            }
        }
    }
    if (!stored)
    {
        SetManagerError(ERROR_CODE__REQUEST_FAILED, "Failed to set new configuration%s%s", reason.empty() ? "" : "\n",
                        reason.c_str());
        ReplyGeneral();
        return false;
    }
    return true;
}

bool ActionEngine::DecidePushTaken()
{
    ConfigurationPush& push = m_Request.push;
    push.undecided = false;
    // Each of them holds the undo of this push now, not of an earlier one: an undo owed from that one
    // has nothing left to undo.
    std::vector<std::vector<OwedUndo>> dropped(MANAGER_SLOTS);
    std::vector<bool> wasOwed(MANAGER_SLOTS);
    for (uint32_t n = 1; n < MANAGER_SLOTS; n++)
    {
        wasOwed[n] = m_Owed[n].configuration;
        // A taker holds the whole global text of the push: the cluster's. One that was not sent a
        // global text gets the manager's when it connects again.
        if (push.takers & NodeBit(n) && push.undoGlobal)
            m_Owed[n].configuration = false;
        else if (push.unsent & NodeBit(n) && push.undoGlobal)
            m_Owed[n].configuration = true;
        if (push.takers & NodeBit(n))
            dropped[n].swap(m_Owed[n].undos);
    }
    if (KeepOwedUndos())
    {
        for (uint32_t n = 1; n < MANAGER_SLOTS; n++)
            if (push.takers & NodeBit(n) && push.undoGlobal)
                m_Owed[n].configurationDifference.clear();
        // It stands without the nodes it could not reach: the client hears which took it and what
        // becomes of the others. The manager holds the cluster's global text, not the nodes' local ones.
        if (push.unsent)
            SetManagerError(ERROR_CODE__DEVICE_FAILURE,
                            "Taken by node %s\nNot sent to node %s, which was not connected: the push stands without "
                            "it, and %s",
                            push.takers ? NodeList(push.takers).c_str() : "none", NodeList(push.unsent).c_str(),
                            push.undoGlobal ? "it is given the cluster's global configuration when it connects again"
                                            : "it keeps its own local configuration");
        return true;
    }
    const int error = errno;
    for (uint32_t n = 1; n < MANAGER_SLOTS; n++)
    {
        m_Owed[n].undos.swap(dropped[n]);
        m_Owed[n].configuration = wasOwed[n];
    }
    push.undecided = true;
    push.unkept = "Cannot keep the outcome of the push (" + std::to_string(error) + ")";
    return false;
}

void ActionEngine::UndoConfiguration()
{
    ConfigurationPush& push = m_Request.push;
    push.undoText = "Failed to set new configuration";
    if (push.refusingNodes)
        push.undoText += "\nRefused by node " + NodeList(push.refusingNodes);
    if (push.silent)
        push.undoText += "\nNo answer to the push from node " + NodeList(push.silent);
    if (!push.unkept.empty())
        push.undoText += "\n" + push.unkept;
    // A node that refused the push itself changed nothing; one that took it and failed a later step
    // did, and one that did not answer may have.
    if (m_Run.step == 0)
        m_Run.sendMask &= ~push.refusingNodes;
    if (push.undoGlobal)
    {
        std::string reason;
        const bool restored = RestoreGlobalConfiguration(
            std::string(push.undoBody.data(), push.undoBody.size() - 1 - sizeof(uint32_t)), &reason);
        push.undoText += restored ? "\nRestored the previous global configuration on the manager" : "\n" + reason;
        // The restored topology may hold fewer nodes: no answer is awaited from a node beyond it.
        const uint32_t nodeCount = ManagerNodeCount();
        if (nodeCount < 64)
            m_Run.sendMask &= NodeBit(nodeCount + 1) - 1;
    }
    push.undoDestinations = m_Run.sendMask;
    push.undoConfirmed = push.undoUnchanged = push.undoNothing = push.undoFailed = 0;
    SetManagerError(ERROR_CODE__REQUEST_FAILED, "%s", push.undoText.c_str());
}

void ActionEngine::TakeUndoAnswer(const CTRL_RESPONSE__PACKET_HEADER* header)
{
    ConfigurationPush& push = m_Request.push;
    const uint32_t sender = header->sender;
    if (int32_t(header->errorCode) < int32_t(ERROR_CODE__REQUEST_FAILED) && SaysNothingChanged(header))
    {
        push.undoUnchanged |= NodeBit(sender);
        SaveNodeError(sender, header->errorCode, header->text);
    }
    else if (int32_t(header->errorCode) < int32_t(ERROR_CODE__REQUEST_FAILED))
    {
        push.undoConfirmed |= NodeBit(sender);
    }
    else if (SaysNothingToUndo(header))
    {
        // Nothing was undone: a node that did not answer the push had not taken it; one that took it
        // stays on it, which its entry must say.
        push.undoNothing |= NodeBit(sender);
        if (push.takers & NodeBit(sender))
            SaveNodeError(sender, header->errorCode, (std::string("Rollback failed: ") + header->text).c_str());
        else
            SaveNodeError(sender, header->errorCode, header->text);
    }
    else
    {
        // What a node could not undo stays in its entry: the client must not take the rollback as done.
        push.undoFailed |= NodeBit(sender);
        SaveNodeError(sender, header->errorCode, (std::string("Rollback failed: ") + header->text).c_str());
    }
}

void ActionEngine::FinishConfigurationUndo()
{
    ConfigurationPush& push = m_Request.push;
    // Only a node's answer tells that its files are back; the others are named as such.
    const uint64_t destinations = push.undoDestinations;
    const uint64_t confirmed = push.undoConfirmed & destinations;
    const uint64_t unchanged = push.undoUnchanged & destinations;
    const uint64_t nothing = push.undoNothing & destinations;
    const uint64_t failed = push.undoFailed & destinations;
    const uint64_t missed = destinations & ~(confirmed | unchanged | nothing | failed);
    const uint64_t silent = push.silent & ~push.takers;
    const uint64_t owed = (failed | missed) & (push.takers | silent);
    std::string text = push.undoText;
    auto line = [&](uint64_t nodes, const std::string& words) {
        if (nodes)
            text += "\nNot undone on node " + NodeList(nodes) + words;
    };
    if (confirmed)
        text += "\nUndone on node " + NodeList(confirmed);
    if (unchanged)
        text += "\nNothing to undo on node " + NodeList(unchanged) + ", which changed no file when it took the push";
    if (nothing & silent)
        text += "\nNothing to undo on node " + NodeList(nothing & silent) + ", which holds no undo of the push";
    line(nothing & push.takers, ", which took the push and holds no undo of it");
    line(failed & (push.takers | silent), ", which could not undo it: tried again when it connects again");
    line(missed & push.takers, ", which took the push: undone when it connects again");
    line(missed & silent, ", which did not answer the push: undone when it connects again, if it took it");
    const auto body = std::make_shared<const std::vector<char>>(push.undoBody);
    for (uint32_t n = 1; n < MANAGER_SLOTS; n++)
        if (owed & NodeBit(n))
            m_Owed[n].undos.push_back(OwedUndo{push.pushId, (push.takers & NodeBit(n)) != 0, body});
    // Decided: refused. What is still owed outlives the manager.
    push.undecided = false;
    if (!KeepOwedUndos())
    {
        const int error = errno;
        text += "\nCannot keep the undos owed to nodes (" + std::to_string(error) + ")";
    }
    SetManagerError(ERROR_CODE__REQUEST_FAILED, "%s", text.c_str());
}

bool ActionEngine::SendOwedUndos(uint32_t node)
{
    if (node == 0 || node >= MANAGER_SLOTS)
        return false;
    bool sent = false;
    for (const OwedUndo& owed : m_Owed[node].undos)
    {
        Log(LOG_LEVEL_INFO, "Node %u: Undoing the configuration push %u, which it %s", node, owed.pushId,
            owed.tookPush ? "took before it was lost" : "did not answer");
        if (m_Nodes.SendToNode(node, CTRL_REQUEST__CONFIG_PUSH__TEXT, owed.body->data(), uint32_t(owed.body->size()),
                               owed.pushId, CTRL_STEP__ROLLBACK) == 1)
            sent = true;
    }
    return sent;
}

bool ActionEngine::SendOwedConfiguration(uint32_t node)
{
    if (node == 0 || node >= MANAGER_SLOTS || !m_Owed[node].configuration)
        return false;
    std::string text, reason;
    if (!ReadGlobalConfigurationFile(&text, &reason))
    {
        Log(LOG_LEVEL_ERROR, "Node %u: Cannot send it the cluster's configuration: %s", node, reason.c_str());
        m_Owed[node].configurationDifference = "the manager could not read the cluster's global configuration";
        return false;
    }
    // A push as the client's: the global text and no local text, under an id of its own, so that the
    // node keeps its undo as for any push.
    std::vector<char> body(text.begin(), text.end());
    body.insert(body.end(), 1 + sizeof(uint32_t), 0);
    m_LastPushId = NewPushId(m_LastPushId);
    Log(LOG_LEVEL_INFO, "Node %u: Sending it the cluster's global configuration, which it missed", node);
    return m_Nodes.SendToNode(node, CTRL_REQUEST__CONFIG_PUSH__TEXT, body.data(), uint32_t(body.size()), m_LastPushId,
                              CTRL_STEP__CLUSTER_CONFIGURATION) == 1;
}

void ActionEngine::TakeOwedConfigurationAnswer(const CTRL_RESPONSE__PACKET_HEADER* header)
{
    const uint32_t node = header->sender;
    OwedRecord& record = m_Owed[node];
    if (int32_t(header->errorCode) >= int32_t(ERROR_CODE__REQUEST_FAILED))
    {
        // Still owed: tried again at its next connection. Until then it shows how it differs.
        Log(LOG_LEVEL_ERROR, "Node %u: Refused the cluster's global configuration: %s", node, header->text);
        record.configurationDifference =
            std::string("its global.cfg is not the cluster's, which it refused (") + header->text + ")";
        return;
    }
    Log(LOG_LEVEL_INFO, "Node %u: Took the cluster's global configuration", node);
    record.configuration = false;
    record.configurationDifference.clear();
    if (!KeepOwedUndos())
        Log(LOG_LEVEL_ERROR, "Manager: Cannot keep the undos owed to nodes (%d)", errno);
}

void ActionEngine::TakeOwedUndoAnswer(const CTRL_RESPONSE__PACKET_HEADER* header)
{
    const uint32_t node = header->sender;
    std::vector<OwedUndo>& owedUndos = m_Owed[node].undos;
    auto owed = owedUndos.begin();
    while (owed != owedUndos.end() && owed->pushId != header->requestId)
        ++owed;
    if (owed == owedUndos.end())
    {
        Log(LOG_LEVEL_ERROR, "Node %u: Ignoring unexpected packet during initialization", node);
        return;
    }
    if (int32_t(header->errorCode) >= int32_t(ERROR_CODE__REQUEST_FAILED) && !SaysNothingToUndo(header))
    {
        // Kept: tried again at its next connection. The node's status says why.
        Log(LOG_LEVEL_ERROR, "Node %u: Failed to undo the configuration push %u: %s", node, owed->pushId, header->text);
        return;
    }
    if (int32_t(header->errorCode) < int32_t(ERROR_CODE__REQUEST_FAILED))
        Log(LOG_LEVEL_INFO, "Node %u: Undid the configuration push %u", node, owed->pushId);
    else if (owed->tookPush)
        Log(LOG_LEVEL_ERROR, "Node %u: Did not undo the configuration push %u, which it took: %s", node, owed->pushId,
            header->text);
    else
        Log(LOG_LEVEL_INFO, "Node %u: Had not taken the configuration push %u: %s", node, owed->pushId, header->text);
    owedUndos.erase(owed);
    if (!KeepOwedUndos())
        Log(LOG_LEVEL_ERROR, "Manager: Cannot keep the undos owed to nodes (%d)", errno);
}

bool ActionEngine::KeepOwedUndos()
{
    OWED_UNDO_RECORD record;
    const ConfigurationPush& push = m_Request.push;
    if (push.undecided)
        record.undecided = OWED_UNDO_RECORD::PUSH{push.pushId, push.undoGlobal,
                                                  std::string(push.undoBody.begin(), push.undoBody.end())};
    for (uint32_t n = 1; n < MANAGER_SLOTS; n++)
    {
        for (const OwedUndo& owed : m_Owed[n].undos)
            record.owed.push_back({n, owed.pushId, owed.tookPush, std::string(owed.body->begin(), owed.body->end())});
        if (m_Owed[n].configuration)
            record.configurationOwed.push_back(n);
    }
    if (!record.undecided && record.owed.empty() && record.configurationOwed.empty())
        return ConfigLib_File_Remove_OwedUndos() != 0;
    return ConfigLib_File_Save_OwedUndos(OwedUndoFile_Encode(record)) != 0;
}

void ActionEngine::TakeKeptUndos()
{
    std::optional<std::string> stored;
    if (!ConfigLib_File_Read_OwedUndos(&stored))
    {
        Log(LOG_LEVEL_ERROR, "Manager: Cannot read the undos owed to nodes (%d): none is sent", errno);
        return;
    }
    if (!stored)
        return;
    OWED_UNDO_RECORD record;
    std::string reason;
    if (!OwedUndoFile_Decode(*stored, &record, &reason))
    {
        Log(LOG_LEVEL_ERROR, "Manager: The undos owed to nodes are damaged (%s): none is sent", reason.c_str());
        return;
    }
    for (const OWED_UNDO_RECORD::OWED& owed : record.owed)
        m_Owed[owed.node].undos.push_back(OwedUndo{owed.pushId, owed.tookPush, UndoBody(owed.undo)});
    for (const uint32_t node : record.configurationOwed)
        m_Owed[node].configuration = true;
    if (record.undecided)
    {
        // Nothing told the client that it was taken: it is refused, everywhere.
        const OWED_UNDO_RECORD::PUSH& push = *record.undecided;
        Log(LOG_LEVEL_ERROR, "Manager: The configuration push %u was not decided when the manager ended: it is undone",
            push.pushId);
        std::string text, reason;
        if (push.restoreGlobal && OwedUndoFile_GlobalText(push.undo, &text) &&
            !RestoreGlobalConfiguration(text, &reason))
            Log(LOG_LEVEL_ERROR, "Manager: %s", reason.c_str());
        const auto body = UndoBody(push.undo);
        for (uint32_t n = 1; n <= ManagerNodeCount(); n++)
            m_Owed[n].undos.push_back(OwedUndo{push.pushId, false, body});
        m_LastPushId = push.pushId;
    }
    if (!KeepOwedUndos())
        Log(LOG_LEVEL_ERROR, "Manager: Cannot keep the undos owed to nodes (%d)", errno);
}
