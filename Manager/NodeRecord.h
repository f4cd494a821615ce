// NodeRecord: everything the manager keeps of one node across requests: its control connection,
// what its handshake told (data-stream address, configuration word), its last status and the undo of
// a configuration push that it is owed. ConnectionSlot is the
// connection part, also the client's.
//
// What belongs to one client request (the nodes' answers, error entries, a push's undo state) is not
// here but in the request's records (RequestRecord.h), made fresh for every request.
//
// Threads: the manager's main thread only; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/Socket.h"
#include "Manager/NodeStatusRecord.h"
#include "Manager/PacketInbox.h"

// One identified connection of the manager (the client's or a node's) and the packet it is sending.
struct ConnectionSlot
{
    explicit ConnectionSlot(uint32_t headerSize = sizeof(CTRL_RESPONSE__PACKET_HEADER)) : inbox(headerSize) {}

    Socket socket;
    uint64_t serial = 0;       // changes whenever the slot takes a connection
    uint32_t peerAddress = 0;  // IPv4 of the last connection in the slot (network order)
    PacketInbox inbox;         // emptied when the slot holds another connection than it last served
};

// The undo of a refused configuration push that a node did not confirm (lost before the undo reached
// it, or the undo failed there) and that it took or did not answer: sent, with the push's id, when
// the node connects again, until the node answers that it undid it or holds no undo of it, or takes
// a later push. Kept with the manager's files too (OwedUndoFile.h), so that it outlives the manager.
struct OwedUndo
{
    uint32_t pushId = 0;
    bool tookPush = false;  // else it did not answer the push: its own record decides
    std::shared_ptr<const std::vector<char>> body;
};

struct NodeRecord
{
    ConnectionSlot connection;
    // When its connection last had something to read: a node from which nothing comes for the
    // silence bound (Protocol/CtrlLiveness.h) is not responding, and its connection is ended.
    PacketInbox::Clock::time_point lastHeard{};
    uint64_t streamAddress = 0;      // from its reply 202; 0 = not reported
    uint32_t configurationWord = 0;  // from its reply 202; 0 = not configured
    NodeStatusRecord status;
    // Oldest first. A node holds the undo of its last push only, so at most one of them finds
    // something to undo; which one, only the node can tell.
    std::vector<OwedUndo> owedUndos;
    // A push of the global configuration stood while the node was not connected: the manager's
    // global.cfg is sent to it as a push when it connects again, until it takes one. Kept with the
    // owed undos (OwedUndoFile.h).
    bool configurationOwed = false;
    // Why the node refused the cluster's configuration at this connection; shown as its difference
    // from the cluster until it takes one.
    std::string configurationDifference;
};
