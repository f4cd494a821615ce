/*
 * Holds the manager's lock file open through one global descriptor, which also serves as the held
 * flag: a repeated leave finds -1 and does nothing.
 */
#include "Manager/SingleInstance.h"

#include <unistd.h>

#include "Common/LockFile.h"

int g_hSingleInstanceFile = -1;
char g_szLockFileFullPath[2048] = {};

bool SingleInstanceEnter()
{
    g_hSingleInstanceFile = LockFileTake("/Velt/node_manager_lock", g_szLockFileFullPath, sizeof(g_szLockFileFullPath));
    return g_hSingleInstanceFile >= 0;
}

void SingleInstanceLeave()
{
    if (g_hSingleInstanceFile >= 0)
        close(g_hSingleInstanceFile);
    g_hSingleInstanceFile = -1;
}
