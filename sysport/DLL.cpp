// Dynamic libraries (how every plugin is loaded).
#include "SysportInternal.h"

#include <dlfcn.h>
#include <errno.h>

namespace
{

// Sanitizer builds keep every library mapped until the process ends (its unload does nothing): a leak
// or race report at the end then names the frames of a plugin and of the libraries under it, and a
// suppression can name a library that is not ours. A library loaded again is the one still loaded,
// with its globals as they were.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kKeepLoaded = RTLD_NODELETE;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kKeepLoaded = RTLD_NODELETE;
#else
constexpr int kKeepLoaded = 0;
#endif
#else
constexpr int kKeepLoaded = 0;
#endif

}  // namespace

extern "C"
{
    // Immediate binding, symbols local to the library. The last error stays as it was: callers
    // report the failure with the library's name (and OS_GetLibraryError's reason).
    OS_HANDLE OS_LoadLibrary(const char* path)
    {
        if (!path)
            return nullptr;
        return dlopen(path, RTLD_NOW | RTLD_LOCAL | kKeepLoaded);
    }

    void* OS_GetProcAddress(OS_HANDLE library, const char* symbol)
    {
        // A null handle would mean "search every loaded object" to the loader.
        if (!library || !symbol)
        {
            os_error_set(EINVAL);
            return nullptr;
        }
        return dlsym(library, symbol);
    }

    int OS_UnloadLibrary(OS_HANDLE library)
    {
        if (!library)
        {
            os_error_set(EINVAL);
            return 0;
        }
        return dlclose(library) == 0 ? 1 : 0;
    }

    const char* OS_GetLibraryError(void)
    {
        const char* text = dlerror();
        return text ? text : "";
    }

    int OS_LibrariesStayLoaded(void)
    {
        return kKeepLoaded != 0 ? 1 : 0;
    }

}  // extern "C"
