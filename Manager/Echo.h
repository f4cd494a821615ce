// Echo: the discovery echo daemon on UDP port 5556. A node's discovery datagram naming this
// manager's cluster (ignoring letter case) is sent back unchanged; a client's gets the cluster name
// written in. The sender learns the manager's address from the answer.
//
// The socket is bound to every address: Linux delivers a subnet broadcast only to sockets bound to
// the wildcard address. Answers go back by unicast, from the manager's bind address when one is
// chosen, so that the address a node learns is the one the manager listens on.
//
// Threads: Init starts the echo thread, which alone uses the socket until DeInit has joined it.
// DeInit (main thread) wakes it through an event descriptor. The thread reads g_ulIP and the
// cluster name (under g_ClusterTopologyLock). m_bStop is atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "Common/Socket.h"
#include "sysport/sysport.h"

class Echo
{
public:
    Echo() = default;
    ~Echo();
    Echo(const Echo&) = delete;
    Echo& operator=(const Echo&) = delete;

    // Creates the socket (a failure is logged and retried by the thread) and starts the thread.
    bool Init();
    // Stops and joins the thread, then closes the socket. Safe to call when not started.
    void DeInit();
    bool CreateConnection();
    void ThreadProc();

private:
    // Handles one readable datagram; false when the socket failed.
    bool AnswerOne();
    // Sleeps up to `milliseconds`, waking early when DeInit asks the thread to stop.
    void Pause(uint32_t milliseconds);

    Socket m_Socket;
    OS_HANDLE m_hThread = nullptr;
    std::atomic<bool> m_bStop{false};
    int m_iWakeDescriptor = -1;
};

void* EchoThreadProc(void* echo);
