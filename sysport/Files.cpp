// File and directory operations; each resets the last error and leaves errno on failure.
#include "SysportInternal.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

int Result(int systemResult)
{
    if (systemResult == 0)
        return 1;
    os_error_set(static_cast<uint32_t>(errno));
    return 0;
}

int NoPath()
{
    os_error_set(EINVAL);
    return 0;
}

}  // namespace

extern "C"
{
    // Within one file system; an existing file at newPath is replaced.
    int OS_MoveFile(const char* oldPath, const char* newPath)
    {
        os_error_reset();
        if (!oldPath || !newPath)
            return NoPath();
        return Result(rename(oldPath, newPath));
    }

    int OS_DeleteFile(const char* path)
    {
        os_error_reset();
        if (!path)
            return NoPath();
        return Result(unlink(path));
    }

    int OS_RemoveDirectory(const char* path)
    {
        os_error_reset();
        if (!path)
            return NoPath();
        return Result(rmdir(path));
    }

    // One level only; an existing directory fails with 17.
    int OS_CreateDirectory(const char* path, void*)
    {
        os_error_reset();
        if (!path)
            return NoPath();
        return Result(mkdir(path, 0775));
    }

}  // extern "C"
