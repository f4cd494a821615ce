// The node's packet writer: pieces of one packet reach the peer whole and in order, also when the
// socket takes them a part at a time and a call ends inside a piece.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Node/Network/NetworkIO.h"

namespace
{

struct PiecesCase
{
    const char* name;
    std::vector<size_t> sizes;
};

class NetworkSendPiecesTest : public ::testing::TestWithParam<PiecesCase>
{};

TEST_P(NetworkSendPiecesTest, PeerReadsTheBytesOfEveryPieceInOrder)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // A small send buffer: large pieces are taken in parts, ending calls inside a piece.
    const int small = 4096;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));

    std::vector<std::vector<uint8_t>> data;
    std::vector<uint8_t> expected;
    std::vector<iovec> pieces;
    for (size_t size : GetParam().sizes)
    {
        data.emplace_back(size);
        std::iota(data.back().begin(), data.back().end(), uint8_t(data.size() * 37));
        expected.insert(expected.end(), data.back().begin(), data.back().end());
    }
    for (std::vector<uint8_t>& piece : data)
        pieces.push_back(iovec{piece.data(), piece.size()});

    std::vector<uint8_t> received;
    std::thread reader([&] {
        uint8_t buffer[1000];  // less than a piece at a time, so the writer waits for room
        while (received.size() < expected.size())
        {
            const ssize_t got = recv(pair[1], buffer, sizeof(buffer), 0);
            if (got <= 0)
                break;
            received.insert(received.end(), buffer, buffer + got);
        }
    });
    const int result = NetworkSendPieces(pair[0], pieces.data(), int(pieces.size()), 10000);
    reader.join();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size()
                                      << " bytes, or bytes out of order";
    close(pair[0]);
    close(pair[1]);
}

INSTANTIATE_TEST_SUITE_P(Layouts, NetworkSendPiecesTest,
                         ::testing::Values(PiecesCase{"HeaderOnly", {37}},
                                           PiecesCase{"HeaderEmptyTextBody", {37, 0, 28}},
                                           PiecesCase{"EmptyLeadingPieces", {0, 0, 500}},
                                           PiecesCase{"LargeBodyInParts", {37, 12, 300000}},
                                           PiecesCase{"LargePiecesEachSide", {200000, 1, 200000}}),
                         [](const ::testing::TestParamInfo<PiecesCase>& info) { return std::string(info.param.name); });

TEST(NetworkSendPieces, PeerThatNeverReadsEndsInTimeOutAndAClosedPeerInError)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::vector<uint8_t> large(4 << 20);
    iovec piece{large.data(), large.size()};
    EXPECT_EQ(NetworkSendPieces(pair[0], &piece, 1, 200), 0);
    close(pair[1]);
    iovec more{large.data(), large.size()};
    EXPECT_EQ(NetworkSendPieces(pair[0], &more, 1, 200), -1);
    close(pair[0]);
    EXPECT_EQ(NetworkSendPieces(-1, &more, 1, 200), -1);
}

}  // namespace
