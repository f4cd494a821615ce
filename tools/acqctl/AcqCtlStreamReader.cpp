/*
 * Pulls packets off a node's TCP data stream, writes frame data to files and sends single UDP
 * datagrams. After Connect, each call of Next takes one packet in wire order: the prefix, the
 * header its type selects, then the data, which is kept or drained. A kept frame can go on to the
 * save function, which builds the file name from the packet's own header. Next reports a bare
 * code, while the functions that return bool put the reason in *error.
 */
#include "tools/acqctl/AcqCtlStreamReader.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "Protocol/CtrlFraming.h"
#include "tools/acqctl/AcqCtlClient.h"

bool AcqCtlStreamReader::Connect(const std::string& host, uint16_t port, std::string* error)
{
    // An earlier connection is dropped first, even if the new address then proves unusable.
    Close();
    sockaddr_in address;
    if (!AcqCtlParseAddress(host, port, &address))
    {
        *error = "not an IPv4 address: " + host;
        return false;
    }
    if (m_socket.Create(nullptr, IPPROTO_TCP, SOCKET_MODE_NO_BIND) != 1 || m_socket.Connect(&address) != 1)
    {
        *error =
            "cannot connect to the data stream at " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        Close();
        return false;
    }
    return true;
}

int AcqCtlStreamReader::Next(AcqCtlStreamPacket* packet, uint32_t timeoutMs, bool keepData)
{
    if (m_socket.m_Socket < 0)
        return -1;
    uint8_t prefix[sizeof(STREAM_PACKET_PREFIX)];
    // Here timeoutMs bounds only the wait for the prefix; on 0 the caller can call again for the
    // same packet.
    const int result = CtrlReceiveExact(m_socket, prefix, sizeof(prefix), timeoutMs, false);
    if (result != 1)
        return result;
    if (CtrlDecodeStreamPrefix(prefix, sizeof(prefix), MaxData, &packet->prefix) != CTRL_DECODE__OK)
    {
        // After a bad prefix the start of the next packet is unknown, so the connection is given
        // up.
        Close();
        return -1;
    }
    void* header = packet->prefix.type == STREAM_PACKET__FRAME ? static_cast<void*>(&packet->frame)
                                                               : static_cast<void*>(&packet->telemetry);
    if (CtrlReceiveExact(m_socket, header, packet->prefix.headerLength, 0, true) != 1)
        return -1;
    // A reused packet object keeps the old values of the header not read this time, so prefix.type
    // tells which one is valid.
    packet->data.clear();
    // Telemetry is small and always decoded.
    if (!keepData && packet->prefix.type != STREAM_PACKET__TELEMETRY)
        return CtrlDrainBody(m_socket, packet->prefix.dataLength, MaxData);
    packet->data.resize(packet->prefix.dataLength);
    return CtrlReceiveExact(m_socket, packet->data.data(), packet->prefix.dataLength, 0, true);
}

bool AcqCtlMakeDirectory(const std::string& directory, std::string* error)
{
    std::error_code failure;
    std::filesystem::create_directories(directory, failure);
    if (failure)
        *error = "cannot create the directory " + directory + ": " + failure.message();
    return !failure;
}

std::string AcqCtlFrameNumberText(uint64_t frameNumber)
{
    // Holds the 20 digits of the largest uint64_t; 8 is a minimum width, so 42 gives 00000042 and
    // longer numbers are not cut.
    char text[24];
    std::snprintf(text, sizeof(text), "%08" PRIu64, frameNumber);
    return text;
}

bool AcqCtlSaveStreamData(const AcqCtlStreamPacket& packet, const std::string& directory, std::string* error,
                          const char* extension)
{
    const STREAM_FRAME_HEADER& frame = packet.frame;
    char name[64];
    // Type 0, device 3, stream 7 and frame 42 give /0-3-7-00000042.bin with the default extension.
    std::snprintf(name, sizeof(name), "/%u-%u-%" PRIu64 "-", frame.deviceType, frame.device, uint64_t(frame.streamId));
    const std::string path = directory + name + AcqCtlFrameNumberText(frame.frameNumber) + extension;
    FILE* file = std::fopen(path.c_str(), "wb");
    const bool written = file && std::fwrite(packet.data.data(), 1, packet.data.size(), file) == packet.data.size();
    // The close comes first so that it also happens after a short write; its result counts because
    // buffered data may be written only then.
    if ((file && std::fclose(file) != 0) || !written)
    {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool AcqCtlSendRecovery(const std::string& host, uint16_t port, uint32_t code, std::string* error)
{
    sockaddr_in address;
    if (!AcqCtlParseAddress(host, port, &address))
    {
        *error = "not an IPv4 address: " + host;
        return false;
    }
    Socket socket;
    if (socket.Create(nullptr, IPPROTO_UDP, SOCKET_MODE_NO_BIND) != 1)
    {
        *error = std::string("cannot create a UDP socket: ") + std::strerror(errno);
        return false;
    }
    const CTRL_PACKET__RECOVERY packet = CtrlMakeRecovery(code);
    // Success means that the datagram was sent, not that it arrived: UDP gives no confirmation.
    const bool sent = socket.Send(&packet, sizeof(packet), 0, &address) == 1;
    socket.Close();
    if (!sent)
        *error = "cannot send the recovery datagram to " + host + ":" + std::to_string(port);
    return sent;
}
