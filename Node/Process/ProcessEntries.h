// ProcessEntries: the device entries of a PROCESS_START body, checked against the body before
// anything is taken from them. Each entry is a 408-byte RECORDED_DEVICE_INFO and its NUL-terminated
// data directory path; the next entry follows the path's NUL.
//
// Threads: none of its own; a pure function over the caller's memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CtrlProtocol.h"
#include "PostProcessor.h"

// The node's record of one device of a job.
struct PROCESS_DEVICE
{
    uint32_t deviceType;
    uint32_t deviceNumber;
    DEVICE_METADATA metadata;
    bool remote;
    std::string path;  // data directory, '/' separators
};

namespace ProcessEntries
{

// Takes `count` entries from the `size` bytes at `entries` (bytes after the last entry are ignored).
// False, with *devices emptied, when the count cannot fit in the body (an entry takes at least 409
// bytes), when an entry's fixed part or its path's NUL lies beyond the body, or when a path has
// 2,048 characters or more. Paths get '/' separators; remote is left false.
bool Parse(const void* entries, uint32_t count, uint64_t size, std::vector<PROCESS_DEVICE>* devices);

}  // namespace ProcessEntries
