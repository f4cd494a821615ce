// The stand-in's data stream through its entry points: buffers announced or allocated, queued,
// filled with the pattern at the table's frame rate and handed out through NEW_BUFFER events; the
// stream and buffer information its switches control; EventKill, queue errors and a failing event
// wait.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "GenTLTestSupport.h"
#include "PatternGenerator.h"

namespace
{

using gentltest::Producer;
using gentltest::Scenario;

// The tests take their numbers from here: 64 x 48 samples of two bytes make frames of 6144 bytes,
// and 200 frames per second make a period of 5 ms. TableFormat repeats the size and format by hand
// and has to change with them.
const char* const kStreamTable = R"(category Root
int Width value=64 min=16 max=640 inc=16
int Height value=48 min=2 max=480 inc=2
enum PixelFormat entries="Mono8=0x01080001,Mono12=0x01100005,Mono12p=0x010C0047,Mono12Packed=0x010C0006" value=Mono12
int PayloadSize access=RO value=0
float AcquisitionFrameRate value=200 min=1 max=1000
command AcquisitionStart
)";

// There is no SetUp: each test first calls Open with the device keys it needs, and the handles are
// null until then.
class StreamTest : public ::testing::Test
{
protected:
    void Open(const std::string& deviceKeys)
    {
        // The keys are appended to the device line, separated by spaces, so a test can pass
        // several or an empty string for the defaults.
        scenario = std::make_unique<Scenario>(
            "interface GEV0 tltype=GEV\ndevice CAM1 interface=GEV0 features=cam.txt " + deviceKeys + "\n");
        scenario->AddFile("cam.txt", kStreamTable);
        ASSERT_TRUE(producer.Loaded());
        ASSERT_TRUE(producer.Open());
        interface = producer.OpenInterface("GEV0");
        ASSERT_NE(interface, nullptr);
        ASSERT_EQ(gtl().IFOpenDevice(interface, "CAM1", DEVICE_ACCESS_EXCLUSIVE, &device), GC_ERR_SUCCESS);
        uint32_t streams = 0;
        ASSERT_EQ(gtl().DevGetNumDataStreams(device, &streams), GC_ERR_SUCCESS);
        ASSERT_EQ(streams, 1u);
        char id[64];
        size_t size = sizeof(id);
        ASSERT_EQ(gtl().DevGetDataStreamID(device, 0, id, &size), GC_ERR_SUCCESS);
        ASSERT_EQ(gtl().DevOpenDataStream(device, id, &stream), GC_ERR_SUCCESS);
    }
    // Tests may leave the stream and device open and even running; closing the producer ends them.
    // The memories are members and so outlive this call, which matters while frames are still
    // being written into them.
    void TearDown() override { producer.Close(); }
    // The frames of the table's camera: 64 x 48 Mono12, each sample in a 16-bit word.
    static PATTERN_FORMAT TableFormat()
    {
        PATTERN_FORMAT format;
        format.width = 64;
        format.height = 48;
        format.bits = 12;
        format.layout = SampleLayout::Container16;
        return format;
    }
    GTL_ENTRY_POINTS& gtl() { return producer.gtl; }

    // Announces `count` buffers of `size` bytes of the test's memory, user pointer = index.
    std::vector<BUFFER_HANDLE> Announce(unsigned count, size_t size)
    {
        // The user pointer equals the position in memories only for the first call in a test, as
        // the index restarts at 0 each time.
        std::vector<BUFFER_HANDLE> buffers(count);
        for (unsigned i = 0; i < count; ++i)
        {
            // Growing the outer vector moves the inner ones, which keep their heap blocks, so the
            // addresses already announced stay valid.
            memories.emplace_back(size, 0);
            EXPECT_EQ(gtl().DSAnnounceBuffer(stream, memories.back().data(), size,
                                             reinterpret_cast<void*>(uintptr_t(i)), &buffers[i]),
                      GC_ERR_SUCCESS);
        }
        return buffers;
    }
    uint64_t StreamValue(STREAM_INFO_CMD command, GC_ERROR* error = nullptr)
    {
        // The lambda fixes the stream and the command; Producer::Value supplies the type, buffer
        // and size arguments. Tests that expect a refusal pass an error pointer and look at the
        // code.
        return Producer::Value([&](auto t, auto b, auto s) { return gtl().DSGetInfo(stream, command, t, b, s); },
                               error);
    }
    uint64_t BufferValue(BUFFER_HANDLE buffer, BUFFER_INFO_CMD command, GC_ERROR* error = nullptr)
    {
        return Producer::Value(
            [&](auto t, auto b, auto s) { return gtl().DSGetBufferInfo(stream, buffer, command, t, b, s); }, error);
    }

    std::unique_ptr<Scenario> scenario;
    Producer producer;
    IF_HANDLE interface = nullptr;
    DEV_HANDLE device = nullptr;
    DS_HANDLE stream = nullptr;
    // Owns the memory behind the announced buffers. The producer writes into it, so an element may
    // only go once its buffer is revoked or the library is closed.
    std::vector<std::vector<uint8_t>> memories;
};

TEST_F(StreamTest, DeliversPatternFramesThroughNewBufferEvents)
{
    Open("nstimestamps=1 timestamp=interface tsfrequency=125000000");
    const size_t frameBytes = 64 * 48 * 2;
    EXPECT_EQ(StreamValue(STREAM_INFO_PAYLOAD_SIZE), frameBytes);
    // As many buffers as frames read: no frame can be lost however late this thread runs.
    const std::vector<BUFFER_HANDLE> buffers = Announce(12, frameBytes);
    // Queues all announced buffers in one call, which the count of 12 below confirms.
    ASSERT_EQ(gtl().DSFlushQueue(stream, ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
    EXPECT_EQ(StreamValue(STREAM_INFO_NUM_QUEUED), 12u);
    EVENT_HANDLE event = nullptr;
    // Registered before the acquisition starts, because the loop expects frame 0 to be the first
    // event.
    ASSERT_EQ(gtl().GCRegisterEvent(stream, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
    EVENT_HANDLE again = nullptr;
    EXPECT_EQ(gtl().GCRegisterEvent(stream, EVENT_NEW_BUFFER, &again), GC_ERR_RESOURCE_IN_USE);
    ASSERT_EQ(gtl().DSStartAcquisition(stream, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);

    const PATTERN_FORMAT format = TableFormat();
    std::vector<uint8_t> expected(frameBytes);
    uint64_t previousNs = 0;
    for (uint64_t frame = 0; frame < 12; ++frame)
    {
        EVENT_NEW_BUFFER_DATA data{};
        size_t size = sizeof(data);
        // The wait is limited to 5 seconds, so a stalled stream fails the test and does not hang
        // it.
        ASSERT_EQ(gtl().EventGetData(event, &data, &size, 5000), GC_ERR_SUCCESS) << frame;
        // Two pointers of 8 bytes each on a 64-bit platform: the buffer handle and the user
        // pointer.
        ASSERT_EQ(size, 16u);
        const auto index = reinterpret_cast<uintptr_t>(data.pUserPointer);
        // An ASSERT, since the index is used as a subscript for buffers and memories right after.
        ASSERT_LT(index, buffers.size());
        EXPECT_EQ(data.BufferHandle, buffers[index]);
        EXPECT_EQ(BufferValue(data.BufferHandle, BUFFER_INFO_USER_PTR), index);
        EXPECT_EQ(BufferValue(data.BufferHandle, BUFFER_INFO_BASE), reinterpret_cast<uint64_t>(memories[index].data()));
        EXPECT_EQ(BufferValue(data.BufferHandle, BUFFER_INFO_SIZE_FILLED), frameBytes);
        EXPECT_EQ(BufferValue(data.BufferHandle, BUFFER_INFO_FRAMEID), frame) << "no frame lost";
        FillPattern(format, frame, expected.data(), expected.size());
        // Compared as a whole inside EXPECT_TRUE, so a mismatch prints the frame number and not
        // 6144 bytes.
        EXPECT_TRUE(memories[index] == expected) << "frame " << frame;
        const uint64_t ns = BufferValue(data.BufferHandle, BUFFER_INFO_TIMESTAMP_NS);
        // One tick at 125 MHz lasts 8 ns: a frame period of 5000000 ns is 625000 ticks.
        EXPECT_EQ(BufferValue(data.BufferHandle, BUFFER_INFO_TIMESTAMP), ns / 8) << "125 MHz ticks";
        if (frame > 0)
        {
            // The difference must be exact, 1000000000 / 200 ns, so it holds only if the
            // timestamps follow the nominal frame rate and not the moment at which the frame was
            // produced.
            EXPECT_EQ(ns - previousNs, 5000000u) << "200 frames per second";
        }
        previousNs = ns;
        // Queued again only after the contents and the information have been checked, because from
        // here on the producer may fill the buffer with a later frame.
        ASSERT_EQ(gtl().DSQueueBuffer(stream, data.BufferHandle), GC_ERR_SUCCESS);
        EXPECT_EQ(gtl().DSQueueBuffer(stream, data.BufferHandle), GC_ERR_RESOURCE_IN_USE) << "queued already";
    }
    EXPECT_EQ(StreamValue(STREAM_INFO_NUM_UNDERRUN), 0u);
    EXPECT_EQ(StreamValue(STREAM_INFO_IS_GRABBING), 1u);

    // EventKill ends a wait without limit on another thread.
    ASSERT_EQ(gtl().DSStopAcquisition(stream, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    // Discards what is still queued or delivered but unread. A frame left over would satisfy the
    // wait below at once, and it would return success where the test expects GC_ERR_ABORT.
    ASSERT_EQ(gtl().DSFlushQueue(stream, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    // Atomic because the waiting thread writes it. It starts as success, so the abort code can
    // only come from the wait itself.
    std::atomic<GC_ERROR> waited{GC_ERR_SUCCESS};
    std::thread waiter([&] {
        EVENT_NEW_BUFFER_DATA data{};
        size_t size = sizeof(data);
        waited = gtl().EventGetData(event, &data, &size, GENTL_INFINITE);
    });
    // Gives the other thread time to enter its wait, so that the kill meets a wait in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(gtl().EventKill(event), GC_ERR_SUCCESS);
    waiter.join();
    EXPECT_EQ(waited.load(), GC_ERR_ABORT);
    EXPECT_EQ(gtl().EventFlush(event), GC_ERR_SUCCESS);
    // Names the module and the event type, not the event handle; the handle is nevertheless
    // invalid afterwards, as the next wait shows.
    EXPECT_EQ(gtl().GCUnregisterEvent(stream, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
    EVENT_NEW_BUFFER_DATA data{};
    size_t size = sizeof(data);
    EXPECT_EQ(gtl().EventGetData(event, &data, &size, 0), GC_ERR_INVALID_HANDLE) << "unregistered";

    for (unsigned i = 0; i < buffers.size(); ++i)
    {
        void* base = nullptr;
        void* user = nullptr;
        // Revoking hands back both pointers given to Announce: for buffer 3 the address of
        // memories[3] and the user pointer 3.
        ASSERT_EQ(gtl().DSRevokeBuffer(stream, buffers[i], &base, &user), GC_ERR_SUCCESS);
        EXPECT_EQ(base, memories[i].data());
        EXPECT_EQ(user, reinterpret_cast<void*>(uintptr_t(i)));
    }
    EXPECT_EQ(gtl().DSClose(stream), GC_ERR_SUCCESS);
    EXPECT_EQ(gtl().DSClose(stream), GC_ERR_INVALID_HANDLE);
}

// framestep=n: frame k holds the generator's frame k x n, so that 12-bit samples change in their top
// bits from frame to frame.
TEST_F(StreamTest, FrameStepMultipliesThePatternsFrameNumber)
{
    Open("framestep=16");
    const size_t frameBytes = 64 * 48 * 2;
    // Four buffers for four frames, none queued again: each is written once, so its contents
    // cannot change during the comparison.
    const std::vector<BUFFER_HANDLE> buffers = Announce(4, frameBytes);
    ASSERT_EQ(gtl().DSFlushQueue(stream, ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(gtl().GCRegisterEvent(stream, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
    ASSERT_EQ(gtl().DSStartAcquisition(stream, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    const PATTERN_FORMAT format = TableFormat();
    std::vector<uint8_t> expected(frameBytes);
    for (uint64_t frame = 0; frame < buffers.size(); ++frame)
    {
        EVENT_NEW_BUFFER_DATA data{};
        size_t size = sizeof(data);
        ASSERT_EQ(gtl().EventGetData(event, &data, &size, 5000), GC_ERR_SUCCESS) << frame;
        const auto index = reinterpret_cast<uintptr_t>(data.pUserPointer);
        ASSERT_LT(index, memories.size());
        // The reported frame number is not multiplied: frames 0, 1, 2 and 3 hold the patterns 0,
        // 16, 32 and 48.
        ASSERT_EQ(BufferValue(data.BufferHandle, BUFFER_INFO_FRAMEID), frame);
        FillPattern(format, frame * 16, expected.data(), expected.size());
        EXPECT_TRUE(memories[index] == expected) << "frame " << frame;
    }
    EXPECT_EQ(gtl().DSStopAcquisition(stream, ACQ_STOP_FLAGS_KILL), GC_ERR_SUCCESS);
}

TEST_F(StreamTest, FramesWithoutAQueuedBufferAreUnderruns)
{
    Open("");
    const std::vector<BUFFER_HANDLE> buffers = Announce(1, 64 * 48 * 2);
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(gtl().GCRegisterEvent(stream, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
    ASSERT_EQ(gtl().DSQueueBuffer(stream, buffers[0]), GC_ERR_SUCCESS);
    ASSERT_EQ(gtl().DSStartAcquisition(stream, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    EVENT_NEW_BUFFER_DATA data{};
    size_t size = sizeof(data);
    ASSERT_EQ(gtl().EventGetData(event, &data, &size, 5000), GC_ERR_SUCCESS);
    // The buffer is not queued again: frames go on without one.
    EXPECT_TRUE(
        acqtest::Eventually([&] { return StreamValue(STREAM_INFO_NUM_UNDERRUN) >= 3; }, std::chrono::seconds(2)));
    // 20 ms span four frame periods without an event, so a frame that finds no buffer is counted
    // but not announced.
    EXPECT_EQ(gtl().EventGetData(event, &data, &size, 20), GC_ERR_TIMEOUT);
    EXPECT_EQ(StreamValue(STREAM_INFO_NUM_DELIVERED), 1u);

    // Queued again, the buffer takes the frame due now: the periods without one were skipped in one
    // step, each counted, none delivered late.
    const uint64_t underrunsBefore = StreamValue(STREAM_INFO_NUM_UNDERRUN);
    ASSERT_EQ(gtl().DSQueueBuffer(stream, buffers[0]), GC_ERR_SUCCESS);
    ASSERT_EQ(gtl().EventGetData(event, &data, &size, 5000), GC_ERR_SUCCESS);
    const uint64_t frame = BufferValue(data.BufferHandle, BUFFER_INFO_FRAMEID);
    // Frame 0 was delivered and the missed ones follow it: after 3 underruns the next frame
    // delivered is number 4 or later.
    EXPECT_GE(frame, underrunsBefore + 1) << "frames 1 .. " << frame - 1 << " had no buffer";
    // The two counters are compared with GE because the stream runs on while they are read. For
    // frame 4 they must be at least 3 underruns (frames 1 to 3) and 5 started (frames 0 to 4).
    EXPECT_GE(StreamValue(STREAM_INFO_NUM_UNDERRUN), frame - 1);
    EXPECT_GE(StreamValue(STREAM_INFO_NUM_STARTED), frame + 1);
    EXPECT_EQ(gtl().DSStopAcquisition(stream, ACQ_STOP_FLAGS_KILL), GC_ERR_SUCCESS);
}

TEST_F(StreamTest, AllocatedBuffersHonourTheAlignmentAndShortEventData)
{
    Open("alignment=4096 announcemin=5 eventsize=8 payload=5000");
    EXPECT_EQ(StreamValue(STREAM_INFO_BUF_ALIGNMENT), 4096u);
    EXPECT_EQ(StreamValue(STREAM_INFO_BUF_ANNOUNCE_MIN), 5u);
    EXPECT_EQ(StreamValue(STREAM_INFO_PAYLOAD_SIZE), 5000u);
    BUFFER_HANDLE buffer = nullptr;
    // The size is that of a real frame, 6144 bytes, and not the 5000 the stream reports. The 7 is
    // just a tag to be recognised when the buffer is revoked.
    ASSERT_EQ(gtl().DSAllocAndAnnounceBuffer(stream, 64 * 48 * 2, reinterpret_cast<void*>(7), &buffer), GC_ERR_SUCCESS);
    EXPECT_EQ(BufferValue(buffer, BUFFER_INFO_BASE) % 4096, 0u);
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(gtl().GCRegisterEvent(stream, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
    ASSERT_EQ(gtl().DSFlushQueue(stream, ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
    ASSERT_EQ(gtl().DSStartAcquisition(stream, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    EVENT_NEW_BUFFER_DATA data{};
    size_t size = sizeof(data);
    ASSERT_EQ(gtl().EventGetData(event, &data, &size, 5000), GC_ERR_SUCCESS);
    // With eventsize=8 only the first member is covered on a 64-bit platform, so the user pointer
    // in data is not looked at.
    EXPECT_EQ(size, 8u) << "only the buffer handle";
    EXPECT_EQ(data.BufferHandle, buffer);
    EXPECT_EQ(BufferValue(buffer, BUFFER_INFO_SIZE_FILLED), 64u * 48 * 2) << "the reported payload is not the frame";
    gtl().DSStopAcquisition(stream, ACQ_STOP_FLAGS_DEFAULT);
    // Starts as a non-null value so that the null expected below must have been written by the
    // call.
    void* base = reinterpret_cast<void*>(1);
    void* user = nullptr;
    ASSERT_EQ(gtl().DSRevokeBuffer(stream, buffer, &base, &user), GC_ERR_SUCCESS);
    EXPECT_EQ(base, nullptr) << "the producer's own memory is not handed back";
    EXPECT_EQ(user, reinterpret_cast<void*>(7));
}

TEST_F(StreamTest, SwitchesLeaveInformationUnanswered)
{
    Open("payload=none");
    GC_ERROR error = GC_ERR_SUCCESS;
    // The value is ignored here and in the calls below; only the error code counts. Missing stream
    // information gives NOT_AVAILABLE, missing timestamp information NOT_IMPLEMENTED.
    StreamValue(STREAM_INFO_PAYLOAD_SIZE, &error);
    EXPECT_EQ(error, GC_ERR_NOT_AVAILABLE);
    StreamValue(STREAM_INFO_BUF_ALIGNMENT, &error);
    EXPECT_EQ(error, GC_ERR_NOT_AVAILABLE);
    StreamValue(STREAM_INFO_BUF_ANNOUNCE_MIN, &error);
    EXPECT_EQ(error, GC_ERR_NOT_AVAILABLE);
    // 16 bytes are far too few for a frame but enough here, as no acquisition is started.
    const std::vector<BUFFER_HANDLE> buffers = Announce(1, 16);
    BufferValue(buffers[0], BUFFER_INFO_TIMESTAMP_NS, &error);
    EXPECT_EQ(error, GC_ERR_NOT_IMPLEMENTED) << "ns timestamps off";
    Producer::Value(
        [&](auto t, auto b, auto s) {
            return gtl().IFGetDeviceInfo(interface, "CAM1", DEVICE_INFO_TIMESTAMP_FREQUENCY, t, b, s);
        },
        &error);
    EXPECT_EQ(error, GC_ERR_NOT_IMPLEMENTED);
    Producer::Value(
        [&](auto t, auto b, auto s) { return gtl().DevGetInfo(device, DEVICE_INFO_TIMESTAMP_FREQUENCY, t, b, s); },
        &error);
    EXPECT_EQ(error, GC_ERR_NOT_IMPLEMENTED);
}

// Not a StreamTest, because each case needs a scenario and a producer of its own.
TEST(SimGenTLStream, TimestampFrequencyComesFromTheConfiguredSide)
{
    struct Case
    {
        const char* source;
        bool throughInterface;
        bool throughDevice;
    };
    const Case cases[] = {
        {"interface", true, false}, {"device", false, true}, {"both", true, true}, {"none", false, false}};
    for (const Case& c : cases)
    {
        // Declared before the producer, so it is destroyed after it in each round.
        Scenario scenario(std::string("interface GEV0\ndevice CAM1 interface=GEV0 tsfrequency=1000000 timestamp=") +
                          c.source + "\n");
        Producer producer;
        ASSERT_TRUE(producer.Open());
        IF_HANDLE gev = producer.OpenInterface("GEV0");
        DEV_HANDLE device = nullptr;
        ASSERT_EQ(producer.gtl.IFOpenDevice(gev, "CAM1", DEVICE_ACCESS_EXCLUSIVE, &device), GC_ERR_SUCCESS);
        GC_ERROR fromInterface = GC_ERR_SUCCESS, fromDevice = GC_ERR_SUCCESS;
        size_t size = 0;
        const uint64_t a = Producer::Value(
            [&](auto t, auto b, auto s) {
                return producer.gtl.IFGetDeviceInfo(gev, "CAM1", DEVICE_INFO_TIMESTAMP_FREQUENCY, t, b, s);
            },
            &fromInterface, &size);
        const uint64_t b = Producer::Value(
            [&](auto t, auto b, auto s) {
                return producer.gtl.DevGetInfo(device, DEVICE_INFO_TIMESTAMP_FREQUENCY, t, b, s);
            },
            &fromDevice);
        // Compares success with the expectation, which checks both directions: "device" has to
        // answer through the device and has to be refused through the interface.
        EXPECT_EQ(fromInterface == GC_ERR_SUCCESS, c.throughInterface) << c.source;
        EXPECT_EQ(fromDevice == GC_ERR_SUCCESS, c.throughDevice) << c.source;
        if (c.throughInterface)
        {
            EXPECT_EQ(a, 1000000u);
            EXPECT_EQ(size, 8u);
        }
        if (c.throughDevice)
        {
            EXPECT_EQ(b, 1000000u);
        }
        // Each round opens the library anew with another scenario, so this one is closed before
        // the next begins.
        producer.Close();
    }
}

TEST_F(StreamTest, QueueAndEventFaults)
{
    // As the checks below show, *1 makes a fault happen once and @2 lets two calls succeed first.
    // -1010 arrives as GC_ERR_IO and -1003 as GC_ERR_NOT_IMPLEMENTED.
    Open("fail=queue=-1010*1,event=-1010@2,flush=-1003");
    // One buffer more than the two frames read, so the third wait fails by the configured fault
    // and not for lack of a buffer.
    const std::vector<BUFFER_HANDLE> buffers = Announce(3, 64 * 48 * 2);
    EXPECT_EQ(gtl().DSFlushQueue(stream, ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(gtl().DSQueueBuffer(stream, buffers[0]), GC_ERR_IO) << "the first queueing fails";
    // Buffers are queued one by one because the flush is refused. The failed attempt did not queue
    // buffers[0], so it is accepted here and not reported as in use.
    for (BUFFER_HANDLE buffer : buffers)
        ASSERT_EQ(gtl().DSQueueBuffer(stream, buffer), GC_ERR_SUCCESS);
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(gtl().GCRegisterEvent(stream, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
    ASSERT_EQ(gtl().DSStartAcquisition(stream, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    EVENT_NEW_BUFFER_DATA data{};
    for (int frame = 0; frame < 2; ++frame)
    {
        size_t size = sizeof(data);
        ASSERT_EQ(gtl().EventGetData(event, &data, &size, 5000), GC_ERR_SUCCESS) << frame;
    }
    size_t size = sizeof(data);
    EXPECT_EQ(gtl().EventGetData(event, &data, &size, 5000), GC_ERR_IO) << "the wait fails after 2 frames";
    EXPECT_EQ(gtl().DSStopAcquisition(stream, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    // Successful waits are logged with a # after the event's name, the failed one with dashes and
    // the code, so the two searches do not overlap.
    EXPECT_EQ(scenario->Count("EventGetData CAM1.Stream0.NewBuffer #"), 2u);
    EXPECT_EQ(scenario->Count("EventGetData CAM1.Stream0.NewBuffer - -> -1010"), 1u);
}

// Closing the library while a stream runs and a thread waits: everything stops and is released.
TEST_F(StreamTest, ClosingTheLibraryStopsARunningStream)
{
    Open("");
    // Announced but not queued: no frame can be delivered, so the thread below stays in its wait
    // until the library closes.
    Announce(2, 64 * 48 * 2);
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(gtl().GCRegisterEvent(stream, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
    ASSERT_EQ(gtl().DSStartAcquisition(stream, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    std::atomic<GC_ERROR> waited{GC_ERR_SUCCESS};
    std::thread waiter([&] {
        EVENT_NEW_BUFFER_DATA data{};
        size_t size = sizeof(data);
        waited = gtl().EventGetData(event, &data, &size, GENTL_INFINITE);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Called straight on the entry point, without stopping the stream or unregistering the event,
    // so the close itself has to end the wait; otherwise the join below would hang.
    EXPECT_EQ(gtl().GCCloseLib(), GC_ERR_SUCCESS);
    waiter.join();
    // Any code but success will do, since the test does not fix how the close ends the wait.
    EXPECT_NE(waited.load(), GC_ERR_SUCCESS);
    // The library is closed already, so the handle is cleared before TearDown calls
    // producer.Close().
    producer.tl = nullptr;
}

}  // namespace
