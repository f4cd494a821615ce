// Configuration pushes in the manager's tests: the two-node cluster of kGlobal on global.cfg of a
// temporary program-data directory, the push bodies, and a fixture that puts the cluster under
// either the in-process manager (ManagerFixture.h) or the action engine alone (EngineFixture.h).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Manager/ManagerConfig.h"
#include "Manager/ManagerGlobals.h"
#include "Protocol/CtrlCodec.h"
#include "TestSupport.h"

namespace mgrtest
{

// Written by hand, with blanks the library's writer would not keep.
inline const std::string kGlobal = "ClusterName = \"Studio\"\n"
                                   "\n"
                                   "NodeCount   = 2\n"
                                   "CamerasConnectedToNode1 = 1\n"
                                   "CamerasConnectedToNode2 = 1\n";
inline const std::string kNewGlobal = kGlobal + "AllowFailedNodes = 1\n";
inline const std::string kEmulator = "CaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
                                     "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n";
inline const std::string kCamera1 = "[Camera 1]\n" + kEmulator;
inline const std::string kNothingKept =
    std::string(CTRL_UNDO_NOTHING_KEPT) + ": no undo of a configuration push is kept";
// The manager's entry after node 2 refused a push of kNewGlobal, and its line for node 1 when node 1
// took the push and was lost before its undo.
inline const std::string kRestored = "Failed to set new configuration\nRefused by node 2\n"
                                     "Restored the previous global configuration on the manager";
inline const std::string kOwedToNode1 = "\nNot undone on node 1, which took the push: undone when it connects again";

inline std::vector<uint8_t> TextPush(const std::string& global,
                                     std::vector<std::pair<uint32_t, std::string>> locals = {})
{
    CtrlConfigPushText push;
    push.globalText = global;
    push.localTexts = std::move(locals);
    std::vector<uint8_t> body;
    EXPECT_TRUE(CtrlEncodeConfigPushText(push, &body));
    return body;
}

inline std::vector<uint8_t> SettingPush()
{
    std::vector<uint8_t> body;
    DEVICE_PARAMETER__SETTING allowFailedNodes{};
    allowFailedNodes.id = 6;
    allowFailedNodes.value.ll = 1;
    EXPECT_TRUE(CtrlEncodeConfigPushBin({{0, {allowFailedNodes}}, {1, {}}, {2, {}}}, &body));
    return body;
}

// What undoes a push on a node: a text push of the global text the manager held before, alone.
inline std::vector<uint8_t> Undo()
{
    return TextPush(kGlobal);
}

// `Fixture` with the cluster of kGlobal on disk; it gives Configure, ConnectNode and ClientPackets.
template <class Fixture>
class PushCluster : public Fixture
{
protected:
    void SetUp() override
    {
        InitGlobals();
        acqtest::WriteFile(data.configDir() / "global.cfg", kGlobal);
        ASSERT_NE(LoadConfig(), 0u);
        ASSERT_EQ(GlobalConfigurationFault(), "");
    }
    void TearDown() override
    {
        Fixture::TearDown();
        DeinitGlobals();
    }

    // The two-node cluster of kGlobal, both nodes connected.
    void StartCluster()
    {
        this->Configure({1, 1});
        ASSERT_EQ(LoadConfig(), 1u);
        this->ConnectNode(1);
        this->ConnectNode(2);
        this->ClientPackets();
    }

    std::string Global() const { return acqtest::ReadFile(data.configDir() / "global.cfg"); }

    // The single reply to request `id` among the client's packets.
    CtrlResponse OnlyReply(uint32_t id)
    {
        std::vector<CtrlResponse> replies;
        for (CtrlResponse& packet : this->ClientPackets())
            if (packet.requestId == id && packet.command >= CTRL_RESPONSE__FIRST &&
                packet.command <= CTRL_RESPONSE__LAST)
                replies.push_back(packet);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? CtrlResponse{} : replies[0];
    }

    acqtest::TempProgramData data;
};

}  // namespace mgrtest
