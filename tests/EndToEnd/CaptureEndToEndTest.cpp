// The capture manager end to end: AcqHub and one AcqNode with capture hardware, powered on and off by
// the stand-in client. The node's reply to the power request is the cluster status that the manager
// sends back (201), with the node's error entry.
#include <gtest/gtest.h>

#include "ClusterFixture.h"

namespace e2e
{
namespace
{

// One node with `cameras` cameras served by one capture-hardware entry.
std::string OneNodeGlobal(uint32_t cameras, bool allowFailed)
{
    return GlobalCfg(kClusterName, "127.0.0.1, 0.0.0.0", 1) + "CamerasConnectedToNode1 = " + std::to_string(cameras) +
           "\nAllowFailedDevices = " + (allowFailed ? "1" : "0") + "\n";
}

std::string OneEntryLocal(const std::string& hardware, const std::string& plugin, const std::string& cameraPlugin)
{
    return LocalCfg(1) + "[Camera]\nCaptureDevice = \"" + hardware + "\", \"" + plugin + "\"\nCameraModel = \"" +
           hardware + "\", \"" + cameraPlugin + "\"\n";
}

std::vector<uint8_t> U32Body(uint32_t value)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&value);
    return std::vector<uint8_t>(bytes, bytes + sizeof(value));
}

class CaptureClusterTest : public ClusterTest
{
protected:
    void StartOneNode()
    {
        StartManagerAndClient();
        StartNode(1);
        ASSERT_TRUE(
            m_Client.WaitForStatus([](const CtrlClusterStatus& s) { return NodeState(s, 1) == IDLE; }, kClusterWait))
            << "node 1 did not become IDLE";
    }

    // The power request's reply, decoded; `node` is the node's error entry of the reply.
    std::optional<CtrlClusterStatus> Power(bool on, CtrlErrorEntry* node)
    {
        const uint32_t id = m_Client.Send(CTRL_REQUEST__SET_POWER_STATE, U32Body(on ? 1 : 0));
        std::optional<CtrlResponse> reply = m_Client.Reply(id, 60s * kSlowdown);
        if (!reply)
            return std::nullopt;
        const CtrlErrorEntry* entry = FindError(reply->entries, 1);
        *node = entry ? *entry : CtrlErrorEntry{0, 0xFFFFFFFFu, "(no entry of node 1)"};
        return DecodeStatus(*reply);
    }

    // A power request that succeeds: node 1 reports no error and the cluster's power flag follows.
    std::optional<CtrlClusterStatus> PowerSucceeds(bool on)
    {
        CtrlErrorEntry node;
        std::optional<CtrlClusterStatus> status = Power(on, &node);
        EXPECT_TRUE(status) << "no reply to power " << (on ? "on" : "off");
        if (status)
        {
            EXPECT_EQ(node.code, 0u) << node.text;
            EXPECT_EQ(status->head.powered, on ? 1u : 0u);
        }
        return status;
    }
};

}  // namespace

TEST_F(CaptureClusterTest, TwoEmulatedCamerasPowerOnAndOff)
{
    WriteConfig("global.cfg", OneNodeGlobal(2, false));
    WriteConfig("local.cfg", OneEntryLocal("Software Emulator", "grab_simulated", "grab_simulated"));
    WriteConfig("emulator.cfg", EmulatorCfg(2, "640, 480, 8, Mono"));
    StartOneNode();

    std::optional<CtrlClusterStatus> on = PowerSucceeds(true);
    ASSERT_TRUE(on);
    EXPECT_TRUE(NodeLogShows(1, "Detecting cameras on Software Emulator #1"));
    EXPECT_TRUE(NodeLogShows(1, "Camera 1: Allocated "));
    EXPECT_TRUE(NodeLogShows(1, "Camera 2: Allocated "));
    std::optional<CtrlClusterStatus> status = m_Client.GetStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->head.powered, 1u);
    EXPECT_EQ(NodeState(*status, 1), uint32_t(IDLE));

    std::optional<CtrlClusterStatus> off = PowerSucceeds(false);
    ASSERT_TRUE(off);
    EXPECT_EQ(NodeState(*off, 1), uint32_t(IDLE));
    EXPECT_TRUE(NodeLogShows(1, "Powering down capture hardware"));
}

// Two cameras of three are found (the scripted test plugin): a placeholder when failed devices are
// allowed, a rolled-back power-on when they are not.
TEST_F(CaptureClusterTest, MissingCameraIsAPlaceholderOnlyWhenFailedDevicesAreAllowed)
{
    struct Case
    {
        bool allowed;
        uint32_t code;
        std::string text;
        uint32_t powered;
    };
    const std::string base =
        "Failed to detect expected number of cameras on Rig detect=2 #1. Only 2 out of 3 were detected";
    const Case cases[] = {{true, 1, base + ".", 1}, {false, 2, base, 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.allowed ? "allowed" : "not allowed");
        WriteConfig("global.cfg", OneNodeGlobal(3, c.allowed));
        WriteConfig("local.cfg", OneEntryLocal("Rig detect=2", "grab_scripted", "camctl_test"));
        StartOneNode();

        CtrlErrorEntry node;
        std::optional<CtrlClusterStatus> on = Power(true, &node);
        ASSERT_TRUE(on) << "no reply to power on";
        EXPECT_EQ(node.code, c.code);
        EXPECT_EQ(node.text, c.text);
        EXPECT_EQ(on->head.powered, c.powered);
        ASSERT_FALSE(on->types.empty());
        const CtrlDeviceFlags& cameras = on->types[0];
        ASSERT_EQ(cameras.placeholder.size(), 3u);
        EXPECT_EQ(cameras.placeholder[0], 0u);
        EXPECT_EQ(cameras.placeholder[1], 0u);
        EXPECT_EQ(cameras.placeholder[2], c.allowed ? 1u : 0u);
        EXPECT_NE(NodeState(*on, 1), uint32_t(ERROR));

        m_Client.Close();
        for (auto& process : m_Processes)
            process->Stop();
        m_Processes.clear();
    }
}

// libgrab_ueye inside the node: an entry named "USB" takes the stand-in's USB camera and skips its
// GigE camera; the camera opens with libcamctl_ids and gets its frame buffers at power-on.
TEST_F(CaptureClusterTest, UEyeUsbEntryTakesTheUsbCameraAndSkipsTheGigECamera)
{
    const fs::path scenario = ConfigDir() / "ueye-scenario.txt";
    WriteConfig(scenario.filename().string(),
                "[camera]\ninterface = gige\nfull_model = GV-5280CP-C-HQ\n[camera]\nfull_model = UI-3080CP-C-HQ\n"
                "sensor = bayer\nbayer_start = 0\nwidth = 640\nheight = 480\nfps = 50\n");
    acqtest::ScopedEnv scenarioVariable("ACQ_SIMUEYE_SCENARIO", scenario.string());
    WriteConfig("global.cfg", OneNodeGlobal(1, false));
    WriteConfig("local.cfg", OneEntryLocal("USB", "grab_ueye", "camctl_ids"));
    StartOneNode();

    std::optional<CtrlClusterStatus> on = PowerSucceeds(true);
    ASSERT_TRUE(on);
    EXPECT_TRUE(NodeLogShows(1, "Connection 1 - Camera 0: GV-5280CP-C-HQ  - Skipping"));
    EXPECT_TRUE(NodeLogShows(1, "Connection 2 - Camera 1: UI-3080CP-C-HQ \n"));
    EXPECT_TRUE(NodeLogShows(1, "Camera 1: Allocated "));
    EXPECT_EQ(NodeState(*on, 1), uint32_t(IDLE));

    EXPECT_TRUE(PowerSucceeds(false));
}

}  // namespace e2e
