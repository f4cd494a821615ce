// Merged replies through the real AcqHub: fake nodes answer with bodies read from files ("body
// file:"), the client reads the one reply the manager builds. Each test runs the program in a network
// namespace of its own with a temporary program-data directory.
#include <gtest/gtest.h>

#include <functional>

#include "Copied.h"
#include "HubHarness.h"
#include "MediaBodies.h"

namespace
{

using hubtest::Client;
using hubtest::FakeCluster;
using hubtest::GlobalConfig;
using hubtest::Hub;
using hubtest::NodeScript;
using hubtest::RepliesTo;
using namespace mergetest;

// The exit status Hub::Stop must report after a normal shutdown; it is 1 here, not the customary
// 0.
constexpr int kExitNormal = 1;

// A test first builds one rule script per node with Answer, then passes the scripts to WithCluster
// along with a body that sends client requests and compares what Merged returns. Expected bodies
// come mostly from the same encoders as the nodes' answers, so whole bodies can be compared byte
// for byte.
class HubMerge : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ACQ_REQUIRE_NETNS();
        ns = std::make_unique<acqtest::NetNamespace>();
        // A fatal failure in SetUp keeps googletest from running the test body, so a test does not
        // start without its namespace.
        ASSERT_TRUE(ns->ok()) << ns->error();
    }

    // Writes a body file for the fake nodes; its absolute path.
    std::string BodyFile(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        // Rules refer to the file by path and do not hold its bytes, so each body in a test needs
        // a name of its own.
        const std::filesystem::path path = data.path() / name;
        // Built from iterators, so zero bytes in the body are kept and do not end the string.
        acqtest::WriteFile(path, std::string(bytes.begin(), bytes.end()));
        return path.string();
    }

    // A script rule answering `request` with `reply` and the body of a new file.
    std::string Answer(const std::string& request, const std::string& reply, const std::string& file,
                       const std::vector<uint8_t>& body, const std::string& before = "")
    {
        // `before` goes in front of the reply as it stands and needs its own separator: "delay
        // 400; " gives "on MEDIA_GET_INFO do delay 400; reply ...". `request` may likewise carry a
        // qualifier such as "times 1".
        return "on " + request + " do " + before + "reply " + reply + " body file:" + BodyFile(file, body) + "\n";
    }

    // AcqHub for the cluster "Studio" with one camera per node and `extra` in global.cfg, a fake node
    // with the rules rules[n - 1] for every node that is not offline, and a connected client; `body`
    // runs inside the namespace once those nodes are IDLE.
    void WithCluster(uint32_t nodeCount, uint64_t offline, const std::vector<std::string>& rules,
                     const std::function<void(FakeCluster&, Client&)>& body, const std::string& extra = "")
    {
        const std::vector<uint32_t> cameras(nodeCount, 1);
        // Written before the hub starts, so that the program finds its configuration.
        acqtest::WriteFile(data.configDir() / "global.cfg", GlobalConfig("Studio", cameras, extra));
        Hub hub(*ns);
        ASSERT_TRUE(hub.Start());
        // The fake nodes and the client are created inside the namespace, where the hub's network
        // is. A failed ASSERT in here leaves only the lambda, so the hub is still stopped below;
        // nodes and client are gone by then.
        ns->Run([&] {
            FakeCluster nodes;
            // Bit n - 1 of `offline` stands for node n, so a mask of 1 leaves out node 1. The mask
            // only decides which fake nodes run; the hub learns of offline nodes from `extra`, and
            // the two must agree. A node beyond the end of `rules` gets an empty script.
            for (uint32_t n = 1; n <= nodeCount; n++)
                if (!((offline >> (n - 1)) & 1))
                    nodes.Add(NodeScript(n, "Studio", cameras, n <= rules.size() ? rules[n - 1] : ""));
            Client client;
            ASSERT_TRUE(client.Connect());
            ASSERT_TRUE(WaitUntilIdle(client, nodeCount, offline));
            body(nodes, client);
        });
        EXPECT_EQ(hub.Stop(), kExitNormal);
    }

    // Asks for the cluster status about every 100 ms until every node that should be online
    // reports IDLE, and gives up after ten seconds, scaled by the test environment. Requests sent
    // earlier could meet nodes whose handshake is still running.
    static bool WaitUntilIdle(Client& client, uint32_t nodeCount, uint64_t offline)
    {
        const hubtest::Clock::time_point start = hubtest::Clock::now();
        while (hubtest::MillisecondsSince(start) < acqtest::Scaled(10000))
        {
            uint32_t idle = 0, expected = 0;
            // The range test comes before the shift: for an entry with node 0, node - 1 would wrap
            // round to a shift count far too large.
            for (const CLUSTER_NODE_ENTRY& node : client.Status().nodes)
                if (node.node >= 1 && node.node <= nodeCount && !((offline >> (node.node - 1)) & 1))
                    idle += node.state == IDLE ? 1 : 0;
            // Counted from the mask and not from the status, so a node missing from the status
            // keeps the wait going. With three nodes and mask 1, two must be idle.
            for (uint32_t n = 1; n <= nodeCount; n++)
                expected += (offline >> (n - 1)) & 1 ? 0 : 1;
            if (idle == expected)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The one reply of `replyCode` to a request.
    static CtrlResponse Merged(Client& client, uint32_t request, uint32_t requestId, const std::vector<uint8_t>& body,
                               uint32_t replyCode)
    {
        // Replies are picked by request ID first, then by command, which is why each request in a
        // test has its own ID. Replies of another command are passed over.
        const std::vector<CtrlResponse> replies =
            RepliesTo(client.Request(request, requestId, body, replyCode), requestId);
        for (const CtrlResponse& reply : replies)
            if (reply.command == replyCode)
                return reply;
        // The failure does not stop the test; the empty response lets the caller's comparison run.
        // A caller expecting an empty body would match it, but the test has failed by then.
        ADD_FAILURE() << "no reply " << replyCode << " to " << CtrlCommandName(request);
        return CtrlResponse{};
    }

    // Declared before the namespace, so it is destroyed after it.
    acqtest::TempProgramData data;
    std::unique_ptr<acqtest::NetNamespace> ns;
};

// A request body of one 32-bit number in the machine's byte order.
std::vector<uint8_t> U32(uint32_t value)
{
    std::vector<uint8_t> body(4);
    std::memcpy(body.data(), &value, 4);
    return body;
}

// Path lists and name lists have encoders of the same signature, so the encoder is passed in.
std::vector<uint8_t> Encoded(bool (*encode)(const std::vector<std::string>&, std::vector<uint8_t>*),
                             const std::vector<std::string>& items)
{
    std::vector<uint8_t> body;
    EXPECT_TRUE(encode(items, &body));
    return body;
}

// Serves both as a node's answer and as the client's request body for a path listing.
std::vector<uint8_t> PathBody(const std::string& path)
{
    std::vector<uint8_t> body;
    EXPECT_TRUE(CtrlEncodePath(path, &body));
    return body;
}

// The value depends on the device, so the body shows which node it came from: device 2 carries
// setting 7 with value 20.
std::vector<uint8_t> ExchangeBody(uint32_t device)
{
    std::vector<uint8_t> body;
    DEVICE_PARAMETER__SETTING setting{};
    setting.id = 7;
    setting.value = LongDouble(int(device * 10));
    EXPECT_TRUE(CtrlEncodeParameterExchange(CtrlParameterExchange{0, {{device, {setting}}}}, &body));
    return body;
}

// Records are zero apart from the device ID. An empty `map` means that the body has no device map
// at all.
std::vector<uint8_t> DeviceInfoBody(const std::vector<uint32_t>& devices, const std::vector<uint8_t>& map)
{
    CtrlDeviceInfo info;
    for (uint32_t device : devices)
    {
        CTRL_PACKET__DEVICE_INFO_RECORD record{};
        record.deviceId = device;
        info.records.push_back(record);
    }
    info.hasDeviceMap = !map.empty();
    info.deviceMap = map;
    std::vector<uint8_t> body;
    EXPECT_TRUE(CtrlEncodeDeviceInfo(info, &body));
    return body;
}

TEST_F(HubMerge, TwoNodeClusterGetsOneMergedReplyPerRequest)
{
    // Each node holds the smaller value of one figure, so the merged summary must take 0.25 from
    // node 2 and 100 from node 1. Copying either node's summary whole would fail.
    const STORAGE_SUMMARY summary1{0, 0.5f, 100.0f}, summary2{0, 0.25f, 300.0f};
    const CtrlMediaInfoEntry d1 = Device(0, 1, 68, "//node1/rec/1"), d2 = Device(0, 2, 68, "//node2/rec/2");
    const std::vector<uint8_t> map1 = DeviceMap(16, 0x11), map2 = DeviceMap(16, 0x22);
    std::string rules[2];
    rules[0] +=
        Answer("MEDIA_GET_LIST", "RESPONSE__MEDIA_LIST", "list1",
               MediaListBody(summary1,
                             {Location(0, {Media(1, "M", {Recording(2, "R", 2, {Scene(3, "A"), Scene(4, "B")})})})}));
    // Node 2 lacks scene "A" of a recording made on two nodes, so only that scene is marked
    // damaged in the merged list.
    rules[1] +=
        Answer("MEDIA_GET_LIST", "RESPONSE__MEDIA_LIST", "list2",
               MediaListBody(summary2, {Location(0, {Media(1, "M", {Recording(2, "R", 2, {Scene(4, "B")})})})}));
    // Node 1 answers later: node 2's devices come first, with node 2's device map.
    rules[0] += Answer("MEDIA_GET_INFO", "RESPONSE__MEDIA_INFO", "info1", MediaInfoBody({d1}, map1), "delay 400; ");
    rules[1] += Answer("MEDIA_GET_INFO", "RESPONSE__MEDIA_INFO", "info2", MediaInfoBody({d2}, map2));
    rules[0] += Answer("DEVICE_INFO_GET", "RESPONSE__DEVICE_INFO", "devices1", DeviceInfoBody({1}, {}));
    // The delay puts node 2's records after node 1's, the reverse of the media information above.
    rules[1] += Answer("DEVICE_INFO_GET", "RESPONSE__DEVICE_INFO", "devices2", DeviceInfoBody({2}, {}), "delay 300; ");
    // The two paths differ only in case. They count as the same path, and the reply has node 1's
    // spelling.
    rules[0] +=
        Answer("GENERAL_STORAGE_PATH_GET", "RESPONSE__DEVICE_GENERAL_STORAGE_PATH", "path1", PathBody("//Server/Data"));
    rules[1] +=
        Answer("GENERAL_STORAGE_PATH_GET", "RESPONSE__DEVICE_GENERAL_STORAGE_PATH", "path2", PathBody("//server/data"));
    rules[0] += Answer("GENERAL_STORAGE_PATH_GET_LIST", "RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST", "paths1",
                       Encoded(CtrlEncodePathList, {"/a", "/b"}));
    rules[1] += Answer("GENERAL_STORAGE_PATH_GET_LIST", "RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST", "paths2",
                       Encoded(CtrlEncodePathList, {}));
    rules[0] += Answer("MEDIA_PARAMETERS_LOAD_GET_LIST", "RESPONSE__DEVICE_PARAMETERS_LOAD_LIST", "sets1",
                       Encoded(CtrlEncodeNameList, {"Day", "Night"}));
    // A reply with no body at all, unlike the encoded empty path list above.
    rules[1] += "on MEDIA_PARAMETERS_LOAD_GET_LIST do reply RESPONSE__DEVICE_PARAMETERS_LOAD_LIST body empty\n";
    // First apply: node 1 refuses without an error; second: node 1 sends a status, node 2 refuses.
    rules[0] += "on DEVICE_PARAMETERS_APPLY_DEFERRED times 1 do reply RESPONSE__GENERAL\n"
                "on DEVICE_PARAMETERS_APPLY_DEFERRED do reply RESPONSE__STATUS\n";
    // The "times 1" rules serve the first apply on both nodes, and the second apply falls through
    // to the rules after them. The exchange body is thus sent once, for request 7.
    rules[1] += Answer("DEVICE_PARAMETERS_APPLY_DEFERRED times 1", "RESPONSE__DEVICE_PARAMETERS", "exchange2",
                       ExchangeBody(2)) +
                "on DEVICE_PARAMETERS_APPLY_DEFERRED do reply RESPONSE__GENERAL\n";

    WithCluster(2, 0, {rules[0], rules[1]}, [&](FakeCluster&, Client& client) {
        EXPECT_EQ(
            Merged(client, CTRL_REQUEST__MEDIA_GET_LIST, 1, U32(0), RESPONSE__MEDIA_LIST).body,
            MediaListBody(
                {0, 0.25f, 100.0f},
                {Location(
                    0,
                    {Media(1, "M", {Recording(2, "R", 2, {Scene(3, "A", MEDIA_LIST_SCENE_DAMAGED), Scene(4, "B")})})})},
                true));
        // Entries follow arrival, not node number: node 2 answers at once and node 1 after 400 ms,
        // so d2 leads. The map is also that of the first answer.
        EXPECT_EQ(Merged(client, CTRL_REQUEST__MEDIA_GET_INFO, 2, std::vector<uint8_t>(sizeof(MEDIA_ID), 0),
                         RESPONSE__MEDIA_INFO)
                      .body,
                  MediaInfoBody({d2, d1}, map2));
        // Neither node sent a device map, so the two records are followed by a zeroed map header.
        EXPECT_EQ(Merged(client, CTRL_REQUEST__DEVICE_INFO_GET, 3, {}, RESPONSE__DEVICE_INFO).body,
                  Concat({DeviceInfoBody({1, 2}, {}), std::vector<uint8_t>(sizeof(DEVICE_MAP_BLOCK_HEADER), 0)}));
        EXPECT_EQ(
            Merged(client, CTRL_REQUEST__GENERAL_STORAGE_PATH_GET, 4, {}, RESPONSE__DEVICE_GENERAL_STORAGE_PATH).body,
            PathBody("//Server/Data"));
        // Node 2 lists no path, so nothing is common to both. The reply is one zero byte, not an
        // empty body.
        EXPECT_EQ(Merged(client, CTRL_REQUEST__GENERAL_STORAGE_PATH_GET_LIST, 5, PathBody("/"),
                         RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST)
                      .body,
                  std::vector<uint8_t>{0});
        // Node 1's two names do not survive, because node 2's answer has none to match.
        EXPECT_TRUE(Merged(client, CTRL_REQUEST__MEDIA_PARAMETERS_LOAD_GET_LIST, 6, U32(0),
                           RESPONSE__DEVICE_PARAMETERS_LOAD_LIST)
                        .body.empty());
        std::vector<uint8_t> apply(sizeof(CTRL_PACKET__DEVICE_PARAMETERS_APPLY_DEFERRED), 0);
        // Node 1's general reply carries no exchange, so node 2's body is the whole answer.
        EXPECT_EQ(
            Merged(client, CTRL_REQUEST__DEVICE_PARAMETERS_APPLY_DEFERRED, 7, apply, RESPONSE__DEVICE_PARAMETERS).body,
            ExchangeBody(2));
        EXPECT_EQ(
            Merged(client, CTRL_REQUEST__DEVICE_PARAMETERS_APPLY_DEFERRED, 8, apply, RESPONSE__DEVICE_PARAMETERS).body,
            std::vector<uint8_t>(8, 0))
            << "no 205 body taken: device type 0, no groups";
    });
}

TEST_F(HubMerge, ThreeNodesListsAndTheProcessStartBody)
{
    std::string rules[3];
    // Configuration lists one after the other, in the order they arrive.
    for (uint32_t n = 1; n <= 3; n++)
        rules[n - 1] += "on CONFIG_GET_LIST do delay " +
                        std::to_string((n == 2   ? 0
                                        : n == 3 ? 300
                                                 : 600)) +
                        "; reply RESPONSE__CONFIG_LIST\n";
    // Only names that all three nodes list survive, whatever their case. "Night" is missing on
    // node 2, while "Day" and "Dusk" match "DAY" and "dusk" and go out in node 1's spelling and
    // order.
    rules[0] += Answer("MEDIA_PARAMETERS_LOAD_GET_LIST", "RESPONSE__DEVICE_PARAMETERS_LOAD_LIST", "sets1",
                       Encoded(CtrlEncodeNameList, {"Day", "Night", "Dusk"}));
    rules[1] += Answer("MEDIA_PARAMETERS_LOAD_GET_LIST", "RESPONSE__DEVICE_PARAMETERS_LOAD_LIST", "sets2",
                       Encoded(CtrlEncodeNameList, {"dusk", "DAY"}));
    rules[2] += Answer("MEDIA_PARAMETERS_LOAD_GET_LIST", "RESPONSE__DEVICE_PARAMETERS_LOAD_LIST", "sets3",
                       Encoded(CtrlEncodeNameList, {"Night", "Day", "Dusk"}));
    // Media information for the post-processing: node 3's overruns its body and is left out.
    const CtrlMediaInfoEntry d1 = Device(0, 1, 68, "//node1/rec/1"), d2 = Device(0, 2, 100, "//node2/rec/2"),
                             d3 = Device(0, 3, 68, "//node3/rec/3");
    // With its last byte gone, the entry claims more than the body holds, so the merger must drop
    // it and not read on.
    std::vector<uint8_t> overrun = MediaInfoBody({d3});
    overrun.pop_back();
    rules[0] += Answer("MEDIA_GET_INFO", "RESPONSE__MEDIA_INFO", "info1", MediaInfoBody({d1}, DeviceMap(4, 1)));
    // The delays of 0, 300 and 600 ms fix the arrival order, and with it the order of the entries
    // in the merged body.
    rules[1] += Answer("MEDIA_GET_INFO", "RESPONSE__MEDIA_INFO", "info2", MediaInfoBody({d2}), "delay 300; ");
    rules[2] += Answer("MEDIA_GET_INFO", "RESPONSE__MEDIA_INFO", "info3", overrun, "delay 600; ");

    WithCluster(3, 0, {rules[0], rules[1], rules[2]}, [&](FakeCluster& nodes, Client& client) {
        const std::vector<uint8_t> merged =
            Merged(client, CTRL_REQUEST__CONFIG_GET_LIST, 1, {}, RESPONSE__CONFIG_LIST).body;
        // The lists are equally long, so an even division by three gives where each one starts: 0,
        // size / 3 and 2 * size / 3.
        ASSERT_EQ(merged.size() % 3, 0u);
        // The order follows from the delays above: node 2 at once, node 3 after 300 ms, node 1
        // after 600 ms.
        for (uint32_t i = 0; uint32_t n : {2u, 3u, 1u})
        {
            uint32_t node;
            std::memcpy(&node, merged.data() + i++ * merged.size() / 3, 4);
            EXPECT_EQ(node, n) << "each list starts with its node ID, in arrival order";
        }
        EXPECT_EQ(Merged(client, CTRL_REQUEST__MEDIA_PARAMETERS_LOAD_GET_LIST, 2, U32(0),
                         RESPONSE__DEVICE_PARAMETERS_LOAD_LIST)
                      .body,
                  Encoded(CtrlEncodeNameList, {"Day", "Dusk"}));

        CtrlProcessStart request;
        request.id.location = MEDIA_LOCATION__RECORDING_STORAGE;
        request.id.scene = Guid(9);
        // A non-zero filler, so the comparison below shows that the parameters were carried over
        // and not merely zeroed.
        request.parameters.assign(1024, 0x3C);
        request.outputPath = "/out";
        // The client's own entry has a path that no node reports. It must be replaced: the packet
        // the nodes receive has just the entries for d1 and d2.
        request.entries.push_back(CtrlProcessEntry{0, 99, std::vector<uint8_t>(400, 0), "/from/the/client"});
        std::vector<uint8_t> body;
        ASSERT_TRUE(CtrlEncodeProcessStart(request, &body));
        const std::vector<CtrlResponse> replies =
            RepliesTo(client.Request(CTRL_REQUEST__PROCESS_START, 3, body, RESPONSE__STATUS, 15000, 500), 3);
        // The media information gathered on the way stays between hub and nodes; the client sees
        // only the final status.
        ASSERT_EQ(replies.size(), 1u);
        // Every node gets the same body: the client's head, the entries of nodes 1 and 2.
        std::vector<uint8_t> sent;
        // `nodes` counts from 0 in the order the nodes were added, so nodes[0] is node 1.
        for (uint32_t n = 0; n < 3; n++)
        {
            const std::vector<CTRL_REQUEST__PACKET_HEADER> headers = nodes[n].Requests();
            const std::vector<std::vector<uint8_t>> bodies = nodes[n].RequestBodies();
            ASSERT_EQ(Copied(headers.back().command), uint32_t(CTRL_REQUEST__PROCESS_START)) << "node " << n + 1;
            // The request went out as the second step, after the media information was collected
            // in step 0.
            EXPECT_EQ(Copied(headers.back().step), 1u);
            // Node 1's body is the reference that the other two are compared with. Node 3 gets it
            // too, although its own entry was left out.
            if (n == 0)
                sent = bodies.back();
            EXPECT_EQ(bodies.back(), sent) << "node " << n + 1;
        }
        CtrlProcessStart packet;
        ASSERT_EQ(CtrlDecodeProcessStart(sent.data(), sent.size(), &packet), CTRL_DECODE__OK);
        EXPECT_EQ(packet.outputPath, "/out");
        EXPECT_EQ(packet.parameters, request.parameters);
        ASSERT_EQ(packet.entries.size(), 2u);
        EXPECT_EQ(packet.entries[0].dataPath, d1.path);
        EXPECT_EQ(packet.entries[1].dataPath, d2.path);
        // The same metadata size as in the client's own entry above.
        EXPECT_EQ(packet.entries[1].metadata.size(), 400u);
    });
}

TEST_F(HubMerge, Node1OfflineLeavesTheFirstAnswerToNode2)
{
    std::string rules[3];
    // Two spellings of one path. With node 1 away, node 2 is the first to answer for and its
    // spelling is expected.
    rules[1] += Answer("GENERAL_STORAGE_PATH_GET", "RESPONSE__DEVICE_GENERAL_STORAGE_PATH", "path2", PathBody("/Two"));
    rules[2] += Answer("GENERAL_STORAGE_PATH_GET", "RESPONSE__DEVICE_GENERAL_STORAGE_PATH", "path3", PathBody("/two"));
    rules[1] += Answer("GENERAL_STORAGE_PATH_GET_LIST", "RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST", "paths2",
                       Encoded(CtrlEncodePathList, {"/x", "/y"}));
    // "/Y" matches node 2's "/y", which is the spelling that goes out; "/x" is on one node only
    // and drops out.
    rules[2] += Answer("GENERAL_STORAGE_PATH_GET_LIST", "RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST", "paths3",
                       Encoded(CtrlEncodePathList, {"/Y"}));
    rules[1] += Answer("MEDIA_PARAMETERS_LOAD_GET_LIST", "RESPONSE__DEVICE_PARAMETERS_LOAD_LIST", "sets2",
                       Encoded(CtrlEncodeNameList, {"Day"}));
    rules[2] += Answer("MEDIA_PARAMETERS_LOAD_GET_LIST", "RESPONSE__DEVICE_PARAMETERS_LOAD_LIST", "sets3",
                       Encoded(CtrlEncodeNameList, {"Day"}));
    WithCluster(
        3, 1, {"", rules[1], rules[2]},
        [&](FakeCluster&, Client& client) {
            EXPECT_EQ(
                Merged(client, CTRL_REQUEST__GENERAL_STORAGE_PATH_GET, 1, {}, RESPONSE__DEVICE_GENERAL_STORAGE_PATH)
                    .body,
                PathBody("/Two"));
            EXPECT_EQ(Merged(client, CTRL_REQUEST__GENERAL_STORAGE_PATH_GET_LIST, 2, PathBody("/"),
                             RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST)
                          .body,
                      Encoded(CtrlEncodePathList, {"/y"}));
            // Both online nodes list "Day", yet the reply is empty. In a cluster of three a name
            // needs two other nodes to list it, and node 2 has only node 3 beside it.
            EXPECT_TRUE(Merged(client, CTRL_REQUEST__MEDIA_PARAMETERS_LOAD_GET_LIST, 3, U32(0),
                               RESPONSE__DEVICE_PARAMETERS_LOAD_LIST)
                            .body.empty())
                << "fewer than NodeCount - 1 other nodes can list a name";
        },
        "NodesOffline = 1\n");
}

TEST_F(HubMerge, OneNodeClusterLogAndMediaList)
{
    const STORAGE_SUMMARY summary{0, 0.5f, 100.0f};
    // Two recordings that differ in their node count. In a one-node cluster the recording made on
    // two nodes lacks a part, so its scene is marked; the other stays as it is.
    const std::vector<CtrlMediaListRecord> tree = {Location(
        0, {Media(1, "M",
                  {Recording(2, "Two nodes", 2, {Scene(3, "S")}), Recording(4, "One node", 1, {Scene(5, "S")})})})};
    // The log line is a script statement of its own, not a rule. The doubled backslash puts \n
    // into the script as two characters, and the node's log text ends in a real line break.
    const std::string rules = Answer("MEDIA_GET_LIST", "RESPONSE__MEDIA_LIST", "list", MediaListBody(summary, tree)) +
                              "log \"the node's log\\n\"\n";
    WithCluster(1, 0, {rules}, [&](FakeCluster&, Client& client) {
        const std::vector<CtrlMediaListRecord> expected = {
            Location(0, {Media(1, "M",
                               {Recording(2, "Two nodes", 2, {Scene(3, "S", MEDIA_LIST_SCENE_DAMAGED)}),
                                Recording(4, "One node", 1, {Scene(5, "S")})})})};
        EXPECT_EQ(Merged(client, CTRL_REQUEST__MEDIA_GET_LIST, 1, U32(0), RESPONSE__MEDIA_LIST).body,
                  MediaListBody(summary, expected, true));
        // Asked after the media list, because the hub's own log is expected to mention that
        // request.
        const CtrlResponse log = Merged(client, CTRL_REQUEST__LOG_GET, 2, {}, RESPONSE__LOG);
        std::vector<CtrlLogEntry> entries;
        ASSERT_EQ(CtrlDecodeLog(log.body.data(), log.body.size(), &entries), CTRL_DECODE__OK);
        // One entry from node 1 and, after it, the hub's own log under node ID 0.
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].nodeId, 1u);
        EXPECT_EQ(entries[0].text, "the node's log\n");
        EXPECT_EQ(entries[1].nodeId, 0u);
        EXPECT_NE(entries[1].text.find("[1] Client: MEDIA_GET_LIST"), std::string::npos) << entries[1].text;
    });
}

}  // namespace
