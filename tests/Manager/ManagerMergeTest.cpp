// The response mergers other than the media list, on answers placed in the merge buffer as the
// engine places them: merged bodies by reply code and node count, missing answers, malformed node
// bodies, and the PROCESS_START body built from the media information.
#include <gtest/gtest.h>

#include <algorithm>

#include "Copied.h"
#include "MergeFixture.h"

namespace
{

using namespace mergetest;

// EXPECT_TRUE inside these builders records a failure without stopping, so a body that could not
// be encoded still goes on into the comparison and the encoder's failure shows up next to it.
std::vector<uint8_t> Path(const std::string& path)
{
    std::vector<uint8_t> body;
    EXPECT_TRUE(CtrlEncodePath(path, &body));
    return body;
}

std::vector<uint8_t> Paths(const std::vector<std::string>& paths)
{
    std::vector<uint8_t> body;
    EXPECT_TRUE(CtrlEncodePathList(paths, &body));
    return body;
}

std::vector<uint8_t> Names(const std::vector<std::string>& names)
{
    std::vector<uint8_t> body;
    EXPECT_TRUE(CtrlEncodeNameList(names, &body));
    return body;
}

// The type goes into the exchange itself, apart from the groups, so a test can check which type
// the merged exchange carries: 1 when the accepted answer had 1, and 0 when no node's exchange was
// taken.
std::vector<uint8_t> Exchange(uint32_t type, const std::vector<CtrlParameterGroup>& groups)
{
    std::vector<uint8_t> body;
    EXPECT_TRUE(CtrlEncodeParameterExchange(CtrlParameterExchange{type, groups}, &body));
    return body;
}

// The setting is zeroed before its two fields are set. Merged bodies are compared byte by byte, so
// a leftover value in another field would make equal groups differ.
CtrlParameterGroup Group(uint32_t device, uint32_t id, int value)
{
    DEVICE_PARAMETER__SETTING setting{};
    setting.id = id;
    setting.value = LongDouble(value);
    return CtrlParameterGroup{device, {setting}};
}

// Zeroing the record leaves known bytes behind the short name, for example after "Cam 1". The
// expected bodies depend on that, since the name field is compared at its full size.
CTRL_PACKET__DEVICE_INFO_RECORD InfoRecord(uint32_t device)
{
    CTRL_PACKET__DEVICE_INFO_RECORD record{};
    record.deviceType = CAPTURE_DEVICE_TYPE__CAMERA;
    record.deviceId = device;
    std::snprintf(record.info.Name, sizeof(record.info.Name), "Cam %u", device);
    return record;
}

// An empty map makes a body with no map block at all. That differs from a body ending in kNoMap,
// so tests that expect the zeroed block append it with Concat.
std::vector<uint8_t> DeviceInfoBody(const std::vector<CTRL_PACKET__DEVICE_INFO_RECORD>& records,
                                    const std::vector<uint8_t>& map)
{
    CtrlDeviceInfo info;
    info.records = records;
    info.hasDeviceMap = !map.empty();
    info.deviceMap = map;
    std::vector<uint8_t> body;
    EXPECT_TRUE(CtrlEncodeDeviceInfo(info, &body));
    return body;
}

// Takes the body by value, so the caller's copy stays whole. The number of bytes must not exceed
// the body's size, or the range to erase would start before its beginning.
std::vector<uint8_t> Cut(std::vector<uint8_t> body, size_t bytes)
{
    body.erase(body.end() - static_cast<std::ptrdiff_t>(bytes), body.end());
    return body;
}

// Overwrites the first four bytes, where the entry count stands, and leaves the entries as they
// are, so count and content can contradict each other. The body must hold at least four bytes.
std::vector<uint8_t> WithCount(std::vector<uint8_t> body, uint32_t count)
{
    std::memcpy(body.data(), &count, sizeof(count));
    return body;
}

// The block a merged media or device information reply ends with when no node supplied a usable
// map: a map header of zeros with no payload behind it.
const std::vector<uint8_t> kNoMap(sizeof(DEVICE_MAP_BLOCK_HEADER), 0);

// ---------------------------------------------------------------------------------------------
// Merged replies by reply code, from two or three nodes.

struct ReplyCase
{
    // Becomes the last part of the test's name, so it must be unique among the cases and a valid
    // googletest name, without spaces or punctuation.
    const char* name;
    const ACTION_DESC* action;
    uint32_t nodeCount;
    std::vector<Answer> answers;  // in arrival order
    // Compared byte for byte with the reply, so it also fixes the order of entries, the spelling
    // that wins and any trailing map block.
    std::vector<uint8_t> expected;
    // An empty list is a check too: it demands that the merge wrote no error line, which is how
    // the cases for silently skipped answers work.
    std::vector<std::string> log;  // error lines the merge must write
};
// Googletest finds this through the argument's namespace and prints the case by name. Without it a
// failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const ReplyCase& c, std::ostream* out)
{
    *out << c.name;
}

// Runs when googletest expands the parameterized tests, before a fixture object exists, so the
// cases are built from free functions alone. Arrival order often differs from node order here, to
// show which of the two a reply code follows: entries are joined as they arrive, while common
// paths and names take the first node's order and spelling.
std::vector<ReplyCase> ReplyCases()
{
    const CtrlMediaInfoEntry d1 = Device(0, 1, 68, "//node1/rec/a"), d2 = Device(0, 2, 68, "//node1/rec/b"),
                             d3 = Device(0, 3, 68, "//node2/rec/c"), d4 = Device(1, 4, 68, "//node3/rec/d");
    // The first argument is the payload length, which later cases rely on when they cut a map. The
    // two maps differ in length and content, so a reply shows which node's map was taken.
    const std::vector<uint8_t> mapA = DeviceMap(24, 0xA1), mapB = DeviceMap(8, 0xB2);
    std::vector<ReplyCase> cases;

    // 204
    cases.push_back({"MediaInfoInArrivalOrder",
                     &action__device_media_get_info,
                     2,
                     {{2, RESPONSE__MEDIA_INFO, MediaInfoBody({d3}, mapB)},
                      {1, RESPONSE__MEDIA_INFO, MediaInfoBody({d1, d2}, mapA)}},
                     MediaInfoBody({d3, d1, d2}, mapB),
                     {}});
    // Neither node sent a map, yet the merged body still ends with a zeroed map header after the
    // last entry.
    cases.push_back({"MediaInfoWithoutDeviceMap",
                     &action__device_media_get_info,
                     2,
                     {{1, RESPONSE__MEDIA_INFO, MediaInfoBody({d1})}, {2, RESPONSE__MEDIA_INFO, MediaInfoBody({d3})}},
                     Concat({MediaInfoBody({d1, d3}), kNoMap}),
                     {}});
    // The path follows the tail wherever its length puts it.
    const CtrlMediaInfoEntry longTail = Device(0, 5, 100, "/long/tail"), noTail = Device(0, 6, 0, "/no/tail");
    // Tails of 100 and 0 bytes must pass through the merge at their own length. This is unlike the
    // PROCESS_START entries, which take at most 68 bytes of a tail.
    cases.push_back({"MediaInfoTailsOtherThan68",
                     &action__device_media_get_info,
                     2,
                     {{1, RESPONSE__MEDIA_INFO, MediaInfoBody({longTail}, mapA)},
                      {2, RESPONSE__MEDIA_INFO, MediaInfoBody({noTail})}},
                     MediaInfoBody({longTail, noTail}, mapA),
                     {}});
    // A node is taken whole or not at all. Node 2's first entry, d2, is intact, but it is dropped
    // together with the damaged d3, and the nodes on either side are still merged.
    cases.push_back({"MediaInfoTruncatedEntryDropsTheNode",
                     &action__device_media_get_info,
                     3,
                     {{1, RESPONSE__MEDIA_INFO, MediaInfoBody({d1}, mapA)},
                      {2, RESPONSE__MEDIA_INFO, Cut(MediaInfoBody({d2, d3}), 5)},  // d3's path without its NUL
                      {3, RESPONSE__MEDIA_INFO, MediaInfoBody({d4})}},
                     MediaInfoBody({d1, d4}, mapA),
                     {"Node 2: Invalid RESPONSE__MEDIA_INFO packet - ignoring"}});
    // Node 1's map claims more payload than its body holds: node 2's map is the first whole one.
    std::vector<uint8_t> overrunning = Concat({MediaInfoBody({d1}), DeviceMap(4, 0xEE)});
    // The map's last eight bytes are its size field and four bytes of payload, so this changes the
    // claimed size from 4 to 200. The device entry before it stays intact, which is why d1 remains
    // in the expected body and nothing is logged.
    overrunning[overrunning.size() - 8] = 200;
    cases.push_back({"MediaInfoMapPastTheBody",
                     &action__device_media_get_info,
                     2,
                     {{1, RESPONSE__MEDIA_INFO, overrunning}, {2, RESPONSE__MEDIA_INFO, MediaInfoBody({d3}, mapB)}},
                     MediaInfoBody({d1, d3}, mapB),
                     {}});
    // Node 1 sends a whole map behind a count of zero, and the merge does not take it. The device
    // information merge differs here: it accepts a map from a node that has no devices.
    cases.push_back(
        {"MediaInfoNodeWithoutDevicesGivesNoMap",
         &action__device_media_get_info,
         2,
         {{1, RESPONSE__MEDIA_INFO, Concat({MediaInfoBody({}), mapA})}, {2, RESPONSE__MEDIA_INFO, MediaInfoBody({d3})}},
         Concat({MediaInfoBody({d3}), kNoMap}),
         {}});
    // The count promises far more entries than the body can hold. The node loses its valid map
    // along with its device, so the reply carries node 2's map.
    cases.push_back({"MediaInfoHugeCountDropsTheNode",
                     &action__device_media_get_info,
                     2,
                     {{1, RESPONSE__MEDIA_INFO, WithCount(MediaInfoBody({d1}, mapA), 0xFFFFFFFF)},
                      {2, RESPONSE__MEDIA_INFO, MediaInfoBody({d3}, mapB)}},
                     MediaInfoBody({d3}, mapB),
                     {"Node 1: Invalid RESPONSE__MEDIA_INFO packet - ignoring"}});

    // 211
    const CTRL_PACKET__DEVICE_INFO_RECORD r1 = InfoRecord(1), r2 = InfoRecord(2), r3 = InfoRecord(3);
    // Records are joined in arrival order, but just one map is kept: the first that arrived, here
    // mapA, while mapB is left out.
    cases.push_back({"DeviceInfoWithMap",
                     &action__device_info_get,
                     2,
                     {{1, RESPONSE__DEVICE_INFO, DeviceInfoBody({r1, r2}, mapA)},
                      {2, RESPONSE__DEVICE_INFO, DeviceInfoBody({r3}, mapB)}},
                     DeviceInfoBody({r1, r2, r3}, mapA),
                     {}});
    cases.push_back(
        {"DeviceInfoWithoutMap",
         &action__device_info_get,
         2,
         {{2, RESPONSE__DEVICE_INFO, DeviceInfoBody({r3}, {})}, {1, RESPONSE__DEVICE_INFO, DeviceInfoBody({r1}, {})}},
         Concat({DeviceInfoBody({r3, r1}, {}), kNoMap}),
         {}});
    // One missing byte makes the second record incomplete, and the intact r1 is discarded with it.
    // The map then comes from node 2, the first accepted body that has one.
    cases.push_back({"DeviceInfoTruncatedEntriesDropTheNode",
                     &action__device_info_get,
                     2,
                     {{1, RESPONSE__DEVICE_INFO, Cut(DeviceInfoBody({r1, r2}, {}), 1)},
                      {2, RESPONSE__DEVICE_INFO, DeviceInfoBody({r3}, mapB)}},
                     DeviceInfoBody({r3}, mapB),
                     {"Node 1: Invalid RESPONSE__DEVICE_INFO packet - ignoring"}});
    // A node without devices still carries the cluster's map.
    cases.push_back(
        {"DeviceInfoMapOfANodeWithoutDevices",
         &action__device_info_get,
         2,
         {{1, RESPONSE__DEVICE_INFO, DeviceInfoBody({}, mapA)}, {2, RESPONSE__DEVICE_INFO, DeviceInfoBody({r3}, mapB)}},
         DeviceInfoBody({r3}, mapA),
         {}});
    // Cutting 24 bytes removes mapA's payload, and 20 more cut into its header. The record before
    // it is whole, so r1 is kept; the remains of the header count as no map and are not logged.
    cases.push_back({"DeviceInfoCutMapHeaderIsNoMap",
                     &action__device_info_get,
                     2,
                     {{1, RESPONSE__DEVICE_INFO, Cut(DeviceInfoBody({r1}, mapA), 24 + 20)},
                      {2, RESPONSE__DEVICE_INFO, DeviceInfoBody({r3}, {})}},
                     Concat({DeviceInfoBody({r1, r3}, {}), kNoMap}),
                     {}});

    // 205
    cases.push_back({"ParameterExchangeGroupsOfEveryNode",
                     &action__device_parameter_get,
                     2,
                     {{2, RESPONSE__DEVICE_PARAMETERS, Exchange(0, {Group(3, 7, 30)})},
                      {1, RESPONSE__DEVICE_PARAMETERS, Exchange(0, {Group(1, 7, 10), Group(2, 7, 20)})}},
                     Exchange(0, {Group(3, 7, 30), Group(1, 7, 10), Group(2, 7, 20)}),
                     {}});
    // A general response in place of parameters is a node's refusal. It adds no groups and no log
    // line, and the reply takes its type, 1, from the node that did answer with an exchange.
    cases.push_back({"ParameterExchangeRefusalLeftOutSilently",
                     &action__device_parameter_apply,
                     2,
                     {{1, RESPONSE__GENERAL, {}}, {2, RESPONSE__DEVICE_PARAMETERS, Exchange(1, {Group(2, 9, 1)})}},
                     Exchange(1, {Group(2, 9, 1)}),
                     {}});
    // With no exchange to take, the reply is still a well-formed one of type 0 without groups, not
    // an empty body. The status response is passed over as silently as the refusals.
    cases.push_back({"ParameterExchangeNothingTaken",
                     &action__device_parameter_apply,
                     3,
                     {{1, RESPONSE__GENERAL, {}}, {2, RESPONSE__GENERAL, {}}, {3, RESPONSE__STATUS, {1, 2, 3}}},
                     Exchange(0, {}),
                     {}});
    // Two ways of being left out with two different messages: node 1 sent the right command with a
    // body that does not decode, node 2 a command that is no answer to this request. Both lines
    // are expected, and node 3's groups still get through.
    cases.push_back({"ParameterExchangeUnexpectedAndMalformedAnswers",
                     &action__device_parameter_apply,
                     3,
                     {{1, RESPONSE__DEVICE_PARAMETERS, Cut(Exchange(0, {Group(1, 7, 10)}), 1)},
                      {2, NOTIFICATION__STATUS, {1, 2, 3, 4}},
                      {3, RESPONSE__DEVICE_PARAMETERS, Exchange(0, {Group(3, 7, 30)})}},
                     Exchange(0, {Group(3, 7, 30)}),
                     {"Node 1: Invalid RESPONSE__DEVICE_PARAMETERS packet - ignoring",
                      "Unexpected packet in command response from Node 2"}});

    // 207
    cases.push_back({"CommonPathIgnoresLetterCase",
                     &action__general_storage_path_get,
                     2,
                     {{2, RESPONSE__DEVICE_GENERAL_STORAGE_PATH, Path("//SERVER/Share")},
                      {1, RESPONSE__DEVICE_GENERAL_STORAGE_PATH, Path("//server/share")}},
                     Path("//server/share"),
                     {}});
    // The expected body is node 1's with its first byte set to zero. It keeps its size and the
    // characters behind that byte, so a merge that cleared or shortened the whole body would fail
    // the case.
    std::vector<uint8_t> emptied = Path("/data/one");
    emptied[0] = 0;
    cases.push_back({"DifferentPathsEmptyThePathOfTheFirstBodysSize",
                     &action__general_storage_path_get,
                     2,
                     {{1, RESPONSE__DEVICE_GENERAL_STORAGE_PATH, Path("/data/one")},
                      {2, RESPONSE__DEVICE_GENERAL_STORAGE_PATH, Path("/data/two")}},
                     emptied,
                     {}});
    // Bodies without a NUL: compared within the bodies only.
    cases.push_back({"PathsWithoutTheirNulAreComparedWithinTheBody",
                     &action__general_storage_path_get,
                     2,
                     {{1, RESPONSE__DEVICE_GENERAL_STORAGE_PATH, std::vector<uint8_t>(2048, 'a')},
                      {2, RESPONSE__DEVICE_GENERAL_STORAGE_PATH, std::vector<uint8_t>(2048, 'A')}},
                     std::vector<uint8_t>(2048, 'a'),
                     {}});

    // 208
    cases.push_back({"PathListIntersectionInTheFirstNodesOrder",
                     &action__general_storage_path_get_list,
                     3,
                     {{3, RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST, Paths({"/b", "/A", "/c"})},
                      {1, RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST, Paths({"/a", "/b", "/d"})},
                      {2, RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST, Paths({"/B", "/d", "/a"})}},
                     Paths({"/a", "/b"}),
                     {}});
    // An empty intersection is still a list: the expected body is the single zero byte of the
    // closing empty string.
    cases.push_back({"PathListWithAnEmptySecondList",
                     &action__general_storage_path_get_list,
                     2,
                     {{1, RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST, Paths({"/a", "/b"})},
                      {2, RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST, Paths({})}},
                     {0},
                     {}});
    // Lists without their closing empty string, the last path without its NUL: read to the body's end.
    cases.push_back({"PathListsCutShortAreReadToTheirEnd",
                     &action__general_storage_path_get_list,
                     2,
                     {{1, RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST, Cut(Paths({"/a", "/b", "/c"}), 1)},
                      {2, RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST, Cut(Paths({"/c", "/a", "/b"}), 2)}},
                     Paths({"/a", "/c"}),
                     {}});

    // 209
    cases.push_back({"SetNamesOfEveryNode",
                     &action__device_parameters_load_get_list,
                     3,
                     {{1, RESPONSE__DEVICE_PARAMETERS_LOAD_LIST, Names({"Day", "Night", "Dusk"})},
                      {2, RESPONSE__DEVICE_PARAMETERS_LOAD_LIST, Names({"dusk", "DAY"})},
                      {3, RESPONSE__DEVICE_PARAMETERS_LOAD_LIST, Names({"Day", "Dusk", "Night"})}},
                     Names({"Day", "Dusk"}),
                     {}});
    // The name list has no closing mark, so a result without names is a body of zero bytes, where
    // the path list would still hold one.
    cases.push_back(
        {"OneNodeWithoutSetsLeavesNoName",
         &action__device_parameters_load_get_list,
         2,
         {{1, RESPONSE__DEVICE_PARAMETERS_LOAD_LIST, Names({"Day"})}, {2, RESPONSE__DEVICE_PARAMETERS_LOAD_LIST, {}}},
         {},
         {}});
    // Names without a NUL end at their field's last byte; a partial entry is no name.
    std::vector<uint8_t> unterminated(64 + 10, 'x');
    // A name field is 64 bytes. Node 1's first 64 bytes give a name of 63 characters, as the last
    // byte is kept for the NUL, and the other 10 bytes are too few for an entry. Node 2's 63
    // capitals match it regardless of case, and the reply keeps node 1's small letters.
    cases.push_back({"NamesAreBoundedByTheirField",
                     &action__device_parameters_load_get_list,
                     2,
                     {{1, RESPONSE__DEVICE_PARAMETERS_LOAD_LIST, unterminated},
                      {2, RESPONSE__DEVICE_PARAMETERS_LOAD_LIST, Names({std::string(63, 'X')})}},
                     Names({std::string(63, 'x')}),
                     {}});

    // 210: the bodies one after the other
    cases.push_back({"ConfigListsOfThreeNodes",
                     &action__get_config_list,
                     3,
                     {{2, RESPONSE__CONFIG_LIST, {2, 0, 0, 0, 0xB}},
                      {1, RESPONSE__CONFIG_LIST, {1, 0, 0, 0, 0xA}},
                      {3, RESPONSE__CONFIG_LIST, {3, 0, 0, 0, 0xC}}},
                     {2, 0, 0, 0, 0xB, 1, 0, 0, 0, 0xA, 3, 0, 0, 0, 0xC},
                     {}});
    return cases;
}

class MergedReply : public MergeFixture, public ::testing::WithParamInterface<ReplyCase>
{};

// The cluster is configured first, then the answers are laid into the merge buffer, then the reply
// is built. The log is compared as a whole, so an extra line fails the case just as a missing one
// does.
TEST_P(MergedReply, BodyIsExact)
{
    const ReplyCase& param = GetParam();
    Configure(param.nodeCount);
    Answers(param.answers);
    EXPECT_EQ(Reply(*param.action).body, param.expected);
    EXPECT_EQ(LogLines(), param.log);
}

INSTANTIATE_TEST_SUITE_P(Cases, MergedReply, ::testing::ValuesIn(ReplyCases()),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// One node, missing answers, offline nodes.

TEST_F(MergeFixture, OneNodeClusterGetsItsNodesBodyAsItCame)
{
    struct Case
    {
        const ACTION_DESC* action;
        uint32_t command;
        std::vector<uint8_t> body;
    };
    // The path list lacks its closing byte on purpose. Getting it back uncorrected shows that a
    // single node's body is passed on without being parsed and encoded again.
    const Case cases[] = {
        {&action__device_media_get_info, RESPONSE__MEDIA_INFO, MediaInfoBody({})},  // no device-map block added
        {&action__device_info_get, RESPONSE__DEVICE_INFO, DeviceInfoBody({InfoRecord(1)}, {})},
        {&action__general_storage_path_get_list, RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST, Cut(Paths({"/a"}), 1)},
        {&action__device_parameters_load_get_list, RESPONSE__DEVICE_PARAMETERS_LOAD_LIST, Names({"Day"})},
    };
    // One test goes through several configurations, so it tears the fixture down itself after each
    // round. Googletest calls TearDown once more at the end, which means TearDown has to tolerate
    // a repeated call.
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.command);
        Configure(1);
        Answers({{1, test.command, test.body}});
        EXPECT_EQ(Reply(*test.action).body, test.body);
        TearDown();
    }
}

// The log is the exception to passing a single node's body through: the node's bytes stay
// unchanged at the front and the manager's entry is appended.
TEST_F(MergeFixture, LogOfOneNodeEndsWithTheManagersEntry)
{
    Configure(1);
    std::vector<uint8_t> nodeLog;
    CtrlEncodeLog({{1, "node one\n"}}, &nodeLog);
    Answers({{1, RESPONSE__LOG, nodeLog}});
    const CtrlResponse reply = Reply(action__log_get);
    std::vector<CtrlLogEntry> entries;
    ASSERT_EQ(CtrlDecodeLog(reply.body.data(), reply.body.size(), &entries), CTRL_DECODE__OK);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].nodeId, 1u);
    EXPECT_EQ(entries[0].text, "node one\n");
    EXPECT_EQ(entries[1].nodeId, 0u);  // the manager's own, here without a log file: one NUL
    // What follows the node's own bytes is one entry: four bytes for node 0, four bytes for a text
    // length of 1, and the single NUL.
    EXPECT_EQ(std::vector<uint8_t>(reply.body.begin() + long(nodeLog.size()), reply.body.end()),
              (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, 0}));
}

TEST_F(MergeFixture, MissingAnswerGivesAnEmptyBodyUnlessAllowed)
{
    const std::vector<Answer> answers = {{1, RESPONSE__DEVICE_INFO, DeviceInfoBody({InfoRecord(1)}, {})}};
    // A mask with one bit per node, node 1 being the lowest bit, so 3 says that nodes 1 and 2 were
    // both asked. Node 2 has no entry in the answers and therefore counts as missing.
    const uint64_t bothNodes = 3;
    Configure(2);
    Answers(answers, bothNodes);
    // Node 1's valid answer is not returned on its own, because a partial result could be mistaken
    // for the whole cluster's.
    EXPECT_TRUE(Reply(action__device_info_get).body.empty());
    TearDown();

    Configure(2, 0, true);  // AllowFailedNodes
    Answers(answers, bothNodes);
    // One answer in a cluster of two still goes through the merge, so the zeroed map block is
    // added. A cluster configured with one node would get the body back without it.
    EXPECT_EQ(Reply(action__device_info_get).body, Concat({DeviceInfoBody({InfoRecord(1)}, {}), kNoMap}));
    TearDown();

    // The log step answers with what it has.
    Configure(2);
    std::vector<uint8_t> nodeLog;
    CtrlEncodeLog({{2, "two"}}, &nodeLog);
    // Node 1 is silent and failed nodes are not allowed in this configuration, yet the log reply
    // is not empty: it holds node 2's entry and one more behind it.
    Answers({{2, RESPONSE__LOG, nodeLog}}, bothNodes);
    std::vector<CtrlLogEntry> entries;
    const CtrlResponse reply = Reply(action__log_get);
    ASSERT_EQ(CtrlDecodeLog(reply.body.data(), reply.body.size(), &entries), CTRL_DECODE__OK);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "two");
}

// Node 1 is marked offline: it gets no request, and the first node is node 2.
struct OfflineCase
{
    const char* name;
    const ACTION_DESC* action;
    uint32_t command;
    // The bodies of nodes 2 and 3, and the merged body. The second and third differ in letter case
    // where the result should reveal whose spelling was taken.
    std::vector<uint8_t> second, third, expected;
};
void PrintTo(const OfflineCase& c, std::ostream* out)
{
    *out << c.name;
}

class MergeWithNode1Offline : public MergeFixture, public ::testing::WithParamInterface<OfflineCase>
{};

// Node 3's answer is placed first, so a merge that took the first arrival as its reference would
// return node 3's spelling and fail.
TEST_P(MergeWithNode1Offline, FirstNodeIsTheLowestThatAnswered)
{
    const OfflineCase& param = GetParam();
    Configure(3, 1);
    Answers({{3, param.command, param.third}, {2, param.command, param.second}});
    EXPECT_EQ(Reply(*param.action).body, param.expected);
}

// In the path cases node 2's "/Two" and "/y" win over node 3's "/two" and "/Y". In the last case
// the cluster counts three nodes, so a name needs two others that list it; node 3 alone gives one,
// and "Day" is dropped although both answering nodes have it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeWithNode1Offline,
    ::testing::Values(OfflineCase{"CommonPath", &action__general_storage_path_get,
                                  RESPONSE__DEVICE_GENERAL_STORAGE_PATH, Path("/Two"), Path("/two"), Path("/Two")},
                      OfflineCase{"PathList", &action__general_storage_path_get_list,
                                  RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST, Paths({"/x", "/y"}), Paths({"/Y"}),
                                  Paths({"/y"})},
                      // Fewer than NodeCount - 1 other nodes can list a name.
                      OfflineCase{"SetNames",
                                  &action__device_parameters_load_get_list,
                                  RESPONSE__DEVICE_PARAMETERS_LOAD_LIST,
                                  Names({"Day"}),
                                  Names({"Day"}),
                                  {}}),
    [](const ::testing::TestParamInfo<OfflineCase>& info) { return std::string(info.param.name); });

TEST_F(MergeFixture, NodeAnsweringTwiceIsMergedOnceFromItsLastBody)
{
    // Node 1's second answer lies behind node 2's body; moving it to the front must not spoil
    // node 2's body before it is read.
    Configure(2);
    // The long paths make the bodies overlap when moved. The last one, with two paths of 900
    // characters, is longer than the two bodies before it, so copying it to the front of the
    // buffer would overwrite node 2's entry.
    const CtrlMediaInfoEntry a = Device(0, 1, 68, "/a"), b = Device(0, 2, 68, std::string(600, 'b')),
                             c = Device(0, 3, 68, std::string(900, 'c'));
    Answers({{1, RESPONSE__MEDIA_INFO, MediaInfoBody({a})},
             {2, RESPONSE__MEDIA_INFO, MediaInfoBody({b})},
             {1, RESPONSE__MEDIA_INFO, MediaInfoBody({c, c})}});
    // Device a from node 1's first answer is gone, and node 1's devices stand behind node 2's, at
    // the place of its last answer.
    EXPECT_EQ(Reply(action__device_media_get_info).body, Concat({MediaInfoBody({b, c, c}), kNoMap}));
}

// The run state is written by hand here, because the case depends on an offset that points at
// something other than an answer.
TEST_F(MergeFixture, SplitRequestPacketsOfSilentNodesAreNotAnswers)
{
    // The split leaves each node's request packet in the merge buffer under its offset; node 2
    // got one but refused without a body.
    Configure(2, 0, true);
    // A well-formed exchange on purpose: if the merge took these bytes for node 2's answer they
    // would decode without error, and device 2's group would appear in the reply.
    const std::vector<uint8_t> split = Exchange(0, {Group(2, 7, 0)});
    std::memcpy(mergeBuffer.data, split.data(), split.size());
    const std::vector<uint8_t> answer = Exchange(0, {Group(1, 7, 5)});
    std::memcpy(mergeBuffer.data + split.size(), answer.data(), answer.size());
    run.mergeLength = uint32_t(split.size() + answer.size());
    // Clears the offsets of all nodes first, so that just the two set below point into the buffer.
    for (ActionRun::Node& node : run.nodes)
        node.mergeOffset = MANAGER_NO_OFFSET;
    run.nodes[2].mergeOffset = 0;
    run.nodes[1].mergeOffset = uint32_t(split.size());
    run.answerList = {2, 1};
    run.nodes[2].answerCommand = RESPONSE__GENERAL;
    // The size of zero, together with the general response, is what marks node 2 as having sent no
    // body. Its offset still leads to the request packet at the start of the buffer.
    run.nodes[2].answerSize = 0;
    run.nodes[1].answerCommand = RESPONSE__DEVICE_PARAMETERS;
    run.nodes[1].answerSize = uint32_t(answer.size());
    // Both nodes were asked and both responded, so node 2 counts as a refusal and not as a missing
    // answer.
    run.responseMask[0] = run.sendMask = 3;
    EXPECT_EQ(Reply(action__device_parameter_get).body, answer);
}

// ---------------------------------------------------------------------------------------------
// PROCESS_START from the media information.

class ProcessStartPacket : public MergeFixture
{
protected:
    // The client's PROCESS_START as the engine holds it: head and entries of its own.
    void ClientRequest(uint32_t size, uint8_t fill)
    {
        // Filling the whole request with one value lets the tests tell bytes the merger left alone
        // from bytes it wrote or zeroed.
        std::vector<uint8_t> body(size, fill);
        // The fill value would otherwise be read as an enormous entry count. A request shorter
        // than the fixed head may have no room for the field, so it is left as it is.
        if (size >= sizeof(CTRL_PACKET__PROCESS_START))
        {
            const uint32_t count = 1;
            std::memcpy(body.data() + offsetof(CTRL_PACKET__PROCESS_START, entryCount), &count, 4);
        }
        request.body.Grow(size);
        std::memcpy(request.body.data, body.data(), size);
        request.header.size = size;
    }

    // Decodes the request as it stands after the update, using the size in the header. It
    // therefore also checks that the merger left size, entry count and entries consistent with
    // each other.
    CtrlProcessStart Packet()
    {
        CtrlProcessStart packet;
        EXPECT_EQ(CtrlDecodeProcessStart(request.body.data, request.header.size, &packet), CTRL_DECODE__OK);
        return packet;
    }

    // The metadata is a block of fixed size: the device header, then up to 68 bytes of the tail,
    // then zeros. A tail of 100 bytes loses its last 32, and an empty tail leaves only zeros
    // behind the header.
    static void ExpectEntry(const CtrlProcessEntry& entry, const CtrlMediaInfoEntry& device)
    {
        EXPECT_EQ(entry.deviceType, uint32_t(device.deviceType));
        EXPECT_EQ(entry.deviceIndex, uint32_t(device.deviceNumber));
        EXPECT_EQ(entry.dataPath, device.path);
        std::vector<uint8_t> metadata(CTRL_DEVICE_METADATA_SIZE, 0);
        std::memcpy(metadata.data(), &device.header, sizeof(device.header));
        std::copy_n(device.tail.begin(), std::min<size_t>(device.tail.size(), 68),
                    metadata.begin() + sizeof(device.header));
        EXPECT_EQ(entry.metadata, metadata);
    }
};

TEST_F(ProcessStartPacket, EntriesOfEveryNodeReplaceTheClients)
{
    Configure(3);
    // Room for the head and one entry of the client's own, 409 bytes and a short path, which the
    // update has to replace.
    ClientRequest(sizeof(CTRL_PACKET__PROCESS_START) + 409 + 5, 0x5A);
    const CtrlMediaInfoEntry a = Device(0, 1, 68, "//node1/a"), b = Device(0, 2, 100, "//node2/b"),
                             c = Device(0, 3, 0, "//node2/c"), d = Device(0, 4, 68, "//node3/d");
    Answers({{2, RESPONSE__MEDIA_INFO, MediaInfoBody({b, c}, DeviceMap(4, 1))},
             {1, RESPONSE__MEDIA_INFO, MediaInfoBody({a})},
             {3, RESPONSE__MEDIA_INFO, Cut(MediaInfoBody({d}), 1)}});  // overruns: dropped
    ASSERT_TRUE(merger.UpdateProcessStartPacket());
    // The update uses the media answers up. Left in the list, they would still be there when the
    // answers to PROCESS_START are collected.
    EXPECT_TRUE(run.answerList.empty());
    const CtrlProcessStart packet = Packet();
    // The entries follow arrival order, so node 2's two devices come before node 1's, and the
    // device of the malformed node 3 is missing.
    ASSERT_EQ(packet.entries.size(), 3u);
    ExpectEntry(packet.entries[0], b);
    ExpectEntry(packet.entries[1], c);
    ExpectEntry(packet.entries[2], a);
    // Each entry takes 409 bytes plus the nine characters of its path, such as "//node1/a". The
    // new size replaces the client's, which had counted its own entry.
    EXPECT_EQ(Copied(request.header.size), sizeof(CTRL_PACKET__PROCESS_START) + 3 * 409 + 9 + 9 + 9);
    EXPECT_EQ(std::vector<uint8_t>(request.body.data, request.body.data + 3140), std::vector<uint8_t>(3140, 0x5A))
        << "the client's head stays as sent";
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Node 3: Invalid RESPONSE__MEDIA_INFO packet - ignoring"}));
}

TEST_F(ProcessStartPacket, ShortClientBodyIsCompletedWithZeros)
{
    Configure(1);
    // The client sends the media id alone, 52 bytes, far less than the head that the entries must
    // follow.
    ClientRequest(sizeof(MEDIA_ID), 0x77);
    Answers({{1, RESPONSE__MEDIA_INFO, MediaInfoBody({Device(0, 1, 68, "/a")})}});
    ASSERT_TRUE(merger.UpdateProcessStartPacket());
    const std::vector<uint8_t> head(request.body.data, request.body.data + 3140);
    // The 52 bytes sent are kept, and the rest of the head up to byte 3140 must be zero, not
    // whatever the grown buffer happened to contain.
    EXPECT_EQ(std::vector<uint8_t>(head.begin(), head.begin() + 52), std::vector<uint8_t>(52, 0x77));
    EXPECT_EQ(std::vector<uint8_t>(head.begin() + 52, head.end()), std::vector<uint8_t>(3140 - 52, 0));
    EXPECT_EQ(Packet().entries.size(), 1u);
}

TEST_F(ProcessStartPacket, NoEntriesLeaveTheHeadAlone)
{
    Configure(2);
    ClientRequest(sizeof(CTRL_PACKET__PROCESS_START) + 409 + 5, 0x11);
    // One node answers with a count of zero and the other refuses. Neither is an error: the update
    // succeeds with nothing to add.
    Answers({{1, RESPONSE__MEDIA_INFO, MediaInfoBody({})}, {2, RESPONSE__GENERAL, {}}});
    ASSERT_TRUE(merger.UpdateProcessStartPacket());
    // The client's own entry is removed even though nothing replaces it, so the size shrinks to
    // the fixed head and the count decodes as zero.
    EXPECT_EQ(Copied(request.header.size), sizeof(CTRL_PACKET__PROCESS_START));
    EXPECT_TRUE(Packet().entries.empty());
}

}  // namespace
