// Private to libsysport (and its tests): the memory a process may still take, from the kernel's
// estimate and from the memory limits of every control group the process is in. The files are read
// below a root directory ("" on the machine itself), so that the tests can lay out the files of
// version 1 and version 2 hierarchies, nested limits included, without having them on the machine.
//
// Version 1: the memory controller's hierarchy has memory.limit_in_bytes and memory.usage_in_bytes
// in each group; version 2: memory.max ("max" without a limit) and memory.current. A group's limit
// binds its whole subtree, so the process's own group and each group above it (up to the root of
// the mounted hierarchy) are read; a group without the files (the root of version 2) has no limit.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace sysport
{

// The first number after `key` at the start of a line (whitespace-separated); false when absent,
// unreadable or not a number ("max").
inline bool ReadNumberAfter(const std::string& path, const char* key, uint64_t* value)
{
    FILE* file = fopen(path.c_str(), "r");
    if (!file)
        return false;
    char line[512];
    bool found = false;
    const size_t keyLength = strlen(key);
    while (!found && fgets(line, sizeof(line), file))
    {
        if (strncmp(line, key, keyLength) != 0)
            continue;
        const char* start = line + keyLength;
        while (*start == ' ' || *start == '\t')
            ++start;
        if (*start < '0' || *start > '9')
            break;
        char* end = nullptr;
        errno = 0;
        const unsigned long long number = strtoull(start, &end, 10);
        found = end != start && errno == 0;
        if (found)
            *value = number;
    }
    fclose(file);
    return found;
}

// Whole lines of a small text file, without their line ends; empty when unreadable.
inline std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    FILE* file = fopen(path.c_str(), "r");
    if (!file)
        return lines;
    std::string line;
    for (int c = fgetc(file); c != EOF; c = fgetc(file))
    {
        if (c != '\n')
        {
            line += static_cast<char>(c);
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    if (!line.empty())
        lines.push_back(line);
    fclose(file);
    return lines;
}

// mountinfo writes blanks, tabs, newlines and backslashes of paths as \ooo.
inline std::string UnescapeMountPath(const std::string& text)
{
    std::string path;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] >= '0' &&
            text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7')
        {
            path += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        }
        else
        {
            path += text[i];
        }
    }
    return path;
}

inline std::vector<std::string> SplitFields(const std::string& text, char separator)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;)
    {
        const size_t end = text.find(separator, start);
        fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return fields;
        start = end + 1;
    }
}

enum class ControlGroupVersion
{
    V1Memory,
    V2
};

struct ControlGroupMount
{
    ControlGroupVersion version;
    std::string root;        // the group of the hierarchy that is mounted there
    std::string mountPoint;  // where, below the root directory
};

// The mounts of the version-2 hierarchy and of version-1 hierarchies with the memory controller.
inline std::vector<ControlGroupMount> ControlGroupMounts(const std::string& rootDirectory)
{
    std::vector<ControlGroupMount> mounts;
    for (const std::string& line : ReadLines(rootDirectory + "/proc/self/mountinfo"))
    {
        // ID, parent, device, root, mount point, options, optional fields ..., "-", type, source,
        // super options.
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        const std::vector<std::string> left = SplitFields(line.substr(0, dash), ' ');
        const std::vector<std::string> right = SplitFields(line.substr(dash + 3), ' ');
        if (left.size() < 5 || right.size() < 3)
            continue;
        ControlGroupMount mount{ControlGroupVersion::V2, UnescapeMountPath(left[3]), UnescapeMountPath(left[4])};
        if (right[0] == "cgroup2")
        {
            mounts.push_back(mount);
            continue;
        }
        if (right[0] != "cgroup")
            continue;
        for (const std::string& option : SplitFields(right[2], ','))
            if (option == "memory")
            {
                mount.version = ControlGroupVersion::V1Memory;
                mounts.push_back(mount);
                break;
            }
    }
    return mounts;
}

// The process's group in the version-2 hierarchy ("0::path") or in the version-1 hierarchy whose
// controllers include memory; false when the process is in none.
inline bool ProcessControlGroup(const std::string& rootDirectory, ControlGroupVersion version, std::string* path)
{
    for (const std::string& line : ReadLines(rootDirectory + "/proc/self/cgroup"))
    {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const bool matches = version == ControlGroupVersion::V2
                                 ? line.compare(0, first, "0") == 0 && controllers.empty()
                                 : !controllers.empty() && [&] {
                                       for (const std::string& name : SplitFields(controllers, ','))
                                           if (name == "memory")
                                               return true;
                                       return false;
                                   }();
        if (matches)
        {
            *path = line.substr(second + 1);
            return true;
        }
    }
    return false;
}

// What the limit of one group leaves: limit - usage (0 when the usage is at or above the limit);
// false when the group has no limit or its files cannot be read.
inline bool GroupHeadroom(const std::string& directory, ControlGroupVersion version, uint64_t* headroom)
{
    const bool v1 = version == ControlGroupVersion::V1Memory;
    uint64_t limit = 0, usage = 0;
    if (!ReadNumberAfter(directory + (v1 ? "/memory.limit_in_bytes" : "/memory.max"), "", &limit))
        return false;
    if (!ReadNumberAfter(directory + (v1 ? "/memory.usage_in_bytes" : "/memory.current"), "", &usage))
        return false;
    *headroom = limit > usage ? limit - usage : 0;
    return true;
}

// The smallest headroom of the process's groups and all groups above them, in every mounted memory
// hierarchy; UINT64_MAX without any limit.
inline uint64_t ControlGroupHeadroom(const std::string& rootDirectory)
{
    uint64_t smallest = UINT64_MAX;
    for (const ControlGroupMount& mount : ControlGroupMounts(rootDirectory))
    {
        std::string path;
        if (!ProcessControlGroup(rootDirectory, mount.version, &path) || path.empty() || path[0] != '/')
            continue;
        // The group's path is relative to the hierarchy's root; the mount shows the part from its own
        // root down. A group outside what is mounted cannot be read there.
        std::string below;
        if (mount.root == "/")
        {
            below = path == "/" ? "" : path;
        }
        else if (path == mount.root)
        {
            below = "";
        }
        else if (path.compare(0, mount.root.size(), mount.root) == 0 && path[mount.root.size()] == '/')
        {
            below = path.substr(mount.root.size());
        }
        else
        {
            continue;
        }
        if (below.find("/..") != std::string::npos)
            continue;
        const std::string top = rootDirectory + mount.mountPoint;
        for (;;)
        {
            uint64_t headroom = 0;
            if (GroupHeadroom(top + below, mount.version, &headroom) && headroom < smallest)
                smallest = headroom;
            if (below.empty())
                break;
            below.resize(below.rfind('/'));
        }
    }
    return smallest;
}

// MemAvailable (which counts reclaimable caches), bounded by every control group's headroom;
// `fallback` when the kernel's estimate cannot be read.
inline uint64_t AvailableMemoryUnder(const std::string& rootDirectory, uint64_t fallback)
{
    uint64_t available = 0;
    if (ReadNumberAfter(rootDirectory + "/proc/meminfo", "MemAvailable:", &available))
        available *= 1024;  // kB
    else
        available = fallback;
    const uint64_t headroom = ControlGroupHeadroom(rootDirectory);
    return headroom < available ? headroom : available;
}

}  // namespace sysport
