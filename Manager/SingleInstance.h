// Single-instance lock of the manager: a non-blocking exclusive record lock (lockf) on
// <program data>/Velt/node_manager_lock, held while the file stays open.
//
// Threads: main thread only, at start and at the end of the process.
#pragma once

extern int g_hSingleInstanceFile;        // the open lock file, -1 when none
extern char g_szLockFileFullPath[2048];  // full path of the lock file

// True when this process now holds the lock; otherwise errno is EWOULDBLOCK when another process holds
// it, else the reason the file could not be opened.
bool SingleInstanceEnter();
// Closes the lock file, releasing the lock.
void SingleInstanceLeave();
