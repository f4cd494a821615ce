/*
 * Gives the uEye tests two ways to a capture object: linked in directly through IDS::Create, or
 * loaded as the grab_ueye plugin through the harness. Both fixtures follow the same path: a
 * scenario is written to a file, an environment variable points the simulator at it, a
 * configuration is built from the fixture's setup, and the object is created and brought up to an
 * open camera 0. The simulator and the harness log are shared by the whole process, so set-up
 * clears both logs and teardown removes the object before it resets the simulator.
 */
#include "UEyeTestSupport.h"

#include <cstdio>
#include <sstream>

#include "PluginGlobals.h"

namespace ueyetest
{

// The file and the variable must both be in place before the reset, which makes the simulator read
// them. m_env is declared after m_dir, so it is destroyed first and the variable is restored
// before the directory goes.
ScenarioFile::ScenarioFile(const std::string& text) : m_dir("ueye-scenario")
{
    const std::filesystem::path path = m_dir.path() / "scenario.txt";
    acqtest::WriteFile(path, text);
    m_env = std::make_unique<acqtest::ScopedEnv>("ACQ_SIMUEYE_SCENARIO", path.string());
    SimUEye_Reset();
}

std::string Camera(const std::string& keys)
{
    return "[camera]\n" + keys;
}

std::vector<std::string> CallLogOf(unsigned camera)
{
    // The first call passes no buffer and only asks for the length; the extra byte leaves room for
    // the terminating zero, at which c_str() below stops.
    std::string text(SimUEye_CallLog(nullptr, 0) + 1, '\0');
    SimUEye_CallLog(text.data(), static_cast<unsigned>(text.size()));
    // The trailing space keeps camera 1 from also matching lines that begin with C10.
    const std::string prefix = "C" + std::to_string(camera) + " ";
    std::vector<std::string> lines;
    std::stringstream stream(text.c_str());
    std::string line;
    while (std::getline(stream, line))
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line.substr(prefix.size()));
    return lines;
}

double Value(unsigned camera, const char* name)
{
    double value = 0;
    EXPECT_EQ(SimUEye_GetValue(camera, name, &value), 1) << name;
    return value;
}

void IDSTest::SetUp()
{
    PluginSetHost(acqtest::HarnessLog::Function(), 0);
    acqtest::HarnessLog::Clear();
    SimUEye_ClearCallLog();
    setup.name = "USB";
    setup.plugin = "grab_ueye";
    acqtest::CameraRecordEntry record;
    record.model = "IDS";
    record.plugin = "camctl_ids";
    setup.cameras = {record};
}

void IDSTest::TearDown()
{
    hardware.reset();
    SimUEye_Reset();
    if (HasFailure())
        std::printf("Log:\n%s", acqtest::HarnessLog::Dump().c_str());
}

IDS* IDSTest::Create(const std::string& scenarioText)
{
    // The old object goes before the scenario and the configuration it was created with are
    // replaced.
    hardware.reset();
    scenario.reset();  // its environment variable is restored before the next one is set
    scenario = std::make_unique<ScenarioFile>(scenarioText);
    config = acqtest::MakeCameraHardwareConfig(setup);
    hardware.reset(IDS::Create(config.get()));
    return hardware.get();
}

IDSCamera* IDSTest::Open(const std::string& scenarioText)
{
    if (!Create(scenarioText))
    {
        ADD_FAILURE() << "no IDS object";
        return nullptr;
    }
    EXPECT_TRUE(hardware->Init());
    EXPECT_EQ(hardware->DetectDevices(1), 1u);
    EXPECT_TRUE(hardware->InitializeDevice(0));
    return hardware->Camera(0);
}

DEVICE_PARAMETER_DESC& IDSTest::Record(const char* name)
{
    IDSCamera* camera = hardware->Camera(0);
    const unsigned id = camera->FindParameter(name);
    EXPECT_LT(id, camera->Parameters().size()) << name;
    // EXPECT_LT does not leave the function, so a missing name still needs something to refer to.
    // Later misses share this record, along with changes made through the reference.
    static DEVICE_PARAMETER_DESC missing;
    return id < camera->Parameters().size() ? camera->Parameters()[id] : missing;
}

unsigned IDSTest::Id(const char* name)
{
    return hardware->Camera(0)->FindParameter(name);
}

unsigned IDSTest::EntryByDisplayName(unsigned parent, const std::string& displayName)
{
    std::vector<DEVICE_PARAMETER_DESC>& parameters = hardware->Camera(0)->Parameters();
    for (unsigned child : parameters.at(parent).children)
        if (parameters.at(child).displayName == displayName)
            return child;
    ADD_FAILURE() << "no entry '" << displayName << "' below record " << parent;
    return INVALID_PARAMETER_ID;
}

bool IDSTest::Set(std::vector<DEVICE_PARAMETER__SETTING> settings)
{
    return hardware->SetDeviceParameters(0, settings.data(), static_cast<unsigned>(settings.size()));
}

LongDouble IDSTest::Get(unsigned id)
{
    DEVICE_PARAMETER__SETTING setting{id, LongDouble()};
    EXPECT_TRUE(hardware->GetDeviceParameter(0, &setting)) << "parameter " << id;
    return setting.value;
}

void HarnessTest::SetUp()
{
    acqtest::HarnessLog::Clear();
    SimUEye_ClearCallLog();
    // A failed load ends the set-up and skips the test body, but TearDown still runs.
    ASSERT_TRUE(harness.Load("grab_ueye")) << harness.Error();
    setup.name = "USB";
    setup.plugin = "grab_ueye";
    acqtest::CameraRecordEntry record;
    record.plugin = "camctl_ids";
    setup.cameras = {record};
}

void HarnessTest::TearDown()
{
    harness.Destroy();
    SimUEye_Reset();
    if (HasFailure())
        std::printf("Log:\n%s", acqtest::HarnessLog::Dump().c_str());
}

bool HarnessTest::Create(const std::string& scenarioText)
{
    scenario.reset();  // its environment variable is restored before the next one is set
    scenario = std::make_unique<ScenarioFile>(scenarioText);
    config = acqtest::MakeCameraHardwareConfig(setup);
    return harness.Create(config.get());
}

CaptureHardware* HarnessTest::Open(const std::string& scenarioText)
{
    // The chain stops at the first step that fails, so Hardware() is used only once Create has
    // succeeded.
    if (!Create(scenarioText) || !harness.Hardware()->Init() || harness.Hardware()->DetectDevices(1) != 1 ||
        !harness.Hardware()->InitializeDevice(0))
    {
        ADD_FAILURE() << "camera 0 did not open: " << harness.Error();
        return nullptr;
    }
    return harness.Hardware();
}

}  // namespace ueyetest
