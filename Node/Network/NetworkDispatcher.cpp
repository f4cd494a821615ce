// The control-request dispatcher: takes each request read from the manager through its row of the
// request table (RequestTable.h): the body bounds, whether the node serves it in its condition, the
// log line, the handler of the subsystem that carries it out, and the answer the row names.
#include "LogLib/Log.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Network/Network.h"
#include "Node/Network/RequestTable.h"
#include "Node/Network/Requests/Requests.h"
#include "Protocol/CtrlCodec.h"

namespace {

void LogRequest(const CTRL_REQUEST__PACKET_HEADER& header, const void* body)
{
    const uint32_t command = header.command;
    // A series of playback or parameter requests is logged once.
    if ((command == CTRL_REQUEST__PLAYBACK_GET_DATA || command == CTRL_REQUEST__DEVICE_PARAMETERS_SET) &&
        _last_logged_command == command)
        return;
    if (command == CTRL_REQUEST__SET_POWER_STATE)
        Log(LOG_LEVEL_DETAIL, "[%u-%u] Ctrl: SET_POWER_STATE (%u)", header.step, header.requestId, requests::U32(body));
    else if (command == CTRL_REQUEST__SET_CLOCK_STATE)
        Log(LOG_LEVEL_DETAIL, "[%u-%u] Ctrl: SET_CLOCK_STATE (%u)", header.step, header.requestId, requests::U32(body));
    else
        Log(LOG_LEVEL_DETAIL, "[%u-%u] Ctrl: %s", header.step, header.requestId, CtrlCommandLogName(command));
    _last_logged_command = command;
}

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

bool Network::ProcessCMD(CTRL_REQUEST__PACKET_HEADER* header, void* body)
{
    ClearLastError();
    // The main loop lets through only codes and sizes the protocol accepts; the same refusals stand
    // here for any other caller, so that a handler never reads past the body.
    const NODE_REQUEST_ROW* row = FindNodeRequest(header->command);
    if (!row)
    {
        requests::Refuse(CTRL_TEXT__INVALID_PACKET_HEADER);
        return true;
    }
    const CTRL_BODY_BOUNDS bounds = NodeRequestBounds(*row, g_uiMaxParameterExchange.load());
    if (header->size < bounds.min || header->size > bounds.max)
    {
        requests::Refuse(CTRL_TEXT__INVALID_PACKET);
        return true;
    }

    switch (row->gate)
    {
    case NODE_REQUEST_GATE__ALWAYS:
        LogRequest(*header, body);
        break;
    case NODE_REQUEST_GATE__READY:
        if (!Ready(*header))
            return true;
        LogRequest(*header, body);
        break;
    case NODE_REQUEST_GATE__READY_LOGGED:
        LogRequest(*header, body);
        if (!Ready(*header))
            return true;
        break;
    }

    const NodeRequest request{*this, *header, body, header->size, g_pStatus->GetState()};
    const bool served = row->handler(request);
    return !served || row->answer == NODE_REQUEST_ANSWER__GENERAL;
}
