// Storage queries, the local-disk test, the path forwarders and the storage error codes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <libudev.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include "storio/storio.h"
#include "sysport/sysport.h"

namespace
{

bool StatVfs(const char* path, struct statvfs* info)
{
    OS_SetLastError(0);
    if (!path)
    {
        OS_SetLastError(EINVAL);
        return false;
    }
    if (statvfs(path, info) != 0)
    {
        OS_SetLastError(errno);
        return false;
    }
    return true;
}

// Direct-I/O alignment the kernel reports for path (statx STATX_DIOALIGN), 0 when it reports none:
// older kernels and C libraries, and most file systems for anything but regular files.
uint64_t StatxDirectIoAlignment(const char* path)
{
#ifdef STATX_DIOALIGN
    struct statx info;
    if (statx(AT_FDCWD, path, 0, STATX_DIOALIGN, &info) == 0 && (info.stx_mask & STATX_DIOALIGN))
    {
        uint64_t offsetAlign = info.stx_dio_offset_align;
        uint64_t memoryAlign = info.stx_dio_mem_align;
        return offsetAlign > memoryAlign ? offsetAlign : memoryAlign;
    }
#else
    (void)path;
#endif
    return 0;
}

// Logical block size of the block device (the whole disk for a partition) that holds path;
// 0 when path does not lie on a block device udev knows.
uint64_t DeviceLogicalBlockSize(const char* path)
{
    struct stat info;
    if (stat(path, &info) != 0 || major(info.st_dev) == 0)
        return 0;
    struct udev* context = udev_new();
    if (!context)
        return 0;
    uint64_t size = 0;
    struct udev_device* device = udev_device_new_from_devnum(context, 'b', info.st_dev);
    if (device)
    {
        const char* value = udev_device_get_sysattr_value(device, "queue/logical_block_size");
        if (!value)
        {
            struct udev_device* disk = udev_device_get_parent_with_subsystem_devtype(device, "block", "disk");
            if (disk)
                value = udev_device_get_sysattr_value(disk, "queue/logical_block_size");
        }
        if (value)
            size = std::strtoull(value, nullptr, 10);
        udev_device_unref(device);
    }
    udev_unref(context);
    return size;
}

uint64_t RoundUpToPowerOfTwo(uint64_t value)
{
    uint64_t result = 1;
    while (result < value)
        result <<= 1;
    return result;
}

}  // namespace

uint64_t strgGetFreeDiskSpace(const char* path)
{
    struct statvfs info;
    if (!StatVfs(path, &info))
        return 0;
    return static_cast<uint64_t>(info.f_bavail) * info.f_bsize;
}

uint64_t strgGetTotalDiskSpace(const char* path)
{
    struct statvfs info;
    if (!StatVfs(path, &info))
        return 0;
    return static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
}

unsigned strgGetSectorSize(const char* path)
{
    struct statvfs info;
    if (!StatVfs(path, &info))
        return 0;
    // The file-system block size is not the device's direct-I/O alignment everywhere (a 4 KiB
    // sector disk under a 1 KiB block file system, file systems with their own limits): take
    // the largest requirement anyone reports.
    uint64_t alignment = info.f_bsize;
    uint64_t kernelAlignment = StatxDirectIoAlignment(path);
    if (kernelAlignment == 0)
        kernelAlignment = DeviceLogicalBlockSize(path);
    if (kernelAlignment > alignment)
        alignment = kernelAlignment;
    alignment = RoundUpToPowerOfTwo(alignment);
    return alignment > 0x80000000u ? 0x80000000u : static_cast<unsigned>(alignment);
}

bool strgIsLocalDisk(const char* path)
{
    struct stat info;
    if (!path || stat(path, &info) != 0)
        return false;
    char deviceId[64];
    std::snprintf(deviceId, sizeof(deviceId), "b%i:%i", static_cast<int>(major(info.st_dev)),
                  static_cast<int>(minor(info.st_dev)));
    struct udev* context = udev_new();
    if (!context)
        return false;
    struct udev_device* device = udev_device_new_from_device_id(context, deviceId);
    bool local = device != nullptr;
    if (device)
        udev_device_unref(device);
    udev_unref(context);
    return local;
}

bool strgCreateDirectory(const char* path)
{
    return OS_CreateDirectory(path, nullptr) != 0;
}

bool strgDeleteDirectory(const char* path)
{
    return OS_RemoveDirectory(path) != 0;
}

bool strgMoveFile(const char* from, const char* to)
{
    return OS_MoveFile(from, to) != 0;
}

bool strgDeleteFile(const char* path)
{
    return OS_DeleteFile(path) != 0;
}

unsigned strgGetLastError(void)
{
    switch (OS_GetLastError())
    {
    case 0: return STRG_ERROR_NONE;
    case EEXIST: return STRG_ERROR_ALREADY_EXISTS;
    case ENOSPC:
    case EDQUOT: return STRG_ERROR_STORAGE_FULL;
    case ENOENT: return STRG_ERROR_NOT_FOUND;
    case ENOTDIR: return STRG_ERROR_NO_MORE_FILES;
    default: return STRG_ERROR_OTHER;
    }
}
