// The watch over one request acqctl sent and the work it started: what was sent, each node's part of
// the work (AcqCtlParts), the nodes' data streams and the deadline of the wait. One wait covers the
// control connection and every data stream at once, and every socket that is ready is drained in the
// same pass: the manager forwards each node's progress twice a second and each node sends its
// telemetry on its own stream, so that a reader taking one packet per socket in turn falls behind the
// true time from a handful of nodes on and leaves the manager's packets piling up unread.
//
// The wait for the reply is the longest the manager may take to answer the request (AcqCtlReplyWaitMs);
// a stop sent on the watch waits at least as long as the manager may take to answer the stop.
//
// Threads: an object belongs to the thread that made it; it uses the client's connection and owns the
// data streams it connected.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/acqctl/AcqCtlClient.h"
#include "tools/acqctl/AcqCtlParts.h"
#include "tools/acqctl/AcqCtlStreamReader.h"
#include "tools/acqctl/AcqCtlWork.h"

struct AcqCtlOptions;

class AcqCtlRequestWatch
{
public:
    using Clock = std::chrono::steady_clock;
    using ControlHandler = std::function<void(const CtrlResponse&)>;
    using StreamHandler = std::function<void(uint32_t node, const AcqCtlStreamPacket&)>;

    // command: the request to watch; the work it starts (AcqCtlWorkOf), if any, has its parts followed
    // with `end` (the work's own when not given).
    AcqCtlRequestWatch(AcqCtlClient& client, const AcqCtlOptions& options, uint32_t command,
                       std::optional<ACQCTL_END> end = std::nullopt);

    // Connects to the data stream of every node the cluster status lists as connected (GET_STATUS on
    // the connection); a node that cannot be reached is said on err and left out. An ACQCTL_EXIT code.
    int ConnectStreams(std::ostream& err);
    // Connects to one node's data stream at that address; false with the reason.
    bool ConnectStream(uint32_t node, const std::string& host, uint16_t port, std::string* error);
    // The nodes whose data stream was connected, in node order.
    std::vector<uint32_t> StreamNodes() const;
    // Whether that node's data stream is still open.
    bool StreamOpen(uint32_t node) const;
    bool AnyStreamOpen() const;

    // Sends the request with the options' id; the wait for its reply starts.
    bool Send(const std::vector<uint8_t>& body, std::ostream& err);
    // Sends the work's stop with the next id; the wait starts again, at least as long as the manager may
    // take to answer the stop. False (said on err with where the work may still run) when it cannot go.
    bool SendStop(std::ostream& err);
    // Sends `command` with its body and passes until its reply (in *reply), reading the data streams
    // meanwhile. An ACQCTL_EXIT code: no answer when the connection was lost or the wait ran out. The
    // packets read after the reply in its pass are held for the next pass, so that the caller takes
    // the reply first.
    int Request(uint32_t command, const std::vector<uint8_t>& body, uint32_t requestId, CtrlResponse* reply,
                const ControlHandler& onControl, const StreamHandler& onStream, bool keepData, std::ostream& err);
    // Called after each pass of Request while the reply is awaited (to say what it waits for).
    void SetAwaitHook(std::function<void()> hook) { m_awaitHook = std::move(hook); }

    // The wait: started by Send, SendStop, and again by RestartWait (news that advanced).
    void RestartWait() { m_waitStart = Clock::now(); }
    void SetWaitMs(uint32_t waitMs) { m_waitMs = waitMs; }
    uint32_t WaitMs() const { return m_waitMs; }
    uint32_t WaitLeftMs() const;
    bool WaitOver() const { return WaitLeftMs() == 0; }

    // One pass: waits at most timeoutMs until the control connection or a data stream has something to
    // read, then reads every packet ready on each of them. A data stream that ends is closed and the
    // others go on. The number of packets read; -1 when the control connection was lost or sent a
    // packet that cannot be read (the connection is closed then): what it read before is handed on,
    // and the data streams are read on in this pass and the next.
    int Pass(uint32_t timeoutMs, const ControlHandler& onControl, const StreamHandler& onStream, bool keepData);

    const AcqCtlWork* Work() const { return m_pWork; }
    AcqCtlParts* Parts() { return m_parts ? &*m_parts : nullptr; }
    // Where the latest cluster status showed the work running (TakeStatus).
    const std::vector<uint32_t>& RunsOn() const { return m_runsOn; }
    // Takes where the work runs from a packet that carries the cluster status; true when it did.
    bool TakeStatus(const CtrlResponse& response);
    // Says on err where the work may still run (by the latest status), with the command that stops it.
    void SayStillRuns(std::ostream& err) const;

private:
    struct Stream
    {
        uint32_t node = 0;
        std::unique_ptr<AcqCtlStreamReader> reader;  // null once the stream ended
    };

    AcqCtlClient& m_client;
    const AcqCtlOptions& m_options;
    uint32_t m_command;
    const AcqCtlWork* m_pWork;
    std::optional<AcqCtlParts> m_parts;
    std::vector<Stream> m_streams;
    std::deque<CtrlResponse> m_held;  // read after a reply, for the next pass
    std::vector<uint32_t> m_runsOn;
    uint32_t m_waitMs;
    Clock::time_point m_waitStart;
    std::function<void()> m_awaitHook;
};
