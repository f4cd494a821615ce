// The data stream to the client: the listener (5600 + NodeID) with its one connection, the FIFO of
// packet descriptors and the sender thread.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FrameDesc.h"
#include "LogLib/Log.h"
#include "Node/Globals.h"
#include "Node/Network/Network.h"
#include "Node/Network/NetworkIO.h"

namespace
{

constexpr uint32_t kRetryDelayMs = 5000;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Queue

void Network::SendStream(const NETWORK_STREAM_PACKET_DESC* packet)
{
    if (!packet)
        return;
    // Queue nodes are recycled through a free list: after the first frames of a stream no packet
    // allocates anything.
    StreamNode* node = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_csStreamQueue);
        node = m_pStreamFree;
        if (node)
            m_pStreamFree = node->next;
    }
    if (!node)
        node = new (std::nothrow) StreamNode;
    if (!node)
    {
        // The frame must still come back to its producer.
        Log(LOG_LEVEL_ERROR, "Out of memory: stream packet dropped");
        if (packet->callback)
            packet->callback(packet->context, packet->frame);
        return;
    }
    node->packet = *packet;
    node->next = nullptr;
    node->waitEnded = false;
    {
        std::lock_guard<std::mutex> lock(m_csStreamQueue);
        if (m_pStreamTail)
            m_pStreamTail->next = node;
        else
            m_pStreamHead = node;
        m_pStreamTail = node;
        ++m_uiStreamCount;
    }
    OS_SetEvent(m_hStreamEvent);
}

uint32_t Network::GetStreamQueueCount()
{
    std::lock_guard<std::mutex> lock(m_csStreamQueue);
    return m_uiStreamCount;
}

bool Network::TakeStreamPacket(NETWORK_STREAM_PACKET_DESC* packet)
{
    std::lock_guard<std::mutex> lock(m_csStreamQueue);
    StreamNode* node = m_pStreamHead;
    m_pStreamSendingContext = node ? node->packet.context : nullptr;
    if (!node)
        return false;
    m_pStreamHead = node->next;
    if (!m_pStreamHead)
        m_pStreamTail = nullptr;
    --m_uiStreamCount;
    *packet = node->packet;
    m_bStreamSendingWaitEnded = node->waitEnded;
    node->next = m_pStreamFree;
    m_pStreamFree = node;
    return true;
}

void Network::EndStreamWaits(void* context)
{
    {
        std::lock_guard<std::mutex> lock(m_csStreamQueue);
        for (StreamNode* node = m_pStreamHead; node; node = node->next)
            if (node->packet.context == context)
                node->waitEnded = true;
        if (m_pStreamSendingContext == context)
            m_bStreamSendingWaitEnded = true;
    }
    // A sender already waiting sees the flag when woken; one that has not begun to wait sees it first.
    std::lock_guard<std::mutex> lock(m_csStreamConnection);
    m_cvStreamConnection.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Sender thread

void Network::StreamThreadProc()
{
    while (!m_bStreamStop.load())
    {
        OS_WaitForEvent(m_hStreamEvent, OS_INFINITE);
        // At stop the packets still queued are dropped without their callbacks.
        while (!m_bStreamStop.load())
        {
            NETWORK_STREAM_PACKET_DESC packet;
            if (!TakeStreamPacket(&packet))
                break;
            if (!SendStreamPacket(packet) && packet.unsent)
                packet.unsent(packet.context);
            // Sent, failed or no client: the producer gets its frame back exactly once.
            if (packet.callback)
                packet.callback(packet.context, packet.frame);
        }
    }
}

bool Network::SendStreamPacket(const NETWORK_STREAM_PACKET_DESC& packet)
{
    if (packet.headerLength > STREAM_HEADER_MAX || (packet.dataLength > 0 && (!packet.frame || !packet.frame->data)))
    {
        Log(LOG_LEVEL_ERROR, "Invalid stream packet dropped (header %u, data %u bytes)", packet.headerLength,
            packet.dataLength);
        return false;
    }
    std::unique_lock<std::mutex> lock(m_csStreamConnection);
    if (!AwaitStreamClient(lock, packet.unsent != nullptr))
        return false;
    // The descriptor's leading fields are the wire prefix: type, H, D and the header in one piece.
    iovec pieces[2] = {
        {const_cast<NETWORK_STREAM_PACKET_DESC*>(&packet), sizeof(STREAM_PACKET_PREFIX) + packet.headerLength},
        {packet.dataLength > 0 ? packet.frame->data : nullptr, packet.dataLength}};
    const int result = NetworkSendPieces(m_iStreamSendFd, pieces, 2, 0);
    if (result != 1)
    {
        // A packet cut short leaves the client out of step: the connection ends here.
        Log(LOG_LEVEL_DETAIL, "Stream connection failed while sending");
        NetworkShutdownAndClose(&m_iStreamSendFd);
        return false;
    }
    return true;
}

bool Network::AwaitStreamClient(std::unique_lock<std::mutex>& lock, bool wait)
{
    // The client never sends: a connection that reads as readable or hung up was closed by its
    // client (or broke the protocol) and is not taken for the client that comes next.
    if (m_iStreamSendFd >= 0)
    {
        pollfd state{m_iStreamSendFd, POLLIN | POLLRDHUP, 0};
        if (poll(&state, 1, 0) == 0)
            return true;
        Log(LOG_LEVEL_DETAIL, "Stream connection closed by its client");
        NetworkShutdownAndClose(&m_iStreamSendFd);
    }
    if (!wait || m_bStreamWaitSpent || m_bStreamSendingWaitEnded.load())
        return false;
    // A client connects just before it asks for frames: the listen thread may not have taken it yet.
    const auto ended = [this] {
        return m_iStreamSendFd >= 0 || ThreadsStopping() || m_bStreamStop.load() || m_bStreamSendingWaitEnded.load();
    };
    m_cvStreamConnection.wait_for(lock, std::chrono::milliseconds(StreamClientWaitMs), ended);
    if (m_iStreamSendFd >= 0)
        return true;
    // A wait its producer ended says nothing of the client: the next producer's packets still wait.
    if (!m_bStreamSendingWaitEnded.load())
        m_bStreamWaitSpent = true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Listen thread

void Network::CloseStreamConnection()
{
    // Shut down first: a send in progress on the sender's duplicate ends at once and releases the
    // connection lock.
    if (m_StreamConnection.m_Socket >= 0)
        shutdown(m_StreamConnection.m_Socket, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> lock(m_csStreamConnection);
        if (m_iStreamSendFd >= 0)
        {
            close(m_iStreamSendFd);
            m_iStreamSendFd = -1;
        }
    }
    m_StreamConnection.Close();
    g_uiStreamClientIP = 0;
}

void Network::ReplaceStreamConnection(const Socket& connection)
{
    CloseStreamConnection();
    const int duplicate = fcntl(connection.m_Socket, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0)
    {
        Log(LOG_LEVEL_ERROR, "Cannot take DataStream connection (%d)", errno);
        close(connection.m_Socket);
        return;
    }
    m_StreamConnection = connection;
    {
        std::lock_guard<std::mutex> lock(m_csStreamConnection);
        m_iStreamSendFd = duplicate;
        m_bStreamWaitSpent = false;
        m_cvStreamConnection.notify_all();
    }
    g_uiStreamClientIP = connection.m_PeerAddress.sin_addr.s_addr;
}

void Network::ListenThreadProc()
{
    bool failureLogged = false;
    while (!ThreadsStopping())
    {
        if (m_StreamListener.m_Socket < 0)
        {
            if (!OpenNodePort(&m_StreamListener, CTRL_PORT__STREAM_BASE, IPPROTO_TCP, SOCKET_MODE_LISTEN))
            {
                if (!failureLogged)
                    Log(LOG_LEVEL_ERROR,
                        "Couldn't create DataStream socket (port %u): %s; the node goes on without its data stream "
                        "and retries every %u s",
                        CTRL_PORT__STREAM_BASE + m_uiNodeID.load(), std::strerror(errno), kRetryDelayMs / 1000);
                failureLogged = true;
                WaitForWake(kRetryDelayMs);
                continue;
            }
            if (failureLogged)
                Log(LOG_LEVEL_INFO, "DataStream socket open (port %u)", CTRL_PORT__STREAM_BASE + m_uiNodeID.load());
            failureLogged = false;
        }

        pollfd ready[3] = {
            {m_iWakeFd, POLLIN, 0}, {m_StreamListener.m_Socket, POLLIN, 0}, {m_StreamConnection.m_Socket, POLLIN, 0}};
        const nfds_t count = m_StreamConnection.m_Socket >= 0 ? 3 : 2;
        if (poll(ready, count, -1) < 0)
            continue;
        if (ready[0].revents)
            break;

        // The client never sends on this connection: any byte or a close ends it.
        if (count == 3 && ready[2].revents)
        {
            Log(LOG_LEVEL_DETAIL, "Lost stream connection");
            CloseStreamConnection();
        }
        if (ready[1].revents & (POLLERR | POLLNVAL))
        {
            m_StreamListener.Close();
            continue;
        }
        if (ready[1].revents & POLLIN)
        {
            Socket accepted;
            if (m_StreamListener.Accept(&accepted) == 1)
            {
                // A newer client replaces the older one.
                ReplaceStreamConnection(accepted);
                Log(LOG_LEVEL_DETAIL, "Accepted DataStream connection from %u.%u.%u.%u",
                    NETWORK_IP_ARGS(accepted.m_PeerAddress.sin_addr.s_addr));
            }
        }
    }
    CloseStreamConnection();
    m_StreamListener.Close();
}
