// The notification seam: what reaches an installed sink, what the hold keeps back, and what happens
// while no transport is installed (subsystems run alone, or the network has not started).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "FrameDesc.h"
#include "NodeTestSupport.h"
#include "Node/Notify.h"

namespace
{

using nodetest::NodeFixture;

// Records what it is given; the last error as the status notification would carry it.
class RecordingSink : public NotifySink
{
public:
    void SendStatus() override
    {
        char text[64] = {};
        CopyLastError(text, sizeof(text), nullptr);
        statuses.push_back(text);
        threads.push_back(std::this_thread::get_id());
    }
    void SendProgress(float fraction) override { progress.push_back(fraction); }
    void SendParameterUpdate(const void* body, uint32_t size) override
    {
        updates.emplace_back(static_cast<const char*>(body), size);
    }
    void SendStream(const NETWORK_STREAM_PACKET_DESC* packet) override { streamed.push_back(packet->frame); }

    std::vector<std::string> statuses;
    std::vector<std::thread::id> threads;
    std::vector<float> progress;
    std::vector<std::string> updates;
    std::vector<FRAME_DESC*> streamed;
};

struct Returned
{
    int calls = 0;
    int unsent = 0;  // unsent reports made before the frame came back
    FRAME_DESC* frame = nullptr;
};

// Streams the frame; what came back to the producer by the time NotifyStream returned.
Returned StreamFrame(FRAME_DESC* frame)
{
    Returned returned;
    NETWORK_STREAM_PACKET_DESC packet{};
    packet.type = STREAM_PACKET__FRAME;
    packet.frame = frame;
    packet.context = &returned;
    packet.callback = [](void* context, FRAME_DESC* back) {
        auto* r = static_cast<Returned*>(context);
        ++r->calls;
        r->frame = back;
    };
    packet.unsent = [](void* context) {
        auto* r = static_cast<Returned*>(context);
        r->unsent += r->calls == 0;
    };
    NotifyStream(&packet);
    return returned;
}

class NodeNotify : public NodeFixture
{
protected:
    void TearDown() override
    {
        SetNotifySink(nullptr);
        NodeFixture::TearDown();
    }
};

TEST_F(NodeNotify, SinkGetsEachNotificationOnTheCallersThreadUntilRemoved)
{
    RecordingSink sink;
    SetNotifySink(&sink);
    ReportError(ERROR_CODE__REQUEST_FAILED, "disk gone");
    std::thread::id caller;
    std::thread([&] {
        caller = std::this_thread::get_id();
        NotifyStatus();
    }).join();
    // The notification carries the error, then empties it.
    ASSERT_EQ(sink.statuses, std::vector<std::string>{"disk gone"});
    EXPECT_EQ(sink.threads.front(), caller);
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__NONE);

    NotifyProgress(0.5f);
    NotifyParameterUpdate("abc", 3);
    FRAME_DESC frame{};
    EXPECT_EQ(StreamFrame(&frame).calls, 0) << "the sink owns the packet's callback";
    EXPECT_EQ(sink.progress, std::vector<float>{0.5f});
    EXPECT_EQ(sink.updates, std::vector<std::string>{"abc"});
    EXPECT_EQ(sink.streamed, std::vector<FRAME_DESC*>{&frame});

    SetNotifySink(nullptr);
    NotifyStatus();
    NotifyProgress(1.0f);
    EXPECT_EQ(sink.statuses.size(), 1u);
    EXPECT_EQ(sink.progress.size(), 1u);
}

TEST_F(NodeNotify, HoldsNestAndKeepTheErrorForTheOuterNotification)
{
    RecordingSink sink;
    SetNotifySink(&sink);
    {
        const NotificationHold outer;
        {
            const NotificationHold inner;
            ReportError(ERROR_CODE__DEVICE_FAILURE, "clock stuck");
            NotifyStatus();
        }
        NotifyStatus();  // still held by the outer step
        EXPECT_TRUE(sink.statuses.empty());
        EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__DEVICE_FAILURE);
        NotifyProgress(0.25f);  // progress is never held
    }
    NotifyStatus();
    EXPECT_EQ(sink.statuses, std::vector<std::string>{"clock stuck"});
    EXPECT_EQ(sink.progress, std::vector<float>{0.25f});
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__NONE);
}

// Without a transport the subsystems behave as with a closed connection: the status notification
// still empties the last error (unless held), and a stream packet's frame comes back exactly once.
TEST_F(NodeNotify, WithoutASinkNothingIsLostOrKept)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "kept");
    {
        const NotificationHold hold;
        NotifyStatus();
        EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
    }
    NotifyStatus();
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__NONE);
    NotifyProgress(0.5f);
    NotifyParameterUpdate("x", 1);

    FRAME_DESC frame{};
    const Returned returned = StreamFrame(&frame);
    EXPECT_EQ(returned.calls, 1);
    EXPECT_EQ(returned.frame, &frame);
    EXPECT_EQ(returned.unsent, 1) << "a frame without a transport reached no client";
}

}  // namespace
