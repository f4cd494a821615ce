// What a producer variant does while it is being loaded, before any entry point is called: its
// initialiser runs inside dlopen, in whichever process loads it. SIMGENTL_LOAD_FAULT picks it:
// 1 hangs (waits for ever), 2 ends the process with exit code 3, 3 aborts (SIGABRT).
#include <unistd.h>

#include <cstdlib>

namespace
{

__attribute__((constructor)) void LoadFault()
{
#if SIMGENTL_LOAD_FAULT == 1
    for (;;)
        pause();
#elif SIMGENTL_LOAD_FAULT == 2
    std::exit(3);
#elif SIMGENTL_LOAD_FAULT == 3
    std::abort();
#else
#error "SIMGENTL_LOAD_FAULT must be 1, 2 or 3"
#endif
}

}  // namespace
