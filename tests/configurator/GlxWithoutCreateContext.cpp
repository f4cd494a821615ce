// Preloaded into the configurator by its end-to-end tests: the GLX extension string of a GLX
// implementation without GLX_ARB_create_context. Everything else is the real GLX.
#include <GL/glx.h>
#include <dlfcn.h>

#include <mutex>
#include <sstream>
#include <string>

extern "C" __attribute__((visibility("default"))) const char* glXQueryExtensionsString(Display* display, int screen)
{
    using Query = const char* (*)(Display*, int);
    static const Query real = reinterpret_cast<Query>(dlsym(RTLD_NEXT, "glXQueryExtensionsString"));
    // The caller keeps the pointer as GLX's own: the text lives as long as the process.
    static std::mutex lock;
    static std::string filtered;
    const char* extensions = real ? real(display, screen) : nullptr;
    if (!extensions)
        return nullptr;
    std::lock_guard<std::mutex> guard(lock);
    std::istringstream words(extensions);
    std::string word;
    filtered.clear();
    while (words >> word)
    {
        if (word != "GLX_ARB_create_context")
            filtered += word + " ";
    }
    return filtered.c_str();
}
