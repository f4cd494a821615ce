// Whole-file copies inside the kernel with progress reports and cancellation.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storio/FileSlot.h"
#include "storio/StaticHandlers.h"
#include "storio/storio.h"
#include "sysport/sysport.h"

namespace
{

constexpr uint64_t kMinimumChunk = 16ull * 1024 * 1024;

// At most a tenth of the file per transfer (about ten progress reports and a cancel latency of one
// chunk), but never below 16 MiB.
uint64_t ChunkSize(uint64_t fileSize)
{
    uint64_t tenth = fileSize / 10;
    return tenth >= kMinimumChunk ? tenth : kMinimumChunk;
}

bool CancelRequested(int* cancel)
{
    return cancel && std::atomic_ref<int>(*cancel).load(std::memory_order_acquire) != 0;
}

// Ends a copy that did not finish: the partial copy goes, the destination stays as it was.
bool Fail(int error, int source, int destination, const std::string& partial)
{
    if (source >= 0)
        close(source);
    if (destination >= 0)
        close(destination);
    if (!partial.empty())
        unlink(partial.c_str());
    OS_SetLastError(error);
    return false;
}

// The file the copy puts in place: a symbolic link's target, so that the link stays. Copying a
// file onto itself would replace the source by its own copy, and a directory cannot be replaced:
// both are refused (EINVAL, EISDIR). False with the last error set on failure.
bool FinalDestination(const char* path, const struct stat& source, std::string* target)
{
    struct stat info;
    *target = path;
    if (stat(path, &info) != 0)
    {
        if (errno == ENOENT)
            return true;  // a link to nothing is replaced by the file
        OS_SetLastError(errno);
        return false;
    }
    const int error = info.st_dev == source.st_dev && info.st_ino == source.st_ino ? EINVAL
                      : S_ISDIR(info.st_mode)                                      ? EISDIR
                                                                                   : 0;
    if (error != 0)
    {
        OS_SetLastError(error);
        return false;
    }
    struct stat link;
    if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode))
    {
        const std::unique_ptr<char, decltype(&free)> resolved(realpath(path, nullptr), &free);
        if (!resolved)
        {
            OS_SetLastError(errno);
            return false;
        }
        *target = resolved.get();
    }
    return true;
}

// Opens a new file beside the destination, named after it with a leading dot (the directory
// searches skip such names) and made unique by the process and a counter. -1 with the last error set
// on failure.
int OpenPartial(const std::string& destination, std::string* partial)
{
    static std::atomic<uint32_t> counter{0};
    const size_t slash = destination.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : destination.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        *partial = directory + "." + name + "." + std::to_string(getpid()) + "-" +
                   std::to_string(counter.fetch_add(1)) + ".part";
        const int descriptor = open(partial->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0664);
        if (descriptor >= 0 || errno != EEXIST)
        {
            if (descriptor < 0)
                OS_SetLastError(errno);
            return descriptor;
        }
    }
    OS_SetLastError(EBUSY);  // EEXIST would read as a copy that needs none
    return -1;
}

}  // namespace

void* strgCreateFastFileCopy(void)
{
    SlotTableLock lock;
    uint64_t index = GetFreeFileIdx();
    if (index == 0)
    {
        OS_SetLastError(ENOMEM);
        return nullptr;
    }
    PublishSlot(index, SlotKind::FastCopy, -1);
    return HandleFromIndex(index);
}

void strgCloseFastFileCopy(void* handle)
{
    SlotTableLock lock;
    if (BeginCloseSlot(handle, SlotKind::FastCopy))
        ReleaseSlot(IndexFromHandle(handle));
}

bool strgFastFileCopy(void* handle, const char* source, const char* destination, uint32_t, int* cancel,
                      STRG_COPY_PROGRESS progress, void* context)
{
    if (!SlotFromHandle(handle, SlotKind::FastCopy))
        return false;
    if (!source || !destination)
    {
        OS_SetLastError(EINVAL);
        return false;
    }
    int input = open(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (input < 0)
    {
        OS_SetLastError(errno);
        return false;
    }
    struct stat info;
    if (fstat(input, &info) != 0)
        return Fail(errno, input, -1, {});
    // The copy is written under a name of its own and put in place by a rename once it is whole: a
    // file that stood at the destination stays as it was until then, and after a cancel or a failure.
    std::string target, partial;
    int output = -1;
    try
    {
        if (!FinalDestination(destination, info, &target))
            return Fail(static_cast<int>(OS_GetLastError()), input, -1, {});
        output = OpenPartial(target, &partial);
    }
    catch (const std::bad_alloc&)
    {
        return Fail(ENOMEM, input, -1, {});  // no exception leaves the library
    }
    if (output < 0)
        return Fail(static_cast<int>(OS_GetLastError()), input, -1, {});
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    const uint64_t chunk = ChunkSize(size);
    uint64_t remaining = size;
    while (remaining > 0)
    {
        size_t request = static_cast<size_t>(remaining < chunk ? remaining : chunk);
        ssize_t moved = sendfile(output, input, nullptr, request);
        if (moved < 0)
        {
            if (errno == EINTR)
                continue;
            return Fail(errno, input, output, partial);
        }
        // The source shrank while it was copied: stop instead of asking for the missing bytes forever.
        if (moved == 0)
            return Fail(ENODATA, input, output, partial);
        remaining -= static_cast<uint64_t>(moved);
        if (remaining == 0)
            break;
        if (progress)
            progress(context, 1.0f - static_cast<float>(remaining) / static_cast<float>(size));
        if (CancelRequested(cancel))
        {
            close(input);
            close(output);
            unlink(partial.c_str());
            return true;
        }
    }
    close(input);
    if (close(output) != 0)
        return Fail(errno, -1, -1, partial);
    if (rename(partial.c_str(), target.c_str()) != 0)
        return Fail(errno, -1, -1, partial);
    return true;
}
