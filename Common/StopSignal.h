// StopSignal: SIGTERM and SIGINT as a request to end a program the way its own normal end does (a
// service manager's stop, a user's Ctrl-C). The handler only records the signal and makes one
// descriptor readable; the program's main loop polls that descriptor beside its sockets and ends
// through its usual shutdown, so that recordings are closed, threads joined and the sanitizers'
// checks at exit run. The handler is reset by its first signal: a second SIGTERM or SIGINT ends the
// program at once, as if there were none.
//
// Threads: StopSignalInstall on the main thread before the program starts its threads; the handler
// runs on whichever thread the signal lands on; the rest on any thread. The state is an atomic and
// a descriptor that never changes after Install.
#pragma once

#include <cstdint>

// Installs the handler of SIGTERM and SIGINT. False (errno set) when the descriptor or a handler
// cannot be made; the signals then keep their default action.
bool StopSignalInstall();

// Readable, and readable for good, once a stop signal arrived; -1 before StopSignalInstall.
int StopSignalDescriptor();

// The stop signal that arrived (SIGTERM or SIGINT), 0 while none has.
int StopSignalReceived();
// Its name for the log: "SIGTERM", "SIGINT", or "" while none has arrived.
const char* StopSignalName();

// Waits up to `ms` milliseconds or until a stop signal arrives: a pause that a stop cuts short.
// True when a stop signal has arrived.
bool StopSignalWait(uint32_t ms);
