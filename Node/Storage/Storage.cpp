// Storage: locations, disk test, device-to-disk groups, general storage, free space and paths. The
// recording tree is in StorageTree.cpp, the media library in StorageMedia.cpp, the upload in
// StorageUpload.cpp, export directories in StorageExportPath.cpp, saved parameter sets in
// StorageParameterSets.cpp.
#include "Node/Storage/Storage.h"

#include <bit>
#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/Config/CorrectSlashes.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Storage/StoragePaths.h"
#include "storio/storio.h"
#include "sysport/sysport.h"

Storage g_Storage;

namespace
{

// Used by Storage::Probe() as long as SetDiskProbe has not supplied another probe.
StorioDiskProbe g_StorioDiskProbe;

// Sizes of the two disks differ by more than this: worth a warning, recordings still work.
constexpr uint64_t kDiskSizeTolerance = 0x3FFFFFFF;

constexpr char kAccessTestDirectory[] = "velt_access_test_dir";

// Does nothing while g_pStatus is null, so callers need no check of their own.
void SetStatusFlag(NODE_STATUS_FLAG flag, bool value)
{
    if (g_pStatus)
        g_pStatus->SetFlag(flag, value);
}

// Creates and removes the access-test directory. A directory left behind by a node that stopped
// between the two steps is removed and the test tried once more.
bool AccessTest(const char* diskPath)
{
    char probe[Storage::PathSize];
    if (!StoragePaths::Join(probe, diskPath, kAccessTestDirectory))
    {
        // Join is a plain path operation here, so the error is set by hand: TestRecordingDisk
        // reports the last error, which would otherwise be left from some earlier call.
        OS_SetLastError(ENAMETOOLONG);
        return false;
    }
    if (!strgCreateDirectory(probe))
    {
        if (strgGetLastError() != STRG_ERROR_ALREADY_EXISTS || !strgDeleteDirectory(probe) ||
            !strgCreateDirectory(probe))
            return false;
    }
    // Removal is part of the test: a disk on which the directory can be created but not removed
    // fails.
    return strgDeleteDirectory(probe);
}

// Local device k of a type with n devices on D disks goes to disk k / ceil(n / D): contiguous groups,
// and with more disks than devices the last disks get none (5 on 2 disks: 0, 0, 0, 1, 1).
uint32_t DiskOfDevice(uint32_t k, uint32_t n, uint32_t disks)
{
    // The divisor is ceil(n / disks) in integers: 5 devices on 2 disks give (5 + 1) / 2 = 3, so
    // device 3 goes to disk 1. Both n and disks must be above 0, or this divides by zero. For k
    // below n the result stays below disks.
    return k / ((n + disks - 1) / disks);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------------------------------

void Storage::SetDiskProbe(StorageDiskProbe* probe)
{
    // Only the pointer is kept, so the probe must stay valid for as long as it is set. Null goes
    // back to the built-in probe.
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_pProbe = probe;
}

void Storage::SetDataRateSource(STORAGE_DATA_RATE_SOURCE source)
{
    // Stored without m_Lock. UpdateStorageFreeSpace loads the pointer once per refresh, so a
    // change in the middle of one takes effect at the next. With a null source no data rate is
    // counted.
    m_DataRateSource.store(source);
}

void Storage::SetLocalClientSource(STORAGE_LOCAL_CLIENT_SOURCE source)
{
    m_LocalClientSource.store(source);
}

// Reads m_pProbe without locking; the callers here already hold m_Lock, under which SetDiskProbe
// changes it.
StorageDiskProbe& Storage::Probe()
{
    return m_pProbe ? *m_pProbe : g_StorioDiskProbe;
}

// Returns true on every path, also when a disk fails its test. Failure of the recording storage
// shows in the status flag, which GetMediaPath_CurrentConfig checks before it gives out a path.
bool Storage::Init()
{
    // The mutex has to be recursive: UpdateGeneralStoragePath, called below, locks it again.
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    // Besides dropping the old paths, this sets every sector size and total size to 0, the value
    // that a disk keeps if the tests stop before reaching it.
    std::memset(m_Locations, 0, sizeof(m_Locations));
    std::memset(m_CurrentRecording, 0, sizeof(m_CurrentRecording));
    m_UnrepairableScenes.clear();
    // Every pass decides afresh: a configuration push may have replaced a broken drive.
    SetStatusFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE, false);

    Location& recording = m_Locations[MEDIA_LOCATION__RECORDING_STORAGE];
    recording.pathCount = g_Config.GetStorageCount(MEDIA_LOCATION__RECORDING_STORAGE);
    if (recording.pathCount > MaxRecordingDisks)
        recording.pathCount = MaxRecordingDisks;
    if (recording.pathCount == 0)
    {
        // Without recording disks the node still gets its general storage, so this is not treated
        // as a failed Init.
        SetStatusFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE, true);
        UpdateGeneralStoragePath();
        return true;
    }

    // All paths first: a disk test that stops early must not leave later disks without a path, which
    // would turn their media paths into paths relative to the working directory.
    for (uint32_t i = 0; i < recording.pathCount; ++i)
    {
        g_Config.GetStoragePath(MEDIA_LOCATION__RECORDING_STORAGE, i, recording.paths[i]);
        recording.paths[i][PathSize - 1] = 0;
        CorrectSlashes(recording.paths[i]);
    }
    for (uint32_t i = 0; i < recording.pathCount; ++i)
        if (!TestRecordingDisk(i))
            break;

    const uint32_t sectorSize = recording.sectorSizes[0];
    // More than one bit set means not a power of two: 512 has one bit and passes, 520 = 512 + 8
    // has two and is refused. A size of 0 passes here because TestRecordingDisk has already
    // reported that disk.
    if (std::popcount(sectorSize) > 1)
    {
        SetStatusFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE, true);
        ReportError(ERROR_CODE__REQUEST_FAILED, "Recording Disk '%s' has unsupported sector size (%d)",
                    recording.paths[0], static_cast<int>(sectorSize));
    }

    uint32_t deviceCounts[CAPTURE_DEVICE_TYPE__COUNT];
    for (uint32_t t = 0; t < CAPTURE_DEVICE_TYPE__COUNT; ++t)
        deviceCounts[t] = g_Config.GetDeviceCount(t, 0);
    // Runs even after a failed disk test, since it needs only the path count and the device
    // counts.
    AssignDevicesToDisks(recording, deviceCounts);

    // Must come after the recording paths are filled in: the general path is compared with them.
    UpdateGeneralStoragePath();
    return true;
}

// Tests one disk and stores its sector size and total size. Disk 0 must be tested first, because
// the others are compared with its values; for disk 0 itself those comparisons hold trivially.
bool Storage::TestRecordingDisk(uint32_t disk)
{
    Location& recording = m_Locations[MEDIA_LOCATION__RECORDING_STORAGE];
    const char* path = recording.paths[disk];
    auto notAccessible = [path] {
        // Taken before anything else, since setting the flag or reporting could change the last
        // error.
        const int error = static_cast<int>(OS_GetLastError());
        SetStatusFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE, true);
        ReportError(ERROR_CODE__REQUEST_FAILED, "Recording Disk '%s' is not accessible (%d)", path, error);
        return false;
    };

    if (!AccessTest(path))
        return notAccessible();
    recording.sectorSizes[disk] = Probe().GetSectorSize(path);
    if (recording.sectorSizes[disk] == 0)
        return notAccessible();
    if (recording.sectorSizes[disk] != recording.sectorSizes[0])
    {
        SetStatusFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE, true);
        ReportError(ERROR_CODE__REQUEST_FAILED, "Recording Disks have different sector sizes");
        return false;
    }
    recording.totalSizes[disk] = Probe().GetTotalDiskSpace(path);
    // A total of 0 is a failure here whatever the last error says, unlike in
    // UpdateGeneralStoragePath, where 0 is refused only together with an error.
    if (recording.totalSizes[disk] == 0)
        return notAccessible();
    const uint64_t total = recording.totalSizes[disk];
    const uint64_t first = recording.totalSizes[0];
    // The values are unsigned, so the smaller is subtracted from the larger; the plain difference
    // would wrap when this disk is smaller than disk 0.
    if ((total > first ? total - first : first - total) > kDiskSizeTolerance)
        Log(LOG_LEVEL_ERROR, "WARNING: Recording Disks have different sizes");
    return true;
}

void Storage::AssignDevicesToDisks(Location& location, const uint32_t* deviceCounts)
{
    // The pathCount test keeps DiskOfDevice from dividing by zero, and k below the device count
    // means that count is at least 1. Devices from MaxLocalDevices on have no entry in the table.
    for (uint32_t t = 0; location.pathCount && t < CAPTURE_DEVICE_TYPE__COUNT; ++t)
        for (uint32_t k = 0; k < deviceCounts[t] && k < MaxLocalDevices; ++k)
            location.deviceDisk[t][k] = DiskOfDevice(k, deviceCounts[t], location.pathCount);
}

// ---------------------------------------------------------------------------------------------------
// General storage
// ---------------------------------------------------------------------------------------------------

bool Storage::UpdateGeneralStoragePath()
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    Location& general = m_Locations[MEDIA_LOCATION__GENERAL_STORAGE];
    // General storage uses a single path, index 0, however many are configured.
    general.pathCount = g_Config.GetStorageCount(MEDIA_LOCATION__GENERAL_STORAGE) ? 1 : 0;
    g_Config.GetStoragePath(MEDIA_LOCATION__GENERAL_STORAGE, 0, general.paths[0]);
    general.paths[0][PathSize - 1] = 0;
    general.totalSizes[0] = 0;
    if (general.pathCount == 0)
    {
        general.paths[0][0] = 0;
        return false;
    }
    CorrectSlashes(general.paths[0]);
    general.isLocal = Probe().IsLocalDisk(general.paths[0]);

    // Clears path and count together, so that GetMediaPath gives no path for general storage, and
    // resets the configured path as well. Callers report first, because the message prints the
    // path that is blanked here.
    auto refuse = [&general] {
        general.paths[0][0] = 0;
        general.pathCount = 0;
        g_Config.GeneralStoragePath_Set("");
        return false;
    };

    const Location& recording = m_Locations[MEDIA_LOCATION__RECORDING_STORAGE];
    // A path that is not on a local disk skips this comparison. The whole paths are compared
    // without regard to case.
    if (general.isLocal)
        for (uint32_t i = 0; i < recording.pathCount; ++i)
            if (strcasecmp(general.paths[0], recording.paths[i]) == 0)
            {
                ReportError(ERROR_CODE__REQUEST_FAILED,
                            "Cannot use '%s' as general storage. Already used as recording storage", general.paths[0]);
                return refuse();
            }

    // A path that cannot be reached at all (statvfs fails: missing, no permission, server gone) is
    // refused whether or not it lies on a local disk; a real total of 0 passes.
    general.totalSizes[0] = Probe().GetTotalDiskSpace(general.paths[0]);
    // Read directly after the size query, before another call can change it: it alone tells a
    // failed query from a real total of 0.
    const uint32_t error = OS_GetLastError();
    if (general.totalSizes[0] == 0 && error != 0)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Disk '%s' is not accessible (%d)", general.paths[0],
                    static_cast<int>(error));
        return refuse();
    }
    return true;
}

// Writes the names of the usable directories one after another, each with its terminator, and
// closes the list with one more zero byte: "usb" and "nas" take 4 + 4 + 1 = 9 bytes. The search
// pattern is built inside base, so the caller's text is changed and its buffer must hold PathSize
// bytes.
bool Storage::GetGeneralStoragePathList(char* base, Buffer* out, uint32_t* size)
{
    // Stays 0 until the list is complete, so a failed return never gives the size of a partial
    // list.
    if (size)
        *size = 0;
    if (!base || !out || !size)
        return false;
    // The recording disks are never offered as general storage.
    char recordingPaths[MaxPaths][PathSize];
    uint32_t recordingCount;
    {
        // The paths are copied so that the directory search below, which can be slow, runs without
        // holding m_Lock.
        std::lock_guard<std::recursive_mutex> lock(m_Lock);
        recordingCount = m_Locations[MEDIA_LOCATION__RECORDING_STORAGE].pathCount;
        std::memcpy(recordingPaths, m_Locations[MEDIA_LOCATION__RECORDING_STORAGE].paths,
                    sizeof(recordingPaths[0]) * recordingCount);
    }

    char directory[PathSize] = {};
    if (base[0])
    {
        // base + "/*"; the directory part (with its '/') names the found items.
        const size_t length = strnlen(base, PathSize);
        // The two added characters and the terminator must fit: the longest accepted base has
        // PathSize - 3 characters and then fills the buffer exactly.
        if (length + 2 >= PathSize)
            return false;
        std::memcpy(base + length, "/*", 3);
        CorrectSlashes(base);
        std::memcpy(directory, base, std::strlen(base) - 1);
    }

    char name[PathSize];
    bool isDirectory = false;
    void* search = base[0] ? strgFindFileFirst(base, name, sizeof(name), &isDirectory, nullptr) : nullptr;
    if (!search)
    {
        // With no base, or one that cannot be searched, the search starts again from the empty
        // pattern. The directory is cleared so that the names found are not joined to the failed
        // base.
        directory[0] = 0;
        search = strgFindFileFirst("", name, sizeof(name), &isDirectory, nullptr);
    }
    if (!search)
        return false;

    uint64_t used = 0;
    bool more = true;
    // The first item is already in name from strgFindFileFirst, so the search advances only after
    // the body; each continue below also goes through that step.
    for (; more; more = strgFindFileNext(search, name, sizeof(name), &isDirectory, nullptr))
    {
        const size_t nameLength = std::strlen(name);
        // A name that filled the buffer may have been cut: never offered.
        if (!isDirectory || nameLength + 1 >= sizeof(name) ||
            StoragePaths::IsOnlyDots(StoragePaths::LastComponent(name)))
            continue;
        char full[PathSize];
        // The added separator lets a directory match a recording path that itself ends in one.
        if (!StoragePaths::Join(full, directory, name) || !StoragePaths::AppendSeparator(full))
            continue;
        bool onRecordingDisk = false;
        // A prefix comparison without regard to case: it drops a recording path itself and the
        // directories below it, while a parent directory stays in the list.
        for (uint32_t i = 0; i < recordingCount && !onRecordingDisk; ++i)
            onRecordingDisk = strncasecmp(full, recordingPaths[i], std::strlen(recordingPaths[i])) == 0;
        if (onRecordingDisk)
            continue;
        if (!out->Grow(used + nameLength + 1 + PathSize))
        {
            strgFindFileClose(search);
            return false;
        }
        std::memcpy(out->data + used, name, nameLength + 1);
        used += nameLength + 1;
    }
    strgFindFileClose(search);
    if (!out->Grow(used + 1))
        return false;
    // An empty list therefore still has one byte, and a size of 1 means that the search worked but
    // found nothing to offer.
    out->data[used++] = 0;
    *size = static_cast<uint32_t>(used);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Free space
// ---------------------------------------------------------------------------------------------------

void Storage::UpdateStorageFreeSpace(MEDIA_LOCATION location)
{
    if (location > MEDIA_LOCATION__GENERAL_STORAGE)
        return;
    // The network thread and the upload thread both refresh the summaries: one at a time, so that a
    // summary is never a mix of two refreshes.
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    const Location& place = m_Locations[location];

    // Data rate per disk, summed over the devices assigned to it, because devices on the same disk
    // share its free space.
    uint64_t diskRate[MaxPaths] = {};
    float remainingSeconds = 0.0f;
    if (location == MEDIA_LOCATION__RECORDING_STORAGE)
    {
        // FLT_MAX stands for no limit and remains if no disk has a data rate. General storage
        // keeps the 0 set above.
        remainingSeconds = FLT_MAX;
        const STORAGE_DATA_RATE_SOURCE rate = m_DataRateSource.load();
        for (uint32_t t = 0; rate && place.pathCount && t < CAPTURE_DEVICE_TYPE__COUNT; ++t)
        {
            const uint32_t n = g_Config.GetDeviceCount(t, 0);
            // The limit on k keeps the index inside deviceDisk, which holds MaxLocalDevices
            // entries per type.
            for (uint32_t k = 0; k < n && k < MaxLocalDevices; ++k)
                diskRate[place.deviceDisk[t][k]] += rate(static_cast<CAPTURE_DEVICE_TYPE>(t), k);
        }
    }

    // Ends as the lowest fraction of all disks, since the fullest one matters: 0.40 and 0.25 free
    // give 0.25. A disk whose total is still 0 counts as full, and a location without paths
    // reports 1.
    float freeFraction = 1.0f;
    for (uint32_t i = 0; i < place.pathCount; ++i)
    {
        const double freeBytes = static_cast<double>(Probe().GetFreeDiskSpace(place.paths[i]));
        const float fraction =
            place.totalSizes[i] ? static_cast<float>(freeBytes / static_cast<double>(place.totalSizes[i])) : 0.0f;
        freeFraction = fraction < freeFraction ? fraction : freeFraction;
        if (remainingSeconds != 0.0f && diskRate[i] != 0)
        {
            // The disk that fills first sets the time: 600 GB at 2 GB/s lasts 300 s and 400 GB at
            // 1 GB/s lasts 400 s, so 300 is kept.
            const float seconds = static_cast<float>(freeBytes / static_cast<double>(diskRate[i]));
            remainingSeconds = seconds < remainingSeconds ? seconds : remainingSeconds;
        }
    }
    if (g_pStatus)
        g_pStatus->SetSummary(location, freeFraction, remainingSeconds);
}

// ---------------------------------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------------------------------

bool Storage::GetMediaPath(char* out, MEDIA_LOCATION location, const GUID* media, const GUID* recording,
                           const GUID* scene, uint32_t disk)
{
    if (!out)
        return false;
    // Blanked before any check, so that a caller who ignores the result finds an empty string and
    // not an old path.
    out[0] = 0;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    if (location > MEDIA_LOCATION__GENERAL_STORAGE)
        return false;
    const Location& place = m_Locations[location];
    // There is only path 0, so the disk passed by the caller is ignored.
    if (location == MEDIA_LOCATION__GENERAL_STORAGE)
        disk = 0;
    // Also covers a location without paths, where every disk number is too high. An empty root is
    // refused because the result would not lie on any configured disk.
    if (disk >= place.pathCount || place.paths[disk][0] == 0)
        return false;
    return StoragePaths::MediaPath(out, place.paths[disk], media, recording, scene);
}

bool Storage::GetMediaPath_CurrentConfig(char* out, CAPTURE_DEVICE_TYPE type, uint32_t globalID)
{
    if (!out)
        return false;
    out[0] = 0;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    if (g_pStatus && g_pStatus->GetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE))
        return false;
    const uint32_t local = g_Config.GetLocalDeviceID(type, globalID);
    // Type and local number are both checked before they index deviceDisk below; the type comes
    // first, so GetDeviceCount is not asked for an invalid one.
    if (type >= CAPTURE_DEVICE_TYPE__COUNT || local >= MaxLocalDevices || local >= g_Config.GetDeviceCount(type, 0))
        return false;
    const uint32_t disk = m_Locations[MEDIA_LOCATION__RECORDING_STORAGE].deviceDisk[type][local];
    // The three entries of m_CurrentRecording are used as media, recording and scene, in that
    // order.
    return GetMediaPath(out, MEDIA_LOCATION__RECORDING_STORAGE, &m_CurrentRecording[0], &m_CurrentRecording[1],
                        &m_CurrentRecording[2], disk);
}

// The disk of a device by the recorded layout: this node's recorded device count of the type spread
// over today's disks as Init spreads the configured devices.
bool Storage::RecordedDeviceDisk(const ClusterTopology* recorded, CAPTURE_DEVICE_TYPE type, uint32_t globalID,
                                 uint32_t* disk)
{
    // Takes no lock itself: GetMediaPath_RecordedConfig holds m_Lock around the call. When the
    // result is false, *disk is left as it was.
    const uint32_t node = g_Config.GetLocalNodeID();
    if (!recorded || type >= CAPTURE_DEVICE_TYPE__COUNT || recorded->GetNodeOfDevice(type, globalID) != node)
        return false;
    const uint32_t first = recorded->GetFirstDeviceID(type, node);
    const uint32_t count = recorded->GetDeviceCount(type, node);
    const uint32_t disks = m_Locations[MEDIA_LOCATION__RECORDING_STORAGE].pathCount;
    // These checks protect the next step: disks must not be 0 as a divisor, and globalID must not
    // be below first or the subtraction would wrap. With first 9, count 5 and 2 disks, device 12
    // is local device 3 and goes to disk 1.
    if (disks == 0 || first == ClusterTopology::NoID || globalID < first || globalID - first >= count)
        return false;
    *disk = DiskOfDevice(globalID - first, count, disks);
    return true;
}

bool Storage::GetMediaPath_RecordedConfig(char* out, MEDIA_LOCATION location, const GUID* media, const GUID* recording,
                                          const GUID* scene, CAPTURE_DEVICE_TYPE type, uint32_t globalID,
                                          const ClusterTopology* recorded)
{
    if (!out)
        return false;
    out[0] = 0;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    // General storage has one root for all devices, so type, globalID and the recorded layout play
    // no part, and no file is looked for.
    if (location == MEDIA_LOCATION__GENERAL_STORAGE)
        return GetMediaPath(out, location, media, recording, scene, 0);
    if (location != MEDIA_LOCATION__RECORDING_STORAGE)
        return false;
    uint32_t disk = 0;
    if (!RecordedDeviceDisk(recorded, type, globalID, &disk))
        return false;
    if (!GetMediaPath(out, location, media, recording, scene, disk))
        return false;
    if (StoragePaths::DeviceFileExists(out, type, globalID))
        return true;
    // Made with another number of disks: look for the device's files on the others, without
    // creating or changing anything.
    char other[PathSize];
    const uint32_t disks = m_Locations[MEDIA_LOCATION__RECORDING_STORAGE].pathCount;
    // Candidates are built in other, so out keeps the path on the calculated disk until a file is
    // really found elsewhere.
    for (uint32_t d = 0; d < disks; ++d)
        if (d != disk && GetMediaPath(other, location, media, recording, scene, d) &&
            StoragePaths::DeviceFileExists(other, type, globalID))
        {
            std::memcpy(out, other, std::strlen(other) + 1);
            return true;
        }
    // No disk has the file: the path on the calculated disk is still returned as a success. True
    // therefore means that out holds a path, not that the device's file exists.
    return true;
}

uint32_t Storage::GetRecordingSectorSize()
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    const Location& recording = m_Locations[MEDIA_LOCATION__RECORDING_STORAGE];
    // Disk 0 speaks for all, since TestRecordingDisk refuses a disk with a different sector size.
    // The result is 0 without recording disks, and also when disk 0 failed before its size was
    // read.
    return recording.pathCount ? recording.sectorSizes[0] : 0;
}

uint32_t Storage::GetPathCount(MEDIA_LOCATION location)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    // A location outside the table gives 0 paths instead of an index past its end.
    return location <= MEDIA_LOCATION__GENERAL_STORAGE ? m_Locations[location].pathCount : 0;
}
