// A node side that keeps what the manager's request handling sends, for tests that drive that
// handling (the action engine, the response mergers) without connections. Its nodes' records are
// plain fields a test sets; a status intake reads the body the test put in `packetBody`. With an
// engine, the client's full replies carry the engine's request entries and the cluster status goes
// out as the manager sends it (without its body, which is the manager's).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Manager/ActionEngine.h"
#include "Manager/ManagerGlobals.h"
#include "Manager/NodeSide.h"
#include "Manager/NodeStatusRecord.h"
#include "Manager/RequestRecord.h"
#include "Protocol/CtrlCodec.h"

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

    struct Node
    {
        bool connected = true;
        NodeStatusRecord status;
    };

    int32_t SendToNode(uint32_t node, uint32_t command, const void* body, uint32_t size, uint32_t requestId,
                       uint32_t step) override
    {
        if (!InRange(node) || !nodes[node].connected)
            return -1;
        Keep(node, command, body, size, requestId, step, false);
        return 1;
    }

    int32_t SendToClient(uint32_t command, const void* body, uint32_t size, uint32_t requestId,
                         bool statusOnly) override
    {
        Keep(0, command, body, size, requestId, 0, statusOnly);
        CtrlResponse packet;
        packet.command = command;
        packet.requestId = requestId;
        packet.body = sent.back().body;
        if (!statusOnly)
            packet.entries = Entries();
        clientPackets.push_back(packet);
        return 1;
    }

    void UpdateAndSendClusterStatus(uint32_t code) override
    {
        statusCodes.push_back(code);
        if (!engine)
            return;
        engine->ClusterStatusSent();
        SendToClient(code, nullptr, 0, engine->Run().requestId, false);
    }

    bool NodeConnected(uint32_t node) const override { return InRange(node) && nodes[node].connected; }
    uint32_t NodeState(uint32_t node) const override
    {
        return InRange(node) ? nodes[node].status.state : uint32_t(OFFLINE);
    }
    uint32_t NodeErrorCode(uint32_t node) const override
    {
        return InRange(node) ? nodes[node].status.errorCode : uint32_t(ERROR_CODE__NONE);
    }
    void SetNodeError(uint32_t node, uint32_t code, const char* text) override
    {
        if (InRange(node))
            nodes[node].status.SetError(code, text);
    }
    bool TakeNodeStatus(uint32_t node, uint32_t size) override
    {
        return InRange(node) && (!size || packetBody) && nodes[node].status.TakeStatusBody(packetBody, size);
    }
    bool ProcessNodeConfigResponse(const CTRL_RESPONSE__PACKET_HEADER* header) override
    {
        configResponses.push_back(header->sender);
        return true;
    }

    // What was sent to node `node` (0 the client) since the last call, oldest first.
    std::vector<Sent> TakeSent(uint32_t node)
    {
        std::vector<Sent> taken;
        auto kept = sent.begin();
        for (Sent& packet : sent)
        {
            if (packet.slot == node)
                taken.push_back(std::move(packet));
            else
                *kept++ = std::move(packet);
        }
        sent.erase(kept, sent.end());
        return taken;
    }

    // Every packet the client was sent since the last call.
    std::vector<CtrlResponse> TakeClientPackets()
    {
        std::vector<CtrlResponse> packets;
        packets.swap(clientPackets);
        return packets;
    }

    std::vector<Sent> sent;
    std::vector<CtrlResponse> clientPackets;
    std::vector<uint32_t> statusCodes;      // the cluster statuses sent, by their code
    std::vector<uint32_t> configResponses;  // the senders of the configuration replies taken
    Node nodes[MANAGER_SLOTS];
    const uint8_t* packetBody = nullptr;  // the body of the node packet being handled
    ActionEngine* engine = nullptr;

private:
    static bool InRange(uint32_t node) { return node > 0 && node < MANAGER_SLOTS; }

    void Keep(uint32_t slot, uint32_t command, const void* body, uint32_t size, uint32_t requestId, uint32_t step,
              bool statusOnly)
    {
        const uint8_t* bytes = static_cast<const uint8_t*>(body);
        sent.push_back({slot, command, requestId, step, statusOnly,
                        bytes ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>{}});
    }

    // The manager's entry and, with an engine, each node's entry for its request (a node marked
    // offline has none), as a full reply carries them.
    std::vector<CtrlErrorEntry> Entries() const
    {
        std::vector<CtrlErrorEntry> entries{{0, g_LastErrorCode, g_szLastErrorText}};
        if (!engine)
            return entries;
        for (uint32_t n = 1; n <= ManagerNodeCount(); n++)
        {
            if (IsNodeMarkedOffline(n))
                continue;
            const ClientRequest::Node& entry = engine->Request().nodes[n];
            const int32_t code = std::max(entry.errorCode, entry.reportCode);
            entries.push_back({n, uint32_t(code), entry.errorTexts.data ? entry.errorTexts.data : ""});
        }
        return entries;
    }
};

}  // namespace mgrtest
