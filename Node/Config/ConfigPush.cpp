// Config: the text configuration push and the saving of the general storage path.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"

bool Config::PushNewConfig_Text(const char* globalText, const char* localText)
{
    const CONFIGURATION__GLOBAL* global = m_pGlobal ? m_pGlobal : ConfigFile_GetStructPtr_Global();
    if (globalText && globalText[0])
    {
        // The pushed text must name this cluster exactly as written by the configuration files.
        char needle[CONFIG_NAME_SIZE + 32];
        std::snprintf(needle, sizeof(needle), "ClusterName = \"%s\"", global ? global->ClusterName : "");
        if (!global || !std::strstr(globalText, needle))
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Supplied global config doesn't have matching ClusterName");
            return false;
        }
        if (!ConfigLib_File_Save_Global(globalText))
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to save global config (%u)", static_cast<unsigned>(errno));
            return false;
        }
    }
    if (!localText || !localText[0])
        return true;

    const CONFIGURATION__LOCAL* local = m_pLocal ? m_pLocal : ConfigFile_GetStructPtr_Local();
    char needle[32];
    std::snprintf(needle, sizeof(needle), "NodeID = %u", local ? local->NodeID : 0u);
    if (!local || !std::strstr(localText, needle))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Supplied local config doesn't have matching NodeID");
        return false;
    }
    if (!ConfigLib_File_Save_Local(localText))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to save local config (%u)", static_cast<unsigned>(errno));
        return false;
    }
    return true;
}

void Config::GeneralStoragePath_SaveToConfig()
{
    if (!m_pGlobal)
        return;
    std::memcpy(m_pGlobal->GeneralStoragePath, m_szGeneralStoragePath, sizeof(m_pGlobal->GeneralStoragePath));
    m_pGlobal->GeneralStoragePath[sizeof(m_pGlobal->GeneralStoragePath) - 1] = 0;
    if (!ConfigLib_Save_Global(m_pGlobal))
        Log(LOG_LEVEL_ERROR, "Failed to save global config (%u)", static_cast<unsigned>(errno));
}
