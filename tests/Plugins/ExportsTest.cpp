// What the plugins export, and that each loaded plugin keeps its own Log.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "CameraHW.h"
#include "CaptureHardware.h"
#include "PluginGlobals.h"
#include "PluginHarness.h"

namespace {

using acqtest::HarnessLog;
using acqtest::PluginLibrary;
using acqtest::PluginPath;

TEST(PluginExports, PluginsExportExactlyTheirContract)
{
    const std::set<std::string> capture = {"CreateCaptureHardware", "DestroyCaptureHardware", "Log",
                                           "g_uiDebugOptions"};
    const std::set<std::string> control = {"CreateCameraHW", "DestroyCameraHW", "Log", "g_uiDebugOptions"};
    EXPECT_EQ(acqtest::DefinedDynamicSymbols(ACQ_NM_PROGRAM, PluginPath("grab_test")), capture);
    EXPECT_EQ(acqtest::DefinedDynamicSymbols(ACQ_NM_PROGRAM, PluginPath("grab_simulated")), capture);
    EXPECT_EQ(acqtest::DefinedDynamicSymbols(ACQ_NM_PROGRAM, PluginPath("grab_kyfg")), capture);
    EXPECT_EQ(acqtest::DefinedDynamicSymbols(ACQ_NM_PROGRAM, PluginPath("camctl_test")), control);
    EXPECT_EQ(acqtest::DefinedDynamicSymbols(ACQ_NM_PROGRAM, PluginPath("camctl_generic")), control);
}

std::vector<std::string> g_controlLines;
void ControlLog(LOG_LEVEL, const char* format, ...)
{
    g_controlLines.push_back(format);
}

// The test program itself defines and exports a Log (it links the framework and exports its symbols):
// the plugins still use their own.
TEST(PluginExports, EachPluginKeepsItsOwnLog)
{
    PluginSetHost(HarnessLog::Function(), 0);
    HarnessLog::Clear();
    g_controlLines.clear();

    PluginLibrary grab, control;
    ASSERT_TRUE(grab.Load("grab_test"));
    ASSERT_TRUE(control.Load("camctl_test"));
    auto* grabLog = static_cast<LOG_FUNCTION*>(grab.Symbol("Log"));
    auto* controlLog = static_cast<LOG_FUNCTION*>(control.Symbol("Log"));
    auto* controlOptions = static_cast<unsigned*>(control.Symbol("g_uiDebugOptions"));
    ASSERT_TRUE(grabLog && controlLog && controlOptions);
    EXPECT_NE(grabLog, controlLog);
    EXPECT_NE(grabLog, &Log);

    auto createHardware = reinterpret_cast<CREATE_CAPTURE_HARDWARE_FN>(grab.Symbol(CREATE_CAPTURE_HARDWARE_NAME));
    auto destroyHardware = reinterpret_cast<DESTROY_CAPTURE_HARDWARE_FN>(grab.Symbol(DESTROY_CAPTURE_HARDWARE_NAME));
    acqtest::CameraHardwareSetup setup;
    auto config = acqtest::MakeCameraHardwareConfig(setup);
    CaptureHardware* hardware = createHardware(0, config.get(), HarnessLog::Function(), 0);
    ASSERT_NE(hardware, nullptr);

    auto createCamera = reinterpret_cast<CREATE_CAMERA_HW_FN>(control.Symbol(CREATE_CAMERA_HW_NAME));
    std::vector<DEVICE_PARAMETER_DESC> parameters(1);
    std::strcpy(parameters[0].name, "_TestRefuseCamera_");
    CameraHW* camera = createCamera(3, nullptr, &parameters, nullptr, ControlLog, 0x2);
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(*controlLog, ControlLog);
    EXPECT_EQ(*controlOptions, 0x2u);
    EXPECT_EQ(*grabLog, HarnessLog::Function());

    EXPECT_FALSE(camera->GenerateParametersSemantic());  // logs through the control plugin's Log
    ASSERT_EQ(g_controlLines.size(), 1u);
    EXPECT_FALSE(HarnessLog::Contains("refuses"));
    hardware->GetParameterSemantic(0, 0);  // no camera: answered without logging through ControlLog
    EXPECT_EQ(g_controlLines.size(), 1u);

    reinterpret_cast<DESTROY_CAMERA_HW_FN>(control.Symbol(DESTROY_CAMERA_HW_NAME))(camera);
    destroyHardware(hardware);
}

}  // namespace
