// acqctl's commands: one table of rows, each a command's name, kind, request, body builder and help
// text; a new request is one row with its body builder, its help text and, for media commands, where
// its media path stands (GUIDs or names, looked up when sent). Also the help the table gives.
//
// Threads: the table is constant; the help writes to the stream it is given.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

typedef bool (*ACQCTL_BODY_BUILDER)(const std::vector<std::string>& arguments, std::vector<uint8_t>* body,
                                    std::string* error);

enum ACQCTL_KIND : int
{
    ACQCTL_KIND__REQUEST = 0,    // one request to the manager
    ACQCTL_KIND__LOCAL = 1,      // listen, stream, recover
    ACQCTL_KIND__OPERATION = 2,  // one request, then its notifications until the cluster is no longer busy
};

struct AcqCtlCommand
{
    const char* name;
    ACQCTL_KIND kind;
    uint32_t request;  // CTRL_COMMAND of a request command
    const char* arguments;
    const char* help;
    ACQCTL_BODY_BUILDER build;  // null: no body
    const char* details = "";   // more for `acqctl help <command>`: arguments, options, an example
    int mediaArgument = -1;     // index of a media path (GUIDs or names) after its location; -1 none
};

const std::vector<AcqCtlCommand>& AcqCtlCommands();
const AcqCtlCommand* AcqCtlFindCommand(const std::string& name);
// The name of the first command that sends the request; empty when none does (send alone).
std::string AcqCtlCommandNameOf(uint32_t request);

// acqctl --help: the options, every command of the table with its help line, and the exit codes.
void AcqCtlUsage(std::ostream& out);
// acqctl help <command>: its arguments, its help line and its details.
void AcqCtlCommandHelp(const AcqCtlCommand& command, std::ostream& out);
