// The files and directories the configurator reads and writes, gathered in one set so that the
// dialog's model can be run against a temporary tree. ForProgramData() gives the program's own set:
// configuration, log and font under the program-data path (ACQ_PROGRAM_DATA applies), the desktop
// entries and the mount table at their fixed system places.
//
// Threads: plain values, no state.
#pragma once

#include <string>

struct ConfiguratorPaths
{
    std::string logDirectory;     // <program data>/Velt/Log/Server (no trailing '/')
    std::string configDirectory;  // <program data>/Velt/Config/Server (no trailing '/')
    std::string fontFile;         // <program data>/Velt/Assets/Fonts/Roboto-Regular.ttf
    std::string autostartSource;  // the node's desktop entry, copied to enable start at log-in
    std::string autostartEntry;   // the autostart entry itself
    std::string mountTable;       // where the candidate recording drives are listed

    static ConfiguratorPaths ForProgramData();

    std::string LogFile() const { return logDirectory + "/Log.txt"; }
};

// Subdirectory of the program-data path that OpenLog is given.
constexpr const char* CONFIGURATOR_LOG_SUBDIRECTORY = "/Velt/Log/Server/";
