// The client's connection: its request gathered as the bytes come, checked where it enters, and
// handed whole to the action engine.
#include <cstring>

#include "LogLib/Log.h"
#include "Manager/Manager.h"
#include "Manager/ManagerGlobals.h"
#include "Protocol/CtrlFraming.h"

namespace
{

// The pieces of a client request. An invalid header's body is thrown away (or the connection ends
// when it is larger than the manager would ever store); a body that cannot be stored is thrown away.
enum ClientStep
{
    CLIENT_HEADER,
    CLIENT_BODY,
    CLIENT_BODY_DROPPED,
    CLIENT_REFUSED
};

}  // namespace

bool Manager::ReadClient()
{
    Socket& client = m_Client.socket;
    PacketInbox& inbox = SlotInbox(0);
    while (!inbox.Finished())
    {
        const PacketInbox::Fill fill = inbox.Read(client);
        if (fill == PacketInbox::Fill::Waiting)
            return false;
        if (fill == PacketInbox::Fill::Failed)
        {
            ProcessDroppedConnection(0);
            return false;
        }
        if (inbox.step != CLIENT_HEADER)
        {
            inbox.Finish();
            break;
        }
        // Only what the framing needs is decided here; the request is judged when it is carried out.
        CTRL_REQUEST__PACKET_HEADER header;
        std::memcpy(&header, inbox.Header(), sizeof(header));
        const CTRL_REQUEST_CHECK check = CtrlCheckClientRequest(header);
        if (check == CTRL_REQUEST_CHECK__INVALID_SIZE ||
            (check == CTRL_REQUEST_CHECK__INVALID_HEADER && header.size > CTRL_MANAGER_CLIENT_BODY_LIMIT))
        {
            inbox.step = CLIENT_REFUSED;
            inbox.Finish();
        }
        else if (check == CTRL_REQUEST_CHECK__INVALID_HEADER)
        {
            inbox.Skip(header.size);
            inbox.step = CLIENT_REFUSED;
        }
        else
        {
            inbox.step = inbox.KeepOrSkip(header.size) ? CLIENT_BODY : CLIENT_BODY_DROPPED;
        }
    }
    return true;
}

void Manager::ProcessClient()
{
    if (m_Client.socket.m_Socket < 0 || !ReadClient() || m_Engine.CurrentAction())
        return;
    CarryOutClientRequest();
}
void Manager::CarryOutClientRequest()
{
    ClearManagerError();
    Socket& client = m_Client.socket;
    PacketInbox& inbox = SlotInbox(0);
    CTRL_REQUEST__PACKET_HEADER header;
    std::memcpy(&header, inbox.Header(), sizeof(header));
    // Its body's block goes back to the inbox once this body has been taken.
    Buffer previousBody = m_Engine.NewRequest(header);
    const CTRL_REQUEST_CHECK check = CtrlCheckClientRequest(header);
    if (check == CTRL_REQUEST_CHECK__INVALID_HEADER)
    {
        SetManagerError(ERROR_CODE__REQUEST_FAILED, "Invalid packet header");
        // Its body was thrown away, never read as the next header; one larger than any request
        // ends the connection instead.
        if (header.size > CTRL_MANAGER_CLIENT_BODY_LIMIT)
        {
            client.Close();
            ProcessDroppedConnection(0);
        }
        inbox.Reset();
        return;
    }
    Log(LOG_LEVEL_DETAIL, "[%u] Client: %s", header.requestId, CtrlCommandName(header.command));
    if (check == CTRL_REQUEST_CHECK__INVALID_SIZE)
    {
        // More than the manager stores: refused without reply, and the connection is closed rather
        // than reading that much to stay in step.
        SetManagerError(ERROR_CODE__REQUEST_FAILED, "Client request too large (%u bytes)", header.size);
        client.Close();
        ProcessDroppedConnection(0);
        return;
    }
    if (inbox.step == CLIENT_BODY_DROPPED)
    {
        SetManagerError(ERROR_CODE__REQUEST_FAILED, "Out of memory processing client request");
        inbox.Reset();
        return;
    }
    // The body moves to the request without a copy; the inbox keeps the previous block.
    Buffer body = inbox.TakePacket();
    inbox.ReturnBuffer(std::move(previousBody));
    m_Engine.CarryOutRequest(std::move(body));
}
