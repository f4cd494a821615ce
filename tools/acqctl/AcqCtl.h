// acqctl: the stand-in remote client. Connects to the manager, identifies itself, sends requests and
// prints replies, notifications and errors; reads a node's data stream; sends recovery datagrams.
// The commands are rows of one table: a new request is one row with its body builder, its help text
// and, for media commands, where its media path stands (GUIDs or names, looked up when sent).
//
// Command-line habits: -h/--help and `help <command>`, --version, options anywhere as --opt=value or
// --opt value ("--" ends them), --dry-run (the whole line checked, nothing sent), readable output
// (-v for packet headers and numbers), the exit codes below with a message on the standard error.
//
// Threads: everything runs on the caller's thread; no shared state besides the constant table.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/acqctl/AcqCtlClient.h"
#include "tools/acqctl/AcqCtlExportCount.h"
#include "tools/acqctl/AcqCtlLoggedCount.h"
#include "tools/acqctl/AcqCtlFormat.h"
#include "tools/acqctl/AcqCtlMedia.h"
#include "tools/acqctl/AcqCtlStreamReader.h"

// Exit codes of the program.
enum ACQCTL_EXIT : int
{
    ACQCTL_EXIT__OK = 0,
    ACQCTL_EXIT__REQUEST_FAILED = 1,  // a reply carried an error code of 2 or more
    ACQCTL_EXIT__USAGE = 2,           // the command line was wrong; nothing was sent
    ACQCTL_EXIT__NO_ANSWER = 3,       // connection failed, lost, malformed, or no reply in time
    ACQCTL_EXIT__INTERRUPTED =
        130,  // Ctrl-C or SIGTERM stopped what acqctl had started or read (as a shell reports SIGINT)
};

struct AcqCtlOptions
{
    std::string host = "127.0.0.1";
    uint16_t port = CTRL_PORT__CONTROL;
    uint32_t requestId = 1;
    // The wait for the reply; advancing progress starts it again. Longer than the manager's silence
    // bound (Protocol/CtrlLiveness.h), so that acqctl hears which node went silent. By default a reply
    // is waited for as long as the manager may take to give it (AcqCtlReplyWaitMs).
    uint32_t timeoutMs = 30000;
    bool timeoutGiven = false;     // --timeout-ms: it limits every wait but a stop's
    uint32_t lingerMs = 300;       // quiet time after the reply before leaving
    bool verbose = false;          // packet headers and numeric fields
    bool dryRun = false;           // check the command line and show the request; send nothing
    bool progressInPlace = false;  // progress rewrites one line (standard output is a terminal)
    // Not an option: the parameter lists acqctl read for a parameter command, for the reply's text.
    const std::vector<CtrlParameterUpdate>* parameterLists = nullptr;
};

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

// How long acqctl waits for the reply to a request: as long as the manager may take to answer it (its
// action's time-out, each step's for a stop, again for a rollback; read from the manager's own action
// table), and at least the options' time-out. A --timeout-ms given limits the wait, except a stop's:
// its reply names the node that did not stop.
uint32_t AcqCtlReplyWaitMs(uint32_t request, const AcqCtlOptions& options);

const std::vector<AcqCtlCommand>& AcqCtlCommands();
const AcqCtlCommand* AcqCtlFindCommand(const std::string& name);

// Sends one request on an identified connection and prints every packet until the reply with the
// request's id has come and the connection has been quiet for lingerMs, or timeoutMs has passed
// without a progress notification that advanced.
// untilIdle: after the reply, also wait (within timeoutMs) for a cluster status that is no longer
// busy (IDLE, ERROR or OFFLINE), as long operations such as an upload end; their progress is one line
// and a closing line says how the operation ended. Errors of the connection go to err.
// exportCount: what the export writes; its progress then shows frames and frames per second, and its
// closing line the files, frames and rate. logMarks: the nodes' logs as they stood before the export;
// the figures exportCount does not know are then read from what the nodes logged (AcqCtlLoggedCount.h).
int AcqCtlRunRequest(AcqCtlClient& client, uint32_t command, const std::vector<uint8_t>& body,
                     const AcqCtlOptions& options, std::ostream& out, std::ostream& err, bool untilIdle = false,
                     const AcqCtlExportCount* exportCount = nullptr,
                     const std::vector<AcqCtlLogMark>* logMarks = nullptr);

// The whole program: arguments without the program name. terminal: standard output is a terminal, where
// progress rewrites its line.
int AcqCtlMain(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err, bool terminal = false);
