#include "Manager/SingleInstance.h"

#include <unistd.h>

#include "Common/LockFile.h"

int g_hSingleInstanceFile = -1;

bool SingleInstanceEnter()
{
    g_hSingleInstanceFile = LockFileTake("/Velt/node_manager_lock", nullptr, 0);
    return g_hSingleInstanceFile >= 0;
}

void SingleInstanceLeave()
{
    if (g_hSingleInstanceFile >= 0) close(g_hSingleInstanceFile);
    g_hSingleInstanceFile = -1;
}
