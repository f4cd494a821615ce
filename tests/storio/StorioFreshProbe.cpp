// Prints the handles a freshly loaded libstorio hands out: open, close, open again, then a search
// and a fast copy. Usage: storio_fresh_probe <existing file>
#include <cstdint>
#include <cstdio>
#include <string>

#include "storio/storio.h"

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <existing file>\n", argv[0]);
        return 2;
    }
    void* first = strgOpenFileForRead(argv[1], false);
    bool closed = strgCloseFile(first, false);
    void* second = strgOpenFileForRead(argv[1], false);
    std::string directory(argv[1]);
    directory = directory.substr(0, directory.rfind('/') + 1);
    void* search = strgFindFileFirst(directory.c_str(), nullptr, 0, nullptr, nullptr);
    void* copy = strgCreateFastFileCopy();
    std::printf("%zu %zu %zu %zu\n", reinterpret_cast<uintptr_t>(first), reinterpret_cast<uintptr_t>(second),
                reinterpret_cast<uintptr_t>(search), reinterpret_cast<uintptr_t>(copy));
    strgCloseFastFileCopy(copy);
    strgFindFileClose(search);
    bool closedAgain = strgCloseFile(second, false);
    return closed && closedAgain ? 0 : 1;
}
