// AcqHub: the cluster manager. It reads no command-line arguments but -h and --help, which print the
// usage instead of starting.
#include <cstdio>
#include <cstring>

#include "Manager/ManagerMain.h"

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::printf("%s", ManagerUsage());
            return 0;
        }
    return ManagerMain();
}
