// The node's command line: an argument whose first character is i or I selects the instance number
// given by the digits after it (the last such argument wins; no digits give 0); a last argument
// beginning with b or B selects benchmark mode.
#pragma once

#include <cstdint>

struct NODE_COMMAND_LINE
{
    uint32_t instance = 0;
    bool benchmark = false;
};

NODE_COMMAND_LINE ParseCommandLine(int argc, const char* const* argv);
