// Single-instance lock of the manager: a non-blocking exclusive record lock (lockf) on
// <program data>/Velt/node_manager_lock, held while the file stays open.
//
// Threads: main thread only, at start and at the end of the process.
#pragma once

extern int g_hSingleInstanceFile;  // the open lock file, -1 when none

// True when this process now holds the lock.
bool SingleInstanceEnter();
// Closes the lock file, releasing the lock.
void SingleInstanceLeave();
