// The snapshot behind a search handle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One search result: the entry's name (for a mount point the whole mount directory), its size
// (0 for directories and mount points) and whether it is a directory.
struct _FSItem
{
    std::string name;
    uint64_t size = 0;
    bool isDirectory = false;
};

// Results in discovery order and the index of the next one to deliver.
struct _FSSearch
{
    std::vector<_FSItem> items;
    uint32_t next = 0;
};
