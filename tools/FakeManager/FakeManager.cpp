/*
 * Plays the manager's end of the control connection and of the discovery exchange over real
 * sockets. On the control side, a node is accepted first, and its packets then pass through one
 * chain: AwaitPacket waits for one to begin, ReceivePacket reads and checks it, and
 * ReceiveMatching repeats this until a predicate accepts one. Listen must come before AcceptNode,
 * which sets the m_Node socket that sending and receiving share. The discovery side is a thread
 * that sleeps in poll on an eventfd and a UDP socket, and Close ends it through the eventfd.
 */
#include "tools/FakeManager/FakeManager.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Protocol/CtrlFraming.h"
#include "Protocol/CtrlLiveness.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Goes to zero or below once the deadline has passed. The cast cuts fractions, so 0.9 ms left
// already counts as 0 and a loop testing for <= 0 ends slightly early.
int64_t LeftMs(Clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// Takes a dotted IPv4 address, not a host name, since inet_pton resolves nothing. Port 0 leaves
// the choice of port to the system.
bool MakeAddress(const std::string& text, uint16_t port, sockaddr_in* address)
{
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    return inet_pton(AF_INET, text.c_str(), &address->sin_addr) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// FakeManager

FakeManager::~FakeManager()
{
    m_Node.Close();
    m_Listener.Close();
}

bool FakeManager::Listen(const std::string& address, uint16_t port, std::string* error)
{
    sockaddr_in local;
    if (!MakeAddress(address, port, &local))
    {
        *error = "bad address " + address;
        return false;
    }
    if (m_Listener.Create(&local, IPPROTO_TCP, SOCKET_MODE_LISTEN) != 1)
    {
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool FakeManager::AcceptNode(uint32_t timeoutMs, CtrlResponse* identity, std::string* error)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        const int64_t left = LeftMs(deadline);
        if (left <= 0)
        {
            *error = "no node connected";
            return false;
        }
        pollfd ready{m_Listener.m_Socket, POLLIN, 0};
        // A time-out or a failed poll goes back to the deadline check above, which decides whether
        // to give up.
        if (poll(&ready, 1, static_cast<int>(left)) <= 0)
            continue;
        Socket accepted;
        if (m_Listener.Accept(&accepted) != 1)
            continue;
        m_Node.Close();
        m_Node = accepted;
        break;
    }
    CtrlResponse first;
    const int64_t left = LeftMs(deadline);
    // The identity gets at least a second even when the connection came late: with timeoutMs 5000
    // and a node connecting after 4800 ms, about 200 ms are left but 1000 are allowed.
    // ReceivePacket is called directly because Receive would drop an identity as a sign of life.
    if (ReceivePacket(&first, static_cast<uint32_t>(left > 1000 ? left : 1000)) != 1)
    {
        *error = "no identity from the node";
        return false;
    }
    if (first.command != NOTIFICATION__IDENTITY)
    {
        *error = "first packet is " + std::to_string(first.command) + ", not the identity";
        return false;
    }
    if (identity)
        *identity = first;
    return true;
}

bool FakeManager::Send(uint32_t command, const std::vector<uint8_t>& body, uint32_t requestId, uint32_t step)
{
    return CtrlSendRequest(m_Node, command, requestId, step, body.data(), static_cast<uint32_t>(body.size()), 2000) ==
           1;
}

bool FakeManager::SendRaw(const void* data, uint32_t size)
{
    // The bytes go out as the first part, with the other two parts empty, so no header is built
    // around them.
    return CtrlSendPacket(m_Node, data, size, nullptr, 0, nullptr, 0, 2000) == 1;
}

int FakeManager::AwaitPacket(uint32_t timeoutMs)
{
    // Fixed once for the whole call, so a node that keeps sending signs of life cannot extend the
    // wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        if (m_Node.m_Socket < 0)
            return -1;
        pollfd ready{m_Node.m_Socket, POLLIN, 0};
        // Clamped at 0 because poll takes a negative time-out as waiting forever. With 0 it still
        // looks once, so a packet already queued is found after the deadline.
        const int result = poll(&ready, 1, static_cast<int>(std::max<int64_t>(0, LeftMs(deadline))));
        if (result <= 0)
            return result == 0 ? 0 : -1;
        // A whole header is looked at without taking it: a sign of life is dropped, anything else left
        // for the caller.
        CTRL_RESPONSE__PACKET_HEADER header;
        const ssize_t seen = recv(m_Node.m_Socket, &header, sizeof(header), MSG_PEEK | MSG_DONTWAIT);
        // A partial header also counts as a beginning packet, and so does a closed connection,
        // where recv gives 0. ReceivePacket then waits for the rest or meets the failure.
        if (seen < static_cast<ssize_t>(sizeof(header)) || !CtrlIsHeartbeat(header.command))
            return 1;
        CtrlResponse heartbeat;
        if (ReceivePacket(&heartbeat, 2000) != 1)
            return -1;
    }
}

int FakeManager::Receive(CtrlResponse* packet, uint32_t timeoutMs)
{
    const int waited = AwaitPacket(timeoutMs);
    // timeoutMs covers the wait for a packet to begin; reading it has its own limits of 2000 ms.
    return waited == 1 ? ReceivePacket(packet, 2000) : waited;
}

int FakeManager::ReceivePacket(CtrlResponse* packet, uint32_t timeoutMs)
{
    if (m_Node.m_Socket < 0)
        return -1;
    pollfd ready{m_Node.m_Socket, POLLIN, 0};
    const int result = poll(&ready, 1, static_cast<int>(timeoutMs));
    if (result == 0)
        return 0;
    if (result < 0)
        return -1;
    CTRL_RESPONSE__PACKET_HEADER header;
    const int head = CtrlReceiveResponseHeader(m_Node, &header, 2000);
    if (head != 1)
        return head == 0 ? 0 : -1;
    // The manager's own rules for a node's packet: code, body bounds, one entry, text length.
    if (!CtrlCheckNodePacket(header, header.sender))
    {
        // After a refused header its size cannot be relied on to find where the next packet
        // starts, so the stream is given up.
        m_Node.Close();
        return -1;
    }
    Buffer body(1);
    const int rest = CtrlReceiveResponseRest(m_Node, header, CTRL_LIMITS__NODE_PACKET, &body, packet);
    if (rest != 1)
        return -1;
    // The body buffer is local to this call, so the packet takes its own copy of the header.size
    // bytes.
    packet->body.assign(body.data, body.data + header.size);
    return 1;
}

bool FakeManager::ReceiveMatching(const std::function<bool(const CtrlResponse&)>& wanted, CtrlResponse* match,
                                  std::vector<CtrlResponse>* others, uint32_t timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        // Recomputed for each packet, so unwanted ones use up the same time allowance.
        const int64_t left = LeftMs(deadline);
        if (left <= 0)
            return false;
        CtrlResponse next;
        const int result = Receive(&next, static_cast<uint32_t>(left));
        if (result < 0)
            return false;
        if (result == 0)
            continue;
        if (wanted(next))
        {
            if (match)
                *match = std::move(next);
            return true;
        }
        // Without a list, packets that do not match are read and lost. With one, those gathered
        // stay there even when the call returns false.
        if (others)
            others->push_back(std::move(next));
    }
}

bool FakeManager::ReceiveUntil(uint32_t command, CtrlResponse* packet, uint32_t timeoutMs,
                               std::vector<CtrlResponse>* skipped)
{
    return ReceiveMatching([command](const CtrlResponse& next) { return next.command == command; }, packet, skipped,
                           timeoutMs);
}

bool FakeManager::Exchange(uint32_t command, const std::vector<uint8_t>& body, uint32_t requestId, uint32_t markerId,
                           std::vector<CtrlResponse>* packets, uint32_t timeoutMs)
{
    packets->clear();
    // The marker bounds the collection: whatever the node sends after the marker's answer is not
    // in *packets. markerId must differ from requestId when command is itself GET_STATUS, or the
    // first answer would end the collection.
    if (!Send(command, body, requestId) || !Send(CTRL_REQUEST__GET_STATUS, {}, markerId))
        return false;
    return ReceiveMatching(
        [markerId](const CtrlResponse& next) { return next.command == RESPONSE__STATUS && next.requestId == markerId; },
        nullptr, packets, timeoutMs);
}

bool FakeManager::Silent(uint32_t waitMs)
{
    // A failed connection gives -1, so it does not pass for silence.
    return AwaitPacket(waitMs) == 0;
}

// ---------------------------------------------------------------------------------------------
// FakeDiscoveryEcho

bool FakeDiscoveryEcho::Open(const Options& options, std::string* error)
{
    // Ends an earlier run first, because Run reads m_Options and the sockets without a lock. The
    // counters carry on from their old values.
    Close();
    m_Options = options;
    sockaddr_in local;
    if (!MakeAddress(options.bindAddress, CTRL_PORT__DISCOVERY, &local))
    {
        *error = "bad address " + options.bindAddress;
        return false;
    }
    if (m_Socket.Create(&local, IPPROTO_UDP, SOCKET_MODE_BIND) != 1)
    {
        *error = "cannot bind the discovery echo: " + std::string(strerror(errno));
        return false;
    }
    if (!options.foreignSourceAddress.empty())
    {
        sockaddr_in foreign;
        if (!MakeAddress(options.foreignSourceAddress, 0, &foreign) ||
            m_Foreign.Create(&foreign, IPPROTO_UDP, SOCKET_MODE_BIND) != 1)
        {
            *error = "cannot bind the foreign echo source " + options.foreignSourceAddress;
            m_Socket.Close();
            return false;
        }
    }
    m_iWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_iWakeFd < 0)
    {
        *error = "eventfd failed";
        Close();
        return false;
    }
    // Started last, when the options, sockets and eventfd that Run uses are in place.
    m_Thread = std::thread([this] { Run(); });
    return true;
}

// Can be called repeatedly or without Open. The thread is joined before the descriptors are
// closed, so Run never polls a closed one.
void FakeDiscoveryEcho::Close()
{
    if (m_Thread.joinable())
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_iWakeFd, &one, sizeof(one));
        m_Thread.join();
    }
    if (m_iWakeFd >= 0)
        close(m_iWakeFd);
    m_iWakeFd = -1;
    m_Socket.Close();
    m_Foreign.Close();
}

void FakeDiscoveryEcho::Run()
{
    for (;;)
    {
        pollfd ready[2] = {{m_iWakeFd, POLLIN, 0}, {m_Socket.m_Socket, POLLIN, 0}};
        if (poll(ready, 2, -1) < 0)
            continue;
        // Checked before the datagram, so a stop request wins over waiting input. The eventfd is
        // not read, so it stays readable until Close.
        if (ready[0].revents)
            return;
        CTRL_PACKET__DISCOVERY packet{};
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t got = recvfrom(m_Socket.m_Socket, &packet, sizeof(packet), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (got != static_cast<ssize_t>(sizeof(packet)) || !CtrlIsNodeDiscovery(packet))
            continue;
        // Must precede the name comparison below, since text from the network may lack its closing
        // zero.
        CtrlTerminateStrings(packet);
        // Counted before the answer and cluster name tests, so DatagramsReceived includes
        // datagrams that get no echo.
        m_uiReceived++;
        m_uiLastSource = from.sin_addr.s_addr;
        if (!m_Options.answer)
            continue;
        if (!m_Options.clusterName.empty() && strcasecmp(packet.clusterName, m_Options.clusterName.c_str()) != 0)
            continue;
        if (m_Options.sendWrongIdentityFirst)
        {
            // Changed in a copy, so the true echo below keeps the right identity.
            CTRL_PACKET__DISCOVERY wrong = packet;
            std::memcpy(wrong.identity, szClientDiscoverySignature, sizeof(wrong.identity));
            sendto(m_Socket.m_Socket, &wrong, sizeof(wrong), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
        }
        // Carries the right identity, so the source address is what sets it apart from the true
        // echo.
        if (m_Foreign.m_Socket >= 0)
            sendto(m_Foreign.m_Socket, &packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
        // Just this echo is counted: with both decoys enabled, one datagram draws three replies
        // but raises EchoesSent by 1.
        if (sendto(m_Socket.m_Socket, &packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from)) ==
            static_cast<ssize_t>(sizeof(packet)))
            m_uiEchoed++;
    }
}
