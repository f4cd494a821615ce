// Matching detected devices to camera records, and the MAC filters.
#include <gtest/gtest.h>

#include "CameraConfig.h"
#include "PluginHarness.h"

namespace
{

using acqtest::CameraHardwareSetup;
using acqtest::CameraRecordEntry;
using acqtest::MakeCameraHardwareConfig;

// Sets only the patterns and the MAC. The other fields keep their defaults, so records made here
// differ in nothing else.
CameraRecordEntry Record(const std::string& patterns, uint64_t mac = 0)
{
    CameraRecordEntry record;
    record.patterns = patterns;
    record.mac = mac;
    return record;
}

// Index of the found record in the entry, or -1.
int Find(const std::vector<CameraRecordEntry>& records, const char* identification, CameraConfigMatch variant)
{
    CameraHardwareSetup setup;
    setup.cameras = records;
    auto entry = MakeCameraHardwareConfig(setup);
    CONFIGURATION__CAPTURE_DEVICE__CAMERA* found = FindCameraConfig(entry.get(), identification, variant);
    // Compares addresses, not contents, so that two records with equal patterns are told apart.
    for (size_t i = 0; i < entry->Cameras.size(); ++i)
        if (entry->Cameras[i] == found)
            return static_cast<int>(i);
    // -2 stands for a record that is not in the entry. No case expects it, so such a result fails
    // the test instead of passing as not found.
    return found ? -2 : -1;
}

// Each case runs under both variants with the same input. The two numbers are the expected record
// indexes, -1 meaning that none is found.
struct FindCase
{
    const char* what;
    std::vector<CameraRecordEntry> records;
    const char* identification;
    int shortcut;  // SingleRecordShortcut (pleora, kyfg)
    int fallback;  // EmptyPatternFallback (genicam)
};

class PluginFindCameraConfig : public ::testing::TestWithParam<FindCase>
{};

TEST_P(PluginFindCameraConfig, Variants)
{
    const FindCase& c = GetParam();
    EXPECT_EQ(Find(c.records, c.identification, CameraConfigMatch::SingleRecordShortcut), c.shortcut) << c.what;
    EXPECT_EQ(Find(c.records, c.identification, CameraConfigMatch::EmptyPatternFallback), c.fallback) << c.what;
}

// The variants part where nothing matches. For the patterns "", "flir", "" and a Basler device the
// records differ, so the shortcut does not apply and gives -1, while the fallback takes the last
// empty record, 2. With two empty records the shortcut gives 0 and the fallback 1. Cases that must
// reach the comparison, such as the one with "tail", carry a second, different record; a single
// one would be taken by the shortcut unseen.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginFindCameraConfig,
    ::testing::Values(
        FindCase{"single record matching nothing", {Record("mikrotron")}, "Basler AG", 0, -1},
        FindCase{"single record with empty patterns", {Record("")}, "Basler AG", 0, 0},
        FindCase{"second pattern matches, case-insensitive", {Record("flir,basler")}, "Basler AG", 0, 0},
        FindCase{"first matching record wins", {Record("ids"), Record("bas"), Record("basler")}, "BASLER", 1, 1},
        FindCase{"empty pattern passed over; genicam falls back to the last empty one",
                 {Record(""), Record("flir"), Record("")},
                 "Basler AG",
                 -1,
                 2},
        FindCase{"match preferred over empty-pattern fallback", {Record(""), Record("basler")}, "Basler AG", 1, 1},
        // The node gives every camera of an entry its own record: two generic cameras, two records.
        FindCase{
            "records of one make without patterns stand for one record", {Record(""), Record("")}, "Basler AG", 0, 1},
        FindCase{"records of one make are taken without comparison",
                 {Record("mikrotron"), Record("mikrotron")},
                 "Basler AG",
                 0,
                 -1},
        FindCase{"no records", {}, "Basler AG", -1, -1},
        FindCase{"empty substring between commas matches nothing", {Record(",,x"), Record("y")}, "Basler", -1, -1},
        // Only the first 63 characters of the identification count.
        FindCase{"pattern beyond 63 characters",
                 {Record("tail"), Record("zz")},
                 "0123456789012345678901234567890123456789012345678901234567890123tail",
                 -1,
                 -1}));

// Records with MAC 0 do not take part in the list, and a list without other entries lets every
// device pass. So {0, 0x001122334455} refuses a device ending in 56, while {0, 0} and an empty
// list accept theirs.
TEST(PluginMacFilter, AllowListOfNonZeroRecordMacs)
{
    struct Case
    {
        std::vector<uint64_t> recordMacs;
        uint64_t device;
        bool passes;
    };
    const Case cases[] = {
        {{0, 0x001122334455}, 0x001122334455, true},
        {{0, 0x001122334455}, 0x001122334456, false},
        {{0, 0}, 0x001122334456, true},
        {{}, 0x0A0B0C0D0E0F, true},
        {{0x0A0B0C0D0E0F, 0x001122334455}, 0x0A0B0C0D0E0F, true},
    };
    for (const Case& c : cases)
    {
        CameraHardwareSetup setup;
        // Emptied explicitly so that the case without MACs yields an entry with no records at all.
        setup.cameras.clear();
        for (uint64_t mac : c.recordMacs)
            setup.cameras.push_back(Record("", mac));
        auto entry = MakeCameraHardwareConfig(setup);
        EXPECT_EQ(MacAllowListPasses(entry.get(), c.device), c.passes) << std::hex << c.device;
    }
}

TEST(PluginMacFilter, SingleRecordFilter)
{
    CONFIGURATION__CAPTURE_DEVICE__CAMERA record;
    // The record's MAC has not been set yet, and such a record accepts any device.
    EXPECT_TRUE(MacRecordPasses(&record, 0x001122334455));
    record.MAC = 0x001122334455;
    EXPECT_TRUE(MacRecordPasses(&record, 0x001122334455));
    EXPECT_FALSE(MacRecordPasses(&record, 0x001122334400));
    // Six pairs of hex digits, five colons and the terminator: 12 + 5 + 1 = 18. The highest byte
    // comes first and its zeros are kept.
    char text[18];
    FormatMacAddress(record.MAC, text, sizeof(text));
    EXPECT_STREQ(text, "00:11:22:33:44:55");
}

}  // namespace
