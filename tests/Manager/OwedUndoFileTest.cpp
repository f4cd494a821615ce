// The record in which the manager keeps the undos it owes: what is written reads back, and anything
// but a whole record as written is no record.
#include <gtest/gtest.h>

#include <string>

#include "Common/RecordBytes.h"
#include "Manager/OwedUndoFile.h"

namespace
{

std::string Undo(const std::string& global)
{
    return global + std::string(5, '\0');
}

OWED_UNDO_RECORD Sample()
{
    OWED_UNDO_RECORD record;
    record.undecided = OWED_UNDO_RECORD::PUSH{0xDEADBEEF, true, Undo("ClusterName = \"Studio\"\nNodeCount = 2\n")};
    record.owed = {{1, 7, true, Undo("")}, {64, 0xDEADBEEF, false, Undo(std::string(70000, 'g'))}};
    record.configurationOwed = {3, 64};
    return record;
}

// The record with its checksum computed again over the bytes before it.
std::string Signed(std::string bytes)
{
    bytes.resize(bytes.size() - 4);
    RecordSeal(bytes);
    return bytes;
}

void PutU32(std::string& bytes, size_t at, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

TEST(OwedUndoFile, ReadsBackWhatWasKept)
{
    OWED_UNDO_RECORD none;
    const OWED_UNDO_RECORD sample = Sample();
    OWED_UNDO_RECORD onlyOwed = sample;
    onlyOwed.undecided.reset();
    for (const OWED_UNDO_RECORD* written : std::initializer_list<const OWED_UNDO_RECORD*>{&none, &sample, &onlyOwed})
    {
        OWED_UNDO_RECORD read;
        std::string reason;
        ASSERT_TRUE(OwedUndoFile_Decode(OwedUndoFile_Encode(*written), &read, &reason)) << reason;
        ASSERT_EQ(read.undecided.has_value(), written->undecided.has_value());
        if (read.undecided)
        {
            EXPECT_EQ(read.undecided->pushId, written->undecided->pushId);
            EXPECT_EQ(read.undecided->restoreGlobal, written->undecided->restoreGlobal);
            EXPECT_EQ(read.undecided->undo, written->undecided->undo);
        }
        ASSERT_EQ(read.owed.size(), written->owed.size());
        for (size_t i = 0; i < read.owed.size(); ++i)
        {
            EXPECT_EQ(read.owed[i].node, written->owed[i].node);
            EXPECT_EQ(read.owed[i].pushId, written->owed[i].pushId);
            EXPECT_EQ(read.owed[i].tookPush, written->owed[i].tookPush);
            EXPECT_EQ(read.owed[i].undo, written->owed[i].undo);
        }
        EXPECT_EQ(read.configurationOwed, written->configurationOwed);
    }
    std::string text;
    ASSERT_TRUE(OwedUndoFile_GlobalText(sample.undecided->undo, &text));
    EXPECT_EQ(text, "ClusterName = \"Studio\"\nNodeCount = 2\n");
}

TEST(OwedUndoFile, AnythingButAWholeRecordIsNone)
{
    OWED_UNDO_RECORD small;
    small.undecided = OWED_UNDO_RECORD::PUSH{5, false, Undo("")};
    small.owed = {{2, 5, true, Undo("x")}};
    const std::string good = OwedUndoFile_Encode(small);
    OWED_UNDO_RECORD read;
    read.owed = {{9, 9, true, Undo("")}};
    std::string reason;
    for (size_t length = 0; length < good.size(); ++length)
        EXPECT_FALSE(OwedUndoFile_Decode(good.substr(0, length), &read, &reason)) << "cut to " << length;
    EXPECT_FALSE(OwedUndoFile_Decode(good + "x", &read, &reason)) << "one byte more";
    for (size_t at = 0; at < good.size(); ++at)
    {
        std::string flipped = good;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
        EXPECT_FALSE(OwedUndoFile_Decode(flipped, &read, &reason)) << "byte " << at << " changed";
    }

    // Values that do not fit, each in a record signed again, so that the checksum does not hide them.
    // Layout of `good`: magic 0, undecided 8, id 12, restore 16, size 20, undo 28 (5 bytes), count 33,
    // node 37, id 41, took 45, size 49, undo 57 (6 bytes), checksum 63.
    const struct
    {
        const char* title;
        size_t at;
        uint32_t value;
        const char* reason;
    } values[] = {
        {"undecided flag 2", 8, 2, "unknown values"},
        {"restore flag 2", 16, 2, "its undecided push is not whole"},
        {"undo larger than the record", 20, 1000, "its undecided push is not whole"},
        {"count beyond what is left", 33, 2, "its count of owed undos does not match its length"},
        {"count of four billion", 33, 0xFFFFFFFF, "its count of owed undos does not match its length"},
        {"node 0", 37, 0, "unknown values"},
        {"node 65", 37, 65, "unknown values"},
        {"took flag 2 (the cluster's configuration owed) with an undo", 45, 2, "unknown values"},
        {"took flag 3", 45, 3, "unknown values"},
        {"count 0 and an entry behind it", 33, 0, "its length does not match what it holds"},
    };
    for (const auto& c : values)
    {
        std::string bad = good;
        PutU32(bad, c.at, c.value);
        EXPECT_FALSE(OwedUndoFile_Decode(Signed(bad), &read, &reason)) << c.title;
        EXPECT_EQ(reason, c.reason) << c.title;
    }
    // An undo that is no text push of one global text.
    std::string local = good;
    local[57 + 2] = 1;  // a count of one local text
    EXPECT_FALSE(OwedUndoFile_Decode(Signed(local), &read, &reason));
    EXPECT_EQ(reason, "an owed undo is not whole");
    ASSERT_EQ(read.owed.size(), 1u);
    EXPECT_EQ(read.owed[0].node, 9u) << "a refused record leaves the output alone";
    EXPECT_TRUE(OwedUndoFile_Decode(Signed(good), &read, &reason)) << "the signing itself changes nothing";
    EXPECT_EQ(read.owed[0].node, 2u);
}

}  // namespace
