// The control connection: discovery of the manager, connect and identity, the request loop, replies
// and notifications.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Common/StopSignal.h"
#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Network/Network.h"
#include "Node/Network/NetworkIO.h"
#include "Node/Network/RequestTable.h"
#include "Node/RequestLoop.h"
#include "Node/Storage/Storage.h"
#include "Protocol/CtrlCodec.h"
#include "Protocol/CtrlFraming.h"
#include "Protocol/CtrlLiveness.h"

namespace
{

constexpr uint32_t kReconnectDelayMs = 5000;
constexpr uint32_t kDiscoveryWaitMs = 1000;
// How often the heartbeat thread looks whether the connection has been quiet for a heartbeat's time.
constexpr uint32_t kHeartbeatPollMs = 250;
// How often the idle request loop wakes, so that it shows that it advances.
constexpr int kIdleWakeMs = 1000;

int64_t ElapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The status body of 201 and 301 from the node status record as it stands.
bool BuildStatusBody(std::vector<uint8_t>* body)
{
    if (!g_pStatus)
        return false;
    CtrlNodeStatus status;
    g_pStatus->GetHead(&status.head);
    const uint32_t types = g_pStatus->GetDeviceTypeCount();
    status.types.resize(types);
    for (uint32_t t = 0; t < types; ++t)
    {
        const uint32_t count = g_pStatus->GetDeviceCount(t);
        CtrlDeviceFlags& flags = status.types[t];
        std::vector<uint8_t>* arrays[NODE_STATUS_DEVICE__COUNT] = {&flags.running, &flags.streaming, &flags.deferred,
                                                                   &flags.placeholder};
        for (uint32_t f = 0; f < NODE_STATUS_DEVICE__COUNT; ++f)
        {
            arrays[f]->resize(count);
            for (uint32_t i = 0; i < count; ++i)
                (*arrays[f])[i] = g_pStatus->GetDeviceFlag(t, i, static_cast<NODE_STATUS_DEVICE_FLAG>(f));
        }
    }
    status.summary[0] = g_pStatus->GetSummary(MEDIA_LOCATION__RECORDING_STORAGE);
    status.summary[1] = g_pStatus->GetSummary(MEDIA_LOCATION__GENERAL_STORAGE);
    status.nodeId = g_pStatus->GetNodeID();
    {
        ErrorLock lock;
        status.errorCode = g_pStatus->GetErrorCode();
        status.errorText = g_pStatus->GetErrorText();
    }
    return CtrlEncodeNodeStatus(status, body);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection

bool Network::CreateSockets()
{
    if (m_Control.m_Socket >= 0)
        return true;
    sockaddr_in unbound{};
    if (!m_Control.Create(&unbound, IPPROTO_TCP, SOCKET_MODE_NO_BIND))
    {
        Log(LOG_LEVEL_ERROR, "Couldn't create main control socket");
        return false;
    }
    if (!ConnectToManager())
    {
        CloseControl();
        return false;
    }
    return true;
}

bool Network::ConnectToManager()
{
    g_uiManagerIP = 0;
    uint32_t configured = 0;
    uint32_t mask = 0;
    g_Config.GetManagerMachineIP(&configured, &mask);
    uint32_t manager = mask == 0 ? configured : 0;

    m_Adapters.clear();
    if (manager == 0 && !DiscoverManager(configured, mask))
    {
        m_Discovery.Close();
        Log(LOG_LEVEL_DETAIL, "No Manager machine was found");
        return false;
    }
    if (manager == 0)
        manager = g_uiManagerIP.load();
    else
    {
        std::vector<in_addr> broadcasts;
        Socket::GetNetworkAdapterList(&m_Adapters, &broadcasts);
    }
    m_Discovery.Close();

    Log(LOG_LEVEL_DETAIL, "Connecting to Manager machine at IP = %u.%u.%u.%u", NETWORK_IP_ARGS(manager));
    sockaddr_in remote{};
    remote.sin_addr.s_addr = manager;
    remote.sin_port = htons(CTRL_PORT__CONTROL);
    if (m_Control.Connect(&remote) != 1)
    {
        Log(LOG_LEVEL_DETAIL, "Cannot connect to the Manager machine (%u)", OS_GetLastNetError());
        return false;
    }
    // A manager whose machine vanishes without a reset fails the connection within the silence bound:
    // the node then looks for it again.
    if (!CtrlKeepAlive(m_Control.m_Socket))
        Log(LOG_LEVEL_ERROR, "Ctrl: Cannot set keep-alive on the control connection (%d)", errno);
    // Senders write on their own duplicate, so that the main thread may close m_Control at any time
    // without another thread writing on a closed (or reused) descriptor.
    const int duplicate = fcntl(m_Control.m_Socket, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0)
    {
        Log(LOG_LEVEL_ERROR, "Cannot connect to the Manager machine (%d)", errno);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_csControlSend);
        m_iControlSendFd = duplicate;
    }
    g_uiCtrlIP = m_Control.m_LocalAddress.sin_addr.s_addr;
    g_uiManagerIP = manager;

    if (!Send(NOTIFICATION__IDENTITY, nullptr, 0))
    {
        Log(LOG_LEVEL_DETAIL, "Cannot send identity");
        return false;
    }
    return true;
}

bool Network::DiscoverManager(uint32_t configuredAddress, uint32_t mask)
{
    std::vector<in_addr> broadcasts;
    Socket::GetNetworkAdapterList(&m_Adapters, &broadcasts);
    char clusterName[64] = {};
    g_Config.GetClusterName(clusterName);
    const CTRL_PACKET__DISCOVERY packet = CtrlMakeDiscovery(szNodeDiscoverySignature, clusterName);

    for (const in_addr& broadcast : broadcasts)
    {
        if (((broadcast.s_addr ^ configuredAddress) & mask) != 0)
            continue;
        Log(LOG_LEVEL_DETAIL, "Looking for the Manager machine in %u.%u.%u.%u...", NETWORK_IP_ARGS(broadcast.s_addr));
        m_Discovery.Close();
        if (!m_Discovery.CreateBroadcast(nullptr))
        {
            Log(LOG_LEVEL_ERROR, "Couldn't create Discovery socket");
            continue;
        }
        sockaddr_in destination{};
        destination.sin_addr = broadcast;
        destination.sin_port = htons(CTRL_PORT__DISCOVERY);
        uint32_t manager = 0;
        if (m_Discovery.Send(&packet, sizeof(packet), 0, &destination) == 1 &&
            AwaitDiscoveryEcho(configuredAddress, mask, &manager))
        {
            g_uiManagerIP = manager;
            m_Discovery.Close();
            return true;
        }
        m_Discovery.Close();
    }
    return false;
}

bool Network::AwaitDiscoveryEcho(uint32_t configuredAddress, uint32_t mask, uint32_t* manager)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;)
    {
        const int64_t left = kDiscoveryWaitMs - ElapsedMs(start);
        if (left <= 0 || m_Discovery.m_Socket < 0 || StopSignalReceived())
            return false;
        pollfd ready[2] = {{m_Discovery.m_Socket, POLLIN, 0}, {StopSignalDescriptor(), POLLIN, 0}};
        const int result = poll(ready, 2, static_cast<int>(left));
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0 || !(ready[0].revents & POLLIN))
            return false;

        CTRL_PACKET__DISCOVERY answer{};
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t got = recvfrom(m_Discovery.m_Socket, &answer, sizeof(answer), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0)
        {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return false;
        }
        const uint32_t source = from.sin_addr.s_addr;
        if (static_cast<size_t>(got) < sizeof(answer.identity) || !CtrlIsNodeDiscovery(answer))
        {
            Log(LOG_LEVEL_DETAIL, "Ignoring a discovery answer from %u.%u.%u.%u: unknown identity",
                NETWORK_IP_ARGS(source));
            continue;
        }
        // The first echo decides where the node connects: with a configured subnet, only a source
        // inside it may claim to be the manager.
        if (mask != 0 && ((source ^ configuredAddress) & mask) != 0)
        {
            Log(LOG_LEVEL_ERROR, "Ignoring a discovery answer from %u.%u.%u.%u: outside the Manager subnet",
                NETWORK_IP_ARGS(source));
            continue;
        }
        *manager = source;
        return true;
    }
}

void Network::CloseControl()
{
    {
        std::lock_guard<std::mutex> lock(m_csControlSend);
        if (m_iControlSendFd >= 0)
        {
            close(m_iControlSendFd);
            m_iControlSendFd = -1;
        }
    }
    m_Control.Close();
    g_uiCtrlIP = 0;
}

// ---------------------------------------------------------------------------------------------
// Request loop

bool Network::WaitForControl()
{
    // A stop signal ends the wait (the descriptor is -1, and ignored, where none is installed). The
    // wait wakes now and then: an idle loop advances too.
    pollfd ready[2] = {{m_Control.m_Socket, POLLIN, 0}, {StopSignalDescriptor(), POLLIN, 0}};
    const int result = poll(ready, 2, kIdleWakeMs);
    if (result > 0)
        return ready[0].revents != 0 && !ready[1].revents;
    if (result < 0 && errno != EINTR)
    {
        Log(LOG_LEVEL_DETAIL, "Lost connection to the Manager machine");
        CloseControl();
    }
    return false;
}

const NODE_REQUEST_ROW* Network::ReadRequest(CTRL_REQUEST__PACKET_HEADER* header)
{
    const int result = CtrlReceiveRequestHeader(m_Control, header, 0);
    if (result == 0)
        return nullptr;
    if (result < 0)
    {
        Log(LOG_LEVEL_DETAIL, "Lost connection to the Manager machine");
        CloseControl();
        return nullptr;
    }
    m_ullRequestIdAndStep = static_cast<uint64_t>(header->requestId) | static_cast<uint64_t>(header->step) << 32;

    // Checked before its body is read: a refused body is never taken into memory.
    ClearLastErrorForRequest();
    const NODE_REQUEST_ROW* row = CheckRequest(*header);
    if (!row)
    {
        Send(RESPONSE__GENERAL, nullptr, 0);
        // The refused body is never read as a request: it is thrown away, or the connection is
        // closed when it is larger than any request.
        if (header->size && CtrlDrainBody(m_Control, header->size, CTRL_DRAIN_LIMIT) != 1)
        {
            Log(LOG_LEVEL_DETAIL, "Lost connection to the Manager machine");
            CloseControl();
        }
        return nullptr;
    }

    const int body = CtrlReceiveBody(m_Control, &m_Body, header->size, 0);
    if (body == 0)
    {
        // The buffer could not grow; the body was thrown away and the stream is still in step.
        ClearLastErrorForRequest();
        ReportError(ERROR_CODE__REQUEST_FAILED, "Ctrl: Not enough memory for a request of %u bytes", header->size);
        Send(RESPONSE__GENERAL, nullptr, 0);
        return nullptr;
    }
    if (body < 0)
    {
        // A body that does not arrive in time gets no answer; the stream can no longer be trusted.
        Log(LOG_LEVEL_DETAIL, "Lost connection to the Manager machine");
        CloseControl();
        return nullptr;
    }
    return row;
}

int Network::MainLoop()
{
    // The NodeID may change with each configuration; the listener ports keep theirs.
    m_uiNodeID = g_Config.GetLocalNodeID();
    RequestLoopBegin();
    for (;;)
    {
        RequestLoopAdvanced();
        RequestLoopHoldForTest();
        // A stop signal ends the loop as QUIT does, between two requests.
        if (StopSignalReceived())
        {
            Log(LOG_LEVEL_INFO, "Ctrl: %s received: quitting", StopSignalName());
            return 0;
        }
        if (!CreateSockets())
        {
            StopSignalWait(kReconnectDelayMs);
            continue;
        }
        if (!WaitForControl())
            continue;
        CTRL_REQUEST__PACKET_HEADER header{};
        const NODE_REQUEST_ROW* row = ReadRequest(&header);
        if (!row)
            continue;

        if (ServeRequest(*row, header, m_Body.data))
            Send(RESPONSE__GENERAL, nullptr, 0);

        // A push taken with notes (code 1: unknown keys) is taken all the same.
        if (row->after == NODE_REQUEST_AFTER__RESTART && GetLastErrorCode() < ERROR_CODE__REQUEST_FAILED)
            return 1;
        if (row->after == NODE_REQUEST_AFTER__QUIT)
            return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Replies and notifications

bool Network::Send(CTRL_COMMAND command, const void* body, uint32_t size)
{
    if (!body)
        size = 0;
    char text[g_uiErrorTextMaxLength];
    text[0] = 0;
    uint32_t length = 0;
    ERROR_CODE code = ERROR_CODE__NONE;
    // The identity (also the heartbeat) reports nothing: the manager reads no error from it.
    const bool reports = command != NOTIFICATION__PROGRESS && command != NOTIFICATION__PARAMETER_UPDATE &&
                         command != NOTIFICATION__IDENTITY;
    // A node whose request loop hangs is silent, whatever its other threads do: only the manager's
    // bound on silence names it. The loop itself may speak as soon as it advances again.
    if (m_bLoopStalled.load() && !RequestLoopOnLoopThread())
    {
        m_bDroppedWhileStalled.store(true);
        return false;
    }
    uint64_t kept = 0;
    if (reports)
        length = CopyLastErrorToSend(text, sizeof(text), &code, &kept);

    const uint64_t idAndStep = m_ullRequestIdAndStep.load();
    const uint32_t nodeId = m_uiNodeID.load();
    CTRL_RESPONSE__PACKET_HEADER header;
    CtrlFillResponseHeader(&header, command, size, static_cast<uint32_t>(idAndStep),
                           static_cast<uint32_t>(idAndStep >> 32), nodeId, nodeId, code, text, length);

    std::lock_guard<std::mutex> lock(m_csControlSend);
    if (m_iControlSendFd < 0)
        return false;
    // The header holds the text's first byte; the rest of the text and its NUL follow, then the body.
    // One write: the manager ends a connection whose packet stops short for a second, and a node
    // busy with its benchmark may well lose the processor between two calls.
    iovec pieces[3] = {{&header, sizeof(header)}, {text + 1, length}, {const_cast<void*>(body), size}};
    const int result = NetworkSendPieces(m_iControlSendFd, pieces, 3, 0);
    if (result != 1)
    {
        // A packet cut short would put the manager out of step: end the connection; the main loop
        // notices it at once and reconnects.
        Log(LOG_LEVEL_ERROR, "Ctrl: Failed to send packet %u to the Manager machine", static_cast<unsigned>(command));
        NetworkShutdownAndClose(&m_iControlSendFd);
        return false;
    }
    m_llLastControlSendMs = SteadyMs();
    if (reports)
        ReportsCarried(kept);
    return true;
}

void Network::HeartbeatThreadProc()
{
    // The manager ends a node's connection when nothing comes from it for its silence bound: a node
    // whose request loop is idle, or busy with one long step that makes progress, says that it is
    // there. One whose loop hangs says nothing, so that the manager reports it "Not responding".
    RequestLoopWatch loop;
    bool stalled = true;  // no loop has begun yet: there is nothing to speak for
    bool stallLogged = false;
    while (!WaitForWake(kHeartbeatPollMs))
    {
        const bool alive = loop.Alive(REQUEST_LOOP_STALL_MS);
        if (alive == stalled)
        {
            stalled = !alive;
            m_bLoopStalled.store(stalled);
            if (stalled)
                Log(LOG_LEVEL_ERROR, "Ctrl: The request loop has not advanced for %u s: no sign of life is sent",
                    REQUEST_LOOP_STALL_MS / 1000);
            else if (stallLogged)
                Log(LOG_LEVEL_INFO, "Ctrl: The request loop advances again");
            stallLogged = stalled;
        }
        if (!stalled && m_bDroppedWhileStalled.exchange(false))
            SendStatus();
        if (stalled || SteadyMs() - m_llLastControlSendMs.load() < static_cast<int64_t>(CTRL_HEARTBEAT_MS))
            continue;
        // Not connected: nothing is sent, and the next look comes after the poll time.
        Send(NOTIFICATION__IDENTITY, nullptr, 0);
    }
}

void Network::SendStatusInternal(CTRL_COMMAND command)
{
    g_Storage.UpdateStorageFreeSpace(MEDIA_LOCATION__RECORDING_STORAGE);
    g_Storage.UpdateStorageFreeSpace(MEDIA_LOCATION__GENERAL_STORAGE);
    std::vector<uint8_t> body;
    try
    {
        if (!BuildStatusBody(&body))
            body.clear();
    }
    catch (const std::bad_alloc&)
    {
        body.clear();  // the manager's lower bound refuses the empty body
    }
    Send(command, body.data(), static_cast<uint32_t>(body.size()));
}

void Network::SendStatus()
{
    SendStatusInternal(NOTIFICATION__STATUS);
}

void Network::SendParameterUpdate(const void* body, uint32_t size)
{
    Send(NOTIFICATION__PARAMETER_UPDATE, body, size);
}

void Network::SendProgress(float fraction)
{
    CTRL_PACKET__NOTIFICATION_PROGRESS body{};
    body.progress = fraction;
    if (g_pStatus)
    {
        body.summary[0] = g_pStatus->GetSummary(MEDIA_LOCATION__RECORDING_STORAGE);
        body.summary[1] = g_pStatus->GetSummary(MEDIA_LOCATION__GENERAL_STORAGE);
    }
    Send(NOTIFICATION__PROGRESS, &body, sizeof(body));
}
