// libstorio: the node's file access on the recording storage and the general storage.
//
// Handles are slot numbers 1..511 of one table shared by open files, directory searches and fast
// copies; 0 means failure. Results are true (or a handle) for success and false (or 0) for
// failure, with the reason in the calling thread's last error (an errno value, OS_GetLastError);
// strgGetLastError folds it into the STRG_ERROR_ codes. A zero handle fails at once without a last
// error; a handle above 511, already released or of the wrong kind (a search handle given to a file
// call) fails with EBADF (9) and touches no slot.
//
// Threads and locks:
// - The library starts no thread of its own; glibc's POSIX aio runs the asynchronous requests on
//   its worker threads.
// - g_StaticHandlers (one recursive lock) guards the free list and the opening and release of slots,
//   and is held while a whole search snapshot is built. Nothing else takes it.
// - Reads, writes, seeks, size queries, reservation, asynchronous requests and waits, search
//   iteration and copying take no lock: one handle is used by one thread at a time, different
//   handles by different threads at once.
// - The fast copy's cancel flag is read atomically once per chunk; other threads may set it.
//
// Direct I/O: a file opened with noBuffering needs buffer addresses, lengths and file positions
// that are multiples of strgGetSectorSize for the storage that holds it.
#pragma once

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(STORIO_BUILDING)
#define STORIO_API __attribute__((visibility("default")))
#else
#define STORIO_API
#endif

// Slot table size; handle 0 is never handed out, so 511 handles exist at once at most.
#define STRG_SLOT_COUNT 512
// Asynchronous request blocks per file handle (request numbers 0..7).
#define STRG_MAX_ASYNC_REQUESTS 8

// Storage error codes of strgGetLastError.
#define STRG_ERROR_NONE 0u
#define STRG_ERROR_ALREADY_EXISTS 1u
#define STRG_ERROR_STORAGE_FULL 2u
#define STRG_ERROR_NOT_FOUND 3u
#define STRG_ERROR_NO_MORE_FILES 4u
#define STRG_ERROR_OTHER 0x80000000u

// Write dispositions.
#define STRG_CREATE_NEW 1u
#define STRG_CREATE_ALWAYS 2u
#define STRG_OPEN_EXISTING 3u

#ifdef __cplusplus
extern "C"
{
#endif

    // Progress of a fast copy: fraction of the source copied so far, 0..1.
    typedef void (*STRG_COPY_PROGRESS)(void* context, float fraction);

    // ---- Opening and closing files ----
    // Read opens are O_RDONLY | O_NONBLOCK and always buffered; every handle accepts the asynchronous calls.
    STORIO_API void* strgOpenFileForRead(const char* path, bool ignored);
    STORIO_API void* strgOpenFileForReadAsync(const char* path, bool ignored);
    // Write opens use mode 0644 and O_NONBLOCK, plus O_DIRECT when noBuffering is set.
    STORIO_API void* strgOpenFileForWrite(const char* path, unsigned disposition, bool noBuffering);
    STORIO_API void* strgOpenFileForWriteAsync(const char* path, unsigned disposition, bool noBuffering);
    // Waits for requests still in flight, flushes when opened for writing and flush is set, closes and
    // releases the slot. false (slot released all the same) when the flush or the close failed.
    STORIO_API bool strgCloseFile(void* handle, bool flush);

    // ---- Position, size, space ----
    // position >= 0: from the start; negative: end of file. A failed seek leaves the last error alone.
    STORIO_API bool strgSetFilePos(void* handle, int64_t position);
    STORIO_API bool strgGetFileSize(void* handle, uint64_t* size);
    // Makes the file exactly length bytes long; growing allocates the blocks (fallocate, or a plain
    // length change where the file system cannot allocate). Position unchanged.
    STORIO_API bool strgReserveFileSpace(void* handle, uint64_t length);
    // Sets the length, then positions at the new end of file.
    STORIO_API bool strgTrimFileSpace(void* handle, uint64_t length);

    // ---- Synchronous I/O: one call at the current position; *done may be below size ----
    STORIO_API bool strgReadFile(void* handle, void* buffer, unsigned size, unsigned* done);
    STORIO_API bool strgWriteFile(void* handle, const void* data, unsigned size, unsigned* done);

    // ---- Asynchronous I/O (POSIX aio), request blocks 0..7 per handle ----
    // A request number above 7 gives false without a last error; a block still in flight gives EBUSY.
    STORIO_API bool strgReadFileAsync(void* handle, unsigned request, void* buffer, uint64_t offset, unsigned size);
    STORIO_API bool strgWriteFileAsync(void* handle, unsigned request, void* buffer, uint64_t offset, unsigned size);
// Waits without time-out (signals do not cut it short) until the request is no longer in
// progress. true only when it transferred every byte it asked for; a short read fails with
// ENODATA (61), a short write with ENOSPC (28). *done (when given) receives the bytes transferred.
// A block never submitted counts as complete.
#ifdef __cplusplus
    STORIO_API bool strgWaitAsyncFileOp(void* handle, unsigned request, unsigned* done = nullptr);
#else
STORIO_API bool strgWaitAsyncFileOp(void* handle, unsigned request, unsigned* done);
#endif

    // ---- Directories and files by path (libsysport forwarders) ----
    STORIO_API bool strgCreateDirectory(const char* path);
    STORIO_API bool strgDeleteDirectory(const char* path);
    STORIO_API bool strgMoveFile(const char* from, const char* to);
    STORIO_API bool strgDeleteFile(const char* path);

    // ---- Storage queries (last error cleared on entry, so 0 with last error 0 is a real zero) ----
    STORIO_API uint64_t strgGetFreeDiskSpace(const char* path);
    STORIO_API uint64_t strgGetTotalDiskSpace(const char* path);
    // Direct-I/O alignment of the storage: the larger of the file-system block size and the alignment
    // the kernel reports for direct I/O, a power of two; 0 on failure.
    STORIO_API unsigned strgGetSectorSize(const char* path);
    // True when the device holding path is a block device known to udev.
    STORIO_API bool strgIsLocalDisk(const char* path);
    STORIO_API unsigned strgGetLastError(void);

    // ---- Directory search ----
    // pattern "dir/mask" lists dir (without names beginning with '.') filtered by the fnmatch mask;
    // an empty pattern lists the mount directories of local block devices. Out-arguments may be null;
    // name is truncated to nameLen - 1 characters and always terminated.
    STORIO_API void* strgFindFileFirst(const char* pattern, char* name, unsigned nameLen, bool* isDir, uint64_t* size);
    STORIO_API bool strgFindFileNext(void* handle, char* name, unsigned nameLen, bool* isDir, uint64_t* size);
    STORIO_API void strgFindFileClose(void* handle);

    // ---- Fast copy inside the kernel ----
    STORIO_API void* strgCreateFastFileCopy(void);
    // Copies source to destination: written beside it under a hidden name of its own and renamed
    // onto it once whole, so that a file that stood there before is never emptied. true when finished
    // or cancelled; false on failure. A cancel or a failure removes the partial copy and leaves the
    // destination as it was.
    STORIO_API bool strgFastFileCopy(void* handle, const char* source, const char* destination, uint32_t ignored,
                                     int* cancel, STRG_COPY_PROGRESS progress, void* context);
    STORIO_API void strgCloseFastFileCopy(void* handle);

#ifdef __cplusplus
}  // extern "C"

// The common opener behind the four open calls (C++ linkage).
STORIO_API void* strgCreateFileInternal(bool read, const char* path, unsigned disposition, bool ignored,
                                        bool noBuffering, bool async);
// Free-list operations (C++ linkage). They take g_StaticHandlers themselves; holding it already is fine.
STORIO_API uint64_t GetFreeFileIdx();
STORIO_API void FreeFileIdx(uint64_t index);
#endif
