#include "tools/acqctl/AcqCtlRun.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include "tools/acqctl/AcqCtlCluster.h"
#include "tools/acqctl/AcqCtlFormat.h"
#include "tools/acqctl/AcqCtlInterrupt.h"
#include "tools/acqctl/AcqCtlParts.h"
#include "tools/acqctl/AcqCtlProgressLine.h"
#include "tools/acqctl/AcqCtlRequestWatch.h"
#include "tools/acqctl/AcqCtlWatch.h"
#include "tools/acqctl/AcqCtlWork.h"

namespace
{

using Clock = std::chrono::steady_clock;

// The progress line of an operation: the fraction done, the frames done and their rate when the work is
// counted, the time since the request and the time left at the rate so far.
std::string OperationProgressText(const std::string& text, float fraction, double seconds,
                                  const AcqCtlExportCount* count)
{
    if (!(fraction > 0.0f) || fraction > 1.0f || seconds <= 0.0)
        return text;
    const double left = seconds * (1.0 - double(fraction)) / double(fraction);
    std::string frames;
    if (count && count->framesExact)
    {
        const uint64_t done = uint64_t(std::llround(double(fraction) * double(count->frames)));
        frames = AcqCtlText(", %" PRIu64 " of %" PRIu64 " frames, %.1f frames/s", done, count->frames,
                            double(done) / seconds);
    }
    // Rounded up: "0 s left" only once nothing is left.
    return text + frames + AcqCtlText(", %.1f s, ", seconds) + AcqCtlRemainingText(float(std::ceil(left))) + " left";
}

// What the nodes whose part of the work ended by itself did: "node 2 ran its part to the end", for an
// export with what they wrote when it was counted ("node 2 ran its part to the end: 600 files, 600
// frames") and, apart, the nodes that hold none of the cameras the request selected ("node 1 had no
// camera of the export"), by the cluster configuration asked on the connection (which node holds which
// camera). Without the configuration every such node ran its part, uncounted.
std::string EndedPartsText(AcqCtlClient& client, const AcqCtlOptions& options, uint32_t command,
                           const std::vector<uint8_t>& body, const AcqCtlExportCount* count,
                           const std::vector<uint32_t>& ended, bool lost)
{
    const auto ran = [](const std::vector<uint32_t>& nodes) {
        return AcqCtlNodesText(nodes) + (nodes.size() == 1 ? " ran its part" : " ran their parts") + " to the end";
    };
    CTRL_PACKET__EXPORT_START request;
    std::vector<uint32_t> nodes;
    std::ostringstream ignored;
    if (command != CTRL_REQUEST__EXPORT_START || body.size() != sizeof(request) || lost ||
        AcqCtlCameraNodes(client, options, &nodes, ignored) != ACQCTL_EXIT__OK)
        return ran(ended);
    std::memcpy(&request, body.data(), sizeof(request));
    const EXPORT_DEVICES_DESC& selection = request.devices[0];
    const auto holds = [&](uint32_t camera, const std::vector<uint32_t>& of) {
        return camera >= 1 && camera <= nodes.size() && std::count(of.begin(), of.end(), nodes[camera - 1]) > 0;
    };
    std::vector<uint32_t> exported, none;
    for (const uint32_t node : ended)
    {
        bool any = false;
        for (uint32_t camera = 1; camera <= nodes.size() && !any; camera++)
            any = selection.deviceType == CAPTURE_DEVICE_TYPE__CAMERA && DeviceMaskSelects(selection, camera) &&
                  nodes[camera - 1] == node;
        (any ? exported : none).push_back(node);
    }
    std::string text;
    if (!exported.empty())
    {
        text = ran(exported);
        if (count)
            text +=
                ": " +
                AcqCtlExportCountText(
                    AcqCtlExportCountOf(count->cameras, [&](uint32_t camera) { return holds(camera, exported); }), 0.0);
    }
    if (!none.empty())
        text += (text.empty() ? "" : "; ") + AcqCtlNodesText(none) + " had no camera of the export";
    return text;
}

// The logs of every node and of the manager as they stand (LOG_GET); false when they cannot be had.
bool ReadLogs(AcqCtlClient& client, const AcqCtlOptions& options, std::vector<CtrlLogEntry>* logs)
{
    std::ostringstream ignored;
    CtrlResponse reply;
    return AcqCtlAwaitReply(client, CTRL_REQUEST__LOG_GET, {}, options, &reply, ignored) == ACQCTL_EXIT__OK &&
           reply.command == RESPONSE__LOG &&
           CtrlDecodeLog(reply.body.data(), reply.body.size(), logs) == CTRL_DECODE__OK;
}

// The count with the figures it did not know taken from the lines the nodes logged since the marks. A
// node's log writer may lag behind its end of the export by a moment: asked again (bounded) until each
// node's log holds the export's end.
AcqCtlExportCount LoggedExportCount(AcqCtlClient& client, const AcqCtlOptions& options, const AcqCtlExportCount& count,
                                    const std::vector<AcqCtlLogMark>& marks)
{
    constexpr int kAttempts = 10;
    constexpr auto kPause = std::chrono::milliseconds(200);
    AcqCtlExportCount logged = count;
    for (int attempt = 0; attempt < kAttempts; attempt++)
    {
        if (attempt)
            std::this_thread::sleep_for(kPause);
        std::vector<CtrlLogEntry> logs;
        if (!ReadLogs(client, options, &logs))
            return logged;
        bool ended = false;
        logged = AcqCtlCountFromLogs(count, AcqCtlLogsSince(marks, logs), &ended);
        if (logged.framesExact || ended)
            return logged;
    }
    return logged;
}

// Where a run stands: the reply, the work and acqctl's stop of it. Every change is one of the
// transitions below; the failures that came and the nodes that carried the work on are kept by the
// run beside it.
class RunState
{
public:
    // The reply to the request: awaited; come (readable or not); or come, and then the connection was
    // lost (nothing more can come: the reply decides, unless the work was still running).
    enum class Reply
    {
        AWAITED,
        CAME,
        UNREADABLE,
        LOST
    };
    // The work the request started: running until a cluster status that is no longer busy follows
    // the reply; a request that starts no operation awaits nothing past its reply.
    enum class Work
    {
        RUNNING,
        ENDED
    };
    // acqctl's stop of the work: none; not needed (Ctrl-C came when the work had ended or done all of
    // it); sent for Ctrl-C; sent because a node failed the work while others carried it on.
    enum class Stop
    {
        NONE,
        NOT_NEEDED,
        BY_INTERRUPT,
        AFTER_FAILURE
    };

    explicit RunState(bool untilIdle) : m_work(untilIdle ? Work::RUNNING : Work::ENDED) {}

    // A reply with the request's id; an unreadable one spoils the reply, even after a readable one.
    void ReplyCame(bool readable)
    {
        if (!readable)
            m_reply = Reply::UNREADABLE;
        else if (m_reply == Reply::AWAITED)
            m_reply = Reply::CAME;
    }
    // The connection was lost after the reply; an unreadable reply stays what the run reports.
    void ConnectionLost()
    {
        if (m_reply == Reply::CAME)
            m_reply = Reply::LOST;
    }
    // A cluster status: once the reply came, one that is no longer busy ends the work.
    void StatusCame(bool busy)
    {
        if (Replied() && !busy)
            m_work = Work::ENDED;
    }
    // Ctrl-C, taken once: the work needs no stop, or its stop was sent.
    void InterruptNeedsNoStop() { m_stop = Stop::NOT_NEEDED; }
    void StoppedByInterrupt() { m_stop = Stop::BY_INTERRUPT; }
    void StoppedAfterFailure() { m_stop = Stop::AFTER_FAILURE; }

    bool Replied() const { return m_reply != Reply::AWAITED; }
    bool Unreadable() const { return m_reply == Reply::UNREADABLE; }
    bool Lost() const { return m_reply == Reply::LOST; }
    bool Ended() const { return m_work == Work::ENDED; }
    // Ctrl-C is taken once, and not after a stop went for a failure.
    bool InterruptTaken() const { return m_stop != Stop::NONE; }
    bool StopSent() const { return m_stop == Stop::BY_INTERRUPT || m_stop == Stop::AFTER_FAILURE; }
    bool StoppedByInterruptWhenEnded() const { return m_stop == Stop::BY_INTERRUPT && Ended(); }
    bool InterruptCameWhenDone() const { return m_stop == Stop::NOT_NEEDED; }

private:
    Reply m_reply = Reply::AWAITED;
    Work m_work;
    Stop m_stop = Stop::NONE;
};

// One request acqctl runs and, for an operation, the work it starts until the cluster is no longer
// busy: its watch (what was sent, each node's part, the wait), what the user sees, and how it ended.
class RequestRun
{
public:
    RequestRun(AcqCtlClient& client, uint32_t command, const std::vector<uint8_t>& body, const AcqCtlOptions& options,
               std::ostream& out, std::ostream& err, bool untilIdle, const AcqCtlExportCount* exportCount,
               const std::vector<AcqCtlLogMark>* logMarks, const std::string& commandName)
        : m_client(client), m_command(command), m_body(body), m_options(options), m_out(out), m_err(err),
          m_untilIdle(untilIdle), m_exportCount(exportCount), m_logMarks(logMarks), m_watch(client, options, command),
          m_work(m_watch.Work()), m_parts(m_watch.Parts()), m_view{options.verbose, command, options.parameterLists},
          m_progress(out, options.progressInPlace && !options.verbose), m_state(untilIdle)
    {
        // While acqctl waits for the work, Ctrl-C stops it (from before the request: a Ctrl-C that
        // comes with the reply still stops what was started).
        if (m_work && untilIdle)
            m_interruptible.emplace(m_work->what, m_work->stopCommand);
        // The closing lines name what the user ran: the operation, or the command.
        m_name = AcqCtlOperationName(command);
        if (m_name.empty())
            m_name = commandName;
        if (m_name.empty())
            m_name = CtrlCommandName(command);
    }

    // An ACQCTL_EXIT code.
    int Run();

private:
    // The stop goes on this connection (the manager serves one client); its reply has an id of its
    // own, and the end of the work is awaited as before.
    bool SendStop()
    {
        m_progress.End();
        return m_watch.SendStop(m_err);
    }
    // Ctrl-C: the work is stopped, unless it has ended or done all of it and only finishes (an encoder
    // closing its file), where a stop would undo what is finished. False when the stop could not go.
    bool TakeInterrupt();
    // The reply came and the operation ended or failed, with nothing left to wait for.
    bool Done() const
    {
        const bool settled = m_carriedOn.empty() || m_watch.RunsOn().empty();
        return m_state.Replied() && (m_state.Ended() || Failed()) && settled;
    }
    // A node or the manager failed the request or the work.
    bool Failed() const { return !m_failures.empty(); }
    // One packet of the manager; false when acqctl must leave at once (a stop that could not go).
    bool Take(const CtrlResponse& response);
    void ShowPacket(const CtrlResponse& response, bool* readable);
    // A node failed the work while others carry it on: said at once, then waited for or stopped. False
    // when the stop could not go.
    bool TakeCarriedOn();
    // The nodes where the work may still run after its stop: those that did not answer the stop or
    // refused it, and those the manager let go as silent while they ran it (a node whose link is down
    // works on).
    std::vector<uint32_t> Unstopped() const;
    int Report();
    int ReportStopped(double seconds);
    int ReportFailed(double seconds);

    AcqCtlClient& m_client;
    const uint32_t m_command;
    const std::vector<uint8_t>& m_body;
    const AcqCtlOptions& m_options;
    std::ostream& m_out;
    std::ostream& m_err;
    const bool m_untilIdle;
    const AcqCtlExportCount* m_exportCount;
    const std::vector<AcqCtlLogMark>* m_logMarks;
    AcqCtlRequestWatch m_watch;
    const AcqCtlWork* m_work;  // the work the request starts on the cluster, if any
    AcqCtlParts* m_parts;      // what became of each node's part of it
    const AcqCtlView m_view;
    AcqCtlProgressLine m_progress;
    std::optional<AcqCtlInterruptScope> m_interruptible;
    std::string m_name;
    // The closing line's duration counts from the request; the wait for news from the last advance.
    Clock::time_point m_requested{};
    Clock::time_point m_lastPacket{};
    Clock::time_point m_finished{};  // when the reply, or the end of the operation, came
    float m_lastFraction = -1.0f;
    RunState m_state;
    std::vector<uint32_t> m_carriedOn;  // the nodes that carried it on when a node's failure was said
    std::vector<CtrlErrorEntry> m_failures;
    std::vector<uint32_t> m_refusedStop;  // the nodes the stop's reply names as failed (not responding)
};

bool RequestRun::TakeInterrupt()
{
    if (!m_interruptible || m_state.InterruptTaken() || !AcqCtlInterrupted())
        return true;
    if (m_state.Ended() || m_lastFraction >= 1.0f)
    {
        m_state.InterruptNeedsNoStop();
        return true;
    }
    if (!SendStop())
        return false;
    m_state.StoppedByInterrupt();
    return true;
}

void RequestRun::ShowPacket(const CtrlResponse& response, bool* readable)
{
    const std::string text = AcqCtlFormatResponse(response, m_view, readable);
    if (response.command == NOTIFICATION__PROGRESS && !m_options.verbose)
    {
        const std::string line =
            text.substr(text.find_first_not_of(' '), text.find('\n') - text.find_first_not_of(' '));
        m_progress.Show(m_untilIdle
                            ? OperationProgressText(line, m_lastFraction,
                                                    std::chrono::duration<double>(m_lastPacket - m_requested).count(),
                                                    m_exportCount)
                            : line);
    }
    else
    {
        m_progress.End();
        m_out << text << std::flush;
    }
}

bool RequestRun::Take(const CtrlResponse& response)
{
    m_lastPacket = Clock::now();
    // A fraction done that advances shows the cluster at work (a power-on waiting for a node's
    // processing benchmark): the wait starts again, so the wait bounds the time without news. A
    // recording's progress counts milliseconds, not a fraction, and does not count.
    CTRL_PACKET__NOTIFICATION_PROGRESS fraction;
    if (response.command == NOTIFICATION__PROGRESS &&
        CtrlDecodeFixed(response.body.data(), response.body.size(), &fraction) == CTRL_DECODE__OK &&
        float(fraction.progress) > m_lastFraction && float(fraction.progress) <= 1.0f)
    {
        m_lastFraction = float(fraction.progress);
        m_watch.RestartWait();
    }
    bool readable = true;
    ShowPacket(response, &readable);
    const bool isReply = AcqCtlIsReplyTo(response, m_options.requestId);
    std::vector<CtrlErrorEntry> failuresOfPacket;
    if (response.requestId == m_options.requestId)
    {
        failuresOfPacket = AcqCtlFailuresOf(response);
        if (isReply)
            m_state.ReplyCame(readable);
    }
    else if (m_untilIdle && m_state.Replied() && response.sender == 0 && response.command == NOTIFICATION__STATUS)
    {
        // An operation that fails after it started is told in the cluster status that ends it.
        failuresOfPacket = AcqCtlFailuresOf(response);
    }
    if (m_state.StopSent() && AcqCtlIsReplyTo(response, m_options.requestId + 1))
        for (const CtrlErrorEntry& entry : AcqCtlFailuresOf(response))
            if (entry.id != 0)
                m_refusedStop.push_back(entry.id);
    if (m_parts)
    {
        // A node lost, or one that stopped its part short, is no failure to the manager: said here.
        m_parts->Failed(failuresOfPacket);
        const std::vector<CtrlErrorEntry> gone =
            m_parts->Take(response, std::chrono::duration<double>(m_lastPacket - m_requested).count(), isReply);
        for (const CtrlErrorEntry& entry : gone)
        {
            m_progress.End();
            m_out << "  " << AcqCtlErrorEntryText(entry, false) << "\n" << std::flush;
        }
        failuresOfPacket.insert(failuresOfPacket.end(), gone.begin(), gone.end());
    }
    m_failures.insert(m_failures.end(), failuresOfPacket.begin(), failuresOfPacket.end());
    CtrlClusterStatus status;
    if (response.sender == 0 && (response.command == RESPONSE__STATUS || response.command == NOTIFICATION__STATUS) &&
        CtrlDecodeClusterStatus(response.body.data(), response.body.size(), &status) == CTRL_DECODE__OK)
    {
        m_watch.TakeStatus(response);
        m_state.StatusCame(status.head.state != IDLE && status.head.state != ERROR && status.head.state != OFFLINE);
    }
    if (!TakeCarriedOn())
        return false;
    if (m_state.Replied() && (m_state.Ended() || Failed()) && m_finished == Clock::time_point{})
        m_finished = m_lastPacket;
    return true;
}

bool RequestRun::TakeCarriedOn()
{
    // Said once: when the failure first leaves nodes carrying the work on, before any stop.
    if (!m_work || !m_state.Replied() || !Failed() || !m_carriedOn.empty() || m_state.StopSent())
        return true;
    m_carriedOn = AcqCtlCarriedOn(m_watch.RunsOn(), m_failures);
    if (m_carriedOn.empty())
        return true;
    m_progress.End();
    if (m_work->onFailure == ACQCTL_ON_FAILURE__WAIT)
    {
        AcqCtlSayCarriedOn(m_name, m_failures, m_carriedOn,
                           m_interruptible ? "waiting for its end (Ctrl-C stops it)" : "waiting for its end", m_err);
        return true;
    }
    AcqCtlSayCarriedOn(m_name, m_failures, m_carriedOn, "stopping it", m_err);
    // A second Ctrl-C during the stop names what may still run.
    if (!m_interruptible)
        m_interruptible.emplace(m_work->what, m_work->stopCommand);
    if (!SendStop())
        return false;
    m_state.StoppedAfterFailure();
    return true;
}

std::vector<uint32_t> RequestRun::Unstopped() const
{
    std::vector<uint32_t> nodes = m_refusedStop;
    if (m_parts)
        for (const uint32_t node : m_parts->Silent())
            nodes.push_back(node);
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    return nodes;
}

int RequestRun::Run()
{
    m_requested = m_lastPacket = Clock::now();
    if (!m_watch.Send(m_body, m_err))
        return ACQCTL_EXIT__NO_ANSWER;
    while (true)
    {
        if (!TakeInterrupt())
            return ACQCTL_EXIT__NO_ANSWER;
        if (m_watch.WaitOver())
            break;
        const bool done = Done();
        if (done && AcqCtlMillisecondsSince(m_lastPacket) >= m_options.lingerMs)
            break;
        const uint32_t wait =
            done ? m_options.lingerMs - std::min(m_options.lingerMs, AcqCtlMillisecondsSince(m_lastPacket))
                 : m_watch.WaitLeftMs();
        bool leave = false;
        const int result = m_watch.Pass(
            std::max<uint32_t>(1, std::min<uint32_t>(wait, 200)),
            [&](const CtrlResponse& packet) {
                if (!leave && !Take(packet))
                    leave = true;
            },
            [](uint32_t, const AcqCtlStreamPacket&) {}, false);
        m_progress.Flush();
        if (leave)
            return ACQCTL_EXIT__NO_ANSWER;
        if (result >= 0)
            continue;
        m_progress.End();
        if (m_state.Replied())
        {
            m_state.ConnectionLost();
            break;
        }
        m_err << "acqctl: connection to the manager lost before the reply to " << CtrlCommandName(m_command)
              << " (a packet that cannot be read, or the manager closed the connection: it serves one client at "
                 "a time)\n";
        m_watch.SayStillRuns(m_err);
        return ACQCTL_EXIT__NO_ANSWER;
    }
    m_progress.End();
    return Report();
}

int RequestRun::Report()
{
    if (m_finished == Clock::time_point{} || !m_carriedOn.empty())
        m_finished = m_lastPacket;
    const double seconds = std::chrono::duration<double>(m_finished - m_requested).count();
    if (!m_state.Replied())
    {
        m_err << "acqctl: no reply to " << CtrlCommandName(m_command) << " within " << m_watch.WaitMs() << " ms\n";
        m_watch.SayStillRuns(m_err);
        return ACQCTL_EXIT__NO_ANSWER;
    }
    if (m_state.Unreadable())
    {
        m_err << "acqctl: the reply to " << CtrlCommandName(m_command) << " cannot be read\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    if (m_state.StoppedByInterruptWhenEnded())
        return ReportStopped(seconds);
    if (Failed())
        return ReportFailed(seconds);
    // Where the work still runs when acqctl leaves: named with the command that stops it.
    const bool stillRuns = m_work && (!m_watch.RunsOn().empty() || (m_untilIdle && !m_state.Ended()));
    if (!m_state.Ended())
    {
        if (m_state.Lost())
            m_err << "acqctl: connection to the manager lost while the " << m_name << " ran\n";
        else
            m_err << "acqctl: " << m_name << " still running after " << m_watch.WaitMs() << " ms\n";
        if (stillRuns)
            m_watch.SayStillRuns(m_err);
        return ACQCTL_EXIT__NO_ANSWER;
    }
    if (m_untilIdle)
        m_out << AcqCtlText("%s finished in %.1f s", m_name.c_str(), seconds);
    if (m_untilIdle && m_exportCount)
        m_out << ": "
              << AcqCtlExportCountText(m_logMarks && !m_exportCount->framesExact
                                           ? LoggedExportCount(m_client, m_options, *m_exportCount, *m_logMarks)
                                           : *m_exportCount,
                                       seconds);
    if (m_untilIdle)
        m_out << "\n";
    if (m_state.InterruptCameWhenDone())
        m_err << "acqctl: " << m_work->what << " had done its work when Ctrl-C came; nothing was stopped\n";
    return ACQCTL_EXIT__OK;
}

int RequestRun::ReportStopped(double seconds)
{
    m_out << m_name << AcqCtlText(" stopped after %.1f s", seconds)
          << (m_lastFraction >= 0.0f ? AcqCtlText(" at %.1f%%", double(m_lastFraction) * 100.0) : std::string())
          << "; ";
    // A part that had ended before the stop came is whole and stays: what the stop keeps or takes back
    // is said of the other nodes only. A node that did not answer the stop (or was let go as silent)
    // may still run its part: neither whole nor stopped.
    const std::vector<uint32_t> unstopped = Unstopped();
    const auto answered = [&](ACQCTL_PART part) {
        std::vector<uint32_t> nodes = m_parts ? m_parts->Nodes(part) : std::vector<uint32_t>{};
        std::erase_if(nodes, [&](uint32_t node) {
            return std::find(unstopped.begin(), unstopped.end(), node) != unstopped.end();
        });
        return nodes;
    };
    const std::vector<uint32_t> whole = answered(ACQCTL_PART__ENDED);
    if (!m_parts || (whole.empty() && unstopped.empty()))
    {
        m_out << m_work->kept;
    }
    else
    {
        std::string text = whole.empty() ? ""
                                         : EndedPartsText(m_client, m_options, m_command, m_body, m_exportCount, whole,
                                                          m_state.Lost());
        const std::vector<uint32_t> stoppedOn = answered(ACQCTL_PART__STOPPED);
        if (!stoppedOn.empty())
            text += (text.empty() ? "" : "; ") + ("stopped on " + AcqCtlNodesText(stoppedOn) + ": " + m_work->kept);
        if (!unstopped.empty())
            text += (text.empty() ? "" : "; ") + AcqCtlNodesText(unstopped) +
                    AcqCtlText(" did not answer: what %s %s is unknown", unstopped.size() == 1 ? "it" : "they",
                               m_work->did);
        m_out << text;
    }
    CTRL_PACKET__EXPORT_START exportStart;
    if (m_command == CTRL_REQUEST__EXPORT_START && m_body.size() == sizeof(exportStart))
    {
        std::memcpy(&exportStart, m_body.data(), sizeof(exportStart));
        exportStart.exportRoot[sizeof(exportStart.exportRoot) - 1] = 0;
        m_out << " on each node under " << exportStart.exportRoot;
    }
    m_out << "\n";
    if (!unstopped.empty())
        AcqCtlSayStillRuns(*m_work, unstopped, m_err);
    return ACQCTL_EXIT__INTERRUPTED;
}

int RequestRun::ReportFailed(double seconds)
{
    // Who failed, last, where a user looks first; the reasons stand above with their packets. Then
    // what each other node did: only what the nodes that ran their part whole wrote is counted.
    m_err << "acqctl: " << m_name << " failed" << (m_untilIdle ? AcqCtlText(" after %.1f s", seconds) : "") << " ("
          << AcqCtlFailedText(m_failures) << ")";
    if (m_parts)
    {
        const std::vector<uint32_t> whole = m_parts->Nodes(ACQCTL_PART__ENDED);
        const std::vector<uint32_t> stoppedOn = m_parts->Nodes(ACQCTL_PART__STOPPED);
        if (!whole.empty())
            m_err << "; "
                  << EndedPartsText(m_client, m_options, m_command, m_body, m_exportCount, whole, m_state.Lost());
        if (!stoppedOn.empty())
            m_err << "; stopped on " << AcqCtlNodesText(stoppedOn) << ": " << m_work->kept;
        const std::string fates = m_parts->LostAndShortText();
        if (!fates.empty())
            m_err << "; " << fates;
    }
    m_err << "\n";
    // Where the work still runs when acqctl leaves, and after a stop where it may still run: named with
    // the command that stops it.
    if (!m_work)
        return ACQCTL_EXIT__REQUEST_FAILED;
    std::vector<uint32_t> runsOn = m_watch.RunsOn();
    if (m_state.StopSent())
    {
        const std::vector<uint32_t> unstopped = Unstopped();
        runsOn.erase(std::remove(runsOn.begin(), runsOn.end(), 0u), runsOn.end());
        runsOn.insert(runsOn.end(), unstopped.begin(), unstopped.end());
        std::sort(runsOn.begin(), runsOn.end());
        runsOn.erase(std::unique(runsOn.begin(), runsOn.end()), runsOn.end());
        if (runsOn.empty() && !m_watch.RunsOn().empty())
            runsOn = m_watch.RunsOn();
    }
    if (!runsOn.empty() || (m_untilIdle && !m_state.Ended()))
        AcqCtlSayStillRuns(*m_work, runsOn, m_err);
    return ACQCTL_EXIT__REQUEST_FAILED;
}

}  // namespace

// The nodes' logs as they stand, marked; none when the logs cannot be had.
std::optional<std::vector<AcqCtlLogMark>> AcqCtlMarkNodeLogs(AcqCtlClient& client, const AcqCtlOptions& options)
{
    std::vector<CtrlLogEntry> logs;
    if (!ReadLogs(client, options, &logs))
        return std::nullopt;
    return AcqCtlMarkLogs(logs);
}

int AcqCtlRunRequest(AcqCtlClient& client, uint32_t command, const std::vector<uint8_t>& body,
                     const AcqCtlOptions& options, std::ostream& out, std::ostream& err, bool untilIdle,
                     const AcqCtlExportCount* exportCount, const std::vector<AcqCtlLogMark>* logMarks,
                     const std::string& commandName)
{
    return RequestRun(client, command, body, options, out, err, untilIdle, exportCount, logMarks, commandName).Run();
}
