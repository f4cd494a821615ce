/*
 * Supplies the drive list's raw material: mounts filtered from the mount table, the free space of
 * a path, and a readable size. The functions share no state, and failures come back as values, an
 * empty list or all bits set, not as exceptions of their own.
 */
#include "configurator/Drives.h"

#include <cstdio>
#include <mntent.h>
#include <sys/statvfs.h>

std::vector<std::pair<std::string, std::string>> GetMounts(const std::string& mountTable)
{
    std::vector<std::pair<std::string, std::string>> mounts;
    FILE* table = setmntent(mountTable.c_str(), "r");
    if (!table)
        return mounts;
    std::printf("found mounted devices: \n");
    mntent entry;
    char buffer[8192];
    while (getmntent_r(table, &entry, buffer, sizeof(buffer)))
    {
        // Copied because the entry's strings point into the buffer, which the next read
        // overwrites.
        std::string directory = entry.mnt_dir;
        if (directory.find("/mnt") == std::string::npos && directory.find("/media") == std::string::npos)
            continue;
        std::printf("%s : %s\n", entry.mnt_fsname, entry.mnt_dir);
        mounts.emplace_back(entry.mnt_fsname, std::move(directory));
    }
    std::fflush(stdout);
    endmntent(table);
    return mounts;
}

uint64_t GetAvailableSpace(const char* path)
{
    struct statvfs status;
    if (statvfs(path, &status) != 0)
        return UINT64_MAX;
    return static_cast<uint64_t>(status.f_bsize) * static_cast<uint64_t>(status.f_bavail);
}

std::string FormatBytes(long long bytes)
{
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    if (bytes > 1023)
    {
        // TB is the fallback, so larger amounts stay in TB, such as "2048.00 TB".
        unit = 4;
        for (int i = 1; i <= 4; ++i)
        {
            if ((bytes >> (10 * i)) <= 1023)
            {
                unit = i;
                break;
            }
        }
        // Shifts one step less than the unit needs, leaving the last division to give the
        // decimals: 5368709120 becomes 5120 MB, then "5.00 GB".
        value = static_cast<double>(bytes >> (10 * (unit - 1))) / 1024.0;
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%.2f %s", value, units[unit]);
    return text;
}
