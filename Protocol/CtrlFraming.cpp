/*
 * Reads and writes whole control packets on a stream socket, so that a header is never looked for
 * in the middle of a packet. All traffic goes through Piece, which picks a time-out and closes the
 * socket on failure, and Transfer, which loops over non-blocking recv or send and poll. A packet
 * is handled as consecutive pieces; whether an earlier piece already moved decides if a time-out
 * is harmless or ends the connection. For a reply, the header must be read first and then handed
 * to the routine for the rest, where CtrlResponseParser sets the size of each next part.
 */
#include "Protocol/CtrlFraming.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

#include "Protocol/CtrlResponseParser.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Moves bytes between the descriptor and data until `size` bytes are done, counting them in *moved.
// Socket only tells done or time-out; the framing must know whether any byte moved before a
// time-out, so it drives the descriptor itself. Result 1 done, 0 time-out, -1 error or peer closed.
int Transfer(int descriptor, bool reading, uint8_t* data, uint64_t size, uint32_t timeoutMs, uint64_t* moved)
{
    // One start time serves the whole piece, so several short waits share a single time-out
    // instead of each getting a fresh one.
    const Clock::time_point start = Clock::now();
    while (*moved < size)
    {
        // MSG_DONTWAIT keeps the call from blocking past the time-out even on a blocking
        // descriptor. MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of
        // raising SIGPIPE, which by default ends the process.
        const ssize_t done = reading ? recv(descriptor, data + *moved, size - *moved, MSG_DONTWAIT)
                                     : send(descriptor, data + *moved, size - *moved, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (done > 0)
        {
            *moved += uint64_t(done);
            continue;
        }
        if (done == 0)
            return -1;  // reading: the peer closed the connection
        if (errno == EINTR)
            continue;
        // A send that finds no kernel memory or buffer space is retried until the time-out, like a
        // full socket; for a read the same errors are final.
        const bool wait =
            errno == EAGAIN || errno == EWOULDBLOCK || (!reading && (errno == ENOMEM || errno == ENOBUFS));
        if (!wait)
            return -1;
        const int64_t waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (waited >= int64_t(timeoutMs))
            return 0;
        pollfd ready{descriptor, short(reading ? POLLIN : POLLOUT), 0};
        // Waits only for what is left: with a time-out of 5000 ms and 1200 ms gone, at most 3800
        // ms. When poll runs out or is interrupted, the loop tries the transfer once more before
        // the time-out is reported.
        const int result = poll(&ready, 1, int(int64_t(timeoutMs) - waited));
        if (result < 0 && errno != EINTR)
            return -1;
        // A hang-up while reading still lets recv deliver what was sent before it; recv then says 0.
        if (result > 0 && (ready.revents & (POLLERR | POLLNVAL | (reading ? 0 : POLLHUP))))
            return -1;
    }
    return 1;
}

// One piece of a packet. Closes the connection on an error and on a time-out after any byte of the
// packet moved; reports 0 only for a time-out before the packet's first byte.
int Piece(Socket& socket, bool reading, const void* data, uint64_t size, uint32_t timeoutMs, bool packetStarted)
{
    if (socket.m_Socket < 0)
        return -1;
    if (!size)
        return 1;
    // Sizes are clamped before the cast, since 4 GiB would otherwise wrap to 0 and be given the
    // time-out of an empty piece.
    if (!timeoutMs)
        timeoutMs = reading ? Socket::ReceiveTimeoutForSize(uint32_t(std::min<uint64_t>(size, UINT32_MAX)))
                            : Socket::SendTimeoutForSize(uint32_t(std::min<uint64_t>(size, UINT32_MAX)));
    uint64_t moved = 0;
    const int result =
        Transfer(socket.m_Socket, reading, static_cast<uint8_t*>(const_cast<void*>(data)), size, timeoutMs, &moved);
    if (result == 1)
        return 1;
    // Both conditions are needed: a later piece may have moved nothing itself while the peer
    // already holds or has sent the packet's beginning.
    if (result == 0 && !packetStarted && moved == 0)
        return 0;
    socket.Close();
    return -1;
}

}  // namespace

int CtrlReceiveExact(Socket& socket, void* data, uint32_t size, uint32_t timeoutMs, bool packetStarted)
{
    return Piece(socket, true, data, size, timeoutMs, packetStarted);
}

int CtrlDrainBody(Socket& socket, uint64_t size, uint64_t absoluteLimit)
{
    if (size > absoluteLimit)
    {
        socket.Close();
        return -1;
    }
    // The time-out is taken from the whole body and shared by all scratch-sized pieces; 40,000
    // bytes are read as 16,384, 16,384 and 7,232.
    const uint32_t timeoutMs = Socket::ReceiveTimeoutForSize(uint32_t(std::min<uint64_t>(size, UINT32_MAX)));
    const Clock::time_point start = Clock::now();
    uint8_t scratch[16384];
    while (size)
    {
        const int64_t waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        // Once the time is used up, 1 ms is passed rather than 0, because Piece takes 0 as a
        // request for the time-out by size. Bytes that have already arrived can still be taken.
        const uint32_t left = waited >= int64_t(timeoutMs) ? 1 : uint32_t(int64_t(timeoutMs) - waited);
        const uint64_t piece = std::min<uint64_t>(size, sizeof(scratch));
        if (Piece(socket, true, scratch, piece, left, true) != 1)
            return -1;
        size -= piece;
    }
    return 1;
}

int CtrlReceiveBody(Socket& socket, Buffer* buffer, uint32_t size, uint32_t timeoutMs)
{
    if (!size)
        return 1;
    // UINT64_MAX switches the size limit off here, so the drain fails only on a time-out or a
    // connection error.
    if (!buffer->Grow(size))
        return CtrlDrainBody(socket, size, UINT64_MAX) == 1 ? 0 : -1;
    return Piece(socket, true, buffer->data, size, timeoutMs, true);
}

int CtrlSendPacket(Socket& socket, const void* header, uint32_t headerSize, const void* middle, uint32_t middleSize,
                   const void* body, uint32_t bodySize, uint32_t firstTimeoutMs)
{
    // A null pointer counts as size 0 whatever size was passed, so the loop below needs to test
    // the size alone.
    const struct
    {
        const void* data;
        uint32_t size;
    } pieces[3] = {{header, header ? headerSize : 0}, {middle, middle ? middleSize : 0}, {body, body ? bodySize : 0}};
    bool started = false;
    for (const auto& piece : pieces)
    {
        if (!piece.size)
            continue;
        // After the first non-empty piece, the caller's time-out gives way to 0 (by size), and a
        // time-out closes the connection. Result 0 can therefore only mean that nothing of the
        // packet was sent.
        const int result = Piece(socket, false, piece.data, piece.size, started ? 0 : firstTimeoutMs, started);
        if (result != 1)
            return result;
        started = true;
    }
    return 1;
}

int CtrlReceiveRequestHeader(Socket& socket, CTRL_REQUEST__PACKET_HEADER* header, uint32_t timeoutMs)
{
    return CtrlReceiveExact(socket, header, sizeof(*header), timeoutMs, false);
}

int CtrlSendRequest(Socket& socket, uint32_t command, uint32_t requestId, uint32_t step, const void* body,
                    uint32_t size, uint32_t firstTimeoutMs)
{
    // The announced size drops to 0 when the body is null, so the header never promises bytes that
    // are not sent. CtrlSendPacket below gets this same value.
    const CTRL_REQUEST__PACKET_HEADER header{command, body ? size : 0, requestId, step};
    return CtrlSendPacket(socket, &header, sizeof(header), nullptr, 0, body, header.size, firstTimeoutMs);
}

int CtrlReceiveResponseHeader(Socket& socket, CTRL_RESPONSE__PACKET_HEADER* header, uint32_t timeoutMs)
{
    return CtrlReceiveExact(socket, header, sizeof(*header), timeoutMs, false);
}

int CtrlReceiveResponseRest(Socket& socket, const CTRL_RESPONSE__PACKET_HEADER& header,
                            const CTRL_RESPONSE_LIMITS& limits, Buffer* body, CtrlResponse* response)
{
    CtrlResponseParser parser(limits);
    // Counts beyond the limits cannot be trusted to find the next packet: close.
    if (parser.Feed(reinterpret_cast<const uint8_t*>(&header)) != CTRL_DECODE__OK)
    {
        socket.Close();
        return -1;
    }
    std::vector<uint8_t> part;
    while (!parser.Done())
    {
        if (parser.WantsBody())
        {
            // The body bypasses the parser and goes straight into the caller's buffer, or is
            // discarded. Result 0 comes from a buffer that could not grow: the body has been
            // consumed, so the next header can still be read.
            const int result = body ? CtrlReceiveBody(socket, body, header.size, 0)
                                    : CtrlDrainBody(socket, header.size, CTRL_DRAIN_LIMIT);
            if (result != 1)
                return result < 0 ? -1 : 0;
            parser.BodyTaken();
            break;
        }
        part.resize(parser.NextPartSize());
        // The packet counts as started because its header was already read, so even a time-out
        // before this part's first byte closes the connection.
        if (CtrlReceiveExact(socket, part.data(), uint32_t(part.size()), 0, true) != 1)
            return -1;
        if (parser.Feed(part.data()) != CTRL_DECODE__OK)
        {
            socket.Close();
            return -1;
        }
    }
    // The result is moved out only after the whole packet was taken, so on every earlier return
    // the caller's object is left unchanged.
    if (response)
        *response = std::move(parser.Response());
    return 1;
}

int CtrlReceiveResponse(Socket& socket, const CTRL_RESPONSE_LIMITS& limits, CtrlResponse* response, uint32_t timeoutMs)
{
    CTRL_RESPONSE__PACKET_HEADER header;
    const int result = CtrlReceiveResponseHeader(socket, &header, timeoutMs);
    if (result != 1)
        return result;
    Buffer body(1);
    const int rest = CtrlReceiveResponseRest(socket, header, limits, &body, response);
    // The length comes from the header, since the buffer itself is not asked how many bytes belong
    // to this packet.
    if (rest == 1 && header.size)
        response->body.assign(body.data, body.data + header.size);
    return rest;
}

int CtrlSendResponse(Socket& socket, const CtrlResponse& response)
{
    std::vector<uint8_t> packet;
    if (!CtrlEncodeResponse(response, &packet))
        return -1;
    const uint32_t head = sizeof(CTRL_RESPONSE__PACKET_HEADER);
    // The encoded packet is split after the 37-byte header, and everything behind it, body
    // included, goes out as the middle piece. Only a time-out before the first header byte leaves
    // the connection open.
    return CtrlSendPacket(socket, packet.data(), head, packet.data() + head, uint32_t(packet.size() - head), nullptr,
                          0);
}
