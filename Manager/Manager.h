// Manager: the cluster manager's core, its connection side. It accepts the control connections of the
// nodes and of one client on TCP 5555, identifies them by their first packet, keeps each node's
// record (connection, handshake, status, silence), takes in the nodes' statuses and keeps the merged
// cluster status, which it pushes to the client after every change. What a client request does (a
// multi-step action across the nodes, time-outs, rollback) is its action engine's (ActionEngine.h),
// which it owns and which reaches the nodes and the client through the NodeSide interface
// (NodeSide.h) the manager implements.
//
// Threads:
// - Main thread: MainLoop and everything it calls (client and node packets, the action engine,
//   cluster status, configuration pushes). No lock is needed among them: the Manager object and its
//   engine, the node status records, g_ClusterStatus and g_ManagerGlobalConfig belong to this thread.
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
#include "Manager/ActionEngine.h"
#include "Manager/NodeRecord.h"
#include "Manager/NodeSide.h"
#include "Manager/PacketInbox.h"
#include "Manager/RequestRecord.h"
#include "Protocol/ActionTable.h"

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
    void UpdateAndSendClusterStatus(uint32_t code) override;
    bool NodeConnected(uint32_t node) const override;
    uint32_t NodeState(uint32_t node) const override;
    uint32_t NodeErrorCode(uint32_t node) const override;
    void SetNodeError(uint32_t node, uint32_t code, const char* text) override;
    // Status intake of the received body into node `node`'s record; false when the body is invalid.
    bool TakeNodeStatus(uint32_t node, uint32_t size) override;
    bool ProcessNodeConfigResponse(const CTRL_RESPONSE__PACKET_HEADER* header) override;
    // Adds an accepted connection to the unidentified list (oldest dropped beyond 65).
    void AddUnidentified(const Socket& connection);
    // Sets the end of the main loop (the loop also ends on a recovery request or a stop signal).
    void RequestQuit() { m_bQuit = true; }

    // ---- Client requests ----
    // Reads what has arrived of the client's request; once it is whole and no action runs, the
    // engine carries it out.
    void ProcessClient();
    // Sends a node in work the requests that bring it back to idle: those of the state of its record,
    // or of `state`.
    void SetNodeToIdle(uint32_t node);
    void SetNodeToIdle(uint32_t node, uint32_t state);

    // ---- Node packets ----
    // Reads what has arrived of node `node`'s packet; once it is whole, handles it.
    void ProcessNode(uint32_t node);
    bool ProcessNodeInformationNotification(const CTRL_RESPONSE__PACKET_HEADER* header);
    void ProcessNodeHandshake(const CTRL_RESPONSE__PACKET_HEADER* header);
    bool CheckAndRecoverWrongState(uint32_t node);
    // Whether a node that connects in `nodeState` is brought back to idle: it works while the cluster
    // is OFFLINE or works at something else.
    static bool RecoveryNeeded(uint32_t nodeState, uint32_t clusterState);
    void ProcessNodeNotification(const CTRL_RESPONSE__PACKET_HEADER* header);

    static const ACTION_DESC& action__node_connection;

    // ---- State as the main loop's handlers and the tests see it ----
    // The engine that carries out the client's requests.
    ActionEngine& Engine() { return m_Engine; }
    // The connection of slot 0 (the client) or n (node n).
    ConnectionSlot& Slot(uint32_t slot) { return slot == 0 ? m_Client : m_Nodes[slot].connection; }
    const ConnectionSlot& Slot(uint32_t slot) const { return slot == 0 ? m_Client : m_Nodes[slot].connection; }
    // The record of node `node` (1..CTRL_MAX_NODE_ID), as it stands.
    const NodeRecord& Node(uint32_t node) const { return m_Nodes[node]; }
    size_t UnidentifiedCount() const { return m_Unidentified.size(); }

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

    Socket m_ListeningSocket;
    Socket m_RecoverySocket;
    bool m_bSocketFailureLogged = false;  // a port in use is told once, not at every retry
    uint64_t m_ullNextSerial = 1;
    Buffer m_HeaderBuffer;                // the node packet being handled: header and first error text
    const char* m_pPacketBody = nullptr;  // and its body (in the node's inbox), valid while it is handled
    uint64_t m_ullCounterFrequency = 0;
    bool m_bQuit = false;
    // The current recording's end of trigger has been carried out (DecideClusterState keeps it).
    bool m_bTriggerEndCarriedOut = false;
    // Carries out the client's requests; reaches the nodes through this object (after the fields
    // above, which it may reach while it is made).
    ActionEngine m_Engine{*this};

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
    // Handles the node packet that is whole in its inbox.
    void HandleNodePacket(uint32_t node, PacketInbox& inbox, uint32_t textLength);
    // Ends the connections whose packet in progress has passed its deadline.
    void ExpireIncompletePackets();
    // Milliseconds to the nearest deadline of a packet in progress or of a node's silence, -1 when none.
    int64_t NearestPacketDeadlineMs() const;
    // Time-out of the main loop's wait: none without an action, else the action's remaining time.
    int WaitTimeoutMs();
    void CarryOutClientRequest();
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
