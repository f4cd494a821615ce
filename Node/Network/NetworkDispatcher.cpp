// The control-request dispatcher: takes each request read from the manager through its row of the
// request table (RequestTable.h): the one check of its code and body size, whether the node serves
// it in its condition, the log line, the handler of the subsystem that carries it out, and the
// answer the row names.
#include <cstdio>

#include "LogLib/Log.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Network/Network.h"
#include "Node/Network/RequestTable.h"
#include "Node/Network/Requests/Requests.h"
#include "Protocol/CtrlCodec.h"

namespace
{

// The gate of a request that is not served in every condition: true when the node takes it.
bool Ready(const CTRL_REQUEST__PACKET_HEADER& header)
{
    if (requests::StatusErrorCode() != ERROR_CODE__NONE)
    {
        Log(LOG_LEVEL_DETAIL, "[%u-%u] Ctrl: Commands are ignored - Node is in Error state", header.step,
            header.requestId);
        return false;
    }
    if (g_pStatus->GetState() == OFFLINE)
    {
        Log(LOG_LEVEL_DETAIL, "[%u-%u] Ctrl: Commands are ignored - Node is in Offline state", header.step,
            header.requestId);
        return false;
    }
    return true;
}

}  // namespace

void Network::LogRequest(const NODE_REQUEST_ROW& row, const CTRL_REQUEST__PACKET_HEADER& header, const void* body)
{
    // A series of playback or parameter requests would flood the log: its first request stands for it.
    if (row.logLine == NODE_REQUEST_LOG__SERIES && m_uiLastLoggedCommand == row.command)
        return;
    const char* name = CtrlCommandLogName(row.command);
    if (row.logLine == NODE_REQUEST_LOG__ARGUMENT)
    {
        // The log name is the line's format, with the switch state the body holds (4 bytes by its bounds).
        char line[64];
        std::snprintf(line, sizeof(line), name, requests::U32(body));
        Log(LOG_LEVEL_DETAIL, "[%u-%u] Ctrl: %s", header.step, header.requestId, line);
    }
    else
        Log(LOG_LEVEL_DETAIL, "[%u-%u] Ctrl: %s", header.step, header.requestId, name);
    m_uiLastLoggedCommand = row.command;
}

const NODE_REQUEST_ROW* Network::CheckRequest(const CTRL_REQUEST__PACKET_HEADER& header)
{
    // The protocol's bounds of the code, the parameter exchanges' run-time bound filled in: past this
    // check a handler never reads past the body.
    const CTRL_REQUEST_CHECK check = CtrlCheckNodeRequest(header, g_uiMaxParameterExchange.load());
    if (check == CTRL_REQUEST_CHECK__OK)
        return FindNodeRequest(header.command);
    requests::Refuse(check == CTRL_REQUEST_CHECK__INVALID_HEADER ? CTRL_TEXT__INVALID_PACKET_HEADER
                                                                 : CTRL_TEXT__INVALID_PACKET);
    return nullptr;
}

bool Network::ServeRequest(const NODE_REQUEST_ROW& row, const CTRL_REQUEST__PACKET_HEADER& header, void* body)
{
    if (row.logWhen == NODE_REQUEST_LOG__ARRIVAL)
        LogRequest(row, header, body);
    if (row.gate == NODE_REQUEST_GATE__READY && !Ready(header))
        return true;
    if (row.logWhen == NODE_REQUEST_LOG__PASSED)
        LogRequest(row, header, body);

    const NodeRequest request{*this, header, body, header.size, g_pStatus->GetState(), row.variant};
    if (!row.handler(request))
        return true;
    return row.answer == NODE_REQUEST_ANSWER__REPLY && CtrlDataReply(row.command) == 0;
}
