// Storage: the recording tree (creation of a recording's levels, duration and device-map updates,
// deletion) and the metadata readers of the post-processing host.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "LogLib/Log.h"
#include "MediaIdGuids.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Storage/RecordMetadata.h"
#include "Node/Storage/Storage.h"
#include "Node/Storage/StorageFile.h"
#include "Node/Storage/StoragePaths.h"
#include "storio/storio.h"
#include "sysport/sysport.h"

using StorageFile::Failure;

namespace
{

using StoragePaths::DeviceMapInfo;
using StoragePaths::RecordMeta;
using StoragePaths::SceneMeta;
using StoragePaths::VolumeMeta;
using StoragePaths::VolumeMetaOld;
// Process_GetCaptureDeviceMetadata appends this to the stem of the device type to get the name of
// the hardware metadata file in the scene directory.
constexpr char kHardwareMetaSuffix[] = "_hw.meta";

using StorageFile::Messages;

// Messages of the creation of one level: its directory, its metadata file.
struct LevelMessages
{
    // Each pair holds a `full` text, which takes the disk alone, and an `other` text, which takes
    // the disk and then the system error. New texts must keep these arguments in this order,
    // because ReportCreation passes them to a printf-style call.
    Messages directory;
    Messages createFile;
    Messages writeFile;
};

// The error number's base differs between the texts: an error of 36 reads as (A / 36) when a media
// directory fails, but as (A / 24) when a recording directory does.
constexpr LevelMessages kMediaLevel{
    {"Storage %s: Cannot create media record. Storage is full", "Storage %s: Cannot create media record (A / %d)"},
    {"Storage %s: Cannot create media metadata. Storage is full", "Storage %s: Cannot create media metadata (A / %d)"},
    {"Storage %s: Cannot write media metadata file. Storage is full",
     "Storage %s: Cannot write media metadata file (A / %x)"}};
constexpr LevelMessages kRecordingLevel{
    {"Storage %s: Cannot create media record. Storage is full", "Storage %s: Cannot create media record (A / %x)"},
    {"Storage %s: Cannot create recording metadata. Storage is full",
     "Storage %s: Cannot create recording metadata (R / %x)"},
    {"Storage %s: Cannot write recording metadata file. Storage is full",
     "Storage %s: Cannot write recording metadata file (R / %x)"}};
constexpr LevelMessages kSceneLevel{
    {"Storage %s: Cannot create media record. Storage is full",
     "Storage %s: Cannot create media StopAndAccumulate (S / %d)"},
    {"Storage %s: Cannot create scene metadata. Storage is full", "Storage %s: Cannot create scene metadata (%x)"},
    {"Storage %s: Cannot write scene metadata. Storage is full", "Storage %s: Cannot write scene metadata (%x)"}};

// Storage full (which also sets the status flag) or the other form with the system error.
void ReportCreation(const Failure& failure, const char* disk, const Messages& messages)
{
    if (failure.StorageFull())
    {
        // The status object may not exist yet, so it is tested first. In this file the flag is
        // taken back by a successful Media_Delete on the recording storage.
        if (g_pStatus)
            g_pStatus->SetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_FULL, true);
        ReportError(ERROR_CODE__REQUEST_FAILED, messages.full, disk);
    }
    else
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, messages.other, disk, failure.system);
    }
}

// A level's path that would not fit its buffer: the level cannot be made.
bool ReportPathTooLong(const char* disk, const LevelMessages& level)
{
    // No system call has failed at this point, so the failure is put together by hand instead of
    // being read from the last error, which would belong to some earlier call.
    ReportCreation(Failure{STRG_ERROR_OTHER, ENAMETOOLONG}, disk, level.directory);
    return false;
}

// Creates a level's directory that must be new.
bool CreateLevelDirectory(const char* directory, const char* disk, const LevelMessages& level)
{
    // An existing directory is a failure here, unlike at the media level, where CreateMediaOnDisk
    // accepts one. The caller may therefore note the directory as its own whenever this returns
    // true.
    if (strgCreateDirectory(directory))
        return true;
    // Taken before anything is reported, since a later call could replace the last error.
    const Failure failure = Failure::Now();
    if (failure.code == STRG_ERROR_ALREADY_EXISTS)
        ReportError(ERROR_CODE__REQUEST_FAILED, "Storage %s: Cannot create media record. Already exist", disk);
    else
        ReportCreation(failure, disk, level.directory);
    return false;
}

// Creates a level's metadata file; *opened tells whether it was created (and must go on failure).
bool WriteLevelFile(const char* file, const void* data, uint32_t size, const char* disk, const LevelMessages& level,
                    bool* opened)
{
    // A failure with *opened true leaves an incomplete file behind. CreateMediaOnDisk points
    // `opened` at a field of CreatedLevels for the media and recording files, so
    // RemoveCreatedLevels knows to delete them.
    if (StorageFile::WriteNewFile(file, data, size, opened))
        return true;
    ReportCreation(Failure::Now(), disk, *opened ? level.writeFile : level.createFile);
    return false;
}

// Reads the last error, so it has to be called directly after the delete that failed, with no
// other storage call between them.
void LogDeleteFailure(const char* path)
{
    const Failure failure = Failure::Now();
    if (failure.code == STRG_ERROR_NOT_FOUND || failure.code == STRG_ERROR_NO_MORE_FILES)
        Log(LOG_LEVEL_ERROR, "Cannot delete media %s - doesn't exist", path);
    else
        Log(LOG_LEVEL_ERROR, "Cannot delete media %s (%d)", path, static_cast<int>(failure.system));
}

// A failed delete is logged and not returned: the callers carry on with the remaining files and
// levels.
void DeleteFileLogged(const char* path)
{
    if (!strgDeleteFile(path))
        LogDeleteFailure(path);
}

void DeleteDirectoryLogged(const char* path)
{
    if (!strgDeleteDirectory(path))
        LogDeleteFailure(path);
}

// Deletes the files a search of the directory finds (names beginning with '.' and subdirectories
// stay), then the directory.
void DeleteDirectoryFiles(const char* directory)
{
    char pattern[StoragePaths::Size];
    char name[StoragePaths::Size];
    char file[StoragePaths::Size];
    bool isDirectory = false;
    // A pattern that does not fit its buffer skips the search. The directory's own removal is
    // still attempted below, and its failure logged.
    if (StoragePaths::JoinName(pattern, directory, "*"))
    {
        void* search = strgFindFileFirst(pattern, name, sizeof(name), &isDirectory, nullptr);
        // Each search call refills `name` and `isDirectory`, so both describe the current entry. A
        // null handle means there is nothing to go through, and the loop body does not run.
        for (bool more = search != nullptr; more;
             more = strgFindFileNext(search, name, sizeof(name), &isDirectory, nullptr))
            if (!isDirectory && StoragePaths::JoinName(file, directory, name))
                DeleteFileLogged(file);
        if (search)
            strgFindFileClose(search);
    }
    DeleteDirectoryLogged(directory);
}

// Whether the directory still holds a recording or a scene.
bool HoldsGuidEntry(const char* directory)
{
    char pattern[StoragePaths::Size];
    char name[StoragePaths::Size];
    if (!StoragePaths::JoinName(pattern, directory, "*"))
        return true;  // cannot look: keep it
    // One entry with a GUID name settles the answer, so the loop ends there. The search does not
    // ask whether the entry is a directory: a plain file with such a name keeps the level as well.
    // Metadata files do not count, which lets a level that holds nothing else be removed.
    void* search = strgFindFileFirst(pattern, name, sizeof(name), nullptr, nullptr);
    bool found = false;
    for (bool more = search != nullptr; more && !found;
         more = strgFindFileNext(search, name, sizeof(name), nullptr, nullptr))
        found = StoragePaths::IsGuidName(name);
    if (search)
        strgFindFileClose(search);
    return found;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Creation of a recording
// ---------------------------------------------------------------------------------------------------

bool Storage::Recording_CreateMedia(const char* mediaName, const GUID* media, const char* recordingName,
                                    const GUID* recording, const char* sceneName, const GUID* scene)
{
    // Held for the whole creation, disk access included, so the locations and the current
    // recording stay the same from the first disk to the rollback. The mutex is recursive because
    // methods that hold it call others that lock it again.
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    const GUID none{};
    // Set before any directory is made, because CreateMediaOnDisk and RemoveCreatedLevels build
    // their paths from these ids. Recording_UpdateMetadata and the short form of
    // Media_StoreDeviceMapInfo use them later. A null id becomes the zero GUID, so each level
    // still has a directory name of its own.
    m_CurrentRecording[0] = media ? *media : none;
    m_CurrentRecording[1] = recording ? *recording : none;
    m_CurrentRecording[2] = scene ? *scene : none;
    if (!mediaName)
        mediaName = "";
    if (!recordingName)
        recordingName = "";
    if (!sceneName)
        sceneName = "";

    // The time and both images are made once, before the loop, so that the disks get identical
    // recording and scene metadata.
    const MEDIA_CREATION_TIME now = RecordMetadata::Now();
    uint8_t recordImage[RecordMetadata::MaximumSize];
    const uint32_t recordSize = RecordMetadata::Build(recordingName, now, g_Config.GetClusterTopology(), recordImage);
    SCENE_METADATA sceneImage{};
    // The image starts zeroed and at most size - 1 bytes are copied, so the stored name is cut if
    // it is too long but stays terminated.
    std::memcpy(sceneImage.Name, sceneName, strnlen(sceneName, sizeof(sceneImage.Name) - 1));
    sceneImage.Created = now;

    const uint32_t disks = m_Locations[MEDIA_LOCATION__RECORDING_STORAGE].pathCount;
    // One zeroed entry per disk. CreateMediaOnDisk sets its fields as it goes, so an entry is also
    // right for a disk that failed halfway.
    CreatedLevels created[MaxPaths] = {};
    for (uint32_t h = 0; h < disks; ++h)
    {
        // If the third disk fails (h = 2), entries 0 and 1 describe finished trees and entry 2
        // what was made before the failure. The rollback therefore runs up to and including h.
        if (!CreateMediaOnDisk(h, mediaName, recordingName, sceneName, recordImage, recordSize, sceneImage,
                               &created[h]))
        {
            // Only what this call made goes: a level that already existed (and a scene of that name,
            // if one did) belongs to another recording.
            for (uint32_t d = 0; d <= h; ++d)
                RemoveCreatedLevels(d, created[d]);
            return false;
        }
    }

    char scenePath[PathSize] = {};
    // Without recording disks nothing is written, the path in the log line stays empty and the
    // call still succeeds.
    if (disks)
        GetMediaPath(scenePath, MEDIA_LOCATION__RECORDING_STORAGE, &m_CurrentRecording[0], &m_CurrentRecording[1],
                     &m_CurrentRecording[2], 0);
    Log(LOG_LEVEL_INFO, "Recording ID: '%s' '%s' -> %s", recordingName, sceneName, scenePath);
    return true;
}

// Goes down from media to recording to scene on one disk. A media or recording level that already
// has its metadata file is compared and reused, while the scene has to be new. Each thing made is
// noted in `created` right after it is made; on false the caller undoes exactly that.
bool Storage::CreateMediaOnDisk(uint32_t h, const char* mediaName, const char* recordingName, const char* sceneName,
                                const uint8_t* recordImage, uint32_t recordSize, const SCENE_METADATA& sceneImage,
                                CreatedLevels* created)
{
    const char* disk = m_Locations[MEDIA_LOCATION__RECORDING_STORAGE].paths[h];
    const GUID* ids = m_CurrentRecording;
    char directory[PathSize];
    char file[PathSize];
    auto configurationDiffers = [recordingName, sceneName] {
        // The lambda returns false so that a level can report the mismatch and leave in one
        // statement.
        ReportError(ERROR_CODE__REQUEST_FAILED, "Recording %s / %s already exists, but configuration is different",
                    recordingName, sceneName);
        return false;
    };

    // ---- Media level: reused when its stored name is the same ----
    VOLUME_METADATA volume{};
    // The requested name is cut the same way as when it was stored, so a media name longer than
    // the field still matches the file it produced earlier.
    std::memcpy(volume.Name, mediaName, strnlen(mediaName, sizeof(volume.Name) - 1));
    if (!GetMediaPath(directory, MEDIA_LOCATION__RECORDING_STORAGE, &ids[0], nullptr, nullptr, h) ||
        !StoragePaths::JoinName(file, directory, VolumeMeta))
        return ReportPathTooLong(disk, kMediaLevel);
    // The metadata file, not the directory, decides whether the level exists. If it cannot be
    // opened, the level is created.
    if (void* existing = strgOpenFileForRead(file, false))
    {
        VOLUME_METADATA stored{};
        const bool read = StorageFile::ReadAll(existing, &stored, sizeof(stored));
        strgCloseFile(existing, false);
        // The bytes come from a file and may lack a terminator, without which strcmp would run
        // past the field.
        stored.Name[sizeof(stored.Name) - 1] = 0;
        // A file too short to fill the structure is treated like one with another name: the
        // recording is refused and the file stays as it is.
        if (!read || std::strcmp(stored.Name, volume.Name) != 0)
            return configurationDiffers();
    }
    else
    {
        // The directory may be left from a media level whose volume.meta is gone.
        if (strgCreateDirectory(directory))
            created->media = true;
        else if (strgGetLastError() != STRG_ERROR_ALREADY_EXISTS)
        {
            ReportCreation(Failure::Now(), disk, kMediaLevel.directory);
            return false;
        }
        // The file is noted apart from the directory. If the directory was there before, a
        // rollback deletes the new volume.meta and leaves the directory in place.
        if (!WriteLevelFile(file, &volume, sizeof(volume), disk, kMediaLevel, &created->volumeMeta))
            return false;
    }

    // ---- Recording level: reused when its stored cluster layout is the node's ----
    if (!GetMediaPath(directory, MEDIA_LOCATION__RECORDING_STORAGE, &ids[0], &ids[1], nullptr, h) ||
        !StoragePaths::JoinName(file, directory, RecordMeta))
        return ReportPathTooLong(disk, kRecordingLevel);
    if (void* existing = strgOpenFileForRead(file, false))
    {
        uint64_t size = 0;
        if (!strgGetFileSize(existing, &size))
        {
            strgCloseFile(existing, false);
            ReportError(ERROR_CODE__REQUEST_FAILED,
                        "Recording %s / %s already exists. Failed to check configuration differences", recordingName,
                        sceneName);
            return false;
        }
        uint8_t stored[RecordMetadata::MaximumSize] = {};
        // The read is limited to the buffer. A file shorter than that leaves zeroes after its end,
        // and from a longer one just the first MaximumSize bytes are taken.
        const uint32_t wanted = static_cast<uint32_t>(size < sizeof(stored) ? size : sizeof(stored));
        const bool read = StorageFile::ReadAll(existing, stored, wanted);
        strgCloseFile(existing, false);
        const std::unique_ptr<ClusterTopology> layout = read ? RecordMetadata::ReadTopology(stored, size) : nullptr;
        const ClusterTopology* configured = g_Config.GetClusterTopology();
        // The cluster layout alone is compared, not the recording's name or time. A reused
        // record.meta is not rewritten, so it keeps the name and creation time of the first call.
        if (!layout || !configured || !RecordMetadata::SameLayout(*layout, *configured))
            return configurationDiffers();
    }
    else
    {
        // A recording directory left without its record.meta is refused as already existing,
        // whereas the media level would take such a directory over.
        if (!CreateLevelDirectory(directory, disk, kRecordingLevel))
            return false;
        // Set after the directory was really made by this call, so a rollback cannot touch one
        // that belongs to an earlier recording.
        created->recording = true;
        if (!WriteLevelFile(file, recordImage, recordSize, disk, kRecordingLevel, &created->recordMeta))
            return false;
    }

    // ---- Scene level: always new ----
    if (!GetMediaPath(directory, MEDIA_LOCATION__RECORDING_STORAGE, &ids[0], &ids[1], &ids[2], h) ||
        !StoragePaths::JoinName(file, directory, SceneMeta))
        return ReportPathTooLong(disk, kSceneLevel);
    // A second creation with the same three ids ends here. `created->scene` is still false then,
    // so the rollback leaves the existing scene alone.
    if (!CreateLevelDirectory(directory, disk, kSceneLevel))
        return false;
    created->scene = true;
    // Kept local because the rollback does not need it: RemoveCreatedLevels deletes the files
    // found in a scene directory that this call made, scene metadata included.
    bool opened = false;
    return WriteLevelFile(file, &sceneImage, sizeof(sceneImage), disk, kSceneLevel, &opened);
}

// Works from the scene upwards, and in each level the file goes before the directory, since a
// directory has to be empty before it can be removed. It uses m_CurrentRecording, so it must run
// before another recording is set.
void Storage::RemoveCreatedLevels(uint32_t disk, const CreatedLevels& created)
{
    const GUID* ids = m_CurrentRecording;
    char directory[PathSize];
    char file[PathSize];
    if (created.scene && GetMediaPath(directory, MEDIA_LOCATION__RECORDING_STORAGE, &ids[0], &ids[1], &ids[2], disk))
        DeleteDirectoryFiles(directory);
    if (GetMediaPath(directory, MEDIA_LOCATION__RECORDING_STORAGE, &ids[0], &ids[1], nullptr, disk))
    {
        if (created.recordMeta && StoragePaths::JoinName(file, directory, RecordMeta))
            DeleteFileLogged(file);
        if (created.recording)
            DeleteDirectoryLogged(directory);
    }
    if (GetMediaPath(directory, MEDIA_LOCATION__RECORDING_STORAGE, &ids[0], nullptr, nullptr, disk))
    {
        // This can be true while `created.media` is false, namely when the media directory was
        // already there without its file.
        if (created.volumeMeta && StoragePaths::JoinName(file, directory, VolumeMeta))
            DeleteFileLogged(file);
        if (created.media)
            DeleteDirectoryLogged(directory);
    }
}

// ---------------------------------------------------------------------------------------------------
// Updates at the end of a recording
// ---------------------------------------------------------------------------------------------------

bool Storage::Recording_UpdateMetadata(uint64_t durationMicroseconds)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    const GUID* ids = m_CurrentRecording;
    // Uses the ids left by the last Recording_CreateMedia, and asks for failures to be reported as
    // errors instead of just logged.
    return WriteSceneDuration(&ids[0], &ids[1], &ids[2], durationMicroseconds, true);
}

// Puts the duration into the scene metadata on each recording disk in turn and stops at the first
// failure; disks already done keep the new value. With no disks there is nothing to write and the
// result is true.
bool Storage::WriteSceneDuration(const GUID* media, const GUID* recording, const GUID* scene,
                                 uint64_t durationMicroseconds, bool report)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    auto fail = [report](const char* message) {
        if (report)
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s", message);
        else
            Log(LOG_LEVEL_ERROR, "%s", message);
        return false;
    };
    const uint32_t disks = m_Locations[MEDIA_LOCATION__RECORDING_STORAGE].pathCount;
    for (uint32_t h = 0; h < disks; ++h)
    {
        char directory[PathSize];
        char file[PathSize];
        void* handle = nullptr;
        // The handle stays null both for a path that does not fit and for a file that cannot be
        // opened, so one check below covers the two.
        if (GetMediaPath(directory, MEDIA_LOCATION__RECORDING_STORAGE, media, recording, scene, h) &&
            StoragePaths::JoinName(file, directory, SceneMeta))
            handle = strgOpenFileForWrite(file, STRG_OPEN_EXISTING, false);
        if (!handle)
            return fail("Scene metadata file is missing");
        // Just the duration field is overwritten in place. The name and creation time written by
        // Recording_CreateMedia stay as they are, and the offset follows the structure's layout.
        if (!StorageFile::Seek(handle, offsetof(SCENE_METADATA, DurationMicroseconds)))
        {
            strgCloseFile(handle, false);
            return fail("Scene metadata file is corrupted");
        }
        const bool written = StorageFile::WriteAll(handle, &durationMicroseconds, sizeof(durationMicroseconds));
        // The close stands first in the condition so that a failed write cannot skip it through
        // short-circuit evaluation, and the handle is released either way.
        if (!strgCloseFile(handle, true) || !written)
            return fail("Cannot update scene metadata file");
    }
    return true;
}

// The device map goes to the scene directory on the first recording disk alone, unlike the
// metadata files, which are written to each disk.
bool Storage::Media_StoreDeviceMapInfo(const GUID* media, const GUID* recording, const GUID* scene, const Buffer* block,
                                       uint32_t size)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    const Location& place = m_Locations[MEDIA_LOCATION__RECORDING_STORAGE];
    const char* disk = place.pathCount ? place.paths[0] : "";
    char directory[PathSize];
    char file[PathSize];
    bool opened = false;
    const bool named = GetMediaPath(directory, MEDIA_LOCATION__RECORDING_STORAGE, media, recording, scene, 0) &&
                       StoragePaths::JoinName(file, directory, DeviceMapInfo);
    // Null data is accepted for an empty map (size 0), and `size` may not exceed what the block
    // holds. With a block of 100 bytes, 100 passes and 101 is refused before a file is created.
    if (named && block && (block->data || size == 0) && size <= block->size &&
        StorageFile::WriteNewFile(file, block->data, size, &opened))
        return true;
    // No system call failed in these cases, so an error is set by hand to give the log line below
    // a meaningful code.
    if (!named)
        OS_SetLastError(ENAMETOOLONG);
    else if (!block || size > block->size)
        OS_SetLastError(EINVAL);
    // Read before the partial file is deleted, since that call may change the last error.
    const unsigned code = strgGetLastError();
    // What part of the block reached the file (a full disk) is no device map: the recording is left
    // without one, as the readers expect of a missing file.
    if (opened)
        strgDeleteFile(file);
    Log(LOG_LEVEL_ERROR,
        opened ? "Storage %s: Cannot write device map info (%x)" : "Storage %s: Cannot create device map info (%x)",
        disk, code);
    return false;
}

bool Storage::Media_StoreDeviceMapInfo(const Buffer* block, uint32_t size)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    // The lock is taken again inside, which the recursive mutex allows. Holding it here keeps the
    // three ids from changing before they are used.
    return Media_StoreDeviceMapInfo(&m_CurrentRecording[0], &m_CurrentRecording[1], &m_CurrentRecording[2], block,
                                    size);
}

// ---------------------------------------------------------------------------------------------------
// Deletion
// ---------------------------------------------------------------------------------------------------

void Storage::DeleteSceneOnDisk(MEDIA_LOCATION location, uint32_t disk, const GUID* media, const GUID* recording,
                                const GUID* scene)
{
    char directory[PathSize];
    char file[PathSize];
    if (GetMediaPath(directory, location, media, recording, scene, disk))
        DeleteDirectoryFiles(directory);

    // The recording goes once no scene is left in it. With scenes A and B, deleting A keeps the
    // recording and its media; deleting B then removes the recording and, if it was the last one,
    // the media too. A scene directory that could not be removed still counts and keeps the levels
    // above it.
    if (GetMediaPath(directory, location, media, recording, nullptr, disk) && !HoldsGuidEntry(directory))
    {
        if (StoragePaths::JoinName(file, directory, RecordMeta))
            DeleteFileLogged(file);
        DeleteDirectoryLogged(directory);
    }

    if (GetMediaPath(directory, location, media, nullptr, nullptr, disk) && !HoldsGuidEntry(directory))
    {
        if (StoragePaths::JoinName(file, directory, VolumeMeta) && !strgDeleteFile(file))
        {
            // Media written by older versions keep the volume name in artist.meta.
            if (strgGetLastError() == STRG_ERROR_NOT_FOUND && StoragePaths::JoinName(file, directory, VolumeMetaOld))
                DeleteFileLogged(file);
            else
                LogDeleteFailure(file);
        }
        DeleteDirectoryLogged(directory);
    }
}

bool Storage::Media_Delete(MEDIA_LOCATION location, const GUID* media, const GUID* recording, const GUID* scene)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    // Checked before `location` is used as an index into m_Locations.
    if (location > MEDIA_LOCATION__GENERAL_STORAGE)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Invalid media location");
        return false;
    }
    // Each level is named in full: a missing GUID is the zero GUID, a directory that does not exist,
    // and never the level above it (whose files would go instead).
    const GUID none{};
    const GUID* ids[3] = {media ? media : &none, recording ? recording : &none, scene ? scene : &none};
    // A level above a scene is refused by its own path: only a scene is deleted (with the levels it
    // leaves empty).
    if (std::memcmp(ids[2], &none, sizeof(none)) == 0)
    {
        // The path is built just for the message. With media and recording given but no scene it
        // names the recording's directory, and with media alone the media's.
        char level[PathSize] = {};
        const bool recordingGiven = std::memcmp(ids[1], &none, sizeof(none)) != 0;
        if (!GetMediaPath(level, location, ids[0], recordingGiven ? ids[1] : nullptr, nullptr, 0))
            level[0] = 0;
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot delete %s %s - only a scene is deleted (media/recording/scene)",
                    recordingGiven ? "recording" : "media", level[0] ? level : "(no storage path)");
        return false;
    }
    // A scene that is on none of the location's disks is the client's mistake: nothing is touched.
    bool found = false;
    char first[PathSize] = {};
    for (uint32_t disk = 0; disk < m_Locations[location].pathCount && !found; ++disk)
    {
        char directory[PathSize];
        struct stat info;
        // A plain file of that name does not count as the scene; it has to be a directory. One
        // disk that has it is enough.
        found = GetMediaPath(directory, location, ids[0], ids[1], ids[2], disk) && stat(directory, &info) == 0 &&
                S_ISDIR(info.st_mode);
        if (disk == 0)
            std::memcpy(first, directory, PathSize);
    }
    if (!found)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot delete media %s - doesn't exist",
                    first[0] ? first : "(no storage path)");
        return false;
    }
    // Goes over all the disks of the location, since Recording_CreateMedia makes the levels on
    // each recording disk. Failures on single disks are logged and do not change the result.
    for (uint32_t disk = 0; disk < m_Locations[location].pathCount; ++disk)
        DeleteSceneOnDisk(location, disk, ids[0], ids[1], ids[2]);
    // The flag is cleared without measuring the free space. For the recording storage, the next
    // creation that finds a disk full sets it again.
    if (g_pStatus)
        g_pStatus->SetFlag(location == MEDIA_LOCATION__RECORDING_STORAGE ? NODE_STATUS_FLAG__RECORDING_STORAGE_FULL
                                                                         : NODE_STATUS_FLAG__GENERAL_STORAGE_FULL,
                           false);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Metadata readers
// ---------------------------------------------------------------------------------------------------

bool Storage::Process_GetCaptureDeviceMetadata(const MEDIA_ID* id, CAPTURE_DEVICE_TYPE type, void** blob,
                                               uint32_t* size)
{
    // The outputs are cleared before the arguments are checked, so a caller finds null and 0 after
    // a failure too.
    if (blob)
        *blob = nullptr;
    if (size)
        *size = 0;
    if (!id || !blob || !size)
        return false;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    const MEDIA_LOCATION location = static_cast<MEDIA_LOCATION>(id->location);
    // The disk name is for messages only. The location comes from the caller's id, so its range is
    // tested before it serves as an index.
    const char* disk = location <= MEDIA_LOCATION__GENERAL_STORAGE && m_Locations[location].pathCount
                           ? m_Locations[location].paths[0]
                           : "";
    char directory[PathSize];
    char name[PathSize];
    char file[PathSize];
    const MediaIdGuids ids(*id);  // pointers into the packed record could be misaligned
    if (!GetMediaPath(directory, location, &ids.media, &ids.recording, &ids.scene, 0) ||
        !StoragePaths::Join(name, StoragePaths::Stem(type), kHardwareMetaSuffix) ||
        !StoragePaths::JoinName(file, directory, name))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Storage %s: Cannot access hw metadata (%x)", disk,
                    static_cast<unsigned>(ENOENT));
        return false;
    }
    void* handle = strgOpenFileForRead(file, false);
    if (!handle)
    {
        const Failure failure = Failure::Now();
        // A device without hardware metadata is no error: the result is true with a null blob and
        // size 0, so callers must test the blob as well as the result.
        if (failure.code == STRG_ERROR_NOT_FOUND)
            return true;
        ReportError(ERROR_CODE__REQUEST_FAILED, "Storage %s: Cannot access hw metadata (%x)", disk, failure.system);
        return false;
    }
    uint64_t fileSize = 0;
    if (!strgGetFileSize(handle, &fileSize) || fileSize > UINT32_MAX)
    {
        // A file that is too large has no system error to show, so EFBIG stands in. The limit
        // comes from the 32-bit `size`: 4294967295 bytes still fit, 4294967296 do not.
        const uint32_t error = fileSize > UINT32_MAX ? static_cast<uint32_t>(EFBIG) : OS_GetLastError();
        strgCloseFile(handle, false);
        ReportError(ERROR_CODE__REQUEST_FAILED, "Storage %s: Cannot access hw metadata (%d)", disk,
                    static_cast<int>(error));
        return false;
    }
    // At least one byte is requested, so null can only mean that memory ran out. An empty file
    // thus gives a block with size 0, distinct from the null blob of a missing file. The block
    // comes from malloc and belongs to the caller on success.
    void* block = std::malloc(fileSize ? fileSize : 1);
    if (!block)
    {
        strgCloseFile(handle, false);
        ReportError(ERROR_CODE__REQUEST_FAILED, "Storage: Cannot allocate buffer for hw metadata");
        return false;
    }
    if (!StorageFile::ReadAll(handle, block, static_cast<uint32_t>(fileSize)))
    {
        // Captured before the block is freed and the file closed, as either could change the last
        // error.
        const Failure failure = Failure::Now();
        std::free(block);
        strgCloseFile(handle, false);
        ReportError(ERROR_CODE__REQUEST_FAILED, "Storage %s: Cannot read hw metadata (%x)", disk, failure.system);
        return false;
    }
    strgCloseFile(handle, false);
    *blob = block;
    *size = static_cast<uint32_t>(fileSize);
    return true;
}

// Reads up to three metadata files from the location's first disk; a null output pointer skips its
// level. Blocks already handed out stay with the caller if a later level fails.
bool Storage::Process_GetRecordMetadata(const MEDIA_ID* id, VOLUME_METADATA** volume, RECORD_METADATA** record,
                                        SCENE_METADATA** scene)
{
    if (!id)
        return false;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    const MEDIA_LOCATION location = static_cast<MEDIA_LOCATION>(id->location);
    const MediaIdGuids ids(*id);  // pointers into the packed record could be misaligned
    // Each row holds the ids of one level's path, and a null ends the path there: the first row
    // names the media directory, the last one the scene.
    const GUID* levels[3][3] = {{&ids.media, nullptr, nullptr},
                                {&ids.media, &ids.recording, nullptr},
                                {&ids.media, &ids.recording, &ids.scene}};
    const char* names[3] = {VolumeMeta, RecordMeta, SceneMeta};
    void** outs[3] = {reinterpret_cast<void**>(volume), reinterpret_cast<void**>(record),
                      reinterpret_cast<void**>(scene)};
    // record.meta: no reader needs more than two device types' worth, whatever the file's size.
    const uint64_t limits[3] = {sizeof(VOLUME_METADATA), RecordMetadata::MaximumSize, sizeof(SCENE_METADATA)};
    for (int level = 0; level < 3; ++level)
    {
        if (!outs[level])
            continue;
        char directory[PathSize];
        char file[PathSize];
        if (!GetMediaPath(directory, location, levels[level][0], levels[level][1], levels[level][2], 0) ||
            !StoragePaths::JoinName(file, directory, names[level]))
            return false;
        uint64_t size = 0;
        void* block = nullptr;
        const StorageFile::READ_STEP step = StorageFile::ReadFileStart(file, limits[level], &block, &size);
        // For record.meta this outcome is tolerated. The result can then be true with *record left
        // as the caller had it, so the caller should set it to null beforehand.
        if (step == StorageFile::READ_STEP__SIZE && level == 1)
            continue;
        if (step != StorageFile::READ_STEP__DONE)
            return false;
        // A short volume.meta or scene.meta, or a record.meta with an impossible layout, is refused:
        // the caller reads the fixed fields and the device types the file claims.
        if (size < limits[level] && level != 1)
        {
            std::free(block);
            return false;
        }
        // The topology is parsed just as a check and is discarded at once; the caller gets the raw
        // block.
        if (level == 1 && !RecordMetadata::ReadTopology(block, size))
        {
            std::free(block);
            return false;
        }
        *outs[level] = block;
    }
    return true;
}

// Tells whether a path lies below one of the configured storage paths, and gives its resolved
// form. `out` must have room for PathSize bytes and is an empty string whenever the result is
// false.
bool Storage::Process_CanonicalStoragePath(const char* path, char* out)
{
    out[0] = 0;
    char canonical[PATH_MAX];
    // realpath resolves symbolic links and ".." parts and fails for a path that does not exist, so
    // "/data/rec/../x" is judged as "/data/x". The length check makes sure that the result and its
    // terminator fit `out`.
    if (!path || !realpath(path, canonical) || std::strlen(canonical) >= PathSize)
        return false;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    for (const Location& location : m_Locations)
        for (uint32_t disk = 0; disk < location.pathCount && disk < MaxPaths; ++disk)
        {
            char base[PATH_MAX];
            // The base is resolved as well, so a storage path configured through a symbolic link
            // still matches. Unset bases and those that do not exist are passed over.
            if (!location.paths[disk][0] || !realpath(location.paths[disk], base))
                continue;
            // A common prefix is not enough. For the base "/data/rec" the length is 9:
            // "/data/rec/x" has a separator at index 9 and passes, while "/data/rec2/x" has '2'
            // there and fails. The base itself ends at that index and is refused too, unless it is
            // "/".
            const size_t length = std::strlen(base);
            // "/" ends in its separator already; any other base is followed by one in a path below it.
            const bool below =
                std::strncmp(canonical, base, length) == 0 && (base[length - 1] == '/' || canonical[length] == '/');
            if (below)
            {
                // The resolved path is handed out, not the one given, so the caller works with the
                // same path that was checked.
                std::memcpy(out, canonical, std::strlen(canonical) + 1);
                return true;
            }
        }
    return false;
}
