// acqctl's options and exit codes: what every part of acqctl is given and answers with, and the
// reading of the options and numbers from the command line.
//
// Threads: plain values and functions; no shared state.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Protocol/CtrlCodec.h"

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

// How long acqctl waits for the reply to a request: as long as the manager may take to answer it (its
// action's time-out, each step's for a stop, again for a rollback; read from the manager's own action
// table), and at least the options' time-out. A --timeout-ms given limits the wait, except a stop's:
// its reply names the node that did not stop.
uint32_t AcqCtlReplyWaitMs(uint32_t request, const AcqCtlOptions& options);

// A decimal number of the command line: digits only, at most 2^64 - 1, or at most ten digits and
// 2^32 - 1.
bool AcqCtlParseU64(const std::string& text, uint64_t* value);
bool AcqCtlParseU32(const std::string& text, uint32_t* value);

// Options of acqctl itself, anywhere on the line ("--" ends them): taken out of the arguments, with
// *help and *version set when asked for. "--opt=value" of any option (acqctl's or a command's) becomes
// "--opt" "value", and a long option may be shortened to an unambiguous prefix. False with a message
// on err for an unknown option or a bad value.
bool AcqCtlTakeOptions(std::vector<std::string>* arguments, AcqCtlOptions* options, bool* help, bool* version,
                       std::ostream& err);

// Takes "<option> <value>" out of the arguments when present: the options of acqctl's own work
// (--for of recording-start, --save of playback), which no request carries.
bool AcqCtlTakeClientOption(std::vector<std::string>* arguments, const char* option, std::string* value, bool* given,
                            std::ostream& err);
