// Whole-file copies inside the kernel with progress reports and cancellation.
#include <atomic>
#include <cerrno>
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

bool Fail(int error, int source, int destination)
{
    OS_SetLastError(error);
    close(source);
    if (destination >= 0)
        close(destination);
    return false;
}

// Opens the destination and empties it. Copying a file onto itself would destroy the source, so
// that is refused (EINVAL) before anything is truncated. -1 with the last error set on failure.
int OpenDestination(const char* path, const struct stat& source)
{
    int descriptor = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0664);
    if (descriptor < 0)
    {
        OS_SetLastError(errno);
        return -1;
    }
    struct stat info;
    int error = 0;
    if (fstat(descriptor, &info) != 0)
        error = errno;
    else if (info.st_dev == source.st_dev && info.st_ino == source.st_ino)
        error = EINVAL;
    else if (ftruncate(descriptor, 0) != 0)
        error = errno;
    if (error != 0)
    {
        close(descriptor);
        OS_SetLastError(error);
        return -1;
    }
    return descriptor;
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
        return Fail(errno, input, -1);
    int output = OpenDestination(destination, info);
    if (output < 0)
    {
        close(input);
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    const uint64_t chunk = ChunkSize(size);
    uint64_t remaining = size;
    for (;;)
    {
        size_t request = static_cast<size_t>(remaining < chunk ? remaining : chunk);
        ssize_t moved = sendfile(output, input, nullptr, request);
        if (moved < 0)
        {
            if (errno == EINTR)
                continue;
            return Fail(errno, input, output);
        }
        // The source shrank while it was copied: stop instead of asking for the missing bytes forever.
        if (moved == 0 && remaining > 0)
            return Fail(ENODATA, input, output);
        remaining -= static_cast<uint64_t>(moved);
        if (remaining == 0)
            break;
        if (progress)
            progress(context, 1.0f - static_cast<float>(remaining) / static_cast<float>(size));
        if (CancelRequested(cancel))
        {
            close(input);
            close(output);
            unlink(destination);
            return true;
        }
    }
    close(input);
    if (close(output) != 0)
    {
        OS_SetLastError(errno);
        return false;
    }
    return true;
}
