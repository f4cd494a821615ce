// Node packets: reading and validation, progress and parameter updates, the connection handshake,
// the configuration check and status notifications outside actions.
#include <bit>
#include <cstring>
#include <string>

#include "LogLib/Log.h"
#include "Manager/ClusterStatus.h"
#include "Manager/Manager.h"
#include "Manager/ManagerGlobals.h"
#include "Protocol/CtrlFraming.h"
#include "Protocol/CtrlLiveness.h"

namespace
{

constexpr uint32_t kTextOffset = offsetof(CTRL_RESPONSE__PACKET_HEADER, text);

}  // namespace

// Reads a node's packet piece by piece. inbox.step names the piece that the next completed read
// delivers, and the header's lengths set up the piece after it. The step is kept in the inbox, so
// a packet that arrives in parts is resumed by a later call. A call finishes at most one packet,
// since the end of a packet returns.
void Manager::ProcessNode(uint32_t node)
{
    Socket& connection = m_Nodes[node].connection.socket;
    PacketInbox& inbox = SlotInbox(node);
    // Readable: something came (or the connection ended, which the read finds).
    m_Nodes[node].lastHeard = PacketInbox::Clock::now();
    // The pieces of a node's packet. A refused packet, and a text or body that cannot be stored, are
    // read and thrown away, so that the next packet is found.
    enum
    {
        HEADER,
        TEXT,
        TEXT_DROPPED,
        BODY,
        BODY_WITHOUT_TEXT,
        BODY_DROPPED,
        REFUSED
    };
    for (;;)
    {
        const PacketInbox::Fill fill = inbox.Read(connection);
        if (fill == PacketInbox::Fill::Waiting)
            return;
        if (fill == PacketInbox::Fill::Failed)
        {
            ProcessDroppedConnection(node);
            return;
        }
        // Copied out again for every piece, because the earlier pieces may have been read in a
        // previous call.
        CTRL_RESPONSE__PACKET_HEADER header;
        std::memcpy(&header, inbox.Header(), sizeof(header));
        switch (inbox.step)
        {
        case HEADER:
        {
            if (!CtrlCheckNodePacket(header, node))
            {
                SetManagerError(ERROR_CODE__REQUEST_FAILED, "Invalid Node packet");
                // A refused packet can be read past only when its lengths are plausible: one
                // entry, text and body within their limits. Otherwise the start of the next packet
                // cannot be found, and the connection is closed. With one entry, 10 bytes of text
                // and 20 of body, 30 bytes are skipped and the connection stays.
                const bool drainable = header.entryCount == 1 && header.textLength <= CTRL_MANAGER_NODE_TEXT_LIMIT &&
                                       header.size <= CTRL_MAX_BODY;
                if (!drainable)
                {
                    connection.Close();
                    ProcessDroppedConnection(node);
                    return;
                }
                // Added in 64 bits, so that two 32-bit lengths cannot wrap around.
                inbox.Skip(uint64_t(header.textLength) + header.size);
                inbox.step = REFUSED;
                break;
            }
            const uint32_t command = header.command;
            // A sign of life is not logged: a node sends one every few seconds.
            if ((command >= CTRL_RESPONSE__FIRST && command <= CTRL_RESPONSE__LAST) || command == NOTIFICATION__STATUS)
                Log(LOG_LEVEL_DETAIL, "[%u-%u] Node %u: %s", header.step, header.requestId, node,
                    CtrlCommandName(command));
            // A text that cannot be stored costs only the text: the body is still read and
            // handled.
            inbox.step = inbox.KeepOrSkip(header.textLength) ? TEXT : TEXT_DROPPED;
            break;
        }
        case TEXT:
        case TEXT_DROPPED:
        {
            // Read before the next line overwrites the step. A body that cannot be stored drops
            // the packet whether or not its text was kept.
            const bool textKept = inbox.step == TEXT;
            inbox.step = !inbox.KeepOrSkip(header.size) ? BODY_DROPPED : textKept ? BODY : BODY_WITHOUT_TEXT;
            break;
        }
        case BODY:
        // Without its text the packet buffer begins with the body, so the length 0 gives both an
        // empty error text and the right body offset.
        case BODY_WITHOUT_TEXT: HandleNodePacket(node, inbox, inbox.step == BODY ? header.textLength : 0); return;
        case BODY_DROPPED:
            Log(LOG_LEVEL_ERROR, "Node %u: No memory for a packet of %u bytes - ignoring", node, header.size);
            inbox.Reset();
            return;
        default:  // REFUSED
            inbox.Reset();
            return;
        }
    }
}

// Splits a complete packet into header and text (m_HeaderBuffer) and body (m_pPacketBody), then
// gives it to one receiver. Progress and parameter updates are taken first, so they reach the
// client during an action too and are not mistaken for answers. The rest goes by the current
// action: none means the notification intake, a handshake its own handler, another action the
// engine.
void Manager::HandleNodePacket(uint32_t node, PacketInbox& inbox, uint32_t textLength)
{
    CTRL_RESPONSE__PACKET_HEADER header;
    std::memcpy(&header, inbox.Header(), sizeof(header));
    Buffer packet = inbox.TakePacket();
    // The header and the first error text, NUL-terminated, in the header buffer; the body where the
    // inbox gathered it, behind the text.
    const uint32_t bodyOffset = textLength;
    if (!m_HeaderBuffer.Grow(uint64_t(sizeof(header)) + textLength) || !m_HeaderBuffer.data)
    {
        // When the buffer cannot grow but exists, the packet goes on without its text. bodyOffset
        // keeps the received length: after a 40-byte text the body still starts at byte 40,
        // although textLength is now 0.
        textLength = 0;
        if (!m_HeaderBuffer.data)
            return;
    }
    // The stored header must state the text length that really follows it, not the one received.
    header.textLength = textLength;
    std::memcpy(m_HeaderBuffer.data, &header, sizeof(header));
    if (textLength)
        std::memcpy(m_HeaderBuffer.data + sizeof(header), packet.data, textLength);
    m_HeaderBuffer.data[kTextOffset + textLength] = 0;
    m_pPacketBody = header.size ? packet.data + bodyOffset : nullptr;

    const auto* received = reinterpret_cast<const CTRL_RESPONSE__PACKET_HEADER*>(m_HeaderBuffer.data);
    // A sign of life has done its part by coming (ProcessNode): it answers nothing.
    if (!CtrlIsHeartbeat(received->command) && !ProcessNodeInformationNotification(received))
    {
        const ACTION_DESC* action = m_Engine.CurrentAction();
        if (!action)
            ProcessNodeNotification(received);
        else if (action->flags & ACTION_FLAG__HANDSHAKE)
            ProcessNodeHandshake(received);
        else
            m_Engine.ProcessNodeResponseForAction(received, m_pPacketBody);
    }
    // Cleared before the buffer goes back to the inbox, since the body pointer points into that
    // buffer.
    m_pPacketBody = nullptr;
    m_Nodes[node].connection.inbox.ReturnBuffer(std::move(packet));
}

// Stores a status body in the node's slot. False for a slot out of range, a missing body or a body
// that TakeStatusBody rejects; callers then log it and go no further with the packet.
bool Manager::TakeNodeStatus(uint32_t node, uint32_t size)
{
    if (node == 0 || node >= MANAGER_SLOTS || (size && !m_pPacketBody))
        return false;
    return m_Nodes[node].status.TakeStatusBody(reinterpret_cast<const uint8_t*>(m_pPacketBody), size);
}

// True means the packet is used up, which includes a progress packet that is refused below.
// Returning false for that one would hand it to the running action as if it were an answer.
bool Manager::ProcessNodeInformationNotification(const CTRL_RESPONSE__PACKET_HEADER* header)
{
    if (header->command == NOTIFICATION__PARAMETER_UPDATE)
    {
        SendToClient(NOTIFICATION__PARAMETER_UPDATE, m_pPacketBody, header->size, 0, true);
        return true;
    }
    if (header->command != NOTIFICATION__PROGRESS)
        return false;
    const uint32_t sender = header->sender;
    const uint32_t nodeCount = ManagerNodeCount();
    // The size test also ensures that m_pPacketBody is set and long enough for the copy below.
    if (sender < 1 || sender > nodeCount || header->size < sizeof(CTRL_PACKET__NOTIFICATION_PROGRESS))
        return true;
    CTRL_PACKET__NOTIFICATION_PROGRESS progress;
    std::memcpy(&progress, m_pPacketBody, sizeof(progress));
    // The engine turns this node's progress into the cluster's value, which replaces the node's
    // own in the packet for the client.
    const float cluster = m_Engine.TakeProgress(sender, progress.progress);
    m_Nodes[sender].status.summary[0] = progress.summary[0];
    m_Nodes[sender].status.summary[1] = progress.summary[1];
    // Merged after the sender's summary is stored, so that the totals sent below include it.
    g_ClusterStatus.MergeSummaries(m_Nodes, nodeCount);
    progress.progress = cluster;
    progress.summary[0] = g_ClusterStatus.summary[0];
    progress.summary[1] = g_ClusterStatus.summary[1];
    SendToClient(NOTIFICATION__PROGRESS, &progress, sizeof(progress), 0, true);
    return true;
}

// Takes the answers of the one node being handshaken. Its status answer moves the handshake on,
// and its configuration answer ends the action. General answers are accepted in between only for
// an undo or a cluster configuration owed to the node, told apart by the step in the header.
void Manager::ProcessNodeHandshake(const CTRL_RESPONSE__PACKET_HEADER* header)
{
    const uint32_t sender = header->sender;
    const uint64_t sendMask = m_Engine.Run().sendMask;
    // The lowest set bit names the node: mask 8 has three trailing zeros, so node 4. An empty mask
    // is handled apart, as it would count 64 zeros and give node 65.
    const uint32_t handshaken = sendMask ? uint32_t(std::countr_zero(sendMask)) + 1 : 0;
    if (sender != handshaken)
    {
        // Another node's packet is no part of this handshake: it goes through the normal intake.
        ProcessNodeNotification(header);
        return;
    }
    switch (header->command)
    {
    case RESPONSE__STATUS:
        if (!TakeNodeStatus(sender, header->size))
        {
            Log(LOG_LEVEL_ERROR, "Node %u: Invaid STATUS packet", sender);
            return;
        }
        m_Engine.AdvanceHandshake();
        return;
    case RESPONSE__CONFIG:
        if (!ProcessNodeConfigResponse(header))
        {
            Log(LOG_LEVEL_ERROR, "Node %u: Handshake wasn't completed", sender);
        }
        else
        {
            // The configuration check also succeeds for a node that reports no configuration (word
            // 0), so the word is tested before the node is logged as connected.
            if (m_Nodes[sender].status.state != OFFLINE && m_Nodes[sender].configurationWord != 0)
                Log(LOG_LEVEL_INFO, "Node %u: Connected", sender);
            // Done before the cluster status is refreshed below, so the node is compared with the
            // cluster state as it stood before that refresh.
            if (CheckAndRecoverWrongState(sender))
                Log(LOG_LEVEL_ERROR, "Node %u: State is inconsistent with the Cluster - trying to recover", sender);
        }
        // Reached after a failed check as well: a node with a wrong configuration is shown in the
        // cluster status and does not keep the engine in the handshake.
        m_Engine.EndAction();
        UpdateAndSendClusterStatus(NOTIFICATION__STATUS);
        return;
    case RESPONSE__GENERAL:
        if (header->step == CTRL_STEP__ROLLBACK)
        {
            m_Engine.TakeOwedUndoAnswer(header);
            return;
        }
        if (header->step == CTRL_STEP__CLUSTER_CONFIGURATION)
        {
            m_Engine.TakeOwedConfigurationAnswer(header);
            return;
        }
        Log(LOG_LEVEL_ERROR, "Node %u: Ignoring unexpected packet during initialization", sender);
        return;
    case NOTIFICATION__STATUS:
        // The node's own change while it is being handshaken: newer than its 201, so kept.
        if (!TakeNodeStatus(sender, header->size))
            Log(LOG_LEVEL_ERROR, "Node %u: Invaid STATUS packet", sender);
        return;
    default: Log(LOG_LEVEL_ERROR, "Node %u: Ignoring unexpected packet during initialization", sender); return;
    }
}

namespace
{

// Whether a node's configuration reply (its head, and the whole body of `size` bytes) describes the
// cluster's topology: its name, node count and the device counts of every node.
bool MatchesClusterTopology(CTRL_PACKET__RESPONSE_CONFIG head, const char* body, uint64_t size)
{
    const ClusterTopology& topology = *g_ClusterTopology;
    // The size must cover the head and a row for each device type before a row is read; the
    // product is taken in 64 bits so that a huge type count cannot wrap. The limit on nodeCount
    // keeps the index into deviceCount in range.
    bool accepted = size >= sizeof(head) && head.nodeCount <= CTRL_MAX_NODE_ID &&
                    size >= sizeof(head) + uint64_t(head.deviceTypeCount) * sizeof(CTRL_PACKET__CONFIG_TYPE_ROW);
    if (accepted)
    {
        // A name that fills its field carries no NUL. The head was passed by value, so ending the
        // name here leaves the caller's copy alone.
        head.clusterName[sizeof(head.clusterName) - 1] = 0;
        accepted = head.nodeCount == topology.GetNodeCount() &&
                   head.deviceTypeCount == uint32_t(topology.GetDeviceTypeCount()) &&
                   std::strcmp(head.clusterName, topology.GetClusterName()) == 0;
    }
    for (uint32_t t = 0; accepted && t < head.deviceTypeCount; t++)
    {
        CTRL_PACKET__CONFIG_TYPE_ROW row;
        std::memcpy(&row, body + sizeof(head) + uint64_t(t) * sizeof(row), sizeof(row));
        // The node's topology: its counts of nodes 1..64 as sent, the total over its nodes.
        uint64_t total = 0;
        // With two nodes that have 4 and 2 devices of this type the total is 6, which must equal
        // the topology's count for node 0, its total.
        for (uint32_t n = 1; n <= head.nodeCount; n++)
            total += row.deviceCount[n];
        accepted = total == topology.GetDeviceCount(t, 0);
        // Runs to the highest node ID rather than to nodeCount, so a count given for a node beyond
        // the cluster's size is compared too.
        for (uint32_t n = 1; accepted && n <= CTRL_MAX_NODE_ID; n++)
            accepted = row.deviceCount[n] == topology.GetDeviceCount(t, n);
    }
    return accepted;
}

}  // namespace

// Records the node's stream address and configuration word, then compares its layout with the
// cluster's. True when they agree or the node has no configuration; false for a reply too short to
// read, or for a difference, which also puts the node into ERROR with a text and sets the
// manager's error.
bool Manager::ProcessNodeConfigResponse(const CTRL_RESPONSE__PACKET_HEADER* header)
{
    const uint32_t sender = header->sender;
    const uint64_t size = header->size;
    const char* body = m_pPacketBody;
    if (sender == 0 || sender >= MANAGER_SLOTS || !body || size < CTRL_CONFIG_SHORT)
        return false;
    CTRL_PACKET__RESPONSE_CONFIG head{};
    // A reply shorter than the full head fills just its first part, and the rest stays zero. Such
    // a reply is enough for version 0; with another version the size test in
    // MatchesClusterTopology refuses it.
    std::memcpy(&head, body, size < sizeof(head) ? CTRL_CONFIG_SHORT : sizeof(head));
    m_Nodes[sender].streamAddress = head.streamAddress;
    m_Nodes[sender].configurationWord = head.version;
    if (head.version == 0)
        return true;

    const ClusterTopology& topology = *g_ClusterTopology;
    const bool accepted = MatchesClusterTopology(head, body, size);
    // A node that refused the cluster's global configuration, which it missed, runs on its own.
    const std::string& difference = m_Engine.Owed(sender).configurationDifference;
    // A matching layout is not enough: a recorded difference from the cluster's global
    // configuration still counts as a failure.
    if (accepted && difference.empty())
        return true;

    const bool cluster = topology.GetNodeCount() > 1;
    const std::string check = accepted  ? "Configuration is different from the cluster's: " + difference
                              : cluster ? "Configuration is different from other recorders"
                                        : "Configuration was not set correctly";
    // The node's own reason (an undo it could not do, which may be why its layout differs) stays
    // before the check's.
    std::string text = m_Nodes[sender].status.ErrorText();
    // Appended only if not yet there, so that repeated handshakes do not pile up the same
    // sentence. An earlier text "A" becomes "A", a line break, then the check.
    if (text.find(check) == std::string::npos)
        text += (text.empty() ? "" : "\n") + check;
    m_Nodes[sender].status.state = ERROR;
    m_Nodes[sender].status.SetError(ERROR_CODE__CONFIG_FAILURE, text.c_str());
    if (accepted)
        SetManagerError(ERROR_CODE__REQUEST_FAILED, "Recorder %u runs a configuration different from the cluster's: %s",
                        sender, difference.c_str());
    else if (cluster)
        SetManagerError(ERROR_CODE__REQUEST_FAILED,
                        "Recorder %u reported configuration that is different from other recorders in the system",
                        sender);
    else
        SetManagerError(ERROR_CODE__REQUEST_FAILED, "Recorder %u reported invalid configuration", sender);
    return false;
}

// True for a running node when the cluster is offline or in a different running state. Equal
// states need nothing, and a cluster state that is neither offline nor running leaves the node as
// it is.
bool Manager::RecoveryNeeded(uint32_t nodeState, uint32_t clusterState)
{
    return IsRunningState(nodeState) && (clusterState == OFFLINE || IsRunningState(clusterState)) &&
           clusterState != nodeState;
}

// True means that the stop requests were issued, not that the node is idle already; its state
// changes with a later status.
bool Manager::CheckAndRecoverWrongState(uint32_t node)
{
    if (!RecoveryNeeded(m_Nodes[node].status.state, g_ClusterStatus.state))
        return false;
    SetNodeToIdle(node);
    return true;
}

// Intake for packets that belong to no action, and for those of other nodes during a handshake.
// Anything but a status is logged and dropped, so a late answer changes no state.
void Manager::ProcessNodeNotification(const CTRL_RESPONSE__PACKET_HEADER* header)
{
    const uint32_t sender = header->sender;
    if (header->command != NOTIFICATION__STATUS)
    {
        Log(LOG_LEVEL_ERROR, "Node %u: Unknown notification packet or late response to a request", sender);
        return;
    }
    if (!TakeNodeStatus(sender, header->size))
    {
        Log(LOG_LEVEL_ERROR, "Manager: Invalid status packet from Node %u", sender);
        return;
    }
    // Saved only after the body was accepted, so an invalid packet does not touch the node's
    // error; the refresh below then sends both to the client.
    m_Engine.SaveNodeError(sender, header->errorCode, header->text);
    UpdateAndSendClusterStatus(NOTIFICATION__STATUS);
}

void Manager::SetNodeToIdle(uint32_t node)
{
    if (node != 0 && node < MANAGER_SLOTS)
        SetNodeToIdle(node, m_Nodes[node].status.state);
}

// Sends the stop requests that fit the given state, with request ID 0 and a step of their own, as
// no client request stands behind them. It does not wait for answers.
void Manager::SetNodeToIdle(uint32_t node, uint32_t state)
{
    if (node == 0 || node >= MANAGER_SLOTS)
        return;
    // Static, so the pointer passed to SendToNode stays valid after this method returns.
    static const uint32_t clockOff = 0;
    auto send = [&](uint32_t command, const void* body, uint32_t size) {
        SendToNode(node, command, body, size, 0, CTRL_STEP__RECOVER_TO_IDLE);
    };
    switch (state)
    {
    case PREVIEW:
        // Preview and recording take two requests, the clock state 0 ahead of the stop; the other
        // states handled here take one.
        send(CTRL_REQUEST__SET_CLOCK_STATE, &clockOff, sizeof(clockOff));
        send(CTRL_REQUEST__PREVIEW_STOP, nullptr, 0);
        break;
    case RECORDING:
        send(CTRL_REQUEST__SET_CLOCK_STATE, &clockOff, sizeof(clockOff));
        send(CTRL_REQUEST__RECORDING_STOP, nullptr, 0);
        break;
    case PLAYBACK: send(CTRL_REQUEST__PLAYBACK_STOP, nullptr, 0); break;
    case UPLOAD: send(CTRL_REQUEST__UPLOAD_STOP, nullptr, 0); break;
    case EXPORT: send(CTRL_REQUEST__EXPORT_STOP, nullptr, 0); break;
    case PROCESS: send(CTRL_REQUEST__PROCESS_STOP, nullptr, 0); break;
    // A state without a stop request, such as ERROR, sends nothing.
    default: break;
    }
}
