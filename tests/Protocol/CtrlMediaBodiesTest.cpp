// Media list (203) and media information (204) bodies: encoders and decoders agree, total lengths
// are the format's own, and the bounded walkers find entries and device maps only inside the body.
#include <gtest/gtest.h>

#include <cstring>

#include "Protocol/CtrlMediaBodies.h"

namespace
{

// The key is derived from the name's length and the word: "Take" with word 2 gives 4 * 77 + 2 =
// 310. Names of equal length with the same word, such as "A" and "C", share a key, so do not use
// it to tell records apart.
CtrlMediaListRecord Record(const std::string& name, uint32_t word, std::vector<CtrlMediaListRecord> children = {})
{
    CtrlMediaListRecord record;
    record.key.Data1 = uint32_t(name.size()) * 77 + word;
    record.name = name;
    record.word = word;
    record.time[0] = 2024;
    record.durationUs = 5;
    record.children = std::move(children);
    return record;
}

CtrlMediaList SampleList()
{
    CtrlMediaList list;
    list.summary = {MEDIA_LOCATION__GENERAL_STORAGE, 0.5f, 0.0f};
    CtrlMediaListRecord location;
    const uint32_t general = MEDIA_LOCATION__GENERAL_STORAGE;
    // A location is identified by its type, stored in the first four bytes of its key, and the
    // same value appears in the summary.
    std::memcpy(&location.key, &general, 4);
    // In both recordings the word equals the number of scenes: Take has 2, Take 2 has 1. In a
    // scene the word holds flags instead.
    location.children = {
        Record("Day", 0, {Record("Take", 2, {Record("A", 0), Record("Bee", MEDIA_LIST_SCENE_DAMAGED)})}),
        Record("Night", 0, {Record("Take 2", 1, {Record("C", 0)})})};
    list.locations = {location};
    return list;
}

// The copy allows offsets that are not multiples of 8, such as 44. The caller must leave eight
// bytes behind the offset, since the range is not checked.
uint64_t U64At(const std::vector<uint8_t>& body, size_t offset)
{
    uint64_t value;
    std::memcpy(&value, body.data() + offset, 8);
    return value;
}

TEST(CtrlMediaList, RoundTripWithTheFormatsOwnLengths)
{
    const CtrlMediaList list = SampleList();
    std::vector<uint8_t> body;
    ASSERT_TRUE(CtrlEncodeMediaList(list, 0xFF, &body));
    // Summary; location; Day, Take, A, Bee, end; end; Night, Take 2, C, end; end; end; end.
    const uint64_t day = 33 + 3, take = 61 + 4, a = 70 + 1, bee = 70 + 3, night = 33 + 5, take2 = 61 + 6, c = 70 + 1;
    // A total covers the record, its children and the 32-byte records closing the lists inside it.
    // Day gives 36 + 65 + 71 + 73 + 64 = 309 and Night 38 + 67 + 71 + 64 = 240, so the location's
    // total is 32 + 309 + 240 + 32 = 613 and the body has 12 + 613 + 32 = 657 bytes.
    const uint64_t dayTotal = day + take + a + bee + 32 + 32, nightTotal = night + take2 + c + 32 + 32;
    EXPECT_EQ(body.size(), 12 + 32 + dayTotal + nightTotal + 32 + 32);
    EXPECT_EQ(U64At(body, 12), 32u);
    EXPECT_EQ(U64At(body, 12 + 8), 32 + dayTotal + nightTotal + 32) << "the location's total";
    EXPECT_EQ(U64At(body, 44), day);
    EXPECT_EQ(U64At(body, 44 + 8), dayTotal);
    // The fill byte given to the encoder shows up in the last 16 bytes of the closing record.
    EXPECT_EQ(std::vector<uint8_t>(body.end() - 16, body.end()), std::vector<uint8_t>(16, 0xFF));

    CtrlMediaList decoded;
    ASSERT_EQ(CtrlDecodeMediaList(body.data(), body.size(), &decoded), CTRL_DECODE__OK);
    std::vector<uint8_t> again;
    // Encoding the decoded list again compares every encoded field at once, including keys, times
    // and durations that have no check of their own.
    ASSERT_TRUE(CtrlEncodeMediaList(decoded, 0xFF, &again));
    EXPECT_EQ(again, body);
    const CtrlMediaListRecord& bee2 = decoded.locations[0].children[0].children[0].children[1];
    // SampleList sets no levels; the decoder derives them from the nesting, with the location at
    // 0, the media at 1, the recording at 2 and the scene at 3.
    EXPECT_EQ(bee2.level, 3u);
    EXPECT_EQ(bee2.name, "Bee");
    EXPECT_EQ(bee2.word, MEDIA_LIST_SCENE_DAMAGED);
    EXPECT_EQ(decoded.locations[0].children[1].children[0].word, 1u);
}

TEST(CtrlMediaList, EmptyLocationIsFortyFourBytes)
{
    std::vector<uint8_t> body;
    ASSERT_TRUE(CtrlEncodeMediaList(CtrlMediaList{}, 0, &body));
    // The 44 bytes are the 12-byte summary and one 32-byte closing record.
    EXPECT_EQ(body.size(), CTRL_MEDIA_LIST_MIN);
    CtrlMediaList decoded;
    EXPECT_EQ(CtrlDecodeMediaList(body.data(), body.size(), &decoded), CTRL_DECODE__OK);
    EXPECT_TRUE(decoded.locations.empty());
}

TEST(CtrlMediaList, InconsistentBodiesAreRefused)
{
    std::vector<uint8_t> body;
    ASSERT_TRUE(CtrlEncodeMediaList(SampleList(), 0xFF, &body));
    // The offsets follow from the record lengths: Day at 12 + 32 = 44, Take at 80, scene A at 145.
    // They hold only as long as SampleList keeps its names.
    const size_t day = 44, take = day + 36, sceneA = take + 65;
    struct Case
    {
        const char* name;
        size_t offset;
        uint64_t value;
    };
    const Case cases[] = {
        {"location total one short", 12 + 8, U64At(body, 12 + 8) - 1},
        {"media total past the location", day + 8, U64At(body, day + 8) + 32},
        {"scene with a child list", sceneA + 8, 71 + 32},
        {"record length below its fields", sceneA, 60},
        {"record length below the header", take, 16},
    };
    for (const Case& test : cases)
    {
        // Each case damages a fresh copy in a single length field, so a refusal can be traced to
        // that field.
        std::vector<uint8_t> spoilt = body;
        std::memcpy(spoilt.data() + test.offset, &test.value, 8);
        CtrlMediaList decoded;
        EXPECT_EQ(CtrlDecodeMediaList(spoilt.data(), spoilt.size(), &decoded), CTRL_DECODE__MALFORMED) << test.name;
    }
    std::vector<uint8_t> trailing = body;
    trailing.push_back(0);
    CtrlMediaList decoded;
    EXPECT_EQ(CtrlDecodeMediaList(trailing.data(), trailing.size(), &decoded), CTRL_DECODE__MALFORMED);

    CtrlMediaList tooDeep = SampleList();
    // A scene is the deepest level, so a child below scene A must make the encoder fail. The
    // 64-character name after it must be refused as well, not shortened.
    tooDeep.locations[0].children[0].children[0].children[0].children = {Record("x", 0)};
    std::vector<uint8_t> unused;
    EXPECT_FALSE(CtrlEncodeMediaList(tooDeep, 0, &unused));
    CtrlMediaList longName = SampleList();
    longName.locations[0].children[0].name = std::string(64, 'n');
    EXPECT_FALSE(CtrlEncodeMediaList(longName, 0, &unused));
}

CtrlMediaInfoEntry Entry(uint32_t tail, const std::string& path)
{
    CtrlMediaInfoEntry entry;
    entry.deviceType = 0;
    entry.deviceNumber = 3;
    entry.header.TailLength = tail;
    entry.tail.assign(tail, 0x7E);
    entry.path = path;
    return entry;
}

TEST(CtrlMediaInfo, EntryLengthFollowsTheTailLength)
{
    for (uint32_t tail : {68u, 100u, 0u})
    {
        CtrlMediaInfo info;
        info.entries = {Entry(tail, "//node/scene"), Entry(68, "/x")};
        std::vector<uint8_t> body;
        ASSERT_TRUE(CtrlEncodeMediaInfo(info, &body));
        // An entry has 340 fixed bytes, the tail, the path and its NUL. With a tail of 68 and the
        // 12 characters of "//node/scene" that is 421, so the second entry starts at 4 + 421 =
        // 425.
        const uint64_t first = 341 + tail + 12;
        EXPECT_EQ(CtrlMediaInfoEntryLength(body.data(), body.size(), 4), first) << tail;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.data()) + 4 + 340 + tail), "//node/scene");
        EXPECT_EQ(CtrlMediaInfoEntryLength(body.data(), body.size(), 4 + first), 341u + 68 + 2);
        // Without the last path's NUL, or the head cut, the entry is not whole.
        EXPECT_EQ(CtrlMediaInfoEntryLength(body.data(), body.size() - 1, 4 + first), 0u);
        EXPECT_EQ(CtrlMediaInfoEntryLength(body.data(), 4 + 339, 4), 0u);
        CtrlMediaInfo decoded;
        ASSERT_EQ(CtrlDecodeMediaInfo(body.data(), body.size(), &decoded), CTRL_DECODE__OK);
        ASSERT_EQ(decoded.entries.size(), 2u);
        EXPECT_EQ(decoded.entries[0].tail.size(), tail);
        EXPECT_EQ(decoded.entries[0].path, "//node/scene");
        EXPECT_FALSE(decoded.hasDeviceMap);
    }
    std::vector<uint8_t> huge(4 + 400, 0);
    // In 32 bits, 341 + 0xFFFFFFF0 would wrap to 325 and seem to fit into the 404 bytes. The
    // length must therefore be summed in a wider type. The offset ~0ull in the last check tests
    // the same for the start position.
    const uint32_t tail = 0xFFFFFFF0;
    std::memcpy(huge.data() + 4 + 8 + 328, &tail, 4);
    EXPECT_EQ(CtrlMediaInfoEntryLength(huge.data(), huge.size(), 4), 0u);
    EXPECT_EQ(CtrlMediaInfoEntryLength(huge.data(), huge.size(), ~0ull), 0u);
}

TEST(CtrlMediaInfo, DeviceMapBlockMustLieWhole)
{
    std::vector<uint8_t> block(40 + 8, 0);
    // The payload length starts at offset 36 with its lowest byte, so the block is 40 + 8 = 48
    // bytes long. One byte less, or a head of 39 bytes, gives 0.
    block[36] = 8;
    EXPECT_EQ(CtrlDeviceMapBlockLength(block.data(), block.size(), 0), 48u);
    EXPECT_EQ(CtrlDeviceMapBlockLength(block.data(), block.size() - 1, 0), 0u);
    EXPECT_EQ(CtrlDeviceMapBlockLength(block.data(), 39, 0), 0u);
    // Setting the highest byte makes the length read 0xFF000008, far beyond the 48 bytes present.
    block[39] = 0xFF;  // payload of more than 4 GiB
    EXPECT_EQ(CtrlDeviceMapBlockLength(block.data(), block.size(), 0), 0u);

    CtrlMediaInfo info;
    info.entries = {Entry(68, "/a")};
    info.hasDeviceMap = true;
    // Forty zero bytes are the smallest whole block: a head that announces an empty payload.
    info.deviceMap.assign(40, 0);
    std::vector<uint8_t> body;
    ASSERT_TRUE(CtrlEncodeMediaInfo(info, &body));
    CtrlMediaInfo decoded;
    ASSERT_EQ(CtrlDecodeMediaInfo(body.data(), body.size(), &decoded), CTRL_DECODE__OK);
    EXPECT_TRUE(decoded.hasDeviceMap);
    EXPECT_EQ(decoded.deviceMap.size(), 40u);
    EXPECT_EQ(CtrlDecodeMediaInfo(body.data(), body.size() - 1, &decoded), CTRL_DECODE__MALFORMED) << "a cut map";
    body.push_back(0);
    EXPECT_EQ(CtrlDecodeMediaInfo(body.data(), body.size(), &decoded), CTRL_DECODE__MALFORMED) << "bytes after the map";
}

}  // namespace
