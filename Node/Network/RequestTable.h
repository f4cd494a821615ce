// RequestTable: the node's control requests as data, one row per request code, indexed by code. The
// body bounds of a request and whether it has a data reply are the protocol's (Protocol/CtrlNames.cpp:
// CtrlCheckNodeRequest, CtrlDataReply), shared with the manager and the test tools; a row holds only
// what is the node's own: when the request is served, when and how it is logged, which handler
// carries it out (and which of the handler's variants), what a served request is answered with, and
// what the main loop does once it is answered. The handlers stand in one file per subsystem they
// drive (Node/Network/Requests/); the per-state rules of a request (busy, devices off, ...) are theirs.
// The dispatcher (NetworkDispatcher.cpp) takes a request through its row: check, gate, log line,
// handler, answer.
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
    NODE_REQUEST_GATE__ALWAYS,  // in any state and condition
    NODE_REQUEST_GATE__READY,   // answered with a 200 without error while the node reports an error or
                                // is Offline (a log line says so)
};

// When the request line is logged, relative to the gate.
enum NODE_REQUEST_LOG_WHEN : uint8_t
{
    NODE_REQUEST_LOG__PASSED,   // once the gate let it through: an ignored request leaves no request line
    NODE_REQUEST_LOG__ARRIVAL,  // before the gate: logged even when ignored
};

// What the request line says.
enum NODE_REQUEST_LOG_LINE : uint8_t
{
    NODE_REQUEST_LOG__NAME,      // the protocol's log name
    NODE_REQUEST_LOG__SERIES,    // the log name, once for a series of the same request in a row
    NODE_REQUEST_LOG__ARGUMENT,  // the log name, a format, with the body's u32 (the switch state)
};

// What a served request is answered with. A request its handler refuses or ignores is answered
// with a 200 whatever its row says (the reason, if any, in the 200's entry).
enum NODE_REQUEST_ANSWER : uint8_t
{
    NODE_REQUEST_ANSWER__REPLY,    // its data reply (CtrlDataReply), sent by the handler; a 200 from the
                                   // main loop for a request without one
    NODE_REQUEST_ANSWER__STARTED,  // nothing now: the operation started answers with its status notification
};

// What the main loop does once the request is answered.
enum NODE_REQUEST_AFTER : uint8_t
{
    NODE_REQUEST_AFTER__CONTINUE,  // reads the next request
    NODE_REQUEST_AFTER__RESTART,   // ends (1) when the push was taken, notes (code 1) or not: the
                                   // service loop restarts the node with the new configuration
    NODE_REQUEST_AFTER__QUIT,      // ends (0), whether the request was served or ignored
};

struct NODE_REQUEST_ROW
{
    uint32_t command;  // CTRL_REQUEST__*
    NODE_REQUEST_GATE gate;
    NODE_REQUEST_LOG_WHEN logWhen;
    NODE_REQUEST_LOG_LINE logLine;
    NODE_REQUEST_ANSWER answer;
    NODE_REQUEST_AFTER after;
    NodeRequestHandler handler;
    NODE_REQUEST_VARIANT variant;  // which of its requests the handler serves
};

// Indexed by request code - CTRL_REQUEST__FIRST.
extern const NODE_REQUEST_ROW node_requests[CTRL_REQUEST_COUNT];

// The row of a request code, or null for a code outside the requests.
inline const NODE_REQUEST_ROW* FindNodeRequest(uint32_t command)
{
    return CtrlIsRequest(command) ? &node_requests[command - CTRL_REQUEST__FIRST] : nullptr;
}
