#include "Node/Storage/StorageFile.h"

#include <cerrno>
#include <cstdint>

#include "storio/storio.h"
#include "sysport/sysport.h"

namespace StorageFile {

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
    if (offset > static_cast<uint64_t>(INT64_MAX))
    {
        OS_SetLastError(EINVAL);
        return false;
    }
    errno = 0;
    if (strgSetFilePos(handle, static_cast<int64_t>(offset)))
        return true;
    // libstorio leaves the last error alone on a failed seek; the reason is in errno.
    OS_SetLastError(errno ? static_cast<uint32_t>(errno) : EBADF);
    return false;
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
    return strgCloseFile(handle, true);
}

}  // namespace StorageFile
