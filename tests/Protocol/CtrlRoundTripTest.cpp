// Encoders and decoders agree on every variable body, and multi-entry replies keep their entries.
#include <gtest/gtest.h>

#include <cstring>

#include "Copied.h"
#include "Protocol/CtrlCodec.h"

namespace
{

// Pins down the wire format of the control protocol by feeding encoder output straight into the
// matching decoder and comparing fields. Beside the round trips, literal byte counts fix the
// layout, so an encoder and decoder that drift together still fail. Further checks cut, extend or
// patch a finished body and expect a refusal or a defined fallback. The tests share no state;
// within a test, the byte vector is usually cleared before it is encoded into again, since the
// bytes already in it would otherwise stay in front.
DEVICE_PARAMETER__SETTING Setting(uint32_t id, int64_t value)
{
    DEVICE_PARAMETER__SETTING setting;
    setting.id = id;
    setting.value = LongDouble::FromInt64(value);
    return setting;
}

// The four entries differ on purpose: two ordinary texts, one empty and one of 300 characters. A
// decoder that loses its place after a text reads the next id and code wrongly, and the loop over
// the entries shows at which index.
TEST(CtrlRoundTrip, MultiEntryReplyKeepsEveryEntryAndTheBody)
{
    CtrlResponse response;
    response.command = RESPONSE__STATUS;
    response.requestId = 41;
    response.step = 0;
    response.sender = 0;
    // The first entry travels partly in the packet header, while the later ones each cost 12 bytes
    // plus text plus NUL. That is why the empty text still adds 13 bytes and the 300 characters
    // add 313.
    response.entries = {{0, 2, "Invalid request"}, {1, 0, ""}, {2, 2, "Not responding"}, {3, 1, std::string(300, 'x')}};
    response.body = {9, 8, 7, 6, 5};
    std::vector<uint8_t> packet;
    ASSERT_TRUE(CtrlEncodeResponse(response, &packet));
    // 37 + (15 text bytes behind the header) + 13 + (12 + 15) + (12 + 301) + 5
    EXPECT_EQ(packet.size(), 37u + 15 + 13 + 27 + 313 + 5);

    CtrlResponse decoded;
    // The decoder reports here how many bytes the packet took, which a caller needs to find the
    // next packet in a received stream.
    uint64_t consumed = 0;
    ASSERT_EQ(CtrlDecodeResponse(packet.data(), packet.size(), CTRL_LIMITS__CLIENT, &decoded, &consumed),
              CTRL_DECODE__OK);
    EXPECT_EQ(consumed, packet.size());
    EXPECT_EQ(decoded.command, response.command);
    EXPECT_EQ(decoded.requestId, 41u);
    // The count has to be asserted before the loop, because indexing a shorter vector would be
    // undefined behaviour instead of a plain test failure.
    ASSERT_EQ(decoded.entries.size(), 4u);
    for (size_t i = 0; i < 4; i++)
    {
        EXPECT_EQ(decoded.entries[i].id, response.entries[i].id);
        EXPECT_EQ(decoded.entries[i].code, response.entries[i].code);
        EXPECT_EQ(decoded.entries[i].text, response.entries[i].text);
    }
    EXPECT_EQ(decoded.body, response.body);

    // Two packets back to back: the first decode stops exactly at the second.
    std::vector<uint8_t> two = packet;
    // The range comes from packet and not from two itself, since inserting a vector's own range
    // into it is not allowed. The buffer becomes 820 bytes, and the decode must still report 410.
    two.insert(two.end(), packet.begin(), packet.end());
    ASSERT_EQ(CtrlDecodeResponse(two.data(), two.size(), CTRL_LIMITS__CLIENT, &decoded, &consumed), CTRL_DECODE__OK);
    EXPECT_EQ(consumed, packet.size());
}

// One valid packet is decoded under tighter limits first, then patched in its header. Each case
// breaks a single rule, so a refusal can be traced to that rule.
TEST(CtrlRoundTrip, ResponseCountsBeyondTheLimitsAreMalformed)
{
    CtrlResponse response;
    response.command = RESPONSE__GENERAL;
    response.entries = {{1, 2, "abcdef"}, {2, 2, "x"}};
    std::vector<uint8_t> packet;
    ASSERT_TRUE(CtrlEncodeResponse(response, &packet));
    CtrlResponse decoded;
    // The first limit bounds the text length: "abcdef" has 6 characters and 5 are allowed. The
    // null last argument shows that a caller may leave out the consumed length.
    EXPECT_EQ(CtrlDecodeResponse(packet.data(), packet.size(), CTRL_RESPONSE_LIMITS{5, 65, 100}, &decoded, nullptr),
              CTRL_DECODE__MALFORMED);  // first text longer than allowed
    EXPECT_EQ(CtrlDecodeResponse(packet.data(), packet.size(), CTRL_RESPONSE_LIMITS{100, 1, 100}, &decoded, nullptr),
              CTRL_DECODE__MALFORMED);  // more entries than allowed

    CTRL_RESPONSE__PACKET_HEADER header;
    // The header is copied out, changed and copied back, because the byte vector holds no header
    // object that could be accessed directly.
    std::memcpy(&header, packet.data(), sizeof(header));
    header.entryCount = 0;  // at least one entry
    std::memcpy(packet.data(), &header, sizeof(header));
    EXPECT_EQ(CtrlDecodeResponse(packet.data(), packet.size(), CTRL_LIMITS__CLIENT, &decoded, nullptr),
              CTRL_DECODE__MALFORMED);
    // The true count of 2 goes back in first. With the 0 still there, the decoder would refuse the
    // packet for its count and the command check would prove nothing.
    header.entryCount = 2;
    header.command = CTRL_REQUEST__GET_STATUS;  // not a reply
    std::memcpy(packet.data(), &header, sizeof(header));
    EXPECT_EQ(CtrlDecodeResponse(packet.data(), packet.size(), CTRL_LIMITS__CLIENT, &decoded, nullptr),
              CTRL_DECODE__MALFORMED);
}

// Covers the variable parts of a node status: per-type device flags and a text with a line feed in
// it. Afterwards the source status is made inconsistent to show that the encoder refuses it.
TEST(CtrlRoundTrip, NodeStatusWithDevicesAndText)
{
    CtrlNodeStatus status;
    status.head.state = PREVIEW;
    status.head.powered = 1;
    status.head.clockActive = 1;
    status.head.compression[1][2] = 2;
    CtrlDeviceFlags cameras;
    // Each array has its own pattern over the three cameras, so a decoder that swaps two of them
    // is noticed by the comparisons of streaming and deferred.
    cameras.running = {1, 1, 0};
    cameras.streaming = {0, 1, 0};
    cameras.deferred = {0, 0, 1};
    cameras.placeholder = {0, 0, 0};
    // The second type has no devices. It must come back as an empty type and not vanish, which is
    // why two types are expected after decoding.
    status.types = {cameras, CtrlDeviceFlags{}};
    status.summary[0] = {0, 0.5f, 1200.0f};
    status.summary[1] = {1, 0.25f, 0.0f};
    status.nodeId = 3;
    status.errorCode = ERROR_CODE__CONFIG_FAILURE;
    status.errorText = "Config: broken\nsecond line";
    std::vector<uint8_t> body;
    ASSERT_TRUE(CtrlEncodeNodeStatus(status, &body));
    // The size computed from the status and the bytes actually written come from different
    // functions, and they have to agree.
    EXPECT_EQ(body.size(), CtrlNodeStatusWireSize(status));

    CtrlNodeStatus decoded;
    ASSERT_EQ(CtrlDecodeNodeStatus(body.data(), body.size(), &decoded), CTRL_DECODE__OK);
    // Comparing raw bytes covers the whole head at once, including the single compression cell set
    // at [1][2], which would show up elsewhere if rows and columns were mixed up.
    EXPECT_EQ(std::memcmp(&decoded.head, &status.head, sizeof(status.head)), 0);
    ASSERT_EQ(decoded.types.size(), 2u);
    EXPECT_EQ(decoded.types[0].streaming, cameras.streaming);
    EXPECT_EQ(decoded.types[0].deferred, cameras.deferred);
    EXPECT_TRUE(decoded.types[1].running.empty());
    EXPECT_EQ(Copied(decoded.summary[0].remainingSeconds), 1200.0f);
    EXPECT_EQ(decoded.nodeId, 3u);
    EXPECT_EQ(decoded.errorCode, uint32_t(ERROR_CODE__CONFIG_FAILURE));
    EXPECT_EQ(decoded.errorText, status.errorText);

    // The four arrays of a type must agree in length.
    status.types[0].placeholder.pop_back();
    // Emptied first so that the later check on the body means something: a refused status must
    // leave no partial bytes behind. The placeholder array now has 2 elements against 3 in the
    // others.
    body.clear();
    EXPECT_FALSE(CtrlEncodeNodeStatus(status, &body));
    EXPECT_TRUE(body.empty());
}

TEST(CtrlRoundTrip, StatusTextIsForcedToEndAtItsAnnouncedLength)
{
    CtrlNodeStatus status;
    status.errorText = "abc";
    std::vector<uint8_t> body;
    ASSERT_TRUE(CtrlEncodeNodeStatus(status, &body));
    // The error text comes last in the body, so the final byte is its NUL. The decoder must end
    // the text there whatever that byte holds, giving "abc" and not "abcZ".
    body.back() = 'Z';  // the NUL's place holds another byte
    CtrlNodeStatus decoded;
    ASSERT_EQ(CtrlDecodeNodeStatus(body.data(), body.size(), &decoded), CTRL_DECODE__OK);
    EXPECT_EQ(decoded.errorText, "abc");
}

// Exercises two bodies, cluster status and node configuration. Both are also read or patched at
// fixed offsets, so moving a field means changing the offsets here as well.
TEST(CtrlRoundTrip, ClusterStatusAndConfiguration)
{
    CtrlClusterStatus status;
    status.head.state = IDLE;
    CtrlDeviceFlags cameras;
    // One assignment gives the four arrays the same length. With two devices the type then takes 4
    // + 2 x 4 = 12 bytes, while the type without devices takes just 4.
    cameras.running = cameras.streaming = cameras.deferred = cameras.placeholder = {0, 1};
    status.types = {cameras, CtrlDeviceFlags{}};
    for (uint32_t n = 1; n <= 2; n++)
    {
        CLUSTER_NODE_ENTRY entry{};
        entry.node = n;
        entry.state = IDLE;
        entry.streamAddress = 0x0100007F;
        entry.streamPort = uint16_t(CTRL_PORT__STREAM_BASE + n);
        entry.recoveryPort = uint16_t(CTRL_PORT__NODE_RECOVERY_BASE + n);
        entry.configWord = CTRL_NODE_VERSION;
        status.nodes.push_back(entry);
    }
    status.summary[0] = {0, 1.0f, 3.4028235e38f};
    status.summary[1] = {1, 1.0f, 3.4028235e38f};
    // Three errors stand against two nodes, and id 0 belongs to neither node. The error list
    // therefore needs its own length and cannot borrow the node count.
    status.errors = {{0, 0, ""}, {1, 0, ""}, {2, 130, "Not responding"}};
    std::vector<uint8_t> body;
    ASSERT_TRUE(CtrlEncodeClusterStatus(status, &body));
    // P = 26 + (4 + 2 x 4) + 4; then P + 32 + 42 N + the entries.
    EXPECT_EQ(body.size(), 42u + 32 + 84 + 13 + 13 + 27);

    CtrlClusterStatus decoded;
    ASSERT_EQ(CtrlDecodeClusterStatus(body.data(), body.size(), &decoded), CTRL_DECODE__OK);
    ASSERT_EQ(decoded.nodes.size(), 2u);
    // Index 1 is node 2, so these literals also fix the port bases: 5602 needs a stream base of
    // 5600, and 5702 a recovery base of 5700.
    EXPECT_EQ(Copied(decoded.nodes[1].streamPort), 5602);
    EXPECT_EQ(Copied(decoded.nodes[1].recoveryPort), 5702);
    ASSERT_EQ(decoded.errors.size(), 3u);
    EXPECT_EQ(decoded.errors[2].text, "Not responding");
    EXPECT_EQ(decoded.types[0].running, cameras.running);

    // T = 0: N follows at offset 26.
    CtrlClusterStatus empty;
    body.clear();
    ASSERT_TRUE(CtrlEncodeClusterStatus(empty, &body));
    // Starts at 99 so that the expected 0 can only come from the body. The value is copied out
    // because offset 26 is not a multiple of 4.
    uint32_t nodeCount = 99;
    std::memcpy(&nodeCount, body.data() + 26, 4);
    EXPECT_EQ(nodeCount, 0u);

    CtrlNodeConfig config;
    config.streamAddress = 0x0200007F;
    config.version = CTRL_NODE_VERSION;
    config.nodeCount = 2;
    config.clusterName = "Studio A";
    config.rows.resize(2);
    config.rows[0].deviceType = 0;
    config.rows[0].deviceCount[0] = 5;
    // A value at index 2 with index 1 left alone shows that the counts keep their positions within
    // the row.
    config.rows[0].deviceCount[2] = 3;
    config.rows[1].deviceType = 1;
    body.clear();
    ASSERT_TRUE(CtrlEncodeNodeConfig(config, &body));
    CtrlNodeConfig decodedConfig;
    ASSERT_EQ(CtrlDecodeNodeConfig(body.data(), body.size(), &decodedConfig), CTRL_DECODE__OK);
    EXPECT_EQ(decodedConfig.clusterName, "Studio A");
    EXPECT_EQ(Copied(decodedConfig.rows[0].deviceCount[2]), 3u);
    EXPECT_EQ(decodedConfig.streamAddress, config.streamAddress);
    // A name that fills the whole field is cut at its last byte.
    std::memset(body.data() + 16, 'N', 64);
    ASSERT_EQ(CtrlDecodeNodeConfig(body.data(), body.size(), &decodedConfig), CTRL_DECODE__OK);
    EXPECT_EQ(decodedConfig.clusterName, std::string(63, 'N'));
    // A type count the body cannot hold.
    uint32_t types = 3;
    // The type count directly follows the name, at 16 + 64 = 80. The body still has rows for 2
    // types, so announcing 3 must be refused before a missing row is read.
    std::memcpy(body.data() + 80, &types, 4);
    EXPECT_EQ(CtrlDecodeNodeConfig(body.data(), body.size(), &decodedConfig), CTRL_DECODE__MALFORMED);
}

// Groups of two, one and no settings share a body. The layout is 8 bytes for the exchange, 8 for
// each group and 12 for each setting.
TEST(CtrlRoundTrip, ParameterExchangeGroups)
{
    CtrlParameterExchange exchange;
    exchange.deviceType = 0;
    exchange.groups = {{CTRL_ALL_DEVICES, {Setting(5, 1920), Setting(6, 1080)}}, {7, {Setting(11, 0)}}, {8, {}}};
    std::vector<uint8_t> body;
    ASSERT_TRUE(CtrlEncodeParameterExchange(exchange, &body));
    // The three groups take 32, 20 and 8 bytes, so the whole body is 68 bytes. A group without
    // settings still costs its 8-byte header.
    EXPECT_EQ(body.size(), 8u + (8 + 24) + (8 + 12) + 8);

    CtrlParameterExchange decoded;
    ASSERT_EQ(CtrlDecodeParameterExchange(body.data(), body.size(), &decoded), CTRL_DECODE__OK);
    ASSERT_EQ(decoded.groups.size(), 3u);
    EXPECT_EQ(decoded.groups[0].deviceId, CTRL_ALL_DEVICES);
    EXPECT_EQ(decoded.groups[0].settings[1].value.AsInt64(), 1080);
    EXPECT_TRUE(decoded.groups[2].settings.empty());

    // The smallest valid body: one group with one setting.
    CtrlParameterExchange smallest{0, {{1, {Setting(1, 1)}}}};
    body.clear();
    ASSERT_TRUE(CtrlEncodeParameterExchange(smallest, &body));
    EXPECT_EQ(body.size(), 28u);

    // Cut short, or with bytes beyond its groups.
    EXPECT_EQ(CtrlDecodeParameterExchange(body.data(), body.size() - 1, &decoded), CTRL_DECODE__MALFORMED);
    body.push_back(0);
    EXPECT_EQ(CtrlDecodeParameterExchange(body.data(), body.size(), &decoded), CTRL_DECODE__MALFORMED);
}

// The walk hands over groups one by one without building a decoded copy. It differs from the full
// decoder in that groups before a damaged one are still visited, and cutShort tells the caller
// that the rest is missing.
TEST(CtrlRoundTrip, ParameterWalkStopsBeforeAGroupThatDoesNotFit)
{
    CtrlParameterExchange exchange{0, {{1, {Setting(1, 1)}}, {2, {Setting(2, 2), Setting(3, 3)}}}};
    std::vector<uint8_t> body;
    ASSERT_TRUE(CtrlEncodeParameterExchange(exchange, &body));
    std::vector<uint32_t> seen;
    // Records the device ids in the order visited. Returning true lets the walk go on to the next
    // group.
    auto visit = [&](const CTRL_PACKET__DEVICE_PARAMETERS_GROUP& group, const uint8_t*, uint64_t) {
        seen.push_back(Copied(group.deviceId));
        return true;
    };
    CTRL_PARAMETER_WALK walk = CtrlWalkParameterGroups(body.data(), body.size(), 2, visit);
    EXPECT_EQ(walk.groupsVisited, 2u);
    EXPECT_EQ(walk.endOffset, body.size());
    EXPECT_FALSE(walk.cutShort);

    seen.clear();
    // The second group starts at 8 + 20 = 28 and needs 8 + 24 = 32 bytes, so it ends at 60. With
    // 56 bytes available it is not visited at all, not even for its first setting.
    walk = CtrlWalkParameterGroups(body.data(), body.size() - 4, 2, visit);
    EXPECT_EQ(seen, std::vector<uint32_t>{1});
    EXPECT_TRUE(walk.cutShort);

    // A count that would wrap 32 bits is still refused.
    uint32_t huge = 0x15555556;  // 12 x this wraps to a small number in 32 bits
    // Offset 12 is the setting count of the first group, behind the 8-byte head and the 4-byte
    // device id. Multiplied by 12 it gives 4294967304, which is 8 in 32 bits and would seem to
    // fit. The size must be computed in 64 bits.
    std::memcpy(body.data() + 8 + 4, &huge, 4);
    seen.clear();
    walk = CtrlWalkParameterGroups(body.data(), body.size(), 2, visit);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(walk.cutShort);
}

// Covers both forms of a configuration push, binary settings per group and plain texts, each with
// a body that must be refused.
TEST(CtrlRoundTrip, ConfigurationPushes)
{
    std::vector<CtrlConfigGroup> groups = {{0, {Setting(5, 1)}}, {1, {Setting(0x80300, 0)}}, {2, {}}};
    std::vector<uint8_t> body;
    ASSERT_TRUE(CtrlEncodeConfigPushBin(groups, &body));
    std::vector<CtrlConfigGroup> decoded;
    ASSERT_EQ(CtrlDecodeConfigPushBin(body.data(), body.size(), &decoded), CTRL_DECODE__OK);
    ASSERT_EQ(decoded.size(), 3u);
    EXPECT_EQ(Copied(decoded[1].settings[0].id), 0x80300u);
    EXPECT_EQ(CtrlDecodeConfigPushBin(body.data(), body.size() - 1, &decoded), CTRL_DECODE__MALFORMED);
    EXPECT_FALSE(CtrlEncodeConfigPushBin({}, &body));  // at least one group

    CtrlConfigPushText text;
    text.globalText = "ClusterName = \"Studio\"\n";
    // The texts keep their final line feeds, so the comparison below would notice a decoder that
    // trims them.
    text.localTexts = {{1, "NodeID = 1\n"}, {2, "NodeID = 2\n"}};
    body.clear();
    ASSERT_TRUE(CtrlEncodeConfigPushText(text, &body));
    CtrlConfigPushText decodedText;
    ASSERT_EQ(CtrlDecodeConfigPushText(body.data(), body.size(), &decodedText), CTRL_DECODE__OK);
    EXPECT_EQ(decodedText.globalText, text.globalText);
    EXPECT_EQ(decodedText.localTexts, text.localTexts);
    // A global text without its NUL inside the body.
    const std::string unterminated = "ClusterName";
    // The size passed is 11 and leaves out the NUL that std::string keeps behind its characters. A
    // decoder that searched past the given size would find that NUL and wrongly accept the text.
    EXPECT_EQ(CtrlDecodeConfigPushText(unterminated.data(), unterminated.size(), &decodedText), CTRL_DECODE__MALFORMED);
}

// The device map is an optional block behind the records, and damage is treated differently in the
// two parts: a bad map is dropped, a bad record fails the whole body.
TEST(CtrlRoundTrip, DeviceInformationWithAndWithoutDeviceMap)
{
    CtrlDeviceInfo info;
    CTRL_PACKET__DEVICE_INFO_RECORD record{};
    record.deviceType = 0;
    record.deviceId = 4;
    std::strcpy(record.info.Name, "Left");
    record.info.Values[6] = 2.5f;
    info.records = {record};
    info.hasDeviceMap = true;
    info.deviceMap.assign(50, 0);
    const uint32_t payload = 10;
    // The payload length sits at offset 36 of the map. It has to match the block: 36 + 4 + 10 = 50
    // bytes, the size assigned above.
    std::memcpy(info.deviceMap.data() + 36, &payload, 4);
    std::vector<uint8_t> body;
    ASSERT_TRUE(CtrlEncodeDeviceInfo(info, &body));
    EXPECT_EQ(body.size(), 4u + 228 + 50);

    CtrlDeviceInfo decoded;
    ASSERT_EQ(CtrlDecodeDeviceInfo(body.data(), body.size(), &decoded), CTRL_DECODE__OK);
    ASSERT_EQ(decoded.records.size(), 1u);
    EXPECT_STREQ(decoded.records[0].info.Name, "Left");
    EXPECT_TRUE(decoded.hasDeviceMap);
    EXPECT_EQ(decoded.deviceMap.size(), 50u);

    // A block cut short is no device map; a record cut short is malformed.
    ASSERT_EQ(CtrlDecodeDeviceInfo(body.data(), body.size() - 1, &decoded), CTRL_DECODE__OK);
    EXPECT_FALSE(decoded.hasDeviceMap);
    // The first record needs 228 bytes behind the 4-byte count. With 227 there is nothing usable
    // to return, so the body is refused.
    EXPECT_EQ(CtrlDecodeDeviceInfo(body.data(), 4 + 227, &decoded), CTRL_DECODE__MALFORMED);
}

TEST(CtrlRoundTrip, ListsLogsAndPaths)
{
    std::vector<uint8_t> body;
    // Node 2 stands before node 0 to show that the entries come back in the order sent, not sorted
    // by id.
    ASSERT_TRUE(CtrlEncodeLog({{2, "node two\n"}, {0, "manager"}}, &body));
    std::vector<CtrlLogEntry> log;
    ASSERT_EQ(CtrlDecodeLog(body.data(), body.size(), &log), CTRL_DECODE__OK);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].nodeId, 2u);
    EXPECT_EQ(log[0].text, "node two\n");
    EXPECT_EQ(log[1].text, "manager");
    // The smallest log body: N = 1 and a single NUL.
    body.clear();
    ASSERT_TRUE(CtrlEncodeLog({{1, ""}}, &body));
    EXPECT_EQ(body.size(), 9u);

    body.clear();
    ASSERT_TRUE(CtrlEncodeNameList({"Day", "Night"}, &body));
    EXPECT_EQ(body.size(), 128u);
    // The names have no count; it follows from the size in steps of 64. 150 bytes hold two whole
    // names and 22 bytes over, and those 22 must not become a third name.
    body.resize(150);  // a partial entry is no name
    std::vector<std::string> names;
    ASSERT_EQ(CtrlDecodeNameList(body.data(), body.size(), &names), CTRL_DECODE__OK);
    EXPECT_EQ(names, (std::vector<std::string>{"Day", "Night"}));
    std::memset(body.data(), 'x', 64);  // a name filling its field is cut at byte 63
    ASSERT_EQ(CtrlDecodeNameList(body.data(), body.size(), &names), CTRL_DECODE__OK);
    EXPECT_EQ(names[0], std::string(63, 'x'));

    body.clear();
    ASSERT_TRUE(CtrlEncodePathList({"/mnt/a", "/mnt/b"}, &body));
    std::vector<std::string> paths;
    ASSERT_EQ(CtrlDecodePathList(body.data(), body.size(), &paths), CTRL_DECODE__OK);
    EXPECT_EQ(paths, (std::vector<std::string>{"/mnt/a", "/mnt/b"}));
    // A lone NUL is how an empty path list looks on the wire, so it decodes successfully to no
    // paths rather than to one empty path.
    const char single[] = {0};
    ASSERT_EQ(CtrlDecodePathList(single, 1, &paths), CTRL_DECODE__OK);
    EXPECT_TRUE(paths.empty());
    // The length 4 excludes the literal's NUL, so the path has no end inside the body and is
    // refused.
    EXPECT_EQ(CtrlDecodePathList("/mnt", 4, &paths), CTRL_DECODE__MALFORMED);

    body.clear();
    ASSERT_TRUE(CtrlEncodePath("/data/general/", &body));
    EXPECT_EQ(body.size(), 2048u);
    std::string path;
    ASSERT_EQ(CtrlDecodePath(body.data(), body.size(), &path), CTRL_DECODE__OK);
    EXPECT_EQ(path, "/data/general/");
    // A single path travels in a fixed field of 2048 bytes. A path of 2048 characters would leave
    // no room for its NUL, and the encoder refuses it instead of cutting it.
    EXPECT_FALSE(CtrlEncodePath(std::string(2048, 'p'), &body));
}

// Takes the bodies made of fixed-size parts through encoding, decoding and the loss of one byte.
TEST(CtrlRoundTrip, RequestBodiesWithRecords)
{
    std::vector<CTRL_PACKET__PLAYBACK_REQUEST> requests(3);
    // The marker goes into the last of the three requests, so a wrong record size would move it
    // away from where the decoder looks.
    requests[2].requestId = 77;
    std::vector<uint8_t> body;
    ASSERT_TRUE(CtrlEncodePlaybackRequests(requests, &body));
    std::vector<CTRL_PACKET__PLAYBACK_REQUEST> decoded;
    ASSERT_EQ(CtrlDecodePlaybackRequests(body.data(), body.size(), &decoded), CTRL_DECODE__OK);
    EXPECT_EQ(Copied(decoded[2].requestId), 77u);
    EXPECT_EQ(CtrlDecodePlaybackRequests(body.data(), body.size() - 1, &decoded), CTRL_DECODE__MALFORMED);
    // 65 requests are too many for one body. The refusal comes from the encoder, before anything
    // is sent.
    EXPECT_FALSE(CtrlEncodePlaybackRequests(std::vector<CTRL_PACKET__PLAYBACK_REQUEST>(65), &body));

    CtrlExportStart exportStart;
    exportStart.exportRoot = "/export";
    exportStart.first = 10;
    exportStart.last = 20;
    exportStart.devices.resize(1);
    CtrlDeviceMaskSet(exportStart.devices[0].deviceMask, 3);
    body.clear();
    ASSERT_TRUE(CtrlEncodeExportStart(exportStart, &body));
    EXPECT_EQ(body.size(), 2764u);
    CtrlExportStart decodedExport;
    ASSERT_EQ(CtrlDecodeExportStart(body.data(), body.size(), &decodedExport), CTRL_DECODE__OK);
    EXPECT_EQ(decodedExport.exportRoot, "/export");
    EXPECT_TRUE(CtrlDeviceMaskTest(decodedExport.devices[0].deviceMask, 3));
    EXPECT_EQ(CtrlDecodeExportStart(body.data(), body.size() - 1, &decodedExport), CTRL_DECODE__MALFORMED);

    CtrlProcessStart process;
    process.outputPath = "/out";
    // The first entry fills its 400 bytes of metadata and the second has none. Both still cost 409
    // + 13 bytes, so the metadata area has a fixed size and only the path varies.
    process.entries = {{0, 1, std::vector<uint8_t>(400, 7), "/rec/a.data.1"}, {0, 2, {}, "/rec/a.data.2"}};
    body.clear();
    ASSERT_TRUE(CtrlEncodeProcessStart(process, &body));
    EXPECT_EQ(body.size(), 3144u + 409 + 13 + 409 + 13);
    CtrlProcessStart decodedProcess;
    ASSERT_EQ(CtrlDecodeProcessStart(body.data(), body.size(), &decodedProcess), CTRL_DECODE__OK);
    ASSERT_EQ(decodedProcess.entries.size(), 2u);
    EXPECT_EQ(decodedProcess.entries[1].dataPath, "/rec/a.data.2");
    // Index 399 is the last byte of the metadata area, where a length that is one short would
    // show.
    EXPECT_EQ(decodedProcess.entries[0].metadata[399], 7);
    EXPECT_EQ(CtrlDecodeProcessStart(body.data(), body.size() - 1, &decodedProcess), CTRL_DECODE__MALFORMED);

    CTRL_PACKET__RECORDING_START start;
    // Filling the whole struct leaves no NUL in any name field. The decoder must put one at the
    // end of each, otherwise the strlen calls below would run on into the next field.
    std::memset(&start, 'a', sizeof(start));
    CTRL_PACKET__RECORDING_START decodedStart;
    ASSERT_EQ(CtrlDecodeFixed(&start, sizeof(start), &decodedStart), CTRL_DECODE__OK);
    EXPECT_EQ(std::strlen(decodedStart.name1), 63u);
    EXPECT_EQ(std::strlen(decodedStart.name3), 63u);
    // A fixed body that is too small gives SHORT, where the variable bodies above give MALFORMED.
    // Callers that tell the two apart depend on this.
    EXPECT_EQ(CtrlDecodeFixed(&start, sizeof(start) - 1, &decodedStart), CTRL_DECODE__SHORT);
}

// Tokens form a flat sequence in which a group opens a level and an end token closes one. A full
// list therefore needs one end per group plus one for itself, while an update with no group needs
// a single end.
TEST(CtrlRoundTrip, ParameterTokensOfAListAndAnUpdate)
{
    std::vector<CtrlParamToken> tokens(5);
    tokens[0].kind = PARAM_TOKEN__GROUP;
    tokens[0].id = 0x10000001;
    tokens[0].name = "Timing";
    tokens[1].kind = PARAM_TOKEN__SETTING;
    tokens[1].id = 12;
    tokens[1].name = "Exposure";
    tokens[1].description = "us";
    tokens[1].valueType = DPT_FLOAT;
    tokens[1].semantic = 14;
    tokens[1].value = LongDouble(1000.0);
    tokens[1].maximum = LongDouble(50000.0);
    tokens[2].kind = PARAM_TOKEN__SETTING;
    tokens[2].id = 13;
    tokens[2].name = "Mode";
    tokens[2].valueType = DPT_ENUM;
    tokens[2].value = LongDouble::FromInt64(15);
    // Each choice pairs a number with its label, and the value 15 set above selects "Continuous".
    tokens[2].entries = {{14, "Off"}, {15, "Continuous"}};
    tokens[3].kind = PARAM_TOKEN__END;  // closes the group
    tokens[4].kind = PARAM_TOKEN__END;  // closes the list
    std::vector<uint8_t> body;
    const CTRL_PACKET__NOTIFICATION_PARAMETER_UPDATE head{0, 5};
    // The record with the device id must go in before the tokens. The token encoder adds its bytes
    // behind what the body already holds, so the order of these calls is the order on the wire.
    CtrlAppendRecord(head, &body);
    for (const CtrlParamToken& token : tokens)
        ASSERT_TRUE(CtrlEncodeParamToken(token, &body));

    std::vector<CtrlParameterUpdate> lists;
    ASSERT_EQ(CtrlDecodeParameterLists(body.data(), body.size(), &lists), CTRL_DECODE__OK);
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].tokens.size(), 5u);
    EXPECT_EQ(lists[0].deviceId, 5u);
    EXPECT_EQ(lists[0].tokens[0].name, "Timing");
    EXPECT_EQ(lists[0].tokens[1].value.AsDouble(), 1000.0);
    EXPECT_EQ(lists[0].tokens[1].maximum.AsDouble(), 50000.0);
    EXPECT_EQ(lists[0].tokens[2].entries[1].second, "Continuous");

    // An update: settings and one end token.
    std::vector<uint8_t> update;
    CtrlAppendRecord(head, &update);
    ASSERT_TRUE(CtrlEncodeParamToken(tokens[1], &update));
    ASSERT_TRUE(CtrlEncodeParamToken(tokens[4], &update));
    CtrlParameterUpdate decoded;
    ASSERT_EQ(CtrlDecodeParameterUpdate(update.data(), update.size(), &decoded), CTRL_DECODE__OK);
    EXPECT_EQ(decoded.tokens.size(), 2u);
    // Without its end token, or with an unknown token kind.
    EXPECT_EQ(CtrlDecodeParameterUpdate(update.data(), update.size() - 4, &decoded), CTRL_DECODE__MALFORMED);
    // Overwrites the first byte of the end token, turning its kind into one the decoder does not
    // know. The size stays right, so the kind alone causes the refusal.
    update[update.size() - 4] = 9;
    EXPECT_EQ(CtrlDecodeParameterUpdate(update.data(), update.size(), &decoded), CTRL_DECODE__MALFORMED);

    CtrlParamToken tooLong = tokens[1];
    tooLong.name = std::string(256, 'n');
    EXPECT_FALSE(CtrlEncodeParamToken(tooLong, &body));
}

// Only the head of a stream packet is built here: a 12-byte prefix and then as many header bytes
// as headerLength says. The data itself is absent, and the prefix decoder must not ask for it.
TEST(CtrlRoundTrip, StreamPrefixOfFramesAndTelemetry)
{
    NETWORK_STREAM_PACKET_DESC desc{};
    desc.type = STREAM_PACKET__FRAME;
    desc.headerLength = sizeof(STREAM_FRAME_HEADER);
    desc.dataLength = 640 * 480;
    STREAM_FRAME_HEADER frame{};
    frame.frameNumber = 12;
    frame.width = 640;
    std::memcpy(desc.header, &frame, sizeof(frame));
    std::vector<uint8_t> head;
    CtrlEncodeStreamPacketHead(desc, &head);
    // 12 + 44 = 56, so a frame header uses the whole header area. The telemetry packet below stops
    // after 4 header bytes and comes to 16.
    ASSERT_EQ(head.size(), 56u);
    STREAM_PACKET_PREFIX prefix;
    EXPECT_EQ(CtrlDecodeStreamPrefix(head.data(), head.size(), 1 << 20, &prefix), CTRL_DECODE__OK);
    // The third argument caps the announced data length. The frame announces 307200 bytes, which
    // passes under 1 << 20 = 1048576 but not under 1000.
    EXPECT_EQ(CtrlDecodeStreamPrefix(head.data(), head.size(), 1000, &prefix), CTRL_DECODE__MALFORMED);
    // One byte less than the prefix is SHORT, not MALFORMED: nothing is wrong yet, there is just
    // too little to judge.
    EXPECT_EQ(CtrlDecodeStreamPrefix(head.data(), 11, 1 << 20, &prefix), CTRL_DECODE__SHORT);

    desc.type = STREAM_PACKET__TELEMETRY;
    desc.headerLength = 4;
    head.clear();
    CtrlEncodeStreamPacketHead(desc, &head);
    EXPECT_EQ(head.size(), 16u);
    EXPECT_EQ(CtrlDecodeStreamPrefix(head.data(), head.size(), 1 << 20, &prefix), CTRL_DECODE__OK);
    desc.headerLength = 45;  // beyond the 44-byte header area
    head.clear();
    CtrlEncodeStreamPacketHead(desc, &head);
    // The encoder returns no result, so a header length of 45 is caught when the prefix is
    // decoded. A receiver must check this before it copies the header into its 44-byte area.
    EXPECT_EQ(CtrlDecodeStreamPrefix(head.data(), head.size(), 1 << 20, &prefix), CTRL_DECODE__MALFORMED);
}

}  // namespace
