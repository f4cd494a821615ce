// Socket: IPv4 TCP and UDP sockets with time-outs that grow with the amount of data.
// Results of the operations: 1 done, 0 nothing done yet or time-out (the socket stays open),
// -1 failed (logged at level 2; the socket is closed). All sockets are non-blocking; sends never
// raise SIGPIPE. The object is a plain record (copyable, no destructor): whoever owns the
// descriptor calls Close.
//
// Threads: a Socket object is used by one thread at a time; callers serialise sends on a shared
// connection. The static adapter functions may run on any thread. No lock inside.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <vector>

#include "Common/Buffer.h"

// Creation mode of Socket::Create.
typedef uint32_t SOCKET_MODE;
constexpr SOCKET_MODE SOCKET_MODE_BIND = 0;           // bind (UDP receivers)
constexpr SOCKET_MODE SOCKET_MODE_LISTEN = 1;         // bind, TCP no-delay, listen with backlog 1
constexpr SOCKET_MODE SOCKET_MODE_NO_BIND = 2;        // no bind (outgoing TCP connection)
constexpr SOCKET_MODE SOCKET_MODE_NO_BIND_OTHER = 3;  // no bind

// One local IPv4 adapter.
struct NETWORK_ADAPTER_DESC
{
    char name[512];    // interface name, NUL-terminated
    uint32_t address;  // network byte order
    uint32_t mask;     // network byte order
};

class Socket
{
public:
    // Connect waits at most this long for the connection to be established.
    static constexpr uint32_t ConnectTimeoutMs = 5000;

    explicit Socket(int descriptor = -1);

    // Creates an IPv4 socket: UDP for protocol 17 (IPPROTO_UDP), else TCP. Modes 0 and 1 bind to
    // `address` (family set here), mode 1 also listens. Result 1, or 0 with the socket closed.
    int Create(sockaddr_in* address, int protocol, SOCKET_MODE mode);
    // Unbound UDP socket allowed to send to broadcast addresses. Result 1, or 0 with the socket closed.
    int CreateBroadcast(sockaddr_in* address);
    // Closes an open descriptor; any state.
    void Close();

    // Receives exactly `size` bytes to buffer->data + offset.
    // - timeoutMs 0: by size (1,000 ms below 1,000,000 bytes, size / 1,000 ms up to 5,000 ms).
    // - growLimit != 0: first grows the buffer to min(growLimit, offset + size); bytes beyond the
    //   capacity are read and thrown away, so a TCP stream stays in step.
    // - TCP: 0 after the summed waiting exceeds the time-out (bytes read so far stay consumed);
    //   -1 when the peer closed the connection (data sent before the close is still delivered).
    // - UDP: one datagram is one message. Only a datagram of exactly `size` bytes gives 1; a
    //   datagram of another length is consumed and skipped (its length in LastDatagramSize()) and
    //   the call waits for the next one within the time-out.
    // - source (may be null) receives the sender's or the peer's address.
    int Receive(Buffer* buffer, uint32_t offset, uint32_t size, uint32_t growLimit, uint32_t timeoutMs,
                sockaddr_in* source);
    // Offset 0, growth limit 0xFFFFFFFF, time-out by size, no source.
    int Receive(Buffer* buffer, uint32_t size);

    // Sends all `size` bytes (to `destination` when given, family set here; else on the connected
    // socket). timeoutMs 0: by size (500 ms below 500,000 bytes, size / 1,000 ms up to 5,000 ms).
    int Send(const void* data, uint32_t size, uint32_t timeoutMs, sockaddr_in* destination);

    // Takes one waiting connection from a listener into `connection` (non-blocking, no-delay).
    // 0 when none is waiting.
    int Accept(Socket* connection);
    // Connects a TCP socket (family set here), waiting at most ConnectTimeoutMs. 0 when the
    // attempt was refused, unreachable, interrupted or timed out: the socket stays open, the caller
    // closes it before trying again; the reason stays in errno (OS_GetLastNetError).
    int Connect(sockaddr_in* remote);
    // Switches the descriptor's non-blocking flag. Result 1 or 0.
    int SetNonBlockingMode(int on);

    // Length of the last datagram that a UDP Receive took (also when it was skipped).
    uint32_t LastDatagramSize() const { return m_uiLastDatagramSize; }

    // Appends the IPv4 adapters that can broadcast, with their broadcast addresses. When there is
    // none, the loopback adapter (broadcast 127.255.255.255) stands in; when there is no broadcast
    // address at all, 255.255.255.255 is appended.
    static void GetNetworkAdapterList(std::vector<NETWORK_ADAPTER_DESC>* adapters,
                                      std::vector<in_addr>* broadcastAddresses);
    // Local address for (address, mask), both in network byte order: the address unchanged when
    // either is 0, else the first adapter whose address matches in every mask bit; 0xFFFFFFFF
    // when none does.
    static uint32_t PickAdddress(uint32_t address, uint32_t mask);

    // Time-outs by size, used when a caller passes 0.
    static uint32_t ReceiveTimeoutForSize(uint32_t size);
    static uint32_t SendTimeoutForSize(uint32_t size);

    int m_Socket = -1;             // descriptor, -1 when closed
    uint64_t m_ullFrequency = 0;   // performance-counter ticks per second
    sockaddr_in m_PeerAddress{};   // set by Accept and Connect
    sockaddr_in m_LocalAddress{};  // set by Accept and Connect

private:
    int ReceiveStream(Buffer* buffer, uint32_t offset, uint32_t size, uint32_t room, uint32_t timeoutMs,
                      sockaddr_in* source);
    int ReceiveDatagram(Buffer* buffer, uint32_t offset, uint32_t size, uint32_t room, uint32_t timeoutMs,
                        sockaddr_in* source);
    // Waits until the socket is readable or writable for at most `remainingMs`; adds the time spent
    // to *waitedMs. Result 1 ready (or interrupted), 0 time-out, -1 error (errno set).
    int WaitReady(short events, double remainingMs, double* waitedMs, short* revents);
    // After a receive call that took nothing with `error`: waits for data within what is left of
    // `timeoutMs`. Result 1 call again, 0 time-out, -1 failure (logged, socket closed).
    int AwaitReceive(int error, uint32_t timeoutMs, double* waitedMs, short* revents);
    double ElapsedMs(uint64_t since) const;

    uint32_t m_uiLastDatagramSize = 0;
};
