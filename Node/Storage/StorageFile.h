// StorageFile: the few whole-buffer steps that the recording tree and the recording writer take on
// libstorio handles, with the failure reason kept the way the storage messages need it.
//
// Threads: none of its own; a handle is used by one thread at a time (libstorio's rule).
#pragma once

#include <cstdint>

namespace StorageFile {

// The reason of the last failure on this thread: libstorio's storage code (STRG_ERROR_*) and the
// operating system's error number. Take it right after the failing call.
struct Failure
{
    unsigned code;
    uint32_t system;

    static Failure Now();
    bool StorageFull() const;
};

// The two forms of a failure message: the storage-full form (arguments as the caller gives them) and
// the other form, which also shows the system error.
struct Messages
{
    const char* full;
    const char* other;
};

// One write of size bytes at the current position; true only when every byte was written. A write
// cut short leaves ENOSPC as the last error, as the kernel gives for the next one on a full disk.
bool WriteAll(void* handle, const void* data, uint32_t size);
// Reads size bytes from the current position (as many calls as it takes); a file that ends first
// leaves ENODATA as the last error.
bool ReadAll(void* handle, void* data, uint32_t size);
// Positions at offset; the reason of a failure is left as the last error.
bool Seek(void* handle, uint64_t offset);

// Creates path (create-new, buffered), writes size bytes and closes it with flush. *opened tells
// whether the file was created, so that the caller knows which step failed and what to remove.
bool WriteNewFile(const char* path, const void* data, uint32_t size, bool* opened);

}  // namespace StorageFile
