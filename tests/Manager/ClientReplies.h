// What the manager's tests read of the packets the client got: the replies to one request and a
// node's error entry.
#pragma once

#include <cstdint>
#include <vector>

#include "Protocol/CtrlCodec.h"

namespace mgrtest
{

// Replies (2xx) among the client's packets that carry the request id.
inline std::vector<CtrlResponse> RepliesTo(const std::vector<CtrlResponse>& packets, uint32_t requestId)
{
    std::vector<CtrlResponse> replies;
    for (const CtrlResponse& packet : packets)
        if (packet.command >= CTRL_RESPONSE__FIRST && packet.command <= CTRL_RESPONSE__LAST &&
            packet.requestId == requestId)
            replies.push_back(packet);
    return replies;
}

inline const CtrlErrorEntry* EntryOf(const CtrlResponse& response, uint32_t id)
{
    for (const CtrlErrorEntry& entry : response.entries)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

}  // namespace mgrtest
