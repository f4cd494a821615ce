// FakeManager: a stand-in for the cluster manager on the node's side of the control connection, for
// the node's tests. It listens on the control port, takes one node connection with its 303 identity,
// sends requests (well-formed or raw bytes) and reads the node's replies and notifications with the
// manager's checks. FakeDiscoveryEcho answers the node's discovery broadcasts on UDP 5556, optionally
// first with a wrong identity or from another address, to show what the node refuses.
//
// Sockets are created by Listen / Open; in a test that uses a private network namespace, call those
// from inside the namespace (NetNamespace::Run). Everything else may run on any thread, since a socket
// keeps the namespace it was made in.
//
// Threads: a FakeManager is used by one thread. FakeDiscoveryEcho runs its own thread between Open and
// Close; its counters are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

#include "Common/Socket.h"
#include "Protocol/CtrlCodec.h"

class FakeManager
{
public:
    FakeManager() = default;
    ~FakeManager();
    FakeManager(const FakeManager&) = delete;
    FakeManager& operator=(const FakeManager&) = delete;

    // Listens on address:port (TCP). False with the reason in *error.
    bool Listen(const std::string& address, uint16_t port, std::string* error);
    // Waits up to timeoutMs for a node to connect (a newer connection replaces an older one) and reads
    // its first packet, which must be the 303 identity. The identity's header lands in *identity.
    bool AcceptNode(uint32_t timeoutMs, CtrlResponse* identity, std::string* error);
    void CloseNode() { m_Node.Close(); }
    bool NodeConnected() const { return m_Node.m_Socket >= 0; }
    // Address on this side that the node connected to (network byte order).
    uint32_t LocalAddressOfNode() const { return m_Node.m_LocalAddress.sin_addr.s_addr; }

    // Sends one request with its body.
    bool Send(uint32_t command, const std::vector<uint8_t>& body, uint32_t requestId, uint32_t step = 0);
    // Sends raw bytes on the connection (malformed headers and bodies).
    bool SendRaw(const void* data, uint32_t size);
    // Reads the next packet of the node within timeoutMs: 1 read, 0 none began, -1 the connection
    // failed or the packet broke the manager's rules (the connection is then closed). The node's signs
    // of life (its identity again, Protocol/CtrlLiveness.h) are read and dropped, as the manager does.
    int Receive(CtrlResponse* packet, uint32_t timeoutMs);
    // Reads packets until one whose command is `command` arrives (others are kept in *skipped when
    // given). False at the time-out or a failed connection.
    bool ReceiveUntil(uint32_t command, CtrlResponse* packet, uint32_t timeoutMs,
                      std::vector<CtrlResponse>* skipped = nullptr);
    // Sends the request, then a GET_STATUS with markerId, and collects every packet up to the 201
    // that answers the marker (not included). This shows what a request produced, also when it
    // produced nothing of its own. False when the 201 did not come within timeoutMs.
    bool Exchange(uint32_t command, const std::vector<uint8_t>& body, uint32_t requestId, uint32_t markerId,
                  std::vector<CtrlResponse>* packets, uint32_t timeoutMs);

    // True when nothing but signs of life arrives from the node within waitMs (the connection still
    // open). A packet that arrives is left to be received.
    bool Silent(uint32_t waitMs);

    // Receive without dropping signs of life (the identity).
    int ReceivePacket(CtrlResponse* packet, uint32_t timeoutMs);

private:
    // Waits up to timeoutMs for a packet that is no sign of life to begin, dropping signs of life: 1
    // one begins, 0 none, -1 the connection failed.
    int AwaitPacket(uint32_t timeoutMs);
    // Reads packets until `wanted` accepts one, moved into *match when given; the packets before it
    // are appended to *others when given. False at the time-out or a failed connection.
    bool ReceiveMatching(const std::function<bool(const CtrlResponse&)>& wanted, CtrlResponse* match,
                         std::vector<CtrlResponse>* others, uint32_t timeoutMs);

    Socket m_Listener;
    Socket m_Node;
};

class FakeDiscoveryEcho
{
public:
    struct Options
    {
        std::string bindAddress = "0.0.0.0";  // where the echo listens (port 5556)
        std::string clusterName;              // answer only datagrams with this name (any case); empty: all
        // Before the true echo, answer each datagram first with a wrong identity and, when set, from
        // a socket bound to this other address (a source the node must not take for the manager).
        bool sendWrongIdentityFirst = false;
        std::string foreignSourceAddress;
        bool answer = true;  // false: count the datagrams but never answer
    };

    FakeDiscoveryEcho() = default;
    ~FakeDiscoveryEcho() { Close(); }
    FakeDiscoveryEcho(const FakeDiscoveryEcho&) = delete;
    FakeDiscoveryEcho& operator=(const FakeDiscoveryEcho&) = delete;

    bool Open(const Options& options, std::string* error);
    void Close();

    uint32_t DatagramsReceived() const { return m_uiReceived.load(); }
    uint32_t EchoesSent() const { return m_uiEchoed.load(); }
    // Source address (network byte order) of the last discovery datagram.
    uint32_t LastSource() const { return m_uiLastSource.load(); }

private:
    void Run();

    Options m_Options;
    Socket m_Socket;
    Socket m_Foreign;
    int m_iWakeFd = -1;
    std::thread m_Thread;
    std::atomic<uint32_t> m_uiReceived{0};
    std::atomic<uint32_t> m_uiEchoed{0};
    std::atomic<uint32_t> m_uiLastSource{0};
};
