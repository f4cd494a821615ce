/*
 * Moves exact amounts of data over non-blocking IPv4 sockets by trying the system call first and
 * polling only when it would block. Create, CreateBroadcast, Accept and Connect prepare a
 * descriptor; Receive then splits into a stream and a datagram path, while Send serves both kinds.
 * Each transfer loop carries two values from turn to turn: the milliseconds spent waiting, charged
 * against the time-out, and the events of the last wait, which help decide whether another failed
 * attempt is final. The adapter functions at the end are static and use none of this state.
 */
#include "Common/Socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LogLib/Log.h"
#include "sysport/sysport.h"

namespace
{

constexpr uint32_t kDiscardChunk = 65536;  // bytes thrown away per receive call
// Both loopback constants are in host byte order and go through htonl at each use.
constexpr uint32_t kLoopbackAddress = 0x7F000001;
constexpr uint32_t kLoopbackBroadcast = 0x7FFFFFFF;

// Reads and throws away up to `count` bytes of a stream, so that it stays in step when the caller's
// buffer is too small. Kept out of line: only this path needs the 64 KiB scratch area.
__attribute__((noinline)) ssize_t DiscardStream(int fd, uint32_t count)
{
    char scratch[kDiscardChunk];
    // The smaller limit keeps the read inside the current message: with 70,000 bytes to drop, the
    // first call asks for 65,536 and, if it gets them all, the next for 4,464.
    return recv(fd, scratch, std::min(kDiscardChunk, count), 0);
}

// Null is accepted because callers run this before they test the pointer, and Send has no
// destination on a connected socket.
void SetFamily(sockaddr_in* address)
{
    if (address)
        address->sin_family = AF_INET;
}

// The error pending on the socket (SO_ERROR), or errno when there is none to read.
int PendingError(int fd)
{
    int error = 0;
    socklen_t length = sizeof(error);
    // Reading SO_ERROR also clears it. EIO stands in for 0 so that the log shows a real error
    // number.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error == 0)
        return errno ? errno : EIO;
    return error;
}

}  // namespace

Socket::Socket(int descriptor) : m_Socket(descriptor), m_ullFrequency(OS_QueryPerformanceFrequency())
{
    memset(&m_PeerAddress, 0, sizeof(m_PeerAddress));
    memset(&m_LocalAddress, 0, sizeof(m_LocalAddress));
}

uint32_t Socket::ReceiveTimeoutForSize(uint32_t size)
{
    if (size < 1000000)
        return 1000;
    // 5,000,999 is the last size whose whole-number quotient is 5,000, so the result meets the
    // fixed ceiling without a step; 2,500,000 bytes give 2,500 ms.
    if (size <= 5000999)
        return size / 1000;
    return 5000;
}

uint32_t Socket::SendTimeoutForSize(uint32_t size)
{
    if (size < 500000)
        return 500;
    if (size <= 5000999)
        return size / 1000;
    return 5000;
}

double Socket::ElapsedMs(uint64_t since) const
{
    if (m_ullFrequency == 0)
        return 0.0;
    return static_cast<double>(OS_QueryPerformanceCounter() - since) * 1000.0 / static_cast<double>(m_ullFrequency);
}

// Call it on a closed object: m_Socket is overwritten without closing what it held.
int Socket::Create(sockaddr_in* address, int protocol, SOCKET_MODE mode)
{
    bool udp = protocol == IPPROTO_UDP;
    m_Socket = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, protocol);
    if (m_Socket < 0)
    {
        m_Socket = -1;
        return 0;
    }
    int on = 1;
    bool ok = setsockopt(m_Socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 && SetNonBlockingMode(1);
    if (ok && mode != SOCKET_MODE_NO_BIND && mode != SOCKET_MODE_NO_BIND_OTHER)
    {
        SetFamily(address);
        // A bind mode needs an address; null makes `ok` false and leads to the failure path below.
        ok = address && bind(m_Socket, reinterpret_cast<sockaddr*>(address), sizeof(*address)) == 0;
        if (ok && mode == SOCKET_MODE_LISTEN)
        {
            setsockopt(m_Socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));  // a failure only costs latency
            ok = listen(m_Socket, 1) == 0;
        }
    }
    if (!ok)
    {
        // Close may change errno, so the reason for the failure is saved around it.
        int error = errno;
        Close();
        errno = error;
        return 0;
    }
    return 1;
}

int Socket::CreateBroadcast(sockaddr_in* address)
{
    SetFamily(address);
    m_Socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (m_Socket < 0)
    {
        m_Socket = -1;
        return 0;
    }
    int on = 1;
    // Without SO_BROADCAST the kernel refuses to send to a broadcast address, so a failure here is
    // fatal, unlike that of TCP_NODELAY in Create.
    if (setsockopt(m_Socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 || !SetNonBlockingMode(1) ||
        setsockopt(m_Socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0)
    {
        int error = errno;
        Close();
        errno = error;
        return 0;
    }
    return 1;
}

void Socket::Close()
{
    // The reset to -1 makes a second Close do nothing; otherwise it could hit an unrelated
    // descriptor that was given the same number. Copies of this object are not updated and keep
    // the old number.
    if (m_Socket != -1)
    {
        close(m_Socket);
        m_Socket = -1;
    }
}

int Socket::SetNonBlockingMode(int on)
{
    int flags = fcntl(m_Socket, F_GETFL, 0);
    if (flags < 0)
        return 0;
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted == flags)
        return 1;
    return fcntl(m_Socket, F_SETFL, wanted) == 0 ? 1 : 0;
}

int Socket::WaitReady(short events, double remainingMs, double* waitedMs, short* revents)
{
    pollfd p{m_Socket, events, 0};
    uint64_t start = OS_QueryPerformanceCounter();
    // Rounding up turns a remainder of 0.3 ms into 1 ms, where cutting it to 0 would make the
    // callers spin. The lower clamp matters because poll waits for ever on a negative time-out,
    // the upper one because the value must fit an int.
    int timeout = static_cast<int>(std::min(std::ceil(std::max(remainingMs, 0.0)), 2147483647.0));
    int result = poll(&p, 1, timeout);
    int error = errno;
    *waitedMs += ElapsedMs(start);
    *revents = 0;
    if (result < 0)
    {
        // An interrupted wait counts as ready with no events, so the caller tries again; the time
        // already spent has been added to its total.
        if (error == EINTR)
            return 1;
        errno = error;
        return -1;
    }
    if (result == 0)
        return 0;
    *revents = p.revents;
    // poll reports a bad descriptor through revents and not through its result, so it is turned
    // into an ordinary error here.
    if (p.revents & POLLNVAL)
    {
        errno = EBADF;
        return -1;
    }
    return 1;
}

// The events of the previous wait are judged before the time-out, so a broken connection is
// reported as -1 and not as a mere time-out.
int Socket::AwaitReceive(int error, uint32_t timeoutMs, double* waitedMs, short* revents)
{
    if (error == EINTR)
        return 1;
    if (error != EAGAIN && error != EWOULDBLOCK)
    {
        Log(LOG_LEVEL_ERROR, "Socket failed to receive (Recv) (%d)", error);
        Close();
        return -1;
    }
    if (*revents & (POLLERR | POLLHUP))
    {
        // The wait reported a hang-up or an error and still nothing can be read.
        Log(LOG_LEVEL_ERROR, "Socket failed to receive (Poll) (%d)", PendingError(m_Socket));
        Close();
        return -1;
    }
    if (*waitedMs >= timeoutMs)
        return 0;
    // A wait that ran out also leads to 1: the caller makes one more attempt, and the next call
    // returns 0 once the time is used up. With a limit of 1,000 ms and 400 ms spent, this asks for
    // 600 ms.
    if (WaitReady(POLLIN, timeoutMs - *waitedMs, waitedMs, revents) < 0)
    {
        Log(LOG_LEVEL_ERROR, "Socket failed to receive (Poll) (%d)", errno);
        Close();
        return -1;
    }
    return 1;
}

int Socket::Receive(Buffer* buffer, uint32_t size)
{
    return Receive(buffer, 0, size, 0xFFFFFFFF, 0, nullptr);
}

int Socket::Receive(Buffer* buffer, uint32_t offset, uint32_t size, uint32_t growLimit, uint32_t timeoutMs,
                    sockaddr_in* source)
{
    if (timeoutMs == 0)
        timeoutMs = ReceiveTimeoutForSize(size);
    if (buffer && growLimit != 0)
    {
        // 64-bit sum: offset + size must not wrap into a small request.
        buffer->Grow(std::min<uint64_t>(growLimit, static_cast<uint64_t>(offset) + size));
    }
    // Measured after Grow, since only the capacity really reached counts. With a capacity of 100,
    // offset 40 and size 80 the room is 60 and the last 20 bytes are dropped; a null buffer leaves
    // no room at all.
    uint32_t room = 0;
    if (buffer && buffer->data && buffer->size > offset)
        room = std::min(buffer->size - offset, size);
    // An empty request returns 1 before the descriptor is looked at, so it succeeds even on a
    // closed socket.
    if (size == 0)
        return 1;
    if (m_Socket == -1)
    {
        errno = EBADF;
        return -1;
    }

    int type = 0;
    socklen_t length = sizeof(type);
    if (getsockopt(m_Socket, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM)
        return ReceiveDatagram(buffer, offset, size, room, timeoutMs, source);
    return ReceiveStream(buffer, offset, size, room, timeoutMs, source);
}

int Socket::ReceiveStream(Buffer* buffer, uint32_t offset, uint32_t size, uint32_t room, uint32_t timeoutMs,
                          sockaddr_in* source)
{
    uint32_t received = 0;
    double waitedMs = 0.0;
    short revents = 0;
    while (received < size)
    {
        ssize_t got;
        if (received < room)
            got = recv(m_Socket, buffer->data + offset + received, room - received, 0);
        else
            got = DiscardStream(m_Socket, size - received);
        if (got > 0)
        {
            received += static_cast<uint32_t>(got);
            // Progress clears the old events, because a hang-up is final only when nothing more
            // can be read. waitedMs is kept, so the time-out covers all waits together.
            revents = 0;
            continue;
        }
        // Both branches above ask for at least 1 byte, so 0 can only mean that the peer has
        // closed.
        if (got == 0)
        {
            // Orderly close: reported only once every byte sent before it has been taken.
            Close();
            return -1;
        }
        // After a time-out at 300 of 1,000 bytes, those 300 are gone from the stream, and a
        // repeated call would start in the middle of the message.
        int waited = AwaitReceive(errno, timeoutMs, &waitedMs, &revents);
        if (waited <= 0)
            return waited;
    }
    if (source)
    {
        socklen_t length = sizeof(*source);
        // When the system cannot name the peer, the address stored by Accept or Connect is used.
        if (getpeername(m_Socket, reinterpret_cast<sockaddr*>(source), &length) != 0)
            *source = m_PeerAddress;
    }
    return 1;
}

int Socket::ReceiveDatagram(Buffer* buffer, uint32_t offset, uint32_t size, uint32_t room, uint32_t timeoutMs,
                            sockaddr_in* source)
{
    // One datagram is one message: its whole length is learnt (MSG_TRUNC), bytes beyond the room
    // are dropped by the kernel, and only a datagram of exactly `size` bytes is delivered.
    uint64_t callStart = OS_QueryPerformanceCounter();
    double waitedMs = 0.0;
    short revents = 0;
    for (;;)
    {
        // Built anew each turn, as recvmsg writes the real address length back into the header.
        sockaddr_in from{};
        iovec part{room ? buffer->data + offset : nullptr, room};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof(from);
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        ssize_t got = recvmsg(m_Socket, &message, MSG_TRUNC);
        // Unlike on a stream, 0 is a valid result here: an empty datagram, which is skipped
        // because `size` is at least 1.
        if (got >= 0)
        {
            m_uiLastDatagramSize = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(got), UINT32_MAX));
            // The full length is compared, not the stored part: with size 80 and room 60, a
            // datagram of 80 bytes returns 1 although its last 20 are dropped. A skipped datagram
            // has already overwritten the buffer as far as the room allows.
            if (static_cast<uint64_t>(got) == size)
            {
                if (source)
                    *source = from;
                return 1;
            }
            // A datagram of another length is skipped; a flood of them cannot outlast the time-out.
            if (ElapsedMs(callStart) >= timeoutMs)
                return 0;
            continue;
        }
        int waited = AwaitReceive(errno, timeoutMs, &waitedMs, &revents);
        if (waited <= 0)
            return waited;
    }
}

int Socket::Send(const void* data, uint32_t size, uint32_t timeoutMs, sockaddr_in* destination)
{
    if (timeoutMs == 0)
        timeoutMs = SendTimeoutForSize(size);
    if (size == 0)
        return 1;
    if (m_Socket == -1)
    {
        errno = EBADF;
        return -1;
    }
    SetFamily(destination);
    const char* bytes = static_cast<const char*>(data);
    uint32_t sent = 0;
    double waitedMs = 0.0;
    short revents = 0;
    while (sent < size)
    {
        // MSG_NOSIGNAL: a peer that went away gives EPIPE, never SIGPIPE.
        ssize_t done = destination ? sendto(m_Socket, bytes + sent, size - sent, MSG_NOSIGNAL,
                                            reinterpret_cast<sockaddr*>(destination), sizeof(*destination))
                                   : send(m_Socket, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (done > 0)
        {
            // A stream may take only part, say 3,000 of 10,000 bytes; the next turn then goes on
            // at byte 3,000 with 7,000 left.
            sent += static_cast<uint32_t>(done);
            revents = 0;
            continue;
        }
        // A result of 0 is handled like a full send queue. A shortage of kernel memory (ENOMEM,
        // ENOBUFS) also leads to the wait instead of closing the socket.
        int error = done == 0 ? EAGAIN : errno;
        if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK && error != ENOMEM && error != ENOBUFS)
        {
            Log(LOG_LEVEL_ERROR, "Socket failed to send (Send) (%d)", error);
            Close();
            return -1;
        }
        if (revents & (POLLERR | POLLHUP))
        {
            // The wait reported a failure and the send still cannot proceed.
            Log(LOG_LEVEL_ERROR, "Socket failed to send (Poll) (%d)", PendingError(m_Socket));
            Close();
            return -1;
        }
        // On a stream, part of the data may already have been sent when this returns 0, and the
        // result does not say how much.
        if (waitedMs >= timeoutMs)
            return 0;
        if (WaitReady(POLLOUT, timeoutMs - waitedMs, &waitedMs, &revents) < 0)
        {
            Log(LOG_LEVEL_ERROR, "Socket failed to send (Poll) (%d)", errno);
            Close();
            return -1;
        }
    }
    return 1;
}

// On success `connection` is overwritten whole, so it must not hold an open descriptor, which
// would be lost.
int Socket::Accept(Socket* connection)
{
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    int fd = accept4(m_Socket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0)
    {
        int error = errno;
        // After these errors the listener stays open and can be asked again; any other error
        // closes the listener itself.
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == EPERM || error == ECONNABORTED)
            return 0;
        Log(LOG_LEVEL_ERROR, "Socket failed to Accept (%d)", error);
        Close();
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // Socket has no destructor, so the descriptor outlives this local and passes to the copy in
    // `connection`. The failure path below therefore has to close it by hand.
    Socket accepted(fd);
    if (!accepted.SetNonBlockingMode(1))
    {
        close(fd);
        return 0;
    }
    accepted.m_PeerAddress = peer;
    socklen_t localLength = sizeof(accepted.m_LocalAddress);
    getsockname(fd, reinterpret_cast<sockaddr*>(&accepted.m_LocalAddress), &localLength);
    *connection = accepted;
    return 1;
}

int Socket::Connect(sockaddr_in* remote)
{
    SetFamily(remote);
    if (m_Socket == -1 || !remote)
    {
        errno = EBADF;
        return -1;
    }
    // Non-blocking connect with a bounded wait: the caller's loop never stalls for the system's
    // full connection time-out.
    SetNonBlockingMode(1);
    int error = 0;
    if (connect(m_Socket, reinterpret_cast<sockaddr*>(remote), sizeof(*remote)) != 0)
    {
        error = errno;
        // An interrupted connect goes on in the background like one in progress, so both wait for
        // the outcome.
        if (error == EINPROGRESS || error == EINTR)
        {
            double waitedMs = 0.0;
            // This value stays if the loop runs out without an event.
            error = ETIMEDOUT;
            while (waitedMs < ConnectTimeoutMs)
            {
                short revents = 0;
                int ready = WaitReady(POLLOUT, ConnectTimeoutMs - waitedMs, &waitedMs, &revents);
                if (ready < 0)
                {
                    error = errno;
                    break;
                }
                // WaitReady also returns 1 without events after a signal; the loop then waits for
                // the time that is left.
                if (ready > 0 && revents)
                {
                    // Writable or failed: the outcome of the attempt is the socket's pending error.
                    int pending = 0;
                    socklen_t length = sizeof(pending);
                    error = getsockopt(m_Socket, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 ? pending : errno;
                    break;
                }
            }
        }
    }
    if (error != 0)
    {
        if (error == EINTR || error == ENETUNREACH || error == ETIMEDOUT || error == ECONNREFUSED)
        {
            // SO_ERROR delivers the reason as a value without setting errno, so it is stored there
            // for the caller.
            errno = error;
            return 0;
        }
        Log(LOG_LEVEL_ERROR, "Socket failed to Connect (%d)", error);
        Close();
        errno = error;
        return -1;
    }
    m_PeerAddress = *remote;
    socklen_t length = sizeof(m_LocalAddress);
    // Read only now, since connecting an unbound socket makes the system choose the local address
    // and port.
    getsockname(m_Socket, reinterpret_cast<sockaddr*>(&m_LocalAddress), &length);
    return 1;
}

void Socket::GetNetworkAdapterList(std::vector<NETWORK_ADAPTER_DESC>* adapters,
                                   std::vector<in_addr>* broadcastAddresses)
{
    ifaddrs* list = nullptr;
    NETWORK_ADAPTER_DESC fallback{};
    bool haveFallback = false;
    // The caller's vectors may already hold entries, so "nothing found" is judged against these
    // starting sizes.
    size_t firstAdapter = adapters->size();
    size_t firstBroadcast = broadcastAddresses->size();
    if (getifaddrs(&list) == 0)
    {
        for (ifaddrs* entry = list; entry; entry = entry->ifa_next)
        {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
                continue;
            NETWORK_ADAPTER_DESC adapter{};
            snprintf(adapter.name, sizeof(adapter.name), "%s", entry->ifa_name ? entry->ifa_name : "");
            adapter.address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
            adapter.mask = entry->ifa_netmask ? reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr : 0;
            // Loopback cannot broadcast; it is kept aside for a host that has nothing else.
            if ((entry->ifa_flags & IFF_LOOPBACK) || adapter.address == htonl(kLoopbackAddress))
            {
                if (!haveFallback || adapter.address == htonl(kLoopbackAddress))
                {
                    fallback = adapter;
                    haveFallback = true;
                }
                continue;
            }
            if (!(entry->ifa_flags & IFF_BROADCAST) || !entry->ifa_broadaddr)
                continue;
            // Adapter and broadcast address are appended as a pair, so new entries at the same
            // position belong together.
            adapters->push_back(adapter);
            broadcastAddresses->push_back(reinterpret_cast<sockaddr_in*>(entry->ifa_broadaddr)->sin_addr);
        }
        freeifaddrs(list);
    }
    if (adapters->size() == firstAdapter && haveFallback)
    {
        adapters->push_back(fallback);
        in_addr broadcast{};
        broadcast.s_addr = htonl(kLoopbackBroadcast);
        broadcastAddresses->push_back(broadcast);
    }
    // True only when neither a broadcast adapter nor a loopback one was found; the address added
    // here then has no adapter beside it.
    if (broadcastAddresses->size() == firstBroadcast)
    {
        in_addr broadcast{};
        broadcast.s_addr = INADDR_BROADCAST;
        broadcastAddresses->push_back(broadcast);
    }
}

uint32_t Socket::PickAdddress(uint32_t address, uint32_t mask)
{
    if (address == 0 || mask == 0)
        return address;
    std::vector<NETWORK_ADAPTER_DESC> adapters;
    std::vector<in_addr> broadcasts;
    GetNetworkAdapterList(&adapters, &broadcasts);
    for (const NETWORK_ADAPTER_DESC& adapter : adapters)
        if (((adapter.address ^ address) & mask) == 0)
            return adapter.address;
    return 0xFFFFFFFF;
}
