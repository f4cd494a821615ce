/*
 * Works in three calls: AcqCtlMarkLogs before an export, then AcqCtlLogsSince on logs fetched
 * later, then AcqCtlCountFromLogs on what that returned. The marks link the first two calls, and
 * the node number pairs a mark with its log. Text is copied out of the logs, so the results do not
 * depend on the lists passed in.
 */
#include "tools/acqctl/AcqCtlLoggedCount.h"

#include <map>
#include <sstream>

#include "Common/ExportedCount.h"

namespace
{

constexpr size_t kTailBytes = 256;

const AcqCtlLogMark* MarkOf(const std::vector<AcqCtlLogMark>& marks, uint32_t node)
{
    for (const AcqCtlLogMark& mark : marks)
        if (mark.node == node)
            return &mark;
    return nullptr;
}

}  // namespace

std::vector<AcqCtlLogMark> AcqCtlMarkLogs(const std::vector<CtrlLogEntry>& logs)
{
    std::vector<AcqCtlLogMark> marks;
    for (const CtrlLogEntry& log : logs)
    {
        if (log.nodeId == 0)
            continue;
        // A log shorter than kTailBytes is kept whole as its tail, so the tail is at most as long
        // as the mark's length.
        const size_t tail = log.text.size() < kTailBytes ? log.text.size() : kTailBytes;
        marks.push_back({log.nodeId, log.text.size(), log.text.substr(log.text.size() - tail)});
    }
    return marks;
}

std::vector<CtrlLogEntry> AcqCtlLogsSince(const std::vector<AcqCtlLogMark>& marks,
                                          const std::vector<CtrlLogEntry>& logs)
{
    std::vector<CtrlLogEntry> since;
    for (const CtrlLogEntry& log : logs)
    {
        const AcqCtlLogMark* mark = log.nodeId ? MarkOf(marks, log.nodeId) : nullptr;
        if (!mark)
            continue;
        // With a mark at 1000 and a 256-byte tail, bytes 744 to 999 must match. The size test
        // comes first because compare throws when its start lies past the end of the text.
        const bool same = log.text.size() >= mark->length &&
                          log.text.compare(mark->length - mark->tail.size(), mark->tail.size(), mark->tail) == 0;
        since.push_back({log.nodeId, same ? log.text.substr(mark->length) : log.text});
    }
    return since;
}

AcqCtlExportCount AcqCtlCountFromLogs(const AcqCtlExportCount& count, const std::vector<CtrlLogEntry>& since,
                                      bool* ended)
{
    // Each camera's lines, by the log that holds them.
    std::map<uint32_t, std::vector<EXPORTED_COUNT>> logged;
    *ended = !since.empty();
    for (const CtrlLogEntry& log : since)
    {
        std::istringstream lines(log.text);
        std::string line;
        bool end = false;
        while (std::getline(lines, line))
        {
            EXPORTED_COUNT exported;
            if (ParseExportedCountLine(line, &exported) && exported.typeWord == "Camera")
                logged[exported.device].push_back(exported);
            // Once one line ends the export, later lines of the same log cannot clear the flag.
            end = end || line.rfind("Export finished", 0) == 0 || line.rfind("Nothing to export", 0) == 0;
        }
        *ended = *ended && end;
    }
    std::vector<AcqCtlCameraCount> cameras = count.cameras;
    for (AcqCtlCameraCount& camera : cameras)
    {
        const auto lines = logged.find(camera.camera);
        // Two lines for one camera, even in the same log, are ambiguous, so the camera keeps its
        // figures.
        if (camera.exact || lines == logged.end() || lines->second.size() != 1)
            continue;
        const EXPORTED_COUNT& exported = lines->second.front();
        camera.frames = exported.frames + exported.repeated;
        camera.files = count.imageSequence ? camera.frames : (exported.frames > 0 ? 1 : 0);
        camera.exact = true;
    }
    AcqCtlExportCount exact = AcqCtlExportCountOf(cameras, [](uint32_t) { return true; });
    exact.cameras = cameras;
    exact.imageSequence = count.imageSequence;
    return exact;
}
