// Size bounds and edge cases of the control protocol as the node and the manager apply them.
#include <gtest/gtest.h>

#include <cstring>

#include "Protocol/CtrlCodec.h"

namespace
{

// Checks the control protocol's size limits at their edges, from both ends of the connection. Two
// tables list the inclusive body bounds per command, for requests as the node takes them and for
// replies as the manager takes them. The table tests try each minimum and maximum and the sizes
// just outside them, building headers only, so large sizes need no memory. The later tests encode
// real packets to pin exact byte counts, and then check identities, names and the device mask.
struct RequestBound
{
    uint32_t command;
    uint32_t min;
    uint32_t max;
    // The code CtrlDataReply must give for this command, or 0 when it names none.
    uint32_t dataReply;
};

// Every request of the table with the node's inclusive bounds; 115 and 117 with N = 3 (84 bytes).
const RequestBound kRequestBounds[] = {
    {100, 0, 0, 201},         {101, 0, 0, 202},        {102, 0, 0, 0},        {103, 0, 0, 0},
    {104, 28, 28, 0},         {105, 284, 284, 0},      {106, 0, 0, 0},        {107, 532, 532, 0},
    {108, 520, 520, 0},       {109, 8, 8, 0},          {110, 52, 52, 0},      {111, 556, 35584, 0},
    {112, 0, 0, 0},           {113, 4, 4, 0},          {114, 0, 0, 0},        {115, 28, 84, 205},
    {116, 516, 516, 205},     {117, 28, 84, 205},      {118, 4, 4, 206},      {119, 16, 16, 0},
    {120, 4, 4, 203},         {121, 52, 52, 204},      {122, 564, 564, 0},    {123, 116, 116, 0},
    {124, 52, 52, 0},         {125, 52, 52, 0},        {126, 0, 0, 0},        {127, 2764, 2764, 0},
    {128, 0, 0, 0},           {129, 68, 68, 0},        {130, 68, 68, 0},      {131, 4, 4, 209},
    {132, 68, 68, 0},         {133, 2048, 2048, 0},    {134, 0, 0, 207},      {135, 2048, 2048, 208},
    {136, 3553, 16777215, 0}, {137, 0, 0, 0},          {138, 1, 16777215, 0}, {139, 24, 16777215, 0},
    {140, 0, 0, 210},         {141, 232, 67108863, 0}, {142, 0, 0, 211},      {143, 0, 0, 212},
    {144, 0, 0, 0},           {145, 4, 4, 0},
};

// The first code past the request table, whatever its length.
uint32_t PastTheRequests()
{
    // Reads the last row of the table, so the result lies past all requests only while the rows
    // ascend by code. A last code of 145 gives 146.
    return std::end(ctrl_requests)[-1].command + 1;
}

TEST(CtrlBounds, EveryRequestHasTheNodeBoundsOfTheTable)
{
    // A request added to the protocol without a row here fails at this line, before the loop could
    // pass over it.
    ASSERT_EQ(std::size(kRequestBounds), CTRL_REQUEST_COUNT);
    for (const RequestBound& row : kRequestBounds)
    {
        SCOPED_TRACE(row.command);
        CTRL_BODY_BOUNDS bounds;
        // The second argument limits the parameter exchange: three units of 28 bytes give the
        // maximum of 84 expected for 115 and 117.
        ASSERT_TRUE(CtrlNodeRequestBounds(row.command, 3 * CTRL_PARAMETER_EXCHANGE_UNIT, &bounds));
        EXPECT_EQ(bounds.min, row.min);
        EXPECT_EQ(bounds.max, row.max);
        EXPECT_EQ(CtrlDataReply(row.command), row.dataReply);
        // The manager sends a request of one size with exactly that size; the others as they come.
        uint32_t fixed = 0;
        EXPECT_EQ(CtrlRequestFixedSize(row.command, &fixed), row.min == row.max);
        if (row.min == row.max)
        {
            EXPECT_EQ(fixed, row.min);
        }
        // The limit has to match the one given to CtrlNodeRequestBounds above, or 115 and 117
        // would be judged against a different maximum than their rows state.
        const auto check = [&](uint32_t size) {
            return CtrlCheckNodeRequest(CTRL_REQUEST__PACKET_HEADER{row.command, size, 7, 0}, 3 * 28);
        };
        EXPECT_EQ(check(row.min), CTRL_REQUEST_CHECK__OK);
        EXPECT_EQ(check(row.max), CTRL_REQUEST_CHECK__OK);
        // With a minimum of 0, subtracting 1 would wrap to 0xFFFFFFFF and test the upper bound
        // instead.
        if (row.min > 0)
        {
            EXPECT_EQ(check(row.min - 1), CTRL_REQUEST_CHECK__INVALID_SIZE);
        }
        EXPECT_EQ(check(row.max + 1), CTRL_REQUEST_CHECK__INVALID_SIZE);
    }
}

TEST(CtrlBounds, CodesOutsideTheRequestsAreAnInvalidHeader)
{
    // 99 and the code past the table are the direct neighbours of the valid range; 200 and 303 are
    // reply codes, which are no requests either.
    for (uint32_t command : {0u, 99u, PastTheRequests(), 200u, 303u, 0xFFFFFFFFu})
    {
        // The body size is 0, which many requests allow, so the refusal has to come from the code.
        // It is reported as a bad header and not as a bad size.
        EXPECT_EQ(CtrlCheckNodeRequest(CTRL_REQUEST__PACKET_HEADER{command, 0, 0, 0}, 0),
                  CTRL_REQUEST_CHECK__INVALID_HEADER)
            << command;
        EXPECT_EQ(CtrlFindRequest(command), nullptr) << command;
        uint32_t fixed = 0;
        EXPECT_FALSE(CtrlRequestFixedSize(command, &fixed)) << command;
    }
}

struct ResponseBound
{
    uint32_t command;
    uint32_t min;
    uint32_t max;
};

// The bounds are inclusive: 67108863 is 64 MiB less one byte, so a body of exactly 64 MiB is the
// first one refused.
const ResponseBound kResponseBounds[] = {
    {200, 0, 0},         {201, 50, 65535},   {202, 348, 67108863}, {203, 44, 67108863}, {204, 0, 67108863},
    {205, 0, 67108863},  {206, 0, 67108863}, {207, 2048, 2048},    {208, 0, 67108863},  {209, 0, 67108863},
    {210, 4, 67108863},  {211, 4, 67108863}, {212, 9, 67108863},   {300, 28, 28},       {301, 50, 1048575},
    {302, 28, 67108863}, {303, 0, 0},
};

// Builds a header with an empty error text. The default sender 2 equals the slot the tests pass to
// CtrlCheckNodePacket, so a mismatch arises only where a test names another sender.
CTRL_RESPONSE__PACKET_HEADER NodeHeader(uint32_t command, uint32_t size, uint32_t sender = 2)
{
    CTRL_RESPONSE__PACKET_HEADER header;
    CtrlFillResponseHeader(&header, command, size, 1, 0, sender, sender, 0, "", 0);
    return header;
}

TEST(CtrlBounds, EveryReplyHasTheManagerBoundsOfTheTable)
{
    for (const ResponseBound& row : kResponseBounds)
    {
        SCOPED_TRACE(row.command);
        CTRL_BODY_BOUNDS bounds;
        ASSERT_TRUE(CtrlManagerResponseBounds(row.command, &bounds));
        EXPECT_EQ(bounds.min, row.min);
        EXPECT_EQ(bounds.max, row.max);
        EXPECT_TRUE(CtrlCheckNodePacket(NodeHeader(row.command, row.min), 2));
        EXPECT_TRUE(CtrlCheckNodePacket(NodeHeader(row.command, row.max), 2));
        if (row.min > 0)
        {
            EXPECT_FALSE(CtrlCheckNodePacket(NodeHeader(row.command, row.min - 1), 2));
        }
        EXPECT_FALSE(CtrlCheckNodePacket(NodeHeader(row.command, row.max + 1), 2));
    }
    // These codes lie just outside the two reply ranges, 200 to 212 and 300 to 303, apart from
    // 100, which is a request.
    for (uint32_t command : {100u, 199u, 213u, 299u, 304u})
        EXPECT_FALSE(CtrlCheckNodePacket(NodeHeader(command, 0), 2)) << command;
}

// Each packet breaks one rule and keeps the others. The status of 63 bytes, for example, is within
// 50 to 65535, so only its sender 3 against slot 2 can be the reason for the refusal.
TEST(CtrlBounds, ManagerRefusesNodePacketsTheTableNames)
{
    // Sender differing from the slot, a general reply with a body, a status of 49 bytes, a progress of 29.
    EXPECT_FALSE(CtrlCheckNodePacket(NodeHeader(RESPONSE__STATUS, 63, 3), 2));
    EXPECT_FALSE(CtrlCheckNodePacket(NodeHeader(RESPONSE__GENERAL, 1), 2));
    EXPECT_FALSE(CtrlCheckNodePacket(NodeHeader(RESPONSE__STATUS, 49), 2));
    EXPECT_FALSE(CtrlCheckNodePacket(NodeHeader(NOTIFICATION__PROGRESS, 29), 2));
    // First error text of 65,536 characters is taken, 65,537 is not.
    CTRL_RESPONSE__PACKET_HEADER header = NodeHeader(RESPONSE__GENERAL, 0);
    // Only the announced length changes. The body size stays 0, so the text limit is checked apart
    // from the body bounds.
    header.textLength = 65536;
    EXPECT_TRUE(CtrlCheckNodePacket(header, 2));
    header.textLength = 65537;
    EXPECT_FALSE(CtrlCheckNodePacket(header, 2));
    // A node sends exactly one entry: more would be read as its body.
    header = NodeHeader(RESPONSE__GENERAL, 0);
    header.entryCount = 2;
    EXPECT_FALSE(CtrlCheckNodePacket(header, 2));
}

TEST(CtrlBounds, PlaybackOf64RequestsIsReadAnd65AreRefused)
{
    EXPECT_EQ(CtrlCheckNodeRequest({CTRL_REQUEST__PLAYBACK_GET_DATA, 64 * 556, 1, 0}, 0), CTRL_REQUEST_CHECK__OK);
    // Ties the count of 64 to the maximum in row 111 of the table, at 556 bytes for each playback
    // request.
    EXPECT_EQ(64u * 556, 35584u);
    EXPECT_EQ(CtrlCheckNodeRequest({CTRL_REQUEST__PLAYBACK_GET_DATA, 65 * 556, 1, 0}, 0),
              CTRL_REQUEST_CHECK__INVALID_SIZE);
    EXPECT_EQ(65u * 556, 36140u);
}

TEST(CtrlBounds, ExportWithOneDeviceDescriptorIsReadAndWithTwoRefused)
{
    EXPECT_EQ(CtrlCheckNodeRequest({CTRL_REQUEST__EXPORT_START, 2764, 1, 0}, 0), CTRL_REQUEST_CHECK__OK);
    // One descriptor gives 2120 + 644 = 2764, the single size accepted. A second one adds another
    // 644 and makes 3408.
    EXPECT_EQ(CtrlCheckNodeRequest({CTRL_REQUEST__EXPORT_START, 2120 + 2 * 644, 1, 0}, 0),
              CTRL_REQUEST_CHECK__INVALID_SIZE);
    EXPECT_EQ(2120u + 2 * 644, 3408u);
}

TEST(CtrlBounds, ParameterExchangeIsRefusedUntilTheDevicesArePowered)
{
    for (uint32_t command : {CTRL_REQUEST__DEVICE_PARAMETERS_SET, CTRL_REQUEST__DEVICE_PARAMETERS_GET})
    {
        // With a limit of 0 even the smallest body of 28 bytes is above the maximum, so no size
        // can pass.
        EXPECT_EQ(CtrlCheckNodeRequest({command, 28, 1, 0}, 0), CTRL_REQUEST_CHECK__INVALID_SIZE);
        EXPECT_EQ(CtrlCheckNodeRequest({command, 28, 1, 0}, 28), CTRL_REQUEST_CHECK__OK);
        EXPECT_EQ(CtrlCheckNodeRequest({command, 56, 1, 0}, 2 * 28), CTRL_REQUEST_CHECK__OK);
        // Two units allow 56 bytes, so one byte more is refused.
        EXPECT_EQ(CtrlCheckNodeRequest({command, 57, 1, 0}, 2 * 28), CTRL_REQUEST_CHECK__INVALID_SIZE);
    }
}

TEST(CtrlBounds, SetClockStateComesOnlyFromTheManager)
{
    // The size of 4 is right for this command, yet a client gets an invalid header: the command
    // itself is not open to clients. The node accepts the same command and size below.
    EXPECT_EQ(CtrlCheckClientRequest({CTRL_REQUEST__SET_CLOCK_STATE, 4, 1, 0}), CTRL_REQUEST_CHECK__INVALID_HEADER);
    EXPECT_EQ(CtrlCheckNodeRequest({CTRL_REQUEST__SET_CLOCK_STATE, 4, 0, 1}, 0), CTRL_REQUEST_CHECK__OK);
    EXPECT_EQ(CtrlCheckClientRequest({CTRL_REQUEST__QUIT, 0, 1, 0}), CTRL_REQUEST_CHECK__OK);
    EXPECT_EQ(CtrlCheckClientRequest({99, 0, 1, 0}), CTRL_REQUEST_CHECK__INVALID_HEADER);
    // The limit for client requests is inclusive at 2 to the power of 24, one byte above the
    // 16777215 that the node table gives for 136, 138 and 139.
    EXPECT_EQ(CtrlCheckClientRequest({CTRL_REQUEST__CONFIG_PUSH__TEXT, 16777216, 1, 0}), CTRL_REQUEST_CHECK__OK);
    EXPECT_EQ(CtrlCheckClientRequest({CTRL_REQUEST__CONFIG_PUSH__TEXT, 16777217, 1, 0}),
              CTRL_REQUEST_CHECK__INVALID_SIZE);
}

TEST(CtrlBounds, ReplyWithEmptyTextIsExactly37BytesAndTheBody)
{
    CtrlResponse response;
    response.command = RESPONSE__GENERAL;
    response.sender = 4;
    response.entries = {CtrlErrorEntry{4, 0, ""}};
    std::vector<uint8_t> packet;
    ASSERT_TRUE(CtrlEncodeResponse(response, &packet));
    // 36 bytes come before the text, and an empty text still takes one byte for its NUL.
    ASSERT_EQ(packet.size(), 37u);
    EXPECT_EQ(packet[36], 0);

    response.body = {1, 2, 3};
    packet.clear();
    ASSERT_TRUE(CtrlEncodeResponse(response, &packet));
    // The body follows the NUL directly, without padding: 37 + 3 = 40, with its first byte at
    // offset 37.
    ASSERT_EQ(packet.size(), 40u);
    EXPECT_EQ(packet[36], 0);
    EXPECT_EQ(packet[37], 1);

    // With a text of L characters the text and its NUL take L + 1 bytes from offset 36.
    response.body.clear();
    response.entries[0].text = "abc";
    packet.clear();
    ASSERT_TRUE(CtrlEncodeResponse(response, &packet));
    // 36 + 3 + 1 is 40 again, the same size as with the three body bytes above, so the comparison
    // below is what tells the two layouts apart. It covers four bytes to include the NUL.
    ASSERT_EQ(packet.size(), 40u);
    EXPECT_EQ(std::memcmp(packet.data() + 36, "abc", 4), 0);
}

TEST(CtrlBounds, StatusBodySizesOfTheEdgeCases)
{
    CtrlNodeStatus status;
    std::vector<uint8_t> body;
    ASSERT_TRUE(CtrlEncodeNodeStatus(status, &body));
    // Without device types and text only the fixed parts remain, 26 + 37 bytes.
    EXPECT_EQ(body.size(), 63u);
    EXPECT_EQ(CtrlNodeStatusWireSize(status), 63u);

    CtrlDeviceFlags cameras;
    // Four flag lists of equal length, one entry for each of four devices. This type adds the 20
    // bytes in the sum below.
    cameras.running = cameras.streaming = cameras.deferred = cameras.placeholder = std::vector<uint8_t>(4, 0);
    status.types = {cameras};
    status.errorText = "abc";
    body.clear();
    ASSERT_TRUE(CtrlEncodeNodeStatus(status, &body));
    EXPECT_EQ(body.size(), 86u);  // 26 + 20 + 37 + 3

    // The manager needs 83 bytes plus the text; one byte less is refused.
    CtrlNodeStatus decoded;
    EXPECT_EQ(CtrlDecodeNodeStatus(body.data(), body.size(), &decoded), CTRL_DECODE__OK);
    EXPECT_NE(CtrlDecodeNodeStatus(body.data(), body.size() - 1, &decoded), CTRL_DECODE__OK);
    // Bytes beyond the announced fields are not read.
    body.push_back(0x55);
    EXPECT_EQ(CtrlDecodeNodeStatus(body.data(), body.size(), &decoded), CTRL_DECODE__OK);
    EXPECT_EQ(decoded.errorText, "abc");
}

TEST(CtrlBounds, ConfigurationSummariesForTwoDeviceTypes)
{
    CtrlNodeConfig node;
    node.version = CTRL_NODE_VERSION;
    node.nodeCount = 3;
    node.clusterName = "Studio";
    node.rows.resize(2);
    std::vector<uint8_t> body;
    ASSERT_TRUE(CtrlEncodeNodeConfig(node, &body));
    EXPECT_EQ(body.size(), 612u);

    CtrlClusterConfig cluster;
    cluster.nodeCount = 3;
    cluster.clusterName = "Studio";
    cluster.rows.resize(2);
    body.clear();
    ASSERT_TRUE(CtrlEncodeClusterConfig(cluster, &body));
    EXPECT_EQ(body.size(), 600u);

    // A node that cannot build its summary sends 12 bytes, below the manager's bound of 348.
    EXPECT_FALSE(CtrlCheckNodePacket(NodeHeader(RESPONSE__CONFIG, CTRL_CONFIG_SHORT), 2));
    CtrlNodeConfig decoded;
    // The body still holds the cluster summary from above, but the decoder is given only its first
    // 12 bytes.
    EXPECT_EQ(CtrlDecodeNodeConfig(body.data(), CTRL_CONFIG_SHORT, &decoded), CTRL_DECODE__SHORT);
}

TEST(CtrlBounds, DiscoveryAndRecoveryIdentities)
{
    CTRL_PACKET__DISCOVERY answer = CtrlMakeDiscovery(szNodeDiscoverySignature, "Studio");
    EXPECT_TRUE(CtrlIsNodeDiscovery(answer));
    EXPECT_FALSE(CtrlIsClientDiscovery(answer));
    // Flipping a bit changes the byte whatever its value, so the identity is sure to differ.
    answer.identity[5] ^= 1;  // another identity: ignored
    EXPECT_FALSE(CtrlIsNodeDiscovery(answer));
    // Built afresh, so that the byte changed next is the only difference.
    answer = CtrlMakeDiscovery(szNodeDiscoverySignature, "Studio");
    answer.identity[31] = 'X';  // discovery compares all 32 bytes
    EXPECT_FALSE(CtrlIsNodeDiscovery(answer));

    CTRL_PACKET__RECOVERY recovery = CtrlMakeRecovery(3);
    EXPECT_TRUE(CtrlIsRecovery(recovery));
    recovery.identity[31] = 'Z';  // recovery compares the first 31 bytes only
    EXPECT_TRUE(CtrlIsRecovery(recovery));
    // Index 30 is the last of the 31 bytes compared, so a change here counts while the one at
    // index 31 did not.
    recovery.identity[30] ^= 1;
    EXPECT_FALSE(CtrlIsRecovery(recovery));

    // The three signatures must differ within these 32 bytes, or one kind of packet could pass for
    // another.
    EXPECT_NE(std::memcmp(szNodeDiscoverySignature, szClientDiscoverySignature, 32), 0);
    EXPECT_NE(std::memcmp(szNodeDiscoverySignature, szRecoverySignature, 32), 0);
    EXPECT_NE(std::memcmp(szClientDiscoverySignature, szRecoverySignature, 32), 0);
}

TEST(CtrlBounds, NamesOfCommandsAndStates)
{
    EXPECT_STREQ(CtrlCommandName(CTRL_REQUEST__GET_STATUS), "GET_STATUS");
    // The log name may differ from the command name, so neither can be derived from the other.
    EXPECT_STREQ(CtrlCommandLogName(CTRL_REQUEST__SET_RECORDING_MODE), "SET_RECORDING_FORMAT");
    EXPECT_STREQ(CtrlCommandLogName(CTRL_REQUEST__QUIT), "CTRL_REQUEST__QUIT");
    // This log name holds a %u, so a caller has to format it with a value before it reads as plain
    // text.
    EXPECT_STREQ(CtrlCommandLogName(CTRL_REQUEST__SET_POWER_STATE), "SET_POWER_STATE (%u)");
    EXPECT_STREQ(CtrlCommandName(RESPONSE__LOG), "RESPONSE__LOG");
    EXPECT_STREQ(CtrlCommandName(NOTIFICATION__IDENTITY), "NOTIFICATION__IDENTITY");
    EXPECT_STREQ(CtrlCommandName(PastTheRequests()), "UNKNOWN");
    EXPECT_STREQ(CtrlStateName(RECORDING), "RECORDING");
    EXPECT_STREQ(CtrlStateName(9), "UNKNOWN");
    // Below 64 characters the name and its NUL fit a row of 64 bytes.
    for (uint32_t command = CTRL_REQUEST__FIRST; command <= CTRL_REQUEST__LAST; command++)
        EXPECT_LT(std::strlen(CtrlCommandName(command)), 64u) << command;  // the manager's 64-byte rows
}

TEST(CtrlBounds, DeviceMaskBitOfAGlobalDevice)
{
    // 64 words of 64 bits cover devices 1 to 4096. Device d has bit (d - 1) % 64 of word (d - 1) /
    // 64, so 65 is bit 0 of word 1 and 4096 is bit 63 of word 63.
    uint64_t mask[64] = {};
    CtrlDeviceMaskSet(mask, 1);
    CtrlDeviceMaskSet(mask, 65);
    CtrlDeviceMaskSet(mask, 4096);
    CtrlDeviceMaskSet(mask, 0);     // no device 0
    CtrlDeviceMaskSet(mask, 4097);  // beyond the mask
    EXPECT_EQ(mask[0], 1u);
    EXPECT_EQ(mask[1], 1u);
    EXPECT_EQ(mask[63], uint64_t(1) << 63);
    EXPECT_TRUE(CtrlDeviceMaskTest(mask, 65));
    // Device 66 shares its word with 65, so this shows that the single bit is tested and not the
    // whole word.
    EXPECT_FALSE(CtrlDeviceMaskTest(mask, 66));
}

}  // namespace
