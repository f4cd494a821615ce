// Opening, closing, positioning, space reservation and synchronous and asynchronous transfers.
#include <aio.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storio/FileSlot.h"
#include "storio/StaticHandlers.h"
#include "storio/storio.h"
#include "sysport/sysport.h"

namespace
{

int DescriptorOf(const FileSlot* slot)
{
    return static_cast<int>(slot->descriptor);
}

// Open flags of a write disposition, or -1 for an unknown one.
int WriteFlags(unsigned disposition)
{
    switch (disposition)
    {
    case STRG_CREATE_NEW: return O_WRONLY | O_CREAT | O_EXCL | O_TRUNC;
    case STRG_CREATE_ALWAYS: return O_WRONLY | O_CREAT | O_TRUNC;
    case STRG_OPEN_EXISTING: return O_WRONLY;
    default: return -1;
    }
}

// Waits until the block is no longer in progress. A signal that interrupts aio_suspend only
// restarts the wait. false with the last error when the wait itself fails.
bool WaitRequestDone(const aiocb& request)
{
    const aiocb* list[1] = {&request};
    while (aio_error(&request) == EINPROGRESS)
    {
        if (aio_suspend(list, 1, nullptr) != 0 && errno != EINTR)
        {
            OS_SetLastError(errno);
            return false;
        }
    }
    return true;
}

// A descriptor must not be closed, nor its blocks reused by the slot's next owner, while glibc's
// aio workers still write into them.
void WaitAllRequests(FileSlot* slot)
{
    for (const aiocb& request : slot->requests)
        WaitRequestDone(request);
}

// One synchronous read or write at the file position; a call that a signal interrupts before any
// byte moved is repeated. *done gets the bytes moved.
template <typename Transfer>
bool TransferOnce(void* handle, unsigned* done, Transfer transfer)
{
    if (done)
        *done = 0;
    FileSlot* slot = SlotFromHandle(handle, SlotKind::File);
    if (!slot)
        return false;
    ssize_t count;
    do
    {
        count = transfer(DescriptorOf(slot));
    } while (count < 0 && errno == EINTR);
    if (count < 0)
    {
        OS_SetLastError(errno);
        return false;
    }
    if (done)
        *done = static_cast<unsigned>(count);
    return true;
}

bool SubmitAsync(void* handle, unsigned request, void* buffer, uint64_t offset, unsigned size, bool write)
{
    if (!handle || request >= STRG_MAX_ASYNC_REQUESTS)
        return false;
    FileSlot* slot = SlotFromHandle(handle, SlotKind::File);
    if (!slot)
        return false;
    if (offset > static_cast<uint64_t>(INT64_MAX))
    {
        OS_SetLastError(EINVAL);
        return false;
    }
    aiocb& block = slot->requests[request];
    // Resubmitting a block that is still queued would corrupt glibc's request list.
    if (aio_error(&block) == EINPROGRESS)
    {
        OS_SetLastError(EBUSY);
        return false;
    }
    std::memset(&block, 0, sizeof(block));
    block.aio_fildes = DescriptorOf(slot);
    block.aio_lio_opcode = write ? LIO_WRITE : LIO_READ;  // only used to tell a short transfer's cause
    block.aio_reqprio = 0;
    block.aio_buf = buffer;
    block.aio_nbytes = size;
    block.aio_offset = static_cast<off_t>(offset);
    block.aio_sigevent.sigev_notify = SIGEV_NONE;
    if ((write ? aio_write(&block) : aio_read(&block)) != 0)
    {
        OS_SetLastError(errno);
        std::memset(&block, 0, sizeof(block));  // never queued: a later wait finds it complete
        return false;
    }
    return true;
}

}  // namespace

void* strgCreateFileInternal(bool read, const char* path, unsigned disposition, bool, bool noBuffering, bool async)
{
    SlotTableLock lock;
    uint64_t index = GetFreeFileIdx();
    if (index == 0)
    {
        OS_SetLastError(ENOMEM);
        return nullptr;
    }
    FileSlot& slot = g_File[index];
    slot.isAsync = async;
    std::memset(slot.requests, 0, sizeof(slot.requests));

    int flags = O_RDONLY | O_NONBLOCK;
    if (!read)
    {
        flags = WriteFlags(disposition);
        if (flags < 0)
        {
            FreeFileIdx(index);
            return nullptr;
        }
        flags |= O_NONBLOCK | (noBuffering ? O_DIRECT : 0);
    }
    if (!path)
    {
        FreeFileIdx(index);
        OS_SetLastError(EINVAL);
        return nullptr;
    }
    // Close-on-exec: the encoder processes the node starts must not hold recording files open.
    int descriptor = open(path, flags | O_CLOEXEC, 0644);
    if (descriptor < 0)
    {
        OS_SetLastError(errno);
        FreeFileIdx(index);
        return nullptr;
    }
    slot.isWrite = !read;
    PublishSlot(index, SlotKind::File, descriptor);
    return HandleFromIndex(index);
}

void* strgOpenFileForRead(const char* path, bool)
{
    return strgCreateFileInternal(true, path, STRG_OPEN_EXISTING, false, false, false);
}

void* strgOpenFileForReadAsync(const char* path, bool)
{
    return strgCreateFileInternal(true, path, STRG_OPEN_EXISTING, false, false, true);
}

void* strgOpenFileForWrite(const char* path, unsigned disposition, bool noBuffering)
{
    return strgCreateFileInternal(false, path, disposition, false, noBuffering, false);
}

void* strgOpenFileForWriteAsync(const char* path, unsigned disposition, bool noBuffering)
{
    return strgCreateFileInternal(false, path, disposition, false, noBuffering, true);
}

bool strgCloseFile(void* handle, bool flush)
{
    FileSlot* slot;
    {
        SlotTableLock lock;
        slot = BeginCloseSlot(handle, SlotKind::File);
    }
    if (!slot)
        return false;
    int descriptor = DescriptorOf(slot);
    WaitAllRequests(slot);
    bool result = true;
    // A failed flush means written data may not be on the disk (delayed allocation on a full
    // disk, I/O error): the caller must hear of it.
    if (slot->isWrite && flush && fsync(descriptor) != 0)
    {
        OS_SetLastError(errno);
        result = false;
    }
    if (close(descriptor) != 0)
    {
        OS_SetLastError(errno);
        result = false;
    }
    SlotTableLock lock;
    ReleaseSlot(IndexFromHandle(handle));
    return result;
}

bool strgSetFilePos(void* handle, int64_t position)
{
    FileSlot* slot = SlotFromHandle(handle, SlotKind::File);
    if (!slot)
        return false;
    if (position >= 0)
        return lseek(DescriptorOf(slot), position, SEEK_SET) >= 0;
    return lseek(DescriptorOf(slot), 0, SEEK_END) >= 0;
}

bool strgGetFileSize(void* handle, uint64_t* size)
{
    if (size)
        *size = 0;
    FileSlot* slot = SlotFromHandle(handle, SlotKind::File);
    if (!slot)
        return false;
    if (!size)
    {
        OS_SetLastError(EINVAL);
        return false;
    }
    struct stat info;
    if (fstat(DescriptorOf(slot), &info) != 0)
    {
        OS_SetLastError(errno);
        return false;
    }
    *size = static_cast<uint64_t>(info.st_size);
    return true;
}

bool strgReserveFileSpace(void* handle, uint64_t length)
{
    FileSlot* slot = SlotFromHandle(handle, SlotKind::File);
    if (!slot)
        return false;
    int descriptor = DescriptorOf(slot);
    struct stat info;
    if (length > static_cast<uint64_t>(INT64_MAX) || fstat(descriptor, &info) != 0)
    {
        OS_SetLastError(length > static_cast<uint64_t>(INT64_MAX) ? EINVAL : errno);
        return false;
    }
    uint64_t current = static_cast<uint64_t>(info.st_size);
    if (length > current)
    {
        // A length change alone leaves a sparse file: the space would only be claimed while
        // recording, and a full disk would surface as a failed frame write.
        if (fallocate(descriptor, 0, 0, static_cast<off_t>(length)) == 0)
            return true;
        int error = errno;
        if (error != EOPNOTSUPP && error != ENOSYS)
        {
            // Give back what a partial allocation may have claimed beyond the old length.
            if (ftruncate(descriptor, static_cast<off_t>(current)) != 0)
            { /* the allocation error is the one to report */
            }
            OS_SetLastError(error);
            return false;
        }
    }
    if (ftruncate(descriptor, static_cast<off_t>(length)) != 0)
    {
        OS_SetLastError(errno);
        return false;
    }
    return true;
}

bool strgTrimFileSpace(void* handle, uint64_t length)
{
    FileSlot* slot = SlotFromHandle(handle, SlotKind::File);
    if (!slot)
        return false;
    if (length > static_cast<uint64_t>(INT64_MAX))
    {
        OS_SetLastError(EINVAL);
        return false;
    }
    int descriptor = DescriptorOf(slot);
    if (ftruncate(descriptor, static_cast<off_t>(length)) != 0)
    {
        OS_SetLastError(errno);
        return false;
    }
    if (lseek(descriptor, 0, SEEK_END) < 0)
    {
        OS_SetLastError(errno);
        return false;
    }
    return true;
}

bool strgReadFile(void* handle, void* buffer, unsigned size, unsigned* done)
{
    return TransferOnce(handle, done, [=](int descriptor) { return read(descriptor, buffer, size); });
}

bool strgWriteFile(void* handle, const void* data, unsigned size, unsigned* done)
{
    return TransferOnce(handle, done, [=](int descriptor) { return write(descriptor, data, size); });
}

bool strgReadFileAsync(void* handle, unsigned request, void* buffer, uint64_t offset, unsigned size)
{
    return SubmitAsync(handle, request, buffer, offset, size, false);
}

bool strgWriteFileAsync(void* handle, unsigned request, void* buffer, uint64_t offset, unsigned size)
{
    return SubmitAsync(handle, request, buffer, offset, size, true);
}

bool strgWaitAsyncFileOp(void* handle, unsigned request, unsigned* done)
{
    if (done)
        *done = 0;
    if (!handle || request >= STRG_MAX_ASYNC_REQUESTS)
        return false;
    FileSlot* slot = SlotFromHandle(handle, SlotKind::File);
    if (!slot)
        return false;
    aiocb& block = slot->requests[request];
    if (!WaitRequestDone(block))
        return false;
    int error = aio_error(&block);
    if (error != 0)
    {
        OS_SetLastError(error > 0 ? error : errno);
        return false;
    }
    ssize_t count = aio_return(&block);
    if (count < 0)
    {
        OS_SetLastError(errno);
        return false;
    }
    if (done)
        *done = static_cast<unsigned>(count);
    // The reader asks for exactly the bytes that a recording holds: fewer means the file ends early.
    if (static_cast<size_t>(count) < block.aio_nbytes)
    {
        OS_SetLastError(block.aio_lio_opcode == LIO_WRITE ? ENOSPC : ENODATA);
        return false;
    }
    return true;
}
