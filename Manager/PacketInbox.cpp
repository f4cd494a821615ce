/*
 * Gathers a packet over many non-blocking reads, with all progress held in the object between
 * calls. Read fills the piece in progress and reports PieceDone. The owner then calls Keep, Skip
 * or KeepOrSkip to name the next piece, or Finish to end the packet. After Finish, Read takes
 * nothing until Reset or TakePacket makes the inbox ready for the next header.
 */
#include "Manager/PacketInbox.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

namespace
{

// What an inbox keeps between packets; a larger buffer, grown by one large packet, is given back.
constexpr uint32_t kKeptCapacity = 4096;

uint32_t TimeoutForSize(uint64_t size)
{
    // Clamped before narrowing: a size of 4 GiB + 1 would otherwise become 1 and get the time-out
    // of a single byte.
    return Socket::ReceiveTimeoutForSize(uint32_t(std::min<uint64_t>(size, UINT32_MAX)));
}

}  // namespace

// The header size is capped because Read receives straight into the fixed m_header array.
PacketInbox::PacketInbox(uint32_t headerSize) : m_headerSize(std::min(headerSize, MaxHeaderSize)), m_kept(0)
{
    Reset();
}

void PacketInbox::Reset()
{
    if (m_kept.size > kKeptCapacity)
        m_kept = Buffer(0);
    m_keptLength = 0;
    m_piece = Piece::Header;
    m_pieceSize = m_headerSize;
    m_pieceDone = 0;
    m_started = false;
    m_finished = false;
    step = 0;
}

Buffer PacketInbox::TakePacket()
{
    // Moved out before Reset, which would drop a buffer above kKeptCapacity together with the
    // packet in it.
    Buffer packet = std::move(m_kept);
    Reset();
    return packet;
}

void PacketInbox::ReturnBuffer(Buffer&& buffer)
{
    if (!m_kept.data && m_keptLength == 0 && buffer.size <= kKeptCapacity)
        m_kept = std::move(buffer);
}

void PacketInbox::StartPiece(Piece piece, uint64_t size)
{
    m_piece = piece;
    m_pieceSize = size;
    m_pieceDone = 0;
    m_deadline = Clock::now() + std::chrono::milliseconds(TimeoutForSize(size));
}

bool PacketInbox::Keep(uint32_t size)
{
    // Room is made before the piece changes, since Read later writes up to `size` bytes here with
    // no check of its own.
    if (!m_kept.Grow(uint64_t(m_keptLength) + size) || !m_kept.data)
        return false;
    StartPiece(Piece::Keep, size);
    return true;
}

void PacketInbox::Skip(uint64_t size)
{
    StartPiece(Piece::Skip, size);
}

bool PacketInbox::KeepOrSkip(uint32_t size)
{
    if (Keep(size))
        return true;
    Skip(size);
    return false;
}

int64_t PacketInbox::MillisecondsLeft(Clock::time_point now) const
{
    if (!InProgress())
        return -1;
    if (now >= m_deadline)
        return 0;
    // Rounded up: a wait of the whole count ends at or after the deadline, never just before it.
    const auto left = m_deadline - now;
    // For example, 1500 microseconds left give (1500 + 999) / 1000 = 2 ms.
    return (std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 999) / 1000;
}

PacketInbox::Fill PacketInbox::Read(Socket& socket)
{
    if (m_finished)
        return Fill::Waiting;
    uint8_t scratch[16384];
    // A piece of size 0 is complete at once, without touching the socket.
    while (m_pieceDone < m_pieceSize)
    {
        if (socket.m_Socket < 0)
            return Fill::Failed;
        const uint64_t missing = m_pieceSize - m_pieceDone;
        void* target = scratch;
        // Skipped bytes overwrite each other in scratch: 40000 bytes go in reads of at most 16384.
        size_t wanted = size_t(std::min<uint64_t>(missing, sizeof(scratch)));
        if (m_piece == Piece::Header)
        {
            target = m_header + m_pieceDone;
            wanted = size_t(missing);
        }
        else if (m_piece == Piece::Keep)
        {
            target = m_kept.data + m_keptLength;
            wanted = size_t(missing);
        }
        const ssize_t got = recv(socket.m_Socket, target, wanted, MSG_DONTWAIT);
        if (got > 0)
        {
            if (!m_started)
            {
                m_started = true;
                m_deadline = Clock::now() + std::chrono::milliseconds(TimeoutForSize(m_headerSize));
            }
            m_pieceDone += uint64_t(got);
            if (m_piece == Piece::Keep)
                m_keptLength += uint32_t(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // The bytes so far stay counted in m_pieceDone, so the next call resumes there.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Fill::Waiting;
        // The peer closed the connection (0) or it failed: data sent before either has been taken.
        socket.Close();
        return Fill::Failed;
    }
    return Fill::PieceDone;
}
