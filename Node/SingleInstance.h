// Single-instance lock of the node and the processor checks made before anything starts.
//
// The lock is a non-blocking exclusive record lock (lockf) on <program data>/Velt/node_lock, with the
// instance number appended for instances 2 and up; the file stays open, and so locked, until
// SingleInstanceLeave or the end of the process.
//
// Threads: main thread only, before any other node thread exists.
#pragma once

#include <cstdint>

extern int g_hSingleInstanceFile;      // the open lock file, -1 when none
extern char szLockFileFullPath[2048];  // full path of the lock file

// True when this process now holds the lock of the instance.
bool SingleInstanceEnter(uint32_t instance);
// Closes the lock file (releasing the lock).
void SingleInstanceLeave();

// True when the processor has AVX2; otherwise prints the refusal to standard output.
bool CheckCPUSupport();
bool CheckOSSupport();
