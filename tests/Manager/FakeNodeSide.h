// A node side that keeps what the manager's request handling sends, for tests that drive that
// handling without connections. Its nodes' records are plain fields a test sets; the packet a
// status or configuration intake reads is the test's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Manager/NodeSide.h"
#include "Manager/RequestRecord.h"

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

    void UpdateAndSendClusterStatus(uint32_t code) override { statusCodes.push_back(code); }

    bool NodeConnected(uint32_t node) const override { return InRange(node) && nodes[node].connected; }
    uint32_t NodeState(uint32_t node) const override { return InRange(node) ? nodes[node].state : uint32_t(OFFLINE); }
    uint32_t NodeErrorCode(uint32_t node) const override { return InRange(node) ? nodes[node].errorCode : 0; }
    void SetNodeError(uint32_t node, uint32_t code, const char* text) override
    {
        if (!InRange(node))
            return;
        nodes[node].errorCode = code;
        nodes[node].errorText = text ? text : "";
    }
    // The status taken is the one the test put in `takenState` (none: the body is invalid).
    bool TakeNodeStatus(uint32_t node, uint32_t) override
    {
        if (!InRange(node) || takenState < 0)
            return false;
        nodes[node].state = uint32_t(takenState);
        return true;
    }
    bool ProcessNodeConfigResponse(const CTRL_RESPONSE__PACKET_HEADER* header) override
    {
        configResponses.push_back(header->sender);
        return true;
    }

    struct Node
    {
        bool connected = true;
        uint32_t state = IDLE;
        uint32_t errorCode = 0;
        std::string errorText;
    };

    std::vector<Sent> sent;
    std::vector<uint32_t> statusCodes;      // the cluster statuses sent, by their code
    std::vector<uint32_t> configResponses;  // the senders of the configuration replies taken
    Node nodes[MANAGER_SLOTS];
    int64_t takenState = -1;

private:
    static bool InRange(uint32_t node) { return node > 0 && node < MANAGER_SLOTS; }

    void Keep(uint32_t slot, uint32_t command, const void* body, uint32_t size, uint32_t requestId, uint32_t step,
              bool statusOnly)
    {
        const uint8_t* bytes = static_cast<const uint8_t*>(body);
        sent.push_back({slot, command, requestId, step, statusOnly,
                        bytes ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>{}});
    }
};

}  // namespace mgrtest
