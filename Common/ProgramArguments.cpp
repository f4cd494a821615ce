/*
 * Sorts the command line into shared flags, arguments that the program's callback accepts, and
 * leftovers to report.
 */
#include "Common/ProgramArguments.h"

#include <cstring>

PROGRAM_ARGUMENTS ReadProgramArguments(int argc, const char* const* argv, const std::function<bool(int)>& read)
{
    PROGRAM_ARGUMENTS result;
    if (!argv)
        return result;
    // Starts after the program's name and stops early at a null entry. The callback cannot move
    // the index, so for an option with a separate value it must accept the value's index too.
    for (int i = 1; i < argc && argv[i]; ++i)
    {
        const char* argument = argv[i];
        if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0)
            result.help = true;
        else if (std::strcmp(argument, "--version") == 0)
            result.version = true;
        else if (!read || !read(i))
            result.ignored.emplace_back(argument);
    }
    return result;
}

void ReportIgnoredArguments(const PROGRAM_ARGUMENTS& arguments, FILE* err)
{
    for (const std::string& argument : arguments.ignored)
        std::fprintf(err, "argument %s ignored\n", argument.c_str());
    std::fflush(err);
}

const char* ProgramVersion()
{
    return ACQ_PROGRAM_VERSION;
}
