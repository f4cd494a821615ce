// Config: the text configuration push and the saving of the general storage path.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/PluginName.h"

namespace {

// A producer of a pushed text must stay a file name: the node looks it up in the producer
// directories of its environment and never takes a path from a client.
bool IsBareFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

// Every plugin a pushed local text names is loaded by the node ("lib" + name + ".so", the
// post-processing plugin by exactly its name), so each must be a plain name.
bool NamesArePlain(const CONFIG_TEXT_VALUES& values)
{
    for (const std::string& plugin : values.pluginNames)
        if (!IsSafePluginName(plugin.c_str()))
            return false;
    for (const std::string& producer : values.producers)
        if (!IsBareFileName(producer))
            return false;
    return true;
}

}  // namespace

bool Config::PushNewConfig_Text(const char* globalText, const char* localText)
{
    // Both texts are read with the line rules of the files and checked before either is stored, so
    // that a refused push changes nothing.
    const bool hasGlobal = globalText && globalText[0];
    const bool hasLocal = localText && localText[0];
    CONFIG_TEXT_VALUES values;
    if (hasGlobal)
    {
        const CONFIGURATION__GLOBAL* global = m_pGlobal ? m_pGlobal : ConfigFile_GetStructPtr_Global();
        // The loader keeps the last ClusterName line of the file.
        if (!global || !ConfigLib_Scan_Text(globalText, false, &values) || values.clusterNames.empty() ||
            values.clusterNames.back() != global->ClusterName)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Supplied global config doesn't have matching ClusterName");
            return false;
        }
    }
    if (hasLocal)
    {
        const CONFIGURATION__LOCAL* local = m_pLocal ? m_pLocal : ConfigFile_GetStructPtr_Local();
        // The loader refuses a file that defines NodeID twice.
        if (!local || !ConfigLib_Scan_Text(localText, true, &values) || values.nodeIDs.size() != 1 ||
            values.nodeIDs[0] != local->NodeID)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Supplied local config doesn't have matching NodeID");
            return false;
        }
        if (!NamesArePlain(values))
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Invalid plugin name in pushed configuration");
            return false;
        }
    }

    if (hasGlobal && !ConfigLib_File_Save_Global(globalText))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to save global config (%u)", static_cast<unsigned>(errno));
        return false;
    }
    if (hasLocal && !ConfigLib_File_Save_Local(localText))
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
