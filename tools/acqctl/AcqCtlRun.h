// acqctl's run of one request: sends it, shows what the manager says until its reply (for an operation,
// until the cluster is no longer busy), stops the work on Ctrl-C or when a node fails it, and closes with
// how it ended.
//
// Threads: everything runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/acqctl/AcqCtlClient.h"
#include "tools/acqctl/AcqCtlExportCount.h"
#include "tools/acqctl/AcqCtlLoggedCount.h"
#include "tools/acqctl/AcqCtlOptions.h"

// Sends one request on an identified connection and prints every packet until the reply with the
// request's id has come and the connection has been quiet for lingerMs, or timeoutMs has passed
// without a progress notification that advanced.
// untilIdle: after the reply, also wait (within timeoutMs) for a cluster status that is no longer
// busy (IDLE, ERROR or OFFLINE), as long operations such as an upload end; their progress is one line
// and a closing line says how the operation ended. Errors of the connection go to err.
// exportCount: what the export writes; its progress then shows frames and frames per second, and its
// closing line the files, frames and rate. logMarks: the nodes' logs as they stood before the export;
// the figures exportCount does not know are then read from what the nodes logged (AcqCtlLoggedCount.h).
// commandName: what the closing lines call a request that is no operation of AcqCtlWork.h (the
// command's name in the table); empty: the request's own name.
int AcqCtlRunRequest(AcqCtlClient& client, uint32_t command, const std::vector<uint8_t>& body,
                     const AcqCtlOptions& options, std::ostream& out, std::ostream& err, bool untilIdle = false,
                     const AcqCtlExportCount* exportCount = nullptr,
                     const std::vector<AcqCtlLogMark>* logMarks = nullptr, const std::string& commandName = "");

// The nodes' logs as they stand, marked; none when the logs cannot be had.
std::optional<std::vector<AcqCtlLogMark>> AcqCtlMarkNodeLogs(AcqCtlClient& client, const AcqCtlOptions& options);
