// global.cfg: line rules, key table, validation, writer, raw text writes.
#include <cstring>
#include <functional>
#include <sys/stat.h>

#include "ConfigTestFixture.h"

using namespace configtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace
{

// Exercises global.cfg in both directions: text is written to a test directory and loaded into the
// library's record, or a record is saved and the resulting file compared. Two tables carry most of
// the rules, one of file texts with the expected result, messages and record, the other of records
// that a save must refuse. A load returns 2 when it accepts the text, 1 when it ignored some bad
// value and 0 when it failed. A save returns 1 or 0, and a refused or failed one must leave the
// old file as it was. The remaining cases cover path limits, instances, file replacement and raw
// text writes.
class ConfigLibGlobalTest : public ConfigLibTest
{
protected:
    // Replaces global.cfg with the given text and returns the load result. Messages stay queued
    // for the caller to take.
    unsigned Load(const std::string& text)
    {
        WriteConfig("global.cfg", text);
        return ConfigLib_Load_Global();
    }
    // Asks the library for its record on each call; the contents are those left by the latest
    // load, including a failed one.
    const CONFIGURATION__GLOBAL& Global() { return *ConfigFile_GetStructPtr_Global(); }
};

// One file text and everything a load of it must produce.
struct GlobalCase
{
    // Also becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::string text;
    unsigned result;
    std::vector<std::string> messages;
    // May be null when result and messages say enough. It also runs after a failed load, to show
    // what the record then holds.
    std::function<void(const CONFIGURATION__GLOBAL&)> check;
};

const std::string kBase = "ClusterName = \"Studio\"\n";

// The two longest storage paths mark the limit, which counts the separator added at the end. "/"
// plus 2,045 letters is 2,046 characters and becomes 2,047 with it, which fits. "/" plus 2,046
// letters would become 2,048 and is ignored with result 1.
std::vector<GlobalCase> GlobalCases()
{
    // Node n is bit n - 1 of NodesOffline. With eight nodes, the list "2, 0, 5, 70" sets bits 1
    // and 4, reports 0 and 70 and lowers the result to 1. An entry that is no number ends the list
    // quietly: "1, x, 3" keeps node 1 only. Problems with NodeCount or a missing ClusterName fail
    // the load with 0, whereas a bad device count for a node is only ignored.
    return {
        {"CapitalKeysWithBlanks",
         kBase + "  NODECOUNT   =  3 \n",
         2,
         {},
         [](const CONFIGURATION__GLOBAL& g) { EXPECT_EQ(g.NodeCount, 3u); }},
        {"TabsAndCrLf",
         "\tclustername=\"Studio\"\r\nNode\tCount=2\r\n",
         2,
         {},
         [](const CONFIGURATION__GLOBAL& g) {
             // The tab inside "Node\tCount" and the carriage returns vanish before keys are
             // compared, while the quoted name keeps its capital.
             EXPECT_STREQ(g.ClusterName, "Studio");
             EXPECT_EQ(g.NodeCount, 2u);
         }},
        {"NodeCount65", kBase + "NodeCount = 65\n", 0, {"Config: 'NodeCount' is too big"}, nullptr},
        {"NodeCountHugeSaturates",
         kBase + "NodeCount = 99999999999999\n",
         0,
         {"Config: 'NodeCount' is too big"},
         nullptr},
        {"NodeCountTwice",
         kBase + "NodeCount = 2\nNodeCount = 2\n",
         0,
         {"Config: Miltiple definitions of tag 'NodeCount'"},
         nullptr},
        {"NodeCountMissing", kBase, 0, {"Config: 'NodeCount' is not defined"}, nullptr},
        {"ClusterNameMissing",
         "NodeCount = 1\n",
         0,
         {"Config: 'ClusterName' is not defined"},
         [](const CONFIGURATION__GLOBAL& g) { EXPECT_EQ(g.NodeCount, 1u); }},
        {"OfflineList",
         kBase + "NodeCount = 8\nNodesOffline = 2, 0, 5, 70\n",
         1,
         {"Config: Invalid node  number in offline list (0)", "Config: Invalid node  number in offline list (70)"},
         [](const CONFIGURATION__GLOBAL& g) { EXPECT_EQ(g.NodesOffline, (1ull << 1) | (1ull << 4)); }},
        {"OfflineListEndsAtNonNumber",
         kBase + "NodeCount = 8\nNodesOffline = 1, x, 3\n",
         2,
         {},
         [](const CONFIGURATION__GLOBAL& g) { EXPECT_EQ(g.NodesOffline, 1ull); }},
        {"OfflineNode64",
         kBase + "NodeCount = 64\nNodesOffline = 64\n",
         2,
         {},
         [](const CONFIGURATION__GLOBAL& g) { EXPECT_EQ(g.NodesOffline, 1ull << 63); }},
        {"CountBeforeNodeCount",
         kBase + "CamerasConnectedToNode1 = 4\nNodeCount = 1\n",
         1,
         {"Config: 'NodeCount' should be defined before 'CamerasConnectedToNode1'"},
         [](const CONFIGURATION__GLOBAL& g) { EXPECT_EQ(g.DeviceCount[0][1], 0u); }},
        {"CountTooBig",
         kBase + "NodeCount = 1\nSensorsConnectedToNode1 = 65\n",
         1,
         {"Config: 'SensorsConnectedToNode' is too big"},
         nullptr},
        {"CountWrongNode",
         kBase + "NodeCount = 2\nCamerasConnectedToNode3 = 1\nCamerasConnectedToNode0 = 1\n",
         1,
         {"Config: 'CamerasConnectedToNode' refers to incorrect node",
          "Config: 'CamerasConnectedToNode' refers to incorrect node"},
         nullptr},
        {"ClusterTooManyCameras",
         kBase + "NodeCount = 3\nCamerasConnectedToNode1 = 30\nCamerasConnectedToNode2 = 20\n"
                 "CamerasConnectedToNode3 = 20\n",
         0,
         {"Config: Max cameras per node is 64"},
         [](const CONFIGURATION__GLOBAL& g) {
             // The limit is checked on the sum over the nodes: 30 + 20 + 20 = 70 exceeds 64,
             // although no single node does. The record is then cleared, unlike the failure for a
             // missing name, which keeps the values read so far.
             EXPECT_EQ(g.NodeCount, 0u);
             EXPECT_EQ(g.ClusterName[0], 0);
             EXPECT_EQ(g.DeviceCount[0][1], 0u);
         }},
        {"ClusterTooManySensors",
         kBase + "NodeCount = 2\nSensorsConnectedToNode1 = 40\nSensorsConnectedToNode2 = 40\n",
         0,
         {"Config: Max sensors per node is 64"},
         nullptr},
        {"FirstDeviceIDs",
         kBase + "NodeCount = 3\nCamerasConnectedToNode1 = 30\nCamerasConnectedToNode2 = 20\n"
                 "CamerasConnectedToNode3 = 14\nSensorsConnectedToNode2 = 2\n",
         2,
         {},
         [](const CONFIGURATION__GLOBAL& g) {
             // Slot 0 holds the total, 30 + 20 + 14 = 64, which is exactly the limit and still
             // accepted.
             EXPECT_EQ(g.DeviceCount[0][0], 64u);
             // Device numbers start at 1 and run on from node to node: 1, then 1 + 30 = 31, then
             // 31 + 20 = 51.
             EXPECT_EQ(g.FirstDeviceID[0][1], 1u);
             EXPECT_EQ(g.FirstDeviceID[0][2], 31u);
             EXPECT_EQ(g.FirstDeviceID[0][3], 51u);
             // Node 4 lies beyond NodeCount and gets no number.
             EXPECT_EQ(g.FirstDeviceID[0][4], 0u);
             EXPECT_EQ(g.DeviceCount[1][0], 2u);
             EXPECT_EQ(g.FirstDeviceID[1][2], 1u);
             // Node 3 has no sensors but still gets the next free number, 1 + 2 = 3, after the two
             // on node 2.
             EXPECT_EQ(g.FirstDeviceID[1][3], 3u);
         }},
        {"ManagerAddressOnly",
         kBase + "NodeCount = 1\nManagerMachineIP = 192.168.1.10\n",
         2,
         {},
         [](const CONFIGURATION__GLOBAL& g) {
             // The first number of the address goes into the lowest byte and the last into the
             // highest.
             EXPECT_EQ(g.ManagerMachineIP[0], 192u | 168u << 8 | 1u << 16 | 10u << 24);
             // The mask is optional and stays 0 when left out.
             EXPECT_EQ(g.ManagerMachineIP[1], 0u);
         }},
        {"ManagerAddressAndMask",
         kBase + "NodeCount = 1\nManagerMachineIP = 192.168.1.10, 255.255.255.0\n",
         2,
         {},
         [](const CONFIGURATION__GLOBAL& g) {
             EXPECT_EQ(g.ManagerMachineIP[0] & 0xFF, 192u);
             EXPECT_EQ(g.ManagerMachineIP[1], 0x00FFFFFFu);
         }},
        {"ManagerAddressOctetAbove255",
         kBase + "NodeCount = 1\nManagerMachineIP = 192.168.1.300\n",
         1,
         {"Config: Invalid 'ManagerMachineIP' (192.168.1.300): a number is above 255, value ignored"},
         [](const CONFIGURATION__GLOBAL& g) { EXPECT_EQ(g.ManagerMachineIP[0], 0u); }},
        {"ManagerMaskOctetAbove255",
         kBase + "NodeCount = 1\nManagerMachineIP = 10.0.0.1, 255.256.0.0\n",
         1,
         {"Config: Invalid 'ManagerMachineIP' (10.0.0.1,255.256.0.0): a number is above 255, value ignored"},
         [](const CONFIGURATION__GLOBAL& g) {
             // A bad mask discards the valid address before it too; the pair is taken whole or not
             // at all.
             EXPECT_EQ(g.ManagerMachineIP[0], 0u);
             EXPECT_EQ(g.ManagerMachineIP[1], 0u);
         }},
        {"StoragePathGetsSeparator",
         kBase + "NodeCount = 1\nGeneralStoragePath = \"/mnt/Data\"\n",
         2,
         {},
         [](const CONFIGURATION__GLOBAL& g) { EXPECT_STREQ(g.GeneralStoragePath, "/mnt/Data/"); }},
        {"StoragePathWithSlash",
         kBase + "NodeCount = 1\nGeneralStoragePath = \"/mnt/Data/\"\n",
         2,
         {},
         [](const CONFIGURATION__GLOBAL& g) { EXPECT_STREQ(g.GeneralStoragePath, "/mnt/Data/"); }},
        {"StoragePathWithBackslash",
         kBase + "NodeCount = 1\nGeneralStoragePath = \"D:\\rec\\\"\n",
         2,
         {},
         [](const CONFIGURATION__GLOBAL& g) { EXPECT_STREQ(g.GeneralStoragePath, "D:\\rec\\"); }},
        {"StoragePathOneCharacter",
         kBase + "NodeCount = 1\nGeneralStoragePath = \"x\"\n",
         2,
         {},
         [](const CONFIGURATION__GLOBAL& g) { EXPECT_STREQ(g.GeneralStoragePath, "x"); }},
        {"StoragePathWithoutRoomForSeparator",
         kBase + "NodeCount = 1\nGeneralStoragePath = \"/" + std::string(2046, 'p') + "\"\n",
         1,
         {"Config: 'GeneralStoragePath' is too long (2047 characters), value ignored"},
         [](const CONFIGURATION__GLOBAL& g) { EXPECT_EQ(g.GeneralStoragePath[0], 0); }},
        {"StoragePathLongestThatFits",
         kBase + "NodeCount = 1\nGeneralStoragePath = \"/" + std::string(2045, 'p') + "\"\n",
         2,
         {},
         [](const CONFIGURATION__GLOBAL& g) { EXPECT_EQ(strlen(g.GeneralStoragePath), 2047u); }},
        {"UnquotedNameLowerCase",
         "ClusterName = My Cluster\nNodeCount = 1\n",
         2,
         {},
         [](const CONFIGURATION__GLOBAL& g) { EXPECT_STREQ(g.ClusterName, "mycluster"); }},
        {"QuotedNameKeepsCaseAndBlanks",
         "ClusterName = \"My  Cluster\"\nNodeCount = 1\n",
         2,
         {},
         [](const CONFIGURATION__GLOBAL& g) { EXPECT_STREQ(g.ClusterName, "My  Cluster"); }},
        {"NameCutTo63",
         "ClusterName = \"" + std::string(100, 'n') + "\"\nNodeCount = 1\n",
         2,
         {},
         [](const CONFIGURATION__GLOBAL& g) { EXPECT_EQ(std::string(g.ClusterName), std::string(63, 'n')); }},
        {"NameHoldingAKeyIsStillAName",
         "ClusterName = \"nodesoffline=1\"\nNodeCount = 1\n",
         2,
         {},
         [](const CONFIGURATION__GLOBAL& g) {
             // The quoted text is not searched for keys, so the second '=' belongs to the name and
             // no node goes offline.
             EXPECT_STREQ(g.ClusterName, "nodesoffline=1");
             EXPECT_EQ(g.NodesOffline, 0u);
         }},
        {"FlagsAndLevels",
         kBase + "NodeCount = 1\nLogLevelNode = 2\nLogLevelManager = 1\nShowAllParameters = 7\n"
                 "AllowFailedDevices = 0\nAllowFailedNodes = 1\nLoadLastUsedConfiguration = 1\n",
         2,
         {},
         [](const CONFIGURATION__GLOBAL& g) {
             EXPECT_EQ(g.LogLevelNode, 2u);
             EXPECT_EQ(g.LogLevelManager, 1u);
             // Any non-zero number switches a flag on; the file says 7 here.
             EXPECT_TRUE(g.ShowAllParameters);
             EXPECT_FALSE(g.AllowFailedDevices);
             EXPECT_TRUE(g.AllowFailedNodes);
             EXPECT_TRUE(g.LoadLastUsedConfiguration);
         }},
        // Noted with their file ("<file>") and line, and otherwise ignored; a section header is no key.
        {"UnknownLinesNotedAndIgnored",
         kBase + "NodeCount = 1\nSomething = 5\n# comment\n[section]\n",
         2,
         {"Config: Line 3 of '<file>': unknown key 'something' ignored",
          "Config: Line 4 of '<file>': unknown key '#comment' ignored"},
         nullptr},
    };
}

// GoogleTest finds this overload by argument type and prints the case name on a failure instead of
// the raw bytes of the struct.
void PrintTo(const GlobalCase& c, std::ostream* os)
{
    *os << c.name;
}

// Adds the table parameter to the fixture while keeping its helpers, so plain and table-driven
// cases share one set-up.
class ConfigLibGlobalLines : public ConfigLibGlobalTest, public ::testing::WithParamInterface<GlobalCase>
{};

TEST_P(ConfigLibGlobalLines, LineGivesRecordResultAndMessages)
{
    // The parameter is shared and constant, so the messages are copied below before the path is
    // filled in.
    const GlobalCase& c = GetParam();
    EXPECT_EQ(Load(c.text), c.result);
    std::vector<std::string> expected = c.messages;
    for (std::string& message : expected)
        if (const size_t at = message.find("<file>"); at != std::string::npos)
            message.replace(at, 6, ConfigPath("global.cfg").string());
    // Compares the whole list, so an extra message fails the case as well as a missing one.
    EXPECT_EQ(TakeMessages(), expected);
    if (c.check)
        c.check(Global());
}

// Names each test after its case instead of its position, so adding a row does not rename the
// others.
INSTANTIATE_TEST_SUITE_P(ConfigLib, ConfigLibGlobalLines, ::testing::ValuesIn(GlobalCases()),
                         [](const ::testing::TestParamInfo<GlobalCase>& info) { return std::string(info.param.name); });

TEST_F(ConfigLibGlobalTest, MissingFileFailsWithPathAndError)
{
    // Unlike the device files, global.cfg is required: its absence gives 0 and a message.
    EXPECT_EQ(ConfigLib_Load_Global(), 0u);
    // The number in brackets is the system error, on Linux 2 for a file that does not exist.
    std::string expected = "Config: Cannot open config file '" + ConfigPath("global.cfg").string() + "' (2)";
    EXPECT_THAT(TakeMessages(), ElementsAre(expected));
}

TEST_F(ConfigLibGlobalTest, DirectoryInPlaceOfFileFailsWithMessage)
{
    // Only the number of messages is checked, not the wording.
    std::filesystem::create_directory(ConfigPath("global.cfg"));
    EXPECT_EQ(ConfigLib_Load_Global(), 0u);
    EXPECT_EQ(TakeMessages().size(), 1u);
}

TEST_F(ConfigLibGlobalTest, ConfigDirectoryFollowsProgramData)
{
    char location[CONFIG_LOCATION_SIZE];
    ConfigFile_Utils_GetConfigFileLocation(location);
    // The directory ends with a slash, so file names can be appended directly.
    EXPECT_EQ(std::string(location), m_programData.path().string() + "/Velt/Config/Server/");
    // A null result means the path is usable.
    EXPECT_EQ(ConfigLib_ProgramDataPathFault(), nullptr);
}

// A program-data path that leaves no room for the configuration directory is refused: a cut
// directory (".../Velt/Config" without "/Server/") or the file-system root ("/Velt/...") would be
// used instead.
TEST_F(ConfigLibGlobalTest, ProgramDataPathTooLongForTheDirectoryIsRefused)
{
    const std::string base = m_programData.path().string() + "/";
    const std::string suffix = "/Velt/Config/Server/";
    // Lengths are picked around the limit: 2,027 is the last that fits and 2,028 the first that
    // does not.
    struct Case
    {
        size_t length;  // of the program-data path
        bool usable;
    };
    // 2,027 + 20 characters fill the 2,048-byte buffer with its NUL; 2,048 and more are not even
    // a program-data path.
    for (const Case c : {Case{2027, true}, Case{2028, false}, Case{2035, false}, Case{3000, false}})
    {
        // Puts the tried length into the failure output, since all rounds run the same checks.
        SCOPED_TRACE(c.length);
        // Pads to exactly the wanted length. The real test directory has to be shorter than that,
        // or the unsigned subtraction would wrap around.
        const std::string programData = base + std::string(c.length - base.size(), 'd');
        // Declared inside the loop so that each round sets its own value.
        acqtest::ScopedEnv env("ACQ_PROGRAM_DATA", programData);
        char location[CONFIG_LOCATION_SIZE];
        ConfigFile_Utils_GetConfigFileLocation(location);
        // A refused path gives an empty location, not a shortened one.
        EXPECT_EQ(std::string(location), c.usable ? programData + suffix : "");
        EXPECT_EQ(ConfigLib_ProgramDataPathFault() == nullptr, c.usable);
        if (c.usable)
            continue;
        // The limit is named as 2,047 because the buffer of 2,048 bytes also holds the NUL.
        const std::string refused =
            "Config: The program-data path (ACQ_PROGRAM_DATA) is too long: its configuration directory does not fit "
            "in 2047 characters";
        // Each of the seven calls must fail by itself. Absent device files would normally give 1,
        // so the 0 here shows that the path is checked before the files are looked for.
        EXPECT_EQ(ConfigLib_Load_Global(), 0u);
        EXPECT_EQ(ConfigLib_Load_Local(), 0u);
        EXPECT_EQ(ConfigLib_Load_DeviceInfo(CAPTURE_DEVICE_TYPE__CAMERA, false), 0u);
        EXPECT_EQ(ConfigLib_Load_DeviceMap(false), 0u);
        EXPECT_EQ(ConfigLib_File_Save_Global("ClusterName = \"x\"\nNodeCount = 1\n"), 0u);
        EXPECT_EQ(ConfigLib_File_Save_Local("NodeID = 1\n"), 0u);
        EXPECT_EQ(ConfigLib_Save_DeviceMap("map", 3), 0u);
        // One message per call, all with the same text.
        EXPECT_THAT(TakeMessages(), ::testing::AllOf(::testing::SizeIs(7), ::testing::Each(refused)));
    }
}

// A valid record shared by the save cases. It must agree with the golden file, so a change here
// needs the same change there.
CONFIGURATION__GLOBAL SampleGlobal()
{
    CONFIGURATION__GLOBAL g{};
    strcpy(g.ClusterName, "Studio A");
    g.NodeCount = 3;
    // Bit 1 stands for node 2.
    g.NodesOffline = 1ull << 1;
    // Only the slots per node are filled. Slot 0, the total, stays 0 because the load works it out
    // itself.
    g.DeviceCount[0][1] = 4;
    g.DeviceCount[0][2] = 3;
    g.DeviceCount[1][2] = 1;
    g.ManagerMachineIP[0] = 192u | 168u << 8 | 1u << 16 | 10u << 24;
    g.ManagerMachineIP[1] = 0x00FFFFFFu;
    strcpy(g.GeneralStoragePath, "/mnt/General Store/");
    g.LogLevelNode = 1;
    g.ShowAllParameters = true;
    g.AllowFailedNodes = true;
    return g;
}

TEST_F(ConfigLibGlobalTest, SaveWritesTheGoldenFile)
{
    CONFIGURATION__GLOBAL g = SampleGlobal();
    ASSERT_EQ(ConfigLib_Save_Global(&g), 1u);
    // Compares the complete text, so spacing, key order and line ends are fixed as well.
    EXPECT_EQ(ReadConfig("global.cfg"), acqtest::ReadFile(acqtest::SourceDir() / "tests/ConfigLib/golden/global.cfg"));
    // Only the file itself is left: the temporary file was renamed.
    EXPECT_THAT(ConfigDirectoryEntries(), ElementsAre("global.cfg"));
    EXPECT_THAT(TakeMessages(), IsEmpty());
}

TEST_F(ConfigLibGlobalTest, GoldenFileLoads)
{
    // Loads the stored text itself and not the output of a save, so reader and writer are tested
    // apart.
    acqtest::WriteFile(ConfigPath("global.cfg"),
                       acqtest::ReadFile(acqtest::SourceDir() / "tests/ConfigLib/golden/global.cfg"));
    ASSERT_EQ(ConfigLib_Load_Global(), 2u);
    EXPECT_THAT(TakeMessages(), IsEmpty()) << "every key the writer writes is known";
    EXPECT_STREQ(Global().ClusterName, "Studio A");
    // The total is worked out while loading: 4 cameras on node 1 and 3 on node 2.
    EXPECT_EQ(Global().DeviceCount[0][0], 7u);
    EXPECT_EQ(Global().DeviceCount[1][2], 1u);
}

TEST_F(ConfigLibGlobalTest, SaveThenLoadGivesTheSameRecordWithSensorCounts)
{
    CONFIGURATION__GLOBAL saved = SampleGlobal();
    ASSERT_EQ(ConfigLib_Save_Global(&saved), 1u);
    ASSERT_EQ(ConfigLib_Load_Global(), 2u);
    // Refers to the library's record, not to a copy, so it is compared before anything else is
    // loaded.
    const CONFIGURATION__GLOBAL& loaded = Global();
    EXPECT_STREQ(loaded.ClusterName, saved.ClusterName);
    EXPECT_EQ(loaded.NodeCount, saved.NodeCount);
    EXPECT_EQ(loaded.NodesOffline, saved.NodesOffline);
    // Starts at node 1, since slot 0 is 0 in the saved record but holds the total in the loaded
    // one.
    for (int type = 0; type < 2; ++type)
        for (int node = 1; node <= 64; ++node)
            EXPECT_EQ(loaded.DeviceCount[type][node], saved.DeviceCount[type][node]) << type << "/" << node;
    EXPECT_EQ(loaded.ManagerMachineIP[0], saved.ManagerMachineIP[0]);
    EXPECT_EQ(loaded.ManagerMachineIP[1], saved.ManagerMachineIP[1]);
    EXPECT_STREQ(loaded.GeneralStoragePath, saved.GeneralStoragePath);
    EXPECT_EQ(loaded.LogLevelNode, saved.LogLevelNode);
    EXPECT_EQ(loaded.LogLevelManager, saved.LogLevelManager);
    EXPECT_EQ(loaded.ShowAllParameters, saved.ShowAllParameters);
    EXPECT_EQ(loaded.AllowFailedDevices, saved.AllowFailedDevices);
    EXPECT_EQ(loaded.AllowFailedNodes, saved.AllowFailedNodes);
    EXPECT_EQ(loaded.LoadLastUsedConfiguration, saved.LoadLastUsedConfiguration);

    // A second save of the loaded record keeps the sensors too.
    CONFIGURATION__GLOBAL again = loaded;
    // This record carries totals in slot 0, which the sample did not; saving it must still give a
    // file that loads without complaint.
    ASSERT_EQ(ConfigLib_Save_Global(&again), 1u);
    ASSERT_EQ(ConfigLib_Load_Global(), 2u);
    EXPECT_EQ(Global().DeviceCount[1][2], 1u);
}

TEST_F(ConfigLibGlobalTest, SaveWithoutSensorsWritesNoSensorLines)
{
    CONFIGURATION__GLOBAL g = SampleGlobal();
    // Removes the only sensor of the sample, so the word must not appear anywhere in the file.
    g.DeviceCount[1][2] = 0;
    ASSERT_EQ(ConfigLib_Save_Global(&g), 1u);
    EXPECT_EQ(ReadConfig("global.cfg").find("Sensors"), std::string::npos);
}

TEST_F(ConfigLibGlobalTest, InstanceAboveOneWritesNoGlobalFile)
{
    UseInstance(2);
    CONFIGURATION__GLOBAL g = SampleGlobal();
    // Returns 1 as if written, so a caller cannot tell from the result that the file was skipped;
    // the empty directory shows it.
    EXPECT_EQ(ConfigLib_Save_Global(&g), 1u);
    EXPECT_THAT(ConfigDirectoryEntries(), IsEmpty());
}

TEST_F(ConfigLibGlobalTest, InstanceOneWritesTheGlobalFile)
{
    // Instance 1 counts as the first one and writes the file, so the skip begins at 2.
    UseInstance(1);
    CONFIGURATION__GLOBAL g = SampleGlobal();
    EXPECT_EQ(ConfigLib_Save_Global(&g), 1u);
    EXPECT_TRUE(ConfigExists("global.cfg"));
}

// One way to spoil a valid record so that a save must refuse it, with the exact message expected.
struct RefusedValue
{
    const char* name;
    // Changes a single field of the sample, so the refusal can only come from that field.
    std::function<void(CONFIGURATION__GLOBAL&)> spoil;
    std::string message;
};

void PrintTo(const RefusedValue& c, std::ostream* os)
{
    *os << c.name;
}

// A separate class from the load table, since one parameterised fixture has one parameter type.
class ConfigLibGlobalRefused : public ConfigLibGlobalTest, public ::testing::WithParamInterface<RefusedValue>
{};

TEST_P(ConfigLibGlobalRefused, SaveRefusesTextTheFileCannotHoldAndKeepsTheOldFile)
{
    // The text need not be valid, as it is only compared afterwards and never loaded.
    WriteConfig("global.cfg", "old");
    CONFIGURATION__GLOBAL g = SampleGlobal();
    GetParam().spoil(g);
    // Cleared so that EINVAL must come from the refused save.
    errno = 0;
    EXPECT_EQ(ConfigLib_Save_Global(&g), 0u);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_THAT(TakeMessages(), ElementsAre(GetParam().message));
    EXPECT_EQ(ReadConfig("global.cfg"), "old");
    // The refusal must leave no temporary file behind either.
    EXPECT_THAT(ConfigDirectoryEntries(), ElementsAre("global.cfg"));
}

// Written out as it is, the first name would close its quotes early and turn "NodeCount = 9" into
// a line of its own. Line breaks appear as '?' in the messages, which keeps each message on one
// line. The unterminated name fills all 64 bytes of its field, so the message has to stop at the
// field's end. NodeCount 65 is just above the limit of 64.
INSTANTIATE_TEST_SUITE_P(
    ConfigLib, ConfigLibGlobalRefused,
    ::testing::Values(
        RefusedValue{
            "QuoteInName", [](CONFIGURATION__GLOBAL& g) { strcpy(g.ClusterName, "A\"\nNodeCount = 9"); },
            "Config: Cannot save 'ClusterName' 'A\"?NodeCount = 9': it contains a double quote or a line break"},
        RefusedValue{
            "LineFeedInPath", [](CONFIGURATION__GLOBAL& g) { strcpy(g.GeneralStoragePath, "/a\nLogLevelNode=0"); },
            "Config: Cannot save 'GeneralStoragePath' '/a?LogLevelNode=0': it contains a double quote or a line "
            "break"},
        RefusedValue{"CarriageReturnInName", [](CONFIGURATION__GLOBAL& g) { strcpy(g.ClusterName, "A\rB"); },
                     "Config: Cannot save 'ClusterName' 'A?B': it contains a double quote or a line break"},
        RefusedValue{
            "UnterminatedName", [](CONFIGURATION__GLOBAL& g) { memset(g.ClusterName, 'x', sizeof(g.ClusterName)); },
            "Config: Cannot save 'ClusterName' '" + std::string(64, 'x') + "': it is not terminated within its field"},
        RefusedValue{"NodeCountAbove64", [](CONFIGURATION__GLOBAL& g) { g.NodeCount = 65; },
                     "Config: Cannot save global config: 'NodeCount' is too big (65)"}),
    [](const ::testing::TestParamInfo<RefusedValue>& info) { return std::string(info.param.name); });

TEST_F(ConfigLibGlobalTest, CommaInClusterNameIsKept)
{
    CONFIGURATION__GLOBAL g = SampleGlobal();
    // A comma is allowed here because the name is the only value on its line; device names share a
    // line with comma-separated values and refuse it.
    strcpy(g.ClusterName, "North, Hall 2");
    ASSERT_EQ(ConfigLib_Save_Global(&g), 1u);
    ASSERT_EQ(ConfigLib_Load_Global(), 2u);
    EXPECT_STREQ(Global().ClusterName, "North, Hall 2");
}

TEST_F(ConfigLibGlobalTest, FailedSaveLeavesTheOldFileAndNoTemporary)
{
    WriteConfig("global.cfg", "old");
    // A directory where the temporary file should go makes its creation fail.
    std::filesystem::create_directory(ConfigPath("global.cfg.temp"));
    CONFIGURATION__GLOBAL g = SampleGlobal();
    errno = 0;
    EXPECT_EQ(ConfigLib_Save_Global(&g), 0u);
    // The error code must survive the clean-up and the message. On Linux, EISDIR is the 21
    // expected in the text below.
    EXPECT_EQ(errno, EISDIR);
    std::string expected = "Config: Cannot open config file '" + ConfigPath("global.cfg.temp").string() + "' (21)";
    EXPECT_THAT(TakeMessages(), ElementsAre(expected));
    EXPECT_EQ(ReadConfig("global.cfg"), "old");
}

TEST_F(ConfigLibGlobalTest, FailedRenameLeavesTheOldFileAndRemovesTheTemporary)
{
    // A non-empty directory in place of the target cannot be replaced by a rename.
    std::filesystem::create_directories(ConfigPath("global.cfg") / "keep");
    CONFIGURATION__GLOBAL g = SampleGlobal();
    // The temporary file can be written here; only the last step, moving it over the target,
    // fails.
    EXPECT_EQ(ConfigLib_Save_Global(&g), 0u);
    EXPECT_NE(errno, 0);
    // The one entry left is the blocking directory itself, which shows that the temporary file was
    // deleted.
    EXPECT_THAT(ConfigDirectoryEntries(), ElementsAre("global.cfg"));
    EXPECT_TRUE(std::filesystem::is_directory(ConfigPath("global.cfg") / "keep"));
}

TEST_F(ConfigLibGlobalTest, SaveKeepsThePermissionsOfTheOldFile)
{
    WriteConfig("global.cfg", "old");
    // Read and write for the owner only, mode 0600, a value that a newly created file would not
    // normally have.
    std::filesystem::permissions(ConfigPath("global.cfg"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    CONFIGURATION__GLOBAL g = SampleGlobal();
    ASSERT_EQ(ConfigLib_Save_Global(&g), 1u);
    struct stat info;
    ASSERT_EQ(stat(ConfigPath("global.cfg").c_str(), &info), 0);
    // The mask drops the file type bits. Since the save puts a new file in place of the old, the
    // mode has to be carried over explicitly.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ConfigLibGlobalTest, RawTextWritesReplaceTheFilesUnchanged)
{
    const char* globalText = "ClusterName = \"Pushed\"\nNodeCount = 1\n";
    const char* localText = "NodeID = 1\n";
    // The text goes to disk as it is, without being parsed or reformatted, so the comparison below
    // is byte for byte.
    EXPECT_EQ(ConfigLib_File_Save_Global(globalText), 1u);
    EXPECT_EQ(ConfigLib_File_Save_Local(localText), 1u);
    EXPECT_EQ(ReadConfig("global.cfg"), globalText);
    EXPECT_EQ(ReadConfig("local.cfg"), localText);
    EXPECT_THAT(ConfigDirectoryEntries(), ElementsAre("global.cfg", "local.cfg"));
}

TEST_F(ConfigLibGlobalTest, RawTextWritesOfInstanceThreeUseItsOwnFiles)
{
    UseInstance(3);
    // "g" is no valid configuration and is still written, so checking the content is left to a
    // later load.
    EXPECT_EQ(ConfigLib_File_Save_Global("g"), 1u);  // every instance writes a pushed global text
    EXPECT_EQ(ConfigLib_File_Save_Local("l"), 1u);
    EXPECT_EQ(ReadConfig("global.cfg"), "g");
    // The local file carries the instance number, while the global file is shared by all
    // instances.
    EXPECT_EQ(ReadConfig("local3.cfg"), "l");
    EXPECT_THAT(ConfigDirectoryEntries(), ElementsAre("global.cfg", "local3.cfg"));
}

TEST_F(ConfigLibGlobalTest, RawTextWriteOpenFailureNamesTheTemporaryFile)
{
    // Blocks the temporary file, so the write fails before local.cfg is touched.
    std::filesystem::create_directory(ConfigPath("local.cfg.tmp"));
    EXPECT_EQ(ConfigLib_File_Save_Local("NodeID = 1\n"), 0u);
    // Here the message names the temporary path and the error number, unlike the device saves,
    // which name the final file.
    std::string expected = "Config: Cannot open config file '" + ConfigPath("local.cfg.tmp").string() + "' (21)";
    EXPECT_THAT(TakeMessages(), ElementsAre(expected));
    // Nothing existed before, so the failed write must not leave an empty file.
    EXPECT_FALSE(ConfigExists("local.cfg"));
}

}  // namespace
