/*
 * Writes the text of the node's configuration files, loads them through the global g_Config and
 * compares what it then answers: cluster topology, device IDs and names, device maps, options,
 * storage paths and error state. Most tests follow one path: WriteCluster puts global.cfg and
 * local.cfg on disk, LoadConfig reads them, and the detection and naming calls come after that.
 * LoadConfig gives 2 for a load without complaints, 1 when a file holds a questionable line and 0
 * when the configuration cannot be used. Parametrised suites run one body over a table of inputs.
 * The capture catalogue is checked directly, without any file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <strings.h>

#include "Node/Config/Config.h"
#include "Node/Config/CorrectSlashes.h"
#include "Node/Storage/Storage.h"
#include "NodeTestSupport.h"

namespace
{

namespace fs = std::filesystem;
using nodetest::NodeFixture;

// Three nodes with 4, 3 and 0 cameras: first camera IDs 1, 5 and 8.
std::string GlobalCfg(const std::string& extra = "")
{
    // The extra lines go last, after the fixed ones, so a test can add a setting without restating
    // the cluster.
    return "ClusterName = \"Test Cluster\"\n"
           "NodeCount = 3\n"
           "CamerasConnectedToNode1 = 4\n"
           "CamerasConnectedToNode2 = 3\n"
           "CamerasConnectedToNode3 = 0\n"
           "LogLevelNode = 0\n" +
           extra;
}

// An empty hardware name leaves the [Camera] section out altogether, which suits a node without
// cameras. The extra text is placed before the section header, so its settings stand outside
// [Camera].
std::string LocalCfg(uint32_t nodeId, const std::string& hardware, const std::string& plugin, const std::string& model,
                     const std::string& cameraPlugin, const std::string& extra = "")
{
    std::string text = "NodeID = " + std::to_string(nodeId) + "\n" + extra;
    if (!hardware.empty())
        text += "[Camera]\nCaptureDevice = \"" + hardware + "\", \"" + plugin + "\"\nCameraModel = \"" + model +
                "\", \"" + cameraPlugin + "\"\n";
    return text;
}

// Node 2 owns three cameras, so local index 0, 1 and 2 stand for global IDs 5, 6 and 7 in the
// tests that use this text.
std::string EthernetNode2(const std::string& extra = "")
{
    return LocalCfg(2, "ethernet", "grab_genicam", "Basler", "camctl_basler", extra);
}

std::string EmulatorNode2()
{
    return LocalCfg(2, "Software Emulator", "grab_simulated", "Software Camera Emulator", "grab_simulated");
}

// The whole record is zeroed first. Copying at most size - 1 characters therefore leaves a
// terminator, and the rest of each field stays zero, which matters because the device hash covers
// the padding as well as the text.
CAPTURE_DEVICE_INFO Device(const char* model, const char* serial)
{
    CAPTURE_DEVICE_INFO info{};
    std::strncpy(info.Model, model, sizeof(info.Model) - 1);
    std::strncpy(info.SerialNumber, serial, sizeof(info.SerialNumber) - 1);
    return info;
}

// Builds one camera.cfg entry, keyed by the device hash. The width in %8x pads a short hash with
// spaces, not zeros: 0xABC is written as five spaces and "abc". The first number after the name
// comes back as Values[0].
std::string DeviceInfoLine(uint32_t hash, const std::string& name, float firstValue = 0.0f)
{
    char line[256];
    std::snprintf(line, sizeof(line), "Camera#%8x = \"%s\", %f, 0, 0,   0, 0, 0,   0\n", hash, name.c_str(),
                  firstValue);
    return line;
}

// Bitwise reference of the zlib CRC-32.
uint32_t ReferenceCrc32(const uint8_t* data, size_t length)
{
    // The register starts as all ones and takes the data from the low end. In the inner loop 0u -
    // (crc & 1u) is either 0 or all ones, so the polynomial is applied just when the bit shifted
    // out was 1. For a first byte of 0 the first step gives 0x7FFFFFFF ^ 0xEDB88320 = 0x92477CDF.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i)
    {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    // The final inversion is part of the CRC-32 definition; for a length of 0 the result is 0.
    return ~crc;
}

// Base of the configuration tests. Its helpers act on the global g_Config, so Name, Detect and
// LowerCaseNames describe the last load made on that object, not one made by the helper itself.
class NodeConfig : public NodeFixture
{
protected:
    // Writes the files but does not load them; the new text has no effect on g_Config until the
    // test calls LoadConfig.
    void WriteCluster(const std::string& local, const std::string& globalExtra = "")
    {
        WriteConfig("global.cfg", GlobalCfg(globalExtra));
        WriteConfig("local.cfg", local);
    }
    // The index is the local one, counted from 0, while default names carry the global ID: on node
    // 2, index 0 is device 5.
    std::string Name(uint32_t index)
    {
        CAPTURE_DEVICE_INFO info;
        g_Config.GetDeviceInfo(0, index, &info);
        return info.Name;
    }
    // The devices as detected on device type 0, in order, then the naming step.
    void Detect(const std::vector<CAPTURE_DEVICE_INFO>& devices)
    {
        // All devices are registered before the naming step, because making names distinct
        // compares them with each other and a device added later would be missed.
        for (uint32_t i = 0; i < devices.size(); ++i)
            g_Config.SetDeviceModelNameAndSerialNumber(0, i, devices[i].Model, devices[i].SerialNumber);
        g_Config.SetDeviceNames(0);
    }
    // The names of devices 0 to count - 1, in lower case: distinct names stay distinct here.
    std::set<std::string> LowerCaseNames(uint32_t count)
    {
        // The set drops repeats, so its size equals count just when no two names agree ignoring
        // case. The cast to unsigned char is needed since tolower is undefined for negative values
        // other than EOF.
        std::set<std::string> names;
        for (uint32_t i = 0; i < count; ++i)
        {
            std::string name = Name(i);
            for (char& ch : name)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            names.insert(name);
        }
        return names;
    }
};

TEST_F(NodeConfig, ThreeNodeClusterGivesTopologyAndDeviceIDs)
{
    WriteCluster(EthernetNode2());
    // The assertion stops the test here on a failed load, as the checks below would otherwise
    // report a string of follow-on errors.
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__NONE);

    char cluster[64];
    g_Config.GetClusterName(cluster);
    EXPECT_STREQ(cluster, "Test Cluster");
    EXPECT_EQ(g_Config.GetNodeCount(), 3u);
    EXPECT_EQ(g_Config.GetLocalNodeID(), 2u);

    const ClusterTopology* topology = g_Config.GetClusterTopology();
    ASSERT_NE(topology, nullptr);
    // A node's first ID is 1 plus the cameras of the nodes before it: 1, then 1 + 4 = 5, then 1 +
    // 4 + 3 = 8. Node 3 has no camera and still gets a first ID, one past the last device.
    EXPECT_EQ(topology->GetFirstDeviceID(0, 1), 1u);
    EXPECT_EQ(topology->GetFirstDeviceID(0, 2), 5u);
    EXPECT_EQ(topology->GetFirstDeviceID(0, 3), 8u);
    // Node 0 asks the topology for the whole cluster: 4 + 3 + 0 = 7.
    EXPECT_EQ(topology->GetDeviceCount(0, 0), 7u);
    EXPECT_EQ(topology->GetNodeOfDevice(0, 4), 1u);
    EXPECT_EQ(topology->GetNodeOfDevice(0, 5), 2u);
    // ID 8 is the first ID of node 3, but that node is empty, so no node owns the device. A first
    // ID alone does not prove that a device exists.
    EXPECT_EQ(topology->GetNodeOfDevice(0, 8), ClusterTopology::NoID);

    // In Config node 0 means this node, hence 3, whereas the same argument gives the cluster total
    // of 7 in ClusterTopology. Mixing up the two meanings would give wrong counts without an
    // error.
    EXPECT_EQ(g_Config.GetDeviceCount(0, 0), 3u);
    EXPECT_EQ(g_Config.GetDeviceCount(0, 1), 4u);
    EXPECT_EQ(g_Config.GetDeviceCount(0, 3), 0u);
    EXPECT_EQ(g_Config.GetDeviceCount(0, 4), 0u);  // above the node count
    EXPECT_EQ(g_Config.GetDeviceCount(1, 0), 0u);
    EXPECT_EQ(g_Config.GetDeviceCount(2, 0), 0u);  // no such type
    // Local indices start at 0 and global IDs at 1, so the conversion on node 2 adds or subtracts
    // its first ID: 5 + 0 = 5, 5 + 2 = 7, and back 6 - 5 = 1.
    EXPECT_EQ(g_Config.GetGlobalDeviceID(0, 0), 5u);
    EXPECT_EQ(g_Config.GetGlobalDeviceID(0, 2), 7u);
    EXPECT_EQ(g_Config.GetLocalDeviceID(0, 6), 1u);
    EXPECT_FALSE(g_Config.IsDeviceOnThisNode(0, 4));
    EXPECT_TRUE(g_Config.IsDeviceOnThisNode(0, 5));
    EXPECT_TRUE(g_Config.IsDeviceOnThisNode(0, 7));
    EXPECT_FALSE(g_Config.IsDeviceOnThisNode(0, 8));
    EXPECT_FALSE(g_Config.IsDeviceOnThisNode(1, 5));
    EXPECT_EQ(g_Config.GetDeviceIDHash(0, 0), 0u);  // not detected yet
    EXPECT_EQ(g_Config.GetVersion(), 0x04020100u);

    // The camera records received the catalogue's vendor patterns ("ethernet" matches ignoring case).
    auto* entries = g_Config.GetCaptureConfig(0);
    ASSERT_NE(entries, nullptr);
    ASSERT_EQ(entries->size(), 1u);
    // The list holds pointers to a common type, and the cast relies on device type 0 having camera
    // entries. One [Camera] section yields one entry that covers the node's three cameras.
    auto* entry = static_cast<CONFIGURATION__CAPTURE_HARDWARE__CAMERA*>((*entries)[0]);
    ASSERT_EQ(entry->Cameras.size(), 3u);
    for (auto* camera : entry->Cameras)
        EXPECT_STREQ(camera->VendorPatterns, "Basler");
}

TEST_F(NodeConfig, TopologyOfTwoZeroAndThreeDevices)
{
    ClusterTopology topology(3, "c", 2);
    // The empty node sits in the middle on purpose of the lookup: nodes 2 and 3 both start at ID 3
    // (1 + 2, then 3 + 0), and device 3 must be found on node 3, which really has it, not on node
    // 2.
    const uint32_t counts[] = {2, 0, 3};
    for (uint32_t n = 1; n <= 3; ++n)
        ASSERT_TRUE(topology.SetDeviceCount(0, n, counts[n - 1]));
    EXPECT_EQ(topology.GetFirstDeviceID(0, 1), 1u);
    EXPECT_EQ(topology.GetFirstDeviceID(0, 2), 3u);
    EXPECT_EQ(topology.GetFirstDeviceID(0, 3), 3u);
    // Node 0 has no first ID, although GetDeviceCount accepts it as the whole cluster; node
    // numbers run from 1 to the node count.
    EXPECT_EQ(topology.GetFirstDeviceID(0, 0), ClusterTopology::NoID);
    EXPECT_EQ(topology.GetFirstDeviceID(0, 4), ClusterTopology::NoID);
    const uint32_t nodeOf[] = {1, 1, 3, 3, 3};
    for (uint32_t g = 1; g <= 5; ++g)
        EXPECT_EQ(topology.GetNodeOfDevice(0, g), nodeOf[g - 1]) << g;
    EXPECT_EQ(topology.GetNodeOfDevice(0, 6), ClusterTopology::NoID);
    EXPECT_EQ(topology.GetDeviceCount(0, 0), 5u);
    // Out-of-range arguments change nothing.
    EXPECT_FALSE(topology.SetDeviceCount(0, 4, 1));
    EXPECT_FALSE(topology.SetDeviceCount(2, 1, 1));
    // A count of 65 for one node is refused with false. The caller has to look at the result,
    // since nothing else signals the refusal here.
    EXPECT_FALSE(topology.SetDeviceCount(0, 1, 65));
    EXPECT_EQ(topology.GetNodeOfDevice(0, 5000), ClusterTopology::NoID);

    // The copy must carry the device counts along with the name, as first IDs are derived from the
    // counts.
    ClusterTopology copy(topology);
    EXPECT_EQ(copy.GetFirstDeviceID(0, 3), 3u);
    EXPECT_STREQ(copy.GetClusterName(), "c");
}

TEST_F(NodeConfig, DuplicateSerialNumbersGetNodeAndIDSerial)
{
    WriteCluster(EthernetNode2());
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    // Both devices report the same model and serial, which would give them one hash and so one
    // camera.cfg entry. The first keeps its serial; the second, local index 1 on node 2, gets a
    // serial made from its node and its global ID 5 + 1 = 6.
    g_Config.SetDeviceModelNameAndSerialNumber(0, 0, "acA1920", "12345");
    g_Config.SetDeviceModelNameAndSerialNumber(0, 1, "acA1920", "12345");

    CAPTURE_DEVICE_INFO first, second;
    g_Config.GetDeviceInfo(0, 0, &first);
    g_Config.GetDeviceInfo(0, 1, &second);
    EXPECT_STREQ(first.SerialNumber, "12345");
    EXPECT_STREQ(second.SerialNumber, "Node=2_ID=6");
    EXPECT_STREQ(second.Model, "acA1920");

    // The hash is the CRC-32 of the two zero-padded 64-byte fields.
    uint8_t block[128] = {};
    // The model starts at byte 0 and the serial at byte 64. The copies leave out the terminator
    // because the block is already zero.
    std::memcpy(block, "acA1920", 7);
    std::memcpy(block + 64, "12345", 5);
    EXPECT_EQ(g_Config.GetDeviceIDHash(0, 0), ReferenceCrc32(block, sizeof(block)));
    // Clearing the field first keeps its padding zero, whatever the lengths of the old and new
    // serials; a leftover character would change the reference hash.
    std::memset(block + 64, 0, 64);
    std::memcpy(block + 64, "Node=2_ID=6", 11);
    EXPECT_EQ(g_Config.GetDeviceIDHash(0, 1), ReferenceCrc32(block, sizeof(block)));
    EXPECT_NE(g_Config.GetDeviceIDHash(0, 0), g_Config.GetDeviceIDHash(0, 1));

    // Overlong texts are cut to 63 characters.
    const std::string longSerial(100, 's');
    g_Config.SetDeviceModelNameAndSerialNumber(0, 2, "m", longSerial.c_str());
    CAPTURE_DEVICE_INFO third;
    g_Config.GetDeviceInfo(0, 2, &third);
    EXPECT_EQ(std::strlen(third.SerialNumber), 63u);
}

// One row of the naming table. Position i in both lists belongs to device i, so each list needs
// three names.
struct NamingCase
{
    const char* title;
    std::vector<std::string> stored;  // names in camera.cfg for devices 0..2
    std::vector<std::string> expected;
};

class NodeConfigNaming : public NodeConfig, public ::testing::WithParamInterface<NamingCase>
{};

// Stores a chosen name for each device under its hash, loads, detects the devices and compares the
// names that result. The starting value 1.5 + i differs per device, so the 3.5 expected for device
// 2 also shows that its own entry was matched.
TEST_P(NodeConfigNaming, NamesFromDeviceInfoFileAreMadeDistinct)
{
    const NamingCase& c = GetParam();
    const std::vector<CAPTURE_DEVICE_INFO> devices = {Device("M", "S0"), Device("M", "S1"), Device("M", "S2")};
    std::string cameraCfg;
    for (size_t i = 0; i < 3; ++i)
        cameraCfg += DeviceInfoLine(Config::ComputeDeviceIDHash(devices[i]), c.stored[i], 1.5f + static_cast<float>(i));
    // camera.cfg has to exist before LoadConfig, which is when the stored names are read;
    // SetDeviceNames later works from what was loaded.
    WriteConfig("camera.cfg", cameraCfg);
    WriteCluster(EthernetNode2());
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    Detect(devices);

    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(Name(i), c.expected[i]) << c.title << " device " << i;
    CAPTURE_DEVICE_INFO info;
    g_Config.GetDeviceInfo(0, 2, &info);
    EXPECT_FLOAT_EQ(info.Values[0], 3.5f);
    EXPECT_STREQ(info.Model, "M");  // model and serial stay as detected
    EXPECT_STREQ(info.SerialNumber, "S2");
    // Names changed only for distinctness are not saved.
    EXPECT_EQ(acqtest::ReadFile(ConfigDir() / "camera.cfg"), cameraCfg);
}

// The rows fix which device gives way, not just that the names differ. In "example" the new Top(a)
// of device 0 clashes with the stored name of device 2, which moves on to Top(b). With three equal
// names device 1 ends with (b) and device 2 with (a), so suffixes do not follow the index. In
// "case" top and TOP count as equal, and device 1 does not keep its own capitals.
INSTANTIATE_TEST_SUITE_P(NodeTable, NodeConfigNaming,
                         ::testing::Values(NamingCase{"example", {"Top", "Top", "Top(a)"}, {"Top(a)", "Top", "Top(b)"}},
                                           NamingCase{"two equal", {"Top", "Top", "Side"}, {"Top", "Top(a)", "Side"}},
                                           NamingCase{"case", {"top", "TOP", "x"}, {"top", "top(a)", "x"}},
                                           NamingCase{
                                               "three equal", {"Top", "Top", "Top"}, {"Top", "Top(b)", "Top(a)"}},
                                           NamingCase{"distinct", {"A", "B", "C"}, {"A", "B", "C"}}));

TEST_F(NodeConfig, DeduplicatedLongNamesKeepTheirSuffix)
{
    // The name already fills the 63 characters a field can hold. Appending three more and cutting
    // at the end would lose the suffix and leave the names equal, so the name itself must be
    // shortened: 60 + 3 = 63.
    const std::string longName(63, 'x');
    const std::vector<CAPTURE_DEVICE_INFO> devices = {Device("M", "S0"), Device("M", "S1"), Device("M", "S2")};
    std::string cameraCfg;
    for (size_t i = 0; i < 3; ++i)
        cameraCfg += DeviceInfoLine(Config::ComputeDeviceIDHash(devices[i]), longName);
    WriteConfig("camera.cfg", cameraCfg);
    WriteCluster(EthernetNode2());
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    Detect(devices);

    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_LE(Name(i).size(), 63u);
    EXPECT_EQ(LowerCaseNames(3).size(), 3u) << Name(0) << " / " << Name(1) << " / " << Name(2);
    // Device 1 gets (b) here just as in the "three equal" row of the naming table.
    EXPECT_EQ(Name(1), std::string(60, 'x') + "(b)");
}

// With 40 equal names at least 39 have to change, more than the 26 that single letters (a) to (z)
// could serve, so naming must go on past z and still end.
TEST_F(NodeConfig, ManyEqualNamesAllBecomeDistinct)
{
    // 40 cameras on node 1, all stored with the same name.
    WriteConfig("global.cfg", "ClusterName = c\nNodeCount = 1\nCamerasConnectedToNode1 = 40\n");
    WriteConfig("local.cfg", LocalCfg(1, "Ethernet", "grab_genicam", "Basler", "camctl_basler"));
    std::string cameraCfg;
    std::vector<CAPTURE_DEVICE_INFO> devices;
    for (int i = 0; i < 40; ++i)
    {
        // The temporary string lives until the end of the statement, and Device copies its text
        // into the record, so no pointer to it is kept.
        devices.push_back(Device("M", ("S" + std::to_string(i)).c_str()));
        cameraCfg += DeviceInfoLine(Config::ComputeDeviceIDHash(devices.back()), "Cam");
    }
    WriteConfig("camera.cfg", cameraCfg);
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    Detect(devices);
    EXPECT_EQ(LowerCaseNames(40).size(), 40u);
}

struct EmulatorCase
{
    bool emulator;
};

class NodeConfigDeviceFiles : public NodeConfig, public ::testing::WithParamInterface<EmulatorCase>
{};

// Runs the same steps for real and emulated cameras. Devices without a stored name are called
// "Camera" plus their global ID, so local 0 and 2 become 5 and 7. For real cameras the naming step
// itself saves them; for emulated ones neither it nor an explicit save may write a file.
TEST_P(NodeConfigDeviceFiles, UnknownDevicesGetDefaultNamesSavedUnlessEmulated)
{
    const bool emulator = GetParam().emulator;
    WriteCluster(emulator ? EmulatorNode2() : EthernetNode2());
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    EXPECT_EQ(g_Config.IsEmulator(0), emulator);
    for (uint32_t i = 0; i < 3; ++i)
        g_Config.SetDeviceModelNameAndSerialNumber(0, i, "Model", ("SN" + std::to_string(i)).c_str());
    g_Config.SetDeviceNames(0);
    EXPECT_EQ(Name(0), "Camera 5");
    EXPECT_EQ(Name(2), "Camera 7");

    if (emulator)
    {
        EXPECT_FALSE(fs::exists(ConfigDir() / "camera.cfg"));
        g_Config.DeviceInfo_SaveToConfig();
        EXPECT_FALSE(fs::exists(ConfigDir() / "camera.cfg"));
        EXPECT_FALSE(fs::exists(ConfigDir() / "DeviceMapInfo.cfgbin"));
        return;
    }
    const std::string saved = acqtest::ReadFile(ConfigDir() / "camera.cfg");
    // No explicit save has been made yet, so these names were written by SetDeviceNames.
    EXPECT_NE(saved.find("\"Camera 5\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"Camera 7\""), std::string::npos) << saved;

    // The saved names come back on the next load.
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    for (uint32_t i = 0; i < 3; ++i)
        g_Config.SetDeviceModelNameAndSerialNumber(0, i, "Model", ("SN" + std::to_string(i)).c_str());
    // The file is removed after the load and before the naming step. That shows the names come
    // from memory, and that a file found later has been newly written.
    fs::remove(ConfigDir() / "camera.cfg");
    g_Config.SetDeviceNames(0);
    EXPECT_EQ(Name(1), "Camera 6");
    EXPECT_FALSE(fs::exists(ConfigDir() / "camera.cfg"));  // nothing new: not saved again
    // An explicit save writes even when no name is new, unlike the naming step. Without a device
    // map it writes 40 zero bytes; the expected string is built by length because a literal would
    // end at its first zero.
    g_Config.DeviceInfo_SaveToConfig();
    EXPECT_TRUE(fs::exists(ConfigDir() / "camera.cfg"));
    EXPECT_EQ(acqtest::ReadFile(ConfigDir() / "DeviceMapInfo.cfgbin"), std::string(40, '\0'));
}

INSTANTIATE_TEST_SUITE_P(NodeModes, NodeConfigDeviceFiles, ::testing::Values(EmulatorCase{false}, EmulatorCase{true}));

TEST_F(NodeConfig, EmulatorNodeReadsTheEmulatorDeviceMap)
{
    // Both map files are present with different texts, so the result tells which one the load
    // picked for an emulator node.
    WriteCluster(EmulatorNode2());
    WriteConfig("DeviceMapInfo.cfgbin", "normal map");
    WriteConfig("DeviceMapInfoEmuDef.cfgbin", "emu map");
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    // The buffer starts smaller than the 7 bytes of "emu map", so GetDeviceMapInfo has to enlarge
    // it. The returned size, not a terminator, marks the end of the data.
    Buffer buffer(4);
    uint32_t size = 0;
    ASSERT_TRUE(g_Config.GetDeviceMapInfo(buffer, &size));
    EXPECT_EQ(std::string(buffer.data, size), "emu map");
}

// Returns the map as a string of exactly the reported size, since the stub consists of zero bytes.
// A failed call gives a text that no map in these tests equals, so it shows up in the comparison.
std::string DeviceMap(const NodeConfig&, Buffer& buffer)
{
    uint32_t size = 0;
    if (!g_Config.GetDeviceMapInfo(buffer, &size))
        return "<failed>";
    return std::string(buffer.data, size);
}

// The library frees its block when it reloads the device-map file; a reload that finds the file empty
// or gone must leave Config with the stub, not with the freed block.
TEST_F(NodeConfig, DeviceMapReloadAfterFileBecameEmptyOrMissingGivesTheStub)
{
    // The file goes from 100 bytes to empty, to 60 bytes, to missing, with a load after each
    // change. A different letter and length in the second map make any leftover of the first
    // visible, and reusing one buffer checks that the size shrinks again as well as grows.
    WriteCluster(EthernetNode2());
    const std::string map(100, 'M');
    WriteConfig("DeviceMapInfo.cfgbin", map);
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    Buffer buffer(16);
    EXPECT_EQ(DeviceMap(*this, buffer), map);

    WriteConfig("DeviceMapInfo.cfgbin", "");
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    EXPECT_EQ(DeviceMap(*this, buffer), std::string(40, '\0'));

    WriteConfig("DeviceMapInfo.cfgbin", std::string(60, 'N'));
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    EXPECT_EQ(DeviceMap(*this, buffer), std::string(60, 'N'));

    fs::remove(ConfigDir() / "DeviceMapInfo.cfgbin");
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    EXPECT_EQ(DeviceMap(*this, buffer), std::string(40, '\0'));
}

TEST_F(NodeConfig, EmulatorFlagsAreDecidedAgainOnEveryLoad)
{
    WriteCluster(EmulatorNode2());
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    EXPECT_TRUE(g_Config.IsEmulator(0));

    // The node loses its cameras: nothing of the emulator decision may survive the reload.
    WriteConfig("global.cfg",
                "ClusterName = c\nNodeCount = 2\nCamerasConnectedToNode1 = 1\nCamerasConnectedToNode2 = 0\n");
    // No [Camera] section is written, which fits a node whose camera count is now 0. The global
    // file must change too, since the counts come from there.
    WriteConfig("local.cfg", "NodeID = 2\n");
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    EXPECT_FALSE(g_Config.IsEmulator(0));
    g_Config.DeviceInfo_SaveToConfig();
    // The save was suppressed while the node was an emulator, so a file here proves that the
    // decision was dropped for saving as well as for IsEmulator.
    EXPECT_TRUE(fs::exists(ConfigDir() / "DeviceMapInfo.cfgbin"));
}

// One faulty configuration and its outcome: which files exist, what is added to them, LoadConfig's
// result and the message expected both as last error and in the node status.
struct BrokenCase
{
    const char* title;
    bool writeGlobal;
    std::string globalExtra;
    bool writeLocal;
    uint32_t nodeId;
    std::string localExtra;
    int result;
    const char* message;
};

class NodeConfigBroken : public NodeConfig, public ::testing::WithParamInterface<BrokenCase>
{
protected:
    // A file that is not wanted is left out, not written empty, since its absence is the case
    // under test. The local file has no [Camera] section because the hardware name is empty.
    void WriteCase(const BrokenCase& c)
    {
        if (c.writeGlobal)
            WriteConfig("global.cfg", GlobalCfg(c.globalExtra));
        if (c.writeLocal)
            WriteConfig("local.cfg", LocalCfg(c.nodeId, "", "", "", "", c.localExtra));
    }
};

// Results 0 and 1 are reported with the same error code and state. A caller can tell a refused
// configuration from a questionable one by the return value or the message, not by the code.
TEST_P(NodeConfigBroken, ReportsConfigurationFailureWithCode129AndStateError)
{
    const BrokenCase& c = GetParam();
    WriteCase(c);
    EXPECT_EQ(g_Config.LoadConfig(), c.result) << c.title;
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__CONFIG_FAILURE);
    EXPECT_STREQ(g_szLastErrorText, c.message);
    EXPECT_EQ(g_pStatus->GetState(), ERROR);
    EXPECT_EQ(g_pStatus->GetErrorCode(), ERROR_CODE__CONFIG_FAILURE);
    EXPECT_STREQ(g_pStatus->GetErrorText(), c.message);
}

TEST_P(NodeConfigBroken, SuppressedReportLeavesErrorStateUntouched)
{
    const BrokenCase& c = GetParam();
    WriteCase(c);
    // The switch is global, so it is put back right after the load, before any check; left on, it
    // would silence error reports in later tests. It hides the report but does not change
    // LoadConfig's result.
    g_bDontSetAnyErrors = true;
    const int result = g_Config.LoadConfig();
    g_bDontSetAnyErrors = false;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__NONE);
    EXPECT_STREQ(g_szLastErrorText, "");
    EXPECT_EQ(g_pStatus->GetState(), OFFLINE);
}

// The first three rows cannot be used at all and give 0; an ID of 4 fails because the cluster has
// 3 nodes. The last two are readable but hold an unacceptable setting and give 1. Those use node
// 3, which has no cameras and so matches a local file without a camera section.
INSTANTIATE_TEST_SUITE_P(
    NodeTable, NodeConfigBroken,
    ::testing::Values(BrokenCase{"no global.cfg", false, "", true, 2, "", 0, "Cannot load global configuration"},
                      BrokenCase{"no local.cfg", true, "", false, 2, "", 0, "Cannot load configuration"},
                      BrokenCase{"NodeID above the node count", true, "", true, 4, "", 0, "Cannot load configuration"},
                      BrokenCase{"local warning", true, "", true, 3, "RecordingStorage20 = \"/x\"\n", 1,
                                 "Configuration is incorrect"},
                      BrokenCase{"global warning", true, "NodesOffline = 70\n", true, 3, "", 1,
                                 "Configuration is incorrect"}));

TEST_F(NodeConfig, FirstLoadWithGlobalWarningsHasNoTopology)
{
    WriteCluster(EthernetNode2(), "NodesOffline = 70\n");
    // g_Config may still hold a topology from an earlier load, which a load with warnings keeps,
    // so the empty state can be seen just on an object that has never loaded successfully.
    auto config = std::make_unique<Config>();  // a fresh object: its first load
    EXPECT_EQ(config->LoadConfig(), 1);
    EXPECT_EQ(config->GetClusterTopology(), nullptr);
    char cluster[64];
    config->GetClusterName(cluster);
    // Without a topology the getters fall back to neutral answers: "Unknown", 0, NoID or false.
    // Callers that use GetClusterTopology directly must check for null.
    EXPECT_STREQ(cluster, "Unknown");
    EXPECT_EQ(config->GetNodeCount(), 0u);
    EXPECT_EQ(config->GetDeviceCount(0, 0), 0u);
    EXPECT_EQ(config->GetGlobalDeviceID(0, 0), Config::NoID);
    EXPECT_FALSE(config->IsDeviceOnThisNode(0, 5));
    Buffer buffer(8);
    uint32_t size = 0;
    // The device map does not depend on the topology: even after this load the 40-byte stub is
    // available.
    ASSERT_TRUE(config->GetDeviceMapInfo(buffer, &size));
    EXPECT_EQ(size, 40u);
    EXPECT_STREQ(g_szLastErrorText, "Configuration is incorrect");
}

TEST_F(NodeConfig, GlobalWarningsKeepThePreviousTopology)
{
    WriteCluster(EthernetNode2());
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    // Name, node count and camera counts all differ from the loaded ones, so a partly applied file
    // would show in the checks below.
    WriteConfig("global.cfg", "ClusterName = other\nNodeCount = 2\nCamerasConnectedToNode1 = 1\nNodesOffline = 70\n");
    EXPECT_EQ(g_Config.LoadConfig(), 1);
    char cluster[64];
    g_Config.GetClusterName(cluster);
    EXPECT_STREQ(cluster, "Test Cluster");
    EXPECT_EQ(g_Config.GetDeviceCount(0, 0), 3u);
}

TEST_F(NodeConfig, OptionsOfGlobalAndLocalFiles)
{
    // Options is read as hexadecimal without a prefix: 1c becomes 0x1C, which has bit 0x4 set and
    // bit 0x1 clear. NodesOffline = 2 makes node 2, the local one, report itself offline.
    WriteCluster(EthernetNode2("MaxMemUseAllowed = 35%\nOptions = 1c\nIP = 127.0.0.1, 255.0.0.0\n"),
                 "NodesOffline = 2\nManagerMachineIP = 127.0.0.1\nShowAllParameters = 1\nAllowFailedDevices = 1\n");
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    EXPECT_TRUE(g_Config.IsOffline());
    EXPECT_TRUE(g_Config.ShowAllParameters());
    EXPECT_TRUE(g_Config.IsFailedDevicesAllowed());
    EXPECT_FALSE(g_Config.CanLoadLastUsedConfig());
    EXPECT_FLOAT_EQ(g_Config.GetMaxMemUseAllowed(), 0.35f);
    EXPECT_EQ(g_Config.GetDebugOptions(), 0x1Cu);
    EXPECT_TRUE(g_Config.IsDebugOption(0x4));
    EXPECT_FALSE(g_Config.IsDebugOption(0x1));
    uint32_t address = 0, mask = 0;
    g_Config.GetManagerMachineIP(&address, &mask);
    EXPECT_EQ(address, 0x0100007Fu);
    EXPECT_EQ(mask, 0u);
    g_Config.GetThisNodeStreamingIP(&address, &mask);
    EXPECT_EQ(address, 0x0100007Fu);
    EXPECT_EQ(mask, 0x000000FFu);
    EXPECT_EQ(g_Config.GetNodeIP(0), 0u);
    g_Config.SetNodeIP(3, 0x0300007F);
    EXPECT_EQ(g_Config.GetNodeIP(3), 0x0300007Fu);
    g_Config.SetNodeIP(100, 1);  // outside the table: ignored
    EXPECT_EQ(g_Config.GetNodeIP(100), 0u);
}

struct MemShareCase
{
    const char* line;
    float share;
};

class NodeConfigMemShare : public NodeConfig, public ::testing::WithParamInterface<MemShareCase>
{};

TEST_P(NodeConfigMemShare, ClampsTheMemoryShare)
{
    WriteCluster(EthernetNode2(GetParam().line));
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    EXPECT_FLOAT_EQ(g_Config.GetMaxMemUseAllowed(), GetParam().share);
}

// The share is held between 0.2 and 0.8: 10% is raised to 0.2, 90% lowered to 0.8, and 35% passes
// unchanged. Without the setting it is 0.5.
INSTANTIATE_TEST_SUITE_P(NodeTable, NodeConfigMemShare,
                         ::testing::Values(MemShareCase{"", 0.5f}, MemShareCase{"MaxMemUseAllowed = 10%\n", 0.2f},
                                           MemShareCase{"MaxMemUseAllowed = 90%\n", 0.8f},
                                           MemShareCase{"MaxMemUseAllowed = 35%\n", 0.35f}));

TEST_F(NodeConfig, StoragePathsAreNormalised)
{
    // Mixed and repeated slashes shrink to one and a closing separator is added, so /mnt/b becomes
    // /mnt/b/. Storage type 0 holds the recording paths in order, type 1 the single general path.
    WriteCluster(EthernetNode2("RecordingStorage1 = \"/mnt//rec\\\\a\"\nRecordingStorage2 = \"/mnt/b\"\n"),
                 "GeneralStoragePath = \"/data\\\\general\"\n");
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    char path[Config::PathSize];
    EXPECT_EQ(g_Config.GetStorageCount(0), 2u);
    g_Config.GetStoragePath(0, 0, path);
    EXPECT_STREQ(path, "/mnt/rec/a/");
    g_Config.GetStoragePath(0, 1, path);
    EXPECT_STREQ(path, "/mnt/b/");
    EXPECT_EQ(g_Config.GetStorageCount(1), 1u);
    g_Config.GetStoragePath(1, 0, path);
    EXPECT_STREQ(path, "/data/general/");
}

struct GeneralPathCase
{
    std::string input;
    std::string stored;
    uint32_t count;
};

class NodeConfigGeneralPath : public NodeConfig, public ::testing::WithParamInterface<GeneralPathCase>
{};

// Sets the path directly, without loading a file. The count is 0 or 1 and tells whether a general
// path is in use, so a refused path must clear both text and count.
TEST_P(NodeConfigGeneralPath, SetsPathSeparatorAndCount)
{
    g_Config.GeneralStoragePath_Set(GetParam().input.c_str());
    char path[Config::PathSize];
    g_Config.GetStoragePath(1, 0, path);
    EXPECT_EQ(std::string(path), GetParam().stored);
    EXPECT_EQ(g_Config.GetStorageCount(1), GetParam().count);
}

// A path of one character is stored as it is, without a separator. The long rows sit on either
// side of the limit: 1 + 2045 characters and the separator make 2047, or 2048 with the terminator;
// one character more no longer fits.
INSTANTIATE_TEST_SUITE_P(
    NodeTable, NodeConfigGeneralPath,
    ::testing::Values(GeneralPathCase{"", "", 0}, GeneralPathCase{"x", "x", 1}, GeneralPathCase{"/data", "/data/", 1},
                      GeneralPathCase{"D:\\rec", "D:/rec/", 1}, GeneralPathCase{"/data/", "/data/", 1},
                      GeneralPathCase{"//srv\\\\share", "/srv/share/", 1},
                      GeneralPathCase{"/" + std::string(2045, 'a'), "/" + std::string(2045, 'a') + "/", 1},
                      // No room for the separator: refused rather than cut to another directory.
                      GeneralPathCase{"/" + std::string(2046, 'a'), "", 0}));

struct SlashCase
{
    const char* input;
    const char* output;
};

class NodeStorageSlashes : public ::testing::TestWithParam<SlashCase>
{};

// CorrectSlashes edits the text in place, so the input is copied into a writable array first; a
// string literal must not be changed.
TEST_P(NodeStorageSlashes, CorrectSlashes)
{
    char path[64];
    std::strcpy(path, GetParam().input);
    CorrectSlashes(path);
    EXPECT_STREQ(path, GetParam().output);
}

// Both kinds of slash count as one run: the four between a and b in the third row become a single
// /. A closing run is cut to one slash, not removed, and none is added to "plain"; adding the
// separator is left to the storage path code.
INSTANTIATE_TEST_SUITE_P(NodeTable, NodeStorageSlashes,
                         ::testing::Values(SlashCase{"", ""}, SlashCase{"a\\b", "a/b"}, SlashCase{"a//\\/b//", "a/b/"},
                                           SlashCase{"\\\\srv\\x", "/srv/x"}, SlashCase{"plain", "plain"}));

TEST_F(NodeConfig, StorageInitFlagsInaccessibleRecordingStorage)
{
    const fs::path drive = ProgramData() / "drive";
    fs::create_directories(drive);
    WriteCluster(EthernetNode2("RecordingStorage1 = \"" + drive.string() + "\"\n"));
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    EXPECT_TRUE(g_Storage.Init());
    EXPECT_FALSE(g_pStatus->GetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE));
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__NONE);

    WriteCluster(EthernetNode2("RecordingStorage1 = \"" + drive.string() + "/missing\"\n"));
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    // Init returns true even though the directory is missing. The status flag and the last error
    // carry the news, so the return value alone does not say that recording is possible.
    EXPECT_TRUE(g_Storage.Init());
    EXPECT_TRUE(g_pStatus->GetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE));
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
    // rfind with position 0 compares just the start of the text, leaving the reason in the
    // brackets open. The path shows the closing slash added on loading.
    EXPECT_EQ(
        std::string(g_szLastErrorText).rfind("Recording Disk '" + drive.string() + "/missing/' is not accessible (", 0),
        0u)
        << g_szLastErrorText;

    // A general storage path equal to a recording storage is refused and cleared.
    ClearLastError();
    WriteCluster(EthernetNode2("RecordingStorage1 = \"" + drive.string() + "\"\n"),
                 "GeneralStoragePath = \"" + drive.string() + "\"\n");
    ASSERT_EQ(g_Config.LoadConfig(), 2);
    EXPECT_TRUE(g_Storage.Init());
    EXPECT_EQ(g_Config.GetStorageCount(1), 0u);
    EXPECT_NE(std::string(g_szLastErrorText).find("Already used as recording storage"), std::string::npos);
}

// ---- Capture catalogue ----

TEST(NodeCatalogue, CellsOfTheCaptureCatalogue)
{
    // The indices are device type, hardware kind and make: here camera, Ethernet and Baumer. The
    // cells are addressed by position, so inserting a row or column in the catalogue shifts the
    // meaning of the ones after it.
    const CONFIG_TABLE_ENTRY& baumer = Config::m_ConfigTable[0][8][4];
    EXPECT_STREQ(baumer.szHardwareName, "Ethernet");
    EXPECT_STREQ(baumer.szHardwarePlugin, "grab_genicam");
    EXPECT_STREQ(baumer.szProducer, "bgapi2_gige.cti");
    EXPECT_STREQ(baumer.szCameraPlugin, "camctl_baumer");
    EXPECT_STREQ(baumer.szInterface, "GEV");

    EXPECT_STREQ(Config::m_ConfigTable[0][6][5].szMakeName, "IO Industries");
    EXPECT_STREQ(Config::m_ConfigTable[0][6][6].szMakeName, "Imperx");
    EXPECT_STREQ(Config::m_ConfigTable[0][6][9].szMakeName, "Mikrotron");
    EXPECT_STREQ(Config::m_ConfigTable[0][6][14].szMakeName, "Vision Research");
    EXPECT_STREQ(Config::m_ConfigTable[0][5][9].szMakeName, "KAYA");
    EXPECT_TRUE(Config::m_ConfigTable[0][4][15].IsEmpty());
    EXPECT_STREQ(Config::m_ConfigTable[0][2][13].szMakeName, "Viewworks");
    EXPECT_STREQ(Config::m_ConfigTable[0][3][13].szCameraPlugin, "camctl_viewworks");
    EXPECT_STREQ(Config::m_ConfigTable[0][4][13].szMakeName, "Vieworks");
    EXPECT_EQ(Config::m_ConfigTable[0][7][8].uiMaxDetectionTime, 60000u);
    EXPECT_STREQ(Config::m_ConfigTable[0][7][8].szProducer, "siso_gentl.cti");
    EXPECT_EQ(Config::m_ConfigTable[0][8][6].uiDeviceOptions, 61u);
    EXPECT_EQ(Config::m_ConfigTable[0][8][16].uiMaxDMABuffers, 64u);
    EXPECT_STREQ(Config::m_ConfigTable[0][8][16].szProducer, "");
    EXPECT_STREQ(Config::m_ConfigTable[0][9][14].szInterface, "Custom");
    EXPECT_STREQ(Config::m_ConfigTable[0][9][16].szInterface, "U3V");
    EXPECT_EQ(Config::m_ConfigTable[0][9][5].uiDeviceOptions, 53u);
    EXPECT_EQ(Config::m_ConfigTable[0][10][1].uiDeviceOptions, 2u);
    EXPECT_STREQ(Config::m_ConfigTable[0][11][1].szInterface, "Custom");
    EXPECT_STREQ(Config::m_ConfigTable[0][1][1].szCameraPlugin, "grab_simulated");
    EXPECT_STREQ(Config::m_ConfigTable[0][8][1].szHardwarePlugin, "*");

    for (uint32_t kind = 0; kind < CONFIG_TABLE_HARDWARE_KINDS; ++kind)
    {
        // Index 0 of both kind and make is kept empty, so real cells start at 1.
        EXPECT_TRUE(Config::m_ConfigTable[0][kind][0].IsEmpty());
        for (uint32_t make = 0; make < CONFIG_TABLE_MAKES; ++make)
        {
            EXPECT_TRUE(Config::m_ConfigTable[1][kind][make].IsEmpty());  // no sensor cells
            const CONFIG_TABLE_ENTRY& cell = Config::m_ConfigTable[0][kind][make];
            // Even an empty cell must hold an empty string here, not null, so code that scans the
            // catalogue can compare these texts without a test for null. The assertion stops at
            // the first null found.
            ASSERT_NE(cell.szVendorPatterns, nullptr);
            ASSERT_NE(cell.szProducer, nullptr);
        }
    }
    for (uint32_t make = 0; make < CONFIG_TABLE_MAKES; ++make)
        EXPECT_TRUE(Config::m_ConfigTable[0][0][make].IsEmpty());

    // The generic table has just two indices, the hardware kind and an entry counted from 0, so
    // its second index is not a make. For kind 9, entry 0 is filled and entry 1 has an empty
    // plugin name.
    EXPECT_STREQ(Config::m_ConfigTable_Generic[8][1].szProducer, "bgapi2_gige.cti");
    EXPECT_EQ(Config::m_ConfigTable_Generic[8][2].uiOptionRecord, 342u);
    EXPECT_STREQ(Config::m_ConfigTable_Generic[9][0].szPlugin, "grab_pleora");
    EXPECT_STREQ(Config::m_ConfigTable_Generic[9][1].szPlugin, "");
}

}  // namespace
