// The configurator dialog's model: the values shown in the dialog, the offered recording drives,
// validation, Apply (configuration records, files and the autostart entry) and the end of the
// program. Drawing lives in Dlg; this class touches no toolkit and takes every path from one
// ConfiguratorPaths set.
//
// The configuration records are the configuration library's loaded images (ConfigLib instance 0
// loaded before Init): the model changes them only in InitUiFromConfig (count and ID corrections)
// and in OnApplyButtonClicked.
//
// Threads: the main thread only; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ConfigurationRecords.h"
#include "configurator/ConfiguratorPaths.h"
#include "configurator/Drives.h"

class DlgModel
{
public:
    // Recorders a cluster may have: one label per possible count and ID.
    static constexpr int RECORDER_LABEL_COUNT = static_cast<int>(CONFIG_MAX_NODES);
    static constexpr size_t SYSTEM_NAME_SIZE = 256;
    static constexpr size_t GENERAL_STORAGE_PATH_SIZE = CONFIG_PATH_SIZE;

    enum class ApplyResult
    {
        Saved,           // files written, autostart entry updated, the program ends
        InvalidStorage,  // a selected drive is the general storage; nothing saved
        TooManyDrives,   // more drives selected than the configuration holds; nothing saved
        SaveFailed,      // a configuration file could not be written; the alert names it and what
                         // was already written (the autostart entry, global.cfg)
    };

    explicit DlgModel(ConfiguratorPaths paths);

    // Labels, values from the configuration, drive list and autostart state. False (after
    // logging "Failed to init dialog") when any step fails.
    bool Init();
    void InitDeviceLabels();
    void InitUiFromConfig();
    void InitDrives();

    // Mount directories of the selected drives, in drive order, joined by "; ".
    std::string BuildSelectedDriveStr() const;
    // Takes a new recorder count and keeps the recorder ID within it.
    void SetRecorderCountIndex(int index);
    // The drive popup's OK: the shown drive text follows the toggles.
    void ConfirmDriveSelection() { selectedDrivesText = BuildSelectedDriveStr(); }

    ApplyResult OnApplyButtonClicked();
    // False when a selected drive is the general storage path (with or without trailing '/').
    bool CheckIfStoragesValid() const;
    void OnCancelButtonClicked() { m_finished = true; }
    // Apply saved or Cancel was pressed: the window closes and the program ends.
    bool Finished() const { return m_finished; }

    const ConfiguratorPaths& Paths() const { return m_paths; }

    // Dialog state, edited in place by the drawing code.
    std::string alertText;
    bool showDrivePopup = false;
    bool showAlert = false;
    bool runAtStartup = false;
    char systemName[SYSTEM_NAME_SIZE] = {};
    char generalStoragePath[GENERAL_STORAGE_PATH_SIZE] = {};
    std::string selectedDrivesText;
    int recorderIdIndex = 0;
    int recorderCountIndex = 0;
    std::vector<std::string> recorderLabels;
    std::vector<DriveRecord> drives;
    std::vector<uint8_t> driveSelected;  // one 0/1 flag per offered drive

private:
    void StoreDialogInRecords(uint32_t& selectedCount);
    // Creates or removes the autostart entry; what it changed on disk ("the autostart entry was
    // written", ...), empty when nothing.
    std::string UpdateAutostartEntry() const;
    // True when saved; otherwise logs and alerts with the file's path and what Apply already `done`.
    bool SaveSucceeded(const char* fileName, unsigned saved, const std::vector<std::string>& done);
    void ShowAlert(std::string text);

    ConfiguratorPaths m_paths;
    CONFIGURATION__GLOBAL* m_pGlobal = nullptr;
    CONFIGURATION__LOCAL* m_pLocal = nullptr;
    bool m_finished = false;
};
