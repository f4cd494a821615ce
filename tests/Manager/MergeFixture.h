// A response merger whose merge buffer the test fills as the action engine would (answers in arrival
// order, bodies behind one another), with a fake node side that keeps the merged reply and the
// manager's log lines captured.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FakeNodeSide.h"
#include "LogCapture.h"
#include "LogLib/Log.h"
#include "Manager/ManagerConfig.h"
#include "Manager/ManagerGlobals.h"
#include "Manager/ResponseMerger.h"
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
        nodeSide.sent.clear();
        acqtest::CapturedMessages().clear();  // the configuration's own lines
    }

    // Stores the answers of the current step as the engine does, in arrival order. The step went to
    // `sendMask` (default: every node that answers here).
    void Answers(const std::vector<Answer>& answers, uint64_t sendMask = 0)
    {
        run.mergeLength = 0;
        for (ActionRun::Node& node : run.nodes)
            node.mergeOffset = MANAGER_NO_OFFSET;
        run.answerList.clear();
        run.responseMask[0] = 0;
        for (const Answer& answer : answers)
        {
            run.answerList.push_back(answer.node);
            run.nodes[answer.node].answerCommand = answer.command;
            run.nodes[answer.node].answerSize = uint32_t(answer.body.size());
            run.responseMask[0] |= 1ull << (answer.node - 1);
            if (answer.body.empty())
                continue;
            std::memcpy(mergeBuffer.data + run.mergeLength, answer.body.data(), answer.body.size());
            run.nodes[answer.node].mergeOffset = run.mergeLength;
            run.mergeLength += uint32_t(answer.body.size());
        }
        run.sendMask = sendMask ? sendMask : run.responseMask[0];
    }

    // MergeAndSendResponses for step `step` of `action`; the reply the client gets.
    CtrlResponse Reply(const ACTION_DESC& action, int32_t step = 0)
    {
        run.action = &action;
        run.step = step;
        request.header.requestId = 42;
        nodeSide.sent.clear();
        merger.MergeAndSendResponses();
        CtrlResponse response;
        EXPECT_EQ(nodeSide.sent.size(), 1u) << "not one reply";
        if (nodeSide.sent.empty())
            return response;
        const mgrtest::FakeNodeSide::Sent& reply = nodeSide.sent.back();
        EXPECT_EQ(reply.slot, 0u) << "not sent to the client";
        EXPECT_FALSE(reply.statusOnly) << "sent without the request's entries";
        response.command = reply.command;
        response.requestId = reply.requestId;
        response.body = reply.body;
        EXPECT_EQ(response.requestId, 42u);
        EXPECT_EQ(response.command, action.steps[step].clientReply);
        return response;
    }

    std::vector<uint8_t> MergeBuffer(uint32_t size) const
    {
        return std::vector<uint8_t>(mergeBuffer.data, mergeBuffer.data + size);
    }

    // The records the action engine would hand the merger.
    ActionRun run;
    ClientRequest request;
    Buffer mergeBuffer{MANAGER_BUFFER_SIZE};
    mgrtest::FakeNodeSide nodeSide;
    ResponseMerger merger{run, request, mergeBuffer, nodeSide};

private:
    LOG_FUNCTION m_savedLog = nullptr;
};

}  // namespace mergetest
