// Storage: export directories named after a recording and its scene.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "LogLib/Log.h"
#include "MediaIdGuids.h"
#include "Node/Config/CorrectSlashes.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Storage/Storage.h"
#include "Node/Storage/StorageFile.h"
#include "Node/Storage/StoragePaths.h"
#include "storio/storio.h"
#include "sysport/sysport.h"

namespace
{

// Replaced in names, besides control and non-ASCII bytes. The slash and the dot matter most:
// without them a recorded name can neither add a level nor be "..", which would lead out of the
// export root. Spaces are kept.
constexpr char kUnsafe[] = "\"'*,./:;<>?\\^`|~";

// out += text (+ "/"); false when the result would not fit: a path is never cut.
bool Append(char* out, const char* text, bool separator)
{
    // out is a block of PathSize bytes. If it held no NUL, used would be PathSize and the test
    // below would refuse.
    const size_t used = strnlen(out, Storage::PathSize);
    size_t length = std::strlen(text);
    // The >= keeps one byte for the NUL. Were PathSize 10, with used 4 and length 5, the text
    // alone would fit (9) but not with its slash (10). A refusal leaves out as it was.
    if (used + length + (separator ? 1 : 0) >= Storage::PathSize)
        return false;
    std::memcpy(out + used, text, length);
    // length moves past the slash, so that the NUL lands after it and not on it.
    if (separator)
        out[used + length++] = '/';
    out[used + length] = 0;
    return true;
}

// An existing directory is fine; anything else of that name would only make every file of the
// export fail to open later, after the job has started.
bool CreateExportDirectory(const char* path)
{
    if (strgCreateDirectory(path))
        return true;
    if (strgGetLastError() == STRG_ERROR_ALREADY_EXISTS)
    {
        struct stat info;
        if (stat(path, &info) == 0 && S_ISDIR(info.st_mode))
            return true;
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot create export directory %s: a file of that name is in the way",
                    path);
        return false;
    }
    if (strgGetLastError() == STRG_ERROR_STORAGE_FULL)
    {
        if (g_pStatus)
            g_pStatus->SetFlag(NODE_STATUS_FLAG__GENERAL_STORAGE_FULL, true);
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot create export directory %s. Storage is full", path);
    }
    else
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot create export directory %s: %s", path,
                    std::strerror(static_cast<int>(OS_GetLastError())));
    }
    return false;
}

// The constant false lets a caller report and fail in one return. The message shows the root,
// since out lacks the part that did not fit.
bool PathTooLong(const char* root)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot create export directory %s: %s", root, std::strerror(ENAMETOOLONG));
    return false;
}

// The root is the user's: it must be there, as a directory. Made here, a mistyped root would leave
// a tree of directories wherever it points.
bool ExportRootIsDirectory(const char* root)
{
    struct stat info;
    if (stat(root, &info) == 0 && S_ISDIR(info.st_mode))
        return true;
    // Kept before the second stat, which may overwrite errno. That stat only tells an existing
    // non-directory from a path that cannot be reached.
    const int error = errno;
    if (stat(root, &info) == 0)
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot export to %s: the export root is not a directory", root);
    else
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot export to %s: the export root %s", root,
                    error == ENOENT ? "does not exist (it must be an existing directory)" : std::strerror(error));
    return false;
}

}  // namespace

void Storage::RemoveUnsafeCharacters(char* text)
{
    // Works in place, byte for byte, so the length stays the same: "Cam 1/2.é" in UTF-8 becomes
    // "Cam 1_2___", as the last letter is two bytes.
    for (unsigned char* c = reinterpret_cast<unsigned char*>(text); c && *c; ++c)
        if (*c < 0x20 || *c >= 0x80 || std::strchr(kUnsafe, *c))
            *c = '_';
}

// Creates each level as soon as its name is known, since a directory needs its parent first. Root
// "/exp", recording "Day 1", scene "A:2", first null and second "raw" give "/exp/Day 1/A_2/raw/".
// out needs PathSize bytes. After a failure, directories already made stay and out may hold part
// of the path.
bool Storage::CreateExportPath(const MEDIA_ID* id, const char* root, const char* first, const char* second, char* out)
{
    if (!out)
        return false;
    out[0] = 0;
    if (!id || !root || id->location > MEDIA_LOCATION__GENERAL_STORAGE)
        return false;
    if (!Append(out, root, true))
        return PathTooLong(root);
    if (!ExportRootIsDirectory(root))
        return false;

    const MEDIA_LOCATION location = static_cast<MEDIA_LOCATION>(id->location);
    char directory[PathSize];
    char file[PathSize] = {};
    char name[sizeof(RECORD_METADATA::Name)] = {};
    uint32_t got = 0;
    const MediaIdGuids ids(*id);  // pointers into the packed record could be misaligned
    const bool named = GetMediaPath(directory, location, &ids.media, &ids.recording, nullptr, 0) &&
                       StoragePaths::JoinName(file, directory, StoragePaths::RecordMeta);
    // Only the first bytes of the file are read, so Name must stay the first field of
    // RECORD_METADATA; the same holds for SCENE_METADATA below.
    if (!named || !StorageFile::ReadStart(file, name, sizeof(name), &got))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Media file %s is missing", file);
        return false;
    }
    if (got != sizeof(name))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot read recording metadata file %s", file);
        return false;
    }
    // A name that fills its field has no NUL, so its last byte is given up for one.
    name[sizeof(name) - 1] = 0;
    RemoveUnsafeCharacters(name);
    if (!Append(out, name, false))
        return PathTooLong(root);
    CorrectSlashes(out);
    if (!CreateExportDirectory(out))
        return false;

    char sceneName[sizeof(SCENE_METADATA::Name)] = {};
    // Without this, a failed GetMediaPath would log the recording's file as the missing one.
    file[0] = 0;
    if (!GetMediaPath(directory, location, &ids.media, &ids.recording, &ids.scene, 0) ||
        !StoragePaths::JoinName(file, directory, StoragePaths::SceneMeta) ||
        !StorageFile::ReadStart(file, sceneName, sizeof(sceneName), &got) || got != sizeof(sceneName))
    {
        Log(LOG_LEVEL_ERROR, "Media file %s is missing", file);
        return false;
    }
    sceneName[sizeof(sceneName) - 1] = 0;
    RemoveUnsafeCharacters(sceneName);
    if (!Append(out, "/", false) || !Append(out, sceneName, false))
        return PathTooLong(root);
    if (!CreateExportDirectory(out))
        return false;
    // Added before the loop, so that out ends in a slash even when both subdirectories are
    // skipped.
    if (!Append(out, "/", false))
        return PathTooLong(root);

    for (const char* sub : {first, second})
    {
        if (!sub || !sub[0])
            continue;
        if (!Append(out, sub, false))
            return PathTooLong(root);
        if (!CreateExportDirectory(out))
            return false;
        if (!Append(out, "/", false))
            return PathTooLong(root);
    }
    return true;
}
