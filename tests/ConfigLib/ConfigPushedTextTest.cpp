// Texts judged before they replace files: loads of whole texts in memory (the library's images and
// files untouched, its messages handed back), and the save of both pushed texts as one change.
#include "ConfigTestFixture.h"

namespace configtest
{
namespace
{

// Checks configuration text that is judged in memory before it replaces a file, and the save that
// replaces global.cfg and local.cfg as one change. SetUp loads a valid pair into the library's
// images and keeps both files' bytes for later comparison. The load tests pass a text, a record of
// their own and a place for messages, and confirm that the images and the log stay as they were.
// The save tests block the second file with a directory and expect the first one back. Loads
// answer 2 for good, 1 for usable with a warning and 0 for refused; saves answer 1 or 0.
class ConfigPushedText : public ConfigLibTest
{
protected:
    // global.cfg and local.cfg of node 2 in a two-node cluster, loaded into the library's images.
    void SetUp() override
    {
        // The base redirects the log and initialises the library for instance 0, so it has to run
        // before the first load.
        ConfigLibTest::SetUp();
        // One camera per node gives node 1 camera 1 and node 2 camera 2, which is why a message
        // further down speaks of cameras 2-2.
        WriteConfig("global.cfg", GlobalText({1, 1}));
        WriteConfig("local.cfg", "NodeID = 2\n");
        // Global goes first because a local text is judged against a global image: NodeID = 2 is
        // refused when that image has one node.
        ASSERT_EQ(ConfigLib_Load_Global(), 2u);
        ASSERT_EQ(ConfigLib_Load_Local(), 2u);
        m_global = ReadConfig("global.cfg");
        m_local = ReadConfig("local.cfg");
    }

    // The library's images still hold what SetUp loaded.
    void ExpectImagesUnchanged()
    {
        // The first global text in the tests has the name "Other" and 3 nodes, so a load that
        // wrote into the images would show here.
        EXPECT_STREQ(ConfigFile_GetStructPtr_Global()->ClusterName, "Test");
        EXPECT_EQ(ConfigFile_GetStructPtr_Global()->NodeCount, 2u);
        EXPECT_EQ(ConfigFile_GetStructPtr_Local()->NodeID, 2u);
    }
    void ExpectFilesUnchanged()
    {
        EXPECT_EQ(ReadConfig("global.cfg"), m_global);
        EXPECT_EQ(ReadConfig("local.cfg"), m_local);
    }

    std::string m_global, m_local;
};

TEST_F(ConfigPushedText, GlobalTextsLoadInMemoryWithTheFilesMessages)
{
    const struct
    {
        const char* title;
        const char* text;
        unsigned result;
        // Several messages are joined by a line feed, with none after the last.
        const char* messages;
    } cases[] = {
        {"valid", "ClusterName = \"Other\"\nNodeCount = 3\nCamerasConnectedToNode2 = 4\n", 2, ""},
        {"misspelled key", "ClusterName = \"Test\"\nNodeCgunt = 2\n", 0,
         "Config: Line 2 of 'pushed global configuration': unknown key 'nodecgunt' ignored\n"
         "Config: 'NodeCount' is not defined"},
        {"nothing at all", "", 0, "Config: 'ClusterName' is not defined\nConfig: 'NodeCount' is not defined"},
        {"fatal key error", "ClusterName = \"Test\"\nNodeCount = 65\n", 0, "Config: 'NodeCount' is too big"},
        {"too many cameras",
         "ClusterName = \"Test\"\nNodeCount = 2\nCamerasConnectedToNode1 = 40\nCamerasConnectedToNode2 = 40\n", 0,
         "Config: Max cameras per node is 64"},
        {"warning", "ClusterName = \"Test\"\nNodeCount = 2\nCamerasConnectedToNode3 = 1\n", 1,
         "Config: 'CamerasConnectedToNode' refers to incorrect node"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        CONFIGURATION__GLOBAL record;
        std::string messages;
        EXPECT_EQ(ConfigLib_Load_Global_Text(c.text, &record, &messages), c.result);
        EXPECT_EQ(messages, c.messages);
        // TakeMessages also clears the captured log, so the next case starts with an empty one.
        EXPECT_TRUE(TakeMessages().empty()) << "handed back, not logged";
        ExpectImagesUnchanged();
    }
    CONFIGURATION__GLOBAL record;
    ASSERT_EQ(ConfigLib_Load_Global_Text(cases[0].text, &record, nullptr), 2u);
    EXPECT_STREQ(record.ClusterName, "Other");
    // Only node 2 has cameras, so entry 0 is not the count of node 1 but the cluster's total of 4.
    EXPECT_EQ(record.DeviceCount[CAPTURE_DEVICE_TYPE__CAMERA][0], 4u);
    // Device IDs run on from node to node, starting at 1: node 1 has none, node 2 takes 1 to 4, so
    // node 3 would start at 5.
    EXPECT_EQ(record.FirstDeviceID[CAPTURE_DEVICE_TYPE__CAMERA][3], 5u);

    // Without a place for them the messages are logged as a load of the file logs them.
    EXPECT_EQ(ConfigLib_Load_Global_Text(cases[1].text, &record, nullptr), 0u);
    EXPECT_THAT(TakeMessages(), ::testing::ElementsAre(
                                    "Config: Line 2 of 'pushed global configuration': unknown key 'nodecgunt' ignored",
                                    "Config: 'NodeCount' is not defined"));
}

// The caller chooses the global image, so a local text can be judged against a global one that the
// library itself has not loaded. The same NodeID = 2 passes with current and is refused with
// oneNode.
TEST_F(ConfigPushedText, LocalTextsLoadAgainstTheGlobalImageGiven)
{
    CONFIGURATION__GLOBAL oneNode;
    ASSERT_EQ(ConfigLib_Load_Global_Text("ClusterName = \"Test\"\nNodeCount = 1\nCamerasConnectedToNode1 = 1\n",
                                         &oneNode, nullptr),
              2u);
    // This refers to the library's own image and is no copy, so the image check in the loop also
    // covers the global record handed in.
    const CONFIGURATION__GLOBAL& current = *ConfigFile_GetStructPtr_Global();
    const struct
    {
        const char* title;
        const CONFIGURATION__GLOBAL* global;
        const char* text;
        unsigned result;
        const char* messages;
    } cases[] = {
        {"valid", &current, "NodeID = 2\nOptions = 10\n", 2, ""},
        {"NodeID beyond the node count", &oneNode, "NodeID = 2\n", 0, "Config: Invalid 'NodeID'"},
        {"NodeID twice", &current, "NodeID = 2\nNodeID = 2\n", 0, "Config: Miltiple definitions of tag 'NodeID'"},
        {"no NodeID", &current, "Options = 10\n", 0, "Config: 'NodeID' is not defined"},
        {"section without its plugin", &current, "NodeID = 2\n[Camera]\n", 1,
         "Config: 'CaptureDevice' is not defined correctly for cameras 2-2"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        CONFIGURATION__LOCAL record;
        std::string messages;
        EXPECT_EQ(ConfigLib_Load_Local_Text(c.text, c.global, &record, &messages), c.result);
        EXPECT_EQ(messages, c.messages);
        EXPECT_TRUE(TakeMessages().empty());
        ExpectImagesUnchanged();
    }
    CONFIGURATION__LOCAL record;
    ASSERT_EQ(ConfigLib_Load_Local_Text(cases[0].text, &current, &record, nullptr), 2u);
    // Options is read as hexadecimal: the text 10 gives 0x10, which is 16 in decimal.
    EXPECT_EQ(record.Options, 0x10u);
}

// A key no loader reads is noted with its line and the name of what was read; the note changes no
// result, so a file with a key from another version of a program still loads as written.
TEST_F(ConfigPushedText, UnknownKeysAreNotedWithTheirLineAndChangeNoResult)
{
    const std::string cluster = "ClusterName = \"Test\"\nNodeCount = 2\n";
    const struct
    {
        const char* title;
        bool local;
        std::string text;
        unsigned result;
        // Null marks the long key case, whose expected message is put together after the load.
        const char* messages;
    } cases[] = {
        {"misspelled global key", false, cluster + "LogLevelNod = 1\n", 2,
         "Config: Line 3 of 'pushed global configuration': unknown key 'loglevelnod' ignored"},
        {"numbered keys and a line without '='", false,
         cluster + "\nCamerasConnectedToNode2 = 1\nCameras2 = 1\nverbose\n", 2,
         "Config: Line 5 of 'pushed global configuration': unknown key 'cameras2' ignored\n"
         "Config: Line 6 of 'pushed global configuration': unknown key 'verbose' ignored"},
        {"note beside a warning", false, cluster + "CamerasConnectedToNode3 = 1\nX = 1\n", 1,
         "Config: 'CamerasConnectedToNode' refers to incorrect node\n"
         "Config: Line 4 of 'pushed global configuration': unknown key 'x' ignored"},
        {"misspelled recording drive", true, "NodeID = 2\nRecordingStorag1 = \"/mnt/a\"\n", 2,
         "Config: Line 2 of 'pushed local configuration': unknown key 'recordingstorag1' ignored"},
        {"every key of a section", true,
         "NodeID = 2\n[Camera]\nCaptureDevice = \"GigE\", \"grab_genicam\"\nCameraModel2 = \"Basler\", \"camctl_basler\"\n"
         "CTI = \"p.cti\", \"GEV\"\nSyncMode = 1\nMaxDMABuffers = 4\nMaxDetectionTime = 9\nDeviceOptions = 1\nLinkSpeed = 1\n"
         "Cti2 = 1\n",
         2, "Config: Line 11 of 'pushed local configuration': unknown key 'cti2' ignored"},
        {"long key shown cut", true, "NodeID = 2\n" + std::string(100, 'k') + "=1\n", 2, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        std::string messages;
        if (c.local)
        {
            CONFIGURATION__LOCAL record;
            EXPECT_EQ(ConfigLib_Load_Local_Text(c.text.c_str(), ConfigFile_GetStructPtr_Global(), &record, &messages),
                      c.result);
        }
        else
        {
            CONFIGURATION__GLOBAL record;
            EXPECT_EQ(ConfigLib_Load_Global_Text(c.text.c_str(), &record, &messages), c.result);
        }
        // A note shows the first 64 characters of a long key: of the 100 here 64 remain, followed
        // by three dots.
        if (c.messages)
            EXPECT_EQ(messages, c.messages);
        else
            EXPECT_EQ(messages, "Config: Line 2 of 'pushed local configuration': unknown key '" + std::string(64, 'k') +
                                    "...' ignored");
    }

    // A file's note names the file.
    WriteConfig("local.cfg", "NodeID = 2\nLogLevelNode = 1\n");
    // LogLevelNode is a key of global.cfg, yet it is unknown here: what counts as known depends on
    // the file being read.
    EXPECT_EQ(ConfigLib_Load_Local(), 2u);
    EXPECT_THAT(TakeMessages(), ::testing::ElementsAre("Config: Line 2 of '" + ConfigPath("local.cfg").string() +
                                                       "': unknown key 'loglevelnode' ignored"));
}

TEST_F(ConfigPushedText, NullTextLoadsTheFileAsItStands)
{
    CONFIGURATION__GLOBAL global;
    CONFIGURATION__LOCAL local;
    std::string messages;
    EXPECT_EQ(ConfigLib_Load_Global_Text(nullptr, &global, &messages), 2u);
    EXPECT_EQ(global.NodeCount, 2u);
    EXPECT_EQ(ConfigLib_Load_Local_Text(nullptr, &global, &local, &messages), 2u);
    EXPECT_EQ(local.NodeID, 2u);

    // Instance 3 has a local file of its own, local3.cfg, which does not exist, so the load is
    // refused. TearDown sets the index back to 0.
    UseInstance(3);
    EXPECT_EQ(ConfigLib_Load_Local_Text(nullptr, &global, &local, &messages), 0u);
    EXPECT_EQ(messages, "Config: Cannot open config file '" + ConfigPath("local3.cfg").string() + "' (2)");
}

TEST_F(ConfigPushedText, BothTextsReplaceTheirFilesTogether)
{
    // Starts with a value other than the expected one, so the check shows that a successful save
    // writes it too.
    CONFIG_SAVE_FAILURE failure = CONFIG_SAVE_FAILURE__GLOBAL;
    ASSERT_EQ(ConfigLib_File_Save_GlobalAndLocal("new global", "new local", &failure), 1u);
    EXPECT_EQ(failure, CONFIG_SAVE_FAILURE__NONE);
    // Neither text is valid configuration, yet both are stored as given. The save does not judge
    // them, so a caller who wants that has to load the texts first.
    EXPECT_EQ(ReadConfig("global.cfg"), "new global");
    EXPECT_EQ(ReadConfig("local.cfg"), "new local");
    EXPECT_THAT(ConfigDirectoryEntries(), ::testing::ElementsAre("global.cfg", "local.cfg"));

    // A text not given leaves its file.
    ASSERT_EQ(ConfigLib_File_Save_GlobalAndLocal(nullptr, "local only", &failure), 1u);
    ASSERT_EQ(ConfigLib_File_Save_GlobalAndLocal("", "local again", &failure), 1u);
    EXPECT_EQ(ReadConfig("global.cfg"), "new global");
    EXPECT_EQ(ReadConfig("local.cfg"), "local again");
    ASSERT_EQ(ConfigLib_File_Save_GlobalAndLocal("global only", nullptr, &failure), 1u);
    EXPECT_EQ(ReadConfig("global.cfg"), "global only");
    EXPECT_EQ(ReadConfig("local.cfg"), "local again");
    EXPECT_TRUE(TakeMessages().empty());
}

// The second file fails: while its temporary file is written, or when it replaces the old file (after
// the first file was replaced already). Either way both old files stay.
TEST_F(ConfigPushedText, AFailureOfTheSecondFileLeavesBothOldFiles)
{
    struct Case
    {
        const char* title;
        const char* blocked;  // made a non-empty directory
        const char* message;
    };
    // Blocking local.cfg.tmp stops the save while the new local text is being written; blocking
    // local.cfg lets that pass and stops the replacement.
    for (const Case& c : {Case{"temporary file", "local.cfg.tmp", "Config: Cannot open config file '"},
                          Case{"rename", "local.cfg", "Config: Cannot replace config file '"}})
    {
        SCOPED_TRACE(c.title);
        std::filesystem::remove_all(ConfigPath("local.cfg"));
        // The inner directory keeps the blocker from being empty, so a file can neither be opened
        // under its name nor be renamed over it.
        std::filesystem::create_directories(ConfigPath(c.blocked) / "inside");
        // True only in the first round, where the blocker has the temporary name. In the second,
        // local.cfg is the blocking directory itself.
        if (!ConfigExists("local.cfg"))
            WriteConfig("local.cfg", m_local);
        CONFIG_SAVE_FAILURE failure = CONFIG_SAVE_FAILURE__NONE;
        EXPECT_EQ(ConfigLib_File_Save_GlobalAndLocal("new global", "new local", &failure), 0u);
        EXPECT_EQ(failure, CONFIG_SAVE_FAILURE__LOCAL);
        EXPECT_EQ(ReadConfig("global.cfg"), m_global);
        // In the second round local.cfg is a directory and has no text to compare.
        if (std::filesystem::is_regular_file(ConfigPath("local.cfg")))
        {
            EXPECT_EQ(ReadConfig("local.cfg"), m_local);
        }
        const std::vector<std::string> messages = TakeMessages();
        ASSERT_EQ(messages.size(), 1u);
        // Searching backwards from position 0 tests for a prefix; what follows the opening words
        // is not compared.
        EXPECT_EQ(messages[0].rfind(c.message, 0), 0u) << messages[0];
        EXPECT_FALSE(ConfigExists("global.cfg.tmp"));
        std::filesystem::remove_all(ConfigPath(c.blocked));
    }

    // A first file that did not exist before is removed again.
    std::filesystem::remove(ConfigPath("global.cfg"));
    std::filesystem::create_directories(ConfigPath("local.cfg") / "inside");
    EXPECT_EQ(ConfigLib_File_Save_GlobalAndLocal("new global", "new local", nullptr), 0u);
    EXPECT_FALSE(ConfigExists("global.cfg"));
    TakeMessages();
}

// The save of both records (setting push) shares the rule.
TEST_F(ConfigPushedText, RecordsSavedTogetherPutTheFirstFileBackWhenTheSecondCannotReplaceItsOld)
{
    // A copy, so the changed flag does not touch the library's image. The change makes the new
    // global.cfg differ from the old one, so a file not put back would show.
    CONFIGURATION__GLOBAL global = *ConfigFile_GetStructPtr_Global();
    global.AllowFailedDevices = true;
    std::filesystem::remove(ConfigPath("local.cfg"));
    // Only the final name is blocked, so the failure comes when the new local.cfg is to take its
    // place, not while it is being written.
    std::filesystem::create_directories(ConfigPath("local.cfg") / "inside");
    CONFIG_SAVE_FAILURE failure = CONFIG_SAVE_FAILURE__NONE;
    EXPECT_EQ(ConfigLib_Save_GlobalAndLocal(&global, ConfigFile_GetStructPtr_Local(), &failure), 0u);
    EXPECT_EQ(failure, CONFIG_SAVE_FAILURE__LOCAL);
    EXPECT_EQ(ReadConfig("global.cfg"), m_global);
    EXPECT_FALSE(ConfigExists("global.cfg.temp"));
    TakeMessages();
}

}  // namespace
}  // namespace configtest
