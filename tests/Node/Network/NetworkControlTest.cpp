// The control connection of the node's Network against a fake manager: identity, framing of refused
// requests, request id and step of replies and notifications, the notification counter, reconnects.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "Copied.h"
#include "NetworkTestSupport.h"
#include "Node/Notify.h"
#include "Node/Progress.h"
#include "Node/RequestLoop.h"
#include "Protocol/CtrlLiveness.h"

namespace
{

using namespace nettest;

class NetworkControl : public NetworkFixture
{};

TEST_F(NetworkControl, SendsIdentityFirstAndAnswersStatus)
{
    StartNode();
    EXPECT_EQ(m_Identity.command, NOTIFICATION__IDENTITY);
    EXPECT_EQ(m_Identity.sender, 1u);
    ASSERT_EQ(m_Identity.entries.size(), 1u);
    EXPECT_EQ(m_Identity.entries[0].id, 1u);
    EXPECT_TRUE(m_Identity.body.empty());
    EXPECT_EQ(g_uiCtrlIP.load(), htonl(INADDR_LOOPBACK));

    ASSERT_TRUE(m_Manager->Send(CTRL_REQUEST__GET_STATUS, {}, 41, 2));
    CtrlResponse status;
    ASSERT_TRUE(m_Manager->ReceiveUntil(RESPONSE__STATUS, &status, kWaitMs));
    EXPECT_EQ(status.requestId, 41u);
    EXPECT_EQ(status.step, 2u);
    CtrlNodeStatus decoded;
    ASSERT_EQ(CtrlDecodeNodeStatus(status.body.data(), status.body.size(), &decoded), CTRL_DECODE__OK);
    EXPECT_EQ(Copied(decoded.head.state), IDLE);
    EXPECT_EQ(decoded.nodeId, 1u);
    ASSERT_EQ(decoded.types.size(), 2u);
    EXPECT_EQ(decoded.types[0].running.size(), 2u);  // this node's two cameras
    EXPECT_EQ(decoded.types[1].running.size(), 0u);
    EXPECT_EQ(CtrlNodeStatusWireSize(decoded), status.body.size());
}

TEST_F(NetworkControl, ConfigSummaryDescribesTheTopology)
{
    StartNode();
    ASSERT_TRUE(m_Manager->Send(CTRL_REQUEST__GET_CONFIG, {}, 7));
    CtrlResponse reply;
    ASSERT_TRUE(m_Manager->ReceiveUntil(RESPONSE__CONFIG, &reply, kWaitMs));
    ASSERT_EQ(reply.body.size(), 84u + 2 * 264u);
    CtrlNodeConfig config;
    ASSERT_EQ(CtrlDecodeNodeConfig(reply.body.data(), reply.body.size(), &config), CTRL_DECODE__OK);
    EXPECT_EQ(config.version, 0x04020100u);
    EXPECT_EQ(config.nodeCount, 2u);
    EXPECT_EQ(config.clusterName, "Net Cluster");
    EXPECT_EQ(config.streamAddress, 0u);
    ASSERT_EQ(config.rows.size(), 2u);
    EXPECT_EQ(Copied(config.rows[0].deviceType), 0u);
    EXPECT_EQ(Copied(config.rows[0].deviceCount[0]), 3u);
    EXPECT_EQ(Copied(config.rows[0].deviceCount[1]), 2u);
    EXPECT_EQ(Copied(config.rows[0].deviceCount[2]), 1u);
    EXPECT_EQ(Copied(config.rows[1].deviceType), 1u);
}

// A refused request is answered with 200 and code 2; its body is never read as the next request.
struct RefusedCase
{
    const char* title;
    uint32_t command;
    uint32_t declaredSize;
    const char* text;
};

TEST_F(NetworkControl, RefusedRequestsKeepTheStreamFramed)
{
    const RefusedCase cases[] = {
        {"unknown code below", 99, 16, CTRL_TEXT__INVALID_PACKET_HEADER},
        {"unknown code above", std::end(ctrl_requests)[-1].command + 1, 0, CTRL_TEXT__INVALID_PACKET_HEADER},
        {"reply code as request", RESPONSE__GENERAL, 20, CTRL_TEXT__INVALID_PACKET_HEADER},
        {"status with a body", CTRL_REQUEST__GET_STATUS, 16, CTRL_TEXT__INVALID_PACKET},
        {"65 playback requests", CTRL_REQUEST__PLAYBACK_GET_DATA, 65 * 556, CTRL_TEXT__INVALID_PACKET},
        {"two export descriptors", CTRL_REQUEST__EXPORT_START, 3408, CTRL_TEXT__INVALID_PACKET},
        {"parameters before power-on", CTRL_REQUEST__DEVICE_PARAMETERS_SET, 28, CTRL_TEXT__INVALID_PACKET},
        {"short power state", CTRL_REQUEST__SET_POWER_STATE, 3, CTRL_TEXT__INVALID_PACKET},
        {"empty text push", CTRL_REQUEST__CONFIG_PUSH__TEXT, 0, CTRL_TEXT__INVALID_PACKET},
    };
    StartNode();
    uint32_t requestId = 100;
    for (const RefusedCase& c : cases)
    {
        SCOPED_TRACE(c.title);
        // The body is filled with what would be a valid QUIT header, were it read as a request.
        std::vector<uint8_t> packet(sizeof(CTRL_REQUEST__PACKET_HEADER) + c.declaredSize);
        const CTRL_REQUEST__PACKET_HEADER header{c.command, c.declaredSize, ++requestId, 3};
        std::memcpy(packet.data(), &header, sizeof(header));
        const CTRL_REQUEST__PACKET_HEADER quit{CTRL_REQUEST__QUIT, 0, 1, 0};
        for (size_t at = sizeof(header); at + sizeof(quit) <= packet.size(); at += sizeof(quit))
            std::memcpy(packet.data() + at, &quit, sizeof(quit));
        ASSERT_TRUE(m_Manager->SendRaw(packet.data(), static_cast<uint32_t>(packet.size())));

        CtrlResponse reply;
        ASSERT_EQ(m_Manager->Receive(&reply, kWaitMs), 1);
        ExpectGeneral(reply, ERROR_CODE__REQUEST_FAILED, c.text, requestId);
        EXPECT_EQ(reply.step, 3u);

        // Still in step: the next request is answered, and nothing else came in between.
        std::vector<CtrlResponse> packets;
        const uint32_t nextId = ++requestId;
        const uint32_t markerId = ++requestId;
        ASSERT_TRUE(m_Manager->Exchange(CTRL_REQUEST__SET_DEBUG_PARAMETERS, std::vector<uint8_t>(16, 0), nextId,
                                        markerId, &packets, kWaitMs));
        ASSERT_EQ(packets.size(), 1u);
        ExpectGeneral(packets[0], 0, "", nextId);
        EXPECT_FALSE(m_bMainLoopDone);
    }
}

TEST_F(NetworkControl, BodyBeyondAnyRequestClosesTheConnection)
{
    StartNode();
    const CTRL_REQUEST__PACKET_HEADER header{170, 0x7FFFFFFF, 9, 0};
    ASSERT_TRUE(m_Manager->SendRaw(&header, sizeof(header)));
    CtrlResponse reply;
    ASSERT_EQ(m_Manager->Receive(&reply, kWaitMs), 1);
    ExpectGeneral(reply, ERROR_CODE__REQUEST_FAILED, CTRL_TEXT__INVALID_PACKET_HEADER, 9);
    // The node will not drain 2 GiB: it drops the connection and comes back with a new identity.
    EXPECT_EQ(m_Manager->Receive(&reply, kWaitMs), -1);
    std::string error;
    ASSERT_TRUE(m_Manager->AcceptNode(kWaitMs, &reply, &error)) << error;
    EXPECT_EQ(reply.requestId, 9u);  // the latest request header read
}

TEST_F(NetworkControl, RequestWhoseBodyNeverArrivesGetsNoReply)
{
    StartNode();
    const CTRL_REQUEST__PACKET_HEADER header{CTRL_REQUEST__SET_POWER_STATE, 4, 12, 0};
    ASSERT_TRUE(m_Manager->SendRaw(&header, sizeof(header)));
    // No answer; the connection is given up once the body is overdue, and the node reconnects.
    CtrlResponse packet;
    EXPECT_EQ(m_Manager->Receive(&packet, kWaitMs), -1);
    std::string error;
    ASSERT_TRUE(m_Manager->AcceptNode(kWaitMs, &packet, &error)) << error;
    EXPECT_EQ(packet.command, NOTIFICATION__IDENTITY);
}

TEST_F(NetworkControl, ReconnectsAfterTheManagerDropsTheConnection)
{
    StartNode();
    m_Manager->CloseNode();
    CtrlResponse identity;
    std::string error;
    ASSERT_TRUE(m_Manager->AcceptNode(kWaitMs, &identity, &error)) << error;
    ASSERT_TRUE(m_Manager->Send(CTRL_REQUEST__GET_STATUS, {}, 5));
    CtrlResponse status;
    EXPECT_TRUE(m_Manager->ReceiveUntil(RESPONSE__STATUS, &status, kWaitMs));
}

TEST_F(NetworkControl, NotificationsCarryTheLatestRequestIdAndStep)
{
    StartNode();
    // A capture operation answered later: its 301 carries the request's id and step.
    ASSERT_TRUE(m_Manager->Send(CTRL_REQUEST__SET_POWER_STATE, U32Body(1), 77, 2));
    CtrlResponse notification;
    ASSERT_TRUE(m_Manager->ReceiveUntil(NOTIFICATION__STATUS, &notification, kWaitMs));
    EXPECT_EQ(notification.requestId, 77u);
    EXPECT_EQ(notification.step, 2u);
    ASSERT_EQ(notification.entries.size(), 1u);
    // No capture plugin is loaded here: the power-on succeeds with nothing to power.
    EXPECT_EQ(notification.entries[0].code, ERROR_CODE__NONE);
    EXPECT_EQ(notification.entries[0].text, "");

    // A later request; notifications from other threads now carry its id and step, even after it was
    // answered. Progress carries no error even while one is set.
    std::vector<CtrlResponse> packets;
    ASSERT_TRUE(m_Manager->Exchange(CTRL_REQUEST__SET_DEBUG_PARAMETERS, std::vector<uint8_t>(16, 0), 88, 89, &packets,
                                    kWaitMs));
    ASSERT_TRUE(m_Manager->Send(CTRL_REQUEST__MEDIA_DELETE, std::vector<uint8_t>(52, 0), 90, 3));
    CtrlResponse refused;
    ASSERT_TRUE(m_Manager->ReceiveUntil(RESPONSE__GENERAL, &refused, kWaitMs));
    std::thread other([] {
        ReportError(ERROR_CODE__REQUEST_FAILED, "late failure");
        NotifyProgress(0.25f);
        NotifyStatus();
    });
    other.join();
    CtrlResponse progress;
    ASSERT_TRUE(m_Manager->ReceiveUntil(NOTIFICATION__PROGRESS, &progress, kWaitMs));
    EXPECT_EQ(progress.requestId, 90u);
    EXPECT_EQ(progress.step, 3u);
    ASSERT_EQ(progress.entries.size(), 1u);
    EXPECT_EQ(progress.entries[0].code, 0u);
    EXPECT_EQ(progress.entries[0].text, "");
    ASSERT_EQ(progress.body.size(), sizeof(CTRL_PACKET__NOTIFICATION_PROGRESS));
    float fraction;
    std::memcpy(&fraction, progress.body.data(), sizeof(fraction));
    EXPECT_FLOAT_EQ(fraction, 0.25f);

    ASSERT_TRUE(m_Manager->ReceiveUntil(NOTIFICATION__STATUS, &notification, kWaitMs));
    EXPECT_EQ(notification.requestId, 90u);
    EXPECT_EQ(notification.step, 3u);
    EXPECT_EQ(notification.entries[0].code, ERROR_CODE__REQUEST_FAILED);
    EXPECT_NE(notification.entries[0].text.find("late failure"), std::string::npos);
    // A sent status notification empties the last error.
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__NONE);
}

// The node's signs of life speak for its request loop. Here the loop is a thread of the test that
// serves no request, as when one long request keeps the main thread busy. While it computes (a power-on
// parsing a large camera description) they come once per heartbeat, not more often, carry no error text
// and leave the last error in place for the reply it belongs to. Once it waits for something that does
// not come they stop, so that the manager reports the node; they come again once it advances.
TEST_F(NetworkControl, SignsOfLifeComeWhileTheRequestLoopWorksAndStopWhileItHangs)
{
    m_Manager = std::make_unique<FakeManager>();
    std::string error;
    bool connected = false;
    m_Namespace->Run([&] {
        ASSERT_TRUE(m_Manager->Listen("127.0.0.1", CTRL_PORT__CONTROL, &error)) << error;
        ASSERT_TRUE(g_Network.Init());
        m_bNetworkUp = true;
        connected = g_Network.CreateSockets();
    });
    ASSERT_TRUE(connected);
    ASSERT_TRUE(m_Manager->AcceptNode(kWaitMs, &m_Identity, &error)) << error;
    ASSERT_TRUE(m_Manager->Send(CTRL_REQUEST__GET_STATUS, {}, 5));  // never served
    ReportError(ERROR_CODE__REQUEST_FAILED, "owed to a reply");

    enum Phase
    {
        Computing,
        Held,
        Released
    };
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<int> phase{Computing};
    std::thread loop([&] {
        RequestLoopBegin();
        volatile uint64_t sum = 0;
        while (phase.load() == Computing)
            for (uint32_t i = 0; i < 100000; ++i)
                sum = sum + i;
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return phase.load() == Released; });
        RequestLoopAdvanced();
    });
    auto release = [&] {
        {
            const std::lock_guard<std::mutex> guard(lock);
            phase = Released;
        }
        changed.notify_all();
        loop.join();
    };
    auto expectSignOfLife = [](const CtrlResponse& packet) {
        EXPECT_EQ(packet.command, NOTIFICATION__IDENTITY);
        EXPECT_EQ(packet.sender, 1u);
        EXPECT_TRUE(packet.body.empty());
        ASSERT_EQ(packet.entries.size(), 1u);
        EXPECT_EQ(packet.entries[0].code, ERROR_CODE__NONE);
        EXPECT_EQ(packet.entries[0].text, "");
    };

    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    for (int beat = 0; beat < 3; ++beat)
    {
        CtrlResponse packet;
        if (m_Manager->ReceivePacket(&packet, kWaitMs) != 1)
        {
            ADD_FAILURE() << "no sign of life while the loop computes, beat " << beat;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count(),
                  static_cast<int64_t>(CTRL_HEARTBEAT_MS) - 100)
            << "beat " << beat;
        last = now;
        expectSignOfLife(packet);
    }

    // Held: within the stall bound the signs stop, for longer than two heartbeats.
    phase = Held;
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds((REQUEST_LOOP_STALL_MS + 2 * CTRL_HEARTBEAT_MS) * acqtest::kSlowdown);
    bool silent = false;
    while (!silent && std::chrono::steady_clock::now() < deadline)
    {
        silent = m_Manager->Silent(2 * CTRL_HEARTBEAT_MS + 500);
        CtrlResponse packet;
        if (!silent && m_Manager->ReceivePacket(&packet, kWaitMs) == 1)
            expectSignOfLife(packet);
    }
    EXPECT_TRUE(silent) << "signs of life while the request loop is held";

    release();
    CtrlResponse again;
    EXPECT_EQ(m_Manager->ReceivePacket(&again, kWaitMs), 1) << "no sign of life once the loop advanced";
    expectSignOfLife(again);
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
}

TEST_F(NetworkControl, NotificationHoldKeepsStatusNotificationsAndTheError)
{
    StartNode();
    {
        const NotificationHold hold;
        ReportError(ERROR_CODE__REQUEST_FAILED, "inner failure");
        NotifyStatus();  // nothing goes out
        EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
        EXPECT_TRUE(m_Manager->Silent(500));
    }
    NotifyStatus();
    CtrlResponse notification;
    ASSERT_TRUE(m_Manager->ReceiveUntil(NOTIFICATION__STATUS, &notification, kWaitMs));
    EXPECT_EQ(notification.entries[0].text, "inner failure");
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__NONE);
}

TEST_F(NetworkControl, ProgressFractionsReachTheManager)
{
    StartNode();
    ProgressInit(10);
    ProgressSet(0.5f);
    ProgressStep(6);  // 11 of 10: capped
    const float expected[] = {0.5f, 1.0f};
    for (float fraction : expected)
    {
        CtrlResponse progress;
        ASSERT_TRUE(m_Manager->ReceiveUntil(NOTIFICATION__PROGRESS, &progress, kWaitMs));
        float sent;
        std::memcpy(&sent, progress.body.data(), sizeof(sent));
        EXPECT_FLOAT_EQ(sent, fraction);
    }
}

TEST_F(NetworkControl, SendsFromManyThreadsStayWhole)
{
    StartNode();
    // Replies and notifications from several threads interleave only as whole packets: the fake
    // manager's strict reader would close the connection on a torn one.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i)
            {
                if (t % 2)
                    NotifyProgress(0.5f);
                else
                    NotifyStatus();
            }
        });
    for (auto& thread : threads)
        thread.join();
    int received = 0;
    CtrlResponse packet;
    while (received < 200 && m_Manager->Receive(&packet, kWaitMs) == 1)
        ++received;
    EXPECT_EQ(received, 200);
    EXPECT_TRUE(m_Manager->NodeConnected());
}

TEST_F(NetworkControl, QuitEndsTheMainLoop)
{
    SetStatus(ERROR, false, false, false, ERROR_CODE__CONFIG_FAILURE);
    StartNode();
    ASSERT_TRUE(m_Manager->Send(CTRL_REQUEST__QUIT, {}, 55));
    CtrlResponse reply;
    ASSERT_EQ(m_Manager->Receive(&reply, kWaitMs), 1);
    EXPECT_EQ(reply.command, RESPONSE__GENERAL);
    EXPECT_EQ(reply.requestId, 55u);
    EXPECT_TRUE(WaitUntil([&] { return m_bMainLoopDone.load(); }, 5s));
}

}  // namespace
