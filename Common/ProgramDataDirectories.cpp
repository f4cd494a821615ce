#include "Common/ProgramDataDirectories.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "sysport/sysport.h"

namespace
{

// One directory level; an existing directory is left as it is.
bool MakeLevel(const std::string& path, std::string* fault)
{
    if (mkdir(path.c_str(), 0755) == 0)
    {
        // The mode the directory is documented to have, whatever the process's umask.
        chmod(path.c_str(), 0755);
        return true;
    }
    const int error = errno;
    struct stat status;
    if (error == EEXIST && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return true;
    *fault = "Cannot create the program-data directory " + path + ": " +
             (error == EEXIST ? std::string("a file of that name is in the way") : std::string(std::strerror(error)));
    return false;
}

}  // namespace

bool ProgramDataMakeDirectories(std::initializer_list<const char*> relative, std::string* fault)
{
    char base[2048] = {};
    if (!OS_GetProgramDataPath(base, sizeof(base)))
    {
        *fault = "The program-data path (ACQ_PROGRAM_DATA) cannot be read";
        return false;
    }
    for (const char* path : relative)
    {
        const std::string full = std::string(base) + path;
        // Every level below the program-data path itself, which must exist.
        for (size_t slash = std::strlen(base) + 1; slash <= full.size(); ++slash)
        {
            if (slash < full.size() && full[slash] != '/')
                continue;
            if (!MakeLevel(full.substr(0, slash), fault))
                return false;
        }
    }
    return true;
}
