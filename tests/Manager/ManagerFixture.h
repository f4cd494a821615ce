// In-process manager for the engine tests: a real Manager whose node and client connections are
// socketpairs, so a test plays the nodes and the client byte by byte and calls the manager's
// handlers in the order the main loop would.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

#include "ClientReplies.h"
#include "Copied.h"
#include "RequestBodies.h"
#include "TestCluster.h"
#include "Manager/ClusterStatus.h"
#include "Manager/Manager.h"
#include "Manager/ManagerConfig.h"
#include "Manager/ManagerGlobals.h"
#include "Protocol/CtrlFraming.h"

namespace mgrtest
{

// Whether a descriptor has something to read (or was closed) within timeoutMs.
inline bool Readable(const Socket& socket, int timeoutMs = 0)
{
    // A timeout of 0 only polls and returns at once. End of stream also counts as ready, and poll
    // skips a negative descriptor, so that reads as not ready.
    pollfd ready{socket.m_Socket, POLLIN, 0};
    return poll(&ready, 1, timeoutMs) == 1;
}

// Whether the other end closed the connection (end of stream, or reset when it left data unread).
inline bool PeerClosed(const Socket& socket, int timeoutMs = 2000)
{
    if (!Readable(socket, timeoutMs))
        return false;
    // Read the expected packets first: a byte still pending is taken out of the stream here and
    // makes the answer false.
    char byte;
    const ssize_t got = recv(socket.m_Socket, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

inline CtrlClusterStatus DecodeStatus(const CtrlResponse& response)
{
    // A failed decode is recorded without stopping the test, and the caller still gets the status
    // as far as it was filled.
    CtrlClusterStatus status;
    EXPECT_EQ(CtrlDecodeClusterStatus(response.body.data(), response.body.size(), &status), CTRL_DECODE__OK);
    return status;
}

// One request as a node received it. The body is a copy, so it outlives the receive buffer in
// SimNode::Read.
struct Request
{
    CTRL_REQUEST__PACKET_HEADER header{};
    std::vector<uint8_t> body;
};

// The test's end of one node's control connection.
class SimNode
{
public:
    uint32_t id = 0;
    // Goes into every status body; AnswerAll overwrites it before it replies.
    uint32_t state = IDLE;
    uint8_t powered = 1;
    uint8_t clock = 0;
    uint8_t triggered = 0;
    uint8_t waiting = 0;
    uint8_t running = 0;                 // running flag of every device
    std::vector<uint32_t> deviceCounts;  // per type, this node's devices
    std::string clusterName = "Studio";
    // The error its status bodies carry unless one is given.
    std::string errorText;
    uint32_t errorCode = 0;
    // The node count and device counts that ConfigBody reports as this node's view of the cluster.
    // IdentifyNode fills them from the counts given to Configure, so they agree with the manager's
    // cluster unless a test changes them.
    uint32_t topologyNodes = 0;
    std::vector<std::vector<uint32_t>> topologyCounts;  // [type][node - 1]
    Socket socket;

    bool HasRequest(int timeoutMs = 0) const { return Readable(socket, timeoutMs); }

    // Takes the next request off the connection, waiting up to two seconds for the header and
    // again for the body. A missing request is recorded as a failure, but the caller goes on with
    // what was read.
    Request Read()
    {
        Request request;
        EXPECT_EQ(CtrlReceiveRequestHeader(socket, &request.header, 2000), 1) << "node " << id << " got no request";
        Buffer body(1);
        // A request without a body must not wait for one; the returned body then stays empty.
        if (request.header.size)
        {
            EXPECT_EQ(CtrlReceiveBody(socket, &body, request.header.size, 2000), 1);
            request.body.assign(body.data, body.data + request.header.size);
        }
        return request;
    }

    // The node's sign of life: its identity again.
    void Heartbeat() { Reply(NOTIFICATION__IDENTITY, 0, 0); }

    // Sends one packet to the manager's end of the connection. The manager does not see it until
    // the test calls ProcessNode or Pump. To answer a request, pass its own requestId and step, as
    // Handshake does.
    void Reply(uint32_t command, uint32_t requestId, uint32_t step, const std::vector<uint8_t>& body = {},
               uint32_t code = 0, const std::string& text = "", uint32_t sender = 0)
    {
        CtrlResponse response;
        response.command = command;
        response.requestId = requestId;
        response.step = step;
        // Zero means the node's own ID. The error entry below keeps that ID even when another
        // sender is given.
        response.sender = sender ? sender : id;
        response.entries = {CtrlErrorEntry{id, code, text}};
        response.body = body;
        ASSERT_EQ(CtrlSendResponse(socket, response), 1);
    }

    std::vector<uint8_t> StatusBody() const { return StatusBody(errorText, errorCode); }
    // Both arguments replace the members: with a text alone the code is 0, whatever errorCode
    // holds.
    std::vector<uint8_t> StatusBody(const std::string& text, uint32_t code = 0) const
    {
        CtrlNodeStatus status;
        status.head.state = state;
        status.head.powered = powered;
        status.head.clockActive = clock;
        status.head.triggeredRecording = triggered;
        status.head.waitingForTrigger = waiting;
        std::memset(status.head.compression, 1, sizeof(status.head.compression));
        // One flag set per device type, each vector as long as that type's count. Counts {2, 0}
        // give two sets: the first with two flags per vector, the second with empty vectors.
        for (uint32_t count : deviceCounts)
        {
            CtrlDeviceFlags flags;
            flags.streaming = flags.deferred = flags.placeholder = std::vector<uint8_t>(count, 0);
            flags.running = std::vector<uint8_t>(count, running);
            status.types.push_back(flags);
        }
        status.summary[0] = {MEDIA_LOCATION__RECORDING_STORAGE, 0.5f, 100.0f};
        status.summary[1] = {MEDIA_LOCATION__GENERAL_STORAGE, 0.25f, 0.0f};
        status.nodeId = id;
        status.errorCode = code;
        status.errorText = text;
        std::vector<uint8_t> body;
        CtrlEncodeNodeStatus(status, &body);
        return body;
    }

    std::vector<uint8_t> ConfigBody() const
    {
        CtrlNodeConfig config;
        config.streamAddress = 0;
        config.version = CTRL_NODE_VERSION;
        config.nodeCount = topologyNodes;
        config.clusterName = clusterName;
        // Both device types get a row even when topologyCounts holds fewer; a type without counts
        // keeps its zeroed row.
        config.rows.resize(2);
        for (uint32_t t = 0; t < 2; t++)
        {
            std::memset(&config.rows[t], 0, sizeof(config.rows[t]));
            config.rows[t].deviceType = t;
            if (t >= topologyCounts.size())
                continue;
            for (size_t n = 0; n < topologyCounts[t].size(); n++)
            {
                // Slot 0 is the total and slot k belongs to node k. Counts {2, 1} give deviceCount
                // 3, 2, 1, followed by zeros.
                config.rows[t].deviceCount[n + 1] = topologyCounts[t][n];
                config.rows[t].deviceCount[0] += topologyCounts[t][n];
            }
        }
        std::vector<uint8_t> body;
        CtrlEncodeNodeConfig(config, &body);
        return body;
    }
};

// Configure must come first, since it creates the manager and sizes `nodes`. After that a test
// connects nodes, sends client requests, answers them through the SimNodes and collects the
// outcome with ClientPackets.
class ManagerFixture : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // There is no manager if the test never got through Configure. It is shut down while the
        // test's ends are still open and destroyed last.
        if (manager)
            manager->DeInit();
        for (auto& node : nodes)
            if (node)
                node->socket.Close();
        client.Close();
        manager.reset();
    }

    // A cluster of `cameras.size()` nodes with these camera counts, all marked online unless `offline`.
    void Configure(const std::vector<uint32_t>& cameras, uint64_t offline = 0, const char* name = "Studio")
    {
        // The cluster is applied before the manager is created, so Init runs with it in place.
        ApplyTestCluster(cameras, offline, name);
        manager = std::make_unique<Manager>();
        manager->Init();
        m_cameras = cameras;
        nodes.clear();
        // One extra element, so that nodes[n] is node n; element 0 stays null, as does a node not
        // yet identified. Loops over `nodes` therefore test the pointer.
        nodes.resize(cameras.size() + 1);
        ConnectClient();
    }

    // Returns both ends through pointers because ASSERT_EQ needs a function returning void.
    static void Pair(Socket* managerSide, Socket* testSide)
    {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        *managerSide = Socket(pair[0]);
        *testSide = Socket(pair[1]);
        // A Unix socketpair has no IPv4 peer, so the manager's end is given the loopback address
        // by hand.
        managerSide->m_PeerAddress.sin_family = AF_INET;
        managerSide->m_PeerAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }

    static void SendIdentity(Socket& socket, uint32_t sender)
    {
        // Sender 0 introduces the client, and 1 and up a node.
        CtrlResponse identity;
        identity.command = NOTIFICATION__IDENTITY;
        identity.sender = sender;
        identity.entries = {CtrlErrorEntry{sender, 0, ""}};
        ASSERT_EQ(CtrlSendResponse(socket, identity), 1);
    }

    void ConnectClient()
    {
        Socket managerSide;
        Pair(&managerSide, &client);
        // The identity is queued before ProcessUnknown runs, so it is already there to be read in
        // the same thread.
        SendIdentity(client, 0);
        manager->ProcessUnknown(&managerSide);
        ASSERT_GE(manager->Slot(0).socket.m_Socket, 0);
    }

    // Identifies node n and runs its handshake as a healthy node in `state` would.
    SimNode& ConnectNode(uint32_t n, uint32_t state = IDLE)
    {
        SimNode& sim = IdentifyNode(n, state);
        Handshake(sim);
        return sim;
    }

    // Identifies node n; the manager then starts its handshake.
    SimNode& IdentifyNode(uint32_t n, uint32_t state = IDLE)
    {
        // Calling this again for the same n destroys the earlier SimNode, so references to it must
        // not be used afterwards.
        auto node = std::make_unique<SimNode>();
        node->id = n;
        node->state = state;
        // The configured counts are all devices of type 0; type 1 has none.
        node->deviceCounts = {m_cameras[n - 1], 0};
        node->topologyNodes = uint32_t(m_cameras.size());
        node->topologyCounts = {m_cameras, std::vector<uint32_t>(m_cameras.size(), 0)};
        Socket managerSide;
        Pair(&managerSide, &node->socket);
        SendIdentity(node->socket, n);
        manager->ProcessUnknown(&managerSide);
        nodes[n] = std::move(node);
        return *nodes[n];
    }

    // Each reply is followed by ProcessNode, because only then can the manager read it and send
    // the next request. The exchange is status, then configuration, after which the engine must
    // have no action left.
    void Handshake(SimNode& sim)
    {
        Request status = sim.Read();
        EXPECT_EQ(Copied(status.header.command), uint32_t(CTRL_REQUEST__GET_STATUS));
        sim.Reply(RESPONSE__STATUS, status.header.requestId, status.header.step, sim.StatusBody());
        manager->ProcessNode(sim.id);
        Request config = sim.Read();
        EXPECT_EQ(Copied(config.header.command), uint32_t(CTRL_REQUEST__GET_CONFIG));
        sim.Reply(RESPONSE__CONFIG, config.header.requestId, config.header.step, sim.ConfigBody());
        manager->ProcessNode(sim.id);
        EXPECT_EQ(manager->Engine().CurrentAction(), nullptr);
    }

    // Hands every node packet waiting to the manager, in node order, until none is left.
    void Pump()
    {
        // Passes repeat until one finds nothing, as a node may have several packets waiting. A
        // closed end stays readable, so the loop ends only once the manager has dropped that
        // connection.
        for (bool any = true; any;)
        {
            any = false;
            for (size_t n = 1; n < nodes.size(); n++)
                if (nodes[n] && manager->Node(n).connection.socket.m_Socket >= 0 &&
                    Readable(manager->Node(n).connection.socket))
                {
                    manager->ProcessNode(uint32_t(n));
                    any = true;
                }
        }
    }

    void SendClient(uint32_t command, uint32_t requestId, const std::vector<uint8_t>& body = {})
    {
        ASSERT_EQ(CtrlSendRequest(client, command, requestId, 0, body.data(), uint32_t(body.size())), 1);
        manager->ProcessClient();
    }

    // Every packet the client has been sent so far.
    std::vector<CtrlResponse> ClientPackets()
    {
        // Draining also discards: a test calls this and ignores the result to forget earlier
        // packets.
        std::vector<CtrlResponse> packets;
        while (client.m_Socket >= 0 && Readable(client))
        {
            CtrlResponse response;
            if (CtrlReceiveResponse(client, CTRL_LIMITS__CLIENT, &response, 1000) != 1)
                break;
            packets.push_back(response);
        }
        return packets;
    }

    // Answers the pending request of every node with a status notification in the node's state.
    void AnswerAll(uint32_t newState)
    {
        for (size_t n = 1; n < nodes.size(); n++)
        {
            // Nodes without a pending request are skipped and keep their state.
            if (!nodes[n] || !nodes[n]->HasRequest())
                continue;
            Request request = nodes[n]->Read();
            nodes[n]->state = newState;
            // All answers are queued before Pump runs, so the manager starts on the first with the
            // others already waiting.
            nodes[n]->Reply(NOTIFICATION__STATUS, request.header.requestId, request.header.step,
                            nodes[n]->StatusBody());
        }
        Pump();
    }

    std::unique_ptr<Manager> manager;
    std::vector<std::unique_ptr<SimNode>> nodes;
    Socket client;

private:
    // Camera count per node, kept from Configure so that IdentifyNode can describe each node's
    // devices.
    std::vector<uint32_t> m_cameras;
};

}  // namespace mgrtest
