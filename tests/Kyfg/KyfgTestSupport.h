// Shared pieces of the libgrab_kyfg tests: a scenario file for the KYFGLib stand-in (with the camera
// feature tables it names), read-back of the stand-in's features and write log, exact log-line checks,
// and fixtures that create KayaFG as the plugin's factory does (the class is linked into the test, so
// its state can be inspected) and open its cameras.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KayaFG.h"
#include "PluginHarness.h"
#include "SimKayaControl.h"
#include "TestSupport.h"

namespace kyfgtest
{

// Writes scenario text to a temporary file and points ACQ_SIMKAYA_SCENARIO at it while it lives; the
// other files (name -> text) go next to it, for the scenario's "features =" keys.
class ScenarioFile
{
public:
    explicit ScenarioFile(const std::string& text, const std::map<std::string, std::string>& files = {});

private:
    acqtest::TempDir m_dir;
    std::unique_ptr<acqtest::ScopedEnv> m_env;
};

// "[grabber]" with its product ID, extra key lines and `cameras` cameras on links 0, 1, ...
std::string Grabber(uint32_t productId, const std::string& extra = "", unsigned cameras = 0);
// The sync lines of a 0x210 / 0x250 grabber (clock out KY_TTL_7, clock in KY_TTL_5).
inline const std::string SYNC_LINES_210 = "sync_out = KY_TTL_7\nsync_in = KY_TTL_5\n";

// A stand-in feature as text ("" when it does not exist), under a selector entry.
std::string Feature(unsigned device, const std::string& name, const std::string& selector = "");
// The stand-in's write log, one entry per write.
std::vector<std::string> WriteLog();
// The write-log lines of one device, without the "FG<n> " prefix.
std::vector<std::string> WriteLogOf(unsigned device);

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

// The lines InitTimers writes for timers 0..count-1.
std::vector<std::string> TimerResetLines(unsigned count);

// A camera's own feature and one of its grabber features as text ("" when it does not exist).
std::string CameraFeature(unsigned device, unsigned camera, const std::string& name);
std::string CameraGrabberFeature(unsigned device, unsigned camera, const std::string& name);
// The write-log lines of one camera's grabber features, without the "CAM<d>.<c> " prefix.
std::vector<std::string> CameraWriteLog(unsigned device, unsigned camera);
// A timer feature of a grabber as a number.
double TimerValue(unsigned device, unsigned timer, const std::string& name);

// A feature table of a monochrome CoaXPress camera (the stand-in's built-in camera) with `format` as
// the current PixelFormat and `extra` lines appended.
std::string MonoCameraTable(const std::string& extra = "", const std::string& format = "Mono8");
// "[camera]" with a feature table file and extra keys.
std::string CameraSection(const std::string& features, const std::string& extra = "");

class KayaFGTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the scenario, builds the entry from `setup` and creates the KayaFG (null when the
    // factory would return null).
    KayaFG* Create(const std::string& scenarioText);
    // Create, then Init; the test fails when either fails.
    KayaFG* CreateAndInit(const std::string& scenarioText);

    acqtest::CameraHardwareSetup setup;
    std::unique_ptr<ScenarioFile> scenario;
    std::map<std::string, std::string> files;  // written next to the next scenario
    std::unique_ptr<CONFIGURATION__CAPTURE_HARDWARE__CAMERA> config;
    std::unique_ptr<KayaFG> hardware;
};

// KayaFG with opened cameras, their records served by libcamctl_kyfgtest.
class KayaCameraTest : public KayaFGTest
{
protected:
    void SetUp() override;

    // Create, Init, DetectDevices(cameras) and InitializeDevice of each; null (and a test failure)
    // when a step fails.
    KayaFG* Open(const std::string& scenarioText, unsigned cameras = 1);
    KayaCamera* Camera(unsigned idx = 0) { return hardware ? hardware->Camera(idx) : nullptr; }
    unsigned Id(unsigned idx, DEVICE_PARAMETER_SEMANTIC semantic);
    DEVICE_PARAMETER_DESC& Record(unsigned idx, DEVICE_PARAMETER_SEMANTIC semantic);
    // The record named `name` (not an entry); fails the test when there is none.
    unsigned IdOf(unsigned idx, const std::string& name);
    // Sets frame rate and exposure as the node does (the pair, frame rate first).
    bool SetRate(unsigned idx, double fps, double exposure);
    bool SetExposure(unsigned idx, double exposure);
    // GetDeviceParameter of the semantic's record as a number; NaN when it fails.
    double Get(unsigned idx, DEVICE_PARAMETER_SEMANTIC semantic);
};

// libgrab_kyfg loaded through the plugin harness, its camera records served by libcamctl_kyfgtest.
class KyfgHarnessTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the scenario (with `files`), creates the plugin's object, Init, DetectDevices(cameras) and
    // InitializeDevice of each; null (and a test failure) when a step fails.
    CaptureHardware* Open(const std::string& scenarioText, unsigned cameras = 1);
    // Frame rate and exposure as the node sets them (the pair).
    bool SetRate(unsigned idx, double fps, double exposure);
    unsigned Id(unsigned idx, DEVICE_PARAMETER_SEMANTIC semantic)
    {
        return harness.Hardware()->GetParameterID(idx, semantic);
    }
    // A rising and a falling level on the grabber's line: one tick of what it triggers, delivered
    // before the next.
    void Pulse(unsigned device, const std::string& line, unsigned times = 1);
    // Waits until the stand-in is idle and then until `count` frames of the camera arrived.
    bool WaitFrames(unsigned idx, uint64_t count);

    acqtest::CameraHardwareSetup setup;
    std::map<std::string, std::string> files;
    std::unique_ptr<ScenarioFile> scenario;
    std::unique_ptr<CONFIGURATION__CAPTURE_HARDWARE__CAMERA> config;
    acqtest::CaptureHarness harness;
};

}  // namespace kyfgtest
