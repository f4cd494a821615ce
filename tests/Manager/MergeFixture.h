// A manager whose merge buffer the test fills as the action engine would (answers in arrival order,
// bodies behind one another), with the client's end of a socketpair to read the merged reply and
// the manager's log lines captured.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "LogCapture.h"
#include "LogLib/Log.h"
#include "Manager/Manager.h"
#include "Manager/ManagerConfig.h"
#include "Manager/ManagerGlobals.h"
#include "Protocol/CtrlFraming.h"
#include "MediaBodies.h"

namespace mergetest
{

// The error lines the manager logged since the cluster was configured.
inline std::vector<std::string> LogLines()
{
    return acqtest::CapturedTexts(LOG_LEVEL_ERROR);
}

inline size_t CountLines(const std::string& text)
{
    size_t count = 0;
    for (const std::string& line : LogLines())
        count += line == text ? 1 : 0;
    return count;
}

struct Answer
{
    uint32_t node;
    uint32_t command;
    std::vector<uint8_t> body;
};

class MergeFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        acqtest::CapturedMessages().clear();
        m_savedLog = Log;
        Log = &acqtest::CaptureLog;
    }

    void TearDown() override
    {
        Log = m_savedLog;
        if (manager)
            manager->DeInit();
        client.Close();
        manager.reset();
        g_ManagerGlobalConfig.AllowFailedNodes = false;
    }

    // A cluster of `nodeCount` nodes with one camera each.
    void Configure(uint32_t nodeCount, uint64_t offline = 0, bool allowFailedNodes = false)
    {
        CONFIGURATION__GLOBAL global{};
        std::strncpy(global.ClusterName, "Studio", sizeof(global.ClusterName) - 1);
        global.NodeCount = nodeCount;
        for (uint32_t n = 1; n <= nodeCount; n++)
            global.DeviceCount[0][n] = 1;
        global.DeviceCount[0][0] = nodeCount;
        global.NodesOffline = offline;
        global.AllowFailedNodes = allowFailedNodes;
        global.LogLevelManager = 0;
        ApplyGlobalConfiguration(global);
        ClearManagerError();
        manager = std::make_unique<Manager>();
        manager->Init();
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        manager->m_Client.socket = Socket(pair[0]);
        client = Socket(pair[1]);
        acqtest::CapturedMessages().clear();  // the configuration's own lines
    }

    // Stores the answers of the current step as the engine does, in arrival order. The step went to
    // `sendMask` (default: every node that answers here).
    void Answers(const std::vector<Answer>& answers, uint64_t sendMask = 0)
    {
        Manager& m = *manager;
        m.m_Run.mergeLength = 0;
        for (ActionRun::Node& node : m.m_Run.nodes)
            node.mergeOffset = MANAGER_NO_OFFSET;
        m.m_Run.answerList.clear();
        m.m_Run.responseMask[0] = 0;
        for (const Answer& answer : answers)
        {
            m.m_Run.answerList.push_back(answer.node);
            m.m_Run.nodes[answer.node].answerCommand = answer.command;
            m.m_Run.nodes[answer.node].answerSize = uint32_t(answer.body.size());
            m.m_Run.responseMask[0] |= 1ull << (answer.node - 1);
            if (answer.body.empty())
                continue;
            std::memcpy(m.m_MergeBuffer.data + m.m_Run.mergeLength, answer.body.data(), answer.body.size());
            m.m_Run.nodes[answer.node].mergeOffset = m.m_Run.mergeLength;
            m.m_Run.mergeLength += uint32_t(answer.body.size());
        }
        m.m_Run.sendMask = sendMask ? sendMask : m.m_Run.responseMask[0];
    }

    // MergeAndSendResponses for step `step` of `action`; the reply the client gets.
    CtrlResponse Reply(const ACTION_DESC& action, int32_t step = 0)
    {
        manager->m_Run.action = &action;
        manager->m_Run.step = step;
        manager->m_Request.header.requestId = 42;
        manager->MergeAndSendResponses();
        CtrlResponse response;
        EXPECT_EQ(CtrlReceiveResponse(client, CTRL_LIMITS__CLIENT, &response, 2000), 1) << "no reply";
        EXPECT_EQ(response.requestId, 42u);
        EXPECT_EQ(response.command, action.steps[step].clientReply);
        return response;
    }

    std::vector<uint8_t> MergeBuffer(uint32_t size) const
    {
        return std::vector<uint8_t>(manager->m_MergeBuffer.data, manager->m_MergeBuffer.data + size);
    }

    std::unique_ptr<Manager> manager;
    Socket client;

private:
    LOG_FUNCTION m_savedLog = nullptr;
};

}  // namespace mergetest
