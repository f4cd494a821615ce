// The control connection stays framed: refused bodies are drained or the connection closed, and a
// time-out in the middle of a packet closes the connection.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "Protocol/CtrlFraming.h"

namespace
{

// A connected pair of stream sockets; `near` is driven by the framing, `far` plays the peer.
class CtrlFraming : public ::testing::Test
{
protected:
    // ASSERT_EQ returns from SetUp when socketpair fails; googletest then skips the test body but
    // still runs TearDown, so Close also meets sockets that never got a descriptor.
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        near = Socket(fds[0]);
        far = Socket(fds[1]);
    }
    void TearDown() override
    {
        // Several tests end with near already closed by the framing, or far closed by the test
        // itself, so Close has to accept a socket whose m_Socket is -1.
        near.Close();
        far.Close();
    }
    void Write(const void* data, size_t size)
    {
        // One send must take the whole block, so keep test packets small enough for an empty
        // connection. MSG_NOSIGNAL turns a closed peer into a failed assertion instead of a
        // SIGPIPE that would end the test program.
        ASSERT_EQ(send(far.m_Socket, data, size, MSG_NOSIGNAL), ssize_t(size));
    }
    // The announced size and the body are separate arguments and are not compared, which lets a
    // test promise more bytes than it sends.
    void WriteRequest(uint32_t command, uint32_t size, uint32_t requestId, const std::vector<uint8_t>& body = {})
    {
        const CTRL_REQUEST__PACKET_HEADER header{command, size, requestId, 0};
        Write(&header, sizeof(header));
        if (!body.empty())
            Write(body.data(), body.size());
    }

    Socket near;
    Socket far;
};

TEST_F(CtrlFraming, RefusedRequestBodyIsDrainedAndTheNextHeaderRead)
{
    // An unknown code with a body, a size outside the bounds with a body, then a valid request.
    WriteRequest(999, 100, 1, std::vector<uint8_t>(100, 0x64));
    WriteRequest(CTRL_REQUEST__GET_STATUS, 16, 2, std::vector<uint8_t>(16, 0x64));
    WriteRequest(CTRL_REQUEST__LOG_GET, 0, 3);

    CTRL_REQUEST__PACKET_HEADER header;
    // The framing calls share one result code: 1 for a finished step, 0 for a time-out before the
    // first byte, -1 for a failure that leaves the stream unusable.
    ASSERT_EQ(CtrlReceiveRequestHeader(near, &header, 1000), 1);
    EXPECT_EQ(CtrlCheckNodeRequest(header, 0), CTRL_REQUEST_CHECK__INVALID_HEADER);
    // Refusing the header does not remove its body from the stream. If the drain took fewer or
    // more than the announced 100 bytes, the next header would start in the wrong place and the
    // requestId check for 2 would fail.
    ASSERT_EQ(CtrlDrainBody(near, header.size, CTRL_DRAIN_LIMIT), 1);

    ASSERT_EQ(CtrlReceiveRequestHeader(near, &header, 1000), 1);
    EXPECT_EQ(uint32_t(header.requestId), 2u);
    EXPECT_EQ(CtrlCheckNodeRequest(header, 0), CTRL_REQUEST_CHECK__INVALID_SIZE);
    ASSERT_EQ(CtrlDrainBody(near, header.size, CTRL_DRAIN_LIMIT), 1);

    ASSERT_EQ(CtrlReceiveRequestHeader(near, &header, 1000), 1);
    EXPECT_EQ(uint32_t(header.command), uint32_t(CTRL_REQUEST__LOG_GET));
    EXPECT_EQ(uint32_t(header.requestId), 3u);
}

TEST_F(CtrlFraming, RefusedBodyBeyondTheAbsoluteLimitClosesTheConnection)
{
    // The header promises 2147483647 bytes and none follow. Without skipping them the start of the
    // next header cannot be found, so closing is the one way to stay framed.
    WriteRequest(999, 0x7FFFFFFF, 1);
    CTRL_REQUEST__PACKET_HEADER header;
    ASSERT_EQ(CtrlReceiveRequestHeader(near, &header, 1000), 1);
    EXPECT_EQ(CtrlDrainBody(near, header.size, CTRL_DRAIN_LIMIT), -1);
    EXPECT_EQ(near.m_Socket, -1);
}

TEST_F(CtrlFraming, TimeOutBeforeAPacketLeavesTheConnectionOpen)
{
    CTRL_REQUEST__PACKET_HEADER header;
    // Nothing was sent, so the 50 ms run out with no byte consumed. The stream still stands at a
    // packet boundary, and request 9 below is read whole over the same connection.
    EXPECT_EQ(CtrlReceiveRequestHeader(near, &header, 50), 0);
    EXPECT_GE(near.m_Socket, 0);
    WriteRequest(CTRL_REQUEST__GET_STATUS, 0, 9);
    ASSERT_EQ(CtrlReceiveRequestHeader(near, &header, 1000), 1);
    EXPECT_EQ(uint32_t(header.requestId), 9u);
}

TEST_F(CtrlFraming, TimeOutInsideAHeaderClosesTheConnection)
{
    // Five bytes begin a header without completing it. They are consumed by the time the wait
    // ends, so a later read would take the rest of this header for the start of a new one.
    const uint8_t part[5] = {100, 0, 0, 0, 0};
    Write(part, sizeof(part));
    CTRL_REQUEST__PACKET_HEADER header;
    EXPECT_EQ(CtrlReceiveRequestHeader(near, &header, 100), -1);
    EXPECT_EQ(near.m_Socket, -1);
}

TEST_F(CtrlFraming, TimeOutInsideABodyClosesTheConnection)
{
    WriteRequest(CTRL_REQUEST__SET_POWER_STATE, 4, 1, {1, 0});  // two of four body bytes
    CTRL_REQUEST__PACKET_HEADER header;
    ASSERT_EQ(CtrlReceiveRequestHeader(near, &header, 1000), 1);
    Buffer body(16);
    EXPECT_EQ(CtrlReceiveBody(near, &body, header.size, 100), -1);
    EXPECT_EQ(near.m_Socket, -1);
}

TEST_F(CtrlFraming, PeerClosingMidPacketIsAFailure)
{
    WriteRequest(CTRL_REQUEST__SET_POWER_STATE, 4, 1, {1});
    // Bytes sent before the close stay readable on the other end. The header therefore still
    // arrives whole, and the body read gets one of its four bytes before it meets the end of the
    // stream.
    far.Close();
    CTRL_REQUEST__PACKET_HEADER header;
    ASSERT_EQ(CtrlReceiveRequestHeader(near, &header, 1000), 1);
    Buffer body(16);
    EXPECT_EQ(CtrlReceiveBody(near, &body, header.size, 1000), -1);
}

TEST_F(CtrlFraming, SendTimeOutBeforeTheFirstByteKeepsAndAfterItClosesTheConnection)
{
    // Fill the connection until nothing more can be written.
    std::vector<uint8_t> filler(65536, 0);
    while (send(near.m_Socket, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
    {}
    // A 64 KiB send can fail while a smaller one would still fit, so single bytes fill what is
    // left. Otherwise part of the header below might go out and the result would be -1 instead of
    // 0.
    while (send(near.m_Socket, filler.data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
    {}
    const CTRL_REQUEST__PACKET_HEADER header{CTRL_REQUEST__GET_STATUS, 0, 1, 0};
    // No byte of the packet left, so the peer sees no broken packet and the connection may stay
    // open.
    EXPECT_EQ(CtrlSendPacket(near, &header, sizeof(header), nullptr, 0, nullptr, 0, 50), 0);
    EXPECT_GE(near.m_Socket, 0);

    // Empty the connection: a large packet's header goes out, its body cannot all follow.
    std::vector<uint8_t> sink(65536);
    while (recv(far.m_Socket, sink.data(), sink.size(), MSG_DONTWAIT) > 0)
    {}
    std::vector<uint8_t> body(600000, 1);  // more than the connection holds; its time-out by size is 600 ms
    // Nobody reads from far during this call, so the body stops part way. The peer now holds a
    // header whose body will not be completed, hence the close.
    EXPECT_EQ(CtrlSendPacket(near, &header, sizeof(header), nullptr, 0, body.data(), uint32_t(body.size()), 50), -1);
    EXPECT_EQ(near.m_Socket, -1);
}

TEST_F(CtrlFraming, ResponsesWithEntriesAreReadWholeAndARefusedOneIsDrained)
{
    CtrlResponse refused;
    refused.command = RESPONSE__GENERAL;  // refused by the manager: a 200 must not carry a body
    refused.sender = 2;
    refused.entries = {{2, 2, "first error"}};
    refused.body.assign(500, 0x2A);
    CtrlResponse next;
    next.command = RESPONSE__LOG;
    next.sender = 2;
    next.requestId = 8;
    next.entries = {{2, 0, ""}};
    ASSERT_TRUE(CtrlEncodeLog({{2, "log text"}}, &next.body));
    std::vector<uint8_t> stream;
    ASSERT_TRUE(CtrlEncodeResponse(refused, &stream));
    ASSERT_TRUE(CtrlEncodeResponse(next, &stream));
    Write(stream.data(), stream.size());

    CTRL_RESPONSE__PACKET_HEADER header;
    ASSERT_EQ(CtrlReceiveResponseHeader(near, &header, 1000), 1);
    EXPECT_FALSE(CtrlCheckNodePacket(header, 2));
    CtrlResponse dropped;
    // With no buffer for the body, the 500 bytes are read and dropped while the entries are still
    // decoded. The next header can be read only because this call consumes the refused packet to
    // its end.
    ASSERT_EQ(CtrlReceiveResponseRest(near, header, CTRL_LIMITS__NODE_PACKET, nullptr, &dropped), 1);
    EXPECT_EQ(dropped.entries[0].text, "first error");

    ASSERT_EQ(CtrlReceiveResponseHeader(near, &header, 1000), 1);
    EXPECT_TRUE(CtrlCheckNodePacket(header, 2));
    // Four bytes cannot hold a log body with the eight characters of "log text", so the receiving
    // call has to enlarge the buffer. The valid length afterwards is header.size, as used for the
    // decode below.
    Buffer body(4);
    CtrlResponse read;
    ASSERT_EQ(CtrlReceiveResponseRest(near, header, CTRL_LIMITS__NODE_PACKET, &body, &read), 1);
    std::vector<CtrlLogEntry> log;
    ASSERT_EQ(CtrlDecodeLog(body.data, header.size, &log), CTRL_DECODE__OK);
    EXPECT_EQ(log[0].text, "log text");
    EXPECT_EQ(read.requestId, 8u);
}

TEST_F(CtrlFraming, ResponseCountsBeyondTheLimitsCloseTheConnection)
{
    CtrlResponse response;
    response.command = RESPONSE__STATUS;
    // The encoder accepts two entries; the limit belongs to the receiver, which applies
    // CTRL_LIMITS__NODE_PACKET and closes instead of draining.
    response.entries = {{0, 0, ""}, {1, 0, ""}};
    std::vector<uint8_t> packet;
    ASSERT_TRUE(CtrlEncodeResponse(response, &packet));
    Write(packet.data(), packet.size());
    CtrlResponse read;
    EXPECT_EQ(CtrlReceiveResponse(near, CTRL_LIMITS__NODE_PACKET, &read, 1000), -1);  // two entries from a node
    EXPECT_EQ(near.m_Socket, -1);
}

TEST_F(CtrlFraming, RequestAndResponseHelpersRoundTrip)
{
    const uint32_t on = 1;
    ASSERT_EQ(CtrlSendRequest(far, CTRL_REQUEST__SET_POWER_STATE, 12, 0, &on, sizeof(on)), 1);
    CTRL_REQUEST__PACKET_HEADER header;
    ASSERT_EQ(CtrlReceiveRequestHeader(near, &header, 1000), 1);
    Buffer body(1);
    // CtrlSendRequest has already returned 1, so the four body bytes are waiting in the socket.
    // The buffer starts at one byte and must grow to take them.
    ASSERT_EQ(CtrlReceiveBody(near, &body, header.size, 0), 1);
    EXPECT_EQ(uint32_t(header.requestId), 12u);
    EXPECT_EQ(std::memcmp(body.data, &on, 4), 0);

    CtrlResponse response;
    response.command = NOTIFICATION__IDENTITY;
    response.sender = 3;
    response.entries = {{3, 0, ""}};
    ASSERT_EQ(CtrlSendResponse(near, response), 1);
    CtrlResponse read;
    ASSERT_EQ(CtrlReceiveResponse(far, CTRL_LIMITS__CLIENT, &read, 1000), 1);
    EXPECT_EQ(read.command, uint32_t(NOTIFICATION__IDENTITY));
    EXPECT_EQ(read.sender, 3u);
}

}  // namespace
