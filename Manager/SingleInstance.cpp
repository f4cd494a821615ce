#include "Manager/SingleInstance.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "sysport/sysport.h"

int g_hSingleInstanceFile = -1;

bool SingleInstanceEnter()
{
    char programData[2048] = {};
    OS_GetProgramDataPath(programData, sizeof(programData));
    programData[sizeof(programData) - 1] = 0;
    char path[2100];
    const int written = std::snprintf(path, sizeof(path), "%s/Velt/node_manager_lock", programData);
    if (written < 0 || size_t(written) >= sizeof(path)) return false;
    g_hSingleInstanceFile = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (g_hSingleInstanceFile < 0) return false;
    if (lockf(g_hSingleInstanceFile, F_TLOCK, 0) == 0) return true;
    SingleInstanceLeave();
    return false;
}

void SingleInstanceLeave()
{
    if (g_hSingleInstanceFile >= 0) close(g_hSingleInstanceFile);
    g_hSingleInstanceFile = -1;
}
