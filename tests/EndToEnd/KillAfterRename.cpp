// Preloaded into a node by end-to-end tests: the process is killed (SIGKILL) right after it renamed a
// file onto the name that ACQ_KILL_AFTER_RENAME gives (the last element of the path), as a machine
// that loses its power at exactly that point of the node's work would leave it.
#include <dlfcn.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int rename(const char* from, const char* to)
{
    using Rename = int (*)(const char*, const char*);
    static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    const int result = real ? real(from, to) : -1;
    const char* target = std::getenv("ACQ_KILL_AFTER_RENAME");
    if (result == 0 && target && target[0] && to)
    {
        const char* slash = std::strrchr(to, '/');
        if (std::strcmp(slash ? slash + 1 : to, target) == 0)
            std::raise(SIGKILL);
    }
    return result;
}
