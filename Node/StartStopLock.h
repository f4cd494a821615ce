// Holds the node's start/stop lock (g_gsStartStopSync, recursive) for a scope.
#pragma once

#include "Node/Globals.h"
#include "sysport/sysport.h"

class StartStopLock
{
public:
    StartStopLock() { OS_EnterGuardedCodeSection(&g_gsStartStopSync); }
    ~StartStopLock() { OS_LeaveGuardedCodeSection(&g_gsStartStopSync); }
    StartStopLock(const StartStopLock&) = delete;
    StartStopLock& operator=(const StartStopLock&) = delete;
};
