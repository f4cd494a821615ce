// Shared pieces of the libgrab_ueye tests: a scenario file for the uEye API stand-in, its call log and
// camera state, exact log-line checks, and a fixture that creates IDS as the plugin's factory does (the
// classes are linked into the test, so the cameras can be inspected) with libcamctl_ids as the
// camera-control plugin.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "IDS.h"
#include "PluginHarness.h"
#include "SimUEyeControl.h"
#include "TestSupport.h"

namespace ueyetest
{

// Writes scenario text to a temporary file, points ACQ_SIMUEYE_SCENARIO at it while it lives and
// makes the stand-in read it.
class ScenarioFile
{
public:
    explicit ScenarioFile(const std::string& text);

private:
    acqtest::TempDir m_dir;
    std::unique_ptr<acqtest::ScopedEnv> m_env;
};

// "[camera]" followed by the key lines.
std::string Camera(const std::string& keys = "");

// The stand-in's call log of one camera, without the "C<n> " prefix.
std::vector<std::string> CallLogOf(unsigned camera);
// A camera's state value (SimUEye_GetValue); the test fails when it does not exist.
double Value(unsigned camera, const char* name);

// True when a line equal to `text` was logged at `level`.
inline bool Logged(const std::string& text, LOG_LEVEL level)
{
    return acqtest::HarnessLog::HasLine(text, level);
}
// Number of logged lines equal to `text`.
inline size_t LoggedCount(const std::string& text)
{
    return acqtest::HarnessLog::CountLines(text);
}

class IDSTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the scenario, builds the entry from `setup` and creates the IDS object.
    IDS* Create(const std::string& scenarioText);
    // Create, Init, DetectDevices(1) and InitializeDevice of camera 0; the test fails when a step fails.
    IDSCamera* Open(const std::string& scenarioText);

    // Record of camera 0 by internal name; the test fails when it is missing.
    DEVICE_PARAMETER_DESC& Record(const char* name);
    unsigned Id(const char* name);
    unsigned Id(DEVICE_PARAMETER_SEMANTIC semantic) { return hardware->GetParameterID(0, semantic); }
    // Identifier of the entry with that display name below record `parent`.
    unsigned EntryByDisplayName(unsigned parent, const std::string& displayName);
    // SetDeviceParameters of camera 0 with the given (id, value) settings.
    bool Set(std::vector<DEVICE_PARAMETER__SETTING> settings);
    // The value GetDeviceParameter of camera 0 reads (the test fails when it fails).
    LongDouble Get(unsigned id);

    acqtest::CameraHardwareSetup setup;
    std::unique_ptr<ScenarioFile> scenario;
    std::unique_ptr<CONFIGURATION__CAPTURE_HARDWARE__CAMERA> config;
    std::unique_ptr<IDS> hardware;
};

// libgrab_ueye loaded as the node loads it, through the plugin harness, with one "USB" entry whose
// camera record names libcamctl_ids.
class HarnessTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the scenario and creates the plugin's object for the entry made from `setup`.
    bool Create(const std::string& scenarioText);
    // Create, Init, DetectDevices(1) and InitializeDevice of camera 0; null (and a test failure)
    // when a step fails.
    CaptureHardware* Open(const std::string& scenarioText);

    acqtest::CameraHardwareSetup setup;
    std::unique_ptr<ScenarioFile> scenario;
    std::unique_ptr<CONFIGURATION__CAPTURE_HARDWARE__CAMERA> config;
    acqtest::CaptureHarness harness;
};

}  // namespace ueyetest
