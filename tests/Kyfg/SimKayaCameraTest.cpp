// The camera side of the KYFGLib stand-in as a plugin sees it through KYFGLib: feature definitions and
// change notifications, streams and their payload, buffers and acquisition.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KyfgTestSupport.h"
#include "PatternGenerator.h"

namespace
{

using kyfgtest::CameraSection;
using kyfgtest::Grabber;
using kyfgtest::ScenarioFile;

// One grabber opened through KYFGLib with its first camera open.
class SimKayaCamera : public ::testing::Test
{
protected:
    // Goes from scenario text to an open camera in the order the handles depend on: the scan reads
    // the scenario, the grabber handle comes from its index, and the camera handles come from the
    // grabber. `table` becomes the file named by the [camera] section, and `cameraKeys` are extra
    // lines of that section.
    void Open(const std::string& table, const std::string& cameraKeys = "")
    {
        // Held by the fixture and not by a local, because the environment variable points at the
        // file just while this object lives.
        scenario = std::make_unique<ScenarioFile>(Grabber(0x200) + CameraSection("camera.features", cameraKeys),
                                                  std::map<std::string, std::string>{{"camera.features", table}});
        ASSERT_EQ(KYFG_Scan(nullptr, 0), 1);
        grabber = KYFG_Open(0);
        ASSERT_NE(grabber, INVALID_FGHANDLE);
        // Passed in as the room in `cameras` and returned as the number found, so 4 turns into 1
        // here.
        int count = 4;
        ASSERT_EQ(KYFG_CameraScan(grabber, cameras, &count), FGSTATUS_OK);
        ASSERT_EQ(count, 1);
        ASSERT_EQ(KYFG_CameraOpen2(cameras[0], nullptr), FGSTATUS_OK);
    }
    void TearDown() override
    {
        // The handle is still 0 when Open ended before KYFG_Open, and INVALID_FGHANDLE when that
        // call failed; neither can be closed. TearDown runs before the members are destroyed, so
        // the context given to Collect still exists during the close.
        if (grabber && grabber != INVALID_FGHANDLE)
            KYFG_Close(grabber);
    }

    // Owned copy of the descriptor fields the tests check, so nothing points into a NodeDescriptor
    // once its callback has returned.
    struct Node
    {
        uint32_t notification;
        uint32_t type;
        std::string name;
        std::string display;
        std::string category;
        bool available;
        bool selector;
        std::string selectorName;
        int64_t intValue;
        double floatValue;
        double floatMax;
    };
    // Static because the library takes a plain function; the fixture comes back through `context`.
    // The lock is needed because a notification may arrive while the test thread reads the list.
    static void Collect(void* context, NodeDescriptor* node, int)
    {
        auto* self = static_cast<SimKayaCamera*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        // The second category is taken as the parent. A node with fewer than two, such as Root,
        // gets an empty one, and a null selector name is replaced because std::string cannot be
        // built from null.
        self->nodes.push_back({node->notification, node->interfaceType, node->name, node->displayName,
                               node->categoryCount >= 2 ? node->categories[1] : "", node->available, node->isSelector,
                               node->selectorName ? node->selectorName : "", node->intValue, node->floatValue,
                               node->floatMax});
    }
    // Returns a copy made under the lock, so callers can loop over it while further notifications
    // are added.
    std::vector<Node> Nodes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return nodes;
    }

    std::unique_ptr<ScenarioFile> scenario;
    FGHANDLE grabber = 0;
    CAMHANDLE cameras[4] = {};
    std::mutex mutex;
    std::vector<Node> nodes;
};

TEST_F(SimKayaCamera, DefinitionsDepthFirstWithEntriesAfterTheirEnumeration)
{
    // The table mixes two access marks: NA on entry B and on Gain, NI on entry C and on the
    // category Gone. The checks below show that they are treated differently.
    Open("category Root\n"
         "category Image\n"
         "enum Format category=Image value=B entries=\"A=1,B=2:NA,C=3:NI\"\n"
         "int Width category=Image value=64 min=16 max=640 inc=16\n"
         "category Analog\n"
         "enum GainSelector category=Analog display=\"Gain Selector\" entries=\"All=0\"\n"
         "float Gain category=Analog value=1 max=8 access=NA\n"
         "category Gone category=Analog access=NI\n"
         "int Inside category=Gone value=1\n",
         "selector = GainSelector: Gain\n");
    ASSERT_EQ(KYFG_SetCameraConfigurationParameterCallback(cameras[0], Collect, this), FGSTATUS_OK);
    ASSERT_EQ(KYFG_GetCameraConfigurationParameterDefinitions(cameras[0]), FGSTATUS_OK);
    std::vector<std::string> order;
    for (const Node& node : Nodes())
        order.push_back(node.name + "<" + node.category);
    // NI nodes are left out (C and Gone), while NA nodes are reported (B and Gain). Inside is
    // still reported, with Gone as its category, although Gone itself is missing. The list is read
    // without waiting, so the definitions must have been delivered when the call returns.
    EXPECT_EQ(order, (std::vector<std::string>{"Root<", "Image<Root", "Format<Image", "A<Format", "B<Format",
                                               "Width<Image", "Analog<Root", "GainSelector<Analog", "All<GainSelector",
                                               "Gain<Analog", "Inside<Gone"}));
    // The indexes follow the order checked above: 2 is Format, 4 is its entry B, 7 is GainSelector
    // and 9 is Gain.
    const std::vector<Node> defined = Nodes();
    EXPECT_EQ(defined[2].type, NODE_TYPE_ENUMERATION);
    EXPECT_EQ(defined[2].intValue, 2) << "the current entry's hardware value";
    EXPECT_EQ(defined[4].type, NODE_TYPE_ENUM_ENTRY);
    EXPECT_FALSE(defined[4].available);
    EXPECT_TRUE(defined[7].selector);
    EXPECT_EQ(defined[7].display, "Gain Selector");
    EXPECT_EQ(defined[9].selectorName, "GainSelector");
    EXPECT_FALSE(defined[9].available);
}

TEST_F(SimKayaCamera, WritesThatChangeFeaturesAreNotified)
{
    Open(kyfgtest::MonoCameraTable());
    ASSERT_EQ(KYFG_SetCameraConfigurationParameterCallback(cameras[0], Collect, this), FGSTATUS_OK);
    ASSERT_EQ(KYFG_SetCameraValueInt(cameras[0], "Width", 320), FGSTATUS_OK);
    ASSERT_EQ(SimKaya_WaitIdle(5000), 1);
    std::vector<std::string> changed;
    for (const Node& node : Nodes())
    {
        EXPECT_EQ(node.notification, NODE_NOTIFY_CHANGE);
        changed.push_back(node.name + "=" + std::to_string(node.intValue));
    }
    // The written feature and what the camera couples to it.
    EXPECT_EQ(changed, (std::vector<std::string>{"Width=320", "PayloadSize=153600"}));
    // A refused write leaves the old value in place. It must not notify either, which the final
    // count of two nodes also covers.
    EXPECT_EQ(KYFG_SetCameraValueInt(cameras[0], "Width", 321), FGSTATUS_INVALID_VALUE);
    EXPECT_EQ(KYFG_GetCameraValueInt(cameras[0], "Width"), 320);

    // Removing the callback ends the notifications.
    ASSERT_EQ(KYFG_SetCameraConfigurationParameterCallback(cameras[0], nullptr, nullptr), FGSTATUS_OK);
    // Writes a value other than the current 320, so the feature really changes and a callback
    // still registered would add to the list.
    ASSERT_EQ(KYFG_SetCameraValueInt(cameras[0], "Width", 640), FGSTATUS_OK);
    ASSERT_EQ(SimKaya_WaitIdle(5000), 1);
    EXPECT_EQ(Nodes().size(), 2u);
}

// Collects filled buffers in the order their callbacks arrive. Handles are never removed, so
// WaitFor takes a running total: 2 for the first round, then 3 after one buffer is queued again.
struct Buffers
{
    std::mutex mutex;
    std::condition_variable filled;
    std::vector<STREAM_BUFFER_HANDLE> handles;

    static void Callback(STREAM_BUFFER_HANDLE buffer, void* context)
    {
        auto* self = static_cast<Buffers*>(context);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->handles.push_back(buffer);
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // mutex that is still held.
        self->filled.notify_all();
    }
    // The predicate is checked before sleeping, so buffers that arrived earlier count at once.
    // False means the ten seconds passed first.
    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return filled.wait_for(lock, std::chrono::seconds(10), [&] { return handles.size() >= count; });
    }
};

// `size` tells the library how much room `value` has, so this helper suits 64-bit items. A failed
// query marks the test as failed without ending it.
uint64_t StreamInfo(STREAM_HANDLE stream, uint32_t item)
{
    uint64_t value = 0;
    uint64_t size = sizeof(value);
    EXPECT_EQ(KYFG_StreamGetInfo(stream, item, &value, &size, nullptr), FGSTATUS_OK);
    return value;
}

TEST_F(SimKayaCamera, StreamPayloadFollowsSegmentsAndSampleForm)
{
    Open(kyfgtest::MonoCameraTable("", "Mono12"), "alignment = 512\n");
    STREAM_HANDLE stream = 0;
    ASSERT_EQ(KYFG_StreamCreate(cameras[0], &stream, 0), FGSTATUS_OK);
    EXPECT_EQ(StreamInfo(stream, KY_STREAM_INFO_BUF_ALIGNMENT), 512u);
    // The same stream is asked after each setting, which shows that the size is worked out at the
    // query and not fixed at creation: 614400 bytes in 2-byte containers, 460800 packed at 1.5
    // bytes per pixel, then 1382400 for three segments.
    EXPECT_EQ(StreamInfo(stream, KY_STREAM_INFO_PAYLOAD_SIZE), 640u * 480 * 2) << "containers until packed is asked";
    ASSERT_EQ(KYFG_SetGrabberValueInt(cameras[0], "PackedDataMode", 1), FGSTATUS_OK);
    EXPECT_EQ(StreamInfo(stream, KY_STREAM_INFO_PAYLOAD_SIZE), 640u * 480 * 3 / 2);
    ASSERT_EQ(KYFG_SetGrabberValueInt(cameras[0], "SegmentsPerBuffer", 3), FGSTATUS_OK);
    EXPECT_EQ(StreamInfo(stream, KY_STREAM_INFO_PAYLOAD_SIZE), 3u * 640 * 480 * 3 / 2);
    EXPECT_EQ(kyfgtest::CameraWriteLog(0, 0), (std::vector<std::string>{"PackedDataMode=1", "SegmentsPerBuffer=3"}));
    EXPECT_EQ(KYFG_StreamDelete(stream), FGSTATUS_OK);
    EXPECT_EQ(KYFG_StreamGetInfo(stream, KY_STREAM_INFO_PAYLOAD_SIZE, nullptr, nullptr, nullptr),
              FGSTATUS_INVALID_HANDLE);
}

TEST_F(SimKayaCamera, FreeRunningCameraFillsQueuedBuffers)
{
    Open(kyfgtest::MonoCameraTable());
    const uint64_t frameBytes = 640 * 480;
    STREAM_HANDLE stream = 0;
    ASSERT_EQ(KYFG_StreamCreate(cameras[0], &stream, 0), FGSTATUS_OK);
    // Set before the buffers are announced, because each is allocated for two frames: 2 * 307200 =
    // 614400 bytes.
    ASSERT_EQ(KYFG_SetGrabberValueInt(cameras[0], "SegmentsPerBuffer", 2), FGSTATUS_OK);
    Buffers buffers;
    ASSERT_EQ(KYFG_StreamBufferCallbackRegister(stream, Buffers::Callback, &buffers), FGSTATUS_OK);
    std::vector<std::vector<uint8_t>> memory(2, std::vector<uint8_t>(2 * frameBytes));
    std::vector<STREAM_BUFFER_HANDLE> handles(2);
    for (size_t b = 0; b < 2; ++b)
    {
        // The user pointers are just the numbers 10 and 12, never dereferenced; holdsFrames reads
        // them back to tell the buffers apart.
        ASSERT_EQ(KYFG_BufferAnnounce(stream, memory[b].data(), memory[b].size(), reinterpret_cast<void*>(b * 2 + 10),
                                      &handles[b]),
                  FGSTATUS_OK);
        ASSERT_EQ(KYFG_BufferToQueue(handles[b], 0), FGSTATUS_OK);
    }
    EXPECT_EQ(KYFG_BufferToQueue(handles[0], 0), FGSTATUS_BUFFER_ALREADY_QUEUED);

    // A buffer that cannot hold the payload is refused at start.
    ASSERT_EQ(KYFG_SetGrabberValueInt(cameras[0], "SegmentsPerBuffer", 3), FGSTATUS_OK);
    // Three segments need 921600 bytes and the queued buffers have 614400. The setting goes back
    // to 2 before the real start.
    EXPECT_EQ(KYFG_CameraStart(cameras[0], stream, 0), FGSTATUS_INVALID_ARGUMENT);
    ASSERT_EQ(KYFG_SetGrabberValueInt(cameras[0], "SegmentsPerBuffer", 2), FGSTATUS_OK);

    ASSERT_EQ(KYFG_CameraStart(cameras[0], stream, 0), FGSTATUS_OK);
    EXPECT_EQ(SimKaya_CameraState(0, 0), 2);
    ASSERT_TRUE(buffers.WaitFor(2));
    std::vector<STREAM_BUFFER_HANDLE> filled;
    {
        std::lock_guard<std::mutex> lock(buffers.mutex);
        filled = buffers.handles;
    }
    // Exactly two can be required, since neither buffer has been queued again and a third callback
    // has nothing to report.
    ASSERT_EQ(filled.size(), 2u);
    // Frames 2b and 2b + 1 of the pattern in buffer b, timed from the first frame.
    PATTERN_FORMAT pattern;
    pattern.width = 640;
    pattern.height = 480;
    uint64_t first = 0;
    // Checks user pointer, time stamp and both segments of buffer b. The call for frame 0 stores
    // the reference time in `first`, so it has to come before the others. At 100 fps a frame takes
    // 10 ms, or 10000000 ns, which puts buffer 1, starting at frame 2, at 20000000.
    auto holdsFrames = [&](size_t b, uint64_t expectedFrame) {
        uint64_t context = 0;
        uint64_t timestamp = 0;
        uint64_t size = 8;
        EXPECT_EQ(KYFG_BufferGetInfo(handles[b], KY_STREAM_BUFFER_INFO_USER_PTR, &context, &size, nullptr),
                  FGSTATUS_OK);
        EXPECT_EQ(context, b * 2 + 10);
        EXPECT_EQ(KYFG_BufferGetInfo(handles[b], KY_STREAM_BUFFER_INFO_TIMESTAMP, &timestamp, &size, nullptr),
                  FGSTATUS_OK);
        if (expectedFrame == 0)
            first = timestamp;
        EXPECT_EQ(timestamp - first, expectedFrame * 10000000u) << "frames at 100 fps";
        std::vector<uint8_t> expected(frameBytes);
        for (unsigned segment = 0; segment < 2; ++segment)
        {
            FillPattern(pattern, expectedFrame + segment, expected.data(), expected.size());
            EXPECT_EQ(std::memcmp(memory[b].data() + segment * frameBytes, expected.data(), frameBytes), 0)
                << "frame " << expectedFrame + segment;
        }
    };
    for (size_t b = 0; b < 2; ++b)
    {
        EXPECT_EQ(filled[b], handles[b]);
        holdsFrames(b, b * 2);
    }

    // Both buffers held by the caller: the next frames find none and are dropped, but the camera sent
    // them, so a buffer queued again holds the frames its time stamp gives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 * acqtest::kSlowdown);
    while (std::stoul(kyfgtest::CameraGrabberFeature(0, 0, "DropFrameCounter")) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(std::stoul(kyfgtest::CameraGrabberFeature(0, 0, "DropFrameCounter")), 0u);
    ASSERT_EQ(KYFG_BufferToQueue(handles[0], 0), FGSTATUS_OK);
    ASSERT_TRUE(buffers.WaitFor(3));
    // Stopped before the buffer and the counters are read, so that they no longer change between
    // the checks.
    ASSERT_EQ(KYFG_CameraStop(cameras[0]), FGSTATUS_OK);
    uint64_t timestamp = 0;
    uint64_t size = 8;
    ASSERT_EQ(KYFG_BufferGetInfo(handles[0], KY_STREAM_BUFFER_INFO_TIMESTAMP, &timestamp, &size, nullptr), FGSTATUS_OK);
    const uint64_t frame = (timestamp - first) / 10000000u;
    // Frames 0 to 3 filled the two buffers and at least frame 4 was dropped, so the refilled
    // buffer starts at 5 or later.
    EXPECT_GT(frame, 4u);
    // The division above rounds down, so the time stamp check in here also proves that the stamp
    // lies exactly on a frame boundary.
    holdsFrames(0, frame);
    // Three filled buffers of two frames make 6. With 5 dropped frames, for example, the camera
    // must have sent 11.
    EXPECT_EQ(std::stoul(kyfgtest::CameraGrabberFeature(0, 0, "RXFrameCounter")),
              6u + std::stoul(kyfgtest::CameraGrabberFeature(0, 0, "DropFrameCounter")));
    EXPECT_EQ(KYFG_CameraClose(cameras[0]), FGSTATUS_OK);
    EXPECT_EQ(KYFG_StreamDelete(stream), FGSTATUS_INVALID_HANDLE) << "closing deletes the streams";
}

}  // namespace
