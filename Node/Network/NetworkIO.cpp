/*
 * Sends bytes on a non-blocking socket until they are all out, the time-out passes or an error
 * shows, and closes connections. NetworkSendAll wraps its buffer in one piece and hands it to
 * NetworkSendPieces, which alternates between sendmsg and poll. After a result of 0 or -1, part of
 * the data may already have been sent, so a new packet on the same connection would start in the
 * middle of the old one.
 */
#include "Node/Network/NetworkIO.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Common/Socket.h"

int NetworkSendPieces(int descriptor, iovec* pieces, int count, uint32_t timeoutMs)
{
    if (descriptor < 0)
        return -1;
    uint64_t size = 0;
    for (int i = 0; i < count; ++i)
        size += pieces[i].iov_len;
    if (timeoutMs == 0)
        timeoutMs = Socket::SendTimeoutForSize(static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX)));
    const auto start = std::chrono::steady_clock::now();
    // Pieces already sent are skipped; the first unsent one is advanced past its sent bytes.
    int first = 0;
    while (first < count && pieces[first].iov_len == 0)
        ++first;
    while (first < count)
    {
        msghdr message{};
        message.msg_iov = pieces + first;
        message.msg_iovlen = static_cast<size_t>(count - first);
        const ssize_t done = sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (done > 0)
        {
            // With pieces of 10 and 100 bytes and 30 sent, the first piece is passed, left becomes
            // 20, and the second is advanced by 20 with 80 to go.
            size_t left = static_cast<size_t>(done);
            while (first < count && left >= pieces[first].iov_len)
                left -= pieces[first++].iov_len;
            if (first < count)
            {
                pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + left;
                pieces[first].iov_len -= left;
            }
            while (first < count && pieces[first].iov_len == 0)
                ++first;
            continue;
        }
        if (done < 0 && errno == EINTR)
            continue;
        // A full socket or a shortage of kernel buffers is waited out below; other errors end the
        // call.
        if (done < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != ENOMEM)
            return -1;
        // Time counts from the start of the call, but is looked at only after a send that made no
        // progress.
        const int64_t waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (waited >= static_cast<int64_t>(timeoutMs))
            return 0;
        pollfd ready{descriptor, POLLOUT, 0};
        const int result = poll(&ready, 1, static_cast<int>(static_cast<int64_t>(timeoutMs) - waited));
        if (result < 0 && errno != EINTR)
            return -1;
        if (result > 0 && (ready.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return -1;
    }
    return 1;
}

int NetworkSendAll(int descriptor, const void* data, uint64_t size, uint32_t timeoutMs)
{
    iovec piece{const_cast<void*>(data), static_cast<size_t>(size)};
    return NetworkSendPieces(descriptor, &piece, 1, timeoutMs);
}

void NetworkShutdownAndClose(int* descriptor)
{
    if (*descriptor < 0)
        return;
    // Shutdown acts on the connection itself, so duplicates of the descriptor are ended too; close
    // alone would leave it open through them.
    shutdown(*descriptor, SHUT_RDWR);
    close(*descriptor);
    *descriptor = -1;
}
