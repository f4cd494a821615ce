// The node's telemetry: packet kinds and sizes by state and device count, the timings (clock off
// keeps them, SetTiming persists, an empty slot reports NaN), the final packet, the two payload
// buffers, the system figures, and the buffers' return through the real data stream with no client.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Copied.h"
#include "NetworkTestSupport.h"
#include "Node/Telemetry/Telemetry.h"
#include "TelemetryRecords.h"

namespace
{

using namespace nettest;

// One packet as the data stream would send it.
struct SentPacket
{
    uint32_t type = 0;
    uint32_t kind = 0;
    std::vector<uint8_t> payload;

    TELEMETRY_DATA__ACQUISITION Head() const
    {
        TELEMETRY_DATA__ACQUISITION head{};
        std::memcpy(&head, payload.data(), std::min(payload.size(), sizeof(head)));
        return head;
    }
    TELEMETRY_DATA__DEVICE Device(uint32_t k) const
    {
        TELEMETRY_DATA__DEVICE entry{};
        std::memcpy(&entry, payload.data() + sizeof(TELEMETRY_DATA__ACQUISITION) + k * sizeof(entry), sizeof(entry));
        return entry;
    }
};

// Takes the telemetry's packets; gives each buffer back at once unless told to keep them.
class Sink
{
public:
    static void Take(void* context, const NETWORK_STREAM_PACKET_DESC* packet)
    {
        auto* sink = static_cast<Sink*>(context);
        SentPacket sent;
        sent.type = packet->type;
        std::memcpy(&sent.kind, packet->header, sizeof(sent.kind));
        sent.payload.assign(packet->frame->data, packet->frame->data + packet->dataLength);
        std::lock_guard<std::mutex> guard(sink->m_lock);
        sink->m_packets.push_back(sent);
        if (sink->keep)
            sink->m_kept.push_back({packet->callback, packet->context, packet->frame});
        else
            packet->callback(packet->context, packet->frame);
    }
    void GiveBack()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const KEPT& kept : m_kept)
            kept.callback(kept.context, kept.frame);
        m_kept.clear();
    }
    std::vector<SentPacket> Packets()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_packets;
    }
    SentPacket Last()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_packets.empty() ? SentPacket{} : m_packets.back();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_packets.size();
    }

    bool keep = false;

private:
    struct KEPT
    {
        void (*callback)(void*, FRAME_DESC*);
        void* context;
        FRAME_DESC* frame;
    };
    std::mutex m_lock;
    std::vector<SentPacket> m_packets;
    std::vector<KEPT> m_kept;
};

class TelemetryPackets : public NodeGlobalsFixture
{
protected:
    void TearDown() override
    {
        sink.GiveBack();
        g_Telemetry.DeInit();
        g_Telemetry.SetPacketSink(nullptr, nullptr);
        g_Telemetry.SetDeviceSource(nullptr);
        NodeGlobalsFixture::TearDown();
    }
    // The node with `cameras` cameras of the emulator (none: no capture section) and `sensors` sensors,
    // telemetry up.
    void StartWith(uint32_t cameras, uint32_t sensors = 0)
    {
        const std::string global =
            "ClusterName = \"Telemetry\"\nNodeCount = 1\nCamerasConnectedToNode1 = " + std::to_string(cameras) +
            "\nSensorsConnectedToNode1 = " + std::to_string(sensors) + "\nLogLevelNode = 0\n";
        LoadConfig(global, cameras ? LocalCfg() : "NodeID = 1\n");
        g_pStatus->Configure(g_Config.GetClusterTopology(), g_Config.GetLocalNodeID());
        g_Telemetry.SetPacketSink(&Sink::Take, &sink);
        ASSERT_TRUE(g_Telemetry.Init()) << LastErrorText();
    }
    SentPacket Update()
    {
        const size_t before = sink.Count();
        g_Telemetry.TimedUpdate();
        EXPECT_EQ(sink.Count(), before + 1);
        return sink.Last();
    }

    Sink sink;
};

TEST_F(TelemetryPackets, SizesFollowTheDevicesOfTheNode)
{
    struct Case
    {
        uint32_t cameras;
        uint32_t payloadBlock;
        size_t packetBytes;
    };
    for (const Case& c : {Case{2, 132, 132}, Case{0, 24, 20}})
    {
        SCOPED_TRACE(std::to_string(c.cameras) + " cameras");
        StartWith(c.cameras);
        EXPECT_EQ(g_Telemetry.PayloadSize(), c.payloadBlock);
        g_pStatus->SetState(PREVIEW);
        const size_t before = sink.Count();
        ASSERT_TRUE(g_Telemetry.Start());
        // The first periodic packet, within a few seconds.
        ASSERT_TRUE(WaitUntil([&] { return sink.Count() > before; }, 5s));
        const SentPacket packet = sink.Packets()[before];
        EXPECT_EQ(packet.type, STREAM_PACKET__TELEMETRY);
        EXPECT_EQ(packet.kind, TELEMETRY_KIND__ACQUISITION);
        ASSERT_EQ(packet.payload.size(), c.packetBytes);
        const TELEMETRY_DATA__ACQUISITION head = packet.Head();
        EXPECT_EQ(Copied(head.deviceCount), c.cameras);
        EXPECT_GE(Copied(head.system.processorLoad), 0.0f);
        EXPECT_LE(Copied(head.system.processorLoad), 1.0f);
        EXPECT_GT(Copied(head.system.memoryLoad), 0.0f);
        EXPECT_EQ(Copied(head.system.reserved[0]), 0.0f);
        for (uint32_t k = 0; k < c.cameras; ++k)
        {
            EXPECT_EQ(Copied(packet.Device(k).deviceType), uint32_t(CAPTURE_DEVICE_TYPE__CAMERA));
            EXPECT_EQ(Copied(packet.Device(k).globalDeviceID), k + 1);
            EXPECT_TRUE(std::isnan(packet.Device(k).timings[0]));
        }
        g_pStatus->SetState(IDLE);
        g_Telemetry.Stop();
        g_Telemetry.DeInit();
    }
}

TEST_F(TelemetryPackets, KindsByState)
{
    StartWith(2);
    ASSERT_TRUE(g_Telemetry.Start());
    struct Case
    {
        GENERAL_STATE state;
        bool sent;
        uint32_t kind;
        size_t bytes;
    };
    const Case cases[] = {{PREVIEW, true, 0, 132}, {RECORDING, true, 0, 132}, {UPLOAD, true, 1, 8},
                          {PROCESS, true, 2, 24},  {IDLE, false, 0, 0},       {PLAYBACK, false, 0, 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.state);
        g_pStatus->SetState(c.state);
        const size_t before = sink.Count();
        g_Telemetry.TimedUpdate();
        ASSERT_EQ(sink.Count(), before + (c.sent ? 1 : 0));
        if (c.sent)
        {
            EXPECT_EQ(sink.Last().kind, c.kind);
            EXPECT_EQ(sink.Last().payload.size(), c.bytes);
        }
        EXPECT_EQ(g_Telemetry.FreeBufferCount(), 2);
    }
    g_pStatus->SetState(IDLE);
    g_Telemetry.Stop();
}

TEST_F(TelemetryPackets, TimingsWithTheClockOffAndOn)
{
    StartWith(2);
    g_pStatus->SetState(PREVIEW);
    ASSERT_TRUE(g_Telemetry.Start());
    const uint32_t cam = CAPTURE_DEVICE_TYPE__CAMERA;

    // Clock off: the values keep what they had (NaN right after Start), samples or not.
    g_Telemetry.BeginTiming(cam, 0, TELEMETRY_TIMING__CAPTURE_BUFFER);
    g_Telemetry.EndTiming(cam, 0, TELEMETRY_TIMING__CAPTURE_BUFFER, 1);
    EXPECT_TRUE(std::isnan(Update().Device(0).timings[0]));

    // A value given directly stays until the next Start or Stop.
    g_Telemetry.SetTiming(cam, 1, TELEMETRY_TIMING__PREVIEW, 7.5f);
    EXPECT_EQ(Copied(Update().Device(1).timings[TELEMETRY_TIMING__PREVIEW]), 7.5f);

    // Clock on: the mean per sample in ms; a slot without samples since the last read reports NaN.
    g_pStatus->SetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE, true);
    for (int k = 0; k < 2; ++k)
    {
        g_Telemetry.BeginTiming(cam, 0, TELEMETRY_TIMING__STORAGE_WRITE);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        g_Telemetry.EndTiming(cam, 0, TELEMETRY_TIMING__STORAGE_WRITE, 1);
    }
    SentPacket packet = Update();
    EXPECT_GE(Copied(packet.Device(0).timings[TELEMETRY_TIMING__STORAGE_WRITE]), 2.9f);
    EXPECT_LT(Copied(packet.Device(0).timings[TELEMETRY_TIMING__STORAGE_WRITE]), 1000.0f);
    EXPECT_EQ(Copied(packet.Device(1).timings[TELEMETRY_TIMING__PREVIEW]), 7.5f);
    packet = Update();
    EXPECT_TRUE(std::isnan(packet.Device(0).timings[TELEMETRY_TIMING__STORAGE_WRITE]));
    EXPECT_TRUE(std::isnan(g_Telemetry.GetTiming(cam, 0, TELEMETRY_TIMING__STORAGE_WRITE)));
    EXPECT_EQ(Copied(packet.Device(1).timings[TELEMETRY_TIMING__PREVIEW]), 7.5f);

    // Slots outside the table are ignored.
    g_Telemetry.SetTiming(cam, 64, 0, 1.0f);
    g_Telemetry.SetTiming(2, 0, 0, 1.0f);
    EXPECT_TRUE(std::isnan(g_Telemetry.GetTiming(cam, 64, 0)));

    g_Telemetry.Stop();
    EXPECT_TRUE(std::isnan(g_Telemetry.GetTiming(cam, 1, TELEMETRY_TIMING__PREVIEW)));
    g_pStatus->SetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE, false);
    g_pStatus->SetState(IDLE);
}

TEST_F(TelemetryPackets, TheFinalPacket)
{
    StartWith(2);
    // IDLE: the buffer comes back and nothing is sent.
    ASSERT_TRUE(g_Telemetry.Start());
    g_Telemetry.Stop();
    EXPECT_EQ(sink.Count(), 0u);
    EXPECT_EQ(g_Telemetry.FreeBufferCount(), 2);
    EXPECT_FALSE(g_Telemetry.IsRunning());
    // Nothing when not running.
    g_pStatus->SetState(RECORDING);
    g_Telemetry.TimedUpdate();
    EXPECT_EQ(sink.Count(), 0u);

    // RECORDING: NaN system floats, the free-buffer counter marked, the device type kept.
    ASSERT_TRUE(g_Telemetry.Start());
    g_Telemetry.Stop();
    ASSERT_EQ(sink.Count(), 1u);
    const SentPacket packet = sink.Last();
    ASSERT_EQ(packet.payload.size(), 132u);
    const TELEMETRY_DATA__ACQUISITION head = packet.Head();
    EXPECT_TRUE(std::isnan(head.system.processorLoad));
    EXPECT_TRUE(std::isnan(head.system.memoryLoad));
    EXPECT_TRUE(std::isnan(head.system.reserved[0]));
    EXPECT_TRUE(std::isnan(head.system.reserved[1]));
    for (uint32_t k = 0; k < 2; ++k)
    {
        uint32_t at28 = 0, at0 = 0;
        std::memcpy(&at0, packet.payload.data() + 20 + 56 * k, 4);
        std::memcpy(&at28, packet.payload.data() + 20 + 56 * k + 28, 4);
        EXPECT_EQ(at0, uint32_t(CAPTURE_DEVICE_TYPE__CAMERA));
        EXPECT_EQ(at28, 0xFFFFFFFFu);
    }
    g_pStatus->SetState(IDLE);
}

// The devices' counters come from the source the capture side registers, asked by local position.
TEST_F(TelemetryPackets, DeviceCountersComeFromTheRegisteredSource)
{
    StartWith(2);
    g_Telemetry.SetDeviceSource([](CAPTURE_DEVICE_TYPE type, uint32_t local, uint32_t* freeBuffers, uint64_t* frames,
                                   uint64_t* lost, uint64_t* written, uint64_t* other) {
        if (type != CAPTURE_DEVICE_TYPE__CAMERA || local != 1)
            return;  // no device at the other position
        *freeBuffers = 17;
        *frames = 1000;
        *lost = 3;
        *written = 990;
        *other = 2;
    });
    g_pStatus->SetState(PREVIEW);
    ASSERT_TRUE(g_Telemetry.Start());
    // A periodic packet (the final ones mark the free-buffer counter instead).
    ASSERT_TRUE(WaitUntil([&] { return sink.Count() > 0; }, 5s));
    SentPacket packet = sink.Packets().front();
    EXPECT_EQ(Copied(packet.Device(0).freeBuffers), 0u);
    EXPECT_EQ(Copied(packet.Device(0).frames), 0u);
    const TELEMETRY_DATA__DEVICE second = packet.Device(1);
    EXPECT_EQ(Copied(second.globalDeviceID), 2u);
    EXPECT_EQ(Copied(second.freeBuffers), 17u);
    EXPECT_EQ(Copied(second.frames), 1000u);
    EXPECT_EQ(Copied(second.lostFrames), 3u);
    EXPECT_EQ(Copied(second.otherLosses), 2u);

    // Without a source (capture ended) every counter is 0.
    g_Telemetry.SetDeviceSource(nullptr);
    packet = Update();
    EXPECT_EQ(Copied(packet.Device(1).frames), 0u);
    EXPECT_EQ(Copied(packet.Device(1).lostFrames), 0u);
    g_pStatus->SetState(IDLE);
    g_Telemetry.Stop();
}

// A node with cameras and a sensor: the cameras' entries first, then the sensor's, each with the
// counters and timings of its own type and position.
TEST_F(TelemetryPackets, CamerasComeFirstThenSensors)
{
    StartWith(2, 1);
    EXPECT_EQ(g_Telemetry.PayloadSize(), 20u + 3 * sizeof(TELEMETRY_DATA__DEVICE));
    g_Telemetry.SetDeviceSource([](CAPTURE_DEVICE_TYPE type, uint32_t local, uint32_t* freeBuffers, uint64_t* frames,
                                   uint64_t*, uint64_t*, uint64_t*) {
        *freeBuffers = 1;
        *frames = 100 * (type + 1) + local;
    });
    g_pStatus->SetState(PREVIEW);
    ASSERT_TRUE(g_Telemetry.Start());
    g_Telemetry.SetTiming(CAPTURE_DEVICE_TYPE__SENSOR, 0, 0, 7.5f);
    g_Telemetry.SetTiming(CAPTURE_DEVICE_TYPE__CAMERA, 1, 0, 2.5f);
    const SentPacket packet = Update();
    ASSERT_EQ(packet.payload.size(), 20u + 3 * sizeof(TELEMETRY_DATA__DEVICE));
    EXPECT_EQ(Copied(packet.Head().deviceCount), 3u);
    const struct
    {
        uint32_t type, globalID;
        uint64_t frames;
        float timing;  // NaN: none set
    } expected[] = {{CAPTURE_DEVICE_TYPE__CAMERA, 1, 100, NAN},
                    {CAPTURE_DEVICE_TYPE__CAMERA, 2, 101, 2.5f},
                    {CAPTURE_DEVICE_TYPE__SENSOR, 1, 200, 7.5f}};
    for (uint32_t k = 0; k < 3; ++k)
    {
        SCOPED_TRACE("entry " + std::to_string(k));
        const TELEMETRY_DATA__DEVICE entry = packet.Device(k);
        EXPECT_EQ(Copied(entry.deviceType), expected[k].type);
        EXPECT_EQ(Copied(entry.globalDeviceID), expected[k].globalID);
        EXPECT_EQ(Copied(entry.frames), expected[k].frames);
        if (std::isnan(expected[k].timing))
            EXPECT_TRUE(std::isnan(entry.timings[0]));
        else
            EXPECT_EQ(Copied(entry.timings[0]), expected[k].timing);
    }
    g_pStatus->SetState(IDLE);
    g_Telemetry.Stop();
}

TEST_F(TelemetryPackets, OnlyTwoBuffers)
{
    StartWith(2);
    g_pStatus->SetState(PREVIEW);
    ASSERT_TRUE(g_Telemetry.Start());
    sink.keep = true;
    g_Telemetry.TimedUpdate();
    g_Telemetry.TimedUpdate();
    EXPECT_EQ(g_Telemetry.FreeBufferCount(), 0);
    // Both out: the packet is skipped.
    g_Telemetry.TimedUpdate();
    EXPECT_EQ(sink.Count(), 2u);
    sink.GiveBack();
    EXPECT_EQ(g_Telemetry.FreeBufferCount(), 2);
    sink.keep = false;
    g_Telemetry.TimedUpdate();
    EXPECT_EQ(sink.Count(), 3u);
    g_pStatus->SetState(IDLE);
    g_Telemetry.Stop();

    // DeInit waits for a buffer still out.
    sink.keep = true;
    g_pStatus->SetState(PREVIEW);
    ASSERT_TRUE(g_Telemetry.Start());
    g_Telemetry.TimedUpdate();
    std::thread giver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sink.GiveBack();
    });
    g_Telemetry.DeInit();
    giver.join();
    EXPECT_EQ(g_Telemetry.FreeBufferCount(), 0);  // the list was emptied with the buffers
    g_pStatus->SetState(IDLE);
}

TEST(TelemetrySystem, ProcessorAndMemoryLoad)
{
    acqtest::TempDir dir("telemetry");
    const std::string path = (dir.path() / "stat").string();
    Telemetry telemetry;
    telemetry.SetProcStatPath(path);
    struct Case
    {
        const char* title;
        const char* text;
        float load;
    };
    const Case cases[] = {
        {"since boot", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4\n", 0.2f},
        {"since the previous reading", "cpu  200 0 200 1400 0 0 0 0 0 0\n", 0.25f},
        {"two readings in one tick", "cpu  200 0 200 1400 0 0 0 0 0 0\n", 1.0f},
        {"fewer than four numbers", "cpu  1 2 3\n", 0.0f},
        {"not a number", "cpu  x\n", 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        acqtest::WriteFile(path, c.text);
        TELEMETRY_DATA__SYSTEM system{};
        telemetry.UpdateSystemStats(&system);
        EXPECT_FLOAT_EQ(system.processorLoad, c.load);
        EXPECT_GT(Copied(system.memoryLoad), 0.0f);
        EXPECT_LT(Copied(system.memoryLoad), 1.0f);
    }
    // Unreadable: the processor figure stays 0, the memory is still measured.
    telemetry.SetProcStatPath((dir.path() / "missing").string());
    TELEMETRY_DATA__SYSTEM system{};
    telemetry.UpdateSystemStats(&system);
    EXPECT_EQ(Copied(system.processorLoad), 0.0f);
    EXPECT_GT(Copied(system.memoryLoad), 0.0f);
}

// The real data stream without a client: packets are built each second and both buffers come back.
class TelemetryStream : public NetworkFixture
{
protected:
    void TearDown() override
    {
        g_Telemetry.DeInit();
        NetworkFixture::TearDown();
    }
};

TEST_F(TelemetryStream, BuffersComeBackWithoutAClient)
{
    StartNode();
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(g_Telemetry.Init());
    g_pStatus->SetState(PREVIEW);
    ASSERT_TRUE(g_Telemetry.Start());
    // Three ticks: with buffers kept by the stream, the third would find none.
    std::this_thread::sleep_for(std::chrono::milliseconds(3300));
    g_pStatus->SetState(IDLE);
    g_Telemetry.Stop();
    EXPECT_TRUE(WaitUntil([] { return g_Telemetry.FreeBufferCount() == 2; }, 5s));
    EXPECT_EQ(g_Network.GetStreamQueueCount(), 0u);
}

}  // namespace
