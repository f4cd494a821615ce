// NodeSide: how the manager's request handling reaches the nodes and the client. The manager's
// connection side implements it; tests put a fake in its place to see what a request sends.
//
// Threads: the manager's main thread only (the manager runs every request and connection on it);
// no lock.
#pragma once

#include <cstdint>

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
};
