// The recovery port (UDP 5700 + NodeID): a datagram with the recovery identity and a code of 1 to 4
// ends the node at once with that exit code, after the benchmark thread is stopped and joined.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LogLib/Log.h"
#include "Node/Globals.h"
#include "Node/Network/Network.h"
#include "Node/Network/NetworkIO.h"
#include "Node/Streamer/Streamer.h"
#include "Protocol/CtrlCodec.h"

namespace
{

constexpr uint32_t kRetryDelayMs = 5000;
// How long a recovery waits for the benchmark to stop and joins it: a run stops within the frames in
// work of its measurement (the queued ones are dropped), which a loaded machine or an instrumented
// build stretches to seconds. Only a plugin that does not come back is left to the end of the process.
constexpr uint32_t kBenchmarkStopMs = 5000;

bool IsLoopback(uint32_t address)
{
    return (ntohl(address) >> 24) == 127;
}

}  // namespace

void Network::HandleRecoveryDatagram()
{
    // One byte more than the record, so that a longer datagram is told apart from a whole one.
    uint8_t datagram[sizeof(CTRL_PACKET__RECOVERY) + 1];
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t got = recvfrom(m_Recovery.m_Socket, datagram, sizeof(datagram), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0)
    {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        Log(LOG_LEVEL_DETAIL, "Lost recovery socket");
        m_Recovery.Close();
        return;
    }
    CTRL_PACKET__RECOVERY request{};
    if (static_cast<size_t>(got) != sizeof(request))
    {
        Log(LOG_LEVEL_ERROR, "Unknown request to recovery port");
        return;
    }
    std::memcpy(&request, datagram, sizeof(request));
    if (!CtrlIsRecovery(request))
    {
        Log(LOG_LEVEL_ERROR, "Unknown request to recovery port");
        return;
    }
    // The identity string is no secret: only this machine and the manager may end the node.
    const uint32_t source = from.sin_addr.s_addr;
    const uint32_t manager = g_uiManagerIP.load();
    if (!IsLoopback(source) && (manager == 0 || source != manager))
    {
        Log(LOG_LEVEL_ERROR, "Recovery request from %u.%u.%u.%u ignored: not this machine or the Manager machine",
            NETWORK_IP_ARGS(source));
        return;
    }
    Log(LOG_LEVEL_INFO, "Recovery request received (%u)", request.code);
    if (request.code >= 1 && request.code <= 4)
    {
        // At once, without any clean-up, but for the benchmark: its thread outlives its run until
        // power-on or the end of the pass joins it, and one that is writing the cache file finishes
        // it. A benchmark that does not stop in time is left to the end of the process.
        g_Streamer.EndBenchmark(kBenchmarkStopMs);
        _exit(static_cast<int>(request.code));
    }
}

void Network::RecoveryThreadProc()
{
    bool failureLogged = false;
    while (!ThreadsStopping())
    {
        if (m_Recovery.m_Socket < 0)
        {
            if (!OpenNodePort(&m_Recovery, CTRL_PORT__NODE_RECOVERY_BASE, IPPROTO_UDP, SOCKET_MODE_BIND))
            {
                if (!failureLogged)
                    Log(LOG_LEVEL_ERROR, "Couldn't create Recovery socket");
                failureLogged = true;
                WaitForWake(kRetryDelayMs);
                continue;
            }
            failureLogged = false;
        }
        pollfd ready[2] = {{m_iWakeFd, POLLIN, 0}, {m_Recovery.m_Socket, POLLIN, 0}};
        const int result = poll(ready, 2, -1);
        if (result < 0)
        {
            if (errno != EINTR)
                m_Recovery.Close();
            continue;
        }
        if (ready[0].revents)
            break;
        if (ready[1].revents & (POLLERR | POLLNVAL))
        {
            Log(LOG_LEVEL_DETAIL, "Lost recovery socket");
            m_Recovery.Close();
            continue;
        }
        if (ready[1].revents & POLLIN)
            HandleRecoveryDatagram();
    }
    m_Recovery.Close();
}
