// The bodies of acqctl config-push and device-info-set, their usage errors, and the text of the
// configuration lists (reply 210).
#include <gtest/gtest.h>

#include <cstring>

#include "Copied.h"
#include "TestSupport.h"
#include "tools/acqctl/AcqCtlConfig.h"
#include "tools/acqctl/AcqCtlFormat.h"

namespace
{

// Turns command-line arguments into request bodies and decodes these again with the protocol's
// decoders, so that the builders are held to what a receiver would read. Bad arguments must make a
// builder return false. The last test goes the other way: it assembles a reply body by hand and
// compares the text made from it. All of it works on byte vectors and, for the text push,
// temporary files, so no connection is needed.
TEST(AcqCtlConfig, PushTakesOneGroupPerArgument)
{
    std::vector<uint8_t> body;
    std::string error;
    // An argument is a node number, a colon and a comma-separated list of settings, each an ID
    // with an optional value. IDs and values may be decimal or hexadecimal, and "1:" gives a group
    // without settings that must still be in the packet.
    ASSERT_TRUE(AcqCtlBuildConfigPush({"0:5=1,7=0x3", "1:", "2:0x80000,0xFF0001=3,0x300=35.0"}, &body, &error))
        << error;
    std::vector<CtrlConfigGroup> groups;
    ASSERT_EQ(CtrlDecodeConfigPushBin(body.data(), body.size(), &groups), CTRL_DECODE__OK);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].nodeId, 0u);
    ASSERT_EQ(groups[0].settings.size(), 2u);
    EXPECT_EQ(Copied(groups[0].settings[1].id), 7u);
    EXPECT_EQ(groups[0].settings[1].value.AsInt64(), 3);
    EXPECT_TRUE(groups[1].settings.empty());
    ASSERT_EQ(groups[2].settings.size(), 3u);
    EXPECT_EQ(Copied(groups[2].settings[0].id), 0x80000u);
    EXPECT_EQ(groups[2].settings[0].value.AsInt64(), 0) << "an ID without a value sends 0";
    EXPECT_EQ(groups[2].settings[1].value.AsInt64(), 3);
    EXPECT_EQ(groups[2].settings[2].value.AsDouble(), 35.0);
}

TEST(AcqCtlConfig, UsageErrors)
{
    // In turn: no group at all, no colon, a node that is no number, a stray letter after valid hex
    // digits, a value that is no number, and a fraction used as an ID.
    const std::vector<std::vector<std::string>> pushes = {{}, {"1"}, {"x:1"}, {"1:0x1g"}, {"1:5=abc"}, {"1:1.5"}};
    for (const auto& arguments : pushes)
    {
        std::vector<uint8_t> body;
        std::string error;
        // The empty list has no first argument to print, hence the check before the index.
        EXPECT_FALSE(AcqCtlBuildConfigPush(arguments, &body, &error)) << (arguments.empty() ? "" : arguments[0]);
        EXPECT_FALSE(error.empty());
    }
    // In turn: a missing name, an unknown device type, an ID that is no number, an empty name, a
    // name of 64 characters, and eight values after the name.
    const std::vector<std::vector<std::string>> sets = {{"camera", "2"},
                                                        {"lens", "2", "a"},
                                                        {"camera", "x", "a"},
                                                        {"camera", "2", ""},
                                                        {"camera", "2", std::string(64, 'n')},
                                                        {"camera", "2", "a", "1", "2", "3", "4", "5", "6", "7", "8"}};
    for (const auto& arguments : sets)
    {
        std::vector<uint8_t> body;
        std::string error;
        EXPECT_FALSE(AcqCtlBuildDeviceInfoSet(arguments, &body, &error)) << arguments.size();
    }
}

TEST(AcqCtlConfig, TextPushCarriesTheFilesAsTheyAre)
{
    const acqtest::TempDir directory;
    const std::string global = (directory.path() / "global.cfg").string();
    const std::string local = (directory.path() / "local2.cfg").string();
    // The first line ends in CR LF and the second in LF alone, so any change of line endings on
    // the way would show in the comparison.
    acqtest::WriteFile(global, "ClusterName = \"A\"\r\nNodeCount = 2\n");
    acqtest::WriteFile(local, "NodeID = 2\n");
    std::vector<uint8_t> body;
    std::string error;
    // The first argument is the global file, the others are a node number, a colon and a path. The
    // texts keep the order of the arguments, node 2 before node 1 here.
    ASSERT_TRUE(AcqCtlBuildConfigPushText({global, "2:" + local, "1:" + local}, &body, &error)) << error;
    CtrlConfigPushText packet;
    ASSERT_EQ(CtrlDecodeConfigPushText(body.data(), body.size(), &packet), CTRL_DECODE__OK);
    EXPECT_EQ(packet.globalText, "ClusterName = \"A\"\r\nNodeCount = 2\n");
    ASSERT_EQ(packet.localTexts.size(), 2u);
    EXPECT_EQ(packet.localTexts[0].first, 2u);
    EXPECT_EQ(packet.localTexts[0].second, "NodeID = 2\n");
    EXPECT_EQ(packet.localTexts[1].first, 1u);

    body.clear();
    // A dash takes the place of the global file and gives an empty global text.
    ASSERT_TRUE(AcqCtlBuildConfigPushText({"-", "2:" + local}, &body, &error)) << error;
    ASSERT_EQ(CtrlDecodeConfigPushText(body.data(), body.size(), &packet), CTRL_DECODE__OK);
    EXPECT_EQ(packet.globalText, "");

    // The length 12 covers ten characters of text, the NUL and the x after it; without it the
    // string would stop before the NUL that the last case below must be refused for.
    acqtest::WriteFile(directory.path() / "nul.cfg", std::string("NodeID = 2\0x", 12));
    const std::vector<std::vector<std::string>> wrong = {{},
                                                         {(directory.path() / "missing.cfg").string()},
                                                         {global, local},
                                                         {global, "x:" + local},
                                                         {global, "2:" + (directory.path() / "nul.cfg").string()}};
    for (const auto& arguments : wrong)
    {
        EXPECT_FALSE(AcqCtlBuildConfigPushText(arguments, &body, &error)) << arguments.size();
        EXPECT_FALSE(error.empty());
    }
}

TEST(AcqCtlConfig, DeviceInfoSetIsOneRecordWithoutMap)
{
    std::vector<uint8_t> body;
    std::string error;
    // The name is one argument even with a space in it, and the numbers after it fill Values from
    // index 0.
    ASSERT_TRUE(AcqCtlBuildDeviceInfoSet({"camera", "4", "Side view", "1.5", "2"}, &body, &error)) << error;
    CtrlDeviceInfo info;
    ASSERT_EQ(CtrlDecodeDeviceInfo(body.data(), body.size(), &info), CTRL_DECODE__OK);
    ASSERT_EQ(info.records.size(), 1u);
    EXPECT_EQ(Copied(info.records[0].deviceId), 4u);
    EXPECT_STREQ(info.records[0].info.Name, "Side view");
    EXPECT_EQ(info.records[0].info.Values[0], 1.5f);
    EXPECT_EQ(info.records[0].info.Values[1], 2.0f);
    EXPECT_FALSE(info.hasDeviceMap);
}

TEST(AcqCtlConfig, ListsOfTwoNodesAfterTheirNodeIDs)
{
    // Node 1: a group with one enumeration and one setting, then two values; node 2 sent its NodeID alone.
    std::vector<uint8_t> body;
    // Appends the four bytes as they lie in memory. The parameter is a copy, so literals can be
    // passed too.
    auto u32 = [&](uint32_t value) {
        body.insert(body.end(), reinterpret_cast<uint8_t*>(&value), reinterpret_cast<uint8_t*>(&value) + 4);
    };
    auto bytes = [&](const std::vector<uint8_t>& more) { body.insert(body.end(), more.begin(), more.end()); };
    u32(1);
    CtrlParamToken group;
    group.kind = PARAM_TOKEN__GROUP;
    group.id = 0x80000;
    // This flag is what the expected text shows as "(disabled)".
    group.flags = 0x2;
    group.name = "Ethernet";
    CtrlParamToken sync;
    sync.kind = PARAM_TOKEN__SETTING;
    sync.id = 0xFF0001;
    sync.name = "Camera synchronization";
    sync.valueType = DPT_ENUM;
    sync.entries = {{0, "Not synchronized"}, {4, "External signal to each camera"}};
    CtrlParamToken end;
    std::vector<uint8_t> tokens;
    // Two end tokens are needed, one for the group and one for the whole list. The encoded tokens
    // collect in one vector.
    for (const CtrlParamToken* token : {&group, &sync, &end, &end})
        ASSERT_TRUE(CtrlEncodeParamToken(*token, &tokens));
    bytes(tokens);
    // The number of values comes first, then each value as a 4-byte ID and 8 bytes of data. No
    // type is sent with them: the bytes of 50.0 must be shown as 50, the eight zero bytes as 0.
    u32(2);
    u32(0x80000);
    bytes(std::vector<uint8_t>(8, 0));
    u32(0x300);
    double share = 50.0;
    bytes(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&share), reinterpret_cast<uint8_t*>(&share) + 8));
    // Node 2's ID is the last thing in the body, which must be read as a node without a list and
    // not as a cut packet.
    u32(2);

    std::string text;
    ASSERT_TRUE(AcqCtlFormatConfigLists(body.data(), body.size(), &text));
    EXPECT_EQ(text,
              "  node 1 settings:\n"
              "    Ethernet [0x80000] (disabled)\n"
              "      0xff0001 \"Camera synchronization\" 0:\"Not synchronized\" 4:\"External signal to each camera\"\n"
              "  node 1 values (2):\n"
              "    0x80000 = 0\n"
              "    0x300 = 50\n"
              "  node 2: no configuration list\n");
    // Six bytes less removes the 4 bytes of node 2's ID and 2 of the last value, which leaves 6 of
    // its 8 bytes.
    body.resize(body.size() - 6);
    EXPECT_FALSE(AcqCtlFormatConfigLists(body.data(), body.size(), &text)) << "a cut value";
}

}  // namespace
