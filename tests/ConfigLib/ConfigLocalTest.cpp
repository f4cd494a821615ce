// local.cfg: keys, sections, camera records, validation against global.cfg, writer.
#include <cmath>
#include <cstring>
#include <functional>

#include "ConfigTestFixture.h"

using namespace configtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace
{

using CameraEntry = CONFIGURATION__CAPTURE_HARDWARE__CAMERA;

// Returns one [Camera] entry of the loaded record. The downcast holds only because index 0 of
// CaptureHardware stores camera entries; sensor entries at index 1 are plain
// CONFIGURATION__CAPTURE_HARDWARE objects. An index past the end makes at() throw, which ends the
// test instead of reading stray memory.
const CameraEntry& Camera(const CONFIGURATION__LOCAL& local, size_t index)
{
    return *static_cast<const CameraEntry*>(local.CaptureHardware[0].at(index));
}

// Collects the global IDs in stored order, so an ElementsAre check on the result covers the order
// of the camera records as well as their values.
std::vector<uint32_t> CameraIDs(const CameraEntry& entry)
{
    std::vector<uint32_t> ids;
    for (const auto* camera : entry.Cameras)
        ids.push_back(camera->GlobalID);
    return ids;
}

// Shared base of the local.cfg tests. Local parsing checks device numbers against the global
// record, so a test calls LoadGlobal() before Load(); tests that only save can leave it out.
class ConfigLibLocalTest : public ConfigLibTest
{
protected:
    // Node 1: 4 cameras (1-4), no sensor; node 2: 3 cameras (5-7), 2 sensors (1-2).
    void LoadGlobal(const std::string& text = GlobalText({4, 3}, {0, 2}))
    {
        // The assertion below returns from this helper only, so a test carries on even when the
        // global file was not accepted.
        WriteConfig("global.cfg", text);
        ASSERT_EQ(ConfigLib_Load_Global(), 2u);
        // Drops whatever the global load reported, so that the next TakeMessages() in a test shows
        // only messages of the local load or save.
        TakeMessages();
    }
    // Writes the text under the name the current instance reads, then loads it. The result is 2
    // for a load without complaints, 1 for a load with at least one message, and 0 when the file
    // or its NodeID is unusable.
    unsigned Load(const std::string& text)
    {
        WriteConfig(LocalName(), text);
        return ConfigLib_Load_Local();
    }
    std::string LocalName() const
    {
        // Indexes 0 and 1 share the plain name and higher ones put the number into it: index 3
        // gives local3.cfg.
        return g_uiConfigIdx >= 2 ? "local" + std::to_string(g_uiConfigIdx) + ".cfg" : "local.cfg";
    }
    // Refers to the library's own record, not a copy, so a reference kept across a second load no
    // longer describes the first one.
    const CONFIGURATION__LOCAL& Local() { return *ConfigFile_GetStructPtr_Local(); }
};

// One row of the table test: a text for local.cfg and what loading it must produce.
struct LocalCase
{
    const char* name;
    std::string text;
    // Return value of the load. In the table, 2 goes with an empty message list, while 1 and 0
    // come with at least one message.
    unsigned result;
    // Complete list in the order of reporting; an extra, missing or swapped message fails the
    // case.
    std::vector<std::string> messages;
    // Looks at the loaded record after the result and messages were compared. It may be null when
    // those two already say enough.
    std::function<void(const CONFIGURATION__LOCAL&)> check;
};

// GoogleTest finds this overload through the argument's namespace and uses it to print the
// parameter. Without it a failure would show the raw bytes of the struct.
void PrintTo(const LocalCase& c, std::ostream* os)
{
    *os << c.name;
}

// NodeID has to come before any section header, because the node decides which global device
// numbers a section may name. That is why nearly all texts start with this line.
const std::string kNode2 = "NodeID = 2\n";
const std::string kCameraDevice = "CaptureDevice = \"GigE Vision\", \"grab_genicam\"\n";
const std::string kSensors = "[Sensor]\nCaptureDevice = \"Box\", \"SensorEmulator\"\n";

// Builds the table for the cluster of LoadGlobal(), in which node 2 owns cameras 5-7 and sensors
// 1-2. Message texts are compared literally. A bad header is quoted in lower case and without
// blanks, so "[Camera 5-]" is expected as '[camera5-]'. A numbered CameraModel range needs two
// different, rising IDs inside its section: 7-6, 6-6 and 5-8 are all refused.
std::vector<LocalCase> LocalCases()
{
    return {
        {"WholeRangeSection",
         kNode2 + "[Camera]\n" + kCameraDevice + "CameraModel = \"Basler\", \"camctl_basler\"\n",
         2,
         {},
         [](const CONFIGURATION__LOCAL& l) {
             // ASSERT leaves the lambda on failure, so the entry is not fetched from an empty
             // list.
             ASSERT_EQ(l.CaptureHardware[0].size(), 1u);
             const CameraEntry& e = Camera(l, 0);
             EXPECT_EQ(e.DeviceType, 0u);
             EXPECT_STREQ(e.Name, "GigE Vision");
             EXPECT_STREQ(e.PluginName, "grab_genicam");
             // A header without numbers takes all cameras of the node. Node 1 has 1-4, so the
             // three cameras of node 2 are 5, 6 and 7.
             EXPECT_EQ(e.FirstDeviceID, 5u);
             EXPECT_EQ(e.LastDeviceID, 7u);
             EXPECT_THAT(CameraIDs(e), ElementsAre(5u, 6u, 7u));
             // A CameraModel key without a number applies to the whole section; the last record is
             // checked to show that it reached the end of the range.
             EXPECT_STREQ(e.Cameras[2]->Model, "Basler");
             EXPECT_STREQ(e.Cameras[2]->PluginName, "camctl_basler");
             // The text gives neither vendor patterns nor a MAC, and both stay empty: a zero first
             // character and the value 0.
             EXPECT_EQ(e.Cameras[2]->VendorPatterns[0], 0);
             EXPECT_EQ(e.Cameras[2]->MAC, 0u);
         }},
        {"SingleIDOutsideNode",
         kNode2 + "[Camera 9]\n",
         1,
         {"Config: Specified Camera ID is incorrect (9) for Node 2"},
         [](const CONFIGURATION__LOCAL& l) { EXPECT_TRUE(l.CaptureHardware[0].empty()); }},
        {"SingleIDZero",
         kNode2 + "[Camera 0]\n",
         1,
         {"Config: Specified Camera ID is incorrect (0) for Node 2"},
         nullptr},
        {"RangeOutsideNode",
         kNode2 + "[Camera 6-9]\n",
         1,
         {"Config: Specified Camera ID range is incorrect [6-9] for Node 2"},
         nullptr},
        {"RangeReversed",
         kNode2 + "[Camera 7-5]\n",
         1,
         {"Config: Specified Camera ID range is incorrect [7-5] for Node 2"},
         nullptr},
        {"InvalidSelector",
         kNode2 + "[Camera x]\n[Camera 5-]\n",
         1,
         {"Config: Invalid device selector '[camerax]'", "Config: Invalid device selector '[camera5-]'"},
         nullptr},
        {"CameraModelRange",
         kNode2 + "[Camera 5-7]\n" + kCameraDevice + "CameraModel5 = \"A\", \"pa\"\nCameraModel6-7 = \"B\", \"pb\"\n",
         2,
         {},
         [](const CONFIGURATION__LOCAL& l) {
             // CameraModel5 fills the record at index 0 and CameraModel6-7 those at 1 and 2, so
             // IDs are turned into positions relative to the section's first camera.
             EXPECT_THAT(CameraIDs(Camera(l, 0)), ElementsAre(5u, 6u, 7u));
             EXPECT_STREQ(Camera(l, 0).Cameras[1]->Model, "B");
             EXPECT_STREQ(Camera(l, 0).Cameras[2]->PluginName, "pb");
         }},
        {"CameraModelBadRanges",
         kNode2 + "[Camera]\n" + kCameraDevice +
             "CameraModel = \"A\", \"p\"\nCameraModel7-6 = \"B\", \"p\"\n"
             "CameraModel6-6 = \"B\", \"p\"\nCameraModel5-8 = \"B\", \"p\"\n",
         1,
         {"Config: Specified Camera IDs are incorrect (7-6)", "Config: Specified Camera IDs are incorrect (6-6)",
          "Config: Specified Camera IDs are incorrect (5-8)"},
         [](const CONFIGURATION__LOCAL& l) { EXPECT_EQ(Camera(l, 0).Cameras.size(), 3u); }},
        {"CameraModelSingleOutsideSection",
         kNode2 + "[Camera 5-6]\n" + kCameraDevice +
             "CameraModel = \"A\", \"p\"\n"
             "CameraModel7 = \"B\", \"p\"\n[Camera 7]\n" +
             kCameraDevice + "CameraModel7 = \"B\", \"p\"\n",
         1,
         {"Config: Specified Camera ID is incorrect (7)"},
         nullptr},
        {"MismatchInNumber",
         kNode2 + "[Camera]\n" + kCameraDevice + "CameraModel5-6 = \"A\", \"p\"\n",
         1,
         {"Config: Mismatch in number of defined 'CameraModel' in cameras 5-7 range"},
         nullptr},
        {"Overlap",
         kNode2 + "[Camera 5-6]\n" + kCameraDevice + "CameraModel = \"A\", \"p\"\n[Camera 6-7]\n" + kCameraDevice +
             "CameraModel = \"A\", \"p\"\n",
         1,
         {"Config: Invalid cameras range specified 6-7 (overlaping)"},
         nullptr},
        {"NotAllDefined",
         kNode2 + "[Camera 5-6]\n" + kCameraDevice + "CameraModel = \"A\", \"p\"\n",
         1,
         {"Config: Not all [Camera] are defined"},
         nullptr},
        {"NotAllSensorsDefined",
         kNode2 + "[Camera]\n" + kCameraDevice +
             "CameraModel = \"A\", \"p\"\n[Sensor 2]\n"
             "CaptureDevice = \"Box\", \"SensorEmulator\"\n",
         1,
         {"Config: Not all [Sensor] are defined"},
         nullptr},
        {"FirstFailedCheckEndsValidation",
         kNode2 + "[Camera 5-6]\nCameraModel = \"A\", \"p\"\n[Sensor 2]\n",
         1,
         {"Config: 'CaptureDevice' is not defined correctly for cameras 5-6"},
         nullptr},
        {"MacFiveBytes",
         kNode2 + "[Camera]\n" + kCameraDevice +
             "CameraModel5 = \"A\", \"p\", MAC=00:11:22:33:44\n"
             "CameraModel6-7 = \"A\", \"p\"\n",
         1,
         {"Config: Specified MAC for camera 5 is incorrect"},
         [](const CONFIGURATION__LOCAL& l) { EXPECT_EQ(Camera(l, 0).Cameras[0]->MAC, 0u); }},
        {"MacByteAbove255",
         kNode2 + "[Camera]\n" + kCameraDevice + "CameraModel = \"A\", \"p\", MAC=100:11:22:33:44:55\n",
         1,
         {"Config: Specified MAC for camera 5 is incorrect", "Config: Specified MAC for camera 6 is incorrect",
          "Config: Specified MAC for camera 7 is incorrect"},
         nullptr},
        {"MacSixBytes",
         kNode2 + "[Camera]\n" + kCameraDevice +
             "CameraModel5 = \"A\", \"p\", MAC=A0:11:22:33:44:5f\n"
             "CameraModel6-7 = \"A\", \"p\"\n",
         2,
         {},
         [](const CONFIGURATION__LOCAL& l) { EXPECT_EQ(Camera(l, 0).Cameras[0]->MAC, 0xA0112233445Full); }},
        {"CameraSettings",
         kNode2 + "[Camera]\n" + kCameraDevice +
             "CTI = \"/opt/GenTL/Prod.cti\", \"GEV\"\nSyncMode = 4\n"
             "MaxDMABuffers = 12\nMaxDetectionTime = 3000\nDeviceOptions = 1F\n"
             "LinkSpeed = 2\nCameraModel = \"A\", \"p\"\n",
         2,
         {},
         [](const CONFIGURATION__LOCAL& l) {
             const CameraEntry& e = Camera(l, 0);
             EXPECT_STREQ(e.CTI, "/opt/GenTL/Prod.cti");
             EXPECT_STREQ(e.Interface, "GEV");
             EXPECT_EQ(e.SyncMode, 4u);
             EXPECT_EQ(e.MaxDMABuffers, 12u);
             EXPECT_EQ(e.MaxDetectionTime, 3000u);
             // DeviceOptions is read as hexadecimal, so 1F becomes 31, while the buffer count and
             // detection time above are decimal.
             EXPECT_EQ(e.DeviceOptions, 0x1Fu);
             EXPECT_EQ(e.LinkSpeed, 2u);
             EXPECT_EQ(e.HardwareKind, 0u);
         }},
        {"SyncModeFive",
         kNode2 + "[Camera]\n" + kCameraDevice + "SyncMode = 5\nCameraModel = \"A\", \"p\"\n",
         1,
         {"Config: Specified sync mode is incorrect (5)"},
         [](const CONFIGURATION__LOCAL& l) { EXPECT_EQ(Camera(l, 0).SyncMode, 0u); }},
        {"SensorSectionIgnoresCameraKeys",
         kNode2 + kSensors + "SyncMode = 3\nCameraModel = \"A\", \"p\"\n",
         2,
         {},
         [](const CONFIGURATION__LOCAL& l) {
             // SyncMode and CameraModel are camera keys. Inside a [Sensor] section they are
             // skipped without a message, and the load still returns 2.
             ASSERT_EQ(l.CaptureHardware[1].size(), 1u);
             const CONFIGURATION__CAPTURE_HARDWARE* e = l.CaptureHardware[1][0];
             EXPECT_EQ(e->DeviceType, 1u);
             // Shows that a sensor entry is a plain base object. Code that casts entries to
             // CameraEntry must therefore check the device type first.
             EXPECT_EQ(dynamic_cast<const CameraEntry*>(e), nullptr);
             // Sensors are numbered separately from cameras. Node 1 has none, so node 2 starts at
             // 1 although its first camera is 5.
             EXPECT_EQ(e->FirstDeviceID, 1u);
             EXPECT_EQ(e->LastDeviceID, 2u);
             EXPECT_STREQ(e->PluginName, "SensorEmulator");
         }},
        {"OptionsClosesSection",
         kNode2 + "[Camera]\nOptions = 8\n" + kCameraDevice + "CameraModel = \"A\", \"p\"\n",
         1,
         {"Config: 'CaptureDevice' is not defined correctly for cameras 5-7"},
         [](const CONFIGURATION__LOCAL& l) {
             // Options belongs to the node, so it is stored and at the same time ends the [Camera]
             // section. The CaptureDevice and CameraModel lines after it no longer reach the
             // entry, yet only the CaptureDevice message appears, because validation stops at the
             // first failed check.
             EXPECT_EQ(l.Options, 8u);
             EXPECT_EQ(Camera(l, 0).PluginName[0], 0);
         }},
        {"UnknownHeaderClosesSection",
         kNode2 + "[Camera]\n" + kCameraDevice + "[Other]\nCameraModel = \"A\", \"p\"\n",
         1,
         {"Config: Mismatch in number of defined 'CameraModel' in cameras 5-7 range"},
         nullptr},
        {"HeaderBeforeNodeID",
         "[Camera]\nNodeID = 2\n",
         1,
         {"Config: 'NodeID' should be defined first"},
         [](const CONFIGURATION__LOCAL& l) { EXPECT_TRUE(l.CaptureHardware[0].empty()); }},
        {"NodeIDTwice", kNode2 + kNode2, 0, {"Config: Miltiple definitions of tag 'NodeID'"}, nullptr},
        {"NodeIDAboveNodeCount", "NodeID = 3\n", 0, {"Config: Invalid 'NodeID'"}, nullptr},
        {"NodeIDMissing", "IP = 10.0.0.1\n", 0, {"Config: 'NodeID' is not defined"}, nullptr},
        {"RecordingStorageGapKeepsLaterDrive",
         kNode2 + "RecordingStorage1 = \"/mnt/a\"\nRecordingStorage3 = \"/mnt/C\"\n",
         1,
         {"Config: RecordingStorage2 is not defined"},
         [](const CONFIGURATION__LOCAL& l) {
             // Accepted drives are packed together: RecordingStorage3 moves to index 1 and the
             // slot at index 2 stays empty. The gap costs a message and the result 2, but not the
             // later drive. A slash is added to each path.
             EXPECT_EQ(l.RecordingStorageCount, 2u);
             EXPECT_STREQ(l.RecordingStorage[0], "/mnt/a/");
             EXPECT_STREQ(l.RecordingStorage[1], "/mnt/C/");
             EXPECT_EQ(l.RecordingStorage[2][0], 0);
         }},
        {"RecordingStorageNumbers",
         kNode2 + "RecordingStorage0 = \"/a\"\nRecordingStorage16 = \"/b\"\nRecordingStorage15 = \"/c\\\"\n"
                  "RecordingStorage15 = \"/d\"\n",
         1,
         {"Config: Invalid RecordingStorage number (0)", "Config: Invalid RecordingStorage number (16)",
          "Config: RecordingStorage15 is defined more than once", "Config: RecordingStorage1 is not defined",
          "Config: RecordingStorage2 is not defined", "Config: RecordingStorage3 is not defined",
          "Config: RecordingStorage4 is not defined", "Config: RecordingStorage5 is not defined",
          "Config: RecordingStorage6 is not defined", "Config: RecordingStorage7 is not defined",
          "Config: RecordingStorage8 is not defined", "Config: RecordingStorage9 is not defined",
          "Config: RecordingStorage10 is not defined", "Config: RecordingStorage11 is not defined",
          "Config: RecordingStorage12 is not defined", "Config: RecordingStorage13 is not defined",
          "Config: RecordingStorage14 is not defined"},
         [](const CONFIGURATION__LOCAL& l) {
             // Numbers 0 and 16 are refused, and of the two lines for 15 the first one wins. That
             // drive ends up at index 0, and the fourteen numbers before it are each reported as
             // missing. Its path already ends in a backslash, so no slash is added; the backslash
             // does not escape the closing quote either.
             EXPECT_EQ(l.RecordingStorageCount, 1u);
             EXPECT_STREQ(l.RecordingStorage[0], "/c\\");
         }},
        {"RecordingStorageOneCharacter",
         kNode2 + "RecordingStorage1 = \"x\"\n",
         2,
         {},
         [](const CONFIGURATION__LOCAL& l) { EXPECT_STREQ(l.RecordingStorage[0], "x"); }},
        {"RecordingStorageWithoutRoomForSeparator",
         kNode2 + "RecordingStorage1 = \"/" + std::string(2046, 'r') + "\"\n",
         1,
         {"Config: 'RecordingStorage1' is too long (2047 characters), value ignored"},
         [](const CONFIGURATION__LOCAL& l) { EXPECT_EQ(l.RecordingStorageCount, 0u); }},
        {"OfflineLists",
         kNode2 + "CamerasOffline = 1, 65, 3\nSensorsOffline = 64\n",
         1,
         {"Config: Invalid device number in offline list (65)"},
         [](const CONFIGURATION__LOCAL& l) {
             // The array is indexed by device number itself, starting at 1, with the device type
             // as first index. The refused 65 does not stop the list: 1 before it and 3 after it
             // are both set, and 64 is still accepted.
             EXPECT_TRUE(l.DeviceOffline[0][1]);
             EXPECT_FALSE(l.DeviceOffline[0][2]);
             EXPECT_TRUE(l.DeviceOffline[0][3]);
             EXPECT_TRUE(l.DeviceOffline[1][64]);
         }},
        {"NodeSettings",
         kNode2 + "IP = 10.1.2.3, 255.255.0.0\nMaxMemUseAllowed = 35%\nOptions = a0\n"
                  "CameraStreamPluginName = \"CamStream\"\nSensorStreamPluginName = \"SenStream\"\n"
                  "CaptureProcessPluginName = \"Cap Proc\"\nPostProcessPluginName = \"Post\"\n",
         2,
         {},
         [](const CONFIGURATION__LOCAL& l) {
             EXPECT_EQ(l.IP[0], 10u | 1u << 8 | 2u << 16 | 3u << 24);
             EXPECT_EQ(l.IP[1], 0x0000FFFFu);
             // The file holds a percentage and the record a fraction: 35% is stored as 0.35. The
             // next case shows that 150% is cut to 1.0 without a message.
             EXPECT_FLOAT_EQ(l.MaxMemUseAllowed, 0.35f);
             EXPECT_EQ(l.Options, 0xA0u);
             EXPECT_STREQ(l.StreamPluginName[0], "CamStream");
             EXPECT_STREQ(l.StreamPluginName[1], "SenStream");
             EXPECT_STREQ(l.CaptureProcessPluginName, "Cap Proc");
             EXPECT_STREQ(l.PostProcessPluginName, "Post");
         }},
        {"MemoryShareCappedAtOne",
         kNode2 + "MaxMemUseAllowed = 150%\n",
         2,
         {},
         [](const CONFIGURATION__LOCAL& l) { EXPECT_FLOAT_EQ(l.MaxMemUseAllowed, 1.0f); }},
        {"AddressOctetAbove255",
         kNode2 + "IP = 10.1.2.256\n",
         1,
         {"Config: Invalid 'IP' (10.1.2.256): a number is above 255, value ignored"},
         [](const CONFIGURATION__LOCAL& l) { EXPECT_EQ(l.IP[0], 0u); }},
        {"SectionKeyAfterClosingKeyIgnored",
         kNode2 + "[Camera]\n" + kCameraDevice +
             "RecordingStorage1 = \"/r\"\n"
             "CameraModel = \"A\", \"p\"\n",
         1,
         {"Config: Mismatch in number of defined 'CameraModel' in cameras 5-7 range"},
         nullptr},
        {"SectionKeyWithoutSectionIgnored",
         kNode2 + kCameraDevice + "SyncMode = 9\n",
         2,
         {},
         [](const CONFIGURATION__LOCAL& l) { EXPECT_TRUE(l.CaptureHardware[0].empty()); }},
    };
}

// Joins the fixture with the table row, so each row runs as a test of its own with a fresh
// fixture.
class ConfigLibLocalLines : public ConfigLibLocalTest, public ::testing::WithParamInterface<LocalCase>
{};

TEST_P(ConfigLibLocalLines, LineGivesRecordResultAndMessages)
{
    // Has to come first: the node number and the device ranges in the local text are checked
    // against this record.
    LoadGlobal();
    const LocalCase& c = GetParam();
    EXPECT_EQ(Load(c.text), c.result);
    // Taken right after the load and before the record is examined, so a wrong message shows up
    // even if the check then stops early.
    EXPECT_EQ(TakeMessages(), c.messages);
    if (c.check)
        c.check(Local());
}

// The row name becomes part of the test name. GoogleTest therefore needs it to be unique in the
// table and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(ConfigLib, ConfigLibLocalLines, ::testing::ValuesIn(LocalCases()),
                         [](const ::testing::TestParamInfo<LocalCase>& info) { return std::string(info.param.name); });

// The number in brackets is the system error code; 2 is ENOENT, no such file. Global is loaded
// first, so the missing local file is the only thing left to complain about.
TEST_F(ConfigLibLocalTest, MissingFileFailsWithPathAndError)
{
    LoadGlobal();
    EXPECT_EQ(ConfigLib_Load_Local(), 0u);
    EXPECT_THAT(TakeMessages(),
                ElementsAre("Config: Cannot open config file '" + ConfigPath("local.cfg").string() + "' (2)"));
}

TEST_F(ConfigLibLocalTest, SixtyFourDevicesAllCovered)
{
    // One node owns all 64 cameras and there are no sensors, so the two sections together must
    // cover 1-64 exactly for the result 2.
    LoadGlobal(GlobalText({64}));
    EXPECT_EQ(Load("NodeID = 1\n[Camera 1-32]\n" + kCameraDevice + "CameraModel = \"A\", \"p\"\n[Camera 33-64]\n" +
                   kCameraDevice + "CameraModel = \"B\", \"q\"\n"),
              2u);
    EXPECT_THAT(TakeMessages(), IsEmpty());
    // Entry 1 is the second section, 33-64, so its last record must carry ID 64.
    EXPECT_EQ(Camera(Local(), 1).Cameras.back()->GlobalID, 64u);
}

TEST_F(ConfigLibLocalTest, NodeWithoutGlobalRangeGetsNoSection)
{
    LoadGlobal();
    // A damaged global image: no first ID for node 2.
    ConfigFile_GetStructPtr_Global()->FirstDeviceID[0][2] = 0;
    // The loader uses the global record in memory, so the zero set above takes effect without
    // rewriting global.cfg. The header then creates no entry, and the CaptureDevice line that
    // follows is skipped with no message of its own.
    EXPECT_EQ(Load(kNode2 + "[Camera]\n" + kCameraDevice), 1u);
    EXPECT_THAT(TakeMessages(),
                ElementsAre("Config: Correct Global config is required to process Local configuration"));
    EXPECT_TRUE(Local().CaptureHardware[0].empty());
}

TEST_F(ConfigLibLocalTest, ReloadReplacesEntries)
{
    LoadGlobal();
    ASSERT_EQ(Load(kNode2 + "[Camera]\n" + kCameraDevice + "CameraModel = \"A\", \"p\"\n" + kSensors), 2u);
    // The second text has no sections, so entries left in the lists could only come from the first
    // load. It also shows that a node may leave out a device type altogether: the "Not all
    // [Camera] are defined" complaint needs at least one such section.
    ASSERT_EQ(Load(kNode2 + "RecordingStorage1 = \"/r\"\n"), 2u);
    EXPECT_TRUE(Local().CaptureHardware[0].empty());
    EXPECT_TRUE(Local().CaptureHardware[1].empty());
    EXPECT_EQ(Local().RecordingStorageCount, 1u);
}

// ---- Writer ------------------------------------------------------------------------------

CONFIGURATION__CAPTURE_DEVICE__CAMERA* NewCamera(const char* model, const char* plugin, uint32_t id, uint64_t mac = 0)
{
    // Callers put the result into an entry's Cameras list and do not delete it themselves. strcpy
    // checks no length, so both names must fit the record's arrays.
    auto* camera = new CONFIGURATION__CAPTURE_DEVICE__CAMERA();
    strcpy(camera->Model, model);
    strcpy(camera->PluginName, plugin);
    camera->GlobalID = id;
    camera->MAC = mac;
    return camera;
}

// Sets only the names and the ID range. The Cameras list is left alone, so a caller that wants an
// entry the loader would also produce must add one record for each ID from first to last.
CameraEntry* NewCameraEntry(const char* name, const char* plugin, uint32_t first, uint32_t last)
{
    auto* entry = new CameraEntry();
    strcpy(entry->Name, name);
    strcpy(entry->PluginName, plugin);
    entry->FirstDeviceID = first;
    entry->LastDeviceID = last;
    return entry;
}

// The record of golden/local.cfg (node 2 of the cluster of LoadGlobal).
std::unique_ptr<CONFIGURATION__LOCAL> SampleLocal()
{
    auto local = std::make_unique<CONFIGURATION__LOCAL>();
    local->NodeID = 2;
    local->IP[0] = 10u | 0u << 8 | 0u << 16 | 2u << 24;
    local->IP[1] = 0x00FFFFFFu;
    // Both paths end in a slash because the loader adds a missing one, and a record without it
    // would differ after save and load. The blank in the first path shows that quoted text may
    // contain spaces.
    strcpy(local->RecordingStorage[0], "/mnt/rec 1/");
    strcpy(local->RecordingStorage[1], "/mnt/rec2/");
    // Must agree with the number of slots filled above.
    local->RecordingStorageCount = 2;
    strcpy(local->StreamPluginName[0], "CamStream");
    strcpy(local->CaptureProcessPluginName, "capproc");
    strcpy(local->PostProcessPluginName, "post");
    local->MaxMemUseAllowed = 0.35f;
    local->Options = 0x10;
    // Indexes are device numbers, so these are cameras 5 and 7.
    local->DeviceOffline[0][5] = true;
    local->DeviceOffline[0][7] = true;
    CameraEntry* camera = NewCameraEntry("GigE", "grab_genicam", 5, 7);
    strcpy(camera->CTI, "/opt/gentl/bgapi2_gige.cti");
    strcpy(camera->Interface, "GEV");
    camera->SyncMode = 2;
    camera->MaxDMABuffers = 16;
    camera->MaxDetectionTime = 5000;
    camera->DeviceOptions = 0x1a;
    // Only camera 5 has a MAC. It thus forms a run of its own when written, and cameras 6 and 7,
    // equal in model, plugin and MAC, form a second one.
    camera->Cameras.push_back(NewCamera("Basler", "camctl_basler", 5, 0x0030532A1B2Cull));
    camera->Cameras.push_back(NewCamera("Basler", "camctl_basler", 6));
    camera->Cameras.push_back(NewCamera("Basler", "camctl_basler", 7));
    local->CaptureHardware[0].push_back(camera);
    // Sensors use the base class with an explicit type, matching what the loader creates for a
    // [Sensor] section.
    auto* sensor = new CONFIGURATION__CAPTURE_HARDWARE(CAPTURE_DEVICE_TYPE__SENSOR);
    strcpy(sensor->Name, "SensorBox");
    strcpy(sensor->PluginName, "SensorEmulator");
    sensor->FirstDeviceID = 1;
    sensor->LastDeviceID = 2;
    local->CaptureHardware[1].push_back(sensor);
    return local;
}

// Compares the fields that survive a save followed by a load. HardwareKind, ProviderEthernet,
// ProviderUSB and VendorPatterns are left out because they are not kept in the file. A failed
// ASSERT returns from this helper only, not from the calling test.
void ExpectSameLocal(const CONFIGURATION__LOCAL& a, const CONFIGURATION__LOCAL& b)
{
    EXPECT_EQ(a.NodeID, b.NodeID);
    EXPECT_EQ(a.IP[0], b.IP[0]);
    EXPECT_EQ(a.IP[1], b.IP[1]);
    EXPECT_EQ(a.RecordingStorageCount, b.RecordingStorageCount);
    // Goes through all slots instead of stopping at the count, so text left behind in an unused
    // slot is noticed.
    for (int k = 0; k < 16; ++k)
        EXPECT_STREQ(a.RecordingStorage[k], b.RecordingStorage[k]);
    EXPECT_STREQ(a.StreamPluginName[0], b.StreamPluginName[0]);
    EXPECT_STREQ(a.StreamPluginName[1], b.StreamPluginName[1]);
    EXPECT_STREQ(a.CaptureProcessPluginName, b.CaptureProcessPluginName);
    EXPECT_STREQ(a.PostProcessPluginName, b.PostProcessPluginName);
    // The share passes through a whole percentage in the file, so a tiny rounding difference is
    // accepted.
    EXPECT_FLOAT_EQ(a.MaxMemUseAllowed, b.MaxMemUseAllowed);
    EXPECT_EQ(a.Options, b.Options);
    EXPECT_EQ(memcmp(a.DeviceOffline, b.DeviceOffline, sizeof(a.DeviceOffline)), 0);
    for (int type = 0; type < 2; ++type)
    {
        // The sizes must match before the loop, which indexes both lists with the bound of the
        // first.
        ASSERT_EQ(a.CaptureHardware[type].size(), b.CaptureHardware[type].size());
        for (size_t i = 0; i < a.CaptureHardware[type].size(); ++i)
        {
            const auto* x = a.CaptureHardware[type][i];
            const auto* y = b.CaptureHardware[type][i];
            EXPECT_EQ(x->DeviceType, y->DeviceType);
            EXPECT_STREQ(x->Name, y->Name);
            EXPECT_STREQ(x->PluginName, y->PluginName);
            EXPECT_EQ(x->FirstDeviceID, y->FirstDeviceID);
            EXPECT_EQ(x->LastDeviceID, y->LastDeviceID);
            // Only entries of type 0 are CameraEntry objects; the casts below would be invalid for
            // a sensor.
            if (type != 0)
                continue;
            const auto& cx = static_cast<const CameraEntry&>(*x);
            const auto& cy = static_cast<const CameraEntry&>(*y);
            EXPECT_STREQ(cx.CTI, cy.CTI);
            EXPECT_STREQ(cx.Interface, cy.Interface);
            EXPECT_EQ(cx.SyncMode, cy.SyncMode);
            EXPECT_EQ(cx.MaxDMABuffers, cy.MaxDMABuffers);
            EXPECT_EQ(cx.MaxDetectionTime, cy.MaxDetectionTime);
            EXPECT_EQ(cx.DeviceOptions, cy.DeviceOptions);
            EXPECT_EQ(cx.LinkSpeed, cy.LinkSpeed);
            ASSERT_EQ(cx.Cameras.size(), cy.Cameras.size());
            for (size_t c = 0; c < cx.Cameras.size(); ++c)
            {
                EXPECT_STREQ(cx.Cameras[c]->Model, cy.Cameras[c]->Model);
                EXPECT_STREQ(cx.Cameras[c]->PluginName, cy.Cameras[c]->PluginName);
                EXPECT_EQ(cx.Cameras[c]->GlobalID, cy.Cameras[c]->GlobalID);
                EXPECT_EQ(cx.Cameras[c]->MAC, cy.Cameras[c]->MAC) << "camera " << cx.Cameras[c]->GlobalID;
            }
        }
    }
}

TEST_F(ConfigLibLocalTest, SaveWritesTheGoldenFile)
{
    // Saving works without a loaded global.cfg.
    auto local = SampleLocal();
    ASSERT_EQ(ConfigLib_Save_Local(local.get()), 1u);
    // Compares the whole text, so any change in key order, spacing or number format of the writer
    // needs a matching change of the golden file.
    EXPECT_EQ(ReadConfig("local.cfg"), acqtest::ReadFile(acqtest::SourceDir() / "tests/ConfigLib/golden/local.cfg"));
    // The writer goes through a .tmp file; after a successful save only the final name may remain.
    EXPECT_THAT(ConfigDirectoryEntries(), ElementsAre("local.cfg"));
}

TEST_F(ConfigLibLocalTest, SaveThenLoadGivesTheSameRecord)
{
    LoadGlobal();
    auto local = SampleLocal();
    ASSERT_EQ(ConfigLib_Save_Local(local.get()), 1u);
    // Calls the library directly, since Load() would overwrite the file that was just saved.
    ASSERT_EQ(ConfigLib_Load_Local(), 2u);
    EXPECT_THAT(TakeMessages(), IsEmpty());
    ExpectSameLocal(Local(), *local);
}

TEST_F(ConfigLibLocalTest, RoundTripLosesVendorPatternsPushFieldsAndMacsOfMultiCameraRuns)
{
    LoadGlobal();
    auto local = SampleLocal();
    auto& camera = static_cast<CameraEntry&>(*local->CaptureHardware[0][0]);
    // Filled with values other than zero so that the zeros expected after the load prove that the
    // file does not carry them.
    camera.HardwareKind = 3;
    camera.ProviderEthernet = 1;
    camera.ProviderUSB = 2;
    strcpy(camera.Cameras[0]->VendorPatterns, "Basler,acA");
    camera.Cameras[0]->MAC = 0;
    camera.Cameras[1]->MAC = 0xAABBCCDDEEFFull;  // cameras 6 and 7 share a MAC: one range line
    camera.Cameras[2]->MAC = 0xAABBCCDDEEFFull;
    ASSERT_EQ(ConfigLib_Save_Local(local.get()), 1u);
    // The line break directly after the plugin name shows that a line for part of the entry
    // covering several cameras is written without its MAC. After loading, both cameras therefore
    // have MAC 0.
    EXPECT_NE(ReadConfig("local.cfg").find("CameraModel6-7 = \"Basler\", \"camctl_basler\"\n"), std::string::npos);
    ASSERT_EQ(ConfigLib_Load_Local(), 2u);
    const CameraEntry& loaded = Camera(Local(), 0);
    EXPECT_EQ(loaded.HardwareKind, 0u);
    EXPECT_EQ(loaded.ProviderEthernet, 0u);
    EXPECT_EQ(loaded.ProviderUSB, 0u);
    EXPECT_EQ(loaded.Cameras[0]->VendorPatterns[0], 0);
    EXPECT_EQ(loaded.Cameras[1]->MAC, 0u);
    EXPECT_EQ(loaded.Cameras[2]->MAC, 0u);
}

TEST_F(ConfigLibLocalTest, SharedMacOfTheWholeEntryIsKept)
{
    LoadGlobal();
    auto local = SampleLocal();
    auto& camera = static_cast<CameraEntry&>(*local->CaptureHardware[0][0]);
    // With the same MAC everywhere, the three cameras form a single run that spans the entry. It
    // is written as CameraModel without numbers, and that form does keep the MAC, highest byte
    // first.
    for (auto* record : camera.Cameras)
        record->MAC = 0x010203040506ull;
    ASSERT_EQ(ConfigLib_Save_Local(local.get()), 1u);
    EXPECT_NE(ReadConfig("local.cfg").find("CameraModel = \"Basler\", \"camctl_basler\", MAC=01:02:03:04:05:06\n"),
              std::string::npos);
    ASSERT_EQ(ConfigLib_Load_Local(), 2u);
    ExpectSameLocal(Local(), *local);
}

TEST_F(ConfigLibLocalTest, RunsAreSplitByPluginAndModel)
{
    LoadGlobal();
    auto local = SampleLocal();
    auto& camera = static_cast<CameraEntry&>(*local->CaptureHardware[0][0]);
    // Clears the one MAC of the sample. Otherwise camera 5 would differ from camera 6 and the two
    // could not share the line CameraModel5-6.
    camera.Cameras[0]->MAC = 0;
    strcpy(camera.Cameras[2]->PluginName, "camctl_generic");
    ASSERT_EQ(ConfigLib_Save_Local(local.get()), 1u);
    std::string text = ReadConfig("local.cfg");
    EXPECT_NE(text.find("CameraModel5-6 = \"Basler\", \"camctl_basler\"\n"
                        "CameraModel7 = \"Basler\", \"camctl_generic\"\n"),
              std::string::npos)
        << text;
    ASSERT_EQ(ConfigLib_Load_Local(), 2u);
    ExpectSameLocal(Local(), *local);

    // Changing the middle camera leaves no two neighbours alike: 5 and 6 differ in model, 6 and 7
    // in model and plugin. The second save also replaces an existing file.
    strcpy(camera.Cameras[1]->Model, "Other");
    ASSERT_EQ(ConfigLib_Save_Local(local.get()), 1u);
    ASSERT_EQ(ConfigLib_Load_Local(), 2u);
    ExpectSameLocal(Local(), *local);
}

TEST_F(ConfigLibLocalTest, MemoryShareIsWrittenRounded)
{
    struct Share
    {
        float share;
        const char* line;
    };
    // The shares are chosen for their float values. 0.29f times 100 is exactly 28.9999992, which
    // would become 28 if cut off. 0.575f lies just below 0.575: a product kept in float rounds to
    // 57.5 and then to 58, while the same product in double stays at 57.4999988 and would give 57.
    for (Share s : {Share{0.35f, "MaxMemUseAllowed = 35%"}, Share{0.29f, "MaxMemUseAllowed = 29%"},
                    Share{0.575f, "MaxMemUseAllowed = 58%"}, Share{1.0f, "MaxMemUseAllowed = 100%"}})
    {
        CONFIGURATION__LOCAL local;
        local.NodeID = 1;
        local.MaxMemUseAllowed = s.share;
        ASSERT_EQ(ConfigLib_Save_Local(&local), 1u);
        EXPECT_NE(ReadConfig("local.cfg").find(s.line), std::string::npos) << s.share;
    }
}

TEST_F(ConfigLibLocalTest, EntriesWithoutPluginAreNotWritten)
{
    CONFIGURATION__LOCAL local;
    local.NodeID = 1;
    // An empty plugin name marks the entry as one to skip, even though it has a name and an ID
    // range.
    local.CaptureHardware[0].push_back(NewCameraEntry("Unused", "", 1, 1));
    ASSERT_EQ(ConfigLib_Save_Local(&local), 1u);
    // Besides the skipped entry, settings left at their defaults produce no key either; only
    // NodeID and the blank lines remain.
    EXPECT_EQ(ReadConfig("local.cfg"), "NodeID = 1\n\n\n\n");
}

TEST_F(ConfigLibLocalTest, InstanceThreeUsesItsOwnFile)
{
    LoadGlobal();
    // Comes after LoadGlobal(), and the load below still finds that data: global.cfg has no number
    // in its name, only the local file does.
    UseInstance(3);
    auto local = SampleLocal();
    ASSERT_EQ(ConfigLib_Save_Local(local.get()), 1u);
    EXPECT_THAT(ConfigDirectoryEntries(), ElementsAre("global.cfg", "local3.cfg"));
    ASSERT_EQ(ConfigLib_Load_Local(), 2u);
    ExpectSameLocal(Local(), *local);

    // A directory with the name of the temporary file makes opening it fail. The 21 in the message
    // is EISDIR on Linux, and the save must report it and return 0.
    std::filesystem::create_directory(ConfigPath("local3.cfg.tmp"));
    EXPECT_EQ(ConfigLib_Save_Local(local.get()), 0u);
    EXPECT_THAT(TakeMessages(),
                ElementsAre("Config: Cannot open config file '" + ConfigPath("local3.cfg.tmp").string() + "' (21)"));
}

// One way to make the sample record impossible to save, with the message it must cause.
struct RefusedLocal
{
    const char* name;
    // Damages a single field of a fresh SampleLocal(), so the refusal can only come from that
    // field.
    std::function<void(CONFIGURATION__LOCAL&)> spoil;
    std::string message;
};

void PrintTo(const RefusedLocal& c, std::ostream* os)
{
    *os << c.name;
}

class ConfigLibLocalRefused : public ConfigLibLocalTest, public ::testing::WithParamInterface<RefusedLocal>
{};

TEST_P(ConfigLibLocalRefused, SaveRefusesTextTheFileCannotHoldAndKeepsTheOldFile)
{
    // Stands for an earlier configuration; its text must be unchanged after the refused save.
    WriteConfig("local.cfg", "old");
    auto local = SampleLocal();
    GetParam().spoil(*local);
    // Cleared so that EINVAL below must come from this save and not from an earlier call.
    errno = 0;
    EXPECT_EQ(ConfigLib_Save_Local(local.get()), 0u);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_THAT(TakeMessages(), ElementsAre(GetParam().message));
    EXPECT_EQ(ReadConfig("local.cfg"), "old");
    // No temporary file may stay behind after a refusal.
    EXPECT_THAT(ConfigDirectoryEntries(), ElementsAre("local.cfg"));
}

// A quote or line break would end a quoted value early, and a comma separates the values of one
// key. The line feed case would otherwise put a second NodeID line into the file, which the loader
// answers with 0. Its message shows a question mark in place of the line feed and so stays on one
// line.
INSTANTIATE_TEST_SUITE_P(
    ConfigLib, ConfigLibLocalRefused,
    ::testing::Values(
        RefusedLocal{"QuoteInStoragePath", [](CONFIGURATION__LOCAL& l) { strcpy(l.RecordingStorage[1], "/mnt/\"x"); },
                     "Config: Cannot save 'RecordingStorage' '/mnt/\"x': it contains a double quote or a line break"},
        RefusedLocal{
            "LineFeedInPluginName", [](CONFIGURATION__LOCAL& l) { strcpy(l.PostProcessPluginName, "p\nNodeID = 1"); },
            "Config: Cannot save 'PostProcessPluginName' 'p?NodeID = 1': it contains a double quote or a line break"},
        RefusedLocal{"CommaInDeviceName",
                     [](CONFIGURATION__LOCAL& l) { strcpy(l.CaptureHardware[0][0]->Name, "GigE, fast"); },
                     "Config: Cannot save capture device name 'GigE, fast': it contains a comma"},
        RefusedLocal{"CommaInCameraModel",
                     [](CONFIGURATION__LOCAL& l) {
                         // Index 1 is camera 6, so the check has to go beyond the first camera of
                         // an entry.
                         strcpy(static_cast<CameraEntry*>(l.CaptureHardware[0][0])->Cameras[1]->Model, "a,b");
                     },
                     "Config: Cannot save camera model 'a,b': it contains a comma"},
        RefusedLocal{"CommaInProducer",
                     [](CONFIGURATION__LOCAL& l) {
                         // CTI is saved as two values on one line, the producer and the interface,
                         // so a comma in the path would shift the second value.
                         strcpy(static_cast<CameraEntry*>(l.CaptureHardware[0][0])->CTI, "/a,b.cti");
                     },
                     "Config: Cannot save 'CTI' producer '/a,b.cti': it contains a comma"},
        RefusedLocal{"StorageCountAbove16", [](CONFIGURATION__LOCAL& l) { l.RecordingStorageCount = 17; },
                     "Config: Cannot save local config: recording storage count 17 is too big"}),
    [](const ::testing::TestParamInfo<RefusedLocal>& info) { return std::string(info.param.name); });

}  // namespace
