/*
 * Turns libstorio calls that may move fewer bytes than asked into steps that succeed or fail as a
 * whole, with the reason in the last error. ReadFileStart and WriteNewFile open, transfer through
 * ReadAll or WriteAll, and close; both carry the last error past the close. ReadStart is the
 * lenient one: it keeps what it got.
 */
#include "Node/Storage/StorageFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "storio/storio.h"
#include "sysport/sysport.h"

namespace StorageFile
{

Failure Failure::Now()
{
    return Failure{strgGetLastError(), OS_GetLastError()};
}

bool Failure::StorageFull() const
{
    return code == STRG_ERROR_STORAGE_FULL;
}

bool WriteAll(void* handle, const void* data, uint32_t size)
{
    unsigned done = 0;
    if (!strgWriteFile(handle, data, size, &done))
        return false;
    if (done == size)
        return true;
    OS_SetLastError(ENOSPC);
    return false;
}

bool ReadAll(void* handle, void* data, uint32_t size)
{
    auto* bytes = static_cast<uint8_t*>(data);
    uint32_t total = 0;
    while (total < size)
    {
        unsigned done = 0;
        if (!strgReadFile(handle, bytes + total, size - total, &done))
            return false;
        // A read of no bytes is the end of the file; without this test the loop would never end.
        if (done == 0)
        {
            OS_SetLastError(ENODATA);
            return false;
        }
        total += done;
    }
    return true;
}

bool Seek(void* handle, uint64_t offset)
{
    // The library takes a signed position, so a larger offset would turn negative in the cast.
    if (offset > static_cast<uint64_t>(INT64_MAX))
    {
        OS_SetLastError(EINVAL);
        return false;
    }
    // Cleared so that an older errno is not taken for the reason of this seek.
    errno = 0;
    if (strgSetFilePos(handle, static_cast<int64_t>(offset)))
        return true;
    // libstorio leaves the last error alone on a failed seek; the reason is in errno.
    OS_SetLastError(errno ? static_cast<uint32_t>(errno) : EBADF);
    return false;
}

bool ReadStart(const char* path, void* data, uint32_t size, uint32_t* got)
{
    *got = 0;
    void* handle = strgOpenFileForRead(path, false);
    if (!handle)
        return false;
    auto* bytes = static_cast<uint8_t*>(data);
    while (*got < size)
    {
        unsigned done = 0;
        // An error and the end of the file both just stop the loop, so callers compare *got with
        // size.
        if (!strgReadFile(handle, bytes + *got, size - *got, &done) || done == 0)
            break;
        *got += done;
    }
    strgCloseFile(handle, false);
    return true;
}

READ_STEP ReadFileStart(const char* path, uint64_t limit, void** block, uint64_t* size)
{
    *block = nullptr;
    *size = 0;
    void* handle = strgOpenFileForRead(path, false);
    if (!handle)
        return READ_STEP__OPEN;
    READ_STEP step = READ_STEP__DONE;
    if (!strgGetFileSize(handle, size))
        step = READ_STEP__SIZE;
    // *size keeps the full size: a 100-byte file with limit 64 gives a 64-byte block and *size
    // 100, which shows the caller that the file was cut.
    const uint64_t bytes = *size < limit ? *size : limit;
    // malloc(0) may return null, and an empty file would then pass for a lack of memory.
    void* data = step == READ_STEP__DONE ? std::malloc(bytes ? bytes : 1) : nullptr;
    if (step == READ_STEP__DONE && !data)
    {
        step = READ_STEP__ALLOCATE;
        OS_SetLastError(ENOMEM);
    }
    if (step == READ_STEP__DONE && !ReadAll(handle, data, static_cast<uint32_t>(bytes)))
        step = READ_STEP__READ;
    const uint32_t error = OS_GetLastError();
    strgCloseFile(handle, false);
    if (step != READ_STEP__DONE)
    {
        std::free(data);
        OS_SetLastError(error);
        return step;
    }
    *block = data;
    return READ_STEP__DONE;
}

bool WriteNewFile(const char* path, const void* data, uint32_t size, bool* opened)
{
    *opened = false;
    void* handle = strgOpenFileForWrite(path, STRG_CREATE_NEW, false);
    if (!handle)
        return false;
    *opened = true;
    if (!WriteAll(handle, data, size))
    {
        const Failure failure = Failure::Now();
        strgCloseFile(handle, false);
        OS_SetLastError(failure.system);
        return false;
    }
    // The close flushes, so its result counts too; *opened stays true when it fails.
    return strgCloseFile(handle, true);
}

}  // namespace StorageFile
