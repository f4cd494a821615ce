// NodeRecord: everything the manager's connection side keeps of one node across requests: its control
// connection, what its handshake told (data-stream address, configuration word) and its last status.
// ConnectionSlot is the connection part, also the client's.
//
// What belongs to one client request (the nodes' answers, error entries, a push's undo state) is not
// here but in the request's records (RequestRecord.h), made fresh for every request; what the undo of
// pushes owes a node is the action engine's (OwedRecord.h).
//
// Threads: the manager's main thread only; no lock.
#pragma once

#include <cstdint>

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

struct NodeRecord
{
    ConnectionSlot connection;
    // When its connection last had something to read: a node from which nothing comes for the
    // silence bound (Protocol/CtrlLiveness.h) is not responding, and its connection is ended.
    PacketInbox::Clock::time_point lastHeard{};
    uint64_t streamAddress = 0;      // from its reply 202; 0 = not reported
    uint32_t configurationWord = 0;  // from its reply 202; 0 = not configured
    NodeStatusRecord status;
};
