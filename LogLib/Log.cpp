#include "LogLib/Log.h"
#include "LogLib/LogState.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

LOG_FUNCTION Log = LogFunc;
std::atomic<LOG_LEVEL> g_LogLevel{0};

std::atomic<char*> g_pBuf{nullptr};
uint64_t g_ullLogBufEntries = LOG_RING_SIZE;
uint64_t g_ullLogBufMask = LOG_RING_SIZE - 1;
std::atomic<uint64_t> g_ullLogBufWr{0};
std::atomic<uint64_t> g_ullLogBufRd{0};
// Initialised statically: a caller that raced with OpenLog or CloseLog still finds a valid lock.
pthread_mutex_t gsLog = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
OS_HANDLE g_hLogEvent = nullptr;
OS_HANDLE g_hLogThread = nullptr;
std::atomic<bool> g_bTerminateLog{false};
int g_hLogFile = -1;
std::atomic<int> g_hLogConsole{-1};
int64_t g_llLogFileSize = 0;
char g_szConfigPath[2048];
char g_szLogFileName[32] = "Log";

namespace
{

constexpr unsigned kVersionMajor = 4;
constexpr unsigned kVersionMinor = 2;
constexpr const char* kVersionText = "";
constexpr unsigned kVersionBuild = 1;
constexpr char kErrorPrefix[] = "ERROR: ";
constexpr uint32_t kErrorPrefixLength = sizeof(kErrorPrefix) - 1;
constexpr const char* kCannotReadText = "Cannot read config file";

// Takes a SIGPIPE that a write to a closed pipe left pending on this thread (SIGPIPE is blocked
// here), so that it is never delivered later.
void DiscardPendingSigpipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE)
    {}
}

// Writes everything with write(2). Result 0, or the errno of the failure. Must run with SIGPIPE
// blocked on the calling thread. The writer thread passes cancellable: it may then be cancelled
// only inside the blocking write, where it holds no lock and owns no half-made state.
int WriteAll(int fd, const char* data, size_t length, bool cancellable)
{
    while (length > 0)
    {
        int oldState = PTHREAD_CANCEL_DISABLE;
        if (cancellable)
            pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &oldState);
        ssize_t written = write(fd, data, length);
        int error = errno;
        if (cancellable)
            pthread_setcancelstate(oldState, nullptr);
        if (written > 0)
        {
            data += written;
            length -= static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && error == EINTR)
            continue;
        if (written < 0 && (error == EAGAIN || error == EWOULDBLOCK))
        {
            // A non-blocking console that stays full drops the rest rather than stall the log.
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 100) > 0)
                continue;
            return EAGAIN;
        }
        if (error == EPIPE)
            DiscardPendingSigpipe();
        return written == 0 ? EIO : error;
    }
    return 0;
}

// Prints a message of the library itself on standard output (the log is not available for it).
void PrintToConsole(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PrintToConsole(const char* format, ...)
{
    char text[LOG_LINE_SIZE + 64];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (length <= 0)
        return;
    size_t size = std::min(static_cast<size_t>(length), sizeof(text) - 1);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    WriteAll(STDOUT_FILENO, text, size, false);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Builds directory + file name + suffix. False when the path does not fit.
bool LogFilePath(char* path, size_t size, const char* suffix)
{
    int length = snprintf(path, size, "%s%s%s", g_szConfigPath, g_szLogFileName, suffix);
    return length > 0 && static_cast<size_t>(length) < size;
}

int OpenLogFile(const char* path, bool truncate)
{
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    int fd;
    do
    {
        fd = open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void WriteStartHeader(int fd)
{
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char header[160];
    int length = snprintf(header, sizeof(header), "\n\n-----   %02u:%02u   %u/%u/%u   v.%u.%u.%s%u   -----\n\n",
                          static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                          static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_mon + 1),
                          static_cast<unsigned>(local.tm_year + 1900), kVersionMajor, kVersionMinor, kVersionText,
                          kVersionBuild);
    if (length > 0)
        WriteAll(fd, header, std::min(static_cast<size_t>(length), sizeof(header) - 1), false);
}

// Moves the full file to ".old" and starts an empty one. False when no new file could be made.
bool RotateLogFile()
{
    char current[sizeof(g_szConfigPath) + sizeof(g_szLogFileName) + 8];
    char old[sizeof(current)];
    if (!LogFilePath(current, sizeof(current), ".txt") || !LogFilePath(old, sizeof(old), ".old"))
        return false;
    close(g_hLogFile);
    g_hLogFile = -1;
    OS_DeleteFile(old);
    OS_MoveFile(current, old);
    g_hLogFile = OpenLogFile(current, true);
    if (g_hLogFile < 0)
    {
        PrintToConsole("Cannot create log file %s (%d)\n", current, errno);
        return false;
    }
    g_llLogFileSize = 0;
    return true;
}

void WriteToConsole(const char* data, size_t length)
{
    int console = g_hLogConsole.load(std::memory_order_relaxed);
    if (console < 0)
        return;
    int error = WriteAll(console, data, length, true);
    // A closed or broken standard output (EPIPE, EBADF, ...) turns the console copy off for good;
    // a merely full one only loses this run.
    if (error != 0 && error != EAGAIN)
        g_hLogConsole.store(-1, std::memory_order_relaxed);
}

}  // namespace

void LogQueueLine(const char* text, uint32_t length)
{
    OS_EnterGuardedCodeSection(&gsLog);
    char* ring = g_pBuf.load(std::memory_order_relaxed);
    if (ring)
    {
        uint64_t write = g_ullLogBufWr.load(std::memory_order_relaxed);
        uint64_t read = g_ullLogBufRd.load(std::memory_order_acquire);
        uint64_t free = g_ullLogBufEntries + read - write;
        if (free != 0)
        {
            // Keep room for the line feed and one spare byte: a cut line still ends the line.
            uint64_t count = free > 2 ? std::min<uint64_t>(length, free - 2) : 0;
            uint64_t index = write & g_ullLogBufMask;
            uint64_t first = std::min(count, g_ullLogBufEntries - index);
            memcpy(ring + index, text, first);
            memcpy(ring, text + first, count - first);
            write += count;
            ring[write & g_ullLogBufMask] = '\n';
            write += 1;
            // Bytes first, then the position: the writer reads the position without the lock.
            g_ullLogBufWr.store(write, std::memory_order_release);
            // Set under the lock so that CloseLog can destroy the event once the ring is gone.
            OS_SetEvent(g_hLogEvent);
        }
    }
    OS_LeaveGuardedCodeSection(&gsLog);
}

namespace
{

thread_local std::string* t_errorCapture = nullptr;

}  // namespace

LogErrorCapture::LogErrorCapture(std::string* lines) : m_previous(t_errorCapture)
{
    t_errorCapture = lines;
}

LogErrorCapture::~LogErrorCapture()
{
    t_errorCapture = m_previous;
}

void LogFunc(LOG_LEVEL level, const char* format, ...)
{
    if (t_errorCapture && level == LOG_LEVEL_ERROR && format)
    {
        char text[LOG_LINE_SIZE];
        va_list args;
        va_start(args, format);
        const int formatted = vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        if (formatted > 0)
        {
            try
            {
                if (!t_errorCapture->empty())
                    *t_errorCapture += '\n';
                *t_errorCapture += text;
            }
            catch (const std::bad_alloc&)
            {
                // The log line below still carries the reason.
            }
        }
    }
    if (!g_pBuf.load(std::memory_order_acquire))
        return;
    if (level < g_LogLevel.load(std::memory_order_relaxed))
        return;

    char line[LOG_LINE_SIZE];
    uint32_t length = 0;
    if (level == LOG_LEVEL_ERROR)
    {
        memcpy(line, kErrorPrefix, kErrorPrefixLength);
        length = kErrorPrefixLength;
    }
    if (format)
    {
        va_list args;
        va_start(args, format);
        int formatted = vsnprintf(line + length, sizeof(line) - length, format, args);
        va_end(args);
        if (formatted > 0)
            length = std::min<uint32_t>(length + static_cast<uint32_t>(formatted), sizeof(line) - 1);
    }
    LogQueueLine(line, length);
}

void* LogThreadProc(void*)
{
    // This thread holds no lock and no stdio stream, and it may be cancelled only inside its
    // blocking writes (see WriteAll). SIGPIPE stays blocked so that a closed console gives EPIPE.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);

    char* ring = g_pBuf.load(std::memory_order_acquire);
    for (;;)
    {
        OS_WaitForEvent(g_hLogEvent, OS_INFINITE);
        for (;;)
        {
            uint64_t write = g_ullLogBufWr.load(std::memory_order_acquire);
            uint64_t read = g_ullLogBufRd.load(std::memory_order_relaxed);
            if (write == read)
            {
                if (g_bTerminateLog.load(std::memory_order_acquire))
                    return nullptr;
                break;
            }
            // One contiguous run per pass; a run that wraps continues in the next pass.
            uint64_t index = read & g_ullLogBufMask;
            uint64_t length = std::min(write - read, g_ullLogBufEntries - index);
            if (g_hLogFile >= 0)
                WriteAll(g_hLogFile, ring + index, length, true);
            WriteToConsole(ring + index, length);
            // Read before the bytes are handed back to the callers.
            bool endsLine = ring[index + length - 1] == '\n';
            g_ullLogBufRd.store(read + length, std::memory_order_release);
            g_llLogFileSize += static_cast<int64_t>(length);
            // Rotate only after a run that ends a line, so that no line is split between the two
            // files; a run cut by the end of the ring storage is completed by the next one.
            if (g_llLogFileSize > LOG_ROTATE_SIZE && endsLine && !RotateLogFile())
                return nullptr;
        }
    }
}

int OpenLog(const char* subdirectory, unsigned instance)
{
    if (g_pBuf.load(std::memory_order_acquire))
        return 1;  // already open

    g_LogLevel.store(0, std::memory_order_relaxed);
    g_hLogConsole.store(STDOUT_FILENO, std::memory_order_relaxed);

    if (instance < 2)
        snprintf(g_szLogFileName, sizeof(g_szLogFileName), "Log");
    else
        snprintf(g_szLogFileName, sizeof(g_szLogFileName), "%s%u", "Log", instance);

    char dataPath[sizeof(g_szConfigPath)];
    if (!OS_GetProgramDataPath(dataPath, sizeof(dataPath)))
    {
        PrintToConsole("Cannot find a location to create the Log file (%d)\n", static_cast<int>(OS_GetLastError()));
        return 0;
    }
    int pathLength =
        snprintf(g_szConfigPath, sizeof(g_szConfigPath), "%s%s", dataPath, subdirectory ? subdirectory : "");
    if (pathLength < 0 || static_cast<size_t>(pathLength) >= sizeof(g_szConfigPath))
    {
        g_szConfigPath[0] = 0;
        PrintToConsole("Cannot find a location to create the Log file (%d)\n", ENAMETOOLONG);
        return 0;
    }

    g_ullLogBufEntries = LOG_RING_SIZE;
    g_ullLogBufMask = LOG_RING_SIZE - 1;
    g_ullLogBufWr.store(0, std::memory_order_relaxed);
    g_ullLogBufRd.store(0, std::memory_order_relaxed);
    char* ring = static_cast<char*>(malloc(g_ullLogBufEntries));
    if (!ring)
        return 0;

    char path[sizeof(g_szConfigPath) + sizeof(g_szLogFileName) + 8];
    if (!LogFilePath(path, sizeof(path), ".txt"))
    {
        free(ring);
        PrintToConsole("Cannot create log file %s%s.txt (%d)\n", g_szConfigPath, g_szLogFileName, ENAMETOOLONG);
        return 0;
    }
    g_hLogFile = OpenLogFile(path, false);
    if (g_hLogFile < 0)
    {
        int error = errno;
        free(ring);
        PrintToConsole("Cannot create log file %s (%d)\n", path, error);
        return 0;
    }
    struct stat status;
    g_llLogFileSize = fstat(g_hLogFile, &status) == 0 ? static_cast<int64_t>(status.st_size) : 0;

    {
        // The header goes to the file only and is not counted towards rotation.
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        WriteStartHeader(g_hLogFile);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    g_bTerminateLog.store(false, std::memory_order_relaxed);
    g_hLogEvent = OS_CreateAutoEvent(0);
    if (g_hLogEvent)
    {
        g_pBuf.store(ring, std::memory_order_release);
        g_hLogThread = OS_CreateThread(LogThreadProc, nullptr);
        if (g_hLogThread)
            return 1;
        OS_EnterGuardedCodeSection(&gsLog);
        g_pBuf.store(nullptr, std::memory_order_relaxed);
        OS_LeaveGuardedCodeSection(&gsLog);
        OS_DestroyEvent(g_hLogEvent);
        g_hLogEvent = nullptr;
    }
    close(g_hLogFile);
    g_hLogFile = -1;
    free(ring);
    return 0;
}

void CloseLog()
{
    if (!g_pBuf.load(std::memory_order_acquire))
        return;

    g_bTerminateLog.store(true, std::memory_order_release);
    OS_SetEvent(g_hLogEvent);
    bool ended = OS_WaitForThreadToFinishWithTimeout(g_hLogThread, LOG_CLOSE_WAIT_MS) != 0;
    if (!ended)
    {
        // Still writing after the wait: cancel it inside its blocking write and join it.
        OS_TerminateThread(g_hLogThread);
        ended = OS_WaitForThreadToFinishWithTimeout(g_hLogThread, LOG_CLOSE_WAIT_MS) != 0;
    }
    OS_CloseThreadHandle(g_hLogThread);
    g_hLogThread = nullptr;

    OS_EnterGuardedCodeSection(&gsLog);
    char* ring = g_pBuf.exchange(nullptr, std::memory_order_relaxed);
    OS_LeaveGuardedCodeSection(&gsLog);
    // A writer that could not be stopped keeps its ring, file and event: freeing them under it
    // would be worse than the leak.
    if (!ended)
        return;

    OS_DestroyEvent(g_hLogEvent);
    g_hLogEvent = nullptr;
    if (g_hLogFile >= 0)
        close(g_hLogFile);
    g_hLogFile = -1;
    free(ring);
}

unsigned ReadLog(char** out, unsigned headroom)
{
    char path[sizeof(g_szConfigPath) + sizeof(g_szLogFileName) + 8];
    int fd = -1;
    if (LogFilePath(path, sizeof(path), ".txt"))
    {
        do
        {
            fd = open(path, O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
    }
    else
    {
        errno = ENAMETOOLONG;
    }
    if (fd < 0)
    {
        Log(LOG_LEVEL_ERROR, "Config: Cannot open config file '%s' (%u)", g_szConfigPath, static_cast<unsigned>(errno));
        return 0;
    }

    struct stat status;
    bool sized = fstat(fd, &status) == 0 && status.st_size >= 0;
    // The result counts the text and its NUL in 32 bits.
    uint64_t size = sized ? static_cast<uint64_t>(status.st_size) : 256;
    if (size >= UINT32_MAX - 1)
    {
        sized = false;
        size = 256;
    }
    char* block = static_cast<char*>(malloc(static_cast<uint64_t>(headroom) + size + 1));
    *out = block;
    if (!block)
    {
        close(fd);
        Log(LOG_LEVEL_ERROR, "Config: Out of memory");
        return 0;
    }
    char* text = block + headroom;
    uint64_t done = 0;
    if (sized)
    {
        while (done < size)
        {
            ssize_t got = read(fd, text + done, size - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += static_cast<uint64_t>(got);
        }
    }
    close(fd);
    text[size] = 0;
    // The message is cut to the block: a file that shrank below its length must not overflow it.
    if (done < size)
        snprintf(text, size + 1, "%s", kCannotReadText);
    return static_cast<unsigned>(size + 1);
}
