/*
 * Builds whole-file replacement from POSIX calls. Prepare fills and syncs the temporary file,
 * Commit renames it over the target and syncs the directory, and Replace goes on to Commit only
 * after Prepare gave Done. Callers learn the cause of a failure from errno, so cleanup steps save
 * and restore it around their own system calls. Nothing is remembered between calls: Commit needs
 * the same two paths that Prepare was given.
 */
#include "ConfigFileWriter.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static bool WriteAll(int fd, const char* data, size_t size)
{
    // write may take fewer bytes than asked, so the loop continues from where it stopped. Size 0
    // succeeds without a call.
    while (size > 0)
    {
        ssize_t written = write(fd, data, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A zero return sets no errno and makes no progress; without this branch the loop could
        // spin forever.
        if (written == 0)
        {
            errno = EIO;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Removes the temporary file without losing the errno of the failure that made us give up.
static void DiscardTemporary(const std::string& temporary)
{
    int saved = errno;
    unlink(temporary.c_str());
    errno = saved;
}

// The rename is durable only once the directory entry itself reached the disk.
static void SyncDirectoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    // The slash is kept so that a file directly under the root yields "/" and not an empty name.
    std::string directory = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    int saved = errno;
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        fsync(fd);
        close(fd);
    }
    errno = saved;
}

ConfigFileWriter::Result ConfigFileWriter::Prepare(const std::string& target, const std::string& temporary,
                                                   const void* data, size_t size)
{
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return Result::OpenFailed;

    struct stat old;
    // The rename puts a new inode in place of the old one, so the old mode has to be copied over
    // beforehand.
    if (stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        fchmod(fd, old.st_mode & 07777);

    bool written = WriteAll(fd, static_cast<const char*>(data), size) && fsync(fd) == 0;
    if (!written)
    {
        // close may overwrite errno, which must still describe the failed write or fsync.
        int saved = errno;
        close(fd);
        errno = saved;
        DiscardTemporary(temporary);
        return Result::WriteFailed;
    }
    // close can still report a write error, so the file counts as complete only after it succeeds.
    if (close(fd) != 0)
    {
        DiscardTemporary(temporary);
        return Result::WriteFailed;
    }
    return Result::Done;
}

ConfigFileWriter::Result ConfigFileWriter::Commit(const std::string& target, const std::string& temporary)
{
    if (rename(temporary.c_str(), target.c_str()) != 0)
    {
        DiscardTemporary(temporary);
        return Result::RenameFailed;
    }
    SyncDirectoryOf(target);
    return Result::Done;
}

void ConfigFileWriter::Discard(const std::string& temporary)
{
    DiscardTemporary(temporary);
}

ConfigFileWriter::Result ConfigFileWriter::Replace(const std::string& target, const std::string& temporary,
                                                   const void* data, size_t size)
{
    Result result = Prepare(target, temporary, data, size);
    return result == Result::Done ? Commit(target, temporary) : result;
}

ConfigFileWriter::Result ConfigFileWriter::Remove(const std::string& target)
{
    if (unlink(target.c_str()) != 0)
        return errno == ENOENT ? Result::Done : Result::RenameFailed;
    SyncDirectoryOf(target);
    return Result::Done;
}
