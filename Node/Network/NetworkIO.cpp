#include "Node/Network/NetworkIO.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Common/Socket.h"

int NetworkSendAll(int descriptor, const void* data, uint64_t size, uint32_t timeoutMs)
{
    if (descriptor < 0)
        return -1;
    if (timeoutMs == 0)
        timeoutMs = Socket::SendTimeoutForSize(static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX)));
    const auto start = std::chrono::steady_clock::now();
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint64_t sent = 0;
    while (sent < size)
    {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(size - sent, std::numeric_limits<int32_t>::max()));
        const ssize_t done = send(descriptor, bytes + sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (done > 0)
        {
            sent += static_cast<uint64_t>(done);
            continue;
        }
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != ENOMEM)
            return -1;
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

void NetworkShutdownAndClose(int* descriptor)
{
    if (*descriptor < 0)
        return;
    shutdown(*descriptor, SHUT_RDWR);
    close(*descriptor);
    *descriptor = -1;
}
