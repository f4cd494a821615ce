// Manager: the cluster manager's core. It accepts the control connections of the nodes and of one
// client on TCP 5555, identifies them by their first packet, runs every client request as a
// multi-step action across the nodes (time-outs, rollback), takes in the nodes' statuses and keeps
// the merged cluster status, which it pushes to the client after every change.
//
// Threads:
// - Main thread: MainLoop and everything it calls (client and node packets, actions, cluster
//   status, configuration pushes). No lock is needed among them: the Manager object, the node
//   status records, g_ClusterStatus and g_ManagerGlobalConfig belong to this thread.
// - Discovery echo thread (Echo.h): sees only the echo socket, g_ulIP and the cluster name, the
//   latter under g_ClusterTopologyLock (ManagerGlobals.h).
// - Log writer thread of the log library.
// One action runs at a time. While an action (or a node's connection handshake) runs, no client
// request and no identity packet of a new connection is carried out: at most one whole packet of
// each is gathered, the rest waits in its socket.
//
// No read blocks the loop: every connection gathers its packet in its own inbox (PacketInbox.h) as
// the bytes come, and a packet not complete by the deadline of its piece ends the connection. A node
// from which nothing at all comes for the silence bound (Protocol/CtrlLiveness.h) is let go as lost.
//
// The replies of merged steps are ResponseMerger's (ResponseMerger.h), which reaches the client
// through the NodeSide interface (NodeSide.h) the manager implements.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

#include "Common/Buffer.h"
#include "Common/Socket.h"
#include "CtrlProtocol.h"
#include "Protocol/ActionTable.h"
#include "Manager/NodeRecord.h"
#include "Manager/NodeSide.h"
#include "Manager/PacketInbox.h"
#include "Manager/RequestRecord.h"
#include "Manager/ResponseMerger.h"

inline constexpr uint32_t MANAGER_MAX_UNIDENTIFIED = 65;  // accepted, not identified yet

// A stop signal (SIGTERM, SIGINT; Common/StopSignal.h) ends the manager as a recovery request does:
// true, and logged, once one has arrived.
bool ManagerStopRequested();

class Manager : public NodeSide
{
public:
    Manager();
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // ---- Process and connections ----
    bool Init();
    void DeInit();
    void MainLoop();
    bool CreateSockets();
    void LogSocketFailure(const char* message, uint32_t port);
    void ProcessNewConnection();
    // Takes a new connection into the unidentified list and reads what it has sent (an identity
    // that is whole is carried out at once when no action runs).
    void ProcessUnknown(Socket* connection);
    // notResponding: the manager ended a silent node's connection; its status then says so.
    void ProcessDroppedConnection(uint32_t slot, bool notResponding = false);
    // Ends the connection of every node from which nothing has come for the silence bound by `now`.
    void DropSilentNodes(PacketInbox::Clock::time_point now);
    bool ProcessRecovery();  // true: end the manager
    // NodeSide (NodeSide.h).
    int32_t SendToNode(uint32_t node, uint32_t command, const void* body, uint32_t size, uint32_t requestId,
                       uint32_t step) override;
    int32_t SendToClient(uint32_t command, const void* body, uint32_t size, uint32_t requestId,
                         bool statusOnly) override;
    // Adds an accepted connection to the unidentified list (oldest dropped beyond 65).
    void AddUnidentified(const Socket& connection);
    // Sets the end of the main loop (the loop also ends on a recovery request or a stop signal).
    void RequestQuit() { m_bQuit = true; }

    // ---- Action engine ----
    // Reads what has arrived of the client's request; once it is whole and no action runs, carries
    // it out.
    void ProcessClient();
    bool ExecuteActionStep();
    void ProcessNodeResponseForAction(const CTRL_RESPONSE__PACKET_HEADER* header);
    void SaveNodeError(uint32_t node, uint32_t code, const char* text);
    void ProcessTimeout();
    void ContinueAction();
    void ExecuteActionRollback();
    void SetNodeToIdle(uint32_t node);
    bool IsAnyNode(GENERAL_STATE state, bool connectedOnly) const;
    bool AreAllNodes(GENERAL_STATE state, bool connectedOnly) const;
    void RenewTimeoutOnProgress(uint32_t sender, float progress);
    // Starts the connection handshake of a node that just identified itself.
    void StartHandshake(uint32_t node);

    // ---- Node packets ----
    // Reads what has arrived of node `node`'s packet; once it is whole, handles it.
    void ProcessNode(uint32_t node);
    bool ProcessNodeInformationNotification(const CTRL_RESPONSE__PACKET_HEADER* header);
    void ProcessNodeHandshake(const CTRL_RESPONSE__PACKET_HEADER* header);
    bool ProcessNodeConfigResponse(const CTRL_RESPONSE__PACKET_HEADER* header);
    bool CheckAndRecoverWrongState(uint32_t node);
    void ProcessNodeNotification(const CTRL_RESPONSE__PACKET_HEADER* header);
    // Status intake of the received body into node `node`'s record; false when the body is invalid.
    bool TakeNodeStatus(uint32_t node, uint32_t size);

    // ---- Cluster status ----
    void UpdateAndSendClusterStatus(uint32_t code);

    static const ACTION_DESC& action__node_connection;

    // ---- State as the main loop's handlers and the tests see it ----
    // The running action; null when none runs.
    const ACTION_DESC* CurrentAction() const { return m_Run.action; }
    // The run of the current (or last) action.
    const ActionRun& Run() const { return m_Run; }
    // The connection of slot 0 (the client) or n (node n).
    ConnectionSlot& Slot(uint32_t slot) { return slot == 0 ? m_Client : m_Nodes[slot].connection; }
    const ConnectionSlot& Slot(uint32_t slot) const { return slot == 0 ? m_Client : m_Nodes[slot].connection; }
    // The record of node `node` (1..CTRL_MAX_NODE_ID); tests set a node's past through it too (its
    // state, when it was last heard, the undos it is owed).
    NodeRecord& Node(uint32_t node) { return m_Nodes[node]; }
    size_t UnidentifiedCount() const { return m_Unidentified.size(); }
    // The running action's time-out less `waitedMs`, as the main loop counts the time it waited; a
    // time-out that runs out is carried out.
    void PassActionTime(uint64_t waitedMs);

private:
    // ---- Fields (main thread) ----
    ConnectionSlot m_Client{sizeof(CTRL_REQUEST__PACKET_HEADER)};
    NodeRecord m_Nodes[MANAGER_SLOTS];  // [0] not used
    struct Unidentified
    {
        Socket connection;
        uint64_t serial;
        PacketInbox inbox{sizeof(CTRL_RESPONSE__PACKET_HEADER)};
    };
    std::list<Unidentified> m_Unidentified;  // oldest first

    // The client's request, from its arrival until the next one's, and the run of the current (or
    // last) action; each made fresh when its request starts.
    ClientRequest m_Request;
    ActionRun m_Run;
    // Answer bodies of the current step and the parts of a split request, placed by m_Run's offsets;
    // its 16 MiB are kept for the life of the process.
    Buffer m_MergeBuffer;
    // The replies of merged steps, from m_Run's answers in m_MergeBuffer.
    ResponseMerger m_Merger{m_Run, m_Request, m_MergeBuffer, *this};
    Socket m_ListeningSocket;
    Socket m_RecoverySocket;
    bool m_bSocketFailureLogged = false;  // a port in use is told once, not at every retry
    uint64_t m_ullNextSerial = 1;
    Buffer m_HeaderBuffer;                // the node packet being handled: header and first error text
    const char* m_pPacketBody = nullptr;  // and its body (in the node's inbox), valid while it is handled
    uint64_t m_ullCounterFrequency = 0;
    bool m_bQuit = false;
    // The progress of the work the last action with progress started; made fresh by its StartRun.
    ProgressRecord m_Progress;
    // The current recording's end of trigger has been carried out (DecideClusterState keeps it).
    bool m_bTriggerEndCarriedOut = false;

    // Destinations of the first step by the action's mode; false when the request cannot be served.
    bool SelectDestinations();
    bool SplitParameterExchange();
    bool CheckClientBodySize() const;
    // ---- The undo of configuration pushes (ManagerPushUndo.cpp) ----
    // Stores a configuration push before it is forwarded and keeps what undoes it, on disk too, as a
    // push not decided yet; false (the client has its reply) when the manager refuses it.
    bool TakeConfigurationPush(bool text);
    // Every destination took the push: it stands, and the undos owed to them of earlier pushes are
    // dropped (their records are this push's now). False, with the reason in the push's record, when
    // that outcome could not be kept on disk.
    bool DecidePushTaken();
    // A configuration push that a node refused, or that a node did not answer: the manager's global
    // configuration as it was, and the rollback narrowed to the destinations that took it or did not
    // answer.
    void UndoConfiguration();
    // A node's answer to the undo of the push in the rollback.
    void TakeUndoAnswer(const CTRL_RESPONSE__PACKET_HEADER* header);
    // The end of a configuration push's rollback: the manager's entry says what each node's answer to
    // the undo was; those that took the push or did not answer it, and did not answer the undo or
    // could not do it, are owed the undo (kept on disk).
    void FinishConfigurationUndo();
    // Sends node `node` the undos it is owed; true when one was sent.
    bool SendOwedUndos(uint32_t node);
    // Writes the undos owed to nodes, and the push not decided yet, beside global.cfg
    // (OwedUndoFile.h); false (errno set) when they could not be written.
    bool KeepOwedUndos();
    // The manager's start: takes the undos an earlier run kept; a push it had not decided is refused
    // (the manager's global.cfg put back) and its undo owed to every node.
    void TakeKeptUndos();
    // Destinations whose answer to the current step refused it (code 2 or more, not marked offline).
    uint64_t RefusingNodes() const;
    // A node's status notification during an action that is not its answer to the step (nor to a
    // recovery request): its status is taken already; its report reaches the client with the
    // action's replies and, when none shows the cluster status, with one after the action.
    void TakeOwnReport(const CTRL_RESPONSE__PACKET_HEADER* header, bool destination);
    // A destination's answer (`command`, with error code `code` and text `text`) to the stop of work
    // that ends by itself: a 200 without error says that it had nothing to stop, its work had ended
    // before, and so does a status notification without error whose text holds that line (its work
    // was done when the stop came); its entry says so (CTRL_TEXT__NOTHING_TO_STOP), as the status that
    // shows it stopped cannot.
    void NoteNothingToStop(uint32_t node, uint32_t command, uint32_t code, const char* text);
    // A start's destination that came into the state the action takes it to and has left it again
    // for one where the action does not take it (IsWhereActionTakesNode) stopped its work by itself:
    // the start failed there, as the cluster state, which follows the action only when every node is
    // where it takes it, says too. Its entry keeps the node's own reason, which may have come as a
    // tolerated failure (code 1).
    void FailNodesThatLeftTheWork();
    // A report on a node that is no part of the running action's outcome: it joins the node's entry;
    // outside an action it is the node's error for the request, as its own status notification is.
    void AddNodeReport(uint32_t node, uint32_t code, const char* text);
    // The answer of a node being handshaken to an undo it was owed.
    void TakeOwedUndoAnswer(const CTRL_RESPONSE__PACKET_HEADER* header);
    // Sends node `node` the manager's global configuration when it is owed it; true when sent.
    bool SendOwedConfiguration(uint32_t node);
    // The answer of a node being handshaken to the cluster's configuration it was owed.
    void TakeOwedConfigurationAnswer(const CTRL_RESPONSE__PACKET_HEADER* header);
    // The id of the last push this manager forwarded.
    uint32_t m_LastPushId = 0;
    // Makes a fresh run of `action` for request `requestId` (0 for a handshake), at its first step.
    void StartRun(const ACTION_DESC& action, uint32_t requestId);
    void EndAction();
    // The reply of a request that could not start or continue: RESPONSE__GENERAL with the errors.
    void ReplyGeneral();
    void DropUnidentified(std::list<Unidentified>::iterator connection);
    // The slot's inbox, emptied when the slot holds another connection than the inbox last served.
    PacketInbox& SlotInbox(uint32_t slot);
    // Reads an unidentified connection's identity packet as far as it has come. False when the
    // connection was closed (refused or lost): it must leave the list.
    bool ReadUnknown(Unidentified& entry);
    // Identifies, oldest first and while no action runs, the connections whose identity is whole.
    void IdentifyWaiting();
    void IdentifyConnection(Socket* connection, const CTRL_RESPONSE__PACKET_HEADER& header);
    // Gathers the client's request; true once it is whole.
    bool ReadClient();
    void CarryOutClientRequest();
    // Handles the node packet that is whole in its inbox.
    void HandleNodePacket(uint32_t node, PacketInbox& inbox, uint32_t textLength);
    // Ends the connections whose packet in progress has passed its deadline.
    void ExpireIncompletePackets();
    // Milliseconds to the nearest deadline of a packet in progress or of a node's silence, -1 when none.
    int64_t NearestPacketDeadlineMs() const;
    // Time-out of the main loop's wait: none without an action, else the action's remaining time.
    int WaitTimeoutMs();
    // What a descriptor of the main loop's wait stands for; slot and serial name a connection.
    struct WaitTarget
    {
        enum Kind
        {
            STOP,
            RECOVERY,
            LISTENER,
            NODE,
            CLIENT,
            UNKNOWN
        } kind;
        uint32_t slot;
        uint64_t serial;
    };
    // The main loop's wait set: the stop signal, both sockets of the manager's ports, every node, the
    // client and the unidentified connections that may send a packet now.
    void GatherWaitSet(std::vector<pollfd>& waitSet, std::vector<WaitTarget>& targets);
    // Reads what the `ready` descriptors of the wait set have: connections accepted, node packets
    // handled, the client's request and the identities gathered. False when a recovery request ends
    // the manager.
    bool ReadReadyConnections(int ready, const std::vector<pollfd>& waitSet, const std::vector<WaitTarget>& targets,
                              std::vector<uint64_t>& readyUnknown);
};
