// Control connection of the stand-in remote client to the manager (TCP 5555): connect, identify
// with a 303 of sender 0, send requests, read replies and notifications whole.
//
// Threads: an object is used by one thread at a time; it owns its socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/Socket.h"
#include "Protocol/CtrlCodec.h"

class AcqCtlClient
{
public:
    AcqCtlClient() = default;
    ~AcqCtlClient() { Close(); }
    AcqCtlClient(const AcqCtlClient&) = delete;
    AcqCtlClient& operator=(const AcqCtlClient&) = delete;

    // Connects to host (dotted IPv4) and port. False with the reason in *error.
    bool Connect(const std::string& host, uint16_t port, std::string* error);
    // Sends the identity packet of a client (303, sender 0).
    bool Identify(std::string* error);
    bool SendRequest(uint32_t command, const std::vector<uint8_t>& body, uint32_t requestId, std::string* error);
    // 1 a packet was read; 0 none began within timeoutMs; -1 the connection failed or the peer sent a
    // packet whose counts cannot be trusted (the connection is closed then).
    int Receive(CtrlResponse* response, uint32_t timeoutMs);
    void Close() { m_socket.Close(); }
    bool IsOpen() const { return m_socket.m_Socket >= 0; }
    // For a wait over several sockets at once (-1 when closed).
    int Descriptor() const { return m_socket.m_Socket; }

private:
    Socket m_socket;
};

// The reply (200 to 212) to the request with that id; notifications and others' replies are not.
inline bool AcqCtlIsReplyTo(const CtrlResponse& response, uint32_t requestId)
{
    return response.requestId == requestId && response.command >= CTRL_RESPONSE__FIRST &&
           response.command <= CTRL_RESPONSE__LAST;
}
// An error entry with code 2 or more: the request failed on that node (or the manager).
inline bool AcqCtlCarriesFailure(const CtrlResponse& response)
{
    for (const CtrlErrorEntry& entry : response.entries)
        if (entry.code >= ERROR_CODE__REQUEST_FAILED)
            return true;
    return false;
}

// Parses a dotted IPv4 address into *address (network byte order).
bool AcqCtlParseAddress(const std::string& host, uint16_t port, sockaddr_in* address);

// Milliseconds since start on the steady clock, by which acqctl's waits are counted.
inline uint32_t AcqCtlMillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return uint32_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}
