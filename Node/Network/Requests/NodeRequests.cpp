// Requests about the node itself: its status, its log, its log level, the end of its main loop.
#include <cstdlib>
#include <cstring>

#include "Node/Config/Config.h"
#include "Node/Network/Network.h"
#include "Node/Network/Requests/Requests.h"

namespace requests
{

bool GetStatus(const NodeRequest& request)
{
    request.network.SendStatusInternal(RESPONSE__STATUS);
    return true;
}

bool GetLog(const NodeRequest& request)
{
    const uint32_t nodeId = g_Config.GetLocalNodeID();
    char* block = nullptr;
    const unsigned length = ReadLog(&block, sizeof(CTRL_PACKET__RESPONSE_LOG));
    if (length == 0 || !block)
    {
        uint8_t empty[sizeof(CTRL_PACKET__RESPONSE_LOG) + 1] = {};
        const CTRL_PACKET__RESPONSE_LOG head{nodeId, 1};
        std::memcpy(empty, &head, sizeof(head));
        request.network.Send(RESPONSE__LOG, empty, sizeof(empty));
    }
    else
    {
        const CTRL_PACKET__RESPONSE_LOG head{nodeId, length};
        std::memcpy(block, &head, sizeof(head));
        request.network.Send(RESPONSE__LOG, block, static_cast<uint32_t>(sizeof(head) + length));
    }
    std::free(block);
    return true;
}

bool SetDebugParameters(const NodeRequest& request)
{
    if (request.state != IDLE)
        return Refuse("Cannot set debug parametes - busy");
    g_LogLevel = static_cast<LOG_LEVEL>(U32(request.body));
    return true;
}

bool Quit(const NodeRequest&)
{
    // The main loop ends after the answer.
    return true;
}

}  // namespace requests
