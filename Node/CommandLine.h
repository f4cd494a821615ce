// The node's command line: an argument whose first character is i or I selects the instance number
// given by the digits after it (the last such argument wins; no digits give 0); a last argument
// beginning with b or B selects benchmark mode; -h or --help anywhere asks for the usage and --version
// for the version (the node then prints it and ends with 0 without starting). Every other argument is
// ignored and named.
#pragma once

#include <cstdint>

#include "Common/ProgramArguments.h"

struct NODE_COMMAND_LINE
{
    uint32_t instance = 0;
    bool benchmark = false;
    bool help = false;
    bool version = false;
    PROGRAM_ARGUMENTS arguments;  // the ignored ones among them
};

NODE_COMMAND_LINE ParseCommandLine(int argc, const char* const* argv);

// The usage text of --help: arguments, program-data files and exit codes.
const char* NodeUsage();
