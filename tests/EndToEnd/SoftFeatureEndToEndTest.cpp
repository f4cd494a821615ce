// The node's software features and telemetry end to end: AcqHub and AcqNode driven by the real acqctl.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "ClusterFixture.h"
#include "ListedSettings.h"

namespace e2e
{
namespace
{

class SoftFeatureEndToEnd : public ClusterTest
{
protected:
    void SetUp() override
    {
        SetUpClusterWithAcqctl();
        if (IsSkipped() || HasFatalFailure())
            return;
        WriteConfig("global.cfg", GlobalCfg(kClusterName, "127.0.0.1, 0.0.0.0", 1) + "CamerasConnectedToNode1 = 1\n");
        WriteConfig("local.cfg", LocalCfg(1) + "[Camera]\nCaptureDevice = \"Test Grabber\", \"grab_test\"\n"
                                               "CameraModel = \"TestVendor\", \"camctl_test\"\n");
    }

    void StartOneNode()
    {
        StartManager();
        StartNode(1);
        ASSERT_TRUE(WaitUntil([&] { return Has(Acqctl({"status"}), "node 1: IDLE"); }, kClusterWait))
            << "node 1 did not become IDLE";
    }

    // The flags printed for the parameter `name` of a param-list output (-1 when not listed).
    static long FlagsOf(const std::string& list, const std::string& name)
    {
        const std::map<std::string, ListedSetting> settings = ParseSettings(list);
        const auto setting = settings.find(name);
        return setting == settings.end() ? -1 : static_cast<long>(setting->second.flags);
    }
};

// The libgrab_test camera's exposure is writable: "Average gray" locks it for the client, "Off" opens
// it again, and the target follows the mode.
TEST_F(SoftFeatureEndToEnd, AverageGrayLocksTheExposure)
{
    StartOneNode();
    int code = 0;
    std::string out = Acqctl({"power", "on"}, &code);
    ASSERT_EQ(code, 0) << out;

    out = Acqctl({"param-list", "camera"}, &code);
    ASSERT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "group 268435457 \"Frame Rate and Exposure\"")) << out;
    std::smatch mode;
    ASSERT_TRUE(
        std::regex_search(out, mode,
                          std::regex("\\n *([0-9]+) \"Auto exposure mode\" = entry ([0-9]+) of ([0-9]+):\"Off\" "
                                     "([0-9]+):\"Average gray\" ([0-9]+):\"Best contrast\"")))
        << out;
    const std::string modeID = mode[1].str(), off = mode[3].str(), averageGray = mode[4].str();
    EXPECT_EQ(mode[2].str(), off);
    EXPECT_EQ(FlagsOf(out, "Exposure time, \xC2\xB5s") & 0x4, 0) << out;
    EXPECT_EQ(FlagsOf(out, "Auto exposure target") & 0x4, 0x4) << out;

    out = Acqctl({"param-set", "camera", "1", modeID + "=" + averageGray}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "parameter update\n")) << out;
    out = Acqctl({"param-list", "camera"}, &code);
    EXPECT_EQ(FlagsOf(out, "Exposure time, \xC2\xB5s") & 0x4, 0x4) << out;
    EXPECT_EQ(FlagsOf(out, "Auto exposure target") & 0x4, 0) << out;
    EXPECT_TRUE(Has(out, "\"Auto exposure target\" = 50 [20 .. 80]")) << out;

    out = Acqctl({"param-set", "camera", "1", modeID + "=" + off}, &code);
    EXPECT_EQ(code, 0) << out;
    out = Acqctl({"param-list", "camera"}, &code);
    EXPECT_EQ(FlagsOf(out, "Exposure time, \xC2\xB5s") & 0x4, 0) << out;

    out = Acqctl({"power", "off"}, &code);
    EXPECT_EQ(code, 0) << out;
}

// Two emulated cameras previewing: a 132-byte telemetry packet each second with rising frame counters,
// and a final packet when the preview stops. The reader reads for its time and leaves by itself: the
// test waits for that end, which a stop signal during it would cut.
TEST_F(SoftFeatureEndToEnd, TelemetryWhilePreviewing)
{
    WriteConfig("global.cfg", GlobalCfg(kClusterName, "127.0.0.1, 0.0.0.0", 1) + "CamerasConnectedToNode1 = 2\n");
    WriteConfig("local.cfg", LocalCfg(1) + "[Camera]\nCaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
                                           "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n");
    const std::string images = (acqtest::SourceDir() / "Plugins/Simulated/config/EmulatorImages").string();
    WriteConfig("emulator.cfg", "CameraImagesPath = \"" + images +
                                    "/\"\nCameraImageFormat = 320, 256, 8, BayerRG\n"
                                    "CameraImage1 = \"TestCard.bmp\"\nCameraImage2 = \"TestCard.bmp\"\n");
    StartOneNode();
    int code = 0;
    std::string out = Acqctl({"power", "on"}, &code);
    ASSERT_EQ(code, 0) << out;
    out = Acqctl({"preview-start"}, &code);
    ASSERT_EQ(code, 0) << out;

    ClusterProcess& reader = StartAcqctlStream({"1", "0", std::to_string(12 * kSlowdown)});
    // Telemetry comes once a second: the preview runs until four packets with camera 1's counters
    // have come (its frames rising between them is checked below).
    const auto packets = [&] {
        const std::string text = reader.Output();
        size_t counted = 0;
        for (size_t at = text.find("\n  camera 1: frames "); at != std::string::npos;
             at = text.find("\n  camera 1: frames ", at + 1))
        {
            const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
            counted += Has(line, "free buffers ") && !Has(line, "free buffers -") ? 1 : 0;
        }
        return counted;
    };
    EXPECT_TRUE(WaitUntil([&] { return packets() >= 4; }, 30s * kSlowdown)) << reader.Output();
    out = Acqctl({"preview-stop"}, &code);
    EXPECT_EQ(code, 0) << out;
    ASSERT_TRUE(WaitUntil([&] { return Has(reader.Output(), "system: final packet"); }, 15s * kSlowdown))
        << reader.Output();
    const int readerEnd = reader.WaitForExit(30s * kSlowdown);
    EXPECT_EQ(readerEnd, 0) << ClusterProcess::CodeText(readerEnd) << "\n" << reader.Output();
    const std::string stream = reader.Output();

    // Every packet of the preview: 132 bytes, both cameras, frame counters that rise.
    EXPECT_GE(CountOf(stream, "telemetry kind 0, 132 data bytes\n"), 4u) << stream;
    EXPECT_EQ(CountOf(stream, "telemetry kind 0, "), CountOf(stream, "telemetry kind 0, 132 data bytes\n")) << stream;
    std::vector<uint64_t> frames;
    const std::regex camera("\n  camera 1: frames ([0-9]+), lost [0-9]+, other [0-9]+, free buffers ([0-9]+|-)");
    for (std::sregex_iterator it(stream.begin(), stream.end(), camera), end; it != end; ++it)
        if ((*it)[2].str() != "-")
            frames.push_back(std::stoull((*it)[1].str()));
    ASSERT_GE(frames.size(), 3u) << stream;
    for (size_t k = 1; k < frames.size(); ++k)
        EXPECT_GE(frames[k], frames[k - 1]) << stream;
    EXPECT_GT(frames.back(), frames.front()) << stream;
    EXPECT_TRUE(Has(stream, "  camera 2: frames ")) << stream;
    // The final packet: no system figures, the free-buffer counters marked.
    const size_t final = stream.find("system: final packet");
    EXPECT_TRUE(Has(stream.substr(final), "camera 1: frames ")) << stream;
    EXPECT_TRUE(Has(stream.substr(final), "free buffers -")) << stream;

    out = Acqctl({"power", "off"}, &code);
    EXPECT_EQ(code, 0) << out;
}

}  // namespace
}  // namespace e2e
