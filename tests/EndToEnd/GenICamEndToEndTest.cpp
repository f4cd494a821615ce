// GenICam cameras inside AcqNode, driven by the real acqctl through AcqHub: a feature-table camera of
// the test capture plugin with libcamctl_generic, and cameras of the GenTL producer stand-in
// (libsimgentl.cti) opened by libgrab_genicam with the generic, Basler and CIS camera-control plugins;
// cameras with hostile descriptions; and one camera of every make fixture, the KAYA one on the KYFGLib
// stand-in. What the node lists, what the stand-in was told (its call log) and what the recording holds
// on disk are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "ClusterFixture.h"
#include "Copied.h"
#include "FeatureTables.h"
#include "HostileDescriptions.h"
#include "ListedSettings.h"
#include "MediaRecords.h"
#include "PatternFrames.h"
#include "PatternGenerator.h"
#include "RecordedScene.h"

namespace e2e
{
namespace
{

// A Mono8/Mono12 camera for libgrab_test (12 bits in containers and packed; packed is chosen).
std::string MonoCamera()
{
    return camtest::MonoTable("coupling bandwidth=2000000000\n",
                              "Mono8=0x01080001,Mono12=0x01100005,Mono12p=0x010C0047");
}

// A Mono12 GenTL camera sending 16-bit containers, 640 x 480 at 100 fps.
std::string Mono12GenTLCamera()
{
    const std::string table = camtest::MonoTable("coupling bandwidth=1000000000\n", "Mono12=0x01100005");
    return camtest::WithLine(camtest::WithLine(table, "int Width category=ImageFormatControl value=1024 ",
                                               "int Width category=ImageFormatControl value=640 "),
                             "int Height category=ImageFormatControl value=768 ",
                             "int Height category=ImageFormatControl value=480 ");
}

// One camera of the node: its make as the configuration names it, its plugin, its fixture, the
// vendor name its SDK reports (which selects the make's camera record) and the image size it starts
// at: the least the make offers (a CIS camera keeps to its presets, the smallest 640 x 480).
struct MAKE_CAMERA
{
    const char* make;
    const char* plugin;
    const char* fixture;
    const char* vendor;
    unsigned width = 64;
    unsigned height = 48;
};

// One capture-hardware entry: its catalogue name, plugin, GenTL interface type ("" for KAYA) and
// cameras.
struct HARDWARE
{
    const char* name;
    const char* plugin;
    const char* interfaceType;
    std::vector<MAKE_CAMERA> cameras;
};

const std::vector<HARDWARE>& Hardware()
{
    static const std::vector<HARDWARE> hardware = {
        {"Euresys Coaxlink frame grabber",
         "grab_genicam",
         "CXP",
         {{"Adimec", "camctl_adimec", "adimec", "Adimec"},
          {"Allied Vision", "camctl_alliedvision", "alliedvision_cxp", "Allied Vision"},
          {"CIS", "camctl_cis", "cis", "CIS", 640, 480},
          {"IO Industries", "camctl_ioindustries", "ioindustries_flare", "IO Industries"},
          {"IO Industries", "camctl_ioindustries", "ioindustries_victorem", "IO Industries"},
          {"ISVI", "camctl_isvi", "isvi", "ISVI"},
          {"Mikrotron", "camctl_mikrotron", "mikrotron", "Mikrotron GmbH"},
          {"Optronis", "camctl_optronis", "optronis", "Optronis"},
          {"Vieworks", "camctl_vieworks", "vieworks", "Vieworks"},
          {"Vision Research", "camctl_visionresearch", "visionresearch", "Vision Research"}}},
        {"KAYA Instruments frame grabber", "grab_kyfg", "", {{"KAYA", "camctl_kaya", "kaya", "KAYA Instruments"}}},
        {"Ethernet",
         "grab_genicam",
         "GEV",
         {{"Allied Vision", "camctl_alliedvision", "alliedvision_gige", "Allied Vision Technologies"},
          {"Basler", "camctl_basler", "basler", "Basler"},
          {"Baumer", "camctl_baumer", "baumer", "Baumer"},
          {"FLIR (Point Grey)", "camctl_ptgrey", "ptgrey", "FLIR"},
          {"IDS (GV series)", "camctl_ids", "ids", "IDS Imaging Development Systems GmbH"}}},
        {"USB",
         "grab_genicam",
         "U3V",
         {{"Toshiba", "camctl_toshiba", "toshiba", "Toshiba Teli"},
          {"Ximea (xiC)", "camctl_ximea", "ximea", "XIMEA GmbH"}}},
    };
    return hardware;
}

// The make's fixture at the camera's small size and at most 100 frames per second: eighteen cameras
// of one node stay light enough for a sanitizer build on a busy machine.
std::string SmallFixture(const MAKE_CAMERA& camera)
{
    const std::string table =
        acqtest::ReadFile(fs::path(ACQ_CAMERA_FIXTURES) / (std::string(camera.fixture) + ".features"));
    EXPECT_FALSE(table.empty()) << camera.fixture;
    static const std::regex width("^(int Width .*value=)[0-9]+"), height("^(int Height .*value=)[0-9]+");
    static const std::regex rate("^(float AcquisitionFrameRate(Abs)? .*value=)([0-9.]+)");
    std::istringstream lines(table);
    std::string small;
    for (std::string line; std::getline(lines, line);)
    {
        std::smatch match;
        if (std::regex_search(line, match, width))
            line = match[1].str() + std::to_string(camera.width) + match.suffix().str();
        else if (std::regex_search(line, match, height))
            line = match[1].str() + std::to_string(camera.height) + match.suffix().str();
        else if (std::regex_search(line, match, rate) && std::stod(match[3].str()) > 100.0)
            line = match[1].str() + "100" + match.suffix().str();
        small += line + "\n";
    }
    return small;
}

// The layout of a recorded camera's frames as the stand-ins' pattern describes it.
PATTERN_FORMAT RecordedPattern(const RecordedCamera& camera, unsigned seed)
{
    PATTERN_FORMAT format;
    format.width = camera.format.Width;
    format.height = camera.format.Height;
    format.bits = camera.format.Bits;
    format.channels = camera.format.Bits ? std::max(1u, camera.format.PixelSize / camera.format.Bits) : 1;
    format.layout = camera.format.Bits == 8 ? SampleLayout::Bits8 : SampleLayout::Packed;
    format.seed = seed;
    return format;
}

class GenICamEndToEnd : public ClusterTest
{
protected:
    void SetUp() override
    {
        SetUpClusterWithAcqctl();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_disk = NewDirectory("disk0");
    }

    // One node with one camera; `section` is its [Camera] section.
    void WriteOneCameraConfig(const std::string& section)
    {
        WriteConfig("global.cfg", GlobalCfg(kClusterName, "127.0.0.1, 0.0.0.0", 1) + "CamerasConnectedToNode1 = 1\n");
        WriteConfig("local.cfg", LocalCfg(1) + "RecordingStorage1 = \"" + m_disk.string() + "\"\n" + section);
    }

    // A GenTL section: libgrab_genicam on the stand-in producer, found through GENICAM_GENTL64_PATH.
    std::string GenTLSection(const std::string& hardware, const std::string& interfaceType, const std::string& make,
                             const std::string& cameraPlugin, const std::string& extra = "")
    {
        return "[Camera]\nCaptureDevice = \"" + hardware + "\", \"grab_genicam\"\nCTI = \"libsimgentl.cti\", \"" +
               interfaceType + "\"\n" + extra + "CameraModel = \"" + make + "\", \"" + cameraPlugin + "\"\n";
    }

    // The stand-in's scenario: one interface of `interfaceType` with one device showing `features`.
    void WriteScenario(const std::string& interfaceType, const std::string& deviceKeys, const std::string& features)
    {
        const fs::path directory = NewDirectory("gentl");
        m_callLog = directory / "calls.log";
        acqtest::WriteFile(directory / "camera.features", features);
        acqtest::WriteFile(directory / "scenario.txt",
                           "producer calllog=" + m_callLog.string() + "\ninterface IF1 tltype=" + interfaceType +
                               "\ndevice CAM1 interface=IF1 features=camera.features " + deviceKeys + "\n");
        m_scenario =
            std::make_unique<acqtest::ScopedEnv>("ACQ_SIMGENTL_SCENARIO", (directory / "scenario.txt").string());
        m_producerPath = std::make_unique<acqtest::ScopedEnv>("GENICAM_GENTL64_PATH", acqtest::OutputDir().string());
    }

    // Feature writes the stand-in was told, as its call log notes them ("TriggerMode=On").
    std::vector<std::string> Writes() const
    {
        std::vector<std::string> writes;
        std::istringstream log(acqtest::ReadFile(m_callLog));
        std::string line;
        static const std::regex write("^GCWritePort .* [0-9]+ (\\S.*)$");
        std::smatch match;
        while (std::getline(log, line))
            if (std::regex_match(line, match, write))
                writes.push_back(match[1].str());
        return writes;
    }

    void StartOneNodePowered()
    {
        StartManager();
        StartNode(1);
        ASSERT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 1)) << "node 1 did not become IDLE";
        ASSERT_TRUE(PowerOnWithAcqctl({1}));
    }

    std::map<std::string, ListedSetting> Settings()
    {
        int code = 0;
        m_lastList = Acqctl({"param-list", "camera"}, &code);
        EXPECT_EQ(code, 0) << m_lastList;
        return ParseSettings(m_lastList);
    }

    // Sets the values at once or pending, then applies the camera; the apply's output.
    std::string SetAndApply(const std::vector<std::string>& assignments)
    {
        std::vector<std::string> arguments{"param-set", "camera", "1"};
        arguments.insert(arguments.end(), assignments.begin(), assignments.end());
        int code = 0;
        std::string out = Acqctl(arguments, &code);
        EXPECT_EQ(code, 0) << out;
        out += Acqctl({"apply", "camera", "1"}, &code);
        EXPECT_EQ(code, 0) << out;
        return out;
    }

    // Records until each of `cameras` has `frames` frames on the disk; the scene's directory on the
    // disk, empty on failure.
    fs::path Record(size_t frames, const std::vector<uint32_t>& cameras = {1})
    {
        std::vector<CameraOnDisk> recorded;
        for (const uint32_t camera : cameras)
            recorded.push_back({camera, m_disk});
        std::string failure;
        const std::string ids = RecordWithAcqctl(recorded, frames, {}, 1, &failure);
        EXPECT_FALSE(ids.empty()) << failure;
        return ids.empty() ? fs::path() : m_disk / ids;
    }

    // The scene's description as rec-info prints it (a failure when acqctl refuses it).
    std::string RecordingInfo(const fs::path& scene)
    {
        int code = 0;
        const std::string info = Acqctl({"rec-info", scene.string()}, &code);
        EXPECT_EQ(code, 0) << info;
        return info;
    }

    fs::path m_disk;
    fs::path m_callLog;
    std::string m_lastList;
    std::unique_ptr<acqtest::ScopedEnv> m_scenario;
    std::unique_ptr<acqtest::ScopedEnv> m_producerPath;
};

}  // namespace

// A Mono8/Mono12 feature-table camera of libgrab_test with libcamctl_generic: the packed 12-bit format is
// offered through the component size alone, the width is aligned by the node's request and the frames
// on disk have the size the format gives.
TEST_F(GenICamEndToEnd, GenericCameraAlignsTheWidthAndRecordsEightAndTwelveBits)
{
    fs::create_directories(ConfigDir() / "TestCameras");
    acqtest::WriteFile(ConfigDir() / "TestCameras" / "Generic_camera.features", MonoCamera());
    WriteOneCameraConfig("[Camera]\nCaptureDevice = \"Test Grabber\", \"grab_test\"\n"
                         "CameraModel = \"Generic camera\", \"camctl_generic\"\n");
    StartOneNodePowered();

    std::map<std::string, ListedSetting> settings = Settings();
    ASSERT_TRUE(settings.count("Pixel precision")) << m_lastList;
    const ListedSetting size = settings["Pixel precision"];
    EXPECT_EQ(size.entries.size(), 2u) << m_lastList;
    ASSERT_TRUE(size.entries.count("8 bits") && size.entries.count("12 bits")) << m_lastList;
    EXPECT_EQ(size.value, "entry " + std::to_string(size.entries.at("8 bits"))) << m_lastList;
    EXPECT_FALSE(Has(m_lastList, "\"Pixel format\"") || Has(m_lastList, "\"Color\"")) << m_lastList;
    ASSERT_TRUE(settings.count("Width") && settings.count("Height")) << m_lastList;
    const std::string width = std::to_string(settings["Width"].id), height = std::to_string(settings["Height"].id);

    SetAndApply({width + "=1000", height + "=600"});
    settings = Settings();
    EXPECT_EQ(settings["Width"].value, "1008") << m_lastList;
    EXPECT_EQ(settings["Height"].value, "600") << m_lastList;
    // The camera's range did not change with the size.
    EXPECT_EQ(settings["Frame rate"].maximum, 400.0) << m_lastList;

    struct Step
    {
        const char* size;
        uint32_t frameBytes;
        unsigned bits;
    };
    for (const Step& step : {Step{"8 bits", 1008 * 600, 8}, Step{"12 bits", 1008 * 600 * 3 / 2, 12}})
    {
        SCOPED_TRACE(step.size);
        if (step.bits != 8)
            SetAndApply({std::to_string(size.id) + "=" + std::to_string(size.entries.at(step.size))});
        const fs::path scene = Record(3);
        ASSERT_FALSE(scene.empty());
        const std::string info = RecordingInfo(scene);
        EXPECT_TRUE(Has(info, "1008 x 600, pixel format 1, " + std::to_string(step.bits) + " bits")) << info;
        RecordedCamera files;
        ASSERT_TRUE(ReadRecordedCamera(scene, 1, &files));
        ASSERT_GT(Copied(files.header.Frames), 0u) << info;
        // Frames are stored at page-aligned slots.
        EXPECT_EQ(Copied(files.header.FrameSize), (step.frameBytes + 4095) / 4096 * 4096) << info;
        EXPECT_EQ(files.data.size(), files.header.Frames * files.header.FrameSize) << info;
        for (const DATA_TS& record : files.records)
            EXPECT_EQ(Copied(record.FrameBytes), step.frameBytes);
    }
}

// libgrab_genicam on the stand-in producer: a Mono12 camera sending 16-bit containers at 100 fps with
// nanosecond timestamps. Each recorded frame is the stand-in's pattern in the packed layout, and the
// timestamps are the camera's own, one frame period apart, at 100 and then at 50 fps.
TEST_F(GenICamEndToEnd, GenTLCameraRecordsItsFramesPackedWithItsOwnTimestamps)
{
    WriteScenario("GEV", "nstimestamps=1", Mono12GenTLCamera());
    WriteOneCameraConfig(GenTLSection("GigE", "GEV", "Generic camera", "camctl_generic"));
    StartOneNodePowered();
    int code = 0;
    std::string out = Acqctl({"preview-start"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(NodeLogShows(1, "Preview started"));
    out = Acqctl({"preview-stop"}, &code);
    EXPECT_EQ(code, 0) << out;
    ASSERT_TRUE(NodesReportWithAcqctl("IDLE", 30s, 1));

    PATTERN_FORMAT format;
    format.width = 640;
    format.height = 480;
    format.bits = 12;
    format.layout = SampleLayout::Packed;
    const uint64_t frameBytes = PatternFrameBytes(format);
    ASSERT_EQ(frameBytes, 640u * 480u * 3u / 2u);
    std::vector<uint8_t> expected(frameBytes);

    std::map<std::string, ListedSetting> settings = Settings();
    ASSERT_TRUE(settings.count("Frame rate")) << m_lastList;
    EXPECT_EQ(settings["Frame rate"].maximum, 400.0) << m_lastList;
    const std::string rate = std::to_string(settings["Frame rate"].id);
    for (const double fps : {100.0, 50.0})
    {
        SCOPED_TRACE(std::to_string(fps) + " fps");
        if (fps != 100.0)
            SetAndApply({rate + "=50.0"});
        const fs::path scene = Record(20);
        ASSERT_FALSE(scene.empty());
        RecordedCamera files;
        ASSERT_TRUE(ReadRecordedCamera(scene, 1, &files));
        const DEVICE_METADATA_HEADER& header = files.header;
        ASSERT_GE(Copied(header.Frames), 10u);
        ASSERT_GE(Copied(header.FrameSize), frameBytes);
        EXPECT_EQ(files.data.size(), header.Frames * header.FrameSize);
        ASSERT_EQ(files.records.size(), Copied(header.Frames));
        EXPECT_EQ(Copied(header.TicksPerSecond), 1000000000u);

        const uint64_t period = static_cast<uint64_t>(std::llround(1e9 / fps));
        uint64_t previousFrame = 0;
        size_t wrongFrames = 0, wrongDistances = 0;
        for (size_t k = 0; k < files.records.size(); ++k)
        {
            const DATA_TS& record = files.records[k];
            EXPECT_EQ(Copied(record.FrameBytes), frameBytes);
            ASSERT_LE(record.GetDataOffset() + frameBytes, files.data.size());
            const uint8_t* frame = reinterpret_cast<const uint8_t*>(files.data.data()) + record.GetDataOffset();
            // The first sample names the frame within 4096; later frames follow one by one.
            const uint64_t number = k == 0 ? PatternFrameNumber(frame, format) : previousFrame + 1;
            FillPattern(format, number, expected.data(), expected.size());
            wrongFrames += std::memcmp(frame, expected.data(), frameBytes) != 0;
            if (k > 0)
                wrongDistances += record.Timestamp - files.records[k - 1].Timestamp != period;
            previousFrame = number;
        }
        EXPECT_EQ(wrongFrames, 0u) << "frames that are not the pattern of the next frame number";
        EXPECT_EQ(wrongDistances, 0u) << "timestamps not " << period << " ns after the previous one";
        EXPECT_EQ(header.LastTimestamp - header.FirstTimestamp, (header.Frames - 1) * period);
    }
}

// A smaller image raises the maximum frame rate again. A Basler camera on a link of 23.04 MB/s reaches
// 10 fps at 1920 x 1200 BayerRG8 and 300 fps at 320 x 240; like the real make it shows that only in
// ResultingFrameRate (its AcquisitionFrameRate range stays 1 .. 500), which its plugin measures.
// Shrinking the image through acqctl lists the higher maximum, and a recording at that rate holds
// frames one period apart.
TEST_F(GenICamEndToEnd, SmallerImageRaisesTheMaximumFrameRateAndRecordsAtIt)
{
    WriteScenario("GEV", "vendor=Basler model=acA1920-155gc nstimestamps=1",
                  acqtest::ReadFile(fs::path(ACQ_CAMERA_FIXTURES) / "basler.features") +
                      "coupling bandwidth=23040000 limit=resulting\n");
    WriteOneCameraConfig(GenTLSection("Ethernet", "GEV", "Basler", "camctl_basler"));
    StartOneNodePowered();

    std::map<std::string, ListedSetting> settings = Settings();
    ASSERT_TRUE(settings.count("Frame rate") && settings.count("Width") && settings.count("Height")) << m_lastList;
    const std::string width = std::to_string(settings["Width"].id), height = std::to_string(settings["Height"].id);
    const std::string rate = std::to_string(settings["Frame rate"].id);
    struct Step
    {
        const char* width;
        const char* height;
        double maximum;
    };
    for (const Step& step : {Step{"1920", "1200", 10.0}, Step{"320", "240", 300.0}})
    {
        SCOPED_TRACE(std::string(step.width) + " x " + step.height);
        SetAndApply({width + "=" + step.width, height + "=" + step.height});
        settings = Settings();
        EXPECT_EQ(settings["Width"].value, step.width) << m_lastList;
        EXPECT_NEAR(settings["Frame rate"].maximum, step.maximum, 0.01) << m_lastList;
        EXPECT_LE(std::stod(settings["Frame rate"].value), settings["Frame rate"].maximum + 0.01) << m_lastList;
    }

    SetAndApply({rate + "=300.0"});
    settings = Settings();
    EXPECT_EQ(settings["Frame rate"].value, "300") << m_lastList;
    const fs::path scene = Record(60);
    ASSERT_FALSE(scene.empty());
    const std::string info = RecordingInfo(scene);
    EXPECT_TRUE(Has(info, "320 x 240, ")) << info;
    EXPECT_TRUE(Has(info, ", 300 fps")) << info;
    RecordedCamera files;
    ASSERT_TRUE(ReadRecordedCamera(scene, 1, &files));
    ASSERT_GE(files.records.size(), 20u) << info;
    // The camera's own timestamps: 1/300 s apart, apart from frames a loaded machine may have lost.
    std::vector<uint64_t> distances;
    for (size_t k = 1; k < files.records.size(); ++k)
    {
        EXPECT_EQ(Copied(files.records[k].FrameBytes), 320u * 240u);
        distances.push_back(files.records[k].Timestamp - files.records[k - 1].Timestamp);
    }
    std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
    EXPECT_EQ(distances[distances.size() / 2], 3333333u) << "median distance of the frames' timestamps";
}

// A GigE camera of vendor "Basler" in sync mode 4 is matched to its camctl_basler record by the
// catalogue's vendor pattern, triggered on "Line1", and its frame-rate maximum is what the camera
// reaches (ResultingFrameRate) at the image size the client chose.
TEST_F(GenICamEndToEnd, BaslerCameraIsTriggeredOnLine1AndLimitedByItsResultingFrameRate)
{
    // Starts at half width. The link carries 60 MB/s: the rate the camera reaches is bandwidth-bound,
    // 60e6 / (width x 1200) with BayerRG8, at both widths.
    const std::string table = camtest::WithLine(acqtest::ReadFile(fs::path(ACQ_CAMERA_FIXTURES) / "basler.features"),
                                                "int Width category=ImageFormatControl value=1920 ",
                                                "int Width category=ImageFormatControl value=960 ");
    WriteScenario("GEV", "vendor=Basler model=acA1920-155gc nstimestamps=1", table + "coupling bandwidth=60000000\n");
    WriteOneCameraConfig(GenTLSection("Ethernet", "GEV", "Basler", "camctl_basler", "SyncMode = 4\n"));
    StartOneNodePowered();
    EXPECT_TRUE(NodeLogShows(1, "Loading camctl_basler camera plugin")) << NodeLog(1);

    const std::vector<std::string> writes = Writes();
    const auto written = [&](const std::string& what) {
        return std::find(writes.begin(), writes.end(), what) != writes.end();
    };
    EXPECT_TRUE(written("TriggerMode=On -> 0")) << acqtest::ReadFile(m_callLog);
    EXPECT_TRUE(written("TriggerSource=Line1 -> 0")) << acqtest::ReadFile(m_callLog);
    EXPECT_TRUE(written("PixelFormat=BayerRG8 -> 0"));

    std::map<std::string, ListedSetting> settings = Settings();
    ASSERT_TRUE(settings.count("Frame rate") && settings.count("Width")) << m_lastList;
    EXPECT_EQ(settings["Width"].value, "960") << m_lastList;
    EXPECT_NEAR(settings["Frame rate"].maximum, 60e6 / (960.0 * 1200.0), 0.01) << m_lastList;

    SetAndApply({std::to_string(settings["Width"].id) + "=1920"});
    settings = Settings();
    EXPECT_EQ(settings["Width"].value, "1920") << m_lastList;
    EXPECT_NEAR(settings["Frame rate"].maximum, 60e6 / (1920.0 * 1200.0), 0.01) << m_lastList;
}

// A CIS CoaXPress camera of the 5CXP3 model: preset 3 makes the image 1600 x 1200 and limits the frame
// rate to 204, a request for 250 fps is answered with 204, and a recording holds 1600 x 1200 frames.
TEST_F(GenICamEndToEnd, CisPresetSetsTheImageSizeAndTheFrameRateLimit)
{
    WriteScenario("CXP", "vendor=CIS model=VCC-5CXP3R nstimestamps=1",
                  acqtest::ReadFile(fs::path(ACQ_CAMERA_FIXTURES) / "cis.features"));
    WriteOneCameraConfig(GenTLSection("BitFlow CXP frame grabber", "CXP", "CIS", "camctl_cis"));
    StartOneNodePowered();
    EXPECT_TRUE(NodeLogShows(1, "Loading camctl_cis camera plugin")) << NodeLog(1);
    // The preset is the camera's image size: the initial apply sends no width or height of its own.
    EXPECT_TRUE(NodeLogShows(1, "Camera 1: Allocated "));
    EXPECT_FALSE(Has(NodeLog(1), "Invalid SetImageFormat request")) << NodeLog(1);

    std::map<std::string, ListedSetting> settings = Settings();
    ASSERT_TRUE(settings.count("Resolution") && settings.count("Frame rate")) << m_lastList;
    const ListedSetting resolution = settings["Resolution"];
    ASSERT_EQ(resolution.entries.size(), 8u) << m_lastList;
    ASSERT_TRUE(resolution.entries.count("1600 x 1200")) << m_lastList;
    const std::string rate = std::to_string(settings["Frame rate"].id);

    std::string out =
        SetAndApply({std::to_string(resolution.id) + "=" + std::to_string(resolution.entries.at("1600 x 1200"))});
    EXPECT_TRUE(Has(out, "\"Width\" = 1600 ")) << out;
    EXPECT_TRUE(Has(out, "\"Height\" = 1200 ")) << out;
    EXPECT_TRUE(Has(acqtest::ReadFile(m_callLog), "ROIQuickChangePattern3 executed"));
    settings = Settings();
    EXPECT_EQ(settings["Resolution"].value, "entry " + std::to_string(resolution.entries.at("1600 x 1200")));
    EXPECT_EQ(settings["Frame rate"].maximum, 204.0) << m_lastList;

    out = SetAndApply({rate + "=250.0"});
    EXPECT_TRUE(std::regex_search(out, std::regex(" " + rate + "=204[ \n]"))) << out;
    settings = Settings();
    EXPECT_EQ(settings["Frame rate"].value, "204") << m_lastList;

    const fs::path scene = Record(3);
    ASSERT_FALSE(scene.empty());
    const std::string info = RecordingInfo(scene);
    EXPECT_TRUE(Has(info, "1600 x 1200, pixel format 1, 8 bits, 204 fps")) << info;
    RecordedCamera files;
    ASSERT_TRUE(ReadRecordedCamera(scene, 1, &files));
    ASSERT_GT(files.records.size(), 0u);
    for (const DATA_TS& record : files.records)
        EXPECT_EQ(Copied(record.FrameBytes), 1600u * 1200u);
}

// Cameras whose descriptions loop or nest without end (HostileDescriptions.h), and one whose payload
// cannot be true, are left out when failed devices are allowed: the node logs why, names the node at fault, keeps a placeholder in each of their
// positions, stays responsive and records with its other cameras, among them one of 20,000 features.
TEST_F(GenICamEndToEnd, HostileDescriptionsLeaveOnlyTheirCameraOut)
{
    const std::vector<hostile::HOSTILE> refused = hostile::Refused();
    const std::string small = "category Root\n"
                              "category ImageFormatControl\n"
                              "int Width category=ImageFormatControl value=64 min=16 max=640 inc=16\n"
                              "int Height category=ImageFormatControl value=48 min=2 max=480 inc=2\n"
                              "enum PixelFormat category=ImageFormatControl entries=\"Mono8=0x01080001\" value=Mono8\n"
                              "category AcquisitionControl\n"
                              "float AcquisitionFrameRate category=AcquisitionControl value=50 min=1 max=1000\n"
                              "float ExposureTime category=AcquisitionControl value=1000 min=10 max=100000\n"
                              "command AcquisitionStart category=AcquisitionControl\n"
                              "command AcquisitionStop category=AcquisitionControl\n"
                              "coupling bandwidth=0\n";
    std::string big = small + "category Bulk\n";
    for (unsigned i = 0; i < 20000; ++i)
        big += "int Bulk" + std::to_string(i) + " category=Bulk value=" + std::to_string(i) + "\n";

    // Camera 1 is an ordinary one, cameras 2 .. n + 1 the refused descriptions, the last the large one.
    const fs::path directory = NewDirectory("gentl");
    acqtest::WriteFile(directory / "small.features", small);
    acqtest::WriteFile(directory / "big.features", big);
    std::string scenario = "interface IF1 tltype=GEV\ndevice GOOD interface=IF1 features=small.features\n";
    for (size_t k = 0; k < refused.size(); ++k)
    {
        acqtest::WriteFile(directory / (std::string(refused[k].name) + ".xml"), refused[k].xml);
        scenario += std::string("device ") + refused[k].name +
                    " interface=IF1 features=small.features xmlfile=" + refused[k].name + ".xml\n";
    }
    // One that overstates its payload is refused when its buffers are made, after it was opened.
    scenario += "device HUGE interface=IF1 features=small.features payload=100000000\n";
    // Twenty thousand features with their registers describe themselves in more than 32 MiB: zipped.
    scenario += "device BIG interface=IF1 features=big.features xml=zip\n";
    acqtest::WriteFile(directory / "scenario.txt", scenario);
    acqtest::ScopedEnv scenarioPath("ACQ_SIMGENTL_SCENARIO", (directory / "scenario.txt").string());
    acqtest::ScopedEnv producerPath("GENICAM_GENTL64_PATH", acqtest::OutputDir().string());
    const uint32_t cameras = static_cast<uint32_t>(refused.size()) + 3;
    const std::string huge = "Camera " + std::to_string(cameras - 1);
    WriteConfig("global.cfg", GlobalCfg(kClusterName, "127.0.0.1, 0.0.0.0", 1) + "CamerasConnectedToNode1 = " +
                                  std::to_string(cameras) + "\nAllowFailedDevices = 1\n");
    WriteConfig("local.cfg", LocalCfg(1) + "RecordingStorage1 = \"" + m_disk.string() + "\"\n" +
                                 GenTLSection("GigE", "GEV", "Generic camera", "camctl_generic"));

    StartManager();
    StartNode(1);
    ASSERT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 1)) << "node 1 did not become IDLE";
    int code = 0;
    // The large camera's description is parsed during the power-on: it may take minutes on a loaded machine.
    const std::string power = Acqctl({"power", "on"}, &code, 150000 * kSlowdown);
    // Each left out with its reason, told to the client; the others are powered (code 1).
    EXPECT_EQ(code, 0) << power;
    EXPECT_TRUE(Has(power, huge + " left out: Payload size reported (100000000 bytes) is more than 4 times")) << power;
    EXPECT_TRUE(Has(power, "Camera 2 left out: Cannot parse XML (")) << power;
    ASSERT_TRUE(NodeLogShows(1, "Camera " + std::to_string(cameras) + ": Allocated ", 60s * kSlowdown)) << NodeLog(1);
    for (size_t k = 0; k < refused.size(); ++k)
    {
        const std::string camera = "Camera " + std::to_string(k + 2);
        EXPECT_TRUE(NodeLogShows(1, camera + ": Cannot parse XML (" + refused[k].refusal + ")"))
            << refused[k].name << "\n"
            << NodeLog(1);
        EXPECT_TRUE(NodeLogShows(1, camera + " left out")) << refused[k].name;
    }
    EXPECT_TRUE(NodeLogShows(1, "Camera 1: Allocated "));
    ASSERT_TRUE(NodesReportWithAcqctl("IDLE", 30s * kSlowdown, 1)) << "the node answers and is powered";
    // The parse computes on the request loop: the node's signs of life went on throughout.
    EXPECT_FALSE(Has(NodeLog(1), "Ctrl: The request loop has not advanced")) << NodeLog(1);
    EXPECT_FALSE(Has(ManagerLog(), "Node 1: Not responding")) << ManagerLog();
    EXPECT_FALSE(Has(ManagerLog(), "Node 1: Lost connection")) << ManagerLog();

    const fs::path scene = Record(3, {1u, cameras});
    ASSERT_FALSE(scene.empty());
    for (const uint32_t id : {1u, cameras})
    {
        RecordedCamera files;
        ASSERT_TRUE(ReadRecordedCamera(scene, id, &files)) << "camera " << id;
        EXPECT_GT(files.records.size(), 0u) << "camera " << id;
        for (const DATA_TS& record : files.records)
            EXPECT_EQ(Copied(record.FrameBytes), 64u * 48u);
    }
    for (uint32_t id = 2; id < cameras; ++id)
        EXPECT_FALSE(fs::exists(scene / ("camera.meta." + std::to_string(id)))) << "a placeholder records nothing";
}

// Every camera make records: one node with one camera of each make fixture (tests/CameraPlugins/
// fixtures), the CoaXPress, GigE Vision and USB3 Vision ones through libgrab_genicam on the GenTL
// producer stand-in and the KAYA one through libgrab_kyfg on the KYFGLib stand-in, each with its
// make's camera-control plugin. One recording of all of them; every camera's file must hold frames,
// each a whole frame of the stand-ins' pattern, with timestamps that move on with the pattern.
TEST_F(GenICamEndToEnd, EveryMakeRecordsThePatternThroughItsPlugin)
{
    const fs::path standIn = NewDirectory("stand-in");
    std::string gentl = "producer\n";
    std::string kaya;
    std::string sections;
    uint32_t id = 1;
    std::vector<std::string> names;  // of camera id - 1
    for (const HARDWARE& hardware : Hardware())
    {
        const uint32_t first = id;
        std::string models;
        if (hardware.interfaceType[0])
            gentl += std::string("interface IF") + hardware.interfaceType + " tltype=" + hardware.interfaceType + "\n";
        for (const MAKE_CAMERA& camera : hardware.cameras)
        {
            acqtest::WriteFile(standIn / (std::string(camera.fixture) + ".features"), SmallFixture(camera));
            if (hardware.interfaceType[0])
                gentl += std::string("device ") + camera.fixture + " interface=IF" + hardware.interfaceType +
                         " vendor=\"" + camera.vendor + "\" features=" + camera.fixture + ".features nstimestamps=1\n";
            else
                kaya += std::string("[grabber]\nproduct = 0x200\nname = Komodo\n[camera]\nvendor = ") + camera.vendor +
                        "\nmodel = " + camera.fixture + "\nserial = 1\nlink = 0\nfeatures = " + camera.fixture +
                        ".features\n";
            models += "CameraModel" + std::to_string(id) + " = \"" + camera.make + "\", \"" + camera.plugin + "\"\n";
            names.push_back(std::string(camera.make) + " (" + camera.fixture + ")");
            ++id;
        }
        sections +=
            "[Camera " + std::to_string(first) + "-" + std::to_string(id - 1) + "]\nCaptureDevice = \"" +
            hardware.name + "\", \"" + hardware.plugin + "\"\n" +
            (hardware.interfaceType[0] ? std::string("CTI = \"libsimgentl.cti\", \"") + hardware.interfaceType + "\"\n"
                                       : std::string()) +
            models;
    }
    // A section of one camera is written "[Camera n-n]", which the configuration takes as its range.
    sections = std::regex_replace(sections, std::regex("\\[Camera ([0-9]+)-\\1\\]"), "[Camera $1]");
    const uint32_t cameras = id - 1;
    acqtest::WriteFile(standIn / "gentl.txt", gentl);
    acqtest::WriteFile(standIn / "kaya.txt", kaya);
    acqtest::ScopedEnv gentlScenario("ACQ_SIMGENTL_SCENARIO", (standIn / "gentl.txt").string());
    acqtest::ScopedEnv producerPath("GENICAM_GENTL64_PATH", acqtest::OutputDir().string());
    acqtest::ScopedEnv kayaScenario("ACQ_SIMKAYA_SCENARIO", (standIn / "kaya.txt").string());
    WriteConfig("global.cfg", GlobalCfg(kClusterName, "127.0.0.1, 0.0.0.0", 1) +
                                  "CamerasConnectedToNode1 = " + std::to_string(cameras) + "\n");
    WriteConfig("local.cfg", LocalCfg(1) + "RecordingStorage1 = \"" + m_disk.string() + "\"\n" + sections);

    StartManager();
    StartNode(1);
    ASSERT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 1)) << "the node did not become IDLE";
    ASSERT_TRUE(PowerOnWithAcqctl({cameras}, 60s * kSlowdown)) << NodeLog(1);
    std::string failure;
    const std::string ids = RecordWithAcqctl(CamerasOn(m_disk, cameras), 3, {}, 1, &failure);
    ASSERT_FALSE(ids.empty()) << failure << "\n" << NodeLog(1);

    for (uint32_t camera = 1; camera <= cameras; ++camera)
    {
        SCOPED_TRACE("camera " + std::to_string(camera) + ", " + names[camera - 1]);
        EXPECT_TRUE(Has(NodeLog(1), "Camera " + std::to_string(camera) + ": Allocated "));
        RecordedCamera files;
        ASSERT_TRUE(ReadRecordedCamera(m_disk / ids, camera, &files));
        const PATTERN_FORMAT format = RecordedPattern(files, 0);
        ASSERT_GE(files.records.size(), 3u) << "frames recorded";
        const uint64_t period = PatternFramePeriod(files, format);
        ASSERT_GT(period, 0u);
        // A grabber timer's period is a whole number of microseconds: 1/30 s comes out a tick short.
        size_t frames = 0;
        EXPECT_TRUE(HoldsPatternFrames(files, format, period, &frames, 1));
    }
}

}  // namespace e2e
