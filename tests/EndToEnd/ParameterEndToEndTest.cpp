// Device parameters end to end: AcqHub and two AcqNode with two emulated cameras each, driven by the
// real acqctl (the manager serves one client at a time, so each acqctl run ends before the next).
#include <gtest/gtest.h>

#include "ClusterFixture.h"

namespace e2e
{
namespace
{

constexpr char kCameraSection[] = "[Camera]\nCaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
                                  "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n";

// The frame rate (parameter 9) of a device as param-get and the apply reply print it
// ("9=<integer>/<value>").
std::string FrameRateOf(const std::string& out, uint32_t device)
{
    const size_t line = out.find("device " + std::to_string(device) + ":");
    if (line == std::string::npos)
        return "(no line)";
    const size_t end = out.find('\n', line);
    const size_t at = out.find(" 9=", line);
    if (at == std::string::npos || at > end)
        return "(no frame rate)";
    const size_t slash = out.find('/', at);
    return out.substr(slash + 1, out.find_first_of(" \n", slash) - slash - 1);
}

class ParameterEndToEnd : public ClusterTest
{
protected:
    void SetUp() override
    {
        SetUpClusterWithAcqctl();
        if (IsSkipped() || HasFatalFailure())
            return;
        WriteConfig("global.cfg", GlobalCfg() + "CamerasConnectedToNode1 = 2\nCamerasConnectedToNode2 = 2\n");
        WriteConfig("local.cfg", LocalCfg(1) + kCameraSection);
        WriteConfig("local2.cfg", LocalCfg(2) + kCameraSection);
        WriteConfig("emulator.cfg", EmulatorCfg(4, "640, 480, 8, Mono"));
    }

    void StartTwoNodes()
    {
        StartManager();
        StartNode(1);
        StartNode(2);
        ASSERT_TRUE(NodesReportWithAcqctl("IDLE")) << "the cluster did not become IDLE";
    }
};

TEST_F(ParameterEndToEnd, ListGetAndSetThroughTheManager)
{
    StartTwoNodes();
    int code = 0;

    std::string out = Acqctl({"power", "on"}, &code);
    ASSERT_EQ(code, 0) << out;
    ASSERT_TRUE(NodeLogShows(1, "Camera 2: Allocated ", 30s * kSlowdown));
    ASSERT_TRUE(NodeLogShows(2, "Camera 4: Allocated ", 30s * kSlowdown));

    // The fixed tree of every camera of both nodes; the emulator has no gain.
    out = Acqctl({"param-list", "camera"}, &code);
    EXPECT_EQ(code, 0) << out;
    for (uint32_t device = 1; device <= 4; ++device)
        EXPECT_TRUE(Has(out, "device type 0, device " + std::to_string(device) + "\n")) << out;
    EXPECT_EQ(CountOf(out, "group 268435456 \"Image Format\""), 4u) << out;
    EXPECT_EQ(CountOf(out, "\"Frame Rate and Exposure\""), 4u) << out;
    EXPECT_EQ(CountOf(out, "\"Color correction\""), 4u) << out;
    EXPECT_FALSE(Has(out, "Sensitivity")) << out;
    EXPECT_TRUE(Has(out, "\"Pixel precision\"")) << out;

    // Bursts is applied at once: the camera's change comes back as a parameter update.
    out = Acqctl({"param-set", "camera", "1", "19", "=", "1"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "parameter update\n")) << out;
    EXPECT_TRUE(Has(out, "device type 0, device 1\n  19 \"Bursts\" = 1 ")) << out;
    out = Acqctl({"param-get", "camera", "1", "19"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "device 1: 19=1/")) << out;
    out = Acqctl({"param-get", "camera", "3", "19"}, &code);
    EXPECT_TRUE(Has(out, "device 3: 19=0/")) << out;

    // The frame rate waits for the deferred apply: the camera keeps its rate, the status marks it.
    out = Acqctl({"param-get", "camera", "1", "9"});
    const size_t at = out.find("device 1: 9=");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string before = out.substr(at, out.find('\n', at) - at);
    out = Acqctl({"param-set", "camera", "1", "9=12.5"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_FALSE(Has(out, "parameter update")) << out;
    out = Acqctl({"param-get", "camera", "1", "9"});
    EXPECT_TRUE(Has(out, before + "\n")) << out;
    EXPECT_TRUE(Has(Acqctl({"status"}), "cameras: 1 changes pending, 2 idle,"));

    // Devices off: refused with code 2 by each node.
    out = Acqctl({"power", "off"}, &code);
    EXPECT_EQ(code, 0) << out;
    out = Acqctl({"param-set", "camera", "1", "19=0"}, &code);
    EXPECT_TRUE(Has(out, "error from node 1: Cannot set device parameters - devices are off")) << out;
    EXPECT_NE(code, 0);
    out = Acqctl({"param-get", "camera", "all", "19"}, &code);
    EXPECT_TRUE(Has(out, "error from node 2: Cannot get device parameters - devices are off")) << out;
}

// The deferred apply, saved sets and the last used settings through the manager: a pending frame rate
// reaches the camera with apply (reply 205), a saved set brings it back after another change, and
// every power-off keeps the last used settings.
TEST_F(ParameterEndToEnd, ApplySaveAndLoadThroughTheManager)
{
    StartTwoNodes();
    int code = 0;
    std::string out = Acqctl({"power", "on"}, &code);
    ASSERT_EQ(code, 0) << out;
    // The initial apply left nothing pending.
    EXPECT_FALSE(Has(Acqctl({"status"}), "changes pending")) << Acqctl({"status"});

    out = Acqctl({"param-set", "camera", "1", "9=12.5"}, &code);
    ASSERT_EQ(code, 0) << out;
    out = Acqctl({"apply", "camera", "1"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "parameter values\n")) << out;
    EXPECT_EQ(FrameRateOf(out, 1), "12.5") << out;
    EXPECT_FALSE(Has(out, "device 3:")) << out;
    EXPECT_EQ(FrameRateOf(Acqctl({"param-get", "camera", "1", "9"}), 1), "12.5");

    // Both nodes run on this machine and share its program data: their first cameras (same model and
    // serial number) share one saved-set file, so they go into the set with the same values.
    out = Acqctl({"param-set", "camera", "all", "9=12.5"}, &code);
    ASSERT_EQ(code, 0) << out;
    out = Acqctl({"apply", "camera", "all"}, &code);
    ASSERT_EQ(code, 0) << out;
    out = Acqctl({"param-save", "Day"}, &code);
    EXPECT_EQ(code, 0) << out;
    out = Acqctl({"param-set", "camera", "1", "9=20.0"}, &code);
    out = Acqctl({"apply", "camera", "all"}, &code);
    EXPECT_EQ(FrameRateOf(Acqctl({"param-get", "camera", "1", "9"}), 1), "20") << out;
    out = Acqctl({"param-load", "camera", "Day"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(FrameRateOf(Acqctl({"param-get", "camera", "1", "9"}), 1), "20") << "loaded values wait for the apply";
    out = Acqctl({"apply", "camera", "all"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(FrameRateOf(Acqctl({"param-get", "camera", "1", "9"}), 1), "12.5") << out;

    // A set that does not exist: each camera says so (code 1), the request succeeds.
    out = Acqctl({"param-load", "camera", "Night"}, &code);
    EXPECT_TRUE(Has(out, "Camera 1: Failed to load saved settings")) << out;
    EXPECT_EQ(code, 0) << out;

    out = Acqctl({"power", "off"}, &code);
    EXPECT_EQ(code, 0) << out;
    out = Acqctl({"sets", "camera"}, &code);
    EXPECT_TRUE(Has(out, "-LastUsedSettings-")) << out;
    EXPECT_TRUE(Has(out, "Day")) << out;
}

}  // namespace
}  // namespace e2e
