// Shared pieces of the libgrab_pleora tests: a scenario file for the eBUS SDK stand-in with feature
// tables beside it, read-back of the stand-in's camera side, log-line checks, and a fixture that
// creates eBus as the plugin's factory does (the classes are linked into the test, so cameras and
// their access objects can be driven directly).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PatternGenerator.h"
#include "PluginHarness.h"
#include "SimEbusControl.h"
#include "TestSupport.h"
#include "eBus.h"

namespace pleoratest
{

// Writes the scenario (and the named feature tables beside it) to a temporary directory and points
// ACQ_SIMEBUS_SCENARIO at it while it lives.
class ScenarioFile
{
public:
    explicit ScenarioFile(const std::string& text, const std::map<std::string, std::string>& tables = {});

private:
    acqtest::TempDir m_dir;
    std::unique_ptr<acqtest::ScopedEnv> m_env;
};

// A camera that camctl_generic drives: the stand-in's default table with `extra` lines appended.
std::string CameraTable(const std::string& extra = "", const std::string& pixelFormat = "Mono8", unsigned width = 64,
                        unsigned height = 48, double frameRate = 100);

// Stand-in read-back.
std::string Feature(const std::string& device, const std::string& name);
std::vector<std::string> WriteLog(const std::string& device);
std::string ConfigurationLog(const std::string& device);

// Log lines.
bool Logged(const std::string& text, LOG_LEVEL level);
size_t LoggedCount(const std::string& text);
std::vector<std::string> LogTexts();

// A generic camera record (camctl_generic, no pattern, any MAC).
acqtest::CameraRecordEntry GenericRecord(const std::string& patterns = "", uint64_t mac = 0);
// A grab_pleora hardware entry with one generic camera record.
acqtest::CameraHardwareSetup PleoraEntry(const std::string& name = "GigE", unsigned firstId = 1);

// True when `frame` holds pattern frame `index` in `format` (the whole frame as the layout writes it).
::testing::AssertionResult HoldsPattern(const FRAME_DESC* frame, const PATTERN_FORMAT& format, uint64_t index);

// One grab_pleora hardware entry loaded through the plugin harness as the node loads it, with every
// camera initialised.
class PluginBench
{
public:
    explicit PluginBench(const acqtest::CameraHardwareSetup& setup) : m_setup(setup) {}
    ~PluginBench();

    bool Open(unsigned expected);
    // Returns every held frame, frees and shuts every camera down, ends the hardware object.
    void Close(unsigned cameras);

    acqtest::CaptureHarness& harness() { return m_harness; }
    CaptureHardware* hw() { return m_harness.Hardware(); }
    // Held frames in frame order.
    std::vector<FRAME_DESC*> Frames(unsigned idx);

private:
    acqtest::CameraHardwareSetup m_setup;
    std::unique_ptr<CONFIGURATION__CAPTURE_HARDWARE__CAMERA> m_config;
    acqtest::CaptureHarness m_harness;
};

// The plugin through the harness, on a scenario of one device "CAM".
class PleoraPluginTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A scenario of one device on a network adapter (GigE, host 10.1.2.3) or a USB interface, with
    // its feature table; opens the entry (named "USB" for the USB one) with `expected` cameras.
    PluginBench* Open(const std::string& deviceKeys, const std::string& table, bool usb = false, unsigned expected = 1);
    // Frames 0.. of a held acquisition: prepares, starts, waits for `frames`, stops.
    std::vector<FRAME_DESC*> Acquire(unsigned frames, unsigned count = 16, unsigned alignment = 4096);

    acqtest::CameraHardwareSetup setup;
    std::unique_ptr<ScenarioFile> scenario;
    std::unique_ptr<PluginBench> bench;
    acqtest::CaptureHarness::PrepareResult prepared;
};

class PleoraTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the scenario, builds the entry from `setup`, creates and initialises the eBus.
    eBus* Create(const std::string& scenarioText, const std::map<std::string, std::string>& tables = {});
    // Create, DetectDevices(expected) (which must find `expected`) and InitializeDevice of camera 0.
    eBusCamera* Open(const std::string& scenarioText, unsigned expected = 1,
                     const std::map<std::string, std::string>& tables = {});
    // The camera's record of a feature (fails the test when there is none).
    DEVICE_PARAMETER_DESC& Record(eBusCamera* camera, const std::string& name);

    acqtest::CameraHardwareSetup setup;
    std::unique_ptr<ScenarioFile> scenario;
    std::unique_ptr<CONFIGURATION__CAPTURE_HARDWARE__CAMERA> config;
    std::unique_ptr<eBus> hardware;
};

}  // namespace pleoratest
