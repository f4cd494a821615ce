/*
 * Holds the process-wide state that other code reaches as plain externs, and builds and tears it
 * down. InitGlobals creates the status record and text buffers, reads the machine figures and
 * makes both locks afresh before it initialises the configuration library; DeinitGlobals releases
 * them, that library last. Outside that span the three pointers are null.
 */
#include "Node/Globals.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ConfigLib/ConfigLib.h"
#include "sysport/sysport.h"

NodeStatus* g_pStatus = nullptr;
char* g_szLastErrorText = nullptr;
char* g_szLastErrorText_tmp = nullptr;
uint32_t g_LastErrorCode = ERROR_CODE__NONE;
thread_local bool g_bDontSetAnyErrors = false;
// Usable (recursive) before InitGlobals, so that a failure reported during static start-up cannot
// meet an unusable lock; InitGlobals makes them afresh.
pthread_mutex_t g_gsErrorSync = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t g_gsStartStopSync = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
uint32_t g_uiCPUCount = 0;
uint64_t g_ullRDTCSFreq = 0;
uint32_t g_uiCurVer = 0;

uint32_t GetNodeVersion()
{
    return 0x04020100;
}

void GetMachineName(char* out, uint32_t size)
{
    if (!out || size == 0)
        return;
    out[0] = 0;
    char name[256] = {};
    // POSIX leaves it open whether a cut name is terminated, so the last byte of the zeroed buffer
    // is held back.
    if (gethostname(name, sizeof(name) - 1) != 0)
        name[0] = 0;
    // One byte stays free for the NUL: a 12-character name with size 8 gives 7 characters and the
    // NUL in out[7].
    const size_t length = strnlen(name, size - 1);
    std::memcpy(out, name, length);
    out[length] = 0;
}

void InitGlobals(uint32_t instance)
{
    g_pStatus = new NodeStatus();
    g_LastErrorCode = ERROR_CODE__NONE;
    g_szLastErrorText = static_cast<char*>(std::calloc(g_uiErrorTextMaxLength, 1));
    g_szLastErrorText_tmp = static_cast<char*>(std::calloc(g_uiErrorTextMaxLength, 1));
    g_uiCPUCount = OS_GetCPUCount();
    g_ullRDTCSFreq = OS_QueryPerformanceFrequency();
    g_uiCurVer = GetNodeVersion();
    OS_InitializeGuardedCodeSection(&g_gsStartStopSync);
    OS_InitializeGuardedCodeSection(&g_gsErrorSync);
    ConfigLib_Init(instance);
}

void DeinitGlobals()
{
    OS_DeleteGuardedCodeSection(&g_gsErrorSync);
    OS_DeleteGuardedCodeSection(&g_gsStartStopSync);
    std::free(g_szLastErrorText);
    std::free(g_szLastErrorText_tmp);
    g_szLastErrorText = nullptr;
    g_szLastErrorText_tmp = nullptr;
    delete g_pStatus;
    g_pStatus = nullptr;
    ConfigLib_DeInit();
}

void SetState(GENERAL_STATE state)
{
    // Without a status record the state is dropped.
    if (g_pStatus)
        g_pStatus->SetState(state);
}
