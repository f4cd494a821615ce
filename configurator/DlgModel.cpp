/*
 * Fills the dialog's state from the two configuration records and the mount table, and on Apply
 * writes it back into the records and then to disk. Init must come first: it fetches the record
 * pointers that drive matching, validation and saving dereference, and it reads the records before
 * the drives because the preselection needs the local one. Apply fills the records, validates
 * them, updates the autostart entry, then saves the global record before the local one and stops
 * at the first failed save. Drives and their selection flags are parallel vectors sharing one
 * index.
 */
#include "configurator/DlgModel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "ConfigLib/ConfigLib.h"
#include "LogLib/Log.h"

namespace
{

constexpr const char* DEFAULT_SYSTEM_NAME = "The Recorder";
constexpr const char* STORAGE_CONFLICT_TEXT =
    "General storage should be set to a different location than the Recording storage.";

// Lets "/mnt/a/" compare equal to "/mnt/a"; a path made only of slashes becomes empty.
std::string WithoutTrailingSlashes(std::string path)
{
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

// Number of bytes of text that fit in `limit` bytes without cutting a UTF-8 sequence.
size_t Utf8PrefixLength(const char* text, size_t length, size_t limit)
{
    if (length <= limit)
        return length;
    // Steps back over continuation bytes (10xxxxxx) to the start of the cut character. With "abc"
    // plus a three-byte character and a limit of 4, byte 4 is a continuation and byte 3 a lead
    // byte, so 3 bytes are kept.
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

// A single write may take only part of the data, so the loop advances until nothing is left. On
// failure errno is left for the caller's message.
bool WriteWhole(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Copies source byte for byte to target (created 0644 or truncated). Empty string or the reason.
std::string CopyFileContents(const std::string& source, const std::string& target)
{
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return source + ": " + std::strerror(errno);
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
    {
        // The message is built before close, which may change errno.
        std::string failure = target + ": " + std::strerror(errno);
        close(in);
        return failure;
    }
    std::string failure;
    char buffer[16384];
    for (;;)
    {
        ssize_t got = read(in, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            failure = source + ": " + std::strerror(errno);
        else if (got > 0 && !WriteWhole(out, buffer, static_cast<size_t>(got)))
            failure = target + ": " + std::strerror(errno);
        // Zero bytes read is the end of the source; a failure on either side also ends the loop,
        // with both descriptors still to be closed.
        if (got <= 0 || !failure.empty())
            break;
    }
    // Some file systems report a failed write only at close. An earlier failure is kept, since it
    // is the first cause.
    if (close(out) != 0 && failure.empty())
        failure = target + ": " + std::strerror(errno);
    close(in);
    return failure;
}

// Any stat failure counts as absent, not just a missing file; a symbolic link counts only if its
// target can be reached.
bool EntryExists(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

}  // namespace

DlgModel::DlgModel(ConfiguratorPaths paths) : m_paths(std::move(paths))
{
    // This default stays in the dialog when the configuration holds an empty cluster name.
    std::strcpy(systemName, DEFAULT_SYSTEM_NAME);
}

bool DlgModel::Init()
{
    try
    {
        InitDeviceLabels();
        InitUiFromConfig();
        InitDrives();
        runAtStartup = EntryExists(m_paths.autostartEntry);
        return true;
    }
    catch (...)
    {
        // An exception from any step ends here as false, and the state may then be only partly
        // filled.
        Log(LOG_LEVEL_ERROR, "Failed to init dialog");
        return false;
    }
}

void DlgModel::InitDeviceLabels()
{
    recorderLabels.clear();
    for (int i = 1; i <= RECORDER_LABEL_COUNT; ++i)
        recorderLabels.push_back(std::to_string(i));
}

void DlgModel::InitUiFromConfig()
{
    m_pGlobal = ConfigFile_GetStructPtr_Global();
    m_pLocal = ConfigFile_GetStructPtr_Local();
    CONFIGURATION__GLOBAL& global = *m_pGlobal;
    CONFIGURATION__LOCAL& local = *m_pLocal;

    // The bound leaves out the last byte, so a record without a terminator is still read within
    // its array.
    size_t nameLength = strnlen(global.ClusterName, sizeof(global.ClusterName) - 1);
    if (nameLength > 0)
    {
        std::memset(systemName, 0, sizeof(systemName));
        std::memcpy(systemName, global.ClusterName, nameLength);
    }
    // The lists hold one label per possible recorder: never index beyond them.
    global.NodeCount = std::clamp<uint32_t>(global.NodeCount, 1, RECORDER_LABEL_COUNT);
    // The ID is limited by the already corrected count, so the order matters: a count of 3 with an
    // ID of 5 gives ID 3 and index 2.
    local.NodeID = std::clamp<uint32_t>(local.NodeID, 1, global.NodeCount);
    recorderCountIndex = static_cast<int>(global.NodeCount) - 1;
    recorderIdIndex = static_cast<int>(local.NodeID) - 1;

    std::memset(generalStoragePath, 0, sizeof(generalStoragePath));
    std::memcpy(generalStoragePath, global.GeneralStoragePath,
                strnlen(global.GeneralStoragePath, sizeof(generalStoragePath) - 1));
}

void DlgModel::InitDrives()
{
    drives.clear();
    driveSelected.clear();
    selectedDrivesText.clear();
    for (const auto& mount : GetMounts(m_paths.mountTable))
    {
        const std::string& directory = mount.second;
        // A recording-storage entry holds at most CONFIG_PATH_SIZE - 1 characters.
        if (directory.size() >= CONFIG_PATH_SIZE)
        {
            Log(LOG_LEVEL_ERROR, "Mount directory of %zu characters is too long for a recording drive; not offered",
                directory.size());
            continue;
        }
        uint64_t freeBytes = GetAvailableSpace(directory.c_str());
        drives.push_back(
            {directory + " (" + FormatBytes(static_cast<long long>(freeBytes)) + ")", directory, freeBytes});
    }
    if (drives.empty())
        return;
    // Flags are sized only once the drive list is final, so each drive has one.
    driveSelected.assign(drives.size(), 0);

    // The stored count is limited to the array's slots before it is used as an index bound.
    uint32_t count = std::min(m_pLocal->RecordingStorageCount, CONFIG_RECORDING_STORAGE_SLOTS);
    for (uint32_t k = 0; k < count; ++k)
    {
        std::string configured = WithoutTrailingSlashes(
            std::string(m_pLocal->RecordingStorage[k], strnlen(m_pLocal->RecordingStorage[k], CONFIG_PATH_SIZE)));
        for (size_t j = 0; j < drives.size(); ++j)
        {
            // The search goes on after a match, so a directory listed twice in the mount table is
            // marked both times. A configured path that matches no offered drive marks nothing.
            if (drives[j].path == configured)
                driveSelected[j] = 1;
        }
    }
    selectedDrivesText = BuildSelectedDriveStr();
}

std::string DlgModel::BuildSelectedDriveStr() const
{
    std::string text;
    for (size_t j = 0; j < drives.size() && j < driveSelected.size(); ++j)
    {
        if (!driveSelected[j])
            continue;
        if (!text.empty())
            text += "; ";
        text += drives[j].path;
    }
    return text;
}

void DlgModel::SetRecorderCountIndex(int index)
{
    recorderCountIndex = std::clamp(index, 0, RECORDER_LABEL_COUNT - 1);
    // The ID index follows a shrinking count: with both indices at 4, choosing count index 2 moves
    // the ID index to 2, which is recorder 3 of 3.
    recorderIdIndex = std::clamp(recorderIdIndex, 0, recorderCountIndex);
}

void DlgModel::StoreDialogInRecords(uint32_t& selectedCount)
{
    CONFIGURATION__GLOBAL& global = *m_pGlobal;
    CONFIGURATION__LOCAL& local = *m_pLocal;

    // The drawing code edits the indices in place, so both are clamped again before they become
    // record values.
    SetRecorderCountIndex(recorderCountIndex);
    global.NodeCount = static_cast<uint32_t>(recorderCountIndex) + 1;
    local.NodeID = static_cast<uint32_t>(recorderIdIndex) + 1;

    size_t nameLength =
        Utf8PrefixLength(systemName, strnlen(systemName, sizeof(systemName) - 1), sizeof(global.ClusterName) - 1);
    // Clearing the whole field first removes the rest of a longer old name and supplies the
    // terminator, as the copy brings none.
    std::memset(global.ClusterName, 0, sizeof(global.ClusterName));
    std::memcpy(global.ClusterName, systemName, nameLength);

    size_t pathLength = strnlen(generalStoragePath, sizeof(generalStoragePath) - 1);
    std::memset(global.GeneralStoragePath, 0, sizeof(global.GeneralStoragePath));
    std::memcpy(global.GeneralStoragePath, generalStoragePath,
                std::min(pathLength, sizeof(global.GeneralStoragePath) - 1));

    std::memset(local.RecordingStorage, 0, sizeof(local.RecordingStorage));
    local.RecordingStorageCount = 0;
    selectedCount = 0;
    for (size_t j = 0; j < drives.size() && j < driveSelected.size(); ++j)
    {
        if (!driveSelected[j])
            continue;
        // Counting goes on past the storage limit so that Apply can report the real number: with
        // 17 selected and a limit of 15, 15 are stored and 17 is returned.
        ++selectedCount;
        // The loader reads RecordingStorage1 to RecordingStorage15 only.
        if (local.RecordingStorageCount >= CONFIG_RECORDING_STORAGE_MAX)
            continue;
        const std::string& path = drives[j].path;
        // The path fits with room for a terminator because InitDrives skipped longer directories;
        // the zeroed slot provides that terminator.
        std::memcpy(local.RecordingStorage[local.RecordingStorageCount], path.data(), path.size());
        ++local.RecordingStorageCount;
    }
}

DlgModel::ApplyResult DlgModel::OnApplyButtonClicked()
{
    uint32_t selectedCount = 0;
    // Must precede validation, which reads the general path from the record. A rejected Apply
    // leaves the records changed in memory but no file touched, and the next Apply fills them
    // again.
    StoreDialogInRecords(selectedCount);
    if (!CheckIfStoragesValid())
    {
        ShowAlert(STORAGE_CONFLICT_TEXT);
        return ApplyResult::InvalidStorage;
    }
    if (selectedCount > CONFIG_RECORDING_STORAGE_MAX)
    {
        ShowAlert("At most " + std::to_string(CONFIG_RECORDING_STORAGE_MAX) + " recording drives can be used; " +
                  std::to_string(selectedCount) + " are selected.");
        return ApplyResult::TooManyDrives;
    }

    // The autostart entry goes first; a save that fails after it says what is already done.
    std::vector<std::string> done;
    // A failed autostart update does not stop the saves; it is logged, and appears in an alert
    // only if a save fails later.
    if (std::string change = UpdateAutostartEntry(); !change.empty())
        done.push_back(std::move(change));
    if (!SaveSucceeded("global.cfg", ConfigLib_Save_Global(m_pGlobal), done))
        return ApplyResult::SaveFailed;
    done.push_back("global.cfg was saved");
    if (!SaveSucceeded("local.cfg", ConfigLib_Save_Local(m_pLocal), done))
        return ApplyResult::SaveFailed;
    // Set only after both saves, so after a failure the dialog stays open and Apply can be tried
    // again.
    m_finished = true;
    return ApplyResult::Saved;
}

bool DlgModel::CheckIfStoragesValid() const
{
    std::string general(m_pGlobal->GeneralStoragePath, strnlen(m_pGlobal->GeneralStoragePath, CONFIG_PATH_SIZE));
    std::string trimmed = WithoutTrailingSlashes(general);
    for (size_t j = 0; j < drives.size() && j < driveSelected.size(); ++j)
    {
        // The general path is compared both as entered and trimmed, so "/mnt/a/" conflicts with a
        // selected "/mnt/a". The match is on text alone; a subdirectory such as "/mnt/a/x" does
        // not conflict.
        if (driveSelected[j] && (drives[j].path == general || drives[j].path == trimmed))
            return false;
    }
    return true;
}

std::string DlgModel::UpdateAutostartEntry() const
{
    const std::string& entry = m_paths.autostartEntry;
    if (!runAtStartup)
    {
        if (unlink(entry.c_str()) == 0)
            return "the autostart entry was removed";
        // A missing entry is already the wanted state, so it is neither logged nor reported as a
        // change.
        if (errno != ENOENT)
            Log(LOG_LEVEL_ERROR, "Cannot remove the autostart entry %s (%s)", entry.c_str(), std::strerror(errno));
        return {};
    }
    if (!EntryExists(m_paths.autostartSource))
    {
        Log(LOG_LEVEL_ERROR, "Autostart source %s is missing: no autostart entry created",
            m_paths.autostartSource.c_str());
        return {};
    }
    std::string failure = CopyFileContents(m_paths.autostartSource, entry);
    if (failure.empty())
        return "the autostart entry was written";
    Log(LOG_LEVEL_ERROR, "Cannot create the autostart entry (%s)", failure.c_str());
    // The copy may have left the entry truncated.
    return "writing the autostart entry failed";
}

bool DlgModel::SaveSucceeded(const char* fileName, unsigned saved, const std::vector<std::string>& done)
{
    int error = errno;  // as the saver left it
    if (saved)
        return true;
    std::string path = m_paths.configDirectory + "/" + fileName;
    Log(LOG_LEVEL_ERROR, "Failed to save %s (%s)", path.c_str(), std::strerror(error));
    std::string text = "Failed to save " + path + ": " + std::strerror(error) + ".";
    if (done.empty())
        text += " Nothing else was changed.";
    else
    {
        text += " Already done: ";
        // Two finished steps read "Already done: the autostart entry was written, global.cfg was
        // saved."
        for (size_t k = 0; k < done.size(); ++k)
            text += (k ? ", " : "") + done[k];
        text += ".";
    }
    ShowAlert(std::move(text));
    return false;
}

void DlgModel::ShowAlert(std::string text)
{
    alertText = std::move(text);
    showAlert = true;
}
