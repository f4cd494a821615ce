// The action engine on its own, with a fake node side (FakeNodeSide.h) in place of the manager's
// connections: a test sends the client's requests, reads what the engine sent each node and plays
// the nodes' answers, in the order the manager would hand them on.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FakeNodeSide.h"
#include "RequestBodies.h"
#include "TestCluster.h"
#include "Manager/ActionEngine.h"
#include "Manager/ManagerGlobals.h"
#include "Protocol/CtrlCodec.h"

namespace mgrtest
{

class EngineFixture : public ::testing::Test
{
protected:
    // A cluster of `cameras.size()` nodes with these camera counts, all marked online unless
    // `offline`; no node is connected yet.
    void Configure(const std::vector<uint32_t>& cameras, uint64_t offline = 0)
    {
        ApplyTestCluster(cameras, offline, "Studio");
        side = std::make_unique<FakeNodeSide>();
        engine = std::make_unique<ActionEngine>(*side);
        side->engine = engine.get();
        for (auto& node : side->nodes)
            node.connected = false;
    }

    // Node n connected, its status in `state`.
    void ConnectNode(uint32_t n, uint32_t state = IDLE)
    {
        side->nodes[n].connected = true;
        const std::vector<uint8_t> body = StatusBody(n, state);
        ASSERT_TRUE(side->nodes[n].status.TakeStatusBody(body.data(), body.size()));
    }

    void SendClient(uint32_t command, uint32_t requestId, const std::vector<uint8_t>& body = {})
    {
        ClearManagerError();
        const CTRL_REQUEST__PACKET_HEADER header{command, uint32_t(body.size()), requestId, 0};
        engine->NewRequest(header);
        Buffer whole(body.size() ? body.size() : 1);
        if (!body.empty())
            std::memcpy(whole.data, body.data(), body.size());
        engine->CarryOutRequest(std::move(whole));
    }

    // The requests node n was sent since the last call, oldest first.
    std::vector<FakeNodeSide::Sent> Requests(uint32_t n) { return side->TakeSent(n); }
    bool HasRequest(uint32_t n) const
    {
        for (const FakeNodeSide::Sent& packet : side->sent)
            if (packet.slot == n)
                return true;
        return false;
    }
    // The oldest request node n was sent and not read yet.
    FakeNodeSide::Sent Read(uint32_t n)
    {
        for (auto packet = side->sent.begin(); packet != side->sent.end(); ++packet)
        {
            if (packet->slot != n)
                continue;
            FakeNodeSide::Sent read = std::move(*packet);
            side->sent.erase(packet);
            return read;
        }
        ADD_FAILURE() << "node " << n << " got no request";
        return {};
    }

    // Node n's packet as the manager hands it on during an action: its header with the text, its body.
    void Reply(uint32_t n, uint32_t command, uint32_t requestId, uint32_t step, const std::vector<uint8_t>& body = {},
               uint32_t code = 0, const std::string& text = "")
    {
        const size_t textOffset = offsetof(CTRL_RESPONSE__PACKET_HEADER, text);
        std::vector<char> packet(std::max(sizeof(CTRL_RESPONSE__PACKET_HEADER), textOffset + text.size() + 1), 0);
        CTRL_RESPONSE__PACKET_HEADER header{};
        header.command = command;
        header.size = uint32_t(body.size());
        header.requestId = requestId;
        header.step = step;
        header.sender = n;
        header.entryCount = 1;
        header.entryId = n;
        header.errorCode = code;
        header.textLength = uint32_t(text.size());
        std::memcpy(packet.data(), &header, textOffset);
        std::memcpy(packet.data() + textOffset, text.c_str(), text.size() + 1);
        side->packetBody = body.empty() ? nullptr : body.data();
        engine->ProcessNodeResponseForAction(reinterpret_cast<const CTRL_RESPONSE__PACKET_HEADER*>(packet.data()),
                                             reinterpret_cast<const char*>(side->packetBody));
        side->packetBody = nullptr;
    }

    // Every packet the client has been sent so far.
    std::vector<CtrlResponse> ClientPackets() { return side->TakeClientPackets(); }

    // A node's status body in `state`, with this cluster's cameras.
    static std::vector<uint8_t> StatusBody(uint32_t n, uint32_t state)
    {
        CtrlNodeStatus status;
        status.head.state = state;
        status.head.powered = 1;
        std::memset(status.head.compression, 1, sizeof(status.head.compression));
        for (uint32_t type = 0; type < 2; type++)
        {
            const uint32_t count = g_ClusterTopology ? g_ClusterTopology->GetDeviceCount(type, n) : 0;
            CtrlDeviceFlags flags;
            flags.streaming = flags.deferred = flags.placeholder = flags.running = std::vector<uint8_t>(count, 0);
            status.types.push_back(flags);
        }
        status.nodeId = n;
        std::vector<uint8_t> body;
        CtrlEncodeNodeStatus(status, &body);
        return body;
    }

    std::unique_ptr<FakeNodeSide> side;
    std::unique_ptr<ActionEngine> engine;
};

}  // namespace mgrtest
