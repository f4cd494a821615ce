/*
 * Turns on TCP keep-alive probes, with their idle time, interval and count, and a user time-out on
 * one socket.
 */
#include "Protocol/CtrlLiveness.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

bool CtrlKeepAlive(int descriptor)
{
    const int on = 1, idle = CTRL_KEEPALIVE_IDLE_S, interval = CTRL_KEEPALIVE_INTERVAL_S, count = CTRL_KEEPALIVE_COUNT;
    const unsigned userTimeout = CTRL_USER_TIMEOUT_MS;
    bool set = setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0;
    // The call stands before `&& set` so that it runs even after an earlier refusal; the other
    // order would skip the remaining options.
    set = setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) == 0 && set;
    set = setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) == 0 && set;
    set = setsockopt(descriptor, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) == 0 && set;
    set = setsockopt(descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof(userTimeout)) == 0 && set;
    return set;
}
