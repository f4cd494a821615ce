// Private to the log library and its tests: the ring, the writer thread's handles and the file.
// The ring positions count bytes ever put in / taken out; the ring index is position & mask.
// Invariant: 0 <= g_ullLogBufWr - g_ullLogBufRd <= g_ullLogBufEntries.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "LogLib/Log.h"
#include "sysport/sysport.h"

constexpr uint64_t LOG_RING_SIZE = 0x4000;     // 16 KiB
constexpr int64_t LOG_ROTATE_SIZE = 0x400000;  // the file moves to ".old" past 4 MiB
constexpr uint32_t LOG_LINE_SIZE = 2048;       // a line holds at most 2,047 characters
constexpr uint32_t LOG_CLOSE_WAIT_MS = 2000;   // CloseLog's wait for the writer to drain

// Ring storage; null while the log is not open. Changed only under gsLog.
extern std::atomic<char*> g_pBuf;
extern uint64_t g_ullLogBufEntries;          // ring capacity
extern uint64_t g_ullLogBufMask;             // capacity - 1
extern std::atomic<uint64_t> g_ullLogBufWr;  // written under gsLog, release
extern std::atomic<uint64_t> g_ullLogBufRd;  // written by the writer thread only, release
extern pthread_mutex_t gsLog;                // serialises writers into the ring
extern OS_HANDLE g_hLogEvent;                // auto-reset: wakes the writer thread
extern OS_HANDLE g_hLogThread;
extern std::atomic<bool> g_bTerminateLog;  // writer ends once the ring is empty
extern int g_hLogFile;                     // current log file (append), -1 when closed
extern std::atomic<int> g_hLogConsole;     // standard output, -1 once it failed
extern int64_t g_llLogFileSize;            // bytes in the current file (writer's count)
extern char g_szConfigPath[2048];          // log directory
extern char g_szLogFileName[32];           // "Log" or "Log<N>"

// Copies one formatted line (without line feed) into the ring: at most free - 2 characters, then
// a line feed; nothing when the ring is full. Wakes the writer.
void LogQueueLine(const char* text, uint32_t length);
