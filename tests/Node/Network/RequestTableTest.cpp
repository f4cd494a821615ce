// The node's request table: one row for every request code, bounds and answers that agree with the
// protocol's, and the dispatcher's refusals of bodies outside a row's bounds and of requests the
// node does not take in its condition.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "NetworkTestSupport.h"
#include "Node/Network/RequestTable.h"

namespace {

using namespace nettest;

constexpr uint32_t kDevices = 3;  // the run-time bound of the parameter exchanges: 3 x 28 bytes

TEST(RequestTable, EveryRequestCodeHasExactlyOneRowThatAgreesWithTheProtocol)
{
    std::multiset<uint32_t> codes;
    for (const NODE_REQUEST_ROW& row : node_requests)
        codes.insert(row.command);
    for (uint32_t command = CTRL_REQUEST__FIRST; command <= CTRL_REQUEST__LAST; ++command)
    {
        SCOPED_TRACE(CtrlCommandName(command));
        ASSERT_EQ(codes.count(command), 1u);
        const NODE_REQUEST_ROW* row = FindNodeRequest(command);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->command, command);
        EXPECT_NE(row->handler, nullptr);

        // What the handler may rely on is what the connection lets through.
        CTRL_BODY_BOUNDS wire{};
        ASSERT_TRUE(CtrlNodeRequestBounds(command, kDevices * CTRL_PARAMETER_EXCHANGE_UNIT, &wire));
        const CTRL_BODY_BOUNDS bounds = NodeRequestBounds(*row, kDevices * CTRL_PARAMETER_EXCHANGE_UNIT);
        EXPECT_EQ(bounds.min, wire.min);
        EXPECT_EQ(bounds.max, wire.max);

        // A row answers with data exactly when the request has a data reply.
        EXPECT_EQ(row->answer == NODE_REQUEST_ANSWER__DATA, CtrlDataReply(command) != 0);
    }
    EXPECT_EQ(codes.size(), NODE_REQUEST_COUNT);
    for (const uint32_t outside : {0u, CTRL_REQUEST__FIRST - 1, CTRL_REQUEST__LAST + 1, uint32_t(RESPONSE__GENERAL)})
        EXPECT_EQ(FindNodeRequest(outside), nullptr) << outside;
}

class RequestTableDispatch : public NodeGlobalsFixture
{
protected:
    void SetUp() override
    {
        NodeGlobalsFixture::SetUp();
        LoadConfig();
        SetMaxParameterExchangeSize(kDevices);
    }
    void TearDown() override
    {
        SetMaxParameterExchangeSize(0);
        NodeGlobalsFixture::TearDown();
    }

    // ProcessCMD on a body of exactly `size` bytes (so that a read past it is a fault the sanitizer sees).
    bool Dispatch(uint32_t command, uint32_t size)
    {
        std::vector<uint8_t> body(size, 0);
        CTRL_REQUEST__PACKET_HEADER header{command, size, 7, 1};
        return g_Network.ProcessCMD(&header, body.data());
    }
};

// A body outside the bounds is refused before any handler runs, with the text the connection
// answers it with, in any state; so is a code outside the table.
TEST_F(RequestTableDispatch, BodiesOutsideTheBoundsAreRefusedUnread)
{
    SetStatus(IDLE, true);
    for (const NODE_REQUEST_ROW& row : node_requests)
    {
        SCOPED_TRACE(CtrlCommandName(row.command));
        const CTRL_BODY_BOUNDS bounds = NodeRequestBounds(row, kDevices * CTRL_PARAMETER_EXCHANGE_UNIT);
        std::vector<uint32_t> sizes;
        if (bounds.min > 0)
            sizes.push_back(bounds.min - 1);
        // Bodies above a megabyte are left out: their bound is the connection's limit, not a record's.
        if (bounds.max < (1u << 20))
            sizes.push_back(bounds.max + 1);
        for (const uint32_t size : sizes)
        {
            EXPECT_TRUE(Dispatch(row.command, size)) << size;
            EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED) << size;
            EXPECT_EQ(LastErrorText(), CTRL_TEXT__INVALID_PACKET) << size;
            EXPECT_EQ(g_pStatus->GetState(), IDLE);
        }
    }
    for (const uint32_t command : {uint32_t(CTRL_REQUEST__FIRST - 1), uint32_t(CTRL_REQUEST__LAST + 1)})
    {
        EXPECT_TRUE(Dispatch(command, 0));
        EXPECT_EQ(LastErrorText(), CTRL_TEXT__INVALID_PACKET_HEADER);
    }
    // Refused unread: no request line in the log (the refusals are logged as errors).
    const std::string log = CloseTestLog();
    EXPECT_EQ(log.find("[1-7] Ctrl: "), std::string::npos) << log;
}

// In Error or Offline state only status, configuration, configuration list, pushes and log are
// served; every other request is answered with a 200 without error, and QUIT is still logged.
TEST_F(RequestTableDispatch, OnlyTheAlwaysServedRequestsPassAnErrorOrOffline)
{
    const std::set<uint32_t> alwaysServed = {CTRL_REQUEST__GET_STATUS,       CTRL_REQUEST__GET_CONFIG,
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
            if (row.gate == NODE_REQUEST_GATE__ALWAYS)
                continue;
            EXPECT_TRUE(Dispatch(row.command, NodeRequestBounds(row, kDevices * CTRL_PARAMETER_EXCHANGE_UNIT).min));
            EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__NONE);
            EXPECT_EQ(g_pStatus->GetState(), condition.state);
            ++ignored;
        }
    }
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

}  // namespace
