// StorageFile: the few whole-buffer steps that the recording tree and the recording writer take on
// libstorio handles, with the failure reason kept the way the storage messages need it.
//
// Threads: none of its own; a handle is used by one thread at a time (libstorio's rule).
#pragma once

#include <cstdint>

namespace StorageFile
{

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

// Reads up to size bytes from the start of the file at path. False when the file does not open;
// otherwise *got holds the bytes read (fewer when the file is shorter or a read fails).
bool ReadStart(const char* path, void* data, uint32_t size, uint32_t* got);

// Which step of reading the start of a file failed.
enum READ_STEP : uint32_t
{
    READ_STEP__DONE = 0,
    READ_STEP__OPEN,
    READ_STEP__SIZE,
    READ_STEP__ALLOCATE,
    READ_STEP__READ,
};
// Reads the first min(file size, limit) bytes (limit below 4 GiB) of the file into a block from
// malloc (*block, freed by the caller; null on failure). *size: the file's size once taken. The
// reason of a failure is left in the last error.
READ_STEP ReadFileStart(const char* path, uint64_t limit, void** block, uint64_t* size);

// Creates path (create-new, buffered), writes size bytes and closes it with flush. *opened tells
// whether the file was created, so that the caller knows which step failed and what to remove.
bool WriteNewFile(const char* path, const void* data, uint32_t size, bool* opened);

}  // namespace StorageFile
