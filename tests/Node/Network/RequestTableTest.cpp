// The node's request table: one row for every request code, found by code, and the dispatcher's
// refusals of bodies outside the bounds of their code and of requests the node does not take in its
// condition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "NetworkTestSupport.h"
#include "Node/Network/RequestTable.h"

namespace
{

using namespace nettest;

constexpr uint32_t kDevices = 3;  // the run-time bound of the parameter exchanges: 3 x 28 bytes

// The bounds the dispatcher holds a request to: the protocol's, with the run-time bound of kDevices.
CTRL_BODY_BOUNDS Bounds(uint32_t command)
{
    CTRL_BODY_BOUNDS bounds{};
    EXPECT_TRUE(CtrlNodeRequestBounds(command, kDevices * CTRL_PARAMETER_EXCHANGE_UNIT, &bounds)) << command;
    return bounds;
}

// Found by code: every request code has its row and handler; nothing else has one.
TEST(RequestTable, EveryRequestCodeFindsItsRow)
{
    for (uint32_t command = CTRL_REQUEST__FIRST; command <= CTRL_REQUEST__LAST; ++command)
    {
        SCOPED_TRACE(CtrlCommandName(command));
        const NODE_REQUEST_ROW* row = FindNodeRequest(command);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->command, command);
        EXPECT_NE(row->handler, nullptr);
        // An operation that answers with its status notification sends no data reply.
        if (row->answer == NODE_REQUEST_ANSWER__STARTED)
        {
            EXPECT_EQ(CtrlDataReply(command), 0u);
        }
        // A request line with the switch state takes the state through the log name: exactly one %u,
        // and no other name is a format.
        const std::string name = CtrlCommandLogName(command);
        if (row->logLine == NODE_REQUEST_LOG__ARGUMENT)
        {
            EXPECT_NE(name.find("%u"), std::string::npos) << name;
            EXPECT_EQ(name.find('%'), name.rfind('%')) << name;
        }
        else
        {
            EXPECT_EQ(name.find('%'), std::string::npos) << name;
        }
    }
    for (const uint32_t outside :
         {0u, CTRL_REQUEST__FIRST - 1, CTRL_REQUEST__LAST + 1, uint32_t(RESPONSE__GENERAL), 0xFFFFFFFFu})
        EXPECT_EQ(FindNodeRequest(outside), nullptr) << outside;
}

// Requests sent to the running node as the manager sends them, so that each takes the main loop's
// path: the header checked before the body is read, a refused body thrown away, the answer sent.
class RequestTableDispatch : public NetworkFixture
{
protected:
    void SetUp() override
    {
        NetworkFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        StartNode();
        SetMaxParameterExchangeSize(kDevices);
    }

    // The node's answer to a request with a zeroed body of `size` bytes.
    CtrlResponse Dispatch(uint32_t command, uint32_t size)
    {
        CtrlResponse answer;
        EXPECT_TRUE(Request(command, std::vector<uint8_t>(size, 0), ++m_uiRequestId, &answer))
            << CtrlCommandName(command) << " " << size << ": no answer";
        return answer;
    }
    // The code and text of a general reply (a data reply or a notification fails the test).
    static std::pair<uint32_t, std::string> General(const CtrlResponse& answer)
    {
        EXPECT_EQ(answer.command, RESPONSE__GENERAL);
        if (answer.entries.size() != 1)
        {
            ADD_FAILURE() << answer.entries.size() << " error entries";
            return {~0u, ""};
        }
        return {answer.entries[0].code, answer.entries[0].text};
    }
    // The log once the node has quit (its QUIT line left out).
    std::string LogAfterQuit()
    {
        StopNode();
        const std::string log = CloseTestLog();
        std::string kept;
        for (size_t at = 0; at < log.size();)
        {
            const size_t end = std::min(log.find('\n', at), log.size());
            const std::string line = log.substr(at, end - at);
            if (line.find("Ctrl: CTRL_REQUEST__QUIT") == std::string::npos)
                kept += line + "\n";
            at = end + 1;
        }
        return kept;
    }

    uint32_t m_uiRequestId = 0;
};

// A body outside the bounds is refused before any handler runs, with the text the connection
// answers it with, in any state; so is a code outside the table.
TEST_F(RequestTableDispatch, BodiesOutsideTheBoundsAreRefusedUnread)
{
    SetStatus(IDLE, true);
    for (const NODE_REQUEST_ROW& row : node_requests)
    {
        SCOPED_TRACE(CtrlCommandName(row.command));
        const CTRL_BODY_BOUNDS bounds = Bounds(row.command);
        std::vector<uint32_t> sizes;
        if (bounds.min > 0)
            sizes.push_back(bounds.min - 1);
        // Bodies above a megabyte are left out: their bound is the connection's limit, not a record's.
        if (bounds.max < (1u << 20))
            sizes.push_back(bounds.max + 1);
        for (const uint32_t size : sizes)
        {
            const auto [code, text] = General(Dispatch(row.command, size));
            EXPECT_EQ(code, ERROR_CODE__REQUEST_FAILED) << size;
            EXPECT_EQ(text, CTRL_TEXT__INVALID_PACKET) << size;
            EXPECT_EQ(g_pStatus->GetState(), IDLE);
        }
    }
    for (const uint32_t command : {uint32_t(CTRL_REQUEST__FIRST - 1), uint32_t(CTRL_REQUEST__LAST + 1)})
        EXPECT_EQ(General(Dispatch(command, 0)).second, CTRL_TEXT__INVALID_PACKET_HEADER);
    // Refused unread: no request line in the log (the refusals are logged as errors), and the
    // connection stayed in step (every refusal was answered, and the node still answers).
    EXPECT_EQ(Dispatch(CTRL_REQUEST__GET_STATUS, 0).command, RESPONSE__STATUS);
    const std::string log = LogAfterQuit();
    const size_t line = log.find("] Ctrl: ");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_EQ(log.compare(line, std::strlen("] Ctrl: GET_STATUS\n"), "] Ctrl: GET_STATUS\n"), 0) << log;
    EXPECT_EQ(log.find("] Ctrl: ", line + 1), std::string::npos) << log;
}

// In Error or Offline state only status, configuration, configuration list, pushes and log are
// served; every other request is answered with a 200 without error, and QUIT is still logged and
// still ends the main loop.
TEST_F(RequestTableDispatch, OnlyTheAlwaysServedRequestsPassAnErrorOrOffline)
{
    const std::set<uint32_t> alwaysServed = {CTRL_REQUEST__GET_STATUS,        CTRL_REQUEST__GET_CONFIG,
                                             CTRL_REQUEST__CONFIG_PUSH__TEXT, CTRL_REQUEST__CONFIG_PUSH__BIN,
                                             CTRL_REQUEST__CONFIG_GET_LIST,   CTRL_REQUEST__LOG_GET};
    struct Condition
    {
        GENERAL_STATE state;
        ERROR_CODE statusError;
        const char* line;
    };
    size_t ignored = 0;
    for (const Condition condition : {Condition{ERROR, ERROR_CODE__INIT_FAILURE, "Node is in Error state"},
                                      Condition{OFFLINE, ERROR_CODE__NONE, "Node is in Offline state"}})
    {
        SetStatus(condition.state, true, false, false, condition.statusError);
        for (const NODE_REQUEST_ROW& row : node_requests)
        {
            SCOPED_TRACE(CtrlCommandName(row.command));
            EXPECT_EQ(row.gate == NODE_REQUEST_GATE__ALWAYS, alwaysServed.count(row.command) == 1);
            // QUIT is sent last: it ends the main loop.
            if (row.gate == NODE_REQUEST_GATE__ALWAYS || row.command == CTRL_REQUEST__QUIT)
                continue;
            EXPECT_EQ(General(Dispatch(row.command, Bounds(row.command).min)).first, ERROR_CODE__NONE);
            EXPECT_EQ(g_pStatus->GetState(), condition.state);
            ++ignored;
        }
    }
    EXPECT_EQ(General(Dispatch(CTRL_REQUEST__QUIT, 0)).first, ERROR_CODE__NONE);
    ++ignored;
    EXPECT_TRUE(WaitUntil([&] { return m_bMainLoopDone.load(); }, 5s));
    StopNode();
    SetStatus(IDLE, false);
    const std::string log = CloseTestLog();
    size_t lines = 0;
    for (size_t at = log.find("Ctrl: Commands are ignored - Node is in "); at != std::string::npos;
         at = log.find("Ctrl: Commands are ignored - Node is in ", at + 1))
        ++lines;
    EXPECT_EQ(lines, ignored) << log;
    EXPECT_NE(log.find("Ctrl: CTRL_REQUEST__QUIT"), std::string::npos) << log;
    EXPECT_EQ(log.find("Ctrl: PREVIEW_START"), std::string::npos) << log;
}

// The parameter exchanges are held to the run-time bound (28 bytes per device of this node): up to it
// they reach their handler, one byte more is refused, and with no device powered every size is.
TEST_F(RequestTableDispatch, TheParameterExchangesTakeTheRunTimeBound)
{
    SetStatus(IDLE, true);
    for (const uint32_t command : {CTRL_REQUEST__DEVICE_PARAMETERS_SET, CTRL_REQUEST__DEVICE_PARAMETERS_GET})
    {
        SCOPED_TRACE(CtrlCommandName(command));
        SetMaxParameterExchangeSize(kDevices);
        const CtrlResponse served = Dispatch(command, kDevices * CTRL_PARAMETER_EXCHANGE_UNIT);
        ASSERT_FALSE(served.entries.empty());
        EXPECT_NE(served.entries[0].text, CTRL_TEXT__INVALID_PACKET);
        EXPECT_EQ(General(Dispatch(command, kDevices * CTRL_PARAMETER_EXCHANGE_UNIT + 1)).second,
                  CTRL_TEXT__INVALID_PACKET);
        SetMaxParameterExchangeSize(0);
        EXPECT_EQ(General(Dispatch(command, CTRL_PARAMETER_EXCHANGE_UNIT)).second, CTRL_TEXT__INVALID_PACKET);
    }
}

// The request lines the rows' log columns make: a series of parameter sets logged once until another
// request is logged, the clock's switch state in its line.
TEST_F(RequestTableDispatch, RequestLinesFollowTheLogColumns)
{
    SetStatus(IDLE, true);
    for (int i = 0; i < 3; ++i)
        Dispatch(CTRL_REQUEST__DEVICE_PARAMETERS_SET, CTRL_PARAMETER_EXCHANGE_UNIT);
    Dispatch(CTRL_REQUEST__DEVICE_PARAMETERS_GET, CTRL_PARAMETER_EXCHANGE_UNIT);
    Dispatch(CTRL_REQUEST__DEVICE_PARAMETERS_GET, CTRL_PARAMETER_EXCHANGE_UNIT);
    Dispatch(CTRL_REQUEST__DEVICE_PARAMETERS_SET, CTRL_PARAMETER_EXCHANGE_UNIT);
    Dispatch(CTRL_REQUEST__SET_CLOCK_STATE, 4);  // off while off: ignored, but logged
    const std::string log = LogAfterQuit();
    const auto count = [&](const std::string& text) {
        size_t lines = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++lines;
        return lines;
    };
    EXPECT_EQ(count("] Ctrl: DEVICE_PARAMETERS_SET\n"), 2u) << log;
    EXPECT_EQ(count("] Ctrl: DEVICE_PARAMETERS_GET\n"), 2u) << log;
    EXPECT_EQ(count("] Ctrl: SET_CLOCK_STATE (0)\n"), 1u) << log;
}

}  // namespace
