// Device parameters end to end: AcqHub and two AcqNode with two emulated cameras each, driven by the
// real acqctl (the manager serves one client at a time, so each acqctl run ends before the next).
#include <gtest/gtest.h>

#include <cstdio>

#include "ClusterFixture.h"
#include "Protocol/CtrlCodec.h"

namespace e2e
{
namespace
{

constexpr char kCameraSection[] = "[Camera]\nCaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
                                  "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n";

// The value of a parameter of a device as param-get and the apply reply print it, in its type
// ("device 1: 9=12.5 10=30000").
std::string ValueOf(const std::string& out, uint32_t device, uint32_t id)
{
    const size_t line = out.find("  device " + std::to_string(device) + ":");
    if (line == std::string::npos)
        return "(no line)";
    const size_t end = out.find('\n', line);
    const std::string key = " " + std::to_string(id) + "=";
    const size_t at = out.find(key, line);
    if (at == std::string::npos || at > end)
        return "(no value)";
    const size_t value = at + key.size();
    return out.substr(value, out.find_first_of(" \n", value) - value);
}

// The frame rate is parameter 9, the exposure time 10.
std::string FrameRateOf(const std::string& out, uint32_t device)
{
    return ValueOf(out, device, 9);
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
    EXPECT_TRUE(Has(out, "device 1: 19=1\n")) << out;
    out = Acqctl({"param-get", "camera", "3", "19"}, &code);
    EXPECT_TRUE(Has(out, "device 3: 19=0\n")) << out;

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

    out = Acqctl({"power", "off"}, &code);
    EXPECT_EQ(code, 0) << out;
    out = Acqctl({"sets", "camera"}, &code);
    EXPECT_TRUE(Has(out, "-LastUsedSettings-")) << out;
    EXPECT_TRUE(Has(out, "Day")) << out;
}

// A DEVICE_PARAMETERS_SET body of one setting of one device, as hexadecimal for acqctl send: what
// another client may send without acqctl's checks.
std::string SetBodyHex(uint32_t device, uint32_t id, LongDouble value)
{
    CtrlParameterExchange exchange;
    exchange.deviceType = CAPTURE_DEVICE_TYPE__CAMERA;
    exchange.groups.push_back({device, {DEVICE_PARAMETER__SETTING{id, value}}});
    std::vector<uint8_t> body;
    EXPECT_TRUE(CtrlEncodeParameterExchange(exchange, &body));
    std::string hex;
    for (uint8_t byte : body)
    {
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        hex += digits;
    }
    return hex;
}

// Values as a person types them, each in its parameter's own type: an integer for the exposure time
// (a decimal) is that number of microseconds; what the type or the range cannot hold is refused by
// acqctl before anything is sent, and by the node when another client sends it; the value in effect
// stays. Values print in their type, devices by their numbers, the exposure time under one name.
TEST_F(ParameterEndToEnd, ValuesAreTakenInTheirOwnTypeAndRange)
{
    StartTwoNodes();
    int code = 0;
    std::string out = Acqctl({"power", "on"}, &code);
    ASSERT_EQ(code, 0) << out;
    out = Acqctl({"param-list", "camera"}, &code);
    EXPECT_EQ(CountOf(out, "10 \"Exposure time, \xC2\xB5s\" = "), 4u) << out;
    // The colour temperature within its own range while the white balance is off.
    EXPECT_TRUE(Has(out, "\"Color temperature, K\" = 6500 [2500 .. 9900]")) << out;

    out = Acqctl({"param-set", "camera", "all", "10=5000"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "10 \"Exposure time, \xC2\xB5s\" = 5000 [")) << out;
    out = Acqctl({"param-get", "camera", "all", "10", "19"}, &code);
    EXPECT_EQ(code, 0) << out;
    for (uint32_t device = 1; device <= 4; ++device)
    {
        EXPECT_EQ(ValueOf(out, device, 10), "5000") << out;
        EXPECT_EQ(ValueOf(out, device, 19), "0") << out;
    }
    EXPECT_FALSE(Has(out, "4294967295")) << out;

    // Refused by acqctl before anything is sent (1), as a command line that holds no value (2), or by
    // the node for a parameter its lists do not show (Bursts, a boolean). The range of a deferred value
    // (the pixel precision) is the camera's to apply.
    const struct
    {
        std::vector<std::string> line;
        int code;
        const char* reason;
    } refused[] = {
        {{"1", "10=1e9"}, 1, "parameter 10 \"Exposure time, \xC2\xB5s\" takes a decimal in 100..100000, not 1e9"},
        {{"1", "10=-5.0"}, 1, "takes a decimal in 100..100000, not -5.0"},
        {{"all", "9=fast"}, 2, "expected <id>=<value>, not 9 = fast"},
        {{"1", "7=9.5"}, 1, "parameter 7 \"Pixel precision\" takes an integer, not 9.5"},
        {{"1", "4=7"}, 1, "parameter 4 \"Pixel format\" takes one of its entries (5 \"Mono\", 6 \"Color\"), not 7"},
        {{"9", "10=500"}, 1, "no camera 9 in the cluster (cameras: 1, 2, 3, 4)"},
        {{"1", "10=soon"}, 2, "expected <id>=<value>, not 10 = soon"},
        {{"1", "19=2"}, 1, "Camera 1: 19 \"Bursts\" refused: 2 is not a boolean (0 or 1); the value in effect is kept"},
    };
    for (const auto& c : refused)
    {
        std::vector<std::string> line = {"param-set", "camera"};
        line.insert(line.end(), c.line.begin(), c.line.end());
        out = Acqctl(line, &code);
        EXPECT_EQ(code, c.code) << out;
        EXPECT_TRUE(Has(out, c.reason)) << c.reason << "\n" << out;
    }
    out = Acqctl({"param-get", "camera", "1", "4", "7", "9", "10", "19"}, &code);
    EXPECT_EQ(ValueOf(out, 1, 10), "5000") << out;
    EXPECT_EQ(ValueOf(out, 1, 19), "0") << out;
    EXPECT_EQ(ValueOf(out, 1, 7), "8") << out;
    EXPECT_TRUE(Has(out, " 4=5 \"Mono\"")) << out;

    // Past acqctl: the node refuses a value outside the range with the parameter, the value and the
    // range, and keeps the value in effect.
    for (const double value : {1e9, -5.0})
    {
        out = Acqctl({"send", "115", SetBodyHex(1, 10, LongDouble(value))}, &code);
        EXPECT_NE(code, 0) << out;
        EXPECT_TRUE(Has(out, "Camera 1: 10 \"Exposure time, \xC2\xB5s\" refused: ")) << out;
        EXPECT_TRUE(Has(out, " is outside its range 100..")) << out;
        EXPECT_TRUE(Has(out, "the value in effect is kept")) << out;
    }
    out = Acqctl({"param-get", "camera", "1", "10"}, &code);
    EXPECT_EQ(ValueOf(out, 1, 10), "5000") << out;
}

// A saved set brings back a value changed at once after it was saved; loading a set that does not
// exist, saving the sets of a type the cluster has none of, and applying a camera it does not have
// are refused with the reason before anything changes.
TEST_F(ParameterEndToEnd, SavedSetsRestoreValuesAndRefuseWhatIsNotThere)
{
    StartTwoNodes();
    int code = 0;
    std::string out = Acqctl({"power", "on"}, &code);
    ASSERT_EQ(code, 0) << out;

    for (const std::vector<std::string>& line : {std::vector<std::string>{"param-set", "camera", "all", "10=2000.0"},
                                                 {"param-save", "camera", "R"},
                                                 {"param-load", "camera", "R"},
                                                 {"apply", "camera", "all"},
                                                 {"param-set", "camera", "1", "10=500.0"},
                                                 {"param-load", "camera", "R"}})
    {
        out = Acqctl(line, &code);
        ASSERT_EQ(code, 0) << line[0] << "\n" << out;
    }
    out = Acqctl({"apply", "camera", "1"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(ValueOf(out, 1, 10), "2000") << out;
    EXPECT_EQ(ValueOf(Acqctl({"param-get", "camera", "1", "10"}), 1, 10), "2000");

    const auto camerasOf = [](const std::string& status) {
        const size_t at = status.find("cameras: ");
        return at == std::string::npos ? std::string() : status.substr(at, status.find('\n', at) - at);
    };
    const std::string cameras = camerasOf(Acqctl({"status"}));
    const struct
    {
        std::vector<std::string> line;
        const char* reason;
    } refused[] = {
        {{"param-load", "camera", "Nope"}, "param-load: no saved camera set \"Nope\" (saved: "},
        {{"param-save", "sensor", "S"}, "param-save: the cluster has no sensor: there is nothing to save"},
        {{"apply", "camera", "9"}, "apply: no camera 9 in the cluster (cameras: 1, 2, 3, 4)"},
        {{"param-get", "camera", "7", "10"}, "param-get: no camera 7 in the cluster"},
    };
    for (const auto& c : refused)
    {
        out = Acqctl(c.line, &code);
        EXPECT_EQ(code, 1) << out;
        EXPECT_TRUE(Has(out, c.reason)) << c.reason << "\n" << out;
        EXPECT_TRUE(Has(out, "nothing was sent")) << out;
    }
    EXPECT_FALSE(Has(Acqctl({"sets", "sensor"}), "\"S\"")) << Acqctl({"sets", "sensor"});
    EXPECT_EQ(camerasOf(Acqctl({"status"})), cameras);
    EXPECT_EQ(ValueOf(Acqctl({"param-get", "camera", "1", "10"}), 1, 10), "2000");
}

}  // namespace
}  // namespace e2e
