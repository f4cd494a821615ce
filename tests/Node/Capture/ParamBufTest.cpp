// The token writer byte for byte: every expected body below was worked out by hand from the token
// layouts (little-endian; texts NUL-terminated).
#include <gtest/gtest.h>

#include "Node/Config/ParamBuf.h"
#include "Protocol/CtrlCodec.h"
#include "ParameterTestSupport.h"

namespace capturetest
{
namespace
{

// Writes tokens through ParamBuf into a Buffer and compares the result, as hex text, with bytes
// worked out by hand. Tables of descriptors stand for a camera's parameters, and a record's index
// in its table serves as its ID in the tokens. The later tests cover what single tokens can't
// show: growth behind a kept prefix, cut texts, and groups that refer back to each other, where
// the output is read back through the decoder.
std::string Written(const ParamBuf& list)
{
    return Hex(list.begin, list.Length());
}

TEST(ParamBufTokens, GroupAndEndTokens)
{
    // The first group alone takes 12 + 3 + 2 = 17 bytes, one more than the buffer starts with, so
    // it has to grow here already.
    Buffer buffer(16);
    ParamBuf list(buffer, 0);
    ASSERT_TRUE(list.PutGroup("Ab", "c", SEMANTIC_GROUP_TIMING, true));
    // Empty texts still cost their NUL byte each, and false leaves the flag word at zero.
    ASSERT_TRUE(list.PutGroup("", "", 7, false));
    ASSERT_TRUE(list.EndGroup());
    EXPECT_EQ(Written(list),
              "00000000"  // kind group
              "00020000"  // flag 0x200
              "01000010"  // ID 0x10000001
              "416200"    // "Ab"
              "6300"      // "c"
              "00000000"
              "00000000"
              "07000000"
              "00"
              "00"
              "02000000");  // end
}

TEST(ParamBufTokens, SettingTokensOfEachTail)
{
    struct Case
    {
        const char* title;
        DEVICE_PARAMETER_DESC record;
        std::string expected;
    };
    // The tail of a bool has the same four 8-byte fields as an integer: value, minimum, maximum,
    // increment. Maximum and increment are set to 1 here so that they show up in the bytes.
    DEVICE_PARAMETER_DESC boolean = scripted::Record(DPK_PARAMETER, "B", DPT_BOOL, DPF_DEFERRED);
    boolean.value = LongDouble::FromInt64(1);
    boolean.max = LongDouble::FromInt64(1);
    boolean.increment = LongDouble::FromInt64(1);
    std::strcpy(boolean.description, "d");
    // The value 77 must not appear: its field stays, filled with zeros, so that the limits keep
    // their places. The minimum -3 becomes fd followed by seven ff, and 300 is 0x12c, written
    // 2c01.
    DEVICE_PARAMETER_DESC hidden = scripted::Int("H", SEMANTIC_GAIN, 77, -3, 300, 3, DPF_VALUE_HIDDEN);
    // Each body is kind, flags, ID, name, description, type, semantic, then the tail. Integers are
    // 64 bits wide: 640 is 0x280, written 8002 and six zero bytes. Floats are IEEE doubles: 1.5 is
    // 0x3ff8000000000000 and so ends in f83f.
    const Case cases[] = {
        {"bool", boolean,
         "01000000"
         "01000000"
         "02000000"
         "4200"
         "6400"
         "00000000"
         "00000000"
         "0100000000000000"
         "0000000000000000"
         "0100000000000000"
         "0100000000000000"},
        {"integer", scripted::Int("W", SEMANTIC_WIDTH, 640, 32, 4096, 16),
         "01000000"
         "00000000"
         "02000000"
         "5700"
         "00"
         "01000000"
         "05000000"
         "8002000000000000"
         "2000000000000000"
         "0010000000000000"
         "1000000000000000"},
        {"float", scripted::Float("F", SEMANTIC_FRAME_RATE, 1.5, 0.0, 2.0, 0.25),
         "01000000"
         "00000000"
         "02000000"
         "4600"
         "00"
         "02000000"
         "0b000000"
         "000000000000f83f"
         "0000000000000000"
         "0000000000000040"
         "000000000000d03f"},
        // The value is not reported; minimum, maximum and increment are.
        {"value hidden", hidden,
         "01000000"
         "00200000"
         "02000000"
         "4800"
         "00"
         "01000000"
         "0f000000"
         "0000000000000000"
         "fdffffffffffffff"
         "2c01000000000000"
         "0300000000000000"},
        // A command has no tail.
        {"command", scripted::Record(DPK_PARAMETER, "C", DPT_COMMAND),
         "01000000"
         "00000000"
         "02000000"
         "4300"
         "00"
         "04000000"
         "00000000"},
    };
    for (const Case& c : cases)
    {
        // Names the case in a failure message, as all cases share the same assertions.
        SCOPED_TRACE(c.title);
        // The record stands at index 2 to match the ID passed to PutSetting, which is the third
        // word of each body. Every case gets a fresh copy, since PutSetting can change the
        // descriptor it is given.
        std::vector<DEVICE_PARAMETER_DESC> table = {scripted::Group("Root", {2}), DEVICE_PARAMETER_DESC{}, c.record};
        Buffer buffer(0);
        ParamBuf list(buffer, 0);
        ASSERT_TRUE(list.PutSetting(2, &table[2], nullptr, &table, false));
        EXPECT_EQ(Written(list), c.expected);
    }
}

TEST(ParamBufTokens, EnumerationListsItsEntries)
{
    // The value 3 is the index of the chosen entry, \"Bayer\". The entries' own values, 1 and 2,
    // are not in the expected bytes; only their IDs 2 and 3 and their names are.
    std::vector<DEVICE_PARAMETER_DESC> table = {scripted::Group("Root", {1}),
                                                scripted::Enum("P", SEMANTIC_PIXEL_FORMAT, 3, {2, 3}),
                                                scripted::Entry("Mono", 1), scripted::Entry("Bayer", 2)};
    Buffer buffer(0);
    ParamBuf list(buffer, 0);
    ASSERT_TRUE(list.PutSetting(1, &table[1], nullptr, &table, false));
    EXPECT_EQ(Written(list), "01000000"
                             "00000000"
                             "01000000"
                             "5000"
                             "00"
                             "03000000"
                             "08000000"
                             "0300000000000000"  // the chosen entry's ID
                             "02000000"          // two entries
                             "02000000"
                             "4d6f6e6f00"
                             "03000000"
                             "426179657200");
}

// A display name given replaces the descriptor's; privacy sets 0x20 before the flags are written.
TEST(ParamBufTokens, DisplayNameAndPrivacyStayOnTheDescriptor)
{
    std::vector<DEVICE_PARAMETER_DESC> table = {scripted::Group("Root", {1}),
                                                scripted::Record(DPK_PARAMETER, "Internal", DPT_COMMAND)};
    Buffer buffer(0);
    ParamBuf list(buffer, 0);
    // The earlier tests pass a null name and so keep the descriptor's own. Here \"Go\" must appear
    // in the bytes and also remain in the table, which the checks after the comparison read.
    ASSERT_TRUE(list.PutSetting(1, &table[1], "Go", &table, true));
    EXPECT_EQ(Written(list), "01000000"
                             "20000000"
                             "01000000"
                             "476f00"
                             "00"
                             "04000000"
                             "00000000");
    EXPECT_STREQ(table[1].displayName, "Go");
    // Compares the whole flag word, so no other flag may have been set along with privacy.
    EXPECT_EQ(table[1].flags.load(), uint32_t(DPF_PRIVATE));
}

// The list grows from a small buffer and starts at its base; texts are cut at 255 characters.
TEST(ParamBufTokens, GrowsAndCutsLongTexts)
{
    // The prefix fills all 8 bytes and the list starts right behind it, so the first token already
    // forces growth, which must carry the prefix along.
    Buffer buffer(8);
    std::memcpy(buffer.data, "HEADHEAD", 8);
    ParamBuf list(buffer, 8);
    const std::string longName(400, 'x');
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(list.PutGroup(longName.c_str(), "", 1, false));
    // Each token is 12 bytes of kind, flags and ID, 255 characters with their NUL, and 1 byte for
    // the empty description: 269 bytes, or 26900 for the 100 groups.
    EXPECT_EQ(list.Length(), 100u * (12 + 256 + 1));
    EXPECT_EQ(std::string(buffer.data, 8), "HEADHEAD");
    // Reads through list.begin after the growth, past the 12 leading bytes. The string ends at the
    // first NUL, so this checks the cut and the terminator together.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(list.begin) + 12), std::string(255, 'x'));
}

// A group listing an ancestor as a child is written once and the writer ends.
TEST(ParamBufTokens, CyclicGroupsEnd)
{
    // B lists its own parent 1, the integer 3, and 9, which lies beyond the four records. Only the
    // integer may add a token.
    std::vector<DEVICE_PARAMETER_DESC> table = {scripted::Group("Root", {1}), scripted::Group("A", {2}),
                                                scripted::Group("B", {1, 3, 9}), scripted::Int("I", 0, 1, 0, 9, 1)};
    // One byte for each record, all unused at first. The list works on this array, so it must
    // outlive the list.
    std::vector<uint8_t> used(table.size(), 0);
    Buffer buffer(0);
    ParamBuf list(buffer, 0, used.data());
    ASSERT_TRUE(list.PutEntry(1, &table, nullptr, false));
    std::vector<CtrlParamToken> tokens;
    uint64_t consumed = 0;
    // The decoder expects a closed list: add the closing end token of the list's root.
    ASSERT_TRUE(list.EndGroup());
    ASSERT_EQ(CtrlDecodeParamList(list.begin, list.Length(), &tokens, &consumed), CTRL_DECODE__OK);
    // A, B and I, the ends of B and A, and the end added above make six.
    ASSERT_EQ(tokens.size(), 6u);
    EXPECT_EQ(tokens[0].name, "A");
    EXPECT_EQ(tokens[1].name, "B");
    EXPECT_EQ(tokens[2].name, "I");
    EXPECT_TRUE(list.IsUsed(1) && list.IsUsed(2) && list.IsUsed(3));
    // Writing began at 1, so the root has no token of its own; its only child is marked used, and
    // the call must then mark the root as well.
    list.MarkGroupFullyUsed(0, &table);
    EXPECT_TRUE(list.IsUsed(0));
}

}  // namespace
}  // namespace capturetest
