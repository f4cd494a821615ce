// NodeSide: how the action engine (ActionEngine.h) and the response mergers reach the nodes and the
// client: sending a step or a reply, reading what a node's record says, and the seams through which a
// node's packet is taken into its record and the cluster status goes to the client. The manager's
// connection side implements it; tests put a fake in its place to see what a request sends.
//
// Threads: the manager's main thread only (the manager runs every request and connection on it);
// no lock.
#pragma once

#include <cstdint>

#include "CtrlProtocol.h"

class NodeSide
{
public:
    virtual ~NodeSide() = default;

    // Sends node `node` one step's request. 1 sent, 0 send time-out (connection kept), -1 no
    // connection or connection lost.
    virtual int32_t SendToNode(uint32_t node, uint32_t command, const void* body, uint32_t size, uint32_t requestId,
                               uint32_t step) = 0;
    // Sends the client a reply or notification: with the request's error entries, or without them
    // (statusOnly). 1 sent, -1 no client or the client was dropped.
    virtual int32_t SendToClient(uint32_t command, const void* body, uint32_t size, uint32_t requestId,
                                 bool statusOnly) = 0;
    // Recomputes the cluster status from the node records and sends it to the client as `code`.
    virtual void UpdateAndSendClusterStatus(uint32_t code) = 0;

    // ---- Node records (1..CTRL_MAX_NODE_ID) ----
    // Whether node `node` has a connection.
    virtual bool NodeConnected(uint32_t node) const = 0;
    // The state and error code of its last status.
    virtual uint32_t NodeState(uint32_t node) const = 0;
    virtual uint32_t NodeErrorCode(uint32_t node) const = 0;
    // Sets the error of its status (a destination that did not answer is "Not responding").
    virtual void SetNodeError(uint32_t node, uint32_t code, const char* text) = 0;
    // Takes the status body of the node packet being handled (`size` bytes) into its record; false
    // when the body is invalid.
    virtual bool TakeNodeStatus(uint32_t node, uint32_t size) = 0;
    // Takes the configuration reply being handled (`header`, its body the packet's) into the sender's
    // record and checks it against the cluster's; false when it differs or is invalid.
    virtual bool ProcessNodeConfigResponse(const CTRL_RESPONSE__PACKET_HEADER* header) = 0;
};
