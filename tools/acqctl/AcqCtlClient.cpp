/*
 * Wraps one TCP socket to the manager. Connect opens it, Identify announces the client, and after
 * that requests go out through SendRequest and packets come in one at a time through Receive.
 * Receive does not match replies to requests; the caller does that by request id.
 */
#include "tools/acqctl/AcqCtlClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include "Protocol/CtrlFraming.h"

bool AcqCtlParseAddress(const std::string& host, uint16_t port, sockaddr_in* address)
{
    std::memset(address, 0, sizeof(*address));
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    // inet_pton returns 1 only for a valid dotted address and does no name lookup, so "localhost"
    // gives false here.
    return inet_pton(AF_INET, host.c_str(), &address->sin_addr) == 1;
}

bool AcqCtlClient::Connect(const std::string& host, uint16_t port, std::string* error)
{
    // Lets the same object connect again: an earlier socket is closed before a new one is created.
    Close();
    sockaddr_in address;
    if (!AcqCtlParseAddress(host, port, &address))
    {
        *error = "not an IPv4 address: " + host;
        return false;
    }
    if (m_socket.Create(nullptr, IPPROTO_TCP, SOCKET_MODE_NO_BIND) != 1)
    {
        *error = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    // The message is built before Close(), since closing could change errno.
    if (m_socket.Connect(&address) != 1)
    {
        *error = "cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        Close();
        return false;
    }
    return true;
}

bool AcqCtlClient::Identify(std::string* error)
{
    CtrlResponse identity;
    identity.command = NOTIFICATION__IDENTITY;
    identity.sender = 0;
    // The identity carries a single entry with code 0, so it reports no error.
    identity.entries = {CtrlErrorEntry{0, 0, ""}};
    if (CtrlSendResponse(m_socket, identity) != 1)
    {
        *error = "cannot send the identity packet";
        return false;
    }
    return true;
}

bool AcqCtlClient::SendRequest(uint32_t command, const std::vector<uint8_t>& body, uint32_t requestId,
                               std::string* error)
{
    // Refused before any byte is sent, and before the size is narrowed to 32 bits for the call
    // below.
    if (body.size() > CTRL_MAX_BODY)
    {
        *error = "request body too large";
        return false;
    }
    if (CtrlSendRequest(m_socket, command, requestId, 0, body.data(), uint32_t(body.size())) != 1)
    {
        *error = std::string("cannot send ") + CtrlCommandName(command);
        return false;
    }
    return true;
}

int AcqCtlClient::Receive(CtrlResponse* response, uint32_t timeoutMs)
{
    if (!IsOpen())
        return -1;
    const int result = CtrlReceiveResponse(m_socket, CTRL_LIMITS__CLIENT, response, timeoutMs);
    return result;
}
