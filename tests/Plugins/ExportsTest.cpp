// What the plugins export, and that each loaded plugin keeps its own Log.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "CameraHW.h"
#include "CaptureHardware.h"
#include "PluginGlobals.h"
#include "PluginHarness.h"

namespace
{

using acqtest::HarnessLog;
using acqtest::PluginLibrary;
using acqtest::PluginPath;

// The camera-control plugins built on GenericCamera: the generic one and one per camera make (the build
// names the makes' plugins, separated by commas).
std::vector<std::string> CameraPlugins()
{
    std::vector<std::string> plugins = {"camctl_generic"};
    std::string makes = ACQ_CAMERA_MAKE_PLUGINS;
    for (std::size_t start = 0; start < makes.size();)
    {
        std::size_t end = makes.find(',', start);
        if (end == std::string::npos)
            end = makes.size();
        plugins.push_back(makes.substr(start, end - start));
        start = end + 1;
    }
    return plugins;
}

TEST(PluginExports, PluginsExportExactlyTheirContract)
{
    const std::set<std::string> capture = {"CreateCaptureHardware", "DestroyCaptureHardware", "Log",
                                           "g_uiDebugOptions"};
    const std::set<std::string> control = {"CreateCameraHW", "DestroyCameraHW", "Log", "g_uiDebugOptions"};
    EXPECT_EQ(acqtest::DefinedDynamicSymbols(ACQ_NM_PROGRAM, PluginPath("grab_test")), capture);
    EXPECT_EQ(acqtest::DefinedDynamicSymbols(ACQ_NM_PROGRAM, PluginPath("grab_simulated")), capture);
    EXPECT_EQ(acqtest::DefinedDynamicSymbols(ACQ_NM_PROGRAM, PluginPath("grab_kyfg")), capture);
    EXPECT_EQ(acqtest::DefinedDynamicSymbols(ACQ_NM_PROGRAM, PluginPath("grab_ueye")), capture);
    EXPECT_EQ(acqtest::DefinedDynamicSymbols(ACQ_NM_PROGRAM, PluginPath("camctl_test")), control);
    const std::vector<std::string> plugins = CameraPlugins();
    // An empty list from the build would let every make go unchecked.
    EXPECT_GT(plugins.size(), 1u);
    for (const std::string& plugin : plugins)
        EXPECT_EQ(acqtest::DefinedDynamicSymbols(ACQ_NM_PROGRAM, PluginPath(plugin)), control) << plugin;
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

std::vector<std::string> g_makeLines[2];
template <int Make>
void MakeLog(LOG_LEVEL, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    char line[256];
    std::vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    g_makeLines[Make].push_back(line);
}

// Two make plugins in one process, each with a camera: every line goes to the log function its own
// factory received, also after the other plugin's factory ran.
TEST(PluginExports, TwoMakesKeepTheirOwnLog)
{
    g_makeLines[0].clear();
    g_makeLines[1].clear();
    PluginLibrary basler, cis;
    ASSERT_TRUE(basler.Load("camctl_basler")) << basler.Error();
    ASSERT_TRUE(cis.Load("camctl_cis")) << cis.Error();
    EXPECT_NE(basler.Symbol("Log"), cis.Symbol("Log"));

    auto createBasler = reinterpret_cast<CREATE_CAMERA_HW_FN>(basler.Symbol(CREATE_CAMERA_HW_NAME));
    auto createCis = reinterpret_cast<CREATE_CAMERA_HW_FN>(cis.Symbol(CREATE_CAMERA_HW_NAME));
    ASSERT_TRUE(createBasler && createCis);
    std::vector<DEVICE_PARAMETER_DESC> baslerParameters(1), cisParameters(1);
    CameraHW* baslerCamera = createBasler(1, nullptr, &baslerParameters, nullptr, MakeLog<0>, 0);
    CameraHW* cisCamera = createCis(2, nullptr, &cisParameters, nullptr, MakeLog<1>, 0);
    ASSERT_TRUE(baslerCamera && cisCamera);
    EXPECT_EQ(*static_cast<LOG_FUNCTION*>(basler.Symbol("Log")), MakeLog<0>);
    EXPECT_EQ(*static_cast<LOG_FUNCTION*>(cis.Symbol("Log")), MakeLog<1>);

    // Without an access object semantic generation refuses the camera and says so.
    EXPECT_FALSE(baslerCamera->GenerateParametersSemantic());
    EXPECT_FALSE(cisCamera->GenerateParametersSemantic());
    EXPECT_FALSE(baslerCamera->GenerateParametersSemantic());
    EXPECT_EQ(g_makeLines[0], (std::vector<std::string>(2, "Camera 1: Camera has no parameters")));
    EXPECT_EQ(g_makeLines[1], std::vector<std::string>{"Camera 2: Camera has no parameters"});

    reinterpret_cast<DESTROY_CAMERA_HW_FN>(basler.Symbol(DESTROY_CAMERA_HW_NAME))(baslerCamera);
    reinterpret_cast<DESTROY_CAMERA_HW_FN>(cis.Symbol(DESTROY_CAMERA_HW_NAME))(cisCamera);
}

}  // namespace
