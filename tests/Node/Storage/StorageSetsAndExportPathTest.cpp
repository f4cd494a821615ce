// Saved device parameter sets (files, records, list, deletion, names that would change a path or a
// mask) and export directories with their safe names.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Copied.h"
#include "Node/Storage/RecordMetadata.h"
#include "StorageTestSupport.h"

namespace
{

using namespace storagetest;
using storagetest::operator<<;

// Builds one record from an id and a signed integer, converted with FromInt64. Starting from
// setting{} zeroes whatever the two assignments do not set, so a record never holds stray bytes.
DEVICE_PARAMETER__SETTING Setting(uint32_t id, int64_t value)
{
    DEVICE_PARAMETER__SETTING setting{};
    setting.id = id;
    setting.value = LongDouble::FromInt64(value);
    return setting;
}

// Tests of g_Storage's parameter sets. They also look straight into the directory below the
// configuration directory, so a change to its name or to the file name pattern has to be followed
// here.
class SavedSets : public StorageFixture
{
protected:
    fs::path Directory() const { return ConfigDir() / "SavedSettings"; }

    // Returns the names sorted, so a comparison does not depend on the order in which Enum finds
    // them. Sorting keeps duplicates, so a name reported twice still fails a test. The check is an
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    std::vector<std::string> Listed(CAPTURE_DEVICE_TYPE type = CAPTURE_DEVICE_TYPE__CAMERA)
    {
        std::vector<CTRL_PACKET__RESPONSE_DEVICE_PARAMETERS_LOAD_LIST> names;
        EXPECT_TRUE(g_Storage.DeviceParameters_Enum(type, &names));
        std::vector<std::string> list;
        for (const auto& entry : names)
            list.push_back(entry.name);
        std::sort(list.begin(), list.end());
        return list;
    }
};

TEST_F(SavedSets, SaveWritesTheRecordsUnderTheSetsNameAndLoadAppendsThem)
{
    // Without this the mode checked below could belong to a directory that was there before the
    // save.
    ASSERT_FALSE(fs::exists(Directory()));
    std::vector<DEVICE_PARAMETER__SETTING> settings = {Setting(3, 1500), Setting(9, -2)};
    ASSERT_TRUE(g_Storage.DeviceParameters_Save("Day", CAPTURE_DEVICE_TYPE__CAMERA, 0x1234, 0xABCDEF12, &settings))
        << LastErrorText();

    // Made at the first save, open to the group.
    struct stat info;
    ASSERT_EQ(stat(Directory().c_str(), &info), 0);
    // The mask 07777 drops the file type bits and keeps the permissions with setuid, setgid and
    // sticky, so the mode must match exactly. A umask of 022 applied to 0775 would give 0755 and
    // fail here.
    EXPECT_EQ(info.st_mode & 07777, 0775u);
    // Name, type, device and parameter list are joined by dots. Both numbers are lower-case hex,
    // padded with spaces to eight places: 0x1234 becomes four spaces and 1234, while 0xABCDEF12
    // fills its field.
    const fs::path file = Directory() / "Day.camera.    1234.abcdef12";
    ASSERT_TRUE(fs::exists(file));
    const std::vector<uint8_t> bytes = ReadBytes(file);
    // Two records of 12 bytes with no header or trailer; the file is the vector's memory byte for
    // byte. A change to the record's layout would therefore change the file format.
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(std::memcmp(bytes.data(), settings.data(), 24), 0);

    // One entry is already there, so a size of 3 after loading shows that the file's two records
    // were added behind it, at indexes 1 and 2.
    std::vector<DEVICE_PARAMETER__SETTING> loaded = {Setting(1, 1)};
    ASSERT_TRUE(g_Storage.DeviceParameters_Load("Day", CAPTURE_DEVICE_TYPE__CAMERA, 0x1234, 0xABCDEF12, &loaded));
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(Copied(loaded[1].id), 3u);
    EXPECT_EQ(loaded[2].value.AsInt64(), -2);

    // Another device, another parameter list: no such file, no error.
    EXPECT_FALSE(g_Storage.DeviceParameters_Load("Day", CAPTURE_DEVICE_TYPE__CAMERA, 0x1234, 0x1, &loaded));
    EXPECT_EQ(LastErrorText(), "");
}

TEST_F(SavedSets, PartialRecordAtTheEndIsLeftOut)
{
    fs::create_directories(Directory());
    // 25 bytes are two whole records of 12 and one byte over. Bytes 0 and 12 are the lowest bytes
    // of the two ids in little-endian order, which gives ids 7 and 8.
    std::string bytes(25, '\0');
    bytes[0] = 7;
    bytes[12] = 8;
    acqtest::WriteFile(Directory() / "Night.sensor.       1.       2", bytes);
    std::vector<DEVICE_PARAMETER__SETTING> loaded;
    ASSERT_TRUE(g_Storage.DeviceParameters_Load("Night", CAPTURE_DEVICE_TYPE__SENSOR, 1, 2, &loaded));
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(Copied(loaded[0].id), 7u);
    EXPECT_EQ(Copied(loaded[1].id), 8u);
}

TEST_F(SavedSets, ListHoldsEachNameOnceForEveryTypeAndDeleteTakesOneType)
{
    std::vector<DEVICE_PARAMETER__SETTING> settings = {Setting(1, 1)};
    // Three devices give three files for the one name, yet the list must show Day once.
    for (uint32_t device = 0; device < 3; ++device)
        ASSERT_TRUE(g_Storage.DeviceParameters_Save("Day", CAPTURE_DEVICE_TYPE__CAMERA, device, 5, &settings));
    ASSERT_TRUE(g_Storage.DeviceParameters_Save("Day", CAPTURE_DEVICE_TYPE__SENSOR, 0, 5, &settings));
    ASSERT_TRUE(g_Storage.DeviceParameters_Save("Night shift", CAPTURE_DEVICE_TYPE__SENSOR, 0, 5, &settings));
    const std::vector<std::string> both = {"Day", "Night shift"};
    // Enum is asked for each type in turn and gives the same names, although no camera set is
    // called Night shift: the type does not narrow the list.
    EXPECT_EQ(Listed(CAPTURE_DEVICE_TYPE__CAMERA), both);
    EXPECT_EQ(Listed(CAPTURE_DEVICE_TYPE__SENSOR), both);

    // Delete takes no device or parameter list, so one call removes all three camera files. Of the
    // five files saved, the two for sensors remain.
    ASSERT_TRUE(g_Storage.DeviceParameters_Delete("Day", CAPTURE_DEVICE_TYPE__CAMERA));
    size_t files = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(Directory()))
    {
        EXPECT_EQ(entry.path().filename().string().find("Day.camera."), std::string::npos);
        ++files;
    }
    EXPECT_EQ(files, 2u);
    EXPECT_EQ(Listed(), both);  // the sensors' Day is still there

    std::vector<CTRL_PACKET__RESPONSE_DEVICE_PARAMETERS_LOAD_LIST> none;
    // With the directory gone altogether, listing still succeeds and gives no names, as it must
    // before any set has been saved.
    fs::remove_all(Directory());
    EXPECT_TRUE(g_Storage.DeviceParameters_Enum(CAPTURE_DEVICE_TYPE__CAMERA, &none));
    EXPECT_TRUE(none.empty());
}

TEST_F(SavedSets, NamesThatWouldChangeAPathOrAMaskAreRefused)
{
    std::vector<DEVICE_PARAMETER__SETTING> settings = {Setting(1, 1)};
    ASSERT_TRUE(g_Storage.DeviceParameters_Save("Keep", CAPTURE_DEVICE_TYPE__CAMERA, 1, 1, &settings));
    // 63 characters is the longest name accepted and 64 is refused further down. The all-ones
    // numbers fill both hex fields, so this is also the longest file name a set can have.
    const std::string longest(63, 'n');
    ASSERT_TRUE(g_Storage.DeviceParameters_Save(longest.c_str(), CAPTURE_DEVICE_TYPE__SENSOR, 0xFFFFFFFF, 0xFFFFFFFF,
                                                &settings))
        << LastErrorText();
    const std::string tooLong(64, 'n');
    // K*, ?eep and [K]eep would each match the saved set Keep if they were used as a file mask, so
    // a Delete that let one through would remove it.
    for (const char* name :
         {"", "../x", "a/b", "a\\b", ".", "*", "K*", "?eep", "[K]eep", "tab\there", "del\x7f", tooLong.c_str()})
    {
        SCOPED_TRACE(name);
        // Messages pile up, one line per failed call, so the text is cleared for each name. The
        // three calls below must then leave exactly three lines.
        ClearLastError();
        EXPECT_FALSE(g_Storage.DeviceParameters_Save(name, CAPTURE_DEVICE_TYPE__CAMERA, 1, 1, &settings));
        EXPECT_FALSE(g_Storage.DeviceParameters_Load(name, CAPTURE_DEVICE_TYPE__CAMERA, 1, 1, &settings));
        EXPECT_FALSE(g_Storage.DeviceParameters_Delete(name, CAPTURE_DEVICE_TYPE__CAMERA));
        EXPECT_EQ(LastErrorText(),
                  "Invalid parameter set name\nInvalid parameter set name\nInvalid parameter set name");
        EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
    }
    // Nothing was written or deleted by them.
    EXPECT_EQ(Listed(), (std::vector<std::string>{"Keep", longest}));
    // This is where ../x would have landed, one level above the sets' directory.
    EXPECT_FALSE(fs::exists(ConfigDir() / "x.camera.       1.       1"));
}

// ---- Export directories ----

TEST(ExportNames, UnsafeCharactersBecomeUnderscores)
{
    struct Case
    {
        std::string in;
        std::string out;
    };
    // Replacement goes byte by byte and keeps the length: the two UTF-8 bytes of the accented
    // letter become two underscores. The last case must come back unchanged.
    const Case cases[] = {
        {"a/b:c?", "a_b_c_"},
        {"\"'*,./:;<>?\\^`|~", "________________"},
        {std::string("tab\tnew\nline\x01", 13), "tab_new_line_"},
        {"caf\xc3\xa9", "caf__"},
        {"Take 1 (left) - 50% [A]+{B}=!@#$&", "Take 1 (left) - 50% [A]+{B}=!@#$&"},
    };
    for (const Case& c : cases)
    {
        // The function edits the characters in place, so it gets a copy and c.in stays intact for
        // the failure message.
        std::string text = c.in;
        Storage::RemoveUnsafeCharacters(text.data());
        EXPECT_EQ(text, c.out) << c.in;
    }
}

class ExportPath : public StorageFixture
{
protected:
    // The base fixture must be set up before a recording can be made. Both names contain
    // characters that are not allowed in an export path, so each test here also goes through the
    // replacement. A failed ASSERT in SetUp keeps the test body from running.
    void SetUp() override
    {
        StorageFixture::SetUp();
        Configure(Disks(1, 1));
        ASSERT_TRUE(CreateRecording(8000, "Media", "Take/1: left", "Scene *2*")) << LastErrorText();
    }
    MEDIA_ID Id() const { return MEDIA_ID{MEDIA_LOCATION__RECORDING_STORAGE, m_Media, m_Recording, m_Scene}; }
};

TEST_F(ExportPath, NamesOfRecordingAndSceneMadeSafeThenTheSubdirectories)
{
    const fs::path root = Root() / "export";
    fs::create_directories(root);
    struct Case
    {
        const char* first;
        const char* second;
        std::string expected;
    };
    // The result always ends in one slash, although the root is passed with two. A null or empty
    // subdirectory adds no level. The cases share one root, so the later ones also show that
    // directories which already exist are accepted.
    const std::string base = root.string() + "/Take_1_ left/Scene _2_/";
    const Case cases[] = {
        {nullptr, nullptr, base},
        {"", "", base},
        {"Frames", "Camera 1", base + "Frames/Camera 1/"},
        {"Frames", nullptr, base + "Frames/"},
    };
    const MEDIA_ID id = Id();
    for (const Case& c : cases)
    {
        char out[Storage::PathSize];
        ASSERT_TRUE(g_Storage.CreateExportPath(&id, (root.string() + "//").c_str(), c.first, c.second, out))
            << LastErrorText();
        EXPECT_EQ(std::string(out), c.expected);
        EXPECT_TRUE(fs::is_directory(out)) << out;
    }
}

TEST_F(ExportPath, MissingNamesAndPathsTooLongFailWithoutCuttingAnything)
{
    char out[Storage::PathSize];
    const GUID other = MakeGuid(1);
    // Only the recording's GUID is wrong, so the lookup has to fail at that recording's
    // record.meta, and the message names its full path.
    const MEDIA_ID missing{MEDIA_LOCATION__RECORDING_STORAGE, m_Media, other, m_Scene};
    EXPECT_FALSE(g_Storage.CreateExportPath(&missing, Root().c_str(), nullptr, nullptr, out));
    EXPECT_TRUE(ErrorTextHas("Media file " +
                             (Root() / "disk0" / GuidText(m_Media) / GuidText(other) / "record.meta").string() +
                             " is missing"))
        << LastErrorText();

    ClearLastError();
    const MEDIA_ID id = Id();
    // An existing root so deep that the export's directories would not fit in a path.
    std::string deep = Root().string();
    // Brings the path to exactly 2030 characters in names of at most 200, below the usual limit of
    // 255 for one name. From a root of 40, nine rounds of 201 reach 1849, then a slash and 180
    // letters make 2030. The recording's level would end at 2043 and the scene's at 2053.
    while (deep.size() < 2030)
        deep += "/" + std::string(std::min<size_t>(200, 2029 - deep.size()), 'd');
    fs::create_directories(deep);
    EXPECT_FALSE(g_Storage.CreateExportPath(&id, deep.c_str(), nullptr, nullptr, out));
    EXPECT_TRUE(ErrorTextHas("Cannot create export directory")) << LastErrorText();
    // Only whole names: the recording's level, and no scene name cut to fit.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(deep))
        EXPECT_EQ(entry.path(), fs::path(deep) / "Take_1_ left");

    // A root that is not a directory, or is not there: said in words, and nothing is made.
    ClearLastError();
    acqtest::WriteFile(Root() / "file", "x");
    EXPECT_FALSE(g_Storage.CreateExportPath(&id, (Root() / "file").c_str(), nullptr, nullptr, out));
    EXPECT_TRUE(ErrorTextHas("Cannot export to " + (Root() / "file").string() + ": the export root is not a directory"))
        << LastErrorText();
    ClearLastError();
    EXPECT_FALSE(g_Storage.CreateExportPath(&id, (Root() / "none").c_str(), nullptr, nullptr, out));
    EXPECT_TRUE(ErrorTextHas("Cannot export to " + (Root() / "none").string() +
                             ": the export root does not exist (it must be an existing directory)"))
        << LastErrorText();
    EXPECT_FALSE(fs::exists(Root() / "none"));
}

// A file (or a link to nothing) where a directory of the path belongs is refused by its path and
// left as it was; a link to a directory is a directory.
TEST_F(ExportPath, SomethingOtherThanADirectoryInThePathIsRefusedByName)
{
    const fs::path root = Root() / "export";
    const fs::path take = root / "Take_1_ left";
    const fs::path scene = take / "Scene _2_";
    enum Kind
    {
        FILE_THERE,
        DANGLING_LINK,
        LINK_TO_DIRECTORY
    };
    struct Case
    {
        const char* what;
        fs::path blocked;
        Kind kind;
    };
    // The blocked level moves one step deeper with each of the first four cases, so every
    // directory that CreateExportPath makes is tried as the obstacle.
    const Case cases[] = {
        {"recording", take, FILE_THERE},
        {"scene", scene, FILE_THERE},
        {"first subdirectory", scene / "Frames", FILE_THERE},
        {"second subdirectory", scene / "Frames" / "Camera 1", FILE_THERE},
        {"dangling link", scene / "Frames", DANGLING_LINK},
        {"link to a directory", scene / "Frames", LINK_TO_DIRECTORY},
    };
    const MEDIA_ID id = Id();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        // remove_all deletes a link but not what it points to, so the link's target has to be
        // cleared separately.
        fs::remove_all(Root() / "elsewhere");
        // Makes everything above the obstacle. In the first case that is the export root itself,
        // which has to exist for the call to get as far as the recording's level.
        fs::create_directories(c.blocked.parent_path());
        if (c.kind == FILE_THERE)
            acqtest::WriteFile(c.blocked, "kept");
        else if (c.kind == DANGLING_LINK)
            fs::create_directory_symlink(Root() / "nowhere", c.blocked);
        else
            fs::create_directory_symlink(Dir("elsewhere"), c.blocked);
        ClearLastError();
        char out[Storage::PathSize];
        const bool made = g_Storage.CreateExportPath(&id, root.c_str(), "Frames", "Camera 1", out);
        if (c.kind == LINK_TO_DIRECTORY)
        {
            EXPECT_TRUE(made) << LastErrorText();
            // The second subdirectory has to appear in the link's target, which shows that the
            // link was followed and not replaced.
            EXPECT_TRUE(fs::is_directory(Root() / "elsewhere" / "Camera 1"));
            continue;
        }
        EXPECT_FALSE(made);
        EXPECT_TRUE(ErrorTextHas("Cannot create export directory " + c.blocked.string() +
                                 ": a file of that name is in the way"))
            << LastErrorText();
        // A dangling link has no content to read, so only a real file is checked for its text.
        if (c.kind == FILE_THERE)
        {
            EXPECT_EQ(acqtest::ReadFile(c.blocked), "kept");
        }
        EXPECT_FALSE(fs::exists(c.blocked / "Camera 1"));
    }
}

}  // namespace
