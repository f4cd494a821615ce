// Preloaded into a node by end-to-end tests: a disk that writes slowly or not at all. Each write (or
// sendfile, as a copy writes) to a file under the directory ACQ_SLOW_WRITES_UNDER names, and when
// ACQ_SLOW_WRITES_NAMED is set only to one whose path holds that text, first waits as long as its
// bytes take at ACQ_SLOW_WRITES_BYTES_PER_S, and waits on for as long as the file that ACQ_HOLD_WRITES
// names exists (a disk that hangs). Other writes (sockets, logs, other disks) are left alone.
#include <dlfcn.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

void SleepNs(long long ns)
{
    timespec pause{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR)
    {}
}

bool OnSlowDisk(int descriptor)
{
    const char* under = std::getenv("ACQ_SLOW_WRITES_UNDER");
    if (!under || !under[0])
        return false;
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", descriptor);
    char path[4096];
    const ssize_t length = readlink(link, path, sizeof(path) - 1);
    if (length <= 0)
        return false;
    path[length] = 0;
    const size_t prefix = std::strlen(under);
    const char* named = std::getenv("ACQ_SLOW_WRITES_NAMED");
    return std::strncmp(path, under, prefix) == 0 && (path[prefix] == '/' || path[prefix] == 0) &&
           (!named || !named[0] || std::strstr(path + prefix, named));
}

void SlowDown(size_t bytes)
{
    const char* rate = std::getenv("ACQ_SLOW_WRITES_BYTES_PER_S");
    const long long bytesPerSecond = rate ? std::strtoll(rate, nullptr, 10) : 0;
    if (bytesPerSecond > 0)
        SleepNs(static_cast<long long>(bytes) * 1000000000 / bytesPerSecond);
    const char* hold = std::getenv("ACQ_HOLD_WRITES");
    struct stat status;
    while (hold && hold[0] && stat(hold, &status) == 0)
        SleepNs(50000000);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int descriptor, const void* data, size_t bytes)
{
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    if (!real)
    {
        errno = ENOSYS;
        return -1;
    }
    const int saved = errno;
    if (OnSlowDisk(descriptor))
        SlowDown(bytes);
    errno = saved;
    return real(descriptor, data, bytes);
}

namespace
{

template <typename Offset>
ssize_t SlowSendFile(const char* name, int output, int input, Offset* offset, size_t bytes)
{
    using SendFile = ssize_t (*)(int, int, Offset*, size_t);
    const SendFile real = reinterpret_cast<SendFile>(dlsym(RTLD_NEXT, name));
    if (!real)
    {
        errno = ENOSYS;
        return -1;
    }
    const int saved = errno;
    if (OnSlowDisk(output))
        SlowDown(bytes);
    errno = saved;
    return real(output, input, offset, bytes);
}

}  // namespace

// Both names: a copy built with 64-bit offsets calls the second.
extern "C" __attribute__((visibility("default"))) ssize_t sendfile(int output, int input, off_t* offset,
                                                                   size_t bytes) noexcept
{
    return SlowSendFile("sendfile", output, input, offset, bytes);
}

extern "C" __attribute__((visibility("default"))) ssize_t sendfile64(int output, int input, off64_t* offset,
                                                                     size_t bytes) noexcept
{
    return SlowSendFile("sendfile64", output, input, offset, bytes);
}
