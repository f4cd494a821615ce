// The command-line habits the programs share: -h/--help and --version anywhere, and each argument a
// program does not read named once on the standard error ("argument --bogus ignored"), so that a
// mistyped option is seen instead of silently doing nothing.
//
// Threads: the program's main thread, at start-up. No state.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct PROGRAM_ARGUMENTS
{
    bool help = false;
    bool version = false;
    std::vector<std::string> ignored;  // in the order given
};

// read(i): whether the program itself reads argv[i] (i from 1); -h, --help and --version are read here.
PROGRAM_ARGUMENTS ReadProgramArguments(int argc, const char* const* argv, const std::function<bool(int)>& read);

// "argument <a> ignored" for each ignored argument, on `err`.
void ReportIgnoredArguments(const PROGRAM_ARGUMENTS& arguments, FILE* err = stderr);

// The version of the build ("4.2.1").
const char* ProgramVersion();
