// AcqHub: the cluster manager. It reads no command-line arguments but -h and --help, which print the
// usage, and --version; any other argument is named as ignored.
#include <cstdio>

#include "Common/ProgramArguments.h"
#include "Manager/ManagerMain.h"

int main(int argc, char** argv)
{
    const PROGRAM_ARGUMENTS arguments = ReadProgramArguments(argc, argv, nullptr);
    if (arguments.version)
    {
        std::printf("AcqHub %s\n", ProgramVersion());
        return 0;
    }
    if (arguments.help)
    {
        std::printf("%s", ManagerUsage());
        return 0;
    }
    ReportIgnoredArguments(arguments);
    return ManagerMain();
}
