#include "configurator/ConfiguratorSetup.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr mode_t DIRECTORY_MODE = 0755;
constexpr mode_t GROUP_AND_OTHER_WRITE = S_IWGRP | S_IWOTH;

void Say(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

std::string ErrorText(const std::string& path, int error)
{
    return path + ": " + std::strerror(error);
}

bool EntryMissing(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

// Opens path without following a final link and checks that it is a directory or a regular file
// as asked. Returns the descriptor, or -1 with the reason in `failure`.
int OpenNoFollow(const std::string& path, bool directory, std::string& failure)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (directory ? O_DIRECTORY : 0));
    if (fd < 0)
    {
        // O_DIRECTORY reports a link as "not a directory": look at the entry itself.
        int error = errno;
        struct stat entry;
        bool link = lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
        failure = link ? path + ": refusing a symbolic link" : ErrorText(path, error);
        return -1;
    }
    struct stat status;
    if (fstat(fd, &status) != 0)
        failure = ErrorText(path, errno);
    else if (!directory && !S_ISREG(status.st_mode))
        failure = path + ": not a regular file";
    if (failure.empty())
        return fd;
    close(fd);
    return -1;
}

// Applies a mode through the descriptor: exactly `mode` when `exact`, else the current mode less
// the bits in `remove`. Returns an empty string or the reason of the failure.
std::string ChangeMode(const std::string& path, bool directory, bool exact, mode_t mode, mode_t remove)
{
    std::string failure;
    int fd = OpenNoFollow(path, directory, failure);
    if (fd < 0)
        return failure;
    struct stat status;
    if (fstat(fd, &status) != 0)
        failure = ErrorText(path, errno);
    else
    {
        mode_t current = status.st_mode & 07777;
        mode_t wanted = exact ? mode : (current & ~remove);
        if (wanted != current && fchmod(fd, wanted) != 0)
            failure = ErrorText(path, errno);
    }
    close(fd);
    return failure;
}

// Makes path and its missing parents with DIRECTORY_MODE. `created` tells whether the last
// component was made by this call.
std::string CreateDirectoryTree(const std::string& path, bool& created)
{
    created = false;
    for (size_t end = 1; end <= path.size(); ++end)
    {
        if (end != path.size() && path[end] != '/')
            continue;
        std::string prefix = path.substr(0, end);
        if (prefix.empty() || prefix.back() == '/')
            continue;
        if (mkdir(prefix.c_str(), DIRECTORY_MODE) == 0)
            created = end == path.size();
        else if (errno != EEXIST)
            return ErrorText(prefix, errno);
    }
    return {};
}

}  // namespace

void PrepareDirectories(const ConfiguratorPaths& paths, bool asRoot)
{
    bool logMissing = EntryMissing(paths.logDirectory);
    if (logMissing)
        Say("Log directory doesn not exist. Trying to create...");
    bool configMissing = EntryMissing(paths.configDirectory);
    if (configMissing)
        Say("Config directory does not exist. Trying to create...");
    if (!logMissing && !configMissing)
        return;
    if (!asRoot)
    {
        Say("ERROR: To create directories, run with 'sudo' command");
        return;
    }
    for (const std::string* directory : {&paths.logDirectory, &paths.configDirectory})
    {
        bool created = false;
        std::string failure = CreateDirectoryTree(*directory, created);
        if (failure.empty() && created)
        {
            Say("Created directory: " + *directory);
            // The umask may have narrowed it; a directory made here gets exactly 0755.
            failure = ChangeMode(*directory, true, true, DIRECTORY_MODE, 0);
        }
        if (failure.empty())
            failure = ChangeMode(*directory, true, false, 0, GROUP_AND_OTHER_WRITE);
        if (!failure.empty())
        {
            Say(failure + " in PrepareDirectories");
            return;
        }
    }
}

void SetPermissionsToLogFile(const ConfiguratorPaths& paths, bool asRoot)
{
    if (!asRoot || EntryMissing(paths.logDirectory))
        return;
    std::string failure =
        ChangeMode(paths.LogFile(), false, false, 0, GROUP_AND_OTHER_WRITE | S_IXUSR | S_IXGRP | S_IXOTH);
    if (!failure.empty())
        Say(failure + " in SetPermissionsToLogFile");
}

bool LogFileIsLink(const ConfiguratorPaths& paths)
{
    struct stat status;
    return lstat(paths.LogFile().c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

std::string FontPathIfPresent(const ConfiguratorPaths& paths)
{
    struct stat status;
    return stat(paths.fontFile.c_str(), &status) == 0 ? paths.fontFile : std::string();
}

float ScaleForScreen(int width, int height)
{
    float scale = std::min(static_cast<float>(height) / 1080.0f, static_cast<float>(width) / 1920.0f);
    return std::max(1.0f, scale);
}
