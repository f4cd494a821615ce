// The manager's configuration: global.cfg loading, the machine check, and the checks of text and
// setting pushes before anything is stored.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "ConfigLib/ConfigLib.h"
#include "Manager/ClusterStatus.h"
#include "Manager/ManagerConfig.h"
#include "Manager/ManagerGlobals.h"
#include "Protocol/CtrlCodec.h"
#include "TestSupport.h"

namespace
{

// Runs the manager's configuration functions inside the test process, on a global.cfg in a
// temporary program-data directory, and compares the file with the globals they fill. The fixture
// writes the three-node text below and loads it, so each test starts from the same cluster; text
// and binary pushes are then judged by their result, by the file and by the topology. Those
// globals are shared by the whole process, so InitGlobals and DeinitGlobals have to frame each
// test, with the file written before the load.
const char kGlobal[] = "ClusterName = \"Studio\"\n"
                       "NodeCount = 3\n"
                       "CamerasConnectedToNode1 = 1\n"
                       "CamerasConnectedToNode2 = 1\n"
                       "CamerasConnectedToNode3 = 1\n"
                       "ManagerMachineIP = 127.0.0.1\n";

class ManagerConfig : public ::testing::Test
{
protected:
    void SetUp() override
    {
        InitGlobals();
        acqtest::WriteFile(data.configDir() / "global.cfg", kGlobal);
        // LoadConfig returns 0 when it fails. A fatal failure here makes gtest skip the test body,
        // but TearDown still runs.
        ASSERT_NE(LoadConfig(), 0u);
    }
    void TearDown() override { DeinitGlobals(); }

    std::string Global() const { return acqtest::ReadFile(data.configDir() / "global.cfg"); }

    // Destroyed with the fixture object, after TearDown, so the directory outlasts DeinitGlobals.
    acqtest::TempProgramData data;
};

struct MachineCase
{
    const char* local;  // null: no local.cfg
    bool allowed;
};
void PrintTo(const MachineCase& c, std::ostream* out)
{
    *out << (c.local ? c.local : "no local.cfg");
}

// Deriving from the fixture means SetUp has already loaded global.cfg, without a local.cfg, when
// the body begins.
class ManagerMachine : public ManagerConfig, public ::testing::WithParamInterface<MachineCase>
{};

TEST_P(ManagerMachine, RunsOnlyWhereNoOtherRecorderIs)
{
    if (GetParam().local)
        acqtest::WriteFile(data.configDir() / "local.cfg", GetParam().local);
    // Only this second load can see the local.cfg just written. It has to succeed even where the
    // manager is not allowed: that result is a flag of its own, not a failed load.
    ASSERT_NE(LoadConfig(), 0u);
    EXPECT_EQ(g_bAllowManagerOnThisMachine, GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(Locals, ManagerMachine,
                         ::testing::Values(MachineCase{nullptr, true}, MachineCase{"NodeID = 1\n", true},
                                           MachineCase{"NodeID = 2\n", false}, MachineCase{"NodeID = 3\n", false}));

TEST_F(ManagerConfig, LoadBuildsTheTopology)
{
    EXPECT_EQ(ManagerNodeCount(), 3u);
    EXPECT_STREQ(g_ClusterTopology->GetClusterName(), "Studio");
    // Node 0 asks for the whole cluster: one camera on each of three nodes makes 3. By the same
    // counts camera 3 belongs to node 3.
    EXPECT_EQ(g_ClusterTopology->GetDeviceCount(0, 0), 3u);
    EXPECT_EQ(g_ClusterTopology->GetNodeOfDevice(0, 3), 3u);
    // The address is kept in network byte order: the bytes 7F 00 00 01 read as a little-endian
    // number give 0x0100007F.
    EXPECT_EQ(g_ManagerGlobalConfig.ManagerMachineIP[0], 0x0100007Fu);
    // This comparison ignores case, whereas a pushed text whose ClusterName differs only in case
    // is refused.
    EXPECT_TRUE(ClusterNameMatches("STUDIO"));
}

TEST_F(ManagerConfig, MissingGlobalFileFails)
{
    // SetUp has loaded this same path with success, so the failure can come only from the missing
    // file.
    std::filesystem::remove(data.configDir() / "global.cfg");
    EXPECT_EQ(LoadConfig(), 0u);
    EXPECT_STREQ(g_szLastErrorText, "Failed to load global configuration");
    EXPECT_EQ(g_LastErrorCode, uint32_t(ERROR_CODE__REQUEST_FAILED));
}

// A global.cfg that loads only with warnings is one the nodes refuse. The manager starts on it, so that
// the client can reach it and push a sound one, and says why it is not usable in its own entry of the
// cluster status, until a sound configuration is taken.
TEST_F(ManagerConfig, FileThatLoadsOnlyWithWarningsIsTakenAndSaidToBeUnusable)
{
    // Node 4 is one beyond NodeCount = 3, which gives a warning but leaves the three nodes loaded.
    acqtest::WriteFile(data.configDir() / "global.cfg", std::string(kGlobal) + "CamerasConnectedToNode4 = 1\n");
    ASSERT_NE(LoadConfig(), 0u);
    EXPECT_EQ(ManagerNodeCount(), 3u);
    const std::string why =
        "Config: 'CamerasConnectedToNode' refers to incorrect node\nCurrent global config is incorrect";
    // The same reason has to appear in both places: as the function's result and in entry 0 of the
    // cluster status, the manager's own.
    EXPECT_EQ(GlobalConfigurationFault(), why);
    EXPECT_EQ(g_ClusterStatus.errorCodes[0], uint32_t(ERROR_CODE__CONFIG_FAILURE));
    EXPECT_STREQ(g_ClusterStatus.errorTexts[0].data, why.c_str());

    // Five zero bytes complete the push body: one ends the text and four stand for no local
    // entries, as TextPush builds it.
    const std::string sound = std::string(kGlobal) + std::string(5, '\0');
    ASSERT_TRUE(NewConfigText(sound.data(), uint32_t(sound.size())));
    EXPECT_EQ(GlobalConfigurationFault(), "");
    EXPECT_EQ(g_ClusterStatus.errorCodes[0], 0u);
    EXPECT_STREQ(g_ClusterStatus.errorTexts[0].data, "");
}

// A text push body: the global text with its NUL, then no local entries.
std::vector<char> TextPush(const std::string& global, bool terminated = true)
{
    // Unterminated, the body is the bare text and its end is known from the size alone. An empty
    // terminated text gives a body of five zero bytes.
    std::vector<char> body(global.begin(), global.end());
    if (terminated)
    {
        body.push_back(0);
        body.insert(body.end(), 4, 0);
    }
    return body;
}

// Accepted and stored are separate because an empty global text is a valid push that leaves
// global.cfg as it was.
struct TextCase
{
    const char* name;
    std::string text;
    bool terminated;
    bool accepted;
    bool stored;
};
void PrintTo(const TextCase& c, std::ostream* out)
{
    *out << c.name;
}

class ManagerTextPush : public ManagerConfig, public ::testing::WithParamInterface<TextCase>
{};

TEST_P(ManagerTextPush, StoresOnlyATextOfThisCluster)
{
    const TextCase& param = GetParam();
    const std::vector<char> body = TextPush(param.text, param.terminated);
    EXPECT_EQ(NewConfigText(body.data(), uint32_t(body.size())), param.accepted);
    // The file has to hold the text exactly as pushed, without the NUL or the bytes after it;
    // otherwise it must still be the fixture's.
    EXPECT_EQ(Global(), param.stored ? param.text : std::string(kGlobal));
}

// Four nodes instead of the fixture's three, so a stored or reloaded text can be told from the old
// one.
const std::string kFourNodes = "ClusterName = \"Studio\"\nNodeCount = 4\n";

// The ClusterName line has to match as it is spelled: the right name in lower case, or without
// spaces around the equals sign, is refused just like another cluster's.
INSTANTIATE_TEST_SUITE_P(
    Texts, ManagerTextPush,
    ::testing::Values(TextCase{"Matching", kFourNodes, true, true, true},
                      TextCase{"MatchingUnterminated", kFourNodes, false, true, true},
                      TextCase{"OtherCase", "ClusterName = \"studio\"\nNodeCount = 4\n", true, false, false},
                      TextCase{"OtherSpacing", "ClusterName=\"Studio\"\nNodeCount = 4\n", true, false, false},
                      TextCase{"OtherCluster", "ClusterName = \"Stage\"\nNodeCount = 4\n", true, false, false},
                      TextCase{"Empty", "", true, true, false}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST_F(ManagerConfig, AcceptedTextPushIsReloaded)
{
    const std::vector<char> body = TextPush(kFourNodes);
    ASSERT_TRUE(NewConfigText(body.data(), uint32_t(body.size())));
    EXPECT_EQ(ManagerNodeCount(), 4u);
}

// A text the library would not load as written is neither stored nor taken: global.cfg stays one
// that the nodes of this machine start with.
TEST_F(ManagerConfig, TextThatWouldNotLoadIsNotStored)
{
    // Each text carries the right ClusterName and a single error, so the name check cannot be what
    // refuses it: too many nodes, a misspelt key, cameras on node 5 of 4, and a camera count above
    // the signed 32-bit range.
    for (const char* text : {"ClusterName = \"Studio\"\nNodeCount = 99\n", "ClusterName = \"Studio\"\nNodeCgunt = 4\n",
                             "ClusterName = \"Studio\"\nNodeCount = 4\nCamerasConnectedToNode5 = 1\n",
                             "ClusterName = \"Studio\"\nNodeCount = 4\nCamerasConnectedToNode1 = 4000000000\n"})
    {
        SCOPED_TRACE(text);
        const std::vector<char> body = TextPush(text);
        EXPECT_FALSE(NewConfigText(body.data(), uint32_t(body.size())));
        EXPECT_EQ(Global(), std::string(kGlobal));
        EXPECT_EQ(ManagerNodeCount(), 3u);
    }
}

// The other fields are zeroed, and the cast to the signed member keeps all 64 bits. The default
// value serves entries where only the id matters.
DEVICE_PARAMETER__SETTING Setting(uint32_t id, uint64_t value = 0)
{
    DEVICE_PARAMETER__SETTING setting{};
    setting.id = id;
    setting.value.ll = int64_t(value);
    return setting;
}

// Group 0 holds the cluster's settings and groups 1 to 3 those of the nodes; the number is the
// first member of each group.
struct BinCase
{
    const char* name;
    std::vector<CtrlConfigGroup> groups;
    bool accepted;
};
void PrintTo(const BinCase& c, std::ostream* out)
{
    *out << c.name;
}

class ManagerBinPush : public ManagerConfig, public ::testing::WithParamInterface<BinCase>
{};

TEST_P(ManagerBinPush, StoresOnlyAWholeValidPush)
{
    std::vector<uint8_t> body;
    // Encoding must succeed even for the bad cases, so that a refusal can come only from
    // NewConfigBin.
    ASSERT_TRUE(CtrlEncodeConfigPushBin(GetParam().groups, &body));
    const std::string before = Global();
    EXPECT_EQ(NewConfigBin(reinterpret_cast<const char*>(body.data()), uint32_t(body.size())), GetParam().accepted);
    if (!GetParam().accepted)
    {
        EXPECT_EQ(Global(), before);
    }
}

constexpr uint32_t kCamera = 0x00010100;  // device entry: kind 1, make 1, index 0, cameras

// A push needs group 0 and one group for each of the three nodes, even an empty one: a gap, a
// missing last node and a node 4 are all refused. The ids are checked too: 0x10005 is the accepted
// global id 5 with a higher bit set, and 0x301 is the accepted 0x300 with a low bit set.
INSTANTIATE_TEST_SUITE_P(
    Pushes, ManagerBinPush,
    ::testing::Values(BinCase{"EveryNode", {{0, {Setting(5, 1)}}, {1, {Setting(kCamera)}}, {2, {}}, {3, {}}}, true},
                      BinCase{"Node3Missing", {{0, {}}, {1, {}}, {2, {}}}, false},
                      BinCase{"Node2Skipped", {{0, {}}, {1, {}}, {3, {}}}, false},
                      BinCase{"NoClusterGroup", {{1, {}}, {2, {}}, {3, {}}}, false},
                      BinCase{"UnknownGlobalSetting", {{0, {Setting(9)}}, {1, {}}, {2, {}}, {3, {}}}, false},
                      BinCase{"GlobalSettingWithKind", {{0, {Setting(0x10005)}}, {1, {}}, {2, {}}, {3, {}}}, false},
                      BinCase{"RecorderSettingWithIndex", {{0, {}}, {1, {Setting(0x301)}}, {2, {}}, {3, {}}}, false},
                      BinCase{"RecorderSetting", {{0, {}}, {1, {Setting(0x300)}}, {2, {}}, {3, {}}}, true},
                      BinCase{"HardwareAndDeviceSettings",
                              {{0, {}}, {1, {Setting(0xFF0001, 3), Setting(0x8FF01)}}, {2, {}}, {3, {}}},
                              true},
                      BinCase{"DeviceTypeTwo", {{0, {}}, {1, {Setting(0x20010100)}}, {2, {}}, {3, {}}}, false},
                      BinCase{"NodeBeyondCount", {{0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}}, false}),
    [](const ::testing::TestParamInfo<BinCase>& info) { return std::string(info.param.name); });

TEST_F(ManagerConfig, BinPushCountsDevicesPerNodeAndSetsFlags)
{
    std::vector<uint8_t> body;
    // Setting 5 with value 1 turns on AllowFailedDevices, and the value 0x4 of setting 7 arrives
    // unchanged in NodesOffline. The camera entries are counted, not numbered: node 1 lists the
    // same id twice and so has two.
    ASSERT_TRUE(CtrlEncodeConfigPushBin({{0, {Setting(5, 1), Setting(7, 0x4)}},
                                         {1, {Setting(kCamera), Setting(kCamera)}},
                                         {2, {Setting(kCamera)}},
                                         {3, {}}},
                                        &body));
    ASSERT_TRUE(NewConfigBin(reinterpret_cast<const char*>(body.data()), uint32_t(body.size())));
    EXPECT_EQ(g_ManagerGlobalConfig.DeviceCount[0][1], 2u);
    EXPECT_EQ(g_ManagerGlobalConfig.DeviceCount[0][2], 1u);
    // The fixture gave node 3 one camera, so a 0 here shows that a push replaces the old counts
    // instead of adding to them.
    EXPECT_EQ(g_ManagerGlobalConfig.DeviceCount[0][3], 0u) << "a node without device entries has none";
    EXPECT_TRUE(g_ManagerGlobalConfig.AllowFailedDevices);
    EXPECT_EQ(g_ManagerGlobalConfig.NodesOffline, 0x4u);
    // The counts have to reach the file as well as memory, or the next load would bring the old
    // ones back.
    EXPECT_NE(Global().find("CamerasConnectedToNode1 = 2"), std::string::npos);
    EXPECT_EQ(g_ClusterTopology->GetDeviceCount(0, 0), 3u);
}

TEST_F(ManagerConfig, BinPushOfMoreThan64CamerasIsRefusedBeforeStoring)
{
    // 65 is the first count over the limit. The other groups are complete, so nothing but the
    // count can refuse the push.
    CtrlConfigGroup node1{1, {}};
    for (int i = 0; i < 65; i++)
        node1.settings.push_back(Setting(kCamera));
    std::vector<uint8_t> body;
    ASSERT_TRUE(CtrlEncodeConfigPushBin({{0, {}}, node1, {2, {}}, {3, {}}}, &body));
    EXPECT_FALSE(NewConfigBin(reinterpret_cast<const char*>(body.data()), uint32_t(body.size())));
    EXPECT_EQ(Global(), std::string(kGlobal));
}

TEST_F(ManagerConfig, NameRewriteDoesNotRaceTheEchoThread)
{
    // The echo thread compares names while pushes replace the topology.
    std::atomic<bool> stop{false};
    // Reads the name without pause until stop is set, so that its reads overlap the replacements
    // made below.
    std::thread echo([&] {
        while (!stop)
        {
            char name[64];
            CopyClusterName(name);
            // The name may be replaced between the copy and the comparison, so a mismatch alone is
            // no error; the copy must then still be one of the two whole names, not a mixture.
            EXPECT_TRUE(ClusterNameMatches(name) || std::strcmp(name, "Studio") == 0 ||
                        std::strcmp(name, "Stage") == 0);
        }
    });
    for (int i = 0; i < 200; i++)
    {
        CONFIGURATION__GLOBAL global = g_ManagerGlobalConfig;
        // Even rounds set Stage and odd ones Studio, so each round changes the name, starting from
        // the fixture's Studio.
        std::strcpy(global.ClusterName, i % 2 ? "Studio" : "Stage");
        ApplyGlobalConfiguration(global);
    }
    // Has to come before the join, which would otherwise wait forever on the reading loop.
    stop = true;
    echo.join();
}

}  // namespace
