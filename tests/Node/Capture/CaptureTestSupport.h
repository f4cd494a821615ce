// Fixtures of the capture manager's tests: a one-node configuration written into the temporary
// program-data directory and loaded, the node log open, g_Capture started (Init) and ended (Deinit)
// around each test. Status notifications are held back (a notification hold), so that
// the last-error text and code of an operation stay for the test to read.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Node/Capture/Capture.h"
#include "Node/Capture/Device.h"
#include "Node/Config/Config.h"
#include "tools/TestGrab/TestVendorRecords.h"
#include "Node/Globals.h"
#include "Node/Notify.h"
#include "NodeTestSupport.h"
#include "ScriptedGrab.h"
#include "sysport/sysport.h"

namespace capturetest
{

// One capture-hardware section: [Camera a-b] or [Sensor a-b].
struct Section
{
    CAPTURE_DEVICE_TYPE type;
    uint32_t first;
    uint32_t last;
    std::string hardware;
    std::string plugin;
    std::string extra = "";            // more keys of the section (e.g. "DeviceOptions = 2\n")
    std::string model = "TestVendor";  // camera record's make (libgrab_test's hooks)
};

inline std::string GlobalCfg(uint32_t cameras, uint32_t sensors, bool allowFailed, const std::string& extra = "")
{
    return "ClusterName = \"Capture\"\nNodeCount = 1\nCamerasConnectedToNode1 = " + std::to_string(cameras) +
           "\nSensorsConnectedToNode1 = " + std::to_string(sensors) +
           "\nLogLevelNode = 0\nAllowFailedDevices = " + (allowFailed ? "1" : "0") + "\n" + extra;
}

inline std::string LocalCfg(const std::vector<Section>& sections, const std::string& extra = "")
{
    std::string text = "NodeID = 1\n" + extra;
    for (const Section& s : sections)
    {
        const bool camera = s.type == CAPTURE_DEVICE_TYPE__CAMERA;
        text += std::string(camera ? "[Camera " : "[Sensor ") + std::to_string(s.first) + "-" + std::to_string(s.last) +
                "]\nCaptureDevice = \"" + s.hardware + "\", \"" + s.plugin + "\"\n" + s.extra;
        if (camera)
            text += "CameraModel = \"" + s.model + "\", \"camctl_test\"\n";
    }
    return text;
}

class CaptureFixture : public nodetest::NodeFixture
{
protected:
    void SetUp() override
    {
        NodeFixture::SetUp();
        OpenTestLog();
        m_notificationHold.emplace();
    }
    void TearDown() override
    {
        if (m_started)
            g_Capture.Deinit();
        m_notificationHold.reset();
        NodeFixture::TearDown();
    }

    // Writes and loads the configuration; false when it does not load cleanly.
    bool Configure(uint32_t cameras, uint32_t sensors, const std::vector<Section>& sections, bool allowFailed = false,
                   const std::string& localExtra = "", const std::string& globalExtra = "")
    {
        WriteConfig("global.cfg", GlobalCfg(cameras, sensors, allowFailed, globalExtra));
        WriteConfig("local.cfg", LocalCfg(sections, localExtra));
        if (g_Config.LoadConfig() != 2)
            return false;
        GiveCameraRecordsTestVendorPattern(g_Config);
        g_pStatus->Configure(g_Config.GetClusterTopology(), g_Config.GetLocalNodeID());
        SetState(IDLE);
        return true;
    }

    bool Start()
    {
        m_started = g_Capture.Init();
        return m_started && g_Capture.LoadPlugins();
    }

    std::string LastError()
    {
        char text[g_uiErrorTextMaxLength];
        CopyLastError(text, sizeof(text), nullptr);
        return text;
    }
    // Copies the error and starts a new "request".
    std::string TakeLastError()
    {
        std::string text = LastError();
        ClearLastError();
        return text;
    }

    std::string Log() { return acqtest::ReadFile(m_ProgramData->logDir() / "Log.txt"); }
    // Waits (bounded) until the node log holds the text.
    bool LogShows(const std::string& text)
    {
        return nodetest::WaitUntil([&] { return Log().find(text) != std::string::npos; }, std::chrono::seconds(5));
    }

    // The power and clock calls the scripted plugin saw since the last call.
    static std::string ScriptedCalls()
    {
        const std::string path = (acqtest::OutputDir() / "libgrab_scripted.so").string();
        OS_HANDLE library = OS_LoadLibrary(path.c_str());
        if (!library)
            return "(libgrab_scripted.so not loadable)";
        auto take = reinterpret_cast<SCRIPTED_GRAB_TAKE_CALLS_FN>(OS_GetProcAddress(library, "ScriptedGrab_TakeCalls"));
        char text[4096] = {};
        if (take)
            take(text, sizeof(text));
        OS_UnloadLibrary(library);
        return text;
    }

    bool m_started = false;
    std::optional<NotificationHold> m_notificationHold;
};

}  // namespace capturetest
