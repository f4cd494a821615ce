// libsysport: the operating-system layer every program, library and plugin goes through.
//
// A Windows-flavoured interface over POSIX: opaque handles (void*), auto- and manual-reset
// events, recursive critical sections, time-outs in milliseconds with OS_INFINITE, and a
// per-thread last error that holds a POSIX error number (read it with OS_GetLastError).
// Results are 1 for success and 0 for failure unless a function returns a count or a handle;
// a null handle means "no object".
//
// Threads and locks inside the library:
// - One timer notification thread runs while at least one timer exists (started by the first
//   OS_CreateTimer, joined by the OS_DeleteTimer of the last one). Timer expiries reach it as
//   the real-time signal SIGRTMAX-1, directed at that thread only (it blocks every signal and
//   takes them with sigwaitinfo); it calls timer_function, which only sets the timer's event.
//   The thread waiting on the timer does the work. A process must not ignore SIGRTMAX-1.
// - The timer start/stop lock serialises timer creation and deletion with that thread's start
//   and stop; it is never taken by the notification thread.
// - The timer registry lock guards the table that maps live timers to their events, so a late
//   expiry of a deleted timer finds nothing. An expiry sets the event while holding it.
// - namedList_mutex guards the named-event registry and the reference counts of named events.
// - Each event's own mutex guards its flags and condition variable. Lock order: timer start/stop
//   lock, timer registry lock or namedList_mutex, then an event's mutex; never the other way.
// Critical sections are the caller's storage and the library adds no lock order of its own.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(SYSPORT_BUILDING)
#define SYSPORT_API __attribute__((visibility("default")))
#else
#define SYSPORT_API
#endif

// Wait without limit (durations are unsigned 32-bit milliseconds).
#define OS_INFINITE 0xFFFFFFFFu
#ifndef INFINITE
#define INFINITE OS_INFINITE
#endif

// Priority classes of OS_SetPriorityClass and the niceness each one sets.
#define NORMAL_PRIORITY_CLASS 0x00000020u          // 0
#define IDLE_PRIORITY_CLASS 0x00000040u            // 19
#define HIGH_PRIORITY_CLASS 0x00000080u            // -13
#define REALTIME_PRIORITY_CLASS 0x00000100u        // -20
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000u    // 10
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000u    // -7
#define PROCESS_MODE_BACKGROUND_BEGIN 0x00100000u  // 19
#define PROCESS_MODE_BACKGROUND_END 0x00200000u    // 0

// Untyped handle of an event, semaphore, thread, timer, library, process or channel.
typedef void* OS_HANDLE;
// Thread function; its return value is discarded.
typedef void* (*OS_THREAD_FUNCTION)(void*);

// 16 bytes: u32, two u16 and eight bytes, little-endian in memory.
typedef struct _GUID
{
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;

// Size of the text form of a GUID ("XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX") with its NUL.
#define OS_GUID_TEXT_SIZE 37

#ifdef __cplusplus
extern "C"
{
#endif

    // ---- Last error (per thread) ----
    SYSPORT_API uint32_t OS_GetLastError(void);
    SYSPORT_API void OS_SetLastError(uint32_t value);
    SYSPORT_API void os_error_set(uint32_t value);  // library-internal
    SYSPORT_API void os_error_reset(void);          // library-internal
    // errno of the calling thread right now (after a socket call); not the last-error store.
    SYSPORT_API uint32_t OS_GetLastNetError(void);
    SYSPORT_API uint32_t OS_GetNIXNetError(void);

    // ---- Critical sections: recursive mutexes in the caller's storage ----
    SYSPORT_API void OS_InitializeGuardedCodeSection(pthread_mutex_t* section);
    SYSPORT_API int OS_EnterGuardedCodeSection(pthread_mutex_t* section);
    SYSPORT_API int OS_TryEnterGuardedCodeSection(pthread_mutex_t* section);
    SYSPORT_API int OS_LeaveGuardedCodeSection(pthread_mutex_t* section);
    SYSPORT_API void OS_DeleteGuardedCodeSection(pthread_mutex_t* section);

    // ---- Events (none of these touches the last error) ----
    SYSPORT_API OS_HANDLE OS_CreateAutoEvent(int initialState);
    SYSPORT_API OS_HANDLE OS_CreateManualEvent(int initialState);
    SYSPORT_API OS_HANDLE createEvent(int initialState, bool autoReset);  // library-internal
    SYSPORT_API int OS_SetEvent(OS_HANDLE event);
    SYSPORT_API int OS_ResetEvent(OS_HANDLE event);
    SYSPORT_API int OS_WaitForEvent(OS_HANDLE event, uint32_t milliseconds);
    SYSPORT_API void OS_DestroyEvent(OS_HANDLE event);
    // Named manual-reset events, known only inside this process.
    SYSPORT_API OS_HANDLE OS_CreateManualNamedEvent(const char* name, int initialState);
    SYSPORT_API OS_HANDLE OS_OpenNamedEvent(const char* name);
    SYSPORT_API void OS_CloseNamedEvent(OS_HANDLE event);

    // ---- Semaphores (none of these touches the last error) ----
    SYSPORT_API OS_HANDLE OS_CreateSemaphore(uint32_t initialCount, uint32_t maximumCount);
    SYSPORT_API void OS_ReleaseSemaphore(OS_HANDLE semaphore, uint32_t count);
    SYSPORT_API int OS_WaitForSemaphore(OS_HANDLE semaphore);
    SYSPORT_API void OS_DestroySemaphore(OS_HANDLE semaphore);

    // ---- Threads (the handle is the thread identity; 0 on failure) ----
    SYSPORT_API OS_HANDLE OS_CreateThread(OS_THREAD_FUNCTION function, void* argument);
    SYSPORT_API int OS_WaitForThreadToFinish(OS_HANDLE thread);
    // 0 with last error 110 at the deadline; the thread keeps running and stays joinable.
    SYSPORT_API int OS_WaitForThreadToFinishWithTimeout(OS_HANDLE thread, uint32_t milliseconds);
    SYSPORT_API int OS_TerminateThread(OS_HANDLE thread);
    SYSPORT_API int OS_CloseThreadHandle(OS_HANDLE thread);
    SYSPORT_API int OS_SetThreadPriority(OS_HANDLE thread, int priority);
    // Number of processors the calling thread may run on (at least 1); 0 when the query fails.
    SYSPORT_API uint32_t OS_GetCPUCount(void);

    // ---- Timers (monotonic clock; expiries not yet waited for merge into one) ----
    SYSPORT_API OS_HANDLE OS_CreateTimer(void);
    SYSPORT_API int OS_SetTimerPeriod(OS_HANDLE timer, uint64_t milliseconds);
    SYSPORT_API int OS_SetTimerDue(OS_HANDLE timer, uint64_t milliseconds);
    SYSPORT_API int OS_CancelTimer(OS_HANDLE timer);
    SYSPORT_API int OS_WaitForTimer(OS_HANDLE timer);
    SYSPORT_API int OS_DeleteTimer(OS_HANDLE timer);
    SYSPORT_API void timer_function(union sigval value);  // library-internal

    // ---- Dynamic libraries ----
    SYSPORT_API OS_HANDLE OS_LoadLibrary(const char* path);
    SYSPORT_API void* OS_GetProcAddress(OS_HANDLE library, const char* symbol);
    SYSPORT_API int OS_UnloadLibrary(OS_HANDLE library);
    // The loader's reason for this thread's last failed OS_LoadLibrary or OS_GetProcAddress, in words
    // ("" when it has none); read once, then cleared.
    SYSPORT_API const char* OS_GetLibraryError(void);
    // 1 when an unloaded library stays mapped until the process ends (sanitizer builds), so that its
    // end (destructors, fini) runs only then; 0 when OS_UnloadLibrary ends it at once.
    SYSPORT_API int OS_LibrariesStayLoaded(void);

    // ---- Files and directories (last error reset on entry, errno on failure) ----
    SYSPORT_API int OS_MoveFile(const char* oldPath, const char* newPath);
    SYSPORT_API int OS_DeleteFile(const char* path);
    SYSPORT_API int OS_RemoveDirectory(const char* path);
    SYSPORT_API int OS_CreateDirectory(const char* path, void* unused);

    // ---- Named FIFO channels (the handle is the file descriptor; 0 on failure) ----
    SYSPORT_API OS_HANDLE OS_IPC_CreateChannel(const char* path, uint32_t size);
    SYSPORT_API OS_HANDLE OS_IPC_OpenChannel(const char* path);
    SYSPORT_API int OS_IPC_Write(OS_HANDLE channel, const void* data, int length);
    SYSPORT_API int OS_IPC_Read(OS_HANDLE channel, void* buffer, int size);
    SYSPORT_API void OS_IPC_CloseChannel(OS_HANDLE channel);
    SYSPORT_API void OS_IPC_DestroyChannel(const char* path);

    // ---- Processes (the handle is the child's process ID; 0 on failure) ----
    // Splits the command line at blanks and double quotes; the child gets no environment.
    SYSPORT_API OS_HANDLE OS_CreateProcess(const char* commandLine);
    // Same start without any splitting: argv[0] is the program path, the vector ends with NULL.
    // Use it whenever an argument may come from outside.
    SYSPORT_API OS_HANDLE OS_CreateProcessArgv(const char* const* argv);
    SYSPORT_API int OS_WaitForProcessToFinish(OS_HANDLE process, uint32_t milliseconds);
    SYSPORT_API int OS_TerminateProcess(OS_HANDLE process);
    SYSPORT_API int OS_CloseProcessHandle(OS_HANDLE process);
    SYSPORT_API int OS_SetPriorityClass(OS_HANDLE process, uint32_t priorityClass);
    SYSPORT_API OS_HANDLE OS_GetCurrentProcessHandle(void);
    SYSPORT_API uint32_t OS_GetCurrentProcessID(void);

    // ---- System queries and small services ----
    SYSPORT_API void OS_Sleep(uint32_t milliseconds);
    SYSPORT_API void OS_Yield(void);
    SYSPORT_API uint64_t OS_QueryPerformanceFrequency(void);
    SYSPORT_API uint64_t OS_QueryPerformanceCounter(void);
    SYSPORT_API void OS_GetPhysicalMemoryInfo(unsigned long* total, unsigned long* freeBytes);
    // Bytes that can be allocated now without pushing others out of memory: the kernel's estimate
    // (MemAvailable, which counts reclaimable caches), and no more than any memory limit of the
    // process's control groups leaves (limit - usage of its own group and of every group above it, in
    // version 1 and version 2 hierarchies). Free memory when the estimate cannot be read.
    SYSPORT_API uint64_t OS_GetAvailableMemory(void);
    // Bytes of the calling process's memory held in RAM now (its resident set); 0 when unreadable.
    SYSPORT_API uint64_t OS_GetResidentMemory(void);
    // "/etc", or the directory in the environment variable ACQ_PROGRAM_DATA when it is set.
    SYSPORT_API int OS_GetProgramDataPath(char* buffer, uint32_t length);
    // Directory of the running program with a trailing "/"; empty when it cannot be read.
    SYSPORT_API void OS_GetExePath(char* buffer, uint32_t length);
    SYSPORT_API void OS_CreateGUID(GUID* guid);
    SYSPORT_API char* strlwr(char* string);
    SYSPORT_API void* _aligned_malloc(unsigned long size, unsigned long alignment);
    SYSPORT_API void _aligned_free(void* block);
    SYSPORT_API void* _aligned_realloc(void* block, unsigned long size, unsigned long alignment);
    SYSPORT_API void OS_DebugBreak(void);
    SYSPORT_API int OS_GetAsyncKeyState(int key);

#ifdef __cplusplus
}  // extern "C"

SYSPORT_API bool operator==(const _GUID& left, const _GUID& right);
#endif

// Writes the upper-case text form 8-4-4-4-12 (36 characters and a NUL) into buffer.
// Returns 1, or 0 with an empty string (when length > 0) if the buffer is shorter than
// OS_GUID_TEXT_SIZE.
static inline int OS_GUIDToText(const GUID* guid, char* buffer, size_t length)
{
    if (!guid || !buffer || length < OS_GUID_TEXT_SIZE)
    {
        if (buffer && length)
            buffer[0] = 0;
        return 0;
    }
    snprintf(buffer, length, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", (unsigned)guid->Data1,
             (unsigned)guid->Data2, (unsigned)guid->Data3, guid->Data4[0], guid->Data4[1], guid->Data4[2],
             guid->Data4[3], guid->Data4[4], guid->Data4[5], guid->Data4[6], guid->Data4[7]);
    return 1;
}
