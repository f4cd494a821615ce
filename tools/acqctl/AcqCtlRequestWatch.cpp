#include "tools/acqctl/AcqCtlRequestWatch.h"

#include <algorithm>
#include <poll.h>

#include "tools/acqctl/AcqCtlCluster.h"
#include "tools/acqctl/AcqCtlOptions.h"

namespace
{

// A packet whose first bytes are there is read whole; its first piece waits this long for the rest of
// it (a header split over two segments), the rest by their size.
constexpr uint32_t kPacketStartMs = 1000;
// The most packets read from one socket in a pass, so that a stream that never runs dry (frames of a
// playback) leaves the others their turn; the next pass goes on with it at once.
constexpr int kMostPerPass = 256;

// Whether the descriptor has something to read now (a packet, or the end of the connection).
bool Readable(int descriptor)
{
    if (descriptor < 0)
        return false;
    pollfd ready{descriptor, POLLIN, 0};
    return poll(&ready, 1, 0) > 0 && (ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

AcqCtlRequestWatch::AcqCtlRequestWatch(AcqCtlClient& client, const AcqCtlOptions& options, uint32_t command,
                                       std::optional<ACQCTL_END> end)
    : m_client(client), m_options(options), m_command(command), m_pWork(AcqCtlWorkOf(command)),
      m_waitMs(AcqCtlReplyWaitMs(command, options)), m_waitStart(Clock::now())
{
    if (m_pWork)
        m_parts.emplace(*m_pWork, end ? *end : m_pWork->end);
}

int AcqCtlRequestWatch::ConnectStreams(std::ostream& err)
{
    std::vector<AcqCtlNodeStream> nodes;
    if (int result = AcqCtlNodeStreams(m_client, m_options, &nodes, err))
        return result;
    for (const AcqCtlNodeStream& node : nodes)
    {
        if (node.state == OFFLINE)
            continue;
        std::string error;
        if (!ConnectStream(node.node, node.host, node.port, &error))
            err << "acqctl: node " << node.node << ": " << error << "\n";
    }
    return ACQCTL_EXIT__OK;
}

bool AcqCtlRequestWatch::ConnectStream(uint32_t node, const std::string& host, uint16_t port, std::string* error)
{
    Stream entry{node, std::make_unique<AcqCtlStreamReader>()};
    if (!entry.reader->Connect(host, port, error))
        return false;
    m_streams.push_back(std::move(entry));
    return true;
}

std::vector<uint32_t> AcqCtlRequestWatch::StreamNodes() const
{
    std::vector<uint32_t> nodes;
    for (const Stream& stream : m_streams)
        nodes.push_back(stream.node);
    return nodes;
}

bool AcqCtlRequestWatch::StreamOpen(uint32_t node) const
{
    return std::any_of(m_streams.begin(), m_streams.end(),
                       [&](const Stream& stream) { return stream.node == node && stream.reader; });
}

bool AcqCtlRequestWatch::AnyStreamOpen() const
{
    return std::any_of(m_streams.begin(), m_streams.end(),
                       [](const Stream& stream) { return stream.reader != nullptr; });
}

bool AcqCtlRequestWatch::Send(const std::vector<uint8_t>& body, std::ostream& err)
{
    std::string error;
    if (!m_client.SendRequest(m_command, body, m_options.requestId, &error))
    {
        err << "acqctl: " << error << "\n";
        return false;
    }
    m_waitMs = AcqCtlReplyWaitMs(m_command, m_options);
    RestartWait();
    return true;
}

bool AcqCtlRequestWatch::SendStop(std::ostream& err)
{
    std::string error;
    if (!m_client.SendRequest(m_pWork->stop, {}, m_options.requestId + 1, &error))
    {
        err << "acqctl: " << error << "\n";
        SayStillRuns(err);
        return false;
    }
    m_waitMs = std::max(m_waitMs, AcqCtlReplyWaitMs(m_pWork->stop, m_options));
    RestartWait();
    if (m_parts)
        m_parts->StopSent();
    return true;
}

int AcqCtlRequestWatch::Request(uint32_t command, const std::vector<uint8_t>& body, uint32_t requestId,
                                CtrlResponse* reply, const ControlHandler& onControl, const StreamHandler& onStream,
                                bool keepData, std::ostream& err)
{
    std::string error;
    if (!m_client.SendRequest(command, body, requestId, &error))
    {
        err << "acqctl: " << error << "\n";
        return ACQCTL_EXIT__NO_ANSWER;
    }
    const uint32_t waitMs = AcqCtlReplyWaitMs(command, m_options);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    bool replied = false;
    const auto take = [&](const CtrlResponse& packet) {
        if (replied)
        {
            m_held.push_back(packet);
        }
        else if (AcqCtlIsReplyTo(packet, requestId))
        {
            *reply = packet;
            replied = true;
        }
        else
        {
            onControl(packet);
        }
    };
    while (!replied)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
        {
            err << "acqctl: no reply to " << CtrlCommandName(command) << " within " << waitMs << " ms\n";
            return ACQCTL_EXIT__NO_ANSWER;
        }
        // A reply read before the connection closed in the same pass still counts.
        if (Pass(uint32_t(std::min<long long>(left, 200)), take, onStream, keepData) < 0 && !replied)
        {
            err << "acqctl: connection to the manager lost before the reply to " << CtrlCommandName(command)
                << " (a packet that cannot be read, or the manager closed the connection: it serves one client at "
                   "a time)\n";
            return ACQCTL_EXIT__NO_ANSWER;
        }
        if (!replied && m_awaitHook)
            m_awaitHook();
    }
    return ACQCTL_EXIT__OK;
}

uint32_t AcqCtlRequestWatch::WaitLeftMs() const
{
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_waitStart).count();
    return waited >= int64_t(m_waitMs) ? 0 : uint32_t(int64_t(m_waitMs) - waited);
}

int AcqCtlRequestWatch::Pass(uint32_t timeoutMs, const ControlHandler& onControl, const StreamHandler& onStream,
                             bool keepData)
{
    int packets = 0;
    if (!m_held.empty())
    {
        // What came after a reply, in its order; the sockets are only looked at now.
        const std::deque<CtrlResponse> held = std::move(m_held);
        m_held.clear();
        for (const CtrlResponse& packet : held)
            onControl(packet);
        packets = int(held.size());
        timeoutMs = 0;
    }
    // Once the control connection is lost the data streams are still read: what the nodes send does
    // not pass through the manager.
    if (!m_client.IsOpen() && !AnyStreamOpen())
        return -1;
    std::vector<pollfd> ready;
    ready.reserve(m_streams.size() + 1);
    ready.push_back({m_client.Descriptor(), POLLIN, 0});
    for (const Stream& stream : m_streams)
        ready.push_back({stream.reader ? stream.reader->Descriptor() : -1, POLLIN, 0});
    if (poll(ready.data(), ready.size(), int(timeoutMs)) <= 0)
        return m_client.IsOpen() ? packets : -1;
    // Every socket that is ready is read until it holds no more, the control connection first: its
    // news (a node lost) is timed by when it is read.
    if (ready[0].revents)
    {
        for (int read = 0; read < kMostPerPass && Readable(m_client.Descriptor()); read++)
        {
            CtrlResponse response;
            const int result = m_client.Receive(&response, kPacketStartMs);
            if (result <= 0)
                break;  // below 0 the connection is closed (said on return)
            packets++;
            onControl(response);
        }
    }
    for (size_t i = 0; i < m_streams.size(); i++)
    {
        Stream& stream = m_streams[i];
        if (!ready[i + 1].revents || !stream.reader)
            continue;
        for (int read = 0; read < kMostPerPass && stream.reader && Readable(stream.reader->Descriptor()); read++)
        {
            AcqCtlStreamPacket packet;
            const int result = stream.reader->Next(&packet, kPacketStartMs, keepData);
            if (result < 0)
                stream.reader.reset();  // the node closed it; the other streams go on
            if (result != 1)
                break;
            packets++;
            onStream(stream.node, packet);
        }
    }
    return m_client.IsOpen() ? packets : -1;
}

bool AcqCtlRequestWatch::TakeStatus(const CtrlResponse& response)
{
    CtrlClusterStatus status;
    if (!m_pWork || response.sender != 0 ||
        (response.command != RESPONSE__STATUS && response.command != NOTIFICATION__STATUS) ||
        CtrlDecodeClusterStatus(response.body.data(), response.body.size(), &status) != CTRL_DECODE__OK)
        return false;
    m_runsOn = AcqCtlWorkRunsOn(status, *m_pWork);
    return true;
}

void AcqCtlRequestWatch::SayStillRuns(std::ostream& err) const
{
    if (m_pWork)
        AcqCtlSayStillRuns(*m_pWork, m_runsOn, err);
}
