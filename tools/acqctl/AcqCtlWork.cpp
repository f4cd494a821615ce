/*
 * Ties each start request to a constant row describing the work it starts, and uses that row's
 * state to find the nodes that run it in a cluster status. The failures taken from a packet are
 * then subtracted from those nodes, which leaves the ones that carry the work on. The text
 * functions at the end put both lists into words for the user.
 */
#include "tools/acqctl/AcqCtlWork.h"

#include <algorithm>

#include "tools/acqctl/AcqCtlInterrupt.h"

namespace
{

// Filled by position, so a field moved or inserted in AcqCtlWork has to be moved in each row too.
const AcqCtlWork kWork[] = {
    {CTRL_REQUEST__EXPORT_START, CTRL_REQUEST__EXPORT_STOP, EXPORT, ACQCTL_ON_FAILURE__WAIT, "the export",
     "acqctl export-stop", "the files exported before the stop stay", "wrote", ACQCTL_END__BY_ITSELF},
    {CTRL_REQUEST__UPLOAD_START, CTRL_REQUEST__UPLOAD_STOP, UPLOAD, ACQCTL_ON_FAILURE__STOP, "the upload",
     "acqctl upload-stop", "what it had copied of the scene was removed from the general storage", "copied",
     ACQCTL_END__UNREPORTED},
    {CTRL_REQUEST__PROCESS_START, CTRL_REQUEST__PROCESS_STOP, PROCESS, ACQCTL_ON_FAILURE__STOP, "the post-processing",
     "acqctl process-stop", "what the plugin wrote before the stop stays in the output path", "wrote",
     ACQCTL_END__BY_ITSELF},
    {CTRL_REQUEST__RECORDING_START, CTRL_REQUEST__RECORDING_STOP, RECORDING, ACQCTL_ON_FAILURE__STOP, "the recording",
     "acqctl recording-stop", "the frames recorded before the stop stay", "recorded", ACQCTL_END__AT_STOP},
    {CTRL_REQUEST__PLAYBACK_START, CTRL_REQUEST__PLAYBACK_STOP, PLAYBACK, ACQCTL_ON_FAILURE__STOP, "the playback",
     "acqctl playback-stop", "the recordings stay as they are", "played back", ACQCTL_END__AT_STOP},
};

}  // namespace

// The result points into the constant table, so it stays valid and is not freed. Only start
// requests match: a stop request gives null.
const AcqCtlWork* AcqCtlWorkOf(uint32_t request)
{
    for (const AcqCtlWork& work : kWork)
        if (work.start == request)
            return &work;
    return nullptr;
}

std::vector<uint32_t> AcqCtlWorkRunsOn(const CtrlClusterStatus& status, const AcqCtlWork& work)
{
    std::vector<uint32_t> nodes;
    for (const CLUSTER_NODE_ENTRY& entry : status.nodes)
        if (entry.state == work.state)
            nodes.push_back(uint32_t(entry.node));  // a copy: the entry is packed
    // The cluster's own state counts only if no node entry matched: with node 2 in the work's
    // state the result is {2}, whatever the head says.
    if (nodes.empty() && status.head.state == work.state)
        nodes.push_back(0);
    return nodes;
}

std::vector<CtrlErrorEntry> AcqCtlFailuresOf(const CtrlResponse& response)
{
    std::vector<CtrlErrorEntry> failures;
    // Entries are kept one by one, so a node that reports two failures is in the result twice.
    for (const CtrlErrorEntry& entry : response.entries)
        if (entry.code >= ERROR_CODE__REQUEST_FAILED)
            failures.push_back(entry);
    return failures;
}

std::vector<uint32_t> AcqCtlWorkRunsOn(const CtrlResponse& response, const AcqCtlWork& work)
{
    CtrlClusterStatus status;
    // The command is checked before the body is decoded as a status. A body that fails to decode
    // also gives an empty list, which looks the same as work that runs nowhere.
    if (response.sender != 0 || (response.command != RESPONSE__STATUS && response.command != NOTIFICATION__STATUS) ||
        CtrlDecodeClusterStatus(response.body.data(), response.body.size(), &status) != CTRL_DECODE__OK)
        return {};
    return AcqCtlWorkRunsOn(status, work);
}

std::string AcqCtlNodesText(const std::vector<uint32_t>& nodes)
{
    if (nodes.empty() || (nodes.size() == 1 && nodes[0] == 0))
        return "the cluster";
    std::string text = nodes.size() == 1 ? "node " : "nodes ";
    for (size_t i = 0; i < nodes.size(); i++)
        text += (i ? ", " : "") + std::to_string(nodes[i]);
    return text;
}

std::vector<uint32_t> AcqCtlCarriedOn(const std::vector<uint32_t>& runsOn, const std::vector<CtrlErrorEntry>& failures)
{
    // A failed node still in the work's state leaves it by itself.
    std::vector<uint32_t> nodes;
    // Order is kept and repeated failures do no harm: nodes 1, 2, 3 with two failures of node 1
    // give 2, 3.
    for (const uint32_t node : runsOn)
        if (std::none_of(failures.begin(), failures.end(),
                         [&](const CtrlErrorEntry& entry) { return entry.id == node; }))
            nodes.push_back(node);
    return nodes;
}

std::string AcqCtlFailedText(const std::vector<CtrlErrorEntry>& failures)
{
    std::string who;
    for (const CtrlErrorEntry& entry : failures)
    {
        const std::string name = entry.id ? "node " + std::to_string(entry.id) : std::string("manager");
        // The separators around both texts make whole names match; without them "node 1" would be
        // found inside "node 12" and left out.
        if ((", " + who + ",").find(", " + name + ",") == std::string::npos)
            who += (who.empty() ? "" : ", ") + name;
    }
    return who;
}

void AcqCtlSayCarriedOn(const std::string& name, const std::vector<CtrlErrorEntry>& failures,
                        const std::vector<uint32_t>& carriedOn, const char* then, std::ostream& err)
{
    err << "acqctl: " << name << " failed on " << AcqCtlFailedText(failures) << " while " << AcqCtlNodesText(carriedOn)
        << (carriedOn.size() == 1 ? " carries" : " carry") << " it on: " << then << "\n";
}

void AcqCtlSayStillRuns(const AcqCtlWork& work, const std::vector<uint32_t>& nodes, std::ostream& err)
{
    char text[512];
    // The temporary node text lives until this call ends, so its pointer must not be kept longer.
    AcqCtlStillRunsText(work.what, AcqCtlNodesText(nodes).c_str(), work.stopCommand, text, sizeof(text));
    err << "acqctl: " << text << "\n";
}
