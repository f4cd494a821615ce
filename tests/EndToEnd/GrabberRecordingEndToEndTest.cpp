// Frame-grabber plugins recording inside the node: AcqHub and one AcqNode whose cameras come from the
// KYFGLib, eBUS and uEye stand-ins, driven by the real acqctl. Each test records and then reads what
// the node wrote: every frame of a data file must be a frame of the stand-in's pattern, in the layout
// the recording keeps, and its timestamp must sit as many frame periods after the previous one as the
// pattern's frame number moved on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "ClusterFixture.h"
#include "Copied.h"
#include "ImageFormat.h"
#include "ListedSettings.h"
#include "MediaRecords.h"
#include "PatternGenerator.h"
#include "PixelFormat.h"
#include "PatternFrames.h"
#include "RecordedScene.h"

namespace e2e
{
namespace
{

// The ID of a device's setting `name` in acqctl param-list output; -1 when it is not listed.
int ParameterId(const std::string& list, uint32_t device, const std::string& name)
{
    const std::map<std::string, ListedSetting> settings = ParseSettings(list, device);
    const auto setting = settings.find(name);
    return setting == settings.end() ? -1 : setting->second.id;
}

// The entry ID of `entry` of a device's setting `id`; -1 when it is not offered.
int EntryId(const std::string& list, uint32_t device, int id, const std::string& entry)
{
    for (const auto& [name, setting] : ParseSettings(list, device))
        if (setting.id == id && id >= 0)
        {
            const auto found = setting.entries.find(entry);
            return found == setting.entries.end() ? -1 : found->second;
        }
    return -1;
}

class GrabberRecording : public ClusterTest
{
protected:
    void SetUp() override
    {
        SetUpClusterWithAcqctl();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_disk = NewDirectory("disk0");
        m_standIn = NewDirectory("stand-in");
    }

    // global.cfg and local.cfg of one node with `cameras` cameras recording to the disk; `sections`:
    // its capture-hardware sections.
    void WriteNodeConfig(uint32_t cameras, const std::string& sections)
    {
        WriteConfig("global.cfg", GlobalCfg(kClusterName, "127.0.0.1, 0.0.0.0", 1) +
                                      "CamerasConnectedToNode1 = " + std::to_string(cameras) + "\n");
        WriteConfig("local.cfg", LocalCfg(1) + "RecordingStorage1 = \"" + m_disk.string() + "\"\n" + sections);
    }

    // Manager and node started, the node IDLE and its cameras allocated.
    void StartPoweredNode(uint32_t lastCamera)
    {
        StartManager();
        StartNode(1);
        ASSERT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 1)) << "the node did not become IDLE";
        ASSERT_TRUE(PowerOnWithAcqctl({lastCamera}));
    }

    // Preview started and stopped again.
    void PreviewBriefly()
    {
        int code = 0;
        std::string out = Acqctl({"preview-start"}, &code);
        EXPECT_EQ(code, 0) << out;
        EXPECT_TRUE(NodeLogShows(1, "Preview started"));
        std::this_thread::sleep_for(500ms);
        out = Acqctl({"preview-stop"}, &code);
        EXPECT_EQ(code, 0) << out;
        EXPECT_TRUE(NodeLogShows(1, "Preview stopped"));
        ASSERT_TRUE(NodesReportWithAcqctl("IDLE", 30s, 1));
    }

    // The acqctl run of a parameter change and its apply; both succeed.
    std::string SetAndApply(const std::string& devices, const std::vector<std::string>& assignments)
    {
        int code = 0;
        std::vector<std::string> arguments{"param-set", "camera", devices};
        arguments.insert(arguments.end(), assignments.begin(), assignments.end());
        std::string out = Acqctl(arguments, &code);
        EXPECT_EQ(code, 0) << out;
        std::string applied = Acqctl({"apply", "camera", devices}, &code);
        EXPECT_EQ(code, 0) << applied;
        return out + applied;
    }

    // The "<id>=<value>" assignments of frame rate and exposure (microseconds) of every camera, whose
    // IDs acqctl param-list gives; empty (and a failure) when a camera lacks either.
    std::vector<std::string> RateAndExposure(uint32_t cameras, double fps, double exposure)
    {
        int code = 0;
        const std::string list = Acqctl({"param-list", "camera"}, &code);
        EXPECT_EQ(code, 0) << list;
        const int rate = ParameterId(list, 1, "Frame rate");
        const int time = ParameterId(list, 1, "Exposure time, µs");
        for (uint32_t device = 1; device <= cameras; ++device)
            if (rate < 0 || time < 0 || ParameterId(list, device, "Frame rate") != rate ||
                ParameterId(list, device, "Exposure time, µs") != time)
            {
                ADD_FAILURE() << "camera " << device << " lists other frame-rate or exposure settings:\n" << list;
                return {};
            }
        char text[2][64];
        std::snprintf(text[0], sizeof(text[0]), "%d=%.1f", rate, fps);
        std::snprintf(text[1], sizeof(text[1]), "%d=%.1f", time, exposure);
        return {text[0], text[1]};
    }

    // A raw recording that goes on until each of cameras 1 .. `cameras` has `frames` frames on the disk:
    // the scene directory on the disk ("" after a failure). Keeps the frames the node reported lost.
    fs::path Record(uint32_t cameras, size_t frames)
    {
        const size_t stopped = CountOf(NodeLog(1), "Recording stopped");
        std::string failure;
        const std::string ids = RecordUntilWithAcqctl(
            [&](const std::string& scene) {
                for (uint32_t id = 1; id <= cameras; ++id)
                    if (RecordsOnDisk(m_disk / scene, id) < frames)
                        return false;
                return true;
            },
            30s * kSlowdown, {}, 1, &failure);
        EXPECT_FALSE(ids.empty()) << failure;
        if (ids.empty())
            return {};
        int code = 0;
        const std::string out = Acqctl({"rec-info", (m_disk / ids).string()}, &code);
        EXPECT_EQ(code, 0) << out;
        EXPECT_TRUE(Has(out, "all checks passed")) << out;
        // The statistics come just before the stop in the log.
        EXPECT_TRUE(WaitUntil([&] { return CountOf(NodeLog(1), "Recording stopped") > stopped; }, 10s * kSlowdown));
        const std::string log = NodeLog(1);
        const size_t statistics = log.rfind("Statistic (Captured / Dropped");
        EXPECT_NE(statistics, std::string::npos) << log;
        m_statistics = statistics == std::string::npos ? "" : log.substr(statistics);
        return m_disk / ids;
    }

    // The frames the node reported lost for the camera at the last recording's stop; -1 when it
    // reported none or could not count them.
    long long ReportedLost(uint32_t id) const
    {
        const std::string prefix = "Camera " + std::to_string(id) + ": ";
        const size_t line = m_statistics.find(prefix);
        if (line == std::string::npos)
            return -1;
        const size_t lost = m_statistics.find('/', line);
        return lost == std::string::npos ? -1 : std::strtoll(m_statistics.c_str() + lost + 1, nullptr, 10);
    }

    // The camera's recording read back and checked against the pattern, with at least `frames` frames,
    // and every frame period of its span recorded or reported lost; false after a failure.
    bool CheckCamera(const fs::path& scene, uint32_t id, const PATTERN_FORMAT& format, uint64_t period, size_t frames,
                     RecordedCamera* camera)
    {
        SCOPED_TRACE("camera " + std::to_string(id));
        const ::testing::AssertionResult read = ReadRecordedCamera(scene, id, camera);
        EXPECT_TRUE(read);
        if (!read)
            return false;
        size_t recorded = 0;
        const ::testing::AssertionResult pattern = HoldsPatternFrames(*camera, format, period, &recorded);
        EXPECT_TRUE(pattern);
        EXPECT_GE(recorded, frames);
        if (!pattern || recorded == 0)
            return false;
        // The pattern check has tied every gap between records to whole frame periods.
        const uint64_t span =
            (camera->records.back().Timestamp - camera->records.front().Timestamp + period / 2) / period;
        const uint64_t missing = span + 1 - recorded;
        const long long lost = ReportedLost(id);
        EXPECT_TRUE(missing == 0 || (lost >= 0 && missing <= uint64_t(lost)))
            << missing << " of the " << span + 1 << " frames of the recording's span are missing, the node reported "
            << lost << " lost\n"
            << m_statistics;
        return read && pattern;
    }

    fs::path m_disk;
    fs::path m_standIn;        // scenario files of the SDK stand-ins
    std::string m_statistics;  // the node log from the last recording's statistics on
};

// ---- KAYA frame grabbers ----

// A CoaXPress camera's features: Mono12 at 256 x 64 of a 256 x 256 sensor, 100 fps, with the trigger features the
// camera-control plugins set up.
std::string CxpCameraTable(const std::string& vendor)
{
    return "category Root\n"
           "category DeviceControl\n"
           "string DeviceVendorName category=DeviceControl access=RO value=" +
           vendor +
           "\n"
           "string DeviceModelName category=DeviceControl access=RO value=Test\n"
           "string DeviceSerialNumber category=DeviceControl access=RO value=0001\n"
           "category ImageFormatControl\n"
           "int SensorWidth category=ImageFormatControl access=RO value=256\n"
           "int SensorHeight category=ImageFormatControl access=RO value=256\n"
           "int Width category=ImageFormatControl value=256 min=16 max=256 inc=16\n"
           "int Height category=ImageFormatControl value=64 min=2 max=256 inc=2\n"
           "enum PixelFormat category=ImageFormatControl value=Mono12 "
           "entries=\"Mono8=0x0101,Mono10=0x0102,Mono12=0x0103,Mono14=0x0104\"\n"
           "int PayloadSize category=ImageFormatControl access=RO value=32768\n"
           "category AcquisitionControl\n"
           "enum AcquisitionMode category=AcquisitionControl value=Continuous entries=\"SingleFrame=0,Continuous=2\"\n"
           "float AcquisitionFrameRate category=AcquisitionControl value=100 min=1 max=1000\n"
           "float ExposureTime category=AcquisitionControl value=2000 min=10 max=1000000\n"
           "enum ExposureMode category=AcquisitionControl value=Timed entries=\"Timed=1,TriggerWidth=2,TriggerTimed=3\"\n"
           "enum TriggerSelector category=AcquisitionControl value=FrameStart entries=\"FrameStart=0\"\n"
           "enum TriggerMode category=AcquisitionControl value=Off entries=\"Off=0,On=1\"\n"
           "enum TriggerSource category=AcquisitionControl value=Line1 "
           "entries=\"Line1=1,LinkTrigger0=2,CXPTrigger=3\"\n"
           "enum TriggerActivation category=AcquisitionControl value=RisingEdge "
           "entries=\"RisingEdge=0,FallingEdge=1\"\n"
           "category AnalogControl\n"
           "float Gain category=AnalogControl value=1 min=0 max=24\n"
           "coupling bandwidth=0\n";
}

// The last value written to a grabber feature in the stand-in's write log ("" when none was).
std::string LastWritten(const std::string& log, unsigned device, const std::string& feature)
{
    const std::string prefix = "FG" + std::to_string(device) + " " + feature + "=";
    std::string value;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0)
            value = line.substr(prefix.size());
    return value;
}

// Timestamps of the records.
std::set<uint64_t> Times(const RecordedCamera& camera)
{
    std::set<uint64_t> times;
    for (const DATA_TS& record : camera.records)
        times.insert(Copied(record.Timestamp));
    return times;
}

// The cameras of one grabber are clocked by one timer: each of the second camera's frames taken while
// the first one recorded has a frame of the first camera with the same tick.
::testing::AssertionResult ShareTicks(const RecordedCamera& first, const RecordedCamera& second)
{
    const std::set<uint64_t> times = Times(first);
    if (times.empty())
        return ::testing::AssertionFailure() << "no frames";
    size_t shared = 0;
    for (uint64_t time : Times(second))
    {
        if (time < *times.begin() || time > *times.rbegin())
            continue;
        if (!times.count(time))
            return ::testing::AssertionFailure() << "tick " << time << " of one camera only";
        ++shared;
    }
    if (shared < times.size() / 2)
        return ::testing::AssertionFailure() << "only " << shared << " of " << times.size() << " ticks shared";
    return ::testing::AssertionSuccess();
}

TEST_F(GrabberRecording, KayaGrabbersInSyncRecordPackedMono12OnSharedTicks)
{
    for (const char* vendor : {"KAYA", "Mikrotron"})
        acqtest::WriteFile(m_standIn / (std::string(vendor) + ".features"), CxpCameraTable(vendor));
    std::string scenario = "[system]\nwrite_log = writes.txt\n";
    for (unsigned grabber = 0; grabber < 2; ++grabber)
    {
        const std::string vendor = grabber == 0 ? "KAYA" : "Mikrotron";
        scenario += "[grabber]\nproduct = 0x200\nname = Komodo " + std::to_string(grabber) + "\n";
        for (unsigned link = 0; link < 2; ++link)
            scenario += "[camera]\nvendor = " + vendor + "\nmodel = CXP-" + std::to_string(link) +
                        "\nserial = " + std::to_string(100 * grabber + link) + "\nlink = " + std::to_string(link) +
                        "\nfeatures = " + vendor + ".features\ncontainers = on\n";
    }
    acqtest::WriteFile(m_standIn / "scenario.txt", scenario);
    acqtest::ScopedEnv scenarioVariable("ACQ_SIMKAYA_SCENARIO", (m_standIn / "scenario.txt").string());
    WriteNodeConfig(4, "[Camera 1-4]\nCaptureDevice = \"KAYA Instruments frame grabber\", \"grab_kyfg\"\n"
                       "SyncMode = 1\n"
                       "CameraModel1-2 = \"KAYA\", \"camctl_kaya\"\n"
                       "CameraModel3-4 = \"Mikrotron\", \"camctl_mikrotron\"\n");
    StartPoweredNode(4);
    if (HasFatalFailure())
        return;
    PreviewBriefly();

    // Seeds of the stand-in's pattern: 16 x grabber + camera.
    auto format = [](uint32_t id) {
        PATTERN_FORMAT pattern{256, 64, 1, 12, SampleLayout::Packed, 16 * ((id - 1) / 2) + (id - 1) % 2};
        return pattern;
    };
    std::vector<std::string> rate = RateAndExposure(4, 100, 2000);
    ASSERT_FALSE(rate.empty());
    SetAndApply("all", rate);
    // A second of frames at each rate.
    const fs::path first = Record(4, 100);
    ASSERT_FALSE(first.empty());
    RecordedCamera cameras[4];
    for (uint32_t id = 1; id <= 4; ++id)
    {
        ASSERT_TRUE(CheckCamera(first, id, format(id), 10'000'000, 100, &cameras[id - 1]));
        EXPECT_EQ(Copied(cameras[id - 1].header.TicksPerSecond), 1'000'000'000u);
        EXPECT_EQ(cameras[id - 1].format.PixelFormat, uint32_t(PIXEL_FORMAT_MONO));
        EXPECT_EQ(cameras[id - 1].format.Bits, 12u);
    }
    EXPECT_TRUE(ShareTicks(cameras[0], cameras[1]));
    EXPECT_TRUE(ShareTicks(cameras[2], cameras[3]));

    // 50 fps: the KAYA grabber's clock timer becomes a 10,000 / 10,000 us square wave.
    const size_t logged = acqtest::ReadFile(m_standIn / "writes.txt").size();
    rate = RateAndExposure(4, 50, 2000);
    ASSERT_FALSE(rate.empty());
    SetAndApply("all", rate);
    const std::string writes = acqtest::ReadFile(m_standIn / "writes.txt").substr(logged);
    EXPECT_EQ(LastWritten(writes, 0, "TimerDelay"), "10000") << writes;
    EXPECT_EQ(LastWritten(writes, 0, "TimerDuration"), "10000") << writes;
    const fs::path second = Record(4, 50);
    ASSERT_FALSE(second.empty());
    for (uint32_t id = 1; id <= 4; ++id)
        EXPECT_TRUE(CheckCamera(second, id, format(id), 20'000'000, 50, &cameras[id - 1]));
    EXPECT_TRUE(ShareTicks(cameras[0], cameras[1]));
}

// ---- eBUS: GigE Vision and USB3 Vision cameras ----

// A Mono8 camera of 256 x 64 at 50 fps whose link carries 8,192,000 bytes a second: its frame-rate
// maximum follows the image size (500 fps at this size).
std::string VisionCameraTable()
{
    return "category Root\n"
           "category DeviceControl display=\"Device Control\"\n"
           "string DeviceVendorName category=DeviceControl access=RO value=\"SimVendor\"\n"
           "string DeviceModelName category=DeviceControl access=RO value=\"SimCam\"\n"
           "string DeviceSerialNumber category=DeviceControl access=RO value=\"0000\"\n"
           "category ImageFormatControl display=\"Image Format Control\"\n"
           "int Width category=ImageFormatControl value=256 min=16 max=1024 inc=16\n"
           "int Height category=ImageFormatControl value=64 min=2 max=1024 inc=2\n"
           "enum PixelFormat category=ImageFormatControl entries=\"Mono8=0x01080001\" value=Mono8\n"
           "int PayloadSize category=ImageFormatControl access=RO value=16384\n"
           "category AcquisitionControl display=\"Acquisition Control\"\n"
           "float AcquisitionFrameRate category=AcquisitionControl value=50 min=1 max=1000\n"
           "float ResultingFrameRate category=AcquisitionControl access=RO value=50 min=1 max=1000\n"
           "float ExposureTime category=AcquisitionControl value=1000 min=10 max=100000\n"
           "command AcquisitionStart category=AcquisitionControl\n"
           "command AcquisitionStop category=AcquisitionControl\n"
           "coupling bandwidth=8192000\n";
}

TEST_F(GrabberRecording, EbusGigEAndUsbCamerasRecordPatternFramesWithTheirClocks)
{
    acqtest::WriteFile(m_standIn / "camera.features", VisionCameraTable());
    acqtest::WriteFile(m_standIn / "scenario.txt",
                       "interface NET0 type=network ip=10.0.0.1\n"
                       "interface USB0 type=usb\n"
                       "device G1 interface=NET0 manufacturer=SimInfo model=G1 serial=S1 features=camera.features\n"
                       "device G2 interface=NET0 manufacturer=SimInfo model=G2 serial=S2 features=camera.features\n"
                       "device U1 interface=USB0 manufacturer=SimInfo model=U1 serial=S3 features=camera.features\n");
    acqtest::ScopedEnv scenarioVariable("ACQ_SIMEBUS_SCENARIO", (m_standIn / "scenario.txt").string());
    WriteNodeConfig(3, "[Camera 1-2]\nCaptureDevice = \"GigE\", \"grab_pleora\"\n"
                       "CameraModel = \"Generic camera\", \"camctl_generic\"\n"
                       "[Camera 3]\nCaptureDevice = \"USB\", \"grab_pleora\"\n"
                       "CameraModel = \"Generic camera\", \"camctl_generic\"\n");
    StartPoweredNode(3);
    if (HasFatalFailure())
        return;

    const fs::path scene = Record(3, 50);
    ASSERT_FALSE(scene.empty());
    const PATTERN_FORMAT format{256, 64, 1, 8, SampleLayout::Bits8, 0};
    RecordedCamera cameras[3];
    // GigE: the nominal times of the host counter at 50 fps.
    for (uint32_t id = 1; id <= 2; ++id)
    {
        SCOPED_TRACE("GigE camera " + std::to_string(id));
        ASSERT_TRUE(ReadRecordedCamera(scene, id, &cameras[id - 1]));
        const uint64_t ticks = cameras[id - 1].header.TicksPerSecond;
        ASSERT_GT(ticks, 0u);
        EXPECT_EQ(ticks % 50, 0u) << ticks;
        EXPECT_TRUE(CheckCamera(scene, id, format, ticks / 50, 50, &cameras[id - 1]));
    }
    // USB: the device's nanosecond times.
    ASSERT_TRUE(CheckCamera(scene, 3, format, 20'000'000, 50, &cameras[2]));
    EXPECT_EQ(Copied(cameras[2].header.TicksPerSecond), 1'000'000'000u);

    // A wider image lowers the frame-rate maximum: the camera's change reaches the client. The manager
    // serves one client at a time, and the notification comes while the apply waits for its reply, so
    // the acqctl run of the apply is the one that prints it.
    int code = 0;
    const std::string list = Acqctl({"param-list", "camera"}, &code);
    ASSERT_EQ(code, 0) << list;
    const int width = ParameterId(list, 3, "Width");
    ASSERT_GE(width, 0) << list;
    const std::string out = SetAndApply("3", {std::to_string(width) + "=512"});
    const size_t update = out.find("parameter update\n");
    ASSERT_NE(update, std::string::npos) << out;
    const size_t device = out.find("device type 0, device 3\n", update);
    EXPECT_NE(device, std::string::npos) << out;
    EXPECT_NE(out.find("\"Frame rate\" = 50 [1 .. 250]", update), std::string::npos) << out;
}

// Every fifth frame of a GigE camera is lost on the link: the gaps in its block IDs are the camera's lost
// frames, which the node's statistics line and acqctl's recording report (never "not counted").
TEST_F(GrabberRecording, EbusFramesLostOnTheLinkAreReported)
{
    acqtest::WriteFile(m_standIn / "camera.features", VisionCameraTable());
    acqtest::WriteFile(m_standIn / "scenario.txt", "interface NET0 type=network ip=10.0.0.1\n"
                                                   "device G1 interface=NET0 serial=S1 features=camera.features "
                                                   "drop=5\n");
    acqtest::ScopedEnv scenarioVariable("ACQ_SIMEBUS_SCENARIO", (m_standIn / "scenario.txt").string());
    WriteNodeConfig(1, "[Camera 1]\nCaptureDevice = \"GigE\", \"grab_pleora\"\n"
                       "CameraModel = \"Generic camera\", \"camctl_generic\"\n");
    StartPoweredNode(1);
    if (HasFatalFailure())
        return;

    int code = 0;
    const std::string out = Acqctl({"recording-start", "Media", "Take", "Drops", "--for", "2"}, &code);
    ASSERT_EQ(code, 0) << out;
    std::smatch found;
    ASSERT_TRUE(
        std::regex_search(out, found, std::regex(R"(camera 1: \d+ frames recorded[^\n]*, (\d+) lost since power-on)")))
        << out;
    EXPECT_GT(std::stoull(found[1]), 0u) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(, lost [1-9]\d*\n)"))) << "the recording line's total\n" << out;

    // Of the frames up to the last one received, every fifth is lost: four delivered for each lost
    // one, give or take what the counters moved between the two reads.
    ASSERT_TRUE(NodeLogShows(1, "Statistic (Captured / Dropped / Stored / Transmission issues):"));
    const std::string log = NodeLog(1);
    ASSERT_TRUE(std::regex_search(log, found, std::regex(R"(Camera 1: (\d+)/(\d+)/\d+/\d+ )"))) << log;
    const uint64_t captured = std::stoull(found[1]), lost = std::stoull(found[2]);
    EXPECT_GT(captured, 20u);
    const uint64_t expected = (captured - 1) / 4;
    EXPECT_LE(lost, expected + 2) << captured << " captured";
    EXPECT_GE(lost + 2, expected) << captured << " captured";
}

// ---- Starts that cannot deliver ----

// Cameras whose grabber takes no buffer (eBUS), retrieves none (eBUS) or reads no time stamp (KAYA) are
// not started: with failed devices allowed each is left out, and a recording start that leaves no camera
// started fails instead of answering success; the node stays IDLE and answers.
TEST_F(GrabberRecording, CamerasThatCannotDeliverFailTheRecordingStart)
{
    acqtest::WriteFile(m_standIn / "camera.features", VisionCameraTable());
    acqtest::WriteFile(m_standIn / "ebus.txt",
                       "interface NET0 type=network ip=10.0.0.1\n"
                       "device G1 interface=NET0 serial=S1 features=camera.features fail=queue\n"
                       "device G2 interface=NET0 serial=S2 features=camera.features fail=retrieve\n");
    acqtest::WriteFile(m_standIn / "KAYA.features", CxpCameraTable("KAYA"));
    acqtest::WriteFile(m_standIn / "kaya.txt", "[grabber]\nproduct = 0x200\n[camera]\nvendor = KAYA\nlink = 0\n"
                                               "features = KAYA.features\nfail = timestamp\n");
    acqtest::ScopedEnv ebus("ACQ_SIMEBUS_SCENARIO", (m_standIn / "ebus.txt").string());
    acqtest::ScopedEnv kaya("ACQ_SIMKAYA_SCENARIO", (m_standIn / "kaya.txt").string());
    WriteConfig("global.cfg", GlobalCfg(kClusterName, "127.0.0.1, 0.0.0.0", 1) +
                                  "CamerasConnectedToNode1 = 3\nAllowFailedDevices = 1\n");
    WriteConfig("local.cfg", LocalCfg(1) + "RecordingStorage1 = \"" + m_disk.string() + "\"\n" +
                                 "[Camera 1-2]\nCaptureDevice = \"GigE\", \"grab_pleora\"\n"
                                 "CameraModel = \"Generic camera\", \"camctl_generic\"\n"
                                 "[Camera 3]\nCaptureDevice = \"KAYA Instruments frame grabber\", \"grab_kyfg\"\n"
                                 "CameraModel = \"KAYA\", \"camctl_kaya\"\n");
    StartPoweredNode(3);
    if (HasFatalFailure())
        return;

    int code = 0;
    std::string out;
    StartRecordingWithAcqctl({}, &code, &out);
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(Has(out, "No device could be started")) << out;
    for (const char* reason :
         {"Camera 1: No capture buffer could be queued", "Camera 2: No frame can be retrieved from the stream (a)",
          "Camera 3: Frame time stamps cannot be read (3009)"})
        EXPECT_TRUE(NodeLogShows(1, reason)) << reason << "\n" << NodeLog(1);
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", 30s, 1));
}

// ---- uEye ----

TEST_F(GrabberRecording, UEyeUsbCameraRecordsPacked10BitBayer)
{
    acqtest::WriteFile(m_standIn / "scenario.txt",
                       "[camera]\ninterface = gige\nfull_model = GV-5280CP-C-HQ\n"
                       "[camera]\nfull_model = UI-3080CP-C-HQ\nsensor = bayer\nbayer_start = 0\n"
                       "width = 256\nheight = 256\nfps = 50\n");
    acqtest::ScopedEnv scenarioVariable("ACQ_SIMUEYE_SCENARIO", (m_standIn / "scenario.txt").string());
    WriteNodeConfig(1, "[Camera]\nCaptureDevice = \"USB\", \"grab_ueye\"\nCameraModel = \"USB\", \"camctl_ids\"\n");
    StartPoweredNode(1);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(NodeLogShows(1, "GV-5280CP-C-HQ  - Skipping"));

    int code = 0;
    const std::string list = Acqctl({"param-list", "camera"}, &code);
    ASSERT_EQ(code, 0) << list;
    const int pixelFormat = ParameterId(list, 1, "Pixel format");
    const int color = EntryId(list, 1, pixelFormat, "Color");
    const int precision = ParameterId(list, 1, "Pixel precision");
    const int tenBits = EntryId(list, 1, precision, "10 bits");
    ASSERT_GE(color, 0) << list;
    ASSERT_GE(tenBits, 0) << list;
    std::vector<std::string> settings = RateAndExposure(1, 50, 2000);
    ASSERT_FALSE(settings.empty());
    settings.push_back(std::to_string(pixelFormat) + "=" + std::to_string(color));
    settings.push_back(std::to_string(precision) + "=" + std::to_string(tenBits));
    SetAndApply("1", settings);

    const fs::path scene = Record(1, 50);
    ASSERT_FALSE(scene.empty());
    RecordedCamera camera;
    ASSERT_TRUE(CheckCamera(scene, 1, PATTERN_FORMAT{256, 256, 1, 10, SampleLayout::Packed, 0}, 200'000, 50, &camera));
    EXPECT_EQ(Copied(camera.header.TicksPerSecond), 10'000'000u);
    EXPECT_EQ(camera.format.PixelFormat, uint32_t(PIXEL_FORMAT_BAYER_RG));
    EXPECT_EQ(camera.format.Bits, 10u);
}

}  // namespace
}  // namespace e2e
