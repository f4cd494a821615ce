// The setting push (139) and the device information (141, 211) of the node's Config: what the
// files hold after a push, what a refused push leaves (both files unchanged), and the device
// records, identity maps and device map after a device-information request.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "ConfigTestSupport.h"
#include "Copied.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"

namespace
{

namespace fs = std::filesystem;
using namespace configtest;

constexpr uint64_t kMac = 0x0030530A0B0CULL;

// Global setting that marks a node offline. Such a node loads no plugin at its start, so its push may
// select catalogue hardware whose plugin is not installed beside this program.
DEVICE_PARAMETER__SETTING OfflineNode(uint32_t node)
{
    // The value is a bit mask with node 1 in bit 0: node 1 gives 1, node 2 gives 2. Node numbers
    // start at 1, since 0 would shift by a negative count, and the 64-bit one is needed for the
    // higher nodes.
    return Setting(7, int64_t(1) << (node - 1));
}

class ConfigPush : public ConfigFixture
{};

// Loads node 2 with one camera and several local settings, pushes a body whose sole group is 0,
// and reloads from disk, so that the checks see what was written. The node number, the options and
// the stream plugin survive; the camera, the memory share and the offline camera are gone.
TEST_F(ConfigPush, ClusterWideGroupOnlyKeepsTheNodeAndDropsItsHardware)
{
    ASSERT_EQ(Load(Global(0, 1),
                   "NodeID = 2\nOptions = 10\nCameraStreamPluginName = \"stream_probe\"\nMaxMemUseAllowed = 40%\n"
                   "CamerasOffline = 1\n[Camera]\nCaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
                   "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n"),
              2);
    // Group 0 holds the cluster-wide settings. As no group follows for node 1 or 2, both end with
    // no camera. The flag set by setting 5 shows up below as IsFailedDevicesAllowed.
    ASSERT_TRUE(Push(PushBody({{0, {Setting(5, 1)}}}))) << LastError();

    ASSERT_EQ(g_Config.LoadConfig(), 2);
    EXPECT_TRUE(g_Config.IsFailedDevicesAllowed());
    EXPECT_EQ(g_Config.GetDeviceCount(CAPTURE_DEVICE_TYPE__CAMERA, 1), 0u);
    EXPECT_EQ(g_Config.GetDeviceCount(CAPTURE_DEVICE_TYPE__CAMERA, 2), 0u);
    EXPECT_EQ(CameraEntries(), 0u);
    const CONFIGURATION__LOCAL* local = ConfigFile_GetStructPtr_Local();
    EXPECT_EQ(local->NodeID, 2u);
    // The file's 10 is read as hexadecimal, so it comes back as 0x10 and not as ten.
    EXPECT_EQ(local->Options, 0x10u);
    EXPECT_STREQ(local->StreamPluginName[0], "stream_probe");
    EXPECT_EQ(local->MaxMemUseAllowed, 0.0f);
    EXPECT_FALSE(local->DeviceOffline[0][1]);
    EXPECT_EQ(ReadConfig("global.cfg").find("ClusterName = \"Push Cluster\""), 0u);
}

// Camera IDs run through the whole cluster in node order, so node 1's three cameras take 1 to 3
// and node 2's two get 4 and 5. Node 2's cameras share one plugin and producer and become one
// entry of the local file with the range 4 to 5.
TEST_F(ConfigPush, TwoBaslerCamerasOfNodeTwoAreMergedAfterNodeOnesThree)
{
    ASSERT_EQ(Load(Global(), "NodeID = 2\n"), 2);
    // Order carries meaning in a group: 0x80000 opens a block of hardware, 0xFF0001 sets that
    // block's sync mode to 3, each 0x80300 adds a Basler camera, and 0x8FF01 gives its MAC to the
    // camera just before it. So the second camera gets kMac and the first keeps 0.
    const std::vector<uint8_t> body = PushBody({
        {0, {OfflineNode(2)}},
        {1, {Setting(0x10000), Setting(0x10100), Setting(0x10100), Setting(0x10100)}},
        {2,
         {Setting(0x80000), Setting(0xFF0001, 3), Setting(0x80300), Setting(0x80300), Setting(0x8FF01, int64_t(kMac))}},
    });
    ASSERT_TRUE(Push(body)) << LastError();

    ASSERT_EQ(g_Config.LoadConfig(), 2) << ReadConfig("local.cfg");
    EXPECT_EQ(g_Config.GetDeviceCount(CAPTURE_DEVICE_TYPE__CAMERA, 1), 3u);
    EXPECT_EQ(g_Config.GetDeviceCount(CAPTURE_DEVICE_TYPE__CAMERA, 2), 2u);
    ASSERT_EQ(CameraEntries(), 1u) << ReadConfig("local.cfg");
    const CONFIGURATION__CAPTURE_HARDWARE__CAMERA* entry = Camera(0);
    EXPECT_STREQ(entry->Name, "Ethernet");
    EXPECT_STREQ(entry->PluginName, "grab_genicam");
    EXPECT_STREQ(entry->CTI, "ProducerGEV.cti") << "not found in any producer directory: stays a name";
    EXPECT_STREQ(entry->Interface, "GEV");
    EXPECT_EQ(entry->SyncMode, 3u);
    EXPECT_EQ(entry->FirstDeviceID, 4u);
    EXPECT_EQ(entry->LastDeviceID, 5u);
    ASSERT_EQ(entry->Cameras.size(), 2u);
    EXPECT_EQ(entry->Cameras[0]->GlobalID, 4u);
    EXPECT_EQ(entry->Cameras[0]->MAC, 0u);
    EXPECT_EQ(entry->Cameras[1]->GlobalID, 5u);
    EXPECT_EQ(entry->Cameras[1]->MAC, kMac);
    EXPECT_STREQ(entry->Cameras[1]->Model, "Basler");
    EXPECT_STREQ(entry->Cameras[1]->PluginName, "camctl_basler");
    EXPECT_STREQ(entry->Cameras[1]->VendorPatterns, "Basler");
}

// Setting 0xFF0004 decides which producer file the entry names. With value 1 it is
// bgapi2_gige.cti, and since that file exists in one of the searched directories, its full path is
// stored instead of the bare name seen in the test above.
TEST_F(ConfigPush, GenericEthernetCameraTakesTheChosenProviderFoundInTheProducerDirectory)
{
    acqtest::TempDir producers("acq-producers");
    // The content is no real library; being found is enough, as the push marks node 1 offline and
    // its plugins are not loaded.
    acqtest::WriteFile(producers.path() / "bgapi2_gige.cti", "producer");
    EnvSetting path("GENICAM_GENTL64_PATH", ("/nonexistent:" + producers.str()).c_str());
    ASSERT_EQ(Load(Global(), "NodeID = 1\n"), 2);
    ASSERT_TRUE(Push(
        PushBody({{0, {OfflineNode(1)}}, {1, {Setting(0x80000), Setting(0xFF0004, 1), Setting(0x80100)}}, {2, {}}})))
        << LastError();

    ASSERT_EQ(g_Config.LoadConfig(), 2) << ReadConfig("local.cfg");
    ASSERT_EQ(CameraEntries(), 1u);
    EXPECT_STREQ(Camera(0)->PluginName, "grab_genicam");
    EXPECT_EQ(std::string(Camera(0)->CTI), (producers.path() / "bgapi2_gige.cti").string());
    EXPECT_STREQ(Camera(0)->Cameras[0]->PluginName, "camctl_generic");
}

// One push that must be refused: title names it in the test output, body is what is sent, and
// message is a part of the error text that must appear, so a case need not spell out the whole
// text.
struct RefusedPush
{
    const char* title;
    std::vector<uint8_t> body;
    const char* message;
};

// GoogleTest prints parameters through this operator; without it a failing case would be shown as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const RefusedPush& refused)
{
    return out << refused.title;
}

// Drops the given number of bytes from the end to make a truncated body. The number must not
// exceed the body's length, since the erased range would then start before the body.
std::vector<uint8_t> Cut(std::vector<uint8_t> body, size_t bytes)
{
    body.erase(body.end() - static_cast<std::ptrdiff_t>(bytes), body.end());
    return body;
}

// Builds a body word by word in the machine's byte order, for counts that do not match the
// content, which a body made from real groups would not have.
std::vector<uint8_t> Raw(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> body(words.size() * 4);
    size_t at = 0;
    for (uint32_t word : words)
    {
        std::memcpy(body.data() + at, &word, 4);
        at += 4;
    }
    return body;
}

std::vector<DEVICE_PARAMETER__SETTING> Cameras(uint32_t count)
{
    return std::vector<DEVICE_PARAMETER__SETTING>(count, Setting(0x10100));
}

class ConfigPushRefused : public ConfigFixture, public ::testing::WithParamInterface<RefusedPush>
{};

// This node is node 1; every refused push leaves both files as they were.
TEST_P(ConfigPushRefused, LeavesBothFilesUnchanged)
{
    const RefusedPush& refused = GetParam();
    ASSERT_EQ(Load(Global(1, 0), "NodeID = 1\n[Camera]\nCaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
                                 "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n"),
              2);
    const std::string global = ReadConfig("global.cfg"), local = ReadConfig("local.cfg");
    EXPECT_FALSE(Push(refused.body));
    EXPECT_NE(LastError().find(refused.message), std::string::npos) << LastError();
    EXPECT_EQ(ReadConfig("global.cfg"), global);
    EXPECT_EQ(ReadConfig("local.cfg"), local);
    for (const char* temporary : {"global.cfg.temp", "local.cfg.tmp"})
        EXPECT_FALSE(fs::exists(ConfigDir() / temporary)) << temporary;
}

// The error texts give some setting IDs in hexadecimal and others in decimal: 0x100100 appears as
// 1048832 and 0x10200 as 66048. For the cut bodies, a group without settings makes 4 + 8 = 12
// bytes, cut to 11, and one with a single setting makes 24, cut to 20. In the huge-count case 12
// bytes claim 0xFFFFFFFF groups with 0xFFFFFFFF settings in the first, so a size computed in 32
// bits would overflow. The 65 cameras are 1 and 64, so neither node alone exceeds 64.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigPushRefused,
    ::testing::Values(
        RefusedPush{"control address in the own group", PushBody({{1, {Setting(0x100)}}}),
                    "Unknown parameter in config data (capture hardware settings, 100)"},
        RefusedPush{"stream address in the own group", PushBody({{1, {Setting(0x200)}}}),
                    "Unknown parameter in config data (capture hardware settings, 200)"},
        RefusedPush{"device type 2", PushBody({{2, {Setting(0x20010100)}}}), "Invalid Device Info in config data (2))"},
        RefusedPush{"kind 16 in the own group", PushBody({{1, {Setting(0x100100)}}}),
                    "Unknown parameter (interace/device index) in config data (1048832)"},
        RefusedPush{"make the catalogue lacks", PushBody({{1, {Setting(0x10200)}}}),
                    "Unknown parameter (interace/device index) in config data (66048)"},
        RefusedPush{"unknown global setting", PushBody({{0, {Setting(2)}}}),
                    "Unknown parameter in global config data (2)"},
        RefusedPush{"unknown hardware setting",
                    PushBody({{1, {Setting(0x80000), Setting(0xFF0009, 1), Setting(0x80300)}}}),
                    "Unknown parameter in config data (capture hardware settings, ff0009)"},
        RefusedPush{"MAC without a camera", PushBody({{1, {Setting(0x8FF01, 5)}}}), "Orphan capture device setting"},
        RefusedPush{"other device setting", PushBody({{1, {Setting(0x80300), Setting(0x8FF02, 5)}}}),
                    "Unknown parameter in config data (capture device settings, 8ff02)"},
        RefusedPush{"sensor MAC", PushBody({{1, {Setting(0x10010100), Setting(0x1008FF01, 5)}}}),
                    "Device / Setting type mismatch"},
        RefusedPush{"no group", Raw({0}), "Incorrect incoming config structure"},
        RefusedPush{"group head cut", Cut(PushBody({{1, {}}}), 1), "Incorrect incoming config structure"},
        RefusedPush{"setting cut", Cut(PushBody({{1, {Setting(0x10000)}}}), 4), "Incorrect incoming config structure"},
        RefusedPush{"huge counts", Raw({0xFFFFFFFF, 1, 0xFFFFFFFF}), "Incorrect incoming config structure"},
        RefusedPush{"node above 64", PushBody({{65, {Setting(0x10100)}}}), "Incorrect incoming config structure"},
        RefusedPush{"65 cameras in the cluster", PushBody({{1, Cameras(1)}, {2, Cameras(64)}}),
                    "Incorrect incoming config structure"},
        RefusedPush{"provider choice 3", PushBody({{1, {Setting(0x80000), Setting(0xFF0004, 3), Setting(0x80100)}}}),
                    "Incorrect incoming config structure"},
        RefusedPush{"USB provider the table lacks",
                    PushBody({{1, {Setting(0x90000), Setting(0xFF0005, 1), Setting(0x90100)}}}),
                    "Incorrect incoming config structure"}));

// The same two settings are refused in the node's own group by the cases above. In node 1's group
// they matter just for the number of cameras, which fixes where node 2's IDs begin: the MAC is no
// device of its own, so node 1 has one camera and node 2's gets ID 2.
TEST_F(ConfigPush, SelectionsOfOtherNodesAreOnlyCounted)
{
    ASSERT_EQ(Load(Global(), "NodeID = 2\n"), 2);
    // Kind 16 and a MAC without camera in node 1's group only count node 1's device.
    ASSERT_TRUE(Push(PushBody({{1, {Setting(0x100100), Setting(0x8FF01, 1)}}, {2, {Setting(0x10100)}}})))
        << LastError();
    ASSERT_EQ(g_Config.LoadConfig(), 2) << ReadConfig("local.cfg");
    EXPECT_EQ(g_Config.GetDeviceCount(CAPTURE_DEVICE_TYPE__CAMERA, 1), 1u);
    ASSERT_EQ(CameraEntries(), 1u);
    EXPECT_EQ(Camera(0)->FirstDeviceID, 2u);
}

// Checks the scope of block settings. 0x40000 opens a block, and the values up to the next 0x40000
// belong to it. Both blocks lead to the same plugin and producer and so end in one entry, where
// the first block decides.
TEST_F(ConfigPush, HardwareSettingsApplyToTheirBlockAndDetectionTimeKeepsTheLongerDefault)
{
    ASSERT_EQ(Load(Global(), "NodeID = 1\n"), 2);
    // Two Euresys blocks: the first with sync 2 and 20 s, the second with 90 s and link speed 6;
    // the later value of a setting repeated in a block wins. JAI's default of 60 s stays above 20 s.
    ASSERT_TRUE(Push(PushBody(
        {{0, {OfflineNode(1)}},
         {1,
          {Setting(0x40000), Setting(0xFF0001, 1), Setting(0xFF0001, 2), Setting(0xFF0002, 20), Setting(0x40800),
           Setting(0x40200), Setting(0x40000), Setting(0xFF0002, 90), Setting(0xFF0003, 6), Setting(0x40300)}},
         {2, {}}})))
        << LastError();
    ASSERT_EQ(g_Config.LoadConfig(), 2) << ReadConfig("local.cfg");
    ASSERT_EQ(CameraEntries(), 1u) << "one plugin and producer: merged";
    const CONFIGURATION__CAPTURE_HARDWARE__CAMERA* entry = Camera(0);
    EXPECT_EQ(entry->SyncMode, 2u);
    // Milliseconds: the pushed 20 s is 20000, below JAI's 60000, so the larger stays. The 90 s of
    // the second block is not taken although it is longer, because that block joined an existing
    // entry.
    EXPECT_EQ(entry->MaxDetectionTime, 60000u);
    EXPECT_EQ(entry->LinkSpeed, 0u) << "the first block's settings stay with the merged entry";
    ASSERT_EQ(entry->Cameras.size(), 3u);
    EXPECT_STREQ(entry->Cameras[0]->Model, "JAI");
    EXPECT_STREQ(entry->Cameras[2]->Model, "Allied Vision");
}

// The share is pushed as a percentage in a double and stored as a fraction: 35.0 becomes 0.35. The
// offline cameras are a bit mask with the first camera in bit 0: 0x5 is binary 101, so cameras 1
// and 3 are offline and 2 is not. The camera index of DeviceOffline counts from 1.
TEST_F(ConfigPush, RecorderSettingsSetTheMemoryShareAndOfflineDevices)
{
    ASSERT_EQ(Load(Global(), "NodeID = 1\n"), 2);
    ASSERT_TRUE(Push(PushBody(
        {{1, {DoubleSetting(0x300, 35.0), Setting(0x8000, 0x5), Setting(0x10100), Setting(0x10100), Setting(0x10100)}},
         {2, {}}})))
        << LastError();
    ASSERT_EQ(g_Config.LoadConfig(), 2) << ReadConfig("local.cfg");
    const CONFIGURATION__LOCAL* local = ConfigFile_GetStructPtr_Local();
    EXPECT_FLOAT_EQ(local->MaxMemUseAllowed, 0.35f);
    EXPECT_TRUE(local->DeviceOffline[0][1]);
    EXPECT_FALSE(local->DeviceOffline[0][2]);
    EXPECT_TRUE(local->DeviceOffline[0][3]);
}

// The catalogue offers hardware whose plugin is not installed (beside this program lie only
// libgrab_simulated and libstream_probe): a push is taken only when every plugin that the start with
// its files needs loads, the stream plugins kept from the current file included; a refused push
// leaves both files byte for byte.
TEST_F(ConfigPush, TakenOnlyWhenEveryPluginTheStartNeedsIsInstalled)
{
    const std::string here = acqtest::OutputDir().string() + "/";
    const std::string refusal = "Supplied local config names a plugin that cannot be loaded";
    const auto producer = [](const char* name) {
        return "Failed to load '" + std::string(name) +
               "' (no producer directory in GENICAM_GENTL64_PATH, BGAPI2_SDK_PATH or Path)\n";
    };
    // Each case gives the current local file, the groups pushed and the complete error text. When
    // a refusal has several causes, the plugin comes before its producers: with 0x80300 and
    // 0x90300 the shared libgrab_genicam is named once, but its GEV and U3V producers get a line
    // each. Choice 0 for a generic camera leads to libgrab_pleora, whereas choice 1 in the test
    // further up gave grab_genicam, so the choice must be resolved before the plugin is looked
    // for.
    const struct
    {
        const char* title;
        const char* local;  // the current file
        std::vector<CtrlConfigGroup> groups;
        std::string messages;  // empty: taken
    } cases[] = {
        {"installed emulator",
         "NodeID = 1\nCameraStreamPluginName = \"stream_probe\"\n",
         {{1, {Setting(0x10000), Setting(0x10100)}}, {2, {}}},
         ""},
        {"GenTL plugin not installed, nor its producer",
         "NodeID = 1\n",
         {{1, {Setting(0x80300)}}, {2, {}}},
         "Can't load Plugin module " + here + "libgrab_genicam.so (2)\n" + producer("ProducerGEV.cti") + refusal},
        {"beside the emulator, two entries of one missing plugin judged once",
         "NodeID = 1\n",
         {{1, {Setting(0x10100), Setting(0x80300), Setting(0x90300)}}, {2, {}}},
         "Can't load Plugin module " + here + "libgrab_genicam.so (2)\n" + producer("ProducerGEV.cti") +
             producer("ProducerU3V.cti") + refusal},
        {"generic provider resolved before the judgement",
         "NodeID = 1\n",
         {{1, {Setting(0x80000), Setting(0xFF0004, 0), Setting(0x80100)}}, {2, {}}},
         "Can't load Plugin module " + here + "libgrab_pleora.so (2)\n" + refusal},
        {"frame grabber plugin not installed",
         "NodeID = 1\n",
         {{1, {Setting(0x40300)}}, {2, {}}},
         "Can't load Plugin module " + here + "libEuresys.so (2)\n" + refusal},
        {"stream plugin of the current file not installed",
         "NodeID = 1\nCameraStreamPluginName = \"stream_ref\"\n",
         {{1, {Setting(0x10100)}}, {2, {}}},
         "Can't load streaming plugin " + here + "libstream_ref.so (2)\n" + refusal},
        {"node that the push marks offline",
         "NodeID = 1\n",
         {{0, {OfflineNode(1)}}, {1, {Setting(0x80300)}}, {2, {}}},
         ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        // Reloading both files for each case removes what an accepted push before it has written.
        ASSERT_EQ(Load(Global(), c.local), 2);
        const std::string global = ReadConfig("global.cfg"), local = ReadConfig("local.cfg");
        const bool taken = Push(PushBody(c.groups));
        EXPECT_EQ(LastError(), c.messages);
        EXPECT_EQ(taken, c.messages.empty());
        if (!taken)
        {
            // With no buffer to fill, the call serves to read the code alone.
            ERROR_CODE code = ERROR_CODE__NONE;
            CopyLastError(nullptr, 0, &code);
            EXPECT_EQ(code, ERROR_CODE__REQUEST_FAILED);
            EXPECT_EQ(ReadConfig("global.cfg"), global);
            EXPECT_EQ(ReadConfig("local.cfg"), local);
            continue;
        }
        ASSERT_EQ(g_Config.LoadConfig(), 2) << ReadConfig("local.cfg");
        EXPECT_EQ(g_Config.GetDeviceCount(CAPTURE_DEVICE_TYPE__CAMERA, 1), 1u);
        ASSERT_EQ(CameraEntries(), 1u) << ReadConfig("local.cfg");
        // The two accepted cases are told apart by their number of groups: the emulator case has
        // two, the offline case three because of its group 0. A further accepted case must fit
        // this rule or change it.
        EXPECT_STREQ(Camera(0)->PluginName, c.groups.size() == 2 ? "grab_simulated" : "grab_genicam");
    }
}

// ---------------------------------------------------------------------------------------------------
// Device information

std::vector<uint8_t> DeviceInfoBody(const std::vector<CTRL_PACKET__DEVICE_INFO_RECORD>& records,
                                    const std::vector<uint8_t>& map)
{
    // Layout of the body: a 4-byte count, then the records of 228 bytes, then the map with no
    // length in front of it. Two records and a map of 43 bytes give 4 + 456 + 43 = 503 bytes.
    std::vector<uint8_t> body(4 + records.size() * sizeof(CTRL_PACKET__DEVICE_INFO_RECORD));
    const uint32_t count = static_cast<uint32_t>(records.size());
    std::memcpy(body.data(), &count, 4);
    // An empty vector may return a null pointer, which memcpy must not get even for zero bytes.
    if (!records.empty())
        std::memcpy(body.data() + 4, records.data(), records.size() * sizeof(CTRL_PACKET__DEVICE_INFO_RECORD));
    body.insert(body.end(), map.begin(), map.end());
    return body;
}

std::vector<uint8_t> MapBlock(uint32_t payload, uint8_t fill)
{
    // A map block is a 40-byte head whose last 4 bytes hold the payload's length, followed by the
    // payload. MapBlock(10, 0xAB) gives 50 bytes: 36 zeros, the number 10, then ten times 0xAB.
    std::vector<uint8_t> block(40 + payload, fill);
    std::memset(block.data(), 0, 40);
    std::memcpy(block.data() + 36, &payload, 4);
    return block;
}

CTRL_PACKET__DEVICE_INFO_RECORD DeviceRecord(uint32_t type, uint32_t id, const char* name, float value)
{
    // Zeroing the record first ends the name with a null, since strncpy writes none when the name
    // fills the space given to it.
    CTRL_PACKET__DEVICE_INFO_RECORD record{};
    record.deviceType = type;
    record.deviceId = id;
    std::strncpy(record.info.Name, name, sizeof(record.info.Name) - 1);
    // A model the node must not take over; a test below expects the detected one in its place.
    std::strcpy(record.info.Model, "ignored");
    record.info.Values[0] = value;
    return record;
}

class DeviceInfo : public ConfigFixture
{
protected:
    // Node 2 with cameras 3 and 4 on generic Ethernet (not the emulator: the files are written).
    void LoadTwoCameras()
    {
        // Node 1 has two cameras in the global file, which is why node 2's are 3 and 4.
        ASSERT_EQ(Load(Global(2, 2), "NodeID = 2\n[Camera]\nCaptureDevice = \"Ethernet\", \"grab_genicam\"\n"
                                     "CameraModel = \"Basler\", \"camctl_basler\"\n"),
                  2);
        // The second argument counts this node's cameras from 0: 0 is camera 3 and 1 is camera 4.
        // After these calls the first one is named Camera 3, which the test of refused bodies
        // relies on.
        g_Config.SetDeviceModelNameAndSerialNumber(0, 0, "acA", "1");
        g_Config.SetDeviceModelNameAndSerialNumber(0, 1, "acA", "2");
        g_Config.SetDeviceNames(0);
    }
    bool Set(const std::vector<uint8_t>& body)
    {
        ClearLastError();
        return g_Config.SetDevicesInfo(body.data(), static_cast<uint32_t>(body.size()));
    }
    std::vector<uint8_t> Get()
    {
        // The result is cut to the length the call reports, so the tests can compare the exact
        // length of a reply and find its map from the end.
        Buffer buffer(16);
        uint32_t size = 0;
        EXPECT_TRUE(g_Config.GetAllDevicesInfo(buffer, &size));
        return std::vector<uint8_t>(buffer.data, buffer.data + size);
    }
};

// The body is a count of 0 followed by 50 bytes of map: 40 of head and 10 of payload. The map is
// stored in its file unchanged and can be fetched by itself, but the reply for the devices stays
// at four zero bytes, without the map.
TEST_F(DeviceInfo, WithoutDevicesTheMapIsKeptAndTheReplyIsTheCountAlone)
{
    ASSERT_EQ(Load(Global(), "NodeID = 1\n"), 2);
    const std::vector<uint8_t> block = MapBlock(10, 0xAB);
    ASSERT_TRUE(Set(DeviceInfoBody({}, block))) << LastError();
    EXPECT_EQ(acqtest::ReadFile(ConfigDir() / "DeviceMapInfo.cfgbin"), std::string(block.begin(), block.end()));
    Buffer buffer(64);
    uint32_t size = 0;
    ASSERT_TRUE(g_Config.GetDeviceMapInfo(buffer, &size));
    EXPECT_EQ(size, 50u);
    EXPECT_EQ(Get(), std::vector<uint8_t>(4, 0));
}

// Of the two records just the one for camera 4 belongs to this node. Camera 1 is node 1's: its
// record must not make the request fail, and its name must not reach camera.cfg.
TEST_F(DeviceInfo, NamesAndValuesOfThisNodeAreSetSavedAndReadBackWithTheMap)
{
    LoadTwoCameras();
    const std::vector<uint8_t> block = MapBlock(3, 7);
    ASSERT_TRUE(
        Set(DeviceInfoBody({DeviceRecord(0, 1, "Other node", 1), DeviceRecord(0, 4, "Side view", 2.5f)}, block)))
        << LastError();

    const std::vector<uint8_t> reply = Get();
    // Both of the node's cameras are returned, also camera 3, which the request left out.
    ASSERT_EQ(reply.size(), 4 + 2 * 228 + block.size());
    CTRL_PACKET__DEVICE_INFO_RECORD second;
    std::memcpy(&second, reply.data() + 4 + 228, sizeof(second));
    EXPECT_EQ(Copied(second.deviceId), 4u);
    EXPECT_STREQ(second.info.Name, "Side view");
    EXPECT_STREQ(second.info.Model, "acA") << "model and serial stay as detected";
    EXPECT_EQ(second.info.Values[0], 2.5f);
    EXPECT_EQ(std::vector<uint8_t>(reply.end() - long(block.size()), reply.end()), block);
    EXPECT_NE(ReadConfig("camera.cfg").find("\"Side view\", 2.500000"), std::string::npos) << ReadConfig("camera.cfg");
    EXPECT_EQ(ReadConfig("camera.cfg").find("Other node"), std::string::npos);
}

// In the cases with two records the first is valid and would rename camera 3 to Front. The name
// must still be Camera 3 afterwards, which holds if the records are checked before one is applied.
// The refused characters are ones that would break a quoted, comma-separated line of camera.cfg.
TEST_F(DeviceInfo, ABrokenRecordOrNameChangesNothing)
{
    LoadTwoCameras();
    const std::string before = ReadConfig("camera.cfg");
    const std::vector<uint8_t> good = DeviceInfoBody({DeviceRecord(0, 3, "Front", 1)}, MapBlock(0, 0));
    const struct
    {
        const char* title;
        std::vector<uint8_t> body;
        const char* message;
    } cases[] = {
        {"second record cut",
         Cut(DeviceInfoBody({DeviceRecord(0, 3, "Front", 1), DeviceRecord(0, 4, "Back", 1)}, {}), 1),
         "Invalid number of device info structures"},
        {"count beyond the body",
         [&] {
             std::vector<uint8_t> b = good;
             // Sets the top byte of the little-endian count, turning 1 into 0x40000001. Times 228
             // this is 57 * 2^32 + 228, so a 32-bit product would be 228 and seem to fit the
             // 272-byte body.
             b[3] = 0x40;
             return b;
         }(),
         "Invalid number of device info structures"},
        {"quote", DeviceInfoBody({DeviceRecord(0, 3, "Front", 1), DeviceRecord(0, 4, "a\"b", 1)}, {}),
         "Invalid device name"},
        {"comma", DeviceInfoBody({DeviceRecord(0, 3, "Front", 1), DeviceRecord(0, 4, "a,b", 1)}, {}),
         "Invalid device name"},
        {"line feed", DeviceInfoBody({DeviceRecord(0, 3, "Front", 1), DeviceRecord(0, 4, "a\nb", 1)}, {}),
         "Invalid device name"},
        {"carriage return", DeviceInfoBody({DeviceRecord(0, 3, "Front", 1), DeviceRecord(0, 4, "a\rb", 1)}, {}),
         "Invalid device name"},
        {"empty", DeviceInfoBody({DeviceRecord(0, 3, "Front", 1), DeviceRecord(0, 4, "", 1)}, {}),
         "Invalid device name"},
    };
    for (const auto& refused : cases)
    {
        SCOPED_TRACE(refused.title);
        EXPECT_FALSE(Set(refused.body));
        EXPECT_NE(LastError().find(refused.message), std::string::npos) << LastError();
        CAPTURE_DEVICE_INFO info;
        g_Config.GetDeviceInfo(0, 0, &info);
        EXPECT_STREQ(info.Name, "Camera 3");
        EXPECT_EQ(ReadConfig("camera.cfg"), before);
    }
}

}  // namespace

namespace
{

// ---------------------------------------------------------------------------------------------------
// Text push: both texts are read with the line rules of the files before either is stored.

class TextPush : public ConfigFixture
{
protected:
    // Loads a cluster of two nodes with this node as node 2 and remembers both files as the base
    // that refused or undone pushes are compared with.
    void SetUp() override
    {
        ConfigFixture::SetUp();
        ASSERT_EQ(Load(Global(), "NodeID = 2\n"), 2);
        m_Global = ReadConfig("global.cfg");
        m_Local = ReadConfig("local.cfg");
    }
    // Hides the fixture's Push for binary bodies, which stays reachable as ConfigFixture::Push. A
    // null text means that the file is not pushed; the tests also use an empty one for this.
    bool Push(const char* global, const char* local, uint32_t pushId = 0)
    {
        ClearLastError();
        return g_Config.PushNewConfig_Text(global, local, pushId);
    }
    std::string m_Global, m_Local;
};

// The cases show that values are compared after parsing. NodeID = 21 begins like NodeID = 2, and
// Push Cluster 2 contains the right name, yet both are refused. Key case and spacing do not
// matter, whereas a name without quotes is lower-cased and no longer matches.
TEST_F(TextPush, ValuesDecideNotSpellingOrSubstrings)
{
    const struct
    {
        const char* title;
        const char* global;
        const char* local;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"node 2 does not take NodeID 21", "", "NodeID = 21\n", "Supplied local config doesn't have matching NodeID"},
        {"NodeID given twice", "", "NodeID = 2\nNodeID = 2\n", "Supplied local config doesn't have matching NodeID"},
        {"NodeID in a comment-like line", "", "# NodeID = 2\n", "Supplied local config doesn't have matching NodeID"},
        {"another cluster", "ClusterName = \"Push Cluster 2\"\n", nullptr,
         "Supplied global config doesn't have matching ClusterName"},
        {"unquoted name is lower-cased", "ClusterName = Push Cluster\n", nullptr,
         "Supplied global config doesn't have matching ClusterName"},
        {"path as capture plugin", "", "NodeID = 2\n[Camera]\nCaptureDevice = \"Ethernet\", \"../../tmp/evil\"\n",
         "Invalid plugin name in pushed configuration"},
        {"path as post-processing plugin", "", "NodeID = 2\nPostProcessPluginName = \"/tmp/libevil.so\"\n",
         "Invalid plugin name in pushed configuration"},
        {"path as camera plugin", "", "NodeID = 2\n[Camera]\nCameraModel = \"Basler\", \"a/b\"\n",
         "Invalid plugin name in pushed configuration"},
        {"path as stream plugin", "", "NodeID = 2\nCameraStreamPluginName = \"x y\"\n",
         "Invalid plugin name in pushed configuration"},
        {"path as producer", "", "NodeID = 2\n[Camera]\nCTI = \"/tmp/evil.cti\", \"GEV\"\n",
         "Invalid plugin name in pushed configuration"},
        {"other spacing and case of the keys", "clustername=\"Push Cluster\"\nNodeCount=2\ncamerasconnectedtonode2=1\n",
         "nodeid=2\n[Camera]\ncapturedevice = \"Software Emulator\", \"grab_simulated\"\n"
         "cameramodel = \"Software Camera Emulator\", \"grab_simulated\"\n",
         nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        const bool accepted = Push(c.global, c.local);
        // The accepted case stands last. It stores its texts and nothing reloads the base
        // afterwards, so a refused case behind it would be compared with files that are no longer
        // there.
        if (!c.message)
        {
            EXPECT_TRUE(accepted) << LastError();
            EXPECT_EQ(ReadConfig("global.cfg"), c.global);
            EXPECT_EQ(ReadConfig("local.cfg"), c.local);
            continue;
        }
        EXPECT_FALSE(accepted);
        EXPECT_EQ(LastError(), c.message);
        EXPECT_EQ(ReadConfig("global.cfg"), m_Global) << "a refused push stores neither text";
        EXPECT_EQ(ReadConfig("local.cfg"), m_Local);
    }
}

// A push whose files the node could not load at its next pass is refused with the library's messages;
// a save that fails at its second file keeps the first one out. Either way both files stay as they were.
TEST_F(TextPush, PushesThatWouldNotLoadOrNotSaveChangeNothing)
{
    // A misspelled NodeCount is noted as unknown and then missed; 64 and 1 cameras make 65;
    // NodeCount = 1 leaves no place for node 2, and the message tells whether the local text came
    // with the push or is the current file. In the last case the failure comes from local.cfg.tmp,
    // which cannot be written, so global.cfg must not change either.
    const struct
    {
        const char* title;
        const char* global;
        const char* local;
        const char* blocked;  // made a directory
        const char* message;
    } cases[] = {
        {"misspelled key", "ClusterName = \"Push Cluster\"\nNodeCgunt = 2\n", nullptr, nullptr,
         "Config: Line 2 of 'pushed global configuration': unknown key 'nodecgunt' ignored\n"
         "Config: 'NodeCount' is not defined\nSupplied global config cannot be loaded"},
        {"unloadable global text",
         "ClusterName = \"Push Cluster\"\nNodeCount = 2\nCamerasConnectedToNode1 = 64\nCamerasConnectedToNode2 = 1\n",
         "NodeID = 2\n", nullptr, "Config: Max cameras per node is 64\nSupplied global config cannot be loaded"},
        {"unloadable local text", "ClusterName = \"Push Cluster\"\nNodeCount = 1\n", "NodeID = 2\n", nullptr,
         "Config: Invalid 'NodeID'\nSupplied local config cannot be loaded"},
        {"global text that the local file does not fit", "ClusterName = \"Push Cluster\"\nNodeCount = 1\n", nullptr,
         nullptr, "Config: Invalid 'NodeID'\nCurrent local config cannot be loaded with the supplied global config"},
        {"save failure of the second file", "ClusterName = \"Push Cluster\"\nNodeCount = 2\nAllowFailedNodes = 1\n",
         "NodeID = 2\nOptions = 1\n", "local.cfg.tmp", "Failed to save local config (21)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        // A directory in the place of the temporary file makes opening it for writing fail. The
        // inner directory keeps it from being removed as an empty one.
        if (c.blocked)
            fs::create_directories(ConfigDir() / c.blocked / "inside");
        EXPECT_FALSE(Push(c.global, c.local));
        EXPECT_EQ(LastError(), c.message);
        EXPECT_EQ(ReadConfig("global.cfg"), m_Global);
        EXPECT_EQ(ReadConfig("local.cfg"), m_Local);
        // A temporary global file already written must be gone when the second save fails.
        EXPECT_FALSE(fs::exists(ConfigDir() / "global.cfg.tmp"));
        if (c.blocked)
            fs::remove_all(ConfigDir() / c.blocked);
    }
    // The running configuration is the one loaded before.
    EXPECT_EQ(g_Config.GetNodeCount(), 2u);
    EXPECT_EQ(g_Config.GetLocalNodeID(), 2u);
}

// A push is taken exactly when the node would start with the files it leaves: each text is pushed,
// then written as the file and loaded as the node's start loads it, and both must agree.
TEST_F(TextPush, TakenExactlyWhenTheNodeWouldStartWithTheFiles)
{
    const std::string longLine(16000000, 'x');
    const std::string longNumber(100000, '7');
    // The line number 7 in the messages follows from Global, whose text has six lines before the
    // extra one. Two kinds of notes are told apart: an ignored overlong line makes the push fail,
    // while an unknown key is reported and the push is still taken. An empty text means that this
    // file is not pushed.
    const struct
    {
        const char* title;
        std::string global;
        std::string local;
        std::string messages;  // the reply's text; empty: taken without a note
    } cases[] = {
        {"devices of a node the cluster lacks", Global(0, 0, "CamerasConnectedToNode3 = 1\n"), "",
         "Config: 'CamerasConnectedToNode' refers to incorrect node\nSupplied global config is incorrect"},
        {"16 MB comment line", Global(0, 0, "# " + longLine + "\n"), "",
         "Config: Line 7 of 'pushed global configuration' is longer than 2207 characters and was ignored\n"
         "Supplied global config is incorrect"},
        {"100,000-digit log level", Global(0, 0, "LogLevelNode = " + longNumber + "\n"), "",
         "Config: Line 7 of 'pushed global configuration' is longer than 2207 characters and was ignored\n"
         "Supplied global config is incorrect"},
        {"4,000,000,000 cameras", Global(0, 0, "CamerasConnectedToNode1 = 4000000000\n"), "",
         "Config: 'CamerasConnectedToNode' is too big\nSupplied global config is incorrect"},
        {"local text with a warning", "", "NodeID = 2\nRecordingStorage2 = \"/mnt/b\"\n",
         "Config: RecordingStorage1 is not defined\nSupplied local config is incorrect"},
        {"overlapping camera ranges", Global(0, 2),
         "NodeID = 2\n[Camera 1-2]\nCaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
         "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n[Camera 2]\n"
         "CaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
         "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n",
         "Config: Invalid cameras range specified 2-2 (overlaping)\nSupplied local config is incorrect"},
        {"unknown keys are noted and taken", Global(0, 0, "LogLevelNod = 1\n"),
         "NodeID = 2\nRecordingStorag1 = \"/x\"\n",
         "Config: Line 7 of 'pushed global configuration': unknown key 'loglevelnod' ignored\n"
         "Config: Line 2 of 'pushed local configuration': unknown key 'recordingstorag1' ignored"},
        {"valid", Global(0, 0, "AllowFailedDevices = 1\n"), "NodeID = 2\nOptions = 1\n", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        const bool taken = Push(c.global.c_str(), c.local.c_str());
        EXPECT_EQ(LastError(), c.messages);
        ERROR_CODE code = ERROR_CODE__NONE;
        CopyLastError(nullptr, 0, &code);
        // Three outcomes: no message gives no error, a push taken with notes gives DEVICE_FAILURE,
        // and a refused one gives REQUEST_FAILED. The unknown-key case is the one that reaches the
        // middle branch.
        EXPECT_EQ(code, c.messages.empty() ? ERROR_CODE__NONE
                        : taken            ? ERROR_CODE__DEVICE_FAILURE
                                           : ERROR_CODE__REQUEST_FAILED);
        // Must be read before the Load below, which overwrites both files.
        const std::string global = ReadConfig("global.cfg"), local = ReadConfig("local.cfg");
        EXPECT_EQ(global, taken && !c.global.empty() ? c.global : m_Global);
        EXPECT_EQ(local, taken && !c.local.empty() ? c.local : m_Local);

        // The node's own start with the files as the push found them plus the pushed texts.
        const int started = Load(c.global.empty() ? m_Global : c.global, c.local.empty() ? m_Local : c.local);
        EXPECT_EQ(taken, started == 2) << "push and start disagree";
        // Back to the base, because the load above left the case's texts in the files.
        ASSERT_EQ(Load(m_Global, m_Local), 2);
    }
}

// The plugins the start loads and fails without are loaded as the start loads them (beside this program
// lie only libgrab_simulated and libstream_probe); those it does without are not asked for, nor a
// producer that no plugin of the files loads. (GenTL producers: the end-to-end tests, where
// libgrab_genicam lies beside AcqNode.)
TEST_F(TextPush, TakenOnlyWhenEveryPluginTheStartNeedsLoads)
{
    const std::string here = acqtest::OutputDir().string() + "/";
    const std::string camera = Global(0, 1);
    auto emulator = [](const std::string& plugin, const std::string& more = "") {
        return "NodeID = 2\n[Camera]\nCaptureDevice = \"Software Emulator\", \"" + plugin + "\"\n" + more +
               "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n";
    };
    // The cases without entry points use a library that is there but of the other kind: it loads,
    // and then its entry points are missing, which has its own message. A sensor stream plugin is
    // asked for even with no sensors. In the case with several failures two cameras name
    // grab_nothere, yet it is reported once, followed by the stream plugin. The capture-process,
    // post-processing and camera control plugins and the producer of the later case may be missing
    // without a note.
    const struct
    {
        const char* title;
        std::string global;
        std::string local;
        std::string messages;  // empty: taken
    } cases[] = {
        {"capture plugin not there", camera, emulator("grab_nothere"),
         "Can't load Plugin module " + here +
             "libgrab_nothere.so (2)\n"
             "Supplied local config names a plugin that cannot be loaded"},
        {"stream plugin not there", "", "NodeID = 2\nCameraStreamPluginName = \"stream_nothere\"\n",
         "Can't load streaming plugin " + here +
             "libstream_nothere.so (2)\n"
             "Supplied local config names a plugin that cannot be loaded"},
        {"sensor stream plugin not there, no sensors", "", "NodeID = 2\nSensorStreamPluginName = \"stream_nothere\"\n",
         "Can't load streaming plugin " + here +
             "libstream_nothere.so (2)\n"
             "Supplied local config names a plugin that cannot be loaded"},
        {"capture plugin without its entry points", camera, emulator("stream_probe"),
         "Can't find " + here +
             "libstream_probe.so Plugin entry points\n"
             "Supplied local config names a plugin that cannot be loaded"},
        {"stream plugin without its entry points", "", "NodeID = 2\nCameraStreamPluginName = \"grab_simulated\"\n",
         "Can't find streaming plugin " + here +
             "libgrab_simulated.so entry point\n"
             "Supplied local config names a plugin that cannot be loaded"},
        {"every failure at once, each plugin once", Global(0, 2),
         "NodeID = 2\nCameraStreamPluginName = \"stream_nothere\"\n[Camera 1]\n"
         "CaptureDevice = \"Software Emulator\", \"grab_nothere\"\nCameraModel = \"Software Camera Emulator\", \"x\"\n"
         "[Camera 2]\nCaptureDevice = \"Software Emulator\", \"grab_nothere\"\n"
         "CameraModel = \"Software Camera Emulator\", \"x\"\n",
         "Can't load Plugin module " + here +
             "libgrab_nothere.so (2)\n"
             "Can't load streaming plugin " +
             here +
             "libstream_nothere.so (2)\n"
             "Supplied local config names a plugin that cannot be loaded"},
        {"what the start does without", camera,
         "NodeID = 2\nCameraStreamPluginName = \"stream_probe\"\nCaptureProcessPluginName = \"capproc_nothere\"\n"
         "PostProcessPluginName = \"postproc_nothere\"\n[Camera]\nCaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
         "CTI = \"Absent.cti\", \"GEV\"\nCameraModel = \"Software Camera Emulator\", \"camctl_nothere\"\n",
         ""},
        {"a node the files mark offline loads nothing", Global(0, 1, "NodesOffline = 2\n"), emulator("grab_nothere"),
         ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        ASSERT_EQ(Load(m_Global, m_Local), 2);
        // An empty global text is passed as null, so the local text is judged with the current
        // global file.
        const bool taken = Push(c.global.empty() ? nullptr : c.global.c_str(), c.local.c_str());
        EXPECT_EQ(LastError(), c.messages);
        EXPECT_EQ(taken, c.messages.empty());
        EXPECT_EQ(ReadConfig("global.cfg"), taken && !c.global.empty() ? c.global : m_Global);
        EXPECT_EQ(ReadConfig("local.cfg"), taken ? c.local : m_Local);
        if (!taken)
        {
            ERROR_CODE code = ERROR_CODE__NONE;
            CopyLastError(nullptr, 0, &code);
            EXPECT_EQ(code, ERROR_CODE__REQUEST_FAILED);
        }
    }

    // A global text alone is judged with the current local file, which names a plugin that is not there.
    ASSERT_EQ(Load(camera, emulator("grab_nothere")), 2);
    // The pushed global text is no problem by itself. It is refused because the node could not
    // start with it and the local file it already has, and the message says Current instead of
    // Supplied.
    EXPECT_FALSE(Push(Global(0, 1, "AllowFailedDevices = 1\n").c_str(), nullptr));
    EXPECT_EQ(LastError(), "Can't load Plugin module " + here +
                               "libgrab_nothere.so (2)\n"
                               "Current local config names a plugin that cannot be loaded");
    EXPECT_EQ(ReadConfig("global.cfg"), camera);
    ASSERT_EQ(Load(m_Global, m_Local), 2);
}

// The undo of a push puts back, byte for byte, each file that push changed, and only for that push's
// id: once, not after a later push (taken or refused), not a file that someone else wrote meanwhile.
TEST_F(TextPush, UndoPutsBackWhatThatPushChangedByteForByte)
{
    // Files the library would never write: blank lines, spaces, no final line break.
    const std::string global = "\n" + m_Global + "  \n\n", local = "NodeID = 2";
    const std::string newGlobal = Global(0, 0, "AllowFailedNodes = 1\n"),
                      newLocal = "NodeID = 2\nMaxMemUseAllowed = 40%\n";
    const auto files = [&] { return ReadConfig("global.cfg") + "|" + ReadConfig("local.cfg"); };
    const std::string before = global + "|" + local;
    const auto undo = [](uint32_t id) {
        ClearLastError();
        return g_Config.UndoPush(id);
    };
    // Loaded from these odd texts, so an undo that rewrote the settings instead of the saved bytes
    // would be noticed.
    ASSERT_EQ(Load(global, local), 2);

    // Text push of both files: another id finds nothing and says so; the push's id restores once.
    ASSERT_TRUE(Push(newGlobal.c_str(), newLocal.c_str(), 7)) << LastError();
    // A wrong id must not use up the undo: the right id still works after it.
    EXPECT_EQ(undo(8), CONFIG_UNDO__NOT_KEPT);
    EXPECT_EQ(LastError(), "Nothing to undo: the undo kept is of the configuration push 7, not 8");
    EXPECT_EQ(files(), newGlobal + "|" + newLocal);
    EXPECT_EQ(undo(7), CONFIG_UNDO__RESTORED);
    EXPECT_EQ(files(), before);
    EXPECT_EQ(undo(7), CONFIG_UNDO__NOT_KEPT);
    EXPECT_EQ(LastError(), "Nothing to undo: no undo of a configuration push is kept");
    EXPECT_EQ(files(), before);

    // A local text alone: global.cfg, written meanwhile by another instance, stays as it is.
    ASSERT_TRUE(Push(nullptr, newLocal.c_str(), 9)) << LastError();
    WriteConfig("global.cfg", newGlobal);
    EXPECT_EQ(undo(9), CONFIG_UNDO__RESTORED);
    // local.cfg is back, while global.cfg keeps the text of the other writer: push 9 had not
    // changed it, so its undo does not touch it.
    EXPECT_EQ(files(), newGlobal + "|" + local);
    WriteConfig("global.cfg", global);

    // A refused push has written nothing and leaves what an earlier one kept, on disk too; a later
    // push that is taken drops it.
    ASSERT_TRUE(Push(newGlobal.c_str(), nullptr, 10)) << LastError();
    const std::string record = ReadConfig("ConfigPushUndo.cfgbin");
    // NodeID 3 is not this node's, so push 11 is refused and the record of push 10 must stay byte
    // for byte. The id 11 is used again below for a push that is taken.
    EXPECT_FALSE(Push(nullptr, "NodeID = 3\n", 11));
    EXPECT_EQ(ReadConfig("ConfigPushUndo.cfgbin"), record);
    EXPECT_EQ(undo(11), CONFIG_UNDO__NOT_KEPT);
    ASSERT_TRUE(Push(nullptr, newLocal.c_str(), 11)) << LastError();
    EXPECT_NE(ReadConfig("ConfigPushUndo.cfgbin"), record);
    // Push 10 can no longer be undone, because one undo is kept at a time and push 11 has replaced
    // it.
    EXPECT_EQ(undo(10), CONFIG_UNDO__NOT_KEPT);
    EXPECT_EQ(undo(11), CONFIG_UNDO__RESTORED);
    EXPECT_FALSE(fs::exists(ConfigDir() / "ConfigPushUndo.cfgbin")) << "an undo done is dropped";
    // The undo of push 11 restored local.cfg alone; global.cfg still holds the text of push 10,
    // whose undo is gone, and has to be put back by hand.
    WriteConfig("global.cfg", global);

    // A setting push rewrites both files; its undo puts back both.
    ASSERT_TRUE(ConfigFixture::Push(PushBody({{0, {Setting(5, 1)}}}), 12)) << LastError();
    EXPECT_NE(files(), before);
    EXPECT_EQ(undo(12), CONFIG_UNDO__RESTORED);
    EXPECT_EQ(files(), before);

    // An undo that cannot write leaves the pushed files whole and says why, in the node's status too.
    ASSERT_TRUE(Push(newGlobal.c_str(), newLocal.c_str(), 13)) << LastError();
    fs::create_directories(ConfigDir() / "local.cfg.tmp" / "inside");
    // With local.cfg.tmp blocked, one of the two files cannot be restored. The other must not be
    // restored alone, since the pair would then mix old and new texts.
    EXPECT_EQ(undo(13), CONFIG_UNDO__FAILED);
    EXPECT_EQ(LastError(), "Failed to restore local config (21)\nThe configuration push 13 cannot be undone");
    EXPECT_EQ(g_pStatus->GetErrorCode(), ERROR_CODE__CONFIG_FAILURE);
    EXPECT_EQ(files(), newGlobal + "|" + newLocal);
    fs::remove_all(ConfigDir() / "local.cfg.tmp");
    EXPECT_EQ(undo(13), CONFIG_UNDO__RESTORED) << "kept for another try";
    EXPECT_EQ(files(), before);
    ASSERT_EQ(Load(m_Global, m_Local), 2);
}

// A node started again holds only the record on disk. An undo of a push it holds no undo of changes
// nothing and is answered with why (code 2); a record it cannot read or that is damaged may be the
// undo of that very push, so the node says in its status (code 129) that it cannot undo it.
TEST_F(TextPush, UndoAfterARestartPutsBackOnlyWhatTheRecordOfThatPushHolds)
{
    const std::string newLocal = "NodeID = 2\nMaxMemUseAllowed = 40%\n";
    const fs::path record = ConfigDir() / "ConfigPushUndo.cfgbin";
    const auto files = [&] { return ReadConfig("global.cfg") + "|" + ReadConfig("local.cfg"); };
    // The record each case's push writes, the same every time.
    ASSERT_TRUE(Push(nullptr, newLocal.c_str(), 20)) << LastError();
    // Also the reference for the loop below, which demands the same bytes from each push; a record
    // with a time or a random part in it would fail there.
    const std::string kept = ReadConfig("ConfigPushUndo.cfgbin");
    ASSERT_EQ(g_Config.UndoPush(20), CONFIG_UNDO__RESTORED);
    // The damage cases reach different checks: one byte cut makes the sizes disagree with the
    // length, one changed byte at the same length passes that and fails the checksum, and a file
    // of plain text is not taken for a record at all.
    const struct
    {
        const char* title;
        std::function<void()> change;  // what happens to the record while the node is down
        CONFIG_UNDO outcome;
        std::string messages;
    } cases[] = {
        {"record as written", [] {}, CONFIG_UNDO__RESTORED, ""},
        {"record removed", [&] { fs::remove(record); }, CONFIG_UNDO__NOT_KEPT,
         "Nothing to undo: no undo of a configuration push is kept"},
        {"record of another push",
         [&] {
             // A sound record, made by the library's own encoder: push 21, no old global text
             // because that file was not changed, and the old local text.
             acqtest::WriteFile(record, ConfigPushUndo_Encode({21, std::nullopt, m_Local}));
         },
         CONFIG_UNDO__NOT_KEPT, "Nothing to undo: the undo kept is of the configuration push 21, not 20"},
        {"record cut", [&] { fs::resize_file(record, kept.size() - 1); }, CONFIG_UNDO__FAILED,
         "The kept undo of a configuration push is damaged (its sizes do not match its length of " +
             std::to_string(kept.size() - 1) + " bytes)\nThe configuration push 20 cannot be undone"},
        {"record changed", [&] { acqtest::WriteFile(record, kept.substr(0, 40) + "X" + kept.substr(41)); },
         CONFIG_UNDO__FAILED,
         "The kept undo of a configuration push is damaged (its checksum does not match)\n"
         "The configuration push 20 cannot be undone"},
        {"another file", [&] { acqtest::WriteFile(record, "NodeID = 2\n"); }, CONFIG_UNDO__FAILED,
         "The kept undo of a configuration push is damaged (not an undo record)\nThe configuration push 20 cannot be undone"},
        {"record unreadable",
         [&] {
             fs::remove(record);
             fs::create_directories(record);
         },
         CONFIG_UNDO__FAILED,
         "Cannot read the kept undo of a configuration push (21)\nThe configuration push 20 cannot be undone"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        ASSERT_EQ(Load(m_Global, m_Local), 2);
        ASSERT_TRUE(Push(nullptr, newLocal.c_str(), 20)) << LastError();
        ASSERT_EQ(ReadConfig("ConfigPushUndo.cfgbin"), kept);
        c.change();
        // A new object has nothing in memory from the push made through g_Config, so it depends on
        // the record on disk as a restarted node does.
        Config restarted;
        ClearLastError();
        // The status is shared by the cases, and a failed one before this would leave its error
        // code in it.
        g_pStatus->SetError(ERROR_CODE__NONE, "");
        EXPECT_EQ(restarted.UndoPush(20), c.outcome);
        EXPECT_EQ(LastError(), c.messages);
        // A restored case has the old local text back; in the others the pushed text stays. The
        // global file was not part of the push.
        EXPECT_EQ(files(), m_Global + "|" + (c.outcome == CONFIG_UNDO__RESTORED ? m_Local : newLocal));
        EXPECT_EQ(g_pStatus->GetErrorCode(),
                  c.outcome == CONFIG_UNDO__FAILED ? ERROR_CODE__CONFIG_FAILURE : ERROR_CODE__NONE);
        if (c.outcome == CONFIG_UNDO__FAILED)
        {
            EXPECT_EQ(std::string(g_pStatus->GetErrorText()), c.messages) << "the reason reaches the node's status";
        }
        // Covers the directory that the last case leaves, as well as a plain file or nothing at
        // all.
        fs::remove_all(record);
        WriteConfig("local.cfg", m_Local);
    }
}

// A push whose undo could not be kept is refused, since it could not be taken back, and leaves the
// files as they were, the undo an earlier push kept included; so does one whose files could not be
// written after its undo was kept.
TEST_F(TextPush, PushWhoseUndoCannotBeKeptIsRefused)
{
    const std::string newGlobal = Global(0, 0, "AllowFailedNodes = 1\n"),
                      newLocal = "NodeID = 2\nMaxMemUseAllowed = 40%\n";
    const auto files = [&] { return ReadConfig("global.cfg") + "|" + ReadConfig("local.cfg"); };
    // Push 30 leaves an undo that the three refused pushes below must not disturb; the end of the
    // test carries it out.
    ASSERT_TRUE(Push(nullptr, newLocal.c_str(), 30)) << LastError();
    const std::string earlier = ReadConfig("ConfigPushUndo.cfgbin");
    const std::string before = files();

    // Blocks the temporary file of the record, so the undo cannot be stored while both
    // configuration files could still be written.
    fs::create_directories(ConfigDir() / "ConfigPushUndo.cfgbin.tmp" / "inside");
    EXPECT_FALSE(Push(newGlobal.c_str(), m_Local.c_str(), 31));
    EXPECT_EQ(LastError(), "Cannot keep the undo of the push (21)");
    ERROR_CODE code = ERROR_CODE__NONE;
    CopyLastError(nullptr, 0, &code);
    EXPECT_EQ(code, ERROR_CODE__REQUEST_FAILED);
    EXPECT_EQ(files(), before);
    EXPECT_EQ(ReadConfig("ConfigPushUndo.cfgbin"), earlier);
    // The refused push must have no undo in memory either, and the one of push 30 must not be
    // taken for it.
    EXPECT_EQ(g_Config.UndoPush(31), CONFIG_UNDO__NOT_KEPT);
    fs::remove_all(ConfigDir() / "ConfigPushUndo.cfgbin.tmp");

    // The undo is kept before the files are written; files that cannot be written leave the earlier
    // push's undo as it was.
    fs::create_directories(ConfigDir() / "local.cfg.tmp" / "inside");
    // The record can be written this time and the failure comes one step later, so the record on
    // disk must again be that of push 30 when the push returns.
    EXPECT_FALSE(Push(newGlobal.c_str(), m_Local.c_str(), 31));
    EXPECT_EQ(LastError(), "Failed to save local config (21)");
    EXPECT_EQ(files(), before);
    EXPECT_EQ(ReadConfig("ConfigPushUndo.cfgbin"), earlier);
    fs::remove_all(ConfigDir() / "local.cfg.tmp");

    // Files it cannot read to keep: refused before anything is written.
    fs::remove(ConfigDir() / "local.cfg");
    fs::create_directories(ConfigDir() / "local.cfg");
    // Just a global text is pushed, yet the push is refused, as local.cfg is now a directory and
    // cannot be read.
    EXPECT_FALSE(Push(newGlobal.c_str(), nullptr, 32));
    EXPECT_EQ(LastError(), "Cannot read the configuration files to keep them for the undo of the push (21)");
    EXPECT_EQ(ReadConfig("global.cfg"), m_Global);
    EXPECT_EQ(ReadConfig("ConfigPushUndo.cfgbin"), earlier);
    fs::remove_all(ConfigDir() / "local.cfg");
    // The text that push 30 had written, so that its undo finds the file as it left it.
    WriteConfig("local.cfg", newLocal);

    // The undo of the earlier push is still there to be done.
    ClearLastError();
    EXPECT_EQ(g_Config.UndoPush(30), CONFIG_UNDO__RESTORED) << LastError();
    EXPECT_EQ(files(), m_Global + "|" + m_Local);
}

// The global text names the right cluster; the push fails on the NodeID of the local text, 3
// instead of 2. This catches a push that saves the first file before it has judged the second.
TEST_F(TextPush, RefusedLocalTextKeepsTheGlobalTextOut)
{
    EXPECT_FALSE(Push("ClusterName = \"Push Cluster\"\nNodeCount = 3\n", "NodeID = 3\n"));
    EXPECT_EQ(ReadConfig("global.cfg"), m_Global);
}

}  // namespace
