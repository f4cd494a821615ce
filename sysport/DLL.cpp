// Dynamic libraries (how every plugin is loaded).
#include "SysportInternal.h"

#include <dlfcn.h>
#include <errno.h>

extern "C" {

// Immediate binding, symbols local to the library. The loader's message is not passed on and
// the last error stays as it was: callers report the failure with the library's name.
OS_HANDLE OS_LoadLibrary(const char* path)
{
    if (!path) return nullptr;
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void* OS_GetProcAddress(OS_HANDLE library, const char* symbol)
{
    // A null handle would mean "search every loaded object" to the loader.
    if (!library || !symbol) {
        os_error_set(EINVAL);
        return nullptr;
    }
    return dlsym(library, symbol);
}

int OS_UnloadLibrary(OS_HANDLE library)
{
    if (!library) {
        os_error_set(EINVAL);
        return 0;
    }
    return dlclose(library) == 0 ? 1 : 0;
}

}  // extern "C"
