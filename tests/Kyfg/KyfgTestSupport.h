// Shared pieces of the libgrab_kyfg tests: a scenario file for the KYFGLib stand-in, read-back of the
// stand-in's features and write log, exact log-line checks, and a fixture that creates KayaFG as the
// plugin's factory does (the class is linked into the test, so its state can be inspected).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KayaFG.h"
#include "PluginHarness.h"
#include "SimKayaControl.h"
#include "TestSupport.h"

namespace kyfgtest {

// Writes scenario text to a temporary file and points ACQ_SIMKAYA_SCENARIO at it while it lives.
class ScenarioFile
{
public:
    explicit ScenarioFile(const std::string& text);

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
bool Logged(const std::string& text, LOG_LEVEL level);
// Number of logged lines equal to `text`.
size_t LoggedCount(const std::string& text);

// The lines InitTimers writes for timers 0..count-1.
std::vector<std::string> TimerResetLines(unsigned count);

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
    std::unique_ptr<CONFIGURATION__CAPTURE_HARDWARE__CAMERA> config;
    std::unique_ptr<KayaFG> hardware;
};

}  // namespace kyfgtest
