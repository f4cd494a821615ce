// Small descriptor-level helpers of the node's network side, private to Node/Network.
//
// The senders write on duplicates of the connection descriptors, so a failed write must not close
// anything behind the owner's back: these helpers never close a descriptor.
//
// Threads: reentrant, no state.
#pragma once

#include <cstdint>
#include <sys/uio.h>

// Writes all `size` bytes on a connected, non-blocking descriptor within timeoutMs (0: the time-out
// by size of Socket). 1 done, 0 time-out, -1 error. Never raises SIGPIPE.
int NetworkSendAll(int descriptor, const void* data, uint64_t size, uint32_t timeoutMs);

// Writes the pieces as one packet within timeoutMs (0: the time-out by their total size): the kernel
// takes them in one call whenever the socket has room, so a sender that is descheduled between
// calls never leaves a packet half written for long. The pieces are advanced over what was sent.
// 1 done, 0 time-out, -1 error. Never raises SIGPIPE.
int NetworkSendPieces(int descriptor, iovec* pieces, int count, uint32_t timeoutMs);

// Shuts both directions of the connection down (wakes every poll on it) and closes the descriptor.
void NetworkShutdownAndClose(int* descriptor);

// Dotted form of an IPv4 address in network byte order, for log lines ("%u.%u.%u.%u").
#define NETWORK_IP_ARGS(address)                                                           \
    static_cast<unsigned>((address)&0xFF), static_cast<unsigned>(((address) >> 8) & 0xFF), \
        static_cast<unsigned>(((address) >> 16) & 0xFF), static_cast<unsigned>(((address) >> 24) & 0xFF)
