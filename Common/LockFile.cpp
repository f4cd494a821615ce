#include "Common/LockFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "sysport/sysport.h"

int LockFileTake(const char* relativePath, char* fullPath, size_t fullPathSize)
{
    // Without the program-data path the lock would land at the file-system root.
    char programData[2048] = {};
    if (!OS_GetProgramDataPath(programData, sizeof(programData)))
    {
        errno = ENAMETOOLONG;
        return -1;
    }
    char path[2048 + 256];
    const int written = std::snprintf(path, sizeof(path), "%s%s", programData, relativePath);
    if (written < 0 || static_cast<size_t>(written) >= sizeof(path))
    {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (fullPath && fullPathSize)
    {
        if (static_cast<size_t>(written) >= fullPathSize)
        {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::snprintf(fullPath, fullPathSize, "%s", path);
    }

    // Close-on-exec: processes started later (encoders, tools) must not inherit the lock.
    const int descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return -1;
    if (lockf(descriptor, F_TLOCK, 0) == 0)
        return descriptor;
    // lockf reports a held lock as EACCES or EAGAIN; EACCES would read as a permission problem.
    close(descriptor);
    errno = EWOULDBLOCK;
    return -1;
}
