/*
 * Runs a thread that polls a UDP socket together with an eventfd and answers one discovery
 * datagram per wait. The eventfd is made before the thread, because both the main wait and the
 * pause between socket attempts poll it. A failed receive or wait closes the socket, and the
 * closed descriptor is what makes the next pass open a new one. Stopping sets the flag, writes the
 * eventfd and joins the thread before either descriptor is closed.
 */
#include "Manager/Echo.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "LogLib/Log.h"
#include "Manager/ManagerGlobals.h"
#include "Protocol/CtrlCodec.h"

namespace
{

constexpr uint32_t kRecreateRetryMs = 5000;
// The receive runs only after poll has reported the socket, so it needs hardly any wait of its
// own.
constexpr uint32_t kDatagramReceiveTimeoutMs = 1;

#define IP_BYTES(address)                                                                            \
    unsigned((address)&0xFF), unsigned(((address) >> 8) & 0xFF), unsigned(((address) >> 16) & 0xFF), \
        unsigned(((address) >> 24) & 0xFF)

// Sends the answer to `destination`, from `source` when it is not 0 (IP_PKTINFO picks the source
// address of a socket bound to every address).
bool SendAnswer(int descriptor, const void* data, size_t size, const sockaddr_in& destination, uint32_t source)
{
    // msghdr and iovec have non-const pointers because recvmsg shares them; sendmsg only reads
    // through them.
    iovec part{const_cast<void*>(data), size};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&destination);
    message.msg_namelen = sizeof(destination);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // The buffer is accessed through a cmsghdr pointer, so it needs that type's alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (source)
    {
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = source;
        std::memcpy(CMSG_DATA(header), &info, sizeof(info));
    }
    // A datagram is sent whole or not at all, so the full length means success. AnswerOne does not
    // use the result: an answer that could not be sent does not count as a lost socket.
    return sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(size);
}

}  // namespace

void* EchoThreadProc(void* echo)
{
    static_cast<Echo*>(echo)->ThreadProc();
    return nullptr;
}

Echo::~Echo()
{
    DeInit();
}

bool Echo::CreateConnection()
{
    sockaddr_in address{};
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(CTRL_PORT__DISCOVERY);
    if (m_Socket.Create(&address, IPPROTO_UDP, SOCKET_MODE_BIND) != 1)
    {
        Log(LOG_LEVEL_ERROR, "Couldn't create Echo socket");
        return false;
    }
    return true;
}

bool Echo::Init()
{
    // Cleared before the thread exists; otherwise a start after DeInit would leave the loop at
    // once.
    m_bStop = false;
    m_iWakeDescriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_iWakeDescriptor < 0)
    {
        Log(LOG_LEVEL_ERROR, "Cannot create echo thread (%d)", errno);
        return false;
    }
    CreateConnection();
    m_hThread = OS_CreateThread(EchoThreadProc, this);
    if (!m_hThread)
    {
        Log(LOG_LEVEL_ERROR, "Cannot create echo thread (%d)", int(OS_GetLastError()));
        // Undoes the earlier steps, so that a later DeInit finds no thread and no descriptor.
        m_Socket.Close();
        close(m_iWakeDescriptor);
        m_iWakeDescriptor = -1;
        return false;
    }
    return true;
}

void Echo::DeInit()
{
    // The flag goes first: the thread tests it as soon as the write below has woken its poll.
    m_bStop = true;
    if (m_hThread)
    {
        const uint64_t one = 1;
        if (write(m_iWakeDescriptor, &one, sizeof(one)) < 0)
        {
            // The counter cannot overflow here; the thread also sees the flag at its next pass.
        }
        OS_WaitForThreadToFinish(m_hThread);
        OS_CloseThreadHandle(m_hThread);
        m_hThread = nullptr;
    }
    m_Socket.Close();
    if (m_iWakeDescriptor >= 0)
        close(m_iWakeDescriptor);
    m_iWakeDescriptor = -1;
}

void Echo::Pause(uint32_t milliseconds)
{
    // The eventfd is not read anywhere, so once DeInit has written it, it stays readable and this
    // returns at once, even when the write came before the pause began.
    pollfd wake{m_iWakeDescriptor, POLLIN, 0};
    poll(&wake, 1, int(milliseconds));
}

void Echo::ThreadProc()
{
    while (!m_bStop)
    {
        if (m_Socket.m_Socket < 0)
        {
            if (!CreateConnection())
            {
                Pause(kRecreateRetryMs);
                continue;
            }
        }
        pollfd waitSet[2] = {{m_Socket.m_Socket, POLLIN, 0}, {m_iWakeDescriptor, POLLIN, 0}};
        const int ready = poll(waitSet, 2, -1);
        if (m_bStop)
            break;
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            Log(LOG_LEVEL_ERROR, "Lost echo socket. Recovering...");
            m_Socket.Close();
            continue;
        }
        // Error events count as well as POLLIN: the receive in AnswerOne then reports the failure,
        // and the socket is replaced.
        if (waitSet[0].revents && !AnswerOne())
        {
            Log(LOG_LEVEL_ERROR, "Lost echo socket. Recovering...");
            m_Socket.Close();
        }
    }
}

bool Echo::AnswerOne()
{
    Buffer datagram(sizeof(CTRL_PACKET__DISCOVERY));
    sockaddr_in sender{};
    const int result =
        m_Socket.Receive(&datagram, 0, sizeof(CTRL_PACKET__DISCOVERY), 0, kDatagramReceiveTimeoutMs, &sender);
    if (result < 0)
        return false;
    if (result == 0 || !datagram.data)
        return true;  // nothing whole to answer (e.g. another size)
    CTRL_PACKET__DISCOVERY packet;
    std::memcpy(&packet, datagram.data, sizeof(packet));
    const uint32_t address = sender.sin_addr.s_addr;
    if (CtrlIsNodeDiscovery(packet))
    {
        // The name is compared with its last byte forced to NUL; the answer is the datagram as sent.
        char name[sizeof(packet.clusterName)];
        std::memcpy(name, packet.clusterName, sizeof(name));
        name[sizeof(name) - 1] = 0;
        if (!ClusterNameMatches(name))
        {
            Log(LOG_LEVEL_INFO, "Manager: Ping from a foreign cluster '%s'- ignored", name);
            return true;
        }
    }
    else if (CtrlIsClientDiscovery(packet))
    {
        CopyClusterName(packet.clusterName);
    }
    else
    {
        return true;
    }
    Log(LOG_LEVEL_INFO, "Manager: Discovery request from %u.%u.%u.%u", IP_BYTES(address));
    // Loaded once, so that the value compared below is also the one used as the source address.
    const uint32_t source = g_ulIP.load();
    SendAnswer(m_Socket.m_Socket, &packet, sizeof(packet), sender, source == MANAGER_IP__NOT_CHOSEN ? 0 : source);
    return true;
}
