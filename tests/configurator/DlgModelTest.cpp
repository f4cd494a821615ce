// The configurator dialog's model on a temporary program-data directory, a fake mount table and
// temporary desktop entries: values shown from the configuration, offered drives, validation
// and what Apply writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../ConfigLib/ConfigTestFixture.h"
#include "ConfiguratorTestSupport.h"
#include "configurator/DlgModel.h"
#include "configurator/Drives.h"

namespace
{

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The unit is chosen by whole steps of 1024 and the value is divided afterwards, so 1023 stays in
// B and 1024 becomes 1.00 KB. TB is the largest unit, so 2^51 bytes is shown as 2048.00 TB, and
// negative values stay in B.
TEST(FormatBytes, GivesTwoDecimalsAndTheUnit)
{
    const struct
    {
        long long bytes;
        const char* text;
    } rows[] = {
        {0, "0.00 B"},
        {512, "512.00 B"},
        {1023, "1023.00 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048575, "1024.00 KB"},  // the shift keeps 1023 KiB, the division gives 1023.999
        {1048576, "1.00 MB"},
        {5LL << 30, "5.00 GB"},
        {3LL << 40, "3.00 TB"},
        {2LL << 50, "2048.00 TB"},
        {-1, "-1.00 B"},
        {static_cast<long long>(UINT64_MAX), "-1.00 B"},  // the failure value of GetAvailableSpace
    };
    for (const auto& row : rows)
        EXPECT_EQ(FormatBytes(row.bytes), row.text) << row.bytes;
}

class DlgModelTest : public configtest::ConfigLibTest
{
protected:
    void SetUp() override
    {
        // The base set-up comes first; the records are cleared after it, because they are shared
        // by the whole process and would otherwise carry values from one test into the next.
        ConfigLibTest::SetUp();
        *ConfigFile_GetStructPtr_Global() = CONFIGURATION__GLOBAL{};
        CONFIGURATION__LOCAL& local = *ConfigFile_GetStructPtr_Local();
        local.NodeID = 0;
        std::memset(local.RecordingStorage, 0, sizeof(local.RecordingStorage));
        local.RecordingStorageCount = 0;
        // PathsFor relies on ACQ_PROGRAM_DATA already pointing at the temporary directory. A test
        // may still change m_paths until it makes its model.
        m_paths = configuratortest::PathsFor(m_mounts);
    }

    // Global and Local refer to the library's own records, not to copies: what a test writes here
    // is what Init shows, and Apply and Reload change the same memory.
    CONFIGURATION__GLOBAL& Global() { return *ConfigFile_GetStructPtr_Global(); }
    CONFIGURATION__LOCAL& Local() { return *ConfigFile_GetStructPtr_Local(); }

    void SetGeneralStorage(const std::string& path) { std::strcpy(Global().GeneralStoragePath, path.c_str()); }
    // Fills the list from the front and sets the count. Entries past the count keep their old
    // text, so only those below RecordingStorageCount mean anything. Each path must fit its field
    // with the terminator.
    void ConfigureStorages(const std::vector<std::string>& storages)
    {
        for (size_t k = 0; k < storages.size(); ++k)
            std::strcpy(Local().RecordingStorage[k], storages[k].c_str());
        Local().RecordingStorageCount = static_cast<uint32_t>(storages.size());
    }
    void WriteAutostartSource(const std::string& text) { acqtest::WriteFile(m_paths.autostartSource, text); }

    // Init takes its values from the records, the mount table and the autostart entry as they are
    // now, so a test must set those up before calling this.
    DlgModel MakeModel()
    {
        DlgModel model(m_paths);
        EXPECT_TRUE(model.Init());
        return model;
    }

    // Loads the files Apply wrote back into the records.
    void Reload()
    {
        // Loading overwrites the records, so checks made after Reload see what is in the files and
        // not what Apply left in memory. The messages are taken only if the check fails.
        EXPECT_EQ(ConfigLib_Load_Global(), 2u) << ::testing::PrintToString(TakeMessages());
        EXPECT_EQ(ConfigLib_Load_Local(), 2u) << ::testing::PrintToString(TakeMessages());
    }

    configuratortest::FakeMounts m_mounts;
    ConfiguratorPaths m_paths;
};

// The count is kept within 1 to 64 and the ID within 1 to the count; the index is the value minus
// one. For count 3 and ID 5, the ID becomes 3 and its index 2.
TEST_F(DlgModelTest, ShowsCountAndIdWithinTheLabels)
{
    const struct
    {
        uint32_t nodeCount, nodeId;
        int countIndex, idIndex;
    } rows[] = {
        {3, 2, 2, 1}, {3, 5, 2, 2},                        // an ID above the count is shown (and saved) as the count
        {0, 0, 0, 0},                                      // no configuration: 1 recorder, ID 1
        {4, 0, 3, 0}, {64, 64, 63, 63}, {70, 70, 63, 63},  // never beyond the 64 labels
    };
    for (const auto& row : rows)
    {
        Global().NodeCount = row.nodeCount;
        Local().NodeID = row.nodeId;
        DlgModel model = MakeModel();
        EXPECT_EQ(model.recorderCountIndex, row.countIndex) << row.nodeCount << "/" << row.nodeId;
        EXPECT_EQ(model.recorderIdIndex, row.idIndex) << row.nodeCount << "/" << row.nodeId;
        // Init also writes the corrected values back to the records, before any Apply: 0/0 turns
        // into count 1 and ID 1.
        EXPECT_EQ(Global().NodeCount, static_cast<uint32_t>(row.countIndex + 1));
        EXPECT_EQ(Local().NodeID, static_cast<uint32_t>(row.idIndex + 1));
        ASSERT_EQ(model.recorderLabels.size(), 64u);
        EXPECT_EQ(model.recorderLabels.front(), "1");
        EXPECT_EQ(model.recorderLabels.back(), "64");
    }
}

TEST_F(DlgModelTest, ShowsNameAndGeneralStorageFromTheConfiguration)
{
    // With an empty ClusterName the dialog offers a default name, while an empty storage path
    // stays empty.
    DlgModel unnamed = MakeModel();
    EXPECT_STREQ(unnamed.systemName, "The Recorder");
    EXPECT_STREQ(unnamed.generalStoragePath, "");

    std::strcpy(Global().ClusterName, "Studio A");
    // Longer than the 511 characters an edit buffer of 512 bytes would keep.
    std::string longPath = "/mnt/" + std::string(1500, 'g') + "/";
    SetGeneralStorage(longPath);
    DlgModel named = MakeModel();
    EXPECT_STREQ(named.systemName, "Studio A");
    EXPECT_EQ(std::string(named.generalStoragePath), longPath);
    // The edit buffer is as large as the configuration's path field, so showing a path and saving
    // it again cannot shorten it.
    EXPECT_EQ(sizeof(named.generalStoragePath), CONFIG_PATH_SIZE);
}

TEST_F(DlgModelTest, OffersMountsUnderMntOrMediaAndPreselectsConfiguredOnes)
{
    // Drives are offered in the order in which they are added to the mount table here, and the
    // indexes below depend on that order.
    std::string d1 = m_mounts.Add("mnt/d1");
    std::string spaced = m_mounts.Add("mnt/rec 2");
    std::string stick = m_mounts.Add("media/user/stick");
    m_mounts.Add("srv/data");  // neither /mnt nor /media
    m_mounts.AddForeign("/proc");
    std::string gone = m_mounts.Add("mnt/gone", false);  // listed but not there: free space unknown
    // Trailing slashes are ignored when configured paths are matched with mounts, whether one or
    // two. A configured path that is not mounted selects nothing and adds no drive to the list.
    ConfigureStorages({d1 + "/", "/mnt/not-mounted/", stick + "//"});

    DlgModel model = MakeModel();
    // Six mounts are listed and four offered: /mnt or /media may stand anywhere in the path, here
    // after the temporary root, and a listed directory that does not exist is kept.
    ASSERT_EQ(model.drives.size(), 4u);
    EXPECT_EQ(model.drives[0].path, d1);
    // The mount table holds the blank as \040; the model must give back the real path, or the
    // drive could not be used.
    EXPECT_EQ(model.drives[1].path, spaced);
    EXPECT_EQ(model.drives[2].path, stick);
    EXPECT_EQ(model.drives[3].path, gone);
    EXPECT_EQ(model.drives[0].label,
              d1 + " (" + FormatBytes(static_cast<long long>(GetAvailableSpace(d1.c_str()))) + ")");
    EXPECT_GT(model.drives[0].freeBytes, 0u);
    EXPECT_EQ(model.drives[3].label, gone + " (-1.00 B)");
    // driveSelected runs parallel to drives, one flag for each entry. The unmounted path in the
    // configuration leaves no trace in the flags or in the text.
    EXPECT_THAT(model.driveSelected, ElementsAre(1, 0, 1, 0));
    EXPECT_EQ(model.selectedDrivesText, d1 + "; " + stick);
}

TEST_F(DlgModelTest, OffersNothingWithoutAReadableMountTable)
{
    // A table that cannot be read is not an error: Init still succeeds, and the configured storage
    // is not offered because drives come only from the table.
    m_paths.mountTable = (m_mounts.Root() / "no-such-table").string();
    ConfigureStorages({"/mnt/d1/"});
    DlgModel model = MakeModel();
    EXPECT_TRUE(model.drives.empty());
    EXPECT_TRUE(model.driveSelected.empty());
    EXPECT_EQ(model.selectedDrivesText, "");
}

TEST_F(DlgModelTest, RefusesAGeneralStorageThatIsASelectedDrive)
{
    std::string d1 = m_mounts.Add("mnt/d1");
    std::string d2 = m_mounts.Add("mnt/d2");
    // Preselects d1 in each model below, as every Apply that saves writes the same drive back to
    // the record. d2 is mounted but not selected, which makes it allowed as general storage.
    ConfigureStorages({d1 + "/"});
    const struct
    {
        // The paths are compared as a whole, without their trailing slashes: d1 with none, one or
        // two slashes is refused, but a directory below d1 is accepted, and so is an empty path.
        std::string general;
        bool valid;
    } rows[] = {
        {d1 + "/", false}, {d1, false}, {d1 + "//", false}, {d1 + "/general", true}, {d2, true}, {"", true},
    };
    for (const auto& row : rows)
    {
        DlgModel model = MakeModel();
        std::strcpy(model.generalStoragePath, row.general.c_str());
        DlgModel::ApplyResult result = model.OnApplyButtonClicked();
        EXPECT_EQ(model.CheckIfStoragesValid(), row.valid) << row.general;
        if (row.valid)
        {
            EXPECT_EQ(result, DlgModel::ApplyResult::Saved) << row.general;
            continue;
        }
        EXPECT_EQ(result, DlgModel::ApplyResult::InvalidStorage) << row.general;
        EXPECT_TRUE(model.showAlert);
        EXPECT_EQ(model.alertText, "General storage should be set to a different location than the Recording storage.");
        EXPECT_FALSE(model.Finished());
        // Holds only because the refused rows come before the accepted ones; a row that saves
        // leaves both files behind. Add new refused rows at the top.
        EXPECT_FALSE(ConfigExists("global.cfg"));
        EXPECT_FALSE(ConfigExists("local.cfg"));
    }
}

TEST_F(DlgModelTest, ApplyWritesBothFilesAndTheAutostartEntry)
{
    WriteConfig("global.cfg", configtest::GlobalText({2, 1, 0}) + "LogLevelNode = 1\n");
    WriteConfig("local.cfg", "NodeID = 2\nOptions = 10\n");
    // The model reads the records and not the files, so the files must be loaded before it is
    // made.
    ASSERT_EQ(ConfigLib_Load_Global(), 2u);
    ASSERT_EQ(ConfigLib_Load_Local(), 2u);
    std::string d1 = m_mounts.Add("mnt/d1");
    // Left unselected between two selected drives, to show that the saved list has no gap: d3 ends
    // up in entry 1.
    m_mounts.Add("mnt/d2");
    std::string d3 = m_mounts.Add("mnt/d3");
    const std::string desktopEntry = "[Desktop Entry]\nType=Application\nExec=/opt/acq/AcqNode\n";
    WriteAutostartSource(desktopEntry);

    DlgModel model = MakeModel();
    EXPECT_STREQ(model.systemName, "Test");
    EXPECT_FALSE(model.runAtStartup);
    std::strcpy(model.systemName, "Lab 7");
    // Indexes are one less than the saved numbers: index 3 is saved as 4 recorders, and index 2
    // below as ID 3.
    model.SetRecorderCountIndex(3);
    model.recorderIdIndex = 2;
    model.driveSelected = {1, 0, 1};
    // Given without a trailing slash and saved with one, as are the recording drives. The test
    // does not create the directory beforehand.
    std::string general = (m_mounts.Root() / "general").string();
    std::strcpy(model.generalStoragePath, general.c_str());
    model.runAtStartup = true;

    ASSERT_EQ(model.OnApplyButtonClicked(), DlgModel::ApplyResult::Saved) << model.alertText;
    EXPECT_TRUE(model.Finished());
    EXPECT_FALSE(model.showAlert);
    // The entry is a byte-for-byte copy of the source file.
    EXPECT_EQ(acqtest::ReadFile(m_paths.autostartEntry), desktopEntry);

    Reload();
    EXPECT_STREQ(Global().ClusterName, "Lab 7");
    EXPECT_EQ(Global().NodeCount, 4u);
    EXPECT_EQ(Local().NodeID, 3u);
    EXPECT_EQ(std::string(Global().GeneralStoragePath), general + "/");
    ASSERT_EQ(Local().RecordingStorageCount, 2u);
    EXPECT_EQ(std::string(Local().RecordingStorage[0]), d1 + "/");
    EXPECT_EQ(std::string(Local().RecordingStorage[1]), d3 + "/");
    // Fields the dialog does not show pass through.
    EXPECT_EQ(Global().DeviceCount[CAPTURE_DEVICE_TYPE__CAMERA][1], 2u);
    EXPECT_EQ(Global().DeviceCount[CAPTURE_DEVICE_TYPE__CAMERA][2], 1u);
    EXPECT_EQ(Global().LogLevelNode, 1u);
    // The file's "10" is read as hexadecimal, so Apply must also write it as hexadecimal; a
    // decimal 16 would load as 0x16.
    EXPECT_EQ(Local().Options, 0x10u);
}

// The records are empty and no files exist, so what is saved are the defaults Init put in place.
// Both files must load again without anything being typed.
TEST_F(DlgModelTest, FirstRunWithoutFilesWritesLoadableFiles)
{
    DlgModel model = MakeModel();
    ASSERT_EQ(model.OnApplyButtonClicked(), DlgModel::ApplyResult::Saved) << model.alertText;
    Reload();
    EXPECT_STREQ(Global().ClusterName, "The Recorder");
    EXPECT_EQ(Global().NodeCount, 1u);
    EXPECT_EQ(Local().NodeID, 1u);
    EXPECT_EQ(Local().RecordingStorageCount, 0u);
}

TEST_F(DlgModelTest, LoweringTheRecorderCountKeepsTheIdWithinIt)
{
    Global().NodeCount = 8;
    Local().NodeID = 6;
    DlgModel model = MakeModel();
    EXPECT_EQ(model.recorderIdIndex, 5);
    // Lowering the count to 3 pulls the ID index from 5 down to 2, the last one allowed.
    model.SetRecorderCountIndex(2);
    EXPECT_EQ(model.recorderIdIndex, 2);
    // Even when the ID was set past the count behind the model's back.
    model.recorderIdIndex = 7;
    // Apply limits the ID once more: index 7 with 3 recorders is saved as ID 3. The dialog sets
    // recorderIdIndex directly, so the limit in SetRecorderCountIndex alone is not enough.
    ASSERT_EQ(model.OnApplyButtonClicked(), DlgModel::ApplyResult::Saved) << model.alertText;
    Reload();
    EXPECT_EQ(Global().NodeCount, 3u);
    EXPECT_EQ(Local().NodeID, 3u);
}

TEST_F(DlgModelTest, SavesAtMost63BytesOfTheNameWithoutCuttingACharacter)
{
    const struct
    {
        // "é" takes two bytes in UTF-8. After 62 letters it would need 64 bytes and is dropped
        // whole, leaving 62; after 61 it ends exactly at byte 63 and is kept.
        std::string typed;
        std::string saved;
    } rows[] = {
        {std::string(63, 'n'), std::string(63, 'n')},
        {std::string(100, 'n'), std::string(63, 'n')},
        {std::string(62, 'n') + "\xC3\xA9", std::string(62, 'n')},  // "é" would straddle byte 63
        {std::string(61, 'n') + "\xC3\xA9", std::string(61, 'n') + "\xC3\xA9"},
    };
    for (const auto& row : rows)
    {
        DlgModel model = MakeModel();
        std::strcpy(model.systemName, row.typed.c_str());
        ASSERT_EQ(model.OnApplyButtonClicked(), DlgModel::ApplyResult::Saved) << model.alertText;
        // The name is already shortened in the record, so memory and file agree; the check is
        // repeated after loading to cover the file.
        EXPECT_EQ(std::string(Global().ClusterName), row.saved);
        Reload();
        EXPECT_EQ(std::string(Global().ClusterName), row.saved);
    }
}

TEST_F(DlgModelTest, StoresAtMostFifteenDrivesAndAlertsBeyond)
{
    std::vector<std::string> mounted;
    // Starting at 101 gives all names three digits, so their alphabetical order is the same as the
    // order of mounting.
    for (int k = 1; k <= 17; ++k)
        mounted.push_back(m_mounts.Add("mnt/d" + std::to_string(100 + k)));

    DlgModel model = MakeModel();
    model.driveSelected.assign(17, 1);
    EXPECT_EQ(model.OnApplyButtonClicked(), DlgModel::ApplyResult::TooManyDrives);
    EXPECT_TRUE(model.showAlert);
    EXPECT_EQ(model.alertText, "At most 15 recording drives can be used; 17 are selected.");
    EXPECT_FALSE(model.Finished());
    EXPECT_FALSE(ConfigExists("local.cfg"));
    // The first 15 drives are already in the record although Apply refused and wrote no local.cfg.
    // A refused Apply therefore does not leave the records as they were.
    EXPECT_EQ(Local().RecordingStorageCount, 15u);

    // Dropping the first and the last drive leaves exactly 15, the largest number allowed. The
    // saved list then starts with the second mount, hence mounted[k + 1] below.
    model.driveSelected[0] = 0;
    model.driveSelected[16] = 0;
    ASSERT_EQ(model.OnApplyButtonClicked(), DlgModel::ApplyResult::Saved) << model.alertText;
    Reload();
    ASSERT_EQ(Local().RecordingStorageCount, 15u);
    for (uint32_t k = 0; k < 15; ++k)
        EXPECT_EQ(std::string(Local().RecordingStorage[k]), mounted[k + 1] + "/");
}

TEST_F(DlgModelTest, RemovesTheAutostartEntryWhenNotTicked)
{
    acqtest::WriteFile(m_paths.autostartEntry, "old entry\n");
    DlgModel model = MakeModel();
    // The tick box starts from whether the entry file exists; its content does not matter.
    EXPECT_TRUE(model.runAtStartup);
    model.runAtStartup = false;
    ASSERT_EQ(model.OnApplyButtonClicked(), DlgModel::ApplyResult::Saved);
    EXPECT_FALSE(std::filesystem::exists(m_paths.autostartEntry));

    // Already absent: no error, still saved.
    DlgModel again = MakeModel();
    EXPECT_FALSE(again.runAtStartup);
    EXPECT_EQ(again.OnApplyButtonClicked(), DlgModel::ApplyResult::Saved);
    // Covers both models: neither removing the entry nor finding it already gone may log a
    // message.
    EXPECT_THAT(TakeMessages(), ::testing::IsEmpty());
}

TEST_F(DlgModelTest, CreatesNoAutostartEntryWithoutItsSource)
{
    DlgModel model = MakeModel();
    model.runAtStartup = true;
    // A missing source does not fail the Apply. Both files are still saved, and the only sign is
    // the logged message.
    ASSERT_EQ(model.OnApplyButtonClicked(), DlgModel::ApplyResult::Saved);
    EXPECT_FALSE(std::filesystem::exists(m_paths.autostartEntry));
    EXPECT_THAT(TakeMessages(),
                ElementsAre("Autostart source " + m_paths.autostartSource + " is missing: no autostart entry created"));
    EXPECT_TRUE(ConfigExists("global.cfg"));
    EXPECT_TRUE(ConfigExists("local.cfg"));
}

// The autostart entry is written first and global.cfg before local.cfg: the alert of a failed save
// names the file and says what Apply already changed.
TEST_F(DlgModelTest, AFailedSaveKeepsTheDialogOpenWithAnAlertNamingTheFileAndWhatWasDone)
{
    WriteAutostartSource("[Desktop Entry]\n");
    // The quote in the directory name lets global.cfg be saved and makes local.cfg fail, once this
    // drive is selected.
    const std::string quoted = m_mounts.Add("mnt/q\"uoted");
    const std::string global = "Failed to save " + m_paths.configDirectory + "/global.cfg: Invalid argument.";
    const std::string local = "Failed to save " + m_paths.configDirectory + "/local.cfg: Invalid argument.";
    struct Row
    {
        const char* what;
        bool badName;      // global.cfg cannot hold the name
        bool entryBefore;  // an autostart entry exists
        bool runAtStartup;
        // The alert lists only steps that changed something: an entry that was absent and stays
        // unticked is not mentioned. An existing entry that is ticked counts as written, as it is
        // replaced.
        std::string alert;
    };
    const Row rows[] = {
        {"global.cfg, autostart untouched", true, false, false, global + " Nothing else was changed."},
        {"global.cfg after the entry was written", true, false, true,
         global + " Already done: the autostart entry was written."},
        {"global.cfg after the entry was removed", true, true, false,
         global + " Already done: the autostart entry was removed."},
        {"local.cfg after global.cfg", false, false, false, local + " Already done: global.cfg was saved."},
        {"local.cfg after the entry and global.cfg", false, true, true,
         local + " Already done: the autostart entry was written, global.cfg was saved."},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        // Each round ends with a successful Apply, so global.cfg and perhaps the entry are left
        // over. Both must go, or the existence checks below would see the files of the round
        // before.
        std::filesystem::remove(ConfigPath("global.cfg"));
        std::filesystem::remove(m_paths.autostartEntry);
        if (row.entryBefore)
            acqtest::WriteFile(m_paths.autostartEntry, "old entry\n");
        DlgModel model = MakeModel();
        // The configuration files cannot hold a double quote in a quoted value.
        std::strcpy(model.systemName, row.badName ? "Lab \"7\"" : "Lab 7");
        // Gives each row a single cause of failure: a bad name goes with no drive, a good name
        // with the drive that local.cfg cannot hold.
        model.driveSelected = {static_cast<uint8_t>(row.badName ? 0 : 1)};
        model.runAtStartup = row.runAtStartup;
        EXPECT_EQ(model.OnApplyButtonClicked(), DlgModel::ApplyResult::SaveFailed);
        EXPECT_FALSE(model.Finished());
        EXPECT_TRUE(model.showAlert);
        EXPECT_EQ(model.alertText, row.alert);
        // global.cfg is there exactly when its own save worked, even though the Apply as a whole
        // failed: nothing is rolled back.
        EXPECT_EQ(ConfigExists("global.cfg"), !row.badName);
        // The entry is handled before the files, so it already matches the tick box when a save
        // fails.
        EXPECT_EQ(std::filesystem::exists(m_paths.autostartEntry), row.runAtStartup);
        EXPECT_THAT(TakeMessages(), ::testing::Contains(HasSubstr(row.badName ? "global.cfg" : "local.cfg")));

        // The cause corrected, the next Apply saves.
        std::strcpy(model.systemName, "Lab 7");
        model.driveSelected = {0};
        EXPECT_EQ(model.OnApplyButtonClicked(), DlgModel::ApplyResult::Saved) << model.alertText;
        // Discards what this round logged, so that the next round's message check cannot be met by
        // an old message.
        TakeMessages();
    }
}

TEST_F(DlgModelTest, PopupTogglesReachApplyEvenWhenTheTextWasNotRebuilt)
{
    std::string d1 = m_mounts.Add("mnt/d1");
    std::string d2 = m_mounts.Add("mnt/d2");
    DlgModel model = MakeModel();
    // Sets the flag without ConfirmDriveSelection, which is what refreshes the shown text.
    model.driveSelected[1] = 1;  // toggled in the popup, left with its Cancel
    EXPECT_EQ(model.selectedDrivesText, "");
    // Builds the text from the flags as they are now, while selectedDrivesText still holds the old
    // one. Apply goes by the flags too, so d2 is saved although the dialog shows no drive.
    EXPECT_EQ(model.BuildSelectedDriveStr(), d2);
    ASSERT_EQ(model.OnApplyButtonClicked(), DlgModel::ApplyResult::Saved);
    Reload();
    ASSERT_EQ(Local().RecordingStorageCount, 1u);
    EXPECT_EQ(std::string(Local().RecordingStorage[0]), d2 + "/");

    DlgModel confirmed = MakeModel();
    confirmed.driveSelected = {1, 1};
    // Stores the newly built text in selectedDrivesText, in the order of the mounts.
    confirmed.ConfirmDriveSelection();
    EXPECT_EQ(confirmed.selectedDrivesText, d1 + "; " + d2);
}

TEST_F(DlgModelTest, CancelEndsWithoutSaving)
{
    DlgModel model = MakeModel();
    model.OnCancelButtonClicked();
    // Finished is true after Cancel as well as after a successful Apply, so on its own it does not
    // tell that anything was saved.
    EXPECT_TRUE(model.Finished());
    EXPECT_FALSE(ConfigExists("global.cfg"));
    EXPECT_FALSE(ConfigExists("local.cfg"));
}

}  // namespace
