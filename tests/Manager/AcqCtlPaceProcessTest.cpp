// acqctl keeps pace with a large cluster: AcqHub as a process with 16 fake nodes whose recording
// progress comes twice a second on the control connection and whose telemetry comes twice a second
// on a data stream of each, while `acqctl recording-start --for` shows the recording and one node is
// killed in the middle of it. What acqctl shows must follow the true time, and it must name the killed
// node at once with the time it was lost.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "Eventually.h"
#include "HubHarness.h"
#include "TelemetryRecords.h"
#include "tools/acqctl/AcqCtl.h"

namespace
{

using hubtest::Clock;
using hubtest::FakeCluster;
using hubtest::GlobalConfig;
using hubtest::Hub;
using hubtest::NodeScript;

constexpr uint32_t kNodes = 16;
constexpr uint32_t kKilled = 5;
constexpr uint32_t kTickMs = 500;  // progress and telemetry twice a second, as nodes send them
constexpr double kRecordSeconds = 6.0;
constexpr double kKillAfterSeconds = 3.0;

double SecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// An output stream that notes when each line was written.
class TimedLines : public std::streambuf
{
public:
    struct Line
    {
        Clock::time_point at;
        std::string text;
    };

    std::vector<Line> Lines() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    std::string Text() const
    {
        std::string text;
        for (const Line& line : Lines())
            text += line.text + "\n";
        return text;
    }

protected:
    int overflow(int c) override
    {
        if (c == EOF)
            return 0;
        std::lock_guard<std::mutex> guard(m_lock);
        if (c == '\n')
        {
            m_lines.push_back({Clock::now(), m_current});
            m_current.clear();
        }
        else
        {
            m_current += char(c);
        }
        return c;
    }

private:
    mutable std::mutex m_lock;
    std::vector<Line> m_lines;
    std::string m_current;
};

// The data streams of the fake nodes: node n listens on 5600 + n and, while its fake node records,
// sends acquisition telemetry every tick (one camera, numbered n, at 10 frames a second), then a final
// packet once the node is IDLE again. A node that is no longer served (killed) closes its stream.
class FakeStreams
{
public:
    FakeStreams(FakeCluster& nodes, uint32_t count) : m_nodes(nodes)
    {
        for (uint32_t n = 1; n <= count; n++)
        {
            const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int yes = 1;
            setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(uint16_t(CTRL_PORT__STREAM_BASE + n));
            inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
            EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
                << std::strerror(errno);
            EXPECT_EQ(listen(listener, 4), 0);
            m_streams.push_back({n, listener, -1});
        }
        m_thread = std::thread([this] { Serve(); });
    }
    ~FakeStreams()
    {
        m_stop = true;
        m_thread.join();
        for (Stream& stream : m_streams)
        {
            close(stream.listener);
            if (stream.connection >= 0)
                close(stream.connection);
        }
    }
    void Kill(uint32_t node) { m_killed = node; }

private:
    struct Stream
    {
        uint32_t node;
        int listener;
        int connection;
        Clock::time_point recordingSince{};
        Clock::time_point nextTick{};
        bool finalSent = false;
    };

    static bool Send(int connection, const void* data, size_t size)
    {
        return ::send(connection, data, size, MSG_NOSIGNAL) == ssize_t(size);
    }
    static bool SendTelemetry(int connection, uint32_t camera, uint64_t frames, bool final)
    {
        const STREAM_PACKET_PREFIX prefix{STREAM_PACKET__TELEMETRY, sizeof(STREAM_TELEMETRY_HEADER),
                                          uint32_t(TelemetryAcquisitionSize(1))};
        const STREAM_TELEMETRY_HEADER header{TELEMETRY_KIND__ACQUISITION};
        TELEMETRY_DATA__ACQUISITION head{};
        head.system.processorLoad = final ? std::nanf("") : 0.1f;  // NaN marks a node's last packet
        head.deviceCount = 1;
        TELEMETRY_DATA__DEVICE device{};
        device.deviceType = CAPTURE_DEVICE_TYPE__CAMERA;
        device.globalDeviceID = camera;
        device.frames = frames;
        std::vector<uint8_t> packet(sizeof(prefix) + sizeof(header) + sizeof(head) + sizeof(device));
        uint8_t* at = packet.data();
        for (const auto& [data, size] : {std::pair<const void*, size_t>{&prefix, sizeof(prefix)},
                                         {&header, sizeof(header)},
                                         {&head, sizeof(head)},
                                         {&device, sizeof(device)}})
        {
            std::memcpy(at, data, size);
            at += size;
        }
        return Send(connection, packet.data(), packet.size());
    }

    void Serve()
    {
        while (!m_stop)
        {
            for (Stream& stream : m_streams)
            {
                if (stream.connection == -1)
                {
                    pollfd ready{stream.listener, POLLIN, 0};
                    if (poll(&ready, 1, 0) > 0)
                        stream.connection = accept4(stream.listener, nullptr, nullptr, SOCK_CLOEXEC);
                    continue;
                }
                if (stream.node == m_killed)
                {
                    close(stream.connection);
                    stream.connection = -2;  // served no more
                    continue;
                }
                if (stream.connection < 0)
                    continue;
                const uint32_t state = m_nodes[stream.node - 1].State();
                const Clock::time_point now = Clock::now();
                if (state == RECORDING && stream.recordingSince == Clock::time_point{})
                {
                    stream.recordingSince = now;
                    stream.nextTick = now + std::chrono::milliseconds(kTickMs);
                }
                if (state == RECORDING && now >= stream.nextTick)
                {
                    const auto ms =
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - stream.recordingSince).count();
                    SendTelemetry(stream.connection, stream.node, uint64_t(ms / 100), false);
                    stream.nextTick += std::chrono::milliseconds(kTickMs);
                }
                if (state == IDLE && stream.recordingSince != Clock::time_point{} && !stream.finalSent)
                {
                    const auto ms =
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - stream.recordingSince).count();
                    stream.finalSent = SendTelemetry(stream.connection, stream.node, uint64_t(ms / 100), true);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    FakeCluster& m_nodes;
    std::vector<Stream> m_streams;
    std::atomic<bool> m_stop{false};
    std::atomic<uint32_t> m_killed{0};
    std::thread m_thread;
};

// The figure of a "recording 3.5 s" line; negative for any other line.
double ShownSeconds(const std::string& line)
{
    double seconds = -1.0;
    return std::sscanf(line.c_str(), "recording %lf s", &seconds) == 1 ? seconds : -1.0;
}

// AcqHub as a process in a namespace of its own with kNodes fake nodes of one camera each, whose
// recording progress comes every progressMs; `body` runs inside the namespace once every node is IDLE
// and the harness's client has gone (the manager serves one client). Then the hub must stop normally.
class AcqCtlPace : public ::testing::Test
{
protected:
    template <typename Body>
    void WithIdleNodes(uint32_t progressMs, Body body)
    {
        ACQ_REQUIRE_NETNS();
        acqtest::NetNamespace ns;
        ASSERT_TRUE(ns.ok()) << ns.error();
        const std::vector<uint32_t> cameras(kNodes, 1);
        acqtest::WriteFile(data.configDir() / "global.cfg", GlobalConfig("Studio", cameras));
        Hub hub(ns);
        ASSERT_TRUE(hub.Start());
        ns.Run([&] {
            FakeCluster nodes;
            for (uint32_t n = 1; n <= kNodes; n++)
                nodes.Add(NodeScript(n, "Studio", cameras, "recording-progress " + std::to_string(progressMs) + "\n"));
            // Asked with a connection of its own each time, so that no client waits through the nodes'
            // handshakes, and none is left for the body's.
            const auto everyNodeIdle = [] {
                std::ostringstream out, ignored;
                if (AcqCtlMain({"--timeout-ms", "5000", "status"}, out, ignored) != ACQCTL_EXIT__OK)
                    return false;
                for (uint32_t n = 1; n <= kNodes; n++)
                    if (out.str().find("node " + std::to_string(n) + ": IDLE") == std::string::npos)
                        return false;
                return true;
            };
            ASSERT_TRUE(acqtest::Eventually(everyNodeIdle, std::chrono::seconds(20), std::chrono::milliseconds(200)))
                << ManagerLog();
            // The manager serves one client: the body's connects once the last status's has gone.
            ASSERT_TRUE(acqtest::Eventually(
                [&] {
                    const std::string log = ManagerLog();
                    return Count(log, "identified itself as the Client") == Count(log, "Client: Lost connection");
                },
                std::chrono::seconds(10)))
                << ManagerLog();
            body(nodes);
        });
        EXPECT_EQ(hub.Stop(), 1);
    }
    std::string ManagerLog() const { return acqtest::ReadFile(data.logDir("Manager") / "Log.txt"); }
    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
            count++;
        return count;
    }

    acqtest::TempProgramData data;
};

TEST_F(AcqCtlPace, ShowsTheTrueTimeAndNamesAKilledNodeAtOnceAmongSixteenNodes)
{
    const double tolerance = double(acqtest::Scaled(1000)) / 1000.0;
    WithIdleNodes(kTickMs, [&](FakeCluster& nodes) {
        FakeStreams streams(nodes, kNodes);
        // The true time: from the first node's start of recording; the killer ends one node midway.
        std::atomic<bool> done{false};
        Clock::time_point recordingSince{}, killedAt{};
        std::thread killer([&] {
            while (!done && recordingSince == Clock::time_point{})
            {
                for (uint32_t n = 0; n < kNodes && recordingSince == Clock::time_point{}; n++)
                    if (nodes[n].State() == RECORDING)
                        recordingSince = Clock::now();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            while (!done && SecondsBetween(recordingSince, Clock::now()) < kKillAfterSeconds)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (done)
                return;
            killedAt = Clock::now();
            nodes[kKilled - 1].Stop();
            streams.Kill(kKilled);
        });
        TimedLines outLines, errLines;
        std::ostream out(&outLines), err(&errLines);
        const int exitCode = AcqCtlMain({"--linger-ms", "200", "recording-start", "Media", "Take", "Scene", "--for",
                                         std::to_string(kRecordSeconds)},
                                        out, err);
        done = true;
        killer.join();
        const std::string said = outLines.Text() + errLines.Text();
        EXPECT_EQ(exitCode, ACQCTL_EXIT__REQUEST_FAILED) << said;
        ASSERT_NE(killedAt, Clock::time_point{}) << said;
        EXPECT_EQ(said.find("cannot connect"), std::string::npos) << "every node's data stream is read:\n" << said;

        // Every elapsed time shown is within the tolerance of the true one, up to the end.
        double lastShown = -1.0;
        int shown = 0;
        for (const TimedLines::Line& line : outLines.Lines())
        {
            const double seconds = ShownSeconds(line.text);
            if (seconds < 0.0)
                continue;
            shown++;
            lastShown = seconds;
            EXPECT_NEAR(seconds, SecondsBetween(recordingSince, line.at), tolerance) << line.text << "\n" << said;
            if (seconds >= 1.0)
            {
                EXPECT_NE(line.text.find("frames captured"), std::string::npos)
                    << "the telemetry is read: " << line.text;
            }
        }
        EXPECT_GE(shown, int(kRecordSeconds)) << said;
        EXPECT_GE(lastShown, kRecordSeconds - tolerance) << said;
        // Not a terminal: a line a second, though the figures change many times a second (about 66 lines
        // here), beside the lines whose words change (each node's cameras as their first telemetry comes,
        // which a loaded machine spreads out, the lost node's report) and the last at the stop: a reader
        // of a pipe that takes the output after the run must not hold it.
        EXPECT_LE(shown, int(kRecordSeconds) + 1 + int(kNodes) + 2) << said;

        // The killed node is named at once, with the time it was lost.
        const std::string lostLine =
            "error from node " + std::to_string(kKilled) + ": Connection to the manager lost (OFFLINE)";
        bool named = false;
        for (const TimedLines::Line& line : outLines.Lines())
            if (!named && line.text.find(lostLine) != std::string::npos)
            {
                named = true;
                EXPECT_LE(SecondsBetween(killedAt, line.at), tolerance) << said;
            }
        EXPECT_TRUE(named) << said;
        bool carriedOn = false;
        for (const TimedLines::Line& line : errLines.Lines())
            if (line.text.find("acqctl: the recording failed on node " + std::to_string(kKilled) + " while nodes") == 0)
            {
                carriedOn = true;
                EXPECT_LE(SecondsBetween(killedAt, line.at), tolerance) << said;
            }
        EXPECT_TRUE(carriedOn) << said;
        const std::string fate = "node " + std::to_string(kKilled) + " was lost after ";
        const size_t at = said.find(fate);
        ASSERT_NE(at, std::string::npos) << said;
        const double lostAfter = std::atof(said.c_str() + at + fate.size());
        EXPECT_NEAR(lostAfter, SecondsBetween(recordingSince, killedAt), tolerance) << said;
        EXPECT_NE(said.find(AcqCtlText("recorded %.0f", kRecordSeconds)), std::string::npos) << said;
        EXPECT_NE(said.find("on nodes 1, 2, 3, 4, 6, 7"), std::string::npos) << said;
    });
}

// A client that stops reading while 16 nodes record and report their progress many times a second:
// the manager's packets fill the connection, and the manager, which never waits on its client for
// longer than one packet's send time-out, drops the client and serves its nodes on. No node is let go
// as silent for the time the manager spent on its client, and the recording goes on.
TEST_F(AcqCtlPace, AClientThatStopsReadingIsDroppedWhileEveryNodeIsServedOn)
{
    // Progress every 20 ms from each node: the manager forwards 800 packets a second.
    WithIdleNodes(20, [&](FakeCluster&) {
        // The client's receive buffer small, so that the connection fills soon.
        Socket stalled;
        ASSERT_EQ(stalled.Create(nullptr, IPPROTO_TCP, SOCKET_MODE_NO_BIND), 1);
        const int small = 4096;
        setsockopt(stalled.m_Socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in manager{};
        ASSERT_TRUE(AcqCtlParseAddress("127.0.0.1", CTRL_PORT__CONTROL, &manager));
        CtrlResponse identity;
        identity.command = NOTIFICATION__IDENTITY;
        identity.entries = {CtrlErrorEntry{0, 0, ""}};
        ASSERT_EQ(stalled.Connect(&manager), 1);
        ASSERT_EQ(CtrlSendResponse(stalled, identity), 1);
        std::vector<uint8_t> start;
        std::string error;
        ASSERT_TRUE(AcqCtlFindCommand("recording-start")->build({"Media", "Take", "Scene"}, &start, &error)) << error;
        const size_t logFrom = ManagerLog().size();
        const Clock::time_point sent = Clock::now();
        ASSERT_EQ(CtrlSendRequest(stalled, CTRL_REQUEST__RECORDING_START, 1, 0, start.data(), uint32_t(start.size())),
                  1);
        // Nothing is read from here on.
        const auto dropped = [&] {
            const std::string log = ManagerLog();
            const size_t request = log.find("[1] Client: RECORDING_START", logFrom);
            return request != std::string::npos && log.find("Client: Lost connection", request) != std::string::npos;
        };
        EXPECT_TRUE(acqtest::Eventually(dropped, std::chrono::seconds(60))) << ManagerLog().substr(logFrom);
        const double droppedAfter = SecondsBetween(sent, Clock::now());
        const std::string log = ManagerLog().substr(logFrom);
        EXPECT_EQ(log.find("Not responding"), std::string::npos) << log;
        stalled.Close();
        // Every node is still connected and records on.
        hubtest::Client client;
        ASSERT_TRUE(client.Connect());
        EXPECT_TRUE(client.WaitForNodeStates(std::vector<uint32_t>(kNodes, RECORDING), acqtest::Scaled(10000)));
        RecordProperty("client_dropped_after_s", std::to_string(droppedAfter));
        std::printf("the stalled client was dropped %.1f s after its request\n", droppedAfter);
    });
}

}  // namespace
