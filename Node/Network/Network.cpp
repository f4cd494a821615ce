/*
 * Runs the life cycle of the node's network threads and keeps the addresses that tell whether the
 * stream client is on this machine. Init chooses the streaming address, creates the wake
 * descriptor and starts the recovery, listen, stream and heartbeat threads. DeInit raises the stop
 * flags, wakes the waits and joins each thread before it releases what that thread may use; the
 * stream thread goes last. Packets left in the queue then move to the free list, which the
 * destructor deletes.
 */
#include "Node/Network/Network.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Network/NetworkIO.h"

Network g_Network;

std::atomic<uint32_t> g_uiCtrlIP{0};
std::atomic<uint32_t> g_uiStreamingIP{0};
std::atomic<uint32_t> g_uiManagerIP{0};
std::atomic<uint32_t> g_uiStreamClientIP{0};
std::atomic<uint32_t> g_uiMaxParameterExchange{0};

// The test for 0 matters: both addresses start at 0 and the streaming address stays 0 under
// automatic choice, so without it an unset client would count as local.
bool IsLocalConnection()
{
    const uint32_t client = g_uiStreamClientIP.load();
    return client != 0 && client == g_uiStreamingIP.load();
}

void SetMaxParameterExchangeSize(uint32_t n)
{
    // Multiplied in 64 bits because the product may exceed 32: a result of 4,294,967,296 would
    // wrap to 0, but is held at 4,294,967,295 instead.
    const uint64_t bytes = static_cast<uint64_t>(n) * CTRL_PARAMETER_EXCHANGE_UNIT;
    g_uiMaxParameterExchange = bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

namespace
{

// Bounds only the first wait of JoinThread, after which it logs and waits without limit.
constexpr uint32_t kJoinWaitMs = 1000;

void* Network_ListenThreadProc(void* network)
{
    static_cast<Network*>(network)->ListenThreadProc();
    return nullptr;
}

void* Network_RecoveryThreadProc(void* network)
{
    static_cast<Network*>(network)->RecoveryThreadProc();
    return nullptr;
}

void* Network_StreamThreadProc(void* network)
{
    static_cast<Network*>(network)->StreamThreadProc();
    return nullptr;
}

void* Network_HeartbeatThreadProc(void* network)
{
    static_cast<Network*>(network)->HeartbeatThreadProc();
    return nullptr;
}

}  // namespace

Network::Network() : m_Body(65536) {}

Network::~Network()
{
    // Detached first, so that no new notification is directed at an object whose queue is being
    // freed.
    SetNotifySink(nullptr);
    // Nodes still queued are freed without their callbacks: their producers are gone.
    for (StreamNode* list : {m_pStreamHead, m_pStreamFree})
        while (list)
        {
            StreamNode* next = list->next;
            delete list;
            list = next;
        }
}

bool Network::Init()
{
    if (m_hStreamThread || m_hListenThread || m_hRecoveryThread || m_hHeartbeatThread)
        return true;
    // From here on the subsystems' notifications reach this transport; it stays their sink after
    // DeInit, so that a late one meets a closed connection as before.
    SetNotifySink(this);

    m_uiNodeID = g_Config.GetLocalNodeID();
    uint32_t address = 0;
    uint32_t mask = 0;
    g_Config.GetThisNodeStreamingIP(&address, &mask);
    uint32_t streaming = Socket::PickAdddress(address, mask);
    // The fallback 0 equals INADDR_ANY, which OpenNodePort later puts into its socket address.
    if (streaming == 0xFFFFFFFF)
    {
        Log(LOG_LEVEL_ERROR, "Requested IP is not available. Using auto");
        streaming = 0;
    }
    g_uiStreamingIP = streaming;

    // After an earlier DeInit both flags are still true, so they are cleared before any thread
    // starts.
    m_bThreadsStop = false;
    m_bStreamStop = false;
    {
        std::lock_guard<std::mutex> lock(m_csStreamConnection);
        m_bStreamWaitSpent = false;
    }
    // Created ahead of the threads, since WaitForWake without a descriptor sleeps its full time.
    // The count of 0 keeps it unreadable until DeInit writes to it.
    m_iWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_iWakeFd < 0)
    {
        ReportError(ERROR_CODE__INIT_FAILURE, "Cannot create network event (%d)", errno);
        return false;
    }

    m_hRecoveryThread = OS_CreateThread(Network_RecoveryThreadProc, this);
    if (!m_hRecoveryThread)
    {
        ReportError(ERROR_CODE__INIT_FAILURE, "Cannot create network recovery thread (%d)",
                    static_cast<int>(OS_GetLastError()));
        return false;
    }
    m_hListenThread = OS_CreateThread(Network_ListenThreadProc, this);
    if (!m_hListenThread)
    {
        ReportError(ERROR_CODE__INIT_FAILURE, "Cannot create network thread (%d)", static_cast<int>(OS_GetLastError()));
        return false;
    }
    m_hStreamEvent = OS_CreateAutoEvent(0);
    if (!m_hStreamEvent)
    {
        ReportError(ERROR_CODE__INIT_FAILURE, "Cannot create network event (%d)", static_cast<int>(OS_GetLastError()));
        return false;
    }
    m_hStreamThread = OS_CreateThread(Network_StreamThreadProc, this);
    if (!m_hStreamThread)
    {
        ReportError(ERROR_CODE__INIT_FAILURE, "Cannot create network thread (%d)", static_cast<int>(OS_GetLastError()));
        return false;
    }
    m_hHeartbeatThread = OS_CreateThread(Network_HeartbeatThreadProc, this);
    if (!m_hHeartbeatThread)
    {
        ReportError(ERROR_CODE__INIT_FAILURE, "Cannot create network heartbeat thread (%d)",
                    static_cast<int>(OS_GetLastError()));
        return false;
    }
    return true;
}

void Network::DeInit()
{
    // Set before the wake, so that a thread woken by it finds the flag already true.
    m_bThreadsStop = true;
    if (m_iWakeFd >= 0)
    {
        // An eventfd takes an 8-byte value. Its count then stays above 0 until somebody reads it,
        // so this one write wakes every thread polling the descriptor.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_iWakeFd, &one, sizeof(one));
    }
    // No client is accepted from now on: a sender waiting for one stops waiting.
    {
        std::lock_guard<std::mutex> lock(m_csStreamConnection);
        m_cvStreamConnection.notify_all();
    }
    // The listen and recovery threads close their own sockets on the way out.
    JoinThread(&m_hListenThread, "listen");
    JoinThread(&m_hRecoveryThread, "recovery");
    JoinThread(&m_hHeartbeatThread, "heartbeat");

    CloseControl();
    m_Discovery.Close();

    // The stream thread has its own flag and event, so it can keep running until the other three
    // have ended.
    m_bStreamStop = true;
    if (m_hStreamEvent)
        OS_SetEvent(m_hStreamEvent);
    JoinThread(&m_hStreamThread, "stream");
    if (m_hStreamEvent)
    {
        OS_DestroyEvent(m_hStreamEvent);
        m_hStreamEvent = nullptr;
    }
    if (m_iWakeFd >= 0)
    {
        // Closed after the last join: the system may give the number to another file, which a
        // thread still polling would then watch.
        close(m_iWakeFd);
        m_iWakeFd = -1;
    }

    // Packets still queued are dropped without their callbacks (the producers stopped before).
    std::lock_guard<std::mutex> queue(m_csStreamQueue);
    // Each node goes to the front of the free list: a queue A, B and a free list F end as B, A, F.
    while (m_pStreamHead)
    {
        StreamNode* node = m_pStreamHead;
        m_pStreamHead = node->next;
        node->next = m_pStreamFree;
        m_pStreamFree = node;
    }
    // The old tail is now in the free list; appending behind it would link new packets there.
    m_pStreamTail = nullptr;
    m_uiStreamCount = 0;
    m_Adapters.clear();
    g_uiManagerIP = 0;
}

// A null handle is skipped, so DeInit also works after an Init that failed halfway. Clearing the
// handle at the end lets Init start the threads again.
void Network::JoinThread(OS_HANDLE* thread, const char* name)
{
    if (!*thread)
        return;
    if (!OS_WaitForThreadToFinishWithTimeout(*thread, kJoinWaitMs))
    {
        // Every wait of the thread is woken at this point; it is finishing a bounded send. The
        // thread still uses this object, so it is joined before anything is freed.
        Log(LOG_LEVEL_ERROR, "Network %s thread did not stop within %u ms", name, kJoinWaitMs);
        OS_WaitForThreadToFinish(*thread);
    }
    OS_CloseThreadHandle(*thread);
    *thread = nullptr;
}

// True when DeInit has signalled the descriptor. Nothing is read from it here, so later calls
// return true at once as well. False is no proof that the time has passed, as poll also returns -1
// when a signal interrupts it.
bool Network::WaitForWake(uint32_t ms) const
{
    if (m_iWakeFd < 0)
    {
        OS_Sleep(ms);
        return false;
    }
    pollfd wake{m_iWakeFd, POLLIN, 0};
    return poll(&wake, 1, static_cast<int>(ms)) > 0;
}

// Each node ID gets its own port above the base: base 5000 and node 3 give 5003. An ID above the
// limit is refused before a socket is created.
bool Network::OpenNodePort(Socket* socket, uint32_t portBase, int protocol, SOCKET_MODE mode)
{
    const uint32_t nodeId = m_uiNodeID.load();
    if (nodeId > CTRL_MAX_NODE_ID)
        return false;
    sockaddr_in address{};
    // Copied without htonl, so the global holds the address in network byte order; only the port
    // is converted.
    address.sin_addr.s_addr = g_uiStreamingIP.load();
    address.sin_port = htons(static_cast<uint16_t>(portBase + nodeId));
    return socket->Create(&address, protocol, mode) == 1;
}

// The first adapter with this address wins; without a match the caller gets an empty string. A
// longer name is cut to size - 1 characters.
void Network::GetAdapterName(uint32_t address, char* out, uint32_t size) const
{
    if (!out || size == 0)
        return;
    out[0] = 0;
    for (const NETWORK_ADAPTER_DESC& adapter : m_Adapters)
        if (adapter.address == address)
        {
            const size_t length = strnlen(adapter.name, size - 1);
            std::memcpy(out, adapter.name, length);
            out[length] = 0;
            return;
        }
}
