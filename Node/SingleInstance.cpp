/*
 * Keeps a second node of the same instance from running by holding a lock file's descriptor in a
 * global, and tests the processor for AVX2.
 */
#include "Node/SingleInstance.h"

#include <cstdio>
#include <unistd.h>

#include "Common/LockFile.h"

int g_hSingleInstanceFile = -1;
char szLockFileFullPath[2048] = {};

bool SingleInstanceEnter(uint32_t instance)
{
    // Instances 0 and 1 share one file.
    char name[32];
    // Instance 3 gets /Velt/node_lock3.
    if (instance > 1)
        std::snprintf(name, sizeof(name), "/Velt/node_lock%u", instance);
    else
        std::snprintf(name, sizeof(name), "/Velt/node_lock");
    g_hSingleInstanceFile = LockFileTake(name, szLockFileFullPath, sizeof(szLockFileFullPath));
    return g_hSingleInstanceFile >= 0;
}

void SingleInstanceLeave()
{
    if (g_hSingleInstanceFile >= 0)
        close(g_hSingleInstanceFile);
    // Back to -1 so that a repeated call does not close a descriptor number reused since.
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
