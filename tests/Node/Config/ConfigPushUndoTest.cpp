// The record that keeps the undo of a push across the node's end: what is written reads back, and
// anything but a whole record as written is no record.
#include <gtest/gtest.h>

#include <string>

#include "Common/crc.h"
#include "Node/Config/ConfigPushUndo.h"

namespace
{

std::string Encode(uint32_t id, std::optional<std::string> global, std::optional<std::string> local)
{
    CONFIG_PUSH_UNDO undo;
    undo.pushId = id;
    undo.global = std::move(global);
    undo.local = std::move(local);
    return ConfigPushUndo_Encode(undo);
}

void PutU64(std::string& bytes, size_t at, uint64_t value)
{
    for (size_t i = 0; i < 8; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The record with its checksum computed again over the bytes before it.
std::string Signed(std::string bytes)
{
    const uint32_t crc = crc32(0, bytes.data(), static_cast<uint32_t>(bytes.size() - 4));
    for (size_t i = 0; i < 4; ++i)
        bytes[bytes.size() - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    return bytes;
}

TEST(ConfigPushUndoRecord, ReadsBackWhatWasKeptByteForByte)
{
    const std::string binary("a\0b\r\n\xff", 6);
    const struct
    {
        std::optional<std::string> global, local;
    } cases[] = {
        {std::nullopt, std::nullopt},  // a push that changed nothing: its undo puts nothing back
        {std::string("ClusterName = \"A\"\n"), std::nullopt},
        {std::nullopt, std::string("NodeID = 2")},
        {std::string(), binary},  // an empty file differs from none
        {std::string(70000, 'g'), std::string(3, 'l')},
    };
    for (const auto& c : cases)
    {
        CONFIG_PUSH_UNDO read;
        ASSERT_TRUE(ConfigPushUndo_Decode(Encode(0xA5A5F00D, c.global, c.local), &read));
        EXPECT_EQ(read.pushId, 0xA5A5F00Du);
        EXPECT_EQ(read.global, c.global);
        EXPECT_EQ(read.local, c.local);
    }
}

TEST(ConfigPushUndoRecord, AnythingButAWholeRecordIsNone)
{
    const std::string good = Encode(7, std::string("global"), std::string("local"));
    CONFIG_PUSH_UNDO read;
    read.pushId = 99;
    for (size_t length = 0; length < good.size(); ++length)
        EXPECT_FALSE(ConfigPushUndo_Decode(good.substr(0, length), &read)) << "cut to " << length;
    EXPECT_FALSE(ConfigPushUndo_Decode(good + "x", &read)) << "one byte more";
    for (size_t at = 0; at < good.size(); ++at)
    {
        std::string flipped = good;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
        EXPECT_FALSE(ConfigPushUndo_Decode(flipped, &read)) << "byte " << at << " changed";
    }

    // Sizes and bits that do not fit what is there, each in a record signed again, so that the
    // checksum does not hide them.
    const struct
    {
        const char* title;
        size_t at;
        uint64_t value;
    } sizes[] = {
        {"global larger than the record", 16, 1ull << 40},
        {"global size wrapping the sum", 16, ~0ull},
        {"local size wrapping the sum", 24, ~0ull - 5},
        {"sizes that do not add up", 24, 4},
    };
    for (const auto& c : sizes)
    {
        std::string bad = good;
        PutU64(bad, c.at, c.value);
        EXPECT_FALSE(ConfigPushUndo_Decode(Signed(bad), &read)) << c.title;
    }
    for (const char files : {'\x07', '\x01', '\x02'})
    {
        std::string bits = good;
        bits[12] = files;
        EXPECT_FALSE(ConfigPushUndo_Decode(Signed(bits), &read)) << "file bits " << int(files);
    }
    EXPECT_EQ(read.pushId, 99u) << "a refused record leaves the output alone";

    // What is wrong, for the node's report of an undo it cannot do.
    std::string changed = good;
    changed[40] = 'X';
    std::string bits = good;
    bits[12] = '\x04';
    const struct
    {
        std::string bytes;
        const char* reason;
    } reasons[] = {
        {"", "cut short at 0 bytes"},
        {good.substr(0, 20), "cut short at 20 bytes"},
        {"NodeID = 2\n", "not an undo record"},
        {good.substr(0, good.size() - 1), "its sizes do not match its length of 46 bytes"},
        {Signed(bits), "unknown file bits 4"},
        {changed, "its checksum does not match"},
    };
    for (const auto& c : reasons)
    {
        std::string reason;
        EXPECT_FALSE(ConfigPushUndo_Decode(c.bytes, &read, &reason));
        EXPECT_EQ(reason, c.reason);
    }
    EXPECT_TRUE(ConfigPushUndo_Decode(Signed(good), &read)) << "the signing itself changes nothing";
    EXPECT_EQ(read.pushId, 7u);
}

}  // namespace
