// The capture manager in process: plugin loading, power with detection and placeholders, the clock,
// memory shares and buffer counts, the capture-processing plugin's loading and start records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CapProcTestControl.h"
#include "CaptureTestSupport.h"
#include "Node/Capture/PhantomDev.h"
#include "Node/ErrorReport.h"

using namespace capturetest;

namespace
{

// Runs the global g_Capture through configuration, start, power and clock changes and Deinit, and
// compares return values, the last-error text and the shared g_pStatus. Most cases use the
// scripted plugin, which takes its behaviour from words in the hardware name, such as detect=2 or
// power-on-fails, and records the power and clock calls it receives. Positions count from 0 and
// configured device IDs from 1, so camera 2 is position 1. Since the manager, the status and the
// last error outlive a case, loops that reconfigure must call Deinit and clear what the case left
// before the next Configure.
constexpr CAPTURE_DEVICE_TYPE CAM = CAPTURE_DEVICE_TYPE__CAMERA;
constexpr CAPTURE_DEVICE_TYPE SEN = CAPTURE_DEVICE_TYPE__SENSOR;

// Puts "lib" and ".so" around the name without checking it, so it can also spell the paths quoted
// in messages about refused names: "../grab_scripted" becomes "lib../grab_scripted.so" below the
// output directory.
std::string PluginPath(const std::string& name)
{
    return (acqtest::OutputDir() / ("lib" + name + ".so")).string();
}

class CaptureManager : public CaptureFixture
{
protected:
    // Takes a zero-based position, not a device ID. The result is a number rather than a bool,
    // which is why the tests compare it with 0 or 1.
    uint8_t Flag(CAPTURE_DEVICE_TYPE type, uint32_t position, NODE_STATUS_DEVICE_FLAG flag)
    {
        return g_pStatus->GetDeviceFlag(type, position, flag);
    }
};

}  // namespace

TEST(CapturePluginNames, OnlyPlainNamesInTheProgramDirectoryAreAccepted)
{
    struct Case
    {
        const char* name;
        bool accepted;
    };
    // A dot is accepted inside a name but not in front, and the empty name, both kinds of slash
    // and a blank are refused. Without a separator, an accepted name can't lead out of the program
    // directory.
    const Case cases[] = {
        {"grab_simulated", true}, {"grab-test.2", true}, {"A_b-9.x", true}, {"", false},          {".hidden", false},
        {"../grab_test", false},  {"sub/grab", false},   {"/abs", false},   {"grab test", false}, {"grab\\x", false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Capture::IsSafePluginName(c.name), c.accepted) << c.name;
        char path[Capture::PathSize];
        // The path builder has to refuse exactly the names that the check refuses, so that a
        // caller using only one of them gets the same answer. The buffer starts uninitialised and
        // is read only after an accepted name.
        EXPECT_EQ(Capture::BuildPluginPath(c.name, path, sizeof(path)), c.accepted) << c.name;
        if (c.accepted)
        {
            EXPECT_EQ(std::string(path), PluginPath(c.name)) << c.name;
        }
    }
}

TEST_F(CaptureManager, LoadFailuresAreFatalConfigurationErrors)
{
    struct Case
    {
        const char* hardware;
        const char* plugin;
        std::string message;
    };
    // The cases fail at successive stages: opening the library, finding its entry points, Create
    // and Init. The number in brackets separates a file that isn't there (2) from a name refused
    // by the name check (22). The emulator case fails in Init because this test writes no
    // emulator.cfg.
    const Case cases[] = {
        {"Missing", "grab_missing", "Can't load Plugin module " + PluginPath("grab_missing") + " (2)"},
        {"No entries", "capproc_test", "Can't find " + PluginPath("capproc_test") + " Plugin entry points"},
        {"A create-null", "grab_scripted", "Failed to initialize " + PluginPath("grab_scripted") + " plugin (Create))"},
        {"A init-false", "grab_scripted", "Failed to initialize " + PluginPath("grab_scripted") + " plugin (Init)"},
        {"Emulator without emulator.cfg", "grab_simulated",
         "Failed to initialize " + PluginPath("grab_simulated") + " plugin (Init)"},
        {"Climber", "../grab_scripted", "Can't load Plugin module " + PluginPath("../grab_scripted") + " (22)"},
        {"Hidden", ".grab_scripted", "Can't load Plugin module " + PluginPath(".grab_scripted") + " (22)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.hardware);
        // The arguments are the camera count, the sensor count and the hardware entries, each with
        // type, first ID, last ID, hardware name and plugin name. Optional ones follow: whether
        // failed devices are allowed, and extra configuration text.
        ASSERT_TRUE(Configure(1, 0, {{CAM, 1, 1, c.hardware, c.plugin}}));
        EXPECT_FALSE(Start());
        EXPECT_NE(LastError().find(c.message), std::string::npos) << LastError();
        EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__CONFIG_FAILURE);
        EXPECT_EQ(g_pStatus->GetErrorCode(), ERROR_CODE__CONFIG_FAILURE);
        EXPECT_EQ(g_pStatus->GetState(), ERROR);
        // An entry that fails at any of these stages must not stay in the list, or later power and
        // clock changes would reach hardware that was never set up.
        EXPECT_TRUE(g_Capture.GetHardwareList(CAM).empty());
        g_Capture.Deinit();
        // Deinit was called directly, so the fixture's own record of a running manager has to be
        // corrected by hand.
        m_started = false;
        ClearLastError();
        // The status keeps its own error code beside the last error. If it were left set, the next
        // case's check for ERROR_CODE__CONFIG_FAILURE would pass on the old value.
        ErrorLock lock;
        g_pStatus->SetError(ERROR_CODE__NONE, "");
    }
}

TEST_F(CaptureManager, CreateNullForAnEntryThePluginCannotServe)
{
    // Here the library and its entry points are found, but the plugin is asked for a sensor, so
    // loading ends at the Create stage.
    ASSERT_TRUE(Configure(0, 1, {{SEN, 1, 1, "Test Grabber", "grab_test"}}));
    EXPECT_FALSE(Start());
    EXPECT_NE(LastError().find("plugin (Create))"), std::string::npos) << LastError();
}

TEST_F(CaptureManager, OverlappingRangesAreRefusedAndTheirPositionsFreed)
{
    ASSERT_TRUE(Configure(4, 0, {{CAM, 1, 2, "First", "grab_scripted"}, {CAM, 3, 4, "Second", "grab_scripted"}}));
    // The configuration library refuses overlaps itself; the loaded entry is changed to reach the check.
    (*g_Config.GetCaptureConfig(CAM))[1]->FirstDeviceID = 2;
    // The second entry now claims cameras 2 to 4 and meets the first entry on camera 2, which is
    // position 1.
    EXPECT_FALSE(Start());
    EXPECT_NE(LastError().find("Invalid configuration (overlaping camera ranges)"), std::string::npos) << LastError();
    EXPECT_EQ(g_pStatus->GetErrorCode(), ERROR_CODE__CONFIG_FAILURE);
    // Only the refused entry goes; the first one stays loaded although Start as a whole failed.
    ASSERT_EQ(g_Capture.GetHardwareList(CAM).size(), 1u);
    EXPECT_NE(g_Capture.GetHardware(CAM, 0), nullptr);
    EXPECT_NE(g_Capture.GetHardware(CAM, 1), nullptr);
    // Position 1 is the contested one. It must still lead to the first entry's hardware, so the
    // refused entry may neither overwrite nor clear it.
    EXPECT_EQ(g_Capture.GetHardware(CAM, 1), g_Capture.GetHardware(CAM, 0));
    // Positions 2 and 3 were claimed by the refused entry alone and must not keep a pointer to its
    // hardware.
    EXPECT_EQ(g_Capture.GetHardware(CAM, 2), nullptr);
    EXPECT_EQ(g_Capture.GetHardware(CAM, 3), nullptr);
}

TEST_F(CaptureManager, LoadingLogsEveryPluginAndUnloadingToo)
{
    ASSERT_TRUE(Configure(2, 1, {{CAM, 1, 2, "Cams", "grab_scripted"}, {SEN, 1, 1, "Sens detect=0", "grab_scripted"}}));
    ASSERT_TRUE(Start()) << LastError();
    EXPECT_EQ(LastError(), "");
    // The unloading lines are written during Deinit, so it has to come before the log checks.
    g_Capture.Deinit();
    m_started = false;
    // The loading lines carry the plugin name and the unloading lines the hardware name, including
    // the words that steer the script.
    EXPECT_TRUE(LogShows("Loading grab_scripted plugin for Camera devices"));
    EXPECT_TRUE(LogShows("Loading grab_scripted plugin for Sensor devices"));
    EXPECT_TRUE(LogShows("Unloading Cams plugin for Camera devices"));
    EXPECT_TRUE(LogShows("Unloading Sens detect=0 plugin for Sensor devices"));
}

TEST_F(CaptureManager, CaptureProcessingPluginIsResolvedLikeEveryPlugin)
{
    struct Case
    {
        const char* name;
        bool processor;
        std::string logLine;  // empty: no failure line
    };
    // The text for the missing plugin ends at the opening bracket, so the number the loader
    // reports there is left out of the comparison.
    const Case cases[] = {
        {"capproc_test", true, ""},
        {"../capproc_test", false, "Failed to load Capture Processing plugin '../capproc_test' (22)"},
        {"capproc_missing", false, "Failed to load Capture Processing plugin 'capproc_missing' ("},
        // Loads, but creates no processor: kept without a message.
        {"grab_scripted", false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // No devices are configured, which leaves the capture-processing plugin as the only one to
        // load.
        ASSERT_TRUE(Configure(0, 0, {}, false, std::string("CaptureProcessPluginName = \"") + c.name + "\"\n"));
        ASSERT_TRUE(Start());
        // The shared pointer and the status flag must agree: a library that loads without yielding
        // a processor doesn't count as loaded.
        EXPECT_EQ(g_Capture.Shared().captureProcessor.load() != nullptr, c.processor);
        EXPECT_EQ(g_pStatus->GetFlag(NODE_STATUS_FLAG__CAPTURE_PROCESSOR_LOADED), c.processor);
        if (!c.logLine.empty())
        {
            EXPECT_TRUE(LogShows(c.logLine));
        }
        // Unlike a failing capture plugin, a failing processing plugin leaves Start successful and
        // sets no error; the log line is the only trace.
        EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__NONE);
        g_Capture.Deinit();
        m_started = false;
        // Deinit has to lower the flag, otherwise the status would still announce a processor that
        // is gone.
        EXPECT_FALSE(g_pStatus->GetFlag(NODE_STATUS_FLAG__CAPTURE_PROCESSOR_LOADED));
    }
}

TEST_F(CaptureManager, DetectionTable)
{
    struct Case
    {
        const char* title;
        uint32_t detected;  // libgrab_test's device count
        bool allowed;
        bool powered;
        ERROR_CODE code;
        std::string message;  // the whole last-error text
        std::string missingLine;
    };
    // With 2 of 3 cameras detected and failures allowed, power-on succeeds, position 2 gets a
    // placeholder and the error code still reports the loss. Without the allowance the same count
    // fails the request and leaves no devices. The texts are compared whole, including "was" for
    // one camera and "were" for two, and the full stop that only the allowed form has.
    const Case cases[] = {
        {"all found", 3, false, true, ERROR_CODE__NONE, "", ""},
        {"one missing, allowed", 2, true, true, ERROR_CODE__DEVICE_FAILURE,
         "Failed to detect expected number of cameras on Test Grabber #1. Only 2 out of 3 were detected.",
         "1 camera missing on Test Grabber #1"},
        {"two missing, allowed", 1, true, true, ERROR_CODE__DEVICE_FAILURE,
         "Failed to detect expected number of cameras on Test Grabber #1. Only 1 out of 3 was detected.",
         "2 cameras missing on Test Grabber #1"},
        {"one missing, not allowed", 2, false, false, ERROR_CODE__REQUEST_FAILED,
         "Failed to detect expected number of cameras on Test Grabber #1. Only 2 out of 3 were detected", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        // The detected count reaches the plugin through the entry's DeviceOptions, while the range
        // stays at cameras 1 to 3. The gap between the two is what each case tests.
        ASSERT_TRUE(Configure(
            3, 0, {{CAM, 1, 3, "Test Grabber", "grab_test", "DeviceOptions = " + std::to_string(c.detected) + "\n"}},
            c.allowed));
        ASSERT_TRUE(Start()) << LastError();
        EXPECT_EQ(g_Capture.SetPowerState(true), c.powered);
        EXPECT_EQ(LastError(), c.message);
        EXPECT_EQ(GetLastErrorCode(), c.code);
        EXPECT_EQ(g_Capture.IsPowered(), c.powered);
        EXPECT_TRUE(LogShows("Detecting cameras on Test Grabber #1"));
        if (!c.missingLine.empty())
        {
            EXPECT_TRUE(LogShows(c.missingLine));
        }
        for (uint32_t p = 0; p < 3; ++p)
        {
            Device* device = g_Capture.GetDevice(CAM, p);
            // Detected devices fill the range from its start, so the missing ones are at its end:
            // with 1 detected, positions 1 and 2 are placeholders. After a failed power-on there
            // are no devices at all, hence the test of c.powered.
            const bool placeholder = c.powered && p >= c.detected;
            EXPECT_EQ(device != nullptr, c.powered) << p;
            EXPECT_EQ(Flag(CAM, p, NODE_STATUS_DEVICE__PLACEHOLDER), placeholder ? 1 : 0) << p;
            // The initial apply at power-on leaves no camera with pending values.
            EXPECT_EQ(Flag(CAM, p, NODE_STATUS_DEVICE__DEFERRED), 0) << p;
            if (device)
            {
                // The class of the object and the status flag are checked separately, because
                // clients see only the flag while the manager works with the object.
                EXPECT_EQ(dynamic_cast<PhantomDev*>(device) != nullptr, placeholder) << p;
                if (!placeholder)
                {
                    EXPECT_GE(device->GetBufferCount(), Capture::MinBufferCount) << p;
                }
            }
        }
        ClearLastError();
        // This also holds for the case whose power-on failed: the power is off already, and a
        // request for the present state succeeds without doing anything.
        EXPECT_TRUE(g_Capture.SetPowerState(false));
        EXPECT_FALSE(g_Capture.IsPowered());
        EXPECT_EQ(g_pStatus->GetState(), IDLE);
        for (uint32_t p = 0; p < 3; ++p)
        {
            EXPECT_EQ(g_Capture.GetDevice(CAM, p), nullptr);
            EXPECT_EQ(Flag(CAM, p, NODE_STATUS_DEVICE__PLACEHOLDER), 0);
        }
        g_Capture.Deinit();
        m_started = false;
        ClearLastError();
    }
}

// A camera that fails any step of the power-on is left out with its reason when failed devices are
// allowed, and the others power on with their buffers; without the allowance the power-on fails and
// the client is told why, also when the reason only went to the log (the plugin's message).
TEST_F(CaptureManager, ACameraFailingAnyPowerOnStepIsLeftOutWithItsReason)
{
    const struct
    {
        const char* title;
        const char* hardware;  // camera 2 (hardware index 1) fails, or the third is not detected
        bool allowed;
        // The manager counts cameras from 1 and the plugin from 0, so "Camera 2" and the scripted
        // "camera 1" in one text are the same device.
        std::string message;  // the whole last-error text
    } cases[] = {
        {"detection, allowed", "Rig detect=2", true,
         "Failed to detect expected number of cameras on Rig detect=2 #1. Only 2 out of 3 were detected."},
        {"initialisation, allowed", "Rig open-fails=1", true,
         "Camera 2: Failed to initialize\nCamera 2 left out: Scripted: camera 1 is in use by another program"},
        {"buffer allocation, allowed", "Rig buffers-fail=1", true,
         "Camera 2: Capture buffer allocation failed\nCamera 2 left out: Scripted: no memory for the buffers of camera 1"},
        {"detection", "Rig detect=2", false,
         "Failed to detect expected number of cameras on Rig detect=2 #1. Only 2 out of 3 were detected"},
        {"initialisation", "Rig open-fails=1", false,
         "Camera 2: Failed to initialize\nCamera 2: Scripted: camera 1 is in use by another program"},
        {"buffer allocation", "Rig buffers-fail=1", false,
         "Camera 2: Capture buffer allocation failed\nCamera 2: Scripted: no memory for the buffers of camera 1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(Configure(3, 0, {{CAM, 1, 3, c.hardware, "grab_scripted"}}, c.allowed));
        ASSERT_TRUE(Start()) << LastError();
        EXPECT_EQ(g_Capture.SetPowerState(true), c.allowed);
        EXPECT_EQ(LastError(), c.message);
        // An allowed failure still sets an error code although the call returns true, so the
        // return value alone doesn't show that a camera is missing.
        EXPECT_EQ(GetLastErrorCode(), c.allowed ? ERROR_CODE__DEVICE_FAILURE : ERROR_CODE__REQUEST_FAILED);
        EXPECT_EQ(g_Capture.IsPowered(), c.allowed);
        for (uint32_t p = 0; p < 3; ++p)
        {
            Device* device = g_Capture.GetDevice(CAM, p);
            // It is all or nothing: with the allowance each position has a device, real or
            // placeholder, and without it none has, including the cameras that had worked.
            ASSERT_EQ(device != nullptr, c.allowed) << p;
            if (!device)
                continue;
            // A detection shortfall always shows at the end of the range, position 2 here. The
            // other scripts name hardware index 1, which is position 1, so a placeholder has to be
            // able to stand between two working cameras.
            const bool leftOut = p == (std::strstr(c.hardware, "detect=") ? 2u : 1u);
            EXPECT_EQ(dynamic_cast<PhantomDev*>(device) != nullptr, leftOut) << p;
            EXPECT_EQ(Flag(CAM, p, NODE_STATUS_DEVICE__PLACEHOLDER), leftOut ? 1 : 0) << p;
            EXPECT_EQ(Flag(CAM, p, NODE_STATUS_DEVICE__DEFERRED), 0) << p;
            if (!leftOut)
            {
                EXPECT_GE(device->GetBufferCount(), Capture::MinBufferCount) << p;
            }
        }
        ClearLastError();
        if (c.allowed)
        {
            EXPECT_TRUE(g_Capture.SetPowerState(false));
        }
        g_Capture.Deinit();
        m_started = false;
        ClearLastError();
    }
}

// Hardware whose power cannot be switched on leaves its cameras out when failed devices are allowed;
// the cameras of the other entries power on.
TEST_F(CaptureManager, HardwareThatCannotBeSwitchedOnLeavesItsCamerasOut)
{
    ASSERT_TRUE(Configure(
        3, 0, {{CAM, 1, 1, "Rig", "grab_scripted"}, {CAM, 2, 3, "Dark power-on-fails", "grab_scripted"}}, true));
    ASSERT_TRUE(Start());
    // Reading the record of scripted calls also empties it. This call drops what was recorded so
    // far, so that the comparison below sees only the power-on.
    ScriptedCalls();
    EXPECT_TRUE(g_Capture.SetPowerState(true));
    // The cause is reported once for the hardware, then once for each camera that it costs.
    EXPECT_EQ(LastError(), "Failed to turn on camera power on Dark power-on-fails\n"
                           "Camera 2 left out: Failed to turn on camera power on Dark power-on-fails\n"
                           "Camera 3 left out: Failed to turn on camera power on Dark power-on-fails");
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__DEVICE_FAILURE);
    EXPECT_TRUE(g_Capture.IsPowered());
    EXPECT_EQ(dynamic_cast<PhantomDev*>(g_Capture.GetDevice(CAM, 0)), nullptr);
    EXPECT_GE(g_Capture.GetDevice(CAM, 0)->GetBufferCount(), Capture::MinBufferCount);
    for (uint32_t p : {1u, 2u})
    {
        EXPECT_NE(dynamic_cast<PhantomDev*>(g_Capture.GetDevice(CAM, p)), nullptr) << p;
        EXPECT_EQ(Flag(CAM, p, NODE_STATUS_DEVICE__PLACEHOLDER), 1) << p;
    }
    EXPECT_EQ(ScriptedCalls(), "Rig power on\nDark power-on-fails power on\n") << "nothing of it was detected";
    ClearLastError();
    EXPECT_TRUE(g_Capture.SetPowerState(false));
    // Power-off goes to each entry, also to the one whose switch-on failed.
    EXPECT_EQ(ScriptedCalls(), "Rig power off\nDark power-on-fails power off\n");
}

TEST_F(CaptureManager, MoreDevicesThanTheRangeCreateOnlyTheRange)
{
    // The plugin offers five cameras for a range of two. The three extra ones are ignored without
    // an error or a message.
    ASSERT_TRUE(Configure(2, 0, {{CAM, 1, 2, "Many detect=5", "grab_scripted"}}));
    ASSERT_TRUE(Start());
    EXPECT_TRUE(g_Capture.SetPowerState(true)) << LastError();
    EXPECT_EQ(LastError(), "");
    for (uint32_t p = 0; p < 2; ++p)
    {
        ASSERT_NE(g_Capture.GetDevice(CAM, p), nullptr);
        EXPECT_EQ(dynamic_cast<PhantomDev*>(g_Capture.GetDevice(CAM, p)), nullptr);
    }
    // No model-less serial: "Node=1_ID=<global ID>" stands in.
    CAPTURE_DEVICE_INFO info{};
    g_Config.GetDeviceInfo(CAM, 1, &info);
    EXPECT_STREQ(info.Model, "Scripted");
    EXPECT_STREQ(info.SerialNumber, "Node=1_ID=2");
}

TEST_F(CaptureManager, EntriesWithOneNameAreToldApart)
{
    // The entries differ only in their ranges, so the number that the manager puts after the name
    // is the only way to tell their log lines apart.
    ASSERT_TRUE(Configure(2, 0, {{CAM, 1, 1, "Twin", "grab_scripted"}, {CAM, 2, 2, "Twin", "grab_scripted"}}));
    ASSERT_TRUE(Start());
    EXPECT_TRUE(g_Capture.SetPowerState(true));
    EXPECT_TRUE(LogShows("Detecting cameras on Twin #1"));
    EXPECT_TRUE(LogShows("Detecting cameras on Twin #2"));
    // Each entry has a clock domain of its own; equal names must not merge them.
    EXPECT_EQ(g_Capture.Shared().clockDomains.size(), 2u);
}

TEST_F(CaptureManager, DetectedSensorsHaveNoDeviceObjectAndRollBackEveryType)
{
    // Without detect=0 the scripted plugin reports the sensor as present, and then a device object
    // is needed for it. The tests that want a working power-on with sensors use detect=0 and the
    // allowance, which gives placeholders.
    ASSERT_TRUE(Configure(1, 1, {{CAM, 1, 1, "Cam", "grab_scripted"}, {SEN, 1, 1, "Sen", "grab_scripted"}}));
    ASSERT_TRUE(Start());
    ScriptedCalls();
    EXPECT_FALSE(g_Capture.SetPowerState(true));
    EXPECT_NE(LastError().find("No device object defined for type 1"), std::string::npos) << LastError();
    EXPECT_EQ(g_pStatus->GetErrorCode(), ERROR_CODE__CONFIG_FAILURE);
    // Both types are switched on before the missing sensor object stops the power-on. The rollback
    // then has to switch off the camera hardware too, though nothing was wrong with it.
    EXPECT_EQ(ScriptedCalls(), "Cam power on\nSen power on\nCam power off\nSen power off\n");
    EXPECT_FALSE(g_Capture.IsPowered());
    EXPECT_EQ(g_Capture.GetDevice(CAM, 0), nullptr);
    EXPECT_EQ(g_Capture.GetDevice(SEN, 0), nullptr);
}

TEST_F(CaptureManager, PositionsWithoutHardwareFailPowerOnWithAMessage)
{
    ASSERT_TRUE(Configure(2, 0, {{CAM, 1, 2, "Short", "grab_scripted"}}));
    (*g_Config.GetCaptureConfig(CAM))[0]->LastDeviceID = 1;
    // Shortening the range to camera 1 leaves position 1 without hardware. Loading accepts such a
    // gap; it is noticed only when devices are created at power-on.
    ASSERT_TRUE(Start());
    EXPECT_FALSE(g_Capture.SetPowerState(true));
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
    EXPECT_EQ(LastError(), "Camera 2: No capture hardware is configured for this camera");
    EXPECT_FALSE(g_Capture.IsPowered());
}

TEST_F(CaptureManager, FailedPowerSwitchesAreReported)
{
    ASSERT_TRUE(Configure(1, 0, {{CAM, 1, 1, "Cam power-on-fails", "grab_scripted"}}));
    ASSERT_TRUE(Start());
    EXPECT_FALSE(g_Capture.SetPowerState(true));
    EXPECT_EQ(LastError(), "Failed to turn on camera power on Cam power-on-fails");
    EXPECT_FALSE(g_Capture.IsPowered());
    g_Capture.Deinit();
    ClearLastError();

    // A second configuration in the same test covers the other direction: power-on works and the
    // switch-off fails.
    ASSERT_TRUE(Configure(1, 0, {{CAM, 1, 1, "Cam power-off-fails", "grab_scripted"}}));
    ASSERT_TRUE(Start());
    ASSERT_TRUE(g_Capture.SetPowerState(true));
    SetState(IDLE);
    EXPECT_FALSE(g_Capture.SetPowerState(false));
    EXPECT_EQ(LastError(), "Failed to turn off camera power off Cam power-off-fails");
    // The devices are gone, but the hardware still counts as powered.
    EXPECT_TRUE(g_Capture.IsPowered());
    EXPECT_EQ(g_Capture.GetDevice(CAM, 0), nullptr);
    // The failed switch-off left the flag set in the shared status, so it is lowered by hand.
    g_pStatus->SetFlag(NODE_STATUS_FLAG__POWERED, false);
}

TEST_F(CaptureManager, SameStateAndNoHardware)
{
    ASSERT_TRUE(Configure(0, 0, {}));
    ASSERT_TRUE(Start());
    // Asking for the present state counts as success and is only logged. The same holds for the
    // second power-on below.
    EXPECT_TRUE(g_Capture.SetPowerState(false));
    EXPECT_TRUE(LogShows("Power state change ignored - same state"));
    // With no hardware there is nothing that can fail, and the powered state still changes.
    EXPECT_TRUE(g_Capture.SetPowerState(true));
    EXPECT_TRUE(g_Capture.IsPowered());
    EXPECT_TRUE(g_Capture.SetPowerState(true));
    EXPECT_EQ(LastError(), "");
    EXPECT_TRUE(g_Capture.SetPowerState(false));
    EXPECT_FALSE(g_Capture.IsPowered());
}

// Cameras on two network interfaces (host addresses 10.0.0.1 and 10.0.0.2), a frame-grabber camera
// without one, a placeholder and a placeholder sensor: the list gains each network camera's host address once,
// after what it held, in position order.
TEST_F(CaptureManager, AddressListHasTheHostAddressOfEveryNetworkCamera)
{
    // The addresses are plain numbers with the first octet in the highest byte. The third one
    // stands for an entry that the caller's list already held.
    constexpr uint32_t first = 0x0A000001, second = 0x0A000002, listed = 0xC0A80001;
    ASSERT_TRUE(Configure(6, 1,
                          {{CAM, 1, 2, "Frame grabber", "grab_scripted"},
                           {CAM, 3, 4, "GigE B host=" + std::to_string(second), "grab_scripted"},
                           {CAM, 5, 6, "GigE A host=" + std::to_string(first) + " detect=1", "grab_scripted"},
                           {SEN, 1, 1, "Sensor detect=0", "grab_scripted"}},
                          true));
    ASSERT_TRUE(Start());
    std::vector<uint32_t> addresses{listed};
    g_Capture.GetIPList(addresses);
    EXPECT_EQ(addresses, std::vector<uint32_t>{listed}) << "no devices while powered off";
    ASSERT_TRUE(g_Capture.SetPowerState(true)) << LastError();
    // The last camera must really be a placeholder here, or the comparison below wouldn't show
    // that placeholders add no address.
    ASSERT_NE(dynamic_cast<PhantomDev*>(g_Capture.GetDevice(CAM, 5)), nullptr);
    g_Capture.GetIPList(addresses);
    // Cameras 3 and 4 share the second address, which is added once. Camera 5 adds the first one,
    // and cameras 1, 2 and 6 and the sensor add nothing. The larger number comes first, so the
    // order is that of the positions and not of the values.
    EXPECT_EQ(addresses, (std::vector<uint32_t>{listed, second, first}));
    EXPECT_TRUE(g_Capture.SetPowerState(false));
}

TEST_F(CaptureManager, PowerOnTellsTheParameterCountSinkTheDevicesParameterTotal)
{
    // The lambda below has no captures, so the list it fills has to be static. A static list
    // survives a repeated run of the test, hence the clear.
    static std::vector<uint32_t> told;
    told.clear();
    ASSERT_TRUE(Configure(2, 0, {{CAM, 1, 2, "Cams", "grab_scripted"}}));
    ASSERT_TRUE(Start());
    g_Capture.SetParameterCountSink([](uint32_t count) { told.push_back(count); });
    const bool powered = g_Capture.SetPowerState(true);
    // The sink is removed before the result is asserted, because a failing ASSERT leaves the
    // function and would leave the sink installed.
    g_Capture.SetParameterCountSink(nullptr);
    ASSERT_TRUE(powered) << LastError();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_GT(told[0], 0u);
    EXPECT_EQ(told[0], g_Capture.Shared().parameterTotal);
    EXPECT_TRUE(g_Capture.SetPowerState(false));
    EXPECT_EQ(told.size(), 1u) << "power-off tells nothing";
}

TEST_F(CaptureManager, ClockSwitchOnFailureSwitchesTheOthersOffInReverse)
{
    struct Case
    {
        const char* title;
        const char* firstCamera;
        bool clockLeftOn;
        std::string errors;
    };
    // The sensor SenB refuses the clock in both cases. They differ in whether CamA, the last one
    // to be switched back, accepts the switch-off.
    const Case cases[] = {
        {"switch-back works", "CamA", false, "Failed to set clock sensor state"},
        {"switch-back fails", "CamA clock-off-fails", true,
         "Failed to set clock sensor state\nCannot recover after failed to set clock"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        const std::string a = c.firstCamera;
        // The sensors are placeholders, but their hardware is loaded and takes part in clock
        // changes like the cameras' hardware.
        ASSERT_TRUE(Configure(2, 2,
                              {{CAM, 1, 1, a, "grab_scripted"},
                               {CAM, 2, 2, "CamB", "grab_scripted"},
                               {SEN, 1, 1, "SenA detect=0", "grab_scripted"},
                               {SEN, 2, 2, "SenB detect=0 clock-on-fails", "grab_scripted"}},
                              true));
        ASSERT_TRUE(Start());
        ASSERT_TRUE(g_Capture.SetPowerState(true)) << LastError();
        ScriptedCalls();
        ClearLastError();
        EXPECT_FALSE(g_Capture.SetClockState(true));
        // The switch-on runs cameras first and stops at SenB. Only the three that had accepted are
        // switched off again, last one first, and SenB gets no switch-off call.
        EXPECT_EQ(ScriptedCalls(),
                  a +
                      " clock on\nCamB clock on\nSenA detect=0 clock on\nSenB detect=0 clock-on-fails clock on\n"
                      "SenA detect=0 clock off\nCamB clock off\n" +
                      a + " clock off\n");
        EXPECT_EQ(LastError(), c.errors);
        // If the way back fails as well, a clock is still running, so the flag has to stay set
        // although the request to switch on failed.
        EXPECT_EQ(g_pStatus->GetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE), c.clockLeftOn);
        // Lowered by hand so that the next case starts with the clock off; otherwise its switch-on
        // would be ignored as the same state.
        g_pStatus->SetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE, false);
        g_Capture.Deinit();
        m_started = false;
        ClearLastError();
    }
}

TEST_F(CaptureManager, ClockSwitchOffStopsAtTheFailureAndSameStateIsIgnored)
{
    ASSERT_TRUE(
        Configure(2, 0, {{CAM, 1, 1, "CamA clock-off-fails", "grab_scripted"}, {CAM, 2, 2, "CamB", "grab_scripted"}}));
    ASSERT_TRUE(Start());
    ASSERT_TRUE(g_Capture.SetPowerState(true));
    EXPECT_TRUE(g_Capture.SetClockState(false));
    EXPECT_TRUE(LogShows("Clock state change ignored - same state"));
    ASSERT_TRUE(g_Capture.SetClockState(true));
    EXPECT_TRUE(LogShows("Capture devices clock is on"));
    ScriptedCalls();
    EXPECT_FALSE(g_Capture.SetClockState(false));
    // CamA refuses first, and CamB is never asked. Both clocks are then still on, which is why the
    // flag checked below stays set.
    EXPECT_EQ(ScriptedCalls(), "CamA clock-off-fails clock off\n");
    EXPECT_EQ(LastError(), "Failed to set clock camera state");
    EXPECT_TRUE(g_pStatus->GetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE));
    g_pStatus->SetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE, false);
}

TEST_F(CaptureManager, MemorySharesFollowTheMaximumDataRates)
{
    ASSERT_TRUE(Configure(4, 1,
                          {{CAM, 1, 2, "Fast rate=3000", "grab_scripted"},
                           {CAM, 3, 3, "Slow rate=2000", "grab_scripted"},
                           {CAM, 4, 4, "Gone rate=9000 detect=0", "grab_scripted"},
                           {SEN, 1, 1, "Sen detect=0", "grab_scripted"}},
                          true));
    ASSERT_TRUE(Start());
    ASSERT_TRUE(g_Capture.SetPowerState(true)) << LastError();
    // The rates of the real cameras add up to 3000 + 3000 + 2000 = 8000, which gives 3000 / 8000 =
    // 0.375 and 2000 / 8000 = 0.25. The placeholder's 9000 must stay out of the sum, or each
    // working camera would get too little memory.
    EXPECT_FLOAT_EQ(g_Capture.GetMemoryShare(CAM, 0), 0.375f);
    EXPECT_FLOAT_EQ(g_Capture.GetMemoryShare(CAM, 1), 0.375f);
    EXPECT_FLOAT_EQ(g_Capture.GetMemoryShare(CAM, 2), 0.25f);
    EXPECT_FLOAT_EQ(g_Capture.GetMemoryShare(CAM, 3), 0.0f);  // placeholder
    EXPECT_FLOAT_EQ(g_Capture.GetMemoryShare(SEN, 0), 0.0f);
}

TEST(CaptureBufferCount, TruncatedAndClamped)
{
    constexpr uint64_t GiB = 1ull << 30, MiB = 1ull << 20;
    struct Case
    {
        double memoryUse;
        uint64_t freeBytes;
        float share;
        uint32_t frameSize;
        uint32_t count;
    };
    // The count is memory use × free bytes × share / frame size, truncated and then held between
    // 16 and 256. In the first row 0.5 × 16 GiB × 0.25 is 2 GiB, and 2 GiB / 8 MiB = 256. A share
    // of 0 is still raised to 16, while a frame size of 0 gives 0 buffers instead of a division by
    // zero.
    const Case cases[] = {
        {0.5, 16 * GiB, 0.25f, 8 * MiB, 256},  // the formula gives exactly 256
        {0.5, 16 * GiB, 0.25f, 64 * MiB, 32},
        {0.5, 16 * GiB, 0.25f, 256 * MiB, 16},     // 8 raised to the lower limit
        {0.5, 16 * GiB, 0.5f, 8 * MiB, 256},       // 512 capped
        {0.5, 16 * GiB, 0.25f, 0, 0},              // no frame size: nothing to size
        {0.8, 10 * GiB, 1.0f, 3 * 100 * MiB, 27},  // trunc(27.3)
        {0.5, 16 * GiB, 0.0f, 8 * MiB, 16},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Capture::BufferCountFor(c.memoryUse, c.freeBytes, c.share, c.frameSize), c.count) << c.frameSize;
    }
}

TEST_F(CaptureManager, PhantomDevAcceptsEveryLifecycleCall)
{
    ASSERT_TRUE(Configure(2, 0, {{CAM, 1, 2, "Scripted", "grab_scripted"}}));
    CAPTURE_SHARED shared;
    PhantomDev phantom(CAM, 1, nullptr, 1, &shared);
    EXPECT_TRUE(phantom.Init());
    EXPECT_TRUE(phantom.AllocateBuffers(64));
    EXPECT_TRUE(phantom.PrepareToStart());
    EXPECT_TRUE(phantom.Start());
    EXPECT_TRUE(phantom.Stop());
    EXPECT_TRUE(phantom.StopStream());
    EXPECT_TRUE(phantom.DeInit());
    uint32_t freeBuffers = 0;
    // The counters start at 1, so the zeros expected below can only come from the call.
    uint64_t counters[4] = {1, 1, 1, 1};
    phantom.GetTelemetry(&freeBuffers, &counters[0], &counters[1], &counters[2], &counters[3]);
    // The free-buffer count is the one value that isn't zero: all bits are set, so it can't be
    // taken for a device that has run out of buffers.
    EXPECT_EQ(freeBuffers, 0xFFFFFFFFu);
    for (uint64_t counter : counters)
    {
        EXPECT_EQ(counter, 0u);
    }
    EXPECT_EQ(phantom.GetMaxDataRate(), 0u);
    EXPECT_EQ(phantom.GetFrameSize(), 0u);

    // The buffer holds 4 bytes and the list starts at offset 3, so the 4-byte token ends at 7 and
    // the buffer has to grow. The list has to be appended at the given offset, not written from
    // the start.
    Buffer list(4);
    uint32_t offset = 3;
    ASSERT_TRUE(phantom.GetParameterList(list, offset));
    EXPECT_EQ(offset, 7u);
    int32_t token = 0;
    // Copied because offset 3 isn't aligned for an int32_t. list.data is read after the call,
    // since growing can move the memory.
    std::memcpy(&token, list.data + 3, sizeof(token));
    EXPECT_EQ(token, 2);

    // In a loop recording the placeholder is never waited for.
    shared.triggered = true;
    // Each camera has the bit of its position. The phantom at position 1 clears bit 1 and leaves
    // the bit of camera 1 alone.
    shared.pendingMask = 0b11;
    EXPECT_TRUE(phantom.PrepareToRecord(nullptr, nullptr, nullptr));
    EXPECT_EQ(shared.pendingMask.load(), 0b01u);
    // The mask belongs to the cameras. This sensor is at position 0, so if it cleared a bit by
    // position, camera 1 would no longer be waited for.
    PhantomDev sensor(SEN, 0, nullptr, 0, &shared);
    EXPECT_TRUE(sensor.PrepareToRecord(nullptr, nullptr, nullptr));
    EXPECT_EQ(shared.pendingMask.load(), 0b01u);
}

TEST_F(CaptureManager, StartRecordsListEveryPositionCamerasFirst)
{
    // One camera of three and both sensors are missing, so the records have to cover real devices
    // and placeholders of both types.
    ASSERT_TRUE(
        Configure(3, 2, {{CAM, 1, 3, "Cams detect=2", "grab_scripted"}, {SEN, 1, 2, "Sens detect=0", "grab_scripted"}},
                  true, "CaptureProcessPluginName = \"capproc_test\"\n"));
    ASSERT_TRUE(Start());
    ASSERT_TRUE(g_Capture.SetPowerState(true));
    std::vector<CAPTURE_PROCESSOR_START_RECORD> records;
    g_Capture.BuildCaptureProcessingStartRecords(records);
    ASSERT_EQ(records.size(), 5u);
    // The IDs start again at 1 for each type, so a record is identified only by its type and ID
    // together.
    const uint32_t types[] = {0, 0, 0, 1, 1}, ids[] = {1, 2, 3, 1, 2};
    for (size_t i = 0; i < records.size(); ++i)
    {
        EXPECT_EQ(records[i].deviceType, types[i]) << i;
        EXPECT_EQ(records[i].globalDeviceID, ids[i]) << i;
    }
    EXPECT_EQ(records[0].ticksPerSecond, 0u);  // known once a device has run
    EXPECT_STREQ(records[1].info.Model, "Scripted");
    EXPECT_EQ(records[1].format.Compression, 1);

    CaptureProcessor* processor = g_Capture.Shared().captureProcessor.load();
    ASSERT_NE(processor, nullptr);
    // The plugin checks the records itself while starting; its verdict is fetched below through an
    // extra function that it exports.
    ASSERT_TRUE(processor->Start(records.data(), static_cast<uint32_t>(records.size())));
    processor->Stop();
    // Opening a library that is already loaded gives the same instance with one more reference.
    // The report therefore comes from the processor the manager runs, and the unload below gives
    // back only this reference.
    OS_HANDLE library = OS_LoadLibrary(PluginPath("capproc_test").c_str());
    ASSERT_NE(library, nullptr);
    auto report = reinterpret_cast<CAPPROC_TEST_GET_REPORT_FN>(OS_GetProcAddress(library, "CapProcTest_GetReport"));
    CAPPROC_TEST_REPORT seen{};
    report(&seen);
    OS_UnloadLibrary(library);
    EXPECT_TRUE(seen.recordsValid) << seen.problem;
    EXPECT_EQ(seen.recordCount, 5u);
    EXPECT_EQ(seen.placeholders, 3u);  // camera 3 and both sensors
}

TEST_F(CaptureManager, ProcessingReleasesOfUnknownDevicesAreIgnored)
{
    ASSERT_TRUE(Configure(1, 0, {{CAM, 1, 1, "Cam", "grab_scripted"}}));
    ASSERT_TRUE(Start());
    FRAME_DESC frame;
    // None of these calls returns a result, so the log and the buffer count at the end are the
    // evidence. The null frame has no log line to look for; it only has to be survived.
    Capture::ReleaseCaptureBuffer_Processing(static_cast<CAPTURE_DEVICE_TYPE>(7), 1, &frame);
    Capture::ReleaseCaptureBuffer_Processing(CAM, 9, &frame);
    Capture::ReleaseCaptureBuffer_Processing(CAM, 1, nullptr);
    // Powered off: the device does not exist now.
    Capture::ReleaseCaptureBuffer_Processing(CAM, 1, &frame);
    ASSERT_TRUE(g_Capture.SetPowerState(true));
    // A frame the plugin does not hold.
    Capture::ReleaseCaptureBuffer_Processing(CAM, 1, &frame);
    Device* device = g_Capture.GetDevice(CAM, 0);
    // All buffers must still be with the plugin. If the refused release had been counted, the
    // number would no longer match the buffer count.
    EXPECT_EQ(device->GetBuffersWithPlugin(), static_cast<int32_t>(device->GetBufferCount()));
    EXPECT_TRUE(LogShows("release of a frame of an unknown device (type 7, ID 1) ignored"));
    EXPECT_TRUE(LogShows("release of a frame of an unknown device (type 0, ID 9) ignored"));
    EXPECT_TRUE(LogShows("release of a frame of camera 1, which does not exist now, ignored"));
    EXPECT_TRUE(LogShows("Camera 1: release of a frame not held (holder 8) ignored"));
}
