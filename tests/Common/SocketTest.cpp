// Socket on 127.0.0.1: time-outs by size, close versus time-out, short buffers, datagrams, sends
// to slow or vanished peers, connect and accept.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Common/Socket.h"
#include "LogLib/Log.h"
#include "TestSupport.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot bend a measured wait. The fraction
// is kept, so a bound such as 900.0 is compared without rounding.
double MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the port in host order and stores it in network order. Port 0 lets the system choose a
// free port at bind, which LocalPort then reads back.
sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Asks the system rather than the address the Socket has recorded, so the recorded one can be
// checked against it. The result is in host order.
uint16_t LocalPort(const Socket& socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(socket.m_Socket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Letter i is 'a' + (7 * i + seed) % 26, so Pattern(4, 1) is "bipw". As 7 and 26 share no factor,
// all 26 letters pass before the text repeats, and a shift of fewer than 26 bytes shows up in a
// comparison. Seeds that differ by a multiple of 26 give the same text.
std::string Pattern(size_t size, int seed)
{
    std::string text(size, 0);
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return text;
}

// A listener on an ephemeral loopback port with one accepted connection.
class CommonSocketTcp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sockaddr_in any = Loopback(0);
        ASSERT_EQ(m_listener.Create(&any, IPPROTO_TCP, SOCKET_MODE_LISTEN), 1);
        m_port = LocalPort(m_listener);
    }
    // A test may have closed some of these already, so Close also runs here on sockets that are
    // closed.
    void TearDown() override
    {
        m_client.Close();
        m_server.Close();
        m_listener.Close();
    }
    // Connects m_client and accepts it into m_server.
    void ConnectPair()
    {
        // The system completes the handshake from the listener's queue, so one thread can connect
        // first and accept afterwards. The listener stays open, which lets a test call this again
        // for a second connection.
        ASSERT_EQ(m_client.Create(nullptr, IPPROTO_TCP, SOCKET_MODE_NO_BIND), 1);
        sockaddr_in remote = Loopback(m_port);
        ASSERT_EQ(m_client.Connect(&remote), 1);
        AcceptOne();
    }
    // Accept does not wait: 0 means that no connection is queued yet, so it is polled for up to 5
    // s. A failure (-1) ends the loop at once and fails the assertion.
    void AcceptOne()
    {
        auto start = Clock::now();
        int result;
        while ((result = m_listener.Accept(&m_server)) == 0 && MillisecondsSince(start) < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(result, 1);
    }

    Socket m_listener;
    Socket m_client;
    Socket m_server;
    uint16_t m_port = 0;
};

TEST(CommonSocket, TimeOutsGrowWithTheSize)
{
    struct Case
    {
        uint32_t size;
        uint32_t receiveMs;
        uint32_t sendMs;
    };
    // The expected values are size / 1000 in whole milliseconds, held within 1000 to 5000 for
    // receiving and 500 to 5000 for sending. So 700000 gives 700 for sending but is raised to 1000
    // for receiving, and 5000999 still gives 5000. The rows sit on both sides of each limit.
    const Case cases[] = {
        {0, 1000, 500},        {300000, 1000, 500},   {499999, 1000, 500},   {500000, 1000, 500},
        {700000, 1000, 700},   {999999, 1000, 999},   {1000000, 1000, 1000}, {2000000, 2000, 2000},
        {5000999, 5000, 5000}, {5001000, 5000, 5000}, {9000000, 5000, 5000}, {0xFFFFFFFF, 5000, 5000},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Socket::ReceiveTimeoutForSize(c.size), c.receiveMs) << c.size;
        EXPECT_EQ(Socket::SendTimeoutForSize(c.size), c.sendMs) << c.size;
    }
}

TEST_F(CommonSocketTcp, ReceiveWithoutDataTimesOutAndStaysOpen)
{
    ConnectPair();
    Buffer buffer;
    auto start = Clock::now();
    EXPECT_EQ(m_server.Receive(&buffer, 100), 0);  // time-out by size: 1,000 ms
    double waited = MillisecondsSince(start);
    // The lower bound leaves some room for timer precision, the upper one for a busy machine.
    EXPECT_GE(waited, 900.0);
    EXPECT_LT(waited, 5000.0);
    ASSERT_NE(m_server.m_Socket, -1);

    // After a time-out the connection must still be usable, so the same socket now receives a real
    // message.
    std::string message = Pattern(100, 1);
    ASSERT_EQ(m_client.Send(message.data(), 100, 0, nullptr), 1);
    EXPECT_EQ(m_server.Receive(&buffer, 100), 1);
    EXPECT_EQ(std::string(buffer.data, 100), message);
}

TEST_F(CommonSocketTcp, PeerCloseGivesMinusOneAndClosesTheSocket)
{
    ConnectPair();
    m_client.Close();
    Buffer buffer;
    auto start = Clock::now();
    // The explicit time-out of 3000 ms lies above the 2000 ms checked below, so a receive that
    // merely timed out could not pass as a noticed close.
    EXPECT_EQ(m_server.Receive(&buffer, 0, 100, 0xFFFFFFFF, 3000, nullptr), -1);
    EXPECT_LT(MillisecondsSince(start), 2000.0) << "a close is not a time-out";
    EXPECT_EQ(m_server.m_Socket, -1);
    // Any operation on the closed socket fails the same way.
    EXPECT_EQ(m_server.Receive(&buffer, 10), -1);
}

TEST_F(CommonSocketTcp, DataSentBeforeTheCloseIsStillDelivered)
{
    ConnectPair();
    const std::string small = Pattern(1000, 2);
    const std::string large = Pattern(300000, 3);
    // Read before the thread starts, because from then on the thread uses and closes m_client.
    const in_port_t clientPort = m_client.m_LocalAddress.sin_port;
    std::thread sender([&] {
        m_client.Send(small.data(), static_cast<uint32_t>(small.size()), 0, nullptr);
        // 300000 bytes may not fit into the socket buffers while nobody reads, so this send gets
        // 5000 ms to outlast the pause before the first receive.
        m_client.Send(large.data(), static_cast<uint32_t>(large.size()), 5000, nullptr);
        m_client.Close();
    });
    // Let the close arrive before reading starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Buffer buffer;
    sockaddr_in source{};
    EXPECT_EQ(m_server.Receive(&buffer, 0, 1000, 0xFFFFFFFF, 0, &source), 1);
    EXPECT_EQ(std::string(buffer.data, 1000), small);
    EXPECT_EQ(source.sin_port, clientPort) << "the source of a stream is its peer";
    EXPECT_EQ(source.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(m_server.Receive(&buffer, 300000), 1);
    EXPECT_EQ(std::string(buffer.data, 300000), large);
    // Once the thread has ended, the client is surely closed, so the next receive meets the end of
    // the stream and not a sender still at work.
    sender.join();
    EXPECT_EQ(m_server.Receive(&buffer, 1), -1);
    EXPECT_EQ(m_server.m_Socket, -1);
}

// The peer sends its data and then resets the connection (SO_LINGER 0): the data is delivered
// before the reset is reported, also when both arrive while the receiver waits for them.
TEST_F(CommonSocketTcp, DataFollowedByAResetIsStillDelivered)
{
    const std::string message = Pattern(100, 4);
    auto sendAndReset = [&] {
        ASSERT_EQ(m_client.Send(message.data(), 100, 0, nullptr), 1);
        // Lingering switched on with a time of 0 makes close drop the connection with a reset
        // instead of the usual orderly end.
        const linger reset{1, 0};
        ASSERT_EQ(setsockopt(m_client.m_Socket, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
        m_client.Close();
    };

    // Both arrive before the receive.
    ConnectPair();
    sendAndReset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Buffer buffer;
    EXPECT_EQ(m_server.Receive(&buffer, 100), 1);
    EXPECT_EQ(std::string(buffer.data, 100), message);
    EXPECT_EQ(m_server.Receive(&buffer, 1), -1) << "then the reset";
    EXPECT_EQ(m_server.m_Socket, -1);

    // Both arrive while the receiver waits: a child process receives and is stopped inside its wait
    // meanwhile, so that the wait, when it resumes, reports the data and the reset at once.
    ConnectPair();
    // A failed expectation in the child would not reach the parent's test result, so the child
    // sends its outcome through this pipe as one byte.
    int verdict[2];
    ASSERT_EQ(pipe(verdict), 0);
    const pid_t child = fork();
    if (child == 0)
    {
        close(m_client.m_Socket);  // else the reset would wait for this copy to close as well
        close(m_listener.m_Socket);
        // No growth is needed here: the first receive has already made the buffer large enough for
        // 100 bytes, and the child inherits a copy of it.
        const int result = m_server.Receive(&buffer, 0, 100, 0, 5000, nullptr);
        // 'd' stands for the data. Otherwise the result is shifted into a digit: -1 gives '0', 0
        // gives '1', and 1 with wrong bytes gives '2'. The parent's failure message undoes the
        // shift with outcome - '0' - 1.
        const char outcome =
            result == 1 && std::memcmp(buffer.data, message.data(), 100) == 0 ? 'd' : char('0' + result + 1);
        // _exit ends the child without running the rest of the test program or flushing output
        // buffers copied from the parent.
        _exit(write(verdict[1], &outcome, 1) == 1 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    // With the parent's copy of the write end closed, the read below ends if the child dies
    // without writing, instead of blocking.
    close(verdict[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the child waits for data by now
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    int status = 0;
    // WUNTRACED makes waitpid return when the child stops, not only when it exits. Data sent
    // before the stop has taken effect could wake the child too early.
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    sendAndReset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(kill(child, SIGCONT), 0);
    char outcome = 0;
    EXPECT_EQ(read(verdict[0], &outcome, 1), 1);
    close(verdict[0]);
    EXPECT_EQ(outcome, 'd') << "the receive gave " << int(outcome - '0' - 1) << " instead of the data";
    waitpid(child, &status, 0);
}

TEST_F(CommonSocketTcp, ShortBufferKeepsTheStreamInStep)
{
    struct Case
    {
        uint32_t capacity;
        uint32_t offset;
        uint32_t size;
        uint32_t growLimit;
        uint32_t stored;  // bytes that land in the buffer
    };
    // Stored is what fits between the offset and the end of the block, after any growth: 40 - 30
    // leaves 10 of 100 bytes. In the 200000 row 199960 bytes are left over, which takes at least
    // four rounds of 64 KiB.
    const Case cases[] = {
        {40, 0, 100, 0, 40},            // no growth: 40 stored, 60 thrown away
        {40, 30, 100, 0, 10},           // offset eats most of the room
        {40, 50, 100, 0, 0},            // offset beyond the block: all thrown away
        {40, 0, 200000, 0, 40},         // several discard rounds of at most 64 KiB
        {16, 0, 100, 50, 62},           // grown to the limit (50 + 50 / 4), the rest thrown away
        {16, 0, 100, 0xFFFFFFFF, 100},  // grown to fit
    };
    ConnectPair();
    int seed = 10;
    for (const Case& c : cases)
    {
        std::string message = Pattern(c.size, seed++);
        std::string next = Pattern(24, seed++);
        // The sends run in their own thread because a large message may fill the socket buffers
        // and wait until the receiver reads.
        std::thread sender([&] {
            m_client.Send(message.data(), c.size, 5000, nullptr);
            m_client.Send(next.data(), 24, 0, nullptr);
        });
        Buffer buffer(c.capacity);
        // '#' never occurs in a Pattern text, so bytes that were not received cannot pass for the
        // message.
        memset(buffer.data, '#', c.capacity);
        EXPECT_EQ(m_server.Receive(&buffer, c.offset, c.size, c.growLimit, 5000, nullptr), 1) << c.size;
        EXPECT_EQ(std::string(buffer.data + c.offset, c.stored), message.substr(0, c.stored)) << c.size;
        // The next message starts exactly where it should.
        Buffer after(64);
        EXPECT_EQ(m_server.Receive(&after, 24), 1);
        EXPECT_EQ(std::string(after.data, 24), next) << "out of step after " << c.size;
        sender.join();
    }
}

// ConnectPair is not used, because the buffer sizes have to be set before the connection is made:
// the accepted socket takes its receive buffer size from the listener. With both buffers small,
// 400000 bytes cannot all be taken in while nobody reads.
TEST_F(CommonSocketTcp, SendToANonReadingPeerTimesOutAndStaysOpen)
{
    int small = 4096;
    setsockopt(m_listener.m_Socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_EQ(m_client.Create(nullptr, IPPROTO_TCP, SOCKET_MODE_NO_BIND), 1);
    setsockopt(m_client.m_Socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    sockaddr_in remote = Loopback(m_port);
    ASSERT_EQ(m_client.Connect(&remote), 1);
    AcceptOne();

    std::string message = Pattern(400000, 5);
    auto start = Clock::now();
    EXPECT_EQ(m_client.Send(message.data(), 400000, 0, nullptr), 0);  // time-out by size: 500 ms
    double waited = MillisecondsSince(start);
    EXPECT_GE(waited, 450.0);
    EXPECT_LT(waited, 3000.0);
    EXPECT_NE(m_client.m_Socket, -1);
}

TEST_F(CommonSocketTcp, SendToAVanishedPeerFailsWithoutSigpipe)
{
    acqtest::TempProgramData data;
    ASSERT_EQ(OpenLog("/Velt/Log/Server/", 1), 1);
    auto oldHandler = signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end the test process
    ConnectPair();
    m_server.Close();
    std::string message = Pattern(1000, 6);
    int result = 1;
    // The first send after the peer's close can still succeed, since it only hands the bytes to
    // the system. The peer's answer to it makes a later send fail, hence up to 100 attempts 10 ms
    // apart.
    for (int attempt = 0; attempt < 100 && result == 1; ++attempt)
    {
        result = m_client.Send(message.data(), 1000, 0, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    signal(SIGPIPE, oldHandler);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(m_client.m_Socket, -1);
    CloseLog();
    std::string log = acqtest::ReadFile(data.logDir() / "Log.txt");
    // On Linux 32 is EPIPE and 104 is ECONNRESET. Which one the failing send meets depends on
    // timing, so either is accepted.
    EXPECT_TRUE(log.find("ERROR: Socket failed to send (Send) (32)\n") != std::string::npos ||
                log.find("ERROR: Socket failed to send (Send) (104)\n") != std::string::npos)
        << log;
}

TEST_F(CommonSocketTcp, ConnectAndAcceptRecordBothAddresses)
{
    Socket pending;
    EXPECT_EQ(m_listener.Accept(&pending), 0) << "nothing is waiting yet";
    EXPECT_NE(m_listener.m_Socket, -1);

    ConnectPair();
    EXPECT_EQ(m_client.m_PeerAddress.sin_port, htons(m_port));
    EXPECT_EQ(m_client.m_PeerAddress.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // The recorded addresses are checked against the system's own answer and then crosswise: one
    // side's local port has to be the other side's peer port.
    EXPECT_EQ(m_client.m_LocalAddress.sin_port, htons(LocalPort(m_client)));
    EXPECT_EQ(m_server.m_PeerAddress.sin_port, m_client.m_LocalAddress.sin_port);
    EXPECT_EQ(m_server.m_LocalAddress.sin_port, htons(m_port));
    EXPECT_TRUE(fcntl(m_client.m_Socket, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(m_server.m_Socket, F_GETFL) & O_NONBLOCK);
    // The flag keeps the descriptor from passing to a program started with exec.
    EXPECT_TRUE(fcntl(m_server.m_Socket, F_GETFD) & FD_CLOEXEC);
}

TEST(CommonSocket, ConnectToAClosedPortGivesZeroAndKeepsTheSocket)
{
    Socket probe;
    sockaddr_in any = Loopback(0);
    ASSERT_EQ(probe.Create(&any, IPPROTO_TCP, SOCKET_MODE_BIND), 1);
    // Keeping the probe bound also stops other programs from taking the port during the test.
    uint16_t unusedPort = LocalPort(probe);  // bound but not listening: connections are refused

    Socket client;
    ASSERT_EQ(client.Create(nullptr, IPPROTO_TCP, SOCKET_MODE_NO_BIND), 1);
    sockaddr_in remote = Loopback(unusedPort);
    EXPECT_EQ(client.Connect(&remote), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_NE(client.m_Socket, -1) << "the caller closes it before trying again";
    client.Close();
    probe.Close();
}

TEST(CommonSocket, ConnectGivesUpAfterItsBoundedWait)
{
    // A listener that never accepts: once its queue is full, further SYNs are dropped and a
    // blocking connect would hang for minutes.
    Socket listener;
    sockaddr_in any = Loopback(0);
    ASSERT_EQ(listener.Create(&any, IPPROTO_TCP, SOCKET_MODE_LISTEN), 1);
    sockaddr_in remote = Loopback(LocalPort(listener));
    std::vector<Socket> clients;
    int result = 1;
    double lastMs = 0.0;
    // How many connections the queue takes is up to the system, so the loop goes on until one
    // connect does not succeed. If all eight succeeded, result would stay 1 and fail the check
    // below.
    for (int i = 0; i < 8 && result == 1; ++i)
    {
        Socket client;
        ASSERT_EQ(client.Create(nullptr, IPPROTO_TCP, SOCKET_MODE_NO_BIND), 1);
        auto start = Clock::now();
        result = client.Connect(&remote);
        // Overwritten in each round, so after the loop it holds the time of the connect that gave
        // up.
        lastMs = MillisecondsSince(start);
        clients.push_back(client);
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(lastMs, Socket::ConnectTimeoutMs - 100.0);
    EXPECT_LT(lastMs, Socket::ConnectTimeoutMs + 3000.0);
    for (Socket& client : clients)
        client.Close();
    listener.Close();
}

// Two bound loopback sockets without a connection. The sender is bound as well, so it has a known
// port that a test can compare with the reported source.
class CommonSocketUdp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sockaddr_in any = Loopback(0);
        ASSERT_EQ(m_receiver.Create(&any, IPPROTO_UDP, SOCKET_MODE_BIND), 1);
        m_target = Loopback(LocalPort(m_receiver));
        sockaddr_in sender = Loopback(0);
        ASSERT_EQ(m_sender.Create(&sender, IPPROTO_UDP, SOCKET_MODE_BIND), 1);
    }
    void TearDown() override
    {
        m_receiver.Close();
        m_sender.Close();
    }
    void SendDatagram(const std::string& payload)
    {
        // An empty datagram goes straight through sendto, so the test does not rest on how Send
        // treats a size of 0.
        if (payload.empty())
        {
            ASSERT_EQ(sendto(m_sender.m_Socket, "", 0, 0, reinterpret_cast<sockaddr*>(&m_target), sizeof(m_target)), 0);
            return;
        }
        ASSERT_EQ(m_sender.Send(payload.data(), static_cast<uint32_t>(payload.size()), 0, &m_target), 1);
    }

    Socket m_receiver;
    Socket m_sender;
    sockaddr_in m_target{};
};

TEST_F(CommonSocketUdp, OnlyADatagramOfExactlyTheSizeIsDelivered)
{
    const std::string wanted = Pattern(36, 20);
    SendDatagram(Pattern(20, 21));  // too short: skipped, not joined with the next one
    SendDatagram("");               // empty: skipped, not taken for a close
    SendDatagram(Pattern(50, 22));  // too long: skipped, not cut to 36
    SendDatagram(wanted);
    Buffer buffer(36);
    sockaddr_in source{};
    // One receive has to pass over the three unwanted datagrams and reach the fourth within its
    // single time-out of 1000 ms.
    EXPECT_EQ(m_receiver.Receive(&buffer, 0, 36, 0, 1000, &source), 1);
    EXPECT_EQ(std::string(buffer.data, 36), wanted);
    EXPECT_EQ(m_receiver.LastDatagramSize(), 36u);
    EXPECT_EQ(source.sin_port, htons(LocalPort(m_sender)));
    EXPECT_EQ(source.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

// The sizes are chosen so that 18 + 18 is exactly the 36 wanted: a receive that gathered bytes as
// from a stream would report success. The time-out gives 0, and LastDatagramSize still tells the
// size of the datagram that was skipped.
TEST_F(CommonSocketUdp, ShortDatagramsAreNotConcatenated)
{
    SendDatagram(Pattern(18, 23));
    SendDatagram(Pattern(18, 24));
    Buffer buffer(36);
    EXPECT_EQ(m_receiver.Receive(&buffer, 0, 36, 0, 300, nullptr), 0);
    EXPECT_EQ(m_receiver.LastDatagramSize(), 18u);
    EXPECT_NE(m_receiver.m_Socket, -1);
}

TEST_F(CommonSocketUdp, LongDatagramIsNotTruncatedIntoSuccess)
{
    SendDatagram(Pattern(96, 25));
    Buffer buffer(36);
    EXPECT_EQ(m_receiver.Receive(&buffer, 0, 36, 0, 300, nullptr), 0);
    // The full length of the datagram is reported, not the 36 bytes asked for, so a caller can
    // tell a wrong size from silence.
    EXPECT_EQ(m_receiver.LastDatagramSize(), 96u);
}

// The datagram is measured against the size asked for, not against the room in the buffer: 96
// matches 96, so the receive succeeds. With growth off, the first 40 bytes are stored and the
// other 56 are lost.
TEST_F(CommonSocketUdp, DatagramLargerThanTheBufferFillsWhatFits)
{
    const std::string payload = Pattern(96, 26);
    SendDatagram(payload);
    Buffer buffer(40);
    EXPECT_EQ(m_receiver.Receive(&buffer, 0, 96, 0, 1000, nullptr), 1);
    EXPECT_EQ(std::string(buffer.data, 40), payload.substr(0, 40));
}

}  // namespace
