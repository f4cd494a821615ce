// Playback test tools: recordings written through the node's writer, the node's storage and stream
// plugin in this process, and the frame and end-of-request packets caught where they would enter
// the data stream (the sender's callback is called at once).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Copied.h"
#include "Node/Notify.h"
#include "Node/Playback/Playback.h"
#include "Node/Playback/PlaybackCamera.h"
#include "Node/Streamer/Streamer.h"
#include "PixelFormat.h"
#include "StorageTestSupport.h"

namespace playbacktest
{

using namespace storagetest;

// A Mono frame takes one byte per pixel, so 64 x 32 makes 2048 bytes.
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 32;
constexpr uint32_t kFrameSize = kWidth * kHeight;
constexpr uint64_t kFirstTs = 1000;
// In ticks. WriteFrames states 1000 ticks per second, so 100 ticks are 0.1 s, which agrees with
// the 10 frames per second that Write puts in the format.
constexpr uint64_t kInterval = 100;
constexpr uint64_t kAll = ~0ull;

// The value wraps at 256: Pixel(2, 5) is 26 + 15 = 41, Pixel(20, 0) is 260 - 256 = 4. As 13 is
// odd, the pattern repeats only after 256 frames, so two frames closer than that differ in every
// pixel.
inline uint8_t Pixel(uint64_t frame, uint32_t i)
{
    return static_cast<uint8_t>(frame * 13 + i * 3);
}

using nodetest::StatusCatcher;

struct Packet
{
    STREAM_FRAME_HEADER header;
    // The length as the packet stated it; data stays empty when the packet came without a frame,
    // so the two can differ.
    uint32_t dataLength;
    std::vector<uint8_t> data;
    std::chrono::steady_clock::time_point arrival;
};

// The end of a request as a client reads it: the packet whose format word has the low byte 1. No frame
// carries that byte, so a frame taken for an end would show as a missing frame and an early end.
inline bool IsEnd(const Packet& p)
{
    return (p.header.format & 0xFF) == STREAM_FORMAT__END_OF_REQUEST;
}

// Guards g_Packets between Catch and the waiting helpers. It is not recursive, so code that holds
// it must not call anything that takes it again.
inline std::mutex g_Lock;
inline std::vector<Packet> g_Packets;

inline void Catch(const NETWORK_STREAM_PACKET_DESC* packet)
{
    Packet caught{};
    std::memcpy(&caught.header, packet->header, sizeof(caught.header));
    caught.dataLength = packet->dataLength;
    // Taken before g_Lock, so time spent waiting for a reader of the list does not count as
    // arrival time.
    caught.arrival = std::chrono::steady_clock::now();
    if (packet->frame && packet->dataLength)
        caught.data.assign(packet->frame->data, packet->frame->data + packet->dataLength);
    {
        std::lock_guard<std::mutex> lock(g_Lock);
        g_Packets.push_back(std::move(caught));
    }
    // Comes last, because the callback hands the frame back to its sender and the bytes must be
    // copied by then. It also runs outside g_Lock, so the sender's code cannot deadlock on it.
    if (packet->callback)
        packet->callback(packet->context, packet->frame);
}

// A camera's recorded image format (8-bit colour class 1 for compressed frames).
inline IMAGE_FORMAT RecordedFormat(uint32_t pixelFormat, uint32_t bits, uint32_t pixelSize, uint8_t compression,
                                   uint8_t keyFramePeriod, uint32_t width, uint32_t height, float frameRate)
{
    IMAGE_FORMAT format{};
    format.PixelFormat = pixelFormat;
    format.Bits = bits;
    format.PixelSize = pixelSize;
    format.Compression = compression;
    format.KeyFramePeriod = keyFramePeriod;
    format.Quality = compression > STREAM_OUTPUT_UNCOMPRESSED ? 1 : 0;
    format.BitDepth = 8;
    format.Width = width;
    format.Height = height;
    format.FrameRate = frameRate;
    return format;
}

// Brings up storage, streamer and playback on a one-node configuration, with Catch as the packet
// sink. A test first writes camera files with Write or WriteFrames, then calls Start, sends
// requests, and reads the result with WaitForEnds or WaitForFrames and FrameNumbers.
class PlaybackFixture : public StorageFixture
{
protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        OpenTestLog();
        m_Bench = std::make_unique<acqtest::ScopedEnv>("ACQ_STREAM_BENCH", acqtest::kReducedBenchmark);
        Cluster cluster = Disks(1, 2);
        cluster.general = (Root() / "general").string();
        fs::create_directories(cluster.general);
        LoadCluster(cluster);
        std::string local =
            "NodeID = 1\nRecordingStorage1 = \"" + cluster.disks[0] + "\"\nCameraStreamPluginName = \"stream_ref\"\n";
        WriteConfig("local.cfg", local);
        ASSERT_GE(g_Config.LoadConfig(), 1) << LastErrorText();
        ASSERT_TRUE(g_Storage.Init());
        ASSERT_TRUE(g_Streamer.Init()) << LastErrorText();
        ASSERT_TRUE(g_Streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__CAMERA, 60000));
        ASSERT_TRUE(CreateRecording(500)) << LastErrorText();
        // The list is global and outlives a fixture, so packets of an earlier test in the same
        // process would otherwise be counted in this one.
        g_Packets.clear();
        Playback::SetPacketSink(Catch);
        g_Playback.Init();
    }
    void TearDown() override
    {
        // Playback ends before the sink is taken away and before the streamer, the reverse of
        // SetUp.
        g_Playback.DeInit();
        Playback::SetPacketSink(nullptr);
        g_Streamer.DeInit();
        StorageFixture::TearDown();
    }

    // Camera localIndex + 1: `frames` Mono frames every kInterval ticks from kFirstTs.
    void Write(uint32_t localIndex, uint32_t frames, uint32_t bits = 8)
    {
        // Frames lie one after another without gaps: 3 frames give 6144 bytes, from which
        // WriteFrames gets its count back. `bits` changes only the format; the pixels stay one
        // byte each.
        std::vector<uint8_t> data;
        for (uint32_t f = 0; f < frames; ++f)
            for (uint32_t i = 0; i < kFrameSize; ++i)
                data.push_back(Pixel(f, i));
        WriteFrames(localIndex,
                    RecordedFormat(PIXEL_FORMAT_MONO, bits, 8, STREAM_OUTPUT_UNCOMPRESSED, 1, kWidth, kHeight, 10.0f),
                    kFrameSize, data);
    }

    // Camera localIndex + 1 of the recorded format: the frames of `frameBytes` each in `data`, every
    // kInterval ticks from kFirstTs.
    void WriteFrames(uint32_t localIndex, const IMAGE_FORMAT& format, uint32_t frameBytes,
                     const std::vector<uint8_t>& data)
    {
        StorageWrite writer;
        writer.Init(&m_Media, &m_Recording, &m_Scene, CAPTURE_DEVICE_TYPE__CAMERA, localIndex, "");
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(writer.CreateFiles(0, sizeof(IMAGE_FORMAT), true)) << LastErrorText();
        // The count comes from whole frames, so `data` should be a multiple of `frameBytes`. At
        // least one frame is needed, as the last timestamp below uses the unsigned frames - 1.
        const uint32_t frames = static_cast<uint32_t>(data.size() / frameBytes);
        std::vector<DATA_TS> records;
        for (uint32_t f = 0; f < frames; ++f)
        {
            // One record per frame: frame 3 gets index 3 and timestamp 1000 + 3 * 100 = 1300.
            DATA_TS record{};
            record.Timestamp = kFirstTs + f * kInterval;
            record.SetFrames(1);
            record.SetFrameIndex(f);
            record.ReorderDistance = 1;
            record.FrameBytes = frameBytes;
            records.push_back(record);
        }
        CameraMetadata metadata{};
        metadata.header.FrameSize = frameBytes;
        metadata.header.Frames = frames;
        metadata.header.FirstTimestamp = kFirstTs;
        // The timestamp of the last frame, not the end of its interval: 3 frames give 1200.
        metadata.header.LastTimestamp = kFirstTs + (frames - 1) * kInterval;
        metadata.header.TicksPerSecond = 1000;
        metadata.header.TailLength = sizeof(IMAGE_FORMAT);
        metadata.tail = format;
        // The address is the header's but the size is the whole structure's, so the image format
        // behind the header is written with it.
        ASSERT_TRUE(writer.WriteInitialMetadata(&metadata.header, sizeof(metadata))) << LastErrorText();
        ASSERT_TRUE(writer.IncreaseReservedSpace_TS(records.size() * sizeof(DATA_TS)));
        ASSERT_TRUE(writer.WriteCaptureDevice_Data(data.data(), static_cast<uint32_t>(data.size())));
        ASSERT_TRUE(
            writer.WriteCaptureDevice_TS(records.data(), static_cast<uint32_t>(records.size() * sizeof(DATA_TS))));
        writer.CloseTSFile();
        writer.CloseDataFile(nullptr, 0, nullptr, 0);
        ASSERT_TRUE(writer.CloseMetadataFiles(&metadata.header, sizeof(metadata))) << LastErrorText();
    }

    void Start()
    {
        // Names the recording that WriteFrames fills.
        const MEDIA_ID id{MEDIA_LOCATION__RECORDING_STORAGE, m_Media, m_Recording, m_Scene};
        ASSERT_TRUE(g_Playback.Start(&id)) << LastErrorText();
    }

    static PREVIEW_STREAM_PARAMETERS Parameters(uint32_t scale = 1, uint8_t outputType = STREAM_CLIENT_OUTPUT_PICTURE)
    {
        PREVIEW_STREAM_PARAMETERS parameters{};
        parameters.scale = scale;
        parameters.clientBytes[0] = outputType;
        parameters.clientBytes[3] = STREAM_CLIENT_OUTPUT_BITS;
        return parameters;
    }

    void Request(uint32_t number, uint64_t id, uint64_t start, uint64_t end, uint64_t step, uint32_t flags,
                 uint32_t type = CAPTURE_DEVICE_TYPE__CAMERA)
    {
        // Scale 1 and picture output; a test that needs others calls ProcessRequest itself with
        // its own Parameters.
        const PREVIEW_STREAM_PARAMETERS parameters = Parameters();
        g_Playback.ProcessRequest(static_cast<CAPTURE_DEVICE_TYPE>(type), number, id, start, end, step, &parameters,
                                  flags | PLAYBACK_FLAG_CREATE_STREAM);
    }

    // Waits (bounded) until `ends` end packets arrived; the packets so far.
    static std::vector<Packet> WaitForEnds(size_t ends)
    {
        // Counts the ends of all requests since SetUp, whatever their id: after a first finished
        // request, waiting for a second takes `ends` = 2.
        const auto ended = [ends] {
            std::lock_guard<std::mutex> lock(g_Lock);
            size_t seen = 0;
            for (const Packet& p : g_Packets)
                seen += IsEnd(p);
            return seen >= ends;
        };
        // A timeout marks the test failed but does not stop it; the packets caught so far are
        // still returned.
        if (!nodetest::WaitUntil(ended, std::chrono::seconds(10)))
            ADD_FAILURE() << "end packets missing";
        std::lock_guard<std::mutex> lock(g_Lock);
        return g_Packets;
    }

    // Waits (bounded) until request `id` has sent `count` frames.
    static void WaitForFrames(uint64_t id, size_t count)
    {
        const auto sent = [id, count] {
            std::lock_guard<std::mutex> lock(g_Lock);
            return FrameNumbers(g_Packets, id).size() >= count;
        };
        if (!nodetest::WaitUntil(sent, std::chrono::seconds(10)))
            ADD_FAILURE() << "frames of request " << id << " missing";
    }

    // Keeps arrival order and repeats, so a test can check both. It takes no lock itself: pass a
    // copy, or hold g_Lock as WaitForFrames does.
    static std::vector<uint64_t> FrameNumbers(const std::vector<Packet>& packets, uint64_t id)
    {
        std::vector<uint64_t> numbers;
        for (const Packet& p : packets)
            if (p.header.streamId == id && !IsEnd(p))
                numbers.push_back(Copied(p.header.frameNumber));
        return numbers;
    }

    // What the log gained since the last call.
    std::string NewLog()
    {
        const std::string text = CloseTestLog();
        OpenTestLog();
        // With 300 characters seen and 450 now, the last 150 are new. A text shorter than what was
        // seen is taken as a fresh log and returned whole.
        const std::string added = text.size() >= m_LogSeen ? text.substr(m_LogSeen) : text;
        m_LogSeen = text.size();
        return added;
    }

    // A member, so that the setting lasts until the fixture is destroyed, after TearDown has shut
    // the streamer down.
    std::unique_ptr<acqtest::ScopedEnv> m_Bench;
    size_t m_LogSeen = 0;
};

}  // namespace playbacktest
