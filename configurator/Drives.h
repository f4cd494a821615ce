// The candidate recording drives: mounts under /mnt or /media from the mount table, their free
// space and its text form.
//
// Threads: the main thread only; no state.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One offered recording drive.
struct DriveRecord
{
    std::string label;   // mount directory, " (", free space as FormatBytes gives it, ")"
    std::string path;    // mount directory as the mount table gives it
    uint64_t freeBytes;  // free bytes for unprivileged users when the list was built
};

// (device name, mount directory) of the mounts in mountTable, in table order, whose directory
// contains "/mnt" or "/media". Empty when the table cannot be opened.
std::vector<std::pair<std::string, std::string>> GetMounts(const std::string& mountTable);

// Free bytes for unprivileged users on the file system holding path; all bits set on failure.
uint64_t GetAvailableSpace(const char* path);

// The amount with two decimals and its unit ("B", "KB", "MB", "GB", "TB"): 1536 gives "1.50 KB".
// The amount is shifted down in steps of 1024 before the last division, so dropped bits are lost
// (1048575 gives "1024.00 KB"); a negative amount stays in bytes ("-1.00 B").
std::string FormatBytes(long long bytes);
