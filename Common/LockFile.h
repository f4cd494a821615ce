// LockFile: the single-instance lock of a program, a non-blocking exclusive record lock (lockf) on a
// file under the program-data directory. The lock lasts while the descriptor stays open; closing it
// (or the end of the process) releases it. Record locks belong to the process: a second take in the
// same process succeeds, so this guards against other processes only.
//
// Threads: the program's main thread, at start-up. No state.
#pragma once

#include <cstddef>

// Opens <program data><relativePath> for writing (created or truncated) and locks it without waiting.
// The full path lands in fullPath (when not null) before anything is opened. Returns the open
// descriptor that holds the lock, or -1 when the program-data path or the whole path does not fit,
// the file cannot be opened or another process holds the lock; a file that was opened is then closed
// again. errno tells the two apart: EWOULDBLOCK when another process holds the lock, else the reason
// the file could not be opened.
int LockFileTake(const char* relativePath, char* fullPath, size_t fullPathSize);
