// Fixtures of the node network tests.
//
// NetworkFixture runs the node's real Network inside this test process, in a private network
// namespace: a temporary program-data directory with global.cfg and local.cfg, the node globals, the
// configuration loaded, Network::Init and MainLoop on a thread of the namespace, and a FakeManager on
// 127.0.0.1:5555 that takes the node's connection. The cluster: "Net Cluster", two nodes, node 1 (this
// one) with cameras 1 and 2 on the emulator, node 2 with camera 3; the manager at 127.0.0.1, mask 0.
//
// NamespaceFixture gives a test the node globals and a private namespace without the running node.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogLib/Log.h"
#include "NetNamespace.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Network/Network.h"
#include "../NodeTestSupport.h"
#include "TestSupport.h"
#include "tools/FakeManager/FakeManager.h"

namespace nettest
{

using namespace std::chrono_literals;

constexpr uint32_t kWaitMs = 10000 * acqtest::kSlowdown;  // generous: the node reconnects every 5 s

inline std::string GlobalCfg(const std::string& extra = "")
{
    return "ClusterName = \"Net Cluster\"\n"
           "NodeCount = 2\n"
           "CamerasConnectedToNode1 = 2\n"
           "CamerasConnectedToNode2 = 1\n"
           "LogLevelNode = 0\n"
           "ManagerMachineIP = 127.0.0.1\n" +
           extra;
}

inline std::string LocalCfg(uint32_t nodeId = 1, const std::string& extra = "")
{
    return "NodeID = " + std::to_string(nodeId) + "\n" + extra +
           "[Camera]\nCaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
           "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n";
}

template <typename T>
std::vector<uint8_t> Bytes(const T& record)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
    return std::vector<uint8_t>(bytes, bytes + sizeof(T));
}

inline std::vector<uint8_t> U32Body(uint32_t value)
{
    return Bytes(value);
}

using nodetest::WaitUntil;

// Node globals and configuration in a temporary program-data directory, the log open, no network.
class NodeGlobalsFixture : public nodetest::NodeFixture
{
protected:
    void SetUp() override
    {
        NodeFixture::SetUp();
        OpenTestLog();
    }

    void LoadConfig(const std::string& global = GlobalCfg(), const std::string& local = LocalCfg())
    {
        WriteConfig("global.cfg", global);
        WriteConfig("local.cfg", local);
        ASSERT_EQ(g_Config.LoadConfig(), 2) << CloseTestLog();
        ClearLastError();
    }
    std::string LastErrorText()
    {
        char text[g_uiErrorTextMaxLength];
        CopyLastError(text, sizeof(text), nullptr);
        return text;
    }
    // Sets the node status as a test case needs it; the status error fields under the error lock.
    void SetStatus(GENERAL_STATE state, bool powered, bool clockActive = false, bool storageUnavailable = false,
                   ERROR_CODE statusError = ERROR_CODE__NONE)
    {
        g_pStatus->SetState(state);
        g_pStatus->SetFlag(NODE_STATUS_FLAG__POWERED, powered);
        g_pStatus->SetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE, clockActive);
        g_pStatus->SetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE, storageUnavailable);
        ErrorLock lock;
        g_pStatus->SetError(statusError, statusError ? "status error" : "");
    }
};

// Node globals and a private network namespace (skipped where namespaces cannot be made).
class NamespaceFixture : public NodeGlobalsFixture
{
protected:
    void SetUp() override
    {
        std::string reason;
        if (!acqtest::NetNamespace::Supported(&reason))
            GTEST_SKIP() << "needs a private network namespace: " << reason;
        NodeGlobalsFixture::SetUp();
        m_Namespace = std::make_unique<acqtest::NetNamespace>(Veths());
        ASSERT_TRUE(m_Namespace->ok()) << m_Namespace->error();
    }
    void TearDown() override
    {
        m_Namespace.reset();
        NodeGlobalsFixture::TearDown();
    }

    virtual std::vector<acqtest::NetNamespace::VethPair> Veths() { return {}; }

    std::unique_ptr<acqtest::NetNamespace> m_Namespace;
};

// The real Network in this process, inside a namespace, with a fake manager.
class NetworkFixture : public NamespaceFixture
{
protected:
    void SetUp() override
    {
        NamespaceFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        LoadConfig(Global(), LocalCfg());
        g_pStatus->Configure(g_Config.GetClusterTopology(), g_Config.GetLocalNodeID());
        SetStatus(IDLE, false);
    }
    void TearDown() override
    {
        StopNode();
        m_Manager.reset();
        NamespaceFixture::TearDown();
    }

    virtual std::string Global() { return GlobalCfg(); }

    // Fake manager listening, Network::Init and MainLoop on a namespace thread, node connected.
    void StartNode(bool connect = true)
    {
        m_Manager = std::make_unique<FakeManager>();
        bool ok = false;
        std::string error;
        m_Namespace->Run([&] {
            ok = m_Manager->Listen("127.0.0.1", CTRL_PORT__CONTROL, &error);
            if (!ok)
                return;
            ASSERT_TRUE(g_Network.Init());
            m_bNetworkUp = true;
            m_MainLoop = std::thread([this] {
                int result;
                do
                {
                    result = g_Network.MainLoop();
                    m_iPushes += result == 1;
                } while (result == 1);
                m_bMainLoopDone = true;
            });
        });
        ASSERT_TRUE(ok) << error;
        if (connect)
        {
            ASSERT_TRUE(m_Manager->AcceptNode(kWaitMs, &m_Identity, &error)) << error;
        }
    }

    // Ends MainLoop with QUIT (connecting first when needed), then Network::DeInit.
    void StopNode()
    {
        if (m_MainLoop.joinable())
        {
            for (int attempt = 0; attempt < 3 && !m_bMainLoopDone; ++attempt)
            {
                std::string error;
                if (!m_Manager->NodeConnected() && !m_Manager->AcceptNode(kWaitMs, nullptr, &error))
                    continue;
                m_Manager->Send(CTRL_REQUEST__QUIT, {}, 0xABCD);
                WaitUntil([&] { return m_bMainLoopDone.load(); }, 5s);
                if (!m_bMainLoopDone)
                    m_Manager->CloseNode();
            }
            if (!m_bMainLoopDone)
            {
                ADD_FAILURE() << "the main loop did not end";
                std::abort();  // a running main loop would use freed globals
            }
            m_MainLoop.join();
        }
        if (m_bNetworkUp)
            g_Network.DeInit();
        m_bNetworkUp = false;
        // Settings that a test may have changed on the singleton.
        SetMaxParameterExchangeSize(0);
    }

    // Sends a request as the manager does and reads the node's answer to it: the first packet that
    // carries its request id (a reply, or the status notification of an operation it started). False
    // when none comes within kWaitMs.
    bool Request(uint32_t command, const std::vector<uint8_t>& body, uint32_t requestId, CtrlResponse* answer)
    {
        if (!m_Manager->Send(command, body, requestId, 1))
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || m_Manager->Receive(answer, static_cast<uint32_t>(left.count())) != 1)
                return false;
            if (answer->requestId == requestId)
                return true;
        }
    }

    std::unique_ptr<FakeManager> m_Manager;
    CtrlResponse m_Identity;
    std::thread m_MainLoop;
    std::atomic<bool> m_bMainLoopDone{false};
    std::atomic<int> m_iPushes{0};
    bool m_bNetworkUp = false;
};

// Expects one general reply with the code and text.
inline void ExpectGeneral(const CtrlResponse& packet, uint32_t code, const std::string& text, uint32_t requestId)
{
    EXPECT_EQ(packet.command, RESPONSE__GENERAL);
    EXPECT_EQ(packet.requestId, requestId);
    ASSERT_EQ(packet.entries.size(), 1u);
    EXPECT_EQ(packet.entries[0].code, code);
    EXPECT_EQ(packet.entries[0].text, text);
    EXPECT_TRUE(packet.body.empty());
}

}  // namespace nettest
