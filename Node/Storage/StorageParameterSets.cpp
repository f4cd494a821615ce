// Storage: saved device parameter sets. One file per set, device type and device:
// <program data>/Velt/Config/Server/SavedSettings/<set>.<stem>.<identity hash>.<list hash> (hashes as
// "%8x"), holding the values as a plain array of 12-byte DEVICE_PARAMETER__SETTING records.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "LogLib/Log.h"
#include "Node/ErrorReport.h"
#include "Node/Storage/Storage.h"
#include "Node/Storage/StorageFile.h"
#include "Node/Storage/StoragePaths.h"
#include "storio/storio.h"
#include "sysport/sysport.h"

namespace
{

// The leading slash is needed because Join adds no separator between the program data directory
// and this part.
constexpr char kDirectory[] = "/Velt/Config/Server/SavedSettings";
// The part of a set's path after the program data directory.
constexpr size_t kRelativePathSize = 128;
// Taken from the list reply's name field less its terminator, so a name that passes the check fits
// that field when the sets are listed.
constexpr size_t kMaxSetName = sizeof(CTRL_PACKET__RESPONSE_DEVICE_PARAMETERS_LOAD_LIST::name) - 1;

// <program data> + relative, or false when either part would not fit.
bool Absolute(const char* relative, char* out)
{
    char programData[StoragePaths::Size] = {};
    OS_GetProgramDataPath(programData, sizeof(programData));
    programData[sizeof(programData) - 1] = 0;
    return StoragePaths::Join(out, programData, relative);
}

// Save and Load both build the path here, so they agree on it. The hashes are padded with spaces
// to eight characters: set "Studio" of a camera with identity hash 0x1a2b gives "Studio.camera.
// 1a2b." and then the list hash.
bool SetPath(const char* setName, CAPTURE_DEVICE_TYPE type, uint32_t deviceHash, uint32_t listHash, char* out)
{
    char relative[kRelativePathSize];
    const int length = std::snprintf(relative, sizeof(relative), "%s/%s.%s.%8x.%8x", kDirectory, setName,
                                     StoragePaths::Stem(type), deviceHash, listHash);
    // snprintf returns the length the whole text needed, so 128 or more means that it was cut.
    return length > 0 && static_cast<size_t>(length) < sizeof(relative) && Absolute(relative, out);
}

bool Refuse()
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "Invalid parameter set name");
    return false;
}

// Calls visit(name) for every file of the SavedSettings directory that matches the mask.
template <typename Visit>
void ForEachSetFile(const char* mask, Visit visit)
{
    char directory[StoragePaths::Size];
    char pattern[StoragePaths::Size];
    char name[kRelativePathSize];
    bool isDirectory = false;
    if (!Absolute(kDirectory, directory) || !StoragePaths::JoinName(pattern, directory, mask))
        return;
    void* search = strgFindFileFirst(pattern, name, sizeof(name), &isDirectory, nullptr);
    // A null search skips the loop. The visitor runs while the search is still open, and Delete
    // removes files at that point.
    for (bool more = search != nullptr; more;
         more = strgFindFileNext(search, name, sizeof(name), &isDirectory, nullptr))
        if (!isDirectory)
            visit(directory, name);
    if (search)
        strgFindFileClose(search);
}

}  // namespace

// The name becomes part of a file name and of a search mask. A slash would lead out of the
// directory, a dot would shift the fields that Enum splits at, and a wildcard could make Delete
// match other sets.
bool Storage::IsValidParameterSetName(const char* name)
{
    if (!name || !name[0] || strnlen(name, kMaxSetName + 1) > kMaxSetName)
        return false;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; ++c)
        if (*c < 0x20 || *c == 0x7F || std::strchr("/\\.*?[]", *c))
            return false;
    return true;
}

bool Storage::DeviceParameters_Save(const char* setName, CAPTURE_DEVICE_TYPE type, uint32_t deviceHash,
                                    uint32_t listHash, std::vector<DEVICE_PARAMETER__SETTING>* settings)
{
    if (!IsValidParameterSetName(setName))
        return Refuse();
    char path[StoragePaths::Size];
    char directory[StoragePaths::Size];
    if (!settings || !SetPath(setName, type, deviceHash, listHash, path) || !Absolute(kDirectory, directory))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot create device setting file");
        return false;
    }
    // The directory is made at the first save, open to the group that administers the node.
    if (strgCreateDirectory(directory))
        chmod(directory, 0775);
    void* handle = strgOpenFileForWrite(path, STRG_CREATE_ALWAYS, false);
    if (!handle)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot create device setting file");
        return false;
    }
    const uint64_t bytes = settings->size() * sizeof(DEVICE_PARAMETER__SETTING);
    // WriteAll takes a 32-bit size: 357,913,941 records of 12 bytes are the most that fit, and a
    // larger list is refused before the cast could cut its size.
    const bool written =
        bytes <= UINT32_MAX && StorageFile::WriteAll(handle, settings->data(), static_cast<uint32_t>(bytes));
    // Closed even after a failed write. A failed close counts as a failed save, since written data
    // can still be lost at that point.
    const bool closed = strgCloseFile(handle, true);
    if (!written || !closed)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot write device setting file");
        return false;
    }
    return true;
}

// A missing file gives false without an error report, unlike an invalid name. Records are
// appended, so what the vector already holds stays in front.
bool Storage::DeviceParameters_Load(const char* setName, CAPTURE_DEVICE_TYPE type, uint32_t deviceHash,
                                    uint32_t listHash, std::vector<DEVICE_PARAMETER__SETTING>* settings)
{
    if (!IsValidParameterSetName(setName))
        return Refuse();
    char path[StoragePaths::Size];
    if (!settings || !SetPath(setName, type, deviceHash, listHash, path))
        return false;
    void* handle = strgOpenFileForRead(path, false);
    if (!handle)
        return false;
    // The size sets the number of records: 30 bytes give two, and an empty file loads successfully
    // with none.
    uint64_t size = 0;
    bool loaded = strgGetFileSize(handle, &size);
    // A partial record at the end is left out.
    for (uint64_t r = 0; loaded && r < size / sizeof(DEVICE_PARAMETER__SETTING); ++r)
    {
        DEVICE_PARAMETER__SETTING setting;
        loaded = StorageFile::ReadAll(handle, &setting, sizeof(setting));
        if (loaded)
            settings->push_back(setting);
    }
    strgCloseFile(handle, false);
    return loaded;
}

// The mask leaves both hashes open, so the set goes for every device of this type, while its files
// for other types stay. Finding no file is not an error.
bool Storage::DeviceParameters_Delete(const char* setName, CAPTURE_DEVICE_TYPE type)
{
    if (!IsValidParameterSetName(setName))
        return Refuse();
    char mask[kRelativePathSize];
    const int length = std::snprintf(mask, sizeof(mask), "%s.%s.*.*", setName, StoragePaths::Stem(type));
    // A cut mask could match files of other sets.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(mask))
        return Refuse();
    ForEachSetFile(mask, [](const char* directory, const char* name) {
        char file[StoragePaths::Size];
        if (StoragePaths::JoinName(file, directory, name))
            strgDeleteFile(file);
    });
    return true;
}

bool Storage::DeviceParameters_Enum(CAPTURE_DEVICE_TYPE,
                                    std::vector<CTRL_PACKET__RESPONSE_DEVICE_PARAMETERS_LOAD_LIST>* names)
{
    if (!names)
        return true;
    // Every device type's sets: a set saved for the cameras is offered whatever type is asked for.
    ForEachSetFile("*.*.*.*", [names](const char*, const char* file) {
        CTRL_PACKET__RESPONSE_DEVICE_PARAMETERS_LOAD_LIST entry{};
        // The set name ends at the first dot. A file name that starts with a dot yields no field
        // and is skipped.
        if (std::sscanf(file, "%63[^.]", entry.name) != 1)
            return;
        // A set has one file per device, so its name can turn up several times but is added once.
        for (const CTRL_PACKET__RESPONSE_DEVICE_PARAMETERS_LOAD_LIST& listed : *names)
            if (std::strcmp(listed.name, entry.name) == 0)
                return;
        names->push_back(entry);
    });
    return true;
}
