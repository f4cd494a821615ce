// PacketInbox: one packet of a connection, gathered as its bytes arrive, so that a peer that sends
// slowly never holds the manager's single thread. The packet comes in pieces whose sizes the owner
// names as it learns them: first the header, then what the header announces (text, body). A piece
// is kept (the header in the inbox, every other piece behind the ones kept before in its buffer) or
// thrown away. Each piece must be complete within the socket layer's time-out by its size, counted
// from the moment it began (the header's from its first byte): a deadline, never a wait.
//
// Threads: the manager's main thread only.
#pragma once

#include <chrono>
#include <cstdint>

#include "Common/Buffer.h"
#include "Common/Socket.h"
#include "CtrlProtocol.h"

class PacketInbox
{
public:
    using Clock = std::chrono::steady_clock;

    enum class Fill
    {
        Waiting,    // more bytes must come
        PieceDone,  // the piece in progress is complete: the owner names the next one or finishes
        Failed,     // the peer closed the connection or it failed; the socket is closed
    };

    static constexpr uint32_t MaxHeaderSize = 64;

    // headerSize: the fixed first piece of every packet (a node's reply header by default).
    explicit PacketInbox(uint32_t headerSize = sizeof(CTRL_RESPONSE__PACKET_HEADER));

    // Forgets the packet in progress; its next byte starts a new one. A buffer that a large packet
    // grew is given back.
    void Reset();
    // Reads what has arrived towards the piece in progress, without waiting. Never reads beyond it,
    // so that the next packet stays in the socket.
    Fill Read(Socket& socket);
    // The next piece: `size` bytes kept behind those kept so far (false when the buffer cannot grow;
    // nothing changes then), or `size` bytes thrown away.
    bool Keep(uint32_t size);
    void Skip(uint64_t size);
    // Keep, or Skip when the buffer cannot grow; true when the piece is kept.
    bool KeepOrSkip(uint32_t size);
    // The packet is whole: nothing more is read until Reset.
    void Finish() { m_finished = true; }

    bool Finished() const { return m_finished; }
    // Some byte of the packet has been read and the packet is not whole.
    bool InProgress() const { return m_started && !m_finished; }
    // Milliseconds until the deadline of the piece in progress, 0 once it has passed; -1 when no
    // packet is in progress.
    int64_t MillisecondsLeft(Clock::time_point now) const;

    const void* Header() const { return m_header; }
    const char* Kept() const { return m_kept.data; }
    uint32_t KeptLength() const { return m_keptLength; }

    // Lends the kept bytes of a whole packet out and starts afresh: the packet stays valid while it
    // is handled, even when the handling resets the inbox (a connection dropped meanwhile).
    Buffer TakePacket();
    // Takes a lent buffer back when it is small enough to keep and the inbox has none.
    void ReturnBuffer(Buffer&& buffer);

    int step = 0;         // the owner's note of which piece is in progress
    uint64_t serial = 0;  // the connection the packet belongs to

private:
    enum class Piece
    {
        Header,
        Keep,
        Skip,
    };

    void StartPiece(Piece piece, uint64_t size);

    const uint32_t m_headerSize;
    uint8_t m_header[MaxHeaderSize] = {};
    Buffer m_kept;
    uint32_t m_keptLength = 0;
    Piece m_piece = Piece::Header;
    uint64_t m_pieceSize = 0;
    uint64_t m_pieceDone = 0;
    bool m_started = false;
    bool m_finished = false;
    Clock::time_point m_deadline{};
};
