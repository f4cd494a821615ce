// The work that acqctl starts on the cluster and that goes on after the reply to its request: an
// export, an upload, a post-processing, a recording, an open playback. Each has the request that
// stops it, the state of a node that runs it, and what acqctl does when a node fails it while other
// nodes carry it on (the reply or a later status names the failure, or shows the node lost or its part
// stopped short, AcqCtlParts; the status says who still runs it):
//   export          wait for the rest to end: each camera's files are its own, so the other nodes'
//                   cameras come out whole, where a stop would remove what their encoders wrote;
//   upload, post-processing, recording
//                   stop it: the manager itself stops them when a node fails their start (rollback),
//                   since a scene copied, processed or recorded by some nodes only is not what was
//                   asked for; acqctl stops what still runs after that;
//   playback        stop it: nothing else ends an open playback, and it keeps the cluster busy (the
//                   next export is refused) for a command that failed.
// acqctl never leaves while such work still runs without naming it and the command that stops it.
//
// Threads: constant data; the functions keep no state.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Protocol/CtrlCodec.h"

// How a node's part of the work ends.
enum ACQCTL_END : int
{
    ACQCTL_END__BY_ITSELF = 0,   // when the node is done; a report of its own then is a warning
    ACQCTL_END__UNREPORTED = 1,  // when the node is done, unless it reports why: it tolerates its
                                 // failures (code 1) and ends short
    ACQCTL_END__AT_STOP = 2,     // when acqctl stops it; a node that leaves before ends short
};

enum ACQCTL_ON_FAILURE : int
{
    ACQCTL_ON_FAILURE__WAIT = 0,  // the other nodes' part ends by itself and is kept
    ACQCTL_ON_FAILURE__STOP = 1,  // acqctl stops what still runs
};

struct AcqCtlWork
{
    uint32_t start;  // the request that starts it
    uint32_t stop;   // the request that stops it
    uint32_t state;  // GENERAL_STATE of a node that runs it
    ACQCTL_ON_FAILURE onFailure;
    const char* what;         // "the export" (a string literal: the interrupt handler names it)
    const char* stopCommand;  // "acqctl export-stop" (a string literal)
    const char* kept;         // what stays after a stop
    const char* did;          // what a node does of it: "wrote" ("what it wrote is unknown")
    ACQCTL_END end;
};

// The work a request starts; null for any other request.
const AcqCtlWork* AcqCtlWorkOf(uint32_t request);

// The nodes that run the work by the cluster status; 0 alone when only the cluster's state says so;
// empty when nothing runs it.
std::vector<uint32_t> AcqCtlWorkRunsOn(const CtrlClusterStatus& status, const AcqCtlWork& work);
// "node 2", "nodes 2, 3", "the cluster" (0).
std::string AcqCtlNodesText(const std::vector<uint32_t>& nodes);

// The failures (error code 2 and more) of a packet.
std::vector<CtrlErrorEntry> AcqCtlFailuresOf(const CtrlResponse& response);
// Where the work runs by a packet of the manager that carries the cluster status; nowhere by any other.
std::vector<uint32_t> AcqCtlWorkRunsOn(const CtrlResponse& response, const AcqCtlWork& work);

// The nodes of `runsOn` that did not fail: those that carry the work on.
std::vector<uint32_t> AcqCtlCarriedOn(const std::vector<uint32_t>& runsOn, const std::vector<CtrlErrorEntry>& failures);
// Who failed, from the error entries of the failures: "node 1", "manager, node 2".
std::string AcqCtlFailedText(const std::vector<CtrlErrorEntry>& failures);
// Said at once when a node failed the work while others carry it on: "acqctl: export failed on node 1
// while node 2 carries it on: " and then what acqctl does ("waiting for its end", "stopping it").
void AcqCtlSayCarriedOn(const std::string& name, const std::vector<CtrlErrorEntry>& failures,
                        const std::vector<uint32_t>& carriedOn, const char* then, std::ostream& err);

// "acqctl: the export may still run on node 2 (acqctl status shows it): acqctl export-stop stops it";
// no nodes: "on the cluster".
void AcqCtlSayStillRuns(const AcqCtlWork& work, const std::vector<uint32_t>& nodes, std::ostream& err);
