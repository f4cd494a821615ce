// Device-information files (camera[N].cfg, sensor[N].cfg, EmuDef variants) and the device map.
#include <cstring>

#include "ConfigTestFixture.h"

using namespace configtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace
{

// Drives the device-information and device-map calls against real files in a test directory and
// compares return codes, file text, messages and the loaded data. A load gives 2 when the file was
// read, 1 when it is absent and 0 when it cannot be read; the device map also gives 0 for an empty
// file. A save gives 1 when written and 0 when refused. Loaded data lives in the library, outside
// the test object, so a case that needs an empty start has to load one first. The last cases check
// the type words, the instance index and the line normaliser that works in place.
class ConfigLibDeviceInfoTest : public ConfigLibTest
{
protected:
    // Builds a zeroed record, so values left out of the list stay 0. The name must fit its field,
    // and the list must not be longer than Values, since neither copy checks a length.
    static CAPTURE_DEVICE_INFO Info(const char* name, std::initializer_list<float> values)
    {
        CAPTURE_DEVICE_INFO info{};
        strcpy(info.Name, name);
        // Filled on purpose: the round-trip case finds Model empty after a load, which proves that
        // the writer leaves it out.
        strcpy(info.Model, "model not stored");
        size_t i = 0;
        for (float v : values)
            info.Values[i++] = v;
        return info;
    }
    // Returns the library's own map by reference, so checks see what the last load left there.
    CAPTURE_DEVICE_INFO_MAP& Map(CAPTURE_DEVICE_TYPE type) { return *ConfigFile_GetStructPtr_DeviceInfo(type); }
};

TEST_F(ConfigLibDeviceInfoTest, SaveWritesOneLinePerDevice)
{
    // The hash is written in hexadecimal, padded with blanks to eight columns: 0x1a2b3c has six
    // digits and gets two blanks. The seven values form groups of three, three and one, set apart
    // by wider gaps.
    std::vector<CAPTURE_DEVICE_INFO> records = {Info("Top Cam", {1, 2.5f, -3, 0, 0, 0, 7}), Info("side", {})};
    std::vector<uint32_t> hashes = {0x1a2b3c, 0xDEADBEEF};
    ASSERT_EQ(ConfigLib_Save_DeviceInfo(CAPTURE_DEVICE_TYPE__CAMERA, records, hashes), 1u);
    EXPECT_EQ(
        ReadConfig("camera.cfg"),
        "Camera#  1a2b3c = \"Top Cam\", 1.000000, 2.500000, -3.000000,   0.000000, 0.000000, 0.000000,   7.000000\n"
        "Camera#deadbeef = \"side\", 0.000000, 0.000000, 0.000000,   0.000000, 0.000000, 0.000000,   0.000000\n");
    EXPECT_THAT(ConfigDirectoryEntries(), ElementsAre("camera.cfg"));
}

TEST_F(ConfigLibDeviceInfoTest, SaveThenLoadKeepsNamesAndValues)
{
    std::vector<CAPTURE_DEVICE_INFO> records = {Info("Top Cam (A)", {1.25f, -2, 3, 4, 5, 6, 7}), Info("x", {0.5f})};
    // The hashes sit near both ends of the 32-bit range; 0xFFFFFFFF shows that eight hexadecimal
    // digits are read back unsigned.
    std::vector<uint32_t> hashes = {7, 0xFFFFFFFF};
    ASSERT_EQ(ConfigLib_Save_DeviceInfo(CAPTURE_DEVICE_TYPE__SENSOR, records, hashes), 1u);
    ASSERT_TRUE(ConfigExists("sensor.cfg"));
    ASSERT_EQ(ConfigLib_Load_DeviceInfo(CAPTURE_DEVICE_TYPE__SENSOR, false), 2u);
    const CAPTURE_DEVICE_INFO_MAP& map = Map(CAPTURE_DEVICE_TYPE__SENSOR);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_STREQ(map.at(7).Name, "Top Cam (A)");
    EXPECT_EQ(map.at(7).Model[0], 0);  // model and serial number are not stored
    EXPECT_EQ(map.at(7).SerialNumber[0], 0);
    for (int i = 0; i < 7; ++i)
        EXPECT_FLOAT_EQ(map.at(7).Values[i], records[0].Values[i]);
    EXPECT_FLOAT_EQ(map.at(0xFFFFFFFF).Values[0], 0.5f);
    EXPECT_THAT(TakeMessages(), IsEmpty());
}

TEST_F(ConfigLibDeviceInfoTest, SaveWritesAsManyLinesAsBothVectorsHold)
{
    std::vector<CAPTURE_DEVICE_INFO> records = {Info("a", {}), Info("b", {}), Info("c", {})};
    // Three records meet two hashes. The shorter vector sets the number of lines, so "c" is
    // dropped without failing the save.
    ASSERT_EQ(ConfigLib_Save_DeviceInfo(CAPTURE_DEVICE_TYPE__CAMERA, records, {1, 2}), 1u);
    ASSERT_EQ(ConfigLib_Load_DeviceInfo(CAPTURE_DEVICE_TYPE__CAMERA, false), 2u);
    EXPECT_EQ(Map(CAPTURE_DEVICE_TYPE__CAMERA).size(), 2u);
}

TEST_F(ConfigLibDeviceInfoTest, ReadingSkipsBrokenLinesAndTheLastOfTwoLinesWins)
{
    WriteConfig("camera.cfg",
                "Camera#1 = \"first\", 1,1,1, 1,1,1, 1\n"
                "Camera#2 = \"a,b\", 1,1,1, 1,1,1, 1\n"              // comma in the name
                "Camera#3 = \"short\", 1,1,1, 1,1,1\n"               // six values
                "Camera#123456789 = \"long hash\", 1,1,1,1,1,1,1\n"  // more than 32 bits
                "Sensor#4 = \"other type\", 1,1,1,1,1,1,1\n"
                "Camera#5 = \"\", 1,1,1,1,1,1,1\n"  // empty name
                "camera # 6 = \"" +
                    std::string(64, 'n') +
                    "\", 1,1,1,1,1,1,1\n"
                    "Camera#7 = \"" +
                    std::string(65, 'n') +
                    "\", 1,1,1,1,1,1,1\n"
                    "Camera#1 = \"second\", 2,2,2, 2,2,2, 2\n");
    // Of nine lines, three are kept: both for hash 1 and the one for hash 6, whose small letters
    // and blanks around '#' do no harm. The two lines for hash 1 share one map entry, which leaves
    // two.
    ASSERT_EQ(ConfigLib_Load_DeviceInfo(CAPTURE_DEVICE_TYPE__CAMERA, false), 2u);
    const CAPTURE_DEVICE_INFO_MAP& map = Map(CAPTURE_DEVICE_TYPE__CAMERA);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_STREQ(map.at(1).Name, "second");
    EXPECT_FLOAT_EQ(map.at(1).Values[6], 2.0f);
    // A name of 64 characters is accepted but stored as its first 63; one of 65 makes the whole
    // line invalid, so hash 7 is missing.
    EXPECT_EQ(std::string(map.at(6).Name), std::string(63, 'n'));
    // Skipped lines leave no message, and the load still returns 2.
    EXPECT_THAT(TakeMessages(), IsEmpty());
}

TEST_F(ConfigLibDeviceInfoTest, LoadEmptiesTheMapFirst)
{
    WriteConfig("camera.cfg", "Camera#1 = \"a\", 1,1,1,1,1,1,1\n");
    ASSERT_EQ(ConfigLib_Load_DeviceInfo(CAPTURE_DEVICE_TYPE__CAMERA, false), 2u);
    // An absent file is optional: no problem, an empty map.
    std::filesystem::remove(ConfigPath("camera.cfg"));
    // The entry loaded just before must be gone even though there is no file to read.
    EXPECT_EQ(ConfigLib_Load_DeviceInfo(CAPTURE_DEVICE_TYPE__CAMERA, false), 1u);
    EXPECT_TRUE(Map(CAPTURE_DEVICE_TYPE__CAMERA).empty());
    EXPECT_THAT(TakeMessages(), IsEmpty());
    // One that cannot be read is a problem.
    std::filesystem::create_directory(ConfigPath("camera.cfg"));
    // A directory under the file's name exists but cannot be read as a file, which separates this
    // result 0 from the 1 for an absent file.
    ASSERT_EQ(ConfigLib_Load_DeviceInfo(CAPTURE_DEVICE_TYPE__CAMERA, false), 0u);
    EXPECT_EQ(TakeMessages().size(), 1u);
}

TEST_F(ConfigLibDeviceInfoTest, FileNamesPerInstanceAndEmulator)
{
    WriteConfig("cameraEmuDef.cfg", "Camera#1 = \"emu\", 0,0,0,0,0,0,0\n");
    WriteConfig("sensor2.cfg", "Sensor#2 = \"inst2\", 0,0,0,0,0,0,0\n");
    // The second argument selects the EmuDef file; no plain camera.cfg exists here, so the entry
    // can only come from the emulator variant.
    ASSERT_EQ(ConfigLib_Load_DeviceInfo(CAPTURE_DEVICE_TYPE__CAMERA, true), 2u);
    EXPECT_STREQ(Map(CAPTURE_DEVICE_TYPE__CAMERA).at(1).Name, "emu");

    UseInstance(2);
    ASSERT_EQ(ConfigLib_Load_DeviceInfo(CAPTURE_DEVICE_TYPE__SENSOR, false), 2u);
    EXPECT_STREQ(Map(CAPTURE_DEVICE_TYPE__SENSOR).at(2).Name, "inst2");
    // The emulator variant carries no instance number, and is never written.
    ASSERT_EQ(ConfigLib_Load_DeviceInfo(CAPTURE_DEVICE_TYPE__CAMERA, true), 2u);
    // Instance 2 saves to camera2.cfg, even though the load just before took the emulator file.
    ASSERT_EQ(ConfigLib_Save_DeviceInfo(CAPTURE_DEVICE_TYPE__CAMERA, {Info("n", {})}, {9}), 1u);
    EXPECT_THAT(ConfigDirectoryEntries(), ElementsAre("camera2.cfg", "cameraEmuDef.cfg", "sensor2.cfg"));
    EXPECT_EQ(ReadConfig("cameraEmuDef.cfg"), "Camera#1 = \"emu\", 0,0,0,0,0,0,0\n");
}

TEST_F(ConfigLibDeviceInfoTest, NamesTheFileCannotHoldAreRefusedAndTheOldFileKept)
{
    WriteConfig("camera.cfg", "old");
    for (const char* name : {"Left, top", "say \"hi\"", "two\nlines"})
    {
        // Cleared so that EINVAL below must come from this save and not from an earlier round.
        errno = 0;
        // The bad name comes second, after a valid record. The whole save must be refused, or the
        // old file would be replaced by a partial one.
        EXPECT_EQ(ConfigLib_Save_DeviceInfo(CAPTURE_DEVICE_TYPE__CAMERA, {Info("fine", {}), Info(name, {})}, {1, 2}),
                  0u);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(TakeMessages().size(), 1u) << name;
        EXPECT_EQ(ReadConfig("camera.cfg"), "old");
    }
    EXPECT_THAT(ConfigDirectoryEntries(), ElementsAre("camera.cfg"));
}

TEST_F(ConfigLibDeviceInfoTest, SaveOpenFailureIsReported)
{
    // A directory at the temporary file's path makes opening it fail. The message still names the
    // final file, not the temporary one.
    std::filesystem::create_directory(ConfigPath("camera.cfg.tmp"));
    EXPECT_EQ(ConfigLib_Save_DeviceInfo(CAPTURE_DEVICE_TYPE__CAMERA, {Info("a", {})}, {1}), 0u);
    EXPECT_THAT(TakeMessages(),
                ElementsAre("Config: Cannot open camera config file '" + ConfigPath("camera.cfg").string() + "'"));
}

// ---- Device map ----------------------------------------------------------------------------

TEST_F(ConfigLibDeviceInfoTest, DeviceMapSaveAndLoad)
{
    // The loaded copy lives for the whole process: an empty file clears what an earlier case of
    // this executable may have loaded.
    WriteConfig("DeviceMapInfo.cfgbin", "");
    ASSERT_EQ(ConfigLib_Load_DeviceMap(false), 0u);

    // Forty zero bytes come first, so a save or load that stopped at a NUL would lose everything.
    // The whole block is 40 + 9 = 49 bytes.
    std::string block(40, '\0');
    block += "payload\x01\xff";
    ASSERT_EQ(ConfigLib_Save_DeviceMap(block.data(), static_cast<uint32_t>(block.size())), 1u);
    EXPECT_EQ(ReadConfig("DeviceMapInfo.cfgbin"), block);
    EXPECT_THAT(ConfigDirectoryEntries(), ElementsAre("DeviceMapInfo.cfgbin"));

    void* loaded = nullptr;
    unsigned size = 0;
    ConfigFile_GetStructPtr_DeviceMapInfo(&loaded, &size);
    EXPECT_EQ(loaded, nullptr);  // a save does not change the loaded copy
    EXPECT_EQ(size, 0u);

    ASSERT_EQ(ConfigLib_Load_DeviceMap(false), 2u);
    ConfigFile_GetStructPtr_DeviceMapInfo(&loaded, &size);
    ASSERT_EQ(size, block.size());
    EXPECT_EQ(std::string(static_cast<char*>(loaded), size), block);
}

TEST_F(ConfigLibDeviceInfoTest, DeviceMapEmptyMissingAndEmulator)
{
    WriteConfig("DeviceMapInfo.cfgbin", "");
    EXPECT_EQ(ConfigLib_Load_DeviceMap(false), 0u);
    EXPECT_THAT(TakeMessages(), IsEmpty());

    // An absent file is optional: no problem.
    EXPECT_EQ(ConfigLib_Load_DeviceMap(true), 1u);
    EXPECT_THAT(TakeMessages(), IsEmpty());

    WriteConfig("DeviceMapInfoEmuDef.cfgbin", "emu");
    ASSERT_EQ(ConfigLib_Load_DeviceMap(true), 2u);
    void* loaded = nullptr;
    unsigned size = 0;
    ConfigFile_GetStructPtr_DeviceMapInfo(&loaded, &size);
    EXPECT_EQ(std::string(static_cast<char*>(loaded), size), "emu");
    // An empty file frees what was loaded before.
    EXPECT_EQ(ConfigLib_Load_DeviceMap(false), 0u);
    ConfigFile_GetStructPtr_DeviceMapInfo(&loaded, &size);
    EXPECT_EQ(loaded, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(ConfigLibDeviceInfoTest, DeviceMapStubIsFortyZeroBytes)
{
    EXPECT_EQ(sizeof(g_MapInfoStub), 40u);
    for (unsigned char byte : g_MapInfoStub)
        EXPECT_EQ(byte, 0);
}

TEST_F(ConfigLibDeviceInfoTest, DeviceMapSaveRefusesMissingBlockAndKeepsTheOldFile)
{
    WriteConfig("DeviceMapInfo.cfgbin", "old");
    // A null block with a non-zero size is refused without a message: the list checked below holds
    // only the one from the second save.
    EXPECT_EQ(ConfigLib_Save_DeviceMap(nullptr, 10), 0u);
    EXPECT_EQ(ReadConfig("DeviceMapInfo.cfgbin"), "old");
    std::filesystem::create_directory(ConfigPath("DeviceMapInfo.cfgbin.tmp"));
    EXPECT_EQ(ConfigLib_Save_DeviceMap("new", 3), 0u);
    EXPECT_THAT(TakeMessages(), ElementsAre("Config: Cannot open Device Map info file '" +
                                            ConfigPath("DeviceMapInfo.cfgbin").string() + "'"));
    EXPECT_EQ(ReadConfig("DeviceMapInfo.cfgbin"), "old");
}

// ---- Set-up and line rules -------------------------------------------------------------------

TEST_F(ConfigLibDeviceInfoTest, DeviceTypeWords)
{
    // The first index is the device type, 0 for camera and 1 for sensor. The second picks the
    // form: capitalised singular, small singular, capitalised plural, small plural.
    EXPECT_STREQ(g_DeviceTypeName[0][0], "Camera");
    EXPECT_STREQ(g_DeviceTypeName[0][1], "camera");
    EXPECT_STREQ(g_DeviceTypeName[0][2], "Cameras");
    EXPECT_STREQ(g_DeviceTypeName[0][3], "cameras");
    EXPECT_STREQ(g_DeviceTypeName[1][0], "Sensor");
    EXPECT_STREQ(g_DeviceTypeName[1][3], "sensors");
    // One row takes 128 bytes, so the two types fill 256.
    EXPECT_EQ(sizeof(*g_DeviceTypeName) * 2, 256u);
    ConfigLib_DeInit();
    EXPECT_STREQ(g_DeviceTypeName[1][2], "Sensors");  // still readable outside Init/DeInit
}

TEST_F(ConfigLibDeviceInfoTest, InstanceIndex)
{
    for (unsigned instance : {0u, 1u})
    {
        // Instances 0 and 1 both give index 0, the one that uses file names without a number;
        // higher instances keep theirs.
        ConfigLib_Init(instance);
        EXPECT_EQ(g_uiConfigIdx, 0u);
    }
    ConfigLib_Init(7);
    EXPECT_EQ(g_uiConfigIdx, 7u);
}

struct SpacesCase
{
    std::string in;
    std::string out;
};

TEST(ConfigLibRemoveSpaces, NormalisesLines)
{
    // Outside quotes, letters become small, and blanks, control characters and bytes from 0x80 up
    // are dropped, while 0x7f stays. Inside quotes everything is kept and only the quotes go. A
    // quote that is never closed protects the rest of the line.
    const SpacesCase cases[] = {
        {"  NodeCount = 3 \r\n", "nodecount=3"},
        {"Name = \"Keep  Case\" , X", "name=Keep  Case,x"},
        {"A\t=\x01\x7f\x80\xff", "a=\x7f"},
        {"open = \"Rest Of\tLine", "open=Rest Of\tLine"},
        {"q = \"\xe4\xf6\"", "q=\xe4\xf6"},
        {"\"\"\"\"", ""},
        {"", ""},
        {"ABC[]!~", "abc[]!~"},
    };
    for (const SpacesCase& c : cases)
    {
        std::string line = c.in;
        // Works in place on the NUL-terminated buffer, so it needs a writable copy of the input.
        ConfigFile_Utils_RemoveSpaces(line.data());
        // The string object keeps its old length after the text shrinks; going through c_str()
        // stops at the new NUL.
        EXPECT_EQ(std::string(line.c_str()), c.out) << c.in;
    }
}

}  // namespace
