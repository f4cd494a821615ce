// Broken files: truncated, binary garbage, overlong lines. Every loader must give a result with
// a message for every problem, and never crash (run this under -DACQ_ASAN=ON as well).
#include <algorithm>
#include <random>

#include "ConfigTestFixture.h"

using namespace configtest;
using ::testing::ElementsAre;

namespace
{

// Feeds the loaders damaged files and checks that they return, respect their limits and explain
// what they refuse. Some tests cut the golden files at every length, edit random bytes in them or
// make up files from tokens and raw bytes; ExpectExplained then demands a message for a result
// below 2. Others sit exactly on the line length limits. The last test runs once per
// RoundTripCase: it loads a valid file with one bad line added, then saves what was loaded and
// expects no complaint. Local files are judged against the global image in the library, so
// LoadMatchingGlobal precedes loads that need a valid one.
class ConfigLibRobustnessTest : public ConfigLibTest
{
protected:
    std::string Golden(const char* name)
    {
        return acqtest::ReadFile(acqtest::SourceDir() / "tests/ConfigLib/golden" / name);
    }

    // A result below 2 must come with at least one message.
    void ExpectExplained(unsigned result, const std::string& what)
    {
        // Taken even when the result is 2, since messages left in the log could pass as the
        // explanation of a later failure.
        std::vector<std::string> messages = TakeMessages();
        EXPECT_LE(result, 2u) << what;
        // The rule works in one direction only: a result of 2 may still come with messages, as
        // unknown keys do.
        if (result < 2)
        {
            EXPECT_FALSE(messages.empty()) << what << " gave " << result << " without a message";
        }
    }

    // The global.cfg that golden/local.cfg belongs to.
    void LoadMatchingGlobal()
    {
        WriteConfig("global.cfg", GlobalText({4, 3}, {0, 2}));
        // A failed ASSERT leaves only this helper; the test that called it goes on.
        ASSERT_EQ(ConfigLib_Load_Global(), 2u);
        TakeMessages();
    }
};

TEST_F(ConfigLibRobustnessTest, TruncatedGlobalFiles)
{
    std::string golden = Golden("global.cfg");
    ASSERT_FALSE(golden.empty());
    // Both ends are included: the first round loads an empty file and the last one the whole text.
    for (size_t length = 0; length <= golden.size(); ++length)
    {
        WriteConfig("global.cfg", golden.substr(0, length));
        ExpectExplained(ConfigLib_Load_Global(), "global.cfg cut at " + std::to_string(length));
    }
}

TEST_F(ConfigLibRobustnessTest, TruncatedLocalFiles)
{
    std::string golden = Golden("local.cfg");
    ASSERT_FALSE(golden.empty());
    LoadMatchingGlobal();
    for (size_t length = 0; length <= golden.size(); ++length)
    {
        WriteConfig("local.cfg", golden.substr(0, length));
        ExpectExplained(ConfigLib_Load_Local(), "local.cfg cut at " + std::to_string(length));
    }
    // Cut inside the camera lines: the entry is short of cameras, which is reported.
    WriteConfig("local.cfg", golden.substr(0, golden.find("CameraModel6-7")));
    // What remains defines a model for camera 5 alone while the section covers 5 to 7, so the load
    // ends with a warning and not a refusal.
    EXPECT_EQ(ConfigLib_Load_Local(), 1u);
    EXPECT_THAT(TakeMessages(),
                ElementsAre("Config: Mismatch in number of defined 'CameraModel' in cameras 5-7 range"));
}

// Random files built from the files' own vocabulary and from raw bytes.
std::string RandomConfigText(std::mt19937& random, bool binary)
{
    // The equals sign, the comma and the line feed are listed twice to come up more often. The
    // numbers include neighbours around a limit, such as 4294967295, the largest 32-bit value, and
    // 4294967296.
    static const char* const tokens[] = {"NodeCount",
                                         "NodesOffline",
                                         "ManagerMachineIP",
                                         "ClusterName",
                                         "GeneralStoragePath",
                                         "CamerasConnectedToNode",
                                         "SensorsConnectedToNode",
                                         "NodeID",
                                         "IP",
                                         "MaxMemUseAllowed",
                                         "Options",
                                         "RecordingStorage",
                                         "CamerasOffline",
                                         "CameraStreamPluginName",
                                         "[Camera",
                                         "[Sensor",
                                         "]",
                                         "CaptureDevice",
                                         "CameraModel",
                                         "SyncMode",
                                         "CTI",
                                         "MAC=",
                                         "Camera#",
                                         "=",
                                         "=",
                                         "\"",
                                         ",",
                                         ",",
                                         "-",
                                         ":",
                                         ".",
                                         "%",
                                         " ",
                                         "\n",
                                         "\n",
                                         "\r\n",
                                         "\t",
                                         "0",
                                         "1",
                                         "2",
                                         "5",
                                         "7",
                                         "64",
                                         "65",
                                         "255",
                                         "256",
                                         "4294967295",
                                         "4294967296",
                                         "99999999999999999999",
                                         "ff",
                                         "1.5e38",
                                         "nan",
                                         "-1"};
    std::uniform_int_distribution<size_t> pick(0, std::size(tokens) - 1);
    // Drawn as int because the standard distribution is not specified for character types; the
    // cast narrows it afterwards.
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<size_t> length(0, 400);
    std::string text;
    size_t count = length(random);
    for (size_t i = 0; i < count; ++i)
    {
        if (binary)
            text.push_back(static_cast<char>(byte(random)));
        else
            text += tokens[pick(random)];
    }
    return text;
}

TEST_F(ConfigLibRobustnessTest, GarbageNeverCrashesAndIsExplained)
{
    // The fixed seed repeats the same files from run to run. All draws share this engine, so one
    // draw added anywhere changes the files after it.
    std::mt19937 random(20240611);
    for (int round = 0; round < 400; ++round)
    {
        // Even rounds use tokens, odd ones raw bytes. Of each four rounds the first two get the
        // valid global image, so both kinds of local file meet it; the other two keep what the
        // random global.cfg left.
        bool binary = round % 2 == 1;
        std::string what = "round " + std::to_string(round);

        WriteConfig("global.cfg", RandomConfigText(random, binary));
        ExpectExplained(ConfigLib_Load_Global(), what + " global.cfg");

        // Some rounds put a valid global image under the random local file, to reach the sections.
        if (round % 4 < 2)
            LoadMatchingGlobal();
        std::string local = RandomConfigText(random, binary);
        // Random text seldom holds a usable NodeID line, so every third round supplies one that
        // the matching global image accepts.
        if (round % 3 == 0)
            local = "NodeID = 2\n" + local;
        WriteConfig("local.cfg", local);
        ExpectExplained(ConfigLib_Load_Local(), what + " local.cfg");

        WriteConfig("camera.cfg", RandomConfigText(random, binary));
        unsigned result = ConfigLib_Load_DeviceInfo(CAPTURE_DEVICE_TYPE__CAMERA, false);
        // Bad lines in camera.cfg do not lower the result, so ExpectExplained would have nothing
        // to check here.
        EXPECT_EQ(result, 2u) << what;
        TakeMessages();

        WriteConfig("DeviceMapInfo.cfgbin", RandomConfigText(random, true));
        result = ConfigLib_Load_DeviceMap(false);
        EXPECT_TRUE(result == 0 || result == 2) << what;
        TakeMessages();
    }
}

// The golden files with a few bytes changed, removed or inserted: damage that keeps most of
// the structure reaches deep into the section and camera-line parsing.
std::string Mutate(std::mt19937& random, std::string text)
{
    static const char interesting[] = "\"=,-[]:%0123456789\n\r\t \xff";
    std::uniform_int_distribution<int> edits(1, 6);
    std::uniform_int_distribution<int> kind(0, 2);
    // sizeof counts the closing null as well: 23 characters give 24, so the last index is 22 and
    // the null is not picked.
    std::uniform_int_distribution<size_t> pickByte(0, sizeof(interesting) - 2);
    // Erasing can empty the text, and size() - 1 would then wrap to a huge index, so the loop
    // stops first.
    for (int i = edits(random); i > 0 && !text.empty(); --i)
    {
        size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(random);
        switch (kind(random))
        {
        // The byte drawn may equal the old one, so a round can leave the file undamaged and
        // rightly load with 2.
        case 0: text[at] = interesting[pickByte(random)]; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, interesting[pickByte(random)]); break;
        }
    }
    return text;
}

TEST_F(ConfigLibRobustnessTest, DamagedGoldenFilesNeverCrashAndAreExplained)
{
    std::string global = Golden("global.cfg");
    std::string local = Golden("local.cfg");
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round)
    {
        std::string what = "round " + std::to_string(round);
        WriteConfig("global.cfg", Mutate(random, global));
        ExpectExplained(ConfigLib_Load_Global(), what + " global.cfg");
        // Replaces whatever image the damaged global.cfg left, so that the damage to local.cfg is
        // tested on its own.
        LoadMatchingGlobal();
        WriteConfig("local.cfg", Mutate(random, local));
        ExpectExplained(ConfigLib_Load_Local(), what + " local.cfg");
    }
}

TEST_F(ConfigLibRobustnessTest, OverlongGlobalLineIsSkippedWholeWithAMessage)
{
    // Were the line split, its tail would read as a NodeCount line of its own.
    std::string longLine = "ClusterName = \"" + std::string(2207 - 15, 'a') + "NodeCount = 9\"";
    // The 15 characters up to the opening quote and 2192 letters fill the 2207 allowed, so
    // NodeCount = 9 starts at character 2208, just where a split would fall. The 1 expected below
    // comes from the third line.
    WriteConfig("global.cfg", "ClusterName = \"c\"\n" + longLine + "\nNodeCount = 1\n");
    EXPECT_EQ(ConfigLib_Load_Global(), 1u);
    EXPECT_THAT(TakeMessages(), ElementsAre("Config: Line 2 of '" + ConfigPath("global.cfg").string() +
                                            "' is longer than 2207 characters and was ignored"));
    EXPECT_EQ(ConfigFile_GetStructPtr_Global()->NodeCount, 1u);
    EXPECT_STREQ(ConfigFile_GetStructPtr_Global()->ClusterName, "c");
}

TEST_F(ConfigLibRobustnessTest, GlobalLineOfTheLongestLengthIsRead)
{
    // Blanks outside quotes count towards the line length but are dropped from the value.
    std::string path = "/" + std::string(2045, 'p');
    std::string line = "GeneralStoragePath = \"" + path + "\"";
    // The key, the equals sign and the quotes take 23 characters and the path 2046, together 2069,
    // so 138 blanks bring the line to exactly 2207.
    line += std::string(2207 - line.size(), ' ');
    // The carriage return belongs to the line end and is not counted; otherwise this line would be
    // one too long.
    WriteConfig("global.cfg", "ClusterName = \"c\"\nNodeCount = 1\n" + line + "\r\n");
    EXPECT_EQ(ConfigLib_Load_Global(), 2u);
    EXPECT_EQ(std::string(ConfigFile_GetStructPtr_Global()->GeneralStoragePath), path + "/");
    TakeMessages();
    // One more blank makes 2208 characters, and the line is dropped.
    WriteConfig("global.cfg", "ClusterName = \"c\"\nNodeCount = 1\n" + line + " \r\n");
    EXPECT_EQ(ConfigLib_Load_Global(), 1u);
}

TEST_F(ConfigLibRobustnessTest, OverlongLocalLineIsSkippedWholeWithAMessage)
{
    LoadMatchingGlobal();
    // Here the limit is 4095: 25 characters up to the quote and 4070 letters fill it, so a split
    // would turn the tail into a second NodeID line with another node.
    std::string longLine = "PostProcessPluginName = \"" + std::string(4095 - 25, 'x') + "NodeID = 1\"";
    WriteConfig("local.cfg", "NodeID = 2\n" + longLine + "\n");
    EXPECT_EQ(ConfigLib_Load_Local(), 1u);
    EXPECT_THAT(TakeMessages(), ElementsAre("Config: Line 2 of '" + ConfigPath("local.cfg").string() +
                                            "' is longer than 4095 characters and was ignored"));
    EXPECT_EQ(ConfigFile_GetStructPtr_Local()->NodeID, 2u);
    EXPECT_EQ(ConfigFile_GetStructPtr_Local()->PostProcessPluginName[0], 0);
}

TEST_F(ConfigLibRobustnessTest, OverlongDeviceInfoLineIsSkippedWholeWithAMessage)
{
    // The limit for device information is 2047, filled by 12 + 2035 characters; a split would make
    // the tail an entry for camera 2.
    std::string longLine = "Camera#1 = \"" + std::string(2047 - 12, 'n') + "Camera#2=x,1,1,1,1,1,1,1\"";
    WriteConfig("camera.cfg", longLine + "\nCamera#3 = \"ok\", 1,1,1,1,1,1,1\n");
    // Still 2 despite the skipped line: for this file the message alone reports it.
    EXPECT_EQ(ConfigLib_Load_DeviceInfo(CAPTURE_DEVICE_TYPE__CAMERA, false), 2u);
    EXPECT_THAT(TakeMessages(), ElementsAre("Config: Line 1 of '" + ConfigPath("camera.cfg").string() +
                                            "' is longer than 2047 characters and was ignored"));
    const CAPTURE_DEVICE_INFO_MAP& map = *ConfigFile_GetStructPtr_DeviceInfo(CAPTURE_DEVICE_TYPE__CAMERA);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.count(3), 1u);
}

TEST_F(ConfigLibRobustnessTest, HugeLinesAndManySectionsStayBounded)
{
    LoadMatchingGlobal();
    // Many sections and camera lines: a hostile file must not exhaust memory.
    std::string local = "NodeID = 2\n";
    for (int i = 0; i < 2000; ++i)
        local += "[Camera]\nCaptureDevice = \"a\", \"b\"\nCameraModel = \"m\", \"p\"\nCameraModel = \"m\", \"p\"\n";
    // A single line of 1048576 characters, far above the 4095 that local.cfg allows.
    local += std::string(1 << 20, 'z') + "\n";
    WriteConfig("local.cfg", local);
    EXPECT_EQ(ConfigLib_Load_Local(), 1u);
    TakeMessages();
    // Of the 2000 sections written, no more than 64 may be kept.
    EXPECT_LE(ConfigFile_GetStructPtr_Local()->CaptureHardware[0].size(), 64u);
}

// What the writers refuse to save, the reader refuses on its line with a message (result 1), so
// that a file that loads can always be saved again (a configuration push re-saves it).
struct RoundTripCase
{
    // Also becomes part of the test's name, so it has to be unique and may hold only letters,
    // digits and underscores.
    const char* title;
    const char* file;     // global.cfg, local.cfg or camera.cfg
    std::string line;     // added to a valid file of that kind
    std::string message;  // the reader's message; {line} and {path} stand for the line's number and the file
};

// GoogleTest finds this function by the argument's type and prints the title in place of the
// struct's raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* out)
{
    *out << c.title;
}

class ConfigLibRoundTrip : public ConfigLibRobustnessTest, public ::testing::WithParamInterface<RoundTripCase>
{
protected:
    // Replaces the first occurrence only and returns the text as it is when there is none, as with
    // the comma messages, which name neither line nor file.
    static std::string Substitute(std::string text, const std::string& placeholder, const std::string& value)
    {
        const size_t at = text.find(placeholder);
        return at == std::string::npos ? text : text.replace(at, placeholder.size(), value);
    }
    std::string Message(const RoundTripCase& c, size_t line) const
    {
        return Substitute(Substitute(c.message, "{path}", ConfigPath(c.file).string()), "{line}", std::to_string(line));
    }
};

TEST_P(ConfigLibRoundTrip, WhatLoadsCanBeSavedAgain)
{
    const RoundTripCase& c = GetParam();
    const std::string file = c.file;
    if (file == "global.cfg")
    {
        const std::string head = GlobalText({1});
        WriteConfig(file, head + c.line + "\nLogLevelNode = 3\n");
        EXPECT_EQ(ConfigLib_Load_Global(), 1u);
        EXPECT_THAT(TakeMessages(), ElementsAre(Message(c, std::count(head.begin(), head.end(), '\n') + 1)));
        EXPECT_EQ(ConfigFile_GetStructPtr_Global()->LogLevelNode, 3u) << "the lines after it are read";
        EXPECT_EQ(ConfigLib_Save_Global(ConfigFile_GetStructPtr_Global()), 1u);
        EXPECT_THAT(TakeMessages(), ElementsAre());
        // The saved file no longer holds the bad line, so the result rises from 1 to 2.
        EXPECT_EQ(ConfigLib_Load_Global(), 2u);
    }
    else if (file == "local.cfg")
    {
        LoadMatchingGlobal();
        std::string text = Golden("local.cfg");
        const size_t at = text.find("CameraModel5 =");
        ASSERT_NE(at, std::string::npos);
        // The line goes in front of CameraModel5, among the golden file's camera lines. Those all
        // stay, so ignoring the added line leaves no camera without a model and gives no second
        // message.
        text.insert(at, c.line + "\n");
        WriteConfig(file, text);
        EXPECT_EQ(ConfigLib_Load_Local(), 1u);
        // The insertion point is the start of the new line, so the line feeds before it plus one
        // give its number.
        EXPECT_THAT(TakeMessages(), ElementsAre(Message(c, std::count(text.begin(), text.begin() + at, '\n') + 1)));
        EXPECT_EQ(ConfigFile_GetStructPtr_Local()->CaptureHardware[CAPTURE_DEVICE_TYPE__CAMERA][0]->FirstDeviceID, 5u);
        EXPECT_EQ(ConfigLib_Save_Local(ConfigFile_GetStructPtr_Local()), 1u);
        EXPECT_THAT(TakeMessages(), ElementsAre());
        EXPECT_EQ(ConfigLib_Load_Local(), 2u);
    }
    else
    {
        WriteConfig(file, c.line + "\nCamera#3 = \"kept\", 1,2,3,4,5,6,7\n");
        EXPECT_EQ(ConfigLib_Load_DeviceInfo(CAPTURE_DEVICE_TYPE__CAMERA, false), 2u);
        EXPECT_THAT(TakeMessages(), ElementsAre(Message(c, 1)));
        const CAPTURE_DEVICE_INFO_MAP& map = *ConfigFile_GetStructPtr_DeviceInfo(CAPTURE_DEVICE_TYPE__CAMERA);
        ASSERT_EQ(map.size(), 1u);
        // The save takes records and hashes as two lists; filling them in one loop keeps equal
        // positions on the same device.
        std::vector<CAPTURE_DEVICE_INFO> records;
        std::vector<uint32_t> hashes;
        for (const auto& [hash, info] : map)
        {
            hashes.push_back(hash);
            records.push_back(info);
        }
        EXPECT_EQ(ConfigLib_Save_DeviceInfo(CAPTURE_DEVICE_TYPE__CAMERA, records, hashes), 1u);
        EXPECT_THAT(TakeMessages(), ElementsAre());
    }
}

const char kLineBreak[] = "Config: Line {line} of '{path}' holds a line break inside quotes and was ignored";

// In these cases the comma or carriage return stands inside quotes, where it belongs to the value
// and does not end it.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigLibRoundTrip,
    ::testing::Values(
        RoundTripCase{"StoragePathWithCarriageReturn", "global.cfg", "GeneralStoragePath = \"/mnt/a\rb\"", kLineBreak},
        RoundTripCase{"RangePluginWithComma", "local.cfg", "CameraModel6-7 = \"Basler\", \"camctl,basler\"",
                      "Config: Cannot use camera plugin 'camctl,basler': it contains a comma; line ignored"},
        RoundTripCase{"PluginWithCommaBeforeTheMac", "local.cfg",
                      "CameraModel = \"Basler\", \"camctl,basler\", MAC=00:30:53:2A:1B:2C",
                      "Config: Cannot use camera plugin 'camctl,basler': it contains a comma; line ignored"},
        RoundTripCase{"ProducerWithCarriageReturn", "local.cfg", "CTI = \"/opt/a\r.cti\", \"GEV\"", kLineBreak},
        RoundTripCase{"DeviceNameWithCarriageReturn", "camera.cfg", "Camera#1 = \"Left\rRight\", 1,2,3,4,5,6,7",
                      kLineBreak}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.title); });

}  // namespace
