// One GenTL camera of libgrab_genicam on the producer stand-in, driven through the plugin harness as
// the node drives it: opening and shut-down, the timestamp source, frame sizes, settings and the
// parameter-update path, the buffer pool and the frames of every DeviceOptions bit against the
// pattern in the packed layout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "GenICamHarness.h"
#include "PatternGenerator.h"
#include "sysport/sysport.h"

namespace
{

using acqtest::CaptureHarness;
using acqtest::HarnessLog;
using gentltest::CameraProfile;
using gentltest::OpenedCamera;

// The values of the camera description that tests vary. What a test leaves alone gives a 64 x 48
// Mono8 camera at 200 frames per second, so 3,072 bytes per frame and 5 ms between frames.
// Expected sizes and periods further down are written out for these defaults, so a change here has
// to be carried over to them.
struct TableShape
{
    unsigned width = 64;
    unsigned height = 48;
    // Pasted into the table as the value of PixelFormat, so it has to be one of the entry names
    // CameraTable lists there: Mono8, Mono12, Mono12Packed or Mono14.
    std::string format = "Mono8";
    double fps = 200;
    // Whole table lines added after the last built-in one. The built-in text ends with a line
    // break, so the first line here starts cleanly; each added line brings its own break.
    std::string extra;
};

// A camera the generic camera-control plugin accepts; PayloadSize is what the stand-in computes.
std::string CameraTable(const TableShape& profile)
{
    // %g writes 200 as "200" and 62.5 as "62.5", where std::to_string would add six decimals. Six
    // significant digits are kept, enough for the rates used here.
    char rate[64];
    std::snprintf(rate, sizeof(rate), "%g", profile.fps);
    // Some tests cut or replace parts of this text by searching for its exact wording ("int
    // PayloadSize", "min=16 max=4096 inc=16", "min=2 max=4096 inc=2"). If a wording changes here,
    // their find gives npos and std::string::replace throws std::out_of_range, so change both
    // together. The width has to stay a multiple of 16 and the height a multiple of 2 to respect
    // the increments.
    return std::string(R"(category Root
category DeviceControl
string DeviceVendorName category=DeviceControl access=RO value="Sim"
string DeviceModelName category=DeviceControl access=RO value="GenTL 1"
category ImageFormatControl
int SensorWidth category=ImageFormatControl access=RO value=4096
int SensorHeight category=ImageFormatControl access=RO value=4096
int Width category=ImageFormatControl min=16 max=4096 inc=16 value=)") +
           std::to_string(profile.width) + R"(
int Height category=ImageFormatControl min=2 max=4096 inc=2 value=)" +
           std::to_string(profile.height) + R"(
int OffsetX category=ImageFormatControl value=0 min=0 max=4080 inc=16
int OffsetY category=ImageFormatControl value=0 min=0 max=4094 inc=2
enum PixelFormat category=ImageFormatControl entries="Mono8=0x01080001,Mono12=0x01100005,Mono12Packed=0x010C0006,Mono14=0x01100025" value=)" +
           profile.format + R"(
int PayloadSize category=ImageFormatControl access=RO value=0
category AcquisitionControl
enum AcquisitionMode category=AcquisitionControl value=Continuous entries="SingleFrame=0,Continuous=2"
command AcquisitionStart category=AcquisitionControl
command AcquisitionStop category=AcquisitionControl
float AcquisitionFrameRate category=AcquisitionControl min=1 max=1000 value=)" +
           rate + R"(
float ExposureTime category=AcquisitionControl value=1000 min=10 max=1000000
)" + profile.extra;
}

CameraProfile Profile(const TableShape& table, const std::string& keys = "", unsigned options = 0)
{
    CameraProfile profile;
    profile.table = CameraTable(table);
    profile.keys = keys;
    profile.deviceOptions = options;
    return profile;
}

// Producer calls of `call` whose line contains `part`.
size_t CallsWith(const gentltest::Scenario& scenario, const std::string& call, const std::string& part)
{
    // An empty part is found at position 0 of every line, so CallsWith(scenario, call, "") counts
    // all the lines that Calls returns.
    size_t count = 0;
    for (const std::string& line : scenario.Calls(call + " "))
        count += line.find(part) != std::string::npos ? 1 : 0;
    return count;
}

// Tests the beginning of a log line, for messages whose tail varies or does not matter, such as an
// address behind "HW capture buffer base". rfind with position 0 can match only at the start, so
// the same words later in a line do not count. The level has to match as well.
bool StartsWithLine(const std::string& prefix, LOG_LEVEL level)
{
    for (const auto& line : HarnessLog::Lines())
        if (line.level == level && line.text.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// ---- Opening and shut-down ----

TEST(GTLCameraOpen, OpensLoadsTheDescriptionAndStartsTheCameraPlugin)
{
    OpenedCamera camera;
    ASSERT_TRUE(camera.Open(Profile({})));
    for (const char* line :
         {"Camera 1: GTL device CAM1 opened", "Camera 1: XML loaded ok", "Camera 1: Parameters semantic is generated",
          "Camera 1: Camera plugin - device initialized"})
        EXPECT_TRUE(HarnessLog::Contains(line, LOG_LEVEL_INFO)) << line << "\n" << HarnessLog::Dump();
    EXPECT_EQ(camera.scenario->Count("IFOpenDevice"), 1u);
    const auto& parameters = camera.Parameters();
    ASSERT_FALSE(parameters.empty());
    EXPECT_STREQ(parameters[0].name, "Root");
    EXPECT_NE(camera->GetParameterID(0, SEMANTIC_WIDTH), INVALID_PARAMETER_ID);
    // Both input and output: it goes in as 4 so that the 1 read back has to come from the call.
    unsigned frames = 4;
    EXPECT_TRUE(camera->SetFrameAccumulation(0, &frames));
    EXPECT_EQ(frames, 1u) << "one frame per hardware buffer";

    // The device is closed by the shut-down, and a second shut-down finds nothing to do.
    EXPECT_TRUE(camera->ShutdownDevice(0));
    EXPECT_EQ(camera.scenario->Count("DevClose"), 1u);
    EXPECT_TRUE(camera->ShutdownDevice(0));
    EXPECT_EQ(camera.scenario->Count("DevClose"), 1u);
    // Opened again, the records are made anew from the description.
    ASSERT_TRUE(camera->InitializeDevice(0)) << HarnessLog::Dump();
    EXPECT_EQ(camera.scenario->Count("IFOpenDevice"), 2u);
}

TEST(GTLCameraOpen, AFailedStepLogsWhyAndClosesTheDeviceAgain)
{
    // Each row makes one step of the opening fail. The first fails before there is a device to
    // close, so it expects no DevClose; in the others the device is already open and has to be
    // closed exactly once.
    struct Case
    {
        const char* keys;
        const char* message;
        size_t closes;  // DevClose calls after the failed opening
    };
    // The size 0x2000001 is 33,554,433 bytes, one more than 32 MiB, and is refused as a size
    // before any reading is reported as failed.
    const Case cases[] = {
        {"fail=openex=-1004", "Camera 1: Unable to open device CAM1 (-1004)", 0},
        {"fail=port=-1005", "Camera 1: Unable to open device port (-1005)", 1},
        {"urls=other", "Camera 1: Incorrect XML URL", 1},
        {"urls=size:0x2000001,xml", "Camera 1: Incorrect XML size", 1},
        {"fail=read", "Camera 1: Cannot read XML", 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.keys);
        OpenedCamera camera;
        // The false leaves the initialization to the test, which needs to see InitializeDevice
        // itself return false.
        ASSERT_TRUE(camera.Open(Profile({}, c.keys), false));
        EXPECT_FALSE(camera->InitializeDevice(0));
        EXPECT_TRUE(StartsWithLine(c.message, LOG_LEVEL_ERROR)) << HarnessLog::Dump();
        // Failures in the description step log a second, general line after the specific one. The
        // three messages that contain "XML" expect it; the device and port failures must not have
        // it, which is why the comparison below checks both directions.
        const bool descriptionStep = std::string(c.message).find("XML") != std::string::npos;
        EXPECT_EQ(HarnessLog::Contains("Camera 1: XML was not loaded", LOG_LEVEL_ERROR), descriptionStep)
            << HarnessLog::Dump();
        EXPECT_EQ(camera.scenario->Count("DevClose"), c.closes);
        // A failed opening must stop before the camera-control plugin is started on a device that
        // is about to be closed.
        EXPECT_FALSE(HarnessLog::Contains("Camera plugin - device initialized", LOG_LEVEL_INFO));
    }
}

TEST(GTLCameraOpen, TimestampSourceFollowsTheProducerAndDeviceOptions)
{
    // The tick rate expected wherever the host stamps the frames. It is asked from the system
    // because it differs between machines.
    const uint64_t counter = OS_QueryPerformanceFrequency();
    struct Case
    {
        const char* keys;
        unsigned options;
        // The rate is checked twice because allocation can change it. With nstimestamps=1 the
        // opening reports the 125,000,000 ticks of the producer, and only AllocateBuffers finds
        // nanosecond stamps on the buffers and moves to 1,000,000,000. Code that reads the rate
        // before the allocation may therefore hold a stale one.
        uint64_t opened;     // ticks per second after InitializeDevice
        uint64_t allocated;  // after AllocateBuffers
    };
    // The last two rows have the same producer and differ only in bit 0x20, which makes the host
    // counter win over both a known frequency and nanosecond stamps, before the allocation as well
    // as after it.
    const Case cases[] = {
        {"timestamp=interface tsfrequency=125000000", 0, 125000000, 125000000},
        {"timestamp=device tsfrequency=125000000", 0, 125000000, 125000000},
        {"timestamp=none", 0, counter, counter},
        {"timestamp=both tsfrequency=125000000 nstimestamps=1", 0, 125000000, 1000000000},
        {"timestamp=both tsfrequency=125000000 nstimestamps=1", 0x20, counter, counter},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.keys) + " options " + std::to_string(c.options));
        OpenedCamera camera;
        ASSERT_TRUE(camera.Open(Profile({}, c.keys, c.options)));
        // The flags start at 7 so that the expected 0 shows the call wrote them and did not just
        // leave them alone.
        unsigned domain = 0, flags = 7;
        uint64_t ticks = 0;
        camera->GetTimeStampInfo(0, &domain, &ticks, &flags);
        EXPECT_EQ(ticks, c.opened);
        EXPECT_EQ(flags, 0u);
        ASSERT_TRUE(camera.harness().Prepare(0, 16, 64, 1)) << camera.harness().Error();
        camera->GetTimeStampInfo(0, &domain, &ticks, &flags);
        EXPECT_EQ(ticks, c.allocated);
        // With host stamps the producer must not even be asked. The spaces and the arrow around
        // each number pin the whole argument: " 9 ->" does not match a call with 19 or 90.
        if (c.options & 0x20)
        {
            EXPECT_EQ(CallsWith(*camera.scenario, "IFGetDeviceInfo", " 9 ->"), 0u) << "no frequency asked";
            EXPECT_EQ(CallsWith(*camera.scenario, "DevGetInfo", " 9 ->"), 0u);
            EXPECT_EQ(CallsWith(*camera.scenario, "DSGetBufferInfo", " 28 ->"), 0u);
        }
    }
}

TEST(GTLCameraOpen, FrameSizeWithoutPayloadParameterIsEstimated)
{
    TableShape table;
    table.width = 2048;
    table.height = 1024;
    table.format = "Mono12Packed";
    // The cut below starts at "int PayloadSize" and is as long as the line spelled out there,
    // break included. That copy has to equal the line in CameraTable character by character, or
    // the cut leaves a remnant or eats into the next line.
    CameraProfile profile = Profile(table);
    // Without PayloadSize the size comes from width, height and pixel size.
    profile.table.replace(profile.table.find("int PayloadSize"),
                          std::string("int PayloadSize category=ImageFormatControl access=RO value=0\n").size(), "");
    OpenedCamera camera;
    ASSERT_TRUE(camera.Open(profile));
    // Makes sure the parameter is really gone; otherwise the size checked next could simply have
    // been read from it.
    EXPECT_EQ(camera->GetParameterID(0, SEMANTIC_PAYLOAD_SIZE), INVALID_PARAMETER_ID);
    // 2048 x 1024 pixels at 12 bits: 2,097,152 * 1.5 = 3,145,728 bytes.
    EXPECT_EQ(camera->GetFrameSize(0), 3145728u);
}

// ---- Settings and the parameter-update path ----

struct UpdateLog
{
    // One entry per callback, holding the ids of that call in the order they came, so a test can
    // tell one update with two ids from two updates with one each.
    std::vector<std::vector<unsigned>> calls;
    // Static because registration takes a plain function pointer; the log to write to comes back
    // through the context pointer given at registration.
    static void Callback(void* context, std::vector<unsigned>* ids)
    {
        // Stores a copy of the list, so the log does not depend on what happens to the caller's
        // vector after the callback returns.
        static_cast<UpdateLog*>(context)->calls.push_back(*ids);
    }
};

TEST(GTLCameraParameters, SettingsReachTheDeviceAndReportTheFrameRateAndExposure)
{
    OpenedCamera camera;
    ASSERT_TRUE(camera.Open(Profile({})));
    UpdateLog updates;
    ASSERT_TRUE(camera->RegisterParameterUpdateCallback(0, UpdateLog::Callback, &updates));
    const unsigned rate = camera->GetParameterID(0, SEMANTIC_FRAME_RATE);
    const unsigned exposure = camera->GetParameterID(0, SEMANTIC_EXPOSURE);
    ASSERT_NE(rate, INVALID_PARAMETER_ID);
    ASSERT_NE(exposure, INVALID_PARAMETER_ID);

    // The camera takes a new rate together with the exposure that fits it.
    DEVICE_PARAMETER__SETTING settings[2] = {};
    settings[0].id = rate;
    settings[0].value = LongDouble(50.0);
    settings[1].id = exposure;
    settings[1].value = LongDouble(1000.0);
    ASSERT_TRUE(camera->SetDeviceParameters(0, settings, 2)) << HarnessLog::Dump();
    ASSERT_FALSE(updates.calls.empty());
    EXPECT_EQ(updates.calls.back(), (std::vector<unsigned>{rate, exposure}));
    DEVICE_PARAMETER__SETTING read{};
    read.id = rate;
    ASSERT_TRUE(camera->GetDeviceParameter(0, &read));
    EXPECT_DOUBLE_EQ(LongDouble(read.value).AsDouble(), 50.0);

    // Identifiers outside the records.
    settings[1].id = static_cast<unsigned>(camera.Parameters().size());
    HarnessLog::Clear();
    EXPECT_FALSE(camera->SetDeviceParameters(0, settings, 2));
    EXPECT_TRUE(HarnessLog::Contains("Camera 1: Invalid parameter ID (SetDeviceParameter)", LOG_LEVEL_ERROR));
    read.id = settings[1].id;
    // Cleared again because the failed set above logged an error, and the check after the get
    // demands an empty log.
    HarnessLog::Clear();
    EXPECT_FALSE(camera->GetDeviceParameter(0, &read));
    EXPECT_TRUE(HarnessLog::Lines().empty()) << "a get outside the records is silent";
}

TEST(GTLCameraParameters, ExternalSignalReportsNoFrameRate)
{
    CameraProfile profile = Profile({});
    // The table still says 200 frames per second; the 0 read below comes from the sync mode, not
    // from a camera without a rate.
    profile.syncMode = SYNC_EXTERNAL_GRABBER;
    OpenedCamera camera;
    ASSERT_TRUE(camera.Open(profile));
    DEVICE_PARAMETER__SETTING read{};
    read.id = camera->GetParameterID(0, SEMANTIC_FRAME_RATE);
    ASSERT_TRUE(camera->GetDeviceParameter(0, &read));
    EXPECT_EQ(LongDouble(read.value).AsDouble(), 0.0);
}

// A Width write lowers the frame-rate maximum through the camera's bandwidth: the record of the rate
// gets the new range; its value follows the camera only when no trigger drives the rate.
TEST(GTLCameraParameters, WidthWriteReportsTheFrameRateRangeAndATriggerKeepsTheValue)
{
    // A row is a plugin and a sync mode together, since neither decides alone: camctl_test keeps
    // the rate under SYNC_NONE but lets it follow under SYNC_EXTERNAL_CAMERA, and camctl_generic
    // lets it follow under the same SYNC_NONE.
    struct Case
    {
        const char* plugin;
        CAMERA_SYNC_MODE syncMode;
        bool valueKept;  // the camera-control plugin negotiated a grabber trigger
    };
    const Case cases[] = {
        {"camctl_test", SYNC_NONE, true},
        {"camctl_test", SYNC_EXTERNAL_CAMERA, false},
        {"camctl_generic", SYNC_NONE, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.plugin) + " sync " + std::to_string(c.syncMode));
        TableShape table;
        table.width = 64;
        table.height = 64;
        // 900 lies below the first maximum of 1000 and above the later one of 62.5, so a rate that
        // follows the camera has to drop and a kept one is plainly out of the new range. With a
        // start value under 62.5 the two outcomes would look the same.
        table.fps = 900;
        // 64 x 64 bytes at most 1000 fps; 1024 wide at most 62.5 fps.
        table.extra = "coupling bandwidth=4096000\n";
        CameraProfile profile = Profile(table);
        profile.syncMode = c.syncMode;
        profile.plugin = c.plugin;
        OpenedCamera camera;
        ASSERT_TRUE(camera.Open(profile));
        UpdateLog updates;
        ASSERT_TRUE(camera->RegisterParameterUpdateCallback(0, UpdateLog::Callback, &updates));
        const unsigned rate = camera->GetParameterID(0, SEMANTIC_FRAME_RATE);
        const unsigned width = camera->GetParameterID(0, SEMANTIC_WIDTH);
        ASSERT_NE(rate, INVALID_PARAMETER_ID);
        // Taken from the record instead of assuming 900, so that the "kept" check compares with
        // what the opening really left there. It has to be read before the width is written.
        const double valueBefore = camera.Parameters()[rate].value.AsDouble();

        // The height is written with its old value of 64, so the width alone changes the
        // bandwidth: 4,096,000 / (1024 * 64) = 62.5.
        DEVICE_PARAMETER__SETTING size[2] = {};
        size[0].id = width;
        size[0].value = LongDouble::FromInt64(1024);
        size[1].id = camera->GetParameterID(0, SEMANTIC_HEIGHT);
        size[1].value = LongDouble::FromInt64(64);
        ASSERT_TRUE(camera->SetDeviceParameters(0, size, 2)) << HarnessLog::Dump();
        // The rate was not among the parameters written, and its id may arrive in any of the
        // callbacks, so all of them are searched and not only the last.
        bool rateReported = false;
        for (const auto& ids : updates.calls)
            rateReported = rateReported || std::find(ids.begin(), ids.end(), rate) != ids.end();
        EXPECT_TRUE(rateReported) << "the frame-rate range changed";
        // Looked up after the write, so that it shows the record as updated. The maximum has to
        // fall in all three rows; only the value depends on the trigger.
        const DEVICE_PARAMETER_DESC& record = camera.Parameters()[rate];
        EXPECT_DOUBLE_EQ(record.max.AsDouble(), 62.5);
        EXPECT_DOUBLE_EQ(record.value.AsDouble(), c.valueKept ? valueBefore : 62.5);
    }
}

// ---- Buffers ----

TEST(GTLCameraBuffers, CountIsLimitedAndRaisedToTheProducerMinimum)
{
    // A request is kept within 16 to 256 buffers: 4 becomes 16 and 1000 becomes 256. The
    // producer's minimum is stronger than the upper limit, so announcemin=300 gives 300 even
    // though only 16 were asked for.
    struct Case
    {
        const char* keys;
        unsigned requested;
        unsigned made;
    };
    for (const Case c : {Case{"", 4, 16}, Case{"", 1000, 256}, Case{"announcemin=300", 16, 300}})
    {
        SCOPED_TRACE(std::string(c.keys) + " " + std::to_string(c.requested));
        OpenedCamera camera;
        ASSERT_TRUE(camera.Open(Profile({}, c.keys)));
        CaptureHarness::PrepareResult result;
        ASSERT_TRUE(camera.harness().Prepare(0, c.requested, 64, 1, &result)) << HarnessLog::Dump();
        EXPECT_EQ(result.count, c.made);
        EXPECT_EQ(camera.scenario->Count("DSAnnounceBuffer"), c.made);
        // A second allocation on a live pool is refused with a message instead of replacing
        // buffers that are in use.
        unsigned count = 16, alignment = 64;
        HarnessLog::Clear();
        EXPECT_FALSE(camera->AllocateBuffers(0, &count, &alignment));
        EXPECT_TRUE(HarnessLog::Contains("Camera 1: Buffers already allocated", LOG_LEVEL_ERROR));
    }
}

// Each row makes the allocation give up at a different point, and the same two balances are
// checked for all: streams opened against closed, buffers announced against revoked.
TEST(GTLCameraBuffers, RefusedPoolsLogWhyAndCloseTheStream)
{
    struct Case
    {
        const char* name;
        std::string format;
        const char* keys;
        unsigned options;
        const char* message;
    };
    // The frame is 64 * 48 = 3,072 bytes, so a payload of 100 cannot hold it. The rows with 0x10
    // let the producer allocate the buffers; its base is then 64 bytes past a multiple of 4096 and
    // misses the alignment requested below.
    const Case cases[] = {
        {"payload below the frame", "Mono8", "payload=100", 0,
         "Camera 1: Incorrect payload size reported (100 / 3072)"},
        {"14-bit containers", "Mono14", "", 0, "Camera 1: 14-bit samples in 16-bit containers cannot be packed"},
        {"producer base off the alignment", "Mono8", "alignment=4096 baseoffset=64", 0x10,
         "Camera 1: HW capture buffer base"},
        {"announce refused", "Mono8", "fail=announce=-1010", 0,
         "Camera 1: Failed to register HW capture buffer (-1010)"},
        {"producer allocation refused", "Mono8", "fail=alloc=-1010", 0x10,
         "Camera 1: Failed to allocate HW capture buffer (-1010)"},
        {"no stream", "Mono8", "fail=streams", 0, "Camera 1: Failed to enumerate available streams"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TableShape table;
        table.format = c.format;
        OpenedCamera camera;
        ASSERT_TRUE(camera.Open(Profile(table, c.keys, c.options)));
        HarnessLog::Clear();
        unsigned count = 16, alignment = 4096;
        EXPECT_FALSE(camera->AllocateBuffers(0, &count, &alignment));
        EXPECT_TRUE(StartsWithLine(c.message, LOG_LEVEL_ERROR)) << HarnessLog::Dump();
        // Compares the two counts instead of naming a number, so it also holds for a refusal that
        // comes before a stream is opened, where both are 0.
        EXPECT_EQ(camera.scenario->Count("DevOpenDataStream"), camera.scenario->Count("DSClose"))
            << "the stream is closed again";
        // Only calls that returned 0 announced a buffer, so a refused one must not be revoked. The
        // two announcing calls are added up because bit 0x10 decides which of them is used.
        EXPECT_EQ(CallsWith(*camera.scenario, "DSAnnounceBuffer", "-> 0") +
                      CallsWith(*camera.scenario, "DSAllocAndAnnounceBuffer", "-> 0"),
                  camera.scenario->Count("DSRevokeBuffer"))
            << "every announced buffer is revoked";
    }
}

// ---- Frames ----

struct StreamCase
{
    // Becomes the last part of the test name, so it has to be unique and made of letters, digits
    // and underscores, as GoogleTest requires.
    const char* name;
    std::string format;      // pixel format of the camera
    unsigned options;        // DeviceOptions
    std::string interface;   // interface type
    // Passed to FillPattern to build the expected bytes. It differs from the camera's own format
    // where the frame is converted, for example Mono12 containers arriving as Packed.
    SampleLayout delivered;  // layout of the delivered frame bytes
    // Decides both the expected tick rate and the expected distance between two frames.
    bool hostTimestamps;     // nominal frame times of the performance counter
};

// Lets GoogleTest print a failing case by its name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const StreamCase& c)
{
    return out << c.name;
}

class GTLCameraStream : public ::testing::TestWithParam<StreamCase>
{};

TEST_P(GTLCameraStream, DeliversThePatternInTheExpectedLayoutWithTimestamps)
{
    const StreamCase& c = GetParam();
    TableShape table;
    table.format = c.format;
    // The alignment=4096 makes producer-allocated buffers meet the 4096 that Prepare asks for;
    // without it the rows with 0x10 could be refused at the allocation.
    CameraProfile profile = Profile(table, "timestamp=interface nstimestamps=1 alignment=4096", c.options);
    profile.interfaceType = c.interface;
    OpenedCamera camera;
    ASSERT_TRUE(camera.Open(profile));
    CaptureHarness::PrepareResult prepared;
    ASSERT_TRUE(camera.harness().Prepare(0, 16, 4096, 1, &prepared)) << HarnessLog::Dump();
    EXPECT_EQ(prepared.count, 16u);
    const bool mono8 = c.format == "Mono8";
    // 3,072 bytes for Mono8 and 64 * 48 * 1.5 = 4,608 for every 12-bit format. The container row
    // expects 4,608 as well, although its unconverted samples take 6,144 bytes.
    const unsigned frameSize = mono8 ? 64 * 48 : 64 * 48 * 3 / 2;
    EXPECT_EQ(camera.scenario->Count(c.options & 0x10 ? "DSAllocAndAnnounceBuffer" : "DSAnnounceBuffer"), 16u);

    // Drops the calls of opening and allocation, so the counts below belong to the start and the
    // frames after it.
    camera.scenario->ClearCalls();
    ASSERT_TRUE(camera.harness().Start(0)) << HarnessLog::Dump();
    // Fewer than the 16 buffers, because the harness holds on to delivered frames here: the test
    // compares them afterwards without having to give any back.
    const unsigned frames = 6;
    ASSERT_TRUE(camera.harness().WaitForDelivered(0, frames, 10000)) << HarnessLog::Dump();
    // Bit 0x4 replaces the bulk flush by one DSQueueBuffer per buffer. At least 16 are expected,
    // not exactly 16, since buffers may be queued again while frames run. Without the bit the
    // start makes exactly two flush calls, and streaming adds no more.
    if (c.options & 0x4)
    {
        EXPECT_EQ(camera.scenario->Count("DSFlushQueue"), 0u);
        EXPECT_GE(camera.scenario->Count("DSQueueBuffer"), 16u) << "each buffer queued on its own";
    }
    else
        EXPECT_EQ(camera.scenario->Count("DSFlushQueue"), 2u);

    unsigned domain = 0, flags = 0;
    uint64_t ticks = 0;
    camera->GetTimeStampInfo(0, &domain, &ticks, &flags);
    // 200 frames per second give 1,000,000,000 / 200 = 5,000,000 ns between producer stamps. Host
    // stamps use counter ticks instead: a counter of 10,000,000 per second would give 50,000.
    const uint64_t period = c.hostTimestamps ? OS_QueryPerformanceFrequency() / 200 : 5000000;
    EXPECT_EQ(ticks, c.hostTimestamps ? OS_QueryPerformanceFrequency() : 1000000000ull);

    const std::vector<FRAME_DESC*> held = camera.harness().Held(0);
    // An ASSERT, because the loop below indexes the first six entries and must not run past a
    // shorter list.
    ASSERT_GE(held.size(), frames);
    PATTERN_FORMAT format;
    format.width = 64;
    format.height = 48;
    format.bits = mono8 ? 8 : 12;
    format.layout = c.delivered;
    std::vector<uint8_t> expected(PatternFrameBytes(format));
    for (unsigned i = 0; i < frames; ++i)
    {
        const FRAME_DESC& frame = *held[i];
        EXPECT_EQ(frame.frameNumber, i);
        EXPECT_EQ(frame.frameSize, frameSize);
        // Rounds up to the next multiple of 4096: 3,072 becomes 4,096 and 4,608 becomes 8,192.
        EXPECT_EQ(frame.paddedFrameSize, (frameSize + 4095) / 4096 * 4096);
        EXPECT_EQ(frame.framesInBuffer, 1u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(frame.data) % 4096, 0u);
        // The pattern depends on the frame index, so a skipped, repeated or swapped frame fails
        // the comparison even if its layout is right.
        FillPattern(format, i, expected.data(), expected.size());
        // The smaller of the two sizes keeps memcmp inside the expected data. In the container row
        // it limits the check to the first 4,608 of 6,144 bytes.
        EXPECT_EQ(std::memcmp(frame.data, expected.data(), std::min<size_t>(frameSize, expected.size())), 0)
            << "frame " << i;
        if (i > 0)
        {
            // Exact equality is possible because the steps are nominal: neither clock source may
            // show the jitter of the thread that takes the frames.
            EXPECT_EQ(frame.timestamp - held[i - 1]->timestamp, period) << "frame " << i;
        }
        else if (c.hostTimestamps)
        {
            EXPECT_EQ(frame.timestamp, 0u) << "nominal times start at 0";
        }
    }
    EXPECT_TRUE(camera.harness().Violations(0).empty());
    EXPECT_TRUE(camera.harness().Stop(0)) << HarnessLog::Dump();
}

// Rows are best read in pairs that differ in one thing. Mono12Packed stays GigEPacked without 0x8
// and becomes Packed with it, yet with the same bit on U3V it stays as it came. Mono12 is packed
// by default, and 0x2 turns that off.
const StreamCase kStreamCases[] = {
    {"Mono8", "Mono8", 0, "GEV", SampleLayout::Bits8, false},
    {"Mono12ContainersArePacked", "Mono12", 0, "GEV", SampleLayout::Packed, false},
    {"GigEPackedGoesOutAsItCame", "Mono12Packed", 0, "GEV", SampleLayout::GigEPacked, false},
    {"GigEPackedConvertedWithBit8", "Mono12Packed", 0x8, "GEV", SampleLayout::Packed, false},
    {"GigEPackedOnUsbIsNotConverted", "Mono12Packed", 0x8, "U3V", SampleLayout::GigEPacked, false},
    {"Bit2LeavesContainersUnconverted", "Mono12", 0x2, "GEV", SampleLayout::Container16, false},
    {"Bit1TimedWaits", "Mono12", 0x1, "GEV", SampleLayout::Packed, false},
    {"Bit4QueuesOneByOne", "Mono8", 0x4, "GEV", SampleLayout::Bits8, false},
    {"Bit10ProducerBuffersMono8", "Mono8", 0x10, "GEV", SampleLayout::Bits8, false},
    {"Bit10ProducerBuffersMono12", "Mono12", 0x10, "GEV", SampleLayout::Packed, false},
    {"Bit20HostTimestampsMono8", "Mono8", 0x20, "GEV", SampleLayout::Bits8, true},
    {"Bit20HostTimestampsMono12", "Mono12", 0x20, "GEV", SampleLayout::Packed, true},
};

INSTANTIATE_TEST_SUITE_P(Options, GTLCameraStream, ::testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GTLCameraStreaming, StopsAndStartsTwiceAndCountsFromZeroEachTime)
{
    OpenedCamera camera;
    ASSERT_TRUE(camera.Open(Profile({}, "nstimestamps=1")));
    // RETURN_AT_ONCE gives each frame back on delivery. Without it the 16 buffers would run out
    // long before the 40 frames awaited below.
    ASSERT_TRUE(camera.harness().Prepare(0, 16, 64, 1, nullptr, CaptureHarness::RETURN_AT_ONCE));
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        // The harness goes on counting across both rounds, so the second round has to wait for its
        // own start plus 40; waiting for 40 alone would succeed at once.
        const uint64_t before = camera.harness().Delivered(0);
        ASSERT_TRUE(camera.harness().Start(0)) << HarnessLog::Dump();
        ASSERT_TRUE(camera.harness().WaitForDelivered(0, before + 40, 10000)) << "more frames than buffers";
        EXPECT_TRUE(camera.harness().Stop(0)) << HarnessLog::Dump();
        uint64_t frames = 0, lost = 0, other = 0;
        EXPECT_TRUE(camera->GetCaptureStatistic(0, &frames, &lost, &other));
        EXPECT_GE(frames, 40u);
        EXPECT_EQ(other, 0u);
        EXPECT_TRUE(camera.harness().Violations(0).empty());
    }
    // A second stop finds no thread and no event; the answer is the producer's.
    camera.scenario->ClearCalls();
    const bool second = camera->SetAcquisitionState(0, false);
    EXPECT_EQ(camera.scenario->Count("GCUnregisterEvent"), 0u);
    // A stop the producer accepts is one call; a refused one is tried once more, which makes two.
    // Both answers are allowed, but the number of calls has to fit the value returned.
    EXPECT_EQ(camera.scenario->Count("DSStopAcquisition"), second ? 1u : 2u);
}

// The producer refuses every stop, so the error is logged by the first try and by the retry, and
// the general failure line follows. The single GCUnregisterEvent shows that the shutdown of the
// thread goes on despite the refusals.
TEST(GTLCameraStreaming, FailingStopIsRetriedOnceAndTheThreadStillEnds)
{
    OpenedCamera camera;
    ASSERT_TRUE(camera.Open(Profile({}, "fail=stop=-1001")));
    ASSERT_TRUE(camera.harness().Prepare(0, 16, 64, 1, nullptr, CaptureHarness::RETURN_AT_ONCE));
    ASSERT_TRUE(camera.harness().Start(0));
    ASSERT_TRUE(camera.harness().WaitForDelivered(0, 3));
    HarnessLog::Clear();
    // Called directly on the camera and not through the harness, because the false it returns is
    // part of what is checked.
    EXPECT_FALSE(camera->SetAcquisitionState(0, false));
    EXPECT_EQ(HarnessLog::Count("Camera 1: Can't disable acquisition state (-1001)"), 2u) << HarnessLog::Dump();
    EXPECT_TRUE(HarnessLog::Contains("Camera 1: Failed to disable acquisition state", LOG_LEVEL_ERROR));
    EXPECT_EQ(camera.scenario->Count("GCUnregisterEvent"), 1u) << "the stop sequence ran";
}

TEST(GTLCameraStreaming, StartFailuresUndoWhatWasStarted)
{
    struct Case
    {
        const char* keys;
        const char* message;
    };
    // The number after @ is how many calls succeed first, so the second row passes the first flush
    // of the start and fails the second. In the third the producer starts but the camera's
    // AcquisitionStart command cannot be written, which is why the message carries 0 and no
    // producer error.
    const Case cases[] = {
        {"fail=start=-1001", "Camera 1: Failed to set acquisition state (-1001)"},
        {"fail=flush=-1001@1", "Camera 1: Failed to enqueue HW capture buffers (-1001)"},
        {"failregisters=AcquisitionStart", "Camera 1: Failed to set acquisition state (0)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.keys);
        OpenedCamera camera;
        ASSERT_TRUE(camera.Open(Profile({}, c.keys)));
        ASSERT_TRUE(camera.harness().Prepare(0, 16, 64, 1));
        HarnessLog::Clear();
        EXPECT_FALSE(camera->SetAcquisitionState(0, true));
        EXPECT_TRUE(StartsWithLine(c.message, LOG_LEVEL_ERROR)) << HarnessLog::Dump();
        // Whatever point the start reached, each event it registered has to be unregistered again;
        // if it failed before registering, both counts are 0.
        EXPECT_EQ(camera.scenario->Count("GCRegisterEvent"), camera.scenario->Count("GCUnregisterEvent"));
        // The pool stays usable.
        camera.scenario->Write("interface IF0 tltype=GEV\ndevice CAM1 interface=IF0 features=cam.txt\n");
    }
}

// Buffers that cannot be delivered go back to the producer: the pool never drains. Their frames count
// as lost, and the message of each is not repeated for every frame.
TEST(GTLCameraStreaming, UndeliverableBuffersAreQueuedAgain)
{
    struct Case
    {
        // In "bufferinfo*40@1" one call succeeds and the next 40 fail. No error code is given, and
        // the messages below show that -1001 is then used.
        const char* keys;
        const char* message;
    };
    // The buffer-info calls that succeed first are the allocation's probes.
    const Case cases[] = {
        {"eventsize=8 fail=bufferinfo*40@1", "Camera 1: No buffer reference in data callback (-1001)"},
        {"timestamp=interface fail=bufferinfo*40@2", "Camera 1: Failed to get TS info at data callback (-1001)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.keys);
        OpenedCamera camera;
        ASSERT_TRUE(camera.Open(Profile({}, c.keys)));
        // Frames are returned at once, so only the failing calls can hold buffers back. With 40
        // failures and a pool of 16, keeping the dropped buffers would empty the pool before the
        // first good frame.
        ASSERT_TRUE(camera.harness().Prepare(0, 16, 64, 1, nullptr, CaptureHarness::RETURN_AT_ONCE));
        ASSERT_TRUE(camera.harness().Start(0));
        ASSERT_TRUE(camera.harness().WaitForDelivered(0, 30, 10000)) << "40 dropped buffers of 16 came back\n"
                                                                     << HarnessLog::Dump();
        EXPECT_TRUE(HarnessLog::Contains(c.message, LOG_LEVEL_ERROR)) << HarnessLog::Dump();
        EXPECT_LT(HarnessLog::Count(c.message, LOG_LEVEL_ERROR), 10u) << "40 failures, throttled";
        uint64_t frames = 0, lost = 0, other = 0;
        EXPECT_TRUE(camera->GetCaptureStatistic(0, &frames, &lost, &other));
        // Each failing call costs one frame, so all 40 have to appear as lost even though the log
        // shows fewer than 10 messages.
        EXPECT_GE(lost, 40u);
        EXPECT_TRUE(camera.harness().Stop(0));
    }
}

TEST(GTLCameraStreaming, AnEventWaitErrorEndsTheThreadWithAMessage)
{
    OpenedCamera camera;
    // Five event waits succeed and the sixth fails, so exactly five frames can be delivered.
    ASSERT_TRUE(camera.Open(Profile({}, "fail=event=-1001@5")));
    ASSERT_TRUE(camera.harness().Prepare(0, 16, 64, 1, nullptr, CaptureHarness::RETURN_AT_ONCE));
    ASSERT_TRUE(camera.harness().Start(0));
    ASSERT_TRUE(camera.harness().WaitForDelivered(0, 5));
    // The message is written by the streaming thread at some moment after the fifth frame, so the
    // test polls for up to two seconds instead of looking once.
    EXPECT_TRUE(acqtest::Eventually(
        [] { return HarnessLog::Contains("Camera 1: Waiting for new buffers failed (-1001)", LOG_LEVEL_ERROR); },
        std::chrono::seconds(2)))
        << HarnessLog::Dump();
    EXPECT_EQ(camera.harness().Delivered(0), 5u);
    // Stopping still has to succeed after the thread has already ended by itself.
    EXPECT_TRUE(camera.harness().Stop(0));
}

// With an outside signal the camera reports no frame rate: the thread waits without a time-out and
// stamps each frame with the counter when it takes it.
TEST(GTLCameraStreaming, NoFrameRateWaitsWithoutLimitAndStampsAtReception)
{
    // Bit 0x20 alone would give evenly spaced nominal times, which need a frame rate.
    // SYNC_EXTERNAL_GRABBER takes the rate away, so real counter readings are all that is left.
    CameraProfile profile = Profile({}, "", 0x1 | 0x20);
    profile.syncMode = SYNC_EXTERNAL_GRABBER;
    OpenedCamera camera;
    ASSERT_TRUE(camera.Open(profile));
    ASSERT_TRUE(camera.harness().Prepare(0, 16, 64, 1)) << HarnessLog::Dump();
    // Read before the start and again after the fourth delivery, so the two readings bracket every
    // stamp checked below.
    const uint64_t before = OS_QueryPerformanceCounter();
    ASSERT_TRUE(camera.harness().Start(0));
    ASSERT_TRUE(camera.harness().WaitForDelivered(0, 4)) << HarnessLog::Dump();
    const uint64_t after = OS_QueryPerformanceCounter();
    const auto held = camera.harness().Held(0);
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_GE(held[i]->timestamp, before) << "frame " << i;
        EXPECT_LE(held[i]->timestamp, after) << "frame " << i;
        if (i > 0)
        {
            // Equal stamps are allowed, since two frames taken in quick succession can read the
            // same counter tick.
            EXPECT_GE(held[i]->timestamp, held[i - 1]->timestamp);
        }
    }
    EXPECT_TRUE(camera.harness().Stop(0));
}

// A camera whose payload is not reported decides the packing at its first frame; 14-bit containers
// found then are logged once and their buffers go back to the producer.
TEST(GTLCameraStreaming, PackingDecidedAtTheFirstFrame)
{
    struct Case
    {
        std::string format;
        bool delivered;
    };
    for (const Case& c : {Case{"Mono12", true}, Case{"Mono12Packed", true}, Case{"Mono14", false}})
    {
        SCOPED_TRACE(c.format);
        TableShape table;
        table.format = c.format;
        // With the line removed and payload=none, no size is reported at all. The packed estimate
        // is 64 * 48 * 1.5 = 4,608 bytes; doubled to 9,216 it holds the 6,144 bytes of a frame in
        // 16-bit containers.
        CameraProfile profile = Profile(table, "payload=none nstimestamps=1");
        // Without PayloadSize the frame size (packed) doubled makes room for containers.
        profile.table.replace(profile.table.find("int PayloadSize"),
                              std::string("int PayloadSize category=ImageFormatControl access=RO value=0\n").size(),
                              "");
        OpenedCamera camera;
        ASSERT_TRUE(camera.Open(profile));
        ASSERT_TRUE(camera.harness().Prepare(0, 16, 64, 1)) << HarnessLog::Dump();
        ASSERT_TRUE(camera.harness().Start(0));
        // Mono14 cannot be refused at the allocation here, as nothing is known before a frame
        // arrives. More than 16 + 3 queue calls means that at least four buffers went round again,
        // even if the first 16 calls only filled the queue.
        if (!c.delivered)
        {
            // Frames come and are dropped: their buffers are queued again.
            EXPECT_TRUE(acqtest::Eventually([&] { return camera.scenario->Count("DSQueueBuffer") > 16u + 3u; },
                                            std::chrono::seconds(5)))
                << "dropped buffers were queued again";
            EXPECT_EQ(camera.harness().Delivered(0), 0u);
            EXPECT_EQ(
                HarnessLog::Count("Camera 1: 14-bit samples in 16-bit containers cannot be packed; frames dropped"), 1u)
                << HarnessLog::Dump();
            EXPECT_TRUE(camera.harness().Stop(0));
            continue;
        }
        ASSERT_TRUE(camera.harness().WaitForDelivered(0, 3)) << HarnessLog::Dump();
        PATTERN_FORMAT format;
        format.width = 64;
        format.height = 48;
        format.bits = 12;
        // Containers are converted to Packed, while data that arrives packed passes through in its
        // GigE layout, as without bit 0x8 in the table of stream cases.
        format.layout = c.format == "Mono12" ? SampleLayout::Packed : SampleLayout::GigEPacked;
        std::vector<uint8_t> expected(PatternFrameBytes(format));
        const auto held = camera.harness().Held(0);
        for (unsigned i = 0; i < 3; ++i)
        {
            FillPattern(format, i, expected.data(), expected.size());
            EXPECT_EQ(std::memcmp(held[i]->data, expected.data(), expected.size()), 0) << "frame " << i;
        }
        EXPECT_TRUE(camera.harness().Stop(0));
    }
}

// Releases from another thread while the streaming thread delivers (run under ThreadSanitizer).
TEST(GTLCameraStreaming, ReleasesFromAnotherThreadWhileFramesArrive)
{
    TableShape table;
    table.format = "Mono12";
    table.fps = 1000;
    OpenedCamera camera;
    ASSERT_TRUE(camera.Open(Profile(table, "nstimestamps=1")));
    ASSERT_TRUE(camera.harness().Prepare(0, 16, 64, 1)) << HarnessLog::Dump();
    // Read by the releasing thread and written by the test, hence atomic.
    std::atomic<bool> done{false};
    // Gives back whatever is held about once a millisecond. Held and Release are thus called from
    // here while deliveries go on, which is the overlap this test is about.
    std::thread releaser([&] {
        while (!done.load())
        {
            for (FRAME_DESC* frame : camera.harness().Held(0))
                camera.harness().Release(0, frame);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(camera.harness().Start(0));
    // 200 frames through 16 buffers can only arrive if the releases bring buffers back. The result
    // is kept and checked after the join, because leaving the test at this point with a joinable
    // std::thread would end the program through std::terminate.
    const bool arrived = camera.harness().WaitForDelivered(0, 200, 20000);
    // Stopped while the releasing thread still runs, so releases overlap the stop as well as the
    // streaming.
    EXPECT_TRUE(camera.harness().Stop(0));
    done.store(true);
    releaser.join();
    EXPECT_TRUE(arrived) << HarnessLog::Dump();
    EXPECT_TRUE(camera.harness().Violations(0).empty());
}

// ---- Producers that say what is not so ----

// A Mono12 camera of at most 640 x 480 sending 64 x 48 frames in 16-bit containers (6,144 bytes).
CameraProfile SmallSensor(const std::string& keys, unsigned options = 0)
{
    TableShape table;
    table.format = "Mono12";
    CameraProfile profile = Profile(table, keys, options);
    // Lowers the maxima of Width and Height only; SensorWidth and SensorHeight stay at 4096. The
    // largest frame then is 640 * 480 * 2 = 614,400 bytes. Each search text has to match
    // CameraTable exactly, or replace throws.
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"min=16 max=4096 inc=16", "min=16 max=640 inc=16"},
          {"min=2 max=4096 inc=2", "min=2 max=480 inc=2"}})
        profile.table.replace(profile.table.find(from), from.size(), to);
    return profile;
}

// 6,144 bytes, the size of a frame as it arrives. Packing shortens it to 4,608, so this marks the
// end of what the producer writes, not of the converted picture.
constexpr uint32_t CONTAINER_FRAME = 64 * 48 * 2;

// A payload beyond four frames of the largest format the camera lists (640 x 480 in 16-bit containers)
// is refused when the pool is made; no buffer of that size is ever asked for.
TEST(GTLCameraProducers, AnOverstatedPayloadIsRefusedAtAllocation)
{
    // The limit is 4 * 614,400 = 2,457,600 bytes. The second value is 2 to the power of 32, which
    // would become 0 if it were cut to 32 bits and so slip past the comparison.
    for (const char* payload : {"100000000", "4294967296"})
    {
        SCOPED_TRACE(payload);
        OpenedCamera camera;
        ASSERT_TRUE(camera.Open(SmallSensor(std::string("payload=") + payload)));
        HarnessLog::Clear();
        unsigned count = 16, alignment = 64;
        EXPECT_FALSE(camera->AllocateBuffers(0, &count, &alignment));
        EXPECT_TRUE(HarnessLog::HasLine(std::string("Camera 1: Payload size reported (") + payload +
                                            " bytes) is more than 4 times the largest frame the camera lists (614400 "
                                            "bytes)",
                                        LOG_LEVEL_ERROR))
            << HarnessLog::Dump();
        // The refusal has to come before the first buffer is made, not after memory of that size
        // was requested.
        EXPECT_EQ(camera.scenario->Count("DSAnnounceBuffer"), 0u);
        EXPECT_EQ(camera.scenario->Count("DSClose"), 1u) << "the stream is closed again";
    }
}

// A payload three times the frame, and a filled size far beyond the buffer: only the frame is
// converted. The producer's buffers start as guard bytes; every byte behind the frame keeps them.
TEST(GTLCameraProducers, OnlyTheFrameIsConvertedWhateverThePayloadOrFilledSize)
{
    // 18,432 is 3 * 6,144: above one frame but below the limit of four largest frames, so the pool
    // is made. The second row also has the producer report a nonsense filled size.
    for (const char* keys :
         {"payload=18432 alignment=64 nstimestamps=1", "payload=18432 alignment=64 nstimestamps=1 garbage=filled"})
    {
        SCOPED_TRACE(keys);
        OpenedCamera camera;
        // Bit 0x10 is needed because the guard bytes are in the producer's own buffers.
        ASSERT_TRUE(camera.Open(SmallSensor(keys, 0x10)));
        ASSERT_TRUE(camera.harness().Prepare(0, 16, 64, 1)) << HarnessLog::Dump();
        ASSERT_TRUE(camera.harness().Start(0));
        ASSERT_TRUE(camera.harness().WaitForDelivered(0, 3)) << HarnessLog::Dump();
        PATTERN_FORMAT format;
        format.width = 64;
        format.height = 48;
        format.bits = 12;
        format.layout = SampleLayout::Packed;
        std::vector<uint8_t> expected(PatternFrameBytes(format));
        const auto held = camera.harness().Held(0);
        for (unsigned i = 0; i < 3; ++i)
        {
            FillPattern(format, i, expected.data(), expected.size());
            EXPECT_EQ(std::memcmp(held[i]->data, expected.data(), expected.size()), 0) << "frame " << i;
            size_t touched = 0;
            // Starts at 6,144 because the arriving containers overwrite the guard bytes up to
            // there. A conversion that trusted the payload or the filled size would write into the
            // 12,288 bytes behind, where 0xA5 must still stand.
            for (uint32_t k = CONTAINER_FRAME; k < 18432; ++k)
                touched += held[i]->data[k] != 0xA5;
            EXPECT_EQ(touched, 0u) << "bytes behind frame " << i;
        }
        EXPECT_TRUE(camera.harness().Stop(0));
    }
}

// Buffer references that name no buffer drop every frame, with one message and not one per frame; the
// buffers go back to the producer and the frames count as lost. Timestamps that jump about are passed
// on as they are.
TEST(GTLCameraProducers, GarbageBufferInformationDropsOrPassesFramesWithoutFlooding)
{
    // The same bad reference is tried with the usual event data and with events of 8 bytes; both
    // have to end in the same message and the same loss count.
    for (const char* keys : {"garbage=user", "garbage=user eventsize=8"})
    {
        SCOPED_TRACE(keys);
        OpenedCamera camera;
        ASSERT_TRUE(camera.Open(Profile({}, keys)));
        ASSERT_TRUE(camera.harness().Prepare(0, 16, 64, 1)) << HarnessLog::Dump();
        ASSERT_TRUE(camera.harness().Start(0));
        // Waits for 16 + 40 queue calls, more than the pool could supply without dropped buffers
        // coming back. The result is not used, as the next line repeats the check and reports the
        // failure.
        acqtest::Eventually([&] { return CallsWith(*camera.scenario, "DSQueueBuffer", "") >= 16u + 40u; },
                            std::chrono::seconds(10));
        EXPECT_GE(camera.scenario->Count("DSQueueBuffer"), 16u + 40u) << "dropped buffers were queued again";
        EXPECT_EQ(camera.harness().Delivered(0), 0u);
        EXPECT_GE(HarnessLog::Count("Camera 1: Invalid buffer reference in data callback", LOG_LEVEL_ERROR), 1u);
        EXPECT_LT(HarnessLog::Count("Camera 1: Invalid buffer reference in data callback", LOG_LEVEL_ERROR), 10u);
        uint64_t frames = 0, lost = 0, other = 0;
        EXPECT_TRUE(camera->GetCaptureStatistic(0, &frames, &lost, &other));
        EXPECT_GE(lost, 40u);
        EXPECT_TRUE(camera.harness().Stop(0));
    }
    // Only the arrival of frames is checked here, since stamps that jump about give nothing to
    // compare with.
    OpenedCamera camera;
    ASSERT_TRUE(camera.Open(Profile({}, "nstimestamps=1 garbage=timestamp")));
    ASSERT_TRUE(camera.harness().Prepare(0, 16, 64, 1)) << HarnessLog::Dump();
    ASSERT_TRUE(camera.harness().Start(0));
    EXPECT_TRUE(camera.harness().WaitForDelivered(0, 5)) << HarnessLog::Dump();
    EXPECT_TRUE(camera.harness().Stop(0));
}

// A producer that names a timestamp frequency but stamps no buffer: the frames are stamped on the host,
// in the unit the camera reports, instead of all being dropped.
TEST(GTLCameraProducers, NoBufferTimestampsFallBackToTheHostClock)
{
    OpenedCamera camera;
    // Without a count or a start the failure applies to every buffer-info call, so the probe made
    // during the allocation already fails. Prepare still has to succeed: the camera changes its
    // clock there instead of refusing the pool.
    ASSERT_TRUE(camera.Open(Profile({}, "timestamp=interface fail=bufferinfo")));
    ASSERT_TRUE(camera.harness().Prepare(0, 16, 64, 1)) << HarnessLog::Dump();
    EXPECT_TRUE(HarnessLog::HasLine(
        "Camera 1: No buffer timestamps from the producer (-1001): frames are stamped by the host", LOG_LEVEL_ERROR))
        << HarnessLog::Dump();
    unsigned domain = 0, flags = 0;
    uint64_t ticks = 0;
    // The reported rate has to change together with the stamps; host counter values read at the
    // producer's frequency would give wrong times.
    camera->GetTimeStampInfo(0, &domain, &ticks, &flags);
    EXPECT_EQ(ticks, OS_QueryPerformanceFrequency());
    ASSERT_TRUE(camera.harness().Start(0));
    EXPECT_TRUE(camera.harness().WaitForDelivered(0, 5)) << HarnessLog::Dump();
    // The absence of this message shows that the producer is no longer asked for the stamp of each
    // frame, which would fail and drop it.
    EXPECT_EQ(HarnessLog::Count("Failed to get TS info"), 0u);
    EXPECT_TRUE(camera.harness().Stop(0));
}

}  // namespace
