// acqctl: the stand-in remote client. Connects to the manager, identifies itself, sends requests and
// prints replies, notifications and errors; reads a node's data stream; sends recovery datagrams.
// The commands are rows of one table (AcqCtlCommands.h); a request is run by AcqCtlRun.h.
//
// Command-line habits: -h/--help and `help <command>`, --version, options anywhere as --opt=value or
// --opt value ("--" ends them), --dry-run (the whole line checked, nothing sent), readable output
// (-v for packet headers and numbers), the exit codes of AcqCtlOptions.h with a message on the standard
// error.
//
// Threads: everything runs on the caller's thread; no shared state besides the constant table.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/acqctl/AcqCtlClient.h"
#include "tools/acqctl/AcqCtlCommands.h"
#include "tools/acqctl/AcqCtlExportCount.h"
#include "tools/acqctl/AcqCtlLoggedCount.h"
#include "tools/acqctl/AcqCtlFormat.h"
#include "tools/acqctl/AcqCtlMedia.h"
#include "tools/acqctl/AcqCtlOptions.h"
#include "tools/acqctl/AcqCtlRun.h"
#include "tools/acqctl/AcqCtlStreamReader.h"

// The whole program: arguments without the program name. terminal: standard output is a terminal, where
// progress rewrites its line.
int AcqCtlMain(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err, bool terminal = false);
