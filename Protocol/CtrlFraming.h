// Framing of the control connection, shared by the node, the manager and the tools: packets are read
// and written whole, so that the byte stream never falls out of step.
//
// - A time-out before the first byte of a packet moved leaves the connection open (result 0): the
//   caller may try again later and the stream is still in step.
// - A time-out after part of a packet was read or written closes the connection (result -1): the
//   peer could no longer tell where the next packet starts.
// - A refused request or packet whose body was announced is read and thrown away when its size is
//   within the receiver's absolute limit; otherwise the connection is closed. No byte of a refused
//   body is ever taken as the next header.
//
// Results follow Socket's: 1 done, 0 time-out with nothing moved (connection open), -1 the
// connection failed or was closed here (socket.m_Socket is -1 afterwards). A time-out of 0 means
// the time-out by size of Socket, taken per piece.
//
// Threads: a connection is read by one thread; whole packets are written under the caller's send
// lock. No state of its own.
#pragma once

#include <cstdint>

#include "Common/Buffer.h"
#include "Common/Socket.h"
#include "Protocol/CtrlCodec.h"

// Absolute limit up to which a refused body is drained instead of closing the connection.
inline constexpr uint64_t CTRL_DRAIN_LIMIT = CTRL_NODE_BODY_LIMIT;

// Reads exactly `size` bytes. With packetStarted false, a time-out before the first byte is a plain
// time-out (0); any time-out after a byte was taken closes the connection.
int CtrlReceiveExact(Socket& socket, void* data, uint32_t size, uint32_t timeoutMs, bool packetStarted);
// Reads a started packet's body of `size` bytes into the buffer (grown to size). When the buffer
// cannot grow, the body is drained and the result is 0: nothing stored, the connection still in
// step. A time-out or error closes the connection (-1).
int CtrlReceiveBody(Socket& socket, Buffer* buffer, uint32_t size, uint32_t timeoutMs);
// Throws away `size` bytes of a started packet when size <= absoluteLimit (1); otherwise, or on a
// time-out or error, closes the connection (-1).
int CtrlDrainBody(Socket& socket, uint64_t size, uint64_t absoluteLimit);

// Writes a packet of up to three pieces (header, rest of the first error text or entries, body);
// a null or empty piece is skipped. firstTimeoutMs bounds the first piece (0: by size); the others
// use the time-out by their size.
int CtrlSendPacket(Socket& socket, const void* header, uint32_t headerSize, const void* middle, uint32_t middleSize,
                   const void* body, uint32_t bodySize, uint32_t firstTimeoutMs = 0);

// ---------------------------------------------------------------------------------------------
// Requests

// Reads a 16-byte request header (call once the socket is readable).
int CtrlReceiveRequestHeader(Socket& socket, CTRL_REQUEST__PACKET_HEADER* header, uint32_t timeoutMs = 0);
// Sends one request with its body.
int CtrlSendRequest(Socket& socket, uint32_t command, uint32_t requestId, uint32_t step, const void* body,
                    uint32_t size, uint32_t firstTimeoutMs = 0);

// ---------------------------------------------------------------------------------------------
// Replies and notifications

// Reads a 37-byte reply header (call once the socket is readable).
int CtrlReceiveResponseHeader(Socket& socket, CTRL_RESPONSE__PACKET_HEADER* header, uint32_t timeoutMs = 0);
// Reads the rest of a packet whose header was read: the first entry's text, the further entries and
// the body. Counts beyond `limits` close the connection (-1). With a null body buffer the body is
// drained (a refused packet); else it is read into the buffer's first header.size bytes.
// `response` (may be null) receives the header fields and the entries.
int CtrlReceiveResponseRest(Socket& socket, const CTRL_RESPONSE__PACKET_HEADER& header,
                            const CTRL_RESPONSE_LIMITS& limits, Buffer* body, CtrlResponse* response);
// Both steps; the body lands in response->body. For tools and tests. 0 also when the body could not
// be stored (it was drained; the connection stays in step).
int CtrlReceiveResponse(Socket& socket, const CTRL_RESPONSE_LIMITS& limits, CtrlResponse* response,
                        uint32_t timeoutMs = 0);
// Sends one reply or notification: header, the further entries already encoded, body.
int CtrlSendResponse(Socket& socket, const CtrlResponse& response);
