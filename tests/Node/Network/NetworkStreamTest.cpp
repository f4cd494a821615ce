// The data stream of the node's Network: the FIFO with its completion callbacks, the one client
// connection on 5600 + NodeID, packet framing and shutdown.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Copied.h"
#include "FrameDesc.h"
#include "NetworkTestSupport.h"

namespace
{

using namespace nettest;

constexpr uint16_t kStreamPort = CTRL_PORT__STREAM_BASE + 1;

// A producer: frames with data, and the order in which their callbacks came back.
class Producer
{
public:
    explicit Producer(size_t frames, uint32_t frameSize) : m_Frames(frames), m_Data(frames)
    {
        for (size_t i = 0; i < frames; ++i)
        {
            m_Data[i].assign(frameSize, static_cast<uint8_t>(i * 7 + 1));
            m_Frames[i].data = m_Data[i].data();
            m_Frames[i].frameSize = frameSize;
            m_Frames[i].frameNumber = i;
        }
    }

    // Queues frame i; the descriptor lives on this stack frame only.
    // Frames queued with `reported` carry the unsent hook.
    void Queue(size_t i, uint32_t headerLength = sizeof(STREAM_FRAME_HEADER), bool withFrame = true,
               bool reported = true)
    {
        NETWORK_STREAM_PACKET_DESC packet{};
        packet.type = STREAM_PACKET__FRAME;
        packet.headerLength = headerLength;
        packet.dataLength = m_Frames[i].frameSize;
        STREAM_FRAME_HEADER header{};
        header.frameNumber = i;
        header.width = 4;
        std::memcpy(packet.header, &header, sizeof(header));
        packet.frame = withFrame ? &m_Frames[i] : nullptr;
        packet.callback = &Producer::Released;
        packet.unsent = reported ? &Producer::ReportUnsent : nullptr;
        packet.context = this;
        g_Network.SendStream(&packet);
    }

    // The frames reported as reaching no client, each before it came back.
    size_t Unsent()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Unsent;
    }
    // Every unsent report came before its frame was back.
    bool UnsentBeforeReturn()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_UnsentBeforeReturn;
    }

    std::vector<uint64_t> Returned()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Returned;
    }
    bool WaitForReturns(size_t count, std::chrono::milliseconds timeout = 10s)
    {
        return WaitUntil([&] { return Returned().size() >= count; }, timeout);
    }
    const std::vector<uint8_t>& Data(size_t i) const { return m_Data[i]; }

private:
    static void ReportUnsent(void* context)
    {
        auto* producer = static_cast<Producer*>(context);
        std::lock_guard<std::mutex> lock(producer->m_Lock);
        ++producer->m_Unsent;
        producer->m_UnsentBeforeReturn =
            producer->m_UnsentBeforeReturn && producer->m_Unsent > producer->m_Returned.size();
    }
    static void Released(void* context, FRAME_DESC* frame)
    {
        auto* producer = static_cast<Producer*>(context);
        std::lock_guard<std::mutex> lock(producer->m_Lock);
        producer->m_Returned.push_back(frame ? frame->frameNumber : UINT64_MAX);
    }

    std::vector<FRAME_DESC> m_Frames;
    std::vector<std::vector<uint8_t>> m_Data;
    std::mutex m_Lock;
    std::vector<uint64_t> m_Returned;
    size_t m_Unsent = 0;
    bool m_UnsentBeforeReturn = true;
};

// A data-stream client.
class Client
{
public:
    ~Client() { Close(); }
    bool Connect(const acqtest::NetNamespace& ns, int receiveBuffer = 0)
    {
        ns.Run([&] {
            m_Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (receiveBuffer)
                setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(kStreamPort);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                Close();
        });
        return m_Fd >= 0;
    }
    void Close()
    {
        if (m_Fd >= 0)
            close(m_Fd);
        m_Fd = -1;
    }
    // Closes with a reset instead of an orderly end.
    void Reset()
    {
        linger hard{1, 0};
        setsockopt(m_Fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        Close();
    }
    bool Write(uint8_t byte) { return send(m_Fd, &byte, 1, MSG_NOSIGNAL) == 1; }
    // 1 all bytes, 0 time-out, -1 end of stream.
    int Read(void* data, size_t size, int timeoutMs)
    {
        size_t done = 0;
        while (done < size)
        {
            pollfd ready{m_Fd, POLLIN, 0};
            if (poll(&ready, 1, timeoutMs) <= 0)
                return 0;
            const ssize_t got = recv(m_Fd, static_cast<uint8_t*>(data) + done, size - done, 0);
            if (got <= 0)
                return -1;
            done += static_cast<size_t>(got);
        }
        return 1;
    }
    // The next packet: prefix, frame header, data.
    int ReadPacket(STREAM_PACKET_PREFIX* prefix, STREAM_FRAME_HEADER* header, std::vector<uint8_t>* data,
                   int timeoutMs = 5000)
    {
        int result = Read(prefix, sizeof(*prefix), timeoutMs);
        if (result != 1)
            return result;
        if (prefix->headerLength != sizeof(*header))
            return -2;
        result = Read(header, sizeof(*header), timeoutMs);
        if (result != 1)
            return result;
        data->resize(prefix->dataLength);
        return Read(data->data(), data->size(), timeoutMs);
    }
    bool Ended(int timeoutMs)
    {
        uint8_t byte;
        return Read(&byte, 1, timeoutMs) == -1;
    }

private:
    int m_Fd = -1;
};

class NetworkStream : public NamespaceFixture
{
protected:
    void TearDown() override
    {
        if (m_bUp)
            g_Network.DeInit();
        NamespaceFixture::TearDown();
    }
    // The streaming address 127.0.0.1 makes a client on this machine a local connection.
    void Start(const std::string& localExtra = "IP = 127.0.0.1\n")
    {
        LoadConfig(GlobalCfg(), LocalCfg(1, localExtra));
        m_Namespace->Run([&] { ASSERT_TRUE(g_Network.Init()); });
        m_bUp = true;
    }
    void Connect(Client& client, int receiveBuffer = 0)
    {
        // The listener may still be coming up.
        ASSERT_TRUE(WaitUntil([&] { return client.Connect(*m_Namespace, receiveBuffer); }, 5s));
        ASSERT_TRUE(WaitUntil([] { return IsLocalConnection(); }, 5s));
    }
    void Stop()
    {
        g_Network.DeInit();
        m_bUp = false;
    }

    bool m_bUp = false;
};

std::vector<uint64_t> Sequence(uint64_t count)
{
    std::vector<uint64_t> sequence(count);
    for (uint64_t i = 0; i < count; ++i)
        sequence[i] = i;
    return sequence;
}

TEST_F(NetworkStream, WithoutAClientEveryFrameComesBackInOrder)
{
    Start();
    Producer producer(300, 4096);
    for (size_t i = 0; i < 300; ++i)
        producer.Queue(i);
    ASSERT_TRUE(producer.WaitForReturns(300));
    EXPECT_EQ(producer.Returned(), Sequence(300));
    EXPECT_EQ(g_Network.GetStreamQueueCount(), 0u);
    // None passes as sent.
    EXPECT_EQ(producer.Unsent(), 300u);
    EXPECT_TRUE(producer.UnsentBeforeReturn());
}

// Reads `count` packets and expects frames 0..count-1 of the producer, each sent and back.
void ExpectDelivered(Client& client, Producer& producer, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i)
    {
        STREAM_PACKET_PREFIX prefix;
        STREAM_FRAME_HEADER header;
        std::vector<uint8_t> data;
        ASSERT_EQ(client.ReadPacket(&prefix, &header, &data), 1) << i;
        EXPECT_EQ(Copied(header.frameNumber), i);
        EXPECT_EQ(data, producer.Data(i));
    }
    ASSERT_TRUE(producer.WaitForReturns(count));
    EXPECT_EQ(producer.Unsent(), 0u);
}

// A client connects just before it asks for frames: those queued before the node took its connection
// reach it.
TEST_F(NetworkStream, FramesQueuedBeforeTheClientIsTakenReachIt)
{
    Start();
    Producer producer(5, 4096);
    for (size_t i = 0; i < 5; ++i)
        producer.Queue(i);
    Client client;
    Connect(client);
    ExpectDelivered(client, producer, 5);
}

// A client that closed its connection is not taken for the one that follows it, however soon that
// one asks for frames.
TEST_F(NetworkStream, FramesAfterAClientLeftReachTheNextClient)
{
    Start();
    {
        Client first;
        Connect(first);
    }
    Producer producer(5, 4096);
    for (size_t i = 0; i < 5; ++i)
        producer.Queue(i);
    Client second;
    ASSERT_TRUE(second.Connect(*m_Namespace));
    ExpectDelivered(second, producer, 5);
}

// Live packets (no unsent hook) queued before the client is taken are not kept for it.
TEST_F(NetworkStream, LivePacketsDoNotWaitForAClient)
{
    Start();
    Producer producer(3, 64);
    for (size_t i = 0; i < 3; ++i)
        producer.Queue(i, sizeof(STREAM_FRAME_HEADER), true, false);
    ASSERT_TRUE(producer.WaitForReturns(3, std::chrono::milliseconds(Network::StreamClientWaitMs / 2)));
    EXPECT_EQ(producer.Returned(), Sequence(3));
}

TEST_F(NetworkStream, ShutdownWakesASenderWaitingForAClient)
{
    Start();
    Producer producer(1, 32);
    producer.Queue(0);
    ASSERT_TRUE(WaitUntil([] { return g_Network.GetStreamQueueCount() == 0; }, 5s));
    const auto start = std::chrono::steady_clock::now();
    Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::min<std::chrono::milliseconds>(acqtest::Scaled(1500ms),
                                                        std::chrono::milliseconds(Network::StreamClientWaitMs - 500)));
    ASSERT_TRUE(producer.WaitForReturns(1));
    EXPECT_EQ(producer.Unsent(), 1u);
}

// A producer that stops ends the wait of its packets (the one being sent and those queued behind it):
// they come back at once as reaching no client, long before the wait would run out. The packets of
// another producer queued behind them still wait, and reach a client that comes late.
TEST_F(NetworkStream, EndedWaitsReturnTheProducersPacketsAndLeaveOthersWaiting)
{
    Start();
    Producer stopped(3, 64);
    Producer other(3, 64);
    for (size_t i = 0; i < 3; ++i)
        stopped.Queue(i);
    for (size_t i = 0; i < 3; ++i)
        other.Queue(i);
    // The sender waits with the first packet.
    ASSERT_TRUE(WaitUntil([] { return g_Network.GetStreamQueueCount() == 5; }, 5s));
    g_Network.EndStreamWaits(&stopped);
    ASSERT_TRUE(stopped.WaitForReturns(3, std::chrono::milliseconds(Network::StreamClientWaitMs / 2)));
    EXPECT_EQ(stopped.Returned(), Sequence(3));
    EXPECT_EQ(stopped.Unsent(), 3u);
    EXPECT_TRUE(stopped.UnsentBeforeReturn());
    EXPECT_TRUE(other.Returned().empty()) << "the other producer's packets did not wait";
    Client client;
    Connect(client);
    ExpectDelivered(client, other, 3);
}

TEST_F(NetworkStream, ClientReceivesWholePacketsInOrder)
{
    Start();
    Client client;
    Connect(client);
    Producer producer(50, 100000);
    for (size_t i = 0; i < 50; ++i)
        producer.Queue(i);
    for (uint64_t i = 0; i < 50; ++i)
    {
        STREAM_PACKET_PREFIX prefix;
        STREAM_FRAME_HEADER header;
        std::vector<uint8_t> data;
        ASSERT_EQ(client.ReadPacket(&prefix, &header, &data), 1) << i;
        EXPECT_EQ(Copied(prefix.type), STREAM_PACKET__FRAME);
        EXPECT_EQ(Copied(header.frameNumber), i);
        EXPECT_EQ(Copied(header.width), 4u);
        EXPECT_EQ(data, producer.Data(i));
    }
    ASSERT_TRUE(producer.WaitForReturns(50));
    EXPECT_EQ(producer.Returned(), Sequence(50));
}

TEST_F(NetworkStream, InvalidPacketsAreDroppedAndTheStreamStaysFramed)
{
    Start();
    Client client;
    Connect(client);
    Producer producer(3, 64);
    producer.Queue(0, STREAM_HEADER_MAX + 1);               // header longer than the descriptor holds
    producer.Queue(1, sizeof(STREAM_FRAME_HEADER), false);  // data announced without a frame
    producer.Queue(2);
    STREAM_PACKET_PREFIX prefix;
    STREAM_FRAME_HEADER header;
    std::vector<uint8_t> data;
    ASSERT_EQ(client.ReadPacket(&prefix, &header, &data), 1);
    EXPECT_EQ(Copied(header.frameNumber), 2u);
    ASSERT_TRUE(producer.WaitForReturns(3));
    EXPECT_EQ(producer.Returned(), (std::vector<uint64_t>{0, UINT64_MAX, 2}));
}

TEST_F(NetworkStream, NewerClientReplacesTheOlder)
{
    Start();
    Client first;
    Connect(first);
    Client second;
    ASSERT_TRUE(second.Connect(*m_Namespace));
    EXPECT_TRUE(first.Ended(5000));
    // The second connection is taken right after the first one ends: packets reach it from then on.
    Producer producer(1, 32);
    STREAM_PACKET_PREFIX prefix;
    STREAM_FRAME_HEADER header;
    std::vector<uint8_t> data;
    int read = 0;
    size_t queued = 0;
    for (; queued < 50 && read != 1; ++queued)
    {
        producer.Queue(0);
        read = second.ReadPacket(&prefix, &header, &data, 200);
    }
    EXPECT_EQ(read, 1);
    EXPECT_EQ(data, producer.Data(0));
    EXPECT_TRUE(producer.WaitForReturns(queued));
}

TEST_F(NetworkStream, ClientThatWritesIsDropped)
{
    Start();
    Client client;
    Connect(client);
    ASSERT_TRUE(client.Write(1));
    EXPECT_TRUE(client.Ended(5000));
    EXPECT_TRUE(WaitUntil([] { return !IsLocalConnection(); }, 5s));
    Producer producer(5, 32);
    for (size_t i = 0; i < 5; ++i)
        producer.Queue(i);
    ASSERT_TRUE(producer.WaitForReturns(5));
    EXPECT_EQ(producer.Returned(), Sequence(5));
}

TEST_F(NetworkStream, FailedSendStillReturnsEveryFrame)
{
    Start();
    Client client;
    Connect(client, 4096);
    // The client reads nothing: the first big frame fills the connection, then the client resets it.
    Producer producer(6, 8u << 20);
    for (size_t i = 0; i < 6; ++i)
        producer.Queue(i);
    // The sender is under way with frame 0.
    ASSERT_TRUE(WaitUntil([] { return g_Network.GetStreamQueueCount() < 6; }, 5s));
    client.Reset();
    ASSERT_TRUE(producer.WaitForReturns(6, 20s));
    EXPECT_EQ(producer.Returned(), Sequence(6));
    EXPECT_TRUE(WaitUntil([] { return !IsLocalConnection(); }, 5s));
}

TEST_F(NetworkStream, ShutdownWakesASenderBlockedOnASlowClient)
{
    Start();
    Client client;
    Connect(client, 4096);
    Producer producer(2, 16u << 20);
    producer.Queue(0);
    producer.Queue(1);
    // The sender took frame 0 (it blocks on the client that reads nothing); frame 1 waits in the queue.
    ASSERT_TRUE(WaitUntil([] { return g_Network.GetStreamQueueCount() == 1; }, 5s));
    const auto start = std::chrono::steady_clock::now();
    Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    // Below the 5 s send time-out, whatever the machine's slowness: shutdown does not wait for the client.
    EXPECT_LT(took, std::min<std::chrono::milliseconds>(acqtest::Scaled(2000ms), 4500ms));
    // The frame being sent came back.
    const std::vector<uint64_t> returned = producer.Returned();
    ASSERT_GE(returned.size(), 1u);
    EXPECT_EQ(returned[0], 0u);
}

TEST_F(NetworkStream, LocalConnectionNeedsTheStreamingAddress)
{
    // Without a configured streaming address the node listens on every interface and no client is
    // taken for a local one.
    Start("");
    EXPECT_EQ(g_uiStreamingIP.load(), 0u);
    Client client;
    ASSERT_TRUE(WaitUntil([&] { return client.Connect(*m_Namespace); }, 5s));
    // Once the node took the client, it is not a local one.
    ASSERT_TRUE(WaitUntil([] { return g_uiStreamClientIP.load() != 0; }, 5s));
    EXPECT_FALSE(IsLocalConnection());
}

TEST_F(NetworkStream, UnavailableStreamingAddressFallsBackToEveryInterface)
{
    Start("IP = 10.99.0.1, 255.255.255.0\n");
    EXPECT_EQ(g_uiStreamingIP.load(), 0u);
    Client client;
    EXPECT_TRUE(WaitUntil([&] { return client.Connect(*m_Namespace); }, 5s));
    Stop();
    EXPECT_NE(CloseTestLog().find("ERROR: Requested IP is not available. Using auto"), std::string::npos);
}

TEST(NetworkHost, MachineNameIsTerminatedWithinTheSize)
{
    char expected[256] = {};
    ASSERT_EQ(gethostname(expected, sizeof(expected) - 1), 0);
    char name[256];
    GetMachineName(name, sizeof(name));
    EXPECT_STREQ(name, expected);
    char shortName[3] = {'x', 'x', 'x'};
    GetMachineName(shortName, sizeof(shortName));
    EXPECT_EQ(shortName[2], 0);
    EXPECT_EQ(std::string(shortName), std::string(expected).substr(0, 2));
}

}  // namespace
