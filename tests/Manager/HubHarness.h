// End-to-end harness: a real AcqHub process in a private network namespace with a temporary
// program-data directory, scripted fake nodes and a client, all inside the namespace.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientReplies.h"
#include "Copied.h"
#include "NetNamespace.h"
#include "Protocol/CtrlFraming.h"
#include "TestSupport.h"
#include "tools/FakeNode/FakeNode.h"
#include "tools/acqctl/AcqCtlClient.h"
#include "tools/acqctl/AcqCtlStreamReader.h"

namespace hubtest
{

using Clock = std::chrono::steady_clock;

inline int64_t MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// global.cfg of a cluster with one camera count per node.
inline std::string GlobalConfig(const std::string& name, const std::vector<uint32_t>& cameras,
                                const std::string& extra = "")
{
    std::string text = "ClusterName = \"" + name + "\"\nNodeCount = " + std::to_string(cameras.size()) + "\n";
    for (size_t n = 0; n < cameras.size(); n++)
        text += "CamerasConnectedToNode" + std::to_string(n + 1) + " = " + std::to_string(cameras[n]) + "\n";
    text += "LogLevelManager = 0\n" + extra;
    return text;
}

// Fake node script of node `id` in a cluster with these camera counts.
inline std::string NodeScript(uint32_t id, const std::string& name, const std::vector<uint32_t>& cameras,
                              const std::string& rules = "")
{
    std::string text = "node " + std::to_string(id) + "\ncluster \"" + name + "\"\nnodes " +
                       std::to_string(cameras.size()) + "\ndevices camera";
    for (uint32_t count : cameras)
        text += " " + std::to_string(count);
    return text + "\n" + rules;
}

// Waits until a TCP connection to address:port succeeds (the caller runs inside the namespace).
inline bool WaitForListener(const std::string& address, uint16_t port, int timeoutMs)
{
    const Clock::time_point start = Clock::now();
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &remote.sin_addr);
    while (MillisecondsSince(start) < timeoutMs)
    {
        Socket probe;
        if (probe.Create(nullptr, IPPROTO_TCP, SOCKET_MODE_NO_BIND) == 1 && probe.Connect(&remote) == 1)
        {
            probe.Close();
            return true;
        }
        probe.Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// One AcqHub process in a namespace. The program-data directory is the test process's
// ACQ_PROGRAM_DATA (an acqtest::TempProgramData made before).
class Hub
{
public:
    explicit Hub(const acqtest::NetNamespace& ns, std::string address = "127.0.0.1")
        : m_ns(ns), m_address(std::move(address))
    {}
    // A program still running is ended with SIGTERM, which it must take as its normal end (exit
    // code 1): a crash while it ends fails the test.
    ~Hub()
    {
        if (m_pid <= 0)
            return;
        const int status = acqtest::NetNamespace::StopProcess(m_pid, acqtest::Scaled(30000));
        if (acqtest::NetNamespace::Killed(status))
            ADD_FAILURE() << "AcqHub did not end within " << acqtest::Scaled(30) << " s of SIGTERM";
        // -1: a test reaped it itself and judged its end.
        else if (status != -1 && (!WIFEXITED(status) || WEXITSTATUS(status) != 1))
            ADD_FAILURE() << "AcqHub did not end with exit code 1 after SIGTERM (wait status " << status << ")";
    }

    // Starts the program and, with `listening`, waits until it listens on 5555 (call from the test's
    // own thread). Its standard output (the log lines) goes to a file beside the log.
    bool Start(bool listening = true)
    {
        const std::string program = (acqtest::OutputDir() / "AcqHub").string();
        const char* data = std::getenv("ACQ_PROGRAM_DATA");
        const std::string output = std::string(data ? data : "/tmp") + "/hub-stdout.txt";
        m_pid = m_ns.Spawn({"/bin/sh", "-c", "exec \"$0\" > \"$1\" 2>&1", program, output});
        if (m_pid <= 0)
            return false;
        if (!listening)
            return true;
        bool ready = false;
        m_ns.Run([&] { ready = WaitForListener(m_address, CTRL_PORT__CONTROL, acqtest::Scaled(10000)); });
        return ready;
    }

    // Ends the program with a recovery datagram from this machine; its exit code, or -1.
    int Stop()
    {
        if (m_pid <= 0)
            return -1;
        std::string error;
        m_ns.Run([&] { EXPECT_TRUE(AcqCtlSendRecovery(m_address, CTRL_PORT__MANAGER_RECOVERY, 1, &error)) << error; });
        int status = acqtest::NetNamespace::WaitProcess(m_pid, acqtest::Scaled(10000));
        if (status == -1)
            status = acqtest::NetNamespace::StopProcess(m_pid, 2000);
        m_pid = -1;
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Ends the program with a signal (SIGTERM, SIGINT); its exit code, or -1 when it was still running
    // after `timeoutMs` (it is then killed).
    int StopWithSignal(int signal, int timeoutMs = acqtest::Scaled(20000))
    {
        if (m_pid <= 0)
            return -1;
        kill(m_pid, signal);
        int status = acqtest::NetNamespace::WaitProcess(m_pid, timeoutMs);
        if (status == -1)
            acqtest::NetNamespace::StopProcess(m_pid, 2000);
        m_pid = -1;
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool Running() const
    {
        return m_pid > 0 && kill(m_pid, 0) == 0 && acqtest::NetNamespace::WaitProcess(m_pid, 0) == -1;
    }
    pid_t Pid() const { return m_pid; }

private:
    const acqtest::NetNamespace& m_ns;
    std::string m_address;
    pid_t m_pid = -1;
};

// Fake nodes, each serving on a thread of its own (create inside the namespace).
class FakeCluster
{
public:
    ~FakeCluster() { Stop(); }

    FakeNode& Add(const std::string& scriptText, const std::string& address = "127.0.0.1")
    {
        FakeNodeScript script;
        std::string error;
        EXPECT_TRUE(FakeNodeParseScript(scriptText, &script, &error)) << error;
        m_nodes.push_back(std::make_unique<FakeNode>(script));
        FakeNode* node = m_nodes.back().get();
        m_runs.push_back(std::async(std::launch::async, [node, address] {
            return node->Run(address, CTRL_PORT__CONTROL, acqtest::Scaled(120000));
        }));
        return *node;
    }

    void Stop()
    {
        for (auto& node : m_nodes)
            node->Stop();
        for (auto& run : m_runs)
            if (run.valid())
                run.wait();
        m_runs.clear();
    }

    FakeNode& operator[](size_t index) { return *m_nodes[index]; }

private:
    std::vector<std::unique_ptr<FakeNode>> m_nodes;
    std::vector<std::future<FakeNode::RunResult>> m_runs;
};

// The client's side of the control connection.
class Client
{
public:
    bool Connect(const std::string& address = "127.0.0.1")
    {
        std::string error;
        const Clock::time_point start = Clock::now();
        while (MillisecondsSince(start) < acqtest::Scaled(10000))
        {
            if (m_client.Connect(address, CTRL_PORT__CONTROL, &error) && m_client.Identify(&error))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << error;
        return false;
    }

    void Send(uint32_t command, uint32_t requestId, const std::vector<uint8_t>& body = {})
    {
        std::string error;
        ASSERT_TRUE(m_client.SendRequest(command, body, requestId, &error)) << error;
    }

    // Packets until `done` says so (then `lingerMs` more of quiet), or timeoutMs.
    std::vector<CtrlResponse> Collect(const std::function<bool(const CtrlResponse&)>& done, int timeoutMs,
                                      int lingerMs = 300)
    {
        std::vector<CtrlResponse> packets;
        const Clock::time_point start = Clock::now();
        Clock::time_point finished{};
        bool isDone = false;
        while (MillisecondsSince(start) < timeoutMs && (!isDone || MillisecondsSince(finished) < lingerMs))
        {
            CtrlResponse response;
            const int result = m_client.Receive(&response, 50);
            if (result < 0)
                break;
            if (result == 0)
                continue;
            packets.push_back(response);
            if (!isDone && done(response))
            {
                isDone = true;
                finished = Clock::now();
            }
        }
        return packets;
    }

    // The reply with this request id and code (and everything before and shortly after it).
    std::vector<CtrlResponse> Request(uint32_t command, uint32_t requestId, const std::vector<uint8_t>& body,
                                      uint32_t replyCode, int timeoutMs = acqtest::Scaled(15000), int lingerMs = 300)
    {
        Send(command, requestId, body);
        return Collect([&](const CtrlResponse& r) { return r.requestId == requestId && r.command == replyCode; },
                       timeoutMs, lingerMs);
    }

    // Whether the manager ends the connection within timeoutMs (packets sent before are passed over).
    bool EndedWithin(int timeoutMs)
    {
        const Clock::time_point start = Clock::now();
        while (MillisecondsSince(start) < timeoutMs)
        {
            CtrlResponse response;
            if (m_client.Receive(&response, 50) < 0)
                return true;
        }
        return false;
    }

    CtrlClusterStatus Status(uint32_t requestId = 900)
    {
        CtrlClusterStatus status;
        for (const CtrlResponse& packet :
             Request(CTRL_REQUEST__GET_STATUS, requestId, {}, RESPONSE__STATUS, acqtest::Scaled(5000), 0))
        {
            if (packet.requestId == requestId && packet.command == RESPONSE__STATUS)
            {
                EXPECT_EQ(CtrlDecodeClusterStatus(packet.body.data(), packet.body.size(), &status), CTRL_DECODE__OK);
            }
        }
        return status;
    }

    // Waits until every node entry shows the expected state.
    bool WaitForNodeStates(const std::vector<uint32_t>& states, int timeoutMs = acqtest::Scaled(10000))
    {
        const Clock::time_point start = Clock::now();
        while (MillisecondsSince(start) < timeoutMs)
        {
            const CtrlClusterStatus status = Status();
            bool all = status.nodes.size() == states.size();
            for (size_t i = 0; all && i < states.size(); i++)
                all = status.nodes[i].state == states[i];
            if (all)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

private:
    AcqCtlClient m_client;
};

using mgrtest::EntryOf;
using mgrtest::RepliesTo;

// The requests a fake node got after its handshake (GET_STATUS and GET_CONFIG with step 0 and 1 of
// request id 0) as {command, step} pairs.
inline std::vector<std::pair<uint32_t, uint32_t>> RequestsAfterHandshake(const FakeNode& node)
{
    std::vector<std::pair<uint32_t, uint32_t>> requests;
    for (const CTRL_REQUEST__PACKET_HEADER& header : node.Requests())
    {
        const bool handshake =
            header.requestId == 0 && header.step <= 1 &&
            (header.command == CTRL_REQUEST__GET_STATUS || header.command == CTRL_REQUEST__GET_CONFIG);
        if (!handshake)
            requests.emplace_back(Copied(header.command), Copied(header.step));
    }
    return requests;
}

}  // namespace hubtest
