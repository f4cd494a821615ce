// Playback of recordings written by the node's writer, through the real stream plugin; the frame and
// end-of-request packets are caught where they would enter the data stream.
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "Copied.h"
#include "Node/Notify.h"
#include "Node/Storage/RecordMetadata.h"
#include "PlaybackTestSupport.h"

namespace
{

using namespace playbacktest;

TEST_F(PlaybackFixture, EntriesForDevicesNotPlayedHereGetOneEndPacket)
{
    Write(0, 5);
    Write(1, 5);
    Start();
    struct Case
    {
        uint32_t type;
        uint32_t number;
    } cases[] = {
        {CAPTURE_DEVICE_TYPE__CAMERA, 3}, {CAPTURE_DEVICE_TYPE__CAMERA, 99}, {CAPTURE_DEVICE_TYPE__SENSOR, 1}, {7, 1}};
    uint64_t id = 10;
    for (const Case& c : cases)
        Request(c.number, id++, 0, kAll, 0, 0, c.type);
    const std::vector<Packet> packets = WaitForEnds(4);
    ASSERT_EQ(packets.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(Copied(packets[i].header.deviceType), cases[i].type);
        EXPECT_EQ(Copied(packets[i].header.device), cases[i].number);
        EXPECT_EQ(Copied(packets[i].header.streamId), 10 + i);
        EXPECT_EQ(Copied(packets[i].header.format), 1u);
        EXPECT_EQ(packets[i].dataLength, 0u);
    }
    g_Playback.Stop();
}

TEST_F(PlaybackFixture, RawRecordingPlaysPacedWithItsPixelsNumbersAndTimestamps)
{
    Write(0, 10);
    Write(1, 10);
    Start();
    const auto begin = std::chrono::steady_clock::now();
    Request(1, 5, 0, kAll, 0, 50u << PLAYBACK_FLAG_PERIOD_SHIFT);
    const std::vector<Packet> packets = WaitForEnds(1);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(elapsed, std::chrono::milliseconds(450));
    ASSERT_EQ(packets.size(), 11u);
    for (uint32_t f = 0; f < 10; ++f)
    {
        const Packet& p = packets[f];
        EXPECT_EQ(Copied(p.header.frameNumber), f);
        EXPECT_EQ(Copied(p.header.timestamp), kFirstTs + f * kInterval);
        EXPECT_EQ(Copied(p.header.width), kWidth);
        EXPECT_EQ(Copied(p.header.height), kHeight);
        EXPECT_EQ(Copied(p.header.streamId), 5u);
        ASSERT_EQ(p.data.size(), kFrameSize);
        bool same = true;
        for (uint32_t i = 0; i < kFrameSize; ++i)
            same = same && p.data[i] == Pixel(f, i);
        EXPECT_TRUE(same) << "frame " << f;
    }
    EXPECT_EQ(Copied(packets.back().header.format), 1u);
    g_Playback.Stop();
}

// Packed 4:2:2 plays back as the planar picture of its own samples in either byte order: a chroma-first
// recording (YUV422_R, U Y0 V Y1) shows its luma as luma, not its chroma.
TEST_F(PlaybackFixture, PackedYuv422PlaysBackInItsOwnByteOrder)
{
    const struct
    {
        uint32_t pixelFormat;
        unsigned luma, u, v;  // offsets in a pair of pixels
    } cases[] = {{PIXEL_FORMAT_YUV422, 0, 1, 3}, {PIXEL_FORMAT_YUV422_R, 1, 0, 2}};
    const uint32_t frameBytes = kWidth * kHeight * 2;
    std::vector<uint8_t> data;
    for (uint32_t f = 0; f < 3; ++f)
        for (uint32_t i = 0; i < frameBytes; ++i)
            data.push_back(static_cast<uint8_t>(f * 29 + i * 7 + i / 64));
    for (uint32_t camera = 0; camera < 2; ++camera)
        WriteFrames(
            camera,
            RecordedFormat(cases[camera].pixelFormat, 8, 16, STREAM_OUTPUT_UNCOMPRESSED, 1, kWidth, kHeight, 10.0f),
            frameBytes, data);
    Start();
    Request(1, 1, 0, kAll, 0, 0);
    Request(2, 2, 0, kAll, 0, 0);
    const std::vector<Packet> packets = WaitForEnds(2);
    for (uint32_t camera = 0; camera < 2; ++camera)
    {
        const auto& c = cases[camera];
        SCOPED_TRACE(PixelFormatName(c.pixelFormat));
        size_t shown = 0;
        for (const Packet& p : packets)
        {
            if (p.header.streamId != camera + 1 || IsEnd(p))
                continue;
            const uint8_t* frame = data.data() + size_t(p.header.frameNumber) * frameBytes;
            // YUV422P: Y W x H, then U and V at half width.
            std::vector<uint8_t> expected;
            for (uint32_t i = 0; i < kWidth * kHeight; ++i)
                expected.push_back(frame[i / 2 * 4 + c.luma + i % 2 * 2]);
            for (const unsigned chroma : {c.u, c.v})
                for (uint32_t i = 0; i < kWidth / 2 * kHeight; ++i)
                    expected.push_back(frame[i * 4 + chroma]);
            EXPECT_TRUE(p.data == expected) << "frame " << Copied(p.header.frameNumber);
            ++shown;
        }
        EXPECT_EQ(shown, 3u);
    }
    g_Playback.Stop();
}

TEST_F(PlaybackFixture, RangesStepsSingleFramesAndQueueOrder)
{
    Write(0, 20);
    Write(1, 20);
    Start();
    // Queued together: served in arrival order.
    Request(1, 1, kFirstTs + 2 * kInterval, kFirstTs + 6 * kInterval, 0, 0);       // frames 2..5
    Request(1, 2, kFirstTs, kFirstTs + 10 * kInterval, 3 * kInterval, 0);          // step: 0, 3, 6, 9
    Request(1, 3, kFirstTs + 4 * kInterval, kAll, 0, PLAYBACK_FLAG_SINGLE_FRAME);  // frame 4 only
    Request(1, 4, kFirstTs + 9 * kInterval, kFirstTs + 2 * kInterval, 0, 0);       // end before start
    const std::vector<Packet> packets = WaitForEnds(4);
    EXPECT_EQ(FrameNumbers(packets, 1), (std::vector<uint64_t>{2, 3, 4, 5}));
    EXPECT_EQ(FrameNumbers(packets, 2), (std::vector<uint64_t>{0, 3, 6, 9}));
    EXPECT_EQ(FrameNumbers(packets, 3), (std::vector<uint64_t>{4}));
    EXPECT_TRUE(FrameNumbers(packets, 4).empty());
    std::vector<uint64_t> endOrder;
    for (const Packet& p : packets)
        if (IsEnd(p))
            endOrder.push_back(Copied(p.header.streamId));
    EXPECT_EQ(endOrder, (std::vector<uint64_t>{1, 2, 3, 4}));
    g_Playback.Stop();
}

TEST_F(PlaybackFixture, CancelRemovesEveryQueuedCopyWithOneEndPacket)
{
    Write(0, 20);
    Write(1, 20);
    Start();
    // A slow request keeps the device busy while the others queue behind it.
    Request(1, 1, 0, kAll, 0, 100u << PLAYBACK_FLAG_PERIOD_SHIFT);
    Request(1, 2, 0, kAll, 0, 0);
    Request(1, 2, 0, kAll, 0, 0);
    Request(1, 9, 0, kAll, 0, PLAYBACK_FLAG_CANCEL | PLAYBACK_FLAG_UPDATE);  // unknown id: one end packet
    Request(1, 2, 0, kAll, 0, PLAYBACK_FLAG_CANCEL);
    Request(1, 1, 0, kAll, 0, PLAYBACK_FLAG_CANCEL);  // the running one stops after its frame
    const std::vector<Packet> packets = WaitForEnds(3);
    EXPECT_TRUE(FrameNumbers(packets, 2).empty());
    EXPECT_LT(FrameNumbers(packets, 1).size(), 20u);
    size_t endsOf2 = 0;
    for (const Packet& p : packets)
        endsOf2 += p.header.streamId == 2 && IsEnd(p);
    EXPECT_EQ(endsOf2, 1u);
    g_Playback.Stop();
}

TEST_F(PlaybackFixture, FormatThePluginRefusesPlaysThePlaceholder)
{
    Write(0, 3, 9);
    Write(1, 3, 9);
    Start();
    Request(1, 7, 0, kAll, 0, 0);
    const std::vector<Packet> packets = WaitForEnds(1);
    ASSERT_EQ(packets.size(), 4u);
    for (uint32_t f = 0; f < 3; ++f)
    {
        EXPECT_EQ(Copied(packets[f].header.frameNumber), f);
        EXPECT_EQ(Copied(packets[f].header.timestamp), kFirstTs + f * kInterval);
        EXPECT_EQ(Copied(packets[f].header.width), NoImageWidth);
        EXPECT_EQ(Copied(packets[f].header.height), NoImageHeight);
        EXPECT_EQ(packets[f].header.format & 0xFF, 3u);
        ASSERT_GT(packets[f].data.size(), 2u);
        EXPECT_EQ(packets[f].data[0], 0xFF);
        EXPECT_EQ(packets[f].data[1], 0xD8);
    }
    g_Playback.Stop();
}

// Byte 0 of the client bytes names the output and is the low byte of every frame's format word, by
// which a client finds the end packet (1). Refused bytes play the placeholder picture (low byte 3),
// and the reply to the request says why.
TEST_F(PlaybackFixture, ClientBytesNameTheOutputAndEveryRefusalIsExplained)
{
    Write(0, 3);
    Write(1, 3);
    const struct
    {
        const char* name;
        uint8_t bytes[4];
        const char* refusal;  // in the error text; null when accepted
        uint32_t format;      // of the frame packets
        bool jpeg;            // the frames are JPEG pictures (else the recorded pixels)
        uint32_t width;
    } cases[] = {
        {"all zero", {0, 0, 0, 0}, "the client bytes name no output", 0x00000003, true, NoImageWidth},
        {"the end packet's word", {1, 0, 0, 0}, "client byte 0 is 1", 0x00000003, true, NoImageWidth},
        {"byte 0 of 1 with 8 bits", {1, 0, 0, 8}, "client byte 0 is 1", 0x08000003, true, NoImageWidth},
        {"an output no one knows", {9, 0, 0, 8}, "client byte 0 names no output", 0x08000003, true, NoImageWidth},
        {"16-bit pictures",
         {2, 0, 0, 16},
         "client byte 3 (bits per output sample) is neither 8 nor 0",
         0x10000003,
         true,
         NoImageWidth},
        {"pictures", {2, 0, 0, 8}, nullptr, 0x08000002, false, kWidth},
        {"pictures, byte 3 left 0", {2, 0, 0, 0}, nullptr, 0x00000002, false, kWidth},
        {"JPEG, byte 3 left 0", {3, 0, 0, 0}, nullptr, 0x00000003, true, kWidth},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Start();  // fresh devices: the first request makes the camera's stream from its bytes
        {
            std::lock_guard<std::mutex> lock(g_Lock);
            g_Packets.clear();
        }
        PREVIEW_STREAM_PARAMETERS parameters{};
        parameters.scale = 1;
        std::memcpy(parameters.clientBytes, c.bytes, sizeof(c.bytes));
        ClearLastError();
        g_Playback.ProcessRequest(CAPTURE_DEVICE_TYPE__CAMERA, 1, 7, 0, kAll, 0, &parameters,
                                  PLAYBACK_FLAG_CREATE_STREAM);
        if (c.refusal)
        {
            EXPECT_TRUE(
                ErrorTextHas(std::string("Camera 1: The client bytes of playback request 7 are refused: ") + c.refusal))
                << LastErrorText();
            EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__DEVICE_FAILURE);
        }
        else
            EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__NONE) << LastErrorText();
        const std::vector<Packet> packets = WaitForEnds(1);
        ASSERT_EQ(packets.size(), 4u);
        for (uint32_t f = 0; f < 3; ++f)
        {
            const Packet& p = packets[f];
            EXPECT_EQ(Copied(p.header.frameNumber), f);
            EXPECT_EQ(Copied(p.header.timestamp), kFirstTs + f * kInterval);
            EXPECT_EQ(Copied(p.header.format), c.format);
            EXPECT_EQ(Copied(p.header.width), c.width);
            ASSERT_GT(p.data.size(), 2u);
            if (c.jpeg)
            {
                EXPECT_EQ(p.data[0], 0xFF);
                EXPECT_EQ(p.data[1], 0xD8);
            }
            else
            {
                ASSERT_EQ(p.data.size(), kFrameSize);
                EXPECT_EQ(p.data[kFrameSize - 1], Pixel(f, kFrameSize - 1));
            }
        }
        EXPECT_TRUE(IsEnd(packets[3]));
        EXPECT_EQ(Copied(packets[3].header.format), 1u);
        EXPECT_EQ(packets[3].dataLength, 0u);
        g_Playback.Stop();
    }
}

// A client that reads the data stream slowly: every frame packet is held and handed back by a reader
// thread, oldest first, one per `perPacket` (none while paused). It keeps the frame numbers in the
// order it handed the packets back.
class SlowReader
{
public:
    explicit SlowReader(std::chrono::milliseconds perPacket) : m_PerPacket(perPacket)
    {
        s_Held.clear();
        s_Reader = this;
        Playback::SetPacketSink(Hold);
        m_Thread = std::thread([this] { Run(); });
    }
    ~SlowReader() { Finish(); }
    // Hands back every packet still held, then ends the reader.
    void Finish()
    {
        if (!m_Thread.joinable())
            return;
        m_Paused = false;
        m_Done = true;
        m_Thread.join();
        Playback::SetPacketSink(Catch);
        s_Reader = nullptr;
    }
    void Pause(bool paused) { m_Paused = paused; }
    size_t Held()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return s_Held.size();
    }
    std::vector<uint64_t> HandedBack()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_HandedBack;
    }

private:
    // The packet is seen as it enters the data stream; its frame goes back only when it is read.
    static void Hold(const NETWORK_STREAM_PACKET_DESC* packet)
    {
        NETWORK_STREAM_PACKET_DESC copy = *packet;
        copy.callback = nullptr;
        Catch(&copy);
        if (!packet->callback)
            return;
        std::lock_guard<std::mutex> lock(s_Reader->m_Lock);
        s_Held.push_back(*packet);
    }
    void Run()
    {
        for (;;)
        {
            std::this_thread::sleep_for(m_PerPacket);
            if (m_Paused)
                continue;
            NETWORK_STREAM_PACKET_DESC packet{};
            {
                std::lock_guard<std::mutex> lock(m_Lock);
                if (s_Held.empty())
                {
                    if (m_Done)
                        return;
                    continue;
                }
                packet = s_Held.front();
                s_Held.pop_front();
                STREAM_FRAME_HEADER header;
                std::memcpy(&header, packet.header, sizeof(header));
                m_HandedBack.push_back(Copied(header.frameNumber));
            }
            packet.callback(packet.context, packet.frame);
        }
    }

    static inline std::deque<NETWORK_STREAM_PACKET_DESC> s_Held;
    static inline SlowReader* s_Reader = nullptr;
    const std::chrono::milliseconds m_PerPacket;
    std::atomic<bool> m_Paused{false};
    std::atomic<bool> m_Done{false};
    std::mutex m_Lock;
    std::vector<uint64_t> m_HandedBack;
    std::thread m_Thread;
};

std::vector<uint64_t> Frames(uint64_t first, uint64_t last, uint64_t step = 1)
{
    std::vector<uint64_t> numbers;
    for (uint64_t n = first; n <= last; n += step)
        numbers.push_back(n);
    return numbers;
}

// Without a pacing period every frame the range and step select is delivered, however slowly the
// client reads: a frame waits for a free display output instead of being left out.
TEST_F(PlaybackFixture, UnpacedRequestsDeliverEveryFrameToASlowReader)
{
    Write(0, 40);
    Write(1, 40);
    Start();
    NewLog();
    SlowReader reader(std::chrono::milliseconds(3));
    Request(1, 1, 0, kAll, 0, 0);
    Request(1, 2, kFirstTs + kInterval, kAll, 3 * kInterval, 0);
    Request(1, 3, kFirstTs + 20 * kInterval, kAll, 0, PLAYBACK_FLAG_SINGLE_FRAME);
    const std::vector<Packet> packets = WaitForEnds(3);
    EXPECT_EQ(FrameNumbers(packets, 1), Frames(0, 39));
    EXPECT_EQ(FrameNumbers(packets, 2), Frames(1, 37, 3));
    EXPECT_EQ(FrameNumbers(packets, 3), Frames(20, 20));
    for (const Packet& p : packets)
    {
        if (IsEnd(p))
            continue;
        EXPECT_EQ(p.data[kFrameSize - 1], Pixel(p.header.frameNumber, kFrameSize - 1)) << Copied(p.header.frameNumber);
    }
    // The reader got the held frames in the order they were sent.
    reader.Finish();
    std::vector<uint64_t> expected = Frames(0, 39);
    for (uint64_t n : Frames(1, 37, 3))
        expected.push_back(n);
    expected.push_back(20);
    EXPECT_EQ(reader.HandedBack(), expected);
    g_Playback.Stop();
    EXPECT_EQ(NewLog().find("skipped"), std::string::npos);
}

// A paced request whose client cannot keep the period leaves frames out, in order, and says how many.
TEST_F(PlaybackFixture, PacedRequestThatCannotKeepItsPeriodLogsTheFramesItSkipped)
{
    Write(0, 30);
    Write(1, 30);
    Start();
    NewLog();
    SlowReader reader(std::chrono::milliseconds(40));
    Request(1, 4, 0, kAll, 0, 5u << PLAYBACK_FLAG_PERIOD_SHIFT);
    const std::vector<uint64_t> numbers = FrameNumbers(WaitForEnds(1), 4);
    reader.Finish();
    ASSERT_LT(numbers.size(), 30u);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    g_Playback.Stop();
    const std::string log = NewLog();
    EXPECT_NE(log.find("Camera 1: Playback request 4 skipped " + std::to_string(30 - numbers.size()) +
                       " frames: the data stream did not keep its period of 5 ms"),
              std::string::npos)
        << log;
}

// A frame waiting for the client to read ends its wait when its request is cancelled or playback
// stops; neither hangs.
TEST_F(PlaybackFixture, CancelAndStopEndAFrameWaitingForASlowReader)
{
    Write(0, 40);
    Write(1, 40);
    Start();
    SlowReader reader(std::chrono::milliseconds(2));
    reader.Pause(true);
    Request(1, 1, 0, kAll, 0, 0);
    Request(1, 2, 0, kAll, 0, 0);
    nodetest::WaitUntil([&reader] { return reader.Held() >= PlaybackDevice::DisplayOutputs; }, std::chrono::seconds(5));
    ASSERT_EQ(reader.Held(), PlaybackDevice::DisplayOutputs);
    const auto cancelled = std::chrono::steady_clock::now();
    Request(1, 1, 0, kAll, 0, PLAYBACK_FLAG_CANCEL);
    WaitForEnds(1);
    // Far below the device's 30 s wait for an output, however slow the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, acqtest::Scaled(std::chrono::seconds(2)));
    // Request 2 now waits for an output in turn. Stop ends that wait at once: the frame is not sent
    // when the reader takes the held packets (which the stream waits for) a while later.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread resume([&reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        reader.Pause(false);
    });
    const auto stopping = std::chrono::steady_clock::now();
    g_Playback.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, acqtest::Scaled(std::chrono::seconds(5)));
    resume.join();
    const std::vector<Packet> packets = WaitForEnds(2);
    EXPECT_EQ(FrameNumbers(packets, 1), Frames(0, PlaybackDevice::DisplayOutputs - 1));
    EXPECT_TRUE(FrameNumbers(packets, 2).empty());
}

// A paced frame waits for its time however long the client's period: a cancel or a stop ends that
// wait at once and the frame is not sent. After the cancel the device paces its next request as
// asked. The deadline lies far below the longest period, so a woken wait is told from an expired one.
TEST_F(PlaybackFixture, CancelAndStopEndAWaitForTheLongestPeriodAtOnce)
{
    Write(0, 20);
    Write(1, 20);
    Start();
    const uint32_t longest = 0xFFFFu << PLAYBACK_FLAG_PERIOD_SHIFT;  // 65,535 ms
    const auto deadline = acqtest::Scaled(std::chrono::seconds(10));
    const auto ts = [](uint64_t frame) { return kFirstTs + frame * kInterval; };
    // After a single-frame request the next one's first frame goes out at once: the device is then
    // serving that request (a queued one would be cancelled from the queue), its second frame waiting.
    const auto waitingForTheSecondFrame = [&](uint64_t single, uint64_t paced) {
        Request(1, single, ts(0), ts(1), 0, PLAYBACK_FLAG_SINGLE_FRAME);
        Request(1, paced, ts(0), kAll, 0, longest);
        WaitForFrames(paced, 1);
    };

    waitingForTheSecondFrame(1, 2);
    auto woken = std::chrono::steady_clock::now();
    Request(1, 2, 0, kAll, 0, PLAYBACK_FLAG_CANCEL);
    std::vector<Packet> packets = WaitForEnds(2);
    EXPECT_LT(std::chrono::steady_clock::now() - woken, deadline) << "the cancel waited for the timer";
    EXPECT_EQ(FrameNumbers(packets, 2), Frames(0, 0));
    // The next request is paced at its own period from its first frame on: its fourth frame goes
    // three periods after the first, which went no earlier than the request (a busy machine may send
    // the first one late, so the frames' own spread alone can be shorter).
    const auto requested = std::chrono::steady_clock::now();
    Request(1, 3, ts(0), ts(4), 0, 100u << PLAYBACK_FLAG_PERIOD_SHIFT);
    packets = WaitForEnds(3);
    EXPECT_EQ(FrameNumbers(packets, 3), Frames(0, 3));
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    for (const Packet& p : packets)
        if (p.header.streamId == 3 && !IsEnd(p))
            arrivals.push_back(p.arrival);
    ASSERT_EQ(arrivals.size(), 4u);
    EXPECT_GE(arrivals.back() - requested, std::chrono::milliseconds(290)) << "the frames were not paced";

    waitingForTheSecondFrame(4, 5);
    woken = std::chrono::steady_clock::now();
    g_Playback.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - woken, deadline) << "the stop waited for the timer";
    packets = WaitForEnds(5);
    EXPECT_EQ(FrameNumbers(packets, 5), Frames(0, 0));
}

// A client that reads nothing leaves the frame packets queued on the data stream, each pointing into an
// output of the camera's display stream: Stop returns only once the sender has handed every one back
// (here a while after Stop began, on another thread), so that no packet outlives its stream.
TEST_F(PlaybackFixture, StopWhileTheClientReadsNothingWaitsForQueuedPackets)
{
    Write(0, 20);
    Write(1, 20);
    Start();
    static std::vector<NETWORK_STREAM_PACKET_DESC> held;
    static std::mutex heldLock;
    held.clear();
    Playback::SetPacketSink([](const NETWORK_STREAM_PACKET_DESC* packet) {
        std::lock_guard<std::mutex> lock(heldLock);
        held.push_back(*packet);
    });
    const auto framesHeld = [] {
        std::lock_guard<std::mutex> lock(heldLock);
        return std::count_if(held.begin(), held.end(), [](const NETWORK_STREAM_PACKET_DESC& p) { return p.callback; });
    };
    Request(1, 1, 0, kAll, 0, 0);
    // Every display output is then on its way: the device waits for one to come back.
    nodetest::WaitUntil([&] { return framesHeld() >= PlaybackDevice::DisplayOutputs; }, std::chrono::seconds(10));
    ASSERT_EQ(framesHeld(), PlaybackDevice::DisplayOutputs);
    std::chrono::steady_clock::time_point handingBack{};
    std::thread sender([&handingBack] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::lock_guard<std::mutex> lock(heldLock);
        handingBack = std::chrono::steady_clock::now();
        for (NETWORK_STREAM_PACKET_DESC& packet : held)
            if (packet.callback)
                packet.callback(packet.context, packet.frame);
    });
    g_Playback.Stop();
    const auto stopped = std::chrono::steady_clock::now();
    sender.join();
    EXPECT_GE(stopped, handingBack) << "Stop returned while the sender still held frame packets";
    EXPECT_NE(handingBack, std::chrono::steady_clock::time_point{});
}

struct ScaleCase
{
    uint32_t requested;
    uint32_t expected;
    bool logged;
};

TEST_F(PlaybackFixture, ScaleIsAPowerOfTwoUpTo16)
{
    IMAGE_FORMAT format{};
    format.PixelFormat = PIXEL_FORMAT_MONO;
    format.Bits = 8;
    format.Compression = STREAM_OUTPUT_UNCOMPRESSED;
    format.Width = 1024;
    format.Height = 512;
    format.FrameRate = 60.0f;
    for (const ScaleCase& c :
         {ScaleCase{3, 2, true}, ScaleCase{0, 1, true}, ScaleCase{20, 16, true}, ScaleCase{4, 4, false}})
    {
        NewLog();
        PREVIEW_STREAM_PARAMETERS parameters = Parameters(c.requested);
        CAMERA_STREAM_PARAMETERS out{};
        PlaybackCamera::FixupStreamParameters(format, 1, &parameters, &out, nullptr);
        EXPECT_EQ(out.OutputWidth, 1024 / c.expected) << c.requested;
        EXPECT_EQ(NewLog().find("Unsupported scale requested") != std::string::npos, c.logged) << c.requested;
    }
    // A JPEG recording is never scaled.
    format.Compression = STREAM_OUTPUT_JPEG;
    PREVIEW_STREAM_PARAMETERS parameters = Parameters(4);
    CAMERA_STREAM_PARAMETERS out{};
    PlaybackCamera::FixupStreamParameters(format, 1, &parameters, &out, nullptr);
    EXPECT_EQ(out.OutputWidth, 1024u);
}

// The estimate falls with the output area: 0.2 s per frame at full size.
float AreaEstimate(IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* parameters)
{
    return 0.2f * parameters->OutputWidth * parameters->OutputHeight / (float(format->Width) * format->Height);
}

TEST_F(PlaybackFixture, SlowStreamsGiveUpHighQualityThenDoubleTheScale)
{
    IMAGE_FORMAT format{};
    format.PixelFormat = PIXEL_FORMAT_BAYER_RG;
    format.Bits = 8;
    format.Compression = STREAM_OUTPUT_UNCOMPRESSED;
    format.Width = 1024;
    format.Height = 512;
    struct Case
    {
        float fps;
        uint32_t scale;  // 0.2 / s^2 x 1.2 below the period: 1/30 s at 60 fps, 1/10 s at 10 fps
    } cases[] = {{60.0f, 4}, {10.0f, 2}};
    for (const Case& c : cases)
    {
        format.FrameRate = c.fps;
        PREVIEW_STREAM_PARAMETERS parameters = Parameters(1);
        CAMERA_STREAM_PARAMETERS out{};
        PlaybackCamera::FixupStreamParameters(format, 1, &parameters, &out, AreaEstimate);
        EXPECT_EQ(out.DebayerQuality, 0u) << c.fps;
        EXPECT_EQ(out.OutputWidth, 1024 / c.scale) << c.fps;
    }
}

// The reader's next frame is already read when the update comes: the new step shows from the frame
// after it on, and every later frame keeps it.
TEST_F(PlaybackFixture, StepUpdateTakesEffectFromTheNextFrame)
{
    Write(0, 40);
    Write(1, 40);
    Start();
    const uint32_t paced = 100u << PLAYBACK_FLAG_PERIOD_SHIFT;
    Request(1, 1, 0, kAll, 0, paced);
    WaitForFrames(1, 3);
    Request(1, 1, 0, kAll, 5 * kInterval, paced | PLAYBACK_FLAG_UPDATE);
    const std::vector<uint64_t> numbers = FrameNumbers(WaitForEnds(1), 1);
    ASSERT_GE(numbers.size(), 5u);
    size_t changed = 1;
    while (changed < numbers.size() && numbers[changed] - numbers[changed - 1] == 1)
        ++changed;
    EXPECT_GE(changed, 3u) << "the step changed before the update";
    ASSERT_LT(changed + 1, numbers.size()) << "the update never took effect";
    for (size_t i = changed; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i] - numbers[i - 1], 5u) << "frame " << numbers[i];
    g_Playback.Stop();
}

// After a "<->" or single-frame request the next request's first frame goes out at once; its second
// frame waits for the timer.
TEST_F(PlaybackFixture, FirstFrameAfterANearestOrSingleFrameRequestIsUnpaced)
{
    Write(0, 10);
    Write(1, 10);
    Start();
    // A period far above the time a frame takes on a slow machine.
    const auto period = acqtest::Scaled(std::chrono::milliseconds(1000));
    const uint32_t slow = uint32_t(period.count()) << PLAYBACK_FLAG_PERIOD_SHIFT;
    const auto ts = [](uint64_t frame) { return kFirstTs + frame * kInterval; };
    struct Case
    {
        const char* what;
        uint32_t flags;
    } cases[] = {{"single frame", PLAYBACK_FLAG_SINGLE_FRAME}, {"<->", PLAYBACK_FLAG_NEAREST}};
    uint64_t id = 1;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(g_Lock);
            g_Packets.clear();
        }
        Request(1, id, ts(2), ts(3), 0, c.flags | slow);
        Request(1, id + 1, ts(4), ts(6), 0, slow);
        const std::vector<Packet> packets = WaitForEnds(2);
        std::vector<std::chrono::steady_clock::time_point> firstEnd, next;
        for (const Packet& p : packets)
        {
            if (p.header.streamId == id && IsEnd(p))
                firstEnd.push_back(p.arrival);
            if (p.header.streamId == id + 1 && !IsEnd(p))
                next.push_back(p.arrival);
        }
        ASSERT_EQ(firstEnd.size(), 1u);
        ASSERT_EQ(next.size(), 2u);
        EXPECT_LT(next[0] - firstEnd[0], period * 7 / 10) << "the first frame waited for the timer";
        EXPECT_GE(next[1] - next[0], period / 2) << "the second frame did not wait";
        id += 2;
    }
    g_Playback.Stop();
}

// A node killed while recording leaves its last batch of records unwritten: playback ends with the
// last frame of the last written batch.
TEST_F(PlaybackFixture, KilledRecordingPlaysUpToItsLastWrittenBatch)
{
    DeviceDriver::Settings settings;
    settings.batch = 16;
    {
        DeviceDriver device(settings);
        ASSERT_TRUE(device.Prepare(m_Media, m_Recording, m_Scene)) << LastErrorText();
        for (int i = 0; i < 3 * 16 + 5; ++i)
            ASSERT_TRUE(device.Store()) << LastErrorText();
        // No finish: the writer is dropped, as the kernel closes a killed node's files.
    }
    Start();
    Request(1, 1, 0, kAll, 0, 0);
    const std::vector<Packet> packets = WaitForEnds(1);
    std::vector<uint64_t> expected;
    for (uint64_t n = 0; n < 48; ++n)
        expected.push_back(n);
    EXPECT_EQ(FrameNumbers(packets, 1), expected);
    for (const Packet& p : packets)
    {
        if (IsEnd(p))
            continue;
        ASSERT_EQ(p.data.size(), settings.paddedSize);
        uint64_t first = 0, last = 0;
        std::memcpy(&first, p.data.data(), sizeof(first));
        std::memcpy(&last, p.data.data() + p.data.size() - sizeof(last), sizeof(last));
        EXPECT_EQ(first, Copied(p.header.frameNumber));
        EXPECT_EQ(last, Copied(p.header.frameNumber));
        EXPECT_EQ(Copied(p.header.timestamp), settings.firstTimestamp + p.header.frameNumber * settings.interval);
    }
    g_Playback.Stop();
}

// The data file cut under a request that is playing: the frames before the cut arrive, the request
// ends, and the client is told why in a status notification (not only the node's log).
TEST_F(PlaybackFixture, AReadFailingDuringARequestEndsItAndTheClientIsToldWhy)
{
    Write(0, 10);
    Start();
    fs::path data;
    for (const auto& entry : fs::recursive_directory_iterator(Root()))
        if (entry.path().filename() == "camera.data.1")
            data = entry.path();
    ASSERT_FALSE(data.empty());
    fs::resize_file(data, fs::file_size(data) / 2);
    static StatusCatcher catcher;  // a sink must outlive every thread that may be inside it
    SetNotifySink(&catcher);
    Request(1, 3, 0, kAll, 0, 0);
    const std::vector<Packet> packets = WaitForEnds(1);
    SetNotifySink(nullptr);
    const std::vector<uint64_t> played = FrameNumbers(packets, 3);
    EXPECT_GT(played.size(), 0u);
    EXPECT_LT(played.size(), 10u);
    for (size_t i = 0; i < played.size(); ++i)
        EXPECT_EQ(played[i], i);
    bool told = false;
    for (const auto& [code, text] : catcher.Statuses())
        told = told || (code == ERROR_CODE__REQUEST_FAILED &&
                        text.find("Cannot read media during playback") != std::string::npos &&
                        text.find("Camera 1: Playback request 3 ended early") != std::string::npos);
    EXPECT_TRUE(told);
    g_Playback.Stop();
}

// Frames that reach no client on the data stream end the request, and the client is told why: none
// passes as sent.
TEST_F(PlaybackFixture, FramesThatReachNoClientEndTheRequestAndTheClientIsToldWhy)
{
    Write(0, 10);
    Start();
    static StatusCatcher catcher;  // a sink must outlive every thread that may be inside it
    SetNotifySink(&catcher);
    // From frame 3 on the data stream has no client: the frames come back unsent (end packets carry
    // no hook and still arrive).
    Playback::SetPacketSink([](const NETWORK_STREAM_PACKET_DESC* packet) {
        STREAM_FRAME_HEADER header;
        std::memcpy(&header, packet->header, sizeof(header));
        if (packet->unsent && header.frameNumber >= 3)
        {
            packet->unsent(packet->context);
            packet->callback(packet->context, packet->frame);
            return;
        }
        Catch(packet);
    });
    Request(1, 3, 0, kAll, 0, 0);
    const std::vector<Packet> packets = WaitForEnds(1);
    Playback::SetPacketSink(Catch);
    SetNotifySink(nullptr);
    const std::vector<uint64_t> played = FrameNumbers(packets, 3);
    EXPECT_EQ(played, (std::vector<uint64_t>{0, 1, 2}));
    bool told = false;
    for (const auto& [code, text] : catcher.Statuses())
        told = told || (code == ERROR_CODE__REQUEST_FAILED &&
                        text.find("Camera 1: Playback request 3 ended early") != std::string::npos &&
                        text.find("found no client on the data stream") != std::string::npos);
    EXPECT_TRUE(told);
    g_Playback.Stop();
}

// The recorded white balance: bit 15 of the u16 marks it valid; bytes 38 and 39 are the red and blue
// factors as the writer stores them (127 is 1.0; b >= 0 is b / 127, b < 0 is -127 / b).
TEST_F(PlaybackFixture, RecordedWhiteBalanceBecomesTheStreamsGains)
{
    struct Case
    {
        uint16_t word;
        int8_t red;
        int8_t blue;
        uint32_t temperature;
        float redGain;
        float blueGain;
    } cases[] = {
        {0x8000 | 5000, 127, 127, 5000, 1.0f, 1.0f},
        {0x8000 | 3200, 64, -64, 3200, 64.0f / 127.0f, 127.0f / 64.0f},
        {0x8000 | 6500, -127, 0, 6500, 1.0f, 0.0f},
        {6500, 64, 64, 0, 1.0f, 1.0f},  // not marked valid: no white balance
    };
    for (const Case& c : cases)
    {
        IMAGE_FORMAT format = RecordedFormat(PIXEL_FORMAT_BAYER_RG, 8, 8, STREAM_OUTPUT_UNCOMPRESSED, 1, 64, 32, 10.0f);
        std::memcpy(format.WhiteBalance, &c.word, sizeof(c.word));
        format.WhiteBalance[2] = static_cast<uint8_t>(c.red);
        format.WhiteBalance[3] = static_cast<uint8_t>(c.blue);
        PREVIEW_STREAM_PARAMETERS parameters = Parameters();
        CAMERA_STREAM_PARAMETERS out{};
        PlaybackCamera::FixupStreamParameters(format, 1, &parameters, &out, nullptr);
        EXPECT_EQ(out.ColorTemperature, c.temperature) << c.word;
        EXPECT_FLOAT_EQ(out.RedGain, c.redGain) << int(c.red);
        EXPECT_FLOAT_EQ(out.BlueGain, c.blueGain) << int(c.blue);
    }
}

// A scene on the general storage played by a one-node cluster: this node plays every recorded
// device, but its table holds 64 per type. A recorded layout of 80 cameras (two nodes of 40) leaves
// cameras 65 to 80 out with a log line each, and their requests get only their end packet.
TEST_F(PlaybackFixture, CamerasBeyondTheTableOfAGeneralStorageSceneAreLeftOut)
{
    ClusterTopology recorded(2, "Storage Cluster");
    ASSERT_TRUE(recorded.SetDeviceCount(CAPTURE_DEVICE_TYPE__CAMERA, 1, 40));
    ASSERT_TRUE(recorded.SetDeviceCount(CAPTURE_DEVICE_TYPE__CAMERA, 2, 40));
    const fs::path directory = Root() / "general" / GuidText(m_Media) / GuidText(m_Recording);
    fs::create_directories(directory / GuidText(m_Scene));
    std::vector<uint8_t> image(RecordMetadata::MaximumSize);
    image.resize(RecordMetadata::Build("Take", RecordMetadata::Now(), &recorded, image.data()));
    acqtest::WriteFile(directory / "record.meta", std::string(image.begin(), image.end()));

    NewLog();
    const MEDIA_ID id{MEDIA_LOCATION__GENERAL_STORAGE, m_Media, m_Recording, m_Scene};
    ASSERT_TRUE(g_Playback.Start(&id)) << LastErrorText();
    const std::string log = NewLog();
    for (uint32_t camera = 65; camera <= 80; ++camera)
        EXPECT_NE(
            log.find("Playback: Camera " + std::to_string(camera) + " is not played (at most 64 devices of a type)"),
            std::string::npos)
            << camera;
    EXPECT_NE(log.find("Playback: Failed to initialize playback of Camera 64\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Camera 65: Cannot open"), std::string::npos) << log;

    Request(70, 3, 0, kAll, 0, 0);
    const std::vector<Packet> packets = WaitForEnds(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(Copied(packets[0].header.device), 70u);
    EXPECT_EQ(Copied(packets[0].header.streamId), 3u);
    g_Playback.Stop();
}

}  // namespace
