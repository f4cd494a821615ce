// Reader of a node's data stream (TCP 5600 + NodeID): one packet at a time, prefix and header checked
// before the data is read or thrown away. Also the recovery datagram sender.
//
// Threads: an object is used by one thread at a time; it owns its socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common/Socket.h"
#include "Protocol/CtrlCodec.h"

struct AcqCtlStreamPacket
{
    // Packed records, placed on 8-byte boundaries so that their fields can be used in place.
    alignas(8) STREAM_PACKET_PREFIX prefix{};
    alignas(8) STREAM_FRAME_HEADER frame{};          // packet type 0
    alignas(8) STREAM_TELEMETRY_HEADER telemetry{};  // packet type 1
    std::vector<uint8_t> data;                       // kept only when asked for
};

class AcqCtlStreamReader
{
public:
    // Largest data part taken from a node: frames are at most a few hundred MiB.
    static constexpr uint32_t MaxData = 1u << 30;

    AcqCtlStreamReader() = default;
    ~AcqCtlStreamReader() { Close(); }
    AcqCtlStreamReader(const AcqCtlStreamReader&) = delete;
    AcqCtlStreamReader& operator=(const AcqCtlStreamReader&) = delete;

    bool Connect(const std::string& host, uint16_t port, std::string* error);
    // 1 a packet was read; 0 none began within timeoutMs; -1 the stream ended or was malformed.
    int Next(AcqCtlStreamPacket* packet, uint32_t timeoutMs, bool keepData);
    void Close() { m_socket.Close(); }
    // For a wait over several sockets at once (-1 when closed).
    int Descriptor() const { return m_socket.m_Socket; }

private:
    Socket m_socket;
};

// Creates the directory (and its parents) where frames are to be saved; false with the reason.
bool AcqCtlMakeDirectory(const std::string& directory, std::string* error);

// A frame number in a file name: zero-padded, so that the files of a stream sort in frame order.
std::string AcqCtlFrameNumberText(uint64_t frameNumber);
// Writes the data of a frame packet to <directory>/<type>-<device>-<request>-<frame><extension>
// (numbers in decimal, the frame zero-padded); false with the reason.
bool AcqCtlSaveStreamData(const AcqCtlStreamPacket& packet, const std::string& directory, std::string* error,
                          const char* extension = ".bin");

// Sends a 36-byte recovery datagram with `code` to host:port (node 5700 + NodeID, manager 5559).
bool AcqCtlSendRecovery(const std::string& host, uint16_t port, uint32_t code, std::string* error);
