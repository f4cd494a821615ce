// Directory searches with wildcards and the listing of local block devices' mount points.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <libudev.h>
#include <map>
#include <mntent.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "storio/FSSearch.h"
#include "storio/FileSlot.h"
#include "storio/StaticHandlers.h"
#include "storio/storio.h"
#include "sysport/sysport.h"

namespace
{

constexpr size_t kUdevPathSize = 2048;

// Each output is filled on its own, so a caller may pass null for any it does not want. The
// nameLen test also keeps nameLen - 1 from wrapping round to a huge length.
void CopyItem(const _FSItem& item, char* name, unsigned nameLen, bool* isDir, uint64_t* size)
{
    if (name && nameLen > 0)
    {
        // With nameLen 4, "video" gives length 3: "vid" and the terminator fill the buffer
        // exactly.
        size_t length = item.name.size() < nameLen - 1 ? item.name.size() : nameLen - 1;
        std::memcpy(name, item.name.data(), length);
        name[length] = 0;
    }
    if (isDir)
        *isDir = item.isDirectory;
    if (size)
        *size = item.size;
}

// "dir/mask": the entries of dir whose names match mask (all when the mask is empty), without
// names beginning with '.'; only directories and regular files, symbolic links followed.
void ListDirectory(const std::string& pattern, std::vector<_FSItem>& items)
{
    size_t slash = pattern.rfind('/');
    // The slash stays on the directory, so "/a*" splits into "/" and "a*" rather than into an
    // empty path. A pattern without a slash is taken whole as a mask over the current directory.
    std::string directory = slash == std::string::npos ? "." : pattern.substr(0, slash + 1);
    std::string mask = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    DIR* stream = opendir(directory.c_str());
    if (!stream)
        return;
    // stat resolves names against the process's working directory, not against the open stream, so
    // each entry needs the directory in front.
    std::string prefix = directory.back() == '/' ? directory : directory + "/";
    while (struct dirent* entry = readdir(stream))
    {
        const char* name = entry->d_name;
        if (name[0] == '.')
            continue;
        if (!mask.empty() && fnmatch(mask.c_str(), name, 0) != 0)
            continue;
        struct stat info;
        if (stat((prefix + name).c_str(), &info) != 0)
            continue;  // vanished or a dangling link
        if (S_ISDIR(info.st_mode))
            items.push_back({name, 0, true});
        else if (S_ISREG(info.st_mode))
            items.push_back({name, static_cast<uint64_t>(info.st_size), false});
    }
    closedir(stream);
}

// Mount directories by device name and, for names that are block device nodes, by device number:
// device-mapper volumes are mounted under /dev/mapper/<name> while udev knows them as /dev/dm-<n>.
// A later line for the same device replaces an earlier one.
struct MountTable
{
    std::map<std::string, std::string> byName;
    std::map<dev_t, std::string> byDevice;
};

void ReadMountTable(MountTable& table)
{
    FILE* stream = setmntent("/etc/mtab", "r");
    if (!stream)
        return;
    // getmntent reuses a static record for its results, so the strings are copied into the maps
    // before the next call overwrites them.
    while (struct mntent* entry = getmntent(stream))
    {
        table.byName[entry->mnt_fsname] = entry->mnt_dir;
        struct stat info;
        // Only absolute names can be device nodes; "server:/export", "tmpfs" and the like are not.
        if (entry->mnt_fsname[0] == '/' && stat(entry->mnt_fsname, &info) == 0 && S_ISBLK(info.st_mode))
            table.byDevice[info.st_rdev] = entry->mnt_dir;
    }
    endmntent(stream);
}

struct BlockDevice
{
    std::string node;
    dev_t number;
};

// Device nodes of the "block" subsystem in udev's enumeration order.
std::vector<BlockDevice> EnumerateBlockDevices()
{
    std::vector<BlockDevice> devices;
    struct udev* context = udev_new();
    if (!context)
        return devices;
    struct udev_enumerate* enumeration = udev_enumerate_new(context);
    if (enumeration && udev_enumerate_add_match_subsystem(enumeration, "block") >= 0 &&
        udev_enumerate_scan_devices(enumeration) >= 0)
    {
        struct udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration))
        {
            char systemPath[kUdevPathSize];
            const char* name = udev_list_entry_get_name(entry);
            // The terminator needs a byte too: 2047 characters still fit, 2048 are skipped.
            if (!name || std::strlen(name) >= sizeof(systemPath))
                continue;
            std::strcpy(systemPath, name);
            struct udev_device* device = udev_device_new_from_syspath(context, systemPath);
            if (!device)
                continue;
            // node points into device, so it is copied into the vector before the unref below
            // frees it.
            const char* node = udev_device_get_devnode(device);
            if (node && std::strlen(node) < kUdevPathSize)
                devices.push_back({node, udev_device_get_devnum(device)});
            udev_device_unref(device);
        }
    }
    if (enumeration)
        udev_enumerate_unref(enumeration);
    udev_unref(context);
    return devices;
}

// Joins udev's block devices with the mount table, so items come out in udev's order. A device
// without a mount line adds nothing, and an empty table saves the enumeration.
void ListMountPoints(std::vector<_FSItem>& items)
{
    MountTable table;
    ReadMountTable(table);
    if (table.byName.empty())
        return;
    for (const BlockDevice& device : EnumerateBlockDevices())
    {
        // The number is tried first because names can differ: a volume mounted as /dev/mapper/data
        // and enumerated as /dev/dm-0 matches only by number. With number 0 the name alone
        // decides.
        auto byDevice = device.number != 0 ? table.byDevice.find(device.number) : table.byDevice.end();
        if (byDevice != table.byDevice.end())
        {
            items.push_back({byDevice->second, 0, true});
            continue;
        }
        auto byName = table.byName.find(device.node);
        if (byName != table.byName.end())
            items.push_back({byName->second, 0, true});
    }
}

}  // namespace

// Builds the complete result list before returning, so later calls walk a snapshot and do not see
// directory changes. The index is reserved first and handed back if the search fails; the slot
// stays Free until PublishSlot, which is what lets FreeFileIdx accept the index.
void* strgFindFileFirst(const char* pattern, char* name, unsigned nameLen, bool* isDir, uint64_t* size)
{
    SlotTableLock lock;
    uint64_t index = GetFreeFileIdx();
    if (index == 0)
    {
        OS_SetLastError(ENOMEM);
        return nullptr;
    }
    // Declared outside the try so the handler can delete a partly filled search; if new itself
    // threw, it is still null and delete does nothing.
    _FSSearch* search = nullptr;
    try
    {
        search = new _FSSearch;
        if (pattern && *pattern)
            ListDirectory(pattern, search->items);
        else
            ListMountPoints(search->items);
    }
    catch (const std::bad_alloc&)
    {
        delete search;
        FreeFileIdx(index);
        OS_SetLastError(ENOMEM);
        return nullptr;
    }
    if (search->items.empty())
    {
        delete search;
        FreeFileIdx(index);
        OS_SetLastError(ENOTDIR);
        return nullptr;
    }
    // Item 0 is delivered by this call, so with three items strgFindFileNext returns items 1 and 2
    // and then false.
    search->next = 1;
    CopyItem(search->items[0], name, nameLen, isDir, size);
    PublishSlot(index, SlotKind::Search, reinterpret_cast<int64_t>(search));
    return HandleFromIndex(index);
}

// Running off the end of the list gives false without setting a last error, and next stays put, so
// repeated calls keep returning false.
bool strgFindFileNext(void* handle, char* name, unsigned nameLen, bool* isDir, uint64_t* size)
{
    FileSlot* slot = SlotFromHandle(handle, SlotKind::Search);
    if (!slot)
        return false;
    _FSSearch* search = reinterpret_cast<_FSSearch*>(slot->descriptor);
    if (search->next >= search->items.size())
        return false;
    CopyItem(search->items[search->next], name, nameLen, isDir, size);
    ++search->next;
    return true;
}

void strgFindFileClose(void* handle)
{
    SlotTableLock lock;
    FileSlot* slot = BeginCloseSlot(handle, SlotKind::Search);
    if (!slot)
        return;
    // The search must go before ReleaseSlot, which zeroes descriptor and so loses the pointer.
    delete reinterpret_cast<_FSSearch*>(slot->descriptor);
    ReleaseSlot(IndexFromHandle(handle));
}
