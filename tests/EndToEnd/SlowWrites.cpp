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

using Write = ssize_t (*)(int, const void*, size_t);
using SendFile = ssize_t (*)(int, int, off_t*, size_t);
using SendFile64 = ssize_t (*)(int, int, off64_t*, size_t);
Write g_write = nullptr;
SendFile g_sendfile = nullptr;
SendFile64 g_sendfile64 = nullptr;

// The real functions, looked up once as the library loads, before the program starts a thread: a
// lookup on first use would hold a guard while it waits for the loader's lock, which a thread loading
// a plugin holds while that plugin's constructor writes (a deadlock).
__attribute__((constructor)) void FindRealFunctions()
{
    g_write = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    g_sendfile = reinterpret_cast<SendFile>(dlsym(RTLD_NEXT, "sendfile"));
    g_sendfile64 = reinterpret_cast<SendFile64>(dlsym(RTLD_NEXT, "sendfile64"));
}

template <typename Function, typename... Arguments>
ssize_t Slowed(Function real, int output, size_t bytes, Arguments... arguments)
{
    if (!real)
    {
        errno = ENOSYS;
        return -1;
    }
    const int saved = errno;
    if (OnSlowDisk(output))
        SlowDown(bytes);
    errno = saved;
    return real(output, arguments...);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int descriptor, const void* data, size_t bytes)
{
    return Slowed(g_write, descriptor, bytes, data, bytes);
}

// Both names: a copy built with 64-bit offsets calls the second.
extern "C" __attribute__((visibility("default"))) ssize_t sendfile(int output, int input, off_t* offset,
                                                                   size_t bytes) noexcept
{
    return Slowed(g_sendfile, output, bytes, input, offset, bytes);
}

extern "C" __attribute__((visibility("default"))) ssize_t sendfile64(int output, int input, off64_t* offset,
                                                                     size_t bytes) noexcept
{
    return Slowed(g_sendfile64, output, bytes, input, offset, bytes);
}
