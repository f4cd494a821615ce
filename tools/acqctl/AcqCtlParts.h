// What became of each node's part of the work acqctl started (AcqCtlWork), read from the manager's
// packets. A node takes part once a cluster status shows it in the work's state; its part then
//   ends         when the node leaves that state for another: by itself, for work that ends by itself
//                (an export, a post-processing; an upload or a triggered recording when the node
//                reports nothing), or after acqctl sent the work's stop;
//   is lost      when the node goes OFFLINE (its connection to the manager closed: the program ended,
//                or its machine cannot be reached) or to ERROR before its part ended;
//   stops short  when the node leaves work that does not end by itself (a recording) before acqctl
//                stopped it, as a node does whose disk is full, or leaves an upload with a report
//                of its own (it tolerates its failures: a full general storage ends its upload).
// A part may fail besides (an error entry of code 2 or more for the node): the manager reports that;
// it reports neither a lost nor a short part as a failure. Take turns each into an error entry (code
// 2, the node, what happened and the node's own report of why) that acqctl says at once and counts as
// a failure. What a lost node holds is unknown; a short part holds what the node did until it stopped.
// The manager repeats a node's reports in every packet until the next request: only what a packet adds
// to them is taken as the reason.
// A part that leaves after acqctl sent the stop was stopped, unless the node's entry in the stop's
// reply says that the stop found nothing to stop there (CTRL_TEXT__NOTHING_TO_STOP): its work had
// ended before the stop came, and for work that ends by itself its part is judged by the rules above.
// The status that shows such a node leave may come before that reply, or only with it.
//
// Threads: an object belongs to one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Protocol/CtrlCodec.h"
#include "tools/acqctl/AcqCtlWork.h"

enum ACQCTL_PART : int
{
    ACQCTL_PART__RUNS = 0,
    ACQCTL_PART__ENDED = 1,    // by itself
    ACQCTL_PART__STOPPED = 2,  // after acqctl's stop
    ACQCTL_PART__LOST = 3,
    ACQCTL_PART__SHORT = 4,
};

class AcqCtlParts
{
public:
    // end: how a part ends, the work's own or, for a triggered recording, ACQCTL_END__UNREPORTED (it
    // ends when its post-trigger time is over).
    AcqCtlParts(const AcqCtlWork& work, ACQCTL_END end);

    // acqctl sent the work's stop: a part that ends from now on ended as asked.
    void StopSent() { m_bStopSent = true; }
    // The failures the manager reported (error entries of code 2 or more).
    void Failed(const std::vector<CtrlErrorEntry>& failures);
    // A packet of the manager, `seconds` after the work was asked for: nothing unless it carries the
    // cluster status. The parts lost or stopped short with it, as failure entries to say at once.
    // reply: the reply to the request that started the work; when it reports no failure, or the work's
    // other parts are kept after one (ACQCTL_ON_FAILURE__WAIT), a node of work that ends by itself that
    // is connected and not at work has done its part already.
    std::vector<CtrlErrorEntry> Take(const CtrlResponse& response, double seconds, bool reply = false);
    std::vector<CtrlErrorEntry> Take(const CtrlClusterStatus& status, const std::vector<CtrlErrorEntry>& entries,
                                     double seconds, bool reply = false);

    // The nodes whose part is in that state and did not fail, in node order.
    std::vector<uint32_t> Nodes(ACQCTL_PART part) const;
    bool AnyTakesPart() const { return !m_Nodes.empty(); }
    // Some node still runs its part (failed or not).
    bool AnyRuns() const;
    // The nodes lost while they ran their part because the manager let them go as silent ("Not
    // responding": a hung process, or its link down), failed or not: their part may still run there.
    std::vector<uint32_t> Silent() const;
    // What became of the lost and short parts: "node 1 was lost after 2.5 s: what it recorded is
    // unknown; node 2 stopped after 2.0 s"; empty when none was.
    std::string LostAndShortText() const;

private:
    struct Part
    {
        ACQCTL_PART part = ACQCTL_PART__RUNS;
        bool error = false;       // lost: it went to ERROR, not OFFLINE
        bool silent = false;      // lost: the manager let it go as not responding
        double endedAfter = 0.0;  // seconds, for a lost or short part
        // Stopped: what the node reported when it left, and when, should its answer to the stop show
        // that it had left before the stop came.
        std::optional<std::string> leftWith;
        double leftAfter = 0.0;
    };

    const AcqCtlWork& m_Work;
    ACQCTL_END m_End;
    bool m_bStopSent = false;
    std::map<uint32_t, Part> m_Nodes;           // the nodes that took part
    std::set<uint32_t> m_Failed;                // the nodes whose failure the manager reported
    std::map<uint32_t, std::string> m_Reports;  // each node's error text as the last packet gave it
};

// A node that a cluster status shows lost (OFFLINE: its connection to the manager ended, or the manager
// let it go as silent; or ERROR) as an error entry of code 2, "Connection to the manager lost
// (OFFLINE): Not responding", with the status' error text of the node when it has one. None for a node
// in any other state.
std::optional<CtrlErrorEntry> AcqCtlLostEntry(const CtrlClusterStatus& status, uint32_t node, uint32_t state);
