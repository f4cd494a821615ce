/*
 * Builds the configurator's real path set from the program-data directory and fixed system
 * locations.
 */
#include "configurator/ConfiguratorPaths.h"

#include "sysport/sysport.h"

ConfiguratorPaths ConfiguratorPaths::ForProgramData()
{
    char programData[2048] = {};
    // On failure the base becomes empty, so the paths start at the root, as in /Velt/Log/Server.
    if (!OS_GetProgramDataPath(programData, sizeof(programData)))
        programData[0] = 0;
    std::string base = programData;
    ConfiguratorPaths paths;
    paths.logDirectory = base + "/Velt/Log/Server";
    paths.configDirectory = base + "/Velt/Config/Server";
    paths.fontFile = base + "/Velt/Assets/Fonts/Roboto-Regular.ttf";
    paths.autostartSource = "/usr/share/applications/StartAcqNode.desktop";
    paths.autostartEntry = "/etc/xdg/autostart/StartAcqNode.desktop";
    paths.mountTable = "/etc/mtab";
    return paths;
}
