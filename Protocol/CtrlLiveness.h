// How the two ends of a control connection learn that the other has gone silent.
//
// - A node sends a sign of life, its identity notification (303) again, whenever it has sent nothing
//   for CTRL_HEARTBEAT_MS, as long as its request loop is alive: while it idles and while a long
//   request keeps it busy and makes progress (a power-on that parses a large camera description).
//   A node whose request loop hangs sends none, so that the manager reports it. A manager takes a
//   303 on an identified connection as that and nothing else.
// - The manager ends the connection of a node from which nothing at all has come for
//   CTRL_SILENCE_BOUND_MS (a process that hangs, or its machine gone), and says "Not responding";
//   the node is taken back when it connects again.
// - Both ends set TCP keep-alive probes and a user time-out on the connection (CtrlKeepAlive), so that
//   a peer whose machine vanished without a reset (power, cable) fails the connection within the same
//   bound and the lost-connection path runs on each end.
//
// Threads: constants, and a function that touches only the descriptor it is given.
#pragma once

#include <cstdint>

#include "CtrlProtocol.h"

inline constexpr uint32_t CTRL_HEARTBEAT_MS = 2000;
inline constexpr uint32_t CTRL_SILENCE_BOUND_MS = 20000;

// Keep-alive probes after CTRL_KEEPALIVE_IDLE_S idle seconds, every CTRL_KEEPALIVE_INTERVAL_S, the
// connection failed after CTRL_KEEPALIVE_COUNT unanswered; sent data unacknowledged for
// CTRL_USER_TIMEOUT_MS fails it too. Both stay within the silence bound.
inline constexpr int CTRL_KEEPALIVE_IDLE_S = 8;
inline constexpr int CTRL_KEEPALIVE_INTERVAL_S = 2;
inline constexpr int CTRL_KEEPALIVE_COUNT = 5;
inline constexpr uint32_t CTRL_USER_TIMEOUT_MS = CTRL_SILENCE_BOUND_MS;
static_assert(uint64_t(CTRL_KEEPALIVE_IDLE_S + CTRL_KEEPALIVE_INTERVAL_S * CTRL_KEEPALIVE_COUNT) * 1000 <=
                  CTRL_SILENCE_BOUND_MS,
              "a vanished peer must fail the connection within the silence bound");

// Sets keep-alive and the user time-out on a control connection. False when the system refused an
// option (the connection works all the same; only the bound on a vanished peer is lost).
bool CtrlKeepAlive(int descriptor);

// Whether a node's packet is a sign of life only: its identity once it is identified.
inline bool CtrlIsHeartbeat(uint32_t command)
{
    return command == NOTIFICATION__IDENTITY;
}
