// The directories a program keeps under the program-data path: its lock file, its logs and the
// configuration. Missing ones are created (mode 0755, parents first), so that a fresh program-data
// directory works at once; one that cannot be created is reported as what it is, instead of surfacing
// later as a lock that "another instance" holds or a log that cannot be opened.
//
// Threads: the program's main thread, at start-up. No state.
#pragma once

#include <initializer_list>
#include <string>

// Makes <program data><relative> for each relative path ("/Velt/Log/Server"). False with
// "Cannot create the program-data directory <path>: <reason>" in *fault.
bool ProgramDataMakeDirectories(std::initializer_list<const char*> relative, std::string* fault);
