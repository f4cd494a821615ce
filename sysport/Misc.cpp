// System queries and small services: sleep, performance counter, memory, paths, GUIDs,
// lower-casing, aligned allocation, debug break.
#include "SysportInternal.h"
#include "MemoryLimits.h"

#include <atomic>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <uuid/uuid.h>

namespace
{

// Read once, on first use, by whichever thread comes first; every thread computes the same
// value, so relaxed atomics suffice.
std::atomic<uint64_t> g_clockResolution{0};
std::atomic<uint64_t> g_performanceFrequency{0};

uint64_t ClockResolution()
{
    uint64_t resolution = g_clockResolution.load(std::memory_order_relaxed);
    if (resolution)
        return resolution;
    timespec step;
    if (clock_getres(CLOCK_MONOTONIC, &step) != 0)
        return 0;
    resolution = static_cast<uint64_t>(step.tv_sec) * 1000000000ull + static_cast<uint64_t>(step.tv_nsec);
    if (!resolution)
        resolution = 1;
    g_clockResolution.store(resolution, std::memory_order_relaxed);
    return resolution;
}

// Copies text with its NUL when it fits in length bytes; otherwise leaves an empty string.
bool CopyWhole(const char* text, char* buffer, uint32_t length)
{
    size_t size = strlen(text) + 1;
    if (!buffer || length == 0)
        return false;
    if (size > length)
    {
        buffer[0] = 0;
        return false;
    }
    memcpy(buffer, text, size);
    return true;
}

uint32_t ReadBigEndian(const uint8_t* bytes, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

extern "C"
{
    // The full range: nanosleep is resumed with the remaining time after a signal.
    void OS_Sleep(uint32_t milliseconds)
    {
        timespec remaining;
        remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
        remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
        while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR)
        {}
    }

    void OS_Yield(void)
    {
        sched_yield();
    }

    uint64_t OS_QueryPerformanceFrequency(void)
    {
        uint64_t frequency = g_performanceFrequency.load(std::memory_order_relaxed);
        if (frequency)
            return frequency;
        uint64_t resolution = ClockResolution();
        if (!resolution)
            return 0;
        frequency = 1000000000ull / resolution;
        g_performanceFrequency.store(frequency, std::memory_order_relaxed);
        return frequency;
    }

    uint64_t OS_QueryPerformanceCounter(void)
    {
        uint64_t resolution = ClockResolution();
        timespec now;
        if (!resolution || clock_gettime(CLOCK_MONOTONIC, &now) != 0)
            return 0;
        return (static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec)) / resolution;
    }

    // File caches count as used memory.
    void OS_GetPhysicalMemoryInfo(unsigned long* total, unsigned long* freeBytes)
    {
        struct sysinfo info;
        bool ok = sysinfo(&info) == 0;
        if (total)
            *total = ok ? info.totalram * info.mem_unit : 1;
        if (freeBytes)
            *freeBytes = ok ? info.freeram * info.mem_unit : 0;
    }

    uint64_t OS_GetAvailableMemory(void)
    {
        unsigned long freeBytes = 0;
        OS_GetPhysicalMemoryInfo(nullptr, &freeBytes);
        return sysport::AvailableMemoryUnder("", freeBytes);
    }

    uint64_t OS_GetResidentMemory(void)
    {
        // statm: total and resident size in pages.
        FILE* file = fopen("/proc/self/statm", "r");
        if (!file)
            return 0;
        unsigned long long size = 0, resident = 0;
        const bool read = fscanf(file, "%llu %llu", &size, &resident) == 2;
        fclose(file);
        const long page = sysconf(_SC_PAGESIZE);
        return read && page > 0 ? resident * static_cast<uint64_t>(page) : 0;
    }

    // "/etc", or the directory named by ACQ_PROGRAM_DATA (read at every call, so tests and demos
    // can move every configuration, log and lock file elsewhere). A path that does not fit is
    // not cut to a prefix naming another directory: the result is then 0 with an empty string.
    int OS_GetProgramDataPath(char* buffer, uint32_t length)
    {
        const char* path = getenv("ACQ_PROGRAM_DATA");
        if (!path || !*path)
            path = "/etc";
        if (!CopyWhole(path, buffer, length))
        {
            os_error_set(ENAMETOOLONG);
            return 0;
        }
        return 1;
    }

    // The directory must fit in length - 1 characters, else the buffer holds an empty string.
    void OS_GetExePath(char* buffer, uint32_t length)
    {
        if (!buffer || length == 0)
            return;
        memset(buffer, 0, length);
        char path[PATH_MAX + 1];
        ssize_t size = readlink("/proc/self/exe", path, PATH_MAX);
        if (size <= 0)
            return;
        path[size] = 0;
        char* separator = strrchr(path, '/');
        if (!separator)
            return;
        separator[1] = 0;
        CopyWhole(path, buffer, length);
    }

    // The generator's bytes are in RFC 4122 (big-endian) order; the fields are filled from them so
    // that the text form of the GUID is the standard text of the UUID.
    void OS_CreateGUID(GUID* guid)
    {
        if (!guid)
            return;
        uuid_t bytes;
        uuid_generate(bytes);
        guid->Data1 = ReadBigEndian(bytes, 4);
        guid->Data2 = static_cast<uint16_t>(ReadBigEndian(bytes + 4, 2));
        guid->Data3 = static_cast<uint16_t>(ReadBigEndian(bytes + 6, 2));
        memcpy(guid->Data4, bytes + 8, 8);
    }

    char* strlwr(char* string)
    {
        if (!string)
            return string;
        for (unsigned char* c = reinterpret_cast<unsigned char*>(string); *c; ++c)
            *c = static_cast<unsigned char>(tolower(*c));
        return string;
    }

    // alignment must be a power of two; smaller ones than a pointer are served at pointer size.
    void* _aligned_malloc(unsigned long size, unsigned long alignment)
    {
        if (alignment == 0 || (alignment & (alignment - 1)) != 0)
            return nullptr;
        if (alignment < sizeof(void*))
            alignment = sizeof(void*);
        void* block = nullptr;
        if (posix_memalign(&block, alignment, size) != 0)
            return nullptr;
        return block;
    }

    void _aligned_free(void* block)
    {
        free(block);
    }

    // On failure the old block stays valid and untouched.
    void* _aligned_realloc(void* block, unsigned long size, unsigned long alignment)
    {
        void* replacement = _aligned_malloc(size, alignment);
        if (!replacement)
            return nullptr;
        if (block)
        {
            size_t oldSize = malloc_usable_size(block);
            memcpy(replacement, block, oldSize < size ? oldSize : size);
            free(block);
        }
        return replacement;
    }

    // Under a debugger the program stops here; otherwise the signal ends the process. The programs handle
    // SIGINT as a request to end normally: the default action is put back first, so that a broken
    // contract still ends the process at once.
    void OS_DebugBreak(void)
    {
        signal(SIGINT, SIG_DFL);
        raise(SIGINT);
    }

    // No keyboard state here: every key reads as not pressed.
    int OS_GetAsyncKeyState(int)
    {
        return 0;
    }

}  // extern "C"

bool operator==(const _GUID& left, const _GUID& right)
{
    return memcmp(&left, &right, sizeof(_GUID)) == 0;
}
