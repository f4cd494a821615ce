// Status intake: what a node's status body may announce and what the record keeps of a bad one.
#include <gtest/gtest.h>

#include "Manager/NodeStatusRecord.h"
#include "Protocol/CtrlCodec.h"

namespace
{

// Encodes a status with one device type per entry of `counts` and each flag set to 1, so that a
// flag read as 0 was not taken or was cleared. The tests below patch the result at fixed offsets
// and depend on this layout.
std::vector<uint8_t> StatusBody(uint32_t state, const std::vector<uint32_t>& counts, const std::string& text)
{
    CtrlNodeStatus status;
    status.head.state = state;
    status.head.powered = 1;
    for (uint32_t count : counts)
    {
        CtrlDeviceFlags flags;
        flags.running = flags.streaming = flags.deferred = flags.placeholder = std::vector<uint8_t>(count, 1);
        status.types.push_back(flags);
    }
    status.summary[0] = {0, 0.5f, 10.0f};
    status.summary[1] = {1, 0.75f, 0.0f};
    status.nodeId = 3;
    status.errorCode = ERROR_CODE__DEVICE_FAILURE;
    status.errorText = text;
    std::vector<uint8_t> body;
    CtrlEncodeNodeStatus(status, &body);
    return body;
}

TEST(ManagerNodeStatusRecord, TakesAWholeBody)
{
    NodeStatusRecord record;
    const std::vector<uint8_t> body = StatusBody(PREVIEW, {4, 0}, "abc");
    // The head takes 26 bytes, a type 4 plus four flag bytes per device (20 for four devices, 4
    // for none), the tail 37 and the text 3.
    ASSERT_EQ(body.size(), 26u + 20u + 4u + 37u + 3u);
    ASSERT_TRUE(record.TakeStatusBody(body.data(), body.size()));
    EXPECT_EQ(record.state, uint32_t(PREVIEW));
    EXPECT_EQ(record.statusBytes[0], 1);
    ASSERT_EQ(record.types.size(), 2u);
    EXPECT_EQ(record.types[0].count, 4u);
    // The last device in the last of the four flag arrays, which a wrong stride or array order
    // would miss.
    EXPECT_EQ(record.types[0].flags[3][3], 1);
    EXPECT_FLOAT_EQ(float(record.summary[1].freeFraction), 0.75f);
    EXPECT_EQ(record.errorCode, uint32_t(ERROR_CODE__DEVICE_FAILURE));
    EXPECT_STREQ(record.ErrorText(), "abc");
    EXPECT_EQ(record.nodeId, 3u);
}

// The body is taken front to back: with 82 of 83 bytes the call fails, yet state and flags are
// already stored, while summaries and error code keep their initial zeros.
TEST(ManagerNodeStatusRecord, OneByteShortKeepsTheArraysButNotTheTail)
{
    NodeStatusRecord record;
    const std::vector<uint8_t> body = StatusBody(RECORDING, {4}, "");
    ASSERT_EQ(body.size(), 83u);
    EXPECT_FALSE(record.TakeStatusBody(body.data(), body.size() - 1));
    EXPECT_EQ(record.state, uint32_t(RECORDING));
    ASSERT_EQ(record.types.size(), 1u);
    EXPECT_EQ(record.types[0].flags[0][0], 1);
    EXPECT_FLOAT_EQ(float(record.summary[0].freeFraction), 0.0f) << "summaries not taken";
    EXPECT_EQ(record.errorCode, 0u);
}

struct BadBody
{
    const char* name;
    std::vector<uint8_t> body;
};
// Found by GoogleTest through the argument type; a failing case then shows its name in place of
// the body's bytes.
void PrintTo(const BadBody& c, std::ostream* out)
{
    *out << c.name;
}

// Works on its own copy of the body. The offset must leave room for four bytes, since nothing here
// checks it.
std::vector<uint8_t> WithU32(std::vector<uint8_t> body, size_t offset, uint32_t value)
{
    std::memcpy(body.data() + offset, &value, 4);
    return body;
}

class ManagerMalformedStatus : public ::testing::TestWithParam<BadBody>
{};

TEST_P(ManagerMalformedStatus, IsRefusedWithoutReadingBeyondIt)
{
    NodeStatusRecord record;
    const std::vector<uint8_t>& body = GetParam().body;
    // A copy of exactly the body's size: AddressSanitizer catches any read past it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[body.size()]);
    std::memcpy(exact.get(), body.data(), body.size());
    EXPECT_FALSE(record.TakeStatusBody(exact.get(), body.size()));
    // Even after a refusal the table is either empty or as long as the announced type count, so a
    // loop over that count stays within it.
    EXPECT_TRUE(record.types.empty() || record.types.size() == record.deviceTypeCount);
}

// 25 bytes are one short of the head. The type count sits at 22 and the first type's device count
// at 26. Four flag arrays of 0x40000000 bytes make 2^32, which is 0 in 32-bit arithmetic, so a
// 32-bit sum would let it through. Without types, 32 bytes of summaries follow the head, which
// puts the text length at 58.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ManagerMalformedStatus,
    ::testing::Values(BadBody{"TooShort", std::vector<uint8_t>(25, 0)},
                      // Four thousand million device types announced in 63 bytes.
                      BadBody{"HugeTypeCount", WithU32(StatusBody(IDLE, {}, ""), 22, 0xFFFFFFFF)},
                      // One type whose device count runs past the body.
                      BadBody{"HugeDeviceCount", WithU32(StatusBody(IDLE, {1}, ""), 26, 0x40000000)},
                      // A text length beyond the body.
                      BadBody{"TextPastTheEnd", WithU32(StatusBody(IDLE, {}, "ab"), 26 + 32, 1000)}),
    [](const ::testing::TestParamInfo<BadBody>& info) { return std::string(info.param.name); });

// What described the live node goes back to zero or OFFLINE, while the number of types, the
// summaries and the node id outlast the connection.
TEST(ManagerNodeStatusRecord, LostConnectionClearsStateAndFlagsButKeepsTheTable)
{
    NodeStatusRecord record;
    const std::vector<uint8_t> body = StatusBody(PREVIEW, {2}, "x");
    ASSERT_TRUE(record.TakeStatusBody(body.data(), body.size()));
    record.ResetForLostConnection();
    EXPECT_EQ(record.state, uint32_t(OFFLINE));
    EXPECT_EQ(record.statusBytes[0], 0);
    EXPECT_EQ(record.errorCode, 0u);
    EXPECT_STREQ(record.ErrorText(), "");
    ASSERT_EQ(record.types.size(), 1u);
    EXPECT_EQ(record.types[0].flags[0][1], 0);
    EXPECT_FLOAT_EQ(float(record.summary[0].freeFraction), 0.5f);
    EXPECT_EQ(record.nodeId, 3u);
}

}  // namespace
