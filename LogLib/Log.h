// Log library: one text log per process.
//
// Log(level, format, ...) formats one line on the caller's thread into a stack buffer and copies it
// into a 16 KiB ring; one writer thread per process moves the text from the ring to the log file and
// to standard output. The file is moved aside to ".old" when it grows past 4 MiB. A full ring cuts or
// drops lines: a Log call never waits for the disk or the console.
//
// Threads: any thread may call Log at any time; the writer thread (LogThreadProc) is the only
// reader of the ring. Calling order: OpenLog once at start-up, before other threads log; CloseLog
// once as the last step of shutdown, after the other threads that log have stopped.
//
// Locks: gsLog serialises writers into the ring (the free-space test and the copy). The writer
// thread takes no lock: it reads the write position with acquire order and publishes its read
// position with release order. No other lock is taken under gsLog except the wake-up event's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Importance of a message: 0 detail, 1 information, 2 error (written with the prefix "ERROR: "),
// 0x7FFFFFFF always written. A message is written when level >= g_LogLevel (signed compare).
typedef int32_t LOG_LEVEL;

constexpr LOG_LEVEL LOG_LEVEL_DETAIL = 0;
constexpr LOG_LEVEL LOG_LEVEL_INFO = 1;
constexpr LOG_LEVEL LOG_LEVEL_ERROR = 2;
constexpr LOG_LEVEL LOG_LEVEL_ALWAYS = 0x7FFFFFFF;

// The log function type handed into every plugin factory. The format is a printf format: pass
// outside text only as an argument ("%s"), never as the format itself.
typedef void (*LOG_FUNCTION)(LOG_LEVEL level, const char* format, ...);

// The process's log function; initially LogFunc. All code logs through it. The node hands it to
// every plugin factory; a plugin keeps it in its own exported `Log` (a plugin that links this
// library uses this very variable for that and must not define another).
extern LOG_FUNCTION Log __attribute__((format(printf, 2, 3)));

// Minimum level written; 0 after OpenLog, later set from the configuration and by the client.
extern std::atomic<LOG_LEVEL> g_LogLevel;

// Opens <program data><subdirectory>Log.txt (Log<N>.txt for instance N >= 2) for appending, writes
// the start header and starts the writer thread. The subdirectory has a leading and trailing '/'.
// The directory must exist. Result 1, or 0 after printing the reason on standard output.
int OpenLog(const char* subdirectory, unsigned instance);

// Formats and queues one line; the target of Log. Dropped while the log is not open.
void LogFunc(LOG_LEVEL level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Keeps, for its lifetime, a copy of every error line (level 2) logged on the calling thread, by the
// program or by a plugin it calls, whether or not the log is open or the level written; one line
// each, without the "ERROR: " prefix. A step that fails can then hand its reasons to whoever asked for
// it. Captures nest: the innermost one keeps the lines.
class LogErrorCapture
{
public:
    explicit LogErrorCapture(std::string* lines);
    ~LogErrorCapture();
    LogErrorCapture(const LogErrorCapture&) = delete;
    LogErrorCapture& operator=(const LogErrorCapture&) = delete;

private:
    std::string* m_previous;
};

// Drains the ring (up to 2,000 ms), stops the writer thread, closes the file and frees the ring.
void CloseLog();

// Reads the whole current log file into a new block from malloc: headroom bytes left for the
// caller, then the text and a NUL. Result: text length + 1, or 0 on failure (then *out is unchanged
// when the file cannot be opened, null when memory runs out). The caller frees the block with free.
unsigned ReadLog(char** out, unsigned headroom);

// The writer thread's function (argument unused, result null).
void* LogThreadProc(void* unused);
