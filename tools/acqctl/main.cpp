// acqctl: stand-in remote client for operators, tests and the demo (see AcqCtl.h).
#include <iostream>
#include <unistd.h>

#include "tools/acqctl/AcqCtl.h"
#include "tools/acqctl/AcqCtlInterrupt.h"

int main(int argc, char** argv)
{
    AcqCtlCatchInterrupts();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return AcqCtlMain(arguments, std::cout, std::cerr, isatty(STDOUT_FILENO) == 1);
}
