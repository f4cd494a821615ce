// Named FIFO channels between processes; the handle is the file descriptor of one end.
#include "SysportInternal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

int DescriptorOf(OS_HANDLE channel)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(channel));
}

// Descriptor 0 would read as "no channel": move it out of the way.
OS_HANDLE HandleOf(int descriptor)
{
    if (descriptor == 0)
    {
        int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, 1);
        int error = errno;
        close(descriptor);
        if (moved < 0)
        {
            os_error_set(static_cast<uint32_t>(error));
            return nullptr;
        }
        descriptor = moved;
    }
    return reinterpret_cast<OS_HANDLE>(static_cast<intptr_t>(descriptor));
}

OS_HANDLE Failed()
{
    os_error_set(static_cast<uint32_t>(errno));
    return nullptr;
}

}  // namespace

extern "C"
{
    // An old FIFO left at the path is replaced. Any other file there (a regular file, a directory,
    // a symbolic link) is not ours to remove: creation fails with EEXIST and the file stays.
    OS_HANDLE OS_IPC_CreateChannel(const char* path, uint32_t)
    {
        os_error_reset();
        if (!path)
        {
            os_error_set(EINVAL);
            return nullptr;
        }
        if (mkfifo(path, 0600) != 0)
        {
            if (errno != EEXIST)
                return Failed();
            struct stat existing;
            if (lstat(path, &existing) != 0)
                return Failed();
            if (!S_ISFIFO(existing.st_mode))
            {
                os_error_set(EEXIST);
                return nullptr;
            }
            if (unlink(path) != 0 || mkfifo(path, 0600) != 0)
                return Failed();
        }
        int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0)
            return Failed();
        // Something may have replaced our FIFO between its creation and the open.
        struct stat opened;
        if (fstat(descriptor, &opened) != 0 || !S_ISFIFO(opened.st_mode))
        {
            close(descriptor);
            os_error_set(EEXIST);
            return nullptr;
        }
        return HandleOf(descriptor);
    }

    // Blocks until a reader has the FIFO open.
    OS_HANDLE OS_IPC_OpenChannel(const char* path)
    {
        os_error_reset();
        if (!path)
        {
            os_error_set(EINVAL);
            return nullptr;
        }
        int descriptor;
        do
        {
            descriptor = open(path, O_WRONLY | O_CLOEXEC);
        } while (descriptor < 0 && errno == EINTR);
        if (descriptor < 0)
            return Failed();
        return HandleOf(descriptor);
    }

    // A reader that has gone away makes the write fail with EPIPE; the broken-pipe signal, whose
    // default action would end the whole process, is blocked for this thread during the write and
    // a signal raised by it is consumed.
    int OS_IPC_Write(OS_HANDLE channel, const void* data, int length)
    {
        os_error_reset();
        if (!channel || (!data && length > 0) || length < 0)
        {
            os_error_set(EINVAL);
            return 0;
        }
        sigset_t brokenPipe, previousMask, pending;
        sigemptyset(&brokenPipe);
        sigaddset(&brokenPipe, SIGPIPE);
        sigemptyset(&pending);
        sigpending(&pending);
        bool wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &brokenPipe, &previousMask);
        ssize_t written = write(DescriptorOf(channel), data, static_cast<size_t>(length));
        int error = errno;
        if (written < 0 && error == EPIPE && !wasPending)
        {
            timespec noWait{0, 0};
            while (sigtimedwait(&brokenPipe, nullptr, &noWait) < 0 && errno == EINTR)
            {}
        }
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        if (written < 0)
        {
            os_error_set(static_cast<uint32_t>(error));
            return 0;
        }
        return static_cast<int>(written);
    }

    // Never blocks: 0 with last error 11 when nothing is waiting, 0 with last error 0 when no
    // writer has the channel open.
    int OS_IPC_Read(OS_HANDLE channel, void* buffer, int size)
    {
        os_error_reset();
        if (!channel || (!buffer && size > 0) || size < 0)
        {
            os_error_set(EINVAL);
            return 0;
        }
        ssize_t received = read(DescriptorOf(channel), buffer, static_cast<size_t>(size));
        if (received < 0)
        {
            os_error_set(static_cast<uint32_t>(errno));
            return 0;
        }
        return static_cast<int>(received);
    }

    void OS_IPC_CloseChannel(OS_HANDLE channel)
    {
        os_error_reset();
        if (!channel)
        {
            os_error_set(EBADF);
            return;
        }
        if (close(DescriptorOf(channel)) != 0)
            os_error_set(static_cast<uint32_t>(errno));
    }

    // Removes the FIFO's file (only a FIFO); the last error is not touched.
    void OS_IPC_DestroyChannel(const char* path)
    {
        if (!path)
            return;
        int savedErrno = errno;
        struct stat existing;
        if (lstat(path, &existing) == 0 && S_ISFIFO(existing.st_mode))
            unlink(path);
        errno = savedErrno;
    }

}  // extern "C"
