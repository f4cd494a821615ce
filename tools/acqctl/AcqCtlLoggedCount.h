// The exact count of an export whose figures acqctl cannot count beforehand (a camera dropped frames
// and where its gaps fall decides what the node writes, AcqCtlExportCount.h), taken from what the
// nodes themselves wrote: each export job logs the frames its outputs hold at its end
// (Common/ExportedCount.h), and the logs reach the client (LOG_GET). acqctl marks each node's log before
// the export (its length and the text just before that point) and reads, after the export's end, the
// lines written since. A log moved aside meanwhile (the node rotates it at 4 MiB) no longer holds the
// text before its mark: all of it is newer. A camera whose line is not there (a log level above
// information, a line the node's log ring dropped, a line in the log moved aside) stays not counted:
// a figure is never guessed, and never taken from an earlier export.
//
// Threads: reentrant, no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/CtrlCodec.h"
#include "tools/acqctl/AcqCtlExportCount.h"

struct AcqCtlLogMark
{
    uint32_t node = 0;
    uint64_t length = 0;
    std::string tail;  // the text just before `length`
};

// The marks of the nodes' logs (the manager's is not marked).
std::vector<AcqCtlLogMark> AcqCtlMarkLogs(const std::vector<CtrlLogEntry>& logs);

// What each marked node wrote to its log since its mark.
std::vector<CtrlLogEntry> AcqCtlLogsSince(const std::vector<AcqCtlLogMark>& marks,
                                          const std::vector<CtrlLogEntry>& logs);

// The count with the figures of its cameras not counted replaced by the lines the nodes logged for them
// (`since`: the logs since the marks); the cameras without a line, or with lines in more than one log,
// stay as they were. *ended: every node's part of the log holds the export's end, so that no line is
// still to come.
AcqCtlExportCount AcqCtlCountFromLogs(const AcqCtlExportCount& count, const std::vector<CtrlLogEntry>& since,
                                      bool* ended);
