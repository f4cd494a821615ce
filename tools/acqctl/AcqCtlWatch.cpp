#include "tools/acqctl/AcqCtlWatch.h"

#include <poll.h>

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
#include "tools/acqctl/AcqCtlCluster.h"
#include "tools/acqctl/AcqCtlFormat.h"
#include "tools/acqctl/AcqCtlInterrupt.h"
#include "tools/acqctl/AcqCtlOptions.h"
#include "tools/acqctl/AcqCtlParts.h"
#include "tools/acqctl/AcqCtlProgressLine.h"
#include "tools/acqctl/AcqCtlRequestWatch.h"
#include "tools/acqctl/AcqCtlStreamReader.h"
#include "tools/acqctl/AcqCtlWork.h"

namespace
{

using Clock = std::chrono::steady_clock;
using ControlHandler = AcqCtlRequestWatch::ControlHandler;
using StreamHandler = AcqCtlRequestWatch::StreamHandler;

// The longest single wait of a pass: the progress line is drawn again at least this often.
constexpr uint32_t kPassMs = 100;
// How often a --for recording whose control connection was lost tries to connect again.
constexpr auto kReconnectEvery = std::chrono::milliseconds(500);
// After RECORDING_STOP each node sends a final telemetry packet with the counters at the stop.
constexpr auto kFinalTelemetryWait = std::chrono::seconds(2);
// A stop whose answer takes this long names the nodes it waits for.
constexpr auto kStopNamesAwaitedAfter = std::chrono::seconds(5);
// The payload format code of JPEG pictures in a frame header's format word.
constexpr uint32_t kJpegFormat = 3;

// What the user sees of a packet on the control connection: every packet when verbose, else the
// error entries of the reply.
void Show(const CtrlResponse& response, bool reply, const AcqCtlOptions& options, uint32_t request, std::ostream& out)
{
    if (options.verbose)
    {
        out << AcqCtlFormatResponse(response, AcqCtlView{true, request});
        return;
    }
    if (!reply)
        return;
    for (const CtrlErrorEntry& entry : response.entries)
    {
        const std::string line = AcqCtlErrorEntryText(entry, false);
        if (!line.empty())
            out << "  " << line << "\n";
    }
}

// Sends a request on the watch and reads the control connection and the data streams until its reply
// (in *reply); the other packets go to onControl and onStream. An ACQCTL_EXIT code.
int Request(AcqCtlRequestWatch& watch, uint32_t command, const std::vector<uint8_t>& body, uint32_t requestId,
            const AcqCtlOptions& options, std::ostream& out, std::ostream& err, const ControlHandler& onControl,
            const StreamHandler& onStream, bool keepData, CtrlResponse* reply)
{
    const int result = watch.Request(
        command, body, requestId, reply,
        [&](const CtrlResponse& packet) {
            Show(packet, false, options, command, out);
            onControl(packet);
        },
        onStream, keepData, err);
    if (result)
        return result;
    Show(*reply, true, options, command, out);
    return AcqCtlCarriesFailure(*reply) ? ACQCTL_EXIT__REQUEST_FAILED : ACQCTL_EXIT__OK;
}

// A start that failed on a node while others carry the work on: the manager stops a recording itself
// (rollback); whatever still runs after that is stopped here, and named if the stop does not end it.
void StopWhatFailedNodesLeft(AcqCtlRequestWatch& watch, const AcqCtlOptions& options, const CtrlResponse& reply,
                             const char* name, std::ostream& out, std::ostream& err)
{
    const AcqCtlWork& work = *watch.Work();
    const std::vector<CtrlErrorEntry> failures = AcqCtlFailuresOf(reply);
    const std::vector<uint32_t> carriedOn = AcqCtlCarriedOn(AcqCtlWorkRunsOn(reply, work), failures);
    if (carriedOn.empty())
        return;
    AcqCtlSayCarriedOn(name, failures, carriedOn, "stopping it", err);
    CtrlResponse stopped;
    if (Request(
            watch, work.stop, {}, options.requestId, options, out, err, [](const CtrlResponse&) {},
            [](uint32_t, const AcqCtlStreamPacket&) {}, false, &stopped) == ACQCTL_EXIT__OK)
    {
        const std::vector<uint32_t> runsOn = AcqCtlWorkRunsOn(stopped, work);
        if (runsOn.empty())
        {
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
    uint32_t node = 0;  // whose data stream sent them
};

void TakeTelemetry(const AcqCtlStreamPacket& packet, uint32_t node, std::map<uint32_t, CameraCounters>* cameras)
{
    if (packet.prefix.type != STREAM_PACKET__TELEMETRY || packet.telemetry.kind != TELEMETRY_KIND__ACQUISITION ||
        packet.data.size() < sizeof(TELEMETRY_DATA__ACQUISITION))
        return;
    TELEMETRY_DATA__ACQUISITION head;
    std::memcpy(&head, packet.data.data(), sizeof(head));
    if (packet.data.size() != TelemetryAcquisitionSize(head.deviceCount))
        return;
    for (uint32_t k = 0; k < head.deviceCount; ++k)
    {
        TELEMETRY_DATA__DEVICE entry;
        std::memcpy(&entry, packet.data.data() + sizeof(head) + size_t(k) * sizeof(entry), sizeof(entry));
        const uint32_t device = entry.globalDeviceID;
        if (entry.deviceType == CAPTURE_DEVICE_TYPE__CAMERA)
            (*cameras)[device] = {entry.frames, entry.lostFrames, node};
    }
}

std::string RecordingLine(float elapsedMs, const std::map<uint32_t, CameraCounters>& cameras)
{
    std::string text = AcqCtlProgressText(elapsedMs, "", true);
    if (cameras.empty())
        return text;
    uint64_t lost = 0;
    text += ", frames captured";
    for (const auto& [camera, counters] : cameras)
    {
        text += AcqCtlText(" %" PRIu64, counters.frames);
        lost = TelemetryAddLostFrames(lost, counters.lost);
    }
    return text + AcqCtlText(" (cameras %u-%u), lost %s", cameras.begin()->first, cameras.rbegin()->first,
                             TelemetryLostFramesText(lost).c_str());
}

// What each camera of the scene recorded, from its media information; without it, the last counters
// each camera's node sent, but for the nodes that were lost.
void PrintRecorded(AcqCtlClient& client, const AcqCtlOptions& options, const MEDIA_ID& scene,
                   const std::map<uint32_t, CameraCounters>& cameras, const std::vector<uint32_t>& lostNodes,
                   std::ostream& out, std::ostream& err)
{
    const std::vector<uint8_t> body(reinterpret_cast<const uint8_t*>(&scene),
                                    reinterpret_cast<const uint8_t*>(&scene) + sizeof(scene));
    CtrlResponse reply;
    if (AcqCtlAwaitReply(client, CTRL_REQUEST__MEDIA_GET_INFO, body, options, &reply, err) != ACQCTL_EXIT__OK)
        return;
    // A node that is gone leaves the manager without the information of the whole scene (it merges a
    // part only when the cluster allows failed nodes).
    const std::vector<CtrlErrorEntry> failures = AcqCtlFailuresOf(reply);
    if (!failures.empty())
    {
        out << "  the manager has no media information of the scene (" << AcqCtlErrorEntryText(failures.front(), false)
            << "): each camera's last counters\n";
        for (const auto& [camera, counters] : cameras)
        {
            if (std::find(lostNodes.begin(), lostNodes.end(), counters.node) != lostNodes.end())
                out << AcqCtlText("  camera %u: what it recorded is not known (node %u was lost)\n", camera,
                                  counters.node);
            else
                out << AcqCtlText("  camera %u: %" PRIu64 " frames captured, %s lost since power-on\n", camera,
                                  counters.frames, TelemetryLostFramesText(counters.lost).c_str());
        }
        // A node lost before its first counters came has no camera above.
        for (const uint32_t node : lostNodes)
            if (std::none_of(cameras.begin(), cameras.end(),
                             [&](const auto& camera) { return camera.second.node == node; }))
                out << AcqCtlText("  the cameras of node %u: what they recorded is not known (node %u was lost before "
                                  "their first counters)\n",
                                  node, node);
        return;
    }
    CtrlMediaInfo info;
    if (CtrlDecodeMediaInfo(reply.body.data(), reply.body.size(), &info) != CTRL_DECODE__OK)
    {
        err << "acqctl: the media information of the new scene is not readable\n";
        return;
    }
    // In the order of the devices, whichever node answered first.
    std::stable_sort(
        info.entries.begin(), info.entries.end(), [](const CtrlMediaInfoEntry& a, const CtrlMediaInfoEntry& b) {
            return a.deviceType != b.deviceType ? a.deviceType < b.deviceType : a.deviceNumber < b.deviceNumber;
        });
    for (const CtrlMediaInfoEntry& entry : info.entries)
    {
        const auto counters = cameras.find(uint32_t(entry.deviceNumber));
        const uint64_t frames = entry.header.Frames, first = entry.header.FirstTimestamp,
                       last = entry.header.LastTimestamp, ticks = entry.header.TicksPerSecond;
        out << AcqCtlText("  %s %d: %" PRIu64 " frames recorded", entry.deviceType == 1 ? "sensor" : "camera",
                          entry.deviceNumber, frames);
        if (frames > 1 && ticks && last >= first)
            out << AcqCtlText(" in %.1f s", double(last - first) / double(ticks));
        if (entry.deviceType == 0 && counters != cameras.end())
            out << AcqCtlText(", %s lost since power-on", TelemetryLostFramesText(counters->second.lost).c_str());
        out << "\n";
    }
    if (info.entries.empty())
        out << "  no device recorded\n";
}

// Whether a telemetry packet is a node's last one of the recording (its processor load NaN).
bool IsFinalTelemetry(const AcqCtlStreamPacket& packet)
{
    if (packet.prefix.type != STREAM_PACKET__TELEMETRY || packet.data.size() < sizeof(TELEMETRY_DATA__SYSTEM))
        return false;
    float processorLoad;
    std::memcpy(&processorLoad, packet.data.data(), sizeof(processorLoad));
    return processorLoad != processorLoad;
}

// One recording of --for: its watch, what the user sees of it (the progress line, the cameras'
// counters, the failures said) and the times it ran.
class RecordingRun
{
public:
    RecordingRun(AcqCtlClient& client, const AcqCtlOptions& options, const std::vector<uint8_t>& startBody,
                 std::ostream& out, std::ostream& err)
        : m_client(client), m_options(options), m_startBody(startBody), m_packet(Decoded(startBody)),
          // A triggered recording ends by itself once its post-trigger time is over.
          m_watch(client, options, CTRL_REQUEST__RECORDING_START,
                  m_packet.triggered ? std::optional<ACQCTL_END>(ACQCTL_END__UNREPORTED) : std::nullopt),
          m_work(*m_watch.Work()), m_parts(*m_watch.Parts()), m_out(out), m_err(err),
          m_line(out, options.progressInPlace && !options.verbose)
    {}

    // Connects the data streams and starts the recording; an ACQCTL_EXIT code (the start failed).
    int Start();
    // Shows the recording until `seconds` are over, Ctrl-C comes or no node records any more; an
    // ACQCTL_EXIT code when the connection was lost.
    int RecordFor(double seconds);
    // Stops the recording and reads every node's final counters; the stop's ACQCTL_EXIT code.
    int Stop();
    // The closing lines after the stop; the command's ACQCTL_EXIT code.
    int Report(int stopResult);

private:
    static CTRL_PACKET__RECORDING_START Decoded(const std::vector<uint8_t>& body)
    {
        CTRL_PACKET__RECORDING_START packet;
        std::memcpy(&packet, body.data(), sizeof(packet));
        return packet;
    }
    int Request(uint32_t command, const std::vector<uint8_t>& body, CtrlResponse* reply)
    {
        return ::Request(
            m_watch, command, body, m_options.requestId, m_options, m_out, m_err,
            [this](const CtrlResponse& packet) { OnControl(packet); },
            [this](uint32_t node, const AcqCtlStreamPacket& packet) { OnStream(node, packet); }, false, reply);
    }
    double RecordedSeconds() const
    {
        if (m_start == Clock::time_point{})
            return 0.0;
        const Clock::time_point until = m_stopped == Clock::time_point{} ? Clock::now() : m_stopped;
        return std::chrono::duration<double>(until - m_start).count();
    }
    // The manager's elapsed time is the mean over the nodes: once a node is gone it is not the
    // recording's, and the time since the start is shown instead.
    float ShownMs() const
    {
        return m_parts.LostAndShortText().empty() ? m_elapsedMs : float(std::floor(RecordedSeconds() * 4.0) * 250.0);
    }
    void ShowLine()
    {
        if (!m_options.verbose)
            m_line.Show(RecordingLine(ShownMs(), m_cameras));
    }
    bool Known(const CtrlErrorEntry& entry) const
    {
        return std::any_of(m_failures.begin(), m_failures.end(), [&](const CtrlErrorEntry& known) {
            return known.id == entry.id && known.text == entry.text;
        });
    }
    void OnControl(const CtrlResponse& response);
    void OnStream(uint32_t node, const AcqCtlStreamPacket& packet);
    // While the stop's answer is awaited: once it takes a while, the nodes that have not ended their
    // recording (no final telemetry) are named, and named again when fewer are left.
    void SayAwaited();
    // Whether the control connection is open: once lost, connects and identifies again, at most every
    // kReconnectEvery (at once when `now`), so that the stop goes out at the time.
    bool Reconnected(bool now);

    AcqCtlClient& m_client;
    const AcqCtlOptions& m_options;
    const std::vector<uint8_t>& m_startBody;
    const CTRL_PACKET__RECORDING_START m_packet;
    AcqCtlRequestWatch m_watch;
    const AcqCtlWork& m_work;
    AcqCtlParts& m_parts;
    std::ostream& m_out;
    std::ostream& m_err;
    AcqCtlProgressLine m_line;
    float m_elapsedMs = 0.0f;
    std::map<uint32_t, CameraCounters> m_cameras;
    Clock::time_point m_start{};             // the recording's start: the reply to its request
    Clock::time_point m_stopped{};           // when acqctl asked for its stop
    std::vector<CtrlErrorEntry> m_failures;  // of nodes while recording
    std::vector<uint32_t> m_unstopped;       // the nodes that did not answer the stop, or refused it
    std::set<uint32_t> m_finals;             // the nodes whose final telemetry packet was read
    std::vector<uint32_t> m_awaited;         // the nodes the stop was last said to wait for
    // Ctrl-C ends the recording early, as the time would; the scene is kept and reported.
    std::optional<AcqCtlInterruptScope> m_interruptible;
    // Once the manager's connection was lost: the next try to connect again, and why the last failed.
    Clock::time_point m_nextConnect{};
    std::string m_connectError;
    bool m_disconnected = false;
};

void RecordingRun::OnControl(const CtrlResponse& response)
{
    m_watch.TakeStatus(response);
    CTRL_PACKET__NOTIFICATION_PROGRESS progress;
    if (response.command == NOTIFICATION__PROGRESS &&
        CtrlDecodeFixed(response.body.data(), response.body.size(), &progress) == CTRL_DECODE__OK)
        m_elapsedMs = progress.progress;
    // A node that fails, is lost or stops short after the start: said at once. While the others
    // record, their take goes on to its time, since a stop would lose what they still film.
    std::vector<CtrlErrorEntry> fresh;
    if (m_start != Clock::time_point{} && response.sender == 0 && response.command == NOTIFICATION__STATUS)
        for (const CtrlErrorEntry& entry : AcqCtlFailuresOf(response))
            if (!Known(entry))
                fresh.push_back(entry);
    m_parts.Failed(fresh);
    const std::vector<CtrlErrorEntry> gone = m_parts.Take(response, RecordedSeconds());
    fresh.insert(fresh.end(), gone.begin(), gone.end());
    if (fresh.empty())
        return;
    m_line.End();
    for (const CtrlErrorEntry& entry : fresh)
        m_out << "  " << AcqCtlErrorEntryText(entry, false) << "\n";
    // Once the stop went out, nobody records on.
    const std::vector<uint32_t> carriedOn = AcqCtlCarriedOn(AcqCtlWorkRunsOn(response, m_work), fresh);
    if (!carriedOn.empty() && m_stopped == Clock::time_point{})
        AcqCtlSayCarriedOn("the recording", fresh, carriedOn, "recording on to the end", m_err);
    m_failures.insert(m_failures.end(), fresh.begin(), fresh.end());
}

void RecordingRun::SayAwaited()
{
    if (Clock::now() - m_stopped < kStopNamesAwaitedAfter)
        return;
    std::vector<uint32_t> awaited;
    for (const uint32_t node : m_watch.StreamNodes())
        if (m_watch.StreamOpen(node) && !m_finals.count(node))
            awaited.push_back(node);
    if (awaited.empty() || awaited == m_awaited)
        return;
    m_awaited = awaited;
    m_line.End();
    m_err << "acqctl: the stop waits for " << AcqCtlNodesText(awaited) << " to end the recording\n" << std::flush;
}

void RecordingRun::OnStream(uint32_t node, const AcqCtlStreamPacket& packet)
{
    if (m_options.verbose)
        m_out << AcqCtlFormatStreamPacket(packet);
    TakeTelemetry(packet, node, &m_cameras);
    if (IsFinalTelemetry(packet))
        m_finals.insert(node);
}

int RecordingRun::Start()
{
    if (int result = m_watch.ConnectStreams(m_err))
        return result;
    m_interruptible.emplace(m_work.what, m_work.stopCommand);
    CtrlResponse started;
    const int result = Request(CTRL_REQUEST__RECORDING_START, m_startBody, &started);
    if (result)
    {
        if (result == ACQCTL_EXIT__REQUEST_FAILED)
            StopWhatFailedNodesLeft(m_watch, m_options, started, "recording-start", m_out, m_err);
        else
            m_watch.SayStillRuns(m_err);
        m_err << "acqctl: the recording did not start\n";
        return result;
    }
    m_parts.Take(started, 0.0, true);
    m_start = Clock::now();
    return ACQCTL_EXIT__OK;
}

bool RecordingRun::Reconnected(bool now)
{
    if (m_client.IsOpen())
        return true;
    if (!m_disconnected)
    {
        m_disconnected = true;
        m_line.End();
        m_err << "acqctl: connection to the manager lost while recording: connecting again to stop the recording "
                 "at its time\n"
              << std::flush;
    }
    if (!now && Clock::now() < m_nextConnect)
        return false;
    m_nextConnect = Clock::now() + kReconnectEvery;
    m_client.Close();
    if (!m_client.Connect(m_options.host, m_options.port, &m_connectError) || !m_client.Identify(&m_connectError))
    {
        m_client.Close();
        return false;
    }
    m_disconnected = false;
    m_line.End();
    m_err << "acqctl: connected to the manager again\n" << std::flush;
    return true;
}

int RecordingRun::RecordFor(double seconds)
{
    const Clock::time_point stop = m_start + std::chrono::milliseconds(int64_t(seconds * 1000.0));
    while (Clock::now() < stop && !AcqCtlInterrupted() && !(m_parts.AnyTakesPart() && !m_parts.AnyRuns()))
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop - Clock::now()).count();
        const uint32_t passMs = uint32_t(std::clamp<long long>(left, 1, kPassMs));
        const bool streams = m_watch.AnyStreamOpen();
        const int read = m_watch.Pass(
            passMs,
            [this](const CtrlResponse& packet) {
                if (m_options.verbose)
                    m_out << AcqCtlFormatResponse(packet, AcqCtlView{true, CTRL_REQUEST__RECORDING_START});
                OnControl(packet);
            },
            [this](uint32_t node, const AcqCtlStreamPacket& packet) { OnStream(node, packet); }, false);
        // The manager dropped the connection (or ended): the recording runs on without it, and a
        // timed one must still end at its time. The nodes' data streams are read on meanwhile.
        if (read < 0 && !Reconnected(false) && !streams)
            poll(nullptr, 0, int(passMs));
        ShowLine();
    }
    if (!Reconnected(true))
    {
        m_line.End();
        m_err << "acqctl: the manager could not be reached to stop the recording at its time (" << m_connectError
              << ")\n";
        char text[512];
        AcqCtlStillRunsText(m_work.what, "the cluster", m_work.stopCommand, text, sizeof(text));
        m_err << "acqctl: " << text << "\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    return ACQCTL_EXIT__OK;
}

int RecordingRun::Stop()
{
    m_stopped = Clock::now();
    m_parts.StopSent();
    CtrlResponse stopReply;
    m_watch.SetAwaitHook([this] { SayAwaited(); });
    const int result = Request(CTRL_REQUEST__RECORDING_STOP, {}, &stopReply);
    m_watch.SetAwaitHook(nullptr);
    if (result == ACQCTL_EXIT__OK || result == ACQCTL_EXIT__REQUEST_FAILED)
        OnControl(stopReply);
    m_interruptible.reset();
    // The final counters of every node.
    const Clock::time_point settled = Clock::now() + kFinalTelemetryWait;
    const auto awaited = [this] {
        for (const uint32_t node : m_watch.StreamNodes())
            if (m_watch.StreamOpen(node) && !m_finals.count(node))
                return true;
        return false;
    };
    // The streams are read on without the manager's connection.
    while (awaited() && Clock::now() < settled)
        m_watch.Pass(
            kPassMs, [](const CtrlResponse&) {},
            [this](uint32_t node, const AcqCtlStreamPacket& packet) { OnStream(node, packet); }, false);
    ShowLine();
    m_line.End();
    // The stop reaches every node that answers: the nodes that did not answer it, or refused it, may
    // still record; the others' take is told as any other.
    if (result == ACQCTL_EXIT__REQUEST_FAILED)
    {
        const std::vector<CtrlErrorEntry> refused = AcqCtlFailuresOf(stopReply);
        for (const CtrlErrorEntry& entry : refused)
        {
            if (entry.id == 0)
                continue;
            m_unstopped.push_back(entry.id);
            if (!Known(entry))
                m_failures.push_back(entry);
        }
        m_parts.Failed(refused);
        if (!m_unstopped.empty())
            return ACQCTL_EXIT__OK;
    }
    return result;
}

int RecordingRun::Report(int stopResult)
{
    if (stopResult)
    {
        m_err << "acqctl: the recording did not stop\n";
        m_watch.SayStillRuns(m_err);
        return stopResult;
    }
    MEDIA_ID scene{};
    scene.location = MEDIA_LOCATION__RECORDING_STORAGE;
    scene.media = m_packet.id1;
    scene.recording = m_packet.id2;
    scene.scene = m_packet.id3;
    const bool interrupted = AcqCtlInterrupted();
    // Where a node's part failed, was lost or stopped short, the line says which nodes recorded the time.
    std::vector<uint32_t> whole = m_parts.Nodes(ACQCTL_PART__STOPPED);
    const std::vector<uint32_t> ended = m_parts.Nodes(ACQCTL_PART__ENDED);
    whole.insert(whole.end(), ended.begin(), ended.end());
    std::sort(whole.begin(), whole.end());
    const double recorded = std::chrono::duration<double>(m_stopped - m_start).count();
    if (!m_failures.empty() && whole.empty())
        m_out << AcqCtlText("no node recorded the whole %.1f s as %s/%s/%s", recorded, m_packet.name1, m_packet.name2,
                            m_packet.name3);
    else
        m_out << AcqCtlText("recorded %.1f s as %s/%s/%s", recorded, m_packet.name1, m_packet.name2, m_packet.name3)
              << (m_failures.empty() ? "" : " on " + AcqCtlNodesText(whole));
    m_out << (interrupted ? " (stopped by Ctrl-C)\n" : "\n");
    PrintRecorded(m_client, m_options, scene, m_cameras, m_parts.Nodes(ACQCTL_PART__LOST), m_out, m_err);
    if (interrupted)
    {
        if (!m_unstopped.empty())
            AcqCtlSayStillRuns(m_work, m_unstopped, m_err);
        return ACQCTL_EXIT__INTERRUPTED;
    }
    if (m_failures.empty())
        return ACQCTL_EXIT__OK;
    const std::string fates = m_parts.LostAndShortText();
    m_err << "acqctl: the recording failed (" << AcqCtlFailedText(m_failures) << ")"
          << (fates.empty() ? "" : "; " + fates) << "\n";
    if (!m_unstopped.empty())
        AcqCtlSayStillRuns(m_work, m_unstopped, m_err);
    return ACQCTL_EXIT__REQUEST_FAILED;
}

}  // namespace

int AcqCtlRecordFor(AcqCtlClient& client, const AcqCtlOptions& options, const std::vector<uint8_t>& startBody,
                    double seconds, std::ostream& out, std::ostream& err)
{
    RecordingRun run(client, options, startBody, out, err);
    if (int result = run.Start())
        return result;
    if (int result = run.RecordFor(seconds))
        return result;
    return run.Report(run.Stop());
}

namespace
{

// The playback requests of --save: the frames each node sends of them, saved, until every node that
// serves them ended each. A node lost meanwhile (its data stream closed, or the manager reports it lost
// or silent) is said at once; its requests end with the frames it sent and the others are read on.
class PlaybackRun
{
public:
    PlaybackRun(AcqCtlClient& client, const AcqCtlOptions& options,
                const std::vector<CTRL_PACKET__PLAYBACK_REQUEST>& requests, const std::string& directory,
                std::ostream& out, std::ostream& err)
        : m_options(options), m_requests(requests), m_directory(directory),
          m_watch(client, options, CTRL_REQUEST__PLAYBACK_GET_DATA), m_out(out), m_err(err)
    {
        for (const CTRL_PACKET__PLAYBACK_REQUEST& request : requests)
            m_ends[uint64_t(request.requestId)];
    }

    // Connects the data streams and sends the requests; an ACQCTL_EXIT code, with *proceed false when
    // nothing is to be read.
    int Start(const std::vector<uint8_t>& body, bool* proceed);
    // Reads the streams until every request ended on every serving node, or nothing came for the wait.
    void Read();
    // The closing lines; the command's ACQCTL_EXIT code.
    int Report(int requestResult);

private:
    bool EndedEverywhere(uint64_t id)
    {
        return std::all_of(m_serving.begin(), m_serving.end(),
                           [&](uint32_t node) { return m_ends[id].count(node) > 0; });
    }
    bool Done()
    {
        for (const auto& [id, nodes] : m_ends)
            if (!EndedEverywhere(id))
                return false;
        return true;
    }
    bool EndedOn(uint32_t node) const
    {
        return std::all_of(m_ends.begin(), m_ends.end(), [&](const auto& end) { return end.second.count(node) > 0; });
    }
    // A serving node that has not ended its requests is lost: said at once, and not waited for.
    void Lose(uint32_t node, const std::string& how);
    void OnControl(const CtrlResponse& response);
    void OnStream(uint32_t node, const AcqCtlStreamPacket& packet);
    // One pass of the watch, its packets to OnControl and OnStream; the packets read, -1 as Pass says.
    int Pass(uint32_t timeoutMs)
    {
        return m_watch.Pass(
            timeoutMs, [this](const CtrlResponse& packet) { OnControl(packet); },
            [this](uint32_t node, const AcqCtlStreamPacket& packet) { OnStream(node, packet); }, true);
    }

    const AcqCtlOptions& m_options;
    const std::vector<CTRL_PACKET__PLAYBACK_REQUEST>& m_requests;
    const std::string& m_directory;
    AcqCtlRequestWatch m_watch;
    std::ostream& m_out;
    std::ostream& m_err;
    // Every node ends every request: the one that holds the camera after its frames, the others at once.
    std::map<uint64_t, std::set<uint32_t>> m_ends;
    std::map<uint64_t, size_t> m_frames;
    std::map<uint64_t, std::set<uint32_t>> m_sentBy;  // the nodes that sent frames of each request
    std::vector<CtrlErrorEntry> m_failures;           // of the reply
    std::vector<uint32_t> m_serving;                  // the nodes that took the requests and are not lost
    std::vector<uint32_t> m_lost;
    bool m_saveFailed = false;
};

void PlaybackRun::Lose(uint32_t node, const std::string& how)
{
    const auto serves = std::find(m_serving.begin(), m_serving.end(), node);
    if (serves == m_serving.end() || EndedOn(node))
        return;
    m_err << "acqctl: " << how << ": the node is lost, its frames so far are saved\n" << std::flush;
    m_serving.erase(serves);
    m_lost.push_back(node);
}

void PlaybackRun::OnControl(const CtrlResponse& response)
{
    if (m_options.verbose)
        m_out << AcqCtlFormatResponse(response, AcqCtlView{true, CTRL_REQUEST__PLAYBACK_GET_DATA});
    CtrlClusterStatus status;
    if (response.sender != 0 || (response.command != RESPONSE__STATUS && response.command != NOTIFICATION__STATUS) ||
        CtrlDecodeClusterStatus(response.body.data(), response.body.size(), &status) != CTRL_DECODE__OK)
        return;
    for (const CLUSTER_NODE_ENTRY& entry : status.nodes)
    {
        const uint32_t node = entry.node;  // a copy: the entry is packed
        if (const std::optional<CtrlErrorEntry> lost = AcqCtlLostEntry(status, node, entry.state))
            Lose(node, "the manager reports node " + std::to_string(node) + " lost before it ended its requests (" +
                           lost->text + ")");
    }
}

void PlaybackRun::OnStream(uint32_t node, const AcqCtlStreamPacket& packet)
{
    if (packet.prefix.type != STREAM_PACKET__FRAME)
    {
        if (m_options.verbose)
            m_out << AcqCtlFormatStreamPacket(packet);
        return;
    }
    const uint64_t id = packet.frame.streamId;
    if (!m_ends.count(id))
        return;  // a preview stream's frame
    // News: the wait for the next starts again.
    m_watch.RestartWait();
    m_out << AcqCtlFormatStreamPacket(packet) << std::flush;
    if ((packet.frame.format & 0xFF) == STREAM_FORMAT__END_OF_REQUEST && !packet.prefix.dataLength)
    {
        m_ends[id].insert(node);
        return;
    }
    m_frames[id]++;
    m_sentBy[id].insert(node);
    std::string error;
    // JPEG pictures (asked for, or the placeholder of a frame that cannot be decoded) as .jpg files.
    const bool jpeg = (packet.frame.format & 0xFF) == kJpegFormat;
    if (!AcqCtlSaveStreamData(packet, m_directory, &error, jpeg ? ".jpg" : ".bin") && !m_saveFailed)
    {
        m_err << "acqctl: " << error << "\n";
        m_saveFailed = true;
    }
}

int PlaybackRun::Start(const std::vector<uint8_t>& body, bool* proceed)
{
    *proceed = false;
    if (int result = m_watch.ConnectStreams(m_err))
        return result;
    if (m_watch.StreamNodes().empty())
    {
        m_err << "acqctl: no node's data stream could be reached\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    CtrlResponse reply;
    const int result = Request(
        m_watch, CTRL_REQUEST__PLAYBACK_GET_DATA, body, m_options.requestId, m_options, m_out, m_err,
        [this](const CtrlResponse& packet) { OnControl(packet); },
        [this](uint32_t node, const AcqCtlStreamPacket& packet) { OnStream(node, packet); }, true, &reply);
    if (result != ACQCTL_EXIT__OK && result != ACQCTL_EXIT__REQUEST_FAILED)
        return result;
    // A node that refused the requests ends none of them; the others' end by themselves and are read
    // to their end.
    m_failures = AcqCtlFailuresOf(reply);
    for (const uint32_t node : m_watch.StreamNodes())
        if (std::none_of(m_failures.begin(), m_failures.end(),
                         [&](const CtrlErrorEntry& failure) { return failure.id == node; }))
            m_serving.push_back(node);
    if (result == ACQCTL_EXIT__REQUEST_FAILED)
    {
        if (m_serving.empty())
            return result;
        AcqCtlSayCarriedOn("playback", m_failures, m_serving, "reading their frames to the end of the requests", m_err);
    }
    // The reply's status may show a node lost already.
    OnControl(reply);
    *proceed = true;
    return result;
}

void PlaybackRun::Read()
{
    // The wait is the longest without news (a frame or an end), longer than the manager's bound on a
    // silent node, so that a node that goes silent is named as the manager reports it.
    m_watch.SetWaitMs(m_options.timeoutMs);
    m_watch.RestartWait();
    while (!Done() && !m_watch.WaitOver())
    {
        // Without the manager's connection the streams are read on; a node is then named lost only when
        // its stream closes.
        Pass(std::min<uint32_t>(m_watch.WaitLeftMs(), kPassMs));
        // A node whose data stream closes before it ended its requests is lost.
        for (const uint32_t node : m_watch.StreamNodes())
            if (!m_watch.StreamOpen(node))
                Lose(node,
                     "the data stream of node " + std::to_string(node) + " closed before the node ended its requests");
        if (!m_watch.AnyStreamOpen())
            break;
    }
    // A node lost by the manager's report may have sent frames that wait unread behind the last pass
    // (at most 256 per socket and pass): they are read and saved too, as far as they have come.
    while (std::any_of(m_lost.begin(), m_lost.end(), [&](uint32_t node) { return m_watch.StreamOpen(node); }) &&
           Pass(0) > 0)
    {}
}

int PlaybackRun::Report(int requestResult)
{
    for (const CTRL_PACKET__PLAYBACK_REQUEST& request : m_requests)
    {
        const uint64_t id = request.requestId;
        // Cut short: a lost node did not end it, and sent its frames or none came from any node.
        const bool cut = std::any_of(m_lost.begin(), m_lost.end(), [&](uint32_t node) {
            return !m_ends[id].count(node) && (m_sentBy[id].count(node) || m_sentBy[id].empty());
        });
        m_out << AcqCtlText("request %" PRIu64 ": %zu frames of camera %u%s\n", id, m_frames[id], request.deviceNumber,
                            !EndedEverywhere(id) ? " (not ended)"
                            : cut                ? " (not ended: a node was lost)"
                                                 : "");
    }
    if (!Done())
    {
        m_err << "acqctl: the playback requests did not end within " << m_options.timeoutMs << " ms without news\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    if (requestResult == ACQCTL_EXIT__REQUEST_FAILED || !m_lost.empty())
    {
        std::string who = AcqCtlFailedText(m_failures);
        if (!m_lost.empty())
            who += (who.empty() ? "" : "; ") + AcqCtlNodesText(m_lost) + " lost";
        m_err << "acqctl: playback failed (" << who << ")"
              << (m_serving.empty() ? std::string() : "; " + AcqCtlNodesText(m_serving) + " ended the requests")
              << "\n";
        return ACQCTL_EXIT__REQUEST_FAILED;
    }
    if (m_saveFailed)
        return ACQCTL_EXIT__USAGE;
    m_out << "frames saved in " << m_directory << "\n";
    return ACQCTL_EXIT__OK;
}

}  // namespace

int AcqCtlPlaybackRead(AcqCtlClient& client, const AcqCtlOptions& options, const std::vector<uint8_t>& body,
                       const std::string& directory, std::ostream& out, std::ostream& err)
{
    std::vector<CTRL_PACKET__PLAYBACK_REQUEST> requests;
    if (CtrlDecodePlaybackRequests(body.data(), body.size(), &requests) != CTRL_DECODE__OK)
    {
        err << "acqctl: playback requests not encoded\n";
        return ACQCTL_EXIT__USAGE;
    }
    std::string error;
    if (!AcqCtlMakeDirectory(directory, &error))
    {
        err << "acqctl: " << error << "\n";
        return ACQCTL_EXIT__USAGE;
    }
    PlaybackRun run(client, options, requests, directory, out, err);
    bool proceed = false;
    const int result = run.Start(body, &proceed);
    if (!proceed)
        return result;
    run.Read();
    return run.Report(result);
}
