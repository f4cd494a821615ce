/*
 * Holds the manager's process-wide state and the small functions that change it. An error is set
 * as code and text together and also goes to the log. The topology is replaced as a whole under
 * g_ClusterTopologyLock, which the two cluster name functions take as well, so a reader gets
 * either the old name or the new one. InitGlobals starts the configuration library and
 * DeinitGlobals ends it.
 */
#include "Manager/ManagerGlobals.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "ConfigLib/ConfigLib.h"
#include "CtrlProtocol.h"
#include "LogLib/Log.h"

std::atomic<uint32_t> g_ulIP{MANAGER_IP__NOT_CHOSEN};
std::atomic<uint64_t> g_ullConnectedNodesMask{0};
uint32_t g_LastErrorCode = ERROR_CODE__NONE;
char g_szLastErrorText[g_uiErrorTextMaxLength] = {};
CONFIGURATION__GLOBAL g_ManagerGlobalConfig;
bool g_bAllowManagerOnThisMachine = false;
std::unique_ptr<ClusterTopology> g_ClusterTopology = std::make_unique<ClusterTopology>(0, "");
std::mutex g_ClusterTopologyLock;

void InitGlobals()
{
    g_ulIP = MANAGER_IP__NOT_CHOSEN;
    ClearManagerError();
    ConfigLib_Init(0);
    g_ullConnectedNodesMask = 0;
}

void DeinitGlobals()
{
    ConfigLib_DeInit();
}

void SetManagerError(uint32_t code, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(g_szLastErrorText, sizeof(g_szLastErrorText), format, arguments);
    va_end(arguments);
    g_LastErrorCode = code;
    Log(LOG_LEVEL_ERROR, "%s", g_szLastErrorText);
}

void ClearManagerError()
{
    g_LastErrorCode = ERROR_CODE__NONE;
    g_szLastErrorText[0] = 0;
}

uint32_t ManagerNodeCount()
{
    return g_ClusterTopology ? g_ClusterTopology->GetNodeCount() : 0;
}

bool IsNodeMarkedOffline(uint32_t node)
{
    // The range test comes first because a shift by a count outside 0 to 63 is undefined; node 3
    // then reads bit 2, mask value 4.
    return node >= 1 && node <= 64 && (g_ManagerGlobalConfig.NodesOffline >> (node - 1)) & 1;
}

void PublishClusterTopology(std::unique_ptr<ClusterTopology> topology)
{
    std::unique_ptr<ClusterTopology> old;
    {
        std::lock_guard<std::mutex> guard(g_ClusterTopologyLock);
        old = std::move(g_ClusterTopology);
        g_ClusterTopology = std::move(topology);
    }
    // The old tables are freed outside the lock.
}

bool ClusterNameMatches(const char* name)
{
    std::lock_guard<std::mutex> guard(g_ClusterTopologyLock);
    return g_ClusterTopology && strcasecmp(name, g_ClusterTopology->GetClusterName()) == 0;
}

void CopyClusterName(char (&name)[64])
{
    std::lock_guard<std::mutex> guard(g_ClusterTopologyLock);
    std::memset(name, 0, sizeof(name));
    if (g_ClusterTopology)
    {
        const char* source = g_ClusterTopology->GetClusterName();
        // At most 63 bytes are copied, so the last byte keeps the zero written above and the name
        // stays terminated.
        std::memcpy(name, source, strnlen(source, sizeof(name) - 1));
    }
}
