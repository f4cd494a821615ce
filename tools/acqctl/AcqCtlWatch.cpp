#include "tools/acqctl/AcqCtlWatch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cinttypes>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "Protocol/CtrlMediaBodies.h"
#include "TelemetryRecords.h"
#include "tools/acqctl/AcqCtl.h"
#include "tools/acqctl/AcqCtlCluster.h"
#include "tools/acqctl/AcqCtlInterrupt.h"
#include "tools/acqctl/AcqCtlParts.h"
#include "tools/acqctl/AcqCtlProgressLine.h"
#include "tools/acqctl/AcqCtlStreamReader.h"
#include "tools/acqctl/AcqCtlWork.h"

namespace {

using Clock = std::chrono::steady_clock;

// Short waits on each socket in turn: the control connection carries a few packets a second, the
// data streams at most a frame per request at a time.
constexpr uint32_t kPollMs = 20;
// After RECORDING_STOP each node sends a final telemetry packet with the counters at the stop.
constexpr auto kFinalTelemetryWait = std::chrono::seconds(2);
// The payload format code of JPEG pictures in a frame header's format word.
constexpr uint32_t kJpegFormat = 3;

struct NodeReader
{
    uint32_t node = 0;
    std::unique_ptr<AcqCtlStreamReader> reader;
};

// Connects to the data stream of every node the status lists as connected; a node that cannot be
// reached is reported and left out.
std::vector<NodeReader> ConnectStreams(AcqCtlClient& client, const AcqCtlOptions& options, std::ostream& err, int* result)
{
    std::vector<NodeReader> readers;
    std::vector<AcqCtlNodeStream> nodes;
    *result = AcqCtlNodeStreams(client, options, &nodes, err);
    if (*result) return readers;
    for (const AcqCtlNodeStream& node : nodes) {
        if (node.state == OFFLINE) continue;
        NodeReader entry{node.node, std::make_unique<AcqCtlStreamReader>()};
        std::string error;
        if (!entry.reader->Connect(node.host, node.port, &error)) {
            err << "acqctl: node " << node.node << ": " << error << "\n";
            continue;
        }
        readers.push_back(std::move(entry));
    }
    return readers;
}

// What the user sees of a packet on the control connection: every packet when verbose, else the
// error entries of the reply.
void Show(const CtrlResponse& response, bool reply, const AcqCtlOptions& options, uint32_t request, std::ostream& out)
{
    if (options.verbose) {
        out << AcqCtlFormatResponse(response, AcqCtlView{true, request});
        return;
    }
    if (!reply) return;
    for (const CtrlErrorEntry& entry : response.entries) {
        const std::string line = AcqCtlErrorEntryText(entry, false);
        if (!line.empty()) out << "  " << line << "\n";
    }
}

// Sends a request and reads the control connection until its reply (kept in `reply` when given); the
// other packets go to `other` (progress notifications while recording). An ACQCTL_EXIT code.
int Request(AcqCtlClient& client, uint32_t command, const std::vector<uint8_t>& body, const AcqCtlOptions& options,
            std::ostream& out, std::ostream& err, const std::function<void(const CtrlResponse&)>& other,
            CtrlResponse* reply = nullptr)
{
    CtrlResponse received;
    CtrlResponse& answer = reply ? *reply : received;
    const int result = AcqCtlAwaitReply(client, command, body, options, &answer, err, [&](const CtrlResponse& packet) {
        Show(packet, false, options, command, out);
        other(packet);
    });
    if (result) return result;
    Show(answer, true, options, command, out);
    return AcqCtlCarriesFailure(answer) ? ACQCTL_EXIT__REQUEST_FAILED : ACQCTL_EXIT__OK;
}

// A start that failed on a node while others carry the work on: the manager stops a recording itself
// (rollback); whatever still runs after that is stopped here, and named if the stop does not end it.
void StopWhatFailedNodesLeft(AcqCtlClient& client, const AcqCtlOptions& options, const AcqCtlWork& work,
                             const CtrlResponse& reply, const char* name, std::ostream& out, std::ostream& err)
{
    const std::vector<CtrlErrorEntry> failures = AcqCtlFailuresOf(reply);
    const std::vector<uint32_t> carriedOn = AcqCtlCarriedOn(AcqCtlWorkRunsOn(reply, work), failures);
    if (carriedOn.empty()) return;
    AcqCtlSayCarriedOn(name, failures, carriedOn, "stopping it", err);
    CtrlResponse stopped;
    if (Request(client, work.stop, {}, options, out, err, [](const CtrlResponse&) {}, &stopped) == ACQCTL_EXIT__OK) {
        const std::vector<uint32_t> runsOn = AcqCtlWorkRunsOn(stopped, work);
        if (runsOn.empty()) {
            err << "acqctl: stopped on " << AcqCtlNodesText(carriedOn) << ": " << work.kept << "\n";
            return;
        }
        AcqCtlSayStillRuns(work, runsOn, err);
        return;
    }
    AcqCtlSayStillRuns(work, carriedOn, err);
}

// Telemetry of the cameras while recording: the counters of the latest packet of each camera.
struct CameraCounters
{
    uint64_t frames = 0;
    uint64_t lost = 0;
};

void TakeTelemetry(const AcqCtlStreamPacket& packet, std::map<uint32_t, CameraCounters>* cameras)
{
    if (packet.prefix.type != STREAM_PACKET__TELEMETRY || packet.telemetry.kind != TELEMETRY_KIND__ACQUISITION ||
        packet.data.size() < sizeof(TELEMETRY_DATA__ACQUISITION))
        return;
    TELEMETRY_DATA__ACQUISITION head;
    std::memcpy(&head, packet.data.data(), sizeof(head));
    if (packet.data.size() != TelemetryAcquisitionSize(head.deviceCount)) return;
    for (uint32_t k = 0; k < head.deviceCount; ++k) {
        TELEMETRY_DATA__DEVICE entry;
        std::memcpy(&entry, packet.data.data() + sizeof(head) + size_t(k) * sizeof(entry), sizeof(entry));
        const uint32_t device = entry.globalDeviceID;
        if (entry.deviceType == CAPTURE_DEVICE_TYPE__CAMERA) (*cameras)[device] = {entry.frames, entry.lostFrames};
    }
}

// Reads whatever the data streams hold now (each at most one packet per call).
template <typename OnPacket>
void ReadStreams(std::vector<NodeReader>& readers, bool keepData, OnPacket&& onPacket)
{
    for (NodeReader& entry : readers) {
        if (!entry.reader) continue;
        AcqCtlStreamPacket packet;
        const int result = entry.reader->Next(&packet, kPollMs, keepData);
        if (result < 0) entry.reader.reset();  // the node closed it; the other streams go on
        else if (result == 1) onPacket(entry.node, packet);
    }
}

std::string RecordingLine(float elapsedMs, const std::map<uint32_t, CameraCounters>& cameras)
{
    std::string text = AcqCtlProgressText(elapsedMs, "", true);
    if (cameras.empty()) return text;
    uint64_t lost = 0;
    text += ", frames captured";
    for (const auto& [camera, counters] : cameras) {
        text += AcqCtlText(" %" PRIu64, counters.frames);
        lost = TelemetryAddLostFrames(lost, counters.lost);
    }
    return text + AcqCtlText(" (cameras %u-%u), lost %s", cameras.begin()->first, cameras.rbegin()->first,
                             TelemetryLostFramesText(lost).c_str());
}

// What each camera of the scene recorded, from its media information.
void PrintRecorded(AcqCtlClient& client, const AcqCtlOptions& options, const MEDIA_ID& scene,
                   const std::map<uint32_t, CameraCounters>& cameras, std::ostream& out, std::ostream& err)
{
    const std::vector<uint8_t> body(reinterpret_cast<const uint8_t*>(&scene),
                                    reinterpret_cast<const uint8_t*>(&scene) + sizeof(scene));
    CtrlResponse reply;
    if (AcqCtlAwaitReply(client, CTRL_REQUEST__MEDIA_GET_INFO, body, options, &reply, err) != ACQCTL_EXIT__OK) return;
    // A node that is gone leaves the manager without the information of the whole scene (it merges a
    // part only when the cluster allows failed nodes).
    const std::vector<CtrlErrorEntry> failures = AcqCtlFailuresOf(reply);
    if (!failures.empty()) {
        out << "  what each camera recorded is not known: the manager has no media information of the scene ("
            << AcqCtlErrorEntryText(failures.front(), false) << ")\n";
        return;
    }
    CtrlMediaInfo info;
    if (CtrlDecodeMediaInfo(reply.body.data(), reply.body.size(), &info) != CTRL_DECODE__OK) {
        err << "acqctl: the media information of the new scene is not readable\n";
        return;
    }
    // In the order of the devices, whichever node answered first.
    std::stable_sort(info.entries.begin(), info.entries.end(), [](const CtrlMediaInfoEntry& a, const CtrlMediaInfoEntry& b) {
        return a.deviceType != b.deviceType ? a.deviceType < b.deviceType : a.deviceNumber < b.deviceNumber;
    });
    for (const CtrlMediaInfoEntry& entry : info.entries) {
        const auto counters = cameras.find(uint32_t(entry.deviceNumber));
        const uint64_t frames = entry.header.Frames, first = entry.header.FirstTimestamp,
                       last = entry.header.LastTimestamp, ticks = entry.header.TicksPerSecond;
        out << AcqCtlText("  %s %d: %" PRIu64 " frames recorded", entry.deviceType == 1 ? "sensor" : "camera",
                          entry.deviceNumber, frames);
        if (frames > 1 && ticks && last >= first) out << AcqCtlText(" in %.1f s", double(last - first) / double(ticks));
        if (entry.deviceType == 0 && counters != cameras.end())
            out << AcqCtlText(", %s lost since power-on", TelemetryLostFramesText(counters->second.lost).c_str());
        out << "\n";
    }
    if (info.entries.empty()) out << "  no device recorded\n";
}

}  // namespace

int AcqCtlRecordFor(AcqCtlClient& client, const AcqCtlOptions& options, const std::vector<uint8_t>& startBody,
                    double seconds, std::ostream& out, std::ostream& err)
{
    int result = ACQCTL_EXIT__OK;
    std::vector<NodeReader> readers = ConnectStreams(client, options, err, &result);
    if (result) return result;
    CTRL_PACKET__RECORDING_START packet;
    std::memcpy(&packet, startBody.data(), sizeof(packet));

    AcqCtlProgressLine line(out, options.progressInPlace && !options.verbose);
    float elapsedMs = 0.0f;
    std::map<uint32_t, CameraCounters> cameras;
    // Ctrl-C ends the recording early, as the time would; the scene is kept and reported.
    const AcqCtlWork& work = *AcqCtlWorkOf(CTRL_REQUEST__RECORDING_START);
    // A triggered recording ends by itself once its post-trigger time is over.
    AcqCtlParts parts(work, packet.triggered ? ACQCTL_END__UNREPORTED : work.end);
    Clock::time_point start{};    // the recording's start: the reply to its request
    Clock::time_point stopped{};  // when acqctl asked for its stop
    const auto recordedSeconds = [&] {
        if (start == Clock::time_point{}) return 0.0;
        const Clock::time_point until = stopped == Clock::time_point{} ? Clock::now() : stopped;
        return std::chrono::duration<double>(until - start).count();
    };
    // The manager's elapsed time is the mean over the nodes: once a node is gone it is not the
    // recording's, and the time since the start is shown instead.
    const auto shownMs = [&] {
        return parts.LostAndShortText().empty() ? elapsedMs : float(std::floor(recordedSeconds() * 4.0) * 250.0);
    };
    std::vector<CtrlErrorEntry> failures;  // of nodes while recording
    std::vector<uint32_t> runsOn;          // where the latest cluster status shows the recording
    const auto onControl = [&](const CtrlResponse& response) {
        if (response.sender == 0 && (response.command == RESPONSE__STATUS || response.command == NOTIFICATION__STATUS))
            runsOn = AcqCtlWorkRunsOn(response, work);
        CTRL_PACKET__NOTIFICATION_PROGRESS progress;
        if (response.command == NOTIFICATION__PROGRESS && CtrlDecodeFixed(response.body.data(), response.body.size(),
                                                                           &progress) == CTRL_DECODE__OK)
            elapsedMs = progress.progress;
        // A node that fails, is lost or stops short after the start: said at once. While the others
        // record, their take goes on to its time, since a stop would lose what they still film.
        std::vector<CtrlErrorEntry> fresh;
        if (start != Clock::time_point{} && response.sender == 0 && response.command == NOTIFICATION__STATUS)
            for (const CtrlErrorEntry& entry : AcqCtlFailuresOf(response))
                if (std::none_of(failures.begin(), failures.end(), [&](const CtrlErrorEntry& known) {
                        return known.id == entry.id && known.text == entry.text;
                    }))
                    fresh.push_back(entry);
        parts.Failed(fresh);
        const std::vector<CtrlErrorEntry> gone = parts.Take(response, recordedSeconds());
        fresh.insert(fresh.end(), gone.begin(), gone.end());
        if (fresh.empty()) return;
        line.End();
        for (const CtrlErrorEntry& entry : fresh) out << "  " << AcqCtlErrorEntryText(entry, false) << "\n";
        // Once the stop went out, nobody records on.
        const std::vector<uint32_t> carriedOn = AcqCtlCarriedOn(AcqCtlWorkRunsOn(response, work), fresh);
        if (!carriedOn.empty() && stopped == Clock::time_point{})
            AcqCtlSayCarriedOn("the recording", fresh, carriedOn, "recording on to the end", err);
        failures.insert(failures.end(), fresh.begin(), fresh.end());
    };
    const auto onStream = [&](uint32_t, const AcqCtlStreamPacket& packet) {
        if (options.verbose) out << AcqCtlFormatStreamPacket(packet);
        TakeTelemetry(packet, &cameras);
    };

    std::optional<AcqCtlInterruptScope> interruptible;
    interruptible.emplace(work.what, work.stopCommand);
    CtrlResponse started;
    result = Request(client, CTRL_REQUEST__RECORDING_START, startBody, options, out, err, onControl, &started);
    if (result) {
        if (result == ACQCTL_EXIT__REQUEST_FAILED)
            StopWhatFailedNodesLeft(client, options, work, started, "recording-start", out, err);
        else
            AcqCtlSayStillRuns(work, runsOn, err);
        err << "acqctl: the recording did not start\n";
        return result;
    }
    parts.Take(started, 0.0, true);
    start = Clock::now();
    const Clock::time_point stop = start + std::chrono::milliseconds(int64_t(seconds * 1000.0));
    // Until the time is over, Ctrl-C comes or no node records any more.
    while (Clock::now() < stop && !AcqCtlInterrupted() && !(parts.AnyTakesPart() && !parts.AnyRuns())) {
        CtrlResponse response;
        const int received = client.Receive(&response, kPollMs);
        if (received < 0) {
            line.End();
            err << "acqctl: connection to the manager lost while recording\n";
            AcqCtlSayStillRuns(work, runsOn, err);
            return ACQCTL_EXIT__NO_ANSWER;
        }
        if (received == 1) {
            if (options.verbose) out << AcqCtlFormatResponse(response, AcqCtlView{true, CTRL_REQUEST__RECORDING_START});
            onControl(response);
        }
        ReadStreams(readers, false, onStream);
        if (!options.verbose) line.Show(RecordingLine(shownMs(), cameras));
    }
    stopped = Clock::now();
    parts.StopSent();
    CtrlResponse stopReply;
    result = Request(client, CTRL_REQUEST__RECORDING_STOP, {}, options, out, err, onControl, &stopReply);
    if (result == ACQCTL_EXIT__OK || result == ACQCTL_EXIT__REQUEST_FAILED) onControl(stopReply);
    interruptible.reset();
    // The final counters of every node.
    const Clock::time_point settled = Clock::now() + kFinalTelemetryWait;
    size_t finals = 0;
    while (finals < readers.size() && Clock::now() < settled)
        ReadStreams(readers, false, [&](uint32_t node, const AcqCtlStreamPacket& packet) {
            onStream(node, packet);
            if (packet.prefix.type == STREAM_PACKET__TELEMETRY && packet.data.size() >= sizeof(TELEMETRY_DATA__SYSTEM)) {
                float processorLoad;
                std::memcpy(&processorLoad, packet.data.data(), sizeof(processorLoad));
                finals += processorLoad != processorLoad;  // NaN marks the final packet
            }
        });
    if (!options.verbose) line.Show(RecordingLine(shownMs(), cameras));
    line.End();
    // The stop reaches every node that answers: the nodes that did not answer it, or refused it, may
    // still record; the others' take is told as any other.
    std::vector<uint32_t> unstopped;
    if (result == ACQCTL_EXIT__REQUEST_FAILED) {
        const std::vector<CtrlErrorEntry> refused = AcqCtlFailuresOf(stopReply);
        for (const CtrlErrorEntry& entry : refused) {
            if (entry.id == 0) continue;
            unstopped.push_back(entry.id);
            if (std::none_of(failures.begin(), failures.end(),
                             [&](const CtrlErrorEntry& known) { return known.id == entry.id && known.text == entry.text; }))
                failures.push_back(entry);
        }
        parts.Failed(refused);
        if (!unstopped.empty()) result = ACQCTL_EXIT__OK;
    }
    if (result) {
        err << "acqctl: the recording did not stop\n";
        AcqCtlSayStillRuns(work, runsOn, err);
        return result;
    }
    MEDIA_ID scene{};
    scene.location = MEDIA_LOCATION__RECORDING_STORAGE;
    scene.media = packet.id1;
    scene.recording = packet.id2;
    scene.scene = packet.id3;
    const bool interrupted = AcqCtlInterrupted();
    // Where a node's part failed, was lost or stopped short, the line says which nodes recorded the time.
    std::vector<uint32_t> whole = parts.Nodes(ACQCTL_PART__STOPPED);
    const std::vector<uint32_t> ended = parts.Nodes(ACQCTL_PART__ENDED);
    whole.insert(whole.end(), ended.begin(), ended.end());
    std::sort(whole.begin(), whole.end());
    const double recorded = std::chrono::duration<double>(stopped - start).count();
    if (!failures.empty() && whole.empty())
        out << AcqCtlText("no node recorded the whole %.1f s as %s/%s/%s", recorded, packet.name1, packet.name2,
                          packet.name3);
    else
        out << AcqCtlText("recorded %.1f s as %s/%s/%s", recorded, packet.name1, packet.name2, packet.name3)
            << (failures.empty() ? "" : " on " + AcqCtlNodesText(whole));
    out << (interrupted ? " (stopped by Ctrl-C)\n" : "\n");
    PrintRecorded(client, options, scene, cameras, out, err);
    if (interrupted) {
        if (!unstopped.empty()) AcqCtlSayStillRuns(work, unstopped, err);
        return ACQCTL_EXIT__INTERRUPTED;
    }
    if (failures.empty()) return ACQCTL_EXIT__OK;
    const std::string fates = parts.LostAndShortText();
    err << "acqctl: the recording failed (" << AcqCtlFailedText(failures) << ")" << (fates.empty() ? "" : "; " + fates)
        << "\n";
    if (!unstopped.empty()) AcqCtlSayStillRuns(work, unstopped, err);
    return ACQCTL_EXIT__REQUEST_FAILED;
}

int AcqCtlPlaybackRead(AcqCtlClient& client, const AcqCtlOptions& options, const std::vector<uint8_t>& body,
                       const std::string& directory, std::ostream& out, std::ostream& err)
{
    std::vector<CTRL_PACKET__PLAYBACK_REQUEST> requests;
    if (CtrlDecodePlaybackRequests(body.data(), body.size(), &requests) != CTRL_DECODE__OK) {
        err << "acqctl: playback requests not encoded\n";
        return ACQCTL_EXIT__USAGE;
    }
    std::string error;
    if (!AcqCtlMakeDirectory(directory, &error)) {
        err << "acqctl: " << error << "\n";
        return ACQCTL_EXIT__USAGE;
    }
    int result = ACQCTL_EXIT__OK;
    std::vector<NodeReader> readers = ConnectStreams(client, options, err, &result);
    if (result) return result;
    if (readers.empty()) {
        err << "acqctl: no node's data stream could be reached\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    // Every node ends every request: the one that holds the camera after its frames, the others at once.
    std::map<uint64_t, std::set<uint32_t>> ends;
    std::map<uint64_t, size_t> frames;
    std::map<uint64_t, std::set<uint32_t>> sentBy;  // the nodes that sent frames of each request
    for (const CTRL_PACKET__PLAYBACK_REQUEST& request : requests) ends[uint64_t(request.requestId)];
    bool saveFailed = false;
    const auto onStream = [&](uint32_t node, const AcqCtlStreamPacket& packet) {
        if (packet.prefix.type != STREAM_PACKET__FRAME) {
            if (options.verbose) out << AcqCtlFormatStreamPacket(packet);
            return;
        }
        const uint64_t id = packet.frame.streamId;
        if (!ends.count(id)) return;  // a preview stream's frame
        out << AcqCtlFormatStreamPacket(packet) << std::flush;
        if ((packet.frame.format & 0xFF) == STREAM_FORMAT__END_OF_REQUEST && !packet.prefix.dataLength) {
            ends[id].insert(node);
            return;
        }
        frames[id]++;
        sentBy[id].insert(node);
        std::string error;
        // JPEG pictures (asked for, or the placeholder of a frame that cannot be decoded) as .jpg files.
        const bool jpeg = (packet.frame.format & 0xFF) == kJpegFormat;
        if (!AcqCtlSaveStreamData(packet, directory, &error, jpeg ? ".jpg" : ".bin") && !saveFailed) {
            err << "acqctl: " << error << "\n";
            saveFailed = true;
        }
    };
    CtrlResponse reply;
    result = Request(client, CTRL_REQUEST__PLAYBACK_GET_DATA, body, options, out, err, [](const CtrlResponse&) {}, &reply);
    if (result != ACQCTL_EXIT__OK && result != ACQCTL_EXIT__REQUEST_FAILED) return result;
    // A node that refused the requests ends none of them; the others' end by themselves and are read
    // to their end.
    const std::vector<CtrlErrorEntry> failures = AcqCtlFailuresOf(reply);
    std::vector<uint32_t> serving;
    for (const NodeReader& entry : readers)
        if (std::none_of(failures.begin(), failures.end(), [&](const CtrlErrorEntry& failure) { return failure.id == entry.node; }))
            serving.push_back(entry.node);
    if (result == ACQCTL_EXIT__REQUEST_FAILED) {
        if (serving.empty()) return result;
        AcqCtlSayCarriedOn("playback", failures, serving, "reading their frames to the end of the requests", err);
    }

    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
    const auto endedEverywhere = [&](uint64_t id) {
        return std::all_of(serving.begin(), serving.end(), [&](uint32_t node) { return ends[id].count(node) > 0; });
    };
    const auto done = [&] {
        for (const auto& [id, nodes] : ends)
            if (!endedEverywhere(id)) return false;
        return true;
    };
    // A node whose data stream closes before it ended its requests is lost: said at once; its requests
    // end with the frames it sent, and the other nodes' are read on.
    std::vector<uint32_t> lost;
    const auto endedOn = [&](uint32_t node) {
        return std::all_of(ends.begin(), ends.end(), [&](const auto& end) { return end.second.count(node) > 0; });
    };
    while (!done() && Clock::now() < deadline) {
        ReadStreams(readers, true, onStream);
        bool open = false;
        for (const NodeReader& entry : readers) {
            open = open || entry.reader;
            const auto serves = std::find(serving.begin(), serving.end(), entry.node);
            if (entry.reader || serves == serving.end() || endedOn(entry.node)) continue;
            err << "acqctl: the data stream of node " << entry.node
                << " closed before the node ended its requests: the node is lost, its frames so far are saved\n";
            serving.erase(serves);
            lost.push_back(entry.node);
        }
        if (!open) break;
    }
    for (const CTRL_PACKET__PLAYBACK_REQUEST& request : requests) {
        const uint64_t id = request.requestId;
        // Cut short: a lost node did not end it, and sent its frames or none came from any node.
        const bool cut = std::any_of(lost.begin(), lost.end(), [&](uint32_t node) {
            return !ends[id].count(node) && (sentBy[id].count(node) || sentBy[id].empty());
        });
        out << AcqCtlText("request %" PRIu64 ": %zu frames of camera %u%s\n", id, frames[id], request.deviceNumber,
                          !endedEverywhere(id) ? " (not ended)" : cut ? " (not ended: a node was lost)" : "");
    }
    if (!done()) {
        err << "acqctl: the playback requests did not end within " << options.timeoutMs << " ms\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    if (result == ACQCTL_EXIT__REQUEST_FAILED || !lost.empty()) {
        std::string who = AcqCtlFailedText(failures);
        if (!lost.empty()) who += (who.empty() ? "" : "; ") + AcqCtlNodesText(lost) + " lost";
        err << "acqctl: playback failed (" << who << ")"
            << (serving.empty() ? std::string() : "; " + AcqCtlNodesText(serving) + " ended the requests") << "\n";
        return ACQCTL_EXIT__REQUEST_FAILED;
    }
    if (saveFailed) return ACQCTL_EXIT__USAGE;
    out << "frames saved in " << directory << "\n";
    return ACQCTL_EXIT__OK;
}
