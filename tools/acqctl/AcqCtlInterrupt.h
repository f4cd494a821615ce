// Ctrl-C (SIGINT) or SIGTERM while acqctl waits for work it started on the cluster (the recording of
// --for, an export, an upload, a post-processing) or reads a data stream: the first one tells the
// waiting loop to stop that work (or the reading) and to report what was kept, so that acqctl ends
// through its normal exit; the second leaves at once and says what still runs and which command stops
// it. Outside such a wait either signal ends acqctl as it would any program.
//
// Threads: the signal handler and acqctl's one thread share only lock-free atomics; the texts a scope
// names are string literals, so that the handler can write them at any moment.
#pragma once

#include <cstddef>

// Installs the handler of SIGINT and SIGTERM (the program's main, once).
void AcqCtlCatchInterrupts();
// True once Ctrl-C or SIGTERM came during the current scope.
bool AcqCtlInterrupted();

// What names work left running on the cluster and the command that stops it, as the second Ctrl-C
// and every exit of acqctl that leaves work running say it: "<what> may still run on <where> (acqctl
// status shows it): <stop> stops it". Into `text` (cut to size - 1 characters, NUL-terminated); it
// allocates nothing, so that the signal handler uses it too.
void AcqCtlStillRunsText(const char* what, const char* where, const char* stop, char* text, size_t size);

// The work a wait started: what: "the export"; stop: "acqctl export-stop" (string literals). A wait
// that started nothing on the cluster (a reading) has no stop command (null).
class AcqCtlInterruptScope
{
public:
    AcqCtlInterruptScope(const char* what, const char* stop);
    ~AcqCtlInterruptScope();
    AcqCtlInterruptScope(const AcqCtlInterruptScope&) = delete;
    AcqCtlInterruptScope& operator=(const AcqCtlInterruptScope&) = delete;
};
