/*
 * Maps a configured name to the real path of a regular file that lies directly in a directory of
 * the search list, or gives the reason for refusing it. The spelling is checked first, then the
 * list is built from the environment. From there a bare name is tried in each directory in turn,
 * while a path is resolved by itself. Both ways end in LiesInSearchList, which compares real
 * paths, so a symbolic link is judged by its target.
 */
#include "Common/ProducerPath.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

constexpr const char PRODUCER_EXTENSION[] = ".cti";

// Real path of an existing file system object, or empty.
std::string RealPath(const std::string& path)
{
    // realpath needs a buffer of PATH_MAX bytes. When it fails it sets errno, which
    // ResolveProducerPath turns into its reason for a path.
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

bool IsRegularFile(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool IsDirectory(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The search list: the directories as written (for bare-name lookups) and their real paths.
struct SearchList
{
    // Both vectors grow together, so one index means the same directory in each.
    std::vector<std::string> directories;
    std::vector<std::string> realDirectories;
};

// With the suffix "/Bin", the value "/opt/a::/opt/b" adds "/opt/a/Bin" and "/opt/b/Bin"; items
// that do not resolve to an existing directory are dropped.
void AddVariable(const char* variable, const char* suffix, SearchList* list)
{
    const char* value = std::getenv(variable);
    if (!value)
        return;
    std::string text(value);
    size_t start = 0;
    while (start <= text.size())
    {
        size_t end = text.find(':', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
        {
            const std::string directory = text.substr(start, end - start) + suffix;
            const std::string real = RealPath(directory);
            if (!real.empty() && IsDirectory(real))
            {
                list->directories.push_back(directory);
                list->realDirectories.push_back(real);
            }
        }
        start = end + 1;
    }
}

// The order matters for bare names, since the first directory with an acceptable file wins.
SearchList ProducerSearchList()
{
    SearchList list;
    AddVariable("GENICAM_GENTL64_PATH", "", &list);
    AddVariable("BGAPI2_SDK_PATH", "/Bin", &list);
    AddVariable("Path", "", &list);
    return list;
}

// Only the immediate parent counts: with "/opt/gtl" listed, "/opt/gtl/sub/a.cti" has the parent
// "/opt/gtl/sub" and is refused.
bool LiesInSearchList(const std::string& real, const SearchList& list)
{
    const size_t slash = real.rfind('/');
    if (slash == std::string::npos)
        return false;
    // For a file at the root the part before the slash is empty, so "/" is put in its place.
    const std::string parent = slash == 0 ? std::string("/") : real.substr(0, slash);
    for (const std::string& directory : list.realDirectories)
        if (directory == parent)
            return true;
    return false;
}

}  // namespace

bool ResolveProducerPath(const char* configured, std::string* realPath, std::string* reason)
{
    const std::string name = configured ? configured : "";
    const size_t extension = sizeof(PRODUCER_EXTENSION) - 1;
    // The name must be longer than the extension: ".cti" alone is refused, "a.cti" passes. The
    // comparison is case-sensitive.
    if (name.size() <= extension || name.compare(name.size() - extension, extension, PRODUCER_EXTENSION) != 0)
    {
        *reason = "not a .cti file";
        return false;
    }
    if (name.find("..") != std::string::npos)
    {
        *reason = "the path contains '..'";
        return false;
    }
    const SearchList list = ProducerSearchList();
    if (list.directories.empty())
    {
        *reason = "no producer directory in GENICAM_GENTL64_PATH, BGAPI2_SDK_PATH or Path";
        return false;
    }

    if (name.find('/') == std::string::npos)
    {
        for (const std::string& directory : list.directories)
        {
            // A match that is no regular file, or whose link leads outside the list, is passed
            // over and the search goes on.
            const std::string real = RealPath(directory + "/" + name);
            if (!real.empty() && IsRegularFile(real) && LiesInSearchList(real, list))
            {
                *realPath = real;
                return true;
            }
        }
        *reason = "not found in the producer directories";
        return false;
    }

    // A relative path with a slash resolves against the working directory, not the search list.
    const std::string real = RealPath(name);
    if (real.empty())
    {
        *reason = std::strerror(errno);
        return false;
    }
    if (!IsRegularFile(real))
    {
        *reason = "not a regular file";
        return false;
    }
    if (!LiesInSearchList(real, list))
    {
        *reason = "not in a producer directory";
        return false;
    }
    *realPath = real;
    return true;
}
