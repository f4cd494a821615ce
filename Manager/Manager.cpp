// Process side of the manager: sockets, the main loop, identification of new connections, lost
// connections, recovery datagrams and the two send operations.
#include "Manager/Manager.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ifaddrs.h>
#include <poll.h>

#include "Common/StopSignal.h"
#include "LogLib/Log.h"
#include "Manager/ClusterStatus.h"
#include "Manager/ManagerGlobals.h"
#include "Manager/PacketBuilder.h"
#include "Protocol/CtrlFraming.h"
#include "Protocol/CtrlLiveness.h"
#include "sysport/sysport.h"

// The four bytes of an IPv4 address in network order, first dotted number first.
#define IP_BYTES(address)                                                                            \
    unsigned((address)&0xFF), unsigned(((address) >> 8) & 0xFF), unsigned(((address) >> 16) & 0xFF), \
        unsigned(((address) >> 24) & 0xFF)

// The leading :: names the global descriptor; without it the member would be bound to itself.
const ACTION_DESC& Manager::action__node_connection = ::action__node_connection;

namespace
{

constexpr uint32_t kNodeHeaderSendTimeoutMs = 100;
constexpr uint32_t kSocketRetryMs = 5000;
constexpr uint32_t kFailedWaitPauseMs = 1000;
constexpr uint32_t kStaleConnectionPauseMs = 1000;
constexpr uint32_t kRecoveryReceiveTimeoutMs = 1;

// The address is in network byte order; 0 stands for a connection without an IPv4 peer.
uint32_t PeerAddressOf(const Socket& connection)
{
    return connection.m_PeerAddress.sin_family == AF_INET ? connection.m_PeerAddress.sin_addr.s_addr : 0;
}

// Whether a datagram's source is this machine: the loopback network or one of its own addresses.
// The kernel drops packets from outside that claim either as their source, so only local
// programs pass.
bool IsLocalSource(uint32_t address)
{
    if ((ntohl(address) >> 24) == 127)
        return true;
    ifaddrs* list = nullptr;
    // Without the interface list the source counts as foreign, so the recovery request is refused.
    if (getifaddrs(&list) != 0)
        return false;
    bool local = false;
    // Interfaces can be listed without an address or with one of another family; both are skipped.
    // The first match ends the loop.
    for (ifaddrs* entry = list; entry && !local; entry = entry->ifa_next)
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET)
            local = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address;
    freeifaddrs(list);
    return local;
}

uint64_t NodesMask(uint32_t nodeCount)
{
    // Bits 0 to nodeCount - 1 are set: 3 nodes give 0b111. Shifting a 64-bit value by 64 is
    // undefined, so 64 and more take the all-ones branch.
    return nodeCount >= 64 ? ~0ull : (1ull << nodeCount) - 1;
}

}  // namespace

Manager::Manager()
    : m_HeaderBuffer(sizeof(CTRL_RESPONSE__PACKET_HEADER)), m_ullCounterFrequency(OS_QueryPerformanceFrequency())
{}

Manager::~Manager() = default;

bool Manager::Init()
{
    // Before any node connects: each is sent the undos it is owed at its connection.
    m_Engine.TakeKeptUndos();
    return true;
}

void Manager::DeInit()
{
    // Set before any socket is closed, so that MainLoop returns at its next test instead of
    // opening the sockets again.
    m_bQuit = true;
    for (Unidentified& entry : m_Unidentified)
        entry.connection.Close();
    m_Unidentified.clear();
    // Every slot, also those beyond a node count that a configuration push reduced.
    m_Client.socket.Close();
    for (NodeRecord& node : m_Nodes)
        node.connection.socket.Close();
    m_ListeningSocket.Close();
    m_RecoverySocket.Close();
}

// Opens only the sockets that are closed. After ProcessRecovery has closed a failed recovery
// socket, the next pass replaces that one and leaves the listening socket with its pending
// connections alone.
bool Manager::CreateSockets()
{
    const uint32_t ip = g_ulIP;
    if (m_ListeningSocket.m_Socket < 0)
    {
        // Once per start, not once per retry while the port is taken.
        if (!m_bSocketFailureLogged)
        {
            if (ip == 0)
                Log(LOG_LEVEL_INFO, "Manager: IP = Auto");
            else
                Log(LOG_LEVEL_INFO, "Manager: IP = %u.%u.%u.%u", IP_BYTES(ip));
        }
        sockaddr_in address{};
        address.sin_addr.s_addr = ip;
        address.sin_port = htons(CTRL_PORT__CONTROL);
        if (m_ListeningSocket.Create(&address, IPPROTO_TCP, SOCKET_MODE_LISTEN) != 1)
        {
            LogSocketFailure("Couldn't create main listening socket", CTRL_PORT__CONTROL);
            return false;
        }
    }
    if (m_RecoverySocket.m_Socket < 0)
    {
        sockaddr_in address{};
        address.sin_addr.s_addr = ip;
        address.sin_port = htons(CTRL_PORT__MANAGER_RECOVERY);
        if (m_RecoverySocket.Create(&address, IPPROTO_UDP, SOCKET_MODE_BIND) != 1)
        {
            LogSocketFailure("Couldn't create Recovery socket", CTRL_PORT__MANAGER_RECOVERY);
            return false;
        }
    }
    if (m_bSocketFailureLogged)
        Log(LOG_LEVEL_INFO, "Manager: ports %u and %u open", CTRL_PORT__CONTROL, CTRL_PORT__MANAGER_RECOVERY);
    // Clearing the flag on success lets a later failure be logged again; the line above appears
    // only when a failure had been reported.
    m_bSocketFailureLogged = false;
    return true;
}

void Manager::LogSocketFailure(const char* message, uint32_t port)
{
    // The caller retries every kSocketRetryMs: one line says so, instead of one line per attempt.
    if (m_bSocketFailureLogged)
        return;
    // errno still belongs to the Create call that just failed, so this has to run directly after
    // it. The interval is printed in seconds: 5000 / 1000 gives 5.
    Log(LOG_LEVEL_ERROR, "%s (port %u): %s; retrying every %u s", message, port, std::strerror(errno),
        kSocketRetryMs / 1000);
    m_bSocketFailureLogged = true;
}

int Manager::WaitTimeoutMs()
{
    // The engine gets the configured nodes that have no connection. With three nodes and a
    // connected mask of 0b101, 0b111 & ~0b101 leaves 0b010. MainLoop takes a negative result as no
    // action deadline.
    return m_Engine.WaitTimeoutMs(NodesMask(ManagerNodeCount()) & ~g_ullConnectedNodesMask.load());
}

bool ManagerStopRequested()
{
    if (!StopSignalReceived())
        return false;
    Log(LOG_LEVEL_INFO, "Manager: %s received: quitting", StopSignalName());
    return true;
}

// One pass waits for input or the nearest deadline, tells the engine how much time went by, reads
// what has arrived, drops late or silent peers, and then carries out client requests and
// identities that were held back while an action ran. It returns when a quit, a stop signal or a
// recovery request ends the manager.
void Manager::MainLoop()
{
    std::vector<pollfd> waitSet;
    std::vector<WaitTarget> targets;
    std::vector<uint64_t> readyUnknown;
    while (true)
    {
        if (m_bQuit || ManagerStopRequested())
            return;
        // Nothing else runs until both sockets are open. The quit flag and the stop signal are
        // tested after each wait, so a port that stays taken does not keep the manager from
        // ending.
        while (!CreateSockets())
        {
            if ((StopSignalWait(kSocketRetryMs) && ManagerStopRequested()) || m_bQuit)
                return;
        }

        GatherWaitSet(waitSet, targets);
        const int actionTimeoutMs = WaitTimeoutMs();
        const int64_t deadlineMs = NearestPacketDeadlineMs();
        // Picks the earlier of two deadlines, where a negative value means none. Action 3000 and
        // packet 1200 give a wait of 1200 that belongs to the packet; at 1200 each, the action
        // wins the tie. With both at -1 the timeout is -1 and poll waits without limit.
        const bool actionDeadlineFirst = actionTimeoutMs >= 0 && (deadlineMs < 0 || actionTimeoutMs <= deadlineMs);
        const int timeoutMs = actionDeadlineFirst || deadlineMs < 0 ? actionTimeoutMs : int(deadlineMs);
        const uint64_t before = OS_QueryPerformanceCounter();
        const int ready = poll(waitSet.data(), waitSet.size(), timeoutMs);
        // Saved at once, because the counter query that follows may change errno.
        const int waitError = errno;
        const uint64_t after = OS_QueryPerformanceCounter();
        if (m_bQuit)
            return;
        if (ready < 0)
        {
            if (waitError == EINTR)
                continue;
            Log(LOG_LEVEL_ERROR, "Main Select() failed (%d)", waitError);
            OS_Sleep(kFailedWaitPauseMs);
            continue;
        }

        // ProcessTimeout runs only when the wait ran out on the action's own deadline. A wait
        // ended by input or by a packet deadline is charged to the action as elapsed time instead:
        // 250000 ticks at 1000000 per second are 250 ms. Without this, steady traffic would keep
        // pushing the action's timeout back.
        if (ready == 0 && actionDeadlineFirst)
            m_Engine.ProcessTimeout();
        else
            m_Engine.PassActionTime(m_ullCounterFrequency ? (after - before) * 1000 / m_ullCounterFrequency : 0);

        // False means that a recovery request ends the manager, so the rest of the pass is
        // skipped.
        if (!ReadReadyConnections(ready, waitSet, targets, readyUnknown))
            return;
        // Runs after the reads, so that bytes which arrived during this wait are taken in before a
        // packet is judged late.
        ExpireIncompletePackets();
        DropSilentNodes(PacketInbox::Clock::now());

        // In the order of the connections: the client's request, then the identities, oldest first.
        if (!m_Engine.CurrentAction() && m_Client.socket.m_Socket >= 0)
            ProcessClient();
        // ProcessClient may just have started an action; IdentifyWaiting tests for one itself and
        // then leaves the identities for a later pass.
        IdentifyWaiting();
    }
}

void Manager::GatherWaitSet(std::vector<pollfd>& waitSet, std::vector<WaitTarget>& targets)
{
    waitSet.clear();
    targets.clear();
    // The two vectors run in parallel: target i says whose descriptor waitSet[i] is, so each push
    // to one needs a push to the other. The serial lets the reader notice that a connection was
    // replaced after it was gathered.
    auto add = [&](const Socket& socket, WaitTarget::Kind kind, uint32_t slot, uint64_t serial) {
        waitSet.push_back(pollfd{socket.m_Socket, POLLIN, 0});
        targets.push_back(WaitTarget{kind, slot, serial});
    };
    // A stop signal wakes the wait; it is taken at the top of the next pass.
    if (StopSignalDescriptor() >= 0)
    {
        waitSet.push_back(pollfd{StopSignalDescriptor(), POLLIN, 0});
        targets.push_back(WaitTarget{WaitTarget::STOP, 0, 0});
    }
    add(m_RecoverySocket, WaitTarget::RECOVERY, 0, 0);
    add(m_ListeningSocket, WaitTarget::LISTENER, 0, 0);
    const uint32_t nodeCount = ManagerNodeCount();
    for (uint32_t n = 1; n <= nodeCount; n++)
    {
        const ConnectionSlot& node = m_Nodes[n].connection;
        if (node.socket.m_Socket >= 0)
            add(node.socket, WaitTarget::NODE, n, node.serial);
    }
    // The client's request and the identities are gathered also while an action runs (one
    // whole packet each at most) and carried out once it has ended.
    if (m_Client.socket.m_Socket >= 0 && !SlotInbox(0).Finished())
        add(m_Client.socket, WaitTarget::CLIENT, 0, m_Client.serial);
    // A finished inbox is left out, like the client's above: poll reports unread bytes again and
    // again, so anything sent after the held packet would end each wait at once for as long as the
    // action runs.
    for (const Unidentified& entry : m_Unidentified)
        if (!entry.inbox.Finished())
            add(entry.connection, WaitTarget::UNKNOWN, 0, entry.serial);
}

bool Manager::ReadReadyConnections(int ready, const std::vector<pollfd>& waitSet,
                                   const std::vector<WaitTarget>& targets, std::vector<uint64_t>& readyUnknown)
{
    // The client and the unidentified connections are only noted in the loop and read after it.
    // Accepting a connection can add to m_Unidentified and drop its oldest entry, so readiness is
    // kept as serials, which stay meaningful when entries go.
    readyUnknown.clear();
    bool clientReady = false;
    for (size_t i = 0; ready > 0 && i < waitSet.size(); i++)
    {
        if (!waitSet[i].revents)
            continue;
        const WaitTarget& target = targets[i];
        switch (target.kind)
        {
        case WaitTarget::STOP: break;
        case WaitTarget::RECOVERY:
            if (ProcessRecovery())
            {
                m_bQuit = true;
                return false;
            }
            break;
        case WaitTarget::LISTENER: ProcessNewConnection(); break;
        case WaitTarget::NODE:
            // The slot may have lost or replaced its connection while earlier packets were handled.
            if (Slot(target.slot).socket.m_Socket >= 0 && Slot(target.slot).serial == target.serial)
                ProcessNode(target.slot);
            break;
        // A serial that differs belongs to an earlier client connection, so its readiness says
        // nothing about the present one.
        case WaitTarget::CLIENT: clientReady = m_Client.serial == target.serial; break;
        case WaitTarget::UNKNOWN: readyUnknown.push_back(target.serial); break;
        }
    }
    if (clientReady && m_Client.socket.m_Socket >= 0)
        ReadClient();
    for (auto entry = m_Unidentified.begin(); entry != m_Unidentified.end();)
    {
        // An entry accepted in this pass has no serial in the list and stays unread until the next
        // wait reports it. ReadUnknown returns false when the entry is to be removed.
        const bool readable = std::find(readyUnknown.begin(), readyUnknown.end(), entry->serial) != readyUnknown.end();
        if (!readable || ReadUnknown(*entry))
            ++entry;
        else
            entry = m_Unidentified.erase(entry);
    }
    return true;
}

// Gives the inbox of a slot, emptied first if it still holds bytes of an earlier connection.
// Whoever installs a connection only has to assign a new serial: with inbox serial 7 and
// connection serial 9, the next call resets the inbox and marks it 9.
PacketInbox& Manager::SlotInbox(uint32_t slot)
{
    ConnectionSlot& connection = Slot(slot);
    if (connection.inbox.serial != connection.serial)
    {
        connection.inbox.Reset();
        connection.inbox.serial = connection.serial;
    }
    return connection.inbox;
}

// Returns the milliseconds until the first unfinished packet or silent node is due, 0 when one is
// overdue, and -1 when there is no deadline. Being const, it cannot go through SlotInbox, so it
// compares the serials itself and passes over an inbox left from an earlier connection.
int64_t Manager::NearestPacketDeadlineMs() const
{
    const PacketInbox::Clock::time_point now = PacketInbox::Clock::now();
    int64_t nearest = -1;
    auto consider = [&](const PacketInbox& inbox) {
        const int64_t left = inbox.MillisecondsLeft(now);
        if (left >= 0 && (nearest < 0 || left < nearest))
            nearest = left;
    };
    for (uint32_t slot = 0; slot < MANAGER_SLOTS; slot++)
    {
        const ConnectionSlot& connection = Slot(slot);
        if (connection.socket.m_Socket >= 0 && connection.inbox.serial == connection.serial)
            consider(connection.inbox);
    }
    for (const Unidentified& entry : m_Unidentified)
        consider(entry.inbox);
    const uint32_t nodeCount = ManagerNodeCount();
    for (uint32_t n = 1; n <= nodeCount; n++)
    {
        const NodeRecord& node = m_Nodes[n];
        if (node.connection.socket.m_Socket < 0)
            continue;
        const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 node.lastHeard + std::chrono::milliseconds(CTRL_SILENCE_BOUND_MS) - now)
                                 .count();
        // An overdue node gives 0, not a negative number, which MainLoop would take for no
        // deadline. With a bound of 10000 ms and 9400 ms of silence, 600 are left; after 10200 ms
        // the result is 0, and the wait ends at once so that DropSilentNodes can act.
        if (nearest < 0 || left < nearest)
            nearest = left < 0 ? 0 : left;
    }
    return nearest;
}

void Manager::ExpireIncompletePackets()
{
    const PacketInbox::Clock::time_point now = PacketInbox::Clock::now();
    for (uint32_t slot = 0; slot < MANAGER_SLOTS; slot++)
    {
        // Only exactly 0 means late. A negative value means that no deadline is running, and a
        // positive one that time is left.
        if (Slot(slot).socket.m_Socket < 0 || SlotInbox(slot).MillisecondsLeft(now) != 0)
            continue;
        // The peer could no longer tell where its next packet starts.
        if (slot == 0)
            Log(LOG_LEVEL_ERROR, "Client: Request not complete in time");
        else
            Log(LOG_LEVEL_ERROR, "Node %u: Packet not complete in time", slot);
        Slot(slot).socket.Close();
        ProcessDroppedConnection(slot);
    }
    for (auto entry = m_Unidentified.begin(); entry != m_Unidentified.end();)
    {
        if (entry->inbox.MillisecondsLeft(now) != 0)
        {
            ++entry;
            continue;
        }
        Log(LOG_LEVEL_INFO, "Lost connection to unknown machine at %u.%u.%u.%u",
            IP_BYTES(PeerAddressOf(entry->connection)));
        // The iterator moves on before the call, because erasing a list element invalidates only
        // the iterator to that element.
        DropUnidentified(entry++);
    }
}

void Manager::AddUnidentified(const Socket& connection)
{
    // New entries go to the back, so the front is the oldest. Dropping it when the list is full
    // keeps peers that connect and never identify themselves from shutting out a node or the
    // client.
    if (m_Unidentified.size() >= MANAGER_MAX_UNIDENTIFIED)
        DropUnidentified(m_Unidentified.begin());
    m_Unidentified.emplace_back();
    m_Unidentified.back().connection = connection;
    // Client, node and unidentified connections draw their serials from this one counter, so a
    // number noted for one connection does not match a later one.
    m_Unidentified.back().serial = m_ullNextSerial++;
}

void Manager::DropUnidentified(std::list<Unidentified>::iterator connection)
{
    connection->connection.Close();
    m_Unidentified.erase(connection);
}

void Manager::ProcessNewConnection()
{
    // Accepts until nothing is pending, so several peers that connect together are all taken in
    // one pass.
    while (m_ListeningSocket.m_Socket >= 0)
    {
        Socket connection;
        if (m_ListeningSocket.Accept(&connection) != 1)
            return;
        // A peer whose machine vanishes without a reset then fails its connection within the silence
        // bound, and the lost-connection path runs.
        if (!CtrlKeepAlive(connection.m_Socket))
            Log(LOG_LEVEL_ERROR, "Manager: Cannot set keep-alive on a connection (%d)", errno);
        AddUnidentified(connection);
        Log(LOG_LEVEL_INFO, "Manager: Accepted connection from %u.%u.%u.%u", IP_BYTES(PeerAddressOf(connection)));
    }
}

// Takes a connection directly through the steps the main loop uses: list it, read what is there,
// then identify. If its identity is incomplete or an action is running, it stays in the list for a
// later pass.
void Manager::ProcessUnknown(Socket* connection)
{
    AddUnidentified(*connection);
    const auto entry = std::prev(m_Unidentified.end());
    if (!ReadUnknown(*entry))
        m_Unidentified.erase(entry);
    IdentifyWaiting();
}

// Collects one identity packet in two steps, header and text, across as many calls as the bytes
// need. True keeps the entry, whether it is still waiting or finished; false tells the caller to
// erase it, which this method must not do because the callers hold the iterator.
bool Manager::ReadUnknown(Unidentified& entry)
{
    PacketInbox& inbox = entry.inbox;
    enum
    {
        HEADER,
        TEXT
    };
    while (!inbox.Finished())
    {
        const PacketInbox::Fill fill = inbox.Read(entry.connection);
        if (fill == PacketInbox::Fill::Waiting)
            return true;
        if (fill == PacketInbox::Fill::Failed)
        {
            Log(LOG_LEVEL_INFO, "Lost connection to unknown machine at %u.%u.%u.%u",
                IP_BYTES(PeerAddressOf(entry.connection)));
            return false;
        }
        if (inbox.step == TEXT)
        {
            inbox.Finish();
            break;
        }
        // Who is calling is not known yet, so the check below is given the header's own sender;
        // IdentifyConnection later compares that number with the node count.
        CTRL_RESPONSE__PACKET_HEADER header;
        std::memcpy(&header, inbox.Header(), sizeof(header));
        // Only a well-formed identity keeps the connection; any count beyond a node's bounds could
        // not be trusted to find the next packet.
        if (!CtrlCheckNodePacket(header, header.sender) || header.command != NOTIFICATION__IDENTITY)
        {
            Log(LOG_LEVEL_ERROR, "Invalid identity packet");
            entry.connection.Close();
            return false;
        }
        // The text has to be consumed for the next packet to start at the right byte, but it is
        // not used: IdentifyWaiting needs the header alone.
        inbox.Skip(header.textLength);
        inbox.step = TEXT;
    }
    return true;
}

void Manager::IdentifyWaiting()
{
    // The action test is repeated for each entry, because identifying a node starts a handshake
    // and that may be an action. The remaining identities then wait until it has ended.
    for (auto entry = m_Unidentified.begin(); entry != m_Unidentified.end() && !m_Engine.CurrentAction();)
    {
        if (!entry->inbox.Finished())
        {
            ++entry;
            continue;
        }
        // Socket and header are copied out first, since erasing the entry destroys its inbox.
        Socket connection = entry->connection;
        CTRL_RESPONSE__PACKET_HEADER header;
        std::memcpy(&header, entry->inbox.Header(), sizeof(header));
        entry = m_Unidentified.erase(entry);
        IdentifyConnection(&connection, header);
    }
}

void Manager::IdentifyConnection(Socket* connection, const CTRL_RESPONSE__PACKET_HEADER& header)
{
    const uint32_t peer = PeerAddressOf(*connection);
    const uint32_t sender = header.sender;
    const uint32_t nodeCount = ManagerNodeCount();
    // Sender 0 is the client and 1 to nodeCount are nodes; with three nodes, 4 is turned away.
    if (sender > nodeCount)
    {
        Log(LOG_LEVEL_INFO, "Manager: Connectee from %u.%u.%u.%u identified itself with invalid Sender ID (%u)",
            IP_BYTES(peer), sender);
        connection->Close();
        return;
    }
    if (sender == 0)
    {
        // The client already connected keeps its place; a new one gets in only after the old
        // connection has been dropped.
        if (m_Client.socket.m_Socket >= 0)
        {
            Log(LOG_LEVEL_INFO, "Manager: New Client rejected");
            connection->Close();
            return;
        }
        m_Client.socket = *connection;
        m_Client.serial = m_ullNextSerial++;
        m_Client.peerAddress = peer;
        Log(LOG_LEVEL_INFO, "Manager: Connectee from %u.%u.%u.%u identified itself as the Client", IP_BYTES(peer));
        return;
    }

    bool stale = false;
    ConnectionSlot& slot = m_Nodes[sender].connection;
    if (slot.socket.m_Socket >= 0)
    {
        // A node's live connection is replaced only by a connection from the same machine: anyone
        // else claiming the NodeID would take the node's place.
        if (slot.peerAddress != peer)
        {
            Log(LOG_LEVEL_ERROR,
                "Manager: Connectee from %u.%u.%u.%u claims to be Node %u, connected from %u.%u.%u.%u - rejected",
                IP_BYTES(peer), sender, IP_BYTES(slot.peerAddress));
            connection->Close();
            return;
        }
        // The old connection is replaced without ProcessDroppedConnection, so the node's status is
        // not reset, no lost connection is reported and its bit in the connected mask stays set.
        // That is why the stale case below does not set the bit. The sleep holds up the whole main
        // loop for a second.
        slot.socket.Close();
        OS_Sleep(kStaleConnectionPauseMs);
        stale = true;
    }
    slot.socket = *connection;
    slot.serial = m_ullNextSerial++;
    slot.peerAddress = peer;
    // Restarts the silence clock; with the time of the former connection, DropSilentNodes could
    // close the new one before the node has said anything.
    m_Nodes[sender].lastHeard = PacketInbox::Clock::now();
    Log(LOG_LEVEL_INFO, "Manager: Connectee from %u.%u.%u.%u identified itself as the Node %u", IP_BYTES(peer), sender);
    if (stale)
        Log(LOG_LEVEL_INFO, "Manager: It was stale connection");
    else
        g_ullConnectedNodesMask.fetch_or(NodeBit(sender));
    m_Engine.StartHandshake(sender);
}

void Manager::ProcessDroppedConnection(uint32_t slot, bool notResponding)
{
    if (slot >= MANAGER_SLOTS)
        return;
    // Some callers have closed the socket already and others, such as SendToNode, leave it to this
    // call.
    Slot(slot).socket.Close();
    SlotInbox(slot).Reset();
    // The client's branch sends nothing. SendToClient comes here after a failed send, so sending a
    // status from here would lead straight back to it.
    if (slot == 0)
    {
        Log(LOG_LEVEL_INFO, "Client: Lost connection");
        return;
    }
    NodeRecord& node = m_Nodes[slot];
    // A recording's progress is its elapsed time: the last figure of a node lost while it recorded
    // would hold the cluster's mean back for as long as the others record on.
    if (node.status.state == RECORDING)
        m_Engine.LeaveOutOfProgress(slot);
    // The recording test above needs the old state, so it comes before the reset; the error is set
    // after the reset, which would otherwise wipe it.
    node.status.ResetForLostConnection();
    if (notResponding)
        node.status.SetError(ERROR_CODE__NOT_RESPONDING, "Not responding");
    Log(LOG_LEVEL_INFO, "Node %u: Lost connection", slot);
    UpdateAndSendClusterStatus(NOTIFICATION__STATUS);
    g_ullConnectedNodesMask.fetch_and(~NodeBit(slot));
}

void Manager::DropSilentNodes(PacketInbox::Clock::time_point now)
{
    const uint32_t nodeCount = ManagerNodeCount();
    for (uint32_t n = 1; n <= nodeCount; n++)
    {
        NodeRecord& node = m_Nodes[n];
        if (node.connection.socket.m_Socket < 0 ||
            now - node.lastHeard < std::chrono::milliseconds(CTRL_SILENCE_BOUND_MS))
            continue;
        // A process that hangs behind its connection, or a machine gone without a reset: whatever it
        // was doing is unknown. It is taken for lost; a node that comes back connects again and is
        // handshaken as any node that reconnects.
        Log(LOG_LEVEL_ERROR, "Node %u: Not responding: nothing came for %u s - its connection is closed", n,
            CTRL_SILENCE_BOUND_MS / 1000);
        // A destination that owes its answer is reported by the action (as silent); for any other
        // node the report joins its entry now.
        if (!m_Engine.AwaitsAnswerFrom(n))
            m_Engine.AddNodeReport(n, ERROR_CODE__REQUEST_FAILED, "Not responding");
        node.connection.socket.Close();
        ProcessDroppedConnection(n, true);
    }
}

// Reads one recovery datagram. True means the manager is to end; false covers everything else,
// including a failed socket, which is closed here and reopened by CreateSockets on the next pass.
bool Manager::ProcessRecovery()
{
    sockaddr_in source{};
    Buffer datagram(sizeof(CTRL_PACKET__RECOVERY));
    const int result =
        m_RecoverySocket.Receive(&datagram, 0, sizeof(CTRL_PACKET__RECOVERY), 0, kRecoveryReceiveTimeoutMs, &source);
    if (result < 0)
    {
        Log(LOG_LEVEL_ERROR, "Lost Recovery socket");
        m_RecoverySocket.Close();
        return false;
    }
    if (result == 0 || !datagram.data)
        return false;
    CTRL_PACKET__RECOVERY packet;
    std::memcpy(&packet, datagram.data, sizeof(packet));
    if (!CtrlIsRecovery(packet))
        return false;
    // Recovery ends the manager: only programs on this machine may ask for it.
    if (!IsLocalSource(source.sin_addr.s_addr))
    {
        Log(LOG_LEVEL_ERROR, "Manager: Recovery request from %u.%u.%u.%u ignored", IP_BYTES(source.sin_addr.s_addr));
        return false;
    }
    // Codes 1 to 4 end the manager. Code 0 drops the client if one is connected and ends the
    // manager only if none is. Other codes are ignored.
    if (packet.code >= 1 && packet.code <= 4)
        return true;
    if (packet.code != 0)
        return false;
    if (m_Client.socket.m_Socket < 0)
        return true;
    m_Client.socket.Close();
    ProcessDroppedConnection(0);
    return false;
}

// Returns 1 when the packet was sent, 0 when the send timed out, and -1 when the node has no
// connection or has just lost it.
int32_t Manager::SendToNode(uint32_t node, uint32_t command, const void* body, uint32_t size, uint32_t requestId,
                            uint32_t step)
{
    if (node == 0 || node >= MANAGER_SLOTS || m_Nodes[node].connection.socket.m_Socket < 0)
        return -1;
    // Without a body the size is sent as 0, whatever the caller passed, so the node does not wait
    // for bytes that never come.
    const CTRL_REQUEST__PACKET_HEADER header{command, body ? size : 0, requestId, step};
    const int result = CtrlSendPacket(m_Nodes[node].connection.socket, &header, sizeof(header), nullptr, 0, body,
                                      header.size, kNodeHeaderSendTimeoutMs);
    if (result == 1)
    {
        Log(LOG_LEVEL_DETAIL, "[%u-%u] -> Node %d: %s", step, requestId, int(node), CtrlCommandName(command));
        return 1;
    }
    // A timeout leaves the connection open and the decision to the caller, unlike a failed send,
    // which takes the lost-connection path below.
    if (result == 0)
    {
        Log(LOG_LEVEL_DETAIL, "[%u-%u] Send timed out", step, requestId);
        return 0;
    }
    ProcessDroppedConnection(node);
    return -1;
}

int32_t Manager::SendToClient(uint32_t command, const void* body, uint32_t size, uint32_t requestId, bool statusOnly)
{
    Socket& client = m_Client.socket;
    if (client.m_Socket < 0)
        return -1;
    if (!body)
        size = 0;
    CTRL_RESPONSE__PACKET_HEADER header;
    Buffer entries(256);
    PacketBuilder middle(entries);
    if (statusOnly)
    {
        // A status-only packet carries no error entries, so the middle part stays empty.
        CtrlFillResponseHeader(&header, command, size, requestId, 0, 0, 0, ERROR_CODE__NONE, "", 0);
    }
    else
    {
        // The limit leaves room for the NUL. The header takes the first character and the middle
        // part the rest: for "abc" the length is 3, and the 3 bytes from the second character on
        // are "bc" and the NUL.
        const uint32_t length = uint32_t(strnlen(g_szLastErrorText, sizeof(g_szLastErrorText) - 1));
        CtrlFillResponseHeader(&header, command, size, requestId, 0, 0, 0, g_LastErrorCode, g_szLastErrorText, length);
        if (length)
            middle.Append(g_szLastErrorText + 1, length);  // the rest of the text and its NUL
        // Starts at 1 for the manager's own entry, which is the one in the header. Three nodes
        // with one marked offline give 3.
        uint32_t count = 1;
        const uint32_t nodeCount = ManagerNodeCount();
        for (uint32_t n = 1; n <= nodeCount; n++)
        {
            if (IsNodeMarkedOffline(n))
                continue;
            const ClientRequest::Node& entry = m_Engine.Request().nodes[n];
            const char* text = entry.errorTexts.data ? entry.errorTexts.data : "";
            const uint32_t textLength = uint32_t(std::strlen(text));
            // A node's entry holds two codes but the packet has room for one, so the larger is
            // sent: 0 and 5 give 5.
            const int32_t code = std::max(entry.errorCode, entry.reportCode);
            middle.Put(CTRL_ERROR_ENTRY__HEADER{n, uint32_t(code), textLength});
            // The length in the entry header leaves out the NUL, yet the NUL is sent: "abc" is
            // announced as 3 and takes 4 bytes.
            middle.Append(text, uint64_t(textLength) + 1);
            count++;
        }
        // Known only after the loop, so it replaces the value filled in earlier.
        header.entryCount = count;
        // The builder is asked once, after all appends. A failure here returns -1 but keeps the
        // client, since nothing has been sent yet.
        if (middle.Failed())
            return -1;
    }
    const int result = CtrlSendPacket(client, &header, sizeof(header), middle.Data(), middle.Length(), body, size);
    if (result == 1)
    {
        // Only responses and status notifications are logged; other packets to the client go out
        // silently.
        if ((command >= CTRL_RESPONSE__FIRST && command <= CTRL_RESPONSE__LAST) || command == NOTIFICATION__STATUS)
            Log(LOG_LEVEL_DETAIL, "[%u] -> Client: %s", requestId, CtrlCommandName(command));
        return 1;
    }
    // A client that does not take a packet in time is dropped: the next packet would block again.
    client.Close();
    ProcessDroppedConnection(0);
    return -1;
}

bool Manager::NodeConnected(uint32_t node) const
{
    return node > 0 && node < MANAGER_SLOTS && m_Nodes[node].connection.socket.m_Socket >= 0;
}

uint32_t Manager::NodeState(uint32_t node) const
{
    // Slot 0 belongs to the client, so 0 and numbers out of range read as OFFLINE and callers need
    // no bounds test of their own.
    return node > 0 && node < MANAGER_SLOTS ? m_Nodes[node].status.state : uint32_t(OFFLINE);
}

uint32_t Manager::NodeErrorCode(uint32_t node) const
{
    return node > 0 && node < MANAGER_SLOTS ? m_Nodes[node].status.errorCode : uint32_t(ERROR_CODE__NONE);
}

void Manager::SetNodeError(uint32_t node, uint32_t code, const char* text)
{
    // A number that names no node is ignored without a log line.
    if (node > 0 && node < MANAGER_SLOTS)
        m_Nodes[node].status.SetError(code, text);
}
