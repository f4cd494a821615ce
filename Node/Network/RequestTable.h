// RequestTable: the node's control requests as data, one row per request code. A row says which
// body sizes the handler may rely on, when the request is served at all, what a served request is
// answered with, and which handler carries it out. The handlers stand in one file per subsystem they
// drive (Node/Network/Requests/); the per-state rules of a request (busy, devices off, ...) are theirs.
// Network::ProcessCMD takes a request through its row: bounds, gate, log line, handler, answer.
//
// Threads: the table is constant data; the handlers run on the network's main thread, the
// dispatcher's, one at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CtrlProtocol.h"
#include "Node/Network/Requests/Requests.h"
#include "Protocol/CtrlCodec.h"

// When a request is served.
enum NODE_REQUEST_GATE : uint8_t
{
    NODE_REQUEST_GATE__ALWAYS,        // in any state and condition: logged, then handled
    NODE_REQUEST_GATE__READY,         // answered with a 200 without error while the node reports an
                                      // error or is Offline; otherwise logged, then handled
    NODE_REQUEST_GATE__READY_LOGGED,  // as READY, but logged on arrival, before the gate
};

// What a served request is answered with. A request its handler refuses or ignores is answered
// with a 200 whatever its row says (the reason, if any, in the 200's entry).
enum NODE_REQUEST_ANSWER : uint8_t
{
    NODE_REQUEST_ANSWER__GENERAL,  // a 200, sent by the main loop
    NODE_REQUEST_ANSWER__DATA,     // the request's data reply (CtrlDataReply), sent by the handler
    NODE_REQUEST_ANSWER__STARTED,  // nothing now: the operation started answers with its status notification
};

// Upper body bound of the parameter exchanges, set at run time (g_uiMaxParameterExchange).
inline constexpr uint32_t NODE_REQUEST_SIZE__PARAMETER_EXCHANGE = 0xFFFFFFFF;

struct NODE_REQUEST_ROW
{
    uint32_t command;         // CTRL_REQUEST__*
    CTRL_BODY_BOUNDS bounds;  // inclusive; max NODE_REQUEST_SIZE__PARAMETER_EXCHANGE: the run-time bound
    NODE_REQUEST_GATE gate;
    NODE_REQUEST_ANSWER answer;
    NodeRequestHandler handler;
};

inline constexpr size_t NODE_REQUEST_COUNT = CTRL_REQUEST__LAST - CTRL_REQUEST__FIRST + 1;  // 46

// In code order, one row per request code.
extern const NODE_REQUEST_ROW node_requests[NODE_REQUEST_COUNT];

// The row of a request code, or null for a code the node does not serve.
const NODE_REQUEST_ROW* FindNodeRequest(uint32_t command);

// The row's bounds with the run-time bound filled in.
CTRL_BODY_BOUNDS NodeRequestBounds(const NODE_REQUEST_ROW& row, uint32_t maxParameterExchange);
