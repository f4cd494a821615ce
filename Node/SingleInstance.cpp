#include "Node/SingleInstance.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "sysport/sysport.h"

int g_hSingleInstanceFile = -1;
char szLockFileFullPath[2048] = {};

bool SingleInstanceEnter(uint32_t instance)
{
    char programData[2048] = {};
    OS_GetProgramDataPath(programData, sizeof(programData));
    programData[sizeof(programData) - 1] = 0;
    int written;
    if (instance > 1)
        written = std::snprintf(szLockFileFullPath, sizeof(szLockFileFullPath), "%s/Velt/node_lock%u", programData, instance);
    else
        written = std::snprintf(szLockFileFullPath, sizeof(szLockFileFullPath), "%s/Velt/node_lock", programData);
    if (written < 0 || static_cast<size_t>(written) >= sizeof(szLockFileFullPath))
        return false;

    // Close-on-exec: encoder processes started later must not keep the file open.
    g_hSingleInstanceFile = open(szLockFileFullPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (g_hSingleInstanceFile < 0)
        return false;
    return lockf(g_hSingleInstanceFile, F_TLOCK, 0) == 0;
}

void SingleInstanceLeave()
{
    if (g_hSingleInstanceFile >= 0)
        close(g_hSingleInstanceFile);
    g_hSingleInstanceFile = -1;
}

bool CheckCPUSupport()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return true;
    std::printf("\nError: The Veltrane AcqNode requires CPU with AVX-2 instruction support\n");
    std::fflush(stdout);
    return false;
}

bool CheckOSSupport()
{
    return true;
}
