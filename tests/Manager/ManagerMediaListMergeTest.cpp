// The media-list merger on answers placed in the merge buffer as the engine places them: golden
// merged bodies for the cluster's edge cases, and malformed node lists that must be cut, logged once
// per cut, and never read past.
#include <gtest/gtest.h>

#include <cfloat>

#include "MergeFixture.h"

namespace
{

using namespace mergetest;

constexpr STORAGE_SUMMARY kRecording{MEDIA_LOCATION__RECORDING_STORAGE, 0.5f, 100.0f};
constexpr uint32_t kBit31 = MEDIA_LIST_SCENE_DAMAGED;
const char kInvalidOffset[] = "Invalid offset in MEDIA_LIST structure";

struct ListCase
{
    const char* name;
    uint32_t nodeCount;
    std::vector<Answer> answers;  // in arrival order
    std::vector<uint8_t> expected;
};
void PrintTo(const ListCase& c, std::ostream* out)
{
    *out << c.name;
}

Answer NodeList(uint32_t node, STORAGE_SUMMARY summary, const std::vector<CtrlMediaListRecord>& locations)
{
    return Answer{node, RESPONSE__MEDIA_LIST, MediaListBody(summary, locations)};
}

std::vector<ListCase> GoldenCases()
{
    std::vector<ListCase> cases;
    // A one-node cluster: the node's own list with zero level ends; scenes of a recording made on
    // two nodes lack the other node's part.
    cases.push_back(
        {"OneNodeCluster",
         1,
         {NodeList(1, kRecording,
                   {Location(0, {Media(1, "Day 1",
                                       {Recording(2, "Take 1", 2, {Scene(3, "S1"), Scene(4, "S2", 0, "dusty")}),
                                        Recording(5, "Take 2", 1, {Scene(6, "S3")})})})})},
         MediaListBody(
             kRecording,
             {Location(0, {Media(1, "Day 1",
                                 {Recording(2, "Take 1", 2, {Scene(3, "S1", kBit31), Scene(4, "S2", kBit31, "dusty")}),
                                  Recording(5, "Take 2", 1, {Scene(6, "S3")})})})},
             true)});
    // Partly different scenes: the first node's, then those only the second holds.
    cases.push_back(
        {"PartlyDifferentScenes",
         2,
         {NodeList(1, kRecording,
                   {Location(0, {Media(1, "M", {Recording(2, "R", 2, {Scene(10, "A"), Scene(11, "B")})})})}),
          NodeList(2, kRecording,
                   {Location(0, {Media(1, "M", {Recording(2, "R", 2, {Scene(11, "B"), Scene(12, "C")})})})})},
         MediaListBody(
             kRecording,
             {Location(
                 0, {Media(1, "M",
                           {Recording(2, "R", 2, {Scene(10, "A", kBit31), Scene(11, "B"), Scene(12, "C", kBit31)})})})},
             true)});
    // A media only on node 2 comes after node 1's media, with node 2's record; node 2's recordings
    // of a shared media make that media's record longer than node 1's.
    cases.push_back({"MediaOnlyOnNode2",
                     2,
                     {NodeList(1, kRecording,
                               {Location(0, {Media(1, "Shared", {Recording(2, "R1", 2, {Scene(3, "S")})}),
                                             Media(4, "Only one", {Recording(5, "R2", 2, {Scene(6, "S")})})})}),
                      NodeList(2, kRecording,
                               {Location(0, {Media(7, "Only two", {Recording(8, "R3", 1, {Scene(9, "S")})}),
                                             Media(1, "Shared",
                                                   {Recording(2, "R1", 2, {Scene(3, "S")}),
                                                    Recording(10, "R4", 2, {Scene(11, "S")})})})})},
                     MediaListBody(kRecording,
                                   {Location(0, {Media(1, "Shared",
                                                       {Recording(2, "R1", 2, {Scene(3, "S")}),
                                                        Recording(10, "R4", 2, {Scene(11, "S", kBit31)})}),
                                                 Media(4, "Only one", {Recording(5, "R2", 2, {Scene(6, "S", kBit31)})}),
                                                 Media(7, "Only two", {Recording(8, "R3", 1, {Scene(9, "S")})})})},
                                   true)});
    // Flags of every holder are combined: bit 31 from one node or from both.
    cases.push_back(
        {"DamagedOnOneNodeOrBoth",
         2,
         {NodeList(
              1, kRecording,
              {Location(0, {Media(1, "M",
                                  {Recording(2, "R", 2,
                                             {Scene(3, "one", 0x1), Scene(4, "both", kBit31), Scene(5, "clean")})})})}),
          NodeList(2, kRecording,
                   {Location(0, {Media(1, "M",
                                       {Recording(2, "R", 2,
                                                  {Scene(3, "one", kBit31 | 0x2), Scene(4, "both", kBit31),
                                                   Scene(5, "clean")})})})})},
         MediaListBody(kRecording,
                       {Location(0, {Media(1, "M",
                                           {Recording(2, "R", 2,
                                                      {Scene(3, "one", kBit31 | 0x3), Scene(4, "both", kBit31),
                                                       Scene(5, "clean")})})})},
                       true)});
    // A node whose location holds no media still counts in the minima; the header's location is the
    // last node's.
    cases.push_back({"EmptyNodeCountsInTheMinima",
                     2,
                     {NodeList(1, kRecording, {Location(0, {Media(1, "M", {Recording(2, "R", 1, {Scene(3, "S")})})})}),
                      NodeList(2, {MEDIA_LOCATION__RECORDING_STORAGE, 0.25f, 40.0f}, {})},
                     MediaListBody({MEDIA_LOCATION__RECORDING_STORAGE, 0.25f, 40.0f},
                                   {Location(0, {Media(1, "M", {Recording(2, "R", 1, {Scene(3, "S")})})})}, true)});
    // The general storage of a one-node cluster holds whole copies: nothing is marked.
    const STORAGE_SUMMARY general{MEDIA_LOCATION__GENERAL_STORAGE, 0.75f, 0.0f};
    cases.push_back(
        {"GeneralStorageOfAOneNodeCluster",
         1,
         {NodeList(1, general, {Location(1, {Media(1, "M", {Recording(2, "R", 3, {Scene(3, "S")})})})})},
         MediaListBody(general, {Location(1, {Media(1, "M", {Recording(2, "R", 3, {Scene(3, "S")})})})}, true)});
    // Names differing between nodes: the lowest-numbered node's, even when its answer came second.
    cases.push_back(
        {"LowestNodesNameWhateverTheArrival",
         2,
         {NodeList(2, kRecording,
                   {Location(0, {Media(1, "Second", {Recording(2, "Take two", 2, {Scene(3, "S2 name")})})})}),
          NodeList(1, kRecording,
                   {Location(0, {Media(1, "First", {Recording(2, "Take 1", 2, {Scene(3, "S1 name")})})})})},
         MediaListBody(kRecording,
                       {Location(0, {Media(1, "First", {Recording(2, "Take 1", 2, {Scene(3, "S1 name")})})})}, true)});
    return cases;
}

class MediaListGolden : public MergeFixture, public ::testing::WithParamInterface<ListCase>
{};

TEST_P(MediaListGolden, MergedBodyIsExact)
{
    const ListCase& param = GetParam();
    Configure(param.nodeCount);
    Answers(param.answers);
    const CtrlResponse reply = Reply(action__device_media_get_list);
    EXPECT_EQ(reply.body, param.expected);
    CtrlMediaList decoded;
    EXPECT_EQ(CtrlDecodeMediaList(reply.body.data(), reply.body.size(), &decoded), CTRL_DECODE__OK)
        << "every total length is the merged record's own";
    EXPECT_TRUE(LogLines().empty()) << LogLines()[0];
}

INSTANTIATE_TEST_SUITE_P(Cases, MediaListGolden, ::testing::ValuesIn(GoldenCases()),
                         [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST_F(MergeFixture, MediaListFiguresAreTheMinimaStartingFromOneAndTheLargestFloat)
{
    Configure(1);
    Answers({NodeList(1, {MEDIA_LOCATION__RECORDING_STORAGE, 7.0f, FLT_MAX}, {})});
    void* block = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(merger.Merge_MediaList(&block, &size));
    const std::vector<uint8_t> body(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
    free(block);
    EXPECT_EQ(body, MediaListBody({MEDIA_LOCATION__RECORDING_STORAGE, 1.0f, FLT_MAX}, {}, true));
}

TEST_F(MergeFixture, MediaListWithoutAUsableAnswerIsAnEmptyReply)
{
    Configure(2);
    // A refusal, and a "list" too short for the header and one level end.
    Answers({{1, RESPONSE__GENERAL, {}}, {2, RESPONSE__MEDIA_LIST, std::vector<uint8_t>(43, 0)}});
    EXPECT_TRUE(Reply(action__device_media_get_list).body.empty());
}

// Node 2's list with one record spoilt; node 1's list is whole. The spoilt record and what follows it
// in its list are left out, the rest of node 2's tree is merged.
struct SpoiltCase
{
    const char* name;
    void (*spoil)(std::vector<uint8_t>* body, size_t sceneB);  // sceneB: offset of node 2's scene "B"
};
void PrintTo(const SpoiltCase& c, std::ostream* out)
{
    *out << c.name;
}

void SetU64(std::vector<uint8_t>* body, size_t offset, uint64_t value)
{
    std::memcpy(body->data() + offset, &value, 8);
}

const SpoiltCase kSpoiltCases[] = {
    {"RecordLengthBelow32", [](std::vector<uint8_t>* body, size_t b) { SetU64(body, b, 16); }},
    {"TotalBelowRecordLength", [](std::vector<uint8_t>* body, size_t b) { SetU64(body, b + 8, 40); }},
    {"RecordPastTheBody", [](std::vector<uint8_t>* body, size_t b) { SetU64(body, b + 8, 0xFFFFFFFFFFFFFF00ull); }},
    // Inside the body, but beyond the recording whose list it is in.
    {"RecordPastItsParent", [](std::vector<uint8_t>* body, size_t b) { SetU64(body, b + 8, body->size() - b - 1); }},
};

class MediaListSpoilt : public MergeFixture, public ::testing::WithParamInterface<SpoiltCase>
{};

TEST_P(MediaListSpoilt, ListIsCutAtTheRecordWithOneLogLine)
{
    Configure(2);
    const std::vector<uint8_t> first =
        MediaListBody(kRecording, {Location(0, {Media(1, "M", {Recording(2, "R", 2, {Scene(10, "A")})})})});
    // Node 2: scenes A and B of the shared recording, then a second media after the spoilt list.
    std::vector<uint8_t> second =
        MediaListBody(kRecording, {Location(0, {Media(1, "M", {Recording(2, "R", 2, {Scene(10, "A"), Scene(11, "B")})}),
                                                Media(5, "N", {Recording(6, "R6", 1, {Scene(7, "C")})})})});
    // Scene B follows scene A: summary, location, media and recording records, then scene A.
    const size_t sceneA = CTRL_MEDIA_LIST_HEAD + 32 + (33 + 1) + (61 + 1);
    const size_t sceneB = sceneA + 70 + 1;
    uint64_t length;
    std::memcpy(&length, second.data() + sceneB, 8);
    ASSERT_EQ(length, 71u) << "the layout the case relies on";
    GetParam().spoil(&second, sceneB);
    Answers({{1, RESPONSE__MEDIA_LIST, first}, {2, RESPONSE__MEDIA_LIST, second}});

    const CtrlResponse reply = Reply(action__device_media_get_list);
    EXPECT_EQ(reply.body, MediaListBody(kRecording,
                                        {Location(0, {Media(1, "M", {Recording(2, "R", 2, {Scene(10, "A")})}),
                                                      Media(5, "N", {Recording(6, "R6", 1, {Scene(7, "C")})})})},
                                        true));
    EXPECT_EQ(CountLines(kInvalidOffset), 1u);
    EXPECT_EQ(LogLines().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MediaListSpoilt, ::testing::ValuesIn(kSpoiltCases),
                         [](const ::testing::TestParamInfo<SpoiltCase>& info) { return std::string(info.param.name); });

TEST_F(MergeFixture, MediaListCutShortLosesOnlyWhatIsMissing)
{
    Configure(2);
    const std::vector<CtrlMediaListRecord> tree = {
        Location(0, {Media(1, "M", {Recording(2, "R", 2, {Scene(3, "S")})})})};
    std::vector<uint8_t> second = MediaListBody(kRecording, tree);
    second.resize(second.size() - 32);  // the top level's end is missing
    Answers({NodeList(1, kRecording, tree), {2, RESPONSE__MEDIA_LIST, second}});
    EXPECT_EQ(Reply(action__device_media_get_list).body, MediaListBody(kRecording, tree, true));
    EXPECT_EQ(CountLines(kInvalidOffset), 1u);
}

TEST_F(MergeFixture, MediaListDeeperThanScenesIsNotDescended)
{
    // A "scene" that claims a child list: the list is not followed, the scene goes out as a record
    // without children, and the reply stays a valid four-level tree.
    Configure(1);
    std::vector<uint8_t> body =
        MediaListBody(kRecording, {Location(0, {Media(1, "M", {Recording(2, "R", 1, {Scene(3, "S")})})})});
    const size_t scene = CTRL_MEDIA_LIST_HEAD + 32 + (33 + 1) + (61 + 1);
    // Scene, level end of the scenes, then the ends of recordings, media and locations: let the scene
    // swallow the scenes' level end as its "children".
    SetU64(&body, scene + 8, 70 + 1 + 32);
    Answers({{1, RESPONSE__MEDIA_LIST, body}});
    const CtrlResponse reply = Reply(action__device_media_get_list);
    CtrlMediaList list;
    ASSERT_EQ(CtrlDecodeMediaList(reply.body.data(), reply.body.size(), &list), CTRL_DECODE__OK);
    ASSERT_EQ(list.locations.size(), 1u);
    ASSERT_EQ(list.locations[0].children[0].children[0].children.size(), 1u);
    EXPECT_TRUE(list.locations[0].children[0].children[0].children[0].children.empty());
}

}  // namespace
