// A node side that keeps what the manager's request handling sends, for tests that drive that
// handling without connections.
#pragma once

#include <cstdint>
#include <vector>

#include "Manager/NodeSide.h"

namespace mgrtest
{

class FakeNodeSide : public NodeSide
{
public:
    struct Sent
    {
        uint32_t slot;  // 0 the client, n node n
        uint32_t command;
        uint32_t requestId;
        uint32_t step;
        bool statusOnly;
        std::vector<uint8_t> body;
    };

    int32_t SendToNode(uint32_t node, uint32_t command, const void* body, uint32_t size, uint32_t requestId,
                       uint32_t step) override
    {
        Keep(node, command, body, size, requestId, step, false);
        return 1;
    }

    int32_t SendToClient(uint32_t command, const void* body, uint32_t size, uint32_t requestId,
                         bool statusOnly) override
    {
        Keep(0, command, body, size, requestId, 0, statusOnly);
        return 1;
    }

    std::vector<Sent> sent;

private:
    void Keep(uint32_t slot, uint32_t command, const void* body, uint32_t size, uint32_t requestId, uint32_t step,
              bool statusOnly)
    {
        const uint8_t* bytes = static_cast<const uint8_t*>(body);
        sent.push_back({slot, command, requestId, step, statusOnly,
                        bytes ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>{}});
    }
};

}  // namespace mgrtest
