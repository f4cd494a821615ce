#include "tools/acqctl/AcqCtlParts.h"

#include "tools/acqctl/AcqCtlText.h"
#include "Protocol/CtrlStopAnswer.h"

AcqCtlParts::AcqCtlParts(const AcqCtlWork& work, ACQCTL_END end) : m_Work(work), m_End(end) {}

void AcqCtlParts::Failed(const std::vector<CtrlErrorEntry>& failures)
{
    for (const CtrlErrorEntry& failure : failures)
        m_Failed.insert(failure.id);
}

std::vector<CtrlErrorEntry> AcqCtlParts::Take(const CtrlResponse& response, double seconds, bool reply)
{
    CtrlClusterStatus status;
    if (response.sender != 0 || (response.command != RESPONSE__STATUS && response.command != NOTIFICATION__STATUS) ||
        CtrlDecodeClusterStatus(response.body.data(), response.body.size(), &status) != CTRL_DECODE__OK)
        return {};
    return Take(status, response.entries, seconds, reply);
}

std::vector<CtrlErrorEntry> AcqCtlParts::Take(const CtrlClusterStatus& status,
                                              const std::vector<CtrlErrorEntry>& entries, double packetSeconds,
                                              bool reply)
{
    // What each node's reports in this packet add to those of the packets before it; the nodes whose
    // answer to the stop found nothing to stop.
    std::map<uint32_t, std::string> reasons;
    std::set<uint32_t> nothingToStop;
    for (const CtrlErrorEntry& entry : entries)
    {
        if (entry.id == 0)
            continue;
        std::string text;
        if (CtrlTakeNothingToStop(entry.text, &text))
            nothingToStop.insert(entry.id);
        std::string& before = m_Reports[entry.id];
        const std::string now = entry.code != ERROR_CODE__NONE ? text : std::string();
        std::string added =
            !before.empty() && now.compare(0, before.size(), before) == 0 ? now.substr(before.size()) : now;
        added.erase(0, added.find_first_not_of('\n'));
        if (!added.empty())
            reasons[entry.id] = added;
        before = now;
    }
    std::vector<CtrlErrorEntry> failures;
    for (const CLUSTER_NODE_ENTRY& entry : status.nodes)
    {
        const uint32_t node = entry.node, state = entry.state;  // copies: the entry is packed
        double seconds = packetSeconds;
        if (state == m_Work.state)
        {
            m_Nodes.emplace(node, Part{});
            continue;
        }
        // A short part was done before the manager answered: it took part and left (by the rules below).
        // After a failure, work that the manager rolls back on a failed start (an upload, a
        // post-processing) was stopped instead: no part is known. Work whose other parts are kept
        // after a failure (an export) was done there all the same.
        const bool partsKept = m_Failed.empty() || m_Work.onFailure == ACQCTL_ON_FAILURE__WAIT;
        if (reply && m_End != ACQCTL_END__AT_STOP && partsKept && state != OFFLINE && state != ERROR)
            m_Nodes.emplace(node, Part{});
        const auto found = m_Nodes.find(node);
        if (found == m_Nodes.end())
            continue;
        Part& part = found->second;
        // A part taken as stopped, of work that ends by itself, on a node that then answered the stop
        // with nothing to stop: the node had left the work before the stop came (the status that showed
        // it leave came after acqctl sent the stop, or came with the stop's reply). It is judged as a
        // part that left before any stop, by what the node reported when it left.
        const bool leftBeforeTheStop = nothingToStop.count(node) > 0 && m_End != ACQCTL_END__AT_STOP;
        std::optional<std::string> reason;
        if (const auto added = reasons.find(node); added != reasons.end())
            reason = added->second;
        if (leftBeforeTheStop && part.part == ACQCTL_PART__STOPPED)
        {
            part.part = ACQCTL_PART__RUNS;
            reason = part.leftWith;
            seconds = part.leftAfter;
        }
        if (part.part != ACQCTL_PART__RUNS)
            continue;
        if (state == OFFLINE || state == ERROR)
        {
            // Also after a failure: what the node holds is unknown now.
            part.part = ACQCTL_PART__LOST;
            part.error = state == ERROR;
            part.endedAfter = seconds;
            for (const CtrlErrorEntry& error : status.errors)
                part.silent = part.silent || (error.id == node && error.code == ERROR_CODE__NOT_RESPONDING);
            failures.push_back(*AcqCtlLostEntry(status, node, state));
            continue;
        }
        // A node that leaves work ending by itself ends its part, after a failure too (which was said
        // already); one that reports why it leaves an upload ended it short, as one that leaves a
        // recording before the stop.
        const bool failed = m_Failed.count(node) > 0;
        // The manager carries out one action at a time: a part done by the start's reply ended before
        // any stop acqctl sent meanwhile.
        const bool stopped = m_bStopSent && !reply && !leftBeforeTheStop;
        if (stopped)
        {
            part.part = ACQCTL_PART__STOPPED;
            part.leftWith = reason;
            part.leftAfter = seconds;
            continue;
        }
        if (m_End == ACQCTL_END__BY_ITSELF || (m_End == ACQCTL_END__UNREPORTED && (failed || !reason)))
        {
            part.part = ACQCTL_PART__ENDED;
            continue;
        }
        part.part = ACQCTL_PART__SHORT;
        part.endedAfter = seconds;
        if (!failed)
            failures.push_back({node, ERROR_CODE__REQUEST_FAILED,
                                AcqCtlText("Stopped %s by itself", m_Work.what) + (reason ? ": " + *reason : "")});
    }
    return failures;
}

std::vector<uint32_t> AcqCtlParts::Nodes(ACQCTL_PART part) const
{
    std::vector<uint32_t> nodes;
    for (const auto& [node, entry] : m_Nodes)
        if (entry.part == part && !m_Failed.count(node))
            nodes.push_back(node);
    return nodes;
}

bool AcqCtlParts::AnyRuns() const
{
    for (const auto& [node, entry] : m_Nodes)
        if (entry.part == ACQCTL_PART__RUNS)
            return true;
    return false;
}

std::vector<uint32_t> AcqCtlParts::Silent() const
{
    std::vector<uint32_t> nodes;
    for (const auto& [node, entry] : m_Nodes)
        if (entry.part == ACQCTL_PART__LOST && entry.silent)
            nodes.push_back(node);
    return nodes;
}

std::string AcqCtlParts::LostAndShortText() const
{
    std::string text;
    for (const auto& [node, entry] : m_Nodes)
    {
        std::string fate;
        if (entry.part == ACQCTL_PART__LOST)
            fate = AcqCtlText("node %u %s after %.1f s: what it %s is unknown", node,
                              entry.error ? "went to ERROR" : "was lost", entry.endedAfter, m_Work.did);
        else if (entry.part == ACQCTL_PART__SHORT)
            fate = AcqCtlText("node %u stopped after %.1f s", node, entry.endedAfter);
        if (!fate.empty())
            text += (text.empty() ? "" : "; ") + fate;
    }
    return text;
}

std::optional<CtrlErrorEntry> AcqCtlLostEntry(const CtrlClusterStatus& status, uint32_t node, uint32_t state)
{
    if (state != OFFLINE && state != ERROR)
        return std::nullopt;
    // The status says why, when it knows: the node's error, or that the manager let it go because it
    // stopped answering.
    std::string text = state == OFFLINE ? "Connection to the manager lost (OFFLINE)" : "Went to ERROR";
    for (const CtrlErrorEntry& error : status.errors)
        if (error.id == node && !error.text.empty())
            text += ": " + error.text;
    return CtrlErrorEntry{node, ERROR_CODE__REQUEST_FAILED, text};
}
