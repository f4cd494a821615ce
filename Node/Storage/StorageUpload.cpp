// Storage: the upload of one scene, with its media and recording levels, from the recording disks to
// the general storage on a thread of its own, with progress notifications and cancellation.
#include <dirent.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Notify.h"
#include "Node/Storage/Storage.h"
#include "Node/Storage/StorageFile.h"
#include "Node/RequestLoop.h"
#include "Node/StartStopLock.h"
#include "Node/TestHold.h"
#include "Protocol/CtrlStopAnswer.h"
#include "Node/Storage/StoragePaths.h"
#include "storio/storio.h"
#include "sysport/sysport.h"

namespace
{

bool IsDirectory(const char* path)
{
    struct stat info;
    return path[0] && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Whether a level of the upload's path holds more than its own metadata file: another scene or
// recording, or in the scene (`inScene`) another device's file; a directory in a scene is no part of it.
bool LevelHoldsMore(const char* directory, const char* ownFile, bool inScene)
{
    DIR* listing = opendir(directory);
    if (!listing)
        return false;
    bool more = false;
    while (const dirent* entry = readdir(listing))
    {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0 ||
            std::strcmp(entry->d_name, ownFile) == 0)
            continue;
        struct stat info;
        if (inScene && fstatat(dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
            continue;
        more = true;
        break;
    }
    closedir(listing);
    return more;
}

const char* Reason(uint32_t error)
{
    return std::strerror(static_cast<int>(error ? error : EIO));
}

}  // namespace

void Storage::SetStatusGeneralFull()
{
    if (g_pStatus)
        g_pStatus->SetFlag(NODE_STATUS_FLAG__GENERAL_STORAGE_FULL, true);
}

void Storage::SetUploadProgressObserver(STORAGE_PROGRESS_OBSERVER observer, void* context)
{
    m_pProgressContext.store(context);
    m_ProgressObserver.store(observer);
}

bool Storage::IsUploadAbortRequested() const
{
    return std::atomic_ref<const int>(m_iUploadAbort).load() != 0;
}

void Storage::SendUploadProgress(float progress)
{
    if (const STORAGE_PROGRESS_OBSERVER observer = m_ProgressObserver.load())
        observer(m_pProgressContext.load(), progress);
    NotifyProgress(progress);
}

// ---------------------------------------------------------------------------------------------------
// Start, end, abort
// ---------------------------------------------------------------------------------------------------

bool Storage::Upload_Start(const MEDIA_ID* id)
{
    StartStopLock startStop;
    // Every way out answers the request that started the upload with a status notification.
    auto refuse = [] {
        NotifyStatus();
        return false;
    };
    if (g_pStatus)
        g_pStatus->SetFlag(NODE_STATUS_FLAG__GENERAL_STORAGE_FULL, false);
    if (m_hUploadThread && g_pStatus && g_pStatus->GetState() == UPLOAD)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot start upload - busy");
        return refuse();
    }
    // A finished upload's thread has left the start/stop lock behind (it set IDLE under it): joining
    // it here cannot wait on this lock.
    if (m_hUploadThread)
    {
        OS_WaitForThreadToFinish(m_hUploadThread);
        OS_CloseThreadHandle(m_hUploadThread);
        m_hUploadThread = nullptr;
    }
    if (!id)
        return refuse();
    // Refused before anything starts: the nodes answer the start with the reason instead of entering
    // UPLOAD and leaving it at once, which the client could not tell from a part run to the end.
    bool general = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_Lock);
        general = m_Locations[MEDIA_LOCATION__GENERAL_STORAGE].pathCount != 0;
    }
    if (!general)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot start upload - no general storage is set "
                                                "(GeneralStoragePath in the cluster configuration, or path-set)");
        return refuse();
    }
    m_Upload[0] = id->media;
    m_Upload[1] = id->recording;
    m_Upload[2] = id->scene;
    std::atomic_ref<int>(m_iUploadAbort).store(0);

    // The recording must be readable, and it must be there to be copied: both are the client's error.
    ClusterTopology* topology = nullptr;
    if (!GetInfo(id, nullptr, nullptr, &topology, true))
        return refuse();
    std::unique_ptr<ClusterTopology> recorded(topology);
    char source[PathSize];
    if (!GetMediaPath(source, MEDIA_LOCATION__RECORDING_STORAGE, &m_Upload[0], &m_Upload[1], &m_Upload[2], 0) ||
        !IsDirectory(source))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Media not found on recording storage");
        return refuse();
    }

    const uint32_t types = static_cast<uint32_t>(recorded->GetDeviceTypeCount());
    m_uiUploadTypeCount = types < CAPTURE_DEVICE_TYPE__COUNT ? types : CAPTURE_DEVICE_TYPE__COUNT;
    m_uiUploadDeviceCount = 0;
    const uint32_t node = g_Config.GetLocalNodeID();
    for (uint32_t t = 0; t < m_uiUploadTypeCount && node <= recorded->GetNodeCount(); ++t)
        m_uiUploadDeviceCount += recorded->GetDeviceCount(t, node);
    m_fProgressBase = 0.0f;

    m_hFastCopy = strgCreateFastFileCopy();
    if (!m_hFastCopy)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot allocate copy buffer (%d)",
                    static_cast<int>(OS_GetLastError()));
        return refuse();
    }
    m_hUploadThread = OS_CreateThread(UploadThreadProc, this);
    if (!m_hUploadThread)
    {
        const int error = static_cast<int>(OS_GetLastError());
        strgCloseFastFileCopy(m_hFastCopy);
        m_hFastCopy = nullptr;
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot create upload thread (%d)", error);
        return refuse();
    }
    // The thread's end waits for this lock: UPLOAD is always set before IDLE.
    SetState(UPLOAD);
    Log(LOG_LEVEL_INFO, "Upload started");
    NotifyStatus();
    return true;
}

void* Storage::UploadThreadProc(void* storage)
{
    auto* self = static_cast<Storage*>(storage);
    self->m_UploadMadeFiles.clear();
    for (std::string& level : self->m_UploadLevels)
        level.clear();
    const bool whole = self->Upload_Main();
    if (whole)
    {
        // A test hook: the upload held between the end of its copy and its end.
        static const char* const hold = std::getenv("ACQ_HOLD_UPLOAD_END");
        HoldWhileFileExists(hold, "Upload");
    }
    else
    {
        self->RemoveUploadedPart();
        // A client that stopped the upload knows why it is not whole; one that did not hears it.
        if (std::atomic_ref<int>(self->m_iUploadAbort).load() == UploadAbortNodeEnds)
            ReportError(
                ERROR_CODE__REQUEST_FAILED,
                "Upload stopped: the node is ending; the files it had copied were removed from the general storage");
    }
    self->FinishUpload(whole);
    return nullptr;
}

void Storage::RemoveUploadedPart()
{
    uint32_t removed = 0;
    for (auto file = m_UploadMadeFiles.rbegin(); file != m_UploadMadeFiles.rend(); ++file)
    {
        if (unlink(file->c_str()) == 0)
            ++removed;
        else if (errno != ENOENT)
            Log(LOG_LEVEL_ERROR, "Cannot remove %s of the upload that was not whole (%s)", file->c_str(),
                std::strerror(errno));
    }
    m_UploadMadeFiles.clear();
    // Then the levels from the scene up that hold nothing but their own metadata file: a scene without
    // devices, a recording without scenes is no recording. A level that holds another node's part of
    // the scene (a shared general storage), or another scene or recording, stays with its file, also
    // when this upload made that file: the other part needs it to be listed. Each node removes its
    // files before it looks, so of two nodes removing their parts at once the later one finds the
    // levels empty: the node that removes the last part of a scene removes its levels.
    const char* levelFiles[3] = {StoragePaths::VolumeMeta, StoragePaths::RecordMeta, StoragePaths::SceneMeta};
    for (int level = 2; level >= 0; --level)
    {
        const std::string& directory = m_UploadLevels[level];
        if (directory.empty() || LevelHoldsMore(directory.c_str(), levelFiles[level], level == 2))
            break;
        const std::string file = directory + "/" + levelFiles[level];
        if (unlink(file.c_str()) == 0)
            ++removed;
        // Gone already: the other node removed it. Not empty: what is left there is no part of a scene.
        if (rmdir(directory.c_str()) != 0 && errno != ENOENT)
        {
            if (errno != ENOTEMPTY && errno != EEXIST)
                Log(LOG_LEVEL_ERROR, "Cannot remove %s of the upload that was not whole (%s)", directory.c_str(),
                    std::strerror(errno));
            break;
        }
    }
    if (removed > 0)
        Log(LOG_LEVEL_INFO, "Upload not whole: removed the %u files it had copied to the general storage", removed);
}

void Storage::FinishUpload(bool whole)
{
    StartStopLock startStop;
    // A stop that came once the copy was whole stopped nothing: the status that answers it says so,
    // and the client does not take the scene's part for removed.
    if (whole && std::atomic_ref<int>(m_iUploadAbort).load() == UploadAbortRequested)
        ReportNote(CTRL_TEXT__NOTHING_TO_STOP);
    Log(LOG_LEVEL_INFO, "Upload finished");
    strgCloseFastFileCopy(m_hFastCopy);
    m_hFastCopy = nullptr;
    SetState(IDLE);
    {
        // What failed is reported; the upload as a whole ends as a tolerated failure.
        ErrorLock lock;
        if (g_LastErrorCode != ERROR_CODE__NONE)
            g_LastErrorCode = ERROR_CODE__DEVICE_FAILURE;
    }
    NotifyStatus();
}

void Storage::Upload_Abort()
{
    if (!m_hUploadThread)
    {
        // Nothing to stop: the state is put right and the request answered here.
        StartStopLock startStop;
        if (g_pStatus && g_pStatus->GetState() == UPLOAD)
            SetState(IDLE);
        NotifyStatus();
        return;
    }
    std::atomic_ref<int>(m_iUploadAbort).store(UploadAbortRequested);
    // The copy ends and what it made is removed, on a slow disk for a while: that work speaks for the
    // request loop meanwhile.
    RequestLoopJoin(m_hUploadThread);
    OS_CloseThreadHandle(m_hUploadThread);
    m_hUploadThread = nullptr;
}

void Storage::DeInit()
{
    if (!m_hUploadThread)
        return;
    std::atomic_ref<int>(m_iUploadAbort).store(UploadAbortNodeEnds);
    OS_WaitForThreadToFinish(m_hUploadThread);
    OS_CloseThreadHandle(m_hUploadThread);
    m_hUploadThread = nullptr;
}

// ---------------------------------------------------------------------------------------------------
// The copy (upload thread)
// ---------------------------------------------------------------------------------------------------

bool Storage::CreateUploadLevel(const char* directory, const char* failure)
{
    if (strgCreateDirectory(directory) || strgGetLastError() == STRG_ERROR_ALREADY_EXISTS)
        return true;
    const uint32_t error = OS_GetLastError();
    if (strgGetLastError() == STRG_ERROR_STORAGE_FULL)
    {
        SetStatusGeneralFull();
        ReportError(ERROR_CODE__REQUEST_FAILED, "General storage is full: %s", Reason(error));
    }
    else
    {
        char message[PathSize + 256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::snprintf(message, sizeof(message), failure, static_cast<int>(error));
#pragma GCC diagnostic pop
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s: %s", message, Reason(error));
    }
    return false;
}

bool Storage::CopyFailed(const char* source, const char* target)
{
    const uint32_t error = OS_GetLastError();
    switch (strgGetLastError())
    {
    case STRG_ERROR_STORAGE_FULL:
        // The copy took its part that fitted away and left the target as it stood: the upload ends.
        SetStatusGeneralFull();
        ReportError(ERROR_CODE__REQUEST_FAILED, "General storage is full: %s", Reason(error));
        return false;
    case STRG_ERROR_NOT_FOUND: Log(LOG_LEVEL_ERROR, "Cannot open file %s", source); return true;
    case STRG_ERROR_NONE:
    case STRG_ERROR_ALREADY_EXISTS: return true;
    default:
        // The scene cannot be copied whole: the upload ends (what it copied goes).
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot create %s: %s", target, Reason(error));
        return false;
    }
}

bool Storage::CopyUploadFile(const char* source, const char* target, bool withProgress, bool deviceFile)
{
    struct stat there;
    if (deviceFile && lstat(target, &there) != 0 && errno == ENOENT)
        m_UploadMadeFiles.emplace_back(target);
    return strgFastFileCopy(m_hFastCopy, source, target, 0, withProgress ? &m_iUploadAbort : nullptr,
                            withProgress ? CopyProgress : nullptr, this);
}

bool Storage::CopyLevelFile(const char* source, const char* target, const char* fallback)
{
    bool copied = CopyUploadFile(source, target, false, false);
    if (!copied && fallback && strgGetLastError() == STRG_ERROR_NOT_FOUND)
    {
        source = fallback;
        copied = CopyUploadFile(source, target, false, false);
    }
    return copied || CopyFailed(source, target);
}

bool Storage::CopyFiles(const char* source, const char* target, const char* mask, bool withProgress)
{
    char pattern[PathSize];
    char name[PathSize];
    bool isDirectory = false;
    if (!StoragePaths::Join(pattern, source, mask))
        return true;
    void* search = strgFindFileFirst(pattern, name, sizeof(name), &isDirectory, nullptr);
    if (!search)
        return true;
    const float share = 1.0f / static_cast<float>(m_uiUploadDeviceCount ? m_uiUploadDeviceCount : 1);
    for (bool more = true; more; more = strgFindFileNext(search, name, sizeof(name), &isDirectory, nullptr))
    {
        char from[PathSize];
        char to[PathSize];
        if (isDirectory || !StoragePaths::JoinName(from, source, name) || !StoragePaths::JoinName(to, target, name))
            continue;
        const bool copied = CopyUploadFile(from, to, withProgress, true);
        if ((!copied && !CopyFailed(from, to)) || IsUploadAbortRequested())
        {
            strgFindFileClose(search);
            return false;
        }
        if (withProgress)
        {
            m_fProgressBase += share;
            SendUploadProgress(m_fProgressBase < 1.0f ? m_fProgressBase : 1.0f);
        }
    }
    strgFindFileClose(search);
    return true;
}

void Storage::CopyProgress(void* storage, float fraction)
{
    auto* self = static_cast<Storage*>(storage);
    self->UpdateStorageFreeSpace(MEDIA_LOCATION__RECORDING_STORAGE);
    self->UpdateStorageFreeSpace(MEDIA_LOCATION__GENERAL_STORAGE);
    const float share = 1.0f / static_cast<float>(self->m_uiUploadDeviceCount ? self->m_uiUploadDeviceCount : 1);
    const float progress = fraction * share + self->m_fProgressBase;
    self->SendUploadProgress(progress < 1.0f ? progress : 1.0f);
}

bool Storage::Upload_Main()
{
    char target[3][PathSize];
    char source[3][PathSize];
    bool local = false;
    uint32_t disks = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_Lock);
        if (m_Locations[MEDIA_LOCATION__GENERAL_STORAGE].pathCount == 0)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED,
                        "Upload can be done to General Media Storage only and it wasn't set");
            return false;
        }
        local = m_Locations[MEDIA_LOCATION__GENERAL_STORAGE].isLocal;
        disks = m_Locations[MEDIA_LOCATION__RECORDING_STORAGE].pathCount;
        const GUID* levels[3][3] = {{&m_Upload[0], nullptr, nullptr},
                                    {&m_Upload[0], &m_Upload[1], nullptr},
                                    {&m_Upload[0], &m_Upload[1], &m_Upload[2]}};
        for (int level = 0; level < 3; ++level)
            if (!GetMediaPath(source[level], MEDIA_LOCATION__RECORDING_STORAGE, levels[level][0], levels[level][1],
                              levels[level][2], 0) ||
                !GetMediaPath(target[level], MEDIA_LOCATION__GENERAL_STORAGE, levels[level][0], levels[level][1],
                              levels[level][2], 0))
                source[0][0] = 0;
    }
    if (!IsDirectory(source[0]))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Media not found on recording storage");
        return false;
    }

    // On a shared network storage only node 1 writes the levels' metadata files.
    const bool levelFiles = local || g_Config.GetLocalNodeID() == 1;
    const char* failures[3] = {"Cannot create Media on General storage (%d)",
                               "Cannot create Recording on General storage (%d)",
                               "Cannot create Scene on General storage (%d)"};
    const char* files[3] = {StoragePaths::VolumeMeta, StoragePaths::RecordMeta, StoragePaths::SceneMeta};
    for (int level = 0; level < 3; ++level)
    {
        m_UploadLevels[level] = target[level];
        if (!CreateUploadLevel(target[level], failures[level]))
            return false;
        char from[PathSize];
        char to[PathSize];
        char older[PathSize];
        if (!levelFiles || !StoragePaths::JoinName(from, source[level], files[level]) ||
            !StoragePaths::JoinName(to, target[level], files[level]))
            continue;
        const bool oldName = level == 0 && StoragePaths::JoinName(older, source[level], StoragePaths::VolumeMetaOld);
        if (!CopyLevelFile(from, to, oldName ? older : nullptr))
            return false;
    }

    m_fProgressBase = 0.0f;
    if (disks == 0)
        return true;
    // Small files first, without progress; then the data files, with progress and cancellation.
    const char* const masks[3] = {"/%s.meta.*", "/%s.ts.*", "/%s.data.*"};
    for (int phase = 0; phase < 3; ++phase)
    {
        if (phase == 2)
            m_fProgressBase = 0.0f;
        for (uint32_t disk = 0; disk < disks; ++disk)
        {
            char scene[PathSize];
            if (!GetMediaPath(scene, MEDIA_LOCATION__RECORDING_STORAGE, &m_Upload[0], &m_Upload[1], &m_Upload[2], disk))
                continue;
            for (uint32_t t = 0; t < m_uiUploadTypeCount; ++t)
            {
                char mask[64];
                std::snprintf(mask, sizeof(mask), masks[phase],
                              StoragePaths::Stem(static_cast<CAPTURE_DEVICE_TYPE>(t)));
                if (!CopyFiles(scene, target[2], mask, phase == 2))
                    return false;
            }
        }
    }
    return true;
}
