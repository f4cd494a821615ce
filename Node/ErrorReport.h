// The node-wide error report: every node subsystem records a failure here.
//
// ReportError, unless g_bDontSetAnyErrors is set on the calling thread (then nothing happens, not
// even the log line), takes the error lock, formats the message (at most 8,191 characters), appends
// it to the last-error text after a "\n" when the text is not empty (the whole text is cut at 8,191
// characters), logs it at level 2 and sets the last-error code: 1 tolerated device failure, 2 request
// failed, 128 fatal initialisation failure, 129 configuration or logging failure. For 128 and 129 it
// also copies code and text into the node status and sets the state ERROR.
//
// Threads: callable from any thread; serialised by g_gsErrorSync (Node/Globals.h), which also guards
// the reports kept for threads that work on by themselves (KeepReportsOfThisThread).
#pragma once

#include <cstdint>

#include "CtrlProtocol.h"

void ReportError(ERROR_CODE code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A failure that leaves one part out while the rest goes on (one device of several, a damaged part of
// a reply): reported as ReportError does, with code 1 unless the code is higher already.
void ReportTolerated(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A line for the next packet to the manager that reports no failure (the answer to a stop that found
// the work done): appended to the last-error text as ReportError appends, the code unchanged, logged
// at level 3.
void ReportNote(const char* text);

// Empties the last-error text and sets the code to 0 (after every status notification actually
// sent). The status record's error fields stay.
void ClearLastError();

// The start of a request: empties the last error as ClearLastError does, but for the reports of
// threads that work on by themselves (KeepReportsOfThisThread) that no packet has carried yet: a
// recording that stops itself on a full disk while the request comes says why in the request's answer
// or in its own status notification.
void ClearLastErrorForRequest();

// Marks the calling thread as one that works on by itself (a recording's storage thread): what it
// reports is kept until a packet to the manager carries it (ReportsCarried).
void KeepReportsOfThisThread();

// Copies as CopyLastError does, for a packet to the manager; *mark receives the state of the kept
// reports, which ReportsCarried takes once the packet went.
uint32_t CopyLastErrorToSend(char* text, uint32_t size, ERROR_CODE* code, uint64_t* mark);
// The packet of the mark reached the manager: the reports kept up to then are carried.
void ReportsCarried(uint64_t mark);

// The current last-error code, read under the error lock.
ERROR_CODE GetLastErrorCode();

// Sets the last-error code without adding text (a failure whose message was recorded already, or one
// that is tolerated); nothing happens while g_bDontSetAnyErrors is set on the calling thread.
void SetLastErrorCode(ERROR_CODE code);

// Copies the last-error text (cut to size - 1 characters) and code under the error lock; returns the
// length copied. Either output may be null.
uint32_t CopyLastError(char* text, uint32_t size, ERROR_CODE* code);

// Holds the error lock (g_gsErrorSync) for a scope: the last-error text and code and the error fields
// of the node status are read and written under it. The lock is recursive: ReportError may run inside.
class ErrorLock
{
public:
    ErrorLock();
    ~ErrorLock();
    ErrorLock(const ErrorLock&) = delete;
    ErrorLock& operator=(const ErrorLock&) = delete;
};
