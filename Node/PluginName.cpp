/*
 * Turns a configured plugin name into a library path beside the executable and loads it, letting
 * only a post-processing entry that contains a slash through as a path of its own.
 */
#include "Node/PluginName.h"

#include "ConfigurationRecords.h"
#include "sysport/sysport.h"

bool IsSafePluginName(const char* name)
{
    if (!name || !name[0] || name[0] == '.')
        return false;
    for (const char* c = name; *c; ++c)
    {
        const bool allowed = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                             *c == '_' || *c == '.' || *c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

void* LoadPostProcessingPlugin(const char* name, std::string* reason)
{
    std::string path = name ? name : "";
    // A null name becomes an empty path, has no slash and so fails in BuildPluginPath, which still
    // leaves the path it built for the message.
    if (path.find('/') == std::string::npos && !BuildPluginPath(name, &path))
    {
        *reason = "'" + path + "' is not a plugin name or path";
        return nullptr;
    }
    void* library = OS_LoadLibrary(path.c_str());
    if (!library)
        *reason = std::string(OS_GetLibraryError());
    if (!library && reason->empty())
        *reason = "'" + path + "' cannot be loaded";
    return library;
}

bool BuildPluginPath(const char* name, std::string* path)
{
    char directory[CONFIG_PATH_SIZE];
    // The directory has to end in a separator, since "lib" is appended to it directly.
    OS_GetExePath(directory, sizeof(directory));
    *path = std::string(directory) + "lib" + (name ? name : "") + ".so";
    return IsSafePluginName(name) && directory[0] && path->size() < CONFIG_PATH_SIZE;
}
